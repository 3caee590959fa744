// A cluster of two regions: the resource manager, a region manager per
// region and stand-in startds reporting to their region managers, with a
// stand-in central manager and schedd. The resource manager's region intake,
// the listing through qvrstatus, a region manager's failure and return, and
// startd verification through a region manager.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "PeerSim.h"
#include "RegionClusterSupport.h"
#include "SchedulerSim.h"
#include "StartdSim.h"

using rgtest::countOf;
using rgtest::startdAddress;

namespace {

const unsigned kRegMgrNotify = 189;

class RegionClusterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::isRoot()) GTEST_SKIP() << "needs root for the hosts' namespaces";
    }

    // The resource manager, then the region managers; waits until every
    // region has its active region manager.
    void startCluster(int regions, int per_region) {
        cluster.reset(new rgtest::RegionCluster(regions, per_region));
        configure(*cluster);
        cluster->writeConfig();
        ASSERT_TRUE(cm.start(rgtest::kCmAddress, cluster->cm_port));
        ASSERT_TRUE(cluster->startMasters());
        cluster->start(cluster->resmgr);
        ASSERT_TRUE(cluster->waitFor(cluster->resmgr, "Send QVR_RESOURCE_MGR_UP_EVENT"))
            << cluster->log(cluster->resmgr);
        for (rgtest::Daemon& d : cluster->regmgrs) cluster->start(d);
        for (int i = 0; i < regions; ++i)
            ASSERT_TRUE(cluster->waitFor(cluster->resmgr,
                                         "active region manager " + rgtest::regmgrAddress(i) + " is now UP"))
                << cluster->log(cluster->resmgr);
        for (int i = 0; i < regions; ++i) {
            startds.emplace_back(new qvsim::StartdSim(rgtest::regmgrAddress(i), cluster->regmgrs[i].port));
            startds.back()->setDestination(11);
        }
        for (int j = 0; j < cluster->startdCount(); ++j)
            startds[cluster->regionOf(j)]->add(startdAddress(j), startdAddress(j));
    }
    virtual void configure(rgtest::RegionCluster&) {}

    void reportAll() {
        for (auto& s : startds)
            for (int k = 0; k < s->size(); ++k) ASSERT_TRUE(s->sendStartdInfo(k)) << s->lastError();
    }

    std::string statusUntil(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& pred,
                            int timeout_ms = 20000) {
        return cluster->statusUntil(args, pred, timeout_ms);
    }

    // The line of qvrstatus output that begins with `name`.
    static std::string lineOf(const std::string& out, const std::string& name) {
        size_t p = 0;
        while (p < out.size()) {
            size_t e = out.find('\n', p);
            std::string line = out.substr(p, e == std::string::npos ? std::string::npos : e - p);
            if (line.compare(0, name.size() + 1, name + " ") == 0 || line.compare(0, name.size() + 1, name + ":") == 0)
                return line;
            if (e == std::string::npos) break;
            p = e + 1;
        }
        return "";
    }

    // The startd column of a machine in `qvrstatus -L machine` (name, schedd,
    // in queue, active, startd, ...).
    static std::string startdState(const std::string& out, const std::string& name) {
        std::istringstream in(lineOf(out, name));
        std::string w;
        for (int i = 0; i < 5 && in >> w; ++i) {
        }
        return w;
    }

    std::unique_ptr<rgtest::RegionCluster> cluster;
    std::vector<std::unique_ptr<qvsim::StartdSim>> startds;
    qvsim::PeerSim cm;
};

TEST_F(RegionClusterTest, TwoRegionsOfTwentyStartdsAreListedThroughTheirRegionManagers) {
    startCluster(2, 10);
    // Each region manager's own master got its empty 189.
    for (int i = 0; i < 2; ++i) {
        qvsim::PeerSim& master = *cluster->masters[1 + i];
        ASSERT_TRUE(master.waitFor(kRegMgrNotify, 1, 10000));
        EXPECT_TRUE(master.received()[0].t.body.empty());
        EXPECT_EQ(master.received()[0].peer, rgtest::regmgrAddress(i));
    }
    // The take-over notice (189) and the first sign of life (208) go one
    // after the other, each on a connection of its own and without an answer
    // to the first, so the resource manager may take up the 208 first. It
    // then answers it with a negative ack and the region manager sends its
    // notice again. Either way the sign of life finds the region manager
    // active, or its notice comes again.
    for (int i = 0; i < 2; ++i) {
        const std::string a = rgtest::regmgrAddress(i);
        ASSERT_TRUE(cluster->waitLog(cluster->resmgr, [&](const std::string& l) {
            if (l.find("REGION_MGR_UPDATE: update timestamp for region manager machine " + a) != std::string::npos)
                return true;
            return l.find("the machine " + a + " was marked DOWN. Will send negative ack") != std::string::npos &&
                   countOf(l, "REGION_MGR_NOTIFY: Received new region manager " + a + " ") >= 2;
        })) << cluster->log(cluster->resmgr);
    }

    reportAll();
    std::string machines = statusUntil({"-L", "machine"}, [&](const std::string& out) {
        for (int j = 0; j < 20; ++j)
            if (startdState(out, startdAddress(j)) != "Idle") return false;
        return true;
    });
    for (int j = 0; j < 20; ++j) EXPECT_EQ(startdState(machines, startdAddress(j)), "Idle")
        << startdAddress(j) << "\n" << machines;

    std::string regions = cluster->qvrstatus({"-d"});
    EXPECT_NE(regions.find("r1"), std::string::npos) << regions;
    EXPECT_NE(lineOf(regions, "r1").find(rgtest::regmgrAddress(0)), std::string::npos) << regions;
    EXPECT_NE(lineOf(regions, "r2").find(rgtest::regmgrAddress(1)), std::string::npos) << regions;

    // The listings of qvrstatus on what the daemons hold.
    {
        const std::string m0 = startdAddress(0);
        std::string longCluster = cluster->qvrstatus({"-l"});
        EXPECT_NE(longCluster.find("The Region Manager for r1 is defined on " + rgtest::regmgrAddress(0) + ".\n"),
                  std::string::npos)
            << longCluster;
        EXPECT_NE(longCluster.find("The Resource Manager is defined on "), std::string::npos) << longCluster;
        std::string raw = cluster->qvrstatus({"-r", "%n", "%sts", "%sta"});
        EXPECT_NE(raw.find(m0 + "!Idle!1\n"), std::string::npos) << raw;
        std::string user = cluster->qvrstatus({"-f", "%n", "%sts"});
        EXPECT_EQ(0u, user.find("Name                      Startd  \n")) << user;
        EXPECT_NE(user.find(m0), std::string::npos) << user;
        // Figures a startd reports reach the long listing.
        startds[0]->update(0, [](qvsim::StartdMachine& m) {
            m.disk = 777;
            m.tmp = 55;
            m.keyboard_idle = 12000;
            m.custom_metric = 9;
            m.load_average = 1500.25;
        });
        ASSERT_TRUE(startds[0]->sendStartdInfo(0)) << startds[0]->lastError();
        std::string longMachine = statusUntil({"-l", "-L", "machine", "-h", m0}, [](const std::string& out) {
            return out.find("Disk                = 777 kb\n") != std::string::npos;
        });
        EXPECT_NE(longMachine.find("Name                = " + m0 + "\n"), std::string::npos) << longMachine;
        EXPECT_NE(longMachine.find("Disk                = 777 kb\n"), std::string::npos) << longMachine;
        EXPECT_NE(longMachine.find("Tmp                 = 55 kb\n"), std::string::npos) << longMachine;
        EXPECT_NE(longMachine.find("KeyboardIdle        = 9999\n"), std::string::npos) << longMachine;
        EXPECT_NE(longMachine.find("CustomMetric        = 9\n"), std::string::npos) << longMachine;
        EXPECT_NE(longMachine.find("LoadAvg             = 1500.250000\n"), std::string::npos) << longMachine;
        std::string rawLoad = cluster->qvrstatus({"-r", "%n", "%l", "%i", "%cm", "-h", m0});
        EXPECT_EQ(m0 + "!1.50e+03!9999!9\n", rawLoad);  // the record keeps idle times up to 9999
        EXPECT_NE(longMachine.find("State               = Idle\n"), std::string::npos) << longMachine;
        std::string adapters = cluster->qvrstatus({"-a", "-h", m0});
        EXPECT_NE(adapters.find("\n" + m0 + "\n"), std::string::npos) << adapters;
        std::string resources = cluster->qvrstatus({"-R"});
        EXPECT_TRUE(resources.find("Consumable Resource(Total)") != std::string::npos ||
                    resources.find("is configured to use consumable resources.") != std::string::npos)
            << resources;
        std::string groups = cluster->qvrstatus({"-l", "-L", "machine_group"});
        EXPECT_NE(groups.find("Number of Machines  = "), std::string::npos) << groups;
        std::string energy = cluster->qvrstatus({"-e"});
        EXPECT_EQ("qvrstatus: There is currently no machine status to report.\n", energy);
    }

    // The region reports went on to the central manager.
    ASSERT_TRUE(cm.waitFor(228, 1, 10000));
    EXPECT_EQ(cm.received()[0].t.route, 0xC30000E4u);
}

class RegionFailureTest : public RegionClusterTest {
protected:
    void configure(rgtest::RegionCluster& c) override {
        c.machine_update_interval = 6;
        c.region_mgr_update_interval = 1;
    }
};

TEST_F(RegionFailureTest, AKilledRegionManagerTakesItsStartdsDownAndTheyComeBackWithIt) {
    startCluster(2, 2);
    for (auto& s : startds) s->start(1000);
    std::string out = statusUntil({"-L", "machine"}, [&](const std::string& o) {
        for (int j = 0; j < 4; ++j)
            if (startdState(o, startdAddress(j)) != "Idle") return false;
        return true;
    });
    ASSERT_EQ(startdState(out, startdAddress(3)), "Idle") << out;

    cluster->kill(cluster->regmgrs[0], SIGKILL);
    ASSERT_TRUE(cluster->waitRas(cluster->resmgr, "QV001003", 30000)) << cluster->log(cluster->resmgr);
    EXPECT_NE(cluster->ras(cluster->resmgr).find("Region manager " + rgtest::regmgrAddress(0) + " is down"),
              std::string::npos);
    std::string regions = statusUntil({"-d"}, [&](const std::string& o) {
        return lineOf(o, "r1").find("None") != std::string::npos;
    });
    EXPECT_NE(lineOf(regions, "r1").find("None"), std::string::npos) << regions;
    EXPECT_NE(lineOf(regions, "r2").find(rgtest::regmgrAddress(1)), std::string::npos) << regions;
    out = statusUntil({"-L", "machine"}, [&](const std::string& o) {
        return startdState(o, startdAddress(0)) == "Down" &&
               startdState(o, startdAddress(1)) == "Down";
    });
    EXPECT_EQ(startdState(out, startdAddress(0)), "Down") << out;
    EXPECT_EQ(startdState(out, startdAddress(1)), "Down") << out;
    EXPECT_EQ(startdState(out, startdAddress(2)), "Idle") << "the other region stays" << out;

    // It comes back: the region has its manager again and its startds are up.
    cluster->start(cluster->regmgrs[0]);
    out = statusUntil({"-L", "machine"}, [&](const std::string& o) {
        return startdState(o, startdAddress(0)) == "Idle" &&
               startdState(o, startdAddress(1)) == "Idle";
    });
    EXPECT_EQ(startdState(out, startdAddress(0)), "Idle") << out;
    EXPECT_NE(lineOf(cluster->qvrstatus({"-d"}), "r1").find(rgtest::regmgrAddress(0)), std::string::npos);
    for (auto& s : startds) s->stop();
}

TEST_F(RegionClusterTest, OnTheRegionManagersHostOnlyAPrivilegedProcessSpeaksForTheRegion) {
    startCluster(1, 2);
    // The region manager's own forwards and take-over (from a reserved port)
    // were heard. Anyone else on its host connects from an ordinary port: a
    // forward, a heartbeat record or a take-over notice is refused unread.
    for (unsigned code : {228u, 206u, 189u}) {
        qvsim::XdrWriter w;
        w.putInt(1).putString(startdAddress(0));
        qvsim::Connection c;
        ASSERT_TRUE(c.connectTcp(rgtest::kResmgrAddress, cluster->rm_port, rgtest::regmgrAddress(0), 5000));
        ASSERT_TRUE(c.sendTransaction(qvsim::routeWord(11, 12, code), w.bytes()));
        EXPECT_TRUE(c.waitClosed(15000)) << code;
    }
    const std::string from = " from " + rgtest::regmgrAddress(0) + " port ";
    for (const char* row : {"ForwardStartdInfo (command 228)", "HeartbeatStatus (command 206)",
                            "RegMgrNotifyCmd (command 189)"})
        EXPECT_TRUE(cluster->waitFor(cluster->resmgr, std::string(row) + from)) << row << cluster->log(cluster->resmgr);
    std::string log = cluster->log(cluster->resmgr);
    EXPECT_EQ(countOf(log, "is refused: only a privileged process of the active region manager of its region may "
                           "send it."),
              2)
        << log;
    EXPECT_EQ(countOf(log, "is refused: only a privileged process of a region manager of its region may send it."), 1)
        << log;
}

TEST_F(RegionClusterTest, AStartdIsVerifiedByTheActiveScheddThroughItsRegionManager) {
    startCluster(2, 2);
    reportAll();
    qvsim::PeerSim schedd;
    ASSERT_TRUE(schedd.start(rgtest::kScheddAddress, cluster->schedd_port));
    qvsim::PeerSim startd0;
    startd0.replyTo(264, 1);
    ASSERT_TRUE(startd0.start(startdAddress(0), cluster->startd_port));
    // The schedd resets (22): it is an active schedd once it has its job key range.
    {
        qvsim::Connection c;
        ASSERT_TRUE(c.connectTcp(rgtest::kResmgrAddress, cluster->rm_port, rgtest::kScheddAddress, 5000));
        ASSERT_TRUE(c.sendTransaction(qvsim::routeWord(2, 12, 22), std::string()));
        std::string range;
        ASSERT_TRUE(c.readRecord(range, 20000)) << cluster->log(cluster->resmgr);
    }
    ASSERT_TRUE(cluster->waitFor(cluster->resmgr, "Schedd on machine 127.0.0.6 is up"));

    ASSERT_TRUE(startds[0]->sendVerifyNeeded(0));
    ASSERT_TRUE(schedd.waitFor(263, 1, 30000)) << cluster->log(cluster->resmgr);
    // The schedd also got its registration list (210) and startd versions (228).
    qvsim::Received batch;
    for (const qvsim::Received& r : schedd.received())
        if (r.t.code() == 263) {
            batch = r;
            break;
        }
    std::vector<std::string> hosts = qvsim::PeerSim::hostList(batch.t.body);
    EXPECT_EQ(hosts, std::vector<std::string>{startdAddress(0)});
    EXPECT_EQ(batch.t.route >> 28, 12u);
    // The acknowledgement goes back through the region manager to the startd.
    ASSERT_TRUE(startd0.waitFor(264, 1, 20000)) << cluster->log(cluster->regmgrs[0]);
    EXPECT_EQ(startd0.received()[0].peer, rgtest::regmgrAddress(0));
}

// Startd versions reach the schedds for startds that report through a
// region manager: the active schedd gets them as the startds come up, and a
// schedd asking with 234 gets every startd that is up, unless it speaks
// protocol version 219 or below.
class RegionVersionsTest : public RegionClusterTest {
protected:
    void configure(rgtest::RegionCluster& c) override {
        c.admin_extra = std::string(kOldSchedd) + ": type = machine\n        machine_group = mg1\n"
                        "        schedd_runs_here = true\n";
    }
    static constexpr const char* kOldSchedd = "127.0.0.8";

    // The startd names of every 228 `p` received.
    static std::vector<std::string> versionNames(qvsim::PeerSim& p) {
        std::vector<std::string> all;
        for (const qvsim::Received& r : p.received()) {
            if (r.t.code() != 228) continue;
            std::vector<std::string> names;
            std::vector<int> versions;
            EXPECT_TRUE(qvsim::decodeStartdVersions(r.t.body, names, versions));
            EXPECT_EQ(names.size(), versions.size());
            all.insert(all.end(), names.begin(), names.end());
        }
        std::sort(all.begin(), all.end());
        return all;
    }

    // Sends 234 from `from` and waits until the daemon has taken its `nth` one.
    void send234(const char* from, int version, int nth) {
        qvsim::Connection c;
        ASSERT_TRUE(c.connectTcp(rgtest::kResmgrAddress, cluster->rm_port, from, 5000));
        ASSERT_TRUE(c.sendTransaction(qvsim::routeWord(2, 12, 234), std::string(), version));
        EXPECT_TRUE(cluster->waitFor(cluster->resmgr, "calling forwardStartdUpdateInfoToSchedd to " + std::string(from),
                                     nth))
            << cluster->log(cluster->resmgr);
    }
};

TEST_F(RegionVersionsTest, ScheddsGetTheVersionsOfStartdsReportingThroughARegionManager) {
    startCluster(1, 3);
    qvsim::PeerSim schedd, old_schedd;
    ASSERT_TRUE(schedd.start(rgtest::kScheddAddress, cluster->schedd_port));
    ASSERT_TRUE(old_schedd.start(kOldSchedd, cluster->schedd_port));
    // The schedd is up before any startd: its reset carries no versions.
    {
        qvsim::Connection c;
        ASSERT_TRUE(c.connectTcp(rgtest::kResmgrAddress, cluster->rm_port, rgtest::kScheddAddress, 5000));
        ASSERT_TRUE(c.sendTransaction(qvsim::routeWord(2, 12, 22), std::string()));
        std::string range;
        ASSERT_TRUE(c.readRecord(range, 20000)) << cluster->log(cluster->resmgr);
    }
    ASSERT_TRUE(cluster->waitFor(cluster->resmgr, "Schedd on machine 127.0.0.6 is up"));
    EXPECT_EQ(0, schedd.count(228));

    // Three startds come up through the region manager; no second reset.
    reportAll();
    const std::vector<std::string> all = {startdAddress(0), startdAddress(1), startdAddress(2)};
    for (int waited = 0; waited < 30000 && versionNames(schedd) != all; waited += 100)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(all, versionNames(schedd)) << cluster->log(cluster->resmgr);

    // 234 from a schedd at version 219 gets nothing (asked twice: the
    // second connection comes once the first transaction is done); from a
    // current one, every startd that is up.
    send234(kOldSchedd, 219, 1);
    send234(kOldSchedd, 219, 2);
    ASSERT_TRUE(old_schedd.waitConnections(2, 30000)) << cluster->log(cluster->resmgr);
    const int before = schedd.count(228);
    send234(rgtest::kScheddAddress, qvsim::PROTOCOL_VERSION, 1);
    ASSERT_TRUE(schedd.waitFor(228, before + 1, 30000)) << cluster->log(cluster->resmgr);
    std::vector<qvsim::Received> got = schedd.received();
    std::vector<std::string> names;
    std::vector<int> versions;
    ASSERT_TRUE(qvsim::decodeStartdVersions(got.back().t.body, names, versions));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(all, names);
    EXPECT_EQ(3u, versions.size());
    EXPECT_EQ(0, old_schedd.count(228));
}

// The supernode table from the topology numbers of the machines' stanzas,
// counted over what the startds report.
class RegionTopologyTest : public RegionClusterTest {
protected:
    void configure(rgtest::RegionCluster& c) override {
        c.startd_extra = [](int j) { return j < 3 ? std::string("        super_node = ") + (j < 2 ? "7" : "3") + "\n" : std::string(); };
    }
};

TEST_F(RegionTopologyTest, TheSupernodeTableCountsTheReportedMachines) {
    startCluster(1, 4);
    reportAll();
    std::string super = statusUntil({"-L", "super"}, [](const std::string& out) {
        return out.find("supernode_007        2           2     \n") != std::string::npos;
    });
    EXPECT_NE(super.find("Supernode            NMachs      Idle  \n"), std::string::npos) << super;
    EXPECT_NE(super.find("supernode_003        1           1     \n"), std::string::npos) << super;
    EXPECT_NE(super.find("supernode_007        2           2     \n"), std::string::npos) << super;
}

}  // namespace

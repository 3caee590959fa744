// Adapter heartbeats across two subnets on stand-in hosts: each subnet is a
// bridge of its own; the region manager has an interface on each, and every
// stand-in startd host has two adapters (one veth on each bridge) that beat
// from their own addresses. Links are taken down and brought back; the
// region manager's dumps, its 206 reports (to a stand-in central manager and
// the real resource manager) and its mails (to a mail stand-in) are checked.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConfigText.h"
#include "HeartbeatSim.h"
#include "NsHarness.h"
#include "PeerSim.h"
#include "QvSim.h"
#include "StandIn.h"
#include "StartdSim.h"

namespace {

// The test body uses node indexes 0, 1 and 2, so this must be at least 3. Above 9 the fixed
// "node0" prefix would give names such as node010, which contains node01.
const int kNodes = 8;
const int kRegMgrPort = 9680;
const int kCmPort = 9612;
const int kStartdPort = 9611;
const int kMasterPort = 9616;

using qvtest::countOf;

std::string node(int j) { return "node0" + std::to_string(j + 1); }
std::string addrA(int j) { return "192.168.1." + std::to_string(10 + j); }
std::string addrB(int j) { return "192.168.2." + std::to_string(10 + j); }

// The log gathers one dump after another, so the search runs from the end. The text is cut before
// the next "SUBNET"; without one, the rest of the log is returned. With no dump yet the result is
// empty, which a status check then treats as no match.
std::string lastDump(const std::string& log) {
    size_t p = log.rfind("ADAPTER STATUS TREE DUMP");
    if (p == std::string::npos) return std::string();
    size_t e = log.find("SUBNET", p);
    return log.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

std::string statusIn(const std::string& dump, const std::string& address) {
    size_t p = dump.find("IP Address        : " + address + "\n");
    if (p == std::string::npos) return std::string();
    size_t s = dump.find("Heartbeat Status  : ", p);
    if (s == std::string::npos) return std::string();
    // The label just found is 20 characters long, so this steps to the first character of the
    // value, such as the H of HB_UP.
    s += 20;
    return dump.substr(s, dump.find('\n', s) - s);
}

// The machine names of a 206 body (count, then each name and machine object):
// the names of the hosts given that the body lists first in each entry.
std::string firstName(const std::string& body) {
    qvsim::XdrReader r(body);
    int32_t n = 0;
    std::string name;
    // The reads must follow the order of the body, count first and then name. A short body or a
    // count below 1 gives an empty string, which shows up as a mismatch when compared with a node
    // name.
    if (!r.getInt(n) || n < 1 || !r.getString(name)) return std::string();
    return name;
}

// SetUp builds the hosts, the configuration and both subnets but starts no daemon under test. A
// test has to call startAll() first, since rm, regmgr and cm are null until then and the dump and
// report helpers rely on them.
class HeartbeatHostsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
        cluster = std::make_unique<qvtest::NsCluster>();
        ::chmod(cluster->dir().c_str(), 0755);
        cluster->bindConfiguration();
        cluster->bindMail();
        qvtest::hostConfiguration()
            .set("RESOURCE_MGR_LIST", "resmgr")
            .set("CENTRAL_MANAGER_LIST", "cm")
            .set("QUOV_ADMIN", "root")
            .set("MACHINE_UPDATE_INTERVAL", 300)
            .set("REGION_MGR_UPDATE_INTERVAL", 60)
            .set("RESOURCE_MGR_DEBUG", "D_FULLDEBUG")
            .set("REGION_MGR_DEBUG", "D_FULLDEBUG D_HEARTBEAT")
            .write(cluster->file("Quov_config"));
        // An interval of 1 and 2 retries keep the time to detect a silent adapter to a few
        // seconds. The fixed sleeps of 2 and 3 seconds in the test are sized for that, so raising
        // these values means raising the sleeps too.
        qvtest::ConfigText admin;
        admin.stanza("testcluster", "cluster")
            .stanza("r1", "region",
                    {{"region_mgr_list", "regmgr"},
                     {"adapter_heartbeat_interval", "1"},
                     {"adapter_heartbeat_retries", "2"}})
            .stanza("mg1", "machine_group", {{"region", "r1"}});
        for (const char* m : {"resmgr", "cm", "regmgr"}) admin.stanza(m, "machine", {{"machine_group", "mg1"}});
        for (int j = 0; j < kNodes; ++j) admin.stanza(node(j), "machine", {{"machine_group", "mg1"}});
        admin.write(cluster->file("Quov_admin"));
        // These names have to agree with the machine stanzas above and with the names later passed
        // to host().
        std::vector<std::string> hosts = {"resmgr", "regmgr", "cm"};
        for (int j = 0; j < kNodes; ++j) hosts.push_back(node(j));
        cluster->addHosts(hosts);

        // The two subnets: a bridge each, in the test's own network.
        for (const char* br : {"qvbrA", "qvbrB"}) {
            ASSERT_EQ(0, qvtest::runHere({"ip", "link", "add", br, "type", "bridge"}));
            // A newly added link is down, and a bridge that is down forwards nothing.
            ASSERT_EQ(0, qvtest::runHere({"ip", "link", "set", br, "up"}));
        }
        plug("regmgr", "rgA", "qvbrA", "eth1", "192.168.1.1/24");
        plug("regmgr", "rgB", "qvbrB", "eth2", "192.168.2.1/24");
        for (int j = 0; j < kNodes; ++j) {
            // The outer ends all live in the test's own network, so the node index and bridge
            // letter keep their names apart (n0A, n0B, n1A). The inner names eth1 and eth2 can
            // repeat because each host has a network of its own.
            plug(node(j), "n" + std::to_string(j) + "A", "qvbrA", "eth1", addrA(j) + "/24");
            plug(node(j), "n" + std::to_string(j) + "B", "qvbrB", "eth2", addrB(j) + "/24");
        }
    }

    void TearDown() override {
        for (auto& b : beats) b->stop();
        for (auto& s : startdPeers) s->stop();
        cm.reset();
        masters.clear();
    }

    // A veth from `bridge` into `host` named `dev` with `cidr`.
    void plug(const std::string& host, const std::string& outside, const std::string& bridge, const std::string& dev,
              const std::string& cidr) {
        qvtest::NsHost& h = cluster->host(host);
        // The ip command names a network by the pid of a process in it, so each host gets one long
        // sleeping process. The second plug for the same host reuses it.
        if (!anchors.count(host)) anchors[host] = &h.start({"sleep", "3600"});
        std::string pid = std::to_string(anchors[host]->pid());
        // The inner end is created directly in the host's network under its final name, so it
        // needs no later move or rename.
        ASSERT_EQ(0, qvtest::runHere({"ip", "link", "add", outside, "type", "veth", "peer", "name", dev, "netns", pid}));
        ASSERT_EQ(0, qvtest::runHere({"ip", "link", "set", outside, "master", bridge}));
        ASSERT_EQ(0, qvtest::runHere({"ip", "link", "set", outside, "up"}));
        // The inner end can be configured only from inside the host. The /24 gives the host a
        // direct route, so traffic for 192.168.2.x leaves by eth2 and never crosses the other
        // bridge.
        ASSERT_EQ(0, h.run({"ip", "addr", "add", cidr, "dev", dev}).status);
        ASSERT_EQ(0, h.run({"ip", "link", "set", dev, "up"}).status);
    }

    std::string log(const std::string& host, const std::string& file) {
        return qvtest::readFile(cluster->host(host).path("/tmp/log/" + file));
    }
    std::string rmLog() { return log("resmgr", "ResourceMgrLog"); }
    std::string regLog() { return log("regmgr", "RegionMgrLog"); }
    // The predicate runs at least once, even with a timeout of 0. Only the sleeps count towards
    // the timeout: 30000 allows 301 checks, and a slow predicate makes the real wait longer.
    bool waitFor(const std::function<bool()>& pred, int timeout_ms = 30000) {
        for (int waited = 0; waited <= timeout_ms; waited += 100) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Each round signals the region manager for a new dump and allows it 300 ms to write one. If
    // it is late, the predicate sees the previous dump and the next round tries again, so wait for
    // states that last, not for brief ones.
    bool waitDump(const std::function<bool(const std::string&)>& pred, int timeout_ms = 30000) {
        for (int waited = 0; waited <= timeout_ms; waited += 300) {
            regmgr->kill(SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (pred(lastDump(regLog()))) return true;
        }
        return false;
    }
    // A missing directory counts as no mail. The order of the files is whatever readdir gives, so
    // callers should count or search and not rely on position.
    std::vector<std::string> mails() {
        std::vector<std::string> out;
        DIR* d = ::opendir(cluster->file("mail").c_str());
        if (!d) return out;
        while (struct dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            // Names containing ".part" are left out, so that a mail is not read under such a name
            // and then again under its plain one.
            if (n.rfind("mail.", 0) == 0 && n.find(".part") == std::string::npos)
                out.push_back(qvtest::readFile(cluster->file("mail/" + n)));
        }
        ::closedir(d);
        return out;
    }
    // Counts mails, not occurrences: a mail that holds the text twice adds 1. Mails from earlier
    // steps are included, so later checks have to allow for them.
    int mailsWith(const std::string& what) {
        int n = 0;
        for (const std::string& m : mails()) n += m.find(what) != std::string::npos;
        return n;
    }
    // The names the 206 reports from `from` on name first.
    std::vector<std::string> reportedTo(qvsim::PeerSim& p, size_t from) {
        std::vector<std::string> out;
        size_t i = 0;
        for (const qvsim::Received& r : p.received()) {
            if (r.t.code() != 206) continue;
            // The index moves on for every 206, returned or not, and for no other code. With from
            // = 1 and the codes 206, 190, 206 received, just the last one is returned. Callers
            // take `from` from count(206) before the action they check.
            if (i++ >= from) out.push_back(firstName(r.t.body));
        }
        return out;
    }

    // Counts `from` as reportedTo() does but keeps the whole body, for reports that may name more
    // than one machine.
    std::vector<std::string> bodiesOf(qvsim::PeerSim& p, size_t from) {
        std::vector<std::string> out;
        size_t i = 0;
        for (const qvsim::Received& r : p.received()) {
            if (r.t.code() != 206) continue;
            if (i++ >= from) out.push_back(r.t.body);
        }
        return out;
    }

    void startAll() {
        for (const char* h : {"resmgr", "regmgr"}) {
            for (const char* d : {"/tmp/log", "/tmp/spool", "/tmp/comm", "/tmp/ras", "/tmp/execute"})
                ASSERT_EQ(0, cluster->host(h).run({"mkdir", "-p", d}).status);
            masters.push_back(qvtest::startOn<qvsim::PeerSim>(cluster->host(h), "0.0.0.0", kMasterPort));
            ASSERT_TRUE(masters.back()) << h;
        }
        cm = qvtest::startOn<qvsim::PeerSim>(cluster->host("cm"), "0.0.0.0", kCmPort,
                                             [](qvsim::PeerSim& p) { p.replyTo(206, 1); });
        ASSERT_TRUE(cm);
        bool ok = false;
        rm = &cluster->host("resmgr").start({QV_BUILD_DIR "/resmgr/Quov_resource_mgr", "-f", "-c", "/tmp/comm"});
        ASSERT_TRUE(waitFor([&] { return countOf(rmLog(), "Send QVR_RESOURCE_MGR_UP_EVENT") > 0; })) << rm->errors();
        regmgr = &cluster->host("regmgr").start({QV_BUILD_DIR "/regmgr/Quov_region_mgr", "-f", "-c", "/tmp/comm"});
        ASSERT_TRUE(waitFor([&] { return countOf(rmLog(), "active region manager regmgr is now UP") > 0; }))
            << regmgr->errors();
        const std::string regAddress = cluster->host("regmgr").address();
        for (int j = 0; j < kNodes; ++j) {
            qvtest::NsHost& h = cluster->host(node(j));
            startdPeers.emplace_back(new qvsim::PeerSim());
            // The reply is set before the listener starts, so that the first 190 already finds it.
            startdPeers.back()->replyTo(190, 1);
            beats.emplace_back(new qvsim::HeartbeatSim());
            sims.emplace_back(new qvsim::StartdSim(regAddress, kRegMgrPort));
            bool sent = false;
            // Sockets opened in here belong to the host's network. A fatal assertion would leave
            // just the lambda, so the results are carried out in ok and sent and asserted
            // afterwards.
            h.inNetwork([&] {
                // The listener must be up before sendStartdInfo(), because the region manager
                // answers that message with a 190 to this port.
                ok = startdPeers.back()->start("0.0.0.0", kStartdPort);
                beats.back()->start();
                qvsim::StartdSim& s = *sims.back();
                s.setDestination(11);
                s.add(node(j), h.address());
                s.setAdapters(0, {{"eth1", addrA(j), "255.255.255.0"}, {"eth2", addrB(j), "255.255.255.0"}});
                sent = s.sendStartdInfo(0);
            });
            ASSERT_TRUE(ok && sent) << node(j);
        }
        for (int j = 0; j < kNodes; ++j) {
            ASSERT_TRUE(startdPeers[j]->waitFor(190, 1, 30000)) << node(j) << regLog();
            qvsim::HeartbeatMap map;
            ASSERT_TRUE(qvsim::HeartbeatSim::parseMap(startdPeers[j]->received().back().t.body, map));
            std::vector<std::pair<std::string, std::string>> want = {{addrA(j), "192.168.1.1"},
                                                                     {addrB(j), "192.168.2.1"}};
            EXPECT_EQ(map.pairs, want) << node(j);
            // The beats get their targets from the region manager's own map, so the test follows
            // the path a real startd host would.
            beats[j]->apply(map);
        }
    }

    // Needs all 16 adapters listed as HB_UP. An empty or incomplete dump yields an empty status
    // and so counts as not up.
    bool allUp(const std::string& d) {
        for (int j = 0; j < kNodes; ++j)
            if (statusIn(d, addrA(j)) != "HB_UP" || statusIn(d, addrB(j)) != "HB_UP") return false;
        return true;
    }

    std::unique_ptr<qvtest::NsCluster> cluster;
    std::map<std::string, qvtest::NsProcess*> anchors;
    std::vector<qvtest::Running<qvsim::PeerSim>> masters;
    std::vector<std::unique_ptr<qvsim::PeerSim>> startdPeers;
    std::vector<std::unique_ptr<qvsim::HeartbeatSim>> beats;
    std::vector<std::unique_ptr<qvsim::StartdSim>> sims;
    qvtest::Running<qvsim::PeerSim> cm;
    qvtest::NsProcess* rm = nullptr;
    qvtest::NsProcess* regmgr = nullptr;
};

// One long scenario in which each phase starts from the state the last one left. After each outage
// the test waits for all adapters to be up again, since adapters still down would add reports and
// mails to the next phase's counts.
TEST_F(HeartbeatHostsTest, AdaptersMachinesAndSubnetsGoDownAndComeBack) {
    startAll();
    ASSERT_TRUE(waitDump([&](const std::string& d) { return allUp(d); })) << lastDump(regLog());

    // One adapter silent: down after L + 2I; its machine stays up.
    beats[0]->silence({addrB(0)});
    EXPECT_EQ(statusIn(lastDump(regLog()), addrB(0)), "HB_UP");
    ASSERT_TRUE(waitDump([&](const std::string& d) { return statusIn(d, addrB(0)) == "HB_DOWN"; }));
    EXPECT_EQ(countOf(regLog(), "Setting machine " + node(0) + " to HB_DOWN"), 0);

    // Both adapters of node02 silent in the same second: one startd down,
    // one 206 to each destination naming it, and its startd down at the
    // resource manager.
    ASSERT_TRUE(waitFor([&] { return cm->count(206) >= 1; }));
    // Lets reports caused by the first silent adapter arrive before the counts are taken; a late
    // one would be taken for a report about node02.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    size_t cmBefore = (size_t)cm->count(206);
    int rmBefore = countOf(rmLog(), "HeartbeatStatusLocalTransaction: Routed machine count");
    // Both addresses go silent in one call, so that the two losses can fall into one report.
    beats[1]->silence({addrA(1), addrB(1)});
    ASSERT_TRUE(waitFor([&] { return countOf(regLog(), "HB: Setting machine " + node(1) + " to HB_DOWN state") == 1; }));
    ASSERT_TRUE(waitFor([&] { return (size_t)cm->count(206) > cmBefore; }));
    ASSERT_TRUE(waitFor([&] { return countOf(rmLog(), "HeartbeatStatusLocalTransaction: Routed machine count") > rmBefore; }));
    // The waits above end at the first sign of a report. This pause gives a duplicate time to
    // arrive, so the exact counts below can catch it.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(countOf(regLog(), "HB: Setting machine " + node(1) + " to HB_DOWN state"), 1);
    EXPECT_EQ(reportedTo(*cm, cmBefore), std::vector<std::string>{node(1)});
    // Measures how often one entry repeats its machine's name, as the base for the bridge check
    // below. If it is 3, a machine found 6 times there was reported twice, and one found 0 times
    // was missed.
    const int perEntry = qvsim::PeerSim::countString(bodiesOf(*cm, cmBefore)[0], node(1));
    ASSERT_GE(perEntry, 1);
    EXPECT_EQ(countOf(rmLog(), "HeartbeatStatusLocalTransaction: Routed machine count"), rmBefore + 1);
    EXPECT_NE(rmLog().find("Routed machine context for " + node(1)), std::string::npos);
    // The resource manager lists each adapter's connection state as the
    // adapter describes itself: a down heartbeat shows as its down state.
    qvtest::RunResult a = cluster->host("resmgr").run({QV_BUILD_DIR "/commands/qvrstatus", "-a"});
    EXPECT_NE(a.out.find("eth1(ethernet,eth1," + addrA(1) + ",ErrDown)"), std::string::npos) << a.out << a.err;
    EXPECT_NE(a.out.find("eth2(ethernet,eth2," + addrB(1) + ",ErrDown)"), std::string::npos) << a.out;
    // node01 lost just its second adapter, so its first must still be READY.
    EXPECT_NE(a.out.find("eth1(ethernet,eth1," + addrA(0) + ",READY)"), std::string::npos) << a.out;
    qvtest::RunResult l = cluster->host("resmgr").run({QV_BUILD_DIR "/commands/qvrstatus", "-l", "-L", "machine", node(1)});
    EXPECT_NE(l.out.find("eth1(ethernet,eth1," + addrA(1) + ",ErrDown)"), std::string::npos) << l.out << l.err;
    beats[0]->silence({addrB(0)}, false);
    beats[1]->silence({addrA(1), addrB(1)}, false);
    ASSERT_TRUE(waitDump([&](const std::string& d) { return allUp(d); })) << lastDump(regLog());

    // Bridge B down: every adapter on it goes down, each machine reported
    // once, and the subnet is mailed.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Taken again after the pause, so that reports of the recovery above do not count towards the
    // bridge failure.
    cmBefore = (size_t)cm->count(206);
    // Stops all traffic on subnet B at once while the hosts' own interfaces stay configured and
    // up.
    ASSERT_EQ(0, qvtest::runHere({"ip", "link", "set", "qvbrB", "down"}));
    ASSERT_TRUE(waitFor([&] { return mailsWith("The subnet 192.168.2.0 is down.") >= 1; })) << regLog();
    EXPECT_GE(mailsWith("Failure report from region manager daemon on machine: regmgr"), 1);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Every machine is named in exactly one entry of the reports since (an
    // entry names the machine as many times as node02's single entry did).
    std::string since;
    // The region manager may spread the machines over several reports, so the bodies are joined
    // and the count does not depend on the grouping.
    for (const std::string& b : bodiesOf(*cm, cmBefore)) since += b;
    for (int j = 0; j < kNodes; ++j)
        EXPECT_EQ(qvsim::PeerSim::countString(since, node(j)), perEntry) << node(j);
    std::string d = lastDump(regLog());
    for (int j = 0; j < kNodes; ++j) EXPECT_EQ(statusIn(d, addrA(j)), "HB_UP") << node(j);
    ASSERT_EQ(0, qvtest::runHere({"ip", "link", "set", "qvbrB", "up"}));
    ASSERT_TRUE(waitDump([&](const std::string& d) { return allUp(d); })) << lastDump(regLog());

    // The region manager's own interface on subnet A down: the interface
    // mail, then the subnet mail; back up is logged; down again is mailed again.
    ASSERT_EQ(0, cluster->host("regmgr").run({"ip", "link", "set", "eth1", "down"}).status);
    ASSERT_TRUE(waitFor([&] {
        return mailsWith("The region manager interface eth1 with IP address 192.168.1.1 connected to subnet "
                         "192.168.1.0 is down.") == 1;
    })) << regLog();
    ASSERT_TRUE(waitFor([&] { return mailsWith("The subnet 192.168.1.0 is down.") >= 1; }));
    // An IPv4 address stays on a link that is set down and its subnet route returns with the link,
    // so nothing has to be configured again.
    ASSERT_EQ(0, cluster->host("regmgr").run({"ip", "link", "set", "eth1", "up"}).status);
    ASSERT_TRUE(waitDump([&](const std::string& d) { return allUp(d); })) << lastDump(regLog());
    // The own interfaces are looked at in a pass with changes: one more change.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The adapter is on subnet B, away from the interface being tested. The test must see it down
    // before the beats resume, or there might be no change to start a pass.
    beats[2]->silence({addrB(2)});
    ASSERT_TRUE(waitDump([&](const std::string& d) { return statusIn(d, addrB(2)) == "HB_DOWN"; }));
    beats[2]->silence({addrB(2)}, false);
    ASSERT_TRUE(waitFor([&] { return countOf(regLog(), "Region manager adapter eth1 has been") >= 1; })) << regLog();
    ASSERT_TRUE(waitDump([&](const std::string& d) { return allUp(d); })) << lastDump(regLog());
    // The shorter text matches any mail about eth1, and earlier mails stay in the directory. The
    // total is therefore 1 here and must reach 2 after the second failure below.
    EXPECT_EQ(mailsWith("The region manager interface eth1"), 1) << "mailed once while it stayed down";
    ASSERT_EQ(0, cluster->host("regmgr").run({"ip", "link", "set", "eth1", "down"}).status);
    ASSERT_TRUE(waitFor([&] { return mailsWith("The region manager interface eth1") == 2; })) << regLog();
}

}  // namespace

// Two regions on named stand-in hosts of the namespace harness: the resource
// manager on "resmgr", a region manager on "regmgr1" and "regmgr2" (each the
// region manager of its own region), and twenty stand-in startds, each a
// host of its own, reporting to their region manager. All daemons read the
// fixed /etc/Quov.cfg and use their usual ports, each on its own host.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConfigText.h"
#include "NsHarness.h"
#include "PeerSim.h"
#include "QvSim.h"
#include "StandIn.h"

namespace {

const int kRmPort = 9618;
const int kMasterPort = 9616;
const int kRegMgrPort = 9680;

using qvtest::countOf;

std::string node(int j) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "node%02d", j + 1);
    return buf;
}

class RegionHostsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
        cluster = std::make_unique<qvtest::NsCluster>();
        cluster->bindConfiguration();
        qvtest::hostConfiguration()
            .set("RESOURCE_MGR_LIST", "resmgr")
            .set("MACHINE_UPDATE_INTERVAL", 300)
            .set("REGION_MGR_UPDATE_INTERVAL", 5)
            .set("RESOURCE_MGR_DEBUG", "D_FULLDEBUG")
            .set("REGION_MGR_DEBUG", "D_FULLDEBUG")
            .write(cluster->file("Quov_config"));
        qvtest::ConfigText admin;
        admin.stanza("testcluster", "cluster")
            .stanza("r1", "region", {{"region_mgr_list", "regmgr1"}})
            .stanza("r2", "region", {{"region_mgr_list", "regmgr2"}})
            .stanza("mg1", "machine_group", {{"region", "r1"}})
            .stanza("mg2", "machine_group", {{"region", "r2"}})
            .stanza("resmgr", "machine", {{"machine_group", "mg1"}})
            .stanza("regmgr1", "machine", {{"machine_group", "mg1"}})
            .stanza("regmgr2", "machine", {{"machine_group", "mg2"}});
        for (int j = 0; j < 20; ++j)
            admin.stanza(node(j), "machine", {{"machine_group", "mg" + std::to_string(1 + j / 10)}});
        admin.write(cluster->file("Quov_admin"));
        std::vector<std::string> hosts = {"resmgr", "regmgr1", "regmgr2"};
        for (int j = 0; j < 20; ++j) hosts.push_back(node(j));
        cluster->addHosts(hosts);
    }

    void prepare(qvtest::NsHost& h) {
        for (const char* d : {"/tmp/log", "/tmp/spool", "/tmp/comm", "/tmp/ras", "/tmp/execute"})
            ASSERT_EQ(0, h.run({"mkdir", "-p", d}).status);
    }
    std::string log(const std::string& host, const std::string& file) const {
        return qvtest::readFile(cluster->host(host).path("/tmp/log/" + file));
    }
    bool waitLog(const std::string& host, const std::string& file, const std::string& text, int timeout_ms = 20000) {
        for (int waited = 0; waited <= timeout_ms; waited += 50) {
            if (countOf(log(host, file), text) > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The startd column of `name` in `qvrstatus -L machine` output.
    static std::string startdState(const std::string& out, const std::string& name) {
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            std::string first, w;
            in >> first;
            if (first != name) continue;
            for (int i = 1; i < 5 && in >> w; ++i) {
            }
            return w;
        }
        return "";
    }

    std::unique_ptr<qvtest::NsCluster> cluster;
    std::vector<qvtest::Running<qvsim::PeerSim>> masters;
};

TEST_F(RegionHostsTest, TwoRegionsOfTwentyStartdsAreListedThroughTheirRegionManagers) {
    for (const char* h : {"resmgr", "regmgr1", "regmgr2"}) {
        prepare(cluster->host(h));
        masters.push_back(qvtest::startOn<qvsim::PeerSim>(cluster->host(h), "0.0.0.0", kMasterPort));
        ASSERT_TRUE(masters.back()) << h;
    }
    qvtest::NsProcess& rm =
        cluster->host("resmgr").start({QV_BUILD_DIR "/resmgr/Quov_resource_mgr", "-f", "-c", "/tmp/comm"});
    ASSERT_TRUE(waitLog("resmgr", "ResourceMgrLog", "Send QVR_RESOURCE_MGR_UP_EVENT")) << rm.errors();
    std::vector<qvtest::NsProcess*> regmgrs;
    for (const char* h : {"regmgr1", "regmgr2"})
        regmgrs.push_back(&cluster->host(h).start({QV_BUILD_DIR "/regmgr/Quov_region_mgr", "-f", "-c", "/tmp/comm"}));

    // Each region manager's own master gets its empty 189, and the region
    // manager becomes its region's active one at the resource manager. (It
    // sends 189 before 208 on one queue; the resource manager serves the two
    // connections in parallel, and a 208 served first is answered -1, upon
    // which the region manager announces itself again.)
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(masters[1 + i]->waitFor(189, 1, 20000)) << regmgrs[i]->errors();
        EXPECT_TRUE(masters[1 + i]->received()[0].t.body.empty());
        std::string me = i == 0 ? "regmgr1" : "regmgr2";
        EXPECT_EQ(masters[1 + i]->received()[0].peer, cluster->host(me).address());
        ASSERT_TRUE(waitLog("resmgr", "ResourceMgrLog", "active region manager " + me + " is now UP"));
    }

    // Twenty startds, each on its own host, report to their region manager.
    for (int j = 0; j < 20; ++j) {
        qvtest::NsHost& h = cluster->host(node(j));
        h.start({QV_BUILD_DIR "/tools/qvstartd", "-i", "5000", j < 10 ? "regmgr1" : "regmgr2",
                 std::to_string(kRegMgrPort), node(j) + "@" + h.address()});
    }
    std::string machines;
    bool all = false;
    for (int waited = 0; waited <= 30000 && !all; waited += 500) {
        machines = cluster->host("resmgr").run({QV_BUILD_DIR "/commands/qvrstatus", "-L", "machine"}).out;
        all = true;
        for (int j = 0; j < 20; ++j) all = all && startdState(machines, node(j)) == "Idle";
        if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (int j = 0; j < 20; ++j) EXPECT_EQ(startdState(machines, node(j)), "Idle") << node(j) << "\n" << machines;
    std::string regions = cluster->host("node05").run({QV_BUILD_DIR "/commands/qvrstatus", "-d"}).out;
    EXPECT_NE(regions.find("r1: regmgr1"), std::string::npos) << regions;
    EXPECT_NE(regions.find("r2: regmgr2"), std::string::npos) << regions;
    // Through the relay: the resource manager took the reports from the
    // region managers, not from the startds.
    std::string rmlog = log("resmgr", "ResourceMgrLog");
    EXPECT_EQ(countOf(rmlog, "Machine node01 is now under region manager regmgr1."), 1);
    EXPECT_EQ(countOf(rmlog, "Machine node20 is now under region manager regmgr2."), 1);

    for (qvtest::NsProcess* p : regmgrs) {
        p->kill(SIGTERM);
        EXPECT_EQ(0, p->wait(15000)) << p->errors();
    }
    rm.kill(SIGTERM);
    EXPECT_EQ(0, rm.wait(15000));
}

}  // namespace

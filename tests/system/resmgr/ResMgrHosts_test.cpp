// The resource manager on named stand-in hosts of the namespace harness: it
// reads the fixed /etc/Quov.cfg, knows its own machine by the host name,
// and the stand-in startds of two other hosts are known by the names their
// addresses have in /etc/hosts; qvrstatus on another host lists them all.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConfigText.h"
#include "NsHarness.h"
#include "QvSim.h"

namespace {

const char* const kBanner = "***       QUOV_RESOURCE_MANAGER_DAEMON STARTING UP        ***";
const int kRmPort = 20601;      // every test has its own network: these are its own
const int kMasterPort = 20602;

using qvtest::countOf;

class ResMgrHostsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
        cluster = std::make_unique<qvtest::NsCluster>();
        // The same configuration on every host, found where the programs
        // look for it; the daemon's directories are in its host's /tmp.
        cluster->bindConfiguration();
        writeConfig({"node01", "node02", "node03"});
        cluster->addHosts({"node01", "node02", "node03"});
        rmHost = &cluster->host("node01");
    }

    void writeConfig(const std::vector<std::string>& machines) {
        qvtest::hostConfiguration()
            .set("RESOURCE_MGR_LIST", "node01")
            .set("RESOURCE_MGR_PORT", kRmPort)
            .set("MASTER_STREAM_PORT", kMasterPort)
            .set("MACHINE_UPDATE_INTERVAL", 300)
            .set("RESOURCE_MGR_DEBUG", "D_FULLDEBUG")
            .write(cluster->file("Quov_config"));
        qvtest::ConfigText admin;
        admin.stanza("testcluster", "cluster").stanza("mg1", "machine_group");
        for (const std::string& m : machines) admin.stanza(m, "machine", {{"machine_group", "mg1"}});
        admin.write(cluster->file("Quov_admin"));
    }

    // Starts the daemon on node01 as the master starts it, with the
    // stand-in master listening on node01, and takes its announcement.
    void startResMgr() {
        rmHost->inNetwork([&] { ASSERT_TRUE(master.listenTcp("0.0.0.0", kMasterPort)); });
        for (const char* d : {"/tmp/log", "/tmp/spool", "/tmp/comm", "/tmp/ras", "/tmp/execute"})
            ASSERT_EQ(0, rmHost->run({"mkdir", "-p", d}).status);
        rm = &rmHost->start({QV_BUILD_DIR "/resmgr/Quov_resource_mgr", "-f", "-c", "/tmp/comm"});
        ASSERT_TRUE(master.accept(announcement, nullptr, 20000)) << log() << rm->errors();
        ASSERT_TRUE(announcement.readTransaction(notice, 10000));
    }

    std::string log() const { return qvtest::readFile(rmHost->path("/tmp/log/ResourceMgrLog")); }
    bool waitFor(const std::string& text, int times = 1, int timeout_ms = 20000) const {
        for (int waited = 0; waited <= timeout_ms; waited += 20) {
            if (countOf(log(), text) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::unique_ptr<qvtest::NsCluster> cluster;
    qvtest::NsHost* rmHost = nullptr;
    qvtest::NsProcess* rm = nullptr;
    qvsim::Listener master;
    qvsim::Connection announcement;
    qvsim::Transaction notice;
};

TEST_F(ResMgrHostsTest, StartsFromTheFixedConfigurationAndAnnouncesItselfOnceToTheLocalMaster) {
    startResMgr();
    EXPECT_EQ(0xC90000C1u, notice.route);
    EXPECT_EQ(233, notice.version);
    EXPECT_TRUE(notice.body.empty());
    // Nothing follows on that connection, and no second notice comes.
    std::string more;
    EXPECT_FALSE(announcement.readRecord(more, 1000));
    qvsim::Connection again;
    EXPECT_FALSE(master.accept(again, nullptr, 1500));

    std::string text = log();
    EXPECT_EQ(1, countOf(text, kBanner));
    // It answers on its stream port at its host's address, from the test
    // and from another host.
    qvsim::Connection c;
    EXPECT_TRUE(c.connectTcp(rmHost->address(), kRmPort, "", 2000)) << c.error();
    bool fromOther = false;
    cluster->host("node02").inNetwork([&] {
        qvsim::Connection o;
        fromOther = o.connectTcp(rmHost->address(), kRmPort, "", 2000);
    });
    EXPECT_TRUE(fromOther);
    qvsim::Connection u;
    EXPECT_TRUE(u.connectUnix(rmHost->path("/tmp/comm/Quov_resource_mgr_stream")));
    EXPECT_NE(std::string::npos, text.find("DB is not configured, energy aware management will be disabled."));

    rm->kill(SIGTERM);
    EXPECT_EQ(0, rm->wait(15000));
    EXPECT_TRUE(waitFor("Send QVR_RESOURCE_MGR_DOWN_EVENT to all registered processes."));
}

TEST_F(ResMgrHostsTest, StartdsOfTwoNamedHostsAreListedByNameFromAnotherHost) {
    startResMgr();
    // A stand-in startd on each of the other two hosts, reporting from the
    // host's own address under the host's own name.
    std::vector<qvtest::NsProcess*> startds;
    for (const char* h : {"node02", "node03"}) {
        qvtest::NsHost& host = cluster->host(h);
        startds.push_back(&host.start({QV_BUILD_DIR "/tools/qvstartd", "-i", "500", "node01",
                                       std::to_string(kRmPort), std::string(h) + "@" + host.address()}));
    }
    for (const char* h : {"node02", "node03"})
        EXPECT_TRUE(waitFor("Send QVR_MACHINE_CONFIG_EVENT for machine " + std::string(h))) << log();

    // Asked from node03 (over TCP to node01) and on node01 itself.
    for (const char* from : {"node03", "node01"}) {
        qvtest::RunResult r = cluster->host(from).run({QV_BUILD_DIR "/commands/qvrstatus", "-L", "machine"});
        EXPECT_EQ(0, r.status) << from << ": " << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("\nnode01  ")) << from << ":\n" << r.out;
        // The two stand-in hosts: up, by the names their addresses have.
        for (const char* m : {"node02", "node03"}) {
            size_t line = r.out.find(std::string("\n") + m + "  ");
            ASSERT_NE(std::string::npos, line) << from << ":\n" << r.out;
            std::string row = r.out.substr(line + 1, r.out.find('\n', line + 1) - line - 1);
            EXPECT_NE(std::string::npos, row.find(" Idle ")) << row;
            EXPECT_NE(std::string::npos, row.find("x86_64")) << row;
        }
    }
    for (qvtest::NsProcess* s : startds) {
        s->kill(SIGTERM);
        EXPECT_EQ(0, s->wait(15000)) << s->output() << s->errors();
    }
    for (const char* h : {"node02", "node03"})
        EXPECT_TRUE(waitFor("Send QVR_MACHINE_DOWN_EVENT for machine " + std::string(h))) << log();
}

}  // namespace

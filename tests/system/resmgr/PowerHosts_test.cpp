// Power-state control of the resource manager on the namespace harness, with
// the stand-ins of the cluster toolkit bound at their fixed paths: the power
// command (tools/qvsim/trundix, in a directory of the test bound at the
// command's directory, so its control files and log are the test's) and a
// root process named pravikd. The central manager is a recording stand-in on
// the resource manager's host.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ConfigText.h"
#include "NsHarness.h"
#include "PeerSim.h"
#include "PowerHarness.h"
#include "QvSim.h"

namespace {

const int kRmPort = 20701;
const int kMasterPort = 20702;
const int kCmPort = 20703;
using powertest::kCm;
const unsigned kChangePowerMode = 258;

using qvtest::countOf;

using powertest::slurp;

class PowerHostsTest : public ::testing::Test {
protected:
    // The cluster is not built here because each test chooses whether the toolkit is present, and
    // one builds a new cluster for every case.
    void SetUp() override {
        std::string why;
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
    }

    // The hosts; `toolkit` binds the stand-in power command's directory.
    void makeCluster(bool toolkit) {
        cluster = std::make_unique<qvtest::NsCluster>();
        cluster->bindConfiguration();
        // Installed even when it is not bound, so that a test can check that the unbound copy was
        // never run.
        tool = powertest::installPowerStandIn(*cluster);
        if (toolkit) {
            cluster->bind("/opt/pravik/bin", tool);
        } else {
            // Keeps a toolkit installed on the machine that runs the tests from being found at the
            // fixed path.
            cluster->hide("/opt/pravik/bin/trundix");
        }
        powertest::writePowerConfiguration(*cluster, kRmPort, kMasterPort, kCmPort);
        qvtest::ConfigText admin;
        admin.stanza("testcluster", "cluster").stanza("mg1", "machine_group");
        for (const char* m : {"node01", "node02", kCm}) admin.stanza(m, "machine", {{"machine_group", "mg1"}});
        // The one machine configured with a schedd; the schedulers' wake requests are sent from
        // its network for that reason.
        admin.stanza("node03", "machine", {{"machine_group", "mg1"}, {"schedd_runs_here", "true"}});
        admin.write(cluster->file("Quov_admin"));
        cluster->addHosts({"node01", "node02", "node03"});
        rmHost = &cluster->host("node01");
    }

    // The daemon as the master starts it, with `prefix` in front (setpriv),
    // and the stand-in master and central manager on its host.
    void startResMgr(const std::vector<std::string>& prefix = {}, const std::vector<std::string>& env = {},
                     const char* program = QV_BUILD_DIR "/resmgr/Quov_resource_mgr") {
        master = std::make_unique<qvsim::Listener>();
        cm = std::make_unique<qvsim::PeerSim>();
        powertest::startPowerPeers(*rmHost, *master, kMasterPort, *cm, kCmPort);
        // A failed ASSERT in the helper returns from the helper only, so the failure has to be
        // looked for here before the daemon is started.
        if (::testing::Test::HasFatalFailure()) return;
        // The prefix comes first because setpriv executes the rest of its arguments in its own
        // process, so the process started here becomes the daemon.
        std::vector<std::string> argv = prefix;
        for (const char* a : {program, "-f", "-c", "/tmp/comm"}) argv.push_back(a);
        rm = &rmHost->start(argv, env);
        ASSERT_TRUE(master->accept(announcement, nullptr, 30000)) << log() << rm->errors();
    }
    // Does nothing when no daemon is running, so a test may stop it itself and TearDown can still
    // call this. Clearing the pointer keeps a second call from signalling the same process again.
    void stopResMgr() {
        if (!rm) return;
        rm->kill(SIGTERM);
        rm->wait(15000);
        rm = nullptr;
    }
    // The daemon stops before its central manager goes away. The other members follow in reverse
    // order of declaration.
    void TearDown() override {
        stopResMgr();
        cm.reset();
    }

    std::string log() const { return powertest::resMgrLog(rmHost); }
    // Looks at the whole log each time, so a line written before the call also counts: the text
    // must be one that only the awaited step writes. The default limit gives 1501 looks, and as
    // only the sleeps are counted, the real wait is somewhat longer.
    bool waitFor(const std::string& text, int timeout_ms = 30000) const {
        for (int waited = 0; waited <= timeout_ms; waited += 20) {
            if (countOf(log(), text) >= 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Leaves out the version checks, so that the first entry is the first real power command and
    // the size counts suspends and wakes alone.
    std::vector<std::string> runs() {
        std::vector<std::string> out;
        std::istringstream in(qvtest::readFile(tool + "/trundix.log"));
        for (std::string l; std::getline(in, l);)
            if (l.find("args=-v") == std::string::npos) out.push_back(l);
        return out;
    }
    // The power states the central manager got, one 259 each.
    std::vector<std::vector<int>> reported() {
        std::vector<std::vector<int>> out;
        for (const qvsim::PeerSim::PowerStates& p : powertest::powerReports(*cm)) out.push_back(p.states);
        return out;
    }

    // Declared first and so destroyed last, after the listener, connection and central manager
    // that were opened in its hosts' networks.
    std::unique_ptr<qvtest::NsCluster> cluster;
    qvtest::NsHost* rmHost = nullptr;
    qvtest::NsProcess* rm = nullptr;
    std::string tool;
    std::unique_ptr<qvsim::Listener> master;
    qvsim::Connection announcement;
    std::unique_ptr<qvsim::PeerSim> cm;
};

TEST_F(PowerHostsTest, StartUpChecksTheToolkitAtItsFixedPathOnly) {
    // The first two cases lie on either side of the limit: 2.7.1 is enough to enable the function
    // and 2.7.0 is not.
    const struct {
        const char* name;
        bool toolkit;
        const char* version;
        const char* log;
    } cases[] = {
        {"2.7.1", true, "trundix 2.7.1", "S3 function is enabled on this cluster."},
        {"2.7.0", true, "trundix 2.7.0", "S3 function is disabled on this cluster."},
        // No file at the fixed path, a "trundix" first on the daemon's PATH.
        {"absent", false, "trundix 9.9.9", "S3 function is disabled on this cluster."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeCluster(c.toolkit);
        qvtest::writeFile(tool + "/trundix.version", std::string(c.version) + "\n");
        // Running in every case, so that the cases differ only in the power command the daemon
        // finds.
        qvtest::NsProcess& pravikd = rmHost->start({QV_PRAVIKD_STANDIN});
        std::vector<std::string> env;
        if (!c.toolkit) {
            // The stand-in at a path of the host's own, first on PATH.
            ASSERT_EQ(0, rmHost->run({"mkdir", "-p", "/tmp/bin"}).status);
            qvtest::writeFile(rmHost->path("/tmp/bin/trundix"), slurp(QV_TRUNDIX_STANDIN));
            ::chmod(rmHost->path("/tmp/bin/trundix").c_str(), 0755);
            env.push_back("PATH=/tmp/bin:/usr/bin:/bin");
        }
        startResMgr({}, env);
        EXPECT_TRUE(waitFor(c.log)) << log();
        if (c.toolkit) {
            EXPECT_NE(std::string::npos, qvtest::readFile(tool + "/trundix.log").find("euid=0 args=-v"));
        } else {
            EXPECT_EQ("", qvtest::readFile(rmHost->path("/tmp/bin/trundix.log")));
            EXPECT_EQ("", qvtest::readFile(tool + "/trundix.log"));
        }
        // The next case reuses the fixture, so everything is undone here: processes end before the
        // cluster they run in, and the announcement is closed before it is accepted into again.
        stopResMgr();
        cm.reset();
        pravikd.kill(SIGTERM);
        pravikd.wait(10000);
        master.reset();
        announcement.close();
        cluster.reset();
        // The host belonged to the cluster just destroyed; with a null pointer log() gives an
        // empty string instead of reading through it.
        rmHost = nullptr;
    }
}

// The effective uid of every thread of process `pid` (the second field of
// the "Uid:" lines of /proc/<pid>/task/*/status).
std::vector<std::string> threadEuids(pid_t pid) {
    std::vector<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    // An empty result means the process could not be listed, so a caller must check for it before
    // looping over the uids.
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::istringstream in(qvtest::readFile(dir + "/" + e->d_name + "/status"));
        for (std::string l; std::getline(in, l);) {
            if (l.compare(0, 4, "Uid:") != 0) continue;
            // The fields are real, effective, saved and file system uid: from "0 65534 65534
            // 65534" the second, 65534, is kept.
            std::istringstream f(l.substr(4));
            std::string real, eff;
            f >> real >> eff;
            out.push_back(eff);
        }
    }
    ::closedir(d);
    return out;
}

TEST_F(PowerHostsTest, AnAdministratorsSuspendRunsTheCommandAsRootInItsChildOnly) {
    makeCluster(true);
    qvtest::NsProcess& pravikd = rmHost->start({QV_PRAVIKD_STANDIN});
    // The daemon's effective user is not root (its real user is).
    startResMgr({"setpriv", "--euid=65534", "--"});
    ASSERT_TRUE(waitFor("S3 function is enabled on this cluster.")) << log();
    qvtest::NsProcess& startd =
        cluster->host("node02").start({QV_BUILD_DIR "/tools/qvstartd", "-i", "500", "node01", std::to_string(kRmPort),
                                       std::string("node02@") + cluster->host("node02").address()});
    ASSERT_TRUE(waitFor("Send QVR_MACHINE_CONFIG_EVENT for machine node02")) << log();

    qvtest::writeFile(tool + "/trundix.hold", "");
    qvsim::Connection c;
    ASSERT_TRUE(c.connectUnix(rmHost->path("/tmp/comm/Quov_resource_mgr_stream"))) << c.error();
    std::vector<std::string> reply;
    bool answered = false;
    // The request blocks until the held command ends, so it needs a thread of its own. The reply
    // and the flag belong to that thread until the join.
    std::thread asker([&] {
        answered = qvsim::changePowerMode(c, qvsim::routeWord(8, 12, kChangePowerMode), 8, 0, {"node02"}, reply);
    });
    // At most 1500 looks 20 ms apart, about 30 seconds.
    for (int i = 0; i < 1500 && runs().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(1u, runs().size()) << log();
    EXPECT_EQ(0u, runs()[0].find("euid=0 args=node02 suspend -w 120")) << runs()[0];
    // While the command runs as root, no thread of the daemon is root.
    std::vector<std::string> euids = threadEuids(rm->pid());
    ASSERT_FALSE(euids.empty());
    for (const std::string& e : euids) EXPECT_EQ("65534", e);
    ::unlink((tool + "/trundix.hold").c_str());
    asker.join();
    ASSERT_TRUE(answered) << log();
    // An administrator's success is one empty string, whereas a scheduler's wake answers with a
    // list that is empty on success and names the nodes that failed.
    EXPECT_EQ((std::vector<std::string>{""}), reply);
    // Besides the startd intake's report of node02 working ([1]).
    std::vector<std::vector<int>> states;
    for (int i = 0; i < 1500 && states.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        states.clear();
        // Where this report falls among the others does not matter: {1}, {8}, {4} and {8}, {1},
        // {4} both leave {8}, {4}. The list is rebuilt on each pass because reported() starts from
        // the first 259 again.
        for (const auto& r : reported())
            if (r != std::vector<int>{1}) states.push_back(r);
    }
    EXPECT_EQ((std::vector<std::vector<int>>{{8}, {4}}), states) << log();
    // Checked again after the command has ended, so that a thread left as root by the request
    // would show.
    for (const std::string& e : threadEuids(rm->pid())) EXPECT_EQ("65534", e);
    startd.kill(SIGTERM);
    pravikd.kill(SIGTERM);
}

TEST_F(PowerHostsTest, ASchedulersWakeWaitsOnTheHarnessClock) {
    makeCluster(true);
    qvtest::NsProcess& pravikd = rmHost->start({QV_PRAVIKD_STANDIN});
    // The test build of the daemon, its power clock on the test's file.
    ASSERT_EQ(0, rmHost->run({"sh", "-c", "echo 0 > /tmp/clock"}).status);
    startResMgr({}, {"QV_TEST_CLOCK_FILE=/tmp/clock"}, QV_BUILD_DIR "/resmgr/Quov_resource_mgr_test");
    ASSERT_TRUE(waitFor("S3 function is enabled on this cluster.")) << log();
    qvtest::NsHost& node02 = cluster->host("node02");
    qvtest::NsProcess& startd = node02.start(
        {QV_BUILD_DIR "/tools/qvstartd", "-i", "500", "node01", std::to_string(kRmPort), "node02@" + node02.address()});
    ASSERT_TRUE(waitFor("Send QVR_MACHINE_CONFIG_EVENT for machine node02")) << log();

    // An administrator puts node02 in standby, then a schedd wants it back:
    // the command runs, node02 never says it is back.
    qvsim::Connection admin;
    ASSERT_TRUE(admin.connectUnix(rmHost->path("/tmp/comm/Quov_resource_mgr_stream"))) << admin.error();
    std::vector<std::string> reply;
    // Sent from the test's own thread, since no hold file keeps the command from ending.
    ASSERT_TRUE(qvsim::changePowerMode(admin, qvsim::routeWord(8, 12, kChangePowerMode), 8, 0, {"node02"}, reply));
    EXPECT_EQ((std::vector<std::string>{""}), reply);

    bool answered = false;
    std::vector<std::string> failed;
    std::thread asker([&] {
        cluster->host("node03").inNetwork([&] {
            qvsim::Connection c;
            // The last argument asks for a reserved source port. If the connection fails, the flag
            // stays false and the assertion after the join reports it.
            if (!c.connectTcp(rmHost->address(), kRmPort, "", 10000, true)) return;
            answered =
                qvsim::changePowerMode(c, qvsim::routeWord(2, 12, kChangePowerMode), 2, 1, {"node02"}, failed, 120000);
        });
    });
    // The first run was the suspend and the second is the wake. The clock must not move before the
    // wake has started, or part of the time would pass before there is a wait to measure.
    for (int i = 0; i < 1500 && runs().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(2u, runs().size()) << log();
    EXPECT_NE(std::string::npos, runs()[1].find("args=node02 wake -w 120"));
    // Five seconds of the clock at a time until the wait gives up; no real
    // minutes pass.
    std::atomic<bool> done(false);
    // The 120 seconds of the wait take 24 steps, under four real seconds. The limit of 3600 is
    // reached after 720 steps, about 108 seconds, so the ticker ends even if no answer comes.
    std::thread ticker([&] {
        for (int offset = 5; !done && offset <= 3600; offset += 5) {
            qvtest::writeFile(rmHost->path("/tmp/clock"), std::to_string(offset) + "\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
    });
    asker.join();
    // Set only after the answer is in, because the daemon's wait depends on the clock moving; the
    // ticker then stops within one step.
    done = true;
    ticker.join();
    ASSERT_TRUE(answered) << log();
    EXPECT_EQ((std::vector<std::string>{"node02"}), failed);
    EXPECT_TRUE(waitFor("[EA]: node node02 was not recovered after 120s.")) << log();
    EXPECT_NE(std::string::npos, log().find("Update CM with the nodes' latest power states PowerError."));
    startd.kill(SIGTERM);
    pravikd.kill(SIGTERM);
}

TEST_F(PowerHostsTest, ASchedulersWakeEndsWhenTheNodeSaysItIsBack) {
    makeCluster(true);
    qvtest::NsProcess& pravikd = rmHost->start({QV_PRAVIKD_STANDIN});
    startResMgr();
    ASSERT_TRUE(waitFor("S3 function is enabled on this cluster.")) << log();
    qvtest::NsHost& node02 = cluster->host("node02");
    qvtest::NsProcess& startd = node02.start(
        {QV_BUILD_DIR "/tools/qvstartd", "-i", "500", "node01", std::to_string(kRmPort), "node02@" + node02.address()});
    ASSERT_TRUE(waitFor("Send QVR_MACHINE_CONFIG_EVENT for machine node02")) << log();
    qvsim::Connection admin;
    ASSERT_TRUE(admin.connectUnix(rmHost->path("/tmp/comm/Quov_resource_mgr_stream"))) << admin.error();
    std::vector<std::string> reply;
    ASSERT_TRUE(qvsim::changePowerMode(admin, qvsim::routeWord(8, 12, kChangePowerMode), 8, 0, {"node02"}, reply));

    // On the wake the stand-in command leaves a mark; node02's startd then
    // says it is back (257) from its own address.
    qvtest::writeFile(tool + "/trundix.onwake", "#!/bin/sh\necho \"$1\" > \"$(dirname \"$0\")/woken\"\n");
    ::chmod((tool + "/trundix.onwake").c_str(), 0755);
    bool answered = false;
    std::vector<std::string> failed;
    std::thread asker([&] {
        cluster->host("node03").inNetwork([&] {
            qvsim::Connection c;
            if (!c.connectTcp(rmHost->address(), kRmPort, "", 10000, true)) return;
            // Longer than the 120 seconds after which the daemon gives a node up, so that a failed
            // wake would arrive as an answer and not as a timeout of this connection.
            answered = qvsim::changePowerMode(c, qvsim::routeWord(2, 12, kChangePowerMode), 2, 1, {"node02"}, failed,
                                              200000);
        });
    });
    // The notice must follow the wake command, since the test is about a node that comes back
    // while the request is waiting for it.
    for (int i = 0; i < 1500 && qvtest::readFile(tool + "/woken").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ("node02\n", qvtest::readFile(tool + "/woken"));
    bool sent = false;
    node02.inNetwork([&] {
        qvsim::XdrWriter w;
        w.putString("node02");
        qvsim::Connection c;
        // Bound to node02's own address, so that the daemon sees the notice come from the machine
        // it names.
        sent = c.connectTcp(rmHost->address(), kRmPort, node02.address(), 10000) &&
               c.sendTransaction(qvsim::routeWord(4, 12, 257), w.bytes());
    });
    EXPECT_TRUE(sent);
    asker.join();
    ASSERT_TRUE(answered) << log();
    EXPECT_TRUE(failed.empty());
    EXPECT_TRUE(waitFor("Update CM to change node02's power state from suspend to working.")) << log();
    EXPECT_TRUE(waitFor("[EA]: All node were recovered.")) << log();
    startd.kill(SIGTERM);
    pravikd.kill(SIGTERM);
}

}  // namespace

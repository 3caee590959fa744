// The manager failover of a master configured in-process: the role
// timer's whole-second gate and take-over, the per-role heartbeat
// settings, the notifications an alternate applies, and the version that
// a central manager's fan-out collects from a resource manager
// candidate's master (a stand-in master on loopback).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ConfigLoader.h"
#include "LockHold.h"
#include "LogCapture.h"
#include "ManagerRecords.h"
#include "Master.h"
#include "QvConfig.h"
#include "QvSim.h"
#include "TestSupport.h"
#include "Thread.h"
#include "ThreadControlHold.h"

namespace {

std::string hostName() {
    char b[256] = {0};
    gethostname(b, sizeof b - 1);
    return b;
}

class FailoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigLoader::clear();
        me = hostName();
    }
    void TearDown() override {
        master.reset();
        ConfigLoader::clear();
    }

    // Loads a configuration of the machines `machines` (this one among
    // them) with the keywords `extra`, and builds a master's roles from it.
    void configure(const std::vector<std::string>& machines, const std::string& extra) {
        std::string admin = "qv_cluster: type = cluster\n";
        for (const std::string& m : machines) admin += m + ": type = machine\n";
        qvtest::writeFile(dir.file("Quov_admin"), admin);
        qvtest::writeFile(dir.file("Quov_config"),
                          "ADMIN_FILE = " + dir.file("Quov_admin") + "\nLOG = " + dir.path() +
                              "\nNEGOTIATOR = /bin/true\nNEGOTIATOR_LOG = " + dir.file("NegotiatorLog") + "\n" + extra);
        std::vector<string> files{string(dir.file("Quov_config").c_str())};
        ConfigDiagnostics diag;
        diag.quiet = 1;
        ASSERT_EQ(ConfigLoader::load(files, diag), 1);
        master.reset(new Master(0));
        // The daemons are validated, never started.
        master->NotFlag = 1;
        master->MachineType = 0;
        master->cmr_init();
        master->setRoleSettings(0);
        master->resdr_init();
        master->setRoleSettings(1);
    }

    std::string record(int role) { return qvtest::readFile(managerRecordPath(dir.path().c_str(), role).c_str()); }

    qvtest::TempDir dir;
    std::string me;
    std::unique_ptr<Master> master;
};

timeval at(time_t sec, int msec) {
    timeval t;
    t.tv_sec = sec;
    t.tv_usec = msec * 1000;
    return t;
}

TEST_F(FailoverTest, AnEarlyTickFailsTheWholeSecondGateAndTheNextOneTakesOver) {
    configure({"fopeer", me}, "CENTRAL_MANAGER_LIST = fopeer " + me +
                                  "\nRESOURCE_MGR_LIST = fopeer\nFAILOVER_HEARTBEAT_INTERVAL = 1\n"
                                  "FAILOVER_HEARTBEAT_RETRIES = 4\n");
    qvtest::LogCapture log(D_ALWAYS | D_FULLDEBUG);
    ASSERT_EQ(master->CM_state, 1);
    ASSERT_EQ(master->MyCMentry_index, 1);
    ASSERT_EQ(master->CM_timeout, 4);
    EXPECT_EQ(master->theCMRTimer.getInterval(), 4000);
    // The primary was last heard at second S.
    const time_t S = 1800000000;
    master->cmr_list[0].time_of_last_heartbeat = S;
    RoleTimer& timer = master->theCMRTimer;
    // One millisecond before S + 4: still second S + 3, the primary is up.
    timer.tick(at(S + 3, 999));
    EXPECT_EQ(master->cmr_list[0].state, 1);
    EXPECT_EQ(master->CM_state, 1);
    EXPECT_FALSE(log.contains("will become an active central manager"));
    // The next tick, one time-out on, finds it silent and takes over.
    timer.tick(at(S + 7, 999));
    EXPECT_EQ(master->CM_state, 2);
    EXPECT_EQ(master->ActiveCMentry_index, 1);
    EXPECT_EQ(master->Last_known_CM, string(me.c_str()));
    EXPECT_EQ(log.count("NOT receiving heartbeat from central manager fopeer"), 1);
    EXPECT_EQ(log.count("Alternate central manager " + me + " will become an active central manager"), 1);
    EXPECT_EQ(record(0), me + "\n");
    EXPECT_EQ(master->theCMRTimer.getInterval(), 1000);
    // A tick that comes early by the clock's seconds skips the check: a
    // second one at S + 10.999 is only 3 seconds after the last check.
    log.clear();
    master->CM_state = 1;
    timer.tick(at(S + 10, 999));
    EXPECT_FALSE(log.contains("Checking for heartbeat."));
}

TEST_F(FailoverTest, EachManagerRoleTakesItsOwnHeartbeatSettings) {
    struct {
        const char* name;
        const char* keywords;
        int cm_heartbeat, cm_timeout, resd_heartbeat, resd_timeout;
    } cases[] = {
        {"shared values", "FAILOVER_HEARTBEAT_INTERVAL = 10\nFAILOVER_HEARTBEAT_RETRIES = 3\n", 10, 30, 10, 30},
        {"central manager apart",
         "FAILOVER_HEARTBEAT_INTERVAL = 10\nFAILOVER_HEARTBEAT_RETRIES = 3\nCENTRAL_MANAGER_HEARTBEAT_INTERVAL = 2\n"
         "CENTRAL_MANAGER_TIMEOUT = 5\n",
         2, 10, 10, 30},
        {"resource manager apart", "RESOURCE_MANAGER_HEARTBEAT_INTERVAL = 7\nRESOURCE_MANAGER_TIMEOUT = 2\n", 300, 1800,
         7, 14},
        {"below one", "FAILOVER_HEARTBEAT_INTERVAL = 0\nFAILOVER_HEARTBEAT_RETRIES = 0\n", 300, 1800, 300, 1800},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure({"fopeer", me},
                  "CENTRAL_MANAGER_LIST = fopeer " + me + "\nRESOURCE_MGR_LIST = " + me + " fopeer\n" + c.keywords);
        EXPECT_EQ(master->CM_heartbeat, c.cm_heartbeat);
        EXPECT_EQ(master->CM_timeout, c.cm_timeout);
        EXPECT_EQ(master->RESD_heartbeat, c.resd_heartbeat);
        EXPECT_EQ(master->RESD_timeout, c.resd_timeout);
        // A stand-by ticks at the time-out, the primary at the heartbeat.
        EXPECT_EQ(master->theCMRTimer.getInterval(), c.cm_timeout * 1000);
        EXPECT_EQ(master->theRESDRTimer.getInterval(), c.resd_heartbeat * 1000);
        master.reset();
        ConfigLoader::clear();
    }
}

TEST_F(FailoverTest, AnAlternateAppliesOnlyNotificationsAboutEarlierCandidates) {
    // This machine is the third of four central manager candidates.
    struct {
        const char* name;
        const char* named;
        int state_before, active_before;
        int active_after;
        bool recorded;
    } cases[] = {
        {"a later candidate", "fo3", 1, 0, 0, false},
        {"the second while the first is believed active", "fo1", 1, 0, 0, true},
        {"the first while the second is believed active", "fo0", 1, 1, 0, true},
        {"no candidate", "fox", 1, 0, 0, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure({"fo0", "fo1", me, "fo3", "fox"},
                  "CENTRAL_MANAGER_LIST = fo0 fo1 " + me + " fo3\nRESOURCE_MGR_LIST = fo0\n");
        ASSERT_EQ(master->MyCMentry_index, 2);
        master->ActiveCMentry_index = c.active_before;
        master->CM_state = c.state_before;
        master->cm_notify(c.named);
        EXPECT_EQ(master->ActiveCMentry_index, c.active_after);
        EXPECT_EQ(master->CM_state, 1);
        EXPECT_EQ(master->Last_known_CM == string(c.named), c.recorded);
        EXPECT_EQ(record(0), c.recorded ? std::string(c.named) + "\n" : std::string());
        master.reset();
        ConfigLoader::clear();
    }
    // The primary ignores every notification.
    configure({"fo0", me}, "CENTRAL_MANAGER_LIST = " + me + " fo0\nRESOURCE_MGR_LIST = fo0\n");
    master->cm_notify("fo0");
    EXPECT_EQ(master->Last_known_CM, string(me.c_str()));
}

// A stand-in master of the resource manager candidate: reads the central
// manager's notification and answers as a master of `version` would, or
// closes without an answer (version 0). `before_answer` runs between.
struct StandInMaster {
    qvsim::Listener listener;
    std::thread thread;
    std::string heard;
    explicit StandInMaster(int version, std::function<void()> before_answer = nullptr) {
        EXPECT_TRUE(listener.listenTcp("127.0.0.1", 0));
        thread = std::thread([this, version, before_answer] {
            qvsim::Connection c;
            if (!listener.accept(c, nullptr, 60000)) return;
            qvsim::Transaction t;
            if (!c.readTransaction(t, 60000)) return;
            qvsim::XdrReader r(t.body);
            std::string name;
            if (t.code() == 67 && r.getString(name)) heard = name;
            if (before_answer) before_answer();
            if (version > 0) c.sendTransaction(qvsim::routeWord(9, 9, 67), "", version);
        });
    }
    ~StandInMaster() {
        if (thread.joinable()) thread.join();
    }
};

TEST_F(FailoverTest, TheCentralManagersFanOutLearnsTheResourceManagerMastersVersion) {
    struct {
        int answered;  // 0: no answer
        int oldest;
        bool direct;
    } cases[] = {{219, 219, true}, {233, 233, false}, {0, -1, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.answered);
        StandInMaster peer(c.answered);
        configure({me, "localhost"}, "CENTRAL_MANAGER_LIST = " + me +
                                         "\nRESOURCE_MGR_LIST = localhost\n"
                                         "MASTER_STREAM_PORT = " +
                                         std::to_string(peer.listener.port()) + "\n");
        master->setDaemonPort(QUEUE_MASTER_STREAM, SockStream, peer.listener.port());
        qvtest::LogCapture log(D_ALWAYS | D_FULLDEBUG);
        master->sendCMnotifications();
        peer.thread.join();
        EXPECT_EQ(peer.heard, me);
        EXPECT_EQ(master->oldestRESDVersion(), c.oldest);
        EXPECT_EQ(log.contains("oldest resd version, 219, is less than brinmoor, 220."), c.direct);
        master.reset();
        ConfigLoader::clear();
    }
}

TEST_F(FailoverTest, TheFanOutEndsWhenItsNotificationFailsTwice) {
    // Nothing listens on the resource manager candidate's master port.
    int port;
    {
        qvsim::Listener closed;
        ASSERT_TRUE(closed.listenTcp("127.0.0.1", 0));
        port = closed.port();
    }
    configure({me, "localhost"}, "CENTRAL_MANAGER_LIST = " + me + "\nRESOURCE_MGR_LIST = localhost\n");
    master->setDaemonPort(QUEUE_MASTER_STREAM, SockStream, port);
    master->sendCMnotifications();
    EXPECT_EQ(master->oldestRESDVersion(), -1);
}

TEST_F(FailoverTest, AWriterOfTheConfigurationIsNotHeldUpByTheFanOutsWait) {
    // The fan-out runs with thread control, as on the announcement's
    // transaction thread; a reconfiguration asks for the write lock while
    // the fan-out waits for its notification's answer.
    std::atomic<bool> written(false), written_before_answer(false);
    std::atomic<bool> heard(false);
    StandInMaster peer(233, [&] {
        heard = true;
        for (int i = 0; i < 600 && !written; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        written_before_answer = written.load();
    });
    configure({me, "localhost"}, "CENTRAL_MANAGER_LIST = " + me + "\nRESOURCE_MGR_LIST = localhost\n");
    master->setDaemonPort(QUEUE_MASTER_STREAM, SockStream, peer.listener.port());
    Thread::setControlLock(&NetProcess::config_lock);
    std::thread fanout([&] {
        ThreadControlHold control(ThreadControlHold::GAIN);
        master->sendCMnotifications();
    });
    for (int i = 0; i < 600 && !heard; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(heard);
    {
        WRITE_LOCK_HOLD(config_hold, NetProcess::config_lock, "Configuration");
        written = true;
    }
    fanout.join();
    peer.thread.join();
    Thread::setControlLock(nullptr);
    EXPECT_TRUE(written_before_answer);
    EXPECT_EQ(master->oldestRESDVersion(), 233);
}

}  // namespace

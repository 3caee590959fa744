// The resource manager daemon as the master runs it: start-up and
// announcement to the local master, startd intake from stand-in startds,
// liveness monitoring, reconfiguration and the signals.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "ResMgrTestSupport.h"
#include "StartdSim.h"

using rmtest::countOf;
using rmtest::startdAddress;

namespace {

std::string configEvent(const std::string& m) {
    return "Send QVR_MACHINE_CONFIG_EVENT for machine " + m + " to all registered processes.";
}
std::string updateEvent(const std::string& m) {
    return "Send QVR_MACHINE_UPDATE_EVENT for machine " + m + " to all registered processes.";
}
std::string downEvent(const std::string& m) {
    return "Send QVR_MACHINE_DOWN_EVENT for machine " + m + " to all registered processes.";
}

class ResMgrDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        address = rmtest::hostAddress();
        if (address.compare(0, 4, "127.") != 0)
            GTEST_SKIP() << "this host's name resolves to " << address << ", not to a loopback address";
        ASSERT_TRUE(master.listenTcp(address, rm.master_port)) << "stand-in master";
    }

    // Starts the daemon and waits until it has announced itself to the master.
    void startAndAccept() {
        rm.start();
        qvsim::Connection c;
        ASSERT_TRUE(master.accept(c, nullptr, 20000)) << rm.log();
        ASSERT_TRUE(c.readTransaction(notice, 10000));
        ASSERT_TRUE(rm.waitFor("Send QVR_RESOURCE_MGR_UP_EVENT to all registered processes."));
    }

    rmtest::ResMgrDaemon rm;
    qvsim::Listener master;
    qvsim::Transaction notice;
    std::string address;
};

// Start-up and the announcement to the master: ResMgrHosts_test.cpp, on
// stand-in hosts.

TEST_F(ResMgrDaemonTest, StartdReportsAreAppliedPerMachine) {
    const int n = 20;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(startdAddress(i));
    rm.writeConfig(names);
    startAndAccept();

    qvsim::StartdSim sim("127.0.0.1", rm.rm_port);
    for (int i = 0; i < n; ++i) sim.add(names[i], names[i]);

    // First reports: every machine becomes startd up with a configuration event.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(sim.sendStartdInfo(i)) << sim.lastError();
    for (int i = 0; i < n; ++i) {
        EXPECT_TRUE(rm.waitFor(configEvent(names[i]))) << names[i];
        EXPECT_TRUE(rm.waitFor("Marking startd available in machine object for " + names[i] + "\n"));
    }

    // Repeats: the same configuration time is an update, a new one a configuration.
    sim.setConfigTime(1, 2);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(sim.sendStartdInfo(i));
    EXPECT_TRUE(rm.waitFor(configEvent(names[1]), 2));
    for (int i = 0; i < n; ++i)
        if (i != 1) {
            EXPECT_TRUE(rm.waitFor(updateEvent(names[i]))) << names[i];
        }
    EXPECT_EQ(0, countOf(rm.log(), updateEvent(names[1])));
    // The machine stays on the version list once.
    EXPECT_EQ(1, countOf(rm.log(), "Marking startd available in machine object for " + names[0] + "\n"));

    // Shut-down: the startd is down, with a down event; its next report
    // brings it up again.
    ASSERT_TRUE(sim.sendShutdown(2));
    EXPECT_TRUE(rm.waitFor(downEvent(names[2])));
    EXPECT_TRUE(rm.waitFor("QVR_MACHINE_DOWN_EVENT (5): no scheduler is registered"));
    ASSERT_TRUE(sim.sendStartdInfo(2));
    EXPECT_TRUE(rm.waitFor("Marking startd available in machine object for " + names[2] + "\n", 2));

    // A report in state "Down" marks the startd down.
    sim.setState(3, "Down");
    ASSERT_TRUE(sim.sendStartdInfo(3));
    EXPECT_TRUE(rm.waitFor("Startd on machine " + names[3] + " is down"));

    // The whole adapter list of a machine: an adapter event.
    ASSERT_TRUE(sim.sendAllAdapters(4));
    EXPECT_TRUE(rm.waitFor("Send QVR_MACHINE_UPDATE_ADAPTER_EVENT for machine " + names[4]));
}

TEST_F(ResMgrDaemonTest, ReportsOfUnknownOrOtherMachinesAreDropped) {
    const std::string known = startdAddress(0), other = startdAddress(1), stranger = startdAddress(50);
    rm.writeConfig({known, other});
    startAndAccept();

    qvsim::StartdSim sim("127.0.0.1", rm.rm_port);
    int s = sim.add(stranger, stranger);        // not a machine of the cluster
    int spoof = sim.add(other, known);          // names another machine than its own
    ASSERT_TRUE(sim.sendStartdInfo(s));
    ASSERT_TRUE(sim.sendStartdInfo(spoof));
    ASSERT_TRUE(sim.sendShutdown(s));
    EXPECT_TRUE(rm.waitFor("StartdInfo (command 20) from " + stranger +
                           " is refused: only a configured machine may send it."));
    EXPECT_TRUE(rm.waitFor("StartdShutdown (command 27) from " + stranger + " is refused"));
    EXPECT_TRUE(rm.waitFor("Cannot receive update info from startd at " + known));
    std::string log = rm.log();
    EXPECT_EQ(0, countOf(log, configEvent(other)));
    EXPECT_EQ(0, countOf(log, configEvent(known)));
    EXPECT_EQ(0, countOf(log, configEvent(stranger)));

    // The daemon goes on serving the machine's own report.
    int own = sim.add(known, known);
    ASSERT_TRUE(sim.sendStartdInfo(own));
    EXPECT_TRUE(rm.waitFor(configEvent(known)));
}

TEST_F(ResMgrDaemonTest, SilentStartdIsMarkedDownOnceUnlessSuspended) {
    const std::string quiet = startdAddress(0), sleeping = startdAddress(1);
    rm.interval = 2;
    rm.writeConfig({quiet, sleeping});
    // Records of an earlier run stay in the RAS file.
    qvtest::writeFile(rm.dir.file("ras") + "/RM.RAS", "earlier record\n");
    startAndAccept();

    qvsim::StartdSim sim("127.0.0.1", rm.rm_port);
    sim.add(quiet, quiet);
    sim.add(sleeping, sleeping);
    sim.setPowerState(1, 4);  // suspended by a command
    ASSERT_TRUE(sim.sendStartdInfo(0));
    ASSERT_TRUE(sim.sendStartdInfo(1));
    ASSERT_TRUE(rm.waitFor(configEvent(quiet)));
    ASSERT_TRUE(rm.waitFor(configEvent(sleeping)));

    // A reconfiguration in between keeps the RAS file as it is.
    rm.kill(SIGHUP);
    ASSERT_TRUE(rm.waitFor("Re reading config file"));

    ASSERT_TRUE(rm.waitFor("Startd on machine " + quiet + " is down", 1, 20000));
    EXPECT_TRUE(rm.waitFor("leave " + sleeping + " status as STARTD_UP with power state 4."));
    // Two more passes change nothing.
    int passes = countOf(rm.log(), "Entering Monitor Machines interval - 2 secs");
    ASSERT_TRUE(rm.waitFor("Entering Monitor Machines interval - 2 secs", passes + 2, 20000));
    std::string log = rm.log();
    EXPECT_EQ(1, countOf(log, "Startd on machine " + quiet + " is down"));
    EXPECT_EQ(1, countOf(log, downEvent(quiet)));
    EXPECT_EQ(0, countOf(log, "Startd on machine " + sleeping + " is down"));

    std::string ras;
    for (int i = 0; i < 100 && countOf(ras, "QV001001") == 0; ++i) {
        ras = rm.ras();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(0u, ras.find("earlier record\n"));
    EXPECT_EQ(1, countOf(ras, "QV001001"));
    EXPECT_NE(std::string::npos, ras.find("Quov_startd on machine " + quiet + " is down."));
    EXPECT_NE(std::string::npos, ras.find(rmtest::hostName() + ":Quov_resource_mgr"));
    EXPECT_EQ(std::string::npos, ras.find("on machine " + sleeping));
}

TEST_F(ResMgrDaemonTest, HangupRereadsTheConfigurationAndTermEndsTheDaemon) {
    const std::string first = startdAddress(0), added = startdAddress(1);
    rm.writeConfig({first});
    startAndAccept();

    qvsim::StartdSim sim("127.0.0.1", rm.rm_port);
    sim.add(first, first);
    int late = sim.add(added, added);
    ASSERT_TRUE(sim.sendStartdInfo(late));
    ASSERT_TRUE(rm.waitFor("StartdInfo (command 20) from " + added + " is refused"));

    rm.writeConfig({first, added});
    rm.kill(SIGHUP);
    ASSERT_TRUE(rm.waitFor("Killed by SIGHUP"));
    ASSERT_TRUE(rm.waitFor("Re reading config file"));
    EXPECT_EQ(-1, rm.waitExit(300));
    ASSERT_TRUE(sim.sendStartdInfo(late));
    EXPECT_TRUE(rm.waitFor(configEvent(added)));
    EXPECT_TRUE(rm.streamAnswers());
    EXPECT_TRUE(rm.unixAnswers());

    rm.kill(SIGTERM);
    EXPECT_EQ(0, rm.waitExit(15000));
    EXPECT_TRUE(rm.waitFor("Killed by SIGTERM"));
    EXPECT_TRUE(rm.waitFor("Send QVR_RESOURCE_MGR_DOWN_EVENT to all registered processes."));
}

TEST_F(ResMgrDaemonTest, SecondDaemonOnTheSamePortEndsWithAFailure) {
    rm.writeConfig({});
    startAndAccept();

    pid_t second = rm.startSecond();
    int status = rm.waitExit(20000, second);
    EXPECT_GT(status, 0);
    EXPECT_LT(status, 128) << "ended on a signal";
    // It says why on its own standard error, not only in the shared log.
    std::string said = qvtest::readFile(rm.dir.file("daemon.out.2"));
    EXPECT_NE(std::string::npos, said.find("Quov_resource_mgr: Unable to open the stream listener on port " +
                                           std::to_string(rm.rm_port) + ": Address already in use"))
        << said;
    EXPECT_NE(std::string::npos, said.find("A listener could not be opened; the process ends.")) << said;
    // The first one goes on, its Unix-domain socket in place.
    EXPECT_EQ(-1, rm.waitExit(200));
    EXPECT_TRUE(rm.streamAnswers());
    EXPECT_TRUE(rm.unixAnswers());
    // The second one never announced itself.
    qvsim::Connection c;
    EXPECT_FALSE(master.accept(c, nullptr, 1000));
}

TEST_F(ResMgrDaemonTest, DatabaseThatCannotBeReachedEndsTheStartWithAFailure) {
    rm.writeConfig({});
    qvtest::writeFile(rm.dir.file("Quov.cfg"), "QuovConfig = " + rm.dir.file("Quov_config") + "\nQuovDB = qvtestdsn\n");
    rm.start();
    int status = rm.waitExit(20000);
    EXPECT_GT(status, 0);
    EXPECT_LT(status, 128) << "ended on a signal";
    // The configuration itself comes from the database: the failure is told before a log is open.
    EXPECT_NE(std::string::npos, (rm.log() + qvtest::readFile(rm.dir.file("daemon.out.1")))
                                     .find("Cannot connect to the database defined by the data source qvtestdsn"));
    qvsim::Connection c;
    EXPECT_FALSE(master.accept(c, nullptr, 500));
}

TEST_F(ResMgrDaemonTest, MachineLeavingTheConfigurationIsMarkedDownWhenMachinesAuthenticate) {
    const std::string stays = startdAddress(0), leaves = startdAddress(1);
    rm.writeConfig({stays, leaves}, "MACHINE_AUTHENTICATE = true\n");
    startAndAccept();
    qvsim::StartdSim sim("127.0.0.1", rm.rm_port);
    sim.add(stays, stays);
    sim.add(leaves, leaves);
    ASSERT_TRUE(sim.sendStartdInfo(0));
    ASSERT_TRUE(sim.sendStartdInfo(1));
    ASSERT_TRUE(rm.waitFor(configEvent(stays)));
    ASSERT_TRUE(rm.waitFor(configEvent(leaves)));

    rm.writeConfig({stays}, "MACHINE_AUTHENTICATE = true\n");
    rm.kill(SIGHUP);
    EXPECT_TRUE(rm.waitFor("Startd on machine " + leaves + " is down"));
    EXPECT_TRUE(rm.waitFor(downEvent(leaves)));
    // The machine is no longer heard: with authentication its connection is refused.
    ASSERT_TRUE(sim.sendStartdInfo(1));
    EXPECT_TRUE(rm.waitFor("A connection from " + leaves));
    EXPECT_EQ(0, countOf(rm.log(), "Startd on machine " + stays + " is down"));
}

TEST_F(ResMgrDaemonTest, IdlePeersDoNotHoldBackStartdReports) {
    const std::string m = startdAddress(0);
    rm.writeConfig({m});
    startAndAccept();
    // More silent connections than the daemon keeps threads for.
    std::vector<qvsim::Connection> idle(80);
    for (qvsim::Connection& c : idle) ASSERT_TRUE(c.connectTcp("127.0.0.1", rm.rm_port, "127.0.0.99"));
    qvsim::StartdSim sim("127.0.0.1", rm.rm_port);
    sim.add(m, m);
    ASSERT_TRUE(sim.sendStartdInfo(0));
    EXPECT_TRUE(rm.waitFor(configEvent(m), 1, 10000));
    EXPECT_TRUE(rm.streamAnswers());
}

}  // namespace


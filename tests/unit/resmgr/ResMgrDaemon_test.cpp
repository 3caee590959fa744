// The resource manager's machine table in process: configuration of the
// topology indexes, the application of startd reports, liveness monitoring,
// the forwarding handshake and the routing filter of the machine object.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CollectorCmd.h"
#include "ConfigLoader.h"
#include "QvMachine.h"
#include "QvSim.h"
#include "QvStream.h"
#include "ResMgrDaemon.h"
#include "ResMgrMachine.h"
#include "RmEvent.h"
#include "SchedulerRegistration.h"
#include "StartdSim.h"
#include "TestSupport.h"
#include "Thread.h"
#include "TransAction.h"

namespace {

// A configuration in a private directory: the cluster, one machine group and
// the given machine stanzas (name, extra indented lines).
class ResMgrUnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigLoader::clear();
        for (const char* d : {"spool", "comm", "ras"}) ::mkdir(dir.file(d).c_str(), 0755);
        qvtest::writeFile(dir.file("Quov.cfg"), "QuovConfig = " + dir.file("Quov_config") + "\n");
        setenv("QUOV_CONFIG", dir.file("Quov.cfg").c_str(), 1);
    }
    void TearDown() override {
        delete daemon;
        daemon = nullptr;
        ConfigLoader::clear();
        unsetenv("QUOV_CONFIG");
        unsetenv("S3TEST");
    }

    void configure(const std::vector<std::pair<std::string, std::string>>& machines, int interval = 0) {
        qvtest::writeFile(dir.file("Quov_config"), "TOP = " + dir.path() + "\n"
                                                   "ADMIN_FILE = $(TOP)/Quov_admin\n"
                                                   // No log directory: the daemon's messages go to the
                                                   // standard error of the test.
                                                   "LOG = $(TOP)/nolog\n"
                                                   "SPOOL = $(TOP)/spool\n"
                                                   "COMM = $(TOP)/comm\n"
                                                   "RAS_DIR = $(TOP)/ras\n"
                                                   "MACHINE_UPDATE_INTERVAL = " + std::to_string(interval) + "\n");
        std::string admin = "c1: type = cluster\nmg1: type = machine_group\n";
        for (auto& m : machines) admin += m.first + ": type = machine\n        machine_group = mg1\n" + m.second;
        qvtest::writeFile(dir.file("Quov_admin"), admin);
    }

    // A daemon object with its configuration read, its events counted by kind.
    void startDaemon() {
        daemon = new ResMgrDaemon();
        daemon->init_params();
        daemon->_scheduler_registrations.setObserver([this](RmEvent* e) { ++events[(int)e->eventType()]; });
    }

    ResMgrMachine* machine(const std::string& name) {
        Machine* m = Machine::find_machine(name.c_str(), 0);
        return dynamic_cast<ResMgrMachine*>(m);
    }

    // Applies one startd report as the local queue would.
    int report(const std::string& name, const qvsim::StartdMachine& sm) {
        ResMgrMachine* m = machine(name);
        std::string framed = qvsim::frameRecord(qvsim::StartdSim::startdInfoBody(sm));
        datum* d = new datum;
        d->dptr = static_cast<char*>(malloc(framed.size()));
        memcpy(d->dptr, framed.data(), framed.size());
        d->dsize = (int)framed.size();
        StartdInfoLocalTransaction* t = new StartdInfoLocalTransaction(m, d);
        t->get_ref(nullptr);
        t->machine = m;
        t->reExecute();
        int ok = t->ok_flag;
        t->rel_ref(nullptr);
        return ok;
    }

    qvsim::StartdMachine sample(const std::string& name) {
        qvsim::StartdMachine sm;
        sm.name = name;
        sm.uptime = 1000;
        return sm;
    }

    qvtest::TempDir dir;
    ResMgrDaemon* daemon = nullptr;
    std::map<int, int> events;
};

std::vector<std::string> namesIn(TopologyTable& t, int value) {
    std::vector<std::string> out;
    auto it = t.find(value);
    if (it == t.end()) return out;
    it->_value->Path.traverse([&](ResMgrMachine* m) {
        out.push_back(m->getName().c_str());
        return true;
    });
    return out;
}

TEST_F(ResMgrUnitTest, TopologyIndexesFollowTheConfiguredValues) {
    configure({{"nodeb", "        super_node = 3\n"},
               {"nodea", "        super_node = 3\n        sector = 7\n"},
               {"nodec", ""}});
    startDaemon();
    EXPECT_EQ((std::vector<std::string>{"nodea", "nodeb"}), namesIn(daemon->globalSuperNodePath, 3));
    EXPECT_EQ((std::vector<std::string>{"nodea"}), namesIn(daemon->globalSectorPath, 7));
    EXPECT_EQ(0u, daemon->globalSuperSegmentPath.size());
    EXPECT_EQ(0u, daemon->globalShuffleSegmentPath.size());
    // The flag is the last machine's in name order: nodec has no index.
    EXPECT_EQ(0, daemon->topology_scheduling);
}

TEST_F(ResMgrUnitTest, NoTopologyLeavesTheIndexesEmpty) {
    configure({{"nodea", ""}, {"nodeb", ""}});
    startDaemon();
    EXPECT_EQ(0u, daemon->globalSuperNodePath.size());
    EXPECT_EQ(0u, daemon->globalSectorPath.size());
    EXPECT_EQ(0, daemon->topology_scheduling);
}

TEST_F(ResMgrUnitTest, SegmentWithoutSuperNodeEndsTheDaemon) {
    configure({{"nodea", "        super_segment = 2\n"}});
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(startDaemon(), "config: The super node index for the resmgr machine is -1");
}

TEST_F(ResMgrUnitTest, StartdReportsGiveConfigurationUpdateAndDownEvents) {
    configure({{"nodea", ""}});
    startDaemon();
    qvsim::StartdMachine sm = sample("nodea");
    ASSERT_TRUE(report("nodea", sm));
    ResMgrMachine* m = machine("nodea");
    EXPECT_TRUE(m->testFlags(QVM_STARTD_UP | QVM_STARTD_UPDATE_SEEN));
    EXPECT_EQ(1, events[QVR_MACHINE_CONFIG_EVENT]);
    EXPECT_EQ(1, daemon->forward_version_startd_list.size());

    ASSERT_TRUE(report("nodea", sm));
    EXPECT_EQ(1, events[QVR_MACHINE_UPDATE_EVENT]);
    sm.configtime = 5;
    ASSERT_TRUE(report("nodea", sm));
    EXPECT_EQ(2, events[QVR_MACHINE_CONFIG_EVENT]);
    EXPECT_EQ(1, daemon->forward_version_startd_list.size());

    sm.state = "Down";
    ASSERT_TRUE(report("nodea", sm));
    EXPECT_FALSE(m->getFlags() & QVM_STARTD_UP);
    EXPECT_EQ("Down", std::string(m->get_startd_state().c_str()));
    EXPECT_EQ(1, events[QVR_MACHINE_DOWN_EVENT]);
    // The configured values stay what the configuration says.
    EXPECT_EQ("mg1", std::string(m->get_machine_group_name().c_str()));
}

// The applications of one machine's reports under way, and the overlaps seen.
std::atomic<int> g_applying{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_applied{0};
void recordApplication(ResMgrMachine*, int delta) {
    if (delta > 0 && g_applying.fetch_add(1) != 0) ++g_overlaps;
    if (delta > 0) ++g_applied;
    if (delta < 0) g_applying.fetch_sub(1);
}

// A local transaction that holds the machine's queue until `open`, and
// then says it has run.
class Gate : public OutboundTransAction {
public:
    Gate(std::atomic<bool>& open, std::atomic<bool>& ran)
        : OutboundTransAction(228, SockStream), open(open), ran(ran) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ran = true;
    }
    std::atomic<bool>& open;
    std::atomic<bool>& ran;
};

TEST_F(ResMgrUnitTest, ReportsOfOneMachineFromManyConnectionsApplyInOrderOneAtATime) {
    configure({{"nodea", ""}});
    startDaemon();
    ResMgrMachine* m = machine("nodea");
    ASSERT_TRUE(report("nodea", sample("nodea")));
    StartdInfoLocalTransaction::applyHook.store(recordApplication);
    // A report waits behind the gate while the connections start sending:
    // the first reports queue, the later ones find the queue idle and run on
    // their connection's thread.
    std::atomic<bool> open{false}, first{false};
    ASSERT_EQ(m->queueLocal(new Gate(open, first)), 1);
    auto reportOf = [&](int value) {
        qvsim::StartdMachine sm = sample("nodea");
        sm.custom_metric = value;
        std::string framed = qvsim::frameRecord(qvsim::StartdSim::startdInfoBody(sm));
        datum* d = new datum;
        d->dptr = static_cast<char*>(malloc(framed.size()));
        memcpy(d->dptr, framed.data(), framed.size());
        d->dsize = (int)framed.size();
        return new StartdInfoLocalTransaction(m, d);
    };
    // Waits for everything queued so far: a last gate, already open, runs
    // once all before it has (a generous limit).
    auto settle = [&] {
        std::atomic<bool> last{false};
        ASSERT_EQ(m->queueLocal(new Gate(open, last)), 1);
        for (int i = 0; i < 12000 && !last; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(last.load());
    };
    const int connections = 8, each = 40;
    // First the arrivals one after another (a value and its hand-over are
    // one arrival), so that the last value must be the one applied last.
    std::mutex arrival;
    int next = 0;
    std::vector<std::thread> senders;
    for (int c = 0; c < connections; ++c)
        senders.emplace_back([&] {
            for (int i = 0; i < each; ++i) {
                std::lock_guard<std::mutex> lk(arrival);
                ++next;
                if (next == connections * each / 4) open = true;
                ASSERT_EQ(m->queueLocal(reportOf(next), true), 1);
            }
        });
    for (std::thread& t : senders) t.join();
    settle();
    EXPECT_EQ(m->get_custom_metric(), connections * each);
    // Then all at once: reports arrive while one is being applied on a
    // connection's thread, and queue behind it.
    senders.clear();
    g_applied = 0;
    for (int c = 0; c < connections; ++c)
        senders.emplace_back([&] {
            for (int i = 0; i < each; ++i) ASSERT_EQ(m->queueLocal(reportOf(1), true), 1);
        });
    for (std::thread& t : senders) t.join();
    settle();
    StartdInfoLocalTransaction::applyHook.store(nullptr);
    EXPECT_EQ(g_applied.load(), connections * each);
    EXPECT_EQ(g_overlaps.load(), 0);
}

TEST_F(ResMgrUnitTest, DownReportOfASuspendedMachineKeepsItsStartdUp) {
    configure({{"nodea", ""}});
    startDaemon();
    qvsim::StartdMachine sm = sample("nodea");
    ASSERT_TRUE(report("nodea", sm));
    sm.state = "Down";
    sm.power_state = PowerManualS3;
    ASSERT_TRUE(report("nodea", sm));
    ResMgrMachine* m = machine("nodea");
    EXPECT_TRUE(m->getFlags() & QVM_STARTD_UP);
    EXPECT_EQ("Idle", std::string(m->get_startd_state().c_str()));
    EXPECT_EQ(0, events[QVR_MACHINE_DOWN_EVENT]);
}

TEST_F(ResMgrUnitTest, PowerErrorDependsOnTheStartdStartTime) {
    setenv("S3TEST", "1", 1);
    configure({{"nodea", ""}});
    startDaemon();
    qvsim::StartdMachine sm = sample("nodea");
    ASSERT_TRUE(report("nodea", sm));
    ResMgrMachine* m = machine("nodea");
    EXPECT_EQ(PowerWorking, m->get_power_state());

    // Error with the same start time: the startd is down.
    sm.power_state = PowerError;
    ASSERT_TRUE(report("nodea", sm));
    EXPECT_EQ("Down", std::string(m->get_startd_state().c_str()));

    // Error after a restart: working again.
    sm.uptime = 2000;
    ASSERT_TRUE(report("nodea", sm));
    EXPECT_EQ(PowerWorking, m->get_power_state());
}

TEST_F(ResMgrUnitTest, ReportNamingAnotherMachineIsRefused) {
    configure({{"nodea", ""}, {"nodeb", ""}});
    startDaemon();
    EXPECT_FALSE(report("nodea", sample("nodeb")));
    EXPECT_FALSE(machine("nodea")->getFlags() & QVM_STARTD_UP);
    EXPECT_FALSE(machine("nodeb")->getFlags() & QVM_STARTD_UP);
    EXPECT_EQ(0, events[QVR_MACHINE_CONFIG_EVENT]);
    EXPECT_EQ(0, daemon->startdReportsApplied());
}

struct Silence {
    const char* name;
    unsigned flags;
    int age;  // seconds since the last report
    int power;
    unsigned flags_after;
};

TEST_F(ResMgrUnitTest, MonitorMarksSilentDaemonsDownOnce) {
    const Silence cases[] = {
        {"stale", QVM_STARTD_UP, 10, PowerWorking, 0},
        {"asleep", QVM_STARTD_UP, 10, PowerManualS3, QVM_STARTD_UP},
        {"recent", QVM_STARTD_UP, 2, PowerWorking, QVM_STARTD_UP},
        {"unannounced", QVM_CONNECTED, 10, PowerWorking, 0},
        {"schedd", QVM_CONNECTED | QVM_SCHEDD_UP, 10, PowerWorking, 0},
    };
    std::vector<std::pair<std::string, std::string>> stanzas;
    for (const Silence& c : cases) stanzas.push_back({c.name, ""});
    configure(stanzas);
    startDaemon();
    const int now = (int)time(nullptr);
    for (const Silence& c : cases) {
        ResMgrMachine* m = machine(c.name);
        m->setFlagWord(c.flags);
        m->set_time_stamp(now - c.age);
        m->set_power_state(c.power);
    }
    daemon->monitor_machines(2);
    for (const Silence& c : cases) EXPECT_EQ(c.flags_after, machine(c.name)->getFlags()) << c.name;
    EXPECT_EQ("Down", std::string(machine("stale")->get_startd_state().c_str()));
    EXPECT_EQ(7, machine("schedd")->get_schedd_state());
    EXPECT_EQ(1, events[QVR_MACHINE_DOWN_EVENT]);
    EXPECT_EQ(1, events[QVR_JOB_MGR_DOWN_EVENT]);
    EXPECT_EQ(1, daemon->_need_update.load());

    daemon->monitor_machines(2);
    EXPECT_EQ(1, events[QVR_MACHINE_DOWN_EVENT]);
    EXPECT_EQ(1, events[QVR_JOB_MGR_DOWN_EVENT]);
}

TEST_F(ResMgrUnitTest, ForwardHandshakeWaitsOneQuietTick) {
    configure({});
    startDaemon();
    // Stopped for good: a report's wake-up cannot run the action behind the
    // test's back; the test runs it itself.
    daemon->forward_startd_update_thread.destroy();
    daemon->_need_update = 1;
    daemon->_can_update = 0;
    daemon->forward_startd_update_thread.IntervalAction();
    EXPECT_EQ(1, daemon->_need_update.load());
    EXPECT_EQ(1, daemon->_can_update.load());
    daemon->forward_startd_update_thread.IntervalAction();
    EXPECT_EQ(0, daemon->_need_update.load());
    EXPECT_EQ(1, daemon->_can_update.load());

    // A startd report clears the flag: reports that keep coming within a
    // tick of each other hold the forward back until a quiet tick.
    daemon->startdUpdateForward();
    EXPECT_EQ(1, daemon->_need_update.load());
    EXPECT_EQ(0, daemon->_can_update.load());
    daemon->forward_startd_update_thread.IntervalAction();
    EXPECT_EQ(1, daemon->_can_update.load());
    daemon->startdUpdateForward();
    daemon->forward_startd_update_thread.IntervalAction();
    EXPECT_EQ(1, daemon->_need_update.load());
    daemon->forward_startd_update_thread.IntervalAction();
    EXPECT_EQ(0, daemon->_need_update.load());

    // Reports more often than once a tick: the forward is held back only
    // until it has waited kForwardMaxHoldMs.
    for (int i = 0; i < 3; ++i) {
        daemon->startdUpdateForward();
        daemon->forward_startd_update_thread.IntervalAction();
        EXPECT_EQ(1, daemon->_need_update.load()) << i;
    }
    daemon->_forward_held_since_ms -= ResMgrDaemon::kForwardMaxHoldMs;
    daemon->startdUpdateForward();
    daemon->forward_startd_update_thread.IntervalAction();
    EXPECT_EQ(0, daemon->_need_update.load());
    EXPECT_EQ(0, daemon->_forward_held_since_ms.load());
}

TEST_F(ResMgrUnitTest, ReconfigurationClearsTheDaemonFlagBitButKeepsSchedds) {
    configure({{"nodea", ""}});
    startDaemon();
    ResMgrMachine* m = machine("nodea");
    m->setFlags(QVM_CONNECTED | QVM_SCHEDD_UP);
    m->setDaemonFlags(0x3);
    daemon->reconfig();
    EXPECT_EQ(0x2u, m->getDaemonFlags());
    // The machine's own flag word keeps "connected", which schedd liveness needs.
    EXPECT_EQ((unsigned)(QVM_CONNECTED | QVM_SCHEDD_UP), m->getFlags() & (QVM_CONNECTED | QVM_SCHEDD_UP));
}

// A transaction that only names its route word.
class RouteOnly : public TransAction {
public:
    explicit RouteOnly(unsigned w) : word(w) {}
    unsigned int routeFlag() override { return word; }
    void do_command() override {}
    unsigned word;
};

TEST_F(ResMgrUnitTest, UpdateToTheCentralManagerCarriesOnlyReportedChangedMachines) {
    configure({{"nodea", ""}});
    startDaemon();
    ResMgrMachine* m = machine("nodea");
    RouteOnly to_cm(0xC30000E4u), other(0xC10000E4u);
    Thread* self = Thread::getThread();
    TransAction* before = self->currentTransaction();

    self->setCurrentTransaction(&to_cm);
    m->setAllChangeBits();
    m->setFlagWord(QVM_HEARD_FROM);
    EXPECT_EQ(0, m->enableRoute()) << "its startd never reported";
    m->setFlags(QVM_STARTD_UPDATE_SEEN);
    EXPECT_EQ(1, m->enableRoute());
    m->resetAllChangeBits();
    EXPECT_EQ(0, m->enableRoute()) << "nothing changed";

    self->setCurrentTransaction(&other);
    EXPECT_EQ(1, m->enableRoute());
    self->setCurrentTransaction(before);
}

TEST(PowerCommandTest, VersionsAbove270AreAccepted) {
    const struct {
        const char* line;
        bool accepted;
    } cases[] = {{"trundix 2.7.0", false}, {"trundix 2.7.0-beta", false}, {"trundix 2.7.1", true},
                 {"trundix 2.8.0", true},  {"v 3.0.0", true},              {"trundix 1.9.9", false},
                 {"trundix", false},       {"", false}};
    for (const auto& c : cases) EXPECT_EQ(c.accepted, trundixVersionAccepted(c.line)) << c.line;
}

TEST(PowerCommandTest, OnlyRootProcessesWhoseExecutableIsPravikdAreCounted) {
    qvtest::TempDir proc;
    auto entry = [&](const std::string& pid, const std::string& name, int uid) {
        ::mkdir(proc.file(pid).c_str(), 0755);
        qvtest::writeFile(
            proc.file(pid) + "/status",
            "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t" + std::to_string(uid) + "\t0\t0\t0\n");
    };
    const struct {
        const char* name;
        int uid;
        int counted;
    } cases[] = {
        {"pravikd", 0, 1},     // the toolkit's daemon
        {"pravikd", 1000, 0},  // a user's program of that name
        {"less", 0, 0},        // "less pravikd.log": its command line mentions the name
        {"PravikD", 0, 0},     // another executable
        {"pravikd2", 0, 0},
    };
    int pid = 100;
    for (const auto& c : cases) {
        qvtest::TempDir one;
        ::mkdir((one.path() + "/" + std::to_string(pid)).c_str(), 0755);
        qvtest::writeFile(one.path() + "/" + std::to_string(pid) + "/status",
                          std::string("Name:\t") + c.name + "\nUid:\t" + std::to_string(c.uid) + "\t0\t0\t0\n");
        EXPECT_EQ(c.counted, countRootProcessesNamed("pravikd", one.path().c_str())) << c.name << " " << c.uid;
        entry(std::to_string(pid++), c.name, c.uid);
    }
    entry("self", "pravikd", 0);  // not a process entry
    EXPECT_EQ(1, countRootProcessesNamed("pravikd", proc.path().c_str()));
}

TEST(PowerCommandTest, CommandsRunFromArgumentVectors) {
    SimpleVector<string> argv(0, 5);
    argv.insert(string("/bin/echo"));
    argv.insert(string("a b;c"));
    string out;
    EXPECT_EQ(0, qvRunCommand(argv, out, true));
    EXPECT_EQ("a b;c\n", std::string(out.c_str()));

    SimpleVector<string> missing(0, 5);
    missing.insert(string("no-such-program-here"));
    string none;
    EXPECT_EQ(-1, qvRunCommand(missing, none, true));
}

}  // namespace

namespace {

TEST_F(ResMgrUnitTest, OwnSchedulerRegistrationNamesThisDaemonsHostAndPort) {
    configure({});
    startDaemon();
    daemon->resdCollectorStreamListenInfo.port = 4242;
    SchedulerRegistration* r = daemon->getMySchedulerRegistration();
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(daemon->myHostName(), r->schedulerHostname());
    EXPECT_EQ(4242, r->schedulerPort());
    EXPECT_TRUE(r->schedulerId().empty());
    EXPECT_EQ(0, r->rel_ref("test"));
}

}  // namespace

// Power policies of the resource manager on the namespace harness, on the
// harness clock: the test build of the daemon (its power clock the real time
// plus the offset in the test's clock file, in UTC), the stand-in power
// command bound at its fixed path (tools/qvsim/trundix: scripted output and
// status per operation, holds, its log), a root process named pravikd,
// stand-in startds on the nodes' own hosts and a recording central manager
// on the resource manager's host. The clock is set to the minutes around a
// window's edges, so a day of schedules passes in seconds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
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
#include "ScheddSim.h"
#include "StartdSim.h"

namespace {

const int kRmPort = 20711;
const int kMasterPort = 20712;
const int kCmPort = 20713;
using powertest::kCm;
const unsigned kMachineUpdate = 228;

// Schedules of the tests: a window at 10:00 for an hour, at 10:00 for half
// an hour, at 14:00 for an hour.
const char* const kTenForAnHour = "0 10 * * * 60";
const char* const kTenForHalfAnHour = "0 10 * * * 30";
const char* const kTwoForAnHour = "0 14 * * * 60";

using qvtest::countOf;

bool until(const std::function<bool()>& done, int timeout_ms = 60000) {
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A time of the tests' days, UTC: day 0 is 12 June 2030.
time_t at(int day, int hour, int minute, int second = 0) {
    struct tm t = {};
    t.tm_year = 2030 - 1900;
    t.tm_mon = 5;
    t.tm_mday = 12 + day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

struct Node {
    std::string name;
    std::string policy;  // "" for none (a schedd's machine)
    bool schedd = false;
};

struct Reported {
    std::vector<std::string> hosts;
    std::vector<int> states;
};

class PowerPoliciesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
    }
    void TearDown() override { tearDownCluster(); }

    void tearDownCluster() {
        for (auto& s : startds) s.second->kill(SIGTERM);
        startds.clear();
        if (rm) {
            rm->kill(SIGTERM);
            rm->wait(15000);
            rm = nullptr;
        }
        cm.reset();
        master.reset();
        announcement.close();
        cluster.reset();
        rmHost = nullptr;
    }

    // The hosts: node01 runs the resource manager, every node of `nodes`
    // is a host of its own.
    void makeCluster(const std::vector<Node>& nodes) {
        cluster = std::make_unique<qvtest::NsCluster>();
        cluster->bindConfiguration();
        tool = powertest::installPowerStandIn(*cluster);
        cluster->bind("/opt/pravik/bin", tool);
        powertest::writePowerConfiguration(*cluster, kRmPort, kMasterPort, kCmPort);
        writeAdmin(nodes);
        std::vector<std::string> hosts = {"node01"};
        std::string states;
        for (const Node& n : nodes) {
            hosts.push_back(n.name);
            if (!n.schedd) states += n.name + ": on\n";
        }
        // The start-up state query: every node is on.
        script("state", states, 0);
        cluster->addHosts(hosts);
        rmHost = &cluster->host("node01");
    }

    void writeAdmin(const std::vector<Node>& nodes) {
        qvtest::ConfigText admin;
        admin.stanza("testcluster", "cluster").stanza("mg1", "machine_group");
        admin.stanza("node01", "machine", {{"machine_group", "mg1"}});
        admin.stanza(kCm, "machine", {{"machine_group", "mg1"}});
        for (const Node& n : nodes) {
            if (n.schedd)
                admin.stanza(n.name, "machine", {{"machine_group", "mg1"}, {"schedd_runs_here", "true"}});
            else
                admin.stanza(n.name, "machine", {{"machine_group", "mg1"}, {"power_management_policy", n.policy}});
        }
        admin.write(cluster->file("Quov_admin"));
    }

    // What a run of `op` prints and its exit status.
    void script(const std::string& op, const std::string& out, int status) {
        qvtest::writeFile(tool + "/trundix." + op + ".out", out);
        qvtest::writeFile(tool + "/trundix." + op + ".status", std::to_string(status) + "\n");
    }
    // While held, runs of `op` wait (after their log line).
    void hold(const std::string& op) { qvtest::writeFile(tool + "/trundix." + op + ".hold", ""); }
    void release(const std::string& op) { ::unlink((tool + "/trundix." + op + ".hold").c_str()); }

    // The power clock: `when` from now on (it goes on with the real time).
    void setClock(time_t when) {
        offset = (long long)when - (long long)::time(nullptr);
        qvtest::writeFile(rmHost->path("/tmp/clock"), std::to_string(offset) + "\n");
    }
    time_t powerNow() const { return (time_t)((long long)::time(nullptr) + offset); }
    void advance(int seconds) { setClock(powerNow() + seconds); }

    // The test build of the daemon on the power clock set to `clock`.
    void startResMgr(time_t clock, const std::vector<std::string>& env = {}) {
        offset = (long long)clock - (long long)::time(nullptr);
        ASSERT_EQ(0, rmHost->run({"sh", "-c", "echo " + std::to_string(offset) + " > /tmp/clock"}).status);
        pravikd = &rmHost->start({QV_PRAVIKD_STANDIN});
        master = std::make_unique<qvsim::Listener>();
        cm = std::make_unique<qvsim::PeerSim>();
        powertest::startPowerPeers(*rmHost, *master, kMasterPort, *cm, kCmPort);
        if (::testing::Test::HasFatalFailure()) return;
        std::vector<std::string> all = {"QV_TEST_CLOCK_FILE=/tmp/clock", "TZ=UTC"};
        all.insert(all.end(), env.begin(), env.end());
        rm = &rmHost->start({QV_BUILD_DIR "/resmgr/Quov_resource_mgr_test", "-f", "-c", "/tmp/comm"}, all);
        ASSERT_TRUE(master->accept(announcement, nullptr, 60000)) << log() << rm->errors();
        ASSERT_TRUE(waitFor("S3 function is enabled on this cluster.")) << log();
    }

    // A stand-in startd on the node's host, reporting every 5 seconds (the
    // forwarding to the central manager waits for a quiet second); back once
    // its first report is in.
    void startStartd(const std::string& name) {
        qvtest::NsHost& h = cluster->host(name);
        startds[name] = &h.start({QV_BUILD_DIR "/tools/qvstartd", "-i", "5000", "node01", std::to_string(kRmPort),
                                  name + "@" + h.address()});
        ASSERT_TRUE(waitFor("Send QVR_MACHINE_CONFIG_EVENT for machine " + name)) << log();
    }
    // One report of the node's startd and then its shut-down.
    void startdReportsAndStops(const std::string& name) {
        qvtest::NsHost& h = cluster->host(name);
        bool sent = false;
        h.inNetwork([&] {
            qvsim::StartdSim s(rmHost->address(), kRmPort);
            s.add(name, h.address());
            sent = s.sendStartdInfo(0);
            if (!sent) return;
            for (int i = 0; i < 3000 && countOf(log(), "Send QVR_MACHINE_CONFIG_EVENT for machine " + name) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sent = s.sendShutdown(0);
        });
        ASSERT_TRUE(sent);
        ASSERT_TRUE(waitFor("Send QVR_MACHINE_DOWN_EVENT for machine " + name)) << log();
    }
    // The node's startd says it is back (257), from the node's address.
    void nodeIsBack(const std::string& name) {
        qvtest::NsHost& h = cluster->host(name);
        bool sent = false;
        h.inNetwork([&] {
            qvsim::XdrWriter w;
            w.putString(name);
            qvsim::Connection c;
            sent = c.connectTcp(rmHost->address(), kRmPort, h.address(), 10000) &&
                   c.sendTransaction(qvsim::routeWord(4, 12, 257), w.bytes());
        });
        ASSERT_TRUE(sent);
    }

    // A job of the schedd host `schedd` with one step running on `nodes`.
    void runJob(const std::string& schedd, int number, const std::vector<std::string>& nodes) {
        qvsim::SimJob j;
        j.number = number;
        j.schedd = schedd;
        qvsim::SimStep s;
        s.state = 3;  // running
        for (const std::string& n : nodes) s.nodes.push_back({n});
        j.steps.push_back(s);
        int rc = -1;
        qvtest::NsHost& h = cluster->host(schedd);
        h.inNetwork([&] { rc = qvsim::ScheddSim(rmHost->address(), kRmPort, h.address()).addJob(j); });
        ASSERT_EQ(0, rc);
        ASSERT_TRUE(waitFor("Job h." + std::to_string(number) + " added to jobpath")) << log();
    }
    // The job's step completes and the job is removed.
    void endJob(const std::string& schedd, int number) {
        const std::string id = "h." + std::to_string(number);
        qvtest::NsHost& h = cluster->host(schedd);
        int changed = -1, removed = -1;
        h.inNetwork([&] {
            qvsim::ScheddSim s(rmHost->address(), kRmPort, h.address());
            changed = s.changeState(id + ".0", 8, ::time(nullptr), 0);
            for (int i = 0; i < 3000 && countOf(log(), "QV: Step " + id + ".0: state change") == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            removed = s.deleteJob(id);
        });
        ASSERT_EQ(0, changed);
        ASSERT_EQ(0, removed);
        ASSERT_TRUE(waitFor("Job " + id + " removed from jobpath")) << log();
    }

    void reconfigure(const std::vector<Node>& nodes) {
        const int before = countOf(log(), "handle the reconfig result");
        writeAdmin(nodes);
        rm->kill(SIGHUP);
        ASSERT_TRUE(waitFor("handle the reconfig result", before + 1)) << log();
    }

    std::string log() const { return powertest::resMgrLog(rmHost); }
    bool waitFor(const std::string& text, int n = 1, int timeout_ms = 60000) const {
        return until([&] { return countOf(log(), text) >= n; }, timeout_ms);
    }

    // The arguments of the power command's runs of `op`, in order.
    std::vector<std::string> runs(const std::string& op) {
        std::vector<std::string> out;
        std::istringstream in(qvtest::readFile(tool + "/trundix.log"));
        for (std::string l; std::getline(in, l);) {
            size_t a = l.find(" args=");
            if (a == std::string::npos) continue;
            std::string args = l.substr(a + 6);
            std::istringstream f(args);
            std::string hosts, word;
            f >> hosts >> word;
            if (word == op) out.push_back(args);
        }
        return out;
    }
    bool waitRuns(const std::string& op, size_t n) {
        return until([&] { return runs(op).size() >= n; });
    }

    // The 259s the central manager got, in order.
    std::vector<Reported> reported() {
        std::vector<Reported> out;
        for (const qvsim::PeerSim::PowerStates& p : powertest::powerReports(*cm)) out.push_back({p.hosts, p.states});
        return out;
    }
    // The states of the 259s from the `from`-th on (the startd intake's
    // reports of a single working node left out), once `n` of them are in.
    std::vector<std::vector<int>> statesOf(size_t from, size_t n) {
        std::vector<std::vector<int>> out;
        until([&] {
            out.clear();
            std::vector<Reported> all = reported();
            for (size_t i = from; i < all.size(); ++i) {
                if (all[i].states == std::vector<int>{1}) continue;
                out.push_back(all[i].states);
            }
            return out.size() >= n;
        });
        return out;
    }
    // Waits `ms` of real time (for what must not happen).
    static void settle(int ms = 1500) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    // A minute of the power clock at a time until a policy check finds its
    // list empty: the startds' first reports are dealt with (before a
    // window opens, so that no check takes part in its pass).
    bool drainCheckList() {
        const std::string check = "Energy: try to suspend node list with size = ";
        for (int i = 0; i < 8; ++i) {
            const int before = countOf(log(), check);
            advance(61);
            if (!waitFor(check, before + 1)) return false;
            const std::string l = log();
            size_t at = l.rfind(check);
            if (l.compare(at + check.size(), 2, "0.") == 0) return true;
        }
        return false;
    }

    // Five seconds of the power clock at a time until `done` (the wake
    // wait's polls), at most `limit` steps.
    bool tickUntil(const std::function<bool()>& done, int limit = 60) {
        for (int i = 0; i < limit; ++i) {
            if (done()) return true;
            advance(5);
            until(done, 200);
        }
        return done();
    }

    std::unique_ptr<qvtest::NsCluster> cluster;
    qvtest::NsHost* rmHost = nullptr;
    qvtest::NsProcess* rm = nullptr;
    qvtest::NsProcess* pravikd = nullptr;
    std::map<std::string, qvtest::NsProcess*> startds;
    std::string tool;
    long long offset = 0;
    std::unique_ptr<qvsim::Listener> master;
    qvsim::Connection announcement;
    std::unique_ptr<qvsim::PeerSim> cm;
};

// Start-up: the state query of the policy nodes, then the first timers. A
// window found open is acted on at once when more than POWER_LAST_CHECK
// seconds are left (600 unless it is a number from 1 to 3600); POWERINIT
// minutes (none when unset or negative) pass between the query and the
// timers.
TEST_F(PowerPoliciesTest, StartUpActsOnAnOpenWindowWithEnoughTimeLeft) {
    const struct {
        const char* name;
        int left_s;  // of the 10:00 to 11:00 window at start-up
        std::vector<std::string> env;
        bool acts;
        bool follow;  // also through the window's end to the next start
    } cases[] = {
        {"20 minutes left", 1200, {}, true, true},
        {"5 minutes left", 300, {}, false, true},
        {"0 acts as 600", 300, {"POWER_LAST_CHECK=0"}, false, false},
        {"7200 acts as 600", 1200, {"POWER_LAST_CHECK=7200"}, true, false},
        {"a text acts as 600", 300, {"POWER_LAST_CHECK=x"}, false, false},
        {"900, 20 minutes left", 1200, {"POWER_LAST_CHECK=900"}, true, false},
        {"900, 14 minutes left", 840, {"POWER_LAST_CHECK=900"}, false, false},
        {"POWERINIT -3", 1200, {"POWERINIT=-3"}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeCluster({{"node02", kTenForAnHour}, {"node03", kTenForAnHour}});
        // The query waits until both startds reported.
        hold("state");
        startResMgr(at(0, 11, 0) - c.left_s, c.env);
        ASSERT_TRUE(waitRuns("state", 1)) << log();
        EXPECT_EQ("node02,node03 state -w 120", runs("state")[0]);
        startStartd("node02");
        startStartd("node03");
        release("state");
        ASSERT_TRUE(waitFor("queue size = ")) << log();
        if (c.acts) {
            ASSERT_TRUE(waitRuns("suspend", 1)) << log();
            EXPECT_EQ("node02,node03 suspend -w 120", runs("suspend")[0]);
            EXPECT_EQ(1, countOf(log(), "laststrpobj"));
            // The state query's report, then the pass's two.
            EXPECT_EQ((std::vector<std::vector<int>>{{1, 1}, {8, 8}, {2, 2}}), statesOf(0, 3)) << log();
        } else {
            settle();
            EXPECT_EQ(0u, runs("suspend").size()) << log();
            EXPECT_EQ(0, countOf(log(), "laststrpobj"));
        }
        if (c.follow) {
            // The window's end wakes what its start suspended; nobody comes
            // back here, so the wake waits its 25 polls.
            setClock(at(0, 11, 0, 5));
            if (c.acts) {
                ASSERT_TRUE(waitRuns("wake", 1)) << log();
                EXPECT_EQ("node02,node03 wake -w 120", runs("wake")[0]);
                EXPECT_TRUE(tickUntil([&] { return countOf(log(), "was not recovered after 120s.") >= 2; })) << log();
            } else {
                settle();
                EXPECT_EQ(0u, runs("wake").size());
            }
            // The next start is the next day's window: its pass suspends the
            // working nodes, and refuses the ones the failed wake left in
            // error.
            const size_t suspends = runs("suspend").size();
            const std::string refused = "[EA]: Can not change power state on node02: in the error state";
            setClock(at(1, 9, 59));
            settle();
            EXPECT_EQ(suspends, runs("suspend").size());
            EXPECT_EQ(0, countOf(log(), refused));
            setClock(at(1, 10, 0, 5));
            if (c.acts) {
                EXPECT_TRUE(waitFor(refused)) << log();
            } else {
                ASSERT_TRUE(waitRuns("suspend", suspends + 1)) << log();
                EXPECT_EQ("node02,node03 suspend -w 120", runs("suspend").back());
            }
        }
        tearDownCluster();
    }
}

// POWERINIT=2: two minutes of the power clock between the state query and
// the first timers.
TEST_F(PowerPoliciesTest, PowerInitDelaysTheTimersByItsMinutes) {
    makeCluster({{"node02", kTenForAnHour}});
    startResMgr(at(0, 9, 0), {"POWERINIT=2"});
    ASSERT_TRUE(waitRuns("state", 1)) << log();
    settle();
    EXPECT_EQ(0, countOf(log(), "queue size = ")) << log();
    advance(100);
    settle();
    EXPECT_EQ(0, countOf(log(), "queue size = ")) << log();
    advance(25);
    EXPECT_TRUE(waitFor("queue size = ")) << log();
}

// A start-up query that fails as a whole switches suspend support off: the
// timers still start, and no window runs a command.
TEST_F(PowerPoliciesTest, AFailedStateQuerySwitchesSupportOff) {
    makeCluster({{"node02", kTenForAnHour}, {"node03", kTenForAnHour}});
    script("state", "connection refused\n", 1);
    hold("state");
    startResMgr(at(0, 10, 40));
    ASSERT_TRUE(waitRuns("state", 1)) << log();
    startStartd("node02");
    startStartd("node03");
    release("state");
    EXPECT_TRUE(waitFor("Energy: Failed to get power states from compute nodes due to connection refused")) << log();
    EXPECT_TRUE(waitFor("Energy: Disable S3 function on this cluster.")) << log();
    EXPECT_TRUE(waitFor("queue size = ")) << log();
    setClock(at(1, 10, 0, 5));
    EXPECT_TRUE(waitFor("Energy: try to suspend node list with size")) << log();
    settle();
    EXPECT_EQ(0u, runs("suspend").size()) << log();
    EXPECT_EQ(0u, runs("wake").size()) << log();
}

// A window's passes over two days: its start suspends the idle nodes (the
// one running a step is refused) with one command, its end wakes them.
TEST_F(PowerPoliciesTest, AWindowSuspendsItsIdleNodesAndWakesThemAtItsEnd) {
    makeCluster({{"node02", kTenForHalfAnHour},
                 {"node03", kTenForHalfAnHour},
                 {"node04", kTenForHalfAnHour},
                 {"node05", kTenForHalfAnHour},
                 {"node06", "", true}});
    startResMgr(at(0, 9, 50));
    ASSERT_TRUE(waitFor("queue size = ")) << log();
    for (const char* n : {"node02", "node03", "node04", "node05"}) startStartd(n);
    runJob("node06", 1, {"node04"});
    // The startds' first reports put the nodes on the check list; outside
    // the window the check leaves them alone.
    ASSERT_TRUE(drainCheckList()) << log();
    EXPECT_EQ(0u, runs("suspend").size());

    const struct {
        const char* name;
        const char* out;
        int status;
        std::vector<int> outcome;  // for node02, node03, node05
    } opens[] = {
        {"the command fails as a whole", "connection refused\n", 1, {1, 1, 1}},
        {"one host's line holds Error", "node03: Error: unreachable\nnode02: on\n", 1, {2, 32, 2}},
    };
    for (int day = 0; day < 2; ++day) {
        const auto& c = opens[day];
        SCOPED_TRACE(c.name);
        script("suspend", c.out, c.status);
        const size_t from = reported().size();
        const int refused = countOf(log(), "[EA]: Can not change power state on node04: has running jobs");
        hold("suspend");
        const int updates = cm->count(kMachineUpdate);
        setClock(at(day, 10, 0, 5));
        ASSERT_TRUE(waitRuns("suspend", (size_t)day + 1)) << log();
        EXPECT_EQ("node02,node03,node05 suspend -w 120", runs("suspend").back());
        // While the window's command runs, the startds' updates still
        // reach the central manager.
        EXPECT_TRUE(cm->waitFor(kMachineUpdate, updates + 1, 60000)) << log();
        release("suspend");
        EXPECT_EQ((std::vector<std::vector<int>>{{8, 8, 8}, c.outcome}), statesOf(from, 2)) << log();
        EXPECT_TRUE(waitFor("[EA]: Can not change power state on node04: has running jobs", refused + 1)) << log();
        if (day == 0) {
            // Its end finds every node working: no command.
            setClock(at(0, 10, 30, 10));
            ASSERT_TRUE(waitFor("[EA]: Can not change power state on node05: in the working state")) << log();
            EXPECT_EQ(0u, runs("wake").size());
        }
    }
    // The second day's end: node02 and node05 are woken; node02's startd
    // says it is back, node05 never does (node03 is in error).
    const size_t from = reported().size();
    setClock(at(1, 10, 30, 10));
    ASSERT_TRUE(waitRuns("wake", 1)) << log();
    EXPECT_EQ("node02,node05 wake -w 120", runs("wake")[0]);
    EXPECT_EQ((std::vector<std::vector<int>>{{16, 16}}), statesOf(from, 1));
    nodeIsBack("node02");
    EXPECT_TRUE(waitFor("Update CM to change node02's power state from suspend to working.")) << log();
    EXPECT_TRUE(tickUntil([&] { return countOf(log(), "[EA]: node node05 was not recovered after 120s.") > 0; }))
        << log();
    std::vector<Reported> all;
    ASSERT_TRUE(until([&] {
        all = reported();
        return !all.empty() && all.back().states == std::vector<int>{32};
    })) << log();
    EXPECT_EQ((std::vector<std::string>{"node05"}), all.back().hosts);
    EXPECT_EQ(0, countOf(log(), "[EA]: node node02 was not recovered"));
}

// The policy check every minute of the power clock: it suspends the idle
// "all" nodes of its list at any time and refuses one whose startd is down;
// a node added while it runs is examined by the next; a job's removal
// suspends its idle nodes inside their window.
TEST_F(PowerPoliciesTest, ThePolicyCheckSuspendsTheIdleNodesOfItsList) {
    makeCluster({{"node02", "all"},
                 {"node03", "off"},
                 {"node04", "all"},
                 {"node05", kTenForAnHour},
                 {"node06", "all"},
                 {"node07", "", true}});
    startResMgr(at(0, 9, 57));
    ASSERT_TRUE(waitFor("queue size = ")) << log();
    runJob("node07", 1, {"node03", "node05"});
    startStartd("node02");
    startStartd("node05");
    startdReportsAndStops("node04");

    hold("suspend");
    const size_t from = reported().size();
    setClock(at(0, 9, 58, 30));
    ASSERT_TRUE(waitRuns("suspend", 1)) << log();
    EXPECT_EQ("node02 suspend -w 120", runs("suspend")[0]);
    EXPECT_TRUE(waitFor("node node04 can not be suspended due to Quov_startd is down.")) << log();
    // While the check's command is held: node06's startd reports (onto the
    // list), and its update reaches the central manager.
    const int updates = cm->count(kMachineUpdate);
    startStartd("node06");
    EXPECT_TRUE(cm->waitFor(kMachineUpdate, updates + 1, 60000)) << log();
    release("suspend");
    EXPECT_EQ((std::vector<std::vector<int>>{{8}, {2}}), statesOf(from, 2)) << log();

    // The next check takes node06; the window opens for node05, which runs
    // a step.
    setClock(at(0, 10, 0, 5));
    ASSERT_TRUE(waitRuns("suspend", 2)) << log();
    EXPECT_EQ("node06 suspend -w 120", runs("suspend")[1]);
    EXPECT_TRUE(waitFor("[EA]: Can not change power state on node05: has running jobs")) << log();

    // The job ends: node05 (in its window) is suspended, node03 ("off") is
    // not.
    endJob("node07", 1);
    ASSERT_TRUE(waitRuns("suspend", 3)) << log();
    EXPECT_EQ("node05 suspend -w 120", runs("suspend")[2]);
    EXPECT_TRUE(waitFor("node node03 is out of the time range.")) << log();
    EXPECT_EQ(3u, runs("suspend").size());
}

// Reconfiguration: nodes move between schedules, leave suspend control and
// come back; the nodes that left are woken after the configuration step.
TEST_F(PowerPoliciesTest, AReconfigurationReworksThePoliciesAndWakesWhatLeftThem) {
    std::vector<Node> nodes = {
        {"node02", kTenForAnHour}, {"node03", kTenForAnHour}, {"node04", "all"}, {"node05", "all"}};
    makeCluster(nodes);
    startResMgr(at(0, 9, 50));
    ASSERT_TRUE(waitFor("queue size = ")) << log();
    for (const char* n : {"node02", "node03", "node04"}) startStartd(n);
    // node04 by the check, node02 and node03 by their window.
    ASSERT_TRUE(drainCheckList()) << log();
    ASSERT_EQ(1u, runs("suspend").size()) << log();
    EXPECT_EQ("node04 suspend -w 120", runs("suspend")[0]);
    setClock(at(0, 10, 0, 5));
    ASSERT_TRUE(waitRuns("suspend", 2)) << log();
    EXPECT_EQ("node02,node03 suspend -w 120", runs("suspend")[1]);
    ASSERT_TRUE(waitFor("Update CM with the nodes' latest power states suspend/error.", 2)) << log();

    // node02 moves to a new schedule, node03 leaves suspend control: only
    // node03 is woken (128), and while its command is held the daemon
    // answers queries.
    setClock(at(0, 10, 5));
    const std::string back_to_work = "from unknown to working as this node is S3 capable now.";
    const int back = countOf(log(), back_to_work);
    hold("wake");
    size_t from = reported().size();
    nodes[0].policy = kTwoForAnHour;
    nodes[1].policy = "off";
    reconfigure(nodes);
    ASSERT_TRUE(waitRuns("wake", 1)) << log();
    EXPECT_EQ("node03 wake -w 120", runs("wake")[0]);
    qvtest::RunResult q = rmHost->run({QV_BUILD_DIR "/commands/qvrstatus"}, {}, 60000);
    EXPECT_EQ(0, q.status) << q.err;
    EXPECT_FALSE(q.out.empty());
    release("wake");
    EXPECT_EQ((std::vector<std::vector<int>>{{128}}), statesOf(from, 1)) << log();
    EXPECT_TRUE(waitFor("Update CM with the nodes' latest power states PowerUnknown.")) << log();

    // node04 leaves suspend control and its wake fails as a whole: back in
    // standby (2). node05 is being suspended (held): not woken.
    startStartd("node05");
    hold("suspend");
    setClock(at(0, 10, 7));
    ASSERT_TRUE(waitRuns("suspend", 3)) << log();
    EXPECT_EQ("node05 suspend -w 120", runs("suspend")[2]);
    script("wake", "connection refused\n", 1);
    from = reported().size();
    nodes[2].policy = "off";
    nodes[3].policy = "off";
    reconfigure(nodes);
    ASSERT_TRUE(waitRuns("wake", 2)) << log();
    EXPECT_EQ("node04 wake -w 120", runs("wake")[1]);
    release("suspend");
    // node04 given back its standby, node05's outcome.
    auto reportedOne = [&](const std::string& host, int state) {
        return until([&] {
            std::vector<Reported> all = reported();
            for (size_t i = from; i < all.size(); ++i)
                if (all[i].hosts == std::vector<std::string>{host} && all[i].states == std::vector<int>{state})
                    return true;
            return false;
        });
    };
    EXPECT_TRUE(reportedOne("node04", 2)) << log();
    EXPECT_TRUE(reportedOne("node05", 2)) << log();
    EXPECT_EQ(2u, runs("wake").size());

    // The emptied 10:00 schedule: its end finds no node and ends its chain.
    setClock(at(0, 11, 0, 10));
    EXPECT_TRUE(waitFor("No machine need to change power state.")) << log();
    // node03 (working again since its startd's next report) comes back to
    // it: the schedule is armed again for the next day's window.
    ASSERT_TRUE(waitFor(back_to_work, back + 1)) << log();
    nodes[1].policy = kTenForAnHour;
    reconfigure(nodes);

    // 14:00: the new schedule's first window finds node02 still in standby.
    setClock(at(0, 14, 0, 5));
    EXPECT_TRUE(waitFor("[EA]: Can not change power state on node02: in the standby state (by policy)")) << log();
    const size_t suspends = runs("suspend").size();
    setClock(at(1, 10, 0, 5));
    ASSERT_TRUE(waitRuns("suspend", suspends + 1)) << log();
    EXPECT_EQ("node03 suspend -w 120", runs("suspend").back());
    EXPECT_EQ(1, countOf(log(), "No machine need to change power state."));
    EXPECT_EQ(1, countOf(log(), "[EA]: Can not change power state on node02: in the standby state (by policy)"));
}

}  // namespace

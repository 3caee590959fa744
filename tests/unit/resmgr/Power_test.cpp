// Power-state control in process: the transition table, reasons, host lists
// and command lines; the power command run as a child (the stand-in of
// tools/qvsim in the test's directory) with its time limit; recording a state
// query; the change power mode request (258) and the report of a woken node
// (257) driven as the listener drives them, on the test clock.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AllCommands.h"
#include "Clock.h"
#include "CommandDriver.h"
#include "ConfigLoader.h"
#include "ConnectionStream.h"
#include "FileDesc.h"
#include "Job.h"
#include "LockHold.h"
#include "LogCapture.h"
#include "PeerSim.h"
#include "PowerControl.h"
#include "PowerPolicy.h"
#include "QvCluster.h"
#include "QvMachine.h"
#include "QvRegion.h"
#include "QvSim.h"
#include "ResMgrDaemon.h"
#include "ResMgrMachine.h"
#include "ScheddSim.h"
#include "Step.h"
#include "TestSupport.h"
#include "Thread.h"
#include "TimerQueues.h"

namespace {

// Tests power control from its plain functions up to a whole daemon. The fixtures write
// configuration files and a scripted power command into a temporary directory, start a daemon on a
// test clock, and send it requests and node reports over socket pairs. The outcome is read from
// the machines' states, the command's log and the state reports captured on their way to the
// central manager. Waits inside the daemon move when the test advances the clock, so a test first
// waits for the sleeper and then advances. The policy tests at the end add schedules, timers and
// passes on threads of their own.
std::vector<std::string> strs(const Vector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i].c_str());
    return out;
}

SimpleVector<string> vec(const std::vector<std::string>& v) {
    SimpleVector<string> out(0, 5);
    for (const auto& s : v) out.insert(string(s.c_str()));
    return out;
}

std::vector<std::string> words(const SimpleVector<string>& v) {
    std::vector<std::string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i].c_str());
    return out;
}

TEST(PowerTable, TransitionsAndReasons) {
    // Reason 0 lets the operation go ahead; other values select a refusal text from the table
    // below. States are single bits, so a combination such as PowerWorking | PowerError matches
    // none of them and gives 6. An operation that is neither suspend nor wake gives 0 even for a
    // machine in error, so it has to be refused before this check, as the request handler does
    // with mode 5.
    const struct {
        int op, state, reason;
    } cases[] = {
        {POWER_SUSPEND, PowerWorking, 0},
        {POWER_WAKE, PowerWorking, 7},
        {POWER_SUSPEND, PowerAutoS3, 2},
        {POWER_WAKE, PowerAutoS3, 0},
        {POWER_SUSPEND, PowerManualS3, 3},
        {POWER_WAKE, PowerManualS3, 0},
        {POWER_SUSPEND, PowerStateW2S, 4},
        {POWER_WAKE, PowerStateW2S, 4},
        {POWER_SUSPEND, PowerStateS2W, 5},
        {POWER_WAKE, PowerStateS2W, 5},
        {POWER_SUSPEND, PowerError, 8},
        {POWER_WAKE, PowerError, 8},
        {POWER_SUSPEND, PowerOff, 10},
        {POWER_WAKE, PowerOff, 10},
        {POWER_SUSPEND, PowerUnknown, 6},
        {POWER_WAKE, PowerUnknown, 6},
        {POWER_SUSPEND, 0, 6},
        {POWER_WAKE, PowerWorking | PowerError, 6},
        {5, PowerWorking, 0},
        {-1, PowerError, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.reason, checkNodeState(c.op, c.state)) << c.op << " " << c.state;

    // 0 and 99 share the text of 6, so a number without an entry still yields a readable reason. 1
    // and 9 do not come from the state table above: they stand for running jobs and a startd that
    // is down, which are checked separately.
    const std::map<int, std::string> reasons = {{1, "has running jobs"},
                                                {2, "in the standby state (by policy)"},
                                                {3, "in the standby state (by command)"},
                                                {4, "in the pending state (working to standby)"},
                                                {5, "in the pending state (standby to working)"},
                                                {6, "in the unknown state"},
                                                {0, "in the unknown state"},
                                                {7, "in the working state"},
                                                {8, "in the error state (need to reboot)"},
                                                {9, "Quov_startd is down"},
                                                {10, "in the power off state"},
                                                {99, "in the unknown state"}};
    for (const auto& r : reasons) {
        string text;
        getReason(r.first, text);
        EXPECT_EQ(r.second, text.c_str()) << r.first;
    }
}

TEST(PowerTable, HostListsOutputsAndWaits) {
    const struct {
        std::vector<std::string> hosts;
        const char* list;
    } lists[] = {{{"alpha.rack", "beta", "gamma.x"}, "alpha,beta,gamma"}, {{}, ""}, {{"a.b.c"}, "a"}};
    for (const auto& l : lists) {
        // The output starts with old text to show that it is replaced and not appended to, also
        // for an empty list. Each name is cut at its first dot, so a.b.c becomes a.
        string out("junk");
        stripNodeName(vec(l.hosts), out);
        EXPECT_EQ(l.list, std::string(out.c_str()));
    }

    // Output of a failed command: host lines only when it begins with a
    // short name of the command's host list.
    const SimpleVector<string> line = vec({"/t", "alpha,beta", "suspend", "-w", "120"});
    // The host list is the second word of the command line, so "suspend: alpha failed" is no host
    // line although suspend is on that line. "alph" fails because a whole name must match, not a
    // beginning. Blanks around the name and around the text are trimmed, as "  beta :  on  "
    // shows. With -1 the result map stays empty and the output is left to be used as one text for
    // the whole command.
    const struct {
        const char* output;
        int rc;
        std::map<std::string, std::string> hosts;
    } outputs[] = {
        {"alpha: Error: unreachable\nbeta: on\n", 0, {{"alpha", "Error: unreachable"}, {"beta", "on"}}},
        {"  beta :  on  ", 0, {{"beta", "on"}}},
        {"connection refused\n", -1, {}},
        {"trundix: cannot connect\n", -1, {}},
        {"suspend: alpha failed\n", -1, {}},
        {"alph: Error\n", -1, {}},
    };
    for (const auto& o : outputs) {
        PowerResults r;
        EXPECT_EQ(o.rc, parseFailedCmdResult(line, string(o.output), r)) << o.output;
        EXPECT_EQ(o.hosts, r) << o.output;
    }

    // The text is a number of minutes from 1 to 10, so "3" gives 180 seconds. Values outside that
    // range, an empty or unset text, and a number with trailing characters such as "2x" all fall
    // back to 60 seconds.
    const struct {
        const char* text;
        int seconds;
    } waits[] = {{nullptr, 60}, {"", 60}, {"1", 60}, {"3", 180}, {"10", 600}, {"11", 60}, {"0", 60}, {"2x", 60}};
    for (const auto& w : waits) EXPECT_EQ(w.seconds, suspendWaitSeconds(w.text)) << (w.text ? w.text : "unset");
}

TEST(PowerClock, SleepsAndTimersFollowTheTestClock) {
    TestClock clock(1000000);
    Clock::setPower(&clock);
    std::atomic<int> woke(0);
    std::thread sleeper([&] {
        Clock::power().sleep(300);
        woke = 1;
    });
    // The sleep has to be registered before the clock moves. If the clock advanced first, the 300
    // seconds would be counted from the later time and the join below would hang.
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(299);
    EXPECT_EQ(0, woke.load());
    clock.advance(1);
    sleeper.join();
    EXPECT_EQ(1, woke.load());

    struct Counting : IntervalTimer {
        Counting() { followPowerClock(); }
        // The timer is stopped here, while the derived object is still whole. Once this destructor
        // has ended, a late expiry could no longer reach this IntervalAction.
        ~Counting() override { destroy(); }
        void IntervalAction() override { ++runs; }
        std::atomic<int> runs{0};
    } timer;
    // The interval is in milliseconds and the clock counts seconds, so the timer is due after 3600
    // seconds: one more than the advance below.
    timer.update_interval(3600000);
    clock.advance(3599);
    // The action runs on another thread, so real time must pass before its absence means
    // something: up to half a second here. The loop after the last second allows up to a minute,
    // but ends as soon as the timer has run.
    for (int i = 0; i < 50 && timer.runs == 0; ++i) usleep(10000);
    EXPECT_EQ(0, timer.runs.load());
    clock.advance(1);
    for (int i = 0; i < 6000 && timer.runs == 0; ++i) usleep(10000);
    EXPECT_EQ(1, timer.runs.load());
    timer.destroy();
    // The clock is a local object, so it is taken out of use before it goes out of scope, and
    // after the timer that follows it has been destroyed.
    Clock::setPower(nullptr);
}

// ---------------------------------------------------------------- in the daemon

// The daemon with the stand-in power command in the test's directory and the
// 259 reports it hands to the central manager's queue kept.
class PowerDaemon : public ResMgrDaemon {
public:
    string powerCommand() override { return string(program.c_str()); }
    int powerCommandLimit() override { return limit; }
    // Sends nothing: state reports are copied into a list and each transaction is then cancelled.
    // The lists are copied under the mutex because reports arrive from request and pass threads
    // while the test reads them through taken(). Transactions of other kinds are cancelled without
    // a record.
    int queueNegotiator(OutboundTransAction* t) override {
        if (auto* p = dynamic_cast<ChgPowerStateRetCodeOutboundTransaction*>(t)) {
            std::lock_guard<std::mutex> lk(mtx);
            std::vector<int> st;
            for (int i = 0; i < p->_statelist.size(); ++i) st.push_back(p->_statelist[i]);
            reports.push_back({strs(p->_nodelist), st});
        }
        // The reference keeps the transaction alive across cancel(); releasing it afterwards lets
        // an otherwise unheld transaction go.
        t->get_ref("test");
        t->cancel();
        t->rel_ref("test");
        return 1;
    }
    std::vector<std::pair<std::vector<std::string>, std::vector<int>>> taken() {
        std::lock_guard<std::mutex> lk(mtx);
        return reports;
    }

    std::string program;
    int limit = kPowerCommandLimit;
    std::mutex mtx;
    // In the order of queueing. The two vectors of an entry run in parallel: the name at index i
    // has the state at index i.
    std::vector<std::pair<std::vector<std::string>, std::vector<int>>> reports;
};

typedef std::pair<std::vector<std::string>, std::vector<int>> Report;

class PowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings are process-wide, so what an earlier test loaded is cleared first. The
        // files must all be in place before init_params: QUOV_CONFIG names Quov.cfg, which names
        // Quov_config, which in turn names the admin file.
        ConfigLoader::clear();
        for (const char* d : {"spool", "comm", "ras"}) ::mkdir(dir.file(d).c_str(), 0755);
        qvtest::writeFile(dir.file("Quov.cfg"), "QuovConfig = " + dir.file("Quov_config") + "\n");
        setenv("QUOV_CONFIG", dir.file("Quov.cfg").c_str(), 1);
        // The command is copied into the test's own directory because its log, its prepared
        // outputs and its hold file lie beside it under names that begin with trundix. Tests
        // therefore do not see each other's runs.
        std::ifstream in(QV_TRUNDIX_STANDIN);
        std::stringstream script;
        script << in.rdbuf();
        qvtest::writeFile(dir.file("trundix"), script.str());
        ::chmod(dir.file("trundix").c_str(), 0755);
        // The clock is installed before the daemon is created because the daemon takes its start
        // time from it.
        Clock::setPower(&clock);
        qvtest::writeFile(dir.file("Quov_config"), "TOP = " + dir.path() +
                                                       "\n"
                                                       "ADMIN_FILE = $(TOP)/Quov_admin\n"
                                                       "LOG = $(TOP)/nolog\n"
                                                       "SPOOL = $(TOP)/spool\n"
                                                       "COMM = $(TOP)/comm\n"
                                                       "RAS_DIR = $(TOP)/ras\n"
                                                       "MACHINE_UPDATE_INTERVAL = 0\n");
        std::string admin = "c1: type = cluster\nmg1: type = machine_group\n";
        for (const char* m : {"alpha", "beta", "gamma"})
            admin += std::string(m) + ": type = machine\n        machine_group = mg1\n";
        admin += "sched: type = machine\n        machine_group = mg1\n        schedd_runs_here = true\n";
        qvtest::writeFile(dir.file("Quov_admin"), admin);
        daemon = new PowerDaemon();
        daemon->program = dir.file("trundix");
        daemon->init_params();
        daemon->setS3Support(true);
    }
    void TearDown() override {
        // The daemon goes first, while the clock it may still consult is in place. The environment
        // variables are removed so that a test which set them does not affect the next one.
        delete daemon;
        daemon = nullptr;
        Clock::setPower(nullptr);
        ConfigLoader::clear();
        unsetenv("QUOV_CONFIG");
        unsetenv("SUSPEND_WAIT");
    }

    QvMachine* machine(const std::string& name) {
        // With 0 as the second argument the lookup gives no reference to release. The helpers
        // below that pass 1 pair it with rel_ref.
        return dynamic_cast<QvMachine*>(Machine::find_machine(name.c_str(), 0));
    }
    // The startd state matters as well as the power state: a machine whose startd is "Down" is not
    // suspended by a policy, so the default is "Idle". The name must be in the admin file, since
    // the pointer is used unchecked.
    void setState(const std::string& name, int state, const char* startd = "Idle") {
        QvMachine* m = machine(name);
        m->set_power_state(state);
        m->set_startd_state(string(startd));
    }
    int state(const std::string& name) { return machine(name)->get_power_state(); }
    // The power command's runs (its -v checks left out).
    std::vector<std::string> runs() {
        std::ifstream in(dir.file("trundix.log"));
        std::vector<std::string> out;
        // A log that does not exist yet yields no lines, so the result is empty before the first
        // run and tests can wait on it.
        for (std::string l; std::getline(in, l);)
            if (l.find("args=-v") == std::string::npos) out.push_back(l);
        return out;
    }
    void script(const std::string& op, const std::string& out, int status) {
        // The prepared output and exit status stay in force for later runs of the same operation
        // until they are written again.
        qvtest::writeFile(dir.file("trundix." + op + ".out"), out);
        qvtest::writeFile(dir.file("trundix." + op + ".status"), std::to_string(status) + "\n");
    }

    // One 258 from `peer` (a schedd machine over TCP, else root on the
    // Unix-domain socket), run as the listener runs it on a thread of its
    // own; the reply's strings, or false when no reply came.
    struct Request {
        // finish() has to be called once for each started request: destroying a std::thread that
        // has not been joined ends the process.
        std::thread server;
        qvsim::Connection client;
        std::vector<std::string> reply;
        bool answered = false;
    };
    void send258(Request& r, int from, int mode, const std::vector<std::string>& hosts, const std::string& peer = "",
                 int version = 233, int port = 700) {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        r.client.adopt(fds[1]);
        qvsim::XdrWriter w;
        // The body is the kind of requester, the mode, the number of hosts and then their names.
        // The kind also goes into the route word.
        w.putInt(from).putInt(mode).putInt((int32_t)hosts.size());
        for (const auto& h : hosts) w.putString(h);
        ASSERT_TRUE(r.client.sendTransaction(qvsim::routeWord(from, 12, ChangePowerModeCmd), w.bytes(), version));
        // Names and numbers are captured by value because this function returns while the thread
        // is still at work. The small request already waits in the socket's buffer, so the thread
        // finds it whole.
        r.server = std::thread([this, fd = fds[0], peer, port] {
            ConnectionStream* cs = new ConnectionStream(new FileDesc(fd), peer.empty() ? CONN_UNIX : CONN_TCP);
            Machine* m = nullptr;
            if (peer.empty()) {
                m = daemon->identifyPeer(*cs, nullptr, 0);
            } else {
                m = Machine::find_machine(peer.c_str(), 1);
                // The port decides whether a machine may give commands. The default 700 lies below
                // 1024, where a process needs privilege to bind; 40000 is an ordinary port and is
                // refused for an administrator's command.
                cs->peer_port = port;
            }
            cs->peer = m;
            // The route header has to be taken off the stream before the driver runs, because the
            // command's own decoding begins with the body behind it.
            cs->decode();
            EXPECT_TRUE(cs->routeHeader());
            CommandDriver<ChangePowerModeCmdInboundTransaction>::run(*cs, m, nullptr);
            // The stream still points to the machine as its peer, so it is deleted before the
            // machine's reference is given back.
            delete cs;
            if (m) m->rel_ref("test");
        });
    }
    void finish(Request& r) {
        std::string body;
        // The reply is read before the thread is joined. It begins with a count m, followed by m
        // strings; m = 0 is a reply too, which is why answered is kept apart from an empty list.
        r.answered = r.client.readRecord(body, 120000);
        if (r.answered) {
            qvsim::XdrReader rd(body);
            int32_t m = 0;
            EXPECT_TRUE(rd.getInt(m));
            for (int i = 0; i < m; ++i) {
                std::string t;
                EXPECT_TRUE(rd.getString(t));
                r.reply.push_back(t);
            }
        }
        r.server.join();
    }
    std::vector<std::string> request(int from, int mode, const std::vector<std::string>& hosts,
                                     const std::string& peer = "", int port = 700) {
        // Sends and waits in one go, so it suits requests that end without the clock moving. A
        // wake that waits for its nodes would block here, as nobody would advance the clock; such
        // tests call send258 and finish themselves.
        Request r;
        send258(r, from, mode, hosts, peer, 233, port);
        finish(r);
        EXPECT_TRUE(r.answered);
        return r.reply;
    }
    // A 257 for `host` from machine `from`.
    void report257(const std::string& host, const std::string& from, int port = 40000) {
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        qvsim::Connection c(fds[1]);
        qvsim::XdrWriter w;
        w.putString(host);
        ASSERT_TRUE(c.sendTransaction(qvsim::routeWord(4, 12, SendPowerModeCmd), w.bytes()));
        ConnectionStream* cs = new ConnectionStream(new FileDesc(fds[0]), CONN_TCP);
        Machine* m = Machine::find_machine(from.c_str(), 1);
        cs->peer = m;
        // The default is an ordinary port, which is enough when a node reports itself. A region
        // manager that relays for another node needs a reserved one.
        cs->peer_port = port;
        cs->decode();
        ASSERT_TRUE(cs->routeHeader());
        // Handled on the calling thread, so the report's effect on states and reports can be
        // checked as soon as this returns.
        CommandDriver<SendPowerModeCmdInboundTransaction>::run(*cs, m, nullptr);
        delete cs;
        m->rel_ref("test");
    }
    void runningStepOn(const std::string& host) {
        qvsim::SimJob j;
        j.submit_host = "h";
        // The job is h.1 each time, so this can be used once per daemon: a second job with that id
        // would be refused and the check on addJob would fail.
        j.number = 1;
        j.schedd = "sched";
        qvsim::SimStep s;
        s.state = STATE_RUNNING;
        s.nodes.push_back({host});
        j.steps.push_back(s);
        Job* job = qvsim::ScheddSim::makeJob(j);
        ASSERT_EQ(0, daemon->addJob(job));
        job->rel_ref("test");
    }
    // Advances the clock by the wake wait's polls until `done` holds.
    void pollUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 40 && !done(); ++i) {
            clock.waitForSleepers(1, 1);
            clock.advance(kWakePollSeconds);
        }
    }

    qvtest::TempDir dir;
    TestClock clock{2000000000};
    PowerDaemon* daemon = nullptr;
};

TEST_F(PowerTest, CommandLinesAndTheCommandsTimeLimit) {
    // The last argument is the command's time limit in seconds, short here so that the kill
    // further down comes quickly.
    PowerControl pc(*daemon, string(dir.file("trundix").c_str()), 1);
    const std::string t = dir.file("trundix");
    // The option comes from the configured suspend action and not from the operation: "reset" adds
    // -r and "shutdown" adds -o, to a wake as well. "standby" and an empty action add nothing. The
    // hosts travel as one word joined by commas.
    const struct {
        const char* action;
        int op;
        std::vector<std::string> line;
    } lines[] = {
        {"reset", POWER_SUSPEND, {t, "alpha,beta", "suspend", "-w", "120", "-r"}},
        {"shutdown", POWER_WAKE, {t, "alpha,beta", "wake", "-w", "120", "-o"}},
        {"standby", POWER_SUSPEND, {t, "alpha,beta", "suspend", "-w", "120"}},
        {"", POWER_WAKE, {t, "alpha,beta", "wake", "-w", "120"}},
    };
    for (const auto& l : lines) {
        daemon->settings.power_suspend_action = l.action;
        SimpleVector<string> line(0, 5);
        pc.composeCmdStr(l.op, string("alpha,beta"), line);
        EXPECT_EQ(l.line, words(line)) << l.action;
    }
    SimpleVector<string> state(0, 5);
    pc.stateCmdStr(string("alpha"), state);
    EXPECT_EQ((std::vector<std::string>{t, "alpha", "state", "-w", "120"}), words(state));

    // Held past its limit: killed, a failure of the whole (and the -v check
    // ends with support off).
    qvtest::writeFile(dir.file("trundix.hold"), "");
    string out;
    EXPECT_EQ(-1, pc.ForkProcRunCmd(state, out));
    EXPECT_NE(std::string::npos, std::string(out.c_str()).find("was killed after 1 seconds"));
    // The hold file delays the -v run too, so the check runs into the same limit and reports the
    // command as unusable. Below, the same answer comes from a version text of 2.7.0 and from a
    // command that does not exist.
    EXPECT_EQ(0, pc.check_trundix());
    ::unlink(dir.file("trundix.hold").c_str());
    EXPECT_EQ(1, pc.check_trundix());
    qvtest::writeFile(dir.file("trundix.version"), "trundix 2.7.0\n");
    EXPECT_EQ(0, pc.check_trundix());
    PowerControl absent(*daemon, string(dir.file("none").c_str()));
    EXPECT_EQ(0, absent.check_trundix());
}

TEST_F(PowerTest, AStateQueryIsRecordedAndReported) {
    script("state", "alpha: on\nbeta: suspend\ngamma: booting\n", 0);
    PowerControl pc(*daemon, daemon->powerCommand());
    SimpleVector<string> line(0, 5);
    pc.stateCmdStr(string("alpha,beta,gamma"), line);
    PowerResults results;
    ASSERT_EQ(0, pc.GetPowerState(line, results));
    // Cleared so that the 1 seen below can be credited to SetPowerStates and not to the start of
    // the daemon.
    daemon->_need_update = 0;
    pc.SetPowerStates(results);
    EXPECT_EQ(PowerWorking, state("alpha"));
    EXPECT_EQ(PowerManualS3, state("beta"));
    EXPECT_EQ("Idle", std::string(machine("beta")->get_startd_state().c_str()));
    EXPECT_EQ(PowerError, state("gamma"));
    EXPECT_EQ(1, (int)daemon->_need_update);
    // One report covers the whole query. "on" became 1, "suspend" became 4, and "booting", which
    // is neither, became the error state 32.
    EXPECT_EQ((std::vector<Report>{{{"alpha", "beta", "gamma"}, {1, 4, 32}}}), daemon->taken());

    // Writing the state a machine has keeps its previous state.
    QvMachine* g = machine("gamma");
    // Storing an equal state must not push it into the history. Otherwise a repeated write would
    // make the previous state equal to the current one and the real predecessor would be lost.
    int before = g->get_prev_power_state();
    g->set_power_state(PowerError);
    EXPECT_EQ(before, g->get_prev_power_state());
}

TEST_F(PowerTest, AnAdministratorsSuspend) {
    for (const char* n : {"alpha", "beta"}) setState(n, PowerWorking);
    runningStepOn("beta");
    // Kind 8 is the administrator's command. Its reply holds one text per host in the order of the
    // request, empty where there is nothing to complain about. beta is refused for its running job
    // without stopping alpha, and so is missing from the command line below.
    EXPECT_EQ((std::vector<std::string>{"", "has running jobs"}), request(8, POWER_SUSPEND, {"alpha", "beta"}));
    EXPECT_EQ(1u, runs().size());
    EXPECT_NE(std::string::npos, runs()[0].find("args=alpha suspend -w 120"));
    EXPECT_EQ(PowerManualS3, state("alpha"));
    EXPECT_EQ(PowerWorking, state("beta"));
    // A suspend is reported twice: 8 while it is under way and 4 when it is done. beta was turned
    // down before any change and appears in neither report.
    EXPECT_EQ((std::vector<Report>{{{"alpha"}, {8}}, {{"alpha"}, {4}}}), daemon->taken());

    // A host the table does not have: an empty text.
    setState("alpha", PowerWorking);
    // delta gets the same empty text as alpha, so an empty text alone does not tell a suspended
    // host from an unknown one.
    EXPECT_EQ((std::vector<std::string>{"", ""}), request(8, POWER_SUSPEND, {"alpha", "delta"}));
    EXPECT_EQ(PowerManualS3, state("alpha"));
}

TEST_F(PowerTest, TheOutcomeOfAFailedSuspend) {
    const struct {
        const char* output;
        int status;
        std::vector<std::string> reply;
        Report outcome;
    } cases[] = {
        // Host lines: the host with an error ends 32, the other suspended.
        {"alpha: Error: unreachable\nbeta: on\n", 1, {"Error: unreachable", ""}, {{"alpha", "beta"}, {32, 4}}},
        // A failure of the whole: both back, the output their text.
        {"connection refused\n", 1, {"connection refused\n", "connection refused\n"}, {{"alpha", "beta"}, {1, 1}}},
        {"trundix: cannot connect\n",
         1,
         {"trundix: cannot connect\n", "trundix: cannot connect\n"},
         {{"alpha", "beta"}, {1, 1}}},
        // A host the command was not asked about is ignored.
        {"alpha: on\ngamma: Error: what\n", 1, {"", ""}, {{"alpha", "beta"}, {4, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        for (const char* n : {"alpha", "beta", "gamma"}) setState(n, PowerWorking);
        // The table shares one daemon, so the reports of the previous row are dropped and all
        // states set back to working. Afterwards entry 0 is the report of both hosts on their way
        // down and entry 1 is the outcome compared here.
        daemon->reports.clear();
        script("suspend", c.output, c.status);
        EXPECT_EQ(c.reply, request(8, POWER_SUSPEND, {"alpha", "beta"}));
        ASSERT_EQ(2u, daemon->taken().size());
        EXPECT_EQ(c.outcome, daemon->taken()[1]);
        EXPECT_EQ(c.outcome.second[0], state("alpha"));
        EXPECT_EQ(c.outcome.second[1], state("beta"));
        EXPECT_EQ(PowerWorking, state("gamma"));
    }
}

TEST_F(PowerTest, RequestsOutsideTheirKindChangeNothing) {
    for (const char* n : {"alpha", "beta"}) setState(n, PowerWorking);
    // A command from an ordinary port of a machine, a command asking as a
    // schedd, an unknown kind; and suspend support off.
    EXPECT_EQ(
        (std::vector<std::string>{"Not allowed to change the power mode.", "Not allowed to change the power mode."}),
        request(8, POWER_SUSPEND, {"alpha", "beta"}, "sched", 40000));
    // Kind 2 is a schedd's request, but this one comes over the Unix-domain socket and not from a
    // schedd machine. Its reply has another form: the names of the hosts that were not served,
    // here both of them.
    EXPECT_EQ((std::vector<std::string>{"alpha", "beta"}), request(2, POWER_SUSPEND, {"alpha", "beta"}));
    // A kind that is not known is still answered, with a count of 0. An unknown mode under a known
    // kind, on the next line, gets a text per host.
    EXPECT_EQ((std::vector<std::string>{}), request(5, POWER_SUSPEND, {"alpha", "beta"}));
    EXPECT_EQ((std::vector<std::string>{"Not allowed to change the power mode."}), request(8, 5, {"alpha"}));
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(daemon->taken().empty());
    EXPECT_EQ(PowerWorking, state("alpha"));

    daemon->setS3Support(false);
    EXPECT_EQ((std::vector<std::string>{"S3 function is disabled.", "S3 function is disabled."}),
              request(8, POWER_SUSPEND, {"alpha", "beta"}));
    daemon->setS3Support(true);

    // A peer at 229 gets no reply, at 230 its reply.
    Request old;
    send258(old, 8, POWER_SUSPEND, {"alpha"}, "", 229);
    finish(old);
    EXPECT_FALSE(old.answered);
    // The request at 229 is not carried out either: alpha is still working, so the request at 230
    // starts from the same state and differs in its version alone.
    EXPECT_EQ(PowerWorking, state("alpha"));
    Request now;
    send258(now, 8, POWER_SUSPEND, {"alpha"}, "", 230);
    finish(now);
    EXPECT_TRUE(now.answered);
    EXPECT_EQ(PowerManualS3, state("alpha"));
}

TEST_F(PowerTest, ASchedulersWake) {
    // alpha in standby, beta in error: the wake is abandoned, alpha back in 2.
    setState("alpha", PowerAutoS3);
    setState("beta", PowerError);
    // A schedd needs all of its nodes, so one in error stops the wake before the command runs.
    // alpha had been taken into the wake by then and must return to its former standby, with no
    // pending mark and no report left behind.
    EXPECT_EQ((std::vector<std::string>{"beta"}), request(2, POWER_WAKE, {"alpha", "beta"}, "sched"));
    EXPECT_TRUE(runs().empty());
    EXPECT_EQ(PowerAutoS3, state("alpha"));
    EXPECT_FALSE(PowerControl::pending("alpha"));
    EXPECT_TRUE(daemon->taken().empty());

    // Both working: nothing to do, m = 0.
    setState("alpha", PowerWorking);
    setState("beta", PowerWorking);
    // An empty list tells the schedd that no host is missing. It is the same reply as for a wake
    // that fully succeeded.
    EXPECT_EQ((std::vector<std::string>{}), request(2, POWER_WAKE, {"alpha", "beta"}, "sched"));
    EXPECT_TRUE(runs().empty());

    // alpha comes back (257), beta's line is an error: the reply lists beta,
    // alpha goes back on the check list after SUSPEND_WAIT of the clock.
    setenv("SUSPEND_WAIT", "3", 1);
    setState("alpha", PowerAutoS3);
    setState("beta", PowerAutoS3);
    script("wake", "beta: Error: no power\n", 1);
    Request r;
    send258(r, 2, POWER_WAKE, {"alpha", "beta"}, "sched");
    // Once the request sleeps in its wait, the command has ended and its output has been recorded,
    // so the states can be read without a race. beta is already in error from its host line; alpha
    // is still waking.
    ASSERT_TRUE(clock.waitForSleepers(1));  // the wake wait
    EXPECT_EQ(PowerStateS2W, state("alpha"));
    EXPECT_EQ(PowerError, state("beta"));
    report257("alpha", "alpha");
    EXPECT_EQ(PowerWorking, state("alpha"));
    EXPECT_EQ(PowerStateS2W, machine("alpha")->get_prev_power_state());
    // alpha's report changed its state, but the waiting request sees that at its next poll, so the
    // clock has to move by one poll interval.
    clock.advance(kWakePollSeconds);
    finish(r);
    EXPECT_EQ((std::vector<std::string>{"beta"}), r.reply);
    EXPECT_EQ(1u, runs().size());
    // SUSPEND_WAIT is 3, which makes 180 seconds. The advance is split into 179 and 1 to show that
    // alpha is listed at the end of the wait and not before.
    ASSERT_TRUE(clock.waitForSleepers(1));  // AddPowerChkList
    clock.advance(179);
    auto listed = [&] {
        // The list is filled by another thread, so it is read under the daemon's power lock.
        // locate gives a negative index for a name that is absent.
        WRITE_LOCK_HOLD(h, daemon->power_lock, "power_lock");
        return daemon->policy_chk_nodes.locate(string("alpha")) >= 0;
    };
    usleep(100000);
    EXPECT_FALSE(listed());
    clock.advance(1);
    for (int i = 0; i < 3000 && !listed(); ++i) usleep(10000);
    EXPECT_TRUE(listed());
    // Both hosts are first reported as waking. alpha's 1 comes from its own message during the
    // wait. beta's 32 comes last, although its failure was recorded before alpha spoke, because
    // the failures are reported when the request ends.
    EXPECT_EQ((std::vector<Report>{{{"alpha", "beta"}, {16, 16}}, {{"alpha"}, {1}}, {{"beta"}, {32}}}),
              daemon->taken());
}

TEST_F(PowerTest, ANodeThatNeverReportsIsAnErrorAfterTheWait) {
    setState("alpha", PowerManualS3);
    Request r;
    send258(r, 8, POWER_WAKE, {"alpha"});
    int polls = 0;
    for (; polls < 40; ++polls) {
        // When no sleeper turns up within the limit, the request has stopped waiting and the loop
        // ends. The bound of 40 lies well above the expected 24, so a wait that is too long shows
        // as a wrong count and not as a hang.
        if (!clock.waitForSleepers(1, 5)) break;
        clock.advance(kWakePollSeconds);
    }
    finish(r);
    EXPECT_EQ(kWakePolls - 1, polls);  // 25 polls, a wait after each but the last
    EXPECT_EQ((std::vector<std::string>{"Failed to resume."}), r.reply);
    EXPECT_EQ(PowerError, state("alpha"));
    EXPECT_EQ((std::vector<Report>{{{"alpha"}, {16}}, {{"alpha"}, {32}}}), daemon->taken());
}

TEST_F(PowerTest, AWaitForANodeTheTableDoesNotHaveLastsItsPolls) {
    PowerControl pc(*daemon, daemon->powerCommand());
    Vector<string> nodes(0, 5);
    nodes.insert(string("ghost"));
    Vector<string> left(0, 5);
    // The result is written on the waiter's thread and read after the join. The node list is
    // passed in as well and must come back unchanged.
    std::thread waiter([&] { left = pc.chk_wakeup_timeout(nodes); });
    int polls = 0;
    for (; polls < 40 && clock.waitForSleepers(1, 5); ++polls) clock.advance(kWakePollSeconds);
    waiter.join();
    EXPECT_EQ(kWakePolls - 1, polls);
    // A node without a table entry counts as not yet back at each poll, so the full wait is used
    // up, yet it is not among the nodes returned.
    EXPECT_EQ(0, left.size());
    EXPECT_EQ((std::vector<std::string>{"ghost"}), strs(nodes));
}

TEST_F(PowerTest, ANodeIsBackOnlyByItsOwnWord) {
    setState("alpha", PowerStateS2W);
    report257("alpha", "beta");  // another machine, no region manager of its region
    EXPECT_EQ(PowerStateS2W, state("alpha"));
    EXPECT_TRUE(daemon->taken().empty());
    report257("alpha", "alpha");
    EXPECT_EQ(PowerWorking, state("alpha"));
    EXPECT_EQ(PowerStateS2W, machine("alpha")->get_prev_power_state());
    EXPECT_EQ((std::vector<Report>{{{"alpha"}, {1}}}), daemon->taken());
    report257("alpha", "alpha");  // not waking: kept
    // The repeated report finds the node working and no longer waking, so it is dropped before
    // anything is queued. The previous state is left as it was, too.
    EXPECT_EQ(1u, daemon->taken().size());
}

TEST_F(PowerTest, LivenessKeepsTheRealClock) {
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(Machine::find_machine("alpha", 0));
    ASSERT_NE(nullptr, m);
    m->setFlagWord(QVM_STARTD_UP);
    // The stamp is real time while the test clock jumps an hour ahead. If the check of the
    // machines used the test clock, the stamp would look far older than the 300 allowed and the
    // startd would lose its flag. The start time below does follow the test clock.
    m->set_time_stamp((int)time(nullptr));
    clock.advance(3600);
    daemon->monitor_machines(300);
    EXPECT_EQ(QVM_STARTD_UP, m->getFlags() & QVM_STARTD_UP);
    EXPECT_EQ(daemon->resd_start_time + 3600, Clock::power().now());
}

TEST_F(PowerTest, ManagersAreExcludedAsMachinesNotAsTexts) {
    // The daemon from SetUp was built from other files. It is deleted and the loaded settings are
    // cleared so that the new one reads the lists written here.
    delete daemon;
    ConfigLoader::clear();
    qvtest::writeFile(dir.file("Quov_config"), "TOP = " + dir.path() +
                                                   "\n"
                                                   "ADMIN_FILE = $(TOP)/Quov_admin\nLOG = $(TOP)/nolog\n"
                                                   "SPOOL = $(TOP)/spool\nCOMM = $(TOP)/comm\nRAS_DIR = $(TOP)/ras\n"
                                                   "CENTRAL_MANAGER_LIST = alpha beta\n"
                                                   "RESOURCE_MGR_LIST = gamma.rack\n");
    std::string admin = "c1: type = cluster\nr1: type = region\n        region_mgr_list = delta\n"
                        "mg1: type = machine_group\n        region = r1\n";
    for (const char* m : {"alpha.rack", "beta.rack", "gamma.rack", "delta.rack", "omega.rack"})
        admin += std::string(m) + ": type = machine\n        machine_group = mg1\n";
    admin += "sched.rack: type = machine\n        machine_group = mg1\n        schedd_runs_here = true\n";
    qvtest::writeFile(dir.file("Quov_admin"), admin);
    daemon = new PowerDaemon();
    daemon->program = dir.file("trundix");
    daemon->init_params();
    daemon->setS3Support(true);
    const struct {
        const char* name;
        bool capable;
    } cases[] = {
        {"alpha.rack", false},  // the central manager, listed by its short name
        {"beta.rack", false},   // an alternate central manager
        {"gamma.rack", false},  // the resource manager
        {"delta.rack", false},  // its region's manager, listed by its short name
        {"sched.rack", false},  // runs a schedd
        {"omega.rack", true},
    };
    // The configuration names alpha, beta and delta without a domain while the machines are called
    // alpha.rack and so on. Comparing texts would miss them and let a manager be suspended, so the
    // names have to be resolved to machines first.
    for (const auto& c : cases) EXPECT_EQ(c.capable, daemon->S3Capable(string(c.name), nullptr)) << c.name;
    daemon->setS3Support(false);
    // With support off, even the node that passed above is not capable.
    EXPECT_FALSE(daemon->S3Capable(string("omega.rack"), nullptr));
}

TEST_F(PowerTest, ARegionManagerRelaysTheReportsOfItsRegionOnly) {
    delete daemon;
    ConfigLoader::clear();
    char self[256] = "";
    // One byte is held back so that the zeroed buffer still ends in a null when the host name is
    // cut off; gethostname need not add one in that case.
    gethostname(self, sizeof self - 1);
    std::string admin = "c1: type = cluster\n"
                        "r1: type = region\n        region_mgr_list = rga\n"
                        "r2: type = region\n        region_mgr_list = rgb\n"
                        "mg1: type = machine_group\n        region = r1\n"
                        "mg2: type = machine_group\n        region = r2\n";
    for (const std::string& m : {std::string(self), std::string("alpha"), std::string("rga"), std::string("beta")})
        admin += m + ": type = machine\n        machine_group = mg1\n";
    admin += "rgb: type = machine\n        machine_group = mg2\n";
    qvtest::writeFile(dir.file("Quov_admin"), admin);
    daemon = new PowerDaemon();
    daemon->program = dir.file("trundix");
    daemon->init_params();
    daemon->setS3Support(true);
    for (const char* r : {"r1", "r2"}) {
        QvRegion* region = daemon->cluster()->getRegion(r);
        ASSERT_NE(nullptr, region);
        // The active manager is set directly because no region manager runs here. The second
        // character of the region's name picks rga for r1 and rgb for r2.
        region->set_activeRegMgr(r[1] == '1' ? "rga" : "rgb");
        region->rel_ref("test");
    }
    const struct {
        const char* from;
        int port;
        bool taken;
    } cases[] = {
        {"rgb", 700, false},   // the active region manager of another region
        {"beta", 700, false},  // a machine of the region that manages nothing
        {"rga", 40000, false}, // its region's manager, from an ordinary port
        {"rga", 700, true},    // its region's manager's relay
    };
    for (const auto& c : cases) {
        // A report is accepted for a waking node, so each row puts alpha back into that state.
        // Otherwise a row after an accepted one would be turned down for the wrong reason.
        setState("alpha", PowerStateS2W);
        daemon->reports.clear();
        report257("alpha", c.from, c.port);
        EXPECT_EQ(c.taken ? PowerWorking : PowerStateS2W, state("alpha")) << c.from << " " << c.port;
        EXPECT_EQ(c.taken ? 1u : 0u, daemon->taken().size()) << c.from << " " << c.port;
    }
    setState("alpha", PowerStateS2W);
    report257("alpha", "alpha");  // the node's own report
    EXPECT_EQ(PowerWorking, state("alpha"));
}

TEST_F(PowerTest, PowerStatesGoToACentralManagerOf230OrAbove) {
    Machine* cm = Machine::find_or_add(string("cmhost"), 1);
    daemon->setCmMachine(cm);
    const struct {
        int cm_version;
        std::vector<std::string> hosts;
        std::vector<int> states;
        bool sent;
    } cases[] = {
        {233, {"alpha", "beta"}, {1, 4}, true},
        {230, {}, {}, true},  // an empty list: the record holds the single int 0
        {229, {"alpha"}, {32}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cm_version);
        // The version last known for the peer decides whether the transaction is sent: 230 still
        // gets it and 229 does not.
        cm->setLastKnownVersion(c.cm_version);
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        Vector<string> nodes(0, 5);
        Vector<int> states(0, 5);
        for (size_t k = 0; k < c.hosts.size(); ++k) {
            nodes.insert(string(c.hosts[k].c_str()));
            states.insert(c.states[k]);
        }
        auto* t = new ChgPowerStateRetCodeOutboundTransaction(nodes, states);
        t->destination(QV_XactCM);  // as the central manager's queue sets it
        t->get_ref("test");
        {
            // The stream is closed at the end of this block, before the other end reads. At 229
            // the reader then meets the end of the stream instead of waiting for a record that
            // does not come.
            QvStream out(new FileDesc(fds[0]), XDR_ENCODE, true);
            t->executeCommand(&out);
        }
        t->rel_ref("test");
        qvsim::Connection in(fds[1]);
        qvsim::Transaction got;
        ASSERT_EQ(c.sent, in.readTransaction(got, 5000));
        if (!c.sent) continue;
        // The low half of the route word, 0x0103, is 259, the number of this transaction.
        EXPECT_EQ(0xC3000103u, got.route);
        qvsim::PeerSim::PowerStates p;
        ASSERT_TRUE(qvsim::PeerSim::powerStates(got.body, p));
        EXPECT_EQ(c.hosts, p.hosts);
        EXPECT_EQ(c.states, p.states);
    }
    // The daemon lets go of the machine before the test gives back its reference.
    daemon->setCmMachine(nullptr);
    cm->rel_ref("test");
}

}  // namespace

TEST_F(PowerTest, TheFirstBuildPutsOnlyCapableNodesUnderPolicies) {
    delete daemon;
    ConfigLoader::clear();
    qvtest::writeFile(dir.file("Quov_config"), "TOP = " + dir.path() +
                                                   "\n"
                                                   "ADMIN_FILE = $(TOP)/Quov_admin\nLOG = $(TOP)/nolog\n"
                                                   "SPOOL = $(TOP)/spool\nCOMM = $(TOP)/comm\nRAS_DIR = $(TOP)/ras\n"
                                                   "CENTRAL_MANAGER_LIST = alpha\n"
                                                   "RESOURCE_MGR_LIST = gamma.rack\n");
    const struct {
        const char *name, *policy;
    } machines[] = {
        {"alpha.rack", "0 22 * * * 60"},  // the central manager by its short name
        {"gamma.rack", "all"},            // the resource manager
        {"delta.rack", "0 22 * * * 60"},  // its region's manager
        {"n1.rack", "0,30 22 * * * 60"},
        {"n2.rack", "30,0 22 * * * 60"},
        {"n3.rack", "0,15 22 * * * 60"},
        {"n4.rack", "all"},
        {"n5.rack", "off"},
    };
    std::string admin = "c1: type = cluster\nr1: type = region\n        region_mgr_list = delta\n"
                        "mg1: type = machine_group\n        region = r1\n";
    for (const auto& m : machines)
        admin += std::string(m.name) + ": type = machine\n        machine_group = mg1\n" +
                 "        power_management_policy = " + m.policy + "\n";
    admin += "sched.rack: type = machine\n        machine_group = mg1\n        schedd_runs_here = true\n"
             "        power_management_policy = 0 22 * * * 60\n";
    qvtest::writeFile(dir.file("Quov_admin"), admin);
    daemon = new PowerDaemon();
    daemon->program = dir.file("trundix");
    daemon->init_params();
    daemon->setS3Support(true);
    ASSERT_EQ(0, daemon->loopMachineGroups());

    PowerPolicyManagerList& list = daemon->power_policies;
    // Of the nine machines with a policy, three end up under managers. n1 and n2 list the same
    // minutes in a different order and share one manager; n3 has a different second minute and
    // gets its own. The managing and schedd machines are left out in spite of their schedules.
    ASSERT_EQ(2, list.count());
    PowerPolicyManager* shared = list.findMachinePMO("n1.rack");
    ASSERT_NE(nullptr, shared);
    EXPECT_EQ(shared, list.findMachinePMO("n2.rack"));
    EXPECT_EQ(2, shared->node_list.size());
    PowerPolicyManager* own = list.findMachinePMO("n3.rack");
    ASSERT_NE(nullptr, own);
    EXPECT_NE(shared, own);
    for (const char* n : {"alpha.rack", "gamma.rack", "delta.rack", "sched.rack", "n4.rack", "n5.rack"})
        EXPECT_EQ(nullptr, list.findMachinePMO(n)) << n;
    EXPECT_EQ(0, daemon->policy_all_nodes.locate(string("n4.rack")));
    // "all" has no timetable, so n4 goes onto a list of its own. gamma.rack also says "all", but
    // as the resource manager it is not capable, which keeps the size at 1. "off" puts n5 in
    // neither place.
    EXPECT_EQ(1, daemon->policy_all_nodes.size());
}

TEST_F(PowerTest, TheFirstTimersOfAScheduleAtStartUp) {
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    auto at = [](int day, int h, int mi) {
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        tm.tm_year = 2034 - 1900;
        tm.tm_mon = 0;
        tm.tm_mday = day;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_isdst = -1;
        return mktime(&tm);
    };
    typedef std::vector<std::pair<int, time_t>> Entries;  // phase, due
    // The window is 22:00 to 23:00 every day; each row starts on a day of its own.
    const struct {
        // The variable sets how many seconds an open window must still have to be worth a suspend,
        // 600 by default. At 22:46 there are 840 left: enough for 600, too few for 900. "7200" and
        // "x" also act at 22:46, so both fall back to 600, and "x" at 22:51 with 540 left confirms
        // it.
        const char* last_check;  // POWER_LAST_CHECK, null: unset
        int h, mi;
        bool acts;  // the open window is suspended at once and woken at its end
    } cases[] = {
        {nullptr, 12, 0, false},   // no window open: the start at 22:00 today
        {nullptr, 22, 40, true},   // 20 minutes left
        {nullptr, 22, 55, false},  // 5 minutes left
        {"0", 22, 46, true},       // 600 s
        {"7200", 22, 46, true},   {"x", 22, 46, true}, {"x", 22, 51, false}, {"900", 22, 46, false},  // 840 s left
        {"900", 22, 44, true},                                                                        // 960 s left
    };
    // Each row gets its own day, so a due time left from one row cannot pass for that of the next.
    int day = 1;
    for (const auto& c : cases) {
        delete daemon;
        ConfigLoader::clear();
        qvtest::writeFile(dir.file("Quov_admin"), "c1: type = cluster\nmg1: type = machine_group\n"
                                                  "n1: type = machine\n        machine_group = mg1\n"
                                                  "        power_management_policy = 0 22 * * * 60\n");
        if (c.last_check)
            setenv("POWER_LAST_CHECK", c.last_check, 1);
        else
            unsetenv("POWER_LAST_CHECK");
        // The clock and the variable are set before the daemon is built, so that its first
        // schedule is worked out from the row's time.
        clock.set(at(day, c.h, c.mi));
        daemon = new PowerDaemon();
        daemon->program = dir.file("trundix");
        daemon->init_params();
        daemon->setS3Support(true);
        daemon->policy_queue.update_interval(0);  // the entries stay put for the look
        ASSERT_EQ(0, daemon->loopMachineGroups());
        daemon->init_power_management();
        Entries got;
        daemon->policy_queue.scan(
            [](Context* e, void* out, void*) {
                auto* p = static_cast<PowerPolicyObject*>(e);
                static_cast<Entries*>(out)->push_back({p->power_management_phase, p->power_management_start_time});
                return 0;
            },
            &got, nullptr);
        Entries want;
        // The regular chain starts with the next opening. That is today when the window has yet to
        // open and tomorrow when it is already open, whether or not the open one is acted on.
        const bool open = c.h == 22;
        if (c.acts) {
            // At 22:40 this start is already past due, so a running queue would take it at once.
            // The matching end brings the nodes back at 23:00. The pair stands apart from the
            // regular START, which is queued in either case.
            want.push_back({POWER_POLICY_LAST_START, at(day, 22, 0)});
            want.push_back({POWER_POLICY_LAST_END, at(day, 23, 0)});
        }
        want.push_back({POWER_POLICY_START, at(open ? day + 1 : day, 22, 0)});
        EXPECT_EQ(want, got) << (c.last_check ? c.last_check : "unset") << " at " << c.h << ":" << c.mi;
        ++day;
    }
    unsetenv("POWER_LAST_CHECK");
}

// ---------------------------------------------------------------- policy passes

// Schedules in UTC on the test clock; machines (and a schedd machine) in one
// group, each with its policy text.
class PolicyTest : public PowerTest {
protected:
    typedef std::vector<std::pair<std::string, std::string>> Nodes;  // name, policy
    typedef std::vector<std::pair<int, time_t>> Entries;             // phase, due

    void SetUp() override {
        // The zone is set before the base fixture builds a daemon, so that schedules are worked
        // out in UTC and agree with at(), which converts with timegm.
        setenv("TZ", "UTC0", 1);
        tzset();
        PowerTest::SetUp();
    }
    void TearDown() override {
        // Passes run on threads of their own and use the daemon, so they have to end before the
        // base fixture deletes it.
        waitPasses();
        PowerTest::TearDown();
        unsetenv("POWERINIT");
    }
    static time_t at(int day, int h, int mi) {
        struct tm tm;
        memset(&tm, 0, sizeof tm);
        tm.tm_year = 2034 - 1900;
        tm.tm_mday = day;
        tm.tm_hour = h;
        tm.tm_min = mi;
        return timegm(&tm);
    }
    void writeAdmin(const Nodes& nodes) {
        std::string admin = "c1: type = cluster\nmg1: type = machine_group\n";
        for (const auto& n : nodes)
            admin += n.first +
                     ": type = machine\n        machine_group = mg1\n        power_management_policy = " + n.second +
                     "\n";
        admin += "sched: type = machine\n        machine_group = mg1\n        schedd_runs_here = true\n";
        qvtest::writeFile(dir.file("Quov_admin"), admin);
    }
    // A daemon at `now` with the first build of the policies done.
    void build(const Nodes& nodes, time_t now) {
        delete daemon;
        ConfigLoader::clear();
        clock.set(now);
        writeAdmin(nodes);
        daemon = new PowerDaemon();
        daemon->program = dir.file("trundix");
        daemon->init_params();
        daemon->setS3Support(true);
        ASSERT_EQ(0, daemon->loopMachineGroups());
        // The nodes start out as working so that a policy has something to suspend; a test that
        // needs another state sets it after this call.
        for (const auto& n : nodes) setState(n.first, PowerWorking);
    }
    // A reconfiguration to the new policies, its wake included.
    void rebuild(const Nodes& nodes) {
        writeAdmin(nodes);
        daemon->reconfig();
        // The reconfiguration may start a wake on another thread. Waiting for it here means that
        // the caller sees final states.
        waitPasses();
    }
    Entries entries() {
        Entries got;
        daemon->policy_queue.scan(
            [](Context* e, void* out, void*) {
                auto* p = static_cast<PowerPolicyObject*>(e);
                static_cast<Entries*>(out)->push_back({p->power_management_phase, p->power_management_start_time});
                return 0;
            },
            &got, nullptr);
        return got;
    }
    // Waits (real time, generously) for the queue to hold `want`, and with
    // settle for the passes started meanwhile to end.
    void waitEntries(const Entries& want) {
        // Real time, at most a minute. The loop ends early on a match, and the check behind it
        // prints the difference when there was none.
        for (int i = 0; i < 6000 && entries() != want; ++i) usleep(10000);
        EXPECT_EQ(want, entries());
    }
    void settle(const Entries& want) {
        // The queue is watched first and the passes second. In the other order the wait could end
        // before the timer had fired, with no pass running yet.
        waitEntries(want);
        waitPasses();
    }
    static void waitPasses() {
        Thread::synchronize();
        for (int i = 0; i < 12000 && powerPassesRunning() > 0; ++i) usleep(10000);
        ASSERT_EQ(0, powerPassesRunning());
    }
};

TEST_F(PolicyTest, AScheduleRunsItsWindowsOneAfterTheOther) {
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    // Start-up 20 minutes before the end of the window 22:00-23:00: the open
    // window is acted on (the LAST pair, which makes nothing after it).
    build({{"alpha", "0 22 * * * 60"}, {"beta", "0 22 * * * 60"}}, at(1, 22, 40));
    // The job has to be there before the timers start, because the open window is acted on at once
    // and beta must then be found busy.
    runningStepOn("beta");
    daemon->init_power_management();
    // LAST_START has run and left the queue without adding an entry; its end was queued together
    // with it. The regular START of the next evening is independent of that pair.
    settle({{POWER_POLICY_LAST_END, at(1, 23, 0)}, {POWER_POLICY_START, at(2, 22, 0)}});
    EXPECT_EQ(PowerAutoS3, state("alpha"));
    EXPECT_EQ(PowerWorking, state("beta"));
    EXPECT_EQ(1, log.count("[EA]: Can not change power state on beta: has running jobs"));

    // The window's end: alpha is woken and says so (257).
    clock.set(at(1, 23, 0));
    // settle() would not do here: the wake pass sleeps on the test clock until alpha reports, so
    // waiting for it to end before the clock moves would time out.
    waitEntries({{POWER_POLICY_START, at(2, 22, 0)}});
    ASSERT_TRUE(clock.waitForSleepers(1));  // the wake wait
    EXPECT_EQ(PowerStateS2W, state("alpha"));
    report257("alpha", "alpha");
    clock.advance(kWakePollSeconds);
    waitPasses();
    EXPECT_EQ(PowerWorking, state("alpha"));

    // The next window: START makes the END an hour later, the END the next START.
    clock.set(at(2, 22, 0));
    // START at 22:00 queues an END 60 minutes later, and that END queues the START of the
    // following day. One entry is therefore waiting at a time.
    settle({{POWER_POLICY_END, at(2, 23, 0)}});
    EXPECT_EQ(PowerAutoS3, state("alpha"));
    clock.set(at(2, 23, 0));
    waitEntries({{POWER_POLICY_START, at(3, 22, 0)}});
    // alpha never says it is back: an error after the wait's 25 polls.
    for (int i = 0; i < 200 && powerPassesRunning() > 0; ++i)
        if (clock.waitForSleepers(1, 5)) clock.advance(kWakePollSeconds);
    waitPasses();
    EXPECT_EQ(PowerError, state("alpha"));

    // Two evenings of four reports each: 8 on the way down, 2 in standby by policy, 16 on the way
    // up, and then 1 when alpha reports or 32 when it does not. beta stays out of all of them
    // because of its running job.
    EXPECT_EQ((std::vector<Report>{{{"alpha"}, {8}},
                                   {{"alpha"}, {2}},
                                   {{"alpha"}, {16}},
                                   {{"alpha"}, {1}},
                                   {{"alpha"}, {8}},
                                   {{"alpha"}, {2}},
                                   {{"alpha"}, {16}},
                                   {{"alpha"}, {32}}}),
              daemon->taken());
    std::vector<std::string> ops;
    // The part of each log line before args= is cut off so that the bare arguments can be
    // compared.
    for (const auto& l : runs()) ops.push_back(l.substr(l.find("args=")));
    EXPECT_EQ((std::vector<std::string>{"args=alpha suspend -w 120", "args=alpha wake -w 120",
                                        "args=alpha suspend -w 120", "args=alpha wake -w 120"}),
              ops);
}

TEST_F(PolicyTest, AReconfigurationMovesNodesAndWakesThoseLeavingSuspendControl) {
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    const std::string a = "0 22 * * * 60", b = "30 23 * * * 30";
    build({{"alpha", a}, {"beta", a}, {"gamma", "all"}}, at(1, 12, 0));
    daemon->init_power_management();
    // Timers belong to a schedule and not to a node: alpha and beta together have one entry, and
    // gamma with "all" has none.
    EXPECT_EQ((Entries{{POWER_POLICY_START, at(1, 22, 0)}}), entries());
    PowerPolicyManager* ma = daemon->power_policies.findMachinePMO("alpha");
    ASSERT_NE(nullptr, ma);
    setState("beta", PowerStateW2S);
    setState("gamma", PowerAutoS3);

    // alpha to a new schedule B, beta (going to standby) and gamma (in
    // standby) to "off": only gamma is woken.
    rebuild({{"alpha", b}, {"beta", "off"}, {"gamma", "off"}});
    PowerPolicyManager* mb = daemon->power_policies.findMachinePMO("alpha");
    ASSERT_NE(nullptr, mb);
    EXPECT_NE(ma, mb);
    EXPECT_EQ(POWER_BY_RECONFIG | POWER_CRT_TIMER, mb->power_flag);
    // The old manager stays in place without nodes, and its queued START stays as well. That entry
    // finds nothing to do when it comes due.
    EXPECT_EQ(0, ma->nodes().size());
    EXPECT_EQ((Entries{{POWER_POLICY_START, at(1, 22, 0)}, {POWER_POLICY_START, at(1, 23, 30)}}), entries());
    EXPECT_EQ(PowerWorking, state("alpha"));
    EXPECT_EQ(PowerStateW2S, state("beta"));
    // The wake of a reconfiguration does not wait for the node's own report, so gamma goes to the
    // unknown state, sent as 128, and not to working.
    EXPECT_EQ(PowerUnknown, state("gamma"));
    ASSERT_EQ(1u, runs().size());
    EXPECT_NE(std::string::npos, runs()[0].find("args=gamma wake -w 120"));
    EXPECT_EQ((std::vector<Report>{{{"gamma"}, {128}}}), daemon->taken());
    EXPECT_EQ(0, daemon->policy_all_nodes.size());

    // A's window opens without nodes: its chain ends.
    clock.set(at(1, 22, 0));
    // Without nodes the START queues no END, so schedule A has nothing left in the queue and has
    // to be started afresh when a node returns to it.
    settle({{POWER_POLICY_START, at(1, 23, 30)}});
    EXPECT_EQ(1, log.count("No machine need to change power state."));
    EXPECT_EQ(1u, runs().size());

    // beta back on A: the chain starts again at A's next window.
    rebuild({{"alpha", b}, {"beta", a}, {"gamma", "off"}});
    EXPECT_EQ(ma, daemon->power_policies.findMachinePMO("beta"));
    // It is 22:00 on day 1, so the next opening of A is on day 2. The same manager is taken up
    // again and the entries stand in the order of their due times, with B's 23:30 first.
    EXPECT_EQ((Entries{{POWER_POLICY_START, at(1, 23, 30)}, {POWER_POLICY_START, at(2, 22, 0)}}), entries());
}

TEST_F(PolicyTest, TheReconfigurationWakesOutcome) {
    const struct {
        const char* out;
        int status;
        std::vector<int> states;  // alpha, delta afterwards, as reported
    } cases[] = {
        {"", 0, {PowerUnknown, PowerUnknown}},
        {"delta: Error: unreachable\n", 1, {PowerUnknown, PowerError}},
        {"connection refused\n", 1, {PowerAutoS3, PowerManualS3}},  // failed as a whole: the states before
    };
    for (const auto& c : cases) {
        build({{"alpha", "all"}, {"delta", "0 22 * * * 60"}}, at(1, 12, 0));
        // The two nodes begin in different standby states, so the failed row shows that each one
        // gets back its own former state and not a common one.
        setState("alpha", PowerAutoS3);
        setState("delta", PowerManualS3);
        script("wake", c.out, c.status);
        rebuild({{"alpha", "off"}, {"delta", "off"}});
        EXPECT_EQ(c.states, (std::vector<int>{state("alpha"), state("delta")})) << c.out;
        EXPECT_FALSE(PowerControl::pending("alpha"));
        EXPECT_FALSE(PowerControl::pending("delta"));
        // One 259 for both (in the order of the group's members).
        const std::vector<Report> sent = daemon->taken();
        ASSERT_EQ(1u, sent.size()) << c.out;
        std::map<std::string, int> reported;
        // The report is turned into a map because its order follows the group's members, which the
        // test does not fix.
        for (size_t i = 0; i < sent[0].first.size(); ++i) reported[sent[0].first[i]] = sent[0].second.at(i);
        EXPECT_EQ((std::map<std::string, int>{{"alpha", c.states[0]}, {"delta", c.states[1]}}), reported) << c.out;
    }
}

TEST_F(PolicyTest, ThePolicyCheckRunsOneAtATimeOnItsOwnThread) {
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    // At 12:00: eps's window has 60 minutes left, zeta's 9.
    build({{"alpha", "all"},
           {"beta", "all"},
           {"gamma", "off"},
           {"delta", "all"},
           {"eps", "0 12 * * * 60"},
           {"zeta", "0 12 * * * 9"},
           {"eta", "all"}},
          at(1, 12, 0));
    setState("delta", PowerWorking, "Down");
    auto listed = [&] {
        WRITE_LOCK_HOLD(h, daemon->power_lock, "power_lock");
        return strs(daemon->policy_chk_nodes);
    };
    // A check whose command is held: the next one is skipped, and a node
    // added meanwhile stays for the check after.
    qvtest::writeFile(dir.file("trundix.hold"), "");
    daemon->addNodePolicyChkList("alpha");
    daemon->check_power_policy();
    // Waiting for the command's log line makes sure that the first check is inside its held
    // command. Otherwise the second check might start too early or too late to overlap with it.
    for (int i = 0; i < 6000 && runs().empty(); ++i) usleep(10000);
    ASSERT_EQ(1u, runs().size());
    for (const char* n : {"beta", "gamma", "delta", "eps", "zeta"}) daemon->addNodePolicyChkList(n);
    daemon->check_power_policy();
    EXPECT_EQ(1, log.count("the previous check still runs; this one is skipped"));
    ::unlink(dir.file("trundix.hold").c_str());
    waitPasses();
    // The first check worked on the nodes listed when it began, alpha alone. The skipped check
    // consumed nothing, so the five nodes added meanwhile are still there in their order.
    EXPECT_EQ((std::vector<std::string>{"beta", "gamma", "delta", "eps", "zeta"}), listed());
    EXPECT_EQ(PowerAutoS3, state("alpha"));

    // beta and eps are suspended; gamma ("off") and zeta (less than 10
    // minutes left) are out of the window; delta's startd is down.
    daemon->check_power_policy();
    waitPasses();
    // Nodes that could not be suspended leave the list too; they are not kept for another try at
    // the next check.
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ((std::vector<int>{PowerAutoS3, PowerWorking, PowerWorking, PowerAutoS3, PowerWorking}),
              (std::vector<int>{state("beta"), state("gamma"), state("delta"), state("eps"), state("zeta")}));
    EXPECT_EQ(1, log.count("node gamma is out of the time range."));
    EXPECT_EQ(1, log.count("node zeta is out of the time range."));
    EXPECT_EQ(1, log.count("node delta can not be suspended due to Quov_startd is down."));

    // A job's end: its idle nodes are suspended on a thread of their own.
    qvsim::SimJob j;
    j.submit_host = "h";
    j.number = 2;
    j.schedd = "sched";
    qvsim::SimStep done;
    done.state = STATE_COMPLETED;
    done.nodes.push_back({"eta"});
    j.steps.push_back(done);
    Job* job = qvsim::ScheddSim::makeJob(j);
    // The id is copied before the test gives up its reference, because deleteJob needs it
    // afterwards.
    string id = job->id();
    ASSERT_EQ(0, daemon->addJob(job));
    job->rel_ref("test");
    daemon->deleteJob(id);
    waitPasses();
    EXPECT_EQ(PowerAutoS3, state("eta"));
    // Three passes with two reports each, 8 on the way down and 2 when done. beta and eps were
    // handled in one pass and share their reports; gamma, delta and zeta were sorted out before
    // any change.
    EXPECT_EQ((std::vector<Report>{{{"alpha"}, {8}},
                                   {{"alpha"}, {2}},
                                   {{"beta", "eps"}, {8, 8}},
                                   {{"beta", "eps"}, {2, 2}},
                                   {{"eta"}, {8}},
                                   {{"eta"}, {2}}}),
              daemon->taken());
}

TEST_F(PolicyTest, TheStartUpQueryItsDelayAndAFailureThatSwitchesSupportOff) {
    // POWERINIT counts minutes, so "2" delays the start by 120 seconds. An unset or negative value
    // means no delay.
    const struct {
        const char* powerinit;
        int delay;
    } delays[] = {{nullptr, 0}, {"-3", 0}, {"2", 120}};
    for (const auto& d : delays) {
        build({{"alpha", "0 22 * * * 60"}, {"beta", "all"}}, at(1, 12, 0));
        script("state", "alpha: on\nbeta: suspend\n", 0);
        if (d.powerinit)
            setenv("POWERINIT", d.powerinit, 1);
        else
            unsetenv("POWERINIT");
        // powerInit may sleep on the test clock, so it runs on a thread while this one moves the
        // clock. The timers stay out of the queue until the delay is over.
        std::thread init([&] { daemon->powerInit(); });
        if (d.delay > 0) {
            ASSERT_TRUE(clock.waitForSleepers(1));
            clock.advance(d.delay - 1);
            usleep(100000);
            EXPECT_EQ(0, daemon->policy_queue.count()) << d.delay;
            clock.advance(1);
        }
        init.join();
        // The clock still shows the start time plus the expected delay and init has returned, so
        // it was not waiting for further time.
        EXPECT_EQ(at(1, 12, 0) + d.delay, clock.now());
        EXPECT_EQ((Entries{{POWER_POLICY_START, at(1, 22, 0)}}), entries());
        EXPECT_EQ(PowerManualS3, state("beta"));
        EXPECT_TRUE(daemon->s3Support());
    }

    // A failing query: support off, the timers still start, no window runs a command.
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    unsetenv("POWERINIT");
    build({{"alpha", "0 22 * * * 60"}}, at(1, 12, 0));
    script("state", "cannot connect\n", 1);
    ::unlink(dir.file("trundix.log").c_str());
    // Called directly, as there is no delay and nothing to advance. The log was removed just
    // before so that the runs counted below are those of this daemon.
    daemon->powerInit();
    EXPECT_FALSE(daemon->s3Support());
    EXPECT_EQ(1, log.count("Energy: Failed to get power states from compute nodes due to cannot connect"));
    EXPECT_EQ(1, log.count("Energy: Disable S3 function on this cluster."));
    clock.set(at(1, 22, 0));
    // With support off the chain of timers goes on: START still queues its END, but the pass
    // leaves the nodes alone, so alpha stays working.
    settle({{POWER_POLICY_END, at(1, 23, 0)}});
    EXPECT_EQ(1u, runs().size());  // the query alone
    EXPECT_EQ(PowerWorking, state("alpha"));
}

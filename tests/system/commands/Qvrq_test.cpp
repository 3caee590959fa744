// qvrq run as a program against the resource manager daemon, fed by a
// stand-in schedd: options and their messages, the listings, the summaries
// and the workload statistics from stand-in startds.
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../../unit/commands/StatusStandIn.h"
#include "../resmgr/ResMgrTestSupport.h"
#include "AdapterReq.h"
#include "MachineUsage.h"
#include "NetworkUsage.h"
#include "QvMachine.h"
#include "ResourceReq.h"
#include "ScheddSim.h"
#include "Step.h"
#include "StepVars.h"
#include "Task.h"
#include "TaskInstance.h"
#include "TestSupport.h"
#include "ZrcStartdSim.h"

namespace {

// What one run of qvrq left behind. The -1 stands until a run has filled in its exit status.
struct Result {
    int rc = -1;
    std::string out;
};

// Runs the built qvrq with `args` and QUOV_CONFIG=`master` in the UTC time
// zone; standard output and standard error go to one file.
Result runQvrq(const qvtest::TempDir& dir, const std::string& master, const std::vector<std::string>& args) {
    // The caller's own settings are removed before the test's are added, so a NLSPATH or TZ from
    // the developer's shell can't change message texts or dates. With TZ=UTC a queue date of
    // kQueued prints as 1/1 00:00 on any host.
    std::vector<std::string> env = qvtest::environmentWithout({"QUOV_CONFIG", "NLSPATH", "TZ"});
    env.push_back("QUOV_CONFIG=" + master);
    env.push_back("TZ=UTC");
    // Each run writes to its own file. Threads of one test share the process id, so the random
    // number is what tells their files apart when several qvrq programs run at once.
    qvtest::ProgramRun run =
        qvtest::runProgram(QV_BUILD_DIR "/commands/qvrq", args, env,
                           dir.file("qvrq.out." + std::to_string(::getpid()) + "." + std::to_string(rand())));
    return Result{run.rc, run.out};
}

// This is a plain pointer, so a case that joins a string literal to it has to wrap it in
// std::string first; two C strings can't be added.
const char* const USAGE =
    "Usage: qvrq [ -? ] [ -H ] [ -v ] [ -W ] [ -l ] [ -m ] [ -w ] [ -j joblist | joblist ] [ -u userlist ] [ -h "
    "hostlist ] [ -f category_list ] [ -r category_list ] [ -S <total | user | group | class> ]\n";

// The order of the arguments matters: `a` is the option that qvrq read last and `b` the earlier
// one it clashes with. For `-l -f %jn` the expected text is conflictText("-f", "-l"), and for `-f
// %jn -l` it is the other way round.
std::string conflictText(const std::string& a, const std::string& b) {
    return "qvrq: 2512-038 The " + a + " option and the " + b + " option are not compatible.\n" + USAGE;
}

const char* const kSchedd = "127.0.0.40";
const time_t kQueued = 1767225600;  // 2026-01-01 00:00:00 UTC

// The daemon with a schedd machine and three startd machines; `extra`
// adds configuration keywords.
class QvrqTest : public ::testing::Test {
protected:
    // Brings the daemon up in a fixed order: open the master's port, write the configuration,
    // start the daemon, take its connection, then wait for its log to report that it is up. Tests
    // add jobs and run queries after this returns.
    void start(const std::string& extra = "") {
        address = rmtest::hostAddress();
        if (address.compare(0, 4, "127.") != 0)
            GTEST_SKIP() << "this host's name resolves to " << address << ", not to a loopback address";
        // The port is opened before the daemon starts, so that the daemon's connection to its
        // master finds a listener. The accept below allows 20 seconds for it.
        ASSERT_TRUE(master.listenTcp(address, rm.master_port));
        writeConfig(extra);
        rm.start();
        qvsim::Connection c;
        ASSERT_TRUE(master.accept(c, nullptr, 20000)) << rm.log();
        ASSERT_TRUE(rm.waitFor("Send QVR_RESOURCE_MGR_UP_EVENT to all registered processes."));
    }
    // Also called without start() by tests that need a readable configuration but no running
    // daemon. `extra` goes into the main configuration file, while the machines are written to the
    // administration file.
    void writeConfig(const std::string& extra = "") {
        rm.writeConfig({}, extra);
        std::string admin = "testcluster: type = cluster\nmg1: type = machine_group\n" + rmtest::hostName() +
                            ": type = machine\n        machine_group = mg1\n";
        admin += std::string(kSchedd) + ": type = machine\n        machine_group = mg1\n        schedd_runs_here = true\n";
        for (const char* m : {"127.0.0.41", "127.0.0.42", "127.0.0.43"})
            admin += std::string(m) + ": type = machine\n        machine_group = mg1\n";
        qvtest::writeFile(rm.dir.file("Quov_admin"), admin);
    }
    std::string master_cfg() const { return rm.dir.file("Quov.cfg"); }
    Result qvrq(const std::vector<std::string>& args) { return runQvrq(rm.dir, master_cfg(), args); }

    qvsim::ScheddSim schedd() { return qvsim::ScheddSim("127.0.0.1", rm.rm_port, kSchedd); }

    // Makes a step whose name is its number, so step 1 of job 3 is h.3.1. The machines go into a
    // single node entry. With two or more of them mode is set to 1, and the listings then call the
    // step General Parallel; with none the step has no node at all.
    static qvsim::SimStep step(int number, int state, int flags = 0, std::vector<std::string> machines = {}) {
        qvsim::SimStep s;
        s.number = number;
        s.name = std::to_string(number);
        s.state = state;
        s.flags = flags;
        if (!machines.empty()) s.nodes.push_back(machines);
        if (machines.size() > 1) s.mode = 1;
        return s;
    }
    // The submit host is always "h", which gives ids such as h.5 for job 5. Optional fields like
    // the name are left for the caller to set before the job is added; a job without a name is
    // listed under its id.
    static qvsim::SimJob job(int number, const std::string& owner, time_t queued, std::vector<qvsim::SimStep> steps) {
        qvsim::SimJob j;
        j.submit_host = "h";
        j.number = number;
        j.owner = owner;
        j.schedd = kSchedd;
        j.queue_date = queued;
        j.steps = steps;
        return j;
    }
    // Sends the jobs one by one and waits for the daemon to log each before sending the next. The
    // registry therefore fills in the order of the vector, and a query made afterwards doesn't
    // race with a job still on its way.
    void addAll(const std::vector<qvsim::SimJob>& jobs) {
        qvsim::ScheddSim s = schedd();
        for (const qvsim::SimJob& j : jobs) {
            ASSERT_EQ(0, s.addJob(j)) << s.lastError();
            ASSERT_TRUE(rm.waitFor("Job " + j.id() + " added to jobpath"));
        }
    }

    rmtest::ResMgrDaemon rm;
    // A member and not a local of start(), so the master's port stays open while the test body
    // runs.
    qvsim::Listener master;
    std::string address;
};

// ---------------------------------------------------------------- options

struct OptionCase {
    std::vector<std::string> args;
    int rc;
    std::string output;
};

// Checks the exit status and the whole output for each command line. The outcome can depend on the
// order of the options: `-w -u alice` is a conflict with status 1, while `-u alice -w` passes the
// option checks and ends with status 0 because consumable resources aren't enforced.
TEST_F(QvrqTest, OptionTable) {
    writeConfig();  // nothing listens: every case ends before a query
    std::string too_many;
    std::vector<std::string> many{"-f"};
    // Alternates two valid categories, giving 20 times %jn and 20 times %o after the single -f.
    for (int i = 0; i < 40; ++i) many.push_back(i % 2 ? "%o" : "%jn");
    const std::string dup = "qvrq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n";
    const std::string e271 = "qvrq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n";
    // Not every message is followed by the usage text, and a missing or unknown summary type after
    // -S exits with 0. The table holds the exact combination for each case, so a new case has to
    // state all three parts.
    const std::vector<OptionCase> cases = {
        {{"-l", "-f", "%jn"}, 1, conflictText("-f", "-l")},
        {{"-f", "%jn", "-l"}, 1, conflictText("-l", "-f")},
        {{"-r", "%jn", "-m"}, 1, conflictText("-m", "-r")},
        {{"-m", "-w"}, 1, conflictText("-w", "-m")},
        {{"-w", "-u", "alice"}, 1, conflictText("-u", "-w")},
        {{"-S", "user", "-j", "h.12"}, 1, conflictText("-j", "-S")},
        {{"-S", "total", "-W"}, 1, conflictText("-W", "-S")},
        {{"-j", "h.1", "-u", "alice"}, 1,
         "qvrq: 2512-261 The -u option can not be used when a job list has already been specified.\n" +
             std::string(USAGE)},
        {{"-u", "alice", "-j", "h.1"}, 1,
         "qvrq: 2512-274 A job list can not be specified when a user list has also been specified.\n"},
        {{"h.1", "-j", "h.2"}, 1, "qvrq: 2512-273 A job list can be specified only once.\n" + std::string(USAGE)},
        {{"-S"}, 0,
         "qvrq: 2512-417 No valid job summary type was specified. A valid job summary type is required with the -S "
         "option.\n"},
        {{"-S", "jobs"}, 0,
         "qvrq: 2512-417 No valid job summary type was specified. A valid job summary type is required with the -S "
         "option.\n"},
        {{"-h", "node1", "-u", "alice", "-m"}, 1, "qvrq: 2512-176 Internal errors detected. Exiting.\n"},
        {{"-j", "h.1.0", "-h", "node1"}, 1,
         "qvrq: The -h option is compatible with a job list only when the -w option is also specified.\n" +
             std::string(USAGE)},
        {{"-w", "-h", "node1"}, 1,
         "qvrq: 2512-278 A step id must be specified when the -w and -h options are specified.\n" + std::string(USAGE)},
        {{"-w", "-h", "node1", "node2", "-j", "h.1.0"}, 1,
         "qvrq: 2512-279 The -w option only supports a single hostname.\n" + std::string(USAGE)},
        {{"-w", "-h", "node1", "-j", "h.12"}, 1,
         "qvrq: 2512-278 A step id must be specified when the -w and -h options are specified.\n" + std::string(USAGE)},
        {{"-w", "-h", "node1", "-j", "h.1.0", "h.1.1"}, 1,
         "qvrq: 2512-280 The combination of -w and -h only supports a single step id.\n" + std::string(USAGE)},
        {{"-h"}, 1,
         "qvrq: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n" + std::string(USAGE)},
        {{"-u"}, 1,
         "qvrq: 2512-251 No userlist was specified. A userlist is required with the -u option.\n" + std::string(USAGE)},
        {{"-f", "%jn", "%jn"}, 1, dup + e271},
        {{"-f", "jn"}, 1, e271},
        {{"-r", "%xx"}, 1, "qvrq: 2512-296 An invalid category associated with -f or -r option has been specified.\n" + e271},
        {{"-u", "alice", "-w"}, 0, "qvrq: Consumable resources are not being enforced for this cluster.\n"},
        {{"-?"}, 0, USAGE},
        {{"-X"}, 1, USAGE},
        {{"-c"}, 1, USAGE},
        {{"-R"}, 1, USAGE},
        {{std::string("h\xc3\xa9")}, 1,
         "qvrq: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
         "Exiting.\n"},
    };
    for (const OptionCase& c : cases) {
        std::string shown;
        // The arguments are joined only to label a failure, since the table entries carry no names
        // of their own.
        for (const std::string& a : c.args) shown += a + " ";
        Result r = qvrq(c.args);
        EXPECT_EQ(c.rc, r.rc) << shown;
        EXPECT_EQ(c.output, r.out) << shown;
    }
    // More categories than the list holds: refused, never stored past it.
    Result r = qvrq(many);
    EXPECT_EQ(1, r.rc);
    // The first %jn and the first %o are accepted and the other 38 of the 40 are duplicates, each
    // reported on its own. The closing parameter error is then looked for separately.
    EXPECT_EQ(38, rmtest::countOf(r.out, dup));
    EXPECT_NE(std::string::npos, r.out.rfind(e271));
}

TEST_F(QvrqTest, AResourceManagerThatIsDownIsNamedAndAnEmptyRegistryHasNoStatus) {
    writeConfig();
    // This has to run before start(): the configuration already names a port for the resource
    // manager, but nothing listens there, so the connection is refused.
    Result down = qvrq({});
    EXPECT_EQ(1, down.rc);
    // The message, then where the daemon was looked for and what failed.
    EXPECT_EQ("qvrq: 2512-301 An error occurred while receiving data from the Quov_resource_mgr daemon on host " +
                  rmtest::hostName() + ".\n" + rmtest::hostName() + ":" + std::to_string(rm.rm_port) +
                  ": Connection refused.\n",
              down.out);
    start();
    // An empty registry is not an error. A plain listing, a long one, a user filter and a summary
    // all exit with 0 and print the same single line. The outer vector type is spelled out so that
    // the empty braces count as a run without arguments.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"-l"}, {"-u", "nobody"}, {"-S", "total"}}) {
        Result r = qvrq(args);
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ("qvrq: There is currently no job status to report.\n", r.out);
    }
}

// ---------------------------------------------------------------- listings

TEST_F(QvrqTest, StandardListingOrdersByStateThenQueueDateWithStatusTexts) {
    start();
    // The second argument of step() is the state and the third the flags. States 0, 1, 3, 6, 8, 10
    // and 17 are listed as I, P, R, RP, C, RM and H. On a step in state 0 the flags change the
    // text: 0x8 gives S, 0x10 gives H, and both together, 0x18, give HS.
    addAll({
        job(1, "alice", kQueued + 300, {step(0, 0), step(1, 3, 0, {"127.0.0.41"})}),
        job(2, "bob", kQueued + 100, {step(0, 0, 0x10), step(1, 0, 0x18), step(2, 17)}),
        job(3, "carol", kQueued, {step(0, 0, 0x8), step(1, 8), step(2, 10), step(3, 6)}),
        job(4, "averyveryverylongowner", kQueued + 60, {step(0, 0)}),
    });
    Result r = qvrq({});
    EXPECT_EQ(0, r.rc);
    // Steps held by a flag sort among the idle ones, because they share state 0; h.2.2, with state
    // 17, comes after that whole group. Inside the group the full queue time decides: h.4.0 was
    // queued at 60 seconds and h.2.0 at 100, so h.4.0 comes first although both print 00:01.
    const std::string expected =
        "Id                       Owner      Submitted   ST Class        Running On \n"
        "------------------------ ---------- ----------- -- ------------ -----------\n"
        "h.1.1@127.0.0.40         alice       1/1  00:05 R  small        127.0.0.41 \n"
        "h.3.0@127.0.0.40         carol       1/1  00:00 S  small                   \n"
        "h.4.0@127.0.0.40         averyveryv  1/1  00:01 I  small                   \n"
        "h.2.0@127.0.0.40         bob         1/1  00:01 H  small                   \n"
        "h.2.1@127.0.0.40         bob         1/1  00:01 HS small                   \n"
        "h.1.0@127.0.0.40         alice       1/1  00:05 I  small                   \n"
        "h.2.2@127.0.0.40         bob         1/1  00:01 H  small                   \n"
        "h.3.3@127.0.0.40         carol       1/1  00:00 RP small                   \n"
        "h.3.2@127.0.0.40         carol       1/1  00:00 RM small                   \n"
        "h.3.1@127.0.0.40         carol       1/1  00:00 C  small                   \n"
        "\n"
        "7 job step(s) in queue, 2 waiting, 0 pending, 1 running, 4 held, 0 preempted\n";
    // The totals leave out the RP, RM and C steps, so 10 lines give 7 in queue: h.4.0 and h.1.0
    // waiting, h.1.1 running, and h.3.0, h.2.0, h.2.1 and h.2.2 held.
    EXPECT_EQ(expected, r.out);

    // With -W the owner is printed whole and the column widens to it.
    Result w = qvrq({"-W", "-u", "averyveryverylongowner"});
    EXPECT_EQ(0, w.rc);
    EXPECT_NE(std::string::npos, w.out.find("averyveryverylongowner  1/1  00:01 I"));
    // With a user or job filter the last line says "in query"; without one it says "in queue".
    // Tests that look for this line have to use the matching word.
    EXPECT_NE(std::string::npos, w.out.find("1 job step(s) in query, 1 waiting"));

    // A state change shows at once.
    qvsim::ScheddSim s = schedd();
    ASSERT_EQ(0, s.changeState("h.1.0", 1));
    // The query must wait for this log line. Without it qvrq could be answered before the daemon
    // had taken in the new state, and would still show I.
    ASSERT_TRUE(rm.waitFor("QV: Step h.1.0: state change"));
    Result after = qvrq({"-j", "h.1.0"});
    EXPECT_NE(std::string::npos, after.out.find("h.1.0@127.0.0.40         alice       1/1  00:05 P "));
    EXPECT_NE(std::string::npos, after.out.find("1 job step(s) in query, 0 waiting, 1 pending"));
}

// Two jobs are given values that the output forms treat differently, then printed as columns with
// -f, as fields separated by `!` with -r, and as counts with -S.
TEST_F(QvrqTest, UserFormatsAndSummaries) {
    start();
    qvsim::SimJob a = job(1, "alice", kQueued, {step(0, 3, 0, {"127.0.0.41"}), step(1, 0)});
    a.name = "alpha";
    // Too wide for its column: -f shortens it to 1.235e+11, while -r prints all twelve digits.
    a.steps[0].image_size = 123456789012LL;
    // This step is still idle, so its completion code must not be shown. Both outputs leave the
    // field blank in spite of the 7.
    a.steps[1].completion_code = 7;
    qvsim::SimJob b = job(2, "bob", kQueued + 60, {step(0, 17), step(1, 17), step(2, 8)});
    // The CC column has three places, so -f prints 999 for this code, while -r prints 1234.
    b.steps[2].completion_code = 1234;
    b.steps[2].completion_date = kQueued + 3600;
    b.steps[0].job_class = "large";
    addAll({a, b});

    Result f = qvrq({"-f", "%jn", "%st", "%o", "%h", "%cc", "%nw"});
    EXPECT_EQ(0, f.rc);
    EXPECT_EQ("Job Name             ST Owner       Running On               CC  NW  \n"
              "-------------------- -- ----------- ------------------------ --- ----\n"
              "alpha                R  alice       127.0.0.41                       \n"
              "alpha                I  alice                                        \n"
              "h.2                  H  bob                                          \n"
              "h.2                  H  bob                                          \n"
              "h.2                  C  bob                                  999     \n"
              "\n"
              "4 job step(s) in queue, 1 waiting, 0 pending, 1 running, 2 held, 0 preempted\n",
              f.out);

    Result r = qvrq({"-r", "%id", "%cc", "%is", "%jt", "%dc"});
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("h.1.0@127.0.0.40!!123456789012!Serial!\n"
              "h.1.1@127.0.0.40!!1!Serial!\n"
              "h.2.0@127.0.0.40!!1!Serial!\n"
              "h.2.1@127.0.0.40!!1!Serial!\n"
              "h.2.2@127.0.0.40!1234!1!Serial!01/01/2026 01:00\n",
              r.out);
    Result fis = qvrq({"-f", "%is", "-j", "h.1.0"});
    EXPECT_NE(std::string::npos, fis.out.find("1.235e+11"));

    // The completed step h.2.2 isn't counted, so bob has 2 steps although his job has 3. Both of
    // them are held by state 17.
    Result su = qvrq({"-S", "user"});
    EXPECT_EQ(0, su.rc);
    EXPECT_EQ("alice: 2 job steps in queue, 1 waiting, 0 pending, 1 running, 0 held, 0 preempted.\n"
              "bob: 2 job steps in queue, 0 waiting, 0 pending, 0 running, 2 held, 0 preempted.\n"
              "Total: 4 job steps in queue, 1 waiting, 0 pending, 1 running, 2 held, 0 preempted.\n",
              su.out);
    // The capitals are deliberate: the summary type is accepted although the usage text gives it
    // in lower case. Only h.2.0 is in class large, which leaves h.1.0, h.1.1 and h.2.1 for small.
    Result sc = qvrq({"-S", "CLASS"});
    // Summaries come in the order their first step is met (step-id order).
    EXPECT_EQ("small: 3 job steps in queue, 1 waiting, 0 pending, 1 running, 1 held, 0 preempted.\n"
              "large: 1 job steps in queue, 0 waiting, 0 pending, 0 running, 1 held, 0 preempted.\n"
              "Total: 4 job steps in queue, 1 waiting, 0 pending, 1 running, 2 held, 0 preempted.\n",
              sc.out);
    Result st = qvrq({"-S", "total"});
    EXPECT_EQ("Total: 4 job steps in queue, 1 waiting, 0 pending, 1 running, 2 held, 0 preempted.\n", st.out);
}

// One thread keeps sending state changes while six others run qvrq three times each. The number of
// steps never changes, so an answer with a count other than 100 means that a query saw the
// registry half updated.
TEST_F(QvrqTest, QueriesInParallelWithStateChangesSeeEveryStepOnce) {
    start();
    std::vector<qvsim::SimJob> jobs;
    // 50 jobs with two steps each make the 100 steps that the checks below expect.
    for (int i = 0; i < 50; ++i) jobs.push_back(job(100 + i, i % 2 ? "alice" : "bob", kQueued + i, {step(0, 0), step(1, 1)}));
    addAll(jobs);
    std::atomic<bool> stop(false);
    std::thread changer([&] {
        qvsim::ScheddSim s = schedd();
        for (int i = 0; !stop; i = (i + 1) % 50) {
            // Only the .0 steps are touched, and they are set to idle or pending. Both count as in
            // queue, so the expected total holds whichever changes a query happens to see.
            s.changeState("h." + std::to_string(100 + i) + ".0", i % 3 ? 1 : 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::thread> runs;
    // The query threads only count their failures here, and the main thread checks the sum once
    // they have ended.
    std::atomic<int> bad(0);
    for (int t = 0; t < 6; ++t)
        runs.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                Result r = qvrq(t % 2 ? std::vector<std::string>{"-S", "total"} : std::vector<std::string>{});
                const std::string want = t % 2 ? "Total: 100 job steps in queue" : "100 job step(s) in queue";
                if (r.rc != 0 || r.out.find(want) == std::string::npos) ++bad;
                // The schedd's address appears once in each step's line and not in the closing
                // totals, so the number of matches is the number of steps listed.
                if (t % 2 == 0 && rmtest::countOf(r.out, "@127.0.0.40") != 100) ++bad;
            }
        });
    // The queries are joined before the changer is told to stop, so that changes keep coming until
    // the last query is done. The changer must be joined too, as it uses locals of this test by
    // reference.
    for (std::thread& t : runs) t.join();
    stop = true;
    changer.join();
    EXPECT_EQ(0, bad.load());
}

TEST_F(QvrqTest, LongListingsOfASerialAndAParallelStepMatchTheirGoldenFiles) {
    start();
    qvsim::SimJob j = job(5, "alice", kQueued, {step(0, 3, 0, {"127.0.0.41"})});
    j.name = "serialjob";
    j.steps[0].iwd = "/home/alice";
    j.steps[0].output = "out.txt";
    j.steps[0].error = "err.txt";
    j.steps[0].comment = "a serial step";
    j.steps[0].account = "acct1";
    j.steps[0].dispatch_time = kQueued + 60;
    qvsim::SimJob p = job(6, "bob", kQueued + 120, {step(0, 3, 0, {"127.0.0.41", "127.0.0.42", "127.0.0.43"})});
    p.name = "paralleljob";
    p.steps[0].job_class = "parallel";
    addAll({j, p});
    const std::string dir = QV_SOURCE_DIR "/tests/system/commands/golden/";
    Result serial = qvrq({"-l", "-j", "h.5.0"});
    EXPECT_EQ(0, serial.rc);
    // The whole output is compared with the file, so a change to any label, space or line order in
    // the long listing needs the golden file changed with it.
    EXPECT_EQ(qvtest::readFile(dir + "qvrq_long_serial.txt"), serial.out);
    // The job is given without -j and without a step number, which selects the steps of h.6 just
    // as a job list would.
    Result parallel = qvrq({"-l", "h.6"});
    EXPECT_EQ(0, parallel.rc);
    EXPECT_EQ(qvtest::readFile(dir + "qvrq_long_parallel.txt"), parallel.out);
    // The medium listing leaves the node sections out.
    Result medium = qvrq({"-m", "-j", "h.6"});
    EXPECT_EQ(0, medium.rc);
    EXPECT_EQ(std::string::npos, medium.out.find("Node actual"));
    EXPECT_NE(std::string::npos, medium.out.find("          Step Type: General Parallel\n"));
}

// Every field of a step, its variables, nodes, tasks and requirements set to
// a value other than a new object's: the long listing shows each one.
void fillEveryField(Step& s, bool parallel) {
    s.stepType(1);
    s.sharing(3);
    s.tracker("/usr/bin/trk");
    s.trackerArgs("-v");
    s.dependency("(step1 == 0)");
    s.taskGeometry(parallel ? "{(0,1) (2)}" : "");
    s.preemptable(1);
    s.preemptWaitList().insert("h.9.0");
    s.preemptWaitList().insert("h.9.1");
    s.rset(RSET_USER_DEFINED, "myrset");
    Vector<int> mcm;
    mcm.insert(0);
    mcm.insert(4);
    mcm.insert(6);
    s.mcmAffinity(mcm);
    s.pcoreReq(PCORE_CORE, 2);
    s.cpusPerCore(2);
    s.parallelThreads(4);
    s.ckptJobId("4711");
    s.fanOut(3);
    s.trace(1);
    s.topologyRequire("island");
    s.islandCounts().insert(2);
    s.islandCounts().insert(3);
    s.energyFlags(STEP_ENERGY_ON);
    s.energyTag("tag7");
    s.powerCpuFreq(2400000);
    s.powerPerMachine(150.0);
    s.estimatedTime(3725);
    s.perfDegradation(5);
    s.energySavingPct(10);
    // Added to the flags the step already has, so that those set from the SimStep are kept.
    s.flags(s.flags() | STEP_FLAG_BULKXFER);
    StepVars& v = s.stepVars();
    v.flags(STEPVARS_FLAG_RESTART | STEPVARS_FLAG_RESTART_FROM_CKPT | STEPVARS_FLAG_RESTART_ON_SAME_NODES |
            STEPVARS_FLAG_COSCHEDULE | STEPVARS_FLAG_HARLUNE_JOB | (parallel ? STEPVARS_FLAG_MPICHJOB : 0));
    v.largePage(2);
    v.smtRequired(1);
    v.checkpoint(5);
    v.ckptInterval(600);
    v.ckptDir("/ckpt/");
    v.ckptFile("step.ck");
    v.ckptExecuteDir("/ckpt/exe");
    v.dstgDependency("(dstg == 0)");
    v.startDate(1767232800);  // 2026-01-01 02:00:00 UTC
    v.notifyUser("carol");
    v.shell("/bin/zsh");
    v.notification(1);
    if (parallel) v.blocking(BOUND_VALUE, 8);
    // Gives each limit its own pair of values, the hard one first and then the soft one: limit 2
    // gets 7202 and 3602. Two limits swapped in the listing would then show. The special cases
    // below must come after the loop, or it would overwrite them.
    for (int l = 0; l < LIMIT_COUNT; ++l) v.limit(l, 7200 + l, 3600 + l);
    // The hard limit is 2 to the power 31, one more than a signed 32-bit integer can hold, so a
    // value cut to that size on its way to the listing would show.
    v.limit(LIMIT_DATA, 2147483648L, 1073741824L);
    v.limit(LIMIT_NPROC, 64, 128);  // a soft limit above the hard one counts as the hard one
    ResourceReq* sr = ResourceReq::make();
    sr->name("ConsumableCpus");
    sr->amount(8);
    s.addResourceReq(sr);
    AdapterReq* a = AdapterReq::make();
    a->name("sn_all");
    a->protocol("MPI");
    a->subsystem(1);
    a->sharing(1);
    a->commLevel(2);
    a->instances(2);
    a->rcxtBlocks(3);
    a->rcxtExtra(1);
    s.addAdapterReq(a);
    NetworkUsage* u = NetworkUsage::make();
    u->networkId(1234567890123LL);
    u->instances(2);
    u->protocols("MPI");
    u->us(1);
    u->windows(4);
    u->adapterMemory(65536);
    u->immediateSendBuffers(1);
    u->collectiveGroups(2);
    u->endPoints(3);
    s.addNetworkUsage(u);
    // The second network sets just an id and a protocol, so the listing also has to cope with a
    // record whose other fields were left as they were made.
    NetworkUsage* u2 = NetworkUsage::make();
    u2->networkId(7);
    u2->protocols("LAPI");
    s.addNetworkUsage(u2);
    Step::NodeCursor nc = nullptr;
    for (Node* n = s.getFirstNode(nc); n; n = s.getNextNode(nc)) {
        n->minInstances(1);
        // Matches the machines the two callers use: one for the serial step and three for the
        // parallel one.
        n->maxInstances(parallel ? 3 : 1);
        n->requirements("(Arch == \"x86_64\")");
        n->preferences("(Memory >= 4096)");
        ResourceReq* nr = ResourceReq::make();
        nr->name("ConsumableCpus");
        nr->amount(4);
        n->addResourceReq(nr);
        ResourceReq* nr2 = ResourceReq::make();
        nr2->name("ConsumableCpus");
        nr2->amount(4);
        n->addResourceReq(nr2);  // the same item again is listed once
        Node::MachineCursor mc = nullptr;
        int instance = 0;
        Task* master = nullptr;
        // A parallel step gets a master task in front of its worker task. The master has a single
        // instance with id 0 on the first machine, and the workers below are numbered from 1, so
        // the ids don't clash.
        if (parallel) {
            master = Task::make();
            master->name("master");
            master->parallelType(1);
            master->executable("/bin/poe");
            master->execArgs("-procs 3");
            TaskInstance* mi = TaskInstance::make();
            mi->id(0);
            mi->machineName("127.0.0.41");
            master->addTaskInstance(mi);
            n->addTask(master);
        }
        Task* t = Task::make();
        t->name("work");
        t->parallelType(parallel ? 2 : 0);
        t->executable("/home/alice/a.out");
        t->execArgs("-n 5");
        ResourceReq* tr = ResourceReq::make();
        tr->name("ConsumableMemory");
        tr->amount(2147483648LL);
        t->addResourceReq(tr);
        ResourceReq* tc = ResourceReq::make();
        tc->name("ConsumableCpus");
        tc->amount(2);
        t->addResourceReq(tc);
        for (QvMachine* m = n->getFirstMachine(mc); m; m = n->getNextMachine(mc)) {
            s.machineState(m->getName(), 3);
            MachineUsage* mu = MachineUsage::make();
            mu->machineName(m->getName());
            mu->virtualAddr("10.0.0.1");
            Vector<int> cpus;
            // Uses the count before it is raised for the instance id below, so the first machine
            // gets CPUs 0 and 1 with instance 1, the second 2 and 3 with instance 2, and the third
            // 4 and 5 with instance 3.
            cpus.insert(2 * instance);
            cpus.insert(2 * instance + 1);
            mu->addCpuUsage(cpus);
            n->addMachineUsage(mu);
            TaskInstance* ti = TaskInstance::make();
            ti->id(++instance);
            ti->state(3);
            // The instance carries a longer name than the machine usage record, which has the bare
            // machine name. The listing therefore meets both forms for one machine.
            ti->machineName((std::string(m->getName().c_str()) + ".cluster.org").c_str());
            ti->cpus(cpus);
            t->addTaskInstance(ti);
        }
        n->addTask(t);
    }
}

TEST_F(QvrqTest, LongListingsShowEveryFieldTheScheddSends) {
    start();
    qvsim::SimJob j = job(7, "alice", kQueued, {step(0, 3, 0, {"127.0.0.41"})});
    j.name = "fulljob";
    // The SimJob has no members for most of these fields, so the step object itself is handed to
    // fillEveryField through this hook. The lambda supplies the choice between serial and
    // parallel.
    j.steps[0].fill = [](Step& s) { fillEveryField(s, false); };
    qvsim::SimJob p = job(8, "bob", kQueued + 120, {step(0, 3, 0, {"127.0.0.41", "127.0.0.42", "127.0.0.43"})});
    p.name = "fullparallel";
    p.steps[0].fill = [](Step& s) { fillEveryField(s, true); };
    addAll({j, p});
    const std::string dir = QV_SOURCE_DIR "/tests/system/commands/golden/";
    Result serial = qvrq({"-l", "h.7"});
    EXPECT_EQ(0, serial.rc);
    EXPECT_EQ(qvtest::readFile(dir + "qvrq_long_full_serial.txt"), serial.out);
    Result parallel = qvrq({"-l", "h.8"});
    EXPECT_EQ(0, parallel.rc);
    EXPECT_EQ(qvtest::readFile(dir + "qvrq_long_full_parallel.txt"), parallel.out);
    // The medium listing builds no node records, yet the resource lines read
    // from the step object stay filled.
    Result medium = qvrq({"-m", "h.8"});
    EXPECT_EQ(0, medium.rc);
    // The node was given the same requirement twice, and this line shows both entries. In the line
    // checked next, the task's 2147483648 bytes appear as 2.000 gb.
    EXPECT_NE(std::string::npos, medium.out.find("     Node Resources: ConsumableCpus(4) ConsumableCpus(4)\n"));
    EXPECT_NE(std::string::npos,
              medium.out.find("          Resources: ConsumableMemory(2.000 gb) ConsumableCpus(2)\n"));
    EXPECT_EQ(std::string::npos, medium.out.find("Node actual"));
    EXPECT_EQ(std::string::npos, medium.out.find("Task Instance"));
    // The user formats read the same records: the hold date comes from the
    // step's variables and the status is the interactive running step's.
    Result f = qvrq({"-r", "%id", "%dh", "%st", "-j", "h.7.0"});
    EXPECT_EQ(0, f.rc);
    // The start date set by fillEveryField is two hours after kQueued, which prints as 02:00 in
    // UTC.
    EXPECT_EQ("h.7.0@127.0.0.40!01/01/2026 02:00!R\n", f.out);
}

TEST_F(QvrqTest, StatusTextsFollowThePreemptingStepAndTheCheckpointingMark) {
    start();
    // State 20 alone doesn't say who preempted the step; the long listing takes that from the name
    // set in the hook. No job h.3 is added here, so the name is printed without such a step being
    // registered.
    qvsim::SimJob pre = job(9, "alice", kQueued, {step(0, 20, 0, {"127.0.0.41"})});
    pre.steps[0].fill = [](Step& s) { s.preemptingStep("h.3.0"); };
    // The step stays in state 3, which would otherwise print as running. The mark takes
    // precedence, giving Checkpointing in the long listing and CK in the raw one.
    qvsim::SimJob ck = job(10, "alice", kQueued, {step(0, 3, 0, {"127.0.0.42"})});
    ck.steps[0].fill = [](Step& s) { s.checkpointing(1); };
    addAll({pre, ck});
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{"-l", "h.9"}, "             Status: Preempted (system-initiated-h.3.0)\n"},
        {{"-l", "h.10"}, "             Status: Checkpointing\n"},
        {{"-r", "%id", "%st", "-j", "h.10.0"}, "h.10.0@127.0.0.40!CK\n"},
    };
    for (const Case& c : cases) {
        Result r = qvrq(c.args);
        EXPECT_EQ(0, r.rc);
        EXPECT_NE(std::string::npos, r.out.find(c.want)) << r.out;
    }
}

// Runs startds on the first and third machine of a step and none on the second, so one query has
// to print figures, report a failure and then carry on with the next machine.
TEST_F(QvrqTest, WorkloadStatisticsAskEachStartdAndNameTheOneThatIsDown) {
    int port = qvtest::freePort();
    start("ENFORCE_CONSUMABLE_RESOURCES = true\nSTARTD_STREAM_PORT = " + std::to_string(port) + "\n");
    qvsim::ZrcStartdSim first, third;
    ASSERT_TRUE(first.start("127.0.0.41", port));
    ASSERT_TRUE(third.start("127.0.0.43", port));
    // The figures differ within and between the two startds, so a value printed under the wrong
    // resource or the wrong host can't pass.
    qvsim::ZrcFigures f1{11, 1100, 12, 1200, 13, 1300, 14};
    qvsim::ZrcFigures f3{31, 3100, 32, 3200, 33, 3300, 34};
    first.set("h.7.0", f1);
    third.set("h.7.0", f3);
    addAll({job(7, "alice", kQueued, {step(0, 3, 0, {"127.0.0.41", "127.0.0.42", "127.0.0.43"})}),
            job(8, "bob", kQueued, {step(0, 0)})});
    auto block = [](const char* host, const qvsim::ZrcFigures& f) {
        return std::string(host) + ":\n\tResource: CPU\n\t\tsnapshot: " + std::to_string(f.cpu_snapshot) +
               "\n\t\ttotal: " + std::to_string(f.cpu_total) + "\n\tResource: Real Memory\n\t\tsnapshot: " +
               std::to_string(f.real_snapshot) + "\n\t\thigh water: " + std::to_string(f.real_high_water) +
               "\n\tResource: Virtual Memory\n\t\tsnapshot: " + std::to_string(f.virtual_snapshot) +
               "\n\t\thigh water: " + std::to_string(f.virtual_high_water) +
               "\n\tResource: Large Page Memory\n\t\tsnapshot: " + std::to_string(f.large_page_snapshot) + "\n";
    };
    Result w = qvrq({"-w"});
    // One silent startd is enough to make the exit status 1, even though the other two answered.
    EXPECT_EQ(1, w.rc);
    // The startd that does not answer: the message, then its address, port
    // and the error.
    const std::string unanswered =
        "qvrq: 2512-301 An error occurred while receiving data from the Quov_startd daemon on host "
        "127.0.0.42.\n127.0.0.42:";
    size_t at = w.out.find(unanswered);
    ASSERT_NE(std::string::npos, at) << w.out;
    size_t end = w.out.find(".\n", at + unanswered.size());
    ASSERT_NE(std::string::npos, end) << w.out;
    // The port and error text are cut out of the output instead of being written down here. If the
    // output goes on with "5000: Connection refused." and a newline, the cause is that whole
    // piece, the final 2 covering the full stop and the newline. Put back into the expected text,
    // it still fixes where the message stands between the two blocks.
    const std::string cause = w.out.substr(at + unanswered.size(), end + 2 - at - unanswered.size());
    EXPECT_NE(std::string::npos, cause.find(": ")) << cause;
    EXPECT_EQ("=============== Job Step h.7.0 ===============\n" + block("127.0.0.41", f1) + unanswered + cause +
                  block("127.0.0.43", f3),
              w.out);

    Result one = qvrq({"-w", "-h", "127.0.0.43", "-j", "h.7.0"});
    EXPECT_EQ(0, one.rc);
    EXPECT_EQ("=============== Job Step h.7.0@127.0.0.43 ===============\n" + block("127.0.0.43", f3), one.out);

    // One startd asked by name that cannot be reached is named, and the
    // command ends with 1.
    Result down = qvrq({"-w", "-h", "127.0.0.42", "-j", "h.7.0"});
    EXPECT_EQ(1, down.rc);
    // The earlier cause can be used again because the address and port are the same. No heading is
    // printed when the only host asked doesn't answer.
    EXPECT_EQ(unanswered + cause, down.out);

    // h.8 is idle and has no machines, so there is no startd to ask. That counts as nothing to
    // report and exits with 0.
    Result none = qvrq({"-w", "-j", "h.8"});
    EXPECT_EQ(0, none.rc);
    EXPECT_EQ("qvrq: There is currently no job status to report.\n", none.out);
}

// ---------------------------------------------------------------- answers of the wrong kind

// A resource manager (the stand-in) that answers the job and job summary
// queries with a machine: qvrq ends as for an answer that cannot be decoded
// (an answer broken off before its ending integer), 2512-301 naming the
// resource manager's host, exit status 1.
TEST(QvrqAnswers, AMachineForAJobEndsAsAnAnswerThatCannotBeDecoded) {
    qvtest::TempDir dir;
    standin::ResourceManager rm;
    ASSERT_TRUE(rm.listening());
    std::vector<Element*> objects = {standin::machine("node01", "x86_64", "Linux2")};
    standin::Config cfg;
    cfg.port = rm.port();
    std::string master = cfg.write(dir);
    rm.start();
    const std::string unreadable =
        "qvrq: 2512-301 An error occurred while receiving data from the Quov_resource_mgr daemon on host localhost.\n";
    const std::vector<std::vector<std::string>> runs = {{}, {"-l"}, {"-S", "total"}, {"-S", "user"}};
    // The same four command lines run against both kinds of bad answer. The first message line and
    // the exit status must agree; just the reason after the port differs.
    for (bool broken : {true, false}) {
        standin::Answer a;
        a.objects = objects;
        a.close_without_answer = broken;
        // Both queries get the bad answer because the runs include listings as well as summaries.
        rm.answer(QueryJobsCmd, a);
        rm.answer(QueryJobQueueSummaryCmd, a);
        for (const std::vector<std::string>& args : runs) {
            SCOPED_TRACE((broken ? "broken off, args:" : "a machine, args:") +
                         (args.empty() ? std::string(" none") : " " + args[0]));
            Result r = runQvrq(dir, master, args);
            EXPECT_EQ(1, r.rc);
            // Then where the answer came from and what was wrong with it.
            EXPECT_EQ(unreadable + "localhost:" + std::to_string(rm.port()) +
                          (broken ? ": the answer could not be read.\n" : ": the answer held an object of type Machine.\n"),
                      r.out);
        }
    }
    rm.stop();
    standin::release(objects);
}

}  // namespace

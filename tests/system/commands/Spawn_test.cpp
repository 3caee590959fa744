// qvspawn as a test user on hostB, with the stand-in startd (qvsim_startd
// -t) on hostA: the task start and its relayed output, the sshd start, the
// failures of a task start, the command lines, and standard input.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ConfigText.h"
#include "NsHarness.h"
#include "TestSupport.h"

namespace {

// The steps registered in startd() belong to qvuser1, and the task output is checked against this
// user's uid; kOther only ever sends a request.
const qvtest::TestUser& kUser = qvtest::testUser(0);
const qvtest::TestUser& kOther = qvtest::testUser(1);
const int kStartdPort = 20721;  // in the test's own namespaces

using Lines = std::vector<std::string>;

// Each test gets its own cluster of three hosts and its own shared directory. SetUp starts no
// startd: a test that needs one calls startd() first, and UnreachableStartd depends on its
// absence.
class Spawn : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
        cluster = std::make_unique<qvtest::NsCluster>();
        cluster->bindConfiguration();
        qvtest::hostConfiguration().set("STARTD_STREAM_PORT", kStartdPort).write(cluster->file("Quov_config"));
        qvtest::ConfigText admin;
        admin.stanza("testcluster", "cluster").stanza("mg1", "machine_group");
        // hostZ is left out on purpose: the "no such machine" cases need a name that the
        // configuration does not know.
        for (const char* m : {"hostA", "hostB", "hostC"}) admin.stanza(m, "machine", {{"machine_group", "mg1"}});
        admin.write(cluster->file("Quov_admin"));
        dir = cluster->file("spawn");
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0777));
        // mkdir's mode is cut down by the umask, so the mode is set again; the test users must be
        // able to create files here, such as the slow pipe's output.
        ASSERT_EQ(0, ::chmod(dir.c_str(), 0777));
        // One binary under three names: the name it is called by selects the stdio flag, the sshd
        // start or the naming error.
        for (const char* name : {"qvspawn.stdio", "qvspawn.sshd", "qvspawn.foo"})
            ASSERT_EQ(0, ::symlink(QV_SPAWN_BIN, (dir + "/" + name).c_str()));
        // Inside the hosts the directory is /qvspawn, so what a process writes to
        // /qvspawn/startd.log the test reads as dir + "/startd.log".
        cluster->bind("/qvspawn", dir);
        cluster->bindUsers();
        cluster->addHosts({"hostA", "hostB", "hostC"});
    }
    // The stand-in startd on hostA: step 12.3 of qvuser1 has a task on
    // hostB, 12.4 only on hostC; 12.9, 12.8 and 12.7 are answered -9, -8
    // and -7.
    void startd() {
        // Each -j registers a step as owner@host, and each -a fixes the answer for one step. Port
        // 2222, given with -P, is what the successful sshd case must print.
        std::vector<std::string> argv{QV_SIM_STARTD_BIN,
                                      "-t",
                                      "-p",
                                      std::to_string(kStartdPort),
                                      "-l",
                                      "/qvspawn/startd.log",
                                      "-P",
                                      "2222",
                                      "-j",
                                      "12.3=qvuser1@hostB",
                                      "-j",
                                      "12.4=qvuser1@hostC",
                                      "-j",
                                      "12.9=qvuser1@hostB",
                                      "-a",
                                      "12.9=-9",
                                      "-j",
                                      "12.8=qvuser1@hostB",
                                      "-a",
                                      "12.8=-8",
                                      "-j",
                                      "12.7=qvuser1@hostB",
                                      "-a",
                                      "12.7=-7"};
        qvtest::NsProcess& p = cluster->host("hostA").start(argv);
        // Waits up to 3600 x 50 ms, or 180 seconds, for the port to be open, and stops early if
        // the process dies. Without the wait a first request could come before the listener.
        for (int i = 0; i < 3600 && log().find("listening on port") == std::string::npos && p.running(); ++i)
            usleep(50000);
        ASSERT_NE(std::string::npos, log().find("listening on port")) << p.errors();
    }
    std::string log() { return qvtest::readFile(dir + "/startd.log"); }
    // Returns the log lines that contain the text, in file order. The log grows through the whole
    // test, so counts include earlier runs; a file that cannot be opened gives an empty list.
    Lines logLines(const std::string& what) {
        Lines out;
        std::ifstream in(dir + "/startd.log");
        for (std::string l; std::getline(in, l);)
            if (l.find(what) != std::string::npos) out.push_back(l);
        return out;
    }
    // An empty step leaves the variable unset rather than set to an empty value, which is what the
    // "no step" case needs.
    static std::vector<std::string> stepEnv(const std::string& step) {
        return step.empty() ? std::vector<std::string>{} : std::vector<std::string>{"QUOV_STEP_ID=" + step};
    }
    qvtest::RunResult spawn(const std::string& program, const Lines& args, const std::string& step = "12.3",
                            const qvtest::TestUser& as = kUser) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        return cluster->host("hostB").run(as, argv, stepEnv(step), 180000);
    }
    std::unique_ptr<qvtest::NsCluster> cluster;
    std::string dir;
};

// The task gets the command text, the step and the flag of the program's
// name, runs as the step's owner whoever sends it, and its output comes back.
TEST_F(Spawn, TaskStartDeliversTheCommandAndItsOutput) {
    startd();
    // The options stand before the host word here, and none of them may show up in the command
    // text, which is just "date" and a space.
    qvtest::RunResult r = spawn(QV_SPAWN_BIN, {"-l", "u", "-n", "hostA", "date"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_FALSE(r.out.empty());
    // Compares the complete list, so this must stay the first request of the test: a second task
    // start would add a line.
    EXPECT_EQ(Lines{"task start from hostB for step 12.3, stdio 0: [date ] started as qvuser1"},
              logLines("task start"));

    // With flag 0 the task's standard error comes back in standard output, hence the "err" line;
    // under the .stdio name, flag 1, only the first echo does.
    struct Case {
        const char* program;
        std::string flag;
        std::string out;
    } cases[] = {
        {QV_SPAWN_BIN, "0", std::to_string(kUser.uid) + " 12.3\nerr\n"},
        {"/qvspawn/qvspawn.stdio", "1", std::to_string(kUser.uid) + " 12.3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        // Sent by kOther, yet the expected uid is kUser's. The words travel unexpanded, each
        // followed by a space, and the shell on the task's side expands $(id -u) and
        // $QUOV_STEP_ID.
        r = spawn(c.program, {"hostA", "echo", "$(id -u)", "$QUOV_STEP_ID;", "echo", "err", ">&2"}, "12.3", kOther);
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(c.out, r.out);
        EXPECT_EQ(1u, logLines("stdio " + c.flag + ": [echo $(id -u) $QUOV_STEP_ID; echo err >&2 ]").size()) << log();
    }
}

// 64 MiB through a pipe that is read slowly and written without blocking:
// every byte arrives, in order.
TEST_F(Spawn, RelayIsByteExactThroughASlowNonBlockingPipe) {
    startd();
    std::string big;
    big.reserve(64u << 20);
    // A fixed seed gives the same bytes on every run. The top byte of each state is taken because
    // the low bits of such a generator repeat after short periods; the unsigned overflow is well
    // defined.
    uint32_t x = 12345;
    while (big.size() < (64u << 20)) {
        x = x * 1103515245u + 12345u;
        big.push_back((char)(x >> 24));
    }
    qvtest::writeFile(dir + "/big", big);
    // The task reads this file as the step's owner, so its mode must not depend on the umask.
    ASSERT_EQ(0, ::chmod((dir + "/big").c_str(), 0644));
    // The slow pipe program wraps qvspawn and stores what it reads in /qvspawn/out. The test calls
    // run directly because spawn() has a smaller limit, 180000.
    qvtest::RunResult r = cluster->host("hostB").run(
        kUser, {QV_SLOWPIPE_BIN, "/qvspawn/out", QV_SPAWN_BIN, "hostA", "cat", "/qvspawn/big"}, stepEnv("12.3"),
        600000);
    EXPECT_EQ(0, r.status) << r.err;
    std::string got = qvtest::readFile(dir + "/out");
    EXPECT_EQ(big.size(), got.size());
    // A plain EXPECT_TRUE keeps a mismatch from printing two strings of 64 MiB; the size check
    // above tells a short relay from a corrupted one.
    EXPECT_TRUE(got == big);
}

TEST_F(Spawn, CommandLines) {
    startd();
    const std::string argError = "qvspawn: Error processing arguments.  Cannot continue!\n";
    const std::string longText(8200, 'a');
    // Errors found in the command line exit nonzero with a message on standard error. A failed
    // task start still exits 0 and prints its message, and the sshd name prints a bare number: the
    // port, or a negative code.
    struct Case {
        const char* what;
        std::string program;
        Lines args;
        std::string step;  // empty: QUOV_STEP_ID unset
        int status;
        std::string out;
        std::string err;  // a part of standard error
        bool sends;       // the startd hears of it
    } cases[] = {
        {"kill", QV_SPAWN_BIN, {"hostA", "kill", "-9", "123"}, "12.3", 0, "", "", false},
        {"naming",
         "/qvspawn/qvspawn.foo",
         {"hostA", "date"},
         "12.3",
         255,
         "",
         "qvspawn.foo: Binary is named incorrectly. It must be qvspawn or qvspawn.stdio.  Cannot continue!\n",
         false},
        {"no step",
         QV_SPAWN_BIN,
         {"hostA", "date"},
         "",
         255,
         "",
         "qvspawn: QUOV_STEP_ID is not set! Cannot continue!\n",
         false},
        {"bad option", QV_SPAWN_BIN, {"hostA", "-z", "date"}, "12.3", 255, "", argError, false},
        {"host alone",
         QV_SPAWN_BIN,
         {"hostA"},
         "12.3",
         1,
         "",
         "qvspawn: Not enough arguments specified.  Cannot continue!\n",
         false},
        {"no host word",
         QV_SPAWN_BIN,
         {"-n", "-q", "-x", "-l", "u", "hostA", "date"},
         "12.3",
         255,
         "",
         argError,
         false},
        {"text too long", QV_SPAWN_BIN, {"hostA", longText}, "12.3", 255, "", argError, false},
        {"no such machine",
         QV_SPAWN_BIN,
         {"hostZ", "date"},
         "12.3",
         0,
         "qvspawn: 2512-942 A communication error occurred while trying to connect to Quov_startd on hostZ.\n",
         "",
         false},
        {"terminated",
         QV_SPAWN_BIN,
         {"hostA", "date"},
         "12.9",
         0,
         "qvspawn: 2512-945 The step running on hostA has already terminated.\n",
         "",
         true},
        {"not found",
         QV_SPAWN_BIN,
         {"hostA", "date"},
         "12.8",
         0,
         "qvspawn: 2512-944 The step to start was not found on hostA.\n",
         "",
         true},
        {"all started",
         QV_SPAWN_BIN,
         {"hostA", "date"},
         "12.7",
         0,
         "qvspawn: 2512-943 All tasks have already started on hostA.\n",
         "",
         true},
        {"no task here",
         QV_SPAWN_BIN,
         {"hostA", "date"},
         "12.4",
         0,
         "qvspawn: 2512-944 The step to start was not found on hostA.\n",
         "",
         true},
        {"sshd", "/qvspawn/qvspawn.sshd", {"hostA", "extra", "words"}, "12.3", 0, "2222", "", true},
        {"sshd no host", "/qvspawn/qvspawn.sshd", {"-l", "u", "hostA"}, "12.3", 0, "-3", "", false},
        {"sshd no such machine", "/qvspawn/qvspawn.sshd", {"hostZ"}, "12.3", 0, "-2", "", false},
        {"sshd no task here", "/qvspawn/qvspawn.sshd", {"hostA"}, "12.4", 0, "-8", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log is shared by all cases, so each case is judged by how many lines it adds: one if
        // the startd hears of it, otherwise none.
        size_t before = logLines("from hostB").size();
        qvtest::RunResult r = spawn(c.program, c.args, c.step);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.out, r.out);
        // An empty c.err is found at position 0 in any text, so this line checks nothing for such
        // cases.
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
        // A failed task start reaches the launcher on standard error too.
        if (c.out.find("2512-") != std::string::npos) {
            EXPECT_NE(std::string::npos, r.err.find(c.out)) << r.err;
        }
        // Holds only for the "kill" case, which expects nothing on either stream; it closes the
        // gap that the substring check leaves.
        if (!c.sends && c.err.empty() && c.out.empty()) {
            EXPECT_EQ("", r.err);
        }
        EXPECT_EQ(before + (c.sends ? 1 : 0), logLines("from hostB").size()) << log();
    }
    // Counted over the whole table: six cases reach the startd, and exactly two of them may be
    // logged as refused.
    EXPECT_EQ(2u, logLines("refused").size()) << log();

    qvtest::RunResult v = spawn(QV_SPAWN_BIN, {"-v"});
    EXPECT_EQ(0, v.status);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(0u, v.out.rfind("qvspawn ", 0)) << v.out;
    EXPECT_NE(std::string::npos, v.out.find("  233\n")) << v.out;
}

// "kill" anywhere: nothing is done but one line of the debug log.
TEST_F(Spawn, KillWritesOneDebugLine) {
    startd();
    // The word is hidden in the host name, s-kill-et01. That machine is not configured, so an
    // empty output also shows that no connection was tried.
    qvtest::RunResult r = cluster->host("hostB").run(kUser, {QV_SPAWN_BIN, "skillet01", "date"},
                                                     {"QUOV_STEP_ID=12.3", "QV_COMMAND_DEBUG=1"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out + r.err);
    Lines logs;
    DIR* d = ::opendir(cluster->host("hostB").path("/tmp").c_str());
    ASSERT_TRUE(d);
    // Only the start of the log's name is known, so the directory is searched for it.
    while (struct dirent* e = ::readdir(d))
        if (std::string(e->d_name).rfind("qvspawn.", 0) == 0) logs.push_back(e->d_name);
    ::closedir(d);
    // Must be fatal, because logs[0] is used next.
    ASSERT_EQ(1u, logs.size());
    EXPECT_EQ(1, qvtest::countOf(qvtest::readFile(cluster->host("hostB").path("/tmp/" + logs[0])), "\n"));
    EXPECT_EQ(Lines{}, logLines("from hostB"));
}

// With no startd on the host every attempt fails: six attempts, then the
// communication error (task) or -2 (sshd).
TEST_F(Spawn, UnreachableStartd) {
    qvtest::NsHost& b = cluster->host("hostB");
    // Both programs are started before either is waited for, so their six attempts overlap instead
    // of adding up. hostC is configured, unlike hostZ, so the connection really is tried.
    qvtest::NsProcess& task = b.start(kUser, {QV_SPAWN_BIN, "hostC", "date"}, stepEnv("12.3"));
    qvtest::NsProcess& sshd = b.start(kUser, {"/qvspawn/qvspawn.sshd", "hostC"}, stepEnv("12.3"));
    EXPECT_EQ(0, task.wait(300000));
    EXPECT_EQ(0, sshd.wait(300000));
    EXPECT_EQ("qvspawn: 2512-942 A communication error occurred while trying to connect to Quov_startd on hostC.\n",
              task.output());
    EXPECT_EQ("-2", sshd.output());
}

// A closed standard input is /dev/null while the relay runs.
TEST_F(Spawn, ClosedStandardInputBecomesDevNull) {
    startd();
    // The shell takes qvspawn's path as $0 and closes descriptor 0 with <&-. Because of exec,
    // qvspawn keeps the shell's pid, so p.pid() leads to its own /proc entry; the long sleep keeps
    // the relay busy meanwhile.
    qvtest::NsProcess& p = cluster->host("hostB").start(
        kUser, {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&-", QV_SPAWN_BIN, "hostA", "sleep", "600"}, stepEnv("12.3"));
    // The descriptor may be inspected only once the task has started; this waits up to 1200 x 50
    // ms, or 60 seconds.
    for (int i = 0; i < 1200 && logLines("[sleep 600 ] started").empty() && p.running(); ++i) usleep(50000);
    ASSERT_EQ(1u, logLines("[sleep 600 ] started").size()) << log() << p.errors();
    char target[256] = "";
    ssize_t n = ::readlink(("/proc/" + std::to_string(p.pid()) + "/fd/0").c_str(), target, sizeof target - 1);
    // readlink adds no terminating zero, so the length comes from n. On failure n is -1, the
    // string is empty and the comparison fails.
    EXPECT_EQ("/dev/null", std::string(target, n > 0 ? (size_t)n : 0));
    EXPECT_TRUE(p.running());
    p.kill(SIGTERM);
    // SIGTERM is 15, so the expected status is 143.
    EXPECT_EQ(128 + SIGTERM, p.wait(60000));
}

}  // namespace

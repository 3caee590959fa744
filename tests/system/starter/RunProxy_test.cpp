// qvrunproxy inside a job step: as a test user on a stand-in host, asking
// the stand-in starter (qvsim_starter -s) on the step's socket for the
// step's user and environment. The users' login shell is a script that
// records its arguments, its environment as it was executed, its signal
// masks and its pid before it runs the command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "NsHarness.h"
#include "TestSupport.h"

namespace {

const qvtest::TestUser& kUser = qvtest::testUser(0);
const qvtest::TestUser& kOther = qvtest::testUser(1);

// The signal masks are read first, by the shell's own builtins: while the
// shell starts a child it blocks every signal for a moment itself.
const char kShell[] =
    "#!/bin/sh\n"
    "{ echo \"pid $$\"\n"
    "  while read -r k v; do case $k in SigBlk:|SigIgn:) echo \"$k$v\";; esac; done < /proc/$$/status\n"
    "  for a in \"$0\" \"$@\"; do echo \"arg [$a]\"; done\n"
    "  /usr/bin/tr '\\0' '\\n' < /proc/$$/environ | /bin/sed 's/^/env /'; } > /qvrec/record\n"
    "exec /bin/sh \"$@\"\n";

class RunProxy : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
        cluster = std::make_unique<qvtest::NsCluster>();
        rec = cluster->file("rec");
        ASSERT_EQ(0, ::mkdir(rec.c_str(), 0777));
        ASSERT_EQ(0, ::chmod(rec.c_str(), 0777));
        std::ofstream(rec + "/shell") << kShell;
        ASSERT_EQ(0, ::chmod((rec + "/shell").c_str(), 0755));
        cluster->bind("/qvrec", rec);
        cluster->bindUsers("/qvrec/shell");
        // A second name of the first user whose entry is over 4 KiB long.
        std::ofstream(cluster->file("passwd"), std::ios::app)
            << "qvlonguser:x:" << kUser.uid << ":" << kUser.gid << ":" << std::string(6000, 'g') << ":" << kUser.home
            << ":/qvrec/shell\n";
        host = &cluster->addHost("hostA");
    }
    // A stand-in starter for step 12.3 as `as` (root when null).
    qvtest::NsProcess& starter(const qvtest::TestUser* as, const std::vector<std::string>& args) {
        std::vector<std::string> argv{QV_SIM_STARTER_BIN, "-s", "12.3", "-c", "/tmp"};
        argv.insert(argv.end(), args.begin(), args.end());
        qvtest::NsProcess& p = as ? host->start(*as, argv, {}, "/tmp") : host->start(argv);
        std::string sock = host->path("/tmp/.12.3_child_sun");
        struct stat st;
        for (int i = 0; i < 600 && ::stat(sock.c_str(), &st) != 0 && p.running(); ++i) usleep(50000);
        return p;
    }
    // With `ignoring`, qvrunproxy starts with SIGHUP and SIGUSR1 ignored, as
    // a caller may leave them.
    qvtest::RunResult proxy(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                            bool ignoring = false) {
        ::unlink((rec + "/record").c_str());
        std::vector<std::string> argv{QV_RUNPROXY_BIN};
        if (ignoring) argv.insert(argv.begin(), {"/bin/sh", "-c", "trap '' HUP USR1; exec \"$0\" \"$@\""});
        argv.insert(argv.end(), args.begin(), args.end());
        return host->run(kUser, argv, env, 120000);
    }
    std::vector<std::string> record(const std::string& prefix) {
        std::vector<std::string> out;
        std::ifstream in(rec + "/record");
        for (std::string l; std::getline(in, l);)
            if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l.substr(prefix.size()));
        return out;
    }
    std::unique_ptr<qvtest::NsCluster> cluster;
    qvtest::NsHost* host = nullptr;
    std::string rec;
};

using Lines = std::vector<std::string>;

TEST_F(RunProxy, CommandLines) {
    starter(nullptr, {"-u", kUser.name, "-e", "A=1", "-e", "PATH=/usr/bin:/bin"});
    const std::string argError = "qvrunproxy: Error processing arguments.  Cannot continue!\n";
    struct Case {
        Lines args;
        int status;
        std::string err;
        Lines shellArgs;  // empty: the shell does not run
    } cases[] = {
        {{"x"}, 1, "qvrunproxy: Not enough arguments specified.  Cannot continue!\n", {}},
        {{"-x", "-s", "12.3", "ls"}, 255, argError, {}},
        {{"-s", "12.3", "ls", "-l"}, 0, "", {"[/qvrec/shell]", "[-c]", "[ls -l ]"}},
        {{"-s", "12.3", "/bin/ls", "-l"}, 0, "", {"[/qvrec/shell]", "[-c]", "[exec /bin/ls -l ]"}},
        {{"-s", "12.3", "-q", "/bin/true"}, 0, "", {"[/qvrec/shell]", "[-c]", "[-q /bin/true ]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        qvtest::RunResult r = proxy(c.args);
        if (c.shellArgs.size() && c.args[2] == "-q") {
            // "-q /bin/true " is not a command the shell finds: the shell's
            // own failure, after the launch.
            EXPECT_EQ(c.shellArgs, record("arg "));
            continue;
        }
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ(c.shellArgs, record("arg "));
    }
    qvtest::RunResult v = proxy({"-v"});
    EXPECT_EQ(0, v.status);
    EXPECT_EQ(0u, v.out.rfind("qvrunproxy ", 0)) << v.out;
    EXPECT_NE(std::string::npos, v.out.find("  233\n")) << v.out;
}

TEST_F(RunProxy, ShellGetsExactlyTheStepEnvironmentAsTheUser) {
    starter(nullptr, {"-u", kUser.name, "-e", "A=1", "-e", "TOKEN=s3cret", "-l", "/qvrec/starter.log"});
    qvtest::RunResult r = proxy({"-s", "12.3", "/usr/bin/id", "-u"}, {"CALLER=x"}, true);
    // One connection, answered and ended with the end of transmission.
    EXPECT_NE(std::string::npos,
              qvtest::readFile(rec + "/starter.log").find("connection 1 transaction 242 answered, ended by an empty record"))
        << qvtest::readFile(rec + "/starter.log");
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::to_string(kUser.uid) + "\n", r.out);
    EXPECT_EQ((Lines{"A=1", "TOKEN=s3cret"}), record("env "));
    // Nothing blocked or ignored reaches the command.
    EXPECT_EQ((Lines{"Blk:0000000000000000", "Ign:0000000000000000"}), record("Sig"));
}

TEST_F(RunProxy, ZeroStringsGiveAnEmptyEnvironment) {
    starter(nullptr, {"-u", kUser.name});
    qvtest::RunResult r = proxy({"-s", "12.3", "/bin/true"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(Lines{"[exec /bin/true ]"}, Lines{record("arg ").back()});
    EXPECT_EQ(Lines{}, record("env "));
}

// Four attempts in all: a starter that drops three connections is answered
// at the fourth; one that drops four, or one whose socket belongs to another
// user, or that names a user the caller cannot become, fails the launch.
TEST_F(RunProxy, AttemptsAndWhomToBelieve) {
    const std::string fetchFailed =
        "qvrunproxy: Failed to fetch job step environment variables to run \"/bin/true \".\n";
    const std::string execFailed = "qvrunproxy: exec of \"/bin/true \" failed.\n";
    struct Case {
        const char* what;
        const qvtest::TestUser* as;
        Lines args;
        int status;
        std::string err;
    } cases[] = {
        {"three dropped", nullptr, {"-u", kUser.name, "-d", "3"}, 0, ""},
        {"four dropped", nullptr, {"-u", kUser.name, "-d", "4"}, 255, fetchFailed},
        {"another user's socket", &kOther, {"-u", kUser.name}, 255, fetchFailed},
        {"names another user", nullptr, {"-u", kOther.name}, 255, execFailed},
        {"names no user", nullptr, {"-u", "nosuchuser"}, 255, execFailed},
        {"a password entry over 4 KiB", nullptr, {"-u", "qvlonguser"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qvtest::NsProcess& s = starter(c.as, c.args);
        qvtest::RunResult r = proxy({"-s", "12.3", "/bin/true"});
        EXPECT_EQ(c.status, r.status);
        EXPECT_NE(std::string::npos, r.err.find(c.err)) << r.err;
        EXPECT_EQ(c.status == 0, !record("arg ").empty());
        s.kill(SIGTERM);
        EXPECT_EQ(0, s.wait(60000));
    }
}

TEST_F(RunProxy, DebugLogHoldsNamesNotValues) {
    starter(nullptr, {"-u", kUser.name, "-e", "TOKEN=s3cret"});
    qvtest::RunResult r = proxy({"-s", "12.3", "/bin/true"}, {"QV_COMMAND_DEBUG=1"});
    EXPECT_EQ(0, r.status) << r.err;
    Lines pid = record("pid ");
    ASSERT_EQ(1u, pid.size());
    std::string log = host->path("/tmp/qvrunproxy." + pid[0]);
    struct stat st;
    ASSERT_EQ(0, ::lstat(log.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(kUser.uid, st.st_uid);
    std::string text = qvtest::readFile(log);
    EXPECT_NE(std::string::npos, text.find("arguments[0]=/qvrec/shell")) << text;
    EXPECT_NE(std::string::npos, text.find("arguments[2]=exec /bin/true ")) << text;
    EXPECT_NE(std::string::npos, text.find(": TOKEN.")) << text;
    EXPECT_EQ(std::string::npos, text.find("s3cret")) << text;
}

// A debug log of that name made beforehand, by the other user or as a
// symbolic link, is left as it is: the caller is told, the launch goes on.
// The caller's shell writes its pid (which the exec keeps) and waits on a
// fifo until the file is made.
TEST_F(RunProxy, DebugLogMadeBeforehandIsLeftAlone) {
    starter(nullptr, {"-u", kUser.name});
    std::ofstream(rec + "/target") << "target\n";
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a symbolic link" : "the other user's file");
        ::unlink((rec + "/pid").c_str());
        ::unlink((rec + "/go").c_str());
        ASSERT_EQ(0, ::mkfifo((rec + "/go").c_str(), 0666));
        ASSERT_EQ(0, ::chmod((rec + "/go").c_str(), 0666));
        qvtest::NsProcess& p = host->start(
            kUser,
            {"/bin/sh", "-c",
             "echo $$ > /qvrec/pid.new && mv /qvrec/pid.new /qvrec/pid; read x < /qvrec/go; exec \"$0\" \"$@\"",
             QV_RUNPROXY_BIN, "-s", "12.3", "/bin/true"},
            {"QV_COMMAND_DEBUG=1"}, "/tmp");
        std::string pid;
        for (int i = 0; i < 1200 && pid.empty() && p.running(); ++i) {
            std::ifstream in(rec + "/pid");
            std::getline(in, pid);
            if (pid.empty()) usleep(50000);
        }
        ASSERT_FALSE(pid.empty()) << p.errors();
        const std::string inHost = "/tmp/qvrunproxy." + pid;
        const std::string log = host->path(inHost);
        if (link) {
            ASSERT_EQ(0, ::symlink("/qvrec/target", log.c_str()));
        } else {
            std::ofstream(log) << "other\n";
            ASSERT_EQ(0, ::chown(log.c_str(), kOther.uid, kOther.gid));
            ASSERT_EQ(0, ::chmod(log.c_str(), 0600));
        }
        std::ofstream(rec + "/go") << "go\n";
        EXPECT_EQ(0, p.wait(120000)) << p.errors();
        EXPECT_NE(std::string::npos, p.errors().find("qvrunproxy: The debug log " + inHost + " cannot be used ("))
            << p.errors();
        struct stat st;
        ASSERT_EQ(0, ::lstat(log.c_str(), &st));
        if (link) {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ("target\n", qvtest::readFile(rec + "/target"));
        } else {
            EXPECT_EQ(kOther.uid, st.st_uid);
            EXPECT_EQ(0600u, st.st_mode & 07777);
            EXPECT_EQ("other\n", qvtest::readFile(log));
        }
        ::unlink(log.c_str());
    }
}

}  // namespace

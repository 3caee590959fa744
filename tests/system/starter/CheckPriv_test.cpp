// qvcheckpriv as a starter runs it: as a test user on a stand-in host,
// trying a step's standard files in the user's home and elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "NsHarness.h"
#include "TestSupport.h"

namespace {

const qvtest::TestUser& kUser = qvtest::testUser(0);

// Each test gets a new cluster with one host and its own home, so files left by one test can't
// satisfy another.
class CheckPriv : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A skip returns from here with host still null; gtest then leaves the test body out, so
        // nothing dereferences it.
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
        cluster = std::make_unique<qvtest::NsCluster>();
        cluster->bindUsers();
        host = &cluster->addHost("hostA");
        // The same directory has two names: home is where the test process finds it, kUser.home is
        // what programs on the host are given.
        home = cluster->file("home/" + kUser.name);
        // in: readable by the user; secret: root's alone; ro/: a directory
        // the user may not write.
        make("in", 0644, kUser.uid);
        make("secret", 0600, 0);
        ASSERT_EQ(0, ::mkdir((home + "/ro").c_str(), 0755));
    }
    // An ASSERT here only returns from make, but gtest still drops the test body after a fatal
    // failure during SetUp.
    void make(const std::string& name, mode_t mode, uid_t owner) {
        std::ofstream(home + "/" + name) << "data\n";
        ASSERT_EQ(0, ::chown((home + "/" + name).c_str(), owner, owner ? kUser.gid : 0));
        ASSERT_EQ(0, ::chmod((home + "/" + name).c_str(), mode));
    }
    bool exists(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }
    qvtest::RunResult check(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv{QV_CHECKPRIV_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return host->run(kUser, argv, env, 120000);
    }
    std::unique_ptr<qvtest::NsCluster> cluster;
    // Points into cluster, so it is valid only while the cluster lives.
    qvtest::NsHost* host = nullptr;
    std::string home;
};

TEST_F(CheckPriv, StatusAndMessagePerFile) {
    const std::string h = kUser.home;
    // 4100 characters exceed Linux's 4096-byte path limit by themselves, and the message expected
    // below shows the name without the home directory in front.
    const std::string tooLong = std::string(4100, 'n');
    // The arguments are the home directory, then standard input, output and error. The status
    // tells which one failed, counting down from 256: input 255, output 254, error 253.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{h, "in", "out", "err"}, 0, ""},
        {{h, "/dev/null", "/dev/null", "/dev/null"}, 0, ""},
        {{h, "secret", "out2", "err2"}, 255, h + "/secret: Permission denied (13)\n"},
        {{h, "in", "ro/out", "err3"}, 254, h + "/ro/out: Permission denied (13)\n"},
        {{h, "in", "out4", "ro/err"}, 253, h + "/ro/err: Permission denied (13)\n"},
        {{h, "in", "nodir/out", "err5"}, 254, h + "/nodir/out: No such file or directory (2)\n"},
        {{h, tooLong, "out6", "err6"}, 255, tooLong + ": File name too long (36)\n"},
    };
    // The rows share one home, so the output names differ by row; the checks after the loop can
    // then tell which row made a file.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2] + " " + c.args[3]);
        qvtest::RunResult r = check(c.args);
        EXPECT_EQ(c.status, r.status);
        EXPECT_EQ(c.err, r.err);
        EXPECT_EQ("", r.out);
    }
    // The files that were reached and missing are created empty, as the
    // user; the first failing file ends the check.
    for (const char* made : {"out", "err", "out4"}) {
        struct stat st;
        ASSERT_EQ(0, ::stat((home + "/" + made).c_str(), &st)) << made;
        EXPECT_EQ(0, st.st_size) << made;
        EXPECT_EQ(kUser.uid, st.st_uid) << made;
    }
    // out2 and err2 follow a failed input, err3 a failed output, so none of them may have been
    // reached.
    for (const char* never : {"out2", "err2", "err3", "out6"}) EXPECT_FALSE(exists(home + "/" + never)) << never;
}

TEST_F(CheckPriv, AbsoluteNamesAreUsedAsGiven) {
    qvtest::RunResult r = check({kUser.home, "in", "/tmp/o", "err"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(exists(host->path("/tmp/o")));
    // Looks where the file would land if the home directory were put before an absolute name.
    EXPECT_FALSE(exists(home + "/tmp/o"));
}

TEST_F(CheckPriv, VersionAndShortCommandLines) {
    // The second row is a full command line with -vx in the output's place: the version wins over
    // the check.
    struct Case {
        std::vector<std::string> args;
        int status;
        bool version;
    } cases[] = {
        {{"-vx"}, 0, true},
        {{kUser.home, "in", "-vx", "err"}, 0, true},
        {{kUser.home, "in", "out"}, 1, false},
        {{}, 1, false},
    };
    for (const Case& c : cases) {
        qvtest::RunResult r = check(c.args);
        EXPECT_EQ(c.status, r.status) << r.err;
        if (c.version) {
            EXPECT_EQ(0u, r.out.rfind("qvcheckpriv ", 0)) << r.out;
            EXPECT_NE(std::string::npos, r.out.find("  233\n")) << r.out;
        } else {
            EXPECT_EQ("", r.out);
            EXPECT_NE(std::string::npos, r.err.find("Usage: ")) << r.err;
        }
    }
    // Only the -vx row names err, so its absence shows that printing the version touches no files.
    EXPECT_FALSE(exists(home + "/err"));
}

// A file that fails with EIO is tried 30 times, a second apart (the preload
// library makes the waits none).
TEST_F(CheckPriv, PassingErrorsAreRetried) {
    const std::string out = kUser.home + "/flaky";
    // The two rows sit on either side of the limit: after 29 failures the 30th try succeeds, while
    // 30 failures use up every try.
    struct Case {
        int failures;
        int status;
        std::string err;
    } cases[] = {
        {29, 0, ""},
        {30, 254, out + ": Input/output error (5)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        qvtest::RunResult r =
            check({kUser.home, "in", "flaky", "err"}, {"LD_PRELOAD=" QV_OPENFAULT_LIB, "QV_OPENFAULT_PATH=" + out,
                                                       "QV_OPENFAULT_COUNT=" + std::to_string(c.failures)});
        EXPECT_EQ(c.status, r.status);
        // The 29-failure row expects no text at all, so retries that end well must stay silent.
        EXPECT_EQ(c.err, r.err);
    }
}

}  // namespace

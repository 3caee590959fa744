/*
 * Checks when environment variables may influence the program. The decision is first tested as a
 * pure function over made-up process ids, then on a live child process that changes its own ids,
 * where a variable must be readable exactly while the decision is positive. Separately, strip is
 * shown to remove listed variables from an environment array in place.
 */
#include "TrustedEnv.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One set of ids with the expected answer. The ids stand as real, effective and saved user, then
// the same three for the group, then the secure execution flag.
struct Case {
    const char* what;
    TrustedEnv::Ids ids;
    bool counts;
};

TEST(TrustedEnv, CountsUnlessTheProcessHoldsMoreThanItsRealUser) {
    // A real user of 0 counts in the cases here even with differing ids or the flag set. For
    // another real user, one deviating id or the flag alone is enough to refuse.
    const Case cases[] = {
        {"a user's command", {1000, 1000, 1000, 100, 100, 100, false}, true},
        {"root", {0, 0, 0, 0, 0, 0, false}, true},
        {"root working as another user", {0, 1000, 0, 0, 100, 0, false}, true},
        {"root running a set-user-id program", {0, 1000, 1000, 0, 0, 0, true}, true},
        {"set-user-id root run by a user", {1000, 0, 0, 100, 100, 100, true}, false},
        {"its daemon: effective and saved root", {1000, 0, 0, 100, 100, 100, false}, false},
        {"effective user back, saved root", {1000, 1000, 0, 100, 100, 100, false}, false},
        {"effective root only", {1000, 0, 1000, 100, 100, 100, false}, false},
        {"set-group-id program", {1000, 1000, 1000, 100, 5, 5, true}, false},
        {"effective group differs", {1000, 1000, 1000, 100, 5, 100, false}, false},
        {"saved group differs", {1000, 1000, 1000, 100, 100, 5, false}, false},
        {"secure execution alone", {1000, 1000, 1000, 100, 100, 100, true}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.counts, TrustedEnv::counts(c.ids)) << c.what;
}

TEST(TrustedEnv, StripRemovesOnlyTheListedVariables) {
    // Matching is on the whole name up to "=": QUOV_CONFIGX and QRYHELPER_ENABLED merely begin
    // like listed names, and a bare QUOV_CONFIG has no "=", so these three stay.
    std::vector<std::string> in = {"PATH=/bin",        "QUOV_CONFIG=/u/Quov.cfg", "QUOV_CONFIGX=kept",
                                   "NLSPATH=/u/%N",    "QUOV_CONFIG",             "LANG=C",
                                   "QRYHELPER=/u/h",   "QRYHELPER_ENABLED=1",     "QV_XDR_RECV_BLOCKSIZE=9",
                                   "QV_VQSN_LOG=/u/t", "QUOV_SHM_KEY=/u/k",       "QV_XDR_SEND_BLOCKSIZE=9"};
    std::vector<char*> env;
    // The array points into the strings of `in`, which must therefore stay unchanged until the
    // result has been read.
    for (std::string& s : in) env.push_back(&s[0]);
    env.push_back(nullptr);
    TrustedEnv::strip(env.data());
    std::vector<std::string> out;
    for (char** e = env.data(); *e; ++e) out.push_back(*e);
    EXPECT_EQ((std::vector<std::string>{"PATH=/bin", "QUOV_CONFIGX=kept", "QUOV_CONFIG", "LANG=C", "QRYHELPER_ENABLED=1"}),
              out);
    // A null array must be accepted without a crash.
    TrustedEnv::strip(nullptr);
}

// The live process: a child of root takes on a user's real id with root as
// effective and saved id (as a daemon of a set-user-id master did), then the
// user's ids alone.
TEST(TrustedEnv, TheProcessOwnIds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change its ids";
    // Giving up root cannot be undone, so a child does it and the test process keeps its ids.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("QUOV_CONFIG", "/u/Quov.cfg", 1);
        // One bit per stage, so the exit status tells which failed: 6 would mean the second and
        // third. 100 and 101 stand for an id change that was refused.
        int bad = 0;
        if (!TrustedEnv::counts() || !TrustedEnv::get("QUOV_CONFIG")) bad |= 1;
        if (setresgid(100, 100, 100) != 0 || setresuid(1000, 0, 0) != 0) _exit(100);
        if (TrustedEnv::counts() || TrustedEnv::get("QUOV_CONFIG")) bad |= 2;
        if (setresuid(1000, 1000, 1000) != 0) _exit(101);
        if (!TrustedEnv::counts() || !TrustedEnv::get("QUOV_CONFIG")) bad |= 4;
        _exit(bad);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
}

}  // namespace

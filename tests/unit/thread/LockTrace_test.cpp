/*
 * Checks the trace that READ_LOCK, WRITE_LOCK and RELEASE_LOCK leave in two separate outputs: log
 * text under D_LOCKING and recorded entries under D_LOCKLOG. A test picks the flags, then runs a
 * Site function, which takes and releases a lock and hands back the line numbers of its macros.
 * The captured output is compared with those lines, with the signature of the Site function and
 * with the state the lock had at that moment. Log text is captured per test, while the recorded
 * entries outlive a test and are cleared before each one.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "Semaphore.h"

namespace {

class LockTrace : public ::testing::Test {
protected:
    // Captures the log with `mask` from here to the end of the test.
    void useFlags(DebugFlags mask) { log.emplace(mask); }
    void SetUp() override { loglock_clear(); }
    // The messages written since useFlags.
    std::vector<std::string> lines() { return log->lines(); }

    // Empty until useFlags() builds the capture. lines() dereferences it without a check, so a
    // test calls useFlags() first, and before the locking it wants to see.
    std::optional<qvtest::LogCapture> log;
};

struct Site {
    // Each lock site sits on one line so that the traced line is known.
    static void readSite(Semaphore& s, int lines[2]) {
        // __LINE__ + 1 is the line of the macro below, so nothing may come between the two
        // statements. Entry 0 is the lock site, entry 1 the release site.
        lines[0] = __LINE__ + 1;
        READ_LOCK(s, "test lock");
        lines[1] = __LINE__ + 1;
        RELEASE_LOCK(s, "test lock");
    }
    static void writeSite(Semaphore* s, const string& name, int lines[2]) {
        lines[0] = __LINE__ + 1;
        WRITE_LOCK(s, name);
        lines[1] = __LINE__ + 1;
        RELEASE_LOCK(s, name);
    }
};

// These are GCC's spellings of the signatures, where the array parameter shows as int*. Renaming a
// Site function or changing its parameters means changing the text here too.
const char* kReadFn = "static void {anonymous}::Site::readSite(Semaphore&, int*)";
const char* kWriteFn = "static void {anonymous}::Site::writeSite(Semaphore*, const string&, int*)";

}  // namespace

TEST_F(LockTrace, ReadSiteWritesThreeLines) {
    useFlags(D_ALWAYS | D_LOCKING);
    Semaphore s;
    int at[2];
    Site::readSite(s, at);
    std::vector<std::string> got = lines();
    char want[3][512];
    snprintf(want[0], sizeof want[0],
             "LOCK: (%s, %d) Attempting to lock test lock for read.  Current state is Unlocked, 0 shared locks\n", kReadFn,
             at[0]);
    // The line for the granted lock has no "LOCK: " prefix and repeats the line number of the lock
    // site. Its state is read after the lock was taken, hence one shared lock where the request
    // line showed none.
    snprintf(want[1], sizeof want[1], "%s, %d : Got test lock read lock.  state = Shared Lock, 1 shared locks\n", kReadFn,
             at[0]);
    // The release is traced before the lock is given up, so the state is still Shared Lock with a
    // count of 1.
    snprintf(want[2], sizeof want[2], "LOCK: (%s, %d) Releasing lock on test lock.  state = Shared Lock, 1 shared locks\n",
             kReadFn, at[1]);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], want[i]);
    EXPECT_EQ(loglock_count(), 0u);  // the lock dump is off
    EXPECT_STREQ(s.state(), "Unlocked");
}

TEST_F(LockTrace, WriteSiteWritesThreeLines) {
    useFlags(D_ALWAYS | D_LOCKING);
    Semaphore s;
    int at[2];
    Site::writeSite(&s, string("config_count_lock"), at);
    std::vector<std::string> got = lines();
    char want[3][512];
    snprintf(want[0], sizeof want[0],
             "LOCK: (%s, %d) Attempting to lock config_count_lock for write.  Current state is Unlocked, 0 shared locks\n",
             kWriteFn, at[0]);
    // An exclusive hold does not count as a shared one, so the count stays 0 while the state is
    // Locked Exclusive.
    snprintf(want[1], sizeof want[1],
             "%s, %d : Got config_count_lock write lock.  state = Locked Exclusive, 0 shared locks\n", kWriteFn, at[0]);
    snprintf(want[2], sizeof want[2],
             "LOCK: (%s, %d) Releasing lock on config_count_lock.  state = Locked Exclusive, 0 shared locks\n", kWriteFn,
             at[1]);
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i], want[i]);
}

TEST_F(LockTrace, LockDumpOnlyMakesThreeLoglockCallsAndNoText) {
    useFlags(D_ALWAYS | D_LOCKLOG);
    Semaphore r, w;
    int at[2], wat[2];
    Site::readSite(r, at);
    Site::writeSite(&w, string("protocol lock"), wat);
    EXPECT_TRUE(lines().empty());
    // There is room for two entries more than expected, so that a surplus entry can show up in the
    // count.
    LockLogEntry e[8];
    ASSERT_EQ(loglock_snapshot(e, 8), 6);
    struct Want {
        LockState state;
        int mode;
        int line;
        const char* name;
        unsigned id;
    } want[] = {
        {LOCK_REQUEST, 0, at[0], "test lock", r.getid()},
        {LOCK_HOLD, 0, at[0], "test lock", r.getid()},
        {LOCK_RELEASE, 2, at[1], "test lock", r.getid()},
        {LOCK_REQUEST, 1, wat[0], "protocol lock", w.getid()},
        {LOCK_HOLD, 1, wat[0], "protocol lock", w.getid()},
        {LOCK_RELEASE, 2, wat[1], "protocol lock", w.getid()},
    };
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(e[i].state, want[i].state) << i;
        EXPECT_EQ(e[i].mode, want[i].mode) << i;
        EXPECT_EQ(e[i].line, want[i].line) << i;
        EXPECT_STREQ(e[i].name, want[i].name) << i;
        EXPECT_EQ(e[i].lock_id, want[i].id) << i;
        // The first three entries come from readSite, the other three from writeSite.
        EXPECT_STREQ(e[i].function, i < 3 ? kReadFn : kWriteFn) << i;
    }
}

TEST_F(LockTrace, SilentWithBothFlagsOff) {
    useFlags(D_ALWAYS);
    Semaphore s;
    int at[2];
    Site::readSite(s, at);
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(loglock_count(), 0u);
}

TEST_F(LockTrace, DumpWritesRecordedEvents) {
    useFlags(D_ALWAYS | D_LOCKLOG);
    Semaphore s;
    int at[2];
    Site::readSite(s, at);
    loglock_dump();
    std::vector<std::string> got = lines();
    // Recording alone writes no text, so these three lines come from loglock_dump(), one for each
    // recorded event.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("LOCK_REQUEST mode 0 test lock"), std::string::npos) << got[0];
    EXPECT_NE(got[2].find("LOCK_RELEASE mode 2 test lock"), std::string::npos) << got[2];
}

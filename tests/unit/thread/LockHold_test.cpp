// Scoped lock holds: the lock is held for the scope and given back on every
// way out of it, traced with the label and the function of the site that made
// the hold; the thread-control hold puts the thread's control back as it was;
// the lock-mode check stops a function whose caller does not hold the lock.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "LockHold.h"
#include "LogCapture.h"
#include "Semaphore.h"
#include "Thread.h"
#include "ThreadControlHold.h"

namespace {

void holdAndThrow(Semaphore& s) {
    WRITE_LOCK_HOLD(hold, s, "thrown lock");
    throw std::runtime_error("out");
}

// Stands in for a daemon's machine: an object that traces its own lock.
struct TracedObject {
    Semaphore lock;
    std::string calls;
    void readLock(const char* who) {
        calls += std::string("r:") + who + ";";
        lock.pr();
    }
    void writeLock(const char* who) {
        calls += std::string("w:") + who + ";";
        lock.p();
    }
    void unlock(const char* who) {
        calls += std::string("u:") + who + ";";
        lock.v();
    }
};

}  // namespace

TEST(LockHold, HeldForTheScopeAndGivenBackOnEveryExit) {
    Semaphore s;
    {
        READ_LOCK_HOLD(a, s, "test lock");
        READ_LOCK_HOLD(b, &s, string("test lock"));
        EXPECT_EQ(s.sharedCount(), 2);
        b.release();
        b.release();  // a second release does nothing
        EXPECT_EQ(s.sharedCount(), 1);
        EXPECT_TRUE(a.held());
        EXPECT_FALSE(b.held());
    }
    EXPECT_FALSE(s.isHeld());
    EXPECT_THROW(holdAndThrow(s), std::runtime_error);
    EXPECT_FALSE(s.isHeld());
    {
        WRITE_LOCK_HOLD(w, s, "test lock");
        EXPECT_TRUE(s.isHeldExclusive());
    }
    EXPECT_FALSE(s.isHeld());
}

TEST(LockHold, TracedWithTheLabelAndTheSiteThatMadeIt) {
    qvtest::LogCapture log(D_ALWAYS | D_LOCKING);
    Semaphore s;
    int line;
    {
        // The name is a temporary: the hold keeps its own copy.
        line = __LINE__ + 1;
        WRITE_LOCK_HOLD(w, s, string("lock for machine ") + "node01");
    }
    std::vector<std::string> got = log.lines();
    ASSERT_EQ(got.size(), 3u);
    std::string site = std::string(__PRETTY_FUNCTION__) + ", " + std::to_string(line);
    EXPECT_NE(got[0].find("(" + site + ") Attempting to lock lock for machine node01 for write."), std::string::npos)
        << got[0];
    EXPECT_NE(got[1].find(site + " : Got lock for machine node01 write lock."), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("(" + site + ") Releasing lock on lock for machine node01."), std::string::npos) << got[2];
}

TEST(LockHold, ObjectHoldsUseTheObjectsOwnLockOperations) {
    TracedObject o;
    {
        ObjectReadHold<TracedObject> r(o, "reader");
        EXPECT_EQ(o.lock.sharedCount(), 1);
    }
    {
        ObjectWriteHold<TracedObject> w(o, "writer");
        EXPECT_TRUE(o.lock.isHeldExclusive());
        w.release();
        EXPECT_FALSE(o.lock.isHeld());
    }
    EXPECT_EQ(o.calls, "r:reader;u:reader;w:writer;u:writer;");
}

TEST(ThreadControlHold, PutsTheThreadsControlBackAsItWas) {
    Semaphore config;
    Thread::setControlLock(&config);
    ASSERT_EQ(Thread::holdsControl(), 0);
    {
        ThreadControlHold gain(ThreadControlHold::GAIN);
        EXPECT_TRUE(gain.changed());
        EXPECT_EQ(config.sharedCount(), 1);
        {
            // Already held: a nested gain neither takes nor gives back.
            ThreadControlHold again(ThreadControlHold::GAIN);
            EXPECT_FALSE(again.changed());
        }
        EXPECT_EQ(Thread::holdsControl(), 1);
        {
            ThreadControlHold lose(ThreadControlHold::LOSE);
            EXPECT_TRUE(lose.changed());
            EXPECT_EQ(Thread::holdsControl(), 0);
            EXPECT_FALSE(config.isHeld());
        }
        EXPECT_EQ(Thread::holdsControl(), 1);
    }
    EXPECT_EQ(Thread::holdsControl(), 0);
    EXPECT_FALSE(config.isHeld());
    {
        // Losing what the thread does not have changes nothing.
        ThreadControlHold lose(ThreadControlHold::LOSE);
        EXPECT_FALSE(lose.changed());
    }
    EXPECT_EQ(Thread::holdsControl(), 0);
    Thread::setControlLock(nullptr);
}

TEST(LockModeCheck, MetByTheModeNotByTheHolder) {
    Semaphore s;
    s.pr();
    qv_check_lock_mode(&s, 0, "s", "f", 1);  // shared is enough
    s.v();
    s.p();
    qv_check_lock_mode(&s, 0, "s", "f", 1);  // exclusive is enough too
    qv_check_lock_mode(&s, 1, "s", "f", 1);
    s.v();
}

TEST(LockModeCheckDeathTest, AbortsWhenTheModeIsNotHeld) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    Semaphore s;
    EXPECT_DEATH(qv_check_lock_mode(&s, 0, "s", "f", 7), "f, 7: s must be held shared or exclusively here, but its state is Unlocked");
    s.pr();
    EXPECT_DEATH(qv_check_lock_mode(&s, 1, "s", "f", 7), "s must be held exclusively here, but its state is Shared Lock");
    s.v();
}

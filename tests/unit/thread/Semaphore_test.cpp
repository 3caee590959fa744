#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "Semaphore.h"

namespace {

// Polls until `pred` holds; the bound is only a safety net against hangs.
template <class P>
bool eventually(P pred) {
    for (int i = 0; i < 30000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Gives a blocked thread the chance to (wrongly) proceed.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace

TEST(Semaphore, ConstructionStates) {
    struct Case {
        int value, readers;
        const char* state;
        int shared;
    } cases[] = {
        {1, 0, "Unlocked", 0},
        {0, 0, "Locked Exclusive", 0},
        {0, 1, "Shared Lock", 1},
        {0, 3, "Shared Lock", 3},
    };
    for (const Case& c : cases) {
        Semaphore s(c.value, c.readers, SEM_DEFAULT);
        EXPECT_STREQ(s.state(), c.state) << c.value << "," << c.readers;
        EXPECT_EQ(s.sharedCount(), c.shared);
    }
    Semaphore plain(1, 0, 0), tally(1, 0, SEM_TALLY);  // the type as a number or by name
    EXPECT_EQ(plain.internal_sem->type(), SEM_DEFAULT);
    EXPECT_EQ(tally.internal_sem->type(), SEM_TALLY);
}

TEST(Semaphore, ReadHoldReleasedByAnotherThreadLetsWriterThrough) {
    Semaphore s(0, 1);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        s.p();
        written = true;
        s.v();
    });
    ASSERT_TRUE(eventually([&] { return s.internal_sem->waitingWriters() == 1; }));
    EXPECT_FALSE(written.load());
    std::thread releaser([&] { s.v(); });  // not the thread that "took" the hold
    releaser.join();
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_STREQ(s.state(), "Unlocked");
}

TEST(Semaphore, ReadersShareWritersExclude) {
    Semaphore s;
    s.pr();
    std::atomic<int> readers{0};
    std::thread r([&] {
        s.pr();
        ++readers;
        s.v();
    });
    r.join();  // a second reader got in while the first holds
    EXPECT_EQ(readers.load(), 1);

    std::atomic<bool> wrote{false};
    std::thread w([&] {
        s.p();
        wrote = true;
        s.v();
    });
    ASSERT_TRUE(eventually([&] { return s.internal_sem->waitingWriters() == 1; }));
    EXPECT_FALSE(wrote.load());
    s.v();
    w.join();
    EXPECT_TRUE(wrote.load());
}

TEST(Semaphore, WaitingWriterHoldsOffNewReadersButNotNestedOnes) {
    Semaphore s;
    s.pr();
    std::atomic<bool> wrote{false}, otherRead{false};
    std::thread w([&] {
        s.p();
        wrote = true;
        s.v();
    });
    ASSERT_TRUE(eventually([&] { return s.internal_sem->waitingWriters() == 1; }));
    std::thread r([&] {
        s.pr();
        otherRead = true;
        s.v();
    });
    settle();
    EXPECT_FALSE(otherRead.load());  // a new reader queues behind the writer
    s.pr();                          // the holder's nested read does not deadlock
    s.v();
    s.v();
    w.join();
    r.join();
    EXPECT_TRUE(wrote.load());
    EXPECT_TRUE(otherRead.load());
}

TEST(Semaphore, CountsReleasesBeforeTakes) {
    Semaphore s(0, 0);
    s.v();
    s.v();
    s.p();
    s.p();  // both releases were kept
    EXPECT_STREQ(s.state(), "Locked Exclusive");
}

TEST(Semaphore, PromoteAndDemote) {
    Semaphore s;
    s.pr();
    EXPECT_EQ(s.promote(), 1);
    EXPECT_STREQ(s.state(), "Locked Exclusive");
    EXPECT_EQ(s.demote(), 1);
    EXPECT_STREQ(s.state(), "Shared Lock");
    EXPECT_EQ(s.sharedCount(), 1);
    EXPECT_EQ(s.demote(), 0);  // not write-held
    s.v();
    EXPECT_STREQ(s.state(), "Unlocked");
}

TEST(Semaphore, PromoteWaitsForOtherReaders) {
    Semaphore s(0, 2);  // two read holds; this thread promotes one
    std::atomic<bool> promoted{false};
    std::thread t([&] {
        EXPECT_EQ(s.promote(), 1);
        promoted = true;
        s.v();
    });
    settle();
    EXPECT_FALSE(promoted.load());
    s.v();  // the other reader leaves
    t.join();
    EXPECT_TRUE(promoted.load());
    EXPECT_STREQ(s.state(), "Unlocked");
}

TEST(Semaphore, UpgradableReadHoldAlwaysPromotes) {
    Semaphore s;
    s.pr_promote();
    std::atomic<int> otherPromote{-1};
    std::thread t([&] {
        s.pr();
        otherPromote = s.promote();  // yields to the upgradable holder
        s.v();
    });
    t.join();
    EXPECT_EQ(otherPromote.load(), 0);
    EXPECT_EQ(s.promote(), 1);
    s.v();
    EXPECT_STREQ(s.state(), "Unlocked");
}

TEST(Semaphore, PostReadyReleasesLikeV) {
    Semaphore a(0, 0), b(0, 0);
    a.post_ready();
    b.v();
    EXPECT_STREQ(a.state(), b.state());
    EXPECT_STREQ(a.state(), "Unlocked");
    Semaphore r(0, 2);
    r.post_ready();
    EXPECT_EQ(r.sharedCount(), 1);
}

TEST(Semaphore, NullInternalIsHarmless) {
    Semaphore* s = new Semaphore;
    delete s->internal_sem;
    s->internal_sem = 0;
    s->p();
    EXPECT_EQ(s->v(), 0);
    delete s;
}

TEST(Semaphore, IdsAreDistinct) {
    std::set<unsigned> ids;
    for (int i = 0; i < 10; ++i) {
        Semaphore s;
        ids.insert(s.getid());
    }
    EXPECT_EQ(ids.size(), 10u);
}

// A lazy semaphore holds no lock state until it is used, then behaves as the
// one it stands for; threads that use it first at the same moment share one
// state, so it still excludes.
TEST(Semaphore, LazyStateIsMadeOnFirstUse) {
    Semaphore idle(1, SEM_DEFAULT, SEM_LAZY);
    EXPECT_EQ(nullptr, idle.internal_sem);
    EXPECT_EQ(0, idle.isHeld());  // a query makes it
    ASSERT_NE(nullptr, idle.internal_sem);
    EXPECT_STREQ("Unlocked", idle.state());

    Semaphore taken(0, SEM_DEFAULT, SEM_LAZY);
    EXPECT_EQ(1, taken.isHeldExclusive());

    Semaphore lock(1, SEM_DEFAULT, SEM_LAZY);
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                lock.p();
                int seen = counter;
                counter = seen + 1;
                lock.v();
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(8 * 2000, counter);
    EXPECT_EQ(SEM_DEFAULT, lock.internal_sem->type());
}

TEST(Semaphore, ConfigurationLockCountsItsWriteHoldsOnly) {
    // A reader compares the count under two read holds to know whether the
    // configuration may have changed in between.
    SemaphoreConfig c(1, 0);
    EXPECT_EQ(c.writeHolds(), 0u);
    c.pr();
    c.v();
    EXPECT_EQ(c.writeHolds(), 0u);
    WRITE_LOCK(c, "config");
    RELEASE_LOCK(c, "config");
    EXPECT_EQ(c.writeHolds(), 1u);
    c.pr_promote();
    ASSERT_EQ(c.promote(), 1);
    c.v();
    EXPECT_EQ(c.writeHolds(), 2u);
}

/*
 * Checks events, mutexes and conditions with real threads. An event hands its code to every thread
 * blocked in wait() and stays posted, so later waits return at once until the flag is cleared. A
 * started thread need not be waiting yet, so tests that block one on an event poll the waiter
 * count, read under event_sem, before they post or delete.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Condition.h"
#include "Event.h"
#include "Mutex.h"

namespace {

template <class P>
bool eventually(P pred) {
    for (int i = 0; i < 30000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

int waiters(Event& e) {
    e.event_sem.p();
    int n = e.waiting.count;
    e.event_sem.v();
    return n;
}

}  // namespace

TEST(Event, PostWakesEveryWaiterWithTheCode) {
    Event e;
    std::vector<int> got(3, 99);
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; ++i) ts.emplace_back([&, i] { got[i] = e.wait(); });
    ASSERT_TRUE(eventually([&] { return waiters(e) == 3; }));
    e.post(42);
    for (auto& t : ts) t.join();
    EXPECT_EQ(got, (std::vector<int>{42, 42, 42}));
    EXPECT_EQ(e.wait(), 42);  // posted: returns at once
    EXPECT_EQ(waiters(e), 0);
}

TEST(Event, DestroyedWithoutPostWakesWaiterWithMinusOne) {
    Event* e = new Event;
    std::atomic<int> got{99};
    std::thread t([&] { got = e->wait(); });
    ASSERT_TRUE(eventually([&] { return waiters(*e) == 1; }));
    // The thread must already be blocked here; otherwise it would call wait() on a deleted event.
    delete e;
    t.join();
    EXPECT_EQ(got.load(), -1);
}

TEST(Event, PostReadyPostsZeroOnceAndKeepsAnEarlierCode) {
    Event fresh;
    fresh.post_ready();
    EXPECT_EQ(fresh.getCode(), 0);
    EXPECT_TRUE(fresh.isPosted());

    Event e;
    e.post(7);
    e.post_ready();
    EXPECT_EQ(e.getCode(), 7);
    EXPECT_EQ(e.wait(), 7);
}

TEST(Event, ClearedEventWaitsForTheNextPost) {
    Event e;
    e.post(1);
    e.event_sem.p();  // the users' own pattern: post if needed, then clear
    if (!e.posted) e.do_post(0);
    // Clearing the flag under event_sem makes the next wait() block again instead of returning the
    // old code 1.
    e.posted = 0;
    e.event_sem.v();
    std::atomic<int> got{99};
    std::thread t([&] { got = e.wait(); });
    ASSERT_TRUE(eventually([&] { return waiters(e) == 1; }));
    EXPECT_EQ(got.load(), 99);
    e.post(2);
    t.join();
    EXPECT_EQ(got.load(), 2);
}

TEST(MutexCondition, SignalWakesWaiterAndTimedWaitTimesOut) {
    Mutex m;
    Condition c;
    bool ready = false;
    std::thread t([&] {
        m.lock();
        // Set under the mutex, so a signal sent before the main thread waits is not lost: it tests
        // the flag first.
        ready = true;
        c.signal();
        m.unlock();
    });
    m.lock();
    while (!ready) c.wait(m);
    // The mutex is held again after a timeout, so the unlock must follow.
    EXPECT_EQ(c.timedwait(m, 1), ETIMEDOUT);
    m.unlock();
    t.join();
    EXPECT_EQ(m.trylock(), 0);
    std::thread other([&] { EXPECT_EQ(m.trylock(), EBUSY); });
    other.join();
    m.unlock();
}

TEST(MutexCondition, DestructorsClearTheirInternals) {
    Mutex* m = new Mutex;
    delete m->internal_mtx;
    // Without this the destructor would delete the same internals twice.
    m->internal_mtx = 0;
    EXPECT_EQ(m->lock(), EINVAL);
    delete m;  // nothing left to delete
    Condition* c = new Condition;
    delete c;
}

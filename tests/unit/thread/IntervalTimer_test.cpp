#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Event.h"
#include "IntervalTimer.h"
#include "Printer.h"
#include "Thread.h"
#include "TimeDelayQueue.h"

namespace {

template <class P>
bool eventually(P pred) {
    for (int i = 0; i < 30000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class CountingTimer : public IntervalTimer {
public:
    ~CountingTimer() override { destroy(); }
    void IntervalAction() override { ++runs; }
    std::atomic<int> runs{0};
};

// An action that reports it started and then waits for the test's go-ahead.
// The events and flags live outside the timer, so the test may use them while
// the timer is being destroyed.
struct Handshake {
    Event started, gate;
    std::atomic<bool> finished{false};
};

class BlockingTimer : public IntervalTimer {
public:
    explicit BlockingTimer(Handshake& h) : hs(h) {}
    ~BlockingTimer() override { destroy(); }
    void IntervalAction() override {
        hs.started.post(1);
        hs.gate.wait();
        hs.finished = true;
    }
    Handshake& hs;
};

}  // namespace

TEST(IntervalTimer, FreshTimerIsStoppedWithSynchTaken) {
    CountingTimer t;
    EXPECT_EQ(t.getInterval(), 0);
    EXPECT_EQ(t.interval, 0);
    EXPECT_EQ(t.destroyed, 0);
    EXPECT_EQ(t.timer_status, -1);
    EXPECT_STREQ(t.timer_lock.state(), "Unlocked");
    EXPECT_STREQ(t.synch.state(), "Locked Exclusive");
    EXPECT_EQ(t.timer.status, Timer::TIMER_IDLE);
    EXPECT_EQ(t.timer.tod.tv_sec, 0);
    EXPECT_EQ(t.aux, nullptr);
    EXPECT_FALSE(t.flag);
    EXPECT_EQ(t.lock_needed(), 0);
}

TEST(IntervalTimer, FiresAtItsIntervalAndStopsAtZero) {
    CountingTimer t;
    t.update_interval(10);
    ASSERT_TRUE(eventually([&] { return t.runs >= 3; }));
    t.update_interval(0);
    t.wait_till_inactive();
    int n = t.runs;
    sleepMs(100);  // ten periods: a running timer would have fired again
    EXPECT_EQ(t.runs.load(), n);
    EXPECT_STREQ(t.synch.state(), "Locked Exclusive");  // each run posted and took it back

    t.update_interval(10);  // a stopped timer can be armed again
    ASSERT_TRUE(eventually([&] { return t.runs > n; }));
}

TEST(IntervalTimer, WakeupRunsTheActionAtOnce) {
    CountingTimer t;
    t.update_interval(3600 * 1000);
    t.wakeup();
    ASSERT_TRUE(eventually([&] { return t.runs == 1; }));
    EXPECT_EQ(t.getInterval(), 3600 * 1000);  // still armed at its period

    CountingTimer stopped;  // also runs once when not armed
    stopped.wakeup();
    ASSERT_TRUE(eventually([&] { return stopped.runs == 1; }));
    sleepMs(50);
    EXPECT_EQ(stopped.runs.load(), 1);
}

TEST(IntervalTimer, DestructionWaitsForTheActionInProgress) {
    Handshake hs;
    BlockingTimer* t = new BlockingTimer(hs);
    t->update_interval(3600 * 1000);
    t->wakeup();
    ASSERT_EQ(hs.started.wait(), 1);

    std::atomic<bool> deleted{false};
    std::atomic<bool> finishedFirst{false};
    std::thread killer([&] {
        delete t;  // blocks until the action returns
        finishedFirst = hs.finished.load();
        deleted = true;
    });
    sleepMs(100);
    EXPECT_FALSE(deleted.load());
    hs.gate.post(0);
    killer.join();
    EXPECT_TRUE(deleted.load());
    EXPECT_TRUE(finishedFirst.load());
}

TEST(IntervalTimer, DestructorReleasesTheSynchLock) {
    Printer::setDefPrinter(new Printer(0, D_ALWAYS | D_LOCKLOG));  // lock dump on, no text
    loglock_clear();
    {
        CountingTimer t;
    }
    LockLogEntry e[16];
    int n = loglock_snapshot(e, 16);
    Printer::setDefPrinter(0);
    ASSERT_GE(n, 1);
    EXPECT_EQ(e[n - 1].state, LOCK_RELEASE);
    EXPECT_EQ(e[n - 1].mode, 18);
    EXPECT_STREQ(e[n - 1].name, "interval timer synch");
}

TEST(IntervalTimer, StopFromTheActionItselfDoesNotDeadlock) {
    struct SelfStopping : IntervalTimer {
        ~SelfStopping() override { destroy(); }
        void IntervalAction() override {
            ++runs;
            stop();
        }
        std::atomic<int> runs{0};
    } t;
    t.update_interval(5);
    ASSERT_TRUE(eventually([&] { return t.runs == 1 && !t.isActive(); }));
    sleepMs(50);
    EXPECT_EQ(t.runs.load(), 1);
}

TEST(IntervalTimer, ActionMayDestroyItsOwnTimer) {
    static Event gone;
    struct SelfDeleting : IntervalTimer {
        ~SelfDeleting() override {
            destroy();
            gone.post(1);
        }
        void IntervalAction() override { delete this; }
    };
    SelfDeleting* t = new SelfDeleting;
    t->wakeup();
    EXPECT_EQ(gone.wait(), 1);
    CountingTimer after;  // the timer thread goes on serving
    after.wakeup();
    ASSERT_TRUE(eventually([&] { return after.runs == 1; }));
}

namespace {

// Entries are plain Context pointers to the test; the queue only compares them.
struct Entry {
    time_t when;
    int id;
};
Context* ctx(Entry* e) { return reinterpret_cast<Context*>(e); }
Entry* entry(Context* c) { return reinterpret_cast<Entry*>(c); }

class TestQueue : public TimeDelayQueue {
public:
    explicit TestQueue(Compare c = 0) : TimeDelayQueue(c) {}
    ~TestQueue() override { destroy(); }
    time_t get_timestamp(Context* c) override { return entry(c)->when; }
    int process(Context* c) override {
        std::lock_guard<std::mutex> g(mtx);
        order.push_back(entry(c)->id);
        hadControl = hadControl && Thread::holdsControl();
        if (dequeueOnProcess) dequeue(c);
        return 0;
    }
    std::vector<int> processed() {
        std::lock_guard<std::mutex> g(mtx);
        return order;
    }
    std::mutex mtx;
    std::vector<int> order;
    bool hadControl = true;
    bool dequeueOnProcess = true;
};

}  // namespace

TEST(TimeDelayQueue, ProcessesDueEntriesInOrderAndKeepsLaterOnes) {
    TestQueue q;
    EXPECT_EQ(q.lock_needed(), 1);
    time_t now = time(0);
    Entry later{now + 3600, 9}, a{now - 10, 1}, b{now - 5, 2};
    q.update_interval(0);  // held while the entries go in
    EXPECT_EQ(q.enqueue(ctx(&later)), 0);
    EXPECT_EQ(q.enqueue(ctx(&b)), 0);
    EXPECT_EQ(q.enqueue(ctx(&a)), 0);
    q.update_interval(1);
    ASSERT_TRUE(eventually([&] { return q.processed().size() == 2; }));
    EXPECT_EQ(q.processed(), (std::vector<int>{1, 2}));
    EXPECT_EQ(q.count(), 1);
    EXPECT_EQ(q.first(), ctx(&later));
    EXPECT_EQ(q.dequeue(ctx(&later)), 0);
    EXPECT_EQ(q.dequeue(ctx(&later)), -1);
    EXPECT_EQ(q.enqueue(0), -1);
}

TEST(TimeDelayQueue, ProcessRunsWithThreadControl) {
    // The configuration lock lives as long as the process, as in the daemons:
    // the timer thread may still be inside its release when the test ends.
    static Semaphore& config = *new Semaphore(1, 0);
    Thread::setControlLock(&config);
    {
        TestQueue q;
        Entry a{time(0) - 1, 1};
        q.enqueue(ctx(&a));
        ASSERT_TRUE(eventually([&] { return q.processed().size() == 1; }));
        EXPECT_TRUE(q.hadControl);
        // Control is given back after the action.
        ASSERT_TRUE(eventually([&] { return std::string(config.state()) == "Unlocked"; }));
    }
    Thread::setControlLock(0);
}

TEST(TimeDelayQueue, CancelledWhileWaitingForControlGivesControlBack) {
    // The configuration lock lives as long as the process, as in the daemons:
    // the timer thread may still be inside its release when the test ends.
    static Semaphore& config = *new Semaphore(1, 0);
    Thread::setControlLock(&config);
    {
        TestQueue q;
        config.p();  // a reconfiguration holds the configuration lock
        Entry a{time(0) - 1, 1};
        q.enqueue(ctx(&a));  // the timer thread now waits for control
        sleepMs(50);
        q.dequeue(ctx(&a));
        config.v();
        ASSERT_TRUE(eventually([&] { return std::string(config.state()) == "Unlocked"; }));
        config.p();  // the timer thread did not keep its read hold
        config.v();
        EXPECT_TRUE(q.processed().empty());
    }
    Thread::setControlLock(0);
}

TEST(TimeDelayQueue, CompareOrdersAndScanVisitsAll) {
    // Reverse order of ids, whatever the times.
    TestQueue q([](Context* x, Context* y) { return entry(y)->id - entry(x)->id; });
    q.update_interval(0);  // stopped: entries wait
    time_t now = time(0);
    Entry e1{now - 3, 1}, e2{now - 2, 2}, e3{now - 1, 3};
    q.enqueue(ctx(&e1));
    q.enqueue(ctx(&e3));
    q.enqueue(ctx(&e2));
    std::vector<int> seen;
    q.scan(
        [](Context* c, void* out, void*) {
            static_cast<std::vector<int>*>(out)->push_back(entry(c)->id);
            return 0;
        },
        &seen, 0);
    EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));
    EXPECT_TRUE(q.processed().empty());
    q.update_interval(1);  // restarted: everything due runs in queue order
    ASSERT_TRUE(eventually([&] { return q.processed().size() == 3; }));
    EXPECT_EQ(q.processed(), (std::vector<int>{3, 2, 1}));
}

TEST(TimeDelayQueue, EntryLeftInPlaceIsOfferedAgain) {
    TestQueue q;
    q.dequeueOnProcess = false;
    Entry a{time(0) - 1, 7};
    q.enqueue(ctx(&a));
    ASSERT_TRUE(eventually([&] { return q.processed().size() >= 2; }));
    q.dequeue(ctx(&a));
}

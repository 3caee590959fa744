/*
 * Runs real threads to check the thread facility, the process manager's start-up and the exit on a
 * bad state. A body writes what it sees into a Seen record and posts the record's event; the
 * starting test waits on that event before it reads the fields. The control lock and the signal
 * table belong to the whole process, so a test that installs a lock or a handler clears it again
 * before it ends. Where no event marks a change, such as a thread ending, the tests poll.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Event.h"
#include "ProcessMgr.h"
#include "QvExcept.h"
#include "Thread.h"

namespace {

template <class P>
bool eventually(P pred) {
    // Gives up after 30000 sleeps of 1 ms, at least 30 seconds; the call after the loop still
    // catches a change made during the last sleep.
    for (int i = 0; i < 30000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// Lives on the test's stack, so the test must wait for done before it leaves. The -2 in id cannot
// pass for a started thread's id, which the tests require to be 0 or more.
struct Seen {
    Event done;
    std::string name;
    int id = -2;
    bool control = false;
    Thread* self = nullptr;
    void* a1 = nullptr;
    void* a2 = nullptr;
};

void body(void* p) {
    Seen* s = static_cast<Seen*>(p);
    Thread* t = Thread::getThread();
    s->self = t;
    s->name = t->name();
    s->id = t->id();
    s->control = Thread::holdsControl();
    char os[16] = "";
    pthread_getname_np(pthread_self(), os, sizeof os);
    s->name += std::string("|") + os;
    // Posted last, because the waiting test reads the plain, unlocked fields as soon as wait
    // returns.
    s->done.post(0);
}

void body2(void* a, void* b) {
    Seen* s = static_cast<Seen*>(a);
    s->a1 = a;
    s->a2 = b;
    s->done.post(0);
}

}  // namespace

TEST(Thread, StartRunsTheBodyOnANamedThread) {
    Seen s;
    int id = Thread::origin_thread->start(Thread::default_attrs, &body, &s, NO_CONFIG_LOCK_AT_STARTUP,
                                         "Heartbeat Listening Thread on 9617");
    ASSERT_GE(id, 0);
    s.done.wait();
    EXPECT_EQ(s.id, id);
    EXPECT_EQ(s.name, "Heartbeat Listening Thread on 9617|Heartbeat Liste");  // the system keeps 15
    EXPECT_NE(s.self, Thread::origin_thread);

    Seen two;
    int dummy = 0;
    ASSERT_GE(Thread::start(Thread::default_attrs, &body2, &two, &dummy, 0, "Master::startFwdCMNotifytoRegion"), 0);
    two.done.wait();
    EXPECT_EQ(two.a1, &two);
    EXPECT_EQ(two.a2, &dummy);
}

TEST(Thread, NothingToRunIsMinus99) {
    EXPECT_EQ(Thread::start(Thread::default_attrs, (void (*)(void*))0, 0, 0, "x"), -99);
}

TEST(Thread, OriginAndPerThreadContext) {
    EXPECT_EQ(Thread::getThread(), Thread::origin_thread);
    EXPECT_EQ(Thread::origin_thread->id(), 0);
    Machine* mine = reinterpret_cast<Machine*>(0x10);
    Thread::getThread()->remoteMachine = mine;
    // These addresses are only compared, not dereferenced. Starting from 0x1 instead of null lets
    // the null checks below prove that the new thread really wrote both variables.
    Machine* other = reinterpret_cast<Machine*>(0x1);
    TransAction* otherTx = reinterpret_cast<TransAction*>(0x1);
    std::thread t([&] {
        Thread* me = Thread::getThread();  // a thread not started here still has one
        other = me->remoteMachine;
        otherTx = me->currentTransaction();
    });
    t.join();
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(otherTx, nullptr);
    EXPECT_EQ(Thread::getThread()->remoteMachine, mine);
    // The origin thread outlives this test, so the made-up pointer must not stay in its context.
    Thread::getThread()->remoteMachine = 0;
}

TEST(Thread, ControlIsTheControlLockReadHold) {
    // Without a control lock, control is only a mark and never blocks.
    EXPECT_EQ(Thread::loseControl(), 0);  // not held: harmless
    EXPECT_EQ(Thread::gainControl(), 1);
    EXPECT_EQ(Thread::gainControl(), 0);  // held already
    EXPECT_EQ(Thread::loseControl(), 1);

    static Semaphore& config = *new Semaphore(1, 0);  // lives as long as the process
    Thread::setControlLock(&config);
    EXPECT_EQ(Thread::gainControl(), 1);
    EXPECT_STREQ(config.state(), "Shared Lock");
    EXPECT_TRUE(Thread::holdsControl());
    EXPECT_EQ(Thread::loseControl(), 1);
    EXPECT_EQ(Thread::loseControl(), 0);
    EXPECT_STREQ(config.state(), "Unlocked");

    // A thread started with control 0 holds it while its body runs; control 2 does not.
    Seen with, without;
    ASSERT_GE(Thread::start(Thread::default_attrs, &body, &with, CONFIG_LOCK_AT_STARTUP, "with"), 0);
    with.done.wait();
    ASSERT_GE(Thread::start(Thread::default_attrs, &body, &without, NO_CONFIG_LOCK_AT_STARTUP, "without"), 0);
    without.done.wait();
    EXPECT_TRUE(with.control);
    EXPECT_FALSE(without.control);
    // The body posts done while it still holds control, so the read hold can outlast wait and has
    // to be polled for.
    ASSERT_TRUE(eventually([&] { return std::string(config.state()) == "Unlocked"; }));  // given back at the end
    // Waiting for the count to reach 0 keeps the lock in place until no started thread can still
    // need it.
    ASSERT_TRUE(eventually([&] { return Thread::active_thread_count() == 0; }));  // all bodies have ended
    Thread::setControlLock(0);
}

TEST(Thread, SynchronizeWaitsForStartedThreadsToBegin) {
    // Static because start takes a plain function pointer, and only a lambda without captures
    // converts to one. It keeps its value if the test is repeated, hence the reset.
    static std::atomic<int> begun{0};
    begun = 0;
    for (int i = 0; i < 4; ++i)
        ASSERT_GE(Thread::start(Thread::default_attrs, [](void*) { ++begun; }, 0, NO_CONFIG_LOCK_AT_STARTUP, "s"), 0);
    Thread::synchronize();
    // Begun means running: each body is under way or done.
    ASSERT_TRUE(eventually([&] { return begun == 4; }));
}

TEST(Thread, SignalTableDispatches) {
    static std::atomic<int> got{0};
    got = 0;
    Thread::register_signal_handler(SIGUSR1, 0);
    EXPECT_EQ(Thread::register_signal_handler(0, 0), -1);
    EXPECT_EQ(Thread::dispatch_signal(SIGUSR1), 0);
    EXPECT_EQ(Thread::register_signal_handler(SIGUSR1, [](int s) { got = s; }), 0);
    EXPECT_EQ(Thread::dispatch_signal(SIGUSR1), 1);
    EXPECT_EQ(got.load(), SIGUSR1);
    Thread::register_signal_handler(SIGUSR1, 0);
    EXPECT_EQ(Thread::ignore_signal(SIGPIPE), 0);
    struct sigaction sa;
    // A null new action only queries, so this reads the disposition the kernel holds, not an entry
    // of the handler table.
    sigaction(SIGPIPE, 0, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

namespace {
class CountingMgr : public ProcessMgr {
public:
    std::atomic<int> inits{0};

protected:
    // Counts the entry before it sleeps, so a second thread let in during the 20 ms would show as
    // inits == 2.
    void do_init() override {
        ++inits;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // widen the race
        ProcessMgr::do_init();
    }
};
}  // namespace

TEST(ProcessMgr, InitRunsOnceWhenThreadsRace) {
    static std::atomic<int> chld{0};
    chld = 0;
    ProcessMgr::sigchld_handler = [](int) { ++chld; };
    CountingMgr m;
    EXPECT_EQ(m.initialized(), 0);
    // Three callers compete, two through init and one through lock, so whichever comes first, lock
    // must share the same single initialization.
    std::thread a([&] { m.init(); }), b([&] { m.lock(); });
    m.init();
    a.join();
    b.join();
    EXPECT_EQ(m.inits.load(), 1);
    EXPECT_EQ(m.initialized(), 1);
    EXPECT_EQ(m.initial_code(), 0);
    EXPECT_EQ(Thread::dispatch_signal(SIGCHLD), 1);
    EXPECT_EQ(chld.load(), 1);
    ProcessMgr::sigchld_handler = 0;
    Thread::register_signal_handler(SIGCHLD, 0);
}

TEST(QvExceptDeathTest, LogsFileAndLineAndAborts) {
    // The threadsafe style executes the test binary afresh instead of relying on a bare fork,
    // which matters because earlier tests have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(qvexcept("bad machine state", "Machine.cpp", 120), "bad machine state, file Machine.cpp, line 120");
}

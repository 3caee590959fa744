/*
 * Supplies the time, sleeps and timer arming behind the Clock interface in three ways. The real
 * clock passes timers straight to the timer thread and keeps no record of them. The hand-moved
 * clock stores due times and sleepers' wake times, and moving it releases whatever has come due.
 * The file-driven clock arms timers at once but remembers their due times, so that its watcher
 * thread can arm them again when the offset changes. In the last two, one mutex guards the time,
 * the timer table and the sleepers' condition variable.
 */
#include "Clock.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "Timer.h"

namespace {

long long realMs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (long long)tv.tv_sec * 1000LL + tv.tv_usec / 1000;
}

class RealClock : public Clock {
public:
    time_t now() override { return ::time(nullptr); }
    long long nowMs() override { return realMs(); }
    void sleep(int seconds) override {
        if (seconds <= 0) return;
        struct timespec ts = {seconds, 0};
        // An interrupted nanosleep writes the unslept time back into ts, so the loop resumes with
        // the remainder.
        while (::nanosleep(&ts, &ts) != 0) {
        }
    }
    void arm(Timer& t, long long due_ms, SynchronizationEvent* ev) override {
        long long ms = due_ms - realMs();
        t.enable(ms < 0 ? 0 : (int)ms, ev);
    }
    void forget(Timer&) override {}
    bool holds(Timer&) override { return false; }
};

std::atomic<Clock*> power_clock{nullptr};

}  // namespace

Clock& Clock::real() {
    static RealClock* c = new RealClock;  // never destroyed: timers may read it at exit
    return *c;
}

Clock& Clock::power() {
    // One load serves both the test and the dereference, so a concurrent setPower(nullptr) cannot
    // slip in between them.
    Clock* c = power_clock.load();
    return c ? *c : real();
}

void Clock::setPower(Clock* c) { power_clock.store(c); }

// ---------------------------------------------------------------- TestClock

TestClock::TestClock(time_t start) : now_ms_(start > 0 ? (long long)start * 1000LL : realMs()) {}

TestClock::~TestClock() {
    // Uninstalls itself only if still installed; a clock set later stays in place.
    if (power_clock.load() == this) setPower(nullptr);
}

time_t TestClock::now() { return (time_t)(nowMs() / 1000); }

long long TestClock::nowMs() {
    std::lock_guard<std::mutex> lk(mtx_);
    return now_ms_;
}

void TestClock::sleep(int seconds) {
    if (seconds <= 0) return;
    std::unique_lock<std::mutex> lk(mtx_);
    const long long until = now_ms_ + (long long)seconds * 1000LL;
    auto it = sleeps_.insert(until);
    // Wakes waitForSleepers, which shares this condition variable, so it can count the new
    // sleeper.
    moved_.notify_all();
    // At 10000 ms, sleep(3) waits for 13000: advance(2) wakes it at 12000 only to wait again, and
    // a further advance(1) lets it return.
    moved_.wait(lk, [&] { return now_ms_ >= until; });
    // Erasing by iterator removes one entry, leaving other sleepers with the same wake time
    // counted.
    sleeps_.erase(it);
}

int TestClock::waitingLocked() {
    int n = 0;
    // A sleeper whose time has passed stays in the set until it gets the mutex back, so entries
    // are compared with the current time.
    for (long long until : sleeps_)
        if (until > now_ms_) ++n;
    return n;
}

void TestClock::arm(Timer& t, long long due_ms, SynchronizationEvent* ev) {
    std::lock_guard<std::mutex> lk(mtx_);
    if (due_ms <= now_ms_) {
        // Drops an earlier entry for this timer, which would otherwise fire it a second time on a
        // later move.
        timers_.erase(&t);
        t.enable(0, ev);
        return;
    }
    timers_[&t] = Entry{due_ms, ev};
}

void TestClock::forget(Timer& t) {
    std::lock_guard<std::mutex> lk(mtx_);
    timers_.erase(&t);
}

bool TestClock::holds(Timer& t) {
    std::lock_guard<std::mutex> lk(mtx_);
    return timers_.count(&t) != 0;
}

// nowMs() has released the mutex before moveTo() takes it; the mutex is not recursive.
void TestClock::advance(int seconds) { moveTo(nowMs() + (long long)seconds * 1000LL); }

void TestClock::set(time_t when) { moveTo((long long)when * 1000LL); }

void TestClock::moveTo(long long ms) {
    std::lock_guard<std::mutex> lk(mtx_);
    if (ms < now_ms_) ms = now_ms_;  // the clock never runs back
    now_ms_ = ms;
    // Due timers are handed to the timer thread under the clock's lock, so
    // that a timer forgotten (stopped, destroyed) is never armed again.
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second.due_ms <= now_ms_) {
            it->first->enable(0, it->second.ev);
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
    moved_.notify_all();
}

int TestClock::sleepers() {
    std::lock_guard<std::mutex> lk(mtx_);
    return waitingLocked();
}

bool TestClock::waitForSleepers(int n, int limit_s) {
    std::unique_lock<std::mutex> lk(mtx_);
    return moved_.wait_for(lk, std::chrono::seconds(limit_s), [&] { return waitingLocked() >= n; });
}

// ---------------------------------------------------------------- HarnessClock

bool HarnessClock::readOffset(const std::string& file, long long& offset) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st;
    // The checks use the open descriptor, so they concern the very file that is read. Mask 022
    // covers group and other write: mode 0644 passes, 0664 does not.
    bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && !(st.st_mode & 022);
    char buf[64] = {0};
    ssize_t n = trusted ? ::read(fd, buf, sizeof buf - 1) : -1;
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    char* end = nullptr;
    long long v = std::strtoll(buf, &end, 10);
    // No digits were found. Text after a number is ignored, so "120\n" gives 120.
    if (end == buf) return false;
    offset = v;
    return true;
}

HarnessClock::HarnessClock(const std::string& file) : file_(file), offset_ms_(0), stop_(false) {
    long long off = 0;
    if (readOffset(file_, off)) offset_ms_ = off * 1000LL;
    // The watcher takes no signal: the daemon's signal thread takes them
    // (a signal sent to the process must not end it on this thread).
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so signals are blocked before the start and
    // the old mask is restored afterwards.
    pthread_sigmask(SIG_BLOCK, &all, &old);
    watcher_ = std::thread([this] { watch(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

HarnessClock::~HarnessClock() {
    {
        std::lock_guard<std::mutex> lk(mtx_);
        stop_ = true;
    }
    // Also ends sleeps in progress, which return early once stop_ is set. The mutex is free by now
    // because the watcher needs it to finish before join() can return.
    moved_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    if (power_clock.load() == this) setPower(nullptr);
}

time_t HarnessClock::now() { return (time_t)(nowMs() / 1000); }

long long HarnessClock::nowMs() {
    std::lock_guard<std::mutex> lk(mtx_);
    return realMs() + offset_ms_;
}

void HarnessClock::sleep(int seconds) {
    if (seconds <= 0) return;
    std::unique_lock<std::mutex> lk(mtx_);
    const long long until = realMs() + offset_ms_ + (long long)seconds * 1000LL;
    while (!stop_) {
        long long left = until - (realMs() + offset_ms_);
        if (left <= 0) break;
        // Waits at most a second at a time, so a step of the real time is noticed too; an offset
        // change notifies at once. Raising the offset by 50 during a fresh sleep(60) leaves about
        // 10 s.
        moved_.wait_for(lk, std::chrono::milliseconds(left < 1000 ? left : 1000));
    }
}

void HarnessClock::arm(Timer& t, long long due_ms, SynchronizationEvent* ev) {
    std::lock_guard<std::mutex> lk(mtx_);
    // Kept although the timer is armed directly below: rearmAll() needs the due time to work out a
    // new delay.
    timers_[&t] = std::make_pair(due_ms, ev);
    long long ms = due_ms - (realMs() + offset_ms_);
    t.enable(ms < 0 ? 0 : (int)(ms > 0x7fffffff ? 0x7fffffff : ms), ev);
}

void HarnessClock::forget(Timer& t) {
    std::lock_guard<std::mutex> lk(mtx_);
    timers_.erase(&t);
}

// Timers here are already armed on the timer thread, so their own armed() state answers for them.
bool HarnessClock::holds(Timer&) { return false; }

// Caller holds mtx_. A timer with 60000 ms left has 30000 after the offset grows by 30 s; one
// already overdue gets 0.
void HarnessClock::rearmAll() {
    const long long now = realMs() + offset_ms_;
    for (auto it = timers_.begin(); it != timers_.end();) {
        long long ms = it->second.first - now;
        // A timer that fell due and was not re-armed is no longer waiting.
        if (!it->first->armed()) {
            it = timers_.erase(it);
            continue;
        }
        it->first->enable(ms < 0 ? 0 : (int)(ms > 0x7fffffff ? 0x7fffffff : ms), it->second.second);
        ++it;
    }
}

void HarnessClock::watch() {
    std::unique_lock<std::mutex> lk(mtx_);
    while (!stop_) {
        moved_.wait_for(lk, std::chrono::milliseconds(100));
        if (stop_) break;
        long long off = 0;
        // The file is read without the mutex, so clock readers and sleepers are not held up by it.
        lk.unlock();
        bool got = readOffset(file_, off);
        lk.lock();
        // A failed read keeps the last offset, and an unchanged one leaves the timers alone.
        if (got && off * 1000LL != offset_ms_) {
            offset_ms_ = off * 1000LL;
            rearmAll();
            moved_.notify_all();
        }
    }
}

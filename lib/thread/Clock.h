// Clock: the time a piece of the process reads, its sleeps and the timers
// bound to it. The real clock is the time of day; a test clock moves only
// when a test (or, in a test build of a daemon, its harness) moves it, so
// that work waiting minutes of that clock runs at once.
//
// The power and energy code reads Clock::power(): the real clock unless a
// test installed another with Clock::setPower. Liveness, forwarding and
// every other timer keep the real clock.
//
// A timer is bound to the power clock by IntervalTimer::followPowerClock():
// on the real clock it is armed on the timer thread as before; on a test
// clock its due time is kept by the clock, which arms it on the timer thread
// (to fall due at once) when its time comes.
#ifndef QV_CLOCK_H
#define QV_CLOCK_H

#include <time.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class SynchronizationEvent;
class Timer;

class Clock {
public:
    virtual ~Clock() {}

    // Seconds since the epoch.
    virtual time_t now() = 0;
    // Milliseconds since the epoch.
    virtual long long nowMs() = 0;
    // Waits `seconds` of this clock (nothing for 0 or less).
    virtual void sleep(int seconds) = 0;
    // Arms `t` (its handler set) to fall due at `due_ms` of this clock.
    virtual void arm(Timer& t, long long due_ms, SynchronizationEvent* ev) = 0;
    // Forgets a timer armed through arm(); the caller disarms it on the
    // timer thread.
    virtual void forget(Timer& t) = 0;
    // Whether `t` waits for its time on this clock.
    virtual bool holds(Timer& t) = 0;

    static Clock& real();
    static Clock& power();
    // Installs the clock of the power code (null: the real clock again).
    // The clock must outlive every timer and sleeper bound to it.
    static void setPower(Clock* c);
};

// A clock that moves only by hand: it starts at the real time (or `start`)
// and stands still until advance() or set() moves it. Sleepers wake and
// timers fall due as the time passes theirs.
class TestClock : public Clock {
public:
    explicit TestClock(time_t start = 0);
    ~TestClock() override;

    time_t now() override;
    long long nowMs() override;
    void sleep(int seconds) override;
    void arm(Timer& t, long long due_ms, SynchronizationEvent* ev) override;
    void forget(Timer& t) override;
    bool holds(Timer& t) override;

    void advance(int seconds);
    void set(time_t when);
    // Sleepers waiting for a time still to come (for a test to know its
    // thread has reached a wait; one the clock has passed no longer counts).
    int sleepers();
    // Waits (real time, up to `limit_s`) until at least `n` sleepers wait.
    bool waitForSleepers(int n, int limit_s = 60);

private:
    void moveTo(long long ms);
    int waitingLocked();

    struct Entry {
        long long due_ms;
        SynchronizationEvent* ev;
    };
    std::mutex mtx_;
    std::condition_variable moved_;
    long long now_ms_;
    std::multiset<long long> sleeps_;  // the times the sleepers wait for
    std::map<Timer*, Entry> timers_;
};

// The clock a test build of a daemon takes from its harness: the real time
// plus an offset in seconds that the harness writes into a file (one
// number). The file is read at start and then every 100 ms; only a file
// owned by root that no one else may write is read. Sleeps and timers of
// this clock follow both the real time and the offset.
class HarnessClock : public Clock {
public:
    explicit HarnessClock(const std::string& file);
    ~HarnessClock() override;

    time_t now() override;
    long long nowMs() override;
    void sleep(int seconds) override;
    void arm(Timer& t, long long due_ms, SynchronizationEvent* ev) override;
    void forget(Timer& t) override;
    bool holds(Timer& t) override;

    // Reads `file`'s offset: false (and `offset` untouched) when the file
    // is absent, not root's, writable by others or holds no number.
    static bool readOffset(const std::string& file, long long& offset);

private:
    void watch();
    void rearmAll();

    std::string file_;
    std::mutex mtx_;
    std::condition_variable moved_;
    long long offset_ms_;
    bool stop_;
    std::map<Timer*, std::pair<long long, SynchronizationEvent*>> timers_;
    std::thread watcher_;
};

#endif

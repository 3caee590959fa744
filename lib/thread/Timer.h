// Timer: one entry of the process's timer thread. An armed entry falls due at
// its time; the timer thread then posts its synchronisation event
// (post_ready) or runs its handler. One shared thread serves every entry, one
// at a time, so handlers must not block for long.
#ifndef QV_TIMER_H
#define QV_TIMER_H

#include <sys/time.h>

class SynchronizationEvent;

class Timer {
public:
    enum { TIMER_IDLE = -1, TIMER_ARMED = 1 };

    Timer();   // time 0, no event, status TIMER_IDLE
    ~Timer();  // cancels

    // Arms the entry to fall due after `ms` milliseconds (0: at once), or at
    // the time of day `when`; an entry already armed is moved. Returns 0.
    int enable(int ms, SynchronizationEvent* ev);
    int enable_at(const struct timeval& when, SynchronizationEvent* ev);
    // Removes the entry and waits until a post or handler of it in progress has
    // returned (unless called from that very handler). Returns 1 when the entry
    // was armed, 0 otherwise.
    int cancel();
    // Removes the entry without waiting; returns 1 when it was armed.
    int disarm();
    // Waits until a post or handler of this entry in progress has returned
    // (returns at once when called from that handler).
    void wait_inactive();

    int armed() const;
    int running() const;

    // Instead of posting the event, run `fn(arg)` on the timer thread; with
    // `control` set the timer thread holds thread control while it runs.
    void setHandler(void (*fn)(void*), void* arg, int control);

    struct timeval tod;            // time of day the entry falls due
    SynchronizationEvent* event;   // posted when due (without a handler)
    int status;                    // TIMER_IDLE or TIMER_ARMED

    // Owned by the timer thread's queue (guarded by its lock).
    long long due_usec;            // monotonic clock
    Timer* next;
    int is_running;
    void (*handler)(void*);
    void* handler_arg;
    int needs_control;

private:
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
};

#endif

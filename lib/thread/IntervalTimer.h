// IntervalTimer: periodic work. A derived timer implements IntervalAction();
// update_interval(ms) arms it with a period in milliseconds (0 stops it) and
// the process's timer thread runs the action at each period; wakeup() has the
// action run at once. Actions of all timers run one at a time on that thread.
//
// Destruction: the timer thread may be running the action at any moment, so a
// derived timer MUST call destroy() first thing in its own destructor (or its
// owner must call it before deleting it). destroy() stops the timer and waits
// for a running action; once the derived part is gone the action can no longer
// be called. The base destructor calls destroy() too, which is safe but too
// late to protect members of the derived part. An action may stop or destroy
// its own timer.
#ifndef QV_INTERVAL_TIMER_H
#define QV_INTERVAL_TIMER_H

#include <time.h>

#include "Clock.h"
#include "Semaphore.h"
#include "Timer.h"

// An object a timer owns and deletes when it is destroyed.
class TimerAux {
public:
    virtual ~TimerAux() {}
};

class IntervalTimer : public SynchronizationEvent {
public:
    IntervalTimer();
    explicit IntervalTimer(bool flag);
    virtual ~IntervalTimer();

    // Releases "interval timer synch", letting the waiting action run.
    virtual void post_ready();
    // Sets the period in milliseconds; 0 stops the timer. A new or changed
    // period starts counting now. Returns the previous period.
    virtual int update_interval(int ms);
    // Nonzero when the action must run with the framework's thread control.
    virtual int lock_needed() { return 0; }
    virtual void IntervalAction() = 0;

    // Has the action run now (once, even when stopped), then at the period.
    void wakeup();
    // Waits until the action is not running.
    void wait_till_inactive();
    // update_interval(0) and wait_till_inactive(); the timer may be re-armed.
    void stop();
    // For destructors: stops the timer for good and waits for a running action.
    void destroy();

    int getInterval();
    int isActive();

    // Binds the timer to the power clock (Clock.h): its periods and due
    // times are of that clock. Called before the timer is first armed.
    void followPowerClock() { power_clock = true; }

    // Timer state, guarded by timer_lock.
    int interval;     // period in ms, 0 when stopped
    int destroyed;    // nonzero once destroy() began: nothing re-arms
    int timer_status; // -1 never armed, 1 running at a period, 0 stopped
    Semaphore timer_lock;
    Timer timer;
    Semaphore synch;  // "interval timer synch"
    TimerAux* aux;
    bool flag;

protected:
    // Arms the entry to fall due after `ms`, unless destroyed. Caller holds
    // timer_lock.
    void arm_locked(int ms);
    void arm_at_locked(const struct timeval& when);
    // Removes the entry, from the clock too. Caller holds timer_lock.
    void disarm_locked();
    // Whether the entry waits (on the timer thread or on its clock).
    bool armed_locked();
    // The time of the timer's clock.
    time_t clockNow();

private:
    static void fire_entry(void* self);
    void fire();
    void init();

    bool* firing_alive;  // set while fire() runs the action (timer thread only)
    bool power_clock;    // periods and due times are of Clock::power()

    IntervalTimer(const IntervalTimer&) = delete;
    IntervalTimer& operator=(const IntervalTimer&) = delete;
};

#endif

#include "IntervalTimer.h"

#include "Clock.h"

IntervalTimer::IntervalTimer()
    : interval(0),
      destroyed(0),
      timer_status(-1),
      timer_lock(1, 0, SEM_DEFAULT),
      synch(0, 0, SEM_DEFAULT),
      aux(0),
      flag(false),
      firing_alive(0),
      power_clock(false) {
    init();
}

IntervalTimer::IntervalTimer(bool f)
    : interval(0),
      destroyed(0),
      timer_status(-1),
      timer_lock(1, 0, SEM_DEFAULT),
      synch(0, 0, SEM_DEFAULT),
      aux(0),
      flag(f),
      firing_alive(0),
      power_clock(false) {
    init();
}

void IntervalTimer::init() { timer.setHandler(&IntervalTimer::fire_entry, this, 0); }

IntervalTimer::~IntervalTimer() {
    // Derived timers have called destroy() already; this covers the rest.
    destroy();
    // Destroyed by its own action: tell the running fire() not to touch us.
    if (firing_alive) *firing_alive = false;
    if (aux) {
        delete aux;
        aux = 0;
    }
    RELEASE_LOCK_MODE(synch, "interval timer synch", LOCK_MODE_TIMER_RELEASE);
    timer.cancel();
}

void IntervalTimer::post_ready() { RELEASE_LOCK_MODE(synch, "interval timer synch", LOCK_MODE_TIMER_RELEASE); }

void IntervalTimer::arm_locked(int ms) {
    LOCK_HELD_EXCLUSIVE(timer_lock);
    if (destroyed) return;
    timer.setHandler(&IntervalTimer::fire_entry, this, lock_needed());
    if (power_clock) {
        Clock& c = Clock::power();
        c.arm(timer, c.nowMs() + ms, this);
        return;
    }
    timer.enable(ms, this);
}

void IntervalTimer::arm_at_locked(const struct timeval& when) {
    LOCK_HELD_EXCLUSIVE(timer_lock);
    if (destroyed) return;
    timer.setHandler(&IntervalTimer::fire_entry, this, lock_needed());
    if (power_clock) {
        Clock::power().arm(timer, (long long)when.tv_sec * 1000LL + when.tv_usec / 1000, this);
        return;
    }
    timer.enable_at(when, this);
}

void IntervalTimer::disarm_locked() {
    LOCK_HELD_EXCLUSIVE(timer_lock);
    if (power_clock) Clock::power().forget(timer);
    timer.disarm();
}

bool IntervalTimer::armed_locked() { return timer.armed() || (power_clock && Clock::power().holds(timer)); }

time_t IntervalTimer::clockNow() { return power_clock ? Clock::power().now() : ::time(0); }

int IntervalTimer::update_interval(int ms) {
    if (ms < 0) ms = 0;
    timer_lock.p();
    int old = interval;
    if (ms == 0) {
        interval = 0;
        if (timer_status != -1) timer_status = 0;
        disarm_locked();
    } else if (!destroyed) {
        interval = ms;
        timer_status = 1;
        // A running action re-arms itself when it ends; otherwise arm now,
        // unless the same period is already counting.
        if (ms != old || (!armed_locked() && !timer.running())) arm_locked(ms);
    }
    timer_lock.v();
    return old;
}

void IntervalTimer::wakeup() {
    timer_lock.p();
    arm_locked(0);
    timer_lock.v();
}

void IntervalTimer::wait_till_inactive() { timer.wait_inactive(); }

void IntervalTimer::stop() {
    update_interval(0);
    wait_till_inactive();
}

void IntervalTimer::destroy() {
    timer_lock.p();
    destroyed = 1;
    timer_lock.v();
    // The base form: a derived update_interval may belong to a part that is
    // already gone when this runs from the base destructor.
    IntervalTimer::update_interval(0);
    wait_till_inactive();
}

int IntervalTimer::getInterval() {
    timer_lock.p();
    int ms = interval;
    timer_lock.v();
    return ms;
}

int IntervalTimer::isActive() { return timer.running(); }

void IntervalTimer::fire_entry(void* self) { static_cast<IntervalTimer*>(self)->fire(); }

void IntervalTimer::fire() {
    // The timer is posted, and its action, waiting on the synch lock, runs.
    post_ready();
    synch.p();
    bool alive = true;
    firing_alive = &alive;
    IntervalAction();
    if (!alive) return;  // the action destroyed its own timer
    firing_alive = 0;
    timer_lock.p();
    if (!destroyed && interval > 0 && !armed_locked()) arm_locked(interval);
    timer_lock.v();
}

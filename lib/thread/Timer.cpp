#include "Timer.h"

#include <pthread.h>
#include <time.h>

#include <condition_variable>
#include <mutex>

#include "Dprintf.h"
#include "QvExcept.h"
#include "Semaphore.h"
#include "Thread.h"

namespace {

long long monotonic_usec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

long long wallclock_usec() {
    struct timeval tv;
    gettimeofday(&tv, 0);
    return (long long)tv.tv_sec * 1000000LL + tv.tv_usec;
}

// The timer thread and its queue of armed entries, ordered by due time.
// Allocated once and never freed, so the thread may outlive static
// destruction at process exit.
struct TimerQueue {
    std::mutex mtx;
    std::condition_variable cv;  // queue changes and ends of handlers
    Timer* head = nullptr;
    Timer* running_entry = nullptr;  // cleared when the entry is destroyed by its own handler
    bool started = false;
    pthread_t thread{};

    void unlink(Timer* t) {
        for (Timer** pp = &head; *pp; pp = &(*pp)->next) {
            if (*pp == t) {
                *pp = t->next;
                t->next = nullptr;
                t->status = Timer::TIMER_IDLE;
                return;
            }
        }
    }

    void insert(Timer* t) {
        Timer** pp = &head;
        while (*pp && (*pp)->due_usec <= t->due_usec) pp = &(*pp)->next;
        t->next = *pp;
        *pp = t;
        t->status = Timer::TIMER_ARMED;
    }

    bool onTimerThread() { return started && pthread_equal(thread, pthread_self()); }

    void ensureThread();
    void loop();
};

TimerQueue* queue() {
    static TimerQueue* q = new TimerQueue;
    return q;
}

void timer_thread_body(void*) { queue()->loop(); }

void TimerQueue::ensureThread() {
    // Called with mtx held.
    if (started) return;
    int rc = Thread::start(Thread::default_attrs, &timer_thread_body, nullptr, NO_CONFIG_LOCK_AT_STARTUP, "timer thread");
    if (rc < 0) qvexcept("Unable to start the timer thread", __FILE__, __LINE__);
    started = true;
}

void TimerQueue::loop() {
    std::unique_lock<std::mutex> lk(mtx);
    thread = pthread_self();
    cv.notify_all();
    for (;;) {
        if ((!head || head->due_usec > monotonic_usec()) && Thread::holdsControl()) {
            // Control taken for an entry that was cancelled meanwhile: never
            // sleep holding it.
            lk.unlock();
            Thread::loseControl();
            lk.lock();
            continue;
        }
        if (!head) {
            cv.wait(lk);
            continue;
        }
        long long now = monotonic_usec();
        if (head->due_usec > now) {
            cv.wait_for(lk, std::chrono::microseconds(head->due_usec - now));
            continue;
        }
        Timer* t = head;
        if (t->needs_control && !Thread::holdsControl()) {
            // Never mark an entry running while waiting for control: whoever
            // holds the configuration lock may be cancelling this very entry.
            lk.unlock();
            Thread::gainControl();
            lk.lock();
            continue;
        }
        head = t->next;
        t->next = nullptr;
        t->status = Timer::TIMER_IDLE;
        t->is_running = 1;
        running_entry = t;
        void (*fn)(void*) = t->handler;
        void* arg = t->handler_arg;
        SynchronizationEvent* ev = t->event;
        lk.unlock();

        if (fn)
            fn(arg);
        else if (ev)
            ev->post_ready();
        if (Thread::holdsControl()) Thread::loseControl();

        lk.lock();
        // The entry may be destroyed as soon as a waiter sees it inactive; if
        // its handler destroyed it, it is gone already.
        if (running_entry == t) t->is_running = 0;
        running_entry = nullptr;
        cv.notify_all();
    }
}

}  // namespace

Timer::Timer()
    : event(nullptr),
      status(TIMER_IDLE),
      due_usec(0),
      next(nullptr),
      is_running(0),
      handler(nullptr),
      handler_arg(nullptr),
      needs_control(0) {
    tod.tv_sec = 0;
    tod.tv_usec = 0;
}

Timer::~Timer() {
    TimerQueue* q = queue();
    std::unique_lock<std::mutex> lk(q->mtx);
    if (status == TIMER_ARMED) q->unlink(this);
    if (q->onTimerThread()) {
        if (q->running_entry == this) q->running_entry = nullptr;  // destroyed by its own handler
        return;
    }
    q->cv.wait(lk, [&] { return !is_running; });
}

int Timer::enable(int ms, SynchronizationEvent* ev) {
    if (ms < 0) ms = 0;
    TimerQueue* q = queue();
    std::lock_guard<std::mutex> lk(q->mtx);
    q->ensureThread();
    if (status == TIMER_ARMED) q->unlink(this);
    event = ev;
    due_usec = monotonic_usec() + (long long)ms * 1000LL;
    long long wall = wallclock_usec() + (long long)ms * 1000LL;
    tod.tv_sec = wall / 1000000LL;
    tod.tv_usec = wall % 1000000LL;
    q->insert(this);
    q->cv.notify_all();
    return 0;
}

int Timer::enable_at(const struct timeval& when, SynchronizationEvent* ev) {
    long long delta = ((long long)when.tv_sec * 1000000LL + when.tv_usec) - wallclock_usec();
    TimerQueue* q = queue();
    std::lock_guard<std::mutex> lk(q->mtx);
    q->ensureThread();
    if (status == TIMER_ARMED) q->unlink(this);
    event = ev;
    due_usec = monotonic_usec() + (delta > 0 ? delta : 0);
    tod = when;
    q->insert(this);
    q->cv.notify_all();
    return 0;
}

int Timer::disarm() {
    TimerQueue* q = queue();
    std::lock_guard<std::mutex> lk(q->mtx);
    if (status != TIMER_ARMED) return 0;
    q->unlink(this);
    q->cv.notify_all();
    return 1;
}

void Timer::wait_inactive() {
    TimerQueue* q = queue();
    std::unique_lock<std::mutex> lk(q->mtx);
    if (q->onTimerThread()) return;  // the running handler is the caller itself (or another entry's)
    q->cv.wait(lk, [&] { return !is_running; });
}

int Timer::cancel() {
    TimerQueue* q = queue();
    std::unique_lock<std::mutex> lk(q->mtx);
    int was = status == TIMER_ARMED;
    if (was) q->unlink(this);
    if (!q->onTimerThread()) q->cv.wait(lk, [&] { return !is_running; });
    return was;
}

int Timer::armed() const {
    TimerQueue* q = queue();
    std::lock_guard<std::mutex> lk(q->mtx);
    return status == TIMER_ARMED;
}

int Timer::running() const {
    TimerQueue* q = queue();
    std::lock_guard<std::mutex> lk(q->mtx);
    return is_running;
}

void Timer::setHandler(void (*fn)(void*), void* arg, int control) {
    TimerQueue* q = queue();
    std::lock_guard<std::mutex> lk(q->mtx);
    handler = fn;
    handler_arg = arg;
    needs_control = control;
}

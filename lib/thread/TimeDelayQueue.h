// TimeDelayQueue: a time-ordered queue of Context entries. Each entry's time
// comes from get_timestamp(); when it has come, the queue's timer calls
// process(entry) on the timer thread (with thread control: lock_needed() is 1).
// process() normally dequeues the entry; one left in place is offered again a
// second later. The queue never owns or deletes its entries.
// A derived queue calls destroy() first in its destructor (see IntervalTimer);
// process() must not destroy the queue.
#ifndef QV_TIME_DELAY_QUEUE_H
#define QV_TIME_DELAY_QUEUE_H

#include <time.h>

#include <vector>

#include "IntervalTimer.h"

class Context;

class TimeDelayQueue : public IntervalTimer {
public:
    // Orders entries: negative when a comes first. Without one the entries are
    // ordered by their timestamps. Equal entries keep their order of arrival.
    typedef int (*Compare)(Context* a, Context* b);

    explicit TimeDelayQueue(Compare compare = 0);
    virtual ~TimeDelayQueue();

    // 0 stops the queue (entries stay); any other value restarts it.
    virtual int update_interval(int ms);
    virtual int lock_needed() { return 1; }
    virtual void IntervalAction();

    virtual void set_timestamp(Context*) {}
    virtual time_t get_timestamp(Context* entry) = 0;
    virtual int process(Context* entry) = 0;

    // 0 on success, -1 for a null entry.
    int enqueue(Context* entry);
    // 0 when the entry was removed, -1 when it was not in the queue.
    int dequeue(Context* entry);
    // Calls fn(entry, a1, a2) for every entry in queue order (on a copy taken
    // under the lock, so fn may enqueue or dequeue); fn's result is ignored.
    void scan(int (*fn)(Context*, void*, void*), void* a1, void* a2);
    int count();
    // The first entry, or null.
    Context* first();

private:
    struct Node {
        Context* entry;
        Node* next;
    };
    int before(Context* a, Context* b);
    // Arms the timer for the earliest entry; entries in `processed` that are
    // still due were left in place by process() and are offered again a second
    // later. Caller holds queue_lock and timer_lock.
    void rearm_locked(const std::vector<Context*>* processed);

    Compare compare_;
    Semaphore queue_lock;
    Node* head_;
    int count_;
    int enabled_;
};

#endif

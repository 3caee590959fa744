/*
 * Passes an integer code from a posting thread to waiting ones. Each waiter queues a record on its
 * own stack with a private semaphore, and posting detaches the queue before filling in the codes.
 * event_sem guards the code, the posted mark and the queue.
 */
#include "Event.h"

Event::Event() : event_sem(1, 0, SEM_DEFAULT), code(0), posted(0), waiting{0, 0, 0} {}

Event::~Event() {
    event_sem.p();
    if (!posted) do_post(-1);
    // Waiters can only remain when `posted` was set by hand: wake them too.
    if (waiting.first) {
        int keep = code;
        do_post(-1);
        code = keep;
    }
    event_sem.v();
}

void Event::post_ready() {
    event_sem.p();
    if (!posted) do_post(0);
    event_sem.v();
}

int Event::wait() {
    event_sem.p();
    if (posted) {
        int c = code;
        event_sem.v();
        return c;
    }
    Semaphore mine(0, 0, SEM_DEFAULT);
    Waiter w = {this, 0, 0, &mine, 0};
    if (waiting.last)
        waiting.last->link = &w;
    else
        waiting.first = &w;
    waiting.last = &w;
    ++waiting.count;
    // Released before blocking, since the poster needs event_sem to reach this waiter.
    event_sem.v();
    mine.p();
    // Reads its own copy of the code, which a later post cannot change.
    return w.code;
}

void Event::do_post(int c) {
    LOCK_HELD_EXCLUSIVE(event_sem);
    code = c;
    posted = 1;
    Waiter* w = waiting.first;
    waiting.first = waiting.last = 0;
    waiting.count = 0;
    while (w) {
        Waiter* next = w->link;  // w may be gone once its semaphore is posted
        w->code = c;
        w->posted = 1;
        w->sem->v();
        w = next;
    }
}

void Event::post(int c) {
    event_sem.p();
    do_post(c);
    event_sem.v();
}

void Event::clear() {
    event_sem.p();
    posted = 0;
    event_sem.v();
}

int Event::isPosted() {
    event_sem.p();
    int p = posted;
    event_sem.v();
    return p;
}

int Event::getCode() {
    event_sem.p();
    int c = code;
    event_sem.v();
    return c;
}

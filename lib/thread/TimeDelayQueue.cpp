/*
 * Keeps entries in a linked list, ordered by the compare function or else by timestamp, and uses
 * one timer to wake for those that are due. IntervalAction() offers each due entry to process()
 * but doesn't unlink it; an entry stays until dequeue() is called. Where both locks are needed,
 * queue_lock is taken before timer_lock.
 */
#include "TimeDelayQueue.h"

#include <vector>

TimeDelayQueue::TimeDelayQueue(Compare compare)
    : IntervalTimer(), compare_(compare), queue_lock(1, 0, SEM_DEFAULT), head_(0), count_(0), enabled_(1) {}

// Frees the list nodes only; the entries belong to someone else.
TimeDelayQueue::~TimeDelayQueue() {
    destroy();
    while (head_) {
        Node* n = head_;
        head_ = n->next;
        delete n;
    }
}

int TimeDelayQueue::before(Context* a, Context* b) {
    if (compare_) return compare_(a, b) < 0;
    return get_timestamp(a) < get_timestamp(b);
}

// Sets the timer for the earliest entry. A null processed list makes any due entry fire at once.
// With now = 100, an offered entry stamped 90 and another at 130, the first sets leftover and
// arm_locked(1000) is chosen; an entry stamped 95 that wasn't offered would give arm_locked(0)
// instead.
void TimeDelayQueue::rearm_locked(const std::vector<Context*>* processed) {
    LOCK_HELD_EXCLUSIVE(queue_lock);
    LOCK_HELD_EXCLUSIVE(timer_lock);
    if (!enabled_ || destroyed) return;
    if (!head_) {
        disarm_locked();
        return;
    }
    time_t now = clockNow();
    time_t earliest = 0;
    bool have = false;
    bool leftover = false;  // due, already offered in this pass and left in place
    for (Node* n = head_; n; n = n->next) {
        time_t t = get_timestamp(n->entry);
        if (t <= now && processed) {
            bool seen = false;
            // Compares pointers without following those in the list, so process() may have deleted
            // an entry it dequeued.
            for (Context* c : *processed) seen = seen || c == n->entry;
            if (seen) {
                leftover = true;
                continue;
            }
        }
        if (!have || t < earliest) earliest = t;
        have = true;
        if (t <= now) break;  // due now: nothing can be earlier
    }
    if (have && earliest <= now) {
        arm_locked(0);
    } else if (leftover) {
        arm_locked(1000);
    } else if (have) {
        struct timeval when = {earliest, 0};
        arm_at_locked(when);
    } else {
        disarm_locked();
    }
}

// Only the sign of ms matters: zero or less stops the timer, a positive value starts it again.
// Returns the previous enabled flag, not an interval. Entries queued while disabled are kept and
// armed for on re-enabling.
int TimeDelayQueue::update_interval(int ms) {
    queue_lock.p();
    timer_lock.p();
    int old = enabled_;
    if (ms <= 0) {
        enabled_ = 0;
        disarm_locked();
    } else {
        enabled_ = 1;
        rearm_locked(0);
    }
    timer_lock.v();
    queue_lock.v();
    return old;
}

int TimeDelayQueue::enqueue(Context* entry) {
    if (!entry) return -1;
    set_timestamp(entry);
    queue_lock.p();
    // Goes past entries that compare equal, so ties keep their order of arrival.
    Node** pp = &head_;
    while (*pp && !before(entry, (*pp)->entry)) pp = &(*pp)->next;
    Node* n = new Node{entry, *pp};
    bool newHead = (pp == &head_);
    *pp = n;
    ++count_;
    if (newHead) {
        timer_lock.p();
        rearm_locked(0);
        timer_lock.v();
    }
    queue_lock.v();
    return 0;
}

// Removes the first node holding the entry, or returns -1 if there is none. The timer is left as
// it is: an early expiry finds nothing due and rearms.
int TimeDelayQueue::dequeue(Context* entry) {
    queue_lock.p();
    int rc = -1;
    for (Node** pp = &head_; *pp; pp = &(*pp)->next) {
        if ((*pp)->entry == entry) {
            Node* n = *pp;
            *pp = n->next;
            delete n;
            --count_;
            rc = 0;
            break;
        }
    }
    queue_lock.v();
    return rc;
}

// Calls fn on a snapshot without the lock, so fn may enqueue or dequeue; entries must stay alive
// until the scan ends, even if dequeued meanwhile.
void TimeDelayQueue::scan(int (*fn)(Context*, void*, void*), void* a1, void* a2) {
    if (!fn) return;
    std::vector<Context*> copy;
    queue_lock.p();
    for (Node* n = head_; n; n = n->next) copy.push_back(n->entry);
    queue_lock.v();
    for (Context* c : copy) fn(c, a1, a2);
}

int TimeDelayQueue::count() {
    queue_lock.p();
    int n = count_;
    queue_lock.v();
    return n;
}

Context* TimeDelayQueue::first() {
    queue_lock.p();
    Context* c = head_ ? head_->entry : 0;
    queue_lock.v();
    return c;
}

void TimeDelayQueue::IntervalAction() {
    // Entries due now, taken in order; process() runs without the queue lock
    // so that it may enqueue and dequeue.
    std::vector<Context*> due;
    time_t now = clockNow();
    queue_lock.p();
    for (Node* n = head_; n; n = n->next) {
        if (get_timestamp(n->entry) > now) {
            if (!compare_) break;  // ordered by time: nothing later is due
            continue;
        }
        due.push_back(n->entry);
    }
    queue_lock.v();

    for (Context* c : due) {
        // Skip an entry that an earlier process() call has dequeued.
        bool present = false;
        queue_lock.p();
        for (Node* n = head_; n && !present; n = n->next) present = (n->entry == c);
        queue_lock.v();
        if (present) process(c);
    }

    queue_lock.p();
    timer_lock.p();
    // Passing the offered entries keeps one that process() left queued from firing again
    // immediately and looping.
    rearm_locked(&due);
    timer_lock.v();
    queue_lock.v();
}

// Event: a one-shot event. wait() blocks until another thread posts it and
// returns the posted code; do_post(code) (called with event_sem held) marks it
// posted and wakes every waiter at once. To wait again, clear `posted` under
// event_sem. An event destroyed without a post wakes its waiters with -1.
#ifndef QV_EVENT_H
#define QV_EVENT_H

#include "Semaphore.h"

class Event : public SynchronizationEvent {
public:
    struct Waiter {
        Event* event;
        int code;
        int posted;
        Semaphore* sem;  // the waiter's own, posted by do_post
        Waiter* link;
    };
    struct WaitList {
        Waiter* first;
        Waiter* last;
        int count;
    };

    Event();
    virtual ~Event();

    // Posts with code 0 unless already posted (then the code is kept).
    virtual void post_ready();
    // Returns the code at once when posted, else waits for the post.
    int wait();
    // Caller holds event_sem.
    void do_post(int c);
    // Takes event_sem and posts.
    void post(int c);
    // Under event_sem: marks the event not posted, so the next wait blocks.
    void clear();
    int isPosted();
    int getCode();

    Semaphore event_sem;
    int code;
    int posted;
    WaitList waiting;

private:
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
};

#endif

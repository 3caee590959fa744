// IntakeBound: a bound on the report bodies a daemon has read but not yet
// applied. A reader takes a slot before it queues a body and the body gives
// it back once applied; when every slot is taken the reader waits for room,
// which holds its peer back rather than letting the local queues grow
// without limit.
#ifndef QV_INTAKEBOUND_H
#define QV_INTAKEBOUND_H

#include <condition_variable>
#include <mutex>

class IntakeBound {
public:
    explicit IntakeBound(int limit);
    IntakeBound(const IntakeBound&) = delete;
    IntakeBound& operator=(const IntakeBound&) = delete;

    // Takes a slot, waiting while every slot is taken.
    void acquire();
    // Gives a slot back. Waiting readers are let go in batches, once a
    // quarter of the slots is free.
    void release();
    int inFlight();
    // Readers waiting for a slot.
    int waiting();
    int limit() const { return limit_; }

private:
    std::mutex mtx_;
    std::condition_variable cv_;
    int inFlight_;
    int waiters_;
    int limit_;
};

#endif

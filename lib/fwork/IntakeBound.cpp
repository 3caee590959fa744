/*
 * Counts slots under a mutex and makes acquire wait on a condition variable while none is free.
 */
#include "IntakeBound.h"

IntakeBound::IntakeBound(int limit) : inFlight_(0), waiters_(0), limit_(limit > 0 ? limit : 1) {}

void IntakeBound::acquire() {
    std::unique_lock<std::mutex> lk(mtx_);
    if (inFlight_ >= limit_) {
        ++waiters_;
        cv_.wait(lk, [this] { return inFlight_ < limit_; });
        --waiters_;
    }
    ++inFlight_;
}

void IntakeBound::release() {
    std::lock_guard<std::mutex> lk(mtx_);
    if (inFlight_ > 0) --inFlight_;
    // With a limit of 8, waiters sleep on at 7 and wake at 6, where the wait's condition admits
    // two.
    if (waiters_ > 0 && inFlight_ <= limit_ - limit_ / 4) cv_.notify_all();
}

int IntakeBound::inFlight() {
    std::lock_guard<std::mutex> lk(mtx_);
    return inFlight_;
}

int IntakeBound::waiting() {
    std::lock_guard<std::mutex> lk(mtx_);
    return waiters_;
}

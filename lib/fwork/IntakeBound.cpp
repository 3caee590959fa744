#include "IntakeBound.h"

IntakeBound::IntakeBound(int limit) : in_flight_(0), waiters_(0), limit_(limit > 0 ? limit : 1) {}

void IntakeBound::acquire() {
    std::unique_lock<std::mutex> lk(mtx_);
    if (in_flight_ >= limit_) {
        ++waiters_;
        cv_.wait(lk, [this] { return in_flight_ < limit_; });
        --waiters_;
    }
    ++in_flight_;
}

void IntakeBound::release() {
    std::lock_guard<std::mutex> lk(mtx_);
    if (in_flight_ > 0) --in_flight_;
    if (waiters_ > 0 && in_flight_ <= limit_ - limit_ / 4) cv_.notify_all();
}

int IntakeBound::inFlight() {
    std::lock_guard<std::mutex> lk(mtx_);
    return in_flight_;
}

int IntakeBound::waiting() {
    std::lock_guard<std::mutex> lk(mtx_);
    return waiters_;
}

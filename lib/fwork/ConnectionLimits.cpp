/*
 * Counts open connections three ways under one mutex: in all, per class and per key. A successful
 * take raises all three counts and the matching give lowers them, so each give must pass the key
 * and class its take used.
 */
#include "ConnectionLimits.h"

ConnectionLimits::Bounds ConnectionLimits::forTotal(int total) {
    Bounds b;
    if (total < 1) total = 1;
    b.total = total;
    b.reserved = total / 4;
    b.local_share = total / 4;
    // The outside share absorbs the rounding: a total of 10 gives 2 reserved, 2 local and 6
    // outside.
    b.outside_share = total - b.reserved - b.local_share;
    // Below 4 the quarters round to zero. A total of 3 becomes 1, 1 and 1, while 1 or 2 leave
    // everything to outside peers.
    if (total >= 3) {
        if (b.local_share < 1) b.local_share = 1;
        if (b.reserved < 1) b.reserved = 1;
        b.outside_share = total - b.reserved - b.local_share;
    }
    return b;
}

ConnectionLimits::Refusal ConnectionLimits::take(const std::string& key, PeerClass cls) {
    std::lock_guard<std::mutex> lk(mtx_);
    int& n = per_key_[key];
    const bool privileged = cls == PRIVILEGED;
    const int key_bound = privileged ? bounds_.per_privileged : bounds_.per_peer;
    Refusal r = TAKEN;
    if (n >= key_bound)
        r = PEER_BOUND;
    else if (total_ >= bounds_.total)
        r = TOTAL_BOUND;
    else if (cls == LOCAL && of_class_[LOCAL] >= bounds_.local_share)
        r = TOTAL_BOUND;
    else if (cls == OUTSIDE && of_class_[OUTSIDE] >= bounds_.outside_share)
        r = TOTAL_BOUND;
    if (r != TAKEN) {
        // The look-up above created the key, so a refused newcomer is erased again to keep the map
        // from growing with refusals.
        if (n == 0) per_key_.erase(key);
        return r;
    }
    ++n;
    ++total_;
    ++of_class_[cls];
    return TAKEN;
}

void ConnectionLimits::give(const std::string& key, PeerClass cls) {
    std::lock_guard<std::mutex> lk(mtx_);
    auto it = per_key_.find(key);
    if (it == per_key_.end()) return;
    if (--it->second <= 0) per_key_.erase(it);
    if (total_ > 0) --total_;
    if (of_class_[cls] > 0) --of_class_[cls];
}

void ConnectionLimits::setBounds(const Bounds& b) {
    std::lock_guard<std::mutex> lk(mtx_);
    // Lower bounds end no connection; they only refuse new ones until enough slots are given back.
    bounds_ = b;
}

ConnectionLimits::Bounds ConnectionLimits::bounds() {
    std::lock_guard<std::mutex> lk(mtx_);
    return bounds_;
}

int ConnectionLimits::total() {
    std::lock_guard<std::mutex> lk(mtx_);
    return total_;
}

int ConnectionLimits::ofClass(PeerClass cls) {
    std::lock_guard<std::mutex> lk(mtx_);
    return of_class_[cls];
}

int ConnectionLimits::ofKey(const std::string& key) {
    std::lock_guard<std::mutex> lk(mtx_);
    auto it = per_key_.find(key);
    return it == per_key_.end() ? 0 : it->second;
}

#include "ConnectionLimits.h"

ConnectionLimits::Refusal ConnectionLimits::take(const std::string& key, bool privileged) {
    std::lock_guard<std::mutex> lk(mtx_);
    int& n = per_key_[key];
    const int key_bound = privileged ? bounds_.per_privileged : bounds_.per_peer;
    Refusal r = TAKEN;
    if (n >= key_bound)
        r = PEER_BOUND;
    else if (total_ >= bounds_.total || (!privileged && ordinary_ >= bounds_.total - bounds_.reserved))
        r = TOTAL_BOUND;
    if (r != TAKEN) {
        if (n == 0) per_key_.erase(key);
        return r;
    }
    ++n;
    ++total_;
    if (!privileged) ++ordinary_;
    return TAKEN;
}

void ConnectionLimits::give(const std::string& key, bool privileged) {
    std::lock_guard<std::mutex> lk(mtx_);
    auto it = per_key_.find(key);
    if (it == per_key_.end()) return;
    if (--it->second <= 0) per_key_.erase(it);
    if (total_ > 0) --total_;
    if (!privileged && ordinary_ > 0) --ordinary_;
}

void ConnectionLimits::setBounds(const Bounds& b) {
    std::lock_guard<std::mutex> lk(mtx_);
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

int ConnectionLimits::ofKey(const std::string& key) {
    std::lock_guard<std::mutex> lk(mtx_);
    auto it = per_key_.find(key);
    return it == per_key_.end() ? 0 : it->second;
}

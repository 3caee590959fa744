/*
 * Finds machine records by lower-cased host name through a hash index over a recency list, both
 * under one lock. The cache holds one reference on each listed record, and get() adds another that
 * its caller must release. Eviction and clear() drop only the cache's reference, not those of
 * callers.
 */
#include "PeerCache.h"

#include <strings.h>

#include <algorithm>

#include "Machine.h"

namespace {

// Host names are compared ignoring case.
std::string keyOf(const std::string& name) {
    std::string k = name;
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return (char)tolower(c); });
    return k;
}

}  // namespace

namespace {
thread_local bool making_record = false;
}  // namespace

bool PeerCache::making() { return making_record; }

PeerCache::~PeerCache() { clear(); }

Machine* PeerCache::get(const std::string& name) {
    const std::string key = keyOf(name);
    Machine* dropped = nullptr;
    Machine* m = nullptr;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        auto it = index_.find(key);
        if (it != index_.end()) {
            // Splicing moves the node without invalidating iterators, so the index entry stays
            // right.
            order_.splice(order_.begin(), order_, it->second);
            m = it->second->second;
            m->get_ref(__PRETTY_FUNCTION__);
            return m;
        }
    }
    // Made outside the lock: the factory may log.
    making_record = true;
    Machine* made = Machine::allocate(string(name.c_str()));
    making_record = false;
    if (!made) return nullptr;
    made->setClusterMember(0);
    made->get_ref(__PRETTY_FUNCTION__);  // the cache's
    {
        std::lock_guard<std::mutex> lk(mtx_);
        auto it = index_.find(key);
        if (it != index_.end()) {
            // Another connection made it first.
            order_.splice(order_.begin(), order_, it->second);
            m = it->second->second;
            m->get_ref(__PRETTY_FUNCTION__);
            dropped = made;
        } else {
            order_.emplace_front(key, made);
            index_[key] = order_.begin();
            m = made;
            m->get_ref(__PRETTY_FUNCTION__);
            // With the default bound of 512, the 513th name evicts the back entry. The bound is at
            // least 1, so that is never the record just added.
            if (order_.size() > bound_) {
                dropped = order_.back().second;
                index_.erase(order_.back().first);
                order_.pop_back();
            }
        }
    }
    // Either the evicted record or the duplicate that lost the race; both give up the cache's
    // reference here, after the lock is released.
    if (dropped) dropped->rel_ref(__PRETTY_FUNCTION__);
    return m;
}

size_t PeerCache::size() {
    std::lock_guard<std::mutex> lk(mtx_);
    return order_.size();
}

void PeerCache::clear() {
    Order all;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        all.swap(order_);
        index_.clear();
    }
    for (auto& e : all) e.second->rel_ref(__PRETTY_FUNCTION__);
}

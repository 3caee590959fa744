/*
 * Answers reverse lookups from a map keyed by the numeric address text. A miss puts a pending
 * entry in the map and starts a detached thread, which runs the resolver without the lock and
 * stores the result through finish. Callers that ask for the same address meanwhile wait on that
 * entry instead of starting another thread. One mutex guards the map and the count of running
 * lookups; one condition variable serves the waiting callers and the destructor.
 */
#include "ReverseLookupCache.h"

#include <netdb.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

std::string resolveName(const struct sockaddr_storage& addr, socklen_t len) {
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const struct sockaddr*>(&addr), len, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return std::string();
    return host;
}

}  // namespace

ReverseLookupCache::ReverseLookupCache() : resolver_(&resolveName) {}

ReverseLookupCache::ReverseLookupCache(const Settings& s, Resolver r) : settings_(s), resolver_(r ? r : &resolveName) {}

// The detached threads use this object, so it must outlive them.
ReverseLookupCache::~ReverseLookupCache() {
    std::unique_lock<std::mutex> lk(mtx_);
    cv_.wait(lk, [this] { return pending_ == 0; });
}

ReverseLookupCache& ReverseLookupCache::instance() {
    static ReverseLookupCache* c = new ReverseLookupCache();
    return *c;
}

long long ReverseLookupCache::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string ReverseLookupCache::lookup(const struct sockaddr* addr, socklen_t len, const std::string& numeric,
                                       int wait_ms) {
    if (!addr || len == 0 || len > sizeof(struct sockaddr_storage)) return std::string();
    const long long now = nowMs();
    std::unique_lock<std::mutex> lk(mtx_);
    auto it = entries_.find(numeric);
    if (it != entries_.end() && !it->second.pending && it->second.expires_ms > now) return it->second.name;
    if (it == entries_.end() || !it->second.pending) {
        // Nothing is stored for an address turned away here, so its next connection tries again.
        if (pending_ >= settings_.max_pending) return std::string();
        if (entries_.size() >= settings_.bound) {
            // Expired answers go first; when none has, everything settled does.
            for (auto e = entries_.begin(); e != entries_.end();)
                e = (!e->second.pending && e->second.expires_ms <= now) ? entries_.erase(e) : std::next(e);
            if (entries_.size() >= settings_.bound)
                for (auto e = entries_.begin(); e != entries_.end();)
                    e = !e->second.pending ? entries_.erase(e) : std::next(e);
            // Pending entries are not evicted, so they alone can fill a small bound.
            if (entries_.size() >= settings_.bound) return std::string();
        }
        // An expired entry may be reused; its old name is not returned while pending is set.
        Entry& e = entries_[numeric];
        e.pending = true;
        ++pending_;
        struct sockaddr_storage copy;
        std::memset(&copy, 0, sizeof copy);
        std::memcpy(&copy, addr, len);
        try {
            // The thread may outlive the caller, so it gets copies of the address and the key.
            std::thread([this, copy, len, numeric] { finish(numeric, resolver_(copy, len)); }).detach();
        } catch (...) {
            // Left in place, the entry would stay pending and later callers would wait in vain.
            entries_.erase(numeric);
            --pending_;
            return std::string();
        }
    }
    cv_.wait_for(lk, std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0), [this, &numeric] {
        auto f = entries_.find(numeric);
        return f == entries_.end() || !f->second.pending;
    });
    // Searched anew, because the map may have changed while the wait had released the lock.
    auto f = entries_.find(numeric);
    return f != entries_.end() && !f->second.pending ? f->second.name : std::string();
}

void ReverseLookupCache::finish(const std::string& numeric, const std::string& name) {
    std::lock_guard<std::mutex> lk(mtx_);
    Entry& e = entries_[numeric];
    e.name = name;
    e.pending = false;
    // With the defaults, an empty name stored at 10000 ms expires at 70000 ms.
    e.expires_ms = nowMs() + 1000LL * (name.empty() ? settings_.negative_ttl_s : settings_.positive_ttl_s);
    --pending_;
    cv_.notify_all();
}

bool ReverseLookupCache::known(const std::string& numeric) {
    std::lock_guard<std::mutex> lk(mtx_);
    auto it = entries_.find(numeric);
    return it != entries_.end() && !it->second.pending && it->second.expires_ms > nowMs();
}

size_t ReverseLookupCache::size() {
    std::lock_guard<std::mutex> lk(mtx_);
    return entries_.size();
}

int ReverseLookupCache::pending() {
    std::lock_guard<std::mutex> lk(mtx_);
    return pending_;
}

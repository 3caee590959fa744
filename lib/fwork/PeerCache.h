// PeerCache: the machine records of peers that are not machines of the
// cluster (queries from anywhere, refused senders). They are kept here, not
// in the machine registry, and only so many of them: the least recently
// seen is dropped first, so spoofed or passing sources cannot grow the
// daemon's memory.
#ifndef QV_PEERCACHE_H
#define QV_PEERCACHE_H

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

class Machine;

class PeerCache {
public:
    explicit PeerCache(size_t bound = 512) : bound_(bound ? bound : 1) {}
    // Gives back the records' references.
    ~PeerCache();
    PeerCache(const PeerCache&) = delete;
    PeerCache& operator=(const PeerCache&) = delete;

    // The record of the peer `name`, with a reference for the caller; made
    // through the machine factory (Machine::allocate) and not registered.
    Machine* get(const std::string& name);
    size_t size();
    size_t bound() const { return bound_; }
    // True on the thread that is making a record for the cache: the
    // machine classes' constructors then know the record is no machine of
    // the cluster (their lines are rate-limited: see LogThrottle.h).
    static bool making();
    void clear();

private:
    typedef std::list<std::pair<std::string, Machine*>> Order;
    std::mutex mtx_;
    size_t bound_;
    Order order_;  // most recently seen first
    std::unordered_map<std::string, Order::iterator> index_;
};

#endif

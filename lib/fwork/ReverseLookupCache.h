// ReverseLookupCache: host names of peer addresses, so that a reverse lookup
// does not run for every connection of a peer outside the cluster. Answers,
// the negative ones included, are kept for a while (ttl); the cache holds at
// most so many addresses. A lookup runs on a thread of its own: a caller
// waits for it only so long, then goes on without a name, and the answer is
// there for the next connection, so a slow resolver delays no connection by
// more than that wait.
#ifndef QV_REVERSELOOKUPCACHE_H
#define QV_REVERSELOOKUPCACHE_H

#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class ReverseLookupCache {
public:
    // The lookup itself: the host name of the address, "" when it has none.
    typedef std::function<std::string(const struct sockaddr_storage& addr, socklen_t len)> Resolver;
    struct Settings {
        size_t bound = 4096;        // addresses kept
        int positive_ttl_s = 300;   // a name found
        int negative_ttl_s = 60;    // no name
        int max_pending = 16;       // lookups running at once
    };
    // The default resolver is getnameinfo with NI_NAMEREQD.
    ReverseLookupCache();
    ReverseLookupCache(const Settings& s, Resolver r);
    // Waits for the lookups still running.
    ~ReverseLookupCache();
    ReverseLookupCache(const ReverseLookupCache&) = delete;
    ReverseLookupCache& operator=(const ReverseLookupCache&) = delete;

    // The host name of `numeric` (the address `addr` as text): from the
    // cache, or from a lookup that ends within `wait_ms`; "" otherwise.
    std::string lookup(const struct sockaddr* addr, socklen_t len, const std::string& numeric, int wait_ms);
    // Whether an answer for `numeric` is kept and still good (a lookup would
    // not wait).
    bool known(const std::string& numeric);
    size_t size();
    int pending();

    // The process's cache (never destroyed: lookups may outlive main).
    static ReverseLookupCache& instance();

private:
    struct Entry {
        std::string name;
        long long expires_ms = 0;
        bool pending = false;
    };
    void finish(const std::string& numeric, const std::string& name);
    static long long nowMs();

    Settings settings_;
    Resolver resolver_;
    std::mutex mtx_;
    std::condition_variable cv_;
    std::unordered_map<std::string, Entry> entries_;
    int pending_ = 0;
};

#endif

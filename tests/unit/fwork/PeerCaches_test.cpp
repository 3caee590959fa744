// The bounded caches of peers outside the cluster: their machine records and
// the host names of their addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Machine.h"
#include "PeerCache.h"
#include "ReverseLookupCache.h"

namespace {

TEST(PeerCache, HoldsAtMostItsBoundAndNeverRegisters) {
    const int before = Machine::machineCount();
    PeerCache cache(3);
    Machine* first = cache.get("10.0.0.1");
    ASSERT_NE(nullptr, first);
    EXPECT_FALSE(first->isClusterMember());
    // The same peer (names compare ignoring case) is the same record.
    Machine* again = cache.get("10.0.0.1");
    EXPECT_EQ(first, again);
    again->rel_ref("test");
    for (int i = 2; i <= 50; ++i) cache.get("10.0.0." + std::to_string(i))->rel_ref("test");
    EXPECT_EQ(3u, cache.size());
    EXPECT_EQ(before, Machine::machineCount());
    // A record dropped from the cache lives on while a connection holds it.
    EXPECT_EQ(std::string("10.0.0.1"), first->getName().c_str());
    Machine* fresh = cache.get("10.0.0.1");
    EXPECT_NE(first, fresh);
    fresh->rel_ref("test");
    first->rel_ref("test");
    Machine* named = cache.get("Host.Example");
    EXPECT_EQ(named, cache.get("host.example"));
    named->rel_ref("test");
    named->rel_ref("test");
}

struct sockaddr_storage v4(const char* text, socklen_t* len) {
    struct sockaddr_storage ss;
    std::memset(&ss, 0, sizeof ss);
    struct sockaddr_in* a = reinterpret_cast<struct sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, text, &a->sin_addr);
    *len = sizeof *a;
    return ss;
}

TEST(ReverseLookupCache, SlowLookupDelaysOnlyItsOwnCallerBrieflyAndAnswersAreKept) {
    std::atomic<int> calls(0);
    std::atomic<bool> slow(true);
    ReverseLookupCache::Settings set;
    set.bound = 4;
    set.negative_ttl_s = 1;
    ReverseLookupCache cache(set, [&](const struct sockaddr_storage& a, socklen_t) {
        ++calls;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(&a)->sin_addr, text, sizeof text);
        std::string t = text;
        if (t == "10.1.0.1" && slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return t == "10.1.0.3" ? std::string() : "host-" + t;
    });
    socklen_t len;
    struct sockaddr_storage a1 = v4("10.1.0.1", &len), a2 = v4("10.1.0.2", &len), a3 = v4("10.1.0.3", &len);

    // The slow lookup: the caller goes on without a name after its wait.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ("", cache.lookup(reinterpret_cast<struct sockaddr*>(&a1), len, "10.1.0.1", 100));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    // Another address meanwhile is answered at once.
    EXPECT_EQ("host-10.1.0.2", cache.lookup(reinterpret_cast<struct sockaddr*>(&a2), len, "10.1.0.2", 1000));
    // A second caller for the slow address joins the lookup running.
    EXPECT_EQ("host-10.1.0.1", cache.lookup(reinterpret_cast<struct sockaddr*>(&a1), len, "10.1.0.1", 5000));
    EXPECT_EQ(2, calls.load());
    // Kept: no new lookup.
    EXPECT_EQ("host-10.1.0.1", cache.lookup(reinterpret_cast<struct sockaddr*>(&a1), len, "10.1.0.1", 0));
    EXPECT_EQ(2, calls.load());
    // A negative answer is kept too, until its time is up.
    EXPECT_EQ("", cache.lookup(reinterpret_cast<struct sockaddr*>(&a3), len, "10.1.0.3", 1000));
    EXPECT_EQ("", cache.lookup(reinterpret_cast<struct sockaddr*>(&a3), len, "10.1.0.3", 1000));
    EXPECT_EQ(3, calls.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ("", cache.lookup(reinterpret_cast<struct sockaddr*>(&a3), len, "10.1.0.3", 1000));
    EXPECT_EQ(4, calls.load());

    // Bounded: many addresses never hold more than the bound.
    for (int i = 10; i < 40; ++i) {
        std::string t = "10.1.1." + std::to_string(i);
        struct sockaddr_storage a = v4(t.c_str(), &len);
        cache.lookup(reinterpret_cast<struct sockaddr*>(&a), len, t, 1000);
    }
    EXPECT_LE(cache.size(), 4u);
}

}  // namespace

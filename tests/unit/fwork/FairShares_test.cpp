// Fair shares under load: the connection shares of the three classes of
// peer, the bound on the bodies one peer has in flight, and the rate limit
// of the log lines outsiders can trigger.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ConnectionLimits.h"
#include "LogCapture.h"
#include "LogThrottle.h"
#include "PeerBodyBound.h"

namespace {

typedef ConnectionLimits CL;

// Takes slots for `n` keys of class `cls` (one connection each) until one
// is refused; how many were taken.
int fill(CL& l, CL::PeerClass cls, const std::string& prefix, int n) {
    int taken = 0;
    for (int i = 0; i < n; ++i)
        if (l.take(prefix + std::to_string(i), cls) == CL::TAKEN) ++taken;
    return taken;
}

TEST(ConnectionSharesTest, OutsidePeersAndLocalUsersNeverTakeEachOthersShare) {
    const CL::Bounds b = CL::forTotal(1024);
    EXPECT_EQ(256, b.reserved);
    EXPECT_EQ(256, b.local_share);
    EXPECT_EQ(512, b.outside_share);
    CL l(b);
    // 16 outside addresses with 64 connections each: half of them get in.
    int outside = 0;
    for (int a = 0; a < 16; ++a)
        for (int c = 0; c < 64; ++c)
            if (l.take("10.0.0." + std::to_string(a), CL::OUTSIDE) == CL::TAKEN) ++outside;
    EXPECT_EQ(512, outside);
    EXPECT_EQ(CL::TOTAL_BOUND, l.take("10.0.1.1", CL::OUTSIDE));
    // Local users still have their whole share, privileged peers the rest.
    EXPECT_EQ(256, fill(l, CL::LOCAL, "uid ", 300));
    EXPECT_EQ(CL::TOTAL_BOUND, l.take("uid 9999", CL::LOCAL));
    EXPECT_EQ(256, fill(l, CL::PRIVILEGED, "member ", 300));
    EXPECT_EQ(1024, l.total());
    // A slot given back is a slot of its class again.
    l.give("10.0.0.3", CL::OUTSIDE);
    EXPECT_EQ(CL::TOTAL_BOUND, l.take("uid 9999", CL::LOCAL));
    EXPECT_EQ(CL::TAKEN, l.take("10.0.1.1", CL::OUTSIDE));
    EXPECT_EQ(512, l.ofClass(CL::OUTSIDE));
}

TEST(ConnectionSharesTest, PrivilegedPeersMayUseAnyFreeSlotAndKeysKeepTheirBounds) {
    CL l(CL::forTotal(1024));
    // 600 privileged keys, one connection each: only the total bounds them.
    EXPECT_EQ(600, fill(l, CL::PRIVILEGED, "member ", 600));
    EXPECT_EQ(64, [&] {
        int n = 0;
        for (int i = 0; i < 100; ++i) n += l.take("uid 1001", CL::LOCAL) == CL::TAKEN;
        return n;
    }());
    EXPECT_EQ(CL::PEER_BOUND, l.take("uid 1001", CL::LOCAL));
    // Small totals keep every class a slot.
    for (int total : {3, 4, 10, 2048}) {
        CL::Bounds s = CL::forTotal(total);
        EXPECT_GE(s.local_share, 1) << total;
        EXPECT_GE(s.outside_share, 1) << total;
        EXPECT_GE(s.reserved, 1) << total;
        EXPECT_EQ(total, s.reserved + s.local_share + s.outside_share) << total;
    }
}

TEST(PeerBodyBoundTest, ABodyThatWouldPassThePeersBoundWaitsUntilEarlierBodiesEnd) {
    PeerBodyBound bound(64);
    PeerBodyBound::Charge a, b;
    ASSERT_TRUE(bound.charge("rm1", 40, a));
    // Another peer is not held back by this one.
    ASSERT_TRUE(bound.charge("rm2", 64, b));
    std::atomic<bool> got(false);
    PeerBodyBound::Charge c;
    std::thread reader([&] {
        got = bound.charge("rm1", 40, c);
    });
    while (bound.waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(got.load());
    // The first body took less than it could: room for the second.
    a.shrink(20);
    reader.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(60u, bound.inFlight("rm1"));
    a.reset();
    c.reset();
    EXPECT_EQ(0u, bound.inFlight("rm1"));
}

TEST(PeerBodyBoundTest, OneBodyOfAnySizePassesAloneAndReadersGoInTheirOrder) {
    PeerBodyBound bound(64);
    PeerBodyBound::Charge big;
    // More than the bound: charged as the whole bound, and let in alone.
    ASSERT_TRUE(bound.charge("rm1", 1000, big));
    EXPECT_EQ(64u, big.bytes());
    std::vector<std::thread> readers;
    std::vector<PeerBodyBound::Charge> charges(3);
    std::atomic<int> granted(0);
    for (int i = 0; i < 3; ++i) {
        while (bound.waiting() != i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        readers.emplace_back([&, i] {
            // The first waiter wants the whole bound, the later ones little:
            // they may not pass it.
            ASSERT_TRUE(bound.charge("rm1", i == 0 ? 64 : 1, charges[i]));
            granted.fetch_add(1);
        });
    }
    while (bound.waiting() != 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    big.reset();
    while (granted.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    while (bound.waiting() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(64u, charges[0].bytes());
    EXPECT_EQ(1, granted.load());
    charges[0].reset();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(3, granted.load());
    EXPECT_EQ(2u, bound.inFlight("rm1"));
    // Stopped: a waiting reader goes without a charge.
    std::atomic<int> result(-1);
    PeerBodyBound::Charge d;
    std::thread late([&] { result = bound.charge("rm1", 64, d) ? 1 : 0; });
    while (bound.waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bound.stop();
    late.join();
    EXPECT_EQ(0, result.load());
    EXPECT_FALSE(d);
}

TEST(LogThrottleTest, LinesAreCappedPerSourceAndInAllThenCountedOnce) {
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    long long now = 1000;
    LogThrottle t("test datagrams", LogThrottle::Settings{3, 10, 10, 4}, [&] { return now; });
    int written = 0;
    for (int i = 0; i < 100; ++i) written += t.due("10.0.0.1");
    EXPECT_EQ(3, written);
    // Many sources: the total holds, and the table stays bounded.
    for (int i = 0; i < 100000; ++i) written += t.due("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    EXPECT_EQ(10, written);
    EXPECT_LE(t.sources(), 4u);
    EXPECT_EQ(0, log.count("further log lines"));
    // The next interval starts with one line counting what was held back.
    now += 10;
    EXPECT_TRUE(t.due("10.0.0.1"));
    EXPECT_EQ(1, log.count("100090 further log lines about test datagrams were not written in the last 10 seconds."))
        << log.text();
    now += 10;
    EXPECT_TRUE(t.due("10.0.0.1"));
    EXPECT_EQ(1, log.count("further log lines"));
}

}  // namespace

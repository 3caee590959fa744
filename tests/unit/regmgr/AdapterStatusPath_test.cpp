// The region manager's heartbeat picture without a daemon: subnets, the
// status path and its subnet counters, the aging rule of the status tick,
// heartbeat datagrams, and the local interfaces.
#include <gtest/gtest.h>

#include <time.h>

#include <vector>

#include "QvAdapter.h"
#include "QvAdapterConfig.h"
#include "QvAdapterHeartbeat.h"
#include "RegMgrAdapter.h"

namespace {

// One instance serves the whole program, so adapters and counters left by one test would be seen
// by the next.
RegMgrHeartbeat& hb() { return RegMgrHeartbeat::instance(); }

// Returns what addAdapterToStatusPath returns: 1 when the adapter was added, 0 when its address is
// already on the path. The local reference is dropped before returning, so callers refer to the
// adapter by address only.
int addAdapter(const std::string& address, const std::string& mask) {
    QvAdapter a(string("en0"));
    a.setInterfaceName("en0");
    a.setInterfaceAddressIpv4(address.c_str());
    a.setInterfaceNetmaskIpv4(mask.c_str());
    RegMgrAdapter* r = new RegMgrAdapter(a);
    r->get_ref("test");
    int rc = r->addAdapterToStatusPath();
    r->rel_ref("test");
    return rc;
}

void clearPath() {
    WRITE_LOCK(hb().statusPathLock, "Adapter Status Path");
    // The addresses are copied first because removal changes statusPath, which must not happen
    // while it is being iterated. The write lock is held over both steps, so the path cannot
    // change between them.
    std::vector<std::string> all;
    for (auto& e : hb().statusPath) all.push_back(e.first);
    for (auto& a : all) RegMgrAdapter::removeAdapterFromStatusPath(a.c_str(), AfInet);
    RELEASE_LOCK(hb().statusPathLock, "Adapter Status Path");
}

HeartbeatStatus_t statusOf(const std::string& address) {
    for (auto& e : hb().adapters())
        if (std::string(e.first.c_str()) == address) return e.second;
    // Stands for "not on the path". The tests expect up, down or unknown, so a missing adapter
    // fails them.
    return HB_REGION_DOWN;
}

class AdapterStatusPathTest : public ::testing::Test {
protected:
    // Interval 1 and 2 retries; the aging test counts its ticks from these values.
    void SetUp() override { hb().configure(AfInet, 1, 2, 0); }
    void TearDown() override { clearPath(); }
};

TEST(HeartbeatMapTest, SubnetsInBothFamilies) {
    struct Case {
        const char* a;
        const char* m;
        SocketFamily f;
        // 1 means a subnet was computed, 0 an address or mask that cannot be used, -1 an address
        // family that is not supported.
        int rc;
        const char* subnet;
    } cases[] = {
        {"10.1.2.3", "255.255.0.0", AfInet, 1, "10.1.0.0"},
        {"10.1.2.3", "255.255.255.255", AfInet, 1, "10.1.2.3"},
        {"fd00:1:2::5", "ffff:ffff:ffff::", AfInet6, 1, "fd00:1:2::"},
        {"10.1.2", "255.0.0.0", AfInet, 0, ""},
        {"10.1.2.3", "", AfInet, 0, ""},
        {"10.1.2.3", "255.0.0.0", AfUnix, -1, ""},
    };
    for (const Case& c : cases) {
        in6_addr s;
        EXPECT_EQ(QvAdapterHeartbeat::getSubnet(c.a, c.m, &s, c.f), c.rc) << c.a;
        // The subnet is looked at only on success; after a failure s may hold nothing meaningful.
        if (c.rc > 0) {
            EXPECT_STREQ(QvAdapterHeartbeat::subnetText(&s, c.f).c_str(), c.subnet);
        }
    }
    in6_addr x, y;
    QvAdapterHeartbeat::getSubnet("10.1.2.3", "255.255.0.0", &x, AfInet);
    QvAdapterHeartbeat::getSubnet("10.1.9.9", "255.255.0.0", &y, AfInet);
    EXPECT_EQ(QvAdapterHeartbeat::matchSubnet(&x, &y, AfInet), 1);
    QvAdapterHeartbeat::getSubnet("10.2.9.9", "255.255.0.0", &y, AfInet);
    EXPECT_EQ(QvAdapterHeartbeat::matchSubnet(&x, &y, AfInet), 0);
}

TEST_F(AdapterStatusPathTest, DuplicateIsRefusedAndNotCounted) {
    EXPECT_EQ(addAdapter("10.5.0.1", "255.255.0.0"), 1);
    EXPECT_EQ(addAdapter("10.5.0.1", "255.255.0.0"), 0);
    EXPECT_EQ(addAdapter("10.5.0.2", "255.255.0.0"), 1);
    auto s = hb().subnets();
    // Checked before indexing, because operator[] would create a missing entry with fresh
    // counters.
    ASSERT_EQ(s.count(string("10.5.0.0")), 1u);
    EXPECT_EQ(s[string("10.5.0.0")]._totalInterfaces, 2);
    // Neither adapter has had a heartbeat yet, so both count as unknown.
    EXPECT_EQ(s[string("10.5.0.0")]._unknownInterfaces, 2);
    clearPath();
    EXPECT_TRUE(hb().subnets().empty()) << "the last adapter takes its subnet with it";
}

TEST_F(AdapterStatusPathTest, AgingMarksDownAfterRetriesAndBeatBringsUp) {
    ASSERT_EQ(addAdapter("10.6.0.1", "255.255.0.0"), 1);
    ASSERT_EQ(addAdapter("10.6.0.2", "255.255.0.0"), 1);
    // Ticks and beats take their time as an argument, so the test moves the clock by adding to L
    // and never sleeps.
    time_t L = time(nullptr);
    string name;
    RegMgrAdapter::setAdapterHeartbeatReceived("10.6.0.1", L, name);
    RegMgrAdapter::setAdapterHeartbeatReceived("10.6.0.2", L, name);
    EXPECT_EQ(statusOf("10.6.0.1"), HB_UP);
    // Interval 1, retries 2: the tick after L + 2 (strictly later) marks it down.
    hb().statusTick(L + 1);
    EXPECT_EQ(statusOf("10.6.0.1"), HB_UP) << "at L + I nothing is overdue yet";
    hb().statusTick(L + 2);
    EXPECT_EQ(statusOf("10.6.0.1"), HB_UP) << "one missed interval";
    hb().statusTick(L + 3);
    EXPECT_EQ(statusOf("10.6.0.1"), HB_DOWN) << "the tick after L + 2I";
    hb().statusTick(L + 4);
    EXPECT_EQ(statusOf("10.6.0.1"), HB_DOWN) << "a down adapter is not aged";
    auto s = hb().subnets()[string("10.6.0.0")];
    // Two adapters went down at L + 3; the further tick at L + 4 did not count them again.
    EXPECT_EQ(s._downInterfaces, 2);
    EXPECT_EQ(s._upInterfaces, 0);
    EXPECT_FALSE(s._subnetUP);
    EXPECT_EQ(hb().updateDownSubnetList().size(), 1u);
    // One beat brings it back; the subnet is up again.
    RegMgrAdapter::setAdapterHeartbeatReceived("10.6.0.1", L + 5, name);
    // s is a copy, so it is fetched again to see the counters after the beat.
    s = hb().subnets()[string("10.6.0.0")];
    EXPECT_EQ(s._upInterfaces, 1);
    EXPECT_EQ(s._downInterfaces, 1);
    EXPECT_TRUE(s._subnetUP);
}

TEST_F(AdapterStatusPathTest, ResetMovesCountersToUnknown) {
    ASSERT_EQ(addAdapter("10.7.0.1", "255.255.0.0"), 1);
    string name;
    RegMgrAdapter::setAdapterHeartbeatReceived("10.7.0.1", time(nullptr), name);
    // The adapter stays on the path and only its state is reset: its count moves from up to
    // unknown, and the next beat moves it back, so the subnet's total stays at one.
    RegMgrAdapter::resetAllAdaptersHeartbeatStatus();
    auto s = hb().subnets()[string("10.7.0.0")];
    EXPECT_EQ(s._unknownInterfaces, 1);
    EXPECT_EQ(s._upInterfaces, 0);
    RegMgrAdapter::setAdapterHeartbeatReceived("10.7.0.1", time(nullptr), name);
    s = hb().subnets()[string("10.7.0.0")];
    EXPECT_EQ(s._unknownInterfaces, 0);
    EXPECT_EQ(s._upInterfaces, 1);
}

TEST_F(AdapterStatusPathTest, OnlyTheHeartbeatTextIsQueued) {
    ASSERT_EQ(addAdapter("10.8.0.1", "255.255.0.0"), 1);
    time_t t = time(nullptr);
    // Five bytes lack the closing newline, and the next datagram has a carriage return in its
    // place; neither counts as a heartbeat.
    hb().heartbeatDatagram("QV_HB", 5, string("10.8.0.1"), t);
    hb().heartbeatDatagram("QV_HB\r", 6, string("10.8.0.1"), t);
    // Beats take effect only when the queue is applied; without this call the status would be
    // unknown even if a bad datagram had been accepted.
    hb().applyQueuedHeartbeats();
    EXPECT_EQ(statusOf("10.8.0.1"), HB_UNKNOWN);
    // 6 + 122 = 128 bytes: what follows the newline does not stop the datagram from counting.
    std::string big = "QV_HB\n" + std::string(122, 'x');
    hb().heartbeatDatagram(big.data(), (int)big.size(), string("10.8.0.1"), t);
    hb().applyQueuedHeartbeats();
    EXPECT_EQ(statusOf("10.8.0.1"), HB_UP);
}

TEST(AdapterConfigTest, LoopbackIsALocalAdapter) {
    UiList<QvAdapter> own;
    ASSERT_GE(QvAdapterConfig::buildLocalAdapters(own, AfInet), 1);
    bool lo = false;
    for (QvAdapter* a : own)
        if (std::string(a->interfaceAddressIpv4().c_str()) == "127.0.0.1") lo = true;
    EXPECT_TRUE(lo);
    // The list holds pointers to adapters, so they are released once the loop is done with them.
    releaseAdapterList(own);
    std::vector<QvDownInterface> down;
    // Which interfaces are down depends on the machine, so only the absence of an error is
    // checked.
    EXPECT_GE(QvAdapterConfig::getListOfDownInterfaces(down, AfInet), 0);
}

}  // namespace

/*
 * Checks adapter objects without a machine around them: the texts of their states, the choice of
 * address by family, what a changed value sets off, and how the kinds answer and copy themselves.
 * A new heartbeat status is logged, marked in the change bits and carried into the connection
 * state, while an aggregate takes its readiness from the adapters added to it. Tests that count
 * log lines set up the adapter first and open the capture afterwards, so that the setup adds no
 * lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "HxrTestSupport.h"
#include "QvAdapter.h"
#include "QvAggregateAdapter.h"
#include "QvInfiniBandAdapter.h"
#include "QvInfiniBandAdapterPort.h"
#include "QvStripedAdapter.h"
#include "QvSwitchAdapter.h"

// Some texts stand for several values, such as ErrWZOK for 3 and 4, so a name can't be turned back
// into its value. The fallback for 22, 30 and -1 is also the text of value 16.
TEST(QvAdapterStateNames, AsTheTableGives) {
    struct Case {
        int value;
        const char* name;
    } cases[] = {
        {0, "READY"},           {1, "ErrNotConnected"}, {2, "ErrNotInitialized"}, {3, "ErrWZOK"},
        {4, "ErrWZOK"},         {5, "ErrAdapter"},      {6, "ErrInternal"},       {7, "ErrPerm"},
        {8, "ErrVLMX"},         {9, "ErrInternal"},     {10, "ErrInternal"},      {11, "ErrDown"},
        {12, "ErrAdapter"},     {13, "ErrInternal"},    {14, "ErrType"},          {15, "ErrWZOKVersion"},
        {16, "NOT READY"},      {17, "ErrHJV"},         {18, "ErrHJV"},           {19, "ErrHJVVersion"},
        {20, "ErrDown"},        {21, "ErrNotConfigured"},
        // Values past the table print the fallback.
        {22, "NOT READY"},      {30, "NOT READY"},      {-1, "NOT READY"},
    };
    for (const Case& c : cases) EXPECT_STREQ(QvAdapter::adapterStateName(c.value), c.name) << c.value;
}

TEST(QvAdapterStateNames, HeartbeatTexts) {
    EXPECT_STREQ(heartbeatStatusName(HB_UNKNOWN), "HB_UNKNOWN");
    EXPECT_STREQ(heartbeatStatusName(HB_UP), "HB_UP");
    EXPECT_STREQ(heartbeatStatusName(HB_DOWN), "HB_DOWN");
    EXPECT_STREQ(heartbeatStatusName(HB_REGION_DOWN), "HB_REGION_DOWN");
    // A number outside the four states gets the text of HB_UNKNOWN, so the function is usable on a
    // raw value.
    EXPECT_STREQ(heartbeatStatusName(9), "HB_UNKNOWN");
}

TEST(QvAdapter, ConfigStateIsLoggedByItsName) {
    QvAdapter a("en0");
    // 30 lies past the name table: the adapter keeps the number as it is, and only its text falls
    // back to NOT READY.
    a.setAdapterConfigStateValue((QvAdapter::AdapterStatus_t)30);
    hxrtest::LogCapture log(D_ALWAYS | D_ADAPTER | D_FULLDEBUG);
    // Reading the state is what writes the line, since the capture opens after the setter. A
    // second read before the size check would make it two lines.
    EXPECT_EQ((int)a.adapterConfigStateValue(), 30);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(": en0 config state is NOT READY\n"), std::string::npos) << log.lines()[0];
}

TEST(QvAdapter, AddressByFamily) {
    QvAdapter a("en0");
    a.setInterfaceAddressIpv4("10.1.2.3");
    a.setInterfaceAddressIpv6("fe80::1");
    a.setInterfaceNetmaskIpv4("255.255.255.0");
    a.setInterfaceNetmaskIpv6("ffff::");
    EXPECT_EQ(std::string(a.interfaceAddress(AfInet).c_str()), "10.1.2.3");
    EXPECT_EQ(std::string(a.interfaceAddress(AfInet6).c_str()), "fe80::1");
    // A family that is neither IPv4 nor IPv6 gets neither address.
    EXPECT_EQ(std::string(a.interfaceAddress(AfUnix).c_str()), "");
    EXPECT_EQ(std::string(a.interfaceNetmask(AfInet).c_str()), "255.255.255.0");
    EXPECT_EQ(std::string(a.interfaceNetmask(AfInet6).c_str()), "ffff::");
    EXPECT_EQ(std::string(a.interfaceNetmask(AfUnix).c_str()), "");
}

// Goes through a first change, a repeat and a second change. HB_DOWN takes the connection down
// without a separate call to evaluate it, the repeated HB_DOWN leaves no line and no bit, and
// HB_UP writes one line and brings the connection back to good.
TEST(QvAdapter, EqualHeartbeatStatusDoesNothing) {
    QvAdapter a("en0");
    a.setAdapterHeartbeatStatusValue(HB_DOWN);
    EXPECT_EQ(a.connectionState(), QvAdapter::ADAPTER_STATUS_DOWN) << "a change re-evaluates the connection";
    // Clears the mark made by the first change, or the check after the repeat would see that one.
    a.changeBits().resetAllChangeBits();
    hxrtest::LogCapture log(D_ALWAYS | D_ADAPTER | D_FULLDEBUG);
    a.setAdapterHeartbeatStatusValue(HB_DOWN);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(a.changeBits().isChanged());
    a.setAdapterHeartbeatStatusValue(HB_UP);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(": en0 heartbeat state is being changed from HB_DOWN to HB_UP\n"),
              std::string::npos);
    EXPECT_EQ(a.connectionState(), QvAdapter::ADAPTER_STATUS_GOOD);
}

TEST(QvAdapter, UsageAndKinds) {
    QvAdapter a("en0");
    // The copy is a heap object that belongs to the caller, hence the delete below.
    QvAdapter* copy = a.duplicate();
    EXPECT_TRUE(a.isUsageOf(&a));
    EXPECT_FALSE(a.isUsageOf(copy)) << "an equal copy is another adapter";
    delete copy;
    // type() gives just the general context type; sub_type() and isKindOf() are what tell adapters
    // apart.
    EXPECT_EQ(a.type(), QV_ContextType);
    EXPECT_STREQ(a.type_name(), "QvAdapter");
    // With no use set, the adapter is in service for FUTURE but not for IDEAL or NOW.
    EXPECT_TRUE(a.inService(QvAdapter::FUTURE));
    EXPECT_FALSE(a.inService(QvAdapter::IDEAL));
    EXPECT_FALSE(a.inService(QvAdapter::NOW));
    a.setInServiceUse(1);
    EXPECT_TRUE(a.inService(QvAdapter::RESUME));

    QvAggregateAdapter agg("bond0");
    EXPECT_TRUE(agg.isKindOf(QV_AggregateAdapterType));
    EXPECT_TRUE(agg.isKindOf(QV_AdapterType));
    EXPECT_FALSE(a.isKindOf(QV_AggregateAdapterType));
    ASSERT_NE(agg.adapterManager(), nullptr);
    QvSwitchAdapter* m1 = new QvSwitchAdapter("ib0");
    EXPECT_EQ(agg.addManagedAdapter(m1), 1);
    // Adding the same adapter again returns 0 and leaves a single entry, as the cursor walk
    // confirms by ending after one.
    EXPECT_EQ(agg.addManagedAdapter(m1), 0);
    QvAdapterManager::cursor_t cur = nullptr;
    EXPECT_EQ(agg.getFirstManagedAdapter(cur), m1);
    EXPECT_EQ(agg.getNextManagedAdapter(cur), nullptr);
    EXPECT_TRUE(agg.isReady()) << "ready while a member is";
    m1->setAdapterConfigStateValue(QvAdapter::ADAPTER_STATUS_DOWN);
    // Brings the connection state up to date with the config state before the aggregate is asked.
    // Its one member is then down, so the aggregate is not ready.
    m1->evaluateAdapterConnectionStatus();
    EXPECT_FALSE(agg.isReady());
}

TEST(QvAdapter, KindsOfTheSwitchAdapters) {
    // Each kind answers for itself and the kinds it is made from, and for no other.
    struct Case {
        QvAdapter* adapter;
        QV_Type own;
    };
    QvAdapter plain("en0");
    QvSwitchAdapter sw("sw0");
    QvInfiniBandAdapter ib("mlx0");
    QvInfiniBandAdapterPort port("ib0");
    QvStripedAdapter striped("sn0");
    QvAggregateAdapter agg("bond0");
    // The table keeps pointers to the local adapters above, which outlive the loop.
    const Case cases[] = {{&plain, QV_AdapterType},           {&sw, QV_SwitchAdapterType},
                          {&ib, QV_InfiniBandAdapterType},    {&port, QV_InfiniBandAdapterPortType},
                          {&striped, QV_StripedAdapterType},  {&agg, QV_AggregateAdapterType}};
    const QV_Type kinds[] = {QV_AdapterType,           QV_SwitchAdapterType,  QV_InfiniBandAdapterType,
                             QV_InfiniBandAdapterPortType, QV_StripedAdapterType, QV_AggregateAdapterType};
    for (const Case& c : cases) {
        EXPECT_EQ(c.adapter->sub_type(), c.own) << c.adapter->type_name();
        bool onSwitch = c.own != QV_AdapterType && c.own != QV_AggregateAdapterType;
        for (QV_Type k : kinds) {
            // An InfiniBand port, for example, answers to its own kind, to the switch adapter and
            // to the plain adapter, but not to the InfiniBand adapter, although the names suggest
            // a link. A new kind needs a row in both tables and a look at onSwitch.
            bool expected = k == c.own || k == QV_AdapterType || (k == QV_SwitchAdapterType && onSwitch);
            EXPECT_EQ(c.adapter->isKindOf(k) != 0, expected) << c.adapter->type_name() << " as " << (int)k;
        }
        EXPECT_TRUE(isAdapterType(c.own)) << (int)c.own;
        // Of the six kinds, the aggregate is the one that does not count as a member kind.
        EXPECT_EQ(isMemberAdapterType(c.own), c.own != QV_AggregateAdapterType) << (int)c.own;
    }
}

TEST(QvAdapter, DuplicatesKeepTheirKindAndValues) {
    QvInfiniBandAdapterPort port("ib0");
    port.setDeviceName("mlx5_0");
    port.setPortNumber(2);
    port.setNetworkId(21);
    std::unique_ptr<QvAdapter> p(port.duplicate());
    // The cast checks the class of the copy itself: had duplicate() fallen back to a base class,
    // the values of the derived one would be lost and this would be null.
    QvInfiniBandAdapterPort* pc = dynamic_cast<QvInfiniBandAdapterPort*>(p.get());
    ASSERT_NE(pc, nullptr);
    EXPECT_STREQ(pc->deviceName().c_str(), "mlx5_0");
    EXPECT_EQ(pc->portNumber(), 2);
    EXPECT_EQ(pc->networkId(), 21);

    QvInfiniBandAdapter ib("mlx0");
    ib.setDeviceName("mlx5_1");
    std::unique_ptr<QvAdapter> i(ib.duplicate());
    ASSERT_NE(dynamic_cast<QvInfiniBandAdapter*>(i.get()), nullptr);
    EXPECT_STREQ(static_cast<QvInfiniBandAdapter*>(i.get())->deviceName().c_str(), "mlx5_1");

    QvStripedAdapter striped("sn0");
    // Two names, so that reading back the second one checks the order as well as the count.
    Vector<string> over;
    over.insert("ib0");
    over.insert("ib1");
    striped.setStripedOver(over);
    EXPECT_TRUE(striped.changeBits().isChanged(QV_VarAdapterStripedOver));
    std::unique_ptr<QvAdapter> s(striped.duplicate());
    QvStripedAdapter* sc = dynamic_cast<QvStripedAdapter*>(s.get());
    ASSERT_NE(sc, nullptr);
    ASSERT_EQ(sc->stripedOver().size(), 2);
    EXPECT_STREQ(sc->stripedOver()[1].c_str(), "ib1");
}

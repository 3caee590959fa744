/*
 * Encodes machines, groups, regions, clusters and status objects into memory, decodes them and
 * compares the two sides. In each test objects go through the out stream of a Wire first, and
 * reader() then gives the decoding stream over what was written. The route flag given to the Wire
 * decides what is carried, such as only the changes on the update route or the member names on the
 * configuration buffer. fill makes the sample machine and expectSameMachine checks a copy of it.
 * Tests that need machines or groups found by name use the Registry fixture, which empties the
 * global registries afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "HxrTestSupport.h"
#include "LockHold.h"
#include "Machine.h"
#include "QvAdapter.h"
#include "QvAggregateAdapter.h"
#include "QvCluster.h"
#include "QvInfiniBandAdapter.h"
#include "QvInfiniBandAdapterPort.h"
#include "QvClusterAttribute.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvMachineGroupInstance.h"
#include "QvRegion.h"
#include "QvResource.h"
#include "QvStripedAdapter.h"
#include "QvSwitchAdapter.h"
#include "Status.h"

namespace {

// Turns the data model's string into a std::string, so that EXPECT_EQ compares text and prints it
// on failure.
std::string S(const string& s) { return s.c_str(); }

// The low byte of a flag is the number its comment gives: 0xE4 is 228 and 0x14 is 20.
const unsigned TO_CM_UPDATE = 0xC30000E4u;     // resource manager -> central manager, 228
const unsigned FROM_STARTD = 0x4C000014u;      // startd -> resource manager, 20
const unsigned TO_CONFIG_BUFFER = 0xDA000073u; // configurator -> memory buffer

// A machine with every kind of value, two plain adapters, an aggregate
// adapter of two switch adapters and two resources.
void fill(QvMachine& m) {
    m.set_architecture("x86_64");
    m.set_opsys("Linux");
    m.set_cpus(16);
    // 2.5 here and 1.25 below are exact in binary, so the copies can be compared with plain
    // equality.
    m.set_machine_speed(2.5);
    m.set_real_memory(65536);
    m.set_total_real_memory(70000);
    // Larger than 32 bits can hold (4294967296 is 2 to the power 32), so a value cut short on the
    // way would be noticed.
    m.set_disk(123456789012L);
    m.set_load_average(1.25);
    m.set_startd_state("Idle");
    m.set_startd_configtime(1700000000);
    m.set_power_state(PowerWorking);
    m.set_power_management_policy("all");
    m.setMyRegion("east");
    Vector<string> features;
    features.insert("gpu");
    features.insert("fast");
    m.set_feature_list(features);
    Vector<int> pools;
    pools.insert(1);
    pools.insert(5);
    m.set_pool_list(pools);
    m.setFlags(QVM_STARTD_UP | QVM_HEARD_FROM);
    m.set_time_stamp(42);
    m.setMachineHeartbeatStatusValue(HB_UP);

    // Nothing here deletes the adapters: once added they are left to the machine, and the managed
    // ones to their aggregate.
    QvAdapter* en0 = new QvAdapter("en0");
    en0->setInterfaceName("eth0");
    en0->setInterfaceAddressIpv4("10.0.0.7");
    en0->setInterfaceNetmaskIpv4("255.255.255.0");
    en0->setNetworkType("ethernet");
    en0->setAdapterHeartbeatStatusValue(HB_UP);
    m.addAdapter(en0);
    QvAdapter* en1 = new QvAdapter("en1");
    en1->setInterfaceAddressIpv6("fd00::7");
    m.addAdapter(en1);
    QvAggregateAdapter* bond = new QvAggregateAdapter("bond0");
    QvSwitchAdapter* ib0 = new QvSwitchAdapter("ib0");
    ib0->setLogicalId(11);
    // 1099511627776, again beyond 32 bits, to show that the network id travels at full width.
    ib0->setNetworkId(1LL << 40);
    ib0->setAdapterHeartbeatStatusValue(HB_DOWN);
    QvSwitchAdapter* ib1 = new QvSwitchAdapter("ib1");
    ib1->setLogicalId(12);
    // ib0 goes in before ib1; expectSameMachine relies on this order when it walks the members.
    bond->addManagedAdapter(ib0);
    bond->addManagedAdapter(ib1);
    m.addAdapter(bond);
    m.getResourceList().add(new QvResource("ConsumableCpus", 16));
    m.getResourceList().add(new QvResource("ConsumableMemory", 65536));
}

// Compares b with a, both expected to hold what fill sets, since list sizes and members are
// checked against literal values. With bookkeeping the flag word and time stamp are compared as
// well; a startd's route does not carry them, so a check of that route would have to pass false. A
// fatal assertion returns from this helper only, and the calling test goes on.
void expectSameMachine(QvMachine& a, QvMachine& b, bool bookkeeping) {
    EXPECT_EQ(S(b.getName()), S(a.getName()));
    EXPECT_EQ(S(b.get_architecture()), S(a.get_architecture()));
    EXPECT_EQ(S(b.get_opsys()), S(a.get_opsys()));
    EXPECT_EQ(b.get_cpus(), a.get_cpus());
    EXPECT_EQ(b.get_machine_speed(), a.get_machine_speed());
    EXPECT_EQ(b.get_real_memory(), a.get_real_memory());
    EXPECT_EQ(b.get_disk(), a.get_disk());
    EXPECT_EQ(b.get_load_average(), a.get_load_average());
    EXPECT_EQ(S(b.get_startd_state()), S(a.get_startd_state()));
    EXPECT_EQ(b.get_power_state(), a.get_power_state());
    EXPECT_EQ(S(b.getMyRegion()), S(a.getMyRegion()));
    // Fatal, because the next line reads index 1.
    ASSERT_EQ(b.get_feature_list().size(), 2);
    EXPECT_EQ(S(b.get_feature_list()[1]), "fast");
    ASSERT_EQ(b.get_pool_list().size(), 2);
    EXPECT_EQ(b.get_pool_list()[1], 5);
    if (bookkeeping) {
        EXPECT_EQ(b.getFlags(), a.getFlags());
        EXPECT_EQ(b.get_time_stamp(), a.get_time_stamp());
    }
    // en0, en1 and bond0; the two switch adapters inside bond0 are not counted.
    ASSERT_EQ(b.adapterCount(), 3);
    QvMachine::AdapterCursor ca = nullptr, cb = nullptr;
    // The loop ends with the shorter list, so it is the count above that catches an adapter
    // missing from b.
    for (QvAdapter *x = a.getFirstAdapter(ca), *y = b.getFirstAdapter(cb); x && y;
         x = a.getNextAdapter(ca), y = b.getNextAdapter(cb)) {
        EXPECT_EQ(S(y->adapterName()), S(x->adapterName()));
        EXPECT_EQ(y->sub_type(), x->sub_type());
        EXPECT_EQ(S(y->interfaceAddressIpv4()), S(x->interfaceAddressIpv4()));
        EXPECT_EQ(S(y->interfaceAddressIpv6()), S(x->interfaceAddressIpv6()));
        // A decoded adapter must point to the machine it was decoded into, not to the source.
        EXPECT_EQ(y->getMachine(), &b);
    }
    QvAdapter* bond = b.findAdapter("bond0");
    ASSERT_NE(bond, nullptr);
    ASSERT_NE(bond->adapterManager(), nullptr);
    QvAdapterManager::cursor_t cur = nullptr;
    QvSwitchAdapter* ib0 = bond->adapterManager()->getFirstManagedAdapter(cur);
    ASSERT_NE(ib0, nullptr);
    EXPECT_EQ(S(ib0->adapterName()), "ib0");
    EXPECT_EQ(ib0->logicalId(), 11);
    EXPECT_EQ(ib0->networkId(), 1LL << 40);
    QvSwitchAdapter* ib1 = bond->adapterManager()->getNextManagedAdapter(cur);
    ASSERT_NE(ib1, nullptr);
    EXPECT_EQ(ib1->logicalId(), 12);
    // Null after ib1 shows that the aggregate has exactly two members.
    EXPECT_EQ(bond->adapterManager()->getNextManagedAdapter(cur), nullptr);
    ASSERT_EQ(b.getResourceList().size(), 2);
    ASSERT_NE(b.getResource("ConsumableMemory"), nullptr);
    EXPECT_EQ(b.getResource("ConsumableMemory")->initial(), 65536);
}

// For tests that use the global registries of machines and groups. Their state outlives a test, so
// it has to be reset here for the next one.
class Registry : public ::testing::Test {
protected:
    void TearDown() override {
        // Groups refer to machines as members, so they are cleared before the machines.
        QvMachineGroup::initialize();
        Machine::clearRegistry();
        // A static that one test sets to 1. Left set, it would make later tests create unknown
        // members instead of skipping them.
        QvMachineGroup::create_unknown_members = 0;
    }
    // A registered machine (the registry holds it).
    QvMachine* registered(const char* name) {
        QvMachine* m = new QvMachine(name);
        EXPECT_EQ(Machine::add_machine(m), 1);
        return m;
    }
};

}  // namespace

TEST(MachineRouting, WholeMachineWithAdaptersRoundTrips) {
    QvMachine src("node01");
    fill(src);
    hxrtest::Wire w;
    // The cast passes the machine as an Element, the form in which whole objects are routed
    // throughout these tests.
    ASSERT_TRUE(w.out.route(static_cast<Element&>(src)));
    // Made without a name: the one compared below has to come from the wire.
    QvMachine dst;
    ASSERT_TRUE(w.reader().route(static_cast<Element&>(dst)));
    expectSameMachine(src, dst, true);
    EXPECT_EQ(dst.machineHeartbeatStatusValue(), HB_UP);
    QvAdapter* en0 = dst.findAdapter("en0");
    ASSERT_NE(en0, nullptr);
    EXPECT_EQ(en0->heartbeatStatus(), HB_UP);
    // Received values that differ mark their bits at the receiver.
    EXPECT_TRUE(dst.isChanged(QV_VarArchitecture));
    EXPECT_TRUE(dst.isChanged(QV_VarAdapterList));
}

TEST(MachineRouting, DecodingKeepsTheAdaptersItHas) {
    QvMachine src("node01");
    fill(src);
    QvMachine dst("node01");
    fill(dst);
    QvAdapter* before = dst.findAdapter("en0");
    // Set apart from the source, whose en0 is HB_UP, so that an overwritten status would show.
    before->setAdapterHeartbeatStatusValue(HB_DOWN);
    // Filling and the line above left marks; after the reset a set bit can come only from
    // decoding.
    dst.resetAllChangeBits();
    // The one difference this route carries. It must mark the adapter list, while the equal
    // architecture stays unmarked.
    src.findAdapter("en1")->setInterfaceAddressIpv4("10.0.1.7");

    // A startd's report carries no heartbeat picture.
    hxrtest::Wire w(FROM_STARTD);
    ASSERT_TRUE(w.out.route(static_cast<Element&>(src)));
    ASSERT_TRUE(w.reader().route(static_cast<Element&>(dst)));
    // Compares pointers: adapters are matched by name and updated in place, so a pointer held from
    // before remains good.
    EXPECT_EQ(dst.findAdapter("en0"), before) << "decoded into the adapter of the same name";
    EXPECT_EQ(before->heartbeatStatus(), HB_DOWN) << "a startd does not overwrite the heartbeat status";
    EXPECT_EQ(S(dst.findAdapter("en1")->interfaceAddressIpv4()), "10.0.1.7");
    EXPECT_TRUE(dst.isChanged(QV_VarAdapterList));
    EXPECT_FALSE(dst.isChanged(QV_VarArchitecture)) << "equal values mark nothing";
    // Not on a startd's route: the receiver's own flag word and time stamp.
    EXPECT_EQ(dst.get_time_stamp(), 42);
}

TEST(MachineRouting, AdapterListShrinksToWhatArrives) {
    QvMachine src("node01");
    // The source has en1 only and the receiver en0, en1 and bond0. Decoding must drop the two that
    // did not arrive, leaving a count of 1.
    src.addAdapter(new QvAdapter("en1"));
    QvMachine dst("node01");
    fill(dst);
    hxrtest::Wire w;
    ASSERT_TRUE(w.out.route(static_cast<Element&>(src)));
    ASSERT_TRUE(w.reader().route(static_cast<Element&>(dst)));
    ASSERT_EQ(dst.adapterCount(), 1);
    QvMachine::AdapterCursor cur = nullptr;
    EXPECT_EQ(S(dst.getFirstAdapter(cur)->adapterName()), "en1");
}

// A startd's list with an InfiniBand adapter, an InfiniBand port, a striped
// adapter and an aggregate whose members are an InfiniBand port and a switch
// adapter replaces the list the receiver holds; a second report with other
// values is decoded into the same adapters.
TEST(MachineRouting, InfiniBandAndStripedAdaptersArrive) {
    QvMachine src("node01");
    QvInfiniBandAdapter* hca = new QvInfiniBandAdapter("mlx0");
    hca->setDeviceName("mlx5_0");
    hca->setNetworkId(21);
    Vector<int> ports;
    ports.insert(0);
    ports.insert(1);
    hca->setPortStates(ports);
    src.addAdapter(hca);
    QvInfiniBandAdapterPort* port = new QvInfiniBandAdapterPort("ib0");
    port->setDeviceName("mlx5_0");
    port->setPortNumber(1);
    port->setNetworkId(21);
    src.addAdapter(port);
    QvStripedAdapter* striped = new QvStripedAdapter("sn0");
    Vector<string> over;
    over.insert("ib0");
    over.insert("ib1");
    striped->setStripedOver(over);
    striped->setNetworkId(99);
    src.addAdapter(striped);
    QvAggregateAdapter* bond = new QvAggregateAdapter("bond0");
    QvInfiniBandAdapterPort* member = new QvInfiniBandAdapterPort("ib1");
    member->setDeviceName("mlx5_1");
    member->setPortNumber(2);
    bond->addManagedAdapter(member);
    bond->addManagedAdapter(new QvSwitchAdapter("sw0"));
    src.addAdapter(bond);

    QvMachine dst("node01");
    // Not in the report that follows, so it has to be gone after decoding.
    dst.addAdapter(new QvAdapter("en0"));
    dst.resetAllChangeBits();
    {
        // Each report has a Wire of its own, so the second starts with an empty buffer.
        hxrtest::Wire w(FROM_STARTD);
        ASSERT_TRUE(w.out.route(static_cast<Element&>(src)));
        ASSERT_TRUE(w.reader().route(static_cast<Element&>(dst)));
    }
    EXPECT_TRUE(dst.isChanged(QV_VarAdapterList));
    ASSERT_EQ(dst.adapterCount(), 4);
    EXPECT_EQ(dst.findAdapter("en0"), nullptr);
    // The casts here and below check that the concrete class survived the wire, not just the name.
    QvInfiniBandAdapter* h = dynamic_cast<QvInfiniBandAdapter*>(dst.findAdapter("mlx0"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(S(h->deviceName()), "mlx5_0");
    EXPECT_EQ(h->networkId(), 21);
    EXPECT_EQ(h->portCount(), 2);
    // The port states sent were 0 and 1: two entries give a port count of 2, and index 1 holds the
    // value 1.
    EXPECT_EQ(h->portConnectionState(1), 1);
    QvInfiniBandAdapterPort* p = dynamic_cast<QvInfiniBandAdapterPort*>(dst.findAdapter("ib0"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(S(p->deviceName()), "mlx5_0");
    EXPECT_EQ(p->portNumber(), 1);
    QvStripedAdapter* st = dynamic_cast<QvStripedAdapter*>(dst.findAdapter("sn0"));
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->networkId(), 99);
    ASSERT_EQ(st->stripedOver().size(), 2);
    EXPECT_EQ(S(st->stripedOver()[0]), "ib0");
    EXPECT_EQ(S(st->stripedOver()[1]), "ib1");
    QvAdapter* b = dst.findAdapter("bond0");
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->adapterManager(), nullptr);
    QvAdapterManager::cursor_t cur = nullptr;
    QvAdapterManager* members = b->adapterManager();
    // The member list deals in QvSwitchAdapter pointers, so the cast is needed to reach the port's
    // device name and number.
    QvInfiniBandAdapterPort* m = dynamic_cast<QvInfiniBandAdapterPort*>(members->getFirstManagedAdapter(cur));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(S(m->deviceName()), "mlx5_1");
    EXPECT_EQ(m->portNumber(), 2);
    QvSwitchAdapter* sw = members->getNextManagedAdapter(cur);
    ASSERT_NE(sw, nullptr);
    // The sub type tells this plain switch adapter from the InfiniBand port before it in the same
    // list.
    EXPECT_EQ(sw->sub_type(), QV_SwitchAdapterType);

    // The next report: a port moves, the stripe loses an adapter.
    port->setPortNumber(2);
    // port and striped still point to the adapters src holds, so changing them changes what the
    // next report sends.
    over.clear();
    over.insert("ib1");
    striped->setStripedOver(over);
    // Clears the marks of the first report, so the check below speaks for the second alone.
    dst.resetAllChangeBits();
    {
        hxrtest::Wire w(FROM_STARTD);
        ASSERT_TRUE(w.out.route(static_cast<Element&>(src)));
        ASSERT_TRUE(w.reader().route(static_cast<Element&>(dst)));
    }
    EXPECT_TRUE(dst.isChanged(QV_VarAdapterList));
    EXPECT_EQ(dst.findAdapter("ib0"), p) << "decoded into the port it had";
    EXPECT_EQ(p->portNumber(), 2);
    EXPECT_EQ(dst.findAdapter("sn0"), st);
    // The list is replaced, not merged: ib0 and ib1 before, ib1 alone now. Adding to the old list
    // would give a size above 1.
    ASSERT_EQ(st->stripedOver().size(), 1);
    EXPECT_EQ(S(st->stripedOver()[0]), "ib1");
}

TEST(MachineRouting, UpdateCarriesOnlyTheChangesAndClearsThem) {
    QvMachine src("node01");
    fill(src);
    // fill marks what it sets. From here on only the two setters below count as changes.
    src.resetAllChangeBits();
    src.set_disk(99);
    src.set_load_average(3.5);
    EXPECT_EQ(src.getChangeBits().bitvector().count(), 2);

    QvMachine dst("node01");
    // Differs from the source's x86_64, so an architecture sent although unchanged would overwrite
    // it and be seen.
    dst.set_architecture("sparc");
    dst.resetAllChangeBits();
    hxrtest::Wire w(TO_CM_UPDATE);
    ASSERT_TRUE(w.out.route(static_cast<Element&>(src)));
    // Encoding on this route alters the source: the bits of what was written are cleared. The same
    // object encoded twice would not send these changes again.
    EXPECT_FALSE(src.isChanged()) << "what an update carried is no longer news";
    ASSERT_TRUE(w.reader().route(static_cast<Element&>(dst)));
    EXPECT_EQ(dst.get_disk(), 99);
    EXPECT_EQ(dst.get_load_average(), 3.5);
    EXPECT_EQ(S(dst.get_architecture()), "sparc") << "unchanged attributes are not sent";
    EXPECT_EQ(dst.adapterCount(), 0);
    EXPECT_TRUE(dst.isChanged(QV_VarDisk));
    EXPECT_TRUE(dst.isChanged(QV_VarLoadAverage));
    // Two changes sent, two bits marked; a higher count would mean that decoding touched something
    // else.
    EXPECT_EQ(dst.getChangeBits().bitvector().count(), 2);
}

TEST(MachineRouting, FastPathRoundTrips) {
    QvMachine src("node01");
    fill(src);
    hxrtest::Wire w;
    // Called on the machine itself rather than through route. Writer and reader must use the same
    // form, so both sides of this test call routeFastPath.
    ASSERT_TRUE(src.routeFastPath(w.out));
    QvMachine dst("node01");
    ASSERT_TRUE(dst.routeFastPath(w.reader()));
    expectSameMachine(src, dst, true);
}

TEST(MachineRouting, TruncatedRecordFailsCleanly) {
    QvMachine src("node01");
    fill(src);
    hxrtest::Wire w;
    ASSERT_TRUE(w.out.route(static_cast<Element&>(src)));
    // Closes the record so that its header and data are complete in the buffer before they are
    // altered.
    w.out.endofrecord(TRUE);
    // Keep only part of the record: the length in its header is cut too.
    ASSERT_GT(w.buf.dsize, 200);
    // Below the 200 bytes asserted above, so the cut is certain to remove data.
    int keep = 180;
    // In the XDR record format the top bit marks the last fragment and the other 31 bits give the
    // length without the 4 byte header. Here 180 - 4 = 176, so the header is 0x800000B0.
    uint32_t h = 0x80000000u | (uint32_t)(keep - 4);
    // Written byte by byte, high byte first, as XDR orders it, whatever the byte order of the
    // host.
    w.buf.dptr[0] = (char)(h >> 24);
    w.buf.dptr[1] = (char)(h >> 16);
    w.buf.dptr[2] = (char)(h >> 8);
    w.buf.dptr[3] = (char)h;
    w.buf.dsize = keep;
    // Header and buffer size now agree, so decoding fails because the machine's data run out, not
    // because the record length is wrong.
    QvStream in(&w.buf, XDR_DECODE);
    QvMachine dst("node01");
    EXPECT_FALSE(in.route(static_cast<Element&>(dst)));
}

TEST_F(Registry, GroupWithMembersRoundTrips) {
    QvMachine* n1 = registered("node01");
    QvMachine* n2 = registered("node02");
    fill(*n1);
    n2->set_cpus(4);
    QvMachineGroup* g = QvMachineGroup::add_machine_group("mg1");
    g->set_region("east");
    g->add_machine(n1);
    g->add_machine(n2);
    // get_machine_group hands out a reference, returned two lines below.
    QvMachineGroup* link = n1->get_machine_group();
    EXPECT_EQ(link, g);
    link->rel_ref("test");
    // This gives back the reference from add_machine_group. g stays usable afterwards because the
    // group registry holds it.
    g->rel_ref("test");
    {
        // The caller takes the member lock for writing before the totals are worked out; the block
        // ends the hold before g is routed.
        WRITE_LOCK_HOLD(hold, g->memberMachinesLock, g->lockName());
        g->consolidate_machine_info();
    }
    // 16 from fill plus the 4 set on node02.
    EXPECT_EQ(g->cpuCount(), 20);

    hxrtest::Wire w;
    ASSERT_TRUE(w.out.route(static_cast<Element&>(*g)));
    // The members change after they were sent; decoding restores what was sent.
    n1->set_cpus(1);
    // With both members at 1, the 16 and 4 checked after decoding can come only from the wire.
    n2->set_cpus(1);
    QvMachineGroup copy;
    ASSERT_TRUE(w.reader().route(static_cast<Element&>(copy)));
    EXPECT_EQ(S(copy.get_name()), "mg1");
    EXPECT_EQ(S(copy.get_region()), "east");
    // copy has no members to add up, so 20 and the machine count of 2 were carried as the group's
    // own values.
    EXPECT_EQ(copy.cpuCount(), 20);
    EXPECT_EQ(copy.machineCount(), 2);
    // The member data went into the registered machines themselves, found by name.
    EXPECT_EQ(n1->get_cpus(), 16);
    EXPECT_EQ(n2->get_cpus(), 4);
    EXPECT_EQ(n1->adapterCount(), 3);
    EXPECT_EQ(copy.memberCount(), 0) << "membership is the configuration's, not the wire's";
    n1->get_machine_group()->rel_ref("test");
}

TEST_F(Registry, UnknownMemberIsLoggedAndSkipped) {
    QvMachine* n1 = registered("node01");
    QvMachine* ghost = registered("ghost");
    QvMachineGroup* g = QvMachineGroup::add_machine_group("mg1");
    // The machine that will be unknown goes in first, so node01 decodes correctly only if the
    // skipped data are read past to their end.
    g->add_machine(ghost);
    g->add_machine(n1);
    n1->set_cpus(8);
    ghost->set_cpus(2);
    hxrtest::Wire w;
    ASSERT_TRUE(w.out.route(static_cast<Element&>(*g)));
    g->rel_ref("test");
    // The receiver knows node01 only.
    Machine::remove_machine(ghost);
    // Set to 0 so that the 8 below proves node01 was decoded.
    n1->set_cpus(0);
    hxrtest::LogCapture log(D_ALWAYS);
    QvMachineGroup copy;
    ASSERT_TRUE(w.reader().route(static_cast<Element&>(copy)));
    EXPECT_EQ(n1->get_cpus(), 8) << "the known member after the unknown one is still decoded";
    EXPECT_EQ(log.grep("Machine ghost is not known here; its data are skipped.").size(), 1u);
}

TEST_F(Registry, ClientSideMakesTheMembers) {
    QvMachine* n1 = registered("node01");
    fill(*n1);
    QvMachineGroup* g = QvMachineGroup::add_machine_group("mg1");
    g->add_machine(n1);
    hxrtest::Wire w(0xC80000E6u);  // a machine group query reply
    ASSERT_TRUE(w.out.route(static_cast<Element&>(*g)));
    g->rel_ref("test");
    // The encoded bytes in w are all that is left. Emptying both registries puts the test in the
    // place of a client that knows no machines.
    QvMachineGroup::initialize();
    Machine::clearRegistry();
    ASSERT_EQ(Machine::machineCount(), 0);

    // Makes the decoder create a machine for a name it cannot find. TearDown sets it back to 0.
    QvMachineGroup::create_unknown_members = 1;
    QvMachineGroup* copy = new QvMachineGroup;
    copy->get_ref("test");
    ASSERT_TRUE(w.reader().route(static_cast<Element&>(*copy)));
    // Unlike the round trip with the flag at 0, where the copy stays without members, the machine
    // made here becomes a member of the copy.
    EXPECT_EQ(copy->memberCount(), 1);
    // find_member hands out a reference, which is released before the group's own.
    QvMachine* made = copy->find_member("node01");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->get_cpus(), 16);
    EXPECT_EQ(made->adapterCount(), 3);
    made->rel_ref("test");
    copy->rel_ref("test");
}

TEST_F(Registry, ConfigurationBufferCarriesMemberNames) {
    QvMachine* n1 = registered("node01");
    QvMachine* n2 = registered("node02");
    QvMachineGroup* g = QvMachineGroup::add_machine_group("mg1");
    g->add_machine(n1);
    g->add_machine(n2);
    hxrtest::Wire w(TO_CONFIG_BUFFER);
    ASSERT_TRUE(w.out.route(static_cast<Element&>(*g)));
    g->rel_ref("test");
    // Both names are already in the buffer, but the receiver can now find node01 only.
    Machine::remove_machine(n2);
    hxrtest::LogCapture log(D_ALWAYS);
    QvMachineGroup copy("mg1");
    ASSERT_TRUE(w.reader().route(static_cast<Element&>(copy)));
    // On this route membership itself is carried: two names arrive, one is found and added, the
    // other is logged.
    EXPECT_EQ(copy.memberCount(), 1);
    EXPECT_EQ(log.grep("names machine node02, which is not known here").size(), 1u);
    // copy is a local while n1 lives on in the registry, so n1 is taken out before copy is
    // destroyed.
    copy.delete_machine(n1);
}

TEST_F(Registry, UpdateRouteLeavesOutUnchangedMembers) {
    QvMachine* n1 = registered("node01");
    QvMachine* n2 = registered("node02");
    QvMachineGroup* g = QvMachineGroup::add_machine_group("mg1");
    g->add_machine(n1);
    g->add_machine(n2);
    // Adding the machines and creating them may have left marks; after both resets the disk of
    // node02 is the only change.
    n1->resetAllChangeBits();
    n2->resetAllChangeBits();
    n2->set_disk(7);
    hxrtest::Wire w(TO_CM_UPDATE);
    ASSERT_TRUE(w.out.route(static_cast<Element&>(*g)));
    // Sending a group on the update route clears the bits of its members too, as it does for a
    // machine sent alone.
    EXPECT_FALSE(n2->isChanged());
    n2->set_disk(0);
    // The setter above marked the disk again. Clearing that leaves n2 at 0 and unmarked before the
    // 7 arrives.
    n2->resetAllChangeBits();
    QvMachineGroup copy;
    ASSERT_TRUE(w.reader().route(static_cast<Element&>(copy)));
    EXPECT_EQ(n2->get_disk(), 7);
    {
        READ_LOCK_HOLD(hold, g->memberMachinesLock, g->lockName());
        // Called with the member lock held for reading. It marks attributes on every member, even
        // the disk of node01, which this test never set.
        g->setAllMachineChangeBits();
    }
    EXPECT_TRUE(n1->isChanged(QV_VarDisk));
    g->rel_ref("test");
}

TEST(DataModelRouting, InstanceRegionClusterStatusRoundTrip) {
    QvMachineGroupInstance mgi;
    mgi.set_name("mg1.1");
    mgi.set_architecture("x86_64");
    mgi.set_cpus(8);
    mgi.set_swap_space(2048);
    QvRegion region("east");
    Vector<string> mgrs;
    mgrs.insert("node01");
    mgrs.insert("node02");
    region.set_region_mgr_list(mgrs);
    region.set_activeRegMgr("node02");
    region.set_adapterHeartbeatInterval(20);
    region.set_adapterHeartbeatRetries(5);
    QvCluster cluster("c1");
    cluster.set_resource_manager("rm01");
    cluster.set_security_mechanism("BRASK");
    // A region of its own, made with new because the cluster keeps it; the local one above is
    // destroyed with the test.
    cluster.addRegion(new QvRegion("east"));
    Status st;
    st.setState(3);
    st.setExitCode(9);
    st.addMessage("started");
    st.stepUsage().setWord(0, 12345);

    // One stream carries all four objects in a row, so they must be read back in the order they
    // were written.
    hxrtest::Wire w(0xC80000CFu);
    ASSERT_TRUE(w.out.route(static_cast<Element&>(mgi)));
    ASSERT_TRUE(w.out.route(static_cast<Element&>(region)));
    ASSERT_TRUE(w.out.route(static_cast<Element&>(cluster)));
    ASSERT_TRUE(w.out.route(static_cast<Element&>(st)));
    QvStream& in = w.reader();

    // Whole objects made from the stream through the context factory.
    Element* e = nullptr;
    // The pointer is null, so the decoder makes the object itself, and the cast below checks that
    // it chose the right class. The caller has to release it.
    ASSERT_TRUE(Element::route_decode(in, e));
    QvMachineGroupInstance* mgi2 = dynamic_cast<QvMachineGroupInstance*>(e);
    ASSERT_NE(mgi2, nullptr);
    EXPECT_EQ(S(mgi2->get_name()), "mg1.1");
    EXPECT_EQ(mgi2->get_swap_space(), 2048);
    EXPECT_TRUE(mgi2->similar_machine_group_instance(&mgi));
    Element::release_decoded(e);

    // Null again, so that a new object is made; the one just released must not be decoded into.
    e = nullptr;
    ASSERT_TRUE(Element::route_decode(in, e));
    QvRegion* r2 = dynamic_cast<QvRegion*>(e);
    ASSERT_NE(r2, nullptr);
    EXPECT_EQ(S(r2->get_name()), "east");
    string active;
    r2->get_activeRegMgr(active);
    EXPECT_EQ(S(active), "node02");
    EXPECT_EQ(r2->get_adapterHeartbeatInterval(), 20);
    EXPECT_EQ(r2->get_adapterHeartbeatRetries(), 5);
    Vector<string> mgrs2;
    r2->get_region_mgr_list(mgrs2);
    ASSERT_EQ(mgrs2.size(), 2);
    EXPECT_EQ(S(mgrs2[0]), "node01");
    Element::release_decoded(e);

    QvCluster c2;
    // From here the stream is decoded into objects that already exist, not ones made by the
    // factory.
    ASSERT_TRUE(in.route(static_cast<Element&>(c2)));
    EXPECT_EQ(S(c2.get_name()), "c1");
    EXPECT_EQ(S(c2.get_resource_manager()), "rm01");
    EXPECT_EQ(S(c2.get_security_mechanism()), "BRASK");
    QvRegion* east = c2.getRegion("east");
    ASSERT_NE(east, nullptr);
    // getRegion added a reference for the caller.
    east->rel_ref("test");

    Status st2;
    ASSERT_TRUE(in.route(static_cast<Element&>(st2)));
    EXPECT_EQ(st2.state(), 3);
    // The name is derived from the number: state 3 reads as RUNNING.
    EXPECT_STREQ(st2.stateName(), "RUNNING");
    EXPECT_EQ(st2.exitCode(), 9);
    ASSERT_EQ(st2.messages().size(), 1);
    EXPECT_EQ(st2.stepUsage().word(0), 12345);
}

TEST_F(Registry, ClusterAttributeRoundTripsThroughBothForms) {
    QvMachine* n1 = registered("node01");
    QvClusterAttribute* ca = static_cast<QvClusterAttribute*>(QvClusterAttribute::createNew());
    ca->get_ref("test");
    EXPECT_EQ(ca->machineCount(), 0);
    // Pins the number of hash buckets the set has while it is still empty.
    EXPECT_EQ(ca->machines()._attrHash.bucket_count(), 47u);
    ca->setClusterName("c1");
    // The status returned is the set's own entry for n1. The state written through it is what the
    // copies below report as RUNNING.
    Status* st = ca->addMachine(n1);
    ASSERT_NE(st, nullptr);
    st->setState(3);

    // The first pass uses the general form, the second the fast path. Each has a new Wire and a
    // new copy, so nothing carries over between them.
    for (int fast = 0; fast < 2; ++fast) {
        SCOPED_TRACE(fast ? "fast path" : "attribute form");
        hxrtest::Wire w;
        // Set on the encoding stream before anything is routed. The copy then refers to the
        // machine already registered, which the pointer check below relies on.
        w.out.setRouteListLocate(1);
        ASSERT_TRUE(fast ? ca->routeFastPath(w.out) : w.out.route(static_cast<Element&>(*ca)));
        QvClusterAttribute copy;
        QvStream& in = w.reader();
        // The reader has to take the same form as the writer, as each lays out the data in its own
        // way.
        ASSERT_TRUE(fast ? copy.routeFastPath(in) : in.route(static_cast<Element&>(copy)));
        EXPECT_EQ(S(copy.clusterName()), "c1");
        ASSERT_EQ(copy.machineCount(), 1);
        QvClusterAttribute::cursor_t cur = nullptr;
        QvMachine* m = copy.getFirstMachine(cur);
        EXPECT_EQ(m, n1) << "the set locates the registered machine";
        ASSERT_NE(copy.machineStatus(m), nullptr);
        EXPECT_STREQ(copy.machineStatus(m)->stateName(), "RUNNING");
        EXPECT_EQ(copy.getNextMachine(cur), nullptr);
    }
    ca->rel_ref("test");
}

TEST_F(Registry, MembersAreFoundInTheGroupFirst) {
    QvMachine* n1 = registered("node01");
    QvMachineGroup* g = QvMachineGroup::add_machine_group("mg1");
    g->add_machine(n1);
    n1->set_cpus(8);
    hxrtest::Wire w;
    ASSERT_TRUE(w.out.route(static_cast<Element&>(*g)));
    // Out of the registry, still a member: decoding into the group finds it.
    Machine::remove_machine(n1);
    // n1 is still valid here, since the group holds it as a member. The 0 makes way for the 8 that
    // is on the wire.
    n1->set_cpus(0);
    hxrtest::LogCapture log(D_ALWAYS);
    // Decoding into a live group changes its members, so the caller holds the member lock for
    // writing meanwhile.
    WRITE_LOCK(g->memberMachinesLock, g->lockName());
    int ok = w.reader().route(static_cast<Element&>(*g));
    RELEASE_LOCK(g->memberMachinesLock, g->lockName());
    // Checked only after the release: a failed ASSERT_TRUE returns at once, and with this pair of
    // macros the lock would stay held.
    ASSERT_TRUE(ok);
    EXPECT_EQ(n1->get_cpus(), 8);
    // An empty result shows that no member was skipped, although the registry no longer has
    // node01.
    EXPECT_TRUE(log.grep("is not known here").empty());
    g->rel_ref("test");
}

// A selection of attribute ids in force on the thread cuts a machine on a
// client route to its name and the ids named; an update route and a missing
// or empty selection are not cut.
TEST(MachineRouting, SelectionCutsClientRoutesOnly) {
    // ids is the selection; the flags tell which values must reach the receiver. A flag that is
    // false expects the value of an empty machine, for example 0 cpus.
    struct Case {
        const char* what;
        std::vector<int> ids;
        bool cpus, arch, disk, adapters, resources;
    } cases[] = {
        {"plain attributes", {QV_VarCpus, QV_VarArchitecture}, true, true, false, false, false},
        {"lists by their ids, unknown ids ignored",
         {QV_VarDisk, QV_VarAdapterList, QV_VarMachineResources, 99999, -1},
         false, false, true, true, true},
        {"no ids: everything", {}, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QvMachine src("node01");
        fill(src);
        Vector<int> ids;
        // Passed on as listed, 99999 and -1 included, so ids that match no attribute must be
        // ignored without upsetting the rest.
        for (int id : c.ids) ids.insert(id);
        QvMachine::AttributeSelection sel(&ids);
        hxrtest::Wire w;
        {
            // In force for the encoding only: the block ends it before decoding, so what is
            // missing at the receiver was never sent.
            QvMachine::SelectionHold hold(&sel);
            ASSERT_TRUE(w.out.route(static_cast<Element&>(src)));
        }
        QvMachine dst;
        ASSERT_TRUE(w.reader().route(static_cast<Element&>(dst)));
        // The name arrives in each case, though none of the selections lists it.
        EXPECT_EQ(S(dst.getName()), "node01");
        EXPECT_EQ(dst.get_cpus(), c.cpus ? 16 : 0);
        EXPECT_EQ(S(dst.get_architecture()), c.arch ? "x86_64" : "");
        EXPECT_EQ(dst.get_disk(), c.disk ? 123456789012L : 0);
        EXPECT_EQ(dst.adapterCount(), c.adapters ? 3 : 0);
        EXPECT_EQ(dst.getResourceList().size(), c.resources ? 2 : 0);
        // An empty selection must not cut anything, so the full comparison applies.
        if (c.ids.empty()) expectSameMachine(src, dst, true);
    }

    // An update under a selection still carries every change.
    QvMachine src("node01");
    fill(src);
    src.resetAllChangeBits();
    src.set_disk(99);
    Vector<int> ids;
    // Names an attribute that has not changed and leaves out the one that has.
    ids.insert(QV_VarCpus);
    QvMachine::AttributeSelection sel(&ids);
    hxrtest::Wire w(TO_CM_UPDATE);
    {
        QvMachine::SelectionHold hold(&sel);
        ASSERT_TRUE(w.out.route(static_cast<Element&>(src)));
    }
    QvMachine dst("node01");
    ASSERT_TRUE(w.reader().route(static_cast<Element&>(dst)));
    // Disk arrives although it is not selected, and cpus stays 0 although it is: on this route the
    // change bits alone decide.
    EXPECT_EQ(dst.get_disk(), 99);
    EXPECT_EQ(dst.get_cpus(), 0);
}

// The decode modes of machine objects: a scratch decode checks a record and
// changes no machine; a locked decode inside a group changes only the
// group's members, each under its lock.
#include <gtest/gtest.h>

#include <string>

#include "HxrTestSupport.h"
#include "Machine.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"

namespace {

// The low byte, 0xE4, is the 228 named beside it. Wire puts the word on the writing stream and
// copies it to the reading one, so both ends treat the record alike.
const unsigned TO_RESMGR_UPDATE = 0xBC0000E4u;  // region manager -> resource manager, 228

// Counts the decodes it sees and whether its lock was held during them.
class Probe : public QvMachine {
public:
    explicit Probe(const char* name) : QvMachine(name) {}
    // Samples the lock here because the test can look only after the route call has returned.
    // locked_during keeps the latest sample, which is enough while one decode is expected.
    int verify_content() override {
        ++decoded;
        locked_during = machineLock().isHeldExclusive() != 0;
        return 1;
    }
    void afterLockedDecode() override { ++after; }
    int decoded = 0;
    int after = 0;
    bool locked_during = false;
};

class DecodeModes : public ::testing::Test {
protected:
    // Both registries are static, so a group or machine left behind would be found by name in the
    // next test. GoogleTest runs this after a failed assertion too.
    void TearDown() override {
        QvMachineGroup::initialize();
        Machine::clearRegistry();
    }
    Probe* machine(const char* name) {
        Probe* m = new Probe(name);
        EXPECT_EQ(Machine::add_machine(m), 1);
        return m;
    }
};

TEST_F(DecodeModes, AScratchDecodeChangesNoMachine) {
    Probe* m = machine("m1");
    m->set_startd_state("Idle");
    QvMachine sender("m1");
    sender.set_startd_state("Busy");
    sender.setAllChangeBits();
    hxrtest::Wire w(TO_RESMGR_UPDATE);
    // The casts bind an Element pointer to a const reference, which picks the route overload for
    // pointers and not the Element& one.
    ASSERT_TRUE(w.out.route(static_cast<Element* const&>(static_cast<Element*>(&sender))));
    QvStream& in = w.reader();
    {
        QvMachine::DecodeModeHold hold(QvMachine::DECODE_SCRATCH);
        QvMachine* out = nullptr;
        // Starts as true so that the check for false proves the call wrote it.
        bool found = true;
        ASSERT_TRUE(QvMachine::decodeNamed(in, out, false, found));
        EXPECT_FALSE(found);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(QvMachine::decodeMode(), QvMachine::DECODE_APPLY) << "the hold puts the mode back";
    EXPECT_EQ(m->get_startd_state(), "Idle");
    // The registered machine's own hook did not run either, so the record was checked on some
    // other object.
    EXPECT_EQ(m->decoded, 0);
}

TEST_F(DecodeModes, ALockedDecodeInAGroupChangesOnlyItsMembersUnderTheirLocks) {
    Probe* member = machine("m1");
    Probe* outsider = machine("m2");
    QvMachineGroup* g = QvMachineGroup::add_machine_group("mg1");
    g->add_machine(member);
    // A sender-side group (not registered) that claims both machines.
    QvMachineGroup* sent = new QvMachineGroup("mg1");
    sent->get_ref("test");
    QvMachine* a = new QvMachine("m1");
    QvMachine* b = new QvMachine("m2");
    sent->add_machine(a);
    sent->add_machine(b);
    for (QvMachine* x : {a, b}) {
        x->set_startd_state("Busy");
        x->setAllChangeBits();
    }
    hxrtest::Wire w(TO_RESMGR_UPDATE);
    ASSERT_TRUE(w.out.route(static_cast<Element* const&>(static_cast<Element*>(sent))));
    sent->rel_ref("test");
    QvStream& in = w.reader();
    {
        QvMachine::DecodeModeHold hold(QvMachine::DECODE_LOCKED);
        // The test takes the member lock itself and gives it back inside the block, while the
        // locked mode is still in force.
        WRITE_LOCK(g->memberMachinesLock, "mg1");
        // The pointer already names the registered group, so the record is decoded into g and not
        // into a new one.
        Element* e = g;
        EXPECT_TRUE(in.route(e));
        RELEASE_LOCK(g->memberMachinesLock, "mg1");
    }
    EXPECT_EQ(member->get_startd_state(), "Busy");
    EXPECT_EQ(member->decoded, 1);
    EXPECT_TRUE(member->locked_during);
    EXPECT_EQ(member->after, 1);
    // The outsider's state was never set here, so the check only rules out the sender's value.
    EXPECT_NE(outsider->get_startd_state(), "Busy") << "not a member of the group";
    EXPECT_EQ(outsider->decoded, 0);
    g->rel_ref("test");
}

}  // namespace

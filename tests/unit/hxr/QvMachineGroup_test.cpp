/*
 * Exercises machine groups: the registry that finds them by name, the walks over their members,
 * the filing of members under instances, and the record a group sends. A test gets a group from
 * the static registry together with a reference that it must give back, registers its machines and
 * adds them to the group. Setting a value on a machine does not move it by itself; the attach and
 * assign calls do that by the values they find. The fixture empties both registries after each
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "HxrTestSupport.h"
#include "LockHold.h"
#include "Machine.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvMachineGroupInstance.h"

namespace {

class Groups : public ::testing::Test {
protected:
    // Runs after a failed assertion as well, so groups and machines that a test could not clean up
    // don't reach the next one, where the same names are used again.
    void TearDown() override {
        QvMachineGroup::initialize();
        Machine::clearRegistry();
    }
    // A refused registration is reported but does not stop the test, because the fatal ASSERT
    // macros can't be used in a function that returns a value.
    QvMachine* machine(const char* name) {
        QvMachine* m = new QvMachine(name);
        EXPECT_EQ(Machine::add_machine(m), 1);
        return m;
    }
};

// Takes a copy, so the functor's list stays as it was. Sorting keeps the tests free of the order
// in which a walk visits the members.
std::vector<std::string> sorted(std::vector<string> v) {
    std::vector<std::string> out;
    for (const string& s : v) out.push_back(s.c_str());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST_F(Groups, MachineListFunctorTakesAReferenceOnEachMember) {
    QvMachineGroup* g = QvMachineGroup::add_machine_group("mg1");
    QvMachine* a = machine("node01");
    QvMachine* b = machine("node02");
    g->add_machine(a);
    g->add_machine(b);
    // The baseline is read after the machine has joined the group, so the difference of one below
    // belongs to the walk alone.
    int before = a->display_ref();

    // Opened after the members were added, so the lock lines counted below are those of this one
    // walk.
    hxrtest::LogCapture log(D_ALWAYS | D_LOCKING);
    MachineListFunctor f;
    g->traverseMemberMachines(f, READ);
    EXPECT_EQ(f.machine_list.size(), 2);
    EXPECT_EQ(a->display_ref(), before + 1);
    // The list's cursor stands on the link added last, at the head.
    EXPECT_EQ(f.machine_list.get_cur(), f.machine_list.listFirst);
    // The walk holds the group's lock shared, traced with the group's name.
    EXPECT_EQ(log.grep("Attempting to lock mg1 for read.").size(), 1u);
    EXPECT_EQ(log.grep("Got mg1 read lock.").size(), 1u);
    EXPECT_EQ(log.grep("Releasing lock on mg1.").size(), 1u);
    while (QvMachine* m = f.machine_list.delete_first()) m->rel_ref("test");
    // The loop above gave back one reference for each link it removed, which brings the count to
    // its starting value. Whoever uses this functor has to empty its list in the same way.
    EXPECT_EQ(a->display_ref(), before);
    g->rel_ref("test");
}

// A walk over a group without members calls for no special case: both kinds of functor come back
// with empty lists.
TEST_F(Groups, EmptyGroupYieldsNothing) {
    QvMachineGroup* g = QvMachineGroup::add_machine_group("empty");
    MachineListFunctor f;
    g->traverseMemberMachines(f, READ);
    EXPECT_EQ(f.machine_list.size(), 0);
    MachineNameListStartdInfoFunctor names;
    g->traverseMemberMachineNames(names);
    EXPECT_TRUE(names.machine_names.empty());
    g->rel_ref("test");
}

TEST_F(Groups, NameFunctorsCollectEveryMemberName) {
    QvMachineGroup* g = QvMachineGroup::add_machine_group("mg1");
    g->add_machine(machine("node01"));
    g->add_machine(machine("node02"));
    g->add_machine(machine("node03"));
    // Each walk gets its own functor, since the names pile up in the object that is passed in.
    MachineNameListPowerPoicyFunctor power;
    g->traverseMemberMachineNames(power);
    MachineNameListStartdInfoFunctor startd;
    g->traverseMemberMachineNames(startd);
    std::vector<std::string> want = {"node01", "node02", "node03"};
    EXPECT_EQ(sorted(power.machine_names), want);
    EXPECT_EQ(sorted(startd.machine_names), want);
    g->rel_ref("test");
}

TEST_F(Groups, RegistryInNameOrderWithGeneratedGroups) {
    QvMachineGroup* b = QvMachineGroup::add_machine_group("beta");
    QvMachineGroup* p = QvMachineGroup::add_machine_group("+gen");
    QvMachineGroup* a = QvMachineGroup::add_machine_group("alpha");
    // Asking for a name that is already registered makes no second group but hands out one more
    // reference, which the next line gives back.
    EXPECT_EQ(QvMachineGroup::add_machine_group("alpha"), a) << "the registered group of that name";
    a->rel_ref("test");
    // Nothing but the name sets the two groups apart here: the one that starts with a plus sign
    // counts as generated.
    EXPECT_TRUE(p->is_generated_machine_group());
    EXPECT_FALSE(a->is_generated_machine_group());
    std::vector<QvMachineGroup*> all;
    QvMachineGroup::getMachineGroups(all);
    // The groups were added as beta, +gen, alpha but come out sorted by character code, in which
    // the plus sign stands before the letters.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(std::string(all[0]->get_name().c_str()), "+gen");
    EXPECT_EQ(std::string(all[1]->get_name().c_str()), "alpha");
    EXPECT_EQ(std::string(all[2]->get_name().c_str()), "beta");
    // The list carries a reference on each group in it, separate from those taken when the groups
    // were added, so both sets are released.
    for (QvMachineGroup* g : all) g->rel_ref("test");
    EXPECT_EQ(QvMachineGroup::find_machine_group("gamma"), nullptr);
    a->rel_ref("test");
    b->rel_ref("test");
    p->rel_ref("test");
}

TEST_F(Groups, MachinesAreFiledUnderSimilarInstances) {
    QvMachineGroup* g = QvMachineGroup::add_machine_group("mg1");
    QvMachine* a = machine("node01");
    QvMachine* b = machine("node02");
    QvMachine* c = machine("node03");
    for (QvMachine* m : {a, b, c}) {
        m->set_cpus(8);
        m->set_architecture("x86_64");
        g->add_machine(m);
    }
    // Changed after the machine joined the group but before it is attached, which shows that the
    // values at the time of attaching decide.
    c->set_cpus(16);
    // The first machine opens mg1.1 with 8 processors, the second matches it and joins, and the
    // third has 16 and opens mg1.2. The number in the name follows the order in which instances
    // are made.
    for (QvMachine* m : {a, b, c}) EXPECT_EQ(m->attach_machine_group_instance(), 1);
    EXPECT_EQ(g->instanceCount(), 2);
    // Each of these calls hands out a reference. At the end ia, ib and now are three references on
    // one instance, so it is released three times.
    QvMachineGroupInstance* ia = a->get_machine_group_instance();
    QvMachineGroupInstance* ib = b->get_machine_group_instance();
    QvMachineGroupInstance* ic = c->get_machine_group_instance();
    EXPECT_EQ(ia, ib);
    EXPECT_NE(ia, ic);
    EXPECT_EQ(ia->size(), 2);
    EXPECT_EQ(std::string(ia->get_name().c_str()), "mg1.1");
    EXPECT_EQ(std::string(ic->get_name().c_str()), "mg1.2");
    // The last member leaving an instance deletes it.
    c->set_cpus(8);
    // Attaching again moves the machine: with 8 processors it fits mg1.1, which then has three
    // members.
    c->attach_machine_group_instance();
    EXPECT_EQ(g->instanceCount(), 1);
    QvMachineGroupInstance* now = c->get_machine_group_instance();
    EXPECT_EQ(now, ia);
    EXPECT_EQ(ia->size(), 3);
    ia->rel_ref("test");
    ib->rel_ref("test");
    ic->rel_ref("test");
    now->rel_ref("test");
    g->rel_ref("test");
}

TEST_F(Groups, FullInstanceMarksEveryBitButSwapSpace) {
    QvMachineGroupInstance mgi;
    mgi.setChangeBits();
    EXPECT_FALSE(mgi.getChangeBits().isChanged(QV_VarMachineGroupInstanceSwapSpace));
    EXPECT_TRUE(mgi.getChangeBits().isChanged(QV_VarMachineGroupInstanceCpus));
    // One bit short of the full size, together with the swap space bit found clear above, proves
    // that every other bit is set.
    EXPECT_EQ(mgi.getChangeBits().bitvector().count(), mgi.getChangeBits().size() - 1);
}

TEST_F(Groups, AssignMachineGroupMovesTheMachine) {
    QvMachineGroup* g1 = QvMachineGroup::add_machine_group("mg1");
    QvMachineGroup* g2 = QvMachineGroup::add_machine_group("mg2");
    QvMachine* m = machine("node01");
    m->set_machine_group_name("mg1");
    EXPECT_EQ(m->assign_machine_group(), 1);
    EXPECT_EQ(g1->memberCount(), 1);
    // Setting the name is a request; the machine changes groups in the assign call, which also
    // takes it out of the old one.
    m->set_machine_group_name("mg2");
    EXPECT_EQ(m->assign_machine_group(), 1);
    EXPECT_EQ(g1->memberCount(), 0);
    EXPECT_EQ(g2->memberCount(), 1);
    hxrtest::LogCapture log(D_ALWAYS);
    m->set_machine_group_name("nowhere");
    // An unknown name makes the call return 0 and write one line. The machine stays in mg2,
    // although its name field now says otherwise.
    EXPECT_EQ(m->assign_machine_group(), 0);
    EXPECT_EQ(log.grep("names the machine group \"nowhere\", which is not defined").size(), 1u);
    EXPECT_EQ(g2->memberCount(), 1);
    g1->rel_ref("test");
    g2->rel_ref("test");
}

// What a group's stanza says travels with the group to a client, and a
// value that arrives different marks its change bit; an update to the
// central manager (228) carries none of it.
TEST_F(Groups, StanzaValuesTravelWithTheGroup) {
    QvMachineGroup g(string("mg1"));
    SimpleVector<string> classes(0, 5), listed(0, 5);
    classes.insert(string("batch"));
    classes.insert(string("large"));
    listed.insert(string("node02"));
    g.set_classes(classes);
    g.set_max_starters(5);
    g.set_max_dstg_starters(2);
    g.set_prestarted_starters(3);
    g.set_machine_mode(string("batch"));
    g.set_reservation_permitted(1);
    g.set_island(string("island7"));
    g.set_explicit_machines(listed);
    g.set_machine_speed(2.5);
    // Runs the same group through a plain record, word 0, and through an update whose low byte
    // 0xE4 is 228.
    for (unsigned route : {0u, 0xC30000E4u}) {
        hxrtest::Wire w(route);
        {
            // The group's member lock is held shared while the group is written, and is let go at
            // the end of the block before the reading starts.
            READ_LOCK_HOLD(hold, g.memberMachinesLock, g.lockName());
            ASSERT_TRUE(w.out.route(static_cast<Element&>(g)));
        }
        // A new group for each pass, so that values from the plain record can't be taken for
        // values in the update.
        QvMachineGroup copy;
        ASSERT_TRUE(w.reader().route(static_cast<Element&>(copy)));
        if (route) {
            // These are the values a new group starts with, where the sender has 5 starters and
            // two classes.
            EXPECT_EQ(0, copy.get_max_starters());
            EXPECT_EQ(0, copy.get_classes().size());
            continue;
        }
        ASSERT_EQ(2, copy.get_classes().size());
        EXPECT_STREQ("large", copy.get_classes()[1].c_str());
        EXPECT_EQ(5, copy.get_max_starters());
        EXPECT_EQ(2, copy.get_max_dstg_starters());
        EXPECT_EQ(3, copy.get_prestarted_starters());
        EXPECT_STREQ("batch", copy.get_machine_mode().c_str());
        EXPECT_EQ(1, copy.get_reservation_permitted());
        EXPECT_STREQ("island7", copy.get_island().c_str());
        ASSERT_EQ(1, copy.get_explicit_machines().size());
        EXPECT_STREQ("node02", copy.get_explicit_machines()[0].c_str());
        // 2.5 has an exact binary form, so comparing for equality is sound here.
        EXPECT_EQ(2.5, copy.get_machine_speed());
        for (int id : {QV_VarMachineGroupClasses, QV_VarMachineGroupMaxStarters, QV_VarMachineGroupIsland,
                       QV_VarMachineGroupExplicitMachines, QV_VarMachineGroupMachineSpeed})
            EXPECT_TRUE(copy.getChangeBits().isChanged(id)) << id;
    }
}

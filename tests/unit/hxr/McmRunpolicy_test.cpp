// A machine's MCMs, available processors, reported run policy and switch
// adapter ports on the wire; the texts the listings show of them.
#include <gtest/gtest.h>

#include <string>

#include "HxrTestSupport.h"
#include "QvAttrRoute.h"
#include "QvMachine.h"
#include "QvMcm.h"
#include "QvResource.h"
#include "QvRunpolicy.h"
#include "QvSwitchAdapter.h"

namespace {

// Turns the project's string into a std::string, which the gtest macros can compare and print.
std::string S(const string& s) { return s.c_str(); }

const unsigned TO_CM_UPDATE = 0xC30000E4u;  // resource manager -> central manager, 228

// Inserts the values in the order given and drops no duplicates; the range test relies on that for
// {6, 0, 2, 1, 2}.
SimpleVector<int> ints(std::initializer_list<int> v) {
    SimpleVector<int> out(0, 5);
    for (int x : v) out.insert(x);
    return out;
}

// The used processors are a subset of the machine's: both lists are set here, and the free ones
// shown in the text are worked out from them.
QvMcm* mcm(int id, std::initializer_list<int> cpus, std::initializer_list<int> used) {
    QvMcm* m = new QvMcm;
    m->setId(id);
    m->setCpus(ints(cpus));
    m->setUsedCpus(ints(used));
    return m;
}

// Builds the machine that the wire tests share, and its numbers agree with one another. MCM 0 has
// processors 0 to 3 with 2 in use, which leaves 0, 1 and 3; MCM 1 has 4 and 5 free; together they
// make the available list 0, 1, 3, 4, 5. Change one of them and the expected texts below change
// too.
void fill(QvMachine& m) {
    m.getMcmManager()->add(mcm(0, {0, 1, 2, 3}, {2}));
    m.getMcmManager()->add(mcm(1, {4, 5}, {}));
    m.set_avail_cpus(ints({0, 1, 3, 4, 5}));
    QvRunpolicy* p = new QvRunpolicy;
    p->setExpressions("(LoadAvg < 1)", "F", "T", "F", "");
    p->set_machine_mode("batch");
    // Three different numbers, so that limits swapped on the wire would show: 4 comes back as the
    // task limit, 2 as the dstg task limit and 1 as the prestarted starters.
    p->set_limits(4, 2, 1);
    QvRunclass* c = new QvRunclass("small", 2);
    c->add_running_step("h.1.0");
    p->addRunclass(c);
    m.setReportedRunpolicy(p);
    QvSwitchAdapter* s = new QvSwitchAdapter("ib0");
    s->setNetworkId(7);
    s->setPortStates(ints({0, 1}));
    m.addAdapter(s);
}

// Walks the MCMs with a cursor and lets to_string append to one text, so comparing two machines'
// texts also compares the number and order of their MCMs.
std::string mcmText(QvMachine& m) {
    string t;
    McmManager::cursor_t cur;
    for (QvMcm* x = m.getMcmManager()->getFirstMCM(cur); x; x = m.getMcmManager()->getNextMCM(cur)) x->to_string(t, 1);
    return S(t);
}

// Sends three records in turn: a whole one into an empty machine, the same one again, and then an
// update written by the receiver. The steps build on each other, since the last one needs the
// change bits left clear by the second.
TEST(McmRunpolicy, ReportedValuesRoundTripAndMarkTheirBits) {
    QvMachine src("node01");
    fill(src);
    hxrtest::Wire w;
    ASSERT_TRUE(w.out.route(static_cast<Element&>(src)));
    QvMachine dst("node01");
    ASSERT_TRUE(w.reader().route(static_cast<Element&>(dst)));

    EXPECT_EQ(mcmText(src), mcmText(dst));
    // The available part is the MCM's processors less the used ones: 0 to 3 without 2 gives
    // [0-1,3], and the number in parentheses is their count, 3.
    EXPECT_EQ(
        "MCM0:\n    Available Cpus: [0-1,3](3)\n    Used Cpus:      [2](1)\n    Adapters:\n"
        "MCM1:\n    Available Cpus: [4-5](2)\n    Used Cpus:      [](0)\n    Adapters:\n",
        mcmText(dst));
    string cpus;
    EXPECT_EQ("[0-1,3-5]", S(dst.getCpuManager()->toString(cpus)));
    QvRunpolicy* p = dst.getCurrentRunpolicy();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ("(LoadAvg < 1)", S(p->start()));
    EXPECT_EQ("", S(p->kill()));
    EXPECT_EQ("batch", S(p->get_machine_mode()));
    EXPECT_EQ(4, p->get_max_tasks_per_machine());
    EXPECT_EQ(2, p->get_dstg_max_tasks_per_machine());
    EXPECT_EQ(1, p->get_prestarted_starters());
    QvRunpolicy::cursor_t pc;
    QvRunclass* c = p->getFirstQvRunclass(pc);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ("small", S(c->get_name()));
    EXPECT_EQ(2, c->get_max_jobs_per_class());
    ASSERT_EQ(1, c->get_running_steps().size());
    EXPECT_EQ(nullptr, p->getNextQvRunclass(pc));
    QvSwitchAdapter* ib = dynamic_cast<QvSwitchAdapter*>(dst.findAdapter("ib0"));
    ASSERT_NE(nullptr, ib);
    EXPECT_EQ(2, ib->portCount());
    EXPECT_EQ(0, ib->portConnectionState(0));
    EXPECT_EQ(1, ib->portConnectionState(1));
    // Port 2 is one past the last of the two ports and reads as 0. Port 0 really has state 0, so a
    // caller can't tell the two cases apart by this value and has to check portCount first.
    EXPECT_EQ(0, ib->portConnectionState(2));
    for (int id : {QV_VarMachineMcmList, QV_VarMachineAvailCpus, QV_VarMachineRunpolicy})
        EXPECT_TRUE(dst.isChanged((QV_Specification)id)) << id;

    // The same values again change nothing; an update then carries none of them.
    dst.resetAllChangeBits();
    // The bits were cleared just before, so a bit found set after this decode could come only from
    // a value taken as different.
    hxrtest::Wire again;
    ASSERT_TRUE(again.out.route(static_cast<Element&>(src)));
    ASSERT_TRUE(again.reader().route(static_cast<Element&>(dst)));
    for (int id : {QV_VarMachineMcmList, QV_VarMachineAvailCpus, QV_VarMachineRunpolicy})
        EXPECT_FALSE(dst.isChanged((QV_Specification)id)) << id;
    // With its bits clear, dst leaves these values out of an update, and the new machine on the
    // other side keeps an empty MCM list and no run policy.
    hxrtest::Wire update(TO_CM_UPDATE);
    ASSERT_TRUE(update.out.route(static_cast<Element&>(dst)));
    QvMachine cm("node01");
    ASSERT_TRUE(update.reader().route(static_cast<Element&>(cm)));
    EXPECT_EQ(0, cm.getMcmManager()->size());
    EXPECT_EQ(nullptr, cm.getCurrentRunpolicy());
}

TEST(McmRunpolicy, AnEmptiedMcmListTravelsInAnUpdate) {
    QvMachine src("node01");
    fill(src);
    QvMachine dst("node01");
    {
        // After this first transfer dst holds two MCMs, so the 0 at the end proves that the empty
        // list replaced them and is not just the starting state.
        hxrtest::Wire w;
        ASSERT_TRUE(w.out.route(static_cast<Element&>(src)));
        ASSERT_TRUE(w.reader().route(static_cast<Element&>(dst)));
    }
    src.resetAllChangeBits();
    src.getMcmManager()->clear();
    // The mark must follow the reset, which would wipe it. It puts the empty list into the update;
    // a list left out would look to the receiver like no change.
    src.setChangeBit(QV_VarMachineMcmList);
    hxrtest::Wire w(TO_CM_UPDATE);
    ASSERT_TRUE(w.out.route(static_cast<Element&>(src)));
    ASSERT_TRUE(w.reader().route(static_cast<Element&>(dst)));
    EXPECT_EQ(0, dst.getMcmManager()->size());
}

TEST(McmRunpolicy, AWrongObjectInTheMcmListFailsAndKeepsTheList) {
    QvMachine dst("node01");
    fill(dst);
    hxrtest::Wire w;
    // An MCM list holding a resource object.
    ASSERT_TRUE(qv_attr::putObjectArrayHeader(w.out, QV_VarMachineMcmList, 1));
    // The header announces one MCM, but the element that follows is a resource.
    QvResource r("ConsumableCpus", 4);
    ASSERT_TRUE(r.route(w.out));
    bool changed = false;
    QvStream& in = w.reader();
    int id = 0;
    // The attribute id is read off the stream first, because decode takes it as an argument and
    // goes on from the data behind it.
    ASSERT_TRUE(in.route(id));
    EXPECT_FALSE(dst.getMcmManager()->decode(in, id, changed));
    EXPECT_EQ(2, dst.getMcmManager()->size());

    // A run policy whose class list holds an MCM: the policy held stays.
    QvRunpolicy* held = dst.getCurrentRunpolicy();
    hxrtest::Wire bad;
    // Writes the policy's record by hand: type, one number, the class list with its stray element,
    // then the end mark. The limit 9 differs from the 4 that is held, so a policy changed halfway
    // before the failure would be noticed.
    int type = QV_RunpolicyType;
    ASSERT_TRUE(bad.out.route(type));
    ASSERT_TRUE(qv_attr::putInt(bad.out, QV_VarRunpolicyMaxTasks, 9));
    ASSERT_TRUE(qv_attr::putObjectArrayHeader(bad.out, QV_VarRunpolicyClasses, 1));
    QvMcm stray;
    ASSERT_TRUE(stray.route(bad.out));
    int end = QV_EndOfContext;
    ASSERT_TRUE(bad.out.route(end));
    EXPECT_FALSE(dst.decode(QV_VarMachineRunpolicy, bad.reader()));
    EXPECT_EQ(held, dst.getCurrentRunpolicy());
    EXPECT_EQ(4, held->get_max_tasks_per_machine());
}

TEST(McmRunpolicy, ProcessorRangesAndResourceMarks) {
    const struct {
        std::initializer_list<int> cpus;
        const char* text;
    } ranges[] = {{{}, ""}, {{3}, "3"}, {{0, 1, 2, 3}, "0-3"}, {{6, 0, 2, 1, 2}, "0-2,6"}, {{1, 3, 5}, "1,3,5"}};
    // In {6, 0, 2, 1, 2} the input is out of order and holds 2 twice; it prints as 0-2,6, so order
    // and duplicates don't matter. Numbers with gaps, as in {1, 3, 5}, stay single.
    for (const auto& r : ranges) EXPECT_EQ(r.text, S(cpuRangeText(ints(r.cpus))));

    const struct {
        int flags;
        const char* text;
        int bits;
    } marks[] = {{0, "Licenses(2,4)", 0},
                 {QVRES_FLAG_RESOURCES_FROM_STARTD, "Licenses+(2,4)", 2},
                 {QVRES_FLAG_AUTOMATIC, "Licenses<(2,4)", 4},
                 {QVRES_FLAG_RESOURCES_FROM_STARTD | QVRES_FLAG_AUTOMATIC, "Licenses+<(2,4)", 6},
                 {QVRES_FLAG_GET_RESOURCES_FROM_STARTD, "Licenses(2,4)", 0}};
    for (const auto& m : marks) {
        // A new resource for each row keeps flags from the row before out of the result. The text
        // shows the value first and the initial amount second, here (2,4). display returns the
        // bits of the marks it wrote: 2 for +, 4 for <, 6 for both, and 0 for the flag that has no
        // mark.
        QvResource r("Licenses", 4);
        r.setValue(2);
        r.setFlag(m.flags);
        string t;
        EXPECT_EQ(m.bits, r.display(t, nullptr, 0));
        EXPECT_EQ(m.text, S(t));
    }
}

}  // namespace

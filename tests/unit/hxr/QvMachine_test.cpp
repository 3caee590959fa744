/*
 * Checks a machine object on its own: reference counting and its trace, the heartbeat lines,
 * resource lookup, re-initialising from the default stanza, the config generation, and how the
 * schedd figures travel and merge. Two things outlive a test, the default_machine pointer and the
 * generation number, so tests set them before relying on them or put them back. One table of ids,
 * setters and getters drives the tests of the figures, and the values given to them follow its
 * order.
 */
#include <gtest/gtest.h>

#include <string>

#include "HxrTestSupport.h"
#include "QvConfigGeneration.h"
#include "QvMachine.h"
#include "QvResource.h"

namespace {

// Counts its deletions, so a test can see the last release delete it.
class CountedMachine : public QvMachine {
public:
    // The counter belongs to the caller and must outlive the machine, because the destructor
    // writes to it.
    explicit CountedMachine(const char* name, int* deleted) : QvMachine(string(name)), deleted_(deleted) {}
    ~CountedMachine() override { ++*deleted_; }
    int* deleted_;
};

}  // namespace

TEST(QvMachineRefs, TracedWithLabelsAndReleaseToZeroDeletes) {
    // The trace needs both D_REFCOUNT and the extra bit 0x10000; the next test leaves the bit out
    // and gets no lines.
    hxrtest::LogCapture log(D_ALWAYS | D_REFCOUNT | 0x10000ULL);
    int deleted = 0;
    CountedMachine* m = new CountedMachine("node07", &deleted);
    // A new machine starts at a count of zero, so the first reference returns 1. The creator holds
    // none on its own account.
    EXPECT_EQ(m->get_ref("first holder"), 1);
    EXPECT_EQ(m->get_ref(nullptr), 2);
    EXPECT_EQ(m->rel_ref("first holder"), 1);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(m->rel_ref("last holder"), 0);
    EXPECT_EQ(deleted, 1);

    std::vector<std::string> refs = log.grep("REF(MACHINE)");
    // Two gets and two releases give four lines, in the order of the calls. The label is text for
    // the trace, and a null one is printed as NULL.
    ASSERT_EQ(refs.size(), 4u);
    EXPECT_NE(refs[0].find("+REF(MACHINE): node07: count incremented to 1, label first holder.\n"), std::string::npos);
    EXPECT_NE(refs[1].find("+REF(MACHINE): node07: count incremented to 2, label NULL.\n"), std::string::npos);
    EXPECT_NE(refs[2].find("-REF(MACHINE): node07: count decremented to 1, label first holder.\n"), std::string::npos);
    // The last release deletes the machine and still names it.
    EXPECT_NE(refs[3].find("-REF(MACHINE): node07: count decremented to 0, label last holder.\n"), std::string::npos);
}

TEST(QvMachineRefs, NoTraceWithoutBothFlags) {
    hxrtest::LogCapture log(D_ALWAYS | D_REFCOUNT);
    QvMachine* m = new QvMachine("node08");
    m->get_ref("x");
    // This release takes the count to zero and deletes the machine, so m must not be used after
    // it.
    m->rel_ref("x");
    EXPECT_TRUE(log.grep("REF(MACHINE)").empty());
}

TEST(QvMachineHeartbeat, StatusLinesUnderRoutineTrace) {
    QvMachine m("node09");
    {
        // With this narrow mask the status is stored as usual and nothing is written.
        hxrtest::LogCapture log(D_ALWAYS);
        m.setMachineHeartbeatStatusValue(HB_UP);
        EXPECT_EQ(m.machineHeartbeatStatusValue(), HB_UP);
        EXPECT_TRUE(log.lines().empty());
    }
    hxrtest::LogCapture log(D_ALWAYS | D_FULLDEBUG | D_ADAPTER);
    // The setter writes the first line and the getter below writes the second, so another read
    // before the size check would break the count. The number 2 in both lines is HB_DOWN, and the
    // double space before it in the first is part of the text.
    m.setMachineHeartbeatStatusValue(HB_DOWN);
    EXPECT_EQ(m.machineHeartbeatStatusValue(), HB_DOWN);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find(": node09 heartbeat state is set to  2\n"), std::string::npos);
    EXPECT_NE(log.lines()[1].find("HB: "), std::string::npos);
    EXPECT_NE(log.lines()[1].find(": node09 heartbeat state is 2\n"), std::string::npos);
    // Unlike an adapter's, a machine's heartbeat status leaves no change bit.
    EXPECT_FALSE(m.isChanged());
}

TEST(QvMachineResources, LookupByNameAndIndex) {
    QvMachine m("node10");
    EXPECT_EQ(m.getResource("ConsumableCpus", 0), nullptr);
    m.getResourceList().add(new QvResource("ConsumableCpus", 8));
    m.getResourceList().add(new QvResource("ConsumableMemory", 1024));
    // The name is matched without regard to case.
    QvResource* r = m.getResource("consumablecpus", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->initial(), 8);
    // Null although the list holds two resources, so the index is not a position in the whole
    // list: the entry at position 1 has another name.
    EXPECT_EQ(m.getResource("ConsumableCpus", 1), nullptr);
    // Sets the flag and replaces the value in one step. 16 is accepted although the resource was
    // made with 8, so the initial amount is no upper limit.
    r->gotResourcesFromStartd(16);
    EXPECT_TRUE(r->hasFlag(QVRES_FLAG_RESOURCES_FROM_STARTD));
    EXPECT_EQ(r->value(), 16);
}

TEST(QvMachineStanza, ReInitNeedsTheDefaultStanza) {
    QvMachine m("node11");
    // The pointer is static. If it were already set, the next check would say nothing about a
    // missing default.
    ASSERT_EQ(QvMachine::default_machine, nullptr);
    EXPECT_EQ(m.reInit(), 0);

    QvMachine def("default");
    def.set_machine_group_name("mg1");
    def.set_custom_metric(7);
    QvMachine::default_machine = &def;
    EXPECT_EQ(m.reInit(), 1);
    // Put back to null while def still exists, because the pointer would otherwise outlive the
    // local object. The checks before it are of the kind that carry on after a failure, so this
    // line is reached.
    QvMachine::default_machine = nullptr;
    // The machine keeps its own name and takes the group name and the metric from the default.
    EXPECT_EQ(std::string(m.getName().c_str()), "node11");
    EXPECT_EQ(std::string(m.get_machine_group_name().c_str()), "mg1");
    EXPECT_EQ(m.get_custom_metric(), 7);
}

TEST(QvMachineStanza, IsCurrentFollowsTheGeneration) {
    QvConfigGeneration::set(4);
    QvMachine m("node12");
    EXPECT_FALSE(m.isCurrent()) << "an object the loader never stamped is not current";
    m.stampCurrent();
    EXPECT_TRUE(m.isCurrent());
    // Moving the generation on makes the machine out of date without touching it, since it
    // compares its own stamp with the current number.
    QvConfigGeneration::advance();
    EXPECT_FALSE(m.isCurrent());
    m.setGeneration(QvConfigGeneration::current());
    EXPECT_TRUE(m.isCurrent());
}

namespace {

// Each schedd figure with its id, setter and getter.
struct Figure {
    int id;
    // Pointers to members, called as (m.*f.set)(value), let one loop handle every row.
    void (QvMachine::*set)(int);
    int (QvMachine::*get)() const;
};

// The order of the rows matters: fillFigures numbers them from 11, so the total gets 11, idle 12,
// pending 13 and submit-only 21. The last test has the 13 written out, so a row put in ahead of
// pending would break it.
const Figure kFigures[] = {
    {QV_VarScheddTotalJobs, &QvMachine::set_schedd_total_jobs, &QvMachine::get_schedd_total_jobs},
    {QV_VarScheddIdle, &QvMachine::set_schedd_idle, &QvMachine::get_schedd_idle},
    {QV_VarScheddPending, &QvMachine::set_schedd_pending, &QvMachine::get_schedd_pending},
    {QV_VarScheddStarting, &QvMachine::set_schedd_starting, &QvMachine::get_schedd_starting},
    {QV_VarScheddRunning, &QvMachine::set_schedd_running, &QvMachine::get_schedd_running},
    {QV_VarScheddUnexpanded, &QvMachine::set_schedd_unexpanded, &QvMachine::get_schedd_unexpanded},
    {QV_VarScheddHeld, &QvMachine::set_schedd_held, &QvMachine::get_schedd_held},
    {QV_VarScheddRemoved, &QvMachine::set_schedd_removed, &QvMachine::get_schedd_removed},
    {QV_VarScheddRemovePending, &QvMachine::set_schedd_remove_pending, &QvMachine::get_schedd_remove_pending},
    {QV_VarScheddCompleted, &QvMachine::set_schedd_completed, &QvMachine::get_schedd_completed},
    {QV_VarScheddSubmitOnly, &QvMachine::set_submit_only, &QvMachine::get_submit_only},
};

// A report of figures 11, 12, ... in table order, with a startd's values besides.
void fillFigures(QvMachine& m) {
    // Different values, none of them zero, so a figure that is swapped or left at its default
    // stands out.
    int v = 11;
    for (const Figure& f : kFigures) (m.*f.set)(v++);
    m.set_architecture("ppc64");
    m.set_startd_state("Busy");
}

}  // namespace

TEST(QvMachineScheddFigures, TravelToClientsButNotFromAStartd) {
    QvMachine src("node01");
    fillFigures(src);
    {
        hxrtest::Wire w;  // no route word: a reply or a record of its own
        ASSERT_TRUE(w.out.route(static_cast<Element&>(src)));
        QvMachine dst;
        ASSERT_TRUE(w.reader().route(static_cast<Element&>(dst)));
        for (const Figure& f : kFigures) {
            EXPECT_EQ((src.*f.get)(), (dst.*f.get)()) << f.id;
            EXPECT_TRUE(dst.isChanged((QV_Specification)f.id)) << f.id;
        }
    }
    {
        // The low byte 0x14 is the 20 named beside it. The architecture does arrive, which proves
        // that the figures were left out of a record that was otherwise read.
        hxrtest::Wire w(0x4C000014u);  // a startd's report (20) carries none of them
        ASSERT_TRUE(w.out.route(static_cast<Element&>(src)));
        QvMachine dst;
        ASSERT_TRUE(w.reader().route(static_cast<Element&>(dst)));
        EXPECT_EQ("ppc64", std::string(dst.get_architecture().c_str()));
        for (const Figure& f : kFigures) EXPECT_EQ(0, (dst.*f.get)()) << f.id;
    }
}

TEST(QvMachineScheddFigures, TakeAttributesTakesOnlyTheNamedOnes) {
    QvMachine report("node01");
    fillFigures(report);
    QvMachine held("node01");
    held.set_architecture("x86_64");
    held.set_startd_state("Idle");
    held.set_schedd_pending(13);  // the same as the report's: no change
    // Has to come after the setters above, so that the bits seen later are those set by
    // takeAttributes.
    held.resetAllChangeBits();
    // Every figure but the total, and an id that is no plain attribute.
    std::vector<int> ids = {QV_VarAdapterList};
    for (const Figure& f : kFigures)
        if (f.id != QV_VarScheddTotalJobs) ids.push_back(f.id);
    held.takeAttributes(report, ids.data(), (int)ids.size());
    for (const Figure& f : kFigures) {
        const bool taken = f.id != QV_VarScheddTotalJobs;
        EXPECT_EQ(taken ? (report.*f.get)() : 0, (held.*f.get)()) << f.id;
        // A bit is set for a figure that was both taken and different: idle goes from 0 to 12 and
        // is marked, pending is 13 on both sides and is not, and the total stays at 0 unmarked.
        EXPECT_EQ(taken && f.id != QV_VarScheddPending, held.isChanged((QV_Specification)f.id) != 0) << f.id;
    }
    // What the report says of the startd is not taken.
    EXPECT_EQ("x86_64", std::string(held.get_architecture().c_str()));
    EXPECT_EQ("Idle", std::string(held.get_startd_state().c_str()));
    EXPECT_FALSE(held.isChanged(QV_VarArchitecture));
}

/*
 * Exercises a resizable bit set, the mapping from attribute ids to bits in it, and the machine
 * setters that mark those bits. A setter stores its value and, for most attributes here, sets the
 * attribute's bit when the value differs from the stored one. The tests read the bits back through
 * isChanged or the underlying vector. Marks stay until they are reset, so a test that checks a
 * second call clears them in between; the stored values survive that reset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "BitVector.h"
#include "ChangeBits.h"
#include "QvMachine.h"
#include "QvSpecification.h"
#include "ValueElement.h"

TEST(BitVector, SetResetAndBounds) {
    BitVector v(40);
    EXPECT_EQ(v.size(), 40);
    EXPECT_FALSE(v.any());
    v.set(0);
    v.set(39);
    v.set(40);   // outside: ignored
    v.set(-1);   // outside: ignored
    EXPECT_TRUE(v.test(0));
    EXPECT_TRUE(v.test(39));
    // Testing an index outside the vector answers false, just as setting one is ignored; valid
    // indexes here are 0 to 39.
    EXPECT_FALSE(v.test(40));
    EXPECT_EQ(v.count(), 2);
    v.reset(0);
    EXPECT_EQ(v.next(0), 39);
    v.setAll();
    EXPECT_EQ(v.count(), 40);
    // All 40 bits are set, so shrinking to 33 must also drop bits 33 to 39 from the count.
    v.resize(33);
    EXPECT_EQ(v.count(), 33);
    v.resetAll();
    EXPECT_FALSE(v.any());
}

// Small vectors keep their words in the object, large ones on the heap: a
// resize or a copy across that line keeps every bit below the smaller size
// and clears the rest.
TEST(BitVector, ResizeAndCopyKeepBitsAcrossSizes) {
    const struct {
        int from, to;
    } cases[] = {{0, 40}, {40, 0}, {31, 33}, {200, 256}, {256, 257}, {257, 256}, {200, 1000}, {1000, 200}, {1000, 2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        BitVector v(c.from);
        for (int i = 0; i < c.from; i += 3) v.set(i);
        // Taken before the resize, so it keeps the original size and pattern for the assignment
        // check further down.
        BitVector copy(v);
        v.resize(c.to);
        ASSERT_EQ(v.size(), c.to);
        int kept = std::min(c.from, c.to);
        for (int i = 0; i < c.to; ++i) ASSERT_EQ(v.test(i), i < kept && i % 3 == 0) << i;
        // Counts the multiples of three below kept, rounding up. For 31 -> 33, kept is 31 and the
        // bits 0, 3, ... 30 make (31 + 2) / 3 = 11.
        EXPECT_EQ(v.count(), (kept + 2) / 3);
        // Growing back shows no stale bits past the cut.
        v.resize(std::max(c.from, c.to));
        for (int i = kept; i < v.size(); ++i) ASSERT_FALSE(v.test(i)) << i;
        // Copies, in both directions between small and large, are equal and independent.
        BitVector other(c.to);
        // Every bit is set first so that anything the assignment fails to overwrite becomes
        // visible.
        other.setAll();
        other = copy;
        ASSERT_EQ(other.size(), c.from);
        for (int i = 0; i < c.from; ++i) ASSERT_EQ(other.test(i), i % 3 == 0) << i;
        // An empty vector has no bit 0 to reset, so the check for independence needs at least one
        // bit.
        if (c.from > 0) {
            other.reset(0);
            EXPECT_TRUE(copy.test(0));
        }
    }
}

TEST(ChangeBits, IndexRuleAndGuards) {
    // The origin and maximum ids bound the range. Bit 0 belongs to the first attribute after the
    // origin, and specification() is the way back from a bit to its id, as with 13 and QV_VarDisk.
    ChangeBits cb(QV_QvMachineORIGIN, QV_QvMachineMAX);
    EXPECT_EQ(cb.index(QV_VarAccountValidation), 0);
    EXPECT_EQ(cb.index(QV_VarArchitecture), 5);
    EXPECT_EQ(cb.index(QV_VarDisk), 13);
    EXPECT_EQ(cb.specification(13), QV_VarDisk);
    // The origin itself, ids below it and ids beyond the bits have no bit.
    EXPECT_EQ(cb.index(QV_QvMachineORIGIN), -1);
    EXPECT_EQ(cb.index(24000), -1);
    EXPECT_EQ(cb.index(QV_QvMachineMAX), -1);
    // Ids without a bit are dropped silently. If index -1 or one past the end were used as a
    // position, a mark could land on another attribute.
    cb.setChangeBit(QV_QvMachineORIGIN);
    cb.setChangeBit(QV_QvMachineMAX);
    cb.setChangeBit(30000);
    EXPECT_FALSE(cb.isChanged());
    cb.setChangeBit(QV_VarDisk);
    EXPECT_TRUE(cb.bitvector().test(13));
    EXPECT_TRUE(cb.isChanged(QV_VarDisk));
    cb.resetChangeBit(QV_VarDisk);
    EXPECT_FALSE(cb.isChanged());
}

TEST(ChangeBits, RegionRange) {
    ChangeBits cb(QV_QvRegionORIGIN, QV_QvRegionMAX);
    cb.setChangeBit(QV_VarRegionActiveRegionMgr);
    EXPECT_TRUE(cb.bitvector().test(1));
    // Bits are counted from the origin given to the constructor, so the region's ids start again
    // at 0 instead of continuing after the machine's.
    EXPECT_EQ(cb.index(QV_VarRegionRegionMgrList), 0);
}

namespace {

// One setter with two values for it. The first value must differ from what a new QvMachine holds
// and the second from the first, or the expected mark never appears. That is why
// master_node_exclusive goes from 1 to 0 and not the other way round.
struct SetterCase {
    const char* name;
    int id;
    // Sets the attribute to its first value, then to the second one.
    std::function<void(QvMachine&)> first;
    std::function<void(QvMachine&)> second;
};

// A setter that marks on change can be covered by adding a row here. Setters that follow other
// rules, such as those for the feature list and the step lists, have tests of their own below.
std::vector<SetterCase> setterCases() {
    return {
        {"architecture", QV_VarArchitecture, [](QvMachine& m) { m.set_architecture("x86_64"); },
         [](QvMachine& m) { m.set_architecture("ppc64"); }},
        {"custom_metric", QV_VarCustomMetric, [](QvMachine& m) { m.set_custom_metric(3); },
         [](QvMachine& m) { m.set_custom_metric(4); }},
        {"disk", QV_VarDisk, [](QvMachine& m) { m.set_disk(100); }, [](QvMachine& m) { m.set_disk(200); }},
        {"free_real_memory", QV_VarFreeRealMemory, [](QvMachine& m) { m.set_free_real_memory(10); },
         [](QvMachine& m) { m.set_free_real_memory(11); }},
        {"large_page_free", QV_VarLargePageFree, [](QvMachine& m) { m.set_large_page_free(1); },
         [](QvMachine& m) { m.set_large_page_free(2); }},
        {"load_average", QV_VarLoadAverage, [](QvMachine& m) { m.set_load_average(0.5); },
         [](QvMachine& m) { m.set_load_average(0.75); }},
        {"master_node_exclusive", QV_VarMasterNodeExclusive, [](QvMachine& m) { m.set_master_node_exclusive(1); },
         [](QvMachine& m) { m.set_master_node_exclusive(0); }},
        {"opsys", QV_VarOpSys, [](QvMachine& m) { m.set_opsys("Linux"); }, [](QvMachine& m) { m.set_opsys("AIX"); }},
        {"super_node", QV_VarSuperNode, [](QvMachine& m) { m.set_super_node(1); },
         [](QvMachine& m) { m.set_super_node(2); }},
        {"super_segment", QV_VarSuperSegment, [](QvMachine& m) { m.set_super_segment(1); },
         [](QvMachine& m) { m.set_super_segment(2); }},
        {"shuffle_exchange_segment", QV_VarShuffleExchangeSegment,
         [](QvMachine& m) { m.set_shuffle_exchange_segment(1); },
         [](QvMachine& m) { m.set_shuffle_exchange_segment(2); }},
        {"sector", QV_VarSector, [](QvMachine& m) { m.set_sector(1); }, [](QvMachine& m) { m.set_sector(2); }},
        {"pages_freed", QV_VarPagesFreed, [](QvMachine& m) { m.set_pages_freed(1); },
         [](QvMachine& m) { m.set_pages_freed(2); }},
        {"pages_paged_in", QV_VarPagesPagedIn, [](QvMachine& m) { m.set_pages_paged_in(1); },
         [](QvMachine& m) { m.set_pages_paged_in(2); }},
        {"pages_paged_out", QV_VarPagesPagedOut, [](QvMachine& m) { m.set_pages_paged_out(1); },
         [](QvMachine& m) { m.set_pages_paged_out(2); }},
        {"pages_scanned", QV_VarPagesScanned, [](QvMachine& m) { m.set_pages_scanned(1); },
         [](QvMachine& m) { m.set_pages_scanned(2); }},
        {"startd_configtime", QV_VarStartdConfigTime, [](QvMachine& m) { m.set_startd_configtime(100); },
         [](QvMachine& m) { m.set_startd_configtime(101); }},
        {"startd_microsec_time", QV_VarStartdMicroSecTime, [](QvMachine& m) { m.set_startd_microsec_time(5); },
         [](QvMachine& m) { m.set_startd_microsec_time(6); }},
        {"startd_enteredstate", QV_VarStartdEnteredCurrentState, [](QvMachine& m) { m.set_startd_enteredstate(7); },
         [](QvMachine& m) { m.set_startd_enteredstate(8); }},
        {"startd_running", QV_VarStartdRunning, [](QvMachine& m) { m.set_startd_running(1); },
         [](QvMachine& m) { m.set_startd_running(0); }},
        {"startd_state", QV_VarStartdState, [](QvMachine& m) { m.set_startd_state("Idle"); },
         [](QvMachine& m) { m.set_startd_state("Down"); }},
        {"keyboard_idle", QV_VarKeyboardIdle, [](QvMachine& m) { m.set_keyboard_idle(60); },
         [](QvMachine& m) { m.set_keyboard_idle(61); }},
        {"tmp", QV_VarMachineTmp, [](QvMachine& m) { m.set_tmp(1000); }, [](QvMachine& m) { m.set_tmp(999); }},
        {"hierarchical_level_delay", QV_VarMachineLevelDelay,
         [](QvMachine& m) { m.set_hierarchical_level_delay(1.5); },
         [](QvMachine& m) { m.set_hierarchical_level_delay(2.5); }},
    };
}

}  // namespace

// Each setter: a new value is stored and marks exactly its bit; setting the
// same value again marks nothing.
TEST(QvMachineSetters, MarkTheirBitOnChangeOnly) {
    for (const SetterCase& c : setterCases()) {
        SCOPED_TRACE(c.name);
        // A new machine for each case keeps marks from earlier rows out of the count, so a count
        // of 1 proves that no neighbouring bit was set.
        QvMachine m("node01");
        c.first(m);
        EXPECT_TRUE(m.isChanged((QV_Specification)c.id));
        EXPECT_EQ(m.getChangeBits().bitvector().count(), 1);
        // Clears the marks but not the value, so the repeated call meets an equal value and must
        // leave everything unmarked.
        m.resetAllChangeBits();
        c.first(m);
        EXPECT_FALSE(m.isChanged()) << "an equal value marks nothing";
        c.second(m);
        EXPECT_TRUE(m.isChanged((QV_Specification)c.id));
        EXPECT_EQ(m.getChangeBits().bitvector().count(), 1);
    }
}

TEST(QvMachineSetters, DiskStoresAndMarksBit13) {
    QvMachine m("node01");
    // A new machine already holds 0 for disk, so storing 0 is no change.
    m.set_disk(0);
    EXPECT_FALSE(m.isChanged());
    m.set_disk(4096);
    EXPECT_EQ(m.get_disk(), 4096);
    // The vector must be longer than 13 for bit 13 to exist, since testing beyond the end would
    // simply answer false.
    EXPECT_GT(m.getChangeBits().size(), 13);
    EXPECT_TRUE(m.getChangeBits().bitvector().test(13));
}

TEST(QvMachineSetters, NanLoadAverageCountsAsChange) {
    QvMachine m("node01");
    // NaN compares unequal to everything, itself included, so a setter that tests for inequality
    // marks the bit on each such call, even when NaN is already stored.
    m.set_load_average(NAN);
    EXPECT_TRUE(m.isChanged(QV_VarLoadAverage));
    m.resetAllChangeBits();
    // NaN again: the unordered comparison still counts as a change.
    m.set_load_average(NAN);
    EXPECT_TRUE(m.isChanged(QV_VarLoadAverage));
    m.resetAllChangeBits();
    m.set_load_average(1.0);
    EXPECT_TRUE(m.isChanged(QV_VarLoadAverage));
}

TEST(QvMachineSetters, HierarchicalDelayNotAboveZeroIsZero) {
    QvMachine a("a");
    a.set_hierarchical_level_delay(-2.5);
    EXPECT_EQ(a.get_hierarchical_level_delay(), 0.0);
    // The negative delay is stored as 0.0, which is what a new machine holds, so there is nothing
    // to mark.
    EXPECT_FALSE(a.isChanged());

    QvMachine b("b");
    b.set_hierarchical_level_delay(1.5);
    b.resetAllChangeBits();
    // The same input marks this time because the comparison is with the stored 1.5: -2.5 becomes
    // 0.0, and 0.0 differs from 1.5.
    b.set_hierarchical_level_delay(-2.5);
    EXPECT_EQ(b.get_hierarchical_level_delay(), 0.0);
    EXPECT_TRUE(b.isChanged(QV_VarMachineLevelDelay));
}

TEST(QvMachineSetters, FeatureListAlwaysMarks) {
    QvMachine m("node01");
    Vector<string> f;
    f.insert("fast");
    f.insert("gpu");
    ArrayElement list(f);
    m.set_feature_list(&list);
    ASSERT_EQ(m.get_feature_list().size(), 2);
    EXPECT_EQ(std::string(m.get_feature_list()[1].c_str()), "gpu");
    EXPECT_TRUE(m.isChanged(QV_VarFeatureList));
    m.resetAllChangeBits();
    // A null list is accepted and means an empty one, and emptying the list marks the attribute as
    // well.
    m.set_feature_list(nullptr);
    EXPECT_EQ(m.get_feature_list().size(), 0);
    EXPECT_TRUE(m.isChanged(QV_VarFeatureList));
}

TEST(QvMachineSetters, StepListsCarryNoChangeBit) {
    QvMachine m("node01");
    Vector<string> steps;
    steps.insert("node01.1.0");
    ArrayElement list(steps);
    m.set_step_list(&list);
    m.append_step("node01.2.0");
    m.append_step_list(&list);
    // One step from set_step_list, one from append_step and one from append_step_list make three.
    // The list does not remove duplicates: node01.1.0 is in it twice.
    EXPECT_EQ(m.get_step_list().size(), 3);
    EXPECT_FALSE(m.isChanged());
    // As with the feature list, null empties the step list.
    m.set_step_list(nullptr);
    EXPECT_EQ(m.get_step_list().size(), 0);
    EXPECT_EQ(m.get_reservation_list(), m.get_reservation_list());
}

TEST(QvMachineSetters, PowerStateKeepsPrevious) {
    QvMachine m("node01");
    m.set_power_state(PowerWorking);
    // Setting a new state moves the current one into the previous slot, so after PowerWorking and
    // then PowerAutoS3 the previous state is PowerWorking.
    m.set_power_state(PowerAutoS3);
    EXPECT_EQ(m.get_power_state(), PowerAutoS3);
    EXPECT_EQ(m.get_prev_power_state(), PowerWorking);
    EXPECT_TRUE(m.isChanged(QV_VarMachinePowerState));
}

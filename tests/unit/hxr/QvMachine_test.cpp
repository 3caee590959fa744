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
    explicit CountedMachine(const char* name, int* deleted) : QvMachine(string(name)), deleted_(deleted) {}
    ~CountedMachine() override { ++*deleted_; }
    int* deleted_;
};

}  // namespace

TEST(QvMachineRefs, TracedWithLabelsAndReleaseToZeroDeletes) {
    hxrtest::LogCapture log(D_ALWAYS | D_REFCOUNT | 0x10000ULL);
    int deleted = 0;
    CountedMachine* m = new CountedMachine("node07", &deleted);
    EXPECT_EQ(m->get_ref("first holder"), 1);
    EXPECT_EQ(m->get_ref(nullptr), 2);
    EXPECT_EQ(m->rel_ref("first holder"), 1);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(m->rel_ref("last holder"), 0);
    EXPECT_EQ(deleted, 1);

    std::vector<std::string> refs = log.grep("REF(MACHINE)");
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
    m->rel_ref("x");
    EXPECT_TRUE(log.grep("REF(MACHINE)").empty());
}

TEST(QvMachineHeartbeat, StatusLinesUnderRoutineTrace) {
    QvMachine m("node09");
    {
        hxrtest::LogCapture log(D_ALWAYS);
        m.setMachineHeartbeatStatusValue(HB_UP);
        EXPECT_EQ(m.machineHeartbeatStatusValue(), HB_UP);
        EXPECT_TRUE(log.lines().empty());
    }
    hxrtest::LogCapture log(D_ALWAYS | D_FULLDEBUG | D_ADAPTER);
    m.setMachineHeartbeatStatusValue(HB_DOWN);
    EXPECT_EQ(m.machineHeartbeatStatusValue(), HB_DOWN);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find(": node09 heartbeat state is set to  2\n"), std::string::npos);
    EXPECT_NE(log.lines()[1].find("HB: "), std::string::npos);
    EXPECT_NE(log.lines()[1].find(": node09 heartbeat state is 2\n"), std::string::npos);
    EXPECT_FALSE(m.isChanged());
}

TEST(QvMachineResources, LookupByNameAndIndex) {
    QvMachine m("node10");
    EXPECT_EQ(m.getResource("ConsumableCpus", 0), nullptr);
    m.getResourceList().add(new QvResource("ConsumableCpus", 8));
    m.getResourceList().add(new QvResource("ConsumableMemory", 1024));
    QvResource* r = m.getResource("consumablecpus", 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->initial(), 8);
    EXPECT_EQ(m.getResource("ConsumableCpus", 1), nullptr);
    r->gotResourcesFromStartd(16);
    EXPECT_TRUE(r->hasFlag(QVRES_FLAG_RESOURCES_FROM_STARTD));
    EXPECT_EQ(r->value(), 16);
}

TEST(QvMachineStanza, ReInitNeedsTheDefaultStanza) {
    QvMachine m("node11");
    ASSERT_EQ(QvMachine::default_machine, nullptr);
    EXPECT_EQ(m.reInit(), 0);

    QvMachine def("default");
    def.set_machine_group_name("mg1");
    def.set_custom_metric(7);
    QvMachine::default_machine = &def;
    EXPECT_EQ(m.reInit(), 1);
    QvMachine::default_machine = nullptr;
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
    QvConfigGeneration::advance();
    EXPECT_FALSE(m.isCurrent());
    m.setGeneration(QvConfigGeneration::current());
    EXPECT_TRUE(m.isCurrent());
}

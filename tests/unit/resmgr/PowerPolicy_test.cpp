// Power policy managers and their list, and the window arithmetic, on the
// test clock in a local time with clock changes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>

#include "Clock.h"
#include "PowerPolicy.h"
#include "RecurringSchedule.h"

namespace {

time_t lt(int y, int mo, int d, int h, int mi) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

class PowerPolicyTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        clock_.reset(new TestClock(lt(2026, 1, 10, 12, 0)));
        Clock::setPower(clock_.get());
    }
    void TearDown() override { Clock::setPower(nullptr); }
    std::unique_ptr<TestClock> clock_;
};

}  // namespace

TEST_F(PowerPolicyTest, EqualSchedulesShareAManager) {
    PowerPolicyManagerList list;
    const struct {
        const char *node, *policy;
        int rc;       // addNode's result
        int manager;  // index of the node's manager in the list
    } cases[] = {
        {"n1", "0,30 22 * * 1-5 60", 0, 0},
        {"n2", "30,0 22 * * 1,2,3,4,5 60", 0, 0},  // the same schedule written otherwise
        {"n1", "0 ,30 22 * * 1-5 60", 0, 1},       // does not parse: a manager of its own
        {"n3", "0,15 22 * * 1-5 60", 0, 2},        // equal only in the first values
        {"n4", "0,30 22 * * 1-5 61", 0, 3},        // another duration
        {"n2", "0,30 22 * * 1-5 60", 1, 0},        // already there
        {"n5", "0 ,30 22 * * 1-5 60", 0, 4},       // a text that does not parse matches nothing
        {"n6", "0,15 22 * * 1 60", 0, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rc, list.addNode(c.node, c.policy, false, POWER_BY_RECONFIG)) << c.node << " " << c.policy;
        ASSERT_LT(c.manager, list.count());
        EXPECT_EQ(1, list._power_policies[c.manager]->nodeInList(c.node)) << c.node << " " << c.policy;
    }
    ASSERT_EQ(6, list.count());
    PowerPolicyManager* shared = list._power_policies[0];
    EXPECT_EQ(2, shared->node_list.size());
    EXPECT_EQ(POWER_BY_RECONFIG, shared->power_flag);
    EXPECT_EQ(60, shared->power_management_duration);
    EXPECT_EQ(lt(2026, 1, 12, 22, 0), shared->power_recurring.first_occurrence);  // Monday
    EXPECT_EQ(nullptr, list._power_policies[1]->power_mgmt_crontab_time);
    EXPECT_EQ(nullptr, list.getMatchedPolicyManager("30 22 * * 1-5 60"));
    EXPECT_EQ(shared, list.getMatchedPolicyManager(" 0,30  22 * * 1-5 60"));
    EXPECT_EQ(nullptr, list.getMatchedPolicyManager("0 ,30 22 * * 1-5 60"));

    // findMachinePMO: the first manager holding the name.
    EXPECT_EQ(shared, list.findMachinePMO("n1"));
    EXPECT_EQ(list._power_policies[2], list.findMachinePMO("n3"));
    EXPECT_EQ(nullptr, list.findMachinePMO("n9"));

    // Under the table lock held by the caller.
    list.writeLock();
    EXPECT_EQ(0, list.addNode("n7", "0 3 * * * 30", true, 0));
    EXPECT_EQ(7, list.countLocked());
    list.printPolicyManagerListLocked();
    list.unLock();
    EXPECT_EQ(7, list.count());
    list.clearPowerPolicyManagerList();
    EXPECT_EQ(0, list.count());
}

TEST_F(PowerPolicyTest, WindowHoldingATime) {
    const struct {
        const char* policy;
        time_t t, start;
    } cases[] = {
        {"0 22 * * * 60", lt(2026, 1, 10, 22, 30), lt(2026, 1, 10, 22, 0)},
        {"0 22 * * * 60", lt(2026, 1, 10, 23, 0), lt(2026, 1, 10, 22, 0)},  // the end still counts
        {"0 22 * * * 60", lt(2026, 1, 10, 23, 1), 0},
        {"0 22 * * * 60", lt(2026, 1, 10, 21, 59), 0},
        {"0 22 * * * 60", lt(2026, 1, 10, 22, 0), lt(2026, 1, 10, 22, 0)},
        {"30 23 * * * 60", lt(2026, 2, 1, 0, 15), lt(2026, 1, 31, 23, 30)},  // over midnight and a month end
        {"0 0 29 2 * 1440", lt(2028, 2, 29, 12, 0), lt(2028, 2, 29, 0, 0)},
        {"0 0 29 2 * 1440", lt(2028, 3, 1, 0, 1), 0},
        {"0 8 * * 1-5 600", lt(2026, 1, 10, 10, 0), 0},                      // Saturday
        {"0 8 * * 1-5 600", lt(2026, 1, 12, 10, 0), lt(2026, 1, 12, 8, 0)},  // Monday
        {"0 20 * * 5 3600", lt(2026, 1, 11, 10, 0), lt(2026, 1, 9, 20, 0)},  // Friday to Sunday
        {"0 1 * * * 120", lt(2026, 3, 29, 3, 59), lt(2026, 3, 29, 1, 0)},    // 2 real hours over the change
        {"0 1 * * * 120", lt(2026, 3, 29, 4, 1), 0},
        {"0 0 29 2 * 60", lt(2027, 3, 1, 0, 0), -1},  // no start in the year before
    };
    for (const auto& c : cases) {
        QV_crontab_time* cron = nullptr;
        int dur = 0;
        ASSERT_EQ(0, parsePowerManagementPolicy(c.policy, &cron, &dur)) << c.policy;
        EXPECT_EQ(c.start, check_curr_timerange(cron, dur * 60, c.t)) << c.policy << " at " << ctime(&c.t);
        free_crontab(cron);
    }
    EXPECT_EQ(-1, check_curr_timerange(nullptr, 3600, lt(2026, 1, 10, 22, 0)));
}

TEST_F(PowerPolicyTest, WindowLeftWithAMargin) {
    PowerPolicyManagerList list;
    list.addNode("n1", "0 22 * * * 60", false, 0);
    list.addNode("bad", "0 22 * * *", false, 0);
    const struct {
        const char* node;
        time_t t;
        int in;
    } cases[] = {
        {"n1", lt(2026, 1, 10, 22, 50), 1},                                       // 10 minutes left
        {"n1", lt(2026, 1, 10, 22, 51), 0},                                       // 9 minutes left
        {"n1", lt(2026, 1, 10, 22, 0), 1},    {"n1", lt(2026, 1, 10, 21, 0), 0},  // no window has begun
        {"n1", lt(2026, 1, 11, 22, 50), 1},   {"n1", lt(2026, 1, 11, 23, 30), 0},
        {"n9", lt(2026, 1, 10, 22, 30), -1},   // under no manager
        {"bad", lt(2026, 1, 10, 22, 30), -1},  // a schedule that did not parse
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.in, check_in_time_range(list, c.node, c.t, 600, 0)) << c.node << " at " << ctime(&c.t);

    PowerPolicyManager* pm = list.findMachinePMO("n1");
    ASSERT_NE(nullptr, pm);
    pm->readLock();
    EXPECT_EQ(1, check_in_time_range(list, "n1", lt(2026, 1, 10, 22, 50), 600, 1));
    pm->unLock();
}

// The power steps of a startd report as a function of the machine's state
// before the report, the report's startd start time and what the daemon
// knows of the node; no daemon runs.
#include <gtest/gtest.h>

#include "StartdPower.h"

namespace {

// Each row of the table feeds one call of startdPowerSteps: its first fields fill a PowerBefore, a
// PowerView and the report's start time, and its later fields are what the returned PowerSteps
// must hold. Rows build their inputs afresh and share nothing, so their order is free. Two
// expected fields count only when a flag beside them is set, so a value there can be filler. A
// second, separate test covers powerInitMinutes, the reading of the minutes setting from text.
struct Case {
    const char* what;
    // before the report
    bool first;
    // Compared with up, and decisive in the PowerError rows on a capable node: 40 before and 50
    // reported means a restart and gives error_to_working, while 50 and 50 gives error_startd_down
    // and the error stays.
    int start_time;
    int power;
    // On a capable node, "auto" asks for first_policy_check on a first report only, "all" asks for
    // policy_all_check on later reports too, and "off" asks for neither. A node coming back from
    // PowerError under "all" still gets no policy_all_check.
    const char* policy;
    // the report and the daemon
    int up;
    // False overrides the rest of the row: working, off and error all become PowerUnknown, with no
    // policy check even under "all" or on a first report. A suspended state is kept.
    bool capable;
    // In seconds, whereas powerinit is in minutes. With powerinit 2 the limit is 2 * 60 = 120, so
    // 119 is still too early and 120 already passes.
    long since_start;
    int powerinit;
    // the steps
    bool first_to_working, first_policy_check;
    // Compared only where first_policy_check is expected. The 120 in the row with 119 seconds is
    // therefore not checked.
    int delay;
    // Of unknown_to_working, error_startd_down, error_to_working and to_unknown, no row expects
    // more than one. policy_all_check can come together with a change to working. A first report
    // uses first_to_working in place of unknown_to_working.
    bool unknown_to_working, policy_all_check, error_startd_down, error_to_working, to_unknown;
    int power_after;
    // True in exactly the rows where power_after differs from power; a new row should keep to
    // that.
    bool report;
    // Compared only where report is true, and there it equals power_after. In the other rows
    // PowerWorking is filler, even where the node stays unknown or suspended.
    int cm_state;
};

// clang-format off
const Case kCases[] = {
    // what                                      first  start power          policy  up  capable since init  1stW  1stChk dly  unkW   all    errDn  errW   toUnk  after          report cm
    {"first, unknown becomes working",           true,  0,  PowerUnknown,   "auto", 50, true,   10,   0,    true, true,  0,   false, false, false, false, false, PowerWorking,  true,  PowerWorking},
    {"first, off becomes working",               true,  0,  PowerOff,       "auto", 50, true,   10,   0,    true, true,  0,   false, false, false, false, false, PowerWorking,  true,  PowerWorking},
    {"first, working stays, nothing reported",   true,  0,  PowerWorking,   "auto", 50, true,   10,   0,    false,true,  0,   false, false, false, false, false, PowerWorking,  false, PowerWorking},
    {"first, POWERINIT not yet passed",          true,  0,  PowerWorking,   "auto", 50, true,   119,  2,    false,false, 120, false, false, false, false, false, PowerWorking,  false, PowerWorking},
    {"first, POWERINIT just passed",             true,  0,  PowerWorking,   "auto", 50, true,   120,  2,    false,true,  120, false, false, false, false, false, PowerWorking,  false, PowerWorking},
    {"first, policy off joins no list",          true,  0,  PowerWorking,   "off",  50, true,   10,   0,    false,false, 0,   false, false, false, false, false, PowerWorking,  false, PowerWorking},
    {"first, policy all joins the all list",     true,  0,  PowerUnknown,   "all",  50, true,   10,   0,    true, false, 0,   false, true,  false, false, false, PowerWorking,  true,  PowerWorking},
    {"first, error, start time differs",         true,  0,  PowerError,     "auto", 50, true,   10,   0,    false,true,  0,   false, false, false, true,  false, PowerWorking,  true,  PowerWorking},
    {"first, error, start time as before",       true,  50, PowerError,     "auto", 50, true,   10,   0,    false,true,  0,   false, false, true,  false, false, PowerError,    false, PowerWorking},
    {"later, unknown becomes working",           false, 50, PowerUnknown,   "auto", 50, true,   10,   0,    false,false, 0,   true,  false, false, false, false, PowerWorking,  true,  PowerWorking},
    {"later, unknown with policy all",           false, 50, PowerUnknown,   "all",  50, true,   10,   0,    false,false, 0,   true,  true,  false, false, false, PowerWorking,  true,  PowerWorking},
    {"later, working with policy all",           false, 50, PowerWorking,   "all",  50, true,   10,   0,    false,false, 0,   false, true,  false, false, false, PowerWorking,  false, PowerWorking},
    {"later, error and the startd restarted",    false, 40, PowerError,     "all",  50, true,   10,   0,    false,false, 0,   false, false, false, true,  false, PowerWorking,  true,  PowerWorking},
    {"later, error and no restart",              false, 50, PowerError,     "auto", 50, true,   10,   0,    false,false, 0,   false, false, true,  false, false, PowerError,    false, PowerWorking},
    {"later, suspended is left alone",           false, 50, PowerAutoS3,    "all",  50, true,   10,   0,    false,false, 0,   false, false, false, false, false, PowerAutoS3,   false, PowerWorking},
    {"later, off on a capable node is left",     false, 50, PowerOff,       "auto", 50, true,   10,   0,    false,false, 0,   false, false, false, false, false, PowerOff,      false, PowerWorking},
    {"not capable, working becomes unknown",     false, 50, PowerWorking,   "all",  50, false,  10,   0,    false,false, 0,   false, false, false, false, true,  PowerUnknown,  true,  PowerUnknown},
    {"not capable, error becomes unknown",       true,  0,  PowerError,     "auto", 50, false,  10,   0,    false,false, 0,   false, false, false, false, true,  PowerUnknown,  true,  PowerUnknown},
    {"not capable, off becomes unknown",         false, 50, PowerOff,       "auto", 50, false,  10,   0,    false,false, 0,   false, false, false, false, true,  PowerUnknown,  true,  PowerUnknown},
    {"not capable, unknown stays",               true,  0,  PowerUnknown,   "auto", 50, false,  10,   0,    false,false, 0,   false, false, false, false, false, PowerUnknown,  false, PowerWorking},
    {"not capable, suspended stays",             false, 50, PowerManualS3,  "auto", 50, false,  10,   0,    false,false, 0,   false, false, false, false, false, PowerManualS3, false, PowerWorking},
};
// clang-format on

TEST(StartdPowerTest, StepsFollowTheStateTheReportAndTheNode) {
    for (const Case& c : kCases) {
        // The checks below are the same for every row, so this name is what tells which row
        // failed.
        SCOPED_TRACE(c.what);
        // The values are matched by position. start_time and power are both int here, so the
        // compiler need not notice if they are swapped.
        PowerBefore before{c.first, c.start_time, c.power, c.policy};
        PowerView view{c.capable, c.since_start, c.powerinit};
        const PowerSteps s = startdPowerSteps(before, c.up, view);
        EXPECT_EQ(s.first_to_working, c.first_to_working);
        EXPECT_EQ(s.first_policy_check, c.first_policy_check);
        // The delay has a meaning only when the check is asked for, so a row without the check
        // says nothing about it.
        if (c.first_policy_check) {
            EXPECT_EQ(s.policy_delay, c.delay);
        }
        EXPECT_EQ(s.unknown_to_working, c.unknown_to_working);
        EXPECT_EQ(s.policy_all_check, c.policy_all_check);
        EXPECT_EQ(s.error_startd_down, c.error_startd_down);
        EXPECT_EQ(s.error_to_working, c.error_to_working);
        EXPECT_EQ(s.to_unknown, c.to_unknown);
        // Checked in rows without any step too, which is what proves that PowerAutoS3, or off on a
        // later report, is left as it was.
        EXPECT_EQ(s.power_state, c.power_after);
        EXPECT_EQ(s.report, c.report);
        if (c.report) {
            EXPECT_EQ(s.cm_state, c.cm_state);
        }
    }
}

// Null, empty, negative and zero text all come out as 0, which in the table above means no delay:
// the policy check is due at once. If "-3" were passed through, the delay of 60 seconds a minute
// would turn negative.
TEST(StartdPowerTest, PowerInitCountsOnlyPositiveMinutes) {
    EXPECT_EQ(powerInitMinutes(nullptr), 0);
    EXPECT_EQ(powerInitMinutes(""), 0);
    EXPECT_EQ(powerInitMinutes("-3"), 0);
    EXPECT_EQ(powerInitMinutes("0"), 0);
    EXPECT_EQ(powerInitMinutes("5"), 5);
}

}  // namespace

// The power steps of a startd report, as a function of the machine's state
// before the report, what the report says and what the daemon knows of the
// node. It changes nothing and logs nothing: ResMgrMachine::startdInfo
// applies the steps in order, each with its log line, under the machine's
// write hold, and hands the central manager report to the daemon after the
// hold ends (StartdOutcome).
#ifndef QV_RESMGR_STARTDPOWER_H
#define QV_RESMGR_STARTDPOWER_H

#include "PowerStates.h"
#include "QvString.h"

// The machine before the report's power steps.
struct PowerBefore {
    bool first_report;  // the machine's startd update bit (0x1000) is clear
    int start_time;     // start_time_stamp: the startd start time of the previous report
    int power_state;    // after the report was decoded
    string policy;      // the machine's power management policy
};

// What the daemon knows of the node.
struct PowerView {
    bool capable;              // the node may be suspended and woken (S3Capable)
    long seconds_since_start;  // since the daemon started
    int powerinit_minutes;     // the POWERINIT delay; 0 when unset or not positive
};

// The steps, in the order they are taken.
struct PowerSteps {
    // On the first report: the start time is set to the report's; a node
    // that may be suspended and was unknown or off becomes working, and it
    // joins the policy check list after `policy_delay` seconds.
    bool first_to_working = false;
    bool first_policy_check = false;
    int policy_delay = 0;
    // On every report of a node that may be suspended, by the power state
    // after the first report's step.
    bool unknown_to_working = false;
    bool policy_all_check = false;   // working with policy "all"
    bool error_startd_down = false;  // error and the startd did not restart
    bool error_to_working = false;   // error and the startd restarted
    // On a node that may not be suspended: working, error or off become unknown.
    bool to_unknown = false;

    int power_state = PowerWorking;  // the power state afterwards
    bool report = false;             // the state is to be reported to the central manager
    int cm_state = PowerWorking;     // the state to report
};

// `up` is the startd start time the report carries.
PowerSteps startdPowerSteps(const PowerBefore& before, int up, const PowerView& view);

// The POWERINIT minutes of `text` (the environment value); 0 when unset,
// empty or not positive.
int powerInitMinutes(const char* text);

#endif

/*
 * Works out which power steps a startd report calls for. Both stages in startdPowerSteps share the
 * running state `p`: the first-report stage may turn it to working, and the general stage then
 * judges that result, so their order matters. The caller gets the steps, the final state and
 * whether to report it.
 */
#include "StartdPower.h"

#include <stdlib.h>

int powerInitMinutes(const char* text) {
    if (!text || !*text) return 0;
    int minutes = atoi(text);
    return minutes > 0 ? minutes : 0;
}

PowerSteps startdPowerSteps(const PowerBefore& before, int up, const PowerView& view) {
    PowerSteps s;
    int p = before.power_state;
    if (before.first_report && view.capable) {
        if (p == PowerUnknown || p == PowerOff) {
            s.first_to_working = true;
            p = PowerWorking;
            s.report = true;
            s.cm_state = PowerWorking;
        }
        s.policy_delay = 60 * view.powerinit_minutes;
        // With a POWERINIT of 10 minutes the delay is 600 seconds: a first report 599 seconds
        // after the daemon's start asks for no check, one at 600 does.
        if (before.policy != "all" && before.policy != "off" && view.seconds_since_start >= s.policy_delay)
            s.first_policy_check = true;
    }
    // The error step compares with the start time of the previous report,
    // as it was before the first report's step set it.
    const int old = before.start_time;
    if (view.capable) {
        if (p == PowerUnknown) {
            s.unknown_to_working = true;
            p = PowerWorking;
            s.report = true;
            s.cm_state = PowerWorking;
        }
        if (p == PowerWorking) {
            s.policy_all_check = before.policy == "all";
        } else if (p == PowerError) {
            if (up == old) {
                s.error_startd_down = true;
            } else {
                s.error_to_working = true;
                p = PowerWorking;
                s.report = true;
                s.cm_state = PowerWorking;
            }
        }
    } else if (p == PowerWorking || p == PowerError || p == PowerOff) {
        s.to_unknown = true;
        p = PowerUnknown;
        s.report = true;
        s.cm_state = PowerUnknown;
    }
    s.power_state = p;
    return s;
}

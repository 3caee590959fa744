#include "IntervalTimers.h"

#include "Dprintf.h"
#include "ResMgrDaemon.h"

void MonitorMachines::IntervalAction() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (!d) return;
    d->check_orphan();
    d->monitor_machines(getInterval() / 1000);
}

// A startd update clears _can_update and wakes this timer; that run only
// re-arms _can_update, and the forward happens at the first tick after it in
// which no further update cleared the flag again, so that the reports of many
// startds go out together.
void ForwardStartdUpdateTimer::IntervalAction() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (!d) return;
    d->check_orphan();
    if (d->_need_update && d->_can_update) {
        d->_need_update = 0;
        dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", 0);
        d->forwardStartdUpdateInfo();
        d->forwardStartdVerificationRequests();
    } else if (!d->_need_update && d->_can_update == 1) {
        d->forwardStartdVerificationRequests();
    } else {
        d->_can_update = 1;
        dprintfx(D_FULLDEBUG, "can_update flag is set to %d.\n", 1);
        d->forwardStartdVerificationRequests();
    }
}

void ENERGYTagTimer::IntervalAction() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d) d->manage_stale_tag();
}

void PowerPolicyChkTimer::IntervalAction() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d) d->check_power_policy();
}

/*
 * Works one tick of a manager role: it records the time, makes the stand-by check when a time-out
 * has passed, then sends heartbeats when the role is active and an interval has passed. The owner
 * supplies state, periods and actions.
 */
#include "RoleTimer.h"

#include "Dprintf.h"

void RoleTimer::IntervalAction() {
    struct timeval now;
    gettimeofday(&now, nullptr);
    tick(now);
}

void RoleTimer::tick(const struct timeval& now) {
    char who[64];
    snprintf(who, sizeof who, "virtual void %s::IntervalAction()", name);
    LastTimeout = now.tv_sec;
    dprintfx(D_FULLDEBUG, "Entering %s at %d.\n", who, (int)LastTimeout);
    if (owner->roleState(role) == 1) {
        dprintfx(D_FULLDEBUG, "In stand-by state, Last heartbeat check was at %d.\n", Last_heartbeat_check);
        if (LastTimeout - Last_heartbeat_check >= owner->roleTimeout(role)) {
            dprintfx(D_FULLDEBUG,
                     role == 1 ? "Checking for resource manager heartbeat.\n" : "Checking for heartbeat.\n");
            // Stamped before the check runs: with a time-out of 30, a check at 100 makes the next
            // one due at 130.
            Last_heartbeat_check = (int)LastTimeout;
            owner->roleCheck(role, LastTimeout);
        }
    }
    // Read again: the check may just have taken the role over.
    if (owner->roleState(role) == 2) {
        dprintfx(D_FULLDEBUG, "In active state, Last heartbeat was sent at %d.\n", Last_heartbeat_sent);
        if (LastTimeout - Last_heartbeat_sent >= owner->roleHeartbeat(role)) {
            dprintfx(D_FULLDEBUG, "Queuing heartbeats.\n");
            Last_heartbeat_sent = (int)LastTimeout;
            owner->roleHeartbeats(role);
        }
    }
}

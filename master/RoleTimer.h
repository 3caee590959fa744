// The role timers of the manager failover: one per manager role (central
// manager, resource manager, region manager). While the role is active on
// this machine the timer ticks every heartbeat interval and sends
// heartbeats; in stand-by it ticks every time-out and checks whether the
// earlier candidates have fallen silent.
//
// The checks and sends count whole seconds of the wall clock: a tick that
// comes less than a whole time-out (heartbeat interval) after the last
// check (send), by the seconds of the clock, does nothing and waits for the
// next one.
#ifndef QV_MASTER_ROLE_TIMER_H
#define QV_MASTER_ROLE_TIMER_H

#include <sys/time.h>
#include <time.h>

#include "IntervalTimer.h"

// What a role timer asks of the master that owns it.
class RoleTimerOwner {
public:
    virtual ~RoleTimerOwner() {}
    // The role's state: 0 not a candidate, 1 stand-by, 2 active.
    virtual int roleState(int role) = 0;
    virtual int roleTimeout(int role) = 0;
    virtual int roleHeartbeat(int role) = 0;
    // The stand-by check at `now` (seconds).
    virtual void roleCheck(int role, time_t now) = 0;
    virtual void roleHeartbeats(int role) = 0;
};

class RoleTimer : public IntervalTimer {
public:
    RoleTimer(RoleTimerOwner* owner, int role, const char* name) : owner(owner), role(role), name(name) {}
    ~RoleTimer() override { destroy(); }
    // The ticks run with thread control, as the checks expect.
    int lock_needed() override { return 1; }
    void IntervalAction() override;
    // One tick at the wall-clock time `now`; only its whole seconds count.
    void tick(const struct timeval& now);

    RoleTimerOwner* owner;
    int role;
    const char* name;  // "CMRTimer", "RESDRTimer", "RegMgrRTimer"
    int Last_heartbeat_sent = 0;
    int Last_heartbeat_check = 0;
    time_t LastTimeout = 0;
};

class CMRTimer : public RoleTimer {
public:
    explicit CMRTimer(RoleTimerOwner* o) : RoleTimer(o, 0, "CMRTimer") {}
};
class RESDRTimer : public RoleTimer {
public:
    explicit RESDRTimer(RoleTimerOwner* o) : RoleTimer(o, 1, "RESDRTimer") {}
};
class RegMgrRTimer : public RoleTimer {
public:
    explicit RegMgrRTimer(RoleTimerOwner* o) : RoleTimer(o, 2, "RegMgrRTimer") {}
};

#endif

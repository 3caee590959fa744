// The resource manager's interval timers. Each is a member of the daemon
// object and runs its host's tick (ResMgrTimerHost) on the framework's timer
// thread.
//   MonitorMachines           liveness pass every machine update interval
//   ForwardStartdUpdateTimer  every second: the startd-update forward handshake
//   ENERGYTagTimer            removal of stale energy tags
//   PowerPolicyChkTimer       the power policy check (every 60 s once started)
// The two power timers count on the power clock (Clock.h), the others on
// the real one.
#ifndef QV_RESMGR_INTERVALTIMERS_H
#define QV_RESMGR_INTERVALTIMERS_H

#include "IntervalTimer.h"
#include "ResMgrTimerHost.h"

class MonitorMachines : public IntervalTimer {
public:
    explicit MonitorMachines(ResMgrTimerHost& host) : host_(host) {}
    ~MonitorMachines() override { destroy(); }
    int lock_needed() override { return 0; }
    void IntervalAction() override { host_.monitorTick(getInterval() / 1000); }

private:
    ResMgrTimerHost& host_;
};

class ForwardStartdUpdateTimer : public IntervalTimer {
public:
    explicit ForwardStartdUpdateTimer(ResMgrTimerHost& host) : IntervalTimer(true), host_(host) {}
    ~ForwardStartdUpdateTimer() override { destroy(); }
    void IntervalAction() override { host_.forwardTick(); }

private:
    ResMgrTimerHost& host_;
};

class ENERGYTagTimer : public IntervalTimer {
public:
    explicit ENERGYTagTimer(ResMgrTimerHost& host) : IntervalTimer(true), host_(host) { followPowerClock(); }
    ~ENERGYTagTimer() override { destroy(); }
    void IntervalAction() override { host_.manage_stale_tag(); }

private:
    ResMgrTimerHost& host_;
};

class PowerPolicyChkTimer : public IntervalTimer {
public:
    explicit PowerPolicyChkTimer(ResMgrTimerHost& host) : IntervalTimer(true), host_(host) { followPowerClock(); }
    ~PowerPolicyChkTimer() override { destroy(); }
    void IntervalAction() override { host_.check_power_policy(); }

private:
    ResMgrTimerHost& host_;
};

#endif

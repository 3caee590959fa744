// The resource manager's interval timers. Each is a member of the daemon
// object and runs its action on the framework's timer thread.
//   MonitorMachines           liveness pass every machine update interval
//   ForwardStartdUpdateTimer  every second: the startd-update forward handshake
//   ENERGYTagTimer            removal of stale energy tags
//   PowerPolicyChkTimer       the power policy check (every 60 s once started)
// The two power timers count on the power clock (Clock.h), the others on
// the real one.
#ifndef QV_RESMGR_INTERVALTIMERS_H
#define QV_RESMGR_INTERVALTIMERS_H

#include "IntervalTimer.h"

class MonitorMachines : public IntervalTimer {
public:
    MonitorMachines() {}
    ~MonitorMachines() override { destroy(); }
    int lock_needed() override { return 0; }
    void IntervalAction() override;
};

class ForwardStartdUpdateTimer : public IntervalTimer {
public:
    ForwardStartdUpdateTimer() : IntervalTimer(true) {}
    ~ForwardStartdUpdateTimer() override { destroy(); }
    void IntervalAction() override;
};

class ENERGYTagTimer : public IntervalTimer {
public:
    ENERGYTagTimer() : IntervalTimer(true) { followPowerClock(); }
    ~ENERGYTagTimer() override { destroy(); }
    void IntervalAction() override;
};

class PowerPolicyChkTimer : public IntervalTimer {
public:
    PowerPolicyChkTimer() : IntervalTimer(true) { followPowerClock(); }
    ~PowerPolicyChkTimer() override { destroy(); }
    void IntervalAction() override;
};

#endif

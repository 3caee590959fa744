// ResMgrTimerHost: what the resource manager's interval timers run, each at
// its own tick on the framework's timer thread. The daemon implements it and
// hands itself to each timer it owns.
#ifndef QV_RESMGR_RESMGRTIMERHOST_H
#define QV_RESMGR_RESMGRTIMERHOST_H

class ResMgrTimerHost {
public:
    // The liveness pass over the machines; `interval` is the machine update
    // interval in seconds.
    virtual void monitorTick(int interval) = 0;
    // The startd-update forward handshake, every second.
    virtual void forwardTick() = 0;
    // The removal of stale energy tags.
    virtual void manage_stale_tag() = 0;
    // The power policy check.
    virtual void check_power_policy() = 0;

protected:
    ~ResMgrTimerHost() = default;
};

#endif

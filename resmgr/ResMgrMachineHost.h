// ResMgrMachineHost: what a resource manager machine needs of its daemon,
// which implements it. The core library makes the machines (from the
// configuration or from the wire), so the daemon registers itself as the
// host of every machine while it exists (ResMgrMachine::setHost); a machine
// made without a daemon (by a test or a tool) has none and keeps to itself.
#ifndef QV_RESMGR_RESMGRMACHINEHOST_H
#define QV_RESMGR_RESMGRMACHINEHOST_H

#include "QvString.h"

class RmEvent;
class StartdIntakeHost;

class ResMgrMachineHost {
public:
    // Whether the daemon's log is open; a machine made before it is counted
    // (countUnloggedMachine) and its constructor line written once it is.
    virtual bool logOpen() const = 0;
    virtual void countUnloggedMachine() = 0;
    // The daemon's own host name, the reporter of the machines' RAS records.
    virtual string reporterHost() = 0;
    // Counts one startd report applied (`taken`) or refused.
    virtual void countStartdReport(bool taken) = 0;
    // Hands an event to the registered schedulers (taken over).
    virtual void queueEvent(RmEvent* event) = 0;
    // Reports the power state `state` of machine `node` to the central manager.
    virtual void reportPowerState(const string& node, int state) = 0;
    // The daemon's part in a startd report, inside the machine's hold.
    virtual StartdIntakeHost* startdIntake() = 0;

protected:
    ~ResMgrMachineHost() = default;
};

#endif

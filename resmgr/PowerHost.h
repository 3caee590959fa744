// What the power and energy code needs of the resource manager daemon, and
// nothing more: the daemon implements it, the power code reaches the daemon
// only through it (and the framework's NetProcess for queues, peers and
// roles).
#ifndef QV_RESMGR_POWERHOST_H
#define QV_RESMGR_POWERHOST_H

#include <time.h>

#include "QvString.h"
#include "Vector.h"

class PowerPolicyManagerList;
class QvCluster;
class QvMachine;
class QvStream;

class PowerHost {
public:
    // The daemon, null when there is none.
    static PowerHost* current();

    virtual bool s3Support() = 0;
    virtual void setS3Support(bool on) = 0;
    // The cluster configuration; none before the first configuration.
    virtual QvCluster* powerCluster() = 0;
    // The resource manager machines of the configuration, primary first.
    virtual Vector<string> resourceManagerList() = 0;
    // The cluster's suspend action ("shutdown", "reset" or anything else).
    virtual string suspendAction() = 0;
    // Non-zero when a running step uses the machine.
    virtual int runningJobsOn(QvMachine* machine) = 0;
    // The policy check list.
    virtual void policyCheckListAdd(const string& node) = 0;
    // Asks the startd forward to send the machine updates at its next tick.
    virtual void needMachineUpdate() = 0;
    // Whether this daemon's machine belongs to a region with a name.
    virtual bool regionsConfigured() = 0;
    // The power command (the fixed path) and its time limit in seconds.
    virtual string powerCommand() = 0;
    virtual int powerCommandLimit() = 0;
    // The policy managers (for the window test of a suspend pass).
    virtual PowerPolicyManagerList& policyManagers() = 0;

protected:
    ~PowerHost() = default;
};

#endif

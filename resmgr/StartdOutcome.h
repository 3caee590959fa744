// Applying a startd report to a machine happens under the machine's write
// hold; what must follow once the hold has ended is left in a StartdOutcome
// for the daemon: the event for the registered schedulers and the power
// state report to the central manager. What the report needs of the daemon
// inside the hold (in the daemon's lock order, after the machine's lock) is
// reached through StartdIntakeHost.
#ifndef QV_RESMGR_STARTDOUTCOME_H
#define QV_RESMGR_STARTDOUTCOME_H

#include <time.h>

#include "PowerStates.h"
#include "QvString.h"
#include "RefHold.h"
#include "RmEvent.h"

class QvCluster;
class QvMachine;
class ResMgrMachine;

struct StartdOutcome {
    int taken = 0;  // the decoding result: nonzero when the report was taken
    // The event for the registered schedulers; one not handed on is released
    // with the outcome.
    RefHold<RmEvent> event;
    bool report_power = false;    // the power state is to be reported to the central manager
    int cm_state = PowerWorking;  // the state to report
};

// The daemon's part in a startd report, inside the machine's hold.
class StartdIntakeHost {
public:
    virtual bool S3Capable(const string& name, QvMachine* machine) = 0;
    virtual void addNodePolicyChkList(const string& node) = 0;
    virtual void add_startd_node(ResMgrMachine* machine) = 0;
    // Seconds since the daemon started.
    virtual long secondsSinceStart() = 0;
    // The cluster configuration the consumable fix-ups read; none before
    // the first configuration.
    virtual QvCluster* cluster() = 0;

protected:
    ~StartdIntakeHost() = default;
};

#endif

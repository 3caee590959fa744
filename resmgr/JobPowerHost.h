// JobPowerHost: what removing a job asks of the daemon's power management,
// which the daemon implements: whether nodes may be suspended at all, whether
// one node may, and the start of the thread that switches the power state of
// the nodes a removed job leaves.
#ifndef QV_RESMGR_JOBPOWERHOST_H
#define QV_RESMGR_JOBPOWERHOST_H

#include "QvString.h"
#include "Vector.h"

class JobPowerHost {
public:
    virtual bool s3Support() = 0;
    virtual bool nodeS3Capable(const string& node) = 0;
    // Starts the switch of `nodes` on a thread of its own, which takes the
    // vector over: the thread start's result (negative: the vector is still
    // the caller's).
    virtual int startPowerSwitch(Vector<string>* nodes) = 0;

protected:
    ~JobPowerHost() = default;
};

#endif

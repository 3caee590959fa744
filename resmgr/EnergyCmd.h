// The resource manager's energy transactions: 248 deletes energy tags from
// the database on a user's request, 249 answers a startd or region manager
// with the cluster's energy coefficients. Both reach the daemon through
// EnergyHost.
#ifndef QV_RESMGR_ENERGYCMD_H
#define QV_RESMGR_ENERGYCMD_H

#include "TransAction.h"

class QvStream;

// Command 248: delete energy tags. The body names the user whose tags go;
// it is believed only for the user the connection vouches for, or for an
// administrator.
class RmDeleteETagCmdInboundTransaction : public InboundTransAction {
public:
    RmDeleteETagCmdInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;

private:
    // Whether the connection may delete the tags of `user` (empty: the
    // daemon's own user); logs a refusal.
    bool mayDelete(const string& user);
};

// Command 249: a startd or region manager asks for the energy coefficients.
class GetEnergyCoEfficientsCommand : public InboundColTransAction {
public:
    GetEnergyCoEfficientsCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

// The cluster's energy coefficients as one data object (a null object when
// the cluster has none), as the cluster query and command 246 carry them.
// The object is taken under the configuration read hold and written
// without it.
int routeClusterEnergyCoeffs(QvStream& s);

#endif

// The resource manager's answers to "is the sender in this role": the roles
// that need the cluster configuration (schedd machines, region managers,
// manager candidates, administrators). They run in the command driver's
// filter step, with the configuration lock held for reading.
#include "ConnectionStream.h"
#include "QvCluster.h"
#include "QvRegion.h"
#include "RefHold.h"
#include "ResMgrDaemon.h"
#include "ResMgrMachine.h"
#include "Vector.h"

namespace {

bool listNames(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (Machine::nameCompare(list.rep[i], name) == 0) return true;
    return false;
}

}  // namespace

bool ResMgrDaemon::isConfiguredMachine(Machine* peer) {
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(peer);
    return m && m->isClusterMember() && m->isCurrent();
}

int ResMgrDaemon::isAdministrator(const string& user) {
    QvCluster* c = cluster();
    return c && !user.empty() && c->isAdministrator(user) ? 1 : 0;
}

bool ResMgrDaemon::senderInRole(CommandRole role, const ConnectionStream* s, Machine* peer) {
    // Over the Unix-domain socket the peer is this machine, and only its own
    // daemons may speak for it in any machine role.
    const bool local = s && s->kind == CONN_UNIX;
    if (local && role != ROLE_ANY_USER && role != ROLE_ADMINISTRATOR && !isLocalDaemonUid(s->peer_uid)) return false;
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(peer);
    switch (role) {
    case ROLE_SCHEDD_MACHINE:
        return isConfiguredMachine(peer) && m->get_schedd_configured();
    case ROLE_REGION_MGR_CANDIDATE:
    case ROLE_ACTIVE_REGION_MGR: {
        if (!isConfiguredMachine(peer)) return false;
        QvCluster* c = cluster();
        if (!c) return false;
        RefHold<QvRegion> r = RefHold<QvRegion>::adopt(c->getRegion(m->getMyRegion()), __PRETTY_FUNCTION__);
        if (!r) return false;
        bool in = false;
        if (role == ROLE_ACTIVE_REGION_MGR) {
            string active;
            r->get_activeRegMgr(active);
            in = Machine::nameCompare(active, m->getName()) == 0;
        } else {
            Vector<string> candidates(0, 5);
            r->get_region_mgr_list(candidates);
            in = listNames(candidates, m->getName());
        }
        return in;
    }
    case ROLE_MASTER_CANDIDATE: {
        if (!isConfiguredMachine(peer)) return false;
        QvCluster* c = cluster();
        return listNames(settings.resource_mgr_list, m->getName()) ||
               (c && listNames(c->get_central_manager_list(), m->getName()));
    }
    default: return QvNetProcess::senderInRole(role, s, peer);
    }
}

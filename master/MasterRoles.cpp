// The master's answers to "is the sender in this role" for the roles that
// need the cluster configuration and the manager roles. They run in the command driver's filter
// step, with the configuration lock held for reading.
#include "ConnectionStream.h"
#include "Master.h"
#include "QvMachine.h"

bool Master::senderInRole(CommandRole role, const ConnectionStream* s, Machine* peer) {
    LOCK_HELD_SHARED(config_lock);
    if (role == ROLE_SCHEDD_MACHINE) {
        // Over the Unix-domain socket only this machine's own daemons speak
        // for it.
        if (s && s->kind == CONN_UNIX && !isLocalDaemonUid(s->peer_uid)) return false;
        QvMachine* m = dynamic_cast<QvMachine*>(peer);
        return m && isConfiguredMachine(peer) && m->get_schedd_configured();
    }
    if (role == ROLE_MASTER_CANDIDATE) {
        // A master on a candidate of a manager role: the central manager
        // and resource manager lists, and this machine's region's region
        // manager list.
        if (s && s->kind == CONN_UNIX && !isLocalDaemonUid(s->peer_uid)) return false;
        if (!isConfiguredMachine(peer)) return false;
        for (int which = 0; which < ROLE_COUNT; ++which)
            if (roleEntryOf(which, peer) >= 0) return true;
        return false;
    }
    return QvNetProcess::senderInRole(role, s, peer);
}

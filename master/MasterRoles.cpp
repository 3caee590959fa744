// The master's answers to "is the sender in this role" for the roles that
// need the cluster configuration. They run in the command driver's filter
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
    return QvNetProcess::senderInRole(role, s, peer);
}

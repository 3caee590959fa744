// The master's list of the active schedds (where the active resource
// manager runs) and the protocol reset it passes on to its daemons.
#include <vector>

#include "Dprintf.h"
#include "LockHold.h"
#include "Machine.h"
#include "MachineQueue.h"
#include "Master.h"
#include "QvMachine.h"
#include "RefHold.h"
#include "ScheddHostTimer.h"

namespace {

// Hands `t` to a queue of this machine; the queue takes it over.
void queueOnThisMachine(MachineQueueKind kind, OutboundTransAction* t) {
    Master* m = Master::theMaster;
    RefHold<Machine> me =
        RefHold<Machine>::adopt(m ? Machine::find_machine(m->myHostName(), 1) : nullptr, __PRETTY_FUNCTION__);
    // With no machine there is no queue to take `t` over. The hold takes a reference and drops it
    // at once, which disposes of the transaction.
    if (!me) {
        RefHold<OutboundTransAction> dropped(t, __PRETTY_FUNCTION__);
        return;
    }
    me->queueTransaction(kind, t);
}

}  // namespace

// ---------------------------------------------------------------- the list

void Master::setActiveSchedds(SimpleVector<QvMachine*>& list) {
    static const char* const who = "void Master::setActiveSchedds(SimpleVector<QvMachine*>&)";
    std::vector<QvMachine*> old;
    {
        // The new references are taken under the lock and the old ones dropped after it. A machine
        // in both lists thus keeps a reference throughout, and a machine's destruction does not
        // run with the lock held. Null entries are left out.
        std::lock_guard<std::mutex> g(active_schedd_lock);
        old.swap(active_schedd_hosts);
        for (int i = 0; i < list.size(); ++i) {
            QvMachine* q = list[i];
            if (!q) continue;
            q->get_ref(who);
            active_schedd_hosts.push_back(q);
        }
    }
    // The machines of the replaced list are no longer held.
    for (QvMachine* q : old) q->rel_ref(who);
}

Vector<string>* Master::getActivePublicSchedds() {
    // The caller has to delete this vector. Names are appended by writing at index size().
    Vector<string>* out = new Vector<string>();
    std::lock_guard<std::mutex> g(active_schedd_lock);
    std::vector<bool> flags;
    // flags[i] belongs to active_schedd_hosts[i], and `order` holds indexes into the same list, so
    // the lock must stay held until the names are copied.
    for (QvMachine* q : active_schedd_hosts) flags.push_back(q->get_schedd_host() != 0);
    std::vector<int> order;
    roundRobinOrder(flags, active_schedd_cursor, order);
    for (int k : order) (*out)[out->size()] = active_schedd_hosts[k]->getName();
    return out;
}

void Master::releaseActiveSchedds() {
    std::vector<QvMachine*> old;
    {
        std::lock_guard<std::mutex> g(active_schedd_lock);
        old.swap(active_schedd_hosts);
        // The position kept for the old list is not carried over to the next one.
        active_schedd_cursor = -1;
    }
    for (QvMachine* q : old) q->rel_ref(__PRETTY_FUNCTION__);
}

void Master::reset_protocol(string& name, int correct_protocol_version) {
    // Held over all the checks, so the daemon list cannot change between a check and its queueing.
    // Each daemon gets a command of its own, since a queue takes over what it is given.
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    if (daemon_processes[CM]) queueNegotiator(new OutProtocolResetCommand(name, correct_protocol_version));
    if (daemon_processes[STARTD])
        queueOnThisMachine(QUEUE_STARTD, new OutProtocolResetCommand(name, correct_protocol_version));
    if (daemon_processes[SCHEDD])
        queueOnThisMachine(QUEUE_SCHEDD, new OutProtocolResetCommand(name, correct_protocol_version));
    if (daemon_processes[RESD]) queueResourceManager(new OutProtocolResetCommand(name, correct_protocol_version));
    if (daemon_processes[REGMGR]) queueRegionalManager(new OutProtocolResetCommand(name, correct_protocol_version));
}

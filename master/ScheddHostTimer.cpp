#include "ScheddHostTimer.h"

#include <vector>

#include "Dprintf.h"
#include "LockHold.h"
#include "Machine.h"
#include "MachineQueue.h"
#include "Master.h"
#include "QvMachine.h"
#include "QvStream.h"
#include "RefHold.h"
#include "ValueElement.h"

namespace {

// Hands `t` to a queue of this machine; the queue takes it over.
void queueOnThisMachine(MachineQueueKind kind, OutboundTransAction* t) {
    Master* m = Master::theMaster;
    RefHold<Machine> me =
        RefHold<Machine>::adopt(m ? Machine::find_machine(m->myHostName(), 1) : nullptr, __PRETTY_FUNCTION__);
    if (!me) {
        RefHold<OutboundTransAction> dropped(t, __PRETTY_FUNCTION__);
        return;
    }
    me->queueTransaction(kind, t);
}

}  // namespace

// ---------------------------------------------------------------- timer

void ScheddHostTimer::IntervalAction() {
    Master* m = Master::theMaster;
    if (m) m->queueResourceManager(new GetActiveScheddsOutboundTransaction());
    int current = getInterval();
    if (current > 0 && current < MAX_INTERVAL) update_interval(nextInterval(current));
}

void roundRobinOrder(const std::vector<bool>& public_flags, int& cursor, std::vector<int>& order) {
    order.clear();
    int n = (int)public_flags.size();
    cursor = cursor + 1 < n ? cursor + 1 : 0;
    int found = -1;
    for (int j = 0; j < n; ++j) {
        int k = (cursor + j) % n;
        if (public_flags[k]) {
            found = k;
            break;
        }
    }
    if (found < 0) {
        cursor = -1;
        return;
    }
    cursor = found;
    for (int j = 0; j < n; ++j) {
        int k = (found + j) % n;
        if (public_flags[k]) order.push_back(k);
    }
}

// ---------------------------------------------------------------- the list

void Master::setActiveSchedds(SimpleVector<QvMachine*>& list) {
    static const char* const who = "void Master::setActiveSchedds(SimpleVector<QvMachine*>&)";
    std::vector<QvMachine*> old;
    {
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
    Vector<string>* out = new Vector<string>();
    std::lock_guard<std::mutex> g(active_schedd_lock);
    std::vector<bool> flags;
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
        active_schedd_cursor = -1;
    }
    for (QvMachine* q : old) q->rel_ref(__PRETTY_FUNCTION__);
}

// ---------------------------------------------------------------- 14

void GetActiveScheddsOutboundTransaction::do_command() {
    static const char* const who = "virtual void GetActiveScheddsOutboundTransaction::do_command()";
    ok_flag = 0;
    if (!stream || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Cannot send the request for the active schedds to the resource manager.\n", who);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: Requesting the list of active schedds from the resource manager.\n", who);
    stream->decode();
    // The machines received, and the references on them given back on
    // every way out.
    SimpleVector<QvMachine*> found;
    std::vector<RefHold<QvMachine>> held;
    bool ended = false;
    while (!ended) {
        Element* e = nullptr;
        if (!Element::route_decode(*stream, e) || !e) {
            dprintfx(D_ALWAYS, "%s: Cannot receive the list of active schedds from the resource manager.\n", who);
            return;
        }
        if (e->type() == QV_StringType) {
            string name = static_cast<StringElement*>(e)->value;
            RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(name, 1), who);
            if (QvMachine* q = m ? dynamic_cast<QvMachine*>(m.get()) : nullptr) {
                found[found.size()] = q;
                held.push_back(RefHold<QvMachine>::adopt(q, who));
                m.release();
            }
        } else if (e->type() == QV_IntegerType) {
            ended = true;
        }
        Element::release_decoded(e);
    }
    stream->skiprecord();
    ok_flag = 1;
    if (found.size() > 0) {
        dprintfx(D_FULLDEBUG, "%s: %d active schedds received from the resource manager.\n", who, found.size());
        if (Master::theMaster) Master::theMaster->setActiveSchedds(found);
    }
}

// ---------------------------------------------------------------- 15

void GetScheddListInboundTransaction::do_command() {
    Master* m = Master::theMaster;
    Vector<string>* list = m ? m->getActivePublicSchedds() : new Vector<string>();
    dprintfx(D_TRANSACTION, "@@@ %s\n", "GetScheddListTx");
    stream->encode();
    ArrayElement* a = new ArrayElement(*list);
    Element* e = a;
    ok_flag = stream->route(static_cast<Element* const&>(e)) && stream->endofrecord(TRUE) ? 1 : 0;
    delete a;
    delete list;
}

// ---------------------------------------------------------------- 36

void MasterProtocolResetCommand::do_command() {
    dprintfx(D_TRANSACTION, "@@@ %s\n", "ProtocolReset");
    string name;
    int version = 0;
    stream->decode();
    if (!stream->route(name) || !stream->route(version)) {
        dprintfx(D_ALWAYS, "%s: Cannot receive the protocol reset from %s.\n", __PRETTY_FUNCTION__,
                 machine ? machine->getName().c_str() : "an unknown peer");
        ok_flag = 0;
        return;
    }
    stream->skiprecord();
    ok_flag = 1;
    if (Master::theMaster) Master::theMaster->reset_protocol(name, version);
}

void Master::reset_protocol(string& name, int correct_protocol_version) {
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    if (daemon_processes[CM]) queueNegotiator(new OutProtocolResetCommand(name, correct_protocol_version));
    if (daemon_processes[STARTD])
        queueOnThisMachine(QUEUE_STARTD, new OutProtocolResetCommand(name, correct_protocol_version));
    if (daemon_processes[SCHEDD])
        queueOnThisMachine(QUEUE_SCHEDD, new OutProtocolResetCommand(name, correct_protocol_version));
    if (daemon_processes[RESD]) queueResourceManager(new OutProtocolResetCommand(name, correct_protocol_version));
    if (daemon_processes[REGMGR]) queueRegionalManager(new OutProtocolResetCommand(name, correct_protocol_version));
}

void OutProtocolResetCommand::do_command() {
    ok_flag = stream && stream->route(_name) && stream->route(_version) && stream->endofrecord(TRUE) ? 1 : 0;
}

// ---------------------------------------------------------------- 169

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    ok_flag = 0;
    if (!stream) return;
    if (!stream->route(startd_runs)) {
        dprintfx(D_ALWAYS, "Cannot send startd_runs_here to Negotiator\n");
        return;
    }
    if (!stream->route(schedd_runs)) {
        dprintfx(D_ALWAYS, "Cannot send schedd_runs_here to Negotiator\n");
        return;
    }
    ok_flag = stream->endofrecord(TRUE) ? 1 : 0;
}

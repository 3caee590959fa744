/*
 * Fetches the list of active schedds from the resource manager and hands it to clients, and
 * carries protocol resets and daemon flags between machines. The timer queues a request through
 * ScheddListHost::current; the answer is decoded and stored with that host, from which a client's
 * request is later answered in round-robin order. The host pointer may be null, so the code here
 * tests it before each use.
 */
#include "ScheddHostTimer.h"

#include <vector>

#include "Dprintf.h"
#include "LockHold.h"
#include "Machine.h"
#include "QvMachine.h"
#include "QvStream.h"
#include "RefHold.h"
#include "ValueElement.h"

// ---------------------------------------------------------------- timer

ScheddListHost* ScheddListHost::current = nullptr;

void ScheddHostTimer::IntervalAction() {
    ScheddListHost* m = ScheddListHost::current;
    if (m) m->askResourceManager(new GetActiveScheddsOutboundTransaction());
    int current = getInterval();
    // From 5000 the interval runs 10000, 20000 and on to 320000, then 600000, where it stays. A
    // timer stopped meanwhile reads 0 and is not started again here.
    if (current > 0 && current < MAX_INTERVAL) update_interval(nextInterval(current));
}

void roundRobinOrder(const std::vector<bool>& public_flags, int& cursor, std::vector<int>& order) {
    order.clear();
    int n = (int)public_flags.size();
    // With flags 1, 0, 1 and the cursor at 0, the search starts at 1 and finds 2, so the order is
    // 2, 0; the next call wraps to 0 and gives 0, 2.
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
        // A broken answer ends here with ok_flag still 0 and the partial list dropped, so the host
        // keeps what it had.
        if (!Element::route_decode(*stream, e) || !e) {
            dprintfx(D_ALWAYS, "%s: Cannot receive the list of active schedds from the resource manager.\n", who);
            return;
        }
        if (e->type() == QV_StringType) {
            string name = static_cast<StringElement*>(e)->value;
            RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(name, 1), who);
            // A name that resolves to another kind of machine is skipped, and m gives its
            // reference back; otherwise the one reference passes from m to held.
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
        // held gives its references back on return, so the host needs its own for what it stores.
        if (ScheddListHost::current) ScheddListHost::current->setActiveSchedds(found);
    }
}

// ---------------------------------------------------------------- 15

void GetScheddListInboundTransaction::do_command() {
    ScheddListHost* m = ScheddListHost::current;
    // Without a host the client still gets an answer, an empty list; either way the list is
    // deleted here.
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
    if (ScheddListHost::current) ScheddListHost::current->reset_protocol(name, version);
}

void OutProtocolResetCommand::do_command() {
    ok_flag = stream && stream->route(_name) && stream->route(_version) && stream->endofrecord(TRUE) ? 1 : 0;
}

// ---------------------------------------------------------------- 169

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    // Stays 0 through each early return, so a message sent in part counts as failed.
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

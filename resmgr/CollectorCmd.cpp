/*
 * Takes machine reports arriving straight from startds, applies them to the machine objects and
 * tells registered schedulers about shut-downs and adapter changes. Inbound handlers read a
 * size-limited body, check the sender against the configuration, and queue a local transaction on
 * that machine. With a report, the local transaction takes over the bytes, the sender's memory
 * charge and an intake slot, and its destruction gives them back. Local transactions run with
 * control held, change machine fields under a write hold, and queue events only after that hold
 * has ended.
 */
#include "CollectorCmd.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "ConfigReadHold.h"
#include "Dprintf.h"
#include "LockHold.h"
#include "Machine.h"
#include "QvMachineGroup.h"
#include "QvStream.h"
#include "RawBody.h"
#include "RefHold.h"
#include "ResMgrDaemon.h"
#include "ResMgrMachine.h"
#include "RmEvent.h"

namespace {

// Scoped holds on one machine's lock: they last to the end of the enclosing block, so the braces
// in the functions below decide how long a machine stays locked.
typedef ObjectReadHold<ResMgrMachine> MachineReadHold;
typedef ObjectWriteHold<ResMgrMachine> MachineWriteHold;

// Hands an event to the registered schedulers, or gives it back when there
// is no daemon to take it.
void queueEvent(RmEvent* event, const char* who) {
    RefHold<RmEvent> e = RefHold<RmEvent>::adopt(event, who);
    if (ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->queueEvent(e.release());
}

// The sending machine when it is a configured machine of the cluster; null
// (logged) otherwise. `need_group`: the machine must also belong to a machine
// group (a startd report files it under one of the group's instances).
ResMgrMachine* configuredPeer(Machine* peer, const char* what, bool need_group) {
    // A null peer casts to null and so takes the same refusal path as a machine of another type,
    // logged as "unknown". isCurrent also rejects a machine object that is no longer part of the
    // configuration.
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(peer);
    const char* name = peer ? peer->getName().c_str() : "unknown";
    if (!m || !m->isCurrent()) {
        dprintfx(D_ALWAYS, "%s from machine %s is ignored: it is not a configured machine of this cluster.\n", what,
                 name);
        return nullptr;
    }
    if (need_group) {
        // Only the group's existence matters; the reference obtained with it is given back when
        // this block ends.
        RefHold<QvMachineGroup> g = RefHold<QvMachineGroup>::adopt(m->get_machine_group(), __PRETTY_FUNCTION__);
        if (!g) {
            dprintfx(D_ALWAYS, "%s from machine %s is ignored: the machine belongs to no machine group.\n", what,
                     name);
            return nullptr;
        }
    }
    return m;
}

}  // namespace

// The bound can only tighten the stream's own limit: with a limit of 1000, a bound of 400 gives
// 400 and a bound of 2000 still gives 1000. The earlier limit is restored whether or not the read
// worked, because the stream is used again afterwards.
int readBoundedBody(QvStream& s, datum& body, unsigned bound) {
    unsigned was = s.bytesLimit();
    s.setBytesLimit(bound < was ? bound : was);
    int rc = s.readRecordBody(body);
    s.setBytesLimit(was);
    return rc;
}

// The sender is charged for the full bound before reading, since the size is not known yet, and
// the charge then shrinks to what arrived. With a bound of 1000 and a body of 300, 1000 is held
// during the read and 300 afterwards. A refused charge returns 0 with nothing read, and a failed
// read gives the charge back. Without a peer nothing is charged.
int readChargedBody(QvStream& s, datum& body, unsigned bound, Machine* peer, PeerBodyBound::Charge& charge) {
    charge.reset();
    if (peer && !ResMgrDaemon::bodyBound().charge(std::string(peer->getName().c_str()), bound, charge)) return 0;
    if (!readBoundedBody(s, body, bound)) {
        charge.reset();
        return 0;
    }
    charge.shrink(body.dsize > 0 ? (size_t)body.dsize : 0);
    return 1;
}

// ---------------------------------------------------------------- 20

void StartdInfoInboundTransaction::do_command() {
    // Owns the bytes until release() passes them to the transaction, so each earlier return frees
    // them.
    RawBody body;
    PeerBodyBound::Charge charge;
    stream->decode();
    if (!readChargedBody(*stream, *body, kMachineReportBound, machine, charge)) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from startd at %s\n", machine->getName().c_str());
        ok_flag = 0;
        return;
    }
    // The body has been read without the configuration lock; the checks
    // below read the configuration.
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    bool regions;
    ResMgrMachine* m;
    {
        // The region test and the sender check share one hold, so both see the same configuration.
        // When a region manager is configured the sender is not checked at all, and m stays null.
        ConfigReadHold control;
        QvMachine* me = d ? dynamic_cast<QvMachine*>(d->getmyMachine()) : nullptr;
        regions = me && !me->getMyRegion().empty();
        m = regions ? nullptr : configuredPeer(machine, "Startd update", true);
    }
    if (regions) {
        dprintfx(D_ALWAYS, "Startd update from machine %s is ignored because there is region manager configured.\n",
                 machine->getName().c_str());
        return;
    }
    if (!m) return;
    dprintfx(D_TRANSACTION, "@@@ StartdInfo machine %s\n", m->getName().c_str());
    // The slot is taken only for an accepted report and after the configuration hold has ended.
    // The last constructor argument records whether there was a daemon to take it from, so the
    // destructor returns only a slot that was really taken.
    if (d) d->acquireIntakeSlot();
    StartdInfoLocalTransaction* t = new StartdInfoLocalTransaction(m, body.release(), d != nullptr);
    // Must come before queueLocal, which may run the transaction at once; after that call t may no
    // longer exist. Moving the charge keeps the sender charged for as long as the transaction
    // holds it.
    t->charge = std::move(charge);
    // Applied here, on the connection's thread, when the machine's queue is
    // idle; queued behind what it holds otherwise.
    m->queueLocal(t, true);
}

// Null unless something is installed; then it is called with 1 before a report is applied and with
// -1 after.
std::atomic<StartdInfoLocalTransaction::ApplyHook> StartdInfoLocalTransaction::applyHook{nullptr};

StartdInfoLocalTransaction::StartdInfoLocalTransaction(ResMgrMachine* m, datum* body, bool counted)
    : OutboundTransAction(StartdInfoTransaction, SockStream), resmgr_machine(m), data(body), counted(counted) {}

// The slot is returned here rather than at the end of do_command, so a transaction destroyed
// without running gives it back too.
StartdInfoLocalTransaction::~StartdInfoLocalTransaction() {
    RawBody::destroy(data);
    if (counted && ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->releaseIntakeSlot();
}

// A report is applied under the configuration lock held for reading, so that
// a reconfiguration never replaces the configuration objects under it.
void StartdInfoLocalTransaction::set_thread_control() { Thread::gainControl(); }

void StartdInfoLocalTransaction::do_command() {
    static const char* const who = "virtual void StartdInfoLocalTransaction::do_command()";
    Thread::getThread()->remoteMachine = resmgr_machine;
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;

    // Only the exact value "1" turns this on. The sender's report is then decoded into the other
    // known members of its machine group as well.
    const char* sim = getenv("QV_SIMULATOR");
    if (sim && strcmp(sim, "1") == 0) {
        dprintfx(D_ALWAYS, "%s: QV_SIMILUTOR mode - propogate this Startd info to all machines.\n", who);
        MachineNameListStartdInfoFunctor names;
        RefHold<QvMachineGroup> g;
        {
            // The machine is locked just long enough to fetch its group. The reference keeps the
            // group alive while its member names are collected without that lock.
            MachineReadHold hold(*resmgr_machine, who);
            g = RefHold<QvMachineGroup>::adopt(resmgr_machine->get_machine_group(), who);
        }
        if (g) {
            g->traverseMemberMachineNames(names);
            g.reset();
        }
        for (const string& n : names.machine_names) {
            // The sender is left out because its own report is applied below, after the copies.
            if (Machine::nameCompare(n, resmgr_machine->getName()) == 0) continue;
            RefHold<Machine> found = RefHold<Machine>::adopt(Machine::find_machine(n, 1), who);
            ResMgrMachine* other = dynamic_cast<ResMgrMachine*>(found.get());
            if (!other) {
                dprintfx(D_ALWAYS, "%s: Machine %s of machine group is not known; it is skipped.\n", who, n.c_str());
                continue;
            }
            {
                // The hold ends before startdInfo and a new one is taken after it, so startdInfo
                // runs with no machine hold from here, just as in the sender's own call below.
                MachineWriteHold hold(*other, who);
                other->setFlags(QVM_HEARD_FROM);
            }
            {
                // Each machine gets a new stream over the same bytes, so each decode starts at the
                // beginning.
                QvStream copy(data, XDR_DECODE);
                other->startdInfo(copy);
            }
            MachineWriteHold hold(*other, who);
            // Cleared after startdInfo, so a value set there from the copied report does not
            // remain on this machine.
            other->set_schedd_runs_here(0);
        }
    }

    {
        // Loaded once, so the call with -1 goes to the same function as the call with 1 even if
        // the hook is changed in between.
        ApplyHook hook = applyHook.load(std::memory_order_relaxed);
        if (hook) hook(resmgr_machine, 1);
        QvStream s(data, XDR_DECODE);
        ok_flag = resmgr_machine->startdInfo(s) ? 1 : 0;
        if (hook) hook(resmgr_machine, -1);
    }
    // Reports that failed to decode are counted too, with the outcome passed along.
    if (d) d->countStartdReport(ok_flag != 0);

    if (d && d->cmWantsStartdUpdates()) d->startdUpdateForward();
    // The bytes go now; the datum goes with the transaction.
    RawBody::freeBytes(data);
}

// ---------------------------------------------------------------- 27

void StartdShutdownCommand::do_command() {
    dprintfx(D_TRANSACTION | D_ALWAYS, "@@@ StartdShutdown machine %s\n", machine->getName().c_str());
    stream->decode();
    stream->skiprecord();
    // A machine outside any machine group may still report its shut-down, so no group is asked
    // for.
    ResMgrMachine* m = configuredPeer(machine, "Startd shut-down", false);
    if (!m) return;
    m->queueLocal(new StartdShutdownLocalTransaction(m));
}

StartdShutdownLocalTransaction::StartdShutdownLocalTransaction(ResMgrMachine* m)
    : OutboundTransAction(StartdShutdownCmd, SockStream), startd_machine(m) {}

// A report is applied under the configuration lock held for reading, so that
// a reconfiguration never replaces the configuration objects under it.
void StartdShutdownLocalTransaction::set_thread_control() { Thread::gainControl(); }

void StartdShutdownLocalTransaction::do_command() {
    static const char* const who = "virtual void StartdShutdownLocalTransaction::do_command()";
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    dprintfx(D_TRANSACTION, "@@@ StartdShutdownLocal machine %s\n", startd_machine->getName().c_str());
    {
        // The four fields change under one hold, so a reader that locks the machine sees it either
        // up or fully down. The forward request and the event follow once the lock is free.
        MachineWriteHold hold(*startd_machine, who);
        startd_machine->set_time_stamp((int)time(nullptr));
        startd_machine->set_startd_running(0);
        startd_machine->clearFlags(QVM_STARTD_UP);
        startd_machine->set_startd_state("Down");
    }
    if (d) d->requestStartdForward(false);
    dprintfx(D_FULLDEBUG, "Send QVR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n",
             startd_machine->getName().c_str());
    MachineDownRmEvent* e = new MachineDownRmEvent();
    string n = startd_machine->getName();
    e->machineName(n);
    queueEvent(e, who);
}

// ---------------------------------------------------------------- 120

void SendAllAdaptersInboundTransaction::do_command() {
    RawBody body;
    PeerBodyBound::Charge charge;
    stream->decode();
    if (!readChargedBody(*stream, *body, kMachineReportBound, machine, charge)) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
                 machine->getName().c_str());
        ok_flag = 0;
        return;
    }
    ResMgrMachine* m;
    {
        ConfigReadHold control;
        // An adapter list needs a configured sender but no machine group, unlike a startd report.
        m = configuredPeer(machine, "Adapter list", false);
    }
    if (!m) return;
    dprintfx(D_TRANSACTION, "@@@ SendAllAdapters machine %s\n", m->getName().c_str());
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d) d->acquireIntakeSlot();
    SendAllAdaptersLocalTransaction* t = new SendAllAdaptersLocalTransaction(m, body.release(), d != nullptr);
    t->charge = std::move(charge);
    m->queueLocal(t);
}

SendAllAdaptersLocalTransaction::SendAllAdaptersLocalTransaction(ResMgrMachine* m, datum* body, bool counted)
    : OutboundTransAction(SendAllAdapters, SockStream), resmgr_machine(m), data(body), counted(counted) {}

SendAllAdaptersLocalTransaction::~SendAllAdaptersLocalTransaction() {
    RawBody::destroy(data);
    if (counted && ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->releaseIntakeSlot();
}

// A report is applied under the configuration lock held for reading, so that
// a reconfiguration never replaces the configuration objects under it.
void SendAllAdaptersLocalTransaction::set_thread_control() { Thread::gainControl(); }

void SendAllAdaptersLocalTransaction::do_command() {
    static const char* const who = "virtual void SendAllAdaptersLocalTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ SendAllAdaptersLocalTransaction from %s\n", resmgr_machine->getName().c_str());
    // Without a body the decode is skipped and ok_flag is left alone; the event is still queued.
    if (data) {
        MachineWriteHold hold(*resmgr_machine, who);
        // Built from the machine before decoding starts and put back by restore() afterwards, even
        // when the decode fails. Both happen inside the same write hold, so no other thread that
        // locks the machine sees the values in between.
        ResMgrMachine::Owned owned(*resmgr_machine);
        bool found = false;
        int rc;
        {
            QvStream s(data, XDR_DECODE);
            // decodeNamed gets the machine through a pointer variable of the base type, and that
            // variable is read again afterwards to adopt the reference.
            QvMachine* target = resmgr_machine;
            rc = QvMachine::decodeNamed(s, target, false, found);
            // The machine decoded into comes with a reference of its own.
            RefHold<QvMachine> decoded = RefHold<QvMachine>::adopt(target, who);
        }
        owned.restore(*resmgr_machine);
        // Both are needed: a record that decodes without setting found is treated as an error just
        // like a broken one.
        ok_flag = rc && found ? 1 : 0;
        if (!ok_flag)
            dprintfx(D_ALWAYS,
                     "SendAllAdaptersInboundTransaction::do_command: Error receiving machine context from Startd at "
                     "%s\n",
                     resmgr_machine->getName().c_str());
        RawBody::freeBytes(data);
    }
    dprintfx(D_FULLDEBUG, "Send QVR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
             resmgr_machine->getName().c_str());
    MachineUpdateAdapterRmEvent* e = new MachineUpdateAdapterRmEvent();
    e->machine(resmgr_machine);
    queueEvent(e, who);
}

/*
 * Carries a region manager's traffic between the startds of its region and the resource manager.
 * Inbound handlers read a record on the connection, check the sender with regionPeer or against
 * the daemon, and then either answer directly, queue a local transaction on the sending machine,
 * or queue an outbound one. Local transactions change the machine under its write lock and do no
 * network input or output of their own. Outbound transactions report failure by clearing ok_flag,
 * and their reInit methods count down how many repeats are left. The daemon object is the shared
 * state: its region name, its resource manager queue, and the energy fields guarded by
 * energy_lock.
 */
#include "RegMgrTransactions.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "AllCommands.h"
#include "Dprintf.h"
#include "Machine.h"
#include "QvCluster.h"
#include "QvCoEfficients.h"
#include "QvMachineGroup.h"
#include "QvRegion.h"
#include "QvStream.h"
#include "RegMgrAdapter.h"
#include "RegMgrDaemon.h"
#include "RegMgrMachine.h"
#include "StartdInfoBody.h"
#include "StartdVerify.h"

namespace {

// Passed to buildStartdInfoBody as the route for the 228 body. RegMgrMachine's enableRoute filters
// machines inside this same route, so the two values must stay equal.
const unsigned kRelayRouteWord = 0xBC0000E4u;
// Attempts of the announcements and the heartbeat toward a resource manager
// that does not answer: the heartbeat is sent again every interval, and an
// answer of -1 to it announces this region manager again, so giving up an
// attempt loses nothing.
const int kLinkTries = 3;

// Frees the buffer but not the datum itself, and clears the pointer and size. That makes repeated
// calls harmless, which the transactions below rely on: they free a body once it is used and again
// in their destructors. The buffer must come from malloc.
void freeBody(datum* d) {
    if (!d) return;
    std::free(d->dptr);
    d->dptr = nullptr;
    d->dsize = 0;
}

}  // namespace

// Accepts a peer only if it is a RegMgrMachine, is current, and its region is non-empty and equal
// to the local one. A null peer fails the dynamic_cast and is refused like any other. An empty
// region is refused even when the local region name is empty too, so two unset names never count
// as a match. The argument `what` only labels the log line.
RegMgrMachine* regionPeer(Machine* peer, const char* what) {
    RegMgrMachine* m = dynamic_cast<RegMgrMachine*>(peer);
    const char* name = peer ? peer->getName().c_str() : "unknown";
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    // gainControl tells whether this call took control, and only then is it given back. Callers
    // that already hold control therefore keep it.
    int gained = Thread::gainControl();
    bool ok = m && m->isCurrent() && d;
    string region;
    if (ok) {
        // The read lock is needed because StartdInfoLocalTransaction may be setting the region
        // under the write lock. The name is copied out so that the comparison runs without the
        // lock.
        m->readLock(__PRETTY_FUNCTION__);
        region = m->getMyRegion();
        m->unlock(__PRETTY_FUNCTION__);
        ok = !region.empty() && region == d->localRegionName();
    }
    if (gained) Thread::loseControl();
    if (!ok) {
        dprintfx(D_ALWAYS, "%s from machine %s is ignored: it is not a configured machine of this region.\n", what,
                 name);
        return nullptr;
    }
    return m;
}

// ---------------------------------------------------------------- 20

void StartdInfoInboundTransaction::do_command() {
    datum* body = new datum;
    stream->decode();
    if (!stream->readRecordBody(*body)) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from startd at %s\n", machine->getName().c_str());
        delete body;
        ok_flag = 0;
        return;
    }
    RegMgrMachine* m = regionPeer(machine, "Startd update");
    if (!m) {
        // The record was already read in full, so a refused report only needs its buffer and datum
        // released; ok_flag is left alone.
        freeBody(body);
        delete body;
        return;
    }
    // Ownership of the datum and its buffer passes to the local transaction, so nothing here may
    // touch `body` afterwards.
    m->queueLocal(new StartdInfoLocalTransaction(m, body));
}

StartdInfoLocalTransaction::StartdInfoLocalTransaction(RegMgrMachine* m, datum* body)
    : OutboundTransAction(StartdInfoTransaction, SockStream), regmgr_machine(m), data(body) {}

StartdInfoLocalTransaction::~StartdInfoLocalTransaction() {
    // After do_command has run the buffer is already gone and this call does nothing. It matters
    // when the transaction is destroyed without having run.
    freeBody(data);
    delete data;
}

void StartdInfoLocalTransaction::do_command() {
    static const char* const who = "virtual void StartdInfoLocalTransaction::do_command()";
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    // The thread's remote machine is set to the reporting startd before any of the body is
    // decoded.
    Thread::getThread()->remoteMachine = regmgr_machine;
    // A report is applied only when all of it decodes, so that a broken
    // record never leaves the machine half changed.
    if (!regmgr_machine->reportDecodes(data)) {
        dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", regmgr_machine->getName().c_str());
        // A forward is requested even when the report is rejected; the machine itself is unchanged
        // at this point.
        if (d) d->requestForward(false);
        ok_flag = 0;
        freeBody(data);
        return;
    }
    {
        // The stream reads directly from `data`, so it lives in its own block and is gone before
        // freeBody releases the buffer below.
        QvStream s(data, XDR_DECODE);
        ok_flag = regmgr_machine->startdInfo(s) ? 1 : 0;
    }
    if (d) {
        string region = d->localRegionName();
        regmgr_machine->writeLock(who);
        // Applying the report can leave the machine with another region value. It is set back to
        // the local region because regionPeer compares exactly this value; with a different one,
        // the machine's next message would be refused.
        if (regmgr_machine->getMyRegion() != region) regmgr_machine->setMyRegion(region);
        regmgr_machine->unlock(who);
    }
    freeBody(data);
}

// ---------------------------------------------------------------- 27

void StartdShutdownCommand::do_command() {
    stream->decode();
    // The notice carries nothing that is used here; the sender's identity is enough. The rest of
    // the record is skipped before the check, so a refused sender's record is consumed as well.
    stream->skiprecord();
    RegMgrMachine* m = regionPeer(machine, "Startd shut-down");
    if (!m) return;
    // Uses the same local queue of the machine as the reports of 20, rather than changing the
    // machine on the connection's thread.
    m->queueLocal(new StartdShutdownLocalTransaction(m));
}

StartdShutdownLocalTransaction::StartdShutdownLocalTransaction(RegMgrMachine* m)
    : OutboundTransAction(StartdShutdownCmd, SockStream), startd_machine(m) {}

void StartdShutdownLocalTransaction::do_command() {
    static const char* const who = "virtual void StartdShutdownLocalTransaction::do_command()";
    // Time stamp, running count, flag and state change under one hold of the lock, so a reader
    // that takes the lock never sees a startd that is half down.
    startd_machine->writeLock(who);
    startd_machine->set_time_stamp((int)time(nullptr));
    startd_machine->set_startd_running(0);
    startd_machine->clearFlags(QVM_STARTD_UP);
    startd_machine->set_startd_state("Down");
    startd_machine->unlock(who);
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    // Requested only after the machine's lock is released.
    if (d) d->requestForward(false);
}

// ---------------------------------------------------------------- 120 (local)

SendAllAdaptersLocalTransaction::SendAllAdaptersLocalTransaction(RegMgrMachine* m, datum* body)
    : OutboundTransAction(SendAllAdapters, SockStream), regmgr_machine(m), data(body) {}

SendAllAdaptersLocalTransaction::~SendAllAdaptersLocalTransaction() {
    // A null body is normal here: the report that queued this had already updated the adapter
    // list.
    if (data) {
        freeBody(data);
        delete data;
    }
}

void SendAllAdaptersLocalTransaction::do_command() {
    static const char* const who = "virtual void SendAllAdaptersLocalTransaction::do_command()";
    dprintfx(0x20000000000ULL, "SendAllAdaptersLocalTransaction for %s\n", regmgr_machine->getName().c_str());
    // The machine's adapter list was updated by the report that queued this.
    int gained = Thread::gainControl();
    // Control is taken before the machine's lock and given back after it. Both exits below keep
    // that order.
    regmgr_machine->writeLock(who);
    // Without a body the test is skipped and the adapters already on the machine are processed.
    // With a body that does not decode, processing is skipped altogether. receiveMachineObject
    // needs the write lock taken above.
    if (data && !regmgr_machine->receiveMachineObject(data)) {
        dprintfx(D_ALWAYS, "%s: Error receiving machine context from Startd at %s\n", who,
                 regmgr_machine->getName().c_str());
        regmgr_machine->unlock(who);
        if (gained) Thread::loseControl();
        return;
    }
    // Runs under the same hold of the lock as the update, so no other writer can change the
    // adapter list in between.
    RegMgrHeartbeat::instance().processAllAdapters(regmgr_machine);
    regmgr_machine->unlock(who);
    if (gained) Thread::loseControl();
}

// ---------------------------------------------------------------- 228

ForwardStartdInfoOutboundTransaction::ForwardStartdInfoOutboundTransaction()
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream), _retries(3) {
    origin(QV_XactRegMgr);
    destination(QV_XactResd);
    fromReservedPort();
}

ForwardStartdInfoOutboundTransaction::~ForwardStartdInfoOutboundTransaction() { freeBody(&data); }

void ForwardStartdInfoOutboundTransaction::do_command() {
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    // A retry runs do_command again on the same object. The body of the previous attempt is
    // dropped and built anew, so each attempt sends the state of its own moment.
    freeBody(&data);
    Thread* self = Thread::getThread();
    Machine* previous = self->remoteMachine;
    // While the body is built, the thread's remote machine is the receiver of the relay. The
    // previous value is put back right after the build, before anything is sent.
    if (machine) self->remoteMachine = machine;
    dprintfx(D_FULLDEBUG | 0x100000ULL,
             "FORWARD_STARTD_INFO: Preparing startd info buffer to send to resource manager.\n");
    // Control is held only while the body is built from shared objects. The finished buffer is
    // then written without it, so a slow resource manager does not hold up other threads.
    int gained = Thread::gainControl();
    string region = d ? d->localRegionName() : string();
    // The receiver's last known version goes into the build; -1 is passed when there is no
    // machine.
    const int built =
        buildStartdInfoBody(&data, kRelayRouteWord, machine ? machine->getLastKnownVersion() : -1, &region);
    if (gained) Thread::loseControl();
    self->remoteMachine = previous;
    if (!built) {
        // Nothing is sent; the attempt counts as done.
        freeBody(&data);
        return;
    }
    stream->encode();
    if (!stream->writeRecordBody(data)) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send datum.\n");
        ok_flag = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send endofrecord.\n");
        ok_flag = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "FORWARD_STARTD_INFO: Sent %d bytes of startd info to the resource manager.\n",
             (int)data.dsize);
}

// Starting from 3, the first two calls leave 2 and 1 and ask for a retry; the third leaves 0 and
// drops the transaction. refreshStartdInfo is called each time, including the last, when no retry
// follows.
int ForwardStartdInfoOutboundTransaction::reInit(int) {
    --_retries;
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    if (d) d->refreshStartdInfo();
    return _retries > 0 ? RETRY : DEQUEUE;
}

// ---------------------------------------------------------------- 264 in

void StartdVerifyAckInboundTransaction::do_command() {
    static const char* const who = "virtual void StartdVerifyAckInboundTransaction::do_command()";
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    stream->decode();
    // The sender is checked before anything but the record's direction is handled, and a refused
    // record is skipped whole.
    if (!d || !d->isCurrentResourceManager(machine)) {
        dprintfx(D_ALWAYS, "%s: Verification acknowledgements from %s are ignored: it is not the resource manager.\n",
                 who, machine->getName().c_str());
        stream->skiprecord();
        ok_flag = 0;
        return;
    }
    int count = 0;
    // A negative count is refused. A count of zero is valid: it yields an empty table, the
    // acknowledgement is still sent and nothing is queued.
    if (!stream->route(count) || count < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot receive count of startd hosts.\n", who);
        ok_flag = 0;
        return;
    }
    HostTable* verified = new HostTable(47, 0.75f);
    // This reference keeps the table alive through the method; every exit from here on has to
    // release it.
    verified->get_ref(who);
    for (int i = 0; i < count; ++i) {
        string host;
        if (!stream->route(host)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive startd host name.\n", who);
            verified->rel_ref(who);
            ok_flag = 0;
            return;
        }
        verified->insert(host, host);
    }
    stream->skiprecord();
    // The startds are handled only after the whole list was read and this acknowledgement went
    // out. If either step fails, no startd has been queued anything, so a repeated list starts
    // from a clean slate.
    if (!send_ack(1)) {
        dprintfx(D_ALWAYS, "%s: Cannot send acknowledgement.\n", who);
        verified->rel_ref(who);
        ok_flag = 0;
        return;
    }
    string names;
    for (auto it = verified->begin(); it != verified->end(); ++it) {
        // The reference that comes with the found machine is released at the end of the pass,
        // after its name was added to the log text. An unknown host is logged and does not stop
        // the others.
        Machine* m = Machine::find_machine(it->_key, 1);
        if (!m) {
            dprintfx(D_ALWAYS, "%s: Startd host %s is not known here; it is not acknowledged.\n", who,
                     it->_key.c_str());
            continue;
        }
        m->queueStartd(new StartdVerifyAckOutboundTransaction(nullptr, 3));
        if (!names.empty()) names += ", ";
        names += m->getName();
        m->rel_ref(who);
    }
    verified->rel_ref(who);
    dprintfx(D_FULLDEBUG | 0x100000ULL, "%s: Verification acknowledgements queued to: %s\n", who, names.c_str());
}

// ---------------------------------------------------------------- 189

// 189 to the local master and to the resource manager, 228 and 206: their
// receivers hear them only from a privileged process (a reserved port).
RegMgrNotifyOutboundTransAction::RegMgrNotifyOutboundTransAction()
    : OutboundTransAction(RegMgrNotifyCmd, SockStream), _retries(kLinkTries) {
    fromReservedPort();
}

// The announcement to the master is an empty record: ending the record is all there is to send.
void RegMgrNotifyOutboundTransAction::do_command() { ok_flag = stream->endofrecord(TRUE) ? 1 : 0; }

// With kLinkTries at 3, two calls return RETRY and the third returns DEQUEUE.
int RegMgrNotifyOutboundTransAction::reInit(int) { return --_retries > 0 ? RETRY : DEQUEUE; }

RegMgrnotifyRESDOutboundTransaction::RegMgrnotifyRESDOutboundTransaction()
    : OutboundTransAction(RegMgrNotifyCmd, SockStream), _retries(kLinkTries) {
    fromReservedPort();
}

void RegMgrnotifyRESDOutboundTransaction::do_command() {
    static const char* const who = "virtual void RegMgrnotifyRESDOutboundTransaction::do_command()";
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    dprintfx(D_TRANSACTION, "RegMgrnotifyRESDOutboundTransaction\n");
    // Control is held from the region lookup until the region object has been encoded, because the
    // object is shared and is routed directly instead of through a prepared buffer. It is given
    // back before the record is ended.
    int gained = Thread::gainControl();
    QvCluster* c = d ? d->cluster() : nullptr;
    string region_name = d ? d->localRegionName() : string();
    Machine* me = d ? d->getmyMachine() : nullptr;
    QvRegion* r = c ? c->getRegion(region_name) : nullptr;
    // Without a configured region nothing is sent, and ok_flag is left alone, so this does not
    // count as a failure.
    if (!r) {
        if (gained) Thread::loseControl();
        dprintfx(D_ALWAYS, "%s: The local machine's region '%s' is not configured; there is nothing to announce.\n",
                 who, region_name.c_str());
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: notify resource manager %s that %s is the manager of region %s\n", who,
             machine ? machine->getName().c_str() : "", me ? me->getName().c_str() : "", region_name.c_str());
    stream->encode();
    // The casts produce a pointer of the base type, so that the region is routed as an Element.
    int ok = stream->route(static_cast<Element* const&>(static_cast<Element*>(r)));
    // Pairs with the reference obtained from getRegion; the region must not be used after this.
    r->rel_ref(who);
    if (gained) Thread::loseControl();
    if (!ok) {
        dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send QvRegion object.\n");
        ok_flag = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "RegMgrnotifyRESDOutboundTransaction: Failed to send endofrecord.\n");
        ok_flag = 0;
        return;
    }
    // Resource managers of version 230 and later are also asked for energy coefficients. The flag
    // is raised before the request is queued, so that it is already set when an answer clears it
    // again.
    if (remoteVersion() > 229 && d) {
        WRITE_LOCK(d->energy_lock, "energy_lock");
        d->prepareEnergyData = true;
        RELEASE_LOCK(d->energy_lock, "energy_lock");
        d->queueResourceManager(new GetEnergyCoefficientsOutboundTransaction());
    }
}

int RegMgrnotifyRESDOutboundTransaction::reInit(int) { return --_retries > 0 ? RETRY : DEQUEUE; }

// ---------------------------------------------------------------- 208

RegMgrInfoOutboundTransAction::RegMgrInfoOutboundTransAction()
    : OutboundTransAction(RegmgrInfoTransaction, SockStream), _retries(kLinkTries) {}

void RegMgrInfoOutboundTransAction::do_command() {
    static const char* const who = "virtual void RegMgrInfoOutboundTransAction::do_command()";
    // Preset to 1 so that a resource manager that sends no acknowledgement is treated as having
    // accepted the heartbeat.
    int ack = 1;
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Failed to send endofrecord to resource manager.\n", who);
        ok_flag = 0;
        return;
    }
    // With no machine to ask, 233 is assumed, which falls in the range that does read an
    // acknowledgement.
    int v = machine ? machine->getLastKnownVersion() : 233;
    // An acknowledgement is read from versions 223 to 229 and from 232 on. So 225 and 233 are read
    // from, while 222, 230 and 231 are not; waiting for an answer from those would be waiting for
    // something not expected.
    if ((v >= 223 && v <= 229) || v > 231) {
        stream->decode();
        if (!stream->route(ack)) {
            dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from resource manager.\n", who);
            ok_flag = 0;
            return;
        }
        stream->skiprecord();
    }
    // The heartbeat itself succeeded here, so it is not repeated; the cure is a new announcement.
    // Other acknowledgement values need no action.
    if (ack == -1) {
        dprintfx(D_ALWAYS,
                 "%s: The resource manager does not recognize this region manager. Initiating a RegMgrNotify "
                 "transaction.\n",
                 who);
        RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
        if (d) d->queueResourceManager(new RegMgrnotifyRESDOutboundTransaction());
    }
}

int RegMgrInfoOutboundTransAction::reInit(int) { return --_retries > 0 ? RETRY : DEQUEUE; }

// ---------------------------------------------------------------- 193

void RESDnotifyInboundTransaction::do_command() {
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    stream->decode();
    if (!stream->route(resource_manager)) {
        dprintfx(D_ALWAYS, "RESD_NOTIFY: Can't receive RESD name from master.\n");
        ok_flag = 0;
        return;
    }
    stream->skiprecord();
    dprintfx(D_ALWAYS, "RESDnotifyStartd resmgr %s\n", resource_manager.c_str());
    // Compared by identity with the daemon's own machine object, not by name.
    if (!d || machine != d->getmyMachine()) {
        dprintfx(D_ALWAYS, "RESD_NOTIFY: The notice from %s is ignored: only the local master sends it.\n",
                 machine->getName().c_str());
        return;
    }
    if (!d->isResourceManagerCandidate(resource_manager)) {
        dprintfx(D_ALWAYS, "RESD_NOTIFY: %s is not a configured resource manager; the notice is ignored.\n",
                 resource_manager.c_str());
        return;
    }
    // Control is given up before waiting for the configuration lock. Otherwise a thread that holds
    // the lock and waits for control could never go on, and neither could this one. It is taken
    // back only if it was held.
    int held = Thread::loseControl();
    WRITE_LOCK(QvNetProcess::config_lock, "Configuration");
    d->resdChange(resource_manager);
    RELEASE_LOCK(QvNetProcess::config_lock, "Configuration");
    if (held) Thread::gainControl();
    // Queued after the change, and with the announcement ahead of the heartbeat: a resource
    // manager that does not know this region manager yet could answer the heartbeat with -1.
    d->queueResourceManager(new RegMgrnotifyRESDOutboundTransaction());
    d->queueResourceManager(new RegMgrInfoOutboundTransAction());
    RegMgrAdapter::resetAllAdaptersHeartbeatStatus();
}

// ---------------------------------------------------------------- 249

void GetEnergyCoEfficientsCommand::do_command() {
    static const char* const who = "virtual void GetEnergyCoEfficientsCommand::do_command()";
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    dprintfx(D_FULLDEBUG, "%s: Enter\n", who);
    dprintfx(D_FULLDEBUG, "RegMgr: get coefficients request from stard %s.\n", machine->getName().c_str());
    stream->decode();
    stream->skiprecord();
    if (!d || !regionPeer(machine, "Energy coefficients request")) {
        ok_flag = 0;
        return;
    }
    // Held until the coefficients are encoded. The transaction that receives new ones swaps the
    // pointer under the write lock and then releases the old object, which could otherwise vanish
    // while it is being sent.
    READ_LOCK(d->energy_lock, "energy_lock");
    // The startd gets 1 followed by the coefficients, 0 when the energy function is disabled, or
    // -1 when there is nothing to give yet. hasData of 1 without an object also gives -1. A
    // download in progress only changes the log; the answer stays -1.
    int answer = -1;
    if (d->hasData == 1) {
        dprintfx(D_FULLDEBUG, "%s: The regmgr has data from resmgr\n", who);
        answer = d->engCoeff ? 1 : -1;
    } else if (d->hasData == 0) {
        dprintfx(D_FULLDEBUG, "%s: The energy function is disabled.\n", who);
        answer = 0;
    } else if (d->prepareEnergyData) {
        dprintfx(D_FULLDEBUG, "%s: The regmgr is downloading coefficients, try later.\n", who);
    }
    dprintfx(D_FULLDEBUG, "%s: send back hasEngData %d to startd.\n", who, answer);
    stream->encode();
    int ok = stream->route(answer);
    if (ok && answer == 1) ok = stream->route(static_cast<Element* const&>(static_cast<Element*>(d->engCoeff)));
    RELEASE_LOCK(d->energy_lock, "energy_lock");
    if (!ok || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "ENERGY:%s: Cannot send end of record for node %s.\n", who, machine->getName().c_str());
        ok_flag = 0;
    }
    dprintfx(D_FULLDEBUG, "%s: Leave\n", who);
}

GetEnergyCoefficientsOutboundTransaction::GetEnergyCoefficientsOutboundTransaction()
    : OutboundTransAction(GetEnergyCoEfficientsCmd, SockStream), _retries(kLinkTries) {}

void GetEnergyCoefficientsOutboundTransaction::do_command() {
    static const char* const who = "virtual void GetEnergyCoefficientsOutboundTransaction::do_command()";
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    dprintfx(D_FULLDEBUG, "%s: Enter\n", who);
    dprintfx(D_FULLDEBUG, "RegMgr: get coefficients from Resource Manager.\n");
    if (!stream->endofrecord(TRUE)) dprintfx(D_FULLDEBUG, "GetEnergyCoefficients: Failed to send endofrecord.\n");
    // Stays -1 if the answer cannot be read, so the log line below does not show a made-up result.
    int flag = -1;
    stream->decode();
    int got = stream->route(flag);
    dprintfx(D_FULLDEBUG, "%s: resmgr has energy data = %d\n", who, flag);
    if (got && flag == 1 && d) {
        // The coefficients replace the old ones only when they decode whole.
        Element* e = nullptr;
        int decoded = stream->route(e);
        // Decoding may succeed and still give another kind of object; the cast turns that into
        // null, and the decoded object is released in the else branch.
        QvCoEfficients* coeffs = decoded ? dynamic_cast<QvCoEfficients*>(e) : nullptr;
        if (coeffs) {
            // The reference is taken before the object is published, so it is owned by the daemon
            // from the moment others can see it.
            coeffs->get_ref(who);
            WRITE_LOCK(d->energy_lock, "energy_lock");
            QvCoEfficients* old = d->engCoeff;
            d->engCoeff = coeffs;
            d->hasData = 1;
            d->prepareEnergyData = false;
            RELEASE_LOCK(d->energy_lock, "energy_lock");
            // Released outside the lock. Readers use the pointer only under the read lock, so once
            // the write lock was granted none of them was still using the old object.
            if (old) old->rel_ref(who);
            dprintfx(D_FULLDEBUG, "%s: The energy function is enabled!\n", who);
            dprintfx(D_FULLDEBUG, "%s: dump the data received %p!\n", who, (void*)coeffs);
            dprintfx(D_FULLDEBUG, "%s: get the data %p!\n", who, (void*)coeffs);
        } else {
            Element::release_decoded(e);
            dprintfx(D_ALWAYS, "ENERGY: Error while receiving node coefficients from %s .\n",
                     machine ? machine->getName().c_str() : "");
        }
        stream->skiprecord();
    } else if (got && flag == 0 && d) {
        WRITE_LOCK(d->energy_lock, "energy_lock");
        // Any coefficients already held stay in engCoeff, but requests are answered 0 because
        // hasData decides first.
        d->hasData = 0;
        d->prepareEnergyData = false;
        RELEASE_LOCK(d->energy_lock, "energy_lock");
        dprintfx(D_FULLDEBUG, "%s: The energy function is disabled!\n", who);
        stream->skiprecord();
    } else {
        // Another value, such as -1, changes neither hasData nor the coefficients held.
        stream->skiprecord();
    }
    // Only an unreadable flag fails the attempt. Coefficients that do not decode are logged, but
    // the old ones stay and the request is not marked as failed.
    if (!got) ok_flag = 0;
    dprintfx(D_FULLDEBUG, "Leave %s:\n", who);
}

int GetEnergyCoefficientsOutboundTransaction::reInit(int) { return --_retries > 0 ? RETRY : DEQUEUE; }

// ---------------------------------------------------------------- 257

void SendPowerModeCmdInboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "SendPowerModeCmdInboundTransaction: recv power mode from compute node %s.\n",
             machine->getName().c_str());
    // The report is read only from a startd of version 230 or later.
    if (remoteVersion() > 229) {
        string text;
        stream->decode();
        if (!stream->route(text)) {
            dprintfx(D_ALWAYS, "Cannot receive power mode from startd at %s\n", machine->getName().c_str());
            ok_flag = 0;
        } else if (Machine::nameCompare(text, machine->getName()) != 0) {
            // A startd reports for its own node only.
            dprintfx(D_ALWAYS,
                     "SendPowerModeCmdInboundTransaction: the report of %s names %s; it is not relayed.\n",
                     machine->getName().c_str(), text.c_str());
        } else if (regionPeer(machine, "Power mode report")) {
            RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
            if (d) d->queueResourceManager(new SendPowerModeOutboundTransaction(text));
        }
        // Reached from each branch above, so the record is consumed whether the report was
        // relayed, refused or unreadable.
        stream->skiprecord();
    }
    dprintfx(D_FULLDEBUG, "SendPowerModeCmdInboundTransaction: leave.\n");
}

SendPowerModeOutboundTransaction::SendPowerModeOutboundTransaction(const string& mode)
    : OutboundTransAction(SendPowerModeCmd, SockStream), data(mode), _retries(3) {
    origin(QV_XactRegMgr);
    destination(QV_XactResd);
    dprintfx(D_FULLDEBUG, "SendPowerModeOutboundTransaction: send power state to %s.\n", "resource manager");
}

void SendPowerModeOutboundTransaction::do_command() {
    stream->encode();
    // The text is the transaction's own copy, so a retry can send it again after the inbound
    // handler is gone.
    if (!stream->route(data)) {
        dprintfx(D_ALWAYS, "SendPowerModeOutboundTransaction: Failed to send machine's power state to %s.\n",
                 "Resource Manager");
        ok_flag = 0;
    } else if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "SendPowerModeOutboundTransaction: Failed to send endofrecord to %s.\n",
                 "Resource Manager");
        ok_flag = 0;
    }
    dprintfx(D_FULLDEBUG, "Leave %s:\n", __PRETTY_FUNCTION__);
}

// The old value is tested before it is lowered: 3, 2 and 1 each grant a retry and 0 ends it. That
// is three repeats, one more than the pre-decrement used by the other transactions here gives from
// the same start.
int SendPowerModeOutboundTransaction::reInit(int) { return _retries-- > 0 ? RETRY : DEQUEUE; }

// ---------------------------------------------------------------- 201

void RemoveStartdMonitoringInboundTransaction::do_command() {
    static const char* const who = "virtual void RemoveStartdMonitoringInboundTransaction::do_command()";
    stream->decode();
    stream->skiprecord();
    RegMgrMachine* m = regionPeer(machine, "Removal from monitoring");
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    // regionPeer has already logged a refused sender, so nothing more is reported.
    if (!m || !d) return;
    // The adapters are removed under the machine's write lock. The machine is taken out of the
    // daemon's region only after that, with the lock released.
    m->writeLock(who);
    RegMgrAdapter::removeAllAdaptersOfMachine(m);
    m->unlock(who);
    d->removeRegionMachine(m->getName());
}

/*
 * Receives startd reports and shut-down notices, applies them to the sending machine, and passes
 * the region's state on to the resource manager. Inbound handlers check the sender with regionPeer
 * and, for reports and shut-downs, hand the work to a local transaction on that machine's queue,
 * which then owns any report bytes. Machine fields changed directly here are changed under a
 * MachineWriteHold. The forwarding transaction builds its body afresh on each attempt, so a retry
 * sends current state.
 */
#include "StartdRelay.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "AllCommands.h"
#include "Dprintf.h"
#include "Machine.h"
#include "QvStream.h"
#include "RawBody.h"
#include "RegMgrAdapter.h"
#include "RegMgrCommands.h"
#include "RegMgrDaemon.h"
#include "RegMgrMachine.h"
#include "StartdInfoBody.h"

namespace {

const unsigned kRelayRouteWord = 0xBC0000E4u;

}  // namespace

// ---------------------------------------------------------------- 20

void StartdInfoInboundTransaction::do_command() {
    // Allocated on the heap because it outlives this handler: once the sender is accepted, the
    // local transaction takes it over and deletes it.
    datum* body = new datum;
    stream->decode();
    if (!stream->readRecordBody(*body)) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from startd at %s\n", machine->getName().c_str());
        delete body;
        ok_flag = 0;
        return;
    }
    // A refused sender gets no local transaction, so the bytes and the datum must both be released
    // here.
    RegMgrMachine* m = regionPeer(machine, "Startd update");
    if (!m) {
        RawBody::freeBytes(body);
        delete body;
        return;
    }
    m->queueLocal(new StartdInfoLocalTransaction(m, body));
}

StartdInfoLocalTransaction::StartdInfoLocalTransaction(RegMgrMachine* m, datum* body)
    : OutboundTransAction(StartdInfoTransaction, SockStream), regmgr_machine(m), data(body) {}

// do_command has usually freed the bytes already. Freeing them again relies on freeBytes accepting
// a datum it has emptied, and it covers a transaction destroyed before it ran.
StartdInfoLocalTransaction::~StartdInfoLocalTransaction() {
    RawBody::freeBytes(data);
    delete data;
}

void StartdInfoLocalTransaction::do_command() {
    static const char* const who = "virtual void StartdInfoLocalTransaction::do_command()";
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    Thread::getThread()->remoteMachine = regmgr_machine;
    // A report is applied only when all of it decodes, so that a broken
    // record never leaves the machine half changed.
    if (!regmgr_machine->reportDecodes(data)) {
        dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", regmgr_machine->getName().c_str());
        if (d) d->requestForward(false);
        ok_flag = 0;
        RawBody::freeBytes(data);
        return;
    }
    {
        QvStream s(data, XDR_DECODE);
        ok_flag = regmgr_machine->startdInfo(s) ? 1 : 0;
    }
    if (d) {
        string region = d->localRegionName();
        // Runs after startdInfo, so the machine ends up in this daemon's own region whatever the
        // report left there. The hold covers both the comparison and the change.
        MachineWriteHold machine_hold(*regmgr_machine, who);
        if (regmgr_machine->getMyRegion() != region) regmgr_machine->setMyRegion(region);
    }
    RawBody::freeBytes(data);
}

// ---------------------------------------------------------------- 27

void StartdShutdownCommand::do_command() {
    stream->decode();
    stream->skiprecord();
    RegMgrMachine* m = regionPeer(machine, "Startd shut-down");
    // A refused sender is dropped after its record has been skipped, so the stream is left at a
    // record boundary.
    if (!m) return;
    m->queueLocal(new StartdShutdownLocalTransaction(m));
}

StartdShutdownLocalTransaction::StartdShutdownLocalTransaction(RegMgrMachine* m)
    : OutboundTransAction(StartdShutdownCmd, SockStream), startd_machine(m) {}

void StartdShutdownLocalTransaction::do_command() {
    static const char* const who = "virtual void StartdShutdownLocalTransaction::do_command()";
    {
        // One hold covers all four changes, so a thread that locks the machine does not find it
        // half shut down. It ends before the forward is requested.
        MachineWriteHold machine_hold(*startd_machine, who);
        startd_machine->set_time_stamp((int)time(nullptr));
        startd_machine->set_startd_running(0);
        startd_machine->clearFlags(QVM_STARTD_UP);
        startd_machine->set_startd_state("Down");
    }
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    if (d) d->requestForward(false);
}

// ---------------------------------------------------------------- 120 (local)

SendAllAdaptersLocalTransaction::SendAllAdaptersLocalTransaction(RegMgrMachine* m, datum* body)
    : OutboundTransAction(SendAllAdapters, SockStream), regmgr_machine(m), data(body) {}

SendAllAdaptersLocalTransaction::~SendAllAdaptersLocalTransaction() {
    // The body is optional: the constructor's default is null when the adapter list was updated
    // beforehand.
    if (data) {
        RawBody::freeBytes(data);
        delete data;
    }
}

void SendAllAdaptersLocalTransaction::do_command() {
    static const char* const who = "virtual void SendAllAdaptersLocalTransaction::do_command()";
    dprintfx(0x20000000000ULL, "SendAllAdaptersLocalTransaction for %s\n", regmgr_machine->getName().c_str());
    // The machine's adapter list was updated by the report that queued this.
    int gained = Thread::gainControl();
    {
        MachineWriteHold machine_hold(*regmgr_machine, who);
        // With no body the test fails at once and the adapters are processed directly. With a
        // body, they are processed only if receiveMachineObject accepts it; otherwise the error is
        // logged and the heartbeat code is not called.
        if (data && !regmgr_machine->receiveMachineObject(data))
            dprintfx(D_ALWAYS, "%s: Error receiving machine context from Startd at %s\n", who,
                     regmgr_machine->getName().c_str());
        else
            RegMgrHeartbeat::instance().processAllAdapters(regmgr_machine);
    }
    if (gained) Thread::loseControl();
}

// ---------------------------------------------------------------- 228

ForwardStartdInfoOutboundTransaction::ForwardStartdInfoOutboundTransaction()
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream), _retries(3) {
    origin(QV_XactRegMgr);
    destination(QV_XactResd);
    fromReservedPort();
}

ForwardStartdInfoOutboundTransaction::~ForwardStartdInfoOutboundTransaction() { RawBody::freeBytes(&data); }

void ForwardStartdInfoOutboundTransaction::do_command() {
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    // The same object runs again on a retry, so the body left by an earlier attempt is released
    // before a new one is built.
    RawBody::freeBytes(&data);
    Thread* self = Thread::getThread();
    // The thread's machine is replaced only while the body is built, and put back before any
    // return, so later work on this thread does not see the resource manager as its remote
    // machine.
    Machine* previous = self->remoteMachine;
    if (machine) self->remoteMachine = machine;
    dprintfx(D_FULLDEBUG | 0x100000ULL,
             "FORWARD_STARTD_INFO: Preparing startd info buffer to send to resource manager.\n");
    // The body is built under control but written after control is given up, so a slow resource
    // manager does not block threads waiting for it. A missing machine is passed on as version -1.
    int gained = Thread::gainControl();
    string region = d ? d->localRegionName() : string();
    const int built =
        buildStartdInfoBody(&data, kRelayRouteWord, machine ? machine->getLastKnownVersion() : -1, &region);
    if (gained) Thread::loseControl();
    self->remoteMachine = previous;
    if (!built) {
        // Nothing is sent; the attempt counts as done.
        RawBody::freeBytes(&data);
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

int ForwardStartdInfoOutboundTransaction::reInit(int) {
    --_retries;
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    // The startd information is refreshed after each failed attempt, the last one included.
    // Counting down from 3, two calls return RETRY and the third DEQUEUE, yet all three refresh.
    if (d) d->refreshStartdInfo();
    return _retries > 0 ? RETRY : DEQUEUE;
}

// ---------------------------------------------------------------- 201

void RemoveStartdMonitoringInboundTransaction::do_command() {
    static const char* const who = "virtual void RemoveStartdMonitoringInboundTransaction::do_command()";
    stream->decode();
    stream->skiprecord();
    RegMgrMachine* m = regionPeer(machine, "Removal from monitoring");
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    // Both are needed: the machine to drop its adapters, the daemon to drop the machine from the
    // region.
    if (!m || !d) return;
    {
        // The adapters go first, under the machine's write hold. That hold is closed before the
        // daemon is asked to remove the machine by name.
        MachineWriteHold machine_hold(*m, who);
        RegMgrAdapter::removeAllAdaptersOfMachine(m);
    }
    d->removeRegionMachine(m->getName());
}

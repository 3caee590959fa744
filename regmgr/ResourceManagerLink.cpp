/*
 * Keeps this daemon and its resource manager aware of each other through short transactions that
 * retry a few times and then give up. An inbound notice from the local master switches the daemon
 * to the named resource manager, then queues the region announcement followed by the heartbeat. A
 * heartbeat answered with -1 queues the announcement again, so a resource manager that has lost
 * its knowledge of this region is told anew. Results travel through ok_flag, and the daemon is
 * reached through RegMgrDaemon::theRegMgr, which is tested for null before it is used.
 */
#include "ResourceManagerLink.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "AllCommands.h"
#include "Dprintf.h"
#include "LockHold.h"
#include "Machine.h"
#include "PowerRelay.h"
#include "QvCluster.h"
#include "QvRegion.h"
#include "QvStream.h"
#include "RefHold.h"
#include "RegMgrAdapter.h"
#include "RegMgrDaemon.h"
#include "RegMgrMachine.h"

// ---------------------------------------------------------------- 189

// 189 to the local master and to the resource manager, 228 and 206: their
// receivers hear them only from a privileged process (a reserved port).
RegMgrNotifyOutboundTransAction::RegMgrNotifyOutboundTransAction()
    : OutboundTransAction(RegMgrNotifyCmd, SockStream), _retries(kLinkTries) {
    fromReservedPort();
}

// The record has no body: ending and flushing it is the whole message, and that result alone sets
// ok_flag.
void RegMgrNotifyOutboundTransAction::do_command() { ok_flag = stream->endofrecord(TRUE) ? 1 : 0; }

// The failure count passed in is ignored in favour of _retries. Starting from 3, the first two
// calls leave 2 and 1 and return RETRY; the third leaves 0 and returns DEQUEUE.
int RegMgrNotifyOutboundTransAction::reInit(int) { return --_retries > 0 ? RETRY : DEQUEUE; }

RegMgrnotifyRESDOutboundTransaction::RegMgrnotifyRESDOutboundTransaction()
    : OutboundTransAction(RegMgrNotifyCmd, SockStream), _retries(kLinkTries) {
    fromReservedPort();
}

void RegMgrnotifyRESDOutboundTransaction::do_command() {
    static const char* const who = "virtual void RegMgrnotifyRESDOutboundTransaction::do_command()";
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    dprintfx(D_TRANSACTION, "RegMgrnotifyRESDOutboundTransaction\n");
    // set_thread_control gave control up for this transaction, so it is taken here for reading the
    // cluster and encoding the region. Each way out below gives it back only if this call gained
    // it.
    int gained = Thread::gainControl();
    QvCluster* c = d ? d->cluster() : nullptr;
    string region_name = d ? d->localRegionName() : string();
    Machine* me = d ? d->getmyMachine() : nullptr;
    RefHold<QvRegion> r = RefHold<QvRegion>::adopt(c ? c->getRegion(region_name) : nullptr, who);
    // Without a region there is nothing to encode, so no record is written and ok_flag keeps its
    // value.
    if (!r) {
        if (gained) Thread::loseControl();
        dprintfx(D_ALWAYS, "%s: The local machine's region '%s' is not configured; there is nothing to announce.\n",
                 who, region_name.c_str());
        return;
    }
    dprintfx(D_FULLDEBUG, "%s: notify resource manager %s that %s is the manager of region %s\n", who,
             machine ? machine->getName().c_str() : "", me ? me->getName().c_str() : "", region_name.c_str());
    stream->encode();
    int ok = stream->route(static_cast<Element* const&>(static_cast<Element*>(r.get())));
    // The region reference is dropped while control is still held, and control is given up before
    // the record is flushed, so a slow connection does not hold up other threads that need
    // control.
    r.reset();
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
    // Reached only after the whole announcement went out. A peer at 230 or above is also asked for
    // its energy coefficients; the flag is set first, and energy_lock is released before the
    // request is queued.
    if (remoteVersion() > 229 && d) {
        {
            WRITE_LOCK_HOLD(energy_hold, d->energy_lock, "energy_lock");
            d->prepareEnergyData = true;
        }
        d->queueResourceManager(new GetEnergyCoefficientsOutboundTransaction());
    }
}

int RegMgrnotifyRESDOutboundTransaction::reInit(int) { return --_retries > 0 ? RETRY : DEQUEUE; }

// ---------------------------------------------------------------- 208

RegMgrInfoOutboundTransAction::RegMgrInfoOutboundTransAction()
    : OutboundTransAction(RegmgrInfoTransaction, SockStream), _retries(kLinkTries) {}

void RegMgrInfoOutboundTransAction::do_command() {
    static const char* const who = "virtual void RegMgrInfoOutboundTransAction::do_command()";
    // Starts at 1 so that a peer from which no answer is read counts as having accepted the
    // heartbeat.
    int ack = 1;
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Failed to send endofrecord to resource manager.\n", who);
        ok_flag = 0;
        return;
    }
    int v = machine ? machine->getLastKnownVersion() : 233;
    // Only these versions are expected to answer: 223 to 229, and 232 upward. For 222, 230 or 231
    // nothing is read, since waiting for an answer would stall. With no machine the assumed 233
    // means an answer is awaited.
    if ((v >= 223 && v <= 229) || v > 231) {
        stream->decode();
        if (!stream->route(ack)) {
            dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from resource manager.\n", who);
            ok_flag = 0;
            return;
        }
        stream->skiprecord();
    }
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
    // The sender is checked by identity with the local machine object, after the record has been
    // consumed. This refusal and the next one leave ok_flag alone, so an ignored notice is not a
    // failed one.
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
    // Control is given up before the configuration lock is requested for writing and regained
    // after that lock is released, so this thread does not wait for the writer's lock while
    // holding control.
    int held = Thread::loseControl();
    {
        WRITE_LOCK_HOLD(config_hold, QvNetProcess::config_lock, "Configuration");
        d->resdChange(resource_manager);
    }
    if (held) Thread::gainControl();
    // Both are queued after resdChange has taken the new name. The announcement goes first; a
    // heartbeat from a region manager not yet announced could be answered with -1 and cause a
    // second announcement.
    d->queueResourceManager(new RegMgrnotifyRESDOutboundTransaction());
    d->queueResourceManager(new RegMgrInfoOutboundTransAction());
    RegMgrAdapter::resetAllAdaptersHeartbeatStatus();
}

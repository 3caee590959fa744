/*
 * Relays energy coefficients and power-mode reports between the startds of a region and the
 * resource manager. The outbound transaction fetches the coefficients and stores them, with
 * hasData, in the daemon under energy_lock; the inbound command answers startds from that stored
 * state. A power-mode report goes straight through: the inbound transaction checks that it names
 * its sender and queues an outbound one with the same text. An answer about coefficients begins
 * with a flag: 1 means they follow, 0 disabled, -1 no data yet.
 */
#include "PowerRelay.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "AllCommands.h"
#include "Dprintf.h"
#include "LockHold.h"
#include "Machine.h"
#include "QvCluster.h"
#include "QvCoEfficients.h"
#include "QvStream.h"
#include "RefHold.h"
#include "RegMgrCommands.h"
#include "RegMgrDaemon.h"
#include "RegMgrMachine.h"
#include "ResourceManagerLink.h"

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
    // The read lock spans the sending of the coefficients, because the outbound transaction may
    // replace engCoeff and give the old object back as soon as it gets the write lock.
    READ_LOCK_HOLD(energy_hold, d->energy_lock, "energy_lock");
    int answer = -1;
    if (d->hasData == 1) {
        dprintfx(D_FULLDEBUG, "%s: The regmgr has data from resmgr\n", who);
        // hasData without an object still answers -1, so that a startd is not told to decode
        // coefficients that do not follow.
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
    // Given back before the end of record, so that a slow peer there does not hold up a writer.
    energy_hold.release();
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
    // A failure here is only logged; the read of the flag below decides ok_flag.
    if (!stream->endofrecord(TRUE)) dprintfx(D_FULLDEBUG, "GetEnergyCoefficients: Failed to send endofrecord.\n");
    int flag = -1;
    stream->decode();
    int got = stream->route(flag);
    dprintfx(D_FULLDEBUG, "%s: resmgr has energy data = %d\n", who, flag);
    if (got && flag == 1 && d) {
        // The coefficients replace the old ones only when they decode whole.
        Element* e = nullptr;
        int decoded = stream->route(e);
        QvCoEfficients* coeffs = decoded ? dynamic_cast<QvCoEfficients*>(e) : nullptr;
        if (coeffs) {
            // The daemon's reference is taken before the pointer is published; the one on the
            // replaced object passes to old.
            coeffs->get_ref(who);
            // The coefficients replaced are given back once the lock is.
            RefHold<QvCoEfficients> old;
            {
                WRITE_LOCK_HOLD(energy_hold, d->energy_lock, "energy_lock");
                old = RefHold<QvCoEfficients>::adopt(d->engCoeff, who);
                d->engCoeff = coeffs;
                d->hasData = 1;
                d->prepareEnergyData = false;
            }
            old.reset();
            dprintfx(D_FULLDEBUG, "%s: The energy function is enabled!\n", who);
            dprintfx(D_FULLDEBUG, "%s: dump the data received %p!\n", who, (void*)coeffs);
            dprintfx(D_FULLDEBUG, "%s: get the data %p!\n", who, (void*)coeffs);
        } else {
            // A failed decode, or an element of another type, leaves engCoeff and hasData as they
            // were.
            Element::release_decoded(e);
            dprintfx(D_ALWAYS, "ENERGY: Error while receiving node coefficients from %s .\n",
                     machine ? machine->getName().c_str() : "");
        }
        stream->skiprecord();
    } else if (got && flag == 0 && d) {
        {
            WRITE_LOCK_HOLD(energy_hold, d->energy_lock, "energy_lock");
            // engCoeff is left in place: the command reads it only while hasData is 1.
            d->hasData = 0;
            d->prepareEnergyData = false;
        }
        dprintfx(D_FULLDEBUG, "%s: The energy function is disabled!\n", who);
        stream->skiprecord();
    } else {
        // Another flag, such as -1, changes nothing in the daemon, so coefficients stored earlier
        // stay in use.
        stream->skiprecord();
    }
    if (!got) ok_flag = 0;
    dprintfx(D_FULLDEBUG, "Leave %s:\n", who);
}

// The count is lowered first: a start of 3 gives RETRY twice and DEQUEUE on the third call.
int GetEnergyCoefficientsOutboundTransaction::reInit(int) { return --_retries > 0 ? RETRY : DEQUEUE; }

// ---------------------------------------------------------------- 257

void SendPowerModeCmdInboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "SendPowerModeCmdInboundTransaction: recv power mode from compute node %s.\n",
             machine->getName().c_str());
    // A sender at 229 or below gets its record neither decoded nor relayed.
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
            // Queued rather than sent here, so the startd's transaction does not wait for the
            // resource manager.
            if (d) d->queueResourceManager(new SendPowerModeOutboundTransaction(text));
        }
        // Reached on every branch above, so the rest of the record is consumed for a refused
        // report too.
        stream->skiprecord();
    }
    dprintfx(D_FULLDEBUG, "SendPowerModeCmdInboundTransaction: leave.\n");
}

SendPowerModeOutboundTransaction::SendPowerModeOutboundTransaction(const string& mode)
    : OutboundTransAction(SendPowerModeCmd, SockStream), data(mode), _retries(3) {
    origin(QV_XactRegMgr);
    destination(QV_XactResd);
    // It speaks for another machine: the resource manager takes it only
    // from a privileged process of the region manager's machine.
    fromReservedPort();
    dprintfx(D_FULLDEBUG, "SendPowerModeOutboundTransaction: send power state to %s.\n", "resource manager");
}

void SendPowerModeOutboundTransaction::do_command() {
    stream->encode();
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

// The count is tested before it is lowered: from 3, three calls give RETRY and the fourth DEQUEUE.
int SendPowerModeOutboundTransaction::reInit(int) { return _retries-- > 0 ? RETRY : DEQUEUE; }

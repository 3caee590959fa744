/*
 * Takes the resource manager's list of verified startd hosts and queues an acknowledgement to each
 * host known here. The whole list is read and answered before the first startd is contacted, so a
 * broken record leads to no partial round of acknowledgements.
 */
#include "StartdVerification.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "AllCommands.h"
#include "Dprintf.h"
#include "Machine.h"
#include "QvStream.h"
#include "RefHold.h"
#include "RegMgrDaemon.h"
#include "RegMgrMachine.h"
#include "StartdVerify.h"

// ---------------------------------------------------------------- 264 in

void StartdVerifyAckInboundTransaction::do_command() {
    static const char* const who = "virtual void StartdVerifyAckInboundTransaction::do_command()";
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    stream->decode();
    // The sender is checked before the list is read. The refused record is skipped, which leaves
    // the stream at a record boundary, and the transaction is marked as failed.
    if (!d || !d->isCurrentResourceManager(machine)) {
        dprintfx(D_ALWAYS, "%s: Verification acknowledgements from %s are ignored: it is not the resource manager.\n",
                 who, machine->getName().c_str());
        stream->skiprecord();
        ok_flag = 0;
        return;
    }
    int count = 0;
    // A negative count is refused. Zero is valid: the loop reads nothing, the answer is still
    // sent, and no startd is contacted.
    if (!stream->route(count) || count < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot receive count of startd hosts.\n", who);
        ok_flag = 0;
        return;
    }
    RefHold<HostTable> verified(new HostTable(47, 0.75f), who);
    for (int i = 0; i < count; ++i) {
        string host;
        if (!stream->route(host)) {
            dprintfx(D_ALWAYS, "%s: Cannot receive startd host name.\n", who);
            ok_flag = 0;
            return;
        }
        verified->insert(host, host);
    }
    stream->skiprecord();
    // If the resource manager cannot be answered, nothing is queued.
    if (!send_ack(1)) {
        dprintfx(D_ALWAYS, "%s: Cannot send acknowledgement.\n", who);
        ok_flag = 0;
        return;
    }
    string names;
    for (auto it = verified->begin(); it != verified->end(); ++it) {
        // The reference that comes with the found machine is released at the end of each pass. An
        // unknown host is logged and skipped without stopping the others.
        RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(it->_key, 1), who);
        if (!m) {
            dprintfx(D_ALWAYS, "%s: Startd host %s is not known here; it is not acknowledged.\n", who,
                     it->_key.c_str());
            continue;
        }
        m->queueStartd(new StartdVerifyAckOutboundTransaction(nullptr, 3));
        if (!names.empty()) names += ", ";
        names += m->getName();
    }
    verified.reset();
    dprintfx(D_FULLDEBUG | 0x100000ULL, "%s: Verification acknowledgements queued to: %s\n", who, names.c_str());
}

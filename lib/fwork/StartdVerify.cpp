/*
 * Moves tables of host names between programs as a count followed by that many names. The two
 * helpers fix this layout for sender and receiver alike, so they must change together. The inbound
 * transaction reads a batch and passes it, or just the sender's name, to the process. The outbound
 * ones keep a reference on their table from construction to destruction, so it lasts through
 * retries.
 */
#include "StartdVerify.h"

#include "AllCommands.h"
#include "Dprintf.h"
#include "Machine.h"
#include "QvStream.h"
#include "RefHold.h"

int routeHostTable(QvStream& s, HostTable* table) {
    int count = table ? (int)table->size() : 0;
    if (!s.route(count)) return 0;
    if (!table) return 1;
    for (auto it = table->begin(); it != table->end(); ++it) {
        // The same call fills its argument on a decoding stream, so it gets a copy and not the
        // table's key.
        string name = it->_key;
        if (!s.route(name)) return 0;
    }
    return 1;
}

int readHostTable(QvStream& s, HostTable*& table, int limit) {
    int count = 0;
    // The count comes from the peer, so it is checked before anything is created; a null table
    // stays null on this failure.
    if (!s.route(count) || count < 0 || count > limit) return 0;
    if (!table) {
        table = new HostTable(47, 0.75f);
        table->get_ref(__PRETTY_FUNCTION__);
    }
    for (int i = 0; i < count; ++i) {
        string name;
        // The names read so far stay in the table, which the caller must still release.
        if (!s.route(name)) return 0;
        // Empty names are read but not kept, so the table can hold fewer than count names.
        if (!name.empty()) table->insert(name, name);
    }
    return 1;
}

void StartdVerifyNeededInboundTransaction::do_command() {
    static const char* const who = "virtual void StartdVerifyNeededInboundTransaction::do_command()";
    HostTable* table = nullptr;
    stream->decode();
    int ok = readHostTable(*stream, table);
    // Adopted before ok is tested, so that a table from a read that failed halfway is released
    // too.
    RefHold<HostTable> table_hold = RefHold<HostTable>::adopt(table, who);
    stream->skiprecord();
    QvNetProcess* p = QvNetProcess::theQvNetProcess;
    if (!ok) {
        dprintfx(D_ALWAYS, "%s: Cannot receive the startd verification request from %s.\n", who,
                 machine->getName().c_str());
        ok_flag = 0;
    } else if (p && routeOrigin(routeFlag()) == QV_XactRegMgr) {
        string from = machine->getName();
        Thread::gainControl();
        p->addStartdListToVerify(table, from);
        Thread::loseControl();
    } else if (p) {
        // A startd asks for itself: the host is the sender, whatever it named.
        string host = machine->getName();
        // Control is taken after the record has been read, just around the call into the process.
        Thread::gainControl();
        p->addStartdToVerify(host);
        Thread::loseControl();
    }
}

ForwardStartdVerifyOutboundTransaction::ForwardStartdVerifyOutboundTransaction(HostTable* h)
    : OutboundTransAction(StartdVerifyNeededCmd, SockStream), hosts(h), _retries(3) {
    if (hosts) hosts->get_ref(__PRETTY_FUNCTION__);
}

ForwardStartdVerifyOutboundTransaction::~ForwardStartdVerifyOutboundTransaction() {
    if (hosts) hosts->rel_ref(__PRETTY_FUNCTION__);
}

void ForwardStartdVerifyOutboundTransaction::do_command() {
    ok_flag = routeHostTable(*stream, hosts) && stream->endofrecord(TRUE) ? 1 : 0;
    if (!ok_flag)
        dprintfx(D_ALWAYS, "%s: Failed to send startd verification requests to %s.\n", __PRETTY_FUNCTION__,
                 machine ? machine->getName().c_str() : "unknown");
}

// Starting from 3, the failures leave 2, 1 and 0: two retries, then DEQUEUE.
int ForwardStartdVerifyOutboundTransaction::reInit(int) { return --_retries > 0 ? RETRY : DEQUEUE; }

StartdVerifyAckOutboundTransaction::StartdVerifyAckOutboundTransaction(HostTable* h, int tries)
    : OutboundTransAction(StartdVerifyAckCmd, SockStream), hosts(h), _retries(tries) {
    if (hosts) hosts->get_ref(__PRETTY_FUNCTION__);
}

StartdVerifyAckOutboundTransaction::~StartdVerifyAckOutboundTransaction() {
    if (hosts) hosts->rel_ref(__PRETTY_FUNCTION__);
}

void StartdVerifyAckOutboundTransaction::do_command() {
    if (!routeHostTable(*stream, hosts) || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Failed to send the verification acknowledgement to %s.\n", __PRETTY_FUNCTION__,
                 machine ? machine->getName().c_str() : "unknown");
        ok_flag = 0;
        return;
    }
    int reply = 0;
    // The same connection now turns round to read the receiver's answer.
    stream->decode();
    ok_flag = stream->route(reply) ? 1 : 0;
    stream->skiprecord();
    if (!ok_flag)
        dprintfx(D_ALWAYS, "%s: No reply to the verification acknowledgement from %s.\n", __PRETTY_FUNCTION__,
                 machine ? machine->getName().c_str() : "unknown");
}

// With tries at 1, the first failure already gives DEQUEUE.
int StartdVerifyAckOutboundTransaction::reInit(int) { return --_retries > 0 ? RETRY : DEQUEUE; }

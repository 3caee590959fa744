/*
 * Ends the current record on a connection lent by the caller: endConnection sets stream, runs
 * do_command directly and clears stream again, so the command keeps no pointer to it.
 */
#include "EOTCmd.h"

#include "Dprintf.h"
#include "QvStream.h"
#include "Thread.h"

EOTCmd::EOTCmd(SocketType type) : OutboundTransAction(EOCMD, type) {}

EOTCmd::~EOTCmd() {}

void EOTCmd::set_thread_control() { Thread::loseControl(); }

void EOTCmd::do_command() {
    // Cleared first, so a null stream reports failure.
    ok_flag = 0;
    if (!stream) return;
    stream->encode();
    ok_flag = stream->endofrecord(TRUE) ? 1 : 0;
}

int EOTCmd::get_ref(const char* label) {
    int n = OutboundTransAction::get_ref(label);
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", label ? label : "EOTCmd",
             (void*)this, n);
    return n;
}

int EOTCmd::endConnection(QvStream* s) {
    stream = s;
    do_command();
    stream = nullptr;
    return ok_flag;
}

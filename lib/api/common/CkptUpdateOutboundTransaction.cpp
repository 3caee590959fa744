#include "CkptUpdateOutboundTransaction.h"

#include "AllCommands.h"
#include "CkptUpdateData.h"
#include "Dprintf.h"
#include "Machine.h"
#include "QvStream.h"

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* d)
    : OutboundTransAction(CkptUpdateCmd, SockStream), data_(d), tries_left_(3) {
    if (data_) data_->get_ref(__PRETTY_FUNCTION__);
}

CkptUpdateOutboundTransaction::~CkptUpdateOutboundTransaction() {
    if (data_) data_->rel_ref(__PRETTY_FUNCTION__);
}

void CkptUpdateOutboundTransaction::do_command() {
    ok_flag = 0;
    if (!stream || !data_) return;
    stream->encode();
    Element* e = data_;
    if (!stream->route(e) || !stream->endofrecord(TRUE)) return;
    stream->decode();
    int ack = 0;
    if (!stream->route(ack)) return;
    stream->skiprecord();
    ok_flag = 1;
}

int CkptUpdateOutboundTransaction::reInit(int) {
    if (--tries_left_ > 0) return RETRY;
    dprintfx(D_ALWAYS, "CKPT: CkptUpdate(%s) for step %s to %s given up.\n", data_ ? data_->eventName() : "",
             data_ ? data_->step_id.c_str() : "", machine ? machine->getName().c_str() : "");
    return DEQUEUE;
}

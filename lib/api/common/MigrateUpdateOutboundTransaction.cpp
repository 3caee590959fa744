#include "MigrateUpdateOutboundTransaction.h"

#include "AllCommands.h"
#include "Dprintf.h"
#include "Machine.h"
#include "MigrateUpdateData.h"
#include "QvStream.h"

MigrateUpdateOutboundTransaction::MigrateUpdateOutboundTransaction(MigrateUpdateData* d)
    : OutboundTransAction(MigrateUpdateCmd, SockStream), data_(d), tries_left_(3), ack_(-1) {
    if (data_) data_->get_ref(__PRETTY_FUNCTION__);
}

MigrateUpdateOutboundTransaction::~MigrateUpdateOutboundTransaction() {
    if (data_) data_->rel_ref(__PRETTY_FUNCTION__);
}

void MigrateUpdateOutboundTransaction::do_command() {
    ok_flag = 0;
    if (!stream || !data_) return;
    stream->encode();
    Element* e = data_;
    if (!stream->route(e) || !stream->endofrecord(TRUE)) return;
    stream->decode();
    int ack = 0;
    if (!stream->route(ack)) return;
    stream->skiprecord();
    ack_ = ack;
    ok_flag = 1;
}

int MigrateUpdateOutboundTransaction::reInit(int) {
    if (--tries_left_ > 0) return RETRY;
    dprintfx(D_ALWAYS, "MigrateUpdate(%s) for step %s to %s given up.\n", data_ ? MigrateUpdateData::eventName(data_->event) : "",
             data_ ? data_->step_id.c_str() : "", machine ? machine->getName().c_str() : "");
    return DEQUEUE;
}

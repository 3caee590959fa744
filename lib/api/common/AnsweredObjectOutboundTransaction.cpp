/*
 * Sends one object, reads back an int and the end of the record, and counts its attempts down. The
 * body stays referenced from construction to destruction, so it is still there for each retry.
 */
#include "AnsweredObjectOutboundTransaction.h"

#include "Context.h"
#include "QvStream.h"

AnsweredObjectOutboundTransaction::AnsweredObjectOutboundTransaction(int command, Context* body)
    : OutboundTransAction(command, SockStream), body_(body), tries_left_(3), ack_(-1) {
    if (body_) body_->get_ref(__PRETTY_FUNCTION__);
}

AnsweredObjectOutboundTransaction::~AnsweredObjectOutboundTransaction() {
    if (body_) body_->rel_ref(__PRETTY_FUNCTION__);
}

void AnsweredObjectOutboundTransaction::do_command() {
    // Cleared first so that each early return, for a null body or a failed route, leaves the
    // attempt marked as not done.
    ok_flag = 0;
    if (!stream || !body_) return;
    stream->encode();
    Element* e = body_;
    if (!stream->route(e) || !stream->endofrecord(TRUE)) return;
    stream->decode();
    int ack = 0;
    if (!stream->route(ack)) return;
    stream->skiprecord();
    ack_ = ack;
    ok_flag = 1;
}

int AnsweredObjectOutboundTransaction::reInit(int) {
    // The first two calls leave 2 and 1 and retry; the third leaves 0, so givenUp() runs before
    // the dequeue.
    if (--tries_left_ > 0) return RETRY;
    givenUp();
    return DEQUEUE;
}

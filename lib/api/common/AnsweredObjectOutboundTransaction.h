// An outbound transaction whose body is one data object and whose receiver
// answers with an int and the end of the record. Three attempts; after the
// last, givenUp() logs what was lost and the transaction is dequeued.
#ifndef QV_ANSWEREDOBJECTOUTBOUNDTRANSACTION_H
#define QV_ANSWEREDOBJECTOUTBOUNDTRANSACTION_H

#include "TransAction.h"

class Context;

class AnsweredObjectOutboundTransaction : public OutboundTransAction {
public:
    // Takes a reference on `body` (null sends nothing).
    AnsweredObjectOutboundTransaction(int command, Context* body);
    ~AnsweredObjectOutboundTransaction() override;

    void do_command() override;
    int reInit(int failures) override;
    // The receiver's answer (-1 until one came).
    int ack() const { return ack_; }

protected:
    virtual void givenUp() = 0;

    Context* body_;
    int tries_left_;
    int ack_;
};

#endif

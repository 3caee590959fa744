// EOTCmd: the end-of-transmission command every machine queue owns. Run on
// a connection the queue is done with, it ends the record being written and
// flushes it, so that the peer reads a clean end; it gives up the thread's
// control where ordinary transactions take it.
#ifndef QV_EOTCMD_H
#define QV_EOTCMD_H

#include "TransAction.h"

// Its command code (no transaction of its own on the wire).
enum { EOCMD = 0 };

class EOTCmd : public OutboundTransAction {
public:
    explicit EOTCmd(SocketType type);
    ~EOTCmd() override;

    void set_thread_control() override;
    void do_command() override;
    // Traced under D_REFCOUNT (the queue traces the release it holds).
    int get_ref(const char* label) override;

    // Runs the command on the connection `s`; nonzero when the record ended.
    int endConnection(QvStream* s);
};

#endif

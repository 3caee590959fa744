// Command 19 (ScheddInfo) as far as the startd verification needs it: a
// report from a configured schedd machine marks its schedd up and connected
// (bits 0x2 and 0x1) and stamps it, so that it is an active schedd. What the
// report carries is not read: the schedd tracking is not part of this
// resource manager yet.
#ifndef QV_RESMGR_SCHEDDPRESENCE_H
#define QV_RESMGR_SCHEDDPRESENCE_H

#include "Thread.h"
#include "TransAction.h"

class ScheddInfoInboundTransaction : public InboundColTransAction {
public:
    ScheddInfoInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
};

#endif

// Startd verification: 264 from the current resource manager acknowledges
// the verification requests of this region, which go on to each startd.
#ifndef QV_REGMGR_STARTDVERIFICATION_H
#define QV_REGMGR_STARTDVERIFICATION_H

#include "TransAction.h"

// ---- 264 from the resource manager
class StartdVerifyAckInboundTransaction : public InboundTransAction {
public:
    StartdVerifyAckInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

#endif

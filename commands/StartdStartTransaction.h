// What the two requests that start something on a startd (240 a task, 241 an
// sshd) share: their retry count and limit, and the rule that a request that
// reached the startd whole is never sent again, since a retry could start the
// task or the sshd twice.
#ifndef QV_STARTDSTARTTRANSACTION_H
#define QV_STARTDSTARTTRANSACTION_H

#include "TransAction.h"

class StartdStartTransaction : public OutboundTransAction {
public:
    StartdStartTransaction(int command, int retry_max)
        : OutboundTransAction(command, SockStream), retryCount(0), retryMax(retry_max) {}

    int retryCount;
    int retryMax;

protected:
    // Counts a failed attempt and says whether to try again (while at most
    // retryMax attempts have failed and the request has not been
    // delivered); `who` names the transaction in the trace.
    int reInitFor(const char* who);

    bool delivered_ = false;
};

#endif

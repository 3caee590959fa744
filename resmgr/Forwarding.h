// Forwarding machine updates to the central manager: every second, when
// startd updates are waiting, the changed machines of every machine group
// (228, SendStartdInfoOutboundTransaction, at most three attempts, every
// retry with every machine); a region manager's forwarded reports go on as
// they came (ForwardStartdInfoOutboundTransaction with its body). Command 67
// from a master names the new central manager.
//
// Command 234 from a schedd asks for the protocol versions of every startd
// that is up; the answer is a 228 to that schedd (none to a schedd at
// protocol version 219 or below).
//
// Who may send 67: the master of this resource manager's own machine or of a
// resource manager candidate, naming a configured central manager
// candidate; anything else changes nothing.
#ifndef QV_RESMGR_FORWARDING_H
#define QV_RESMGR_FORWARDING_H

#include "Datum.h"
#include "QvString.h"
#include "Thread.h"
#include "TransAction.h"

class SendStartdInfoOutboundTransaction : public OutboundTransAction {
public:
    SendStartdInfoOutboundTransaction();
    ~SendStartdInfoOutboundTransaction() override;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    int reInit(int failures) override;

    datum data;
    int _retries;
};

// A ready body (a region manager's) to the central manager; takes `body` over.
class ForwardStartdInfoOutboundTransaction : public OutboundTransAction {
public:
    explicit ForwardStartdInfoOutboundTransaction(datum* body);
    ~ForwardStartdInfoOutboundTransaction() override;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    // At most three attempts toward a central manager that does not answer.
    int reInit(int) override { return --_retries > 0 ? RETRY : DEQUEUE; }

    datum* data;
    int _retries = 3;
};

class CMnotifyCommand : public InboundColTransAction {
public:
    CMnotifyCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
    string central_manager;
};

class QueryMachineVersionCommand : public InboundTransAction {
public:
    QueryMachineVersionCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

#endif

// The startd relay: the handlers of 20 and 27 read what they need on the
// connection's thread and queue a local transaction of the same code on the
// sending machine's local queue, where the machine is changed; the region's
// machine groups go to the resource manager in one 228 at most about once a
// second; 201 takes a machine out of heartbeat monitoring. Each comes only
// from a machine of this region (regionPeer, RegMgrCommands.h).
#ifndef QV_REGMGR_STARTDRELAY_H
#define QV_REGMGR_STARTDRELAY_H

#include "Datum.h"
#include "Thread.h"
#include "TransAction.h"

class RegMgrMachine;

// ---- 20: startd information
class StartdInfoInboundTransaction : public InboundColTransAction {
public:
    StartdInfoInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

class StartdInfoLocalTransaction : public OutboundTransAction {
public:
    StartdInfoLocalTransaction(RegMgrMachine* m, datum* body);
    ~StartdInfoLocalTransaction() override;
    void set_thread_control() override { Thread::gainControl(); }
    void do_command() override;

    RegMgrMachine* regmgr_machine;
    datum* data;
};

// ---- 27: startd shut-down
class StartdShutdownCommand : public InboundColTransAction {
public:
    StartdShutdownCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

class StartdShutdownLocalTransaction : public OutboundTransAction {
public:
    explicit StartdShutdownLocalTransaction(RegMgrMachine* m);
    void set_thread_control() override { Thread::gainControl(); }
    void do_command() override;

    RegMgrMachine* startd_machine;
};

// ---- 120 (local): a startd report carried the machine's full adapter list.
class SendAllAdaptersLocalTransaction : public OutboundTransAction {
public:
    // `body` (taken over) is the machine object a 120 brought; null when the
    // report that queued this updated the adapter list already.
    explicit SendAllAdaptersLocalTransaction(RegMgrMachine* m, datum* body = nullptr);
    ~SendAllAdaptersLocalTransaction() override;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;

    RegMgrMachine* regmgr_machine;
    datum* data;
};

// ---- 228: the region's machine groups to the resource manager
class ForwardStartdInfoOutboundTransaction : public OutboundTransAction {
public:
    ForwardStartdInfoOutboundTransaction();
    ~ForwardStartdInfoOutboundTransaction() override;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    int reInit(int failures) override;

    datum data;
    int _retries;
};

// ---- 201
class RemoveStartdMonitoringInboundTransaction : public InboundColTransAction {
public:
    RemoveStartdMonitoringInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

#endif

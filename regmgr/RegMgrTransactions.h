// The region manager's transactions.
//
// Startd relay: the handlers of 20 and 27 read what they need on the
// connection's thread and queue a local transaction of the same code on the
// sending machine's local queue, where the machine is changed; the region's
// machine groups go to the resource manager in one 228 at most about once a
// second. 264 from the resource manager acknowledges verification requests,
// which go on to each startd.
//
// Resource manager link: 189 (empty) to the local master and 189 (the
// region object) to the resource manager announce this region manager; 208
// is the region heartbeat; 193 from the local master names a new resource
// manager; 249 relays the energy coefficients; 257 relays a startd's
// power-mode report; 201 takes a machine out of heartbeat monitoring.
//
// Who may send what: 20, 27, 249, 257, 201 and 263 come from the machines of
// this region (a peer that is not a configured machine of the region is
// logged and ignored); 193 only from the local master, naming a configured
// resource manager candidate; 264 only from the current resource manager.
#ifndef QV_REGMGR_REGMGRTRANSACTIONS_H
#define QV_REGMGR_REGMGRTRANSACTIONS_H

#include "Datum.h"
#include "QvString.h"
#include "Thread.h"
#include "TransAction.h"

class RegMgrMachine;

// The sending machine when it is a configured machine of this region; null
// (logged) otherwise.
RegMgrMachine* regionPeer(Machine* peer, const char* what);

// ---- 20: startd information
class StartdInfoInboundTransaction : public InboundColTransAction {
public:
    StartdInfoInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override { Thread::loseControl(); }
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

// ---- 264 from the resource manager
class StartdVerifyAckInboundTransaction : public InboundTransAction {
public:
    StartdVerifyAckInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
};

// ---- 189
class RegMgrNotifyOutboundTransAction : public OutboundTransAction {
public:
    RegMgrNotifyOutboundTransAction();
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    int reInit(int failures) override;
    int _retries;
};

class RegMgrnotifyRESDOutboundTransaction : public OutboundTransAction {
public:
    RegMgrnotifyRESDOutboundTransaction();
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    int reInit(int failures) override;
    int _retries;
};

// ---- 208
class RegMgrInfoOutboundTransAction : public OutboundTransAction {
public:
    RegMgrInfoOutboundTransAction();
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    int reInit(int failures) override;
    int _retries;
};

// ---- 193 from the local master
class RESDnotifyInboundTransaction : public InboundTransAction {
public:
    RESDnotifyInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    string resource_manager;
};

// ---- 249
class GetEnergyCoEfficientsCommand : public InboundColTransAction {
public:
    GetEnergyCoEfficientsCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
};

class GetEnergyCoefficientsOutboundTransaction : public OutboundTransAction {
public:
    GetEnergyCoefficientsOutboundTransaction();
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    int reInit(int failures) override;
    int _retries;
};

// ---- 257
class SendPowerModeCmdInboundTransaction : public InboundColTransAction {
public:
    SendPowerModeCmdInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
};

class SendPowerModeOutboundTransaction : public OutboundTransAction {
public:
    explicit SendPowerModeOutboundTransaction(const string& mode);
    void do_command() override;
    int reInit(int failures) override;
    string data;
    int _retries;
};

// ---- 201
class RemoveStartdMonitoringInboundTransaction : public InboundColTransAction {
public:
    RemoveStartdMonitoringInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
};

#endif

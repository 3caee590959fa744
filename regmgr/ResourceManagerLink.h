// The link to the resource manager: 189 (empty) to the local master and 189
// (the region object) to the resource manager announce this region manager;
// 208 is the region heartbeat; 193 from the local master (only) names a new
// resource manager, which must be a configured candidate.
#ifndef QV_REGMGR_RESOURCEMANAGERLINK_H
#define QV_REGMGR_RESOURCEMANAGERLINK_H

#include "QvString.h"
#include "Thread.h"
#include "TransAction.h"

// Attempts of the announcements, the heartbeat and the energy coefficients
// request toward a resource manager that does not answer: the heartbeat is
// sent again every interval, and an answer of -1 to it announces this region
// manager again, so giving up an attempt loses nothing.
const int kLinkTries = 3;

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

#endif

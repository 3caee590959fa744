// Energy and power relays: 249 relays the energy coefficients between the
// machines of this region and the resource manager; 257 relays a startd's
// power-mode report to it. Both come only from a machine of this region.
#ifndef QV_REGMGR_POWERRELAY_H
#define QV_REGMGR_POWERRELAY_H

#include "QvString.h"
#include "Thread.h"
#include "TransAction.h"

// ---- 249
class GetEnergyCoEfficientsCommand : public InboundColTransAction {
public:
    GetEnergyCoEfficientsCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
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

#endif

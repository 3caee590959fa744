// Command 223: a configuration host asks for the registered hosts: those
// registered in the configuration database, completed with the current
// members of the machine groups.
#ifndef QV_RESMGR_REGISTEREDHOSTSCMD_H
#define QV_RESMGR_REGISTEREDHOSTSCMD_H

#include "TransAction.h"

class QueryRegisteredHostsInboundTransaction : public InboundColTransAction {
public:
    QueryRegisteredHostsInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

#endif

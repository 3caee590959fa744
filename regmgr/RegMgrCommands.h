// The region manager's command table and the check its handlers share.
//
// Who may send what: 20, 27, 249, 257, 201 and 263 come from the machines of
// this region (a peer that is not a configured machine of the region is
// logged and ignored); 193 only from the local master, naming a configured
// resource manager candidate; 264 only from the current resource manager.
#ifndef QV_REGMGR_REGMGRCOMMANDS_H
#define QV_REGMGR_REGMGRCOMMANDS_H

class Machine;
class NetProcess;
class RegMgrMachine;

// Registers the region manager's inbound commands with `process`, with the
// roles that may send each.
void registerRegMgrCommands(NetProcess& process);

// The sending machine when it is a configured machine of this region; null
// (logged) otherwise.
RegMgrMachine* regionPeer(Machine* peer, const char* what);

#endif

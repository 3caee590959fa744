#include "RegMgrCommands.h"

#include "AllCommands.h"
#include "CommandDriver.h"
#include "CommandTable.h"
#include "Dprintf.h"
#include "Machine.h"
#include "NetProcess.h"
#include "PowerRelay.h"
#include "RegMgrAdapter.h"
#include "RegMgrDaemon.h"
#include "RegMgrMachine.h"
#include "ResourceManagerLink.h"
#include "StartdRelay.h"
#include "StartdVerification.h"
#include "StartdVerify.h"
#include "Thread.h"

void registerRegMgrCommands(NetProcess& process) {
    // Who may send each command (CommandRoles.h). The machines' own reports
    // come from configured machines; the handlers also require the sender to
    // be a machine of this region. 193 is the local master's (its handler
    // also requires a configured resource manager candidate in the body,
    // and comes only from a privileged process: it redirects the region's
    // reports), 264 the current resource manager's (checked by its handler).
    static const CommandRow kCommands[] = {
        {StartdInfoTransaction, &CommandDriver<StartdInfoInboundTransaction>::run, ROLE_CONFIGURED_MACHINE,
         GIVE_UP_CONTROL},
        {StartdShutdownCmd, &CommandDriver<StartdShutdownCommand>::run, ROLE_CONFIGURED_MACHINE, TAKE_CONTROL},
        {RESDnotifyCmd, &CommandDriver<RESDnotifyInboundTransaction>::run,
         ROLE_LOCAL_DAEMON | ROLE_CONFIGURED_MACHINE | ROLE_BODY_CHECKED | ROLE_PRIVILEGED_PROCESS, TAKE_CONTROL},
        {RemoveStartdMonitoringCmd, &CommandDriver<RemoveStartdMonitoringInboundTransaction>::run,
         ROLE_CONFIGURED_MACHINE, GIVE_UP_CONTROL},
        {GetEnergyCoEfficientsCmd, &CommandDriver<GetEnergyCoEfficientsCommand>::run, ROLE_CONFIGURED_MACHINE,
         GIVE_UP_CONTROL},
        {SendPowerModeCmd, &CommandDriver<SendPowerModeCmdInboundTransaction>::run,
         ROLE_CONFIGURED_MACHINE | ROLE_BODY_CHECKED, GIVE_UP_CONTROL},
        {SendAllAdapters, &CommandDriver<SendAllAdaptersInboundTransaction>::run, ROLE_CONFIGURED_MACHINE,
         GIVE_UP_CONTROL},
        {AdapterStatusCmd, &CommandDriver<AdapterStatusInboundTransaction>::run, ROLE_CONFIGURED_MACHINE,
         GIVE_UP_CONTROL},
        {StartdVerifyNeededCmd, &CommandDriver<StartdVerifyNeededInboundTransaction>::run, ROLE_CONFIGURED_MACHINE,
         GIVE_UP_CONTROL},
        {StartdVerifyAckCmd, &CommandDriver<StartdVerifyAckInboundTransaction>::run,
         ROLE_CONFIGURED_MACHINE | ROLE_BODY_CHECKED, GIVE_UP_CONTROL},
    };
    process.registerCommands(kCommands);
}

RegMgrMachine* regionPeer(Machine* peer, const char* what) {
    RegMgrMachine* m = dynamic_cast<RegMgrMachine*>(peer);
    const char* name = peer ? peer->getName().c_str() : "unknown";
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    int gained = Thread::gainControl();
    bool ok = m && m->isCurrent() && d;
    string region;
    if (ok) {
        m->readLock(__PRETTY_FUNCTION__);
        region = m->getMyRegion();
        m->unlock(__PRETTY_FUNCTION__);
        ok = !region.empty() && region == d->localRegionName();
    }
    if (gained) Thread::loseControl();
    if (!ok) {
        dprintfx(D_ALWAYS, "%s from machine %s is ignored: it is not a configured machine of this region.\n", what,
                 name);
        return nullptr;
    }
    return m;
}

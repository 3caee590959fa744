#include "MasterCommands.h"

#include <signal.h>
#include <string.h>

#include "CommandDriver.h"
#include "ConnectionStream.h"
#include "Dprintf.h"
#include "FailoverCommands.h"
#include "LockHold.h"
#include "Machine.h"
#include "MachineQueue.h"
#include "Master.h"
#include "MasterCkptOrders.h"
#include "MasterConfigService.h"
#include "NetProcess.h"
#include "Printer.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvStream.h"
#include "RefHold.h"
#include "ScheddHostTimer.h"
#include "Thread.h"
#include "UnservedRequest.h"

namespace {

// The names the log gives the sub-codes the master acts on; a sub-code the
// master takes no action for (BOOT, PURGE, VERSION, PURGESCHEDD, BOOTDRAINED,
// CKCONFIG, RMSHM) has none and is logged as an unknown command.
const char* const kCtlNames[] = {nullptr,        "SHUTDOWN",     "RECYCLE",     "RECONFIG", "DRAIN",    "DRAINSTARTD",
                                 "DRAINSCHEDD",  "DRAINCLASS",   "FLUSH",       nullptr,    "SUSPEND",  "RESUME",
                                 "RESUMESTARTD", "RESUMESCHEDD", "RESUMECLASS", "CAPTURE",  nullptr,    nullptr,
                                 nullptr,        "DUMPLOGS",     nullptr,       nullptr,    "DUMPLOCKS"};

// Hands `t` to a queue of this machine; the queue takes it over.
int queueHere(MachineQueueKind kind, OutboundTransAction* t) {
    Master* m = Master::theMaster;
    RefHold<Machine> me =
        RefHold<Machine>::adopt(m ? Machine::find_machine(m->myHostName(), 1) : nullptr, __PRETTY_FUNCTION__);
    if (!me) {
        dprintfx(D_ALWAYS, "%s: This machine is not known; transaction %d is dropped.\n", __PRETTY_FUNCTION__,
                 t->getCommand());
        RefHold<OutboundTransAction> dropped(t, __PRETTY_FUNCTION__);
        return 0;
    }
    int code = t->getCommand();
    int rc = me->queueTransaction(kind, t);
    dprintfx(D_FULLDEBUG, "%s: Transaction %d %s to the %s.\n", __PRETTY_FUNCTION__, code, rc ? "queued" : "dropped",
             MachineQueue::kindName(kind));
    return rc;
}

// The queue of a daemon slot: the startd and schedd of this machine, the
// central manager, the region manager and the resource manager.
void queueTo(int slot, OutboundTransAction* t) {
    Master* m = Master::theMaster;
    switch (slot) {
    case Master::STARTD: queueHere(QUEUE_STARTD, t); break;
    case Master::SCHEDD: queueHere(QUEUE_SCHEDD, t); break;
    case Master::CM: m->queueNegotiator(t); break;
    case Master::REGMGR: m->queueRegionalManager(t); break;
    case Master::RESD: m->queueResourceManager(t); break;
    default: {
        RefHold<OutboundTransAction> dropped(t, __PRETTY_FUNCTION__);
    }
    }
}

// The receivers of the switches, in this order.
const int kSwitchReceivers[] = {Master::STARTD, Master::SCHEDD, Master::CM, Master::REGMGR};
const int kDumpReceivers[] = {Master::CM, Master::SCHEDD, Master::STARTD, Master::REGMGR, Master::RESD};

// A request of one of this machine's daemons: over the Unix-domain socket
// from root or the product's user, or over TCP from a reserved port of this
// machine. A loopback address alone proves nothing: any local user (and on
// a host of simulated machines, another machine) connects from one.
bool fromThisMachine(InboundTransAction* t) {
    Master* m = Master::theMaster;
    if (!m) return false;
    ConnectionStream* cs = dynamic_cast<ConnectionStream*>(t->stream);
    return cs && m->privilegedProcessOfThisMachine(cs, t->machine);
}

}  // namespace

// ---------------------------------------------------------------- inbound

void ControlCommand::do_command() {
    dprintfx(D_TRANSACTION, "@@@ %s\n", "ControlCommand");
    Master* master = Master::theMaster;
    RefHold<CtlParms> parms(new CtlParms, __PRETTY_FUNCTION__);
    CtlParms* p = parms.get();
    stream->decode();
    Element* e = p;
    if (!Element::route_decode(*stream, e)) {
        dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
        ok_flag = 0;
        return;
    }
    dprintfx(D_FULLDEBUG, "Received Control command \n");

    // The user is the one the connection vouches for; the name the request
    // carries must be that user, and that user an administrator.
    string vouched = master ? master->vouchedUser(dynamic_cast<ConnectionStream*>(stream), machine, p->name) : string();
    int accepted = master && !vouched.empty() && strcmp(vouched.c_str(), p->name.c_str()) == 0 &&
                   master->isAdministrator(vouched);
    if (!accepted) dprintfx(D_ALWAYS, "Only the Quovane administrator is permitted to issue control commands.\n");

    stream->encode();
    int reply = accepted ? 0 : -1;
    if (!stream->route(reply) || !stream->endofrecord(TRUE))
        dprintfx(D_FULLDEBUG, "ControlCommand: the reply cannot be sent to %s.\n", machine ? machine->getName().c_str() : "");
    if (!accepted) return;

    int type = p->ctl_type;
    const char* from = machine ? machine->getName().c_str() : "";
    if (type >= 0 && type <= DUMPLOCKS && kCtlNames[type])
        dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", kCtlNames[type],
                 p->name.c_str(), p->uid, from);
    else
        dprintfx(D_ALWAYS, "Got unknown command from \"%s\" with uid = %d on machine \"%s\"\n", p->name.c_str(), p->uid,
                 from);
    switch (type) {
    case SHUTDOWN: master->shutdownCmd(); break;
    case RECYCLE: master->restart_master(); break;
    case REREAD_CONFIG: master->reconfigCmd(); break;
    case DRAIN:
    case DRAINSTARTD: master->sendDrainCommand(4); break;
    case DRAINSCHEDD: master->sendDrainCommand(1); break;
    case DRAINCLASS: master->sendDrainClassCommand(4, p); break;
    case FLUSH: master->sendFlushCommand(); break;
    case SUSPEND: master->sendSuspendCommand(); break;
    case RESUME:
    case RESUMESTARTD: master->sendResumeCommand(4); break;
    case RESUMESCHEDD: master->sendResumeCommand(1); break;
    case RESUMECLASS: master->sendResumeClassCommand(4, p); break;
    case CAPTURE: master->sendAcctEventCommand(p); break;
    case DUMPLOGS: master->sendDumplogsCommand(); break;
    case DUMPLOCKS: master->sendDumplocksCommand(); break;
    default: break;
    }
}

void DisableSavelogCommandIn::do_command() {
    static const char* const who = "virtual void DisableSavelogCommandIn::do_command()";
    dprintfx(D_TRANSACTION, "@@@ %s\n", "DisableSavelogCommandIn");
    Master* master = Master::theMaster;
    // Only this machine's own daemons report their save-log directory.
    if (!master || !fromThisMachine(this)) {
        dprintfx(D_ALWAYS, "%s: A save-log report from %s is not from this machine and is ignored.\n", who,
                 machine ? machine->getName().c_str() : "an unknown peer");
        return;
    }
    int expected = 1;
    if (!master->showMessageSaveDir.compare_exchange_strong(expected, 0)) return;
    char text[1024];
    snprintf(text, sizeof text,
             "%s: 2512-434 There is an error attempting to write to the SAVELOG directory. Saving log files is "
             "disabled.\n",
             master->myName());
    dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", who);
    dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", who);
    master->mail_to_admin("Quovane Problem\n", text, 0);
}

// The hierarchical messages are not served: each is heard, logged once and
// dropped.
QV_UNSERVED_REQUEST(HierarchicalFailureIn, InboundTransAction, "HierarchicalFailure", true)
QV_UNSERVED_REQUEST(HierarchicalMessageIn, InboundTransAction, "HierarchicalMessage", true)

void registerMasterCommands(NetProcess* p) {
    // 71 answers a refusal itself (-1); the announcements and the save-log
    // report come from this machine's own daemons, which the handlers check:
    // a privileged process of the sender's machine, which must be this one.
    const unsigned kLocal = ROLE_LOCAL_DAEMON | ROLE_CONFIGURED_MACHINE | ROLE_BODY_CHECKED | ROLE_PRIVILEGED_PROCESS;
    const unsigned kNotify = ROLE_LOCAL_DAEMON | ROLE_MASTER_CANDIDATE | ROLE_BODY_CHECKED | ROLE_PRIVILEGED_PROCESS;
    const unsigned kCandidate = ROLE_MASTER_CANDIDATE | ROLE_BODY_CHECKED | ROLE_PRIVILEGED_PROCESS;
    const unsigned kMaster = ROLE_CONFIGURED_MACHINE | ROLE_PRIVILEGED_PROCESS;
    const CommandRow kCommands[] = {
        {ControlCmd, &CommandDriver<ControlCommand>::run, ROLE_ADMINISTRATOR | ROLE_ANSWERED, TAKE_CONTROL},
        {DisableSavelogCmd, &CommandDriver<DisableSavelogCommandIn>::run,
         ROLE_LOCAL_DAEMON | ROLE_CONFIGURED_MACHINE | ROLE_BODY_CHECKED | ROLE_PRIVILEGED_PROCESS, TAKE_CONTROL},
        // The failover: every sender is a privileged process of its machine
        // (a master or this machine's daemons). Heartbeats and retiring come
        // from candidates of a role (the handler checks the role's list),
        // requests from any configured machine's master; time-outs only from
        // this machine, and the notifications from this machine's manager
        // or from a master the fan-outs make a sender (checked by the
        // handlers once the body is read).
        {CMtimeoutCmd, &CommandDriver<CMtimeoutCommand>::run, kLocal, GIVE_UP_CONTROL},
        {RESDtimeoutCmd, &CommandDriver<RESDtimeoutCommand>::run, kLocal, GIVE_UP_CONTROL},
        {RegMgrTimeoutCmd, &CommandDriver<RegMgrtimeoutCommand>::run, kLocal, GIVE_UP_CONTROL},
        {CMnotifyCmd, &CommandDriver<CMnotifyCommandIn>::run, kNotify, GIVE_UP_CONTROL},
        {RESDnotifyCmd, &CommandDriver<RESDnotifyCommandIn>::run, kNotify, GIVE_UP_CONTROL},
        {RegMgrNotifyCmd, &CommandDriver<RegMgrnotifyCommandIn>::run, kNotify, GIVE_UP_CONTROL},
        {CMheartbeatCmd, &CommandDriver<CMheartbeatCommandIn>::run, kCandidate, GIVE_UP_CONTROL},
        {RESDheartbeatCmd, &CommandDriver<RESDheartbeatCommandIn>::run, kCandidate, GIVE_UP_CONTROL},
        {RegMgrHeartbeatCmd, &CommandDriver<RegMgrheartbeatCommandIn>::run, kCandidate, GIVE_UP_CONTROL},
        {CMretiringCmd, &CommandDriver<CMretiringCommandIn>::run, kCandidate, GIVE_UP_CONTROL},
        {RESDretiringCmd, &CommandDriver<RESDretiringCommandIn>::run, kCandidate, GIVE_UP_CONTROL},
        {RegMgrRetiringCmd, &CommandDriver<RegMgrretiringCommandIn>::run, kCandidate, GIVE_UP_CONTROL},
        {CMrequestCmd, &CommandDriver<CMrequestCommandIn>::run, kMaster, GIVE_UP_CONTROL},
        {RESDrequestCmd, &CommandDriver<RESDrequestCommandIn>::run, kMaster, GIVE_UP_CONTROL},
        {RegMgrRequestCmd, &CommandDriver<RegMgrrequestCommandIn>::run, kMaster, GIVE_UP_CONTROL},
        // Machines of the cluster (and this machine's daemons) are heard,
        // anyone else is refused.
        {ConfigStatsCmd, &CommandDriver<QvConfigStatsInboundTx>::run, ROLE_LOCAL_DAEMON | ROLE_CONFIGURED_MACHINE,
         TAKE_CONTROL},
        {GetScheddListTx, &CommandDriver<GetScheddListInboundTransaction>::run, ROLE_CONFIGURED_MACHINE, TAKE_CONTROL},
        {ProtocolResetCmd, &CommandDriver<MasterProtocolResetCommand>::run, ROLE_CONFIGURED_MACHINE, TAKE_CONTROL},
        // 79 answers any other peer -1 itself; neither 79 nor 224 registers
        // it. Both come from a configurator, a privileged process of its
        // machine (a reserved source port), which 79 checks in its handler.
        {RawCfgCmd, &CommandDriver<InboundRawConfiguratorTransAction>::run,
         ROLE_LOCAL_DAEMON | ROLE_CONFIGURED_MACHINE | ROLE_ANSWERED | ROLE_PRIVILEGED_PROCESS, TAKE_CONTROL},
        // Checkpoint and migration orders come from the step's schedd, a
        // privileged process: the helpers run as the user the order names.
        {CkptOrderCmd, &CommandDriver<MasterCkptOrderInboundTransaction>::run,
         ROLE_SCHEDD_MACHINE | ROLE_PRIVILEGED_PROCESS, GIVE_UP_CONTROL},
        {HierarchicalFailureCmd, &CommandDriver<HierarchicalFailureIn>::run, ROLE_CONFIGURED_MACHINE, GIVE_UP_CONTROL},
        {HierarchicalMessageCmd, &CommandDriver<HierarchicalMessageIn>::run, ROLE_CONFIGURED_MACHINE, GIVE_UP_CONTROL},
        {DeregisterHostCmd, &CommandDriver<DeregisterHostCommandIn>::run,
         ROLE_LOCAL_DAEMON | ROLE_CONFIGURED_MACHINE | ROLE_PRIVILEGED_PROCESS, TAKE_CONTROL},
        {MigrateOrderCmd, &CommandDriver<MasterMigrateOrderInboundTransaction>::run,
         ROLE_SCHEDD_MACHINE | ROLE_PRIVILEGED_PROCESS, GIVE_UP_CONTROL},
        {MigrateUpdateCmd, &CommandDriver<MasterMigrateUpdateInboundTransaction>::run, ROLE_CONFIGURED_MACHINE,
         GIVE_UP_CONTROL},
    };
    p->registerCommands(kCommands);
}

// ---------------------------------------------------------------- outbound

void PlainMasterCommand::do_command() { ok_flag = stream && stream->endofrecord(TRUE) ? 1 : 0; }

ParmsMasterCommand::ParmsMasterCommand(int code, CtlParms* p) : OutboundTransAction(code, SockStream), ctlparms(p) {
    if (ctlparms) ctlparms->get_ref(__PRETTY_FUNCTION__);
}

ParmsMasterCommand::~ParmsMasterCommand() {
    if (ctlparms) ctlparms->rel_ref(__PRETTY_FUNCTION__);
}

void ParmsMasterCommand::do_command() {
    ok_flag = 0;
    if (!stream || !ctlparms) return;
    stream->encode();
    Element* e = ctlparms;
    if (stream->route(e)) ok_flag = stream->endofrecord(TRUE) ? 1 : 0;
}

// The name of a switch transaction, as its log lines give it. The master's
// command table holds only what it serves, so the switches it sends are
// named here.
const char* BinaryControlCommand::transactionName(int code) {
    switch (code) {
    case ControlLogCmd: return "ControlLogCmd";
    case ControlSavelogCmd: return "ControlSavelogCmd";
    case ControlAccountingCmd: return "ControlAccountingCmd";
    case ControlReservationAccountingCmd: return "ControlReservationAccountingCmd";
    default: return "unknown";
    }
}

void BinaryControlCommand::do_command() {
    const char* name = transactionName(command);
    dprintfx(D_FULLDEBUG, "Turning %s %s.\n", name, _on_off == 1 ? "on" : "off");
    ok_flag = 0;
    if (!stream) return;
    stream->encode();
    Element* v = Element::allocate_int(_on_off == 1 ? 1 : 0);
    if (!stream->route(v)) dprintfx(D_ALWAYS, "Error sending control value for %s command\n", name);
    v->deallocate();
    if (!stream->endofrecord(TRUE)) dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", name);
    stream->decode();
    int reply = -1;
    int ok = stream->route(reply);
    if (ok) stream->skiprecord();
    ok_flag = ok ? 1 : 0;
}

int BinaryControlCommand::reInit(int) { return retries_left-- > 0 ? RETRY : DEQUEUE; }

// ---------------------------------------------------------------- the master's sends

void Master::shutdownCmd() {
    dprintfx(D_ALWAYS, "Master shutting down now.\n");
    sigShutdown(0);
}

void Master::sendDrainCommand(int to_whom) {
    if (NotFlag) return;
    int slot = to_whom == 4 ? STARTD : SCHEDD;
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    if (daemon_processes[slot]) queueTo(slot, new DrainCommand());
}

void Master::sendResumeCommand(int to_whom) {
    if (NotFlag) return;
    int slot = to_whom == 4 ? STARTD : SCHEDD;
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    if (daemon_processes[slot]) queueTo(slot, new ResumeCommand());
}

void Master::sendDrainClassCommand(int, CtlParms* p) {
    RefHold<CtlParms> parms(p, __PRETTY_FUNCTION__);
    if (p->command_list.size() == 0 || p->command_list[0].empty()) {
        dprintfx(D_ALWAYS, "Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD\n");
    } else {
        READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
        if (daemon_processes[STARTD]) queueTo(STARTD, new DrainClassCommand(p));
    }
}

void Master::sendResumeClassCommand(int, CtlParms* p) {
    RefHold<CtlParms> parms(p, __PRETTY_FUNCTION__);
    if (p->command_list.size() == 0 || p->command_list[0].empty()) {
        dprintfx(D_ALWAYS, "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n");
    } else {
        READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
        if (daemon_processes[STARTD]) queueTo(STARTD, new ResumeClassCommand(p));
    }
}

void Master::sendFlushCommand() {
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    queueNegotiator(new FlushCommand());
}

void Master::sendSuspendCommand() {
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    if (daemon_processes[STARTD]) queueTo(STARTD, new SuspendCommand());
}

void Master::sendAcctEventCommand(CtlParms* p) {
    RefHold<CtlParms> parms(p, __PRETTY_FUNCTION__);
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    if (daemon_processes[STARTD]) queueTo(STARTD, new AcctEventCommand(p));
}

void Master::sendDumplogsCommand() {
    static const char* const who = "void Master::sendDumplogsCommand()";
    if (NotFlag) return;
    Printer* pr = Printer::getDefPrinter();
    int rc = pr ? pr->dumpLogsToFile() : -3;
    if (rc == -3)
        dprintfx(D_ALWAYS, "%s: The logging buffer is disabled.\n", who);
    else if (rc == -4)
        dprintfx(D_ALWAYS, "%s: The logging buffer is empty.\n", who);
    else if (rc != 0)
        dprintfx(D_ALWAYS, "%s: Failed to dump logs in buffer to file.\n", who);
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    for (int slot : kDumpReceivers)
        if (daemon_processes[slot]) queueTo(slot, new DumplogsCommand());
}

void Master::sendDumplocksCommand() {
    static const char* const who = "void Master::sendDumplocksCommand()";
    if (NotFlag) return;
    // No lock dumper is kept by this build.
    dprintfx(D_ALWAYS, "%s: The locking dump is disabled.\n", who);
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    for (int slot : kDumpReceivers)
        if (daemon_processes[slot]) queueTo(slot, new DumplocksCommand());
}

int Master::enableLogs(int on) {
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    for (int slot : kSwitchReceivers)
        if (daemon_processes[slot]) queueTo(slot, new BinaryControlCommand(ControlLogCmd, on ? 1 : 0));
    daemon_list_hold.release();
    Printer* p = Printer::getDefPrinter();
    if (!p) return 1;
    std::lock_guard<std::mutex> g(logs_mtx);
    int was = p->printing();
    if (was && !on) {
        dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
        p->disablePrint();
    } else if (!was && on) {
        p->enablePrint();
        dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
    }
    return was ? 1 : 0;
}

void Master::enableSavelogs(int on) {
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    for (int slot : kSwitchReceivers)
        if (daemon_processes[slot]) queueTo(slot, new BinaryControlCommand(ControlSavelogCmd, on ? 1 : 0));
    daemon_list_hold.release();
    // The cluster's switch follows, so that the file-system monitor built
    // next watches the save-log directory only while logs are saved.
    if (QvCluster* c = QvConfig::this_cluster) {
        dprintfx(D_ALWAYS, on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
        c->set_save_logs(on ? 1 : 0);
    }
}

void Master::enableAccounting(int on) {
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    if (daemon_processes[SCHEDD]) queueTo(SCHEDD, new BinaryControlCommand(ControlAccountingCmd, on ? 1 : 0));
}

void Master::enableReservationAccounting(int on) {
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    if (daemon_processes[SCHEDD])
        queueTo(SCHEDD, new BinaryControlCommand(ControlReservationAccountingCmd, on ? 1 : 0));
}


// The manager failover of the master: the switch to a new manager, the
// heartbeats, the stand-by checks, take-over and return to stand-by, the
// retiring, request and time-out transactions, the notifications about
// other machines' managers and the local notifications to this machine's
// daemons. The three roles share one implementation over Master::role().
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <functional>

#include "AllCommands.h"
#include "Catalog.h"
#include "ConfigKeywords.h"
#include "DaemonProcess.h"
#include "Dprintf.h"
#include "FailoverCommands.h"
#include "LockHold.h"
#include "Machine.h"
#include "MachineQueue.h"
#include "ManagerRecords.h"
#include "Master.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvMachine.h"
#include "QvRegion.h"
#include "RASModule.h"
#include "RASMsg.h"
#include "RefHold.h"
#include "TarnosErrorLog.h"
#include "Thread.h"
#include "ThreadControlHold.h"

namespace {

const char* const kConfigLock = "Configuration";

// The texts of one role.
struct RoleTexts {
    // Most of these are printf formats taking one host name; `requests` takes a count and
    // `mismatch` takes two names. A changed text must keep its arguments in number, type and
    // order.
    const char* switching;
    const char* not_heard;
    const char* become;
    const char* become_error;
    const char* standby;
    // Null for the other two roles, which makes exitRoleState skip the error log entry.
    const char* standby_error;  // central manager only
    const char* retiring_to;
    const char* retiring_in;
    const char* requests;
    const char* request_to;
    const char* timeout_in;
    const char* mismatch;
    const char* active_here;
    const char* cannot_connect;
    const char* notify_in;
    const char* ras_event;
    const char* ras_message;
    const char* ras_subject;
    // Shared by the take-over entry and, where there is one, the stand-by entry of the error log.
    unsigned error_id;
};

// Indexed by role, so the rows must stay in the order central manager, resource manager, region
// manager.
const RoleTexts kTexts[Master::ROLE_COUNT] = {
    {"Switching central manager to %s\n", "NOT receiving heartbeat from central manager %s\n",
     "Alternate central manager %s will become an active central manager\n",
     "Alternate Central Manager %s will become an active Central Manager.",
     "Alternate central manager %s will return to stand-by state\n",
     "Alternate Central Manager %s will return to stand-by state",
     "Master::exit_CM_state - about to send CM_RETIRING to %s\n", "Received CM_retiring from machine = %s\n",
     "Sending CM_REQUEST to %d potential central managers\n", "Sending central manager request to %s\n",
     "Received timeout on central manager \"%s\"\n",
     "A daemon's central manager \"%s\" does not match master's \"%s\"\n",
     "This machine is an active central manager\n",
     "A local Quovane daemon was unable to connect to the central manager on %s.\n",
     "Received CM_NOTIFY. CM machine = %s\n", "QV001003", "The central_manager on machine %s is down.\n",
     "Quov_negotiator", 4015537178u},
    {"Switching resource manager to %s\n", "NOT receiving heartbeat from resource manager %s\n",
     "Alternate resource manager %s will become an active resource manager\n",
     "Alternate Resource Manager %s will become an active Resource Manager.",
     "Alternate resource manager %s will return to stand-by state\n", nullptr,
     "Master::exit_RESD_state - about to send RESD_RETIRING to %s\n", "Received resd_retiring from machine = %s\n",
     "Sending RESD_REQUEST to %d potential resource managers\n", "Sending resource manager request to %s\n",
     "Received timeout on resource manager \"%s\"\n",
     "A daemon's resource manager \"%s\" does not match master's \"%s\"\n",
     "This machine is an active resource manager\n",
     "A local Quovane daemon was unable to connect to the resource manager on %s.\n",
     "Received RESD_NOTIFY. RESD machine = %s\n", "QV001004", "The resource manager on machine %s is down.\n",
     "Quov_resource_mgr", 3770926839u},
    {"Switching region manager to %s\n", "NOT receiving heartbeat from region manager %s\n",
     "Alternate region manager %s will become an active region manager\n",
     "Alternate Region Manager %s will become an active Region Manager.",
     "Alternate region manager %s will return to stand-by state\n", nullptr,
     "Master::exit_RegMgr_state - about to send REGMGR_RETIRING to %s\n",
     "Received REGMGR_retiring from machine = %s\n", "Sending REGMGR_REQUEST to %d potential region managers\n",
     "Sending region manager request to %s\n", "Received timeout on region manager \"%s\"\n",
     "A daemon's region manager \"%s\" does not match master's \"%s\"\n", "This machine is an active region manager\n",
     "A local Quovane daemon was unable to connect to the region manager on %s.\n",
     "Received REGMGR_NOTIFY from machine = %s\n", "QV001005", "The region manager on machine %s is down.\n",
     "Quov_region_mgr", 987100478u},
};

const char* problemSubject() { return qv_catgets(22, 32, "Quovane Problem\n"); }

const char* recoveryText(int which) {
    switch (which) {
    case Master::CM_ROLE: return qv_catgets(22, 40, "Central manager recovery took place");
    case Master::RESD_ROLE: return qv_catgets(22, 50, "Resource manager recovery took place");
    default: return qv_catgets(22, 49, "Region manager recovery took place");
    }
}

const char* returnedText(int which) {
    switch (which) {
    case Master::CM_ROLE: return qv_catgets(22, 42, "Alternate central manager returned to stand-by state");
    case Master::RESD_ROLE: return qv_catgets(22, 52, "Alternate resource manager returned to stand-by state");
    default: return qv_catgets(22, 51, "Alternate region manager returned to stand-by state");
    }
}

// Runs `f` with the configuration lock held for writing: the thread's read
// hold (thread control), when it has one, is given up first and taken
// again after.
void withConfigWriteHold(const std::function<void()>& f) {
    // The order matters: a thread that asked for the write lock while keeping its own read hold
    // would wait for itself. On return the holds are undone in reverse, the write lock first. Code
    // run inside `f` must not come back here, which is why heartbeatHeard calls roleNotify and not
    // applyNotify.
    ThreadControlHold lose(ThreadControlHold::LOSE);
    WRITE_LOCK_HOLD(config_hold, NetProcess::config_lock, kConfigLock);
    f();
}

// Whether the list name `name` is the host of machine `m`: the same name
// (short or full), or the machine registered under it.
bool isHost(const char* name, Machine* m) {
    if (!name || !m) return false;
    // The names are compared first, which settles the usual case without a lookup; the lookup then
    // catches a different name registered for the same machine.
    if (Machine::nameCompare(name, m->getName().c_str()) == 0) return true;
    RefHold<Machine> c = RefHold<Machine>::adopt(Machine::find_machine(name, 1), __PRETTY_FUNCTION__);
    return c && c.get() == m;
}

// Whether two host names name one machine.
bool sameHost(const string& a, const string& b) {
    // Two equal names match even when no machine is registered under them. Otherwise `a` must lead
    // to a known machine, and `b` is then tested against that one.
    if (Machine::nameCompare(a, b) == 0) return true;
    RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(a, 1), __PRETTY_FUNCTION__);
    return m && isHost(b.c_str(), m.get());
}

// These three tables are indexed by role like kTexts and need the same order.
const int kHeartbeatCodes[] = {CMheartbeatCmd, RESDheartbeatCmd, RegMgrHeartbeatCmd};
const int kRequestCodes[] = {CMrequestCmd, RESDrequestCmd, RegMgrRequestCmd};
const int kRetiringCodes[] = {CMretiringCmd, RESDretiringCmd, RegMgrRetiringCmd};

}  // namespace

// ---------------------------------------------------------------- role state

Master::RoleRefs Master::role(int which) {
    // The result is a set of references to the master's own members, so a write such as `r.state =
    // 2` changes the master even though the struct is returned by value. The slot and the two
    // MachineType bits at the end are plain constants. The initialisers are positional and must
    // follow the member order of RoleRefs.
    switch (which) {
    case CM_ROLE:
        return {CM_state,
                time_of_CM_state,
                CM_heartbeat,
                CM_timeout,
                cmr_list,
                cmr_count,
                MyCMentry_index,
                ActiveCMentry_index,
                Last_known_CM,
                CentralManager_runs_here,
                cmrInterval,
                theCMRTimer,
                CM,
                0x01,
                0x40};
    case RESD_ROLE:
        return {RESD_state,
                time_of_RESD_state,
                RESD_heartbeat,
                RESD_timeout,
                resdr_list,
                resdr_count,
                MyRESDentry_index,
                ActiveRESDentry_index,
                Last_known_RESD,
                ResourceManager_runs_here,
                resdrInterval,
                theRESDRTimer,
                RESD,
                0x800,
                0x1000};
    default:
        return {RegMgr_state,
                time_of_RegMgr_state,
                RegMgr_heartbeat,
                RegMgr_timeout,
                regmgrr_list,
                regmgrr_count,
                MyRegMgrentry_index,
                ActiveRegMgrentry_index,
                Last_known_RegMgr,
                RegMgr_runs_here,
                regmgrrInterval,
                theRegMgrRTimer,
                REGMGR,
                0x200,
                0x400};
    }
}

int Master::roleState(int which) { return role(which).state; }
// Only reads the configured time; the overload that takes a name handles a daemon's time-out
// report.
int Master::roleTimeout(int which) { return role(which).timeout; }
int Master::roleHeartbeat(int which) { return role(which).heartbeat; }

void Master::changeLastKnown(int which, const string& name) {
    // find_or_add is used so that a manager not yet registered still gets a machine object to set.
    RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_or_add(name, 0), __PRETTY_FUNCTION__);
    switch (which) {
    case CM_ROLE: setCmMachine(m.get()); break;
    case RESD_ROLE: setResdMachine(m.get()); break;
    default: setRegMgrMachine(m.get()); break;
    }
    // sendLocalNotifications and roleRequest send this name on, so a switch must be made here
    // before anyone is told about it.
    role(which).last_known = name;
    dprintfx(D_ALWAYS, kTexts[which].switching, name.c_str());
    switch (which) {
    case CM_ROLE: write_cm_rec(LogDir, name); break;
    case RESD_ROLE: write_resd_rec(LogDir, name); break;
    default: write_regmgr_rec(LogDir, name); break;
    }
}

// Makes the entry the active one and counts it as heard just now, which gives it a full time-out
// before checkOnRole can find it silent. An index out of range, such as the -1 of roleEntryOf,
// changes nothing.
void Master::updateRoleEntry(int which, int index) {
    RoleRefs r = role(which);
    if (index < 0 || index >= r.count) return;
    r.active = index;
    r.list[index].state = 1;
    r.list[index].time_of_last_heartbeat = time(nullptr);
}

// Gives the first matching index, or -1. A lower index means a higher rank: entry 0 is the
// primary.
int Master::roleEntryOf(int which, Machine* m) {
    RoleRefs r = role(which);
    for (int i = 0; i < r.count; ++i)
        if (isHost(r.list[i].name, m)) return i;
    return -1;
}

bool Master::roleCandidate(int which, const string& host) {
    RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(host, 1), __PRETTY_FUNCTION__);
    // A registered host is matched through its machine, so another of its names will do; an
    // unregistered one can match only by name.
    if (m) return roleEntryOf(which, m.get()) >= 0;
    RoleRefs r = role(which);
    for (int i = 0; i < r.count; ++i)
        if (Machine::nameCompare(r.list[i].name, host.c_str()) == 0) return true;
    return false;
}

bool Master::checkRegionManager(const string& host) { return roleCandidate(REGMGR_ROLE, host); }

// Candidates may speak for their own role and for those below it in the order region, resource,
// central manager. A peer found only in the resource manager list is accepted for CM_ROLE and
// RESD_ROLE but not for REGMGR_ROLE.
bool Master::notifySenderOf(int which, Machine* peer) {
    if (!peer) return false;
    bool cm = roleEntryOf(CM_ROLE, peer) >= 0;
    bool rm = roleEntryOf(RESD_ROLE, peer) >= 0;
    bool region = roleEntryOf(REGMGR_ROLE, peer) >= 0;
    switch (which) {
    case CM_ROLE: return cm || rm || region;
    case RESD_ROLE: return rm || region;
    default: return region;
    }
}

// ---------------------------------------------------------------- heartbeats

void Master::sendRoleHeartbeats(int which) {
    RoleRefs r = role(which);
    // Only entries ranked after this machine's own get a heartbeat, since those are the ones that
    // watch it. With mine 1 and count 4, entries 2 and 3 are sent one.
    for (int i = r.mine + 1; i < r.count; ++i) {
        RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(r.list[i].name, 1), __PRETTY_FUNCTION__);
        if (!m) {
            dprintfx(D_ALWAYS, "%s: %s is not a known machine; no heartbeat is sent to it.\n", __PRETTY_FUNCTION__,
                     r.list[i].name);
            continue;
        }
        // Heartbeats go as datagrams, and one that is lost is made up for by the next as long as
        // it comes within the receiver's time-out.
        m->queueDgramMaster(new HeartbeatCommandOut(kHeartbeatCodes[which], SockDgram));
    }
}

void Master::heartbeatHeard(int which, Machine* sender) {
    withConfigWriteHold([&] {
        RoleRefs r = role(which);
        time_t now = time(nullptr);
        dprintfx(D_FULLDEBUG, "Received heartbeat from machine = %s\n", sender->getName().c_str());
        int i = roleEntryOf(which, sender);
        // A sender that is not on the role's list has no entry to refresh and is ignored.
        if (i < 0) return;
        // The old state is kept because only a change to 1 is news: a manager that was silent and
        // is heard again goes through roleNotify, while a regular heartbeat just renews the time.
        int was = r.list[i].state;
        r.list[i].state = 1;
        r.list[i].time_of_last_heartbeat = now;
        if (was != 1) roleNotify(which, string(r.list[i].name));
    });
}

// The stand-by check. It marks silent managers and then either takes over or looks to the next in
// rank; the alert is raised afterwards, outside the configuration lock.
void Master::checkOnRole(int which, time_t now) {
    bool took_over = false;
    string silent;
    withConfigWriteHold([&] {
        RoleRefs r = role(which);
        // State 1 is stand-by and 2 is active; an active manager does not check on others.
        if (r.state != 1) return;
        // Only higher ranked entries are judged, as these are the ones that send heartbeats here.
        // With a time-out of 300 and a last heartbeat at 1000, the entry still counts at 1299 and
        // is silent from 1300.
        for (int i = 0; i < r.mine && i < r.count; ++i)
            if (now - r.list[i].time_of_last_heartbeat >= r.timeout) r.list[i].state = 0;
        // Goes on only when the active entry is valid, ranks above this machine and is silent.
        if (r.active < 0 || r.active >= r.count || r.active >= r.mine || r.list[r.active].state != 0) return;
        dprintfx(D_ALWAYS, kTexts[which].not_heard, r.list[r.active].name);
        // Only the machine directly after the silent manager takes over. With mine 2 and active 0,
        // this pass just moves active to 1; if entry 1 is silent as well at the next check, 1 + 1
        // equals 2 and this machine takes over. That leaves entry 1 one interval to step in first.
        if (r.mine == r.active + 1) {
            // Copied before the take-over, because enterRoleState moves the active index to this
            // machine's own entry.
            silent = r.list[r.active].name;
            enterRoleState(which);
            took_over = true;
        } else {
            ++r.active;
        }
    });
    if (!took_over) return;
    RASModule* ras = RASModule::getDefRASModule();
    if (!ras || !ras->isEnvEnabled()) return;
    const RoleTexts& t = kTexts[which];
    RASMsg msg(RAS_ERROR, t.ras_message, silent.c_str());
    msg.setEventId(t.ras_event);
    msg.setSubject(t.ras_subject);
    msg.setNode(silent.c_str());
    msg.setReporter("%s:%s", silent.c_str(), "Quov_master");
    // The module is switched on just for this message and then put back as it was found.
    bool was_enabled = ras->getEnable();
    if (!was_enabled) ras->setEnable(true);
    ras->queueMsg(new string(msg.toString()));
    if (!was_enabled) ras->setEnable(false);
}

// ---------------------------------------------------------------- take-over and return

void Master::enterRoleState(int which) {
    RoleRefs r = role(which);
    const string me = myHostName();
    dprintfx(D_ALWAYS, kTexts[which].become, me.c_str());
    TARNOS_ERROR_LOG(kTexts[which].error_id, kTexts[which].become_error, me.c_str());
    startRoleDaemon(which);
    changeLastKnown(which, me);
    // The own entry becomes the active one, so it is no longer below `mine` and the stand-by test
    // cannot match it.
    updateRoleEntry(which, r.mine);
    r.interval = r.heartbeat;
    // The timer counts in milliseconds and the settings in seconds: a heartbeat of 30 gives 30000.
    // An active manager runs at the heartbeat interval, a stand-by one at the time-out.
    r.timer.update_interval(r.heartbeat * 1000);
    sendRoleHeartbeats(which);
    r.state = 2;
    // roleRetiring measures from this time how long the role has been active.
    r.since = time(nullptr);
    mail_to_admin(problemSubject(), recoveryText(which), 20);
    // The active schedds are fetched where a central manager or the
    // resource manager is active.
    if (which == CM_ROLE || which == RESD_ROLE) theScheddHostTimer.arm(1);
}

// Hands the role back to the manager at `index`. With an index out of range nothing is sent and
// the active entry stays, but this machine still goes to stand-by.
void Master::exitRoleState(int which, int index) {
    RoleRefs r = role(which);
    const string me = myHostName();
    dprintfx(D_ALWAYS, kTexts[which].standby, me.c_str());
    if (kTexts[which].standby_error) TARNOS_ERROR_LOG(kTexts[which].error_id, kTexts[which].standby_error, me.c_str());
    if (index >= 0 && index < r.count) {
        RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(r.list[index].name, 1), __PRETTY_FUNCTION__);
        if (m) {
            dprintfx(D_FULLDEBUG, kTexts[which].retiring_to, r.list[index].name);
            // Tells the manager taking over that this alternate is giving up; at the other end
            // roleRetiring may recycle the daemon there.
            OutboundTransAction* t = new EmptyFailoverCommandOut(kRetiringCodes[which], false);
            m->queueStreamMaster(t);
        }
    }
    r.state = 1;
    r.since = time(nullptr);
    // The returning manager counts as heard now, so the next stand-by check does not take the role
    // straight back.
    updateRoleEntry(which, index);
    stopRoleDaemon(which);
    r.interval = r.timeout;
    r.timer.update_interval(r.timeout * 1000);
    mail_to_admin(qv_catgets(22, 41, "Quovane Information\n"), returnedText(which), 20);
    // The schedd host timer stays while the other role that needs it is
    // active here.
    if (which == CM_ROLE && RESD_state != 2) theScheddHostTimer.arm(0);
    if (which == RESD_ROLE && CM_state != 2) theScheddHostTimer.arm(0);
}

void Master::retireActiveAlternates() {
    for (int which = 0; which < ROLE_COUNT; ++which) {
        RoleRefs r = role(which);
        // An active machine without the primary bit is an alternate that took over; it gives way
        // to entry 0, the primary. An active primary is left alone.
        if (r.state == 2 && !(MachineType & r.primary_bit)) exitRoleState(which, 0);
    }
}

// Runs on the manager that an alternate gives way to, and restarts its daemon once the alternate
// has announced that it retires.
void Master::roleRetiring(int which, Machine* sender) {
    RoleRefs r = role(which);
    dprintfx(D_FULLDEBUG, kTexts[which].retiring_in, sender->getName().c_str());
    // A manager that became active only just now is not recycled. With a heartbeat of 30, a
    // message after 30 seconds is ignored and one after 31 is acted on.
    if (r.state != 2 || time(nullptr) - r.since <= r.heartbeat) return;
    if (which != RESD_ROLE) {
        RefHold<DaemonProcess> d = RefHold<DaemonProcess>::adopt(holdDaemon(r.slot), __PRETTY_FUNCTION__);
        // With no daemon in the slot, the log names the configured program instead.
        string program = d ? d->_executable : string(which == CM_ROLE ? settings().negotiator : settings().region_mgr);
        dprintfx(D_ALWAYS,
                 which == CM_ROLE ? "Recycling %s due to retiring alternate central manager %s\n"
                                  : "Recycling %s due to retiring alternate region manager %s\n",
                 program.c_str(), sender->getName().c_str());
    }
    // The stop waits for the exit and empties the slot. Without it, startRoleDaemon would find the
    // slot filled and merely reconfigure the old process.
    stopRoleDaemon(which);
    startRoleDaemon(which);
}

// ---------------------------------------------------------------- requests and time-outs

void Master::sendRoleRequests(int which) {
    RoleRefs r = role(which);
    dprintfx(D_FULLDEBUG, kTexts[which].requests, r.count);
    for (int i = 0; i < r.count; ++i) {
        RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(r.list[i].name, 1), __PRETTY_FUNCTION__);
        if (!m) continue;
        dprintfx(D_FULLDEBUG, kTexts[which].request_to, r.list[i].name);
        m->queueStreamMaster(new EmptyFailoverCommandOut(kRequestCodes[which], true));
    }
}

void Master::roleRequest(int which, Machine* sender) {
    RoleRefs r = role(which);
    if (r.state != 2) return;
    // The reply is the same notification that announces a switch, so the asker needs no separate
    // handling for it.
    sender->queueStreamMaster(NotifyStreamCommandOut::make(which, r.last_known));
}

void Master::roleTimeout(int which, const string& name) {
    RoleRefs r = role(which);
    dprintfx(D_FULLDEBUG, kTexts[which].timeout_in, name.c_str());
    // The daemon tried a manager other than the master's last known one, so it is enough to tell
    // the local daemons the current name.
    if (!sameHost(name, r.last_known)) {
        dprintfx(D_FULLDEBUG, kTexts[which].mismatch, name.c_str(), r.last_known.c_str());
        sendLocalNotifications(which);
        return;
    }
    // The name is right but the manager is elsewhere and did not answer, so the candidates are
    // asked which of them is active now.
    if (r.state != 2) {
        sendRoleRequests(which);
        return;
    }
    dprintfx(D_FULLDEBUG, "%s", kTexts[which].active_here);
    RefHold<DaemonProcess> d = RefHold<DaemonProcess>::adopt(holdDaemon(r.slot), __PRETTY_FUNCTION__);
    // Active here but with no daemon in the slot, there is nothing to report on, and the other
    // candidates are asked instead.
    if (!d) {
        sendRoleRequests(which);
        return;
    }
    char text[1024];
    // A long host name is cut to fit the buffer, not written past it.
    snprintf(text, sizeof text, kTexts[which].cannot_connect, myHostName().c_str());
    mail_to_admin(problemSubject(), text, 0);
    dprintfx(D_ALWAYS, "%s", text);
}

// ---------------------------------------------------------------- the role's daemon

void Master::startRoleDaemon(int which) {
    const int slot = role(which).slot;
    // The shutdown lock is taken before the daemon list lock, the same order as in moveDaemons;
    // the opposite order could make two threads wait for each other.
    READ_LOCK_HOLD(shutting_down_hold, shutting_down_lock, "shutting_down_lock");
    if (shutting_down == SHUTDOWN_ACTIVE) return;
    WRITE_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    DaemonProcess* d = daemon_processes[slot];
    // A running daemon is not started twice: it is validated and told to reread its configuration.
    if (d) {
        if (d->validate() > 0) d->reconfigDaemon();
        return;
    }
    RefHold<DaemonProcess> fresh(DaemonProcess::allocateDaemonProcess(slot), __PRETTY_FUNCTION__);
    // A daemon that fails validation leaves the slot empty, and the temporary object is given back
    // on return.
    if (!fresh || fresh->validate() < 1) return;
    // The table keeps the reference.
    d = daemon_processes[slot] = fresh.release();
    d->startDaemonThread();
}

void Master::stopRoleDaemon(int which) {
    const int slot = role(which).slot;
    // Declared outside the block so that the reference lasts past the lock. The wait for the exit
    // then does not keep other threads from the table, and an empty slot simply gives nothing to
    // wait for.
    RefHold<DaemonProcess> d;
    {
        WRITE_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
        // The table's reference is given back once the daemon has ended.
        d = RefHold<DaemonProcess>::adopt(daemon_processes[slot], __PRETTY_FUNCTION__);
        daemon_processes[slot] = nullptr;
        if (d) d->terminateDaemon();
    }
    if (d) d->waitForExit();
}

void Master::startActiveRoleDaemons() {
    // The primaries' daemons are started with the others (moveDaemons):
    // asked again they would only be told to reread their configuration.
    for (int which = 0; which < ROLE_COUNT; ++which) {
        RoleRefs r = role(which);
        if (r.state == 2 && !(MachineType & r.primary_bit)) startRoleDaemon(which);
    }
}

// ---------------------------------------------------------------- notifications

void Master::roleNotify(int which, const string& name) {
    // The caller must hold the configuration lock for writing, as heartbeatHeard and applyNotify
    // do, because this can change the role's state, its active entry and the last known name.
    RoleRefs r = role(which);
    dprintfx(D_FULLDEBUG, kTexts[which].notify_in, name.c_str());
    // The primary does not follow announcements about its own role.
    if (MachineType & r.primary_bit) return;
    RefHold<Machine> named = RefHold<Machine>::adopt(Machine::find_machine(name, 1), __PRETTY_FUNCTION__);
    // For the other two roles an unknown name is still accepted, and changeLastKnown registers it.
    if (which == REGMGR_ROLE && !named) {
        dprintfx(D_ALWAYS, "%s: %s is not a known machine; the notification is ignored.\n", __PRETTY_FUNCTION__,
                 name.c_str());
        return;
    }
    if (MachineType & r.alt_bit) {
        int i = named ? roleEntryOf(which, named.get()) : -1;
        if (i >= 0) {
            // This machine itself and lower ranked alternates cannot displace it, so such news
            // changes nothing.
            if (i >= r.mine) return;
            // A higher ranked manager is back: an active alternate gives up the role, and one on
            // stand-by moves its active entry up. With mine 2 and active 1, news of entry 0 sets
            // active to 0, while news of entry 1 leaves the entry as it is.
            if (r.state == 2)
                exitRoleState(which, i);
            else if (i < r.active)
                updateRoleEntry(which, i);
        }
    }
    // Reached also by machines that are no alternates for this role. The name must be stored
    // first, since the notifications that follow read it from last_known.
    changeLastKnown(which, name);
    sendLocalNotifications(which);
    if (which == CM_ROLE) forwardCMnotifications();
    if (which == RESD_ROLE) forwardRESDnotifications();
}

void Master::applyNotify(int which, const string& name) {
    // For callers that do not hold the configuration lock yet.
    withConfigWriteHold([&] { roleNotify(which, name); });
}

void Master::sendLocalNotifications(int which) {
    RoleRefs r = role(which);
    Machine* me = getmyMachine();
    // Keeps the slots steady while they decide who is told; each queue gets a notification object
    // of its own.
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    if (daemon_processes[STARTD] && me) me->queueStartd(NotifyStreamCommandOut::make(which, r.last_known));
    // A new region manager concerns only the startd. A central manager also goes to the schedd and
    // the resource manager, a resource manager to the schedd and the region manager.
    if (which == REGMGR_ROLE) return;
    if (daemon_processes[SCHEDD] && me) me->queueSchedd(NotifyStreamCommandOut::make(which, r.last_known));
    if (which == CM_ROLE && daemon_processes[RESD])
        queueResourceManager(NotifyStreamCommandOut::make(which, r.last_known));
    if (which == RESD_ROLE && daemon_processes[REGMGR])
        queueRegionalManager(NotifyStreamCommandOut::make(which, r.last_known));
}

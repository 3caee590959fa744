// The master's daemon table: which daemons belong on this machine, starting,
// stopping and reconfiguring them, and the signals passed on to them.
#include <signal.h>
#include <stdlib.h>

#include "ConfigKeywords.h"
#include "DaemonProcess.h"
#include "Dprintf.h"
#include "LockHold.h"
#include "Machine.h"
#include "Master.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvMachine.h"
#include "QvRegion.h"
#include "RefHold.h"
#include "Thread.h"

// ---------------------------------------------------------------- the master's daemon table

void Master::runnableDaemons(SimpleVector<int>& flags) {
    static const char* const who = "void Master::runnableDaemons(SimpleVector<int>&)";
    // The vector must already hold MAX_DAEMON_COUNT elements. All are cleared first, so a slot
    // that no test below sets means the daemon does not belong here.
    for (int i = 0; i < MAX_DAEMON_COUNT; ++i) flags[i] = 0;
    const ConfigSettings& s = settings();
    const string& me = myHostName();
    const Vector<string>& cms = s.central_manager_list;
    // Only the first name of the list counts. An alternate gets 0 here even while it is active;
    // its daemon is started through startRoleDaemon instead.
    if (cms.size() > 0 && !const_cast<Vector<string>&>(cms)[0].empty() &&
        Machine::nameCompare(me, const_cast<Vector<string>&>(cms)[0]) == 0) {
        flags[CM] = 1;
        dprintfx(D_FULLDEBUG, "%s - CM_runs_here = true\n", who);
        const char* q = getenv("QRYHELPER_ENABLED");
        // The helper goes only with the central manager, and a variable that is unset or that atoi
        // does not read as 1 leaves its slot at 0.
        if (q && atoi(q) == 1) {
            flags[QRYHELPER] = 1;
            dprintfx(D_FULLDEBUG, "%s - Qryhelper_runs_here = true\n", who);
        }
    }
    const Vector<string>& rms = s.resource_mgr_list;
    if (rms.size() > 0 && !const_cast<Vector<string>&>(rms)[0].empty() &&
        Machine::nameCompare(me, const_cast<Vector<string>&>(rms)[0]) == 0) {
        flags[RESD] = 1;
        dprintfx(D_FULLDEBUG, "%s - RESD_runs_here = true\n", who);
    }
    RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(me, 1), who);
    // A null q, for a host that is not found or is not a QvMachine, leaves STARTD and SCHEDD at 0
    // and skips the region test below.
    QvMachine* q = m ? dynamic_cast<QvMachine*>(m.get()) : nullptr;
    if (q) {
        flags[STARTD] = q->get_startd_runs_here() ? 1 : 0;
        flags[SCHEDD] = q->get_schedd_runs_here() ? 1 : 0;
    }
    flags[KBDD] = s.kbdd_runs_here ? 1 : 0;
    dprintfx(D_FULLDEBUG, "%s - Startd_runs_here = %s\n", who, flags[STARTD] ? "true" : "false");
    dprintfx(D_FULLDEBUG, "%s - Schedd_runs_here = %s\n", who, flags[SCHEDD] ? "true" : "false");
    dprintfx(D_FULLDEBUG, "%s - Kbdd_runs_here = %s\n", who, flags[KBDD] ? "true" : "false");
    if (q && QvConfig::this_cluster && !q->getMyRegion().empty()) {
        RefHold<QvRegion> r = RefHold<QvRegion>::adopt(QvConfig::this_cluster->getRegion(q->getMyRegion()), who);
        if (r) {
            Vector<string> names(0, 5);
            r->get_region_mgr_list(names);
            r.reset();
            if (names.size() > 0 && !names[0].empty()) {
                RefHold<Machine> first = RefHold<Machine>::adopt(Machine::find_machine(names[0], 1), who);
                // The machine objects are compared, not the names, so a short and a full name
                // match when both lead to the same registered machine.
                if (first && first.get() == m.get()) flags[REGMGR] = 1;
            }
        }
    }
    dprintfx(D_FULLDEBUG, "%s - RegMgr_runs_here = %s\n", who, flags[REGMGR] ? "true" : "false");
}

// Works on temporary DaemonProcess objects and leaves the daemon table alone. One bad daemon makes
// the result -1, yet the loop goes on so that the others are validated too.
int Master::validateRunnableDaemons(SimpleVector<int>& flags) {
    runnableDaemons(flags);
    int rc = 1;
    for (int i = 0; i < MAX_DAEMON_COUNT; ++i) {
        if (!flags[i]) continue;
        RefHold<DaemonProcess> d(DaemonProcess::allocateDaemonProcess(i), __PRETTY_FUNCTION__);
        if (d->validate() != 1) rc = -1;
    }
    return rc;
}

// Compares the flags with the table: a filled slot with its flag set is reconfigured, a filled one
// without it is stopped, an empty one with it is started, and an empty one without it is passed
// over. Stopped daemons are only told to end here; the caller must wait for those in `stopped`
// once the locks are released.
int Master::startStopReconfig(SimpleVector<int>& flags, UiList<DaemonProcess>& stopped) {
    int rc = 1;
    WRITE_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    for (int i = 0; i < MAX_DAEMON_COUNT; ++i) {
        DaemonProcess* d = daemon_processes[i];
        if (d && flags[i]) {
            int v = d->validate();
            // With 0 or less the running daemon keeps its slot and is not reconfigured; the -1
            // then makes moveDaemons shut the master down.
            if (v > 0) d->reconfigDaemon();
            if (v != 1) rc = -1;
        } else if (d) {
            d->terminateDaemon();
            // The table's reference moves into the list, so the object outlives its slot until the
            // caller has waited for it.
            stopped.insert_last(d);
            daemon_processes[i] = nullptr;
        } else if (flags[i]) {
            RefHold<DaemonProcess> fresh(DaemonProcess::allocateDaemonProcess(i), __PRETTY_FUNCTION__);
            int v = fresh->validate();
            if (v < 1) {
                fresh.reset();
                rc = -1;
            } else {
                // The list keeps the reference.
                d = daemon_processes[i] = fresh.release();
                d->startDaemonThread();
            }
        }
    }
    return rc;
}

void Master::moveDaemons() {
    SimpleVector<int> flags(7, 1);
    UiList<DaemonProcess> stopped;
    int rc = 1;
    // The communication directory is checked before any lock is taken: a
    // failed check mails the administrators and ends the process with
    // exit(1), which takes shutting_down_lock for writing, so it must not run
    // under the read hold below (a master started with -n or recycled meets
    // the check first here). Validation later finds the directory kept.
    bool started = false;
    if (!shuttingDown()) {
        started = true;
        runnableDaemons(flags);
        for (int i = 0; i < MAX_DAEMON_COUNT; ++i)
            if (flags[i]) {
                commDirectory();
                break;
            }
    }
    {
        READ_LOCK_HOLD(shutting_down_hold, shutting_down_lock, "shutting_down_lock");
        // The state is tested again because a shutdown may have begun since the first test, and
        // `started` ensures that the flags were really filled in.
        if (started && shutting_down == SHUTDOWN_NOT_ACTIVE) rc = startStopReconfig(flags, stopped);
    }
    // Waiting for daemons to exit can take long, so thread control is given up meanwhile; `held`
    // tells whether there was any to take back.
    int held = Thread::loseControl();
    while (DaemonProcess* first = stopped.delete_first()) {
        // The list's reference is given back once the daemon has ended.
        RefHold<DaemonProcess> d = RefHold<DaemonProcess>::adopt(first, __PRETTY_FUNCTION__);
        d->waitForExit();
    }
    if (held) Thread::gainControl();
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Quovane will be terminated.\n");
        sigShutdown(1);
    }
}

// Every daemon is told to end before the first is waited for, so they end side by side and the
// wait is about that of the slowest, not the sum of all.
void Master::terminateDaemons() {
    UiList<DaemonProcess> stopped;
    {
        WRITE_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
        for (int i = 0; i < MAX_DAEMON_COUNT; ++i) {
            DaemonProcess* d = daemon_processes[i];
            if (!d) continue;
            d->terminateDaemon();
            stopped.insert_last(d);
            daemon_processes[i] = nullptr;
        }
    }
    int held = Thread::loseControl();
    while (DaemonProcess* first = stopped.delete_first()) {
        // The list's reference is given back once the daemon has ended.
        RefHold<DaemonProcess> d = RefHold<DaemonProcess>::adopt(first, __PRETTY_FUNCTION__);
        d->waitForExit();
    }
    if (held) Thread::gainControl();
}

void Master::decrementRestartCounts() {
    // A read hold is enough here and in sendSigToDaemons: the slots stay as they are and only the
    // daemons in them are called.
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    for (int i = 0; i < MAX_DAEMON_COUNT; ++i)
        if (daemon_processes[i]) daemon_processes[i]->decrementRestartCount();
}

void Master::sendSigToDaemons(int sig) {
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    for (int i = 0; i < MAX_DAEMON_COUNT; ++i)
        if (daemon_processes[i]) daemon_processes[i]->sendSignal(sig);
}

// The answer holds only for the moment of the call, as the slot can change once the lock is
// released. A slot out of range gives 0.
int Master::daemonRunsHere(int slot) {
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    return slot >= 0 && slot < MAX_DAEMON_COUNT && daemon_processes[slot] != nullptr;
}

// Returns null for an empty slot or one out of range; otherwise the caller owns a reference and
// must give it back, as the callers do with RefHold::adopt.
DaemonProcess* Master::holdDaemon(int slot) {
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    DaemonProcess* d = slot >= 0 && slot < MAX_DAEMON_COUNT ? daemon_processes[slot] : nullptr;
    // Taken while the lock is still held, so that a thread emptying the slot cannot give back the
    // last reference in between.
    if (d) d->get_ref(__PRETTY_FUNCTION__);
    return d;
}

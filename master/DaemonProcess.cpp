#include "DaemonProcess.h"

#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "ConfigKeywords.h"
#include "Dprintf.h"
#include "LockHold.h"
#include "Machine.h"
#include "Master.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvExcept.h"
#include "QvMachine.h"
#include "QvRegion.h"
#include "RefHold.h"
#include "TarnosErrorLog.h"
#include "Thread.h"
#include "TrustedEnv.h"

namespace {

const ConfigSettings& cfg() { return QvConfig::settings(); }

}  // namespace

// ---------------------------------------------------------------- objects

DaemonProcess::DaemonProcess()
    : _coredumpdir("/tmp"), ref_lock(1, 0, SEM_DEFAULT), ref_count(0), _lock(1, 0, SEM_DEFAULT),
      _restarts_per_hour(0), _runs_here(1), _restarts(0) {
    _event.post(0);
}

DaemonProcess::~DaemonProcess() {
    WRITE_LOCK_HOLD(event_hold, _event.event_sem, "event_sem");
    if (!_event.posted) _event.do_post(-1);
}

DaemonProcess* DaemonProcess::allocateDaemonProcess(int index) {
    switch (index) {
    case Master::CM: return new CMProcess;
    case Master::SCHEDD: return new ScheddProcess;
    case Master::STARTD: return new StartdProcess;
    case Master::KBDD: return new KbddProcess;
    case Master::REGMGR: return new RegMgrProcess;
    case Master::RESD: return new ResMgrProcess;
    case Master::QRYHELPER: return new QryhelperProcess;
    default: return nullptr;
    }
}

int DaemonProcess::get_ref(const char* label) {
    int n;
    {
        WRITE_LOCK_HOLD(ref_hold, ref_lock, "ref_lock");
        n = ++ref_count;
    }
    dprintfx(D_REFCOUNT, "%s : %s reference count incremented to %d\n", label ? label : "", _name.c_str(), n);
    return n;
}

int DaemonProcess::rel_ref(const char* label) {
    int n;
    {
        // Given back before the object may go.
        WRITE_LOCK_HOLD(ref_hold, ref_lock, "ref_lock");
        n = --ref_count;
    }
    dprintfx(D_REFCOUNT, "%s : %s reference count decremented to %d\n", label ? label : "", _name.c_str(), n);
    if (n < 0) qvexcept("DaemonProcess reference count below 0", __FILE__, __LINE__);
    if (n == 0) delete this;
    return n;
}

int DaemonProcess::display_ref() {
    READ_LOCK_HOLD(ref_hold, ref_lock, "ref_lock");
    return ref_count;
}

void DaemonProcess::initialize() {
    // A master run through its set-user-id bit has a user's real ids: the
    // daemon gets none of the variables that choose what it reads, writes or
    // runs, and all its ids become root's (the saved id stays 0, so a later
    // switch of the effective user can always switch back). The user's
    // supplementary groups go too.
    bool users_master = getuid() != 0;
    if (users_master) TrustedEnv::strip(environ);
    if (setresuid(0, 0, 0) == 0 && setresgid(0, 0, 0) == 0 && (!users_master || setgroups(0, nullptr) == 0)) return;
    char line[1024];
    int n = snprintf(line, sizeof line, "Error: the user and group ids of the %s process cannot be set to 0, errno = %d.\n",
                     _name.c_str(), errno);
    if (n > 0) {
        ssize_t w = ::write(2, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
        (void)w;
    }
    ::_exit(127);
}

void DaemonProcess::exec_failure() {
    char line[1024];
    int n = snprintf(line, sizeof line, "Error: exec of %s process failed, errno = %d.\n", _name.c_str(), errno);
    if (n > 0) {
        ssize_t w = ::write(2, line, (size_t)n);
        (void)w;
    }
}

void DaemonProcess::configParms() {
    Master* m = Master::theMaster;
    _comm_directory = m ? m->commDirectory() : string(cfg().comm);
    _restarts_per_hour = m ? m->RestartsPerHour : cfg().restarts_per_hour;
}

void CMProcess::configParms() {
    DaemonProcess::configParms();
    _name = "Quov_negotiator";
    _executable = cfg().negotiator;
    _log = cfg().negotiator_log;
    _coredumpdir = cfg().negotiator_coredump_dir;
}

void ScheddProcess::configParms() {
    DaemonProcess::configParms();
    _name = "Quov_schedd";
    _executable = cfg().schedd;
    _log = cfg().schedd_log;
    _coredumpdir = cfg().schedd_coredump_dir;
}

void StartdProcess::configParms() {
    DaemonProcess::configParms();
    _name = "Quov_startd";
    _executable = cfg().startd;
    _log = cfg().startd_log;
    _coredumpdir = cfg().startd_coredump_dir;
    _start_drained = Master::theMaster ? Master::theMaster->drain_startd : 0;
}

void KbddProcess::configParms() {
    DaemonProcess::configParms();
    _name = "Quov_kbdd";
    _executable = cfg().kbdd;
    _log = cfg().kbdd_log;
    _coredumpdir = cfg().kbdd_coredump_dir;
}

void RegMgrProcess::configParms() {
    DaemonProcess::configParms();
    _name = "Quov_region_mgr";
    _executable = cfg().region_mgr;
    _log = cfg().region_mgr_log;
    _coredumpdir = cfg().region_mgr_coredump_dir;
}

void ResMgrProcess::configParms() {
    DaemonProcess::configParms();
    _name = "Quov_resource_mgr";
    _executable = cfg().resource_mgr;
    _log = cfg().resource_mgr_log;
    _coredumpdir = cfg().resource_mgr_coredump_dir;
}

void QryhelperProcess::configParms() {
    DaemonProcess::configParms();
    _name = "Quov_qryhelper";
    // The query helper's program is the one next to the central manager's;
    // QRYHELPER may name another only where the environment counts (a
    // master started by root).
    const char* env = TrustedEnv::get("QRYHELPER");
    if (env && *env) {
        _executable = env;
    } else {
        string cm = cfg().negotiator;
        const char* slash = strrchr(cm.c_str(), '/');
        _executable = slash ? string(std::string(cm.c_str(), (size_t)(slash - cm.c_str())).c_str()) + "/Quov_qryhelper"
                            : string();
    }
    _log = cfg().negotiator_log + ".qryhelper";
    _coredumpdir = cfg().negotiator_coredump_dir;
}

void StarterProcess::configParms() {
    DaemonProcess::configParms();
    _name = "Quov_starter";
    _executable = cfg().starter;
    _log = cfg().starter_log;
    _coredumpdir = cfg().starter_coredump_dir;
}

// ---------------------------------------------------------------- validation and start

int DaemonProcess::checkSettings() {
    if (_executable.empty()) {
        TARNOS_ERROR_LOG(0x7E329831, "%s not specified in config file.", _name.c_str());
        dprintfx(D_ALWAYS, "%s not specified in config file.\n", _name.c_str());
        return -1;
    }
    // A daemon runs from an absolute path only: nothing is looked up.
    int rc = _executable.c_str()[0] == '/' ? access(_executable.c_str(), X_OK) : -1;
    if (rc != 0) {
        int err = _executable.c_str()[0] == '/' ? errno : ENOENT;
        TARNOS_ERROR_LOG(0x7E329831, "%s=%s: cannot execute.", _name.c_str(), _executable.c_str());
        dprintfx(D_ALWAYS, "%s=%s: cannot execute.\n", _name.c_str(), _executable.c_str());
        dprintfx(D_ALWAYS, "%s accessx rc = %d, errno = %d\n", _name.c_str(), rc, err);
        return -1;
    }
    if (_log.empty()) {
        TARNOS_ERROR_LOG(0x7E329831, "%s log not specified in config file.", _name.c_str());
        dprintfx(D_ALWAYS, "%s log not specified in config file.\n", _name.c_str());
        return -1;
    }
    return 1;
}

int DaemonProcess::validate() {
    WRITE_LOCK_HOLD(hold, _lock, _name);
    configParms();
    return checkSettings();
}

int StartdProcess::validate() {
    int rc = DaemonProcess::validate();
    if (rc != 1) return rc;
    RefHold<StarterProcess> starter(new StarterProcess, __PRETTY_FUNCTION__);
    return starter->validate();
}

int DaemonProcess::spawnWith(char* const argv[]) {
    return spawnv(&_event, -1, nullptr, _executable.c_str(), argv);
}

int DaemonProcess::spawn() {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(_name.c_str()));
    argv.push_back(const_cast<char*>("-f"));
    argv.push_back(const_cast<char*>("-c"));
    argv.push_back(const_cast<char*>(_comm_directory.c_str()));
    if (!_coredumpdir.empty()) {
        argv.push_back(const_cast<char*>("-C"));
        argv.push_back(const_cast<char*>(_coredumpdir.c_str()));
    }
    argv.push_back(nullptr);
    return spawnWith(argv.data());
}

int StartdProcess::spawn() {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(_name.c_str()));
    argv.push_back(const_cast<char*>("-f"));
    if (_start_drained) argv.push_back(const_cast<char*>("-d"));
    if (!_coredumpdir.empty()) {
        argv.push_back(const_cast<char*>("-C"));
        argv.push_back(const_cast<char*>(_coredumpdir.c_str()));
    }
    argv.push_back(const_cast<char*>("-c"));
    argv.push_back(const_cast<char*>(_comm_directory.c_str()));
    argv.push_back(nullptr);
    return spawnWith(argv.data());
}

int DaemonProcess::pid() {
    _mtx.lock();
    int p = _ended ? -1 : _pid;
    _mtx.unlock();
    return p;
}

// ---------------------------------------------------------------- supervision

void DaemonProcess::startDaemonThread() {
    Master* m = Master::theMaster;
    if (m && m->NotFlag) {
        dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", _executable.c_str());
        return;
    }
    // The thread gives back the reference it is handed.
    RefHold<DaemonProcess> self(this, "void DaemonProcess::startDaemonThread()");
    int rc = Thread::start(Thread::default_attrs, &DaemonProcess::startDaemon, this, CONFIG_LOCK_AT_STARTUP,
                           _name.c_str());
    if (rc < 0 && rc != Thread::START_NOTHING) {
        dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", _name.c_str(), rc);
        self.reset();
        ::_exit(1);
    }
    self.release();
}

void DaemonProcess::startDaemon(void* self) {
    RefHold<DaemonProcess> d = RefHold<DaemonProcess>::adopt(static_cast<DaemonProcess*>(self),
                                                             "static void DaemonProcess::startDaemon(void*)");
    Thread::loseControl();
    daemon_term_rc rc = d->runDaemon();
    Thread::gainControl();
    if (rc == RESTARTS_EXCEEDED && Master::theMaster) {
        string name;
        {
            WRITE_LOCK_HOLD(hold, d->_lock, d->_name);
            name = d->_name;
        }
        Master::theMaster->mail_exceeded_restarts_per_hour(name);
    }
    d->endDaemon(rc);
    Thread::loseControl();
}

void DaemonProcess::endDaemon(daemon_term_rc rc) {
    if (rc != MASTER_DIRECTED_TERMINATION && Master::theMaster) Master::theMaster->sigShutdown(1);
}

daemon_term_rc DaemonProcess::runDaemon() {
    dprintfx(D_FULLDEBUG, "Entering %s", "DaemonProcess::runDaemon()\n");
    daemon_term_rc rc = MASTER_DIRECTED_TERMINATION;
    Master* master = Master::theMaster;
    const string host = master ? master->myHostName() : string();
    // The daemon's lock is given up while it runs and taken again when it
    // has ended; every way out of the loop leaves it held.
    std::optional<SemWriteHold> hold;
    hold.emplace(&_lock, _name, __PRETTY_FUNCTION__, __LINE__);
    for (;;) {
        if (!_runs_here) {
            _event.post_ready();
            rc = MASTER_DIRECTED_TERMINATION;
            break;
        }
        {
            WRITE_LOCK_HOLD(event_hold, _event.event_sem, "event_sem");
            if (!_event.posted) _event.do_post(0);
            _event.posted = 0;
        }

        int pid = spawn();
        if (pid < 0) {
            dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", _name.c_str());
            _event.post_ready();
            rc = INSUFFICIENT_MEMORY;
            break;
        }
        dprintfx(D_ALWAYS, "%s started, pid = %d\n", _name.c_str(), pid);
        TARNOS_ERROR_LOG(0xAF2764D6, "Started %s, pid and pgroup = %d", _name.c_str(), pid);
        string name = _name, executable = _executable, log = _log;
        hold.reset();

        _event.wait();
        int status = getStatus();
        if (_runs_here && (status & 0x7f) != SIGKILL && _restarts == 0 && master) {
            Thread::gainControl();
            master->obituary(status, name, executable, log);
            Thread::loseControl();
        }
        hold.emplace(&_lock, _name, __PRETTY_FUNCTION__, __LINE__);
        if (!_runs_here) {
            rc = MASTER_DIRECTED_TERMINATION;
            break;
        }
        if (status & 0x7f) {
            dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n", _name.c_str(),
                     host.c_str(), status & 0x7f);
        } else {
            dprintfx(D_ALWAYS, "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to restart.\n",
                     _name.c_str(), _executable.c_str(), host.c_str(), (abs(status) >> 8) & 0xff);
        }
        TARNOS_ERROR_LOG(0xFDD5FA3A, "The %s (process %d) died.\n", _name.c_str(), pid);
        ++_restarts;
        if (_restarts > _restarts_per_hour) {
            rc = RESTARTS_EXCEEDED;
            break;
        }
    }
    hold.reset();
    dprintfx(D_FULLDEBUG, "Leaving %s", "DaemonProcess::runDaemon()\n");
    return rc;
}

void DaemonProcess::reconfigDaemon() {
    WRITE_LOCK_HOLD(hold, _lock, _name);
    int p = pid();
    if (p > 0) kill(SIGHUP);
}

void DaemonProcess::terminateDaemon() {
    WRITE_LOCK_HOLD(hold, _lock, _name);
    _runs_here = 0;
    if (pid() > 0) {
        dprintfx(D_FULLDEBUG, "%s: Sending SIGTERM to %s.\n", "void DaemonProcess::terminateDaemon()", _name.c_str());
        kill(SIGTERM);
    }
}

void DaemonProcess::sendSignal(int sig) {
    WRITE_LOCK_HOLD(hold, _lock, _name);
    if (pid() > 0) kill(sig);
}

void DaemonProcess::decrementRestartCount() {
    WRITE_LOCK_HOLD(hold, _lock, _name);
    if (_restarts > 0) --_restarts;
}

void DaemonProcess::waitForExit() { _event.wait(); }

void RestartTimer::IntervalAction() {
    dprintfx(D_FULLDEBUG, "Entering RestartTimer::IntervalAction \n");
    if (Master::theMaster) Master::theMaster->decrementRestartCounts();
}

// ---------------------------------------------------------------- the master's daemon table

void Master::runnableDaemons(SimpleVector<int>& flags) {
    static const char* const who = "void Master::runnableDaemons(SimpleVector<int>&)";
    for (int i = 0; i < MAX_DAEMON_COUNT; ++i) flags[i] = 0;
    const ConfigSettings& s = settings();
    const string& me = myHostName();
    const Vector<string>& cms = s.central_manager_list;
    if (cms.size() > 0 && !const_cast<Vector<string>&>(cms)[0].empty() &&
        Machine::nameCompare(me, const_cast<Vector<string>&>(cms)[0]) == 0) {
        flags[CM] = 1;
        dprintfx(D_FULLDEBUG, "%s - CM_runs_here = true\n", who);
        const char* q = getenv("QRYHELPER_ENABLED");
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
                if (first && first.get() == m.get()) flags[REGMGR] = 1;
            }
        }
    }
    dprintfx(D_FULLDEBUG, "%s - RegMgr_runs_here = %s\n", who, flags[REGMGR] ? "true" : "false");
}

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

int Master::startStopReconfig(SimpleVector<int>& flags, UiList<DaemonProcess>& stopped) {
    int rc = 1;
    WRITE_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    for (int i = 0; i < MAX_DAEMON_COUNT; ++i) {
        DaemonProcess* d = daemon_processes[i];
        if (d && flags[i]) {
            int v = d->validate();
            if (v > 0) d->reconfigDaemon();
            if (v != 1) rc = -1;
        } else if (d) {
            d->terminateDaemon();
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
        if (started && shutting_down == SHUTDOWN_NOT_ACTIVE) rc = startStopReconfig(flags, stopped);
    }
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
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    for (int i = 0; i < MAX_DAEMON_COUNT; ++i)
        if (daemon_processes[i]) daemon_processes[i]->decrementRestartCount();
}

void Master::sendSigToDaemons(int sig) {
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    for (int i = 0; i < MAX_DAEMON_COUNT; ++i)
        if (daemon_processes[i]) daemon_processes[i]->sendSignal(sig);
}

int Master::daemonRunsHere(int slot) {
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    return slot >= 0 && slot < MAX_DAEMON_COUNT && daemon_processes[slot] != nullptr;
}

DaemonProcess* Master::holdDaemon(int slot) {
    READ_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
    DaemonProcess* d = slot >= 0 && slot < MAX_DAEMON_COUNT ? daemon_processes[slot] : nullptr;
    if (d) d->get_ref(__PRETTY_FUNCTION__);
    return d;
}

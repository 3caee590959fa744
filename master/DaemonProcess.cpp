/*
 * Runs each daemon of the master as a child process and starts it again when it dies. validate()
 * loads the settings and checks them, startDaemonThread() hands a counted reference to a new
 * thread, and that thread stays in runDaemon(), which spawns the program, waits for its end and
 * decides on a restart. Settings, restart count and the wish to run are guarded by _lock, which is
 * released while the process runs so that other threads can signal or stop it. The end of a
 * process reaches the waiting threads through _event.
 */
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
    // The event starts out posted because no process runs yet; runDaemon() clears it before each
    // spawn.
    _event.post(0);
}

DaemonProcess::~DaemonProcess() {
    // event_sem is held over both the test and the post, as in runDaemon(), so no other holder can
    // post in between.
    WRITE_LOCK_HOLD(event_hold, _event.event_sem, "event_sem");
    if (!_event.posted) _event.do_post(-1);
}

DaemonSupervisor* DaemonSupervisor::current = nullptr;

// The new object has a reference count of 0, so its user must take a reference before giving one
// back. An unknown index gives null. The starter has no slot here; StartdProcess::validate() makes
// its own.
DaemonProcess* DaemonProcess::allocateDaemonProcess(int index) {
    switch (index) {
    case SLOT_CM: return new CMProcess;
    case SLOT_SCHEDD: return new ScheddProcess;
    case SLOT_STARTD: return new StartdProcess;
    case SLOT_KBDD: return new KbddProcess;
    case SLOT_REGMGR: return new RegMgrProcess;
    case SLOT_RESD: return new ResMgrProcess;
    case SLOT_QRYHELPER: return new QryhelperProcess;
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
        // The decision below uses this copy, so just the one caller that brings the count to 0
        // deletes the object. From 1 the call deletes it and returns 0, after which the pointer is
        // dead; from 0 it gives -1, which is a fatal error.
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
    // The calls stop at the first failure, so errno in the message belongs to the call that
    // failed. Any failure leads to the exit below, and the daemon's program is not run with only
    // some of its ids changed.
    if (setresuid(0, 0, 0) == 0 && setresgid(0, 0, 0) == 0 && (!users_master || setgroups(0, nullptr) == 0)) return;
    char line[1024];
    int n = snprintf(line, sizeof line, "Error: the user and group ids of the %s process cannot be set to 0, errno = %d.\n",
                     _name.c_str(), errno);
    if (n > 0) {
        // snprintf returns the length it wanted, not what fitted: for 1500 the write is cut to the
        // 1023 characters in the buffer.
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

// The supervisor's values win over the configuration file's when there is a supervisor. The
// overrides call this first and then add their own name, program, log and core directory.
void DaemonProcess::configParms() {
    DaemonSupervisor* m = DaemonSupervisor::current;
    _comm_directory = m ? m->daemonCommDirectory() : string(cfg().comm);
    _restarts_per_hour = m ? m->daemonRestartsPerHour() : cfg().restarts_per_hour;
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
    _start_drained = DaemonSupervisor::current ? DaemonSupervisor::current->startDrained() : 0;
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
        // Swaps the last path component: "/opt/q/negotiator" gives "/opt/q/Quov_qryhelper".
        // Without a slash the path stays empty, and checkSettings() then refuses it.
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
    // Returns 1 for usable settings and -1 at the first problem, so callers compare with 1.
    // validate() calls this with _lock held.
    if (_executable.empty()) {
        TARNOS_ERROR_LOG(0x7E329831, "%s not specified in config file.", _name.c_str());
        dprintfx(D_ALWAYS, "%s not specified in config file.\n", _name.c_str());
        return -1;
    }
    // A daemon runs from an absolute path only: nothing is looked up.
    int rc = _executable.c_str()[0] == '/' ? access(_executable.c_str(), X_OK) : -1;
    if (rc != 0) {
        // Saved before the logging calls can change errno. For a relative path access() was not
        // called, so errno would be stale and ENOENT stands in.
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
    // Held over loading and checking, so that runDaemon(), which spawns under the same lock, does
    // not see half-changed settings.
    WRITE_LOCK_HOLD(hold, _lock, _name);
    configParms();
    return checkSettings();
}

int StartdProcess::validate() {
    int rc = DaemonProcess::validate();
    if (rc != 1) return rc;
    // The startd passes only if the starter's settings pass too; this starter object serves the
    // check and is not spawned.
    RefHold<StarterProcess> starter(new StarterProcess, __PRETTY_FUNCTION__);
    return starter->validate();
}

int DaemonProcess::spawnWith(char* const argv[]) {
    // The event passed here is the one runDaemon() and waitForExit() wait on.
    return spawnv(&_event, -1, nullptr, _executable.c_str(), argv);
}

int DaemonProcess::spawn() {
    // The array borrows the character pointers of the members, so these must not change until
    // spawnWith() returns; runDaemon() holds _lock for that. With a core directory "/tmp" the
    // arguments are the name, -f, -c, the comm directory, -C and /tmp.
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
    // Restarts come through here as well, so a startd that dies is started drained again while the
    // flag is set.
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
    // Uses its own mutex and not _lock, so the methods that already hold _lock can call it. After
    // the process has ended the result is -1, which the callers' test for a value above 0 rejects.
    _mtx.lock();
    int p = _ended ? -1 : _pid;
    _mtx.unlock();
    return p;
}

// ---------------------------------------------------------------- supervision

void DaemonProcess::startDaemonThread() {
    DaemonSupervisor* m = DaemonSupervisor::current;
    if (m && m->startNoDaemons()) {
        dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n", _executable.c_str());
        return;
    }
    // The thread gives back the reference it is handed.
    RefHold<DaemonProcess> self(this, "void DaemonProcess::startDaemonThread()");
    int rc = Thread::start(Thread::default_attrs, &DaemonProcess::startDaemon, this, CONFIG_LOCK_AT_STARTUP,
                           _name.c_str());
    // A failed thread start ends the whole process, not just this daemon; START_NOTHING is not
    // counted as a failure.
    if (rc < 0 && rc != Thread::START_NOTHING) {
        dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", _name.c_str(), rc);
        self.reset();
        ::_exit(1);
    }
    self.release();
}

void DaemonProcess::startDaemon(void* self) {
    // Adopts the reference startDaemonThread() took, which keeps the object alive until this
    // function returns, even if every other holder lets go.
    RefHold<DaemonProcess> d = RefHold<DaemonProcess>::adopt(static_cast<DaemonProcess*>(self),
                                                             "static void DaemonProcess::startDaemon(void*)");
    Thread::loseControl();
    daemon_term_rc rc = d->runDaemon();
    Thread::gainControl();
    if (rc == RESTARTS_EXCEEDED && DaemonSupervisor::current) {
        string name;
        {
            // The name is copied under the lock because configParms() may rewrite it, and the lock
            // is dropped again before the supervisor is called.
            WRITE_LOCK_HOLD(hold, d->_lock, d->_name);
            name = d->_name;
        }
        DaemonSupervisor::current->daemonRestartsExceeded(name);
    }
    d->endDaemon(rc);
    Thread::loseControl();
}

void DaemonProcess::endDaemon(daemon_term_rc rc) {
    // Running out of restarts is therefore reported twice, first by name in startDaemon() and then
    // here as a general failure; a failed spawn is reported only here.
    if (rc != MASTER_DIRECTED_TERMINATION && DaemonSupervisor::current)
        DaemonSupervisor::current->daemonSupervisionFailed();
}

daemon_term_rc DaemonProcess::runDaemon() {
    dprintfx(D_FULLDEBUG, "Entering %s", "DaemonProcess::runDaemon()\n");
    daemon_term_rc rc = MASTER_DIRECTED_TERMINATION;
    DaemonSupervisor* master = DaemonSupervisor::current;
    const string host = master ? master->supervisorHostName() : string();
    // The daemon's lock is given up while it runs and taken again when it
    // has ended; every way out of the loop leaves it held.
    std::optional<SemWriteHold> hold;
    hold.emplace(&_lock, _name, __PRETTY_FUNCTION__, __LINE__);
    for (;;) {
        if (!_runs_here) {
            // Wakes threads in waitForExit(), since no process will be started whose end could do
            // it.
            _event.post_ready();
            rc = MASTER_DIRECTED_TERMINATION;
            break;
        }
        {
            WRITE_LOCK_HOLD(event_hold, _event.event_sem, "event_sem");
            // Waiters of the previous round are released before the event is cleared. The clearing
            // must come before spawn(): a process that ends at once would otherwise have its post
            // wiped out, and the wait below would not return.
            if (!_event.posted) _event.do_post(0);
            _event.posted = 0;
        }

        int pid = spawn();
        if (pid < 0) {
            dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", _name.c_str());
            // The event was cleared above, so without this post waitForExit() would block on a
            // process that never existed. Every spawn failure is returned as INSUFFICIENT_MEMORY,
            // whatever its cause.
            _event.post_ready();
            rc = INSUFFICIENT_MEMORY;
            break;
        }
        dprintfx(D_ALWAYS, "%s started, pid = %d\n", _name.c_str(), pid);
        TARNOS_ERROR_LOG(0xAF2764D6, "Started %s, pid and pgroup = %d", _name.c_str(), pid);
        // Copies for the obituary, which is sent without the lock while validate() may be changing
        // the members.
        string name = _name, executable = _executable, log = _log;
        // Keeping the lock during the wait would block terminateDaemon() and sendSignal() until
        // the process ended by itself.
        hold.reset();

        _event.wait();
        int status = getStatus();
        // Only a death at restart count 0 is reported, so a daemon that keeps crashing does not
        // send an obituary each time. Once decrementRestartCount() has brought the count back to
        // 0, the next death is reported again. A SIGKILL death is left out.
        if (_runs_here && (status & 0x7f) != SIGKILL && _restarts == 0 && master) {
            Thread::gainControl();
            master->daemonObituary(status, name, executable, log);
            Thread::loseControl();
        }
        hold.emplace(&_lock, _name, __PRETTY_FUNCTION__, __LINE__);
        // Tested again under the lock, because terminateDaemon() may have cleared it during the
        // wait; that end was asked for and is not counted as a restart.
        if (!_runs_here) {
            rc = MASTER_DIRECTED_TERMINATION;
            break;
        }
        // The low seven bits hold the signal and the next byte the exit code: status 9 is a death
        // by signal 9, status 768 an exit with 768 >> 8 = 3.
        if (status & 0x7f) {
            dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n", _name.c_str(),
                     host.c_str(), status & 0x7f);
        } else {
            dprintfx(D_ALWAYS, "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to restart.\n",
                     _name.c_str(), _executable.c_str(), host.c_str(), (abs(status) >> 8) & 0xff);
        }
        TARNOS_ERROR_LOG(0xFDD5FA3A, "The %s (process %d) died.\n", _name.c_str(), pid);
        ++_restarts;
        // With a limit of 2, the first two deaths lead to a restart and the third makes the count
        // 3 and ends supervision, unless the count was lowered meanwhile. With a limit of 0 the
        // first death ends it.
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
    // Cleared before the signal goes out, so runDaemon() finds it 0 when it wakes and does not
    // restart. If no process runs yet, the test at the top of its loop prevents the start.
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
    // Stops at 0, so a long quiet time does not earn more restarts than the limit allows.
    if (_restarts > 0) --_restarts;
}

// Takes no _lock, so a waiting thread does not hold up terminateDaemon() or the supervising
// thread.
void DaemonProcess::waitForExit() { _event.wait(); }

void RestartTimer::IntervalAction() {
    dprintfx(D_FULLDEBUG, "Entering RestartTimer::IntervalAction \n");
    // Each tick lets the supervisor lower the restart counts, which is what turns the limit in
    // runDaemon() into a rate instead of a lifetime total.
    if (DaemonSupervisor::current) DaemonSupervisor::current->lowerRestartCounts();
}

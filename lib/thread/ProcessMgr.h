// ProcessMgr: the manager of child processes. init() runs its set-up once,
// even when threads race: it registers the SIGCHLD handler (sigchld_handler,
// Process::handle unless set otherwise) with the thread layer's signal table
// and starts the reaper thread.
//
// Reaping. The manager keeps a table of the children it reaps (started with
// Process::spawnl or Process::open) and waits for each by its own pid only,
// so children of popen, system or a caller's own waitpid are never taken.
// The reaper thread does all reaping and posting: it sleeps until woken by
// childExited() and then collects every table child that has ended
// (reap()), and it looks once a second as well while children run.
// childExited() only wakes the reaper (it is async-signal-safe). Two roads
// lead to it on SIGCHLD, and either is enough:
//  - the reaper thread leaves SIGCHLD unblocked (every other signal blocked)
//    and installs a SIGCHLD handler that calls childExited(); in a program
//    whose other threads block SIGCHLD for the framework's signal thread the
//    kernel hands SIGCHLD to the reaper thread, and in programs without a
//    framework any thread may take it;
//  - a signal thread that takes SIGCHLD with sigwait calls
//    Thread::dispatch_signal(SIGCHLD), which runs Process::handle, which calls
//    childExited().
//
// Environment. A child of a privileged parent (real or effective user id 0,
// or set-user/group-id) gets a clean environment instead of the parent's:
// PATH=/usr/sbin:/usr/bin:/sbin:/bin, LANG, LC_* and TZ when their value
// holds no '/', every variable whose name begins with QV_ or QUOV_, and
// POWERINIT, POWER_LAST_CHECK, SUSPEND_WAIT, ENERGYTEST and S3TEST. The
// process's initialize() may add to it in the child.
#ifndef QV_PROCESS_MGR_H
#define QV_PROCESS_MGR_H

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>

class Process;

class ProcessMgr {
public:
    ProcessMgr();
    virtual ~ProcessMgr();

    virtual void init();
    virtual void lock() { init(); }
    virtual void lock_in_destructor() {}
    virtual void unlock() {}
    virtual void ready() {}
    virtual int initial_code() { return 0; }
    // Starts the process's recorded request: the child's pid, or -1 with
    // errno (the program could not be started: the child is reaped and
    // nothing is posted).
    virtual int spawn(Process* p);
    // Forks a child that the manager reaps (the process's exit event, when it
    // has a request with one, is posted at its end). Returns 0 in the child
    // (signal dispositions default, no signal blocked; it must end with
    // _exit or an exec), the pid in the parent, -1 with errno on failure.
    virtual int fork(Process* p);
    // After a child was reaped: terminated(), the exit event, and the wake-up
    // of waitForExit(). Runs on the reaper thread.
    virtual void post(Process* p);

    int initialized() const { return did_init.load(); }

    // Wakes the reaper; safe in a signal handler.
    static void childExited();
    // Collects every table child that has ended and posts it; the count.
    int reap();
    // Drops a process object from the table (its destructor); a child still
    // running is reaped later without a post.
    void forget(Process* p);
    // Children in the table.
    int children();

    // The process's manager (ProcessQueuedInterrupt::process_manager); a
    // default manager is made on first use when none was installed.
    static ProcessMgr* manager();

    // Nonzero when children get the clean environment.
    static int cleanEnvironmentNeeded();
    // Gives children the clean environment even when the parent is not
    // privileged (it can only be switched on).
    static void alwaysCleanEnvironment();

    // Handler registered for SIGCHLD by init(); null registers nothing.
    static void (*sigchld_handler)(int);

protected:
    // The one-time set-up; derived managers extend it.
    virtual void do_init();

    std::atomic<int> did_init;

private:
    std::once_flag init_once;

    void reaperLoop();
    void registerChild(pid_t pid, Process* p);

    std::mutex table_mtx;             // before any Process::_mtx
    std::map<pid_t, Process*> table;  // null: the object is gone, the child is still reaped

    ProcessMgr(const ProcessMgr&) = delete;
    ProcessMgr& operator=(const ProcessMgr&) = delete;
};

// Where the framework keeps the process manager.
class ProcessQueuedInterrupt {
public:
    static ProcessMgr* process_manager;
};

#endif

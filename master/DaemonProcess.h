// DaemonProcess: one daemon the master starts on this machine and supervises.
// The master's daemon table (Master::daemon_processes) holds one object per
// slot while that daemon belongs here. A supervision thread per started
// daemon spawns it, waits for its exit event, mails an obituary for the first
// death after a quiet period and restarts it while its restart count stays
// within RESTARTS_PER_HOUR; a timer (RestartTimer) lowers the counts.
//
// Each class takes its name, program, log and core-dump directory from the
// cluster configuration (configParms). Daemons are started from an argument
// vector, never through a shell, and only from an absolute program path:
//   <name> -f -c <comm> [-C <core-dump directory>]
//   <startd name> -f [-d] [-C <core-dump directory>] -c <comm>
//
// Lock order: Master::daemon_list_lock, then a daemon's _lock, then its
// event's lock. ref_lock is taken alone.
#ifndef QV_MASTER_DAEMONPROCESS_H
#define QV_MASTER_DAEMONPROCESS_H

#include "Event.h"
#include "IntervalTimer.h"
#include "Process.h"
#include "QvString.h"
#include "Semaphore.h"

// The slots of the master's daemon table.
enum DaemonSlot {
    SLOT_CM = 0,
    SLOT_SCHEDD = 1,
    SLOT_STARTD = 2,
    SLOT_KBDD = 3,
    SLOT_REGMGR = 4,
    SLOT_RESD = 5,
    SLOT_QRYHELPER = 6,
    SLOT_COUNT = 7
};

// What the daemons' supervision asks of the master that keeps the table
// (the master registers itself as current).
class DaemonSupervisor {
public:
    virtual ~DaemonSupervisor() {}
    static DaemonSupervisor* current;
    virtual string daemonCommDirectory() = 0;
    virtual int daemonRestartsPerHour() = 0;
    // The startd is started drained (-d).
    virtual int startDrained() = 0;
    // No daemon is started (the master's -n).
    virtual int startNoDaemons() = 0;
    virtual const string& supervisorHostName() = 0;
    // A daemon ended: the obituary mail.
    virtual void daemonObituary(int status, const string& name, const string& executable, const string& log) = 0;
    // A daemon died more often than RESTARTS_PER_HOUR allows.
    virtual void daemonRestartsExceeded(const string& name) = 0;
    // A daemon's supervision ended other than by the master's word.
    virtual void daemonSupervisionFailed() = 0;
    // The restart timer's tick.
    virtual void lowerRestartCounts() = 0;
};

enum daemon_term_rc {
    MASTER_DIRECTED_TERMINATION = 0,
    INSUFFICIENT_MEMORY = 1,
    RESTARTS_EXCEEDED = 2,
    UNSPECIFIED_TERMINATION = 3
};

class DaemonProcess : public Process {
public:
    DaemonProcess();
    ~DaemonProcess() override;

    // A new object of the slot's class (DaemonSlot); null outside 0..6.
    static DaemonProcess* allocateDaemonProcess(int index);

    void exec_failure() override;
    // In the child: the daemon runs with real, effective and saved user and
    // group ids 0, and without the variables TrustedEnv lists unless the
    // master's real user is root.
    void initialize() override;

    // 1 when the daemon can be started, -1 otherwise (logged).
    virtual int validate();
    // Starts the daemon's process: its pid, or a negative value.
    virtual int spawn();
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref();
    virtual void configParms();
    virtual void endDaemon(daemon_term_rc rc);

    // Starts the supervision thread (nothing with -n).
    void startDaemonThread();
    static void startDaemon(void* self);
    daemon_term_rc runDaemon();
    // SIGHUP to the running process.
    void reconfigDaemon();
    // Stops it: no restart, SIGTERM to the running process.
    void terminateDaemon();
    void sendSignal(int sig);
    void decrementRestartCount();
    // Waits until the daemon's process (if any) has ended.
    void waitForExit();
    int pid();

    string _name;
    string _executable;
    string _log;
    string _coredumpdir;
    Semaphore ref_lock;
    int ref_count;
    Semaphore _lock;
    Event _event;
    string _comm_directory;
    int _restarts_per_hour;
    int _runs_here;
    int _restarts;

protected:
    // The validation of the settings configParms filled.
    int checkSettings();
    int spawnWith(char* const argv[]);

private:
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;
};

class CMProcess : public DaemonProcess {
public:
    void configParms() override;
};

class ScheddProcess : public DaemonProcess {
public:
    void configParms() override;
};

class StartdProcess : public DaemonProcess {
public:
    StartdProcess() : _start_drained(0) {}
    void configParms() override;
    int validate() override;
    int spawn() override;
    int _start_drained;
};

class KbddProcess : public DaemonProcess {
public:
    void configParms() override;
};

class RegMgrProcess : public DaemonProcess {
public:
    void configParms() override;
};

class ResMgrProcess : public DaemonProcess {
public:
    void configParms() override;
};

class QryhelperProcess : public DaemonProcess {
public:
    void configParms() override;
};

// Only validated, with the startd: the startd starts it.
class StarterProcess : public DaemonProcess {
public:
    void configParms() override;
};

// Lowers the restart counts every RestartInterval milliseconds.
class RestartTimer : public IntervalTimer {
public:
    RestartTimer() {}
    ~RestartTimer() override { destroy(); }
    void IntervalAction() override;
};

#endif

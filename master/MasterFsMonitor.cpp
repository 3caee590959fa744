// Building the file-system monitor of the master from the configuration.
#include <string.h>

#include "ConfigKeywords.h"
#include "Dprintf.h"
#include "FileSystemMonitor.h"
#include "Machine.h"
#include "Master.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvMachine.h"
#include "RefHold.h"
#include "Thread.h"

namespace {

// The thresholds' road to the master.
class MasterFsActions : public FsMonitorActions {
public:
    // The master is only borrowed: nothing here deletes it, and it must outlive the thresholds
    // that use this object.
    explicit MasterFsActions(Master* m) : m_(m) {}
    void mailAdmin(const string& subject, const string& text) override {
        m_->mail_to_admin(subject.c_str(), text.c_str(), 0);
    }
    void sendDrain(int to_whom) override { m_->sendDrainCommand(to_whom); }
    void sendResume(int to_whom) override { m_->sendResumeCommand(to_whom); }
    int enableLogs(int on) override { return m_->enableLogs(on); }
    void enableSavelogs(int on) override { m_->enableSavelogs(on); }
    void enableAccounting(int on) override { m_->enableAccounting(on); }
    void enableReservationAccounting(int on) override { m_->enableReservationAccounting(on); }
    void shutdown() override { m_->sigShutdown(0); }

private:
    Master* m_;
};

// Keeps the slash, so "/var/qv/history" gives "/var/qv/" and "/history" gives "/" rather than an
// empty string. A path without a slash, or an empty one, gives ".". The result is therefore never
// empty, which start_fs_monitor would take as a directory not to watch.
string directoryOf(const string& path) {
    const char* p = path.c_str();
    const char* slash = strrchr(p, '/');
    if (!slash) return string(".");
    return string(std::string(p, slash - p + 1).c_str());
}

// What differs between the six directories: the log texts and the member function that marks a
// monitor with the directory's role. `skip` is logged when the directory is not watched and may be
// null; `init` is used as a format and must hold exactly one %s.
struct DirRole {
    const char* skip;
    const char* init;
    const char* size_create;
    const char* size_found;
    const char* inode_create;
    const char* inode_found;
    void (FileSystemMonitor::*set)(int);
};

// Indexed in step with `dirs` in monitoredDirectories: log, savelogs, spool, execute, history,
// reservation history. Changing the order in one place only would give a directory another one's
// role.
const DirRole kRoles[6] = {
    {nullptr, "Initializing file system monitor for log directory: %s\n", "Create filesystem object for log files\n",
     "Found existing filesystem object for log files\n", "Create inode object for log files\n",
     "Found existing inode object for log files\n", &FileSystemMonitor::setLogs},
    {"savelogs is empty -- will not monitor\n", "Initializing file system monitor for savelogs directory: %s\n",
     "Create filesystem object for savelog files\n", "Found existing filesystem object for savelog files\n",
     "Create inode object for savelog files\n", "Found existing inode object for savelog files\n",
     &FileSystemMonitor::setSavelogs},
    {"Schedd not running here -- will not monitor spool\n", "Initializing file system monitor for spool directory: %s\n",
     "Create filesystem object for spool\n", "Found existing filesystem object for spool\n",
     "Create inode object for spool\n", "Found existing inode object for spool\n", &FileSystemMonitor::setSchedd},
    {"Startd not running here -- will not monitor execute directory\n",
     "Initializing file system monitor for execute directory: %s\n",
     "Create filesystem object for executable files\n", "Found existing filesystem object for executable files\n",
     "Create inode object for executable files\n", "Found existing inode object for executable files\n",
     &FileSystemMonitor::setStartd},
    {"Accounting not enabled here -- will not monitor history file\n",
     "Initializing file system monitor for history directory: %s\n",
     "Create filesystem object for history directory\n", "Found existing filesystem object for history directory\n",
     "Create inode object for history directory\n", "Found existing inode object for history directory\n",
     &FileSystemMonitor::setHistory},
    {"Reservation accounting not enabled here -- will not monitor reservation history file\n",
     "Initializing file system monitor for reservation history directory: %s\n",
     "Create filesystem object for reservation history directory\n",
     "Found existing filesystem object for reservation history directory\n",
     "Create inode object for reservation history directory\n",
     "Found existing inode object for reservation history directory\n", &FileSystemMonitor::setReservationHistory},
};

// One actions object for the process: thresholds of every build point at it.
FsMonitorActions* masterActions(Master* m) {
    // Built on the first call with that call's master; the argument of later calls is ignored.
    // Being static, it outlives the timers that start_fs_monitor replaces.
    static MasterFsActions actions(m);
    return &actions;
}

// Logs the thresholds of the configuration.
void logThresholds(const ConfigSettings& s, const char* who) {
    struct {
        const char* what;
        long long lo, hi;
        const char* unit;
    } ranges[] = {{"Size notify", s.fs_notify_lower, s.fs_notify_upper, "B"},
                  {"Size suspend", s.fs_suspend_lower, s.fs_suspend_upper, "B"},
                  {"Size terminate", s.fs_terminate_lower, s.fs_terminate_upper, "B"},
                  {"Inode notify", s.inode_notify_lower, s.inode_notify_upper, ""},
                  {"Inode suspend", s.inode_suspend_lower, s.inode_suspend_upper, ""},
                  {"Inode terminate", s.inode_terminate_lower, s.inode_terminate_upper, ""}};
    for (auto& r : ranges)
        dprintfx(D_FULLDEBUG, "%s: %s thresholds are %s to %s\n", who, r.what, scaledNumber(r.lo, r.unit).c_str(),
                 scaledNumber(r.hi, r.unit).c_str());
}

// The size and inode monitors of one directory: a file system already
// watched gets the directory's role; a new one its three thresholds.
void monitorDirectory(string& dir, const DirRole& role, const ConfigSettings& s, FsMonitorActions* actions,
                      UiList<FileSystemMonitor>& sizes, UiList<FileSystemMonitor>& inodes) {
    dprintfx(D_FULLDEBUG, role.init, dir.c_str());
    // create returns either a monitor already in the list or a new one it has added, and only the
    // list's length tells which. If log and spool share a file system, the log's call takes the
    // list from 0 to 1 and adds the thresholds; the spool's call leaves it at 1 and only sets
    // another role.
    int before = sizes.size();
    if (FileSystemMonitor* fm = FileSystemSizeMonitor::create(dir, sizes)) {
        if (sizes.size() == before) {
            (fm->*role.set)(1);
            dprintfx(D_FULLDEBUG, "%s", role.size_found);
        } else {
            // Thresholds go only to a new monitor; adding them again for a shared one would give
            // it each of them twice.
            fm->addThreshhold(
                new TerminateThreshhold("File System Size", "B", s.fs_terminate_lower, s.fs_terminate_upper, actions));
            fm->addThreshhold(
                new SuspendThreshhold("File System Size", "B", s.fs_suspend_lower, s.fs_suspend_upper, actions));
            fm->addThreshhold(
                new NotifyThreshhold("File System Size", "B", s.fs_notify_lower, s.fs_notify_upper, actions));
            (fm->*role.set)(1);
            dprintfx(D_FULLDEBUG, "%s", role.size_create);
        }
    }
    // The inode monitors have a list of their own, so the same comparison works again, and a null
    // size monitor does not keep the inodes from being watched.
    before = inodes.size();
    if (FileSystemMonitor* fm = FileSystemInodeMonitor::create(dir, inodes)) {
        if (inodes.size() == before) {
            (fm->*role.set)(1);
            dprintfx(D_FULLDEBUG, "%s", role.inode_found);
        } else {
            fm->addThreshhold(new TerminateThreshhold("Available Inodes", "", s.inode_terminate_lower,
                                                      s.inode_terminate_upper, actions));
            fm->addThreshhold(
                new SuspendThreshhold("Available Inodes", "", s.inode_suspend_lower, s.inode_suspend_upper, actions));
            fm->addThreshhold(
                new NotifyThreshhold("Available Inodes", "", s.inode_notify_lower, s.inode_notify_upper, actions));
            (fm->*role.set)(1);
            dprintfx(D_FULLDEBUG, "%s", role.inode_create);
        }
    }
}

}  // namespace

void Master::retire_fs_monitor() {
    // Held until fs_timer is null, so two callers cannot hand the same timer to destroy twice.
    std::lock_guard<std::mutex> g(fs_timer_mtx);
    if (!fs_timer) return;
    // The typed pointer picks the static overload that takes a void*, as a thread entry needs; the
    // fallback below uses the one without arguments. In a thread, the destruction does not keep
    // the caller waiting.
    void (*entry)(void*) = &FileSystemIntervalTimer::destroy;
    int rc = Thread::start(Thread::default_attrs, entry, fs_timer, 0, "FileSystemIntervalTimer::destroy");
    if (rc < 0 && rc != Thread::START_NOTHING) {
        // No thread: destroy it here rather than leave it running.
        fs_timer->destroy();
    }
    fs_timer = nullptr;
}

void Master::monitoredDirectories(string (&dirs)[6]) {
    static const char* const who = "void Master::start_fs_monitor()";
    const ConfigSettings& s = settings();
    // Both stay 0 when this machine is not found or is not a QvMachine, and then only the log and
    // savelogs directories can be set.
    int schedd_here = 0, startd_here = 0;
    {
        RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(myHostName(), 1), who);
        if (QvMachine* q = m ? dynamic_cast<QvMachine*>(m.get()) : nullptr) {
            schedd_here = q->get_schedd_runs_here() ? 1 : 0;
            startd_here = q->get_startd_runs_here() ? 1 : 0;
        }
    }
    dirs[0] = s.log;
    // The save-log directory while the cluster saves logs (SAVE_ALL_LOGS,
    // turned off by a suspend on its file system).
    if (QvConfig::this_cluster && QvConfig::this_cluster->get_save_logs() == 1) dirs[1] = s.savelogs;
    if (schedd_here) dirs[2] = s.spool;
    if (startd_here) dirs[3] = s.execute;
    // The two flags are tested separately: a schedd machine with A_RES but without A_ON watches
    // only the reservation history's directory of the two.
    if (schedd_here && (acct_flags & A_ON)) dirs[4] = directoryOf(s.history);
    if (schedd_here && (acct_flags & A_RES)) dirs[5] = directoryOf(s.reservation_history);
}

void Master::start_fs_monitor() {
    static const char* const who = "void Master::start_fs_monitor()";
    if (!theConfig) {
        dprintfx(D_ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n", who);
        return;
    }
    // Comes before the interval check, so that an interval set to 0 stops a monitor already
    // running. It takes fs_timer_mtx itself, so the lock must not be held here: one thread cannot
    // lock a std::mutex twice.
    retire_fs_monitor();
    const ConfigSettings& s = settings();
    int minutes = s.fs_interval;
    if (minutes < 1) {
        dprintfx(D_FULLDEBUG, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n", who,
                 minutes);
        return;
    }
    string dirs[6];
    monitoredDirectories(dirs);
    dprintfx(D_FULLDEBUG, "%s: Filesystem monitor interval is %d minutes\n", who, minutes);
    logThresholds(s, who);

    FsMonitorActions* actions = masterActions(this);
    UiList<FileSystemMonitor> sizes, inodes;
    for (int i = 0; i < 6; ++i) {
        if (dirs[i].empty()) {
            if (kRoles[i].skip) dprintfx(D_FULLDEBUG, "%s", kRoles[i].skip);
            continue;
        }
        monitorDirectory(dirs[i], kRoles[i], s, actions, sizes, inodes);
    }
    // Sizes and inodes are collected apart for the length checks in monitorDirectory and joined
    // only now, because the timer takes a single list.
    sizes.insert_last(inodes);
    inodes.destroy();
    FileSystemIntervalTimer* t = new FileSystemIntervalTimer(sizes, minutes);
    sizes.destroy();
    // The lock covers just the assignment; the directories are examined and the timer is built
    // without it.
    std::lock_guard<std::mutex> g(fs_timer_mtx);
    fs_timer = t;
}

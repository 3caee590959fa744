// Master: the process object of Quov_master, the daemon that runs on every
// machine (installed set-user-id root). It checks the installation, refuses a
// second copy, starts the daemons that belong on its machine (the central
// manager, schedd, startd, keyboard daemon, region manager, resource manager
// and query helper) and restarts them within RESTARTS_PER_HOUR, mails the
// administrators about deaths, obeys control requests (command 71) and passes
// switches on to its daemons. The single instance is Master::theMaster.
//
// Start: main forks into the background unless the first option is -f; the
// waiting parent ends with the child's start-up result (0 once the child
// has passed its start-up checks, the child's exit status when it ends
// before). Then initialize (options, command table), config (environment,
// parameters, roles), init_printer (start-up checks, log), set_sigs,
// startThreads (listeners, then the daemons).
//
// Listeners: the stream and datagram ports of the master, and a Unix-domain
// stream socket in the communication directory ("Quov_master_stream"), on
// which a local client's user is known from its credentials: control
// requests are obeyed only from a user the connection vouches for.
//
// Lock order: the configuration lock; shutting_down_lock; daemon_list_lock;
// a daemon's _lock; its event's lock.
//
// Members are defined in Master.cpp and, by subject, in DaemonProcess.cpp,
// MasterCommands.cpp, MasterRoles.cpp, MasterFsMonitor.cpp,
// MasterCkptOrders.cpp and ScheddHostTimer.cpp.
#ifndef QV_MASTER_MASTER_H
#define QV_MASTER_MASTER_H

#include <time.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "CtlParms.h"
#include "DaemonProcess.h"
#include "ListenInfo.h"
#include "ListenRendezvous.h"
#include "MasterConfigService.h"
#include "NetProcess.h"
#include "QvMachine.h"
#include "QvString.h"
#include "RefHold.h"
#include "RoleTimer.h"
#include "ScheddHostTimer.h"
#include "Semaphore.h"
#include "SimpleVector.h"
#include "StreamAcceptors.h"
#include "UiList.h"
#include "Vector.h"

class FileSystemIntervalTimer;
class MasterUserProcess;
class MasterConfigData;
class Printer;
class QvConfig;
class QvMachine;
class QvRegion;
class VersionSync;
struct ConfigSettings;

// One candidate of a manager role.
struct CM_ENTRY {
    char* name;
    time_t time_of_last_heartbeat;
    int state;  // 1 up, 0 down
};

enum Shutdown_t { SHUTDOWN_NOT_ACTIVE = 0, SHUTDOWN_ACTIVE = 1 };

// The master's command table (MasterCommands.cpp).
void registerMasterCommands(NetProcess* p);

class Master : public QvNetProcess, public RoleTimerOwner, public DaemonSupervisor, public ScheddListHost {
public:
    enum daemon_index {
        CM = SLOT_CM,
        SCHEDD = SLOT_SCHEDD,
        STARTD = SLOT_STARTD,
        KBDD = SLOT_KBDD,
        REGMGR = SLOT_REGMGR,
        RESD = SLOT_RESD,
        QRYHELPER = SLOT_QRYHELPER,
        MAX_DAEMON_COUNT = SLOT_COUNT
    };

    explicit Master(int daemon_flag);
    ~Master() override;

    static Master* theMaster;
    static int background;
    // The process configuration object, null before the first configuration.
    static QvConfig* theConfig;
    // The write end of the pipe to the waiting parent of a background start
    // (-1 when there is none).
    static int release_fd;
    // Tells the waiting parent that the start went well (once).
    static void releaseParent();

    // ---- framework operations ----
    int main(int argc, char** argv) override;
    void startThreads() override;
    // Stream connections are served by a small pool of acceptor threads.
    int acceptStreamConnection(InetListenInfo* li) override;
    void exit(int rc) override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    void usage() override;
    // Names the word that is not an option of the master, then usage().
    void unknownOption(const char* word);
    const char* netprocessService() override { return "Quov_master"; }
    int netprocessStreamPort() override;
    int netprocessDgramPort() override;
    void wakeUpListenSockets() override;
    void waitForListenSockets() override;
    const char* myName() override { return "Quov_master"; }
    const char* myDCEName() override { return "Quov_master_DCE"; }
    const char* myDebugName() override { return "master_debug"; }
    void handleOpenReturn(int rc) override;
    void init_printer(int reconfig) override;
    void form_logfilename(string& name) override;
    const string& get_debugflags() override;
    long get_max_log_size() override;
    long get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    int init_params() override;
    int transactionOrigin() override { return QV_XactMaster; }
    string& commDirectory() override;
    void set_dynamic_adapters() override { dynamic_adapters = 1; }
    int get_dynamic_adapters() override { return dynamic_adapters; }
    void clear_dynamic_adapters() override { dynamic_adapters = 0; }
    void handleSigquit() override;
    void handleSigint() override;
    void handleSigterm() override;
    void handleSighup() override;
    void handleSigusr2() override;
    void shutdown() override;

    // ---- configuration and start-up checks ----
    void init_environ();
    void run_quovrc();
    void write_to_stderr();
    void give_startup_errors(const char* service, int port);
    // Nonzero when something listens on (or holds) the TCP port.
    static int daemon_running(int port);
    void reconfigCmd();
    // The settings of the configuration in force.
    const ConfigSettings& settings();

    // Builds the file-system monitor anew (start-up and each reconfiguration);
    // the previous one is destroyed on a thread of its own.
    void start_fs_monitor();
    // Destroys the running file-system monitor on a thread of its own.
    void retire_fs_monitor();
    // The directories the monitor watches, by role (log, save-log, spool,
    // execute, history, reservation history); empty when not watched.
    void monitoredDirectories(string (&dirs)[6]);
    // The accounting flags from ACCT.
    enum acct_t { A_ON = 1, A_RES = 8 };
    int acct_flags = 0;
    FileSystemIntervalTimer* fs_timer = nullptr;
    std::mutex fs_timer_mtx;

    // ---- configuration service and host registration ----
    MasterConfigService config_service;

    // ---- active schedds ----
    void setActiveSchedds(SimpleVector<QvMachine*>& list) override;
    // The public active schedds in round-robin order (the caller owns it).
    Vector<string>* getActivePublicSchedds() override;
    void releaseActiveSchedds();
    void reset_protocol(string& name, int correct_protocol_version) override;
    void askResourceManager(OutboundTransAction* t) override { queueResourceManager(t); }
    std::vector<QvMachine*> active_schedd_hosts;
    std::mutex active_schedd_lock;  // "Active schedd list lock"
    int active_schedd_cursor = -1;
    ScheddHostTimer theScheddHostTimer;

    // ---- manager roles ----
    void cmr_init();
    void resdr_init();
    void regmgrr_init();
    // A role's heartbeat interval, time-out and timer from the configuration
    // (0 central manager, 1 resource manager, 2 region manager).
    void setRoleSettings(int which);
    void free_cmr_list();
    void free_resdr_list();
    void free_regmgrr_list();
    void changeLastKnownCM(const string& name) { changeLastKnown(CM_ROLE, name); }
    void changeLastKnownRESD(const string& name) { changeLastKnown(RESD_ROLE, name); }
    void changeLastKnownRegMgr(const string& name) { changeLastKnown(REGMGR_ROLE, name); }
    int oldestRESDVersion();
    void oldestRESDVersion(int v);

    // ---- manager failover (MasterFailover.cpp, MasterFanout.cpp) ----
    // The manager roles; every operation below exists once per role, with
    // the role's name in its name, over the members of RoleRefs.
    enum manager_role { CM_ROLE = 0, RESD_ROLE = 1, REGMGR_ROLE = 2, ROLE_COUNT = 3 };
    struct RoleRefs {
        int& state;
        time_t& since;
        int& heartbeat;
        int& timeout;
        CM_ENTRY*& list;
        int& count;
        int& mine;
        int& active;
        string& last_known;
        int& runs_here;
        int& interval;
        RoleTimer& timer;
        int slot;
        int primary_bit;
        int alt_bit;
    };
    RoleRefs role(int which);

    // Switch to a new manager: the framework's queues, the last known
    // manager, the record file.
    void changeLastKnown(int which, const string& name);
    // Makes `index` the active candidate (up, heard now).
    void updateRoleEntry(int which, int index);
    void updateCMRentry(int index) { updateRoleEntry(CM_ROLE, index); }
    void updateRESDRentry(int index) { updateRoleEntry(RESD_ROLE, index); }
    void updateRegMgrRentry(int index) { updateRoleEntry(REGMGR_ROLE, index); }
    // The first entry of the role's list that is machine `m`; -1 when none.
    int roleEntryOf(int which, Machine* m);

    // RoleTimerOwner
    int roleState(int which) override;
    int roleTimeout(int which) override;
    int roleHeartbeat(int which) override;
    void roleCheck(int which, time_t now) override { checkOnRole(which, now); }
    void roleHeartbeats(int which) override { sendRoleHeartbeats(which); }

    void sendRoleHeartbeats(int which);
    void send_cm_heartbeats() { sendRoleHeartbeats(CM_ROLE); }
    void send_resd_heartbeats() { sendRoleHeartbeats(RESD_ROLE); }
    void send_regmgr_heartbeats() { sendRoleHeartbeats(REGMGR_ROLE); }
    // A heartbeat from the master of `sender`; takes the configuration
    // write hold itself.
    void heartbeatHeard(int which, Machine* sender);
    // The stand-by check; takes the configuration write hold itself.
    void checkOnRole(int which, time_t now);
    void check_on_cm(time_t now) { checkOnRole(CM_ROLE, now); }
    void check_on_resd(time_t now) { checkOnRole(RESD_ROLE, now); }
    void check_on_regmgr(time_t now) { checkOnRole(REGMGR_ROLE, now); }
    // Take-over and return to stand-by, under the configuration write hold.
    void enterRoleState(int which);
    void enter_CM_state() { enterRoleState(CM_ROLE); }
    void enter_RESD_state() { enterRoleState(RESD_ROLE); }
    void enter_RegMgr_state() { enterRoleState(REGMGR_ROLE); }
    void exitRoleState(int which, int index);
    void exit_CM_state(int index) { exitRoleState(CM_ROLE, index); }
    void exit_RESD_state(int index) { exitRoleState(RESD_ROLE, index); }
    void exit_RegMgr_state(int index) { exitRoleState(REGMGR_ROLE, index); }
    // Returns every active alternate role to stand-by with the primary
    // active (before a reconfiguration).
    void retireActiveAlternates();
    void roleRetiring(int which, Machine* sender);
    void sendRoleRequests(int which);
    void send_CM_requests() { sendRoleRequests(CM_ROLE); }
    void send_RESD_requests() { sendRoleRequests(RESD_ROLE); }
    void send_RegMgr_requests() { sendRoleRequests(REGMGR_ROLE); }
    void roleRequest(int which, Machine* sender);
    void roleTimeout(int which, const string& name);
    void cm_timeout(const string& name) { roleTimeout(CM_ROLE, name); }
    void resd_timeout(const string& name) { roleTimeout(RESD_ROLE, name); }
    void regmgr_timeout(const string& name) { roleTimeout(REGMGR_ROLE, name); }
    void startRoleDaemon(int which);
    void startCentralManager() { startRoleDaemon(CM_ROLE); }
    void startResourceManager() { startRoleDaemon(RESD_ROLE); }
    void startRegionalManager() { startRoleDaemon(REGMGR_ROLE); }
    void stopRoleDaemon(int which);
    void stopCentralManager() { stopRoleDaemon(CM_ROLE); }
    void stopResourceManager() { stopRoleDaemon(RESD_ROLE); }
    void stopRegionalManager() { stopRoleDaemon(REGMGR_ROLE); }
    // Starts the daemon of every role active here (after a restart of the
    // daemons: an active alternate's daemon is not among the primaries).
    void startActiveRoleDaemons();

    // A notification from another master: roleNotify under the
    // configuration write hold.
    void applyNotify(int which, const string& name);
    // The framework's rate-limited refusal log, for the handlers' refusals.
    bool failoverRefusalDue(const string& key) { return refusalLogDue(key); }
    // Notifications (under the configuration write hold).
    void roleNotify(int which, const string& name);
    void cm_notify(const string& name) { roleNotify(CM_ROLE, name); }
    void resd_notify(const string& name) { roleNotify(RESD_ROLE, name); }
    void regmgr_notify(const string& name) { roleNotify(REGMGR_ROLE, name); }
    void sendLocalNotifications(int which);
    void sendLocalCMnotifications() { sendLocalNotifications(CM_ROLE); }
    void sendLocalRESDnotifications() { sendLocalNotifications(RESD_ROLE); }
    void sendLocalRegMgrnotifications() { sendLocalNotifications(REGMGR_ROLE); }
    // Whether `host` is a candidate of this machine's region's region
    // manager list (`region` empty: this machine's region).
    bool checkRegionManager(const string& host);
    // Whether the master of `peer` may tell this one about a manager of
    // role `which` (the fan-outs' senders).
    bool notifySenderOf(int which, Machine* peer);
    // Whether `host` is a candidate of the role's list.
    bool roleCandidate(int which, const string& host);

    // Fan-outs (MasterFanout.cpp).
    void sendCMnotifications();
    void forwardCMnotifications();
    void forwardCMnotifyToAllRegions();
    void forwardCMnotifyToRegion(QvRegion* region);
    static void startFwdCMNotifytoRegion(void* master, void* region);
    void sendCMnotifyToRegionNodes(std::vector<QvMachine*>& exclude, QvRegion* region);
    void sendRESDnotifications();
    void forwardRESDnotifications();
    void sendRESDNotifyToRegion(QvRegion* region);
    static void startSendRESDNotifytoRegion(void* master, void* region);
    void sendRESDNotifyToRegionNodes(std::vector<QvMachine*>& exclude, QvRegion* region);
    void sendRegMgrnotifications();
    // The node sets' machines, each held with a reference; the collectors
    // append.
    typedef std::vector<RefHold<QvMachine>> NodeHolds;
    void collectResdNodes(NodeHolds& out);
    void collectCMNodes(NodeHolds& out);
    void collectRegMgrNodes(QvRegion* region, NodeHolds& out);
    // The configured machines of the cluster, in name order.
    void clusterMachines(NodeHolds& out);
    // Calls `act` for every cluster machine of `region` (every machine when
    // null) that is not in `exclude`, each held while it runs.
    void forEachRegionNode(const std::vector<QvMachine*>& exclude, QvRegion* region,
                           const std::function<void(QvMachine*)>& act);

    // ---- daemon table ----
    // DaemonSupervisor
    string daemonCommDirectory() override { return commDirectory(); }
    int daemonRestartsPerHour() override { return RestartsPerHour; }
    int startDrained() override { return drain_startd; }
    int startNoDaemons() override { return NotFlag; }
    const string& supervisorHostName() override { return myHostName(); }
    void daemonObituary(int status, const string& name, const string& executable, const string& log) override {
        obituary(status, name, executable, log);
    }
    void daemonRestartsExceeded(const string& name) override { mail_exceeded_restarts_per_hour(name); }
    void daemonSupervisionFailed() override { sigShutdown(1); }
    void lowerRestartCounts() override { decrementRestartCounts(); }

    void runnableDaemons(SimpleVector<int>& flags);
    int validateRunnableDaemons(SimpleVector<int>& flags);
    int startStopReconfig(SimpleVector<int>& flags, UiList<DaemonProcess>& stopped);
    void moveDaemons();
    void terminateDaemons();
    void decrementRestartCounts();
    void sendSigToDaemons(int sig);
    // The table entry of a slot with a reference (null when empty).
    DaemonProcess* holdDaemon(int slot);
    int daemonRunsHere(int slot);

    // ---- mail ----
    void obituary(int status, const string& name, const string& executable, const string& log);
    void mail_to_admin(const char* subject, const char* text, int lines);
    void mail_exceeded_restarts_per_hour(const string& name);
    // "name1 name2 " from QUOV_ADMIN; empty when mail is to be skipped.
    string adminRecipients();
    // Appends the last `lines` lines of `path` to `out`; 0 when it cannot be read.
    static int logTail(const string& path, int lines, string& out);

    // ---- signals, shut-down, recycle ----
    // Starts the orderly shut-down once (on a thread of its own); rc is the
    // exit code (refusals pass a non-zero one).
    void sigShutdown(int rc = 0);
    bool shuttingDown();
    static void startShutdown(void* master);
    static void sigintShutdownRestart(void* master);
    void restart_master();
    void modifyTCPreuse();
    void restoreTCPreuse();
    void stopTimers();

    // ---- control ----
    void shutdownCmd();
    void sendDrainCommand(int to_whom);
    void sendResumeCommand(int to_whom);
    void sendDrainClassCommand(int to_whom, CtlParms* p);
    void sendResumeClassCommand(int to_whom, CtlParms* p);
    void sendFlushCommand();
    void sendSuspendCommand();
    void sendAcctEventCommand(CtlParms* p);
    void sendDumplogsCommand();
    void sendDumplocksCommand();
    int enableLogs(int on);
    void enableSavelogs(int on);
    void enableAccounting(int on);
    void enableReservationAccounting(int on);
    void terminateUserProcesses();
    // Nonzero when `user` is an administrator of this cluster.
    int isAdministrator(const string& user) override;
    // The roles that need the cluster configuration (schedd machines).
    bool senderInRole(CommandRole role, const ConnectionStream* s, Machine* peer) override;
    // Nonzero when `m` is this machine.
    int isLocalMachine(Machine* m);

    // ---- members ----
    int CM_state, CM_timeout, CM_heartbeat;
    int reconfig_count;
    time_t time_of_CM_state;
    int RESD_state, RESD_timeout, RESD_heartbeat;
    time_t time_of_RESD_state;
    int RegMgr_state, RegMgr_timeout, RegMgr_heartbeat;
    time_t time_of_RegMgr_state;

    Semaphore user_process_list_lock;
    // The helpers of checkpoint and migration orders (MasterCkptOrders.h),
    // each with a reference of the list's; under user_process_list_lock.
    UiList<MasterUserProcess> user_process_list;
    UiList<MasterUserProcess>::cursor_t user_process_cursor = nullptr;
    SimpleVector<DaemonProcess*> daemon_processes;
    Semaphore daemon_list_lock;
    RestartTimer theRestartTimer;

    string MasterExec;
    string MasterLog;
    string Last_known_CM;
    string Last_known_RESD;
    string Last_known_RegMgr;
    string QuovBin;
    string LogDir;

    Semaphore oldest_RESD_version_lock;
    int oldest_RESD_version;

    CMRTimer theCMRTimer{this};
    RESDRTimer theRESDRTimer{this};
    RegMgrRTimer theRegMgrRTimer{this};

    CM_ENTRY* cmr_list;
    CM_ENTRY* resdr_list;
    CM_ENTRY* regmgrr_list;
    int cmrInterval, resdrInterval, regmgrrInterval;

    int RestartInterval;
    int MachineType;
    int Machine_Authenticate;
    int FullVersion;
    int TermLog;
    int NotFlag;
    int CentralManager_runs_here, ResourceManager_runs_here, RegMgr_runs_here;
    int PublishObituaries;
    int RestartsPerHour;
    int drain_startd;
    int Lines;
    int StartupError;
    int MyCMentry_index, ActiveCMentry_index, cmr_count;
    int MyRESDentry_index, ActiveRESDentry_index, resdr_count;
    int MyRegMgrentry_index, ActiveRegMgrentry_index, regmgrr_count;
    int Master_Recycle;
    std::atomic<int> showMessageSaveDir;

    Semaphore shutting_down_lock;
    Shutdown_t shutting_down;
    int shutdown_rc;
    int dynamic_adapters;
    bool tcp_reuse_env_var_set;
    bool tcp_reuse_setting_modified;

    InetListenInfo masterStreamListenInfo;
    InetListenInfo masterDgramListenInfo;
    UnixListenInfo masterUnixListenInfo;
    StreamAcceptors stream_acceptors;

private:
    void initRole(int which);
    void addToList(CM_ENTRY*& list, int& count, const Vector<string>& names, const char* label);
    void freeList(CM_ENTRY*& list, int& count);
    void checkStartupPorts();
    void versionReport();
    void startupRefusal(const char* line);
    void setManagers();
    // The steps of init_params, in order.
    void checkStartEnvironment();
    void readMasterConfiguration();
    void checkSecurityAndUser(const ConfigSettings& s);
    void checkMasterFiles(const ConfigSettings& s);
    bool checkThisMachine(const ConfigSettings& s);
    void initRestartSettings(const ConfigSettings& s);
    void initManagerRoles();
    void initServices(const ConfigSettings& s, bool known);

    Printer* stderr_printer;
    Printer* stdout_printer;
    int real_root;  // the real user id is root
    int config_lock_held;
    ListenRendezvous listen_rendezvous;
    int logs_off;
    std::mutex logs_mtx;
};

#endif

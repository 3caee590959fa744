// ResMgrDaemon: the process object of the resource manager daemon
// Quov_resource_mgr. It holds the machine table's indexes and the daemon's
// locks and timers, fills the command table, reads the configuration (and
// re-reads it on SIGHUP), opens the stream and Unix-domain listeners,
// announces itself to the local master and shuts down on SIGTERM, SIGINT and
// SIGQUIT. The single instance is ResMgrDaemon::theResMgr.
//
// Lock order, outermost first: the configuration lock; Queues;
// region_config_lock; Machine::MachineSync; globalTopologyPath_lock; one
// machine's lock; power_lock or forward_version_startd_list_lock; the
// scheduler registrations lock. The job key set lock is taken alone. The
// power policies: the policy table lock, a policy manager's lock, its
// list_mtx, the policy queue's lock, then machine locks (docs/developing.md).
//
// Members are defined in ResMgrDaemon.cpp and, by subject, in ResMgrRoles.cpp,
// Forwarding.cpp, ScheddTracking.cpp, Verification.cpp, RegionIntake.cpp,
// JobEventCmd.cpp, ResMgrPower.cpp and EnergyDB.cpp; the energy tag and
// coefficient members hand over to EnergyDB (EnergyDB.h), which reaches the
// daemon through EnergyHost.
#ifndef QV_RESMGR_RESMGRDAEMON_H
#define QV_RESMGR_RESMGRDAEMON_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "BTreeManager.h"
#include "ConfigKeywords.h"
#include "Datum.h"
#include "Dprintf.h"
#include "Hashtable.h"
#include "IntakeBound.h"
#include "IntervalTimers.h"
#include "JobKeySets.h"
#include "JobPowerHost.h"
#include "JobRegistry.h"
#include "ListenInfo.h"
#include "ListenRendezvous.h"
#include "NetProcess.h"
#include "PeerBodyBound.h"
#include "PowerPolicy.h"
#include "QvString.h"
#include "RASModule.h"
#include "ResMgrMachineHost.h"
#include "ResMgrTimerHost.h"
#include "Semaphore.h"
#include "StreamAcceptors.h"
#include "TimerQueues.h"
#include "UiList.h"
#include "Vector.h"
#include "rmdSchedulerRegistrationManager.h"

#include "EnergyDB.h"
#include "EnergyHost.h"

class DaemonIntake;
class Job;
class Machine;
class QvCluster;
class QvConfig;
class QvMachine;
class QvStream;
class ResMgrMachine;
class RmEvent;
class SchedulerRegistration;
class Step;
class UserCommand;
struct qvr_state_change_event_data;

typedef int Boolean;

// Debug flag of the intake statistics (the debug setting "0x1000000000000"):
// a line per thousand startd reports applied.
const DebugFlags D_INTAKE_STATS = 0x1000000000000ULL;

// A topology index: index value -> the machines with that value, by name.
typedef Hashtable<int, BTreeManager<ResMgrMachine, ResMgrMachine>*, hashfunction<int>, std::equal_to<int>>
    TopologyTable;

// Besides the process, the daemon is the host its timers, its job registry,
// its machines, its energy tags and its power code reach it through
// (ResMgrTimerHost, JobPowerHost, ResMgrMachineHost, EnergyHost, PowerHost).
class ResMgrDaemon : public QvNetProcess,
                     public ResMgrTimerHost,
                     public JobPowerHost,
                     public ResMgrMachineHost,
                     public EnergyHost,
                     public PowerHost {
public:
    ResMgrDaemon();
    ~ResMgrDaemon() override;

    static ResMgrDaemon* theResMgr;
    // The process configuration object (reads the master configuration file
    // and the files it names), null before the first configuration.
    static QvConfig* theConfig;
    // The machine factory registered with the core library.
    static Machine* allocResMgrMachine();

    // ---- virtual operations of the process ----
    void startThreads() override;
    // Stream connections are taken and served by the acceptor threads.
    int acceptStreamConnection(InetListenInfo* li) override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    const char* netprocessService() override;
    int netprocessStreamPort() override;
    const char* netprocessUnixPath() override;
    void wakeUpListenSockets() override;
    void waitForListenSockets() override;
    const char* myName() override;
    const char* myDebugName() override { return "resd_debug"; }
    void handleOpenReturn(int rc) override;
    void form_logfilename(string& name) override;
    const string& get_debugflags() override;
    long get_max_log_size() override;
    long get_max_logbuffer_size() override;
    int get_trunc_on_open() override;
    void init_printer(int reconfig) override;
    // Whether the daemon's log is open (machines made before it is keep
    // their constructor lines until it is).
    bool logOpen() const override { return printer_ready != 0; }
    void countUnloggedMachine() override { unlogged_machine_constructions.fetch_add(1); }
    static std::atomic<int> unlogged_machine_constructions;
    int init_resd() override;
    int init_params() override;
    int transactionOrigin() override { return QV_XactResd; }
    // Who may send what: a configured machine is one of the configuration
    // in force; the schedd, region manager and master roles are judged on
    // the configuration (CommandRoles.h).
    bool senderInRole(CommandRole role, const ConnectionStream* s, Machine* peer) override;
    int isAdministrator(const string& user) override;
    bool isConfiguredMachine(Machine* peer) override;
    void addStartdToVerify(string& host) override;
    int addStartdListToVerify(HostTable* table, string& from) override;
    void handleSighup() override;
    string clusterCommDirectory() override;
    // Ends the daemon (does not return): status 1 after a failed start,
    // else 0. Only the first call does the work.
    void shutdown() override;
    void shutdown(int status);

    // ---- life cycle ----
    void startResourceManagerConnectionThread();
    void startResourceManagerUnixThread();
    void reconfig();
    void lockQueues(const char* who);
    void unlockQueues(const char* who);
    int send_cluster_status(int (*func)(ResMgrMachine*, void*), void* cmd) { return func(nullptr, cmd); }

    // ---- the timers' ticks (ResMgrTimerHost) ----
    void monitorTick(int interval) override;
    // A startd update clears _can_update and wakes the forward timer; that
    // tick only re-arms _can_update, and the forward happens at the first
    // tick after it in which no further update cleared the flag again, so
    // that the reports of many startds go out together; a forward held back
    // for kForwardMaxHoldMs goes out at the next run all the same.
    void forwardTick() override;
    static const long long kForwardMaxHoldMs = 2000;

    // ---- what a machine reaches (ResMgrMachineHost) ----
    string reporterHost() override;
    void reportPowerState(const string& node, int state) override;
    StartdIntakeHost* startdIntake() override;

    // ---- machines ----
    void monitor_machines(int UpdateInterval);
    void add_startd_node(ResMgrMachine* m);
    // Records a machine that sent forwarded startd reports (228).
    void region_manager_update(ResMgrMachine* m);
    void forwardStartdUpdateInfo();
    // Marks every machine of every machine group changed (a failed forward).
    void refreshStartdInfo();
    // The central manager the process talks to from now on.
    void cmChange(const string& name);
    void forwardStartdVerificationRequests();
    // The machines whose schedd is up (bit 0x2), each with a reference.
    void get_active_schedds(std::vector<ResMgrMachine*>& out);
    // Startd names and versions (228) to the schedds of `schedd_list`, or to
    // every schedd that is up when it is empty; `startd_flag` 1: only the
    // startds that came up since the last forward, 0: every startd up.
    void forwardStartdUpdateInfoToSchedd(Vector<ResMgrMachine*>& schedd_list, int startd_flag);
    // Hands an event to the registered schedulers under their lock (taken over).
    void queueEvent(RmEvent* event) override;
    // The cluster configuration object, null before the first configuration.
    QvCluster* cluster();
    // Whether a central manager at protocol 220 or above wants startd updates.
    int cmWantsStartdUpdates();
    // Asks for a forward of startd updates at the next ticks.
    void requestStartdForward(bool wake);
    // After a startd report the central manager must hear of: asks for a
    // forward, clears _can_update so the forward waits one tick (batching
    // the reports of that tick) and wakes the forward timer.
    void startdUpdateForward();
    // The most a region manager's forward or heartbeat record for `region`
    // may take: one machine's report bound for each configured machine of
    // the region, and one more.
    unsigned regionReportBound(const string& region);
    // Startd report bodies read but not yet applied are bounded: a reader
    // waits for room (which holds its peer back) rather than letting the
    // local queues grow without limit.
    // The bound on the bodies each peer has in flight (kPeerBodyBound);
    // lives as long as the process, as the bodies charged to it may.
    static PeerBodyBound& bodyBound();
    void acquireIntakeSlot();
    void releaseIntakeSlot();
    int intakeInFlight();
    // Counts one startd report applied (`taken`) or refused.
    void countStartdReport(bool taken) override;
    long startdReportsApplied() const { return reports_applied.load(); }

    // ---- the job and step registry (JobRegistry.h) ----
    int addJob(Job* j) { return job_registry.addJob(j); }
    int updateJob(Job* j) { return job_registry.updateJob(j); }
    int updateStep(Step* s) { return job_registry.updateStep(s); }
    int deleteJob(string& id) { return job_registry.deleteJob(id); }
    int changeJobMgr(string& id, string& mgr) { return job_registry.changeJobMgr(id, mgr); }
    int changeStepState(qvr_state_change_event_data* d) { return job_registry.changeStepState(d); }
    void scan_steps(Vector<Step*>* l, string* id, UserCommand* c) { job_registry.scan_steps(l, id, c); }
    bool isRunningLike(Step* s) { return JobRegistry::isRunningLike(s); }
    int hasRunningJob(QvMachine* m) { return job_registry.hasRunningJob(m); }
    // Reads and applies command 235 (a step's new eligibility time) sent by
    // `peer` (refused unless it is a configured schedd machine).
    void jobEligibleCommand(QvStream& s, Machine* peer = nullptr);
    // A new registration describing this daemon (host, stream port), with
    // one reference for the caller.
    SchedulerRegistration* getMySchedulerRegistration();

    // ---- power and energy management ----
    int check_pravikd();
    int check_trundix();
    Vector<datum>* readCoeffsFromDB(int cluster_id) { return EnergyDB::readCoeffsFromDB(cluster_id); }
    void clear_coefficients(Vector<datum>& v);
    void set_machines_energy_aware(int enabled);
    // The cluster takes a coefficients object made of the records `v` (for
    // commands 246 and 249 and the cluster query).
    void takeEnergyCoeffs(const Vector<datum>& v);
    void handle_mach_energy_aware(QvMachine* machine, int enabled);
    void forwardEnergyAwareInfo();
    int loopMachineGroups();
    // The first queue entries of every manager with nodes, from the power
    // clock's time (a window open now with enough left is acted on at once).
    void init_power_management();
    // The rework after a reconfiguration, under the configuration write
    // lock: the nodes to wake are only marked; startReconfigWake runs their
    // command once that lock is given back.
    int powerReconfig();
    int initTimerForReconfig();
    // A manager with nodes whose chain ended gets a start entry at its next
    // window (after the first timers; the caller holds the table lock).
    void rearmPolicyChains();
    void CleanupTimerQueue();
    void wakeUpNodesForReconfig(Vector<string>& nodes);
    void startReconfigWake();
    static void reconfigWakeThread(void* daemon, void* marked);
    // The wake's command and outcome (`d` null: not run, every node back to
    // its state before); takes over `marked`.
    static void reconfigWake(ResMgrDaemon* d, void* marked);
    // The start-up state query, the POWERINIT delay, the first timers and
    // the check timer; powerInitThread runs powerInit on its own thread.
    static void powerInitThread();
    void powerInit();
    static void powerCheckThread(void* daemon, void* names);
    bool S3Capable(string name, QvMachine* machine);
    // What removing a job asks of the power management (JobPowerHost).
    bool s3Support() override { return _s3_support; }
    bool nodeS3Capable(const string& node) override { return S3Capable(node, nullptr); }
    int startPowerSwitch(Vector<string>* nodes) override;
    void addNodePolicyChkList(const string& node);
    // The energy tags (EnergyDB.h).
    DBConnection* create_db_connection() { return energy_db.create_db_connection(); }
    Vector<QvEnergyTag*> readETagsFromDB(const Vector<string>& users, const Vector<string>& tags,
                                         const Vector<string>& ids) {
        return energy_db.readETagsFromDB(users, tags, ids);
    }
    Vector<QvEnergyTag*> readAllETagsFromDB() { return energy_db.readAllETagsFromDB(); }
    int removeETagsFromDB(const string& userid, const string& tagname) {
        return energy_db.removeETagsFromDB(userid, tagname);
    }
    int removeETagsFromDB(const string& username, const string& tagname, const string& jobid, long long deadline) {
        return energy_db.removeETagsFromDB(username, tagname, jobid, deadline);
    }
    void clear_etags(Vector<QvEnergyTag*>& tags) { EnergyDB::clear_etags(tags); }
    void manage_stale_tag() override { energy_db.manage_stale_tag(); }
    // ---- EnergyHost ----
    bool energyDatabaseConfigured() override;
    int energyClusterId() override { return _local_cluster_id; }
    int energyAwareEnabled() override;
    int staleTagDays() override { return settings.stale_energy_tag_cleanup; }
    EnergyDB& energyDB() override { return energy_db; }
    void check_power_policy() override;
    // ---- what the power code needs of the daemon (PowerHost; ResMgrPower.cpp);
    // s3Support() above serves it too
    void setS3Support(bool on) override { _s3_support = on; }
    QvCluster* powerCluster() override { return cluster(); }
    Vector<string> resourceManagerList() override { return settings.resource_mgr_list; }
    string suspendAction() override { return settings.power_suspend_action; }
    int runningJobsOn(QvMachine* m) override { return hasRunningJob(m); }
    void policyCheckListAdd(const string& node) override { addNodePolicyChkList(node); }
    void needMachineUpdate() override { _need_update = 1; }
    bool regionsConfigured() override;
    string powerCommand() override;
    int powerCommandLimit() override;
    PowerPolicyManagerList& policyManagers() override { return power_policies; }

    // ---- members, in declaration order ----
    TopologyTable globalSuperNodePath;
    TopologyTable globalSuperSegmentPath;
    TopologyTable globalShuffleSegmentPath;
    TopologyTable globalSectorPath;
    Semaphore globalTopologyPath_lock;
    // The job and step registry, ordered by job id and step id.
    BTreeManager<Step, string> global_steppath;
    BTreeManager<Job, string> jobpath;
    // The operations on them (JobRegistry.h).
    JobRegistry job_registry;
    MonitorMachines monitor_thread;
    ForwardStartdUpdateTimer forward_startd_update_thread;
    // Written by the timer thread and the transaction threads without a lock:
    // each write is a single store.
    std::atomic<Boolean> _need_update;
    std::atomic<Boolean> _can_update;
    // When the timer first held a pending forward back (steady clock, ms;
    // 0: none held). Reports arriving more often than once a tick would
    // otherwise hold the forward back for ever.
    std::atomic<long long> _forward_held_since_ms;
    Semaphore region_config_lock;
    Semaphore Queues;
    string resource_manager_unix_stream_path;
    InetListenInfo resdCollectorStreamListenInfo;
    UnixListenInfo resdUnixStreamListenInfo;
    Semaphore active_region_manager_list_lock;
    UiList<ResMgrMachine> active_region_manager_list;
    rmdSchedulerRegistrationManager _scheduler_registrations;
    JobKeySetManager _job_key_set_manager;
    RASModuleTimer _ras_timer;
    ENERGYTagTimer _eng_timer;
    int _local_cluster_id;
    std::atomic<bool> _s3_support;
    Semaphore power_lock;
    PowerPolicyManagerList power_policies;
    PowerPolicyQueue policy_queue;
    Vector<string> policy_chk_nodes;
    Vector<string> policy_all_nodes;
    PowerPolicyChkTimer _pm_chk_timer;
    // init_power_management has run: chains that end can be armed again.
    std::atomic<bool> policy_timers_started{false};
    // A policy check's pass runs on a thread of its own, one at a time.
    std::mutex power_check_mtx;
    std::condition_variable power_check_cond;
    bool power_check_running = false;
    // Nodes a reconfiguration marked to wake, with their states before.
    std::mutex reconfig_wake_mtx;
    std::vector<std::pair<string, int>> reconfig_wake;
    time_t resd_start_time;
    Semaphore forward_version_startd_list_lock;
    Vector<ResMgrMachine*> forward_version_startd_list;
    HostTable* startd_hosts_to_verify;
    Semaphore startd_verify_lock;
    int last_startd_verification_time;
    int verify_requests_from_regmgrs;

    // The keyword values of the configuration in force, copied at every
    // configuration (the timers read them without the configuration lock).
    ConfigSettings settings;
    // The cluster's topology scheduling flag: 1 when topology indexes are in use.
    int topology_scheduling;
    // The energy tag and coefficient operations.
    EnergyDB energy_db{*this};

private:
    // Reads the master configuration file (QUOV_CONFIG names another one
    // than the system's) and the configuration it names: 0, or -1 when the
    // configuration in force did not change.
    int readConfiguration();
    void registerEventFactories();
    void topologyEnqueue(TopologyTable& table, int value, ResMgrMachine* m, const char* label);
    void topologyPass(ResMgrMachine* m, const char* fatal);
    void logForwarding(int which, const char* what);

    StreamAcceptors stream_acceptors;
    IntakeBound intake_bound;
    std::mutex listen_mtx;          // guards the Unix-domain path's first build
    ListenRendezvous listen_rendezvous;
    std::atomic<int> start_failed;  // a failed start: the exit status is 1
    std::atomic<int> shutdown_entered;
    std::atomic<int> started;       // the listeners are open
    int printer_ready;
    pthread_t main_thread;
    std::atomic<unsigned> logged_once;
    std::atomic<long> reports_applied;
    std::atomic<long> reports_refused;
    std::unique_ptr<DaemonIntake> startd_intake;
};

#endif

#include "ResMgrDaemon.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "CollectorCmd.h"
#include "CommandDriver.h"
#include "ConfigFile.h"
#include "ConfigKeywords.h"
#include "ConfigReadHold.h"
#include "ContextFactory.h"
#include "DaemonKit.h"
#include "Dprintf.h"
#include "FileDesc.h"
#include "Forwarding.h"
#include "Job.h"
#include "LockHold.h"
#include "MachineQueue.h"
#include "MasterConfigData.h"
#include "MasterFileLoad.h"
#include "PasswdLookup.h"
#include "Printer.h"
#include "QvAdapter.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvExcept.h"
#include "QvMachine.h"
#include "QvPaths.h"
#include "QvRegion.h"
#include "QvStream.h"
#include "RefHold.h"
#include "RegionIntake.h"
#include "RegistryWalk.h"
#include "ResMgrMachine.h"
#include "ResourceManagerApiProcess.h"
#include "RmEvent.h"
#include "StartdOutcome.h"
#include "StartdVerify.h"
#include "Step.h"
#include "Thread.h"
#include "UserCmd.h"

#include "EnergyCmd.h"
#include "QvCoEfficients.h"

ResMgrDaemon* ResMgrDaemon::theResMgr = nullptr;
std::atomic<int> ResMgrDaemon::unlogged_machine_constructions(0);
QvConfig* ResMgrDaemon::theConfig = nullptr;

namespace {

const char* const kConfigLockName = "Configuration";

// Command 193 to the local master: the resource manager is up. Only the
// connection header goes out; the master reads no body and sends no reply.
// The master hears it only from a privileged process of its own machine.
class RESDnotifyTxOut : public OutboundTransAction {
public:
    RESDnotifyTxOut() : OutboundTransAction(RESDnotifyCmd, SockStream) { fromReservedPort(); }
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override { ok_flag = stream && stream->endofrecord(TRUE) ? 1 : 0; }
};

// The job and step indexes are searched by id (a string key).
int step_id_compare(void* key, void* element) {
    return strcmp(static_cast<string*>(key)->c_str(), static_cast<Step*>(element)->id().c_str());
}

int job_id_compare(void* key, void* element) {
    return strcmp(static_cast<string*>(key)->c_str(), static_cast<Job*>(element)->id().c_str());
}

int machine_prio_compare(void* a, void* b) {
    ResMgrMachine* x = static_cast<ResMgrMachine*>(a);
    ResMgrMachine* y = static_cast<ResMgrMachine*>(b);
    return strcmp(x ? x->getName().c_str() : "", y ? y->getName().c_str() : "");
}

}  // namespace

// ---------------------------------------------------------------- hosts

// The daemon's part in a startd report, as the report needs it.
class DaemonIntake final : public StartdIntakeHost {
public:
    explicit DaemonIntake(ResMgrDaemon& d) : d_(d) {}
    bool S3Capable(const string& name, QvMachine* machine) override { return d_.S3Capable(name, machine); }
    void addNodePolicyChkList(const string& node) override { d_.addNodePolicyChkList(node); }
    void add_startd_node(ResMgrMachine* machine) override { d_.add_startd_node(machine); }
    long secondsSinceStart() override { return (long)(Clock::power().now() - d_.resd_start_time); }
    QvCluster* cluster() override { return d_.cluster(); }

private:
    ResMgrDaemon& d_;
};

StartdIntakeHost* ResMgrDaemon::startdIntake() { return startd_intake.get(); }

string ResMgrDaemon::reporterHost() {
    Machine* m = getmyMachine();
    return m ? m->getName() : myHostName();
}

void ResMgrDaemon::reportPowerState(const string& node, int state) {
    Vector<string> nodes(0, 5);
    nodes.insert(node);
    queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(nodes, state));
}

int ResMgrDaemon::startPowerSwitch(Vector<string>* nodes) {
    return startPowerPass(&switchPowerStateThread, nodes, nullptr, "switchPowerState");
}

// ---------------------------------------------------------------- life

ResMgrDaemon::ResMgrDaemon()
    : QvNetProcess(1),
      globalSuperNodePath(47, 0.75f),
      globalSuperSegmentPath(47, 0.75f),
      globalShuffleSegmentPath(47, 0.75f),
      globalSectorPath(47, 0.75f),
      globalTopologyPath_lock(1, 0, SEM_DEFAULT),
      global_steppath(&step_id_compare),
      jobpath(&job_id_compare),
      job_registry(global_steppath, jobpath, this),
      monitor_thread(*this),
      forward_startd_update_thread(*this),
      _need_update(0),
      _can_update(0),
      _forward_held_since_ms(0),
      region_config_lock(1, 0, SEM_DEFAULT),
      Queues(1, 0, SEM_DEFAULT),
      active_region_manager_list_lock(1, 0, SEM_DEFAULT),
      _eng_timer(*this),
      _local_cluster_id(-1),
      _s3_support(false),
      power_lock(1, 0, SEM_DEFAULT),
      policy_chk_nodes(0, 5),
      policy_all_nodes(0, 5),
      _pm_chk_timer(*this),
      resd_start_time(0),
      forward_version_startd_list_lock(1, 0, SEM_DEFAULT),
      forward_version_startd_list(0, 5),
      startd_hosts_to_verify(nullptr),
      startd_verify_lock(1, 0, SEM_DEFAULT),
      last_startd_verification_time(-1),
      verify_requests_from_regmgrs(0),
      topology_scheduling(0),
      stream_acceptors(
          32, 1000,
          [this](int fd, const struct sockaddr_storage& addr, socklen_t len) { servePooledConnection(fd, addr, len); },
          [this](int fd, const struct sockaddr_storage& addr, socklen_t len) {
              startConnectionThread(fd, addr, len, CONN_TCP);
          }),
      intake_bound(4096),
      start_failed(0),
      shutdown_entered(0),
      started(0),
      printer_ready(0),
      main_thread(pthread_self()),
      logged_once(0),
      reports_applied(0),
      reports_refused(0),
      startd_intake(new DaemonIntake(*this)) {
    theResMgr = this;
    ResMgrMachine::setHost(this);
    EnergyHost::install(this);
    // The framework takes these signals on its signal thread and blocks them
    // in every thread from the start of main; the RAS timer below starts the
    // timer thread before that, so they are blocked here already and the
    // timer thread inherits the mask.
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2, SIGCONT, SIGPIPE, SIGCHLD})
        sigaddset(&handled, sig);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    Machine::registerAlloc(&ResMgrDaemon::allocResMgrMachine);
    registerEventFactories();
    _ras_timer.update_interval(10000);
    _s3_support = false;
    resd_start_time = Clock::power().now();
}

ResMgrDaemon::~ResMgrDaemon() {
    forward_startd_update_thread.destroy();
    monitor_thread.destroy();
    _pm_chk_timer.destroy();
    _eng_timer.destroy();
    _ras_timer.destroy();
    policy_queue.destroy();
    // The power passes on threads of their own reach the daemon: they end first.
    Thread::synchronize();
    waitForPowerPasses();
    power_policies.clearPowerPolicyManagerList();
    if (startd_hosts_to_verify) startd_hosts_to_verify->rel_ref(__PRETTY_FUNCTION__);
    // The registry gives its job and step references back (steps first).
    global_steppath.destroy();
    jobpath.destroy();
    UiList<ResMgrMachine>::cursor_t cur = nullptr;
    active_region_manager_list.destroy(cur);
    // The machine sets of the topology tables give their machine references back.
    for (TopologyTable* t :
         {&globalSuperNodePath, &globalSuperSegmentPath, &globalShuffleSegmentPath, &globalSectorPath}) {
        for (auto it = t->begin(); it != t->end(); ++it) {
            it->_value->destroy();
            delete it->_value;
        }
        t->clear();
    }
    ResMgrMachine::clearHost(this);
    EnergyHost::uninstall(this);
    if (theResMgr == this) theResMgr = nullptr;
}

Machine* ResMgrDaemon::allocResMgrMachine() { return new ResMgrMachine(); }

// ---------------------------------------------------------------- settings

QvCluster* ResMgrDaemon::cluster() { return QvConfig::this_cluster; }

bool ResMgrDaemon::energyDatabaseConfigured() { return theConfig && theConfig->isDBConfigured(); }

int ResMgrDaemon::energyAwareEnabled() {
    ConfigReadHold control;
    QvCluster* c = cluster();
    return c ? c->get_energy_aware() : 0;
}

void ResMgrDaemon::takeEnergyCoeffs(const Vector<datum>& v) {
    if (QvCluster* c = cluster()) c->set_energy_coeffs(EnergyDB::coefficientsObject(v));
}

const char* ResMgrDaemon::netprocessService() { return ResourceManagerService; }

int ResMgrDaemon::netprocessStreamPort() {
    return cluster() ? settings.resource_mgr_port : config_defaults().resource_mgr_port;
}

const char* ResMgrDaemon::netprocessUnixPath() {
    std::lock_guard<std::mutex> g(listen_mtx);
    if (resource_manager_unix_stream_path.empty()) {
        string path = commDirectory();
        path += "/";
        path += ResourceManagerUnixStreamFileName;
        resource_manager_unix_stream_path = path;
    }
    return resource_manager_unix_stream_path.c_str();
}

const char* ResMgrDaemon::myName() { return resdName; }

string ResMgrDaemon::clusterCommDirectory() { return settings.comm; }

void ResMgrDaemon::form_logfilename(string& name) { name = settings.resource_mgr_log; }

const string& ResMgrDaemon::get_debugflags() { return settings.resource_mgr_debug; }

long ResMgrDaemon::get_max_log_size() { return (long)settings.max_resource_mgr_log; }

long ResMgrDaemon::get_max_logbuffer_size() { return (long)settings.resource_mgr_log_buffer_size; }

int ResMgrDaemon::get_trunc_on_open() { return settings.trunc_resource_mgr_log_on_open; }

void ResMgrDaemon::init_printer(int reconfig) {
    // config() opens the log before it writes the banner; the framework's
    // call after config() then has nothing more to do.
    if (!reconfig && printer_ready) return;
    NetProcess::init_printer(reconfig);
    printer_ready = 1;
    // The machines made while the configuration was read, before the log
    // was open, have their lines in the log rather than on standard error.
    for (int n = unlogged_machine_constructions.exchange(0); n > 0; --n)
        dprintfx(D_ALWAYS, "ResMgrMachine constructor \n");
}

int ResMgrDaemon::init_resd() {
    Machine* m = getmyMachine();
    setResdMachine(m);
    ResMgrMachine* r = dynamic_cast<ResMgrMachine*>(m);
    if (r) {
        r->writeLock(__PRETTY_FUNCTION__);
        r->setFlags(QVM_HEARD_FROM);
        r->unlock(__PRETTY_FUNCTION__);
    }
    return 0;
}

void ResMgrDaemon::registerEventFactories() {
    int n = 0;
    const RmEventFactory* f = rmEventFactories(n);
    for (int i = 0; i < n; ++i) ContextFactory::add_context_allocator(f[i].type, f[i].create);
}

// ---------------------------------------------------------------- command table

int ResMgrDaemon::initialize(int argc, char** argv) {
    // Only what the master passes: -f, -c <dir>, -C <dir>; and -v.
    if (int bad = checkDaemonOptions(argc, argv)) return bad;
    int rc = QvNetProcess::initialize(argc, argv);
    if (rc != 0) return rc;
    // Who may send each command (CommandRoles.h). The startd reports, the
    // energy coefficients and the other collector-side commands need the
    // sender's machine record: they come only from configured machines.
    // 231 has always been registered twice with the same values; the table
    // keeps one entry, and the repeat is kept so the registration order stays.
    // The commands that speak for other machines (a region manager's take-over
    // of its region, its forwards and heartbeat records, a master's change of
    // central manager) come only from a privileged process of the sender's
    // machine (ROLE_PRIVILEGED_PROCESS).
    static const CommandRow kCommands[] = {
        {SendAllAdapters, &CommandDriver<SendAllAdaptersInboundTransaction>::run, ROLE_CONFIGURED_MACHINE,
         GIVE_UP_CONTROL},
        {RegMgrNotifyCmd, &CommandDriver<RegMgrNotifyCommand>::run,
         ROLE_REGION_MGR_CANDIDATE | ROLE_BODY_CHECKED | ROLE_PRIVILEGED_PROCESS, GIVE_UP_CONTROL, "RegMgrNotifyCmd"},
        {RegmgrInfoTransaction, &CommandDriver<RegMgrInfoInboundTransaction>::run,
         ROLE_REGION_MGR_CANDIDATE | ROLE_BODY_CHECKED, GIVE_UP_CONTROL},
        {StartdInfoTransaction, &CommandDriver<StartdInfoInboundTransaction>::run, ROLE_CONFIGURED_MACHINE,
         GIVE_UP_CONTROL},
        {StartdShutdownCmd, &CommandDriver<StartdShutdownCommand>::run, ROLE_CONFIGURED_MACHINE, TAKE_CONTROL},
        {QueryRegionsCmd, &CommandDriver<QueryRegions>::run, ROLE_ANY_USER, GIVE_UP_CONTROL},
        {QueryJobsCmd, &CommandDriver<QueryJobs>::run, ROLE_ANY_USER, GIVE_UP_CONTROL},
        {QueryMachinesCmd, &CommandDriver<QueryMachines>::run, ROLE_ANY_USER, GIVE_UP_CONTROL},
        // A non-administrator gets acknowledgement 2 from the handler.
        {RmRegisterCmd, &CommandDriver<RmRegistrationInboundTransaction>::run, ROLE_ADMINISTRATOR | ROLE_ANSWERED,
         GIVE_UP_CONTROL},
        {ForwardStartdInfoTransaction, &CommandDriver<ForwardStartdInfoInboundTransaction>::run,
         ROLE_ACTIVE_REGION_MGR | ROLE_PRIVILEGED_PROCESS, GIVE_UP_CONTROL},
        {GetActiveScheddsCmd, &CommandDriver<GetActiveScheddsInboundTransaction>::run, ROLE_ANY_USER, GIVE_UP_CONTROL},
        {QueryMachineGroupCmd, &CommandDriver<QueryMachineGroup>::run, ROLE_ANY_USER, GIVE_UP_CONTROL},
        {QueryClustersCmd, &CommandDriver<QueryClusters>::run, ROLE_ANY_USER, GIVE_UP_CONTROL},
        {QueryJobQueueSummaryCmd, &CommandDriver<QueryJobQueueSummary>::run, ROLE_ANY_USER, GIVE_UP_CONTROL},
        {QueryJobQueueSummaryCmd, &CommandDriver<QueryJobQueueSummary>::run, ROLE_ANY_USER, GIVE_UP_CONTROL},
        // The handler also requires the master of this machine or of a resource
        // manager candidate, naming a central manager candidate.
        {CMnotifyCmd, &CommandDriver<CMnotifyCommand>::run,
         ROLE_MASTER_CANDIDATE | ROLE_LOCAL_DAEMON | ROLE_BODY_CHECKED | ROLE_PRIVILEGED_PROCESS, GIVE_UP_CONTROL,
         "CMnotifyResd"},
        {StartdVerifyNeededCmd, &CommandDriver<StartdVerifyNeededInboundTransaction>::run, ROLE_CONFIGURED_MACHINE,
         GIVE_UP_CONTROL},
        {ScheddResetCmd, &CommandDriver<ScheddResetCommand>::run, ROLE_SCHEDD_MACHINE, GIVE_UP_CONTROL},
        {ScheddShutdownCmd, &CommandDriver<ScheddShutdownCommand>::run, ROLE_SCHEDD_MACHINE, GIVE_UP_CONTROL},
        {ScheddInfoTransaction, &CommandDriver<ScheddInfoInboundTransaction>::run, ROLE_SCHEDD_MACHINE,
         GIVE_UP_CONTROL},
        {SendHeartbeatStatusCmd, &CommandDriver<HeartbeatStatusInboundTransaction>::run,
         ROLE_ACTIVE_REGION_MGR | ROLE_PRIVILEGED_PROCESS, GIVE_UP_CONTROL},
        // A configured machine that runs no schedd is acknowledged and refused by the handler.
        {RmApiEventCmd, &CommandDriver<RmdEventInboundTransaction>::run,
         ROLE_SCHEDD_MACHINE | ROLE_ANSWERED_TO_MACHINES, GIVE_UP_CONTROL},
        {QueryRegisteredHostsCmd, &CommandDriver<QueryRegisteredHostsInboundTransaction>::run,
         ROLE_CONFIGURED_MACHINE | ROLE_ADMINISTRATOR, GIVE_UP_CONTROL},
        // The handler checks that the sender is the host of the registration the body names.
        {EventQueueDisabledCmd, &CommandDriver<EventQueueDisabledInboundTransaction>::run,
         ROLE_CONFIGURED_MACHINE | ROLE_BODY_CHECKED, GIVE_UP_CONTROL},
        {MoveSpoolJobsCmd, &CommandDriver<MoveSpoolJobsInboundTransaction>::run,
         ROLE_CONFIGURED_MACHINE | ROLE_ADMINISTRATOR, GIVE_UP_CONTROL},
        {QueryMachineVersionCmd, &CommandDriver<QueryMachineVersionCommand>::run, ROLE_SCHEDD_MACHINE, GIVE_UP_CONTROL},
        {JobEligibleCmd, &CommandDriver<JobEligibleInboundTransaction>::run,
         ROLE_SCHEDD_MACHINE | ROLE_ANSWERED_TO_MACHINES, GIVE_UP_CONTROL},
        {GetEnergyCoEfficientsCmd, &CommandDriver<GetEnergyCoEfficientsCommand>::run, ROLE_CONFIGURED_MACHINE,
         GIVE_UP_CONTROL},
        {QueryEnergyTagCmd, &CommandDriver<QueryEnergyTags>::run, ROLE_ANY_USER, GIVE_UP_CONTROL},
        // The body names the user whose tags go: the handler believes it for
        // the user the connection vouches for, or for an administrator.
        {DeleteEnergyTagCmd, &CommandDriver<RmDeleteETagCmdInboundTransaction>::run, ROLE_ANY_USER | ROLE_BODY_CHECKED,
         GIVE_UP_CONTROL},
        // A node's own machine, or the active region manager of its region
        // for it: the handler checks the host the body names.
        {SendPowerModeCmd, &CommandDriver<SendPowerModeCmdInboundTransaction>::run,
         ROLE_CONFIGURED_MACHINE | ROLE_BODY_CHECKED, GIVE_UP_CONTROL},
        // Its handler runs the power command; the requester kind in the body
        // must be the sender's (a schedd's or an administrator's).
        {ChangePowerModeCmd, &CommandDriver<ChangePowerModeCmdInboundTransaction>::run,
         ROLE_SCHEDD_MACHINE | ROLE_ADMINISTRATOR | ROLE_BODY_CHECKED | ROLE_PRIVILEGED_PROCESS, GIVE_UP_CONTROL},
        // The job query answers the schedd's form of it as well.
        {QueryJobScheddCmd, &CommandDriver<QueryJobs>::run, ROLE_ANY_USER, GIVE_UP_CONTROL},
    };
    registerCommands(kCommands);
    return 0;
}

// ---------------------------------------------------------------- start-up

int ResMgrDaemon::config() {
    static const char* const who = "virtual int ResMgrDaemon::config()";
    // Read under the configuration lock held for writing, without thread
    // control; both are given back before a refused start ends the daemon.
    std::optional<SemWriteHold> config_hold;
    if (theQvNetProcess) {
        Thread::loseControl();
        config_hold.emplace(&config_lock, kConfigLockName, __PRETTY_FUNCTION__, __LINE__);
    }
    auto endConfigHold = [&] {
        if (!config_hold) return;
        config_hold.reset();
        Thread::gainControl();
    };

    // The version check of the power command runs after the configuration
    // step, without the lock: the toolkit's daemon is looked for here.
    const bool pravikd = check_pravikd() != 0;

    init_params();
    if (start_failed && !cluster()) {
        // The first configuration was refused: the daemon does not run on
        // built-in values, listening on every address.
        startRefused("%s: The configuration was refused at start-up; the daemon ends.\n", myName());
        endConfigHold();
        shutdown(1);
    }
    init_spool();
    // The spool files are shared by every resource manager of the cluster and
    // must not depend on the directory the daemon was started in.
    if (settings.spool.empty() || settings.spool.c_str()[0] != '/') {
        startRefused("%s: The spool directory \"%s\" (SPOOL) is not an absolute path; the daemon does not start.\n",
                     myName(), settings.spool.c_str());
        endConfigHold();
        shutdown(1);
    }

    {
        WRITE_LOCK_HOLD(keys_hold, _job_key_set_manager._lock, "job_key_set_manager");
        _job_key_set_manager._spool_directory = settings.spool;
        _job_key_set_manager.loadJobKeySets();
    }
    {
        WRITE_LOCK_HOLD(file_hold, _scheduler_registrations.file_lock, "scheduler_registrations_file");
        _scheduler_registrations._spool_directory = settings.spool;
        _scheduler_registrations.loadSchedulerRegistrations();
    }

    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "***       QUOV_RESOURCE_MANAGER_DAEMON STARTING UP        ***\n");
    dprintfx(D_ALWAYS, "**************************************************************\n");
    dprintfx(D_ALWAYS, "\n");

    _local_cluster_id = -1;
    if (theConfig && theConfig->isDBConfigured()) {
        _local_cluster_id = start_failed ? -1 : QvConfig::getDBClusterID();
        Vector<datum>* coeffs = nullptr;
        if (_local_cluster_id == -1) {
            dprintfx(D_ALWAYS,
                     "Error: %s: Failed to get clusterID from table TQV_Cluster, all energy aware related DB "
                     "operations will fail.\n",
                     who);
        } else {
            coeffs = readCoeffsFromDB(_local_cluster_id);
        }
        if (coeffs) {
            dprintfx(D_FULLDEBUG, "%s: Energy aware management is enabled: %d coefficient records were read.\n", who,
                     coeffs->size());
            if (QvCluster* c = cluster()) c->set_energy_aware_enabled(1);
            takeEnergyCoeffs(*coeffs);
            set_machines_energy_aware(1);
            clear_coefficients(*coeffs);
            delete coeffs;
        } else {
            dprintfx(D_FULLDEBUG,
                     "Warning: %s: Failed to read coefficients from DB, energy aware management will be disabled.\n",
                     who);
        }
    } else {
        dprintfx(D_FULLDEBUG, "Warning: %s: DB is not configured, energy aware management will be disabled.\n", who);
    }

    endConfigHold();
    if (start_failed) shutdown(1);

    // Without thread control either: no power command runs under the
    // configuration lock.
    const int had_control = Thread::loseControl();
    const bool trundix = pravikd && check_trundix();
    if (had_control) Thread::gainControl();
    if (trundix) {
        // The first build of the policies, under the configuration lock as
        // every configuration step (a reconfiguration meanwhile found support
        // off and left the policies alone).
        if (theQvNetProcess) {
            Thread::loseControl();
            config_hold.emplace(&config_lock, kConfigLockName, __PRETTY_FUNCTION__, __LINE__);
        }
        _s3_support = true;
        loopMachineGroups();
        power_policies.printPolicyManagerList();
        endConfigHold();
    }

    if (_s3_support) {
        dprintfx(D_FULLDEBUG, "%s: Energy: S3 function is enabled on this cluster.\n", who);
        Thread::logStart(startPowerPass(&ResMgrDaemon::powerInitThread, "powerInitThread"), who);
    } else {
        dprintfx(D_FULLDEBUG, "%s: Energy: S3 function is disabled on this cluster.\n", who);
    }
    return 0;
}

int ResMgrDaemon::readConfiguration() {
    if (!theConfig) theConfig = new QvConfig();
    string master;
    MasterFileLoad::Outcome rc = MasterFileLoad::run(*theConfig, myName(), &master);
    if (rc == MasterFileLoad::MASTER_FILE_UNREADABLE) return -1;
    // The product's user: its local processes are this machine's daemons.
    {
        const string& user = theConfig->masterConfigData()->quov_userid;
        struct passwd pw;
        std::vector<char> buf;
        if (!user.empty() && getpwnam_qv(user.c_str(), &pw, buf) == 0)
            setProductUid((long)pw.pw_uid);
        else
            setProductUid(-1);
    }
    if (rc != MasterFileLoad::IN_FORCE) {
        MasterFileLoad::reportRefused(myName(), master);
        return -1;
    }
    return 0;
}

void ResMgrDaemon::topologyEnqueue(TopologyTable& table, int value, ResMgrMachine* m, const char* label) {
    BTreeManager<ResMgrMachine, ResMgrMachine>* set = nullptr;
    auto it = table.find(value);
    if (it != table.end()) {
        set = it->_value;
    } else {
        set = new BTreeManager<ResMgrMachine, ResMgrMachine>(&machine_prio_compare);
        table.insert(value, set);
    }
    int ok = set->enqueue(m, nullptr);
    dprintfx(D_TOPOLOGY, "RES %s: ResMgrDaemon::reconfig: %s has been enqueued to BTreeManager (%s).\n", label,
             m->getName().c_str(), ok ? "OK" : "FAILED");
}

void ResMgrDaemon::topologyPass(ResMgrMachine* m, const char* fatal) {
    int node = m->get_super_node();
    int segment = m->get_super_segment();
    int shuffle = m->get_shuffle_exchange_segment();
    int sector = m->get_sector();
    if (node == -1 && segment == -1 && shuffle == -1 && sector == -1) {
        topology_scheduling = 0;
        return;
    }
    topology_scheduling = 1;
    if (node == -1) {
        m->unlock(__PRETTY_FUNCTION__);
        qvexcept(fatal, __FILE__, __LINE__);
    }
    topologyEnqueue(globalSuperNodePath, node, m, "supernode");
    if (segment != -1) topologyEnqueue(globalSuperSegmentPath, segment, m, "segment");
    if (shuffle != -1) topologyEnqueue(globalShuffleSegmentPath, shuffle, m, "shuffle");
    if (sector != -1) topologyEnqueue(globalSectorPath, sector, m, "sector");
}

int ResMgrDaemon::init_params() {
    static const char* const who = "virtual int ResMgrDaemon::init_params()";
    QvNetProcess::init_params();
    const bool first = cluster() == nullptr;
    const int read_rc = readConfiguration();
    if (read_rc != 0 && first && !cluster()) {
        // Nothing to run on; config() ends the daemon.
        start_failed = 1;
        return -1;
    }
    if (read_rc == 0) {
        settings = QvConfig::settings();
        setDaemonPort(QUEUE_MASTER_STREAM, SockStream, settings.master_stream_port);
        setDaemonPort(QUEUE_MASTER_DGRAM, SockDgram, settings.master_dgram_port);
        setDaemonPort(QUEUE_REGMGR, SockStream, settings.region_mgr_port);
        setDaemonPort(QUEUE_COLLECTOR, SockStream, settings.collector_stream_port);
        // The power states (259) go to the central manager's negotiator.
        setDaemonPort(QUEUE_NEGOTIATOR, SockStream, settings.negotiator_stream_port);
        setDaemonPort(QUEUE_SCHEDD, SockStream, settings.schedd_stream_port);
        setDaemonPort(QUEUE_STARTD, SockStream, settings.startd_stream_port);
        setMachineAuthentication(settings.machine_authenticate);
    }
    // The log is opened as soon as its name is known, so that the start-up
    // lines are in it.
    if (!printer_ready) init_printer(0);
    init_resd();
    // The central manager: the one the process already follows, else the
    // first configured candidate.
    if (!getCmMachine() && settings.central_manager_list.size() > 0) cmChange(settings.central_manager_list[0]);

    {
        READ_LOCK_HOLD(registry_hold, Machine::MachineSync, "MachineSync");
        WRITE_LOCK_HOLD(topology_hold, globalTopologyPath_lock, "globalTopologyPath_lock");
        forEachMachineOfLocked<ResMgrMachine>([&](ResMgrMachine* m) {
            if (!m->isCurrent()) return;
            ObjectWriteHold<ResMgrMachine> machine_hold(*m, who);
            m->resdInit(m->getName());
            m->setClusterMember(1);
            topologyPass(m, "config: The super node index for the resmgr machine is -1");
        });
    }
    // The members are known by their addresses (MachineSync is not held:
    // the index is kept under it).
    Machine::indexMemberAddresses();

    if (_s3_support) {
        if (QvConfig::currentConfigCount() < 2)
            loopMachineGroups();
        else
            powerReconfig();
        power_policies.printPolicyManagerList();
    }

    int interval = settings.machine_update_interval;
    dprintfx(D_FULLDEBUG, "Machine Update Interval = %d\n", interval);
    monitor_thread.update_interval(interval > 0 ? interval * 1000 : 0);
    forward_startd_update_thread.update_interval(1000);

    if (settings.stale_energy_tag_cleanup < 1)
        _eng_timer.update_interval(0);
    else
        _eng_timer.update_interval(getenv("ENERGYTEST") ? 10000 : 3600000);

    if (theConfig && theConfig->isDBConfigured() &&
        !QvConfig::initDBConnectionPool(theConfig->masterConfigData()->odbc_stanza, 2, 5)) {
        dprintfx(D_ALWAYS, "%s: The database connection pool for %s cannot be opened.\n", who,
                 theConfig->masterConfigData()->odbc_stanza.c_str());
        start_failed = 1;
        if (started) shutdown(1);
    }

    if (cluster()) installRasModule(settings.ras_dir, settings.log, "RM.RAS");
    return 0;
}

// ---------------------------------------------------------------- listeners

void ResMgrDaemon::startResourceManagerConnectionThread() {
    resdCollectorStreamListenInfo.port = netprocessStreamPort();
    resdCollectorStreamListenInfo.setService(ResourceManagerService);
    startStreamConnectionThread(&resdCollectorStreamListenInfo);
}

void ResMgrDaemon::startResourceManagerUnixThread() {
    resdUnixStreamListenInfo.path = netprocessUnixPath();
    startUnixConnectionThread(&resdUnixStreamListenInfo);
}

void ResMgrDaemon::startThreads() {
    const int listeners = 2;
    listen_rendezvous.arm(listeners);
    startResourceManagerConnectionThread();
    startResourceManagerUnixThread();

    listen_rendezvous.wait();

    // A listener that could not be opened ends the daemon here, on the main
    // thread, before it announces itself.
    if (listen_rendezvous.failure()) {
        start_failed = 1;
        shutdown(1);
    }
    started = 1;

    Machine* me = getmyMachine();
    if (me) me->queueStreamMaster(new RESDnotifyTxOut());

    Thread::synchronize();
    dprintfx(D_FULLDEBUG, "Send QVR_RESOURCE_MGR_UP_EVENT to all registered processes.\n");
    queueEvent(new ResourceManagerUpRmEvent());
}

int ResMgrDaemon::acceptStreamConnection(InetListenInfo* li) {
    if (!li->socket || li->socket->fd() < 0) return -1;
    return stream_acceptors.run(li->socket->fd(), li->wake_pipe[0]);
}

void ResMgrDaemon::handleOpenReturn(int rc) {
    listen_rendezvous.report(rc);
}

void ResMgrDaemon::wakeUpListenSockets() {
    // The framework wakes every listener it started, the resource manager's
    // stream and Unix-domain listeners among them.
    NetProcess::wakeUpListenSockets();
}

void ResMgrDaemon::waitForListenSockets() {
    // The framework waits for every listener it started except the one of
    // the calling thread, so a shut-down on a listener thread does not wait
    // for itself.
    NetProcess::waitForListenSockets();
}

// ---------------------------------------------------------------- signals and shut-down

void ResMgrDaemon::set_sigs() { registerDaemonSignals(); }

void ResMgrDaemon::handleSighup() {
    dprintfx(D_ALWAYS, "Killed by SIGHUP\n");
    reconfig();
}

void ResMgrDaemon::shutdown() {
    // After a failed start the main thread ends the daemon; a listener
    // thread that reports the failure leaves it to that thread.
    if (listen_rendezvous.failure() && !pthread_equal(pthread_self(), main_thread) && !started) {
        for (;;) pause();
    }
    shutdown(start_failed ? 1 : 0);
}

void ResMgrDaemon::shutdown(int status) {
    if (shutdown_entered.fetch_add(1) != 0) {
        // Another thread is ending the process.
        for (;;) pause();
    }
    dprintfx(D_FULLDEBUG, "Send QVR_RESOURCE_MGR_DOWN_EVENT to all registered processes.\n");
    queueEvent(new ResourceManagerDownRmEvent());

    monitor_thread.stop();
    forward_startd_update_thread.stop();
    DaemonShutdown steps;
    // Readers waiting for room for a body give up.
    steps.afterFramework = [this] { bodyBound().stop(); };
    steps.traceWho = __PRETTY_FUNCTION__;
    steps.run(*this);
    exit(status);
}

void ResMgrDaemon::lockQueues(const char* who) {
    char name[129];
    snprintf(name, sizeof name, "Queues lock in %s", who ? who : "");
    WRITE_LOCK(Queues, name);
}

void ResMgrDaemon::unlockQueues(const char* who) {
    char name[129];
    snprintf(name, sizeof name, "Queues lock in %s", who ? who : "");
    RELEASE_LOCK(Queues, name);
}

// ---------------------------------------------------------------- reconfiguration

void ResMgrDaemon::reconfig() {
    static const char* const who = "void ResMgrDaemon::reconfig()";
    std::optional<SemWriteHold> config_hold;
    if (theQvNetProcess) config_hold.emplace(&config_lock, kConfigLockName, __PRETTY_FUNCTION__, __LINE__);
    lockQueues("ResMgrDaemon::reconfig");
    dprintfx(D_ALWAYS, "Re reading config file\n");
    init_params();

    _local_cluster_id = -1;
    int enabled = 0;
    Vector<datum>* coeffs = nullptr;
    if (theConfig && theConfig->isDBConfigured()) {
        _local_cluster_id = QvConfig::getDBClusterID();
        if (_local_cluster_id == -1)
            dprintfx(D_ALWAYS,
                     "Error: %s: Failed to get clusterID from table TQV_Cluster, all energy aware related DB "
                     "operations will fail.\n",
                     who);
        else
            coeffs = readCoeffsFromDB(_local_cluster_id);
        enabled = coeffs ? 1 : 0;
    }

    std::vector<RefHold<ResMgrMachine>> dropped;
    // Schedds that are fenced by the new configuration and still up.
    std::vector<RefHold<ResMgrMachine>> fenced;
    const int authenticate = settings.machine_authenticate;
    {
        READ_LOCK_HOLD(registry_hold, Machine::MachineSync, "MachineSync");
        WRITE_LOCK_HOLD(topology_hold, globalTopologyPath_lock, "globalTopologyPath_lock");
        forEachMachineOfLocked<ResMgrMachine>([&](ResMgrMachine* m) {
            ObjectWriteHold<ResMgrMachine> machine_hold(*m, who);
            handle_mach_energy_aware(m, enabled);
            if (authenticate && (m->getFlags() & QVM_HEARD_FROM) && !m->isCurrent()) {
                m->clearFlags(QVM_HEARD_FROM);
                dropped.emplace_back(m, who);
            }
            m->resetDaemonFlags();
            topologyPass(m, "reconfig: The super node index for the resmgr machine is -1");
            if (m->get_schedd_fenced() && (m->getFlags() & QVM_SCHEDD_UP)) fenced.emplace_back(m, who);
        });
    }

    for (RefHold<ResMgrMachine>& m : dropped) {
        {
            ObjectWriteHold<ResMgrMachine> machine_hold(*m, who);
            if (m->getFlags() & QVM_STARTD_UP) m->startd_down();
            if (m->getFlags() & QVM_CONNECTED) m->schedd_down();
        }
        m.reset();
    }
    for (RefHold<ResMgrMachine>& m : fenced) {
        {
            ObjectWriteHold<ResMgrMachine> machine_hold(*m, who);
            if (m->getFlags() & QVM_SCHEDD_UP) m->schedd_down();
        }
        m.reset();
    }

    QvCluster* c = cluster();
    if (c && enabled != c->get_energy_aware()) {
        c->set_energy_aware(enabled);
        if (enabled && coeffs) takeEnergyCoeffs(*coeffs);
        forwardEnergyAwareInfo();
    }
    if (coeffs) {
        clear_coefficients(*coeffs);
        delete coeffs;
    }

    unlockQueues("ResMgrDaemon::reconfig");
    // The wake of nodes taken out of suspend control runs its command
    // without the configuration lock.
    config_hold.reset();
    startReconfigWake();
}

// ---------------------------------------------------------------- liveness

void ResMgrDaemon::monitorTick(int interval) {
    check_orphan();
    monitor_machines(interval);
}

namespace {

typedef std::vector<RefHold<ResMgrMachine>> MachineHolds;

// One liveness pass: "stale" means older than the update interval, with
// `now` taken once at its start.
struct LivenessPass {
    int now;
    int interval;
    bool regions;  // the cluster has regions
    const char* who;
    bool stale(int stamp) const { return interval < now - stamp; }
};

bool keepsStartdUp(int power) {
    return power == PowerAutoS3 || power == PowerManualS3 || power == PowerStateW2S || power == PowerStateS2W;
}

// The survey, each current machine under its read hold: the connected
// daemons (and, without regions, the startds) and the active region
// managers that have been silent too long, each with a reference.
void surveyMachines(const LivenessPass& p, MachineHolds& stale_daemons, MachineHolds& stale_regmgrs) {
    forEachMachineOf<ResMgrMachine>([&](ResMgrMachine* m) {
        if (!m->isCurrent()) return;
        ObjectReadHold<ResMgrMachine> hold(*m, p.who);
        const unsigned flags = m->getFlags();
        const int stamp = m->get_time_stamp();
        dprintfx(D_FULLDEBUG, "DEBUG resd_machine %s current time - time_stamp %d, update %d \n", m->getName().c_str(),
                 p.now - stamp, p.interval);
        if (((flags & QVM_CONNECTED) || (!p.regions && (flags & QVM_STARTD_UP))) && p.stale(stamp))
            stale_daemons.emplace_back(m, p.who);
        if (p.regions && (flags & QVM_ACTIVE_REGION_MGR) && p.stale(m->get_regmgr_time_stamp()))
            stale_regmgrs.emplace_back(m, p.who);
    });
}

// Each silent schedd, and without regions each silent startd, goes down,
// judged again under the machine's write hold; a startd that is suspended
// or changing power state stays up. True when a startd went down.
bool markDaemonsDown(const LivenessPass& p, MachineHolds& stale_daemons) {
    const char* const who = p.who;
    bool startd_went_down = false;
    for (RefHold<ResMgrMachine>& h : stale_daemons) {
        ResMgrMachine* m = h.get();
        {
            ObjectWriteHold<ResMgrMachine> hold(*m, who);
            if ((m->getFlags() & QVM_CONNECTED) && p.stale(m->get_time_stamp())) {
                if (m->getFlags() & QVM_SCHEDD_UP) {
                    m->schedd_down();
                } else {
                    // A schedd that spoke but was never announced: it is no
                    // longer connected, so it is not judged again at every pass.
                    m->set_connected(0);
                    dprintfx(D_ALWAYS,
                             "%s: Schedd on machine %s has not reported for %d seconds; it is not connected.\n", who,
                             m->getName().c_str(), p.now - m->get_time_stamp());
                }
            }
            if (!p.regions && (m->getFlags() & QVM_STARTD_UP) && p.stale(m->get_time_stamp())) {
                int power = m->get_power_state();
                if (keepsStartdUp(power)) {
                    dprintfx(D_FULLDEBUG, "Energy: %s: leave %s status as STARTD_UP with power state %d.\n", who,
                             m->getName().c_str(), power);
                } else {
                    m->startd_down();
                    startd_went_down = true;
                }
            }
        }
        h.reset();
    }
    return startd_went_down;
}

// Each silent region manager is marked down; the one still serving its
// region takes the machines it reported down with it and leaves the region
// without one ("None"). The caller holds `region_config_lock` for writing.
// The number of regions taken out of service.
int markRegionManagersDown(const LivenessPass& p, QvCluster* c, MachineHolds& stale_regmgrs,
                           [[maybe_unused]] Semaphore& region_config_lock) {
    LOCK_HELD_EXCLUSIVE(region_config_lock);
    const char* const who = p.who;
    int taken_out = 0;
    for (RefHold<ResMgrMachine>& h : stale_regmgrs) {
        ResMgrMachine* m = h.get();
        dprintfx(D_FULLDEBUG, "%s: Setting region manager on %s to DOWN\n", who, m->getName().c_str());
        string region_name;
        {
            ObjectWriteHold<ResMgrMachine> hold(*m, who);
            m->clearFlags(QVM_ACTIVE_REGION_MGR);
            region_name = m->getMyRegion();
        }
        RefHold<QvRegion> r = RefHold<QvRegion>::adopt(c->getRegion(region_name), who);
        if (!r) {
            dprintfx(D_ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n", who, region_name.c_str());
        } else {
            string active;
            r->get_activeRegMgr(active);
            if (Machine::nameCompare(active, m->getName()) != 0) {
                dprintfx(D_ALWAYS,
                         "%s: Region Manager %s is being marked down, but it is no longer expected to serve as the "
                         "manager for region %s\n",
                         who, m->getName().c_str(), region_name.c_str());
            } else {
                ++taken_out;
                m->this_region_manager_down();
                r->set_activeRegMgr(string("None"));
            }
        }
        r.reset();
        h.reset();
    }
    return taken_out;
}

// Every current machine of a region without a region manager: its
// heartbeat adapters with an address of the cluster's family are marked
// region down, under its write hold. The machines, each with a reference.
MachineHolds regionsOutOfService(const LivenessPass& p, QvCluster* c) {
    const char* const who = p.who;
    MachineHolds listed;
    forEachMachineOf<ResMgrMachine>([&](ResMgrMachine* m) {
        if (!m->isCurrent()) return;
        string region_name;
        {
            ObjectReadHold<ResMgrMachine> hold(*m, who);
            region_name = m->getMyRegion();
        }
        string active;
        {
            RefHold<QvRegion> r = RefHold<QvRegion>::adopt(c->getRegion(region_name), who);
            if (!r) {
                dprintfx(D_ALWAYS, "%s: Cannot find region data for region '%s'. Ignored!\n", who,
                         region_name.c_str());
                return;
            }
            r->get_activeRegMgr(active);
        }
        if (active != "None") return;
        {
            ObjectWriteHold<ResMgrMachine> hold(*m, who);
            forEachHeartbeatAdapter(m, [&](QvAdapter* a) {
                if (a->interfaceAddress(c->get_daemon_socket_family()).empty()) return;
                if (a->heartbeatStatus() == HB_REGION_DOWN) return;
                a->setAdapterHeartbeatStatusValue(HB_REGION_DOWN);
                a->evaluateAdapterConnectionStatus();
            });
        }
        listed.emplace_back(m, who);
    });
    return listed;
}

}  // namespace

void ResMgrDaemon::monitor_machines(int UpdateInterval) {
    static const char* const who = "void ResMgrDaemon::monitor_machines(int)";
    LivenessPass pass{(int)time(nullptr), UpdateInterval, false, who};
    dprintfx(D_FULLDEBUG, "Entering Monitor Machines interval - %d secs \n", UpdateInterval);
    // The pass reads the configuration objects: a reconfiguration waits for it.
    ConfigReadHold hold;
    QvCluster* c = cluster();
    if (!c) {
        dprintfx(D_ALWAYS, "Fatal Error: %s(%d): the cluster region_list MUST NOT be NULL.\n", who, __LINE__);
        dprintfx(D_FULLDEBUG, "Leaving Monitor Machines\n");
        return;
    }
    pass.regions = c->regionCount() > 0;

    MachineHolds stale_daemons;
    MachineHolds stale_regmgrs;
    surveyMachines(pass, stale_daemons, stale_regmgrs);
    if (stale_daemons.empty() && stale_regmgrs.empty()) return;

    lockQueues("monitor_machines");
    const bool startd_went_down = markDaemonsDown(pass, stale_daemons);
    int taken_out;
    {
        WRITE_LOCK_HOLD(region_hold, region_config_lock, "region_config_lock");
        taken_out = markRegionManagersDown(pass, c, stale_regmgrs, region_config_lock);
    }
    unlockQueues("monitor_machines");

    requestStartdForward(true);

    if (taken_out > 0) {
        for (RefHold<ResMgrMachine>& m : regionsOutOfService(pass, c)) {
            dprintfx(D_FULLDEBUG,
                     "Send QVR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
                     m->getName().c_str());
            MachineUpdateAdapterRmEvent* e = new MachineUpdateAdapterRmEvent();
            e->machine(m.get());
            queueEvent(e);
            m.reset();
        }
        requestStartdForward(false);
    } else if (startd_went_down) {
        requestStartdForward(false);
    }
}

unsigned ResMgrDaemon::regionReportBound(const string& region) {
    static const char* const who = "unsigned ResMgrDaemon::regionReportBound(const string&)";
    unsigned long long machines = 0;
    forEachMachineOf<ResMgrMachine>([&](ResMgrMachine* m) {
        if (!m->isCurrent()) return;
        m->readLock(who);
        if (m->getMyRegion() == region) ++machines;
        m->unlock(who);
    });
    unsigned long long bound = (machines + 1) * (unsigned long long)kMachineReportBound;
    return bound > 0x7ffffff0ULL ? 0x7ffffff0u : (unsigned)bound;
}

void ResMgrDaemon::startdUpdateForward() {
    _need_update = 1;
    dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", 1);
    // The timer's next run only re-arms the flag: reports that arrive within
    // one tick of each other are forwarded together.
    if (_can_update) {
        _can_update = 0;
        dprintfx(D_FULLDEBUG, "can_update flag is set to %d.\n", 0);
    }
    forward_startd_update_thread.wakeup();
}

void ResMgrDaemon::requestStartdForward(bool wake) {
    _need_update = 1;
    dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", 1);
    if (wake) forward_startd_update_thread.wakeup();
}

PeerBodyBound& ResMgrDaemon::bodyBound() {
    static PeerBodyBound* b = new PeerBodyBound(kPeerBodyBound);
    return *b;
}

void ResMgrDaemon::acquireIntakeSlot() { intake_bound.acquire(); }

void ResMgrDaemon::releaseIntakeSlot() { intake_bound.release(); }

int ResMgrDaemon::intakeInFlight() { return intake_bound.inFlight(); }

void ResMgrDaemon::countStartdReport(bool taken) {
    long n = taken ? reports_applied.fetch_add(1) + 1 : reports_applied.load();
    long r = taken ? reports_refused.load() : reports_refused.fetch_add(1) + 1;
    if (taken && n % 1000 == 0 && dprintf_flag_is_set(D_INTAKE_STATS))
        dprintfx(D_INTAKE_STATS, "Startd reports applied: %ld, refused: %ld; connections pooled %ld, own threads %ld\n",
                 n, r, stream_acceptors.served(), stream_acceptors.fallbacks());
}

int ResMgrDaemon::cmWantsStartdUpdates() {
    Machine* cm = getCmMachine();
    return cm && cm->getLastKnownVersion() > 219;
}

void ResMgrDaemon::add_startd_node(ResMgrMachine* m) {
    WRITE_LOCK_HOLD(hold, forward_version_startd_list_lock, "void ResMgrDaemon::add_startd_node(ResMgrMachine*)");
    forward_version_startd_list.insert(m);
}


void ResMgrDaemon::logForwarding(int which, const char* what) {
    unsigned bit = 1u << which;
    if (logged_once.fetch_or(bit) & bit) return;
    dprintfx(D_ALWAYS, "%s: Forwarding of %s is not part of this resource manager; nothing is sent.\n", myName(),
             what);
}

void ResMgrDaemon::queueEvent(RmEvent* event) {
    if (!event) return;
    // Every startd report queues an event: with no scheduler registered it
    // is released without taking the registrations' lock for writing, on
    // which the connection threads applying reports would otherwise queue.
    if (_scheduler_registrations.releaseIfNoneRegistered(event)) return;
    WRITE_LOCK_HOLD(hold, _scheduler_registrations.lock, "scheduler_registrations");
    _scheduler_registrations.queueEvent(event);
}

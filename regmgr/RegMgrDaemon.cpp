/*
 * Runs the region manager process: it loads the configuration, opens the stream, Unix-domain and
 * heartbeat listeners, and passes on to the resource manager what is known of the region's
 * startds. Interval timers do the periodic work and reach the daemon through theRegMgr. Work for
 * the resource manager is first noted in flags or in a table of hosts; the one-second forward
 * timer turns these into queued transactions, so bursts are merged. Start and reconfiguration both
 * go through init_params(), which must come before startThreads() because the ports, intervals and
 * heartbeat values are settled there.
 */
#include "RegMgrDaemon.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "AllCommands.h"
#include "ConfigFile.h"
#include "ConfigReadHold.h"
#include "DaemonKit.h"
#include "Dprintf.h"
#include "LockHold.h"
#include "MasterFileLoad.h"
#include "Printer.h"
#include "QvCluster.h"
#include "QvCoEfficients.h"
#include "QvConfig.h"
#include "QvMachineGroup.h"
#include "QvPaths.h"
#include "QvRegion.h"
#include "RegMgrAdapter.h"
#include "RegMgrCommands.h"
#include "RefHold.h"
#include "RegMgrMachine.h"
#include "RegistryWalk.h"
#include "ResourceManagerLink.h"
#include "StartdRelay.h"
#include "StartdVerify.h"
#include "Thread.h"

const char* const regmgrName = "Quov_region_mgr";
const char* const RegionalManagerService = "Quov_region_mgr";
const char* const RegionalManagerUnixStreamFileName = "Quov_region_mgr_stream";

// Set by the constructor and cleared by the destructor. The interval actions test it for null, so
// a tick without a daemon does nothing.
RegMgrDaemon* RegMgrDaemon::theRegMgr = nullptr;
QvConfig* RegMgrDaemon::theConfig = nullptr;

namespace {

const char* const kConfigLockName = "Configuration";

}  // namespace

// ---------------------------------------------------------------- timers

void MonitorMachines::IntervalAction() {
    // Timer intervals are in milliseconds and monitor_machines() takes seconds: 300000 becomes
    // 300. The same value is both the tick period and the greatest allowed age, so a startd that
    // falls silent is marked down between one and about two intervals after its last time stamp.
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    if (!d) return;
    d->check_orphan();
    d->monitor_machines(getInterval() / 1000);
}

// A startd report clears _can_update, so the region goes out on the first
// tick after a tick that saw no new report: a burst is forwarded once. Under
// a steady stream of reports (more than one a second) no tick is quiet, so a
// waiting update goes out after kMaxForwardWait ticks at the latest.
void ForwardStartdUpdateTimer::IntervalAction() {
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    if (!d) return;
    d->check_orphan();
    // The tests short-circuit, so ticks_waiting rises only on a tick where an update is waiting
    // and _can_update is still 0. A quiet region therefore never uses up the wait limit.
    if (d->_need_update && (d->_can_update || ++d->ticks_waiting >= RegMgrDaemon::kMaxForwardWait)) {
        // Cleared before the transaction is queued: a request that arrives during the forwarding
        // raises the flag again and is served by a later tick instead of being lost.
        d->_need_update = 0;
        d->ticks_waiting = 0;
        dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", 0);
        d->forwardStartdUpdateInfo();
    } else {
        if (!d->_need_update) d->ticks_waiting = 0;
        d->setCanUpdate(1);
    }
    // Looked at on each tick, whether or not an update went out above; verification requests have
    // their own time threshold.
    d->forwardStartdVerifyRequests();
}

void RegionUpdateTimer::IntervalAction() {
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    if (!d) return;
    d->check_orphan();
    d->updateRegionInfo();
}

// ---------------------------------------------------------------- life

RegMgrDaemon::RegMgrDaemon()
    : QvNetProcess(1),
      _need_update(0),
      _can_update(0),
      energy_lock(1, 0, SEM_DEFAULT),
      _regionMachineNames(0, 5),
      _regionMachineNamesLock(1, 0, SEM_DEFAULT),
      prepareEnergyData(false),
      hasData(-1),
      engCoeff(nullptr),
      startd_hosts_to_verify(nullptr),
      startd_verify_lock(1, 0, SEM_DEFAULT),
      last_startd_verification_time(-1),
      adapter_heartbeat_interval(30),
      adapter_heartbeat_retries(2),
      adapter_heartbeat_port(0),
      forwards_queued(0),
      start_failed(0),
      shutdown_entered(0),
      started(0),
      printer_ready(0),
      main_thread(pthread_self()) {
    // Set before any timer is started, since the timer actions and the command handlers find the
    // daemon through this pointer.
    theRegMgr = this;
    // The signals the framework takes on its signal thread are blocked before
    // the RAS timer below starts the timer thread, which inherits the mask.
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2, SIGCONT, SIGPIPE, SIGCHLD})
        sigaddset(&handled, sig);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    // Must precede the first configuration read: machines created from then on are RegMgrMachine
    // objects, the type that regionPeer() and monitor_machines() look for. A machine of another
    // type would be refused as a sender and skipped by the liveness check.
    Machine::registerAlloc(&RegMgrDaemon::allocRegMgrMachine);
    _ras_timer.update_interval(10000);
}

RegMgrDaemon::~RegMgrDaemon() {
    // The timers go before the references are dropped, because their actions use the daemon; the
    // forward timer works on the very table released below.
    update_timer.destroy();
    forward_startd_update_thread.destroy();
    monitor_thread.destroy();
    _ras_timer.destroy();
    if (startd_hosts_to_verify) startd_hosts_to_verify->rel_ref(__PRETTY_FUNCTION__);
    if (engCoeff) engCoeff->rel_ref(__PRETTY_FUNCTION__);
    // Cleared only if it still points here, so that destroying one daemon object does not cut off
    // another that has since registered itself.
    if (theRegMgr == this) theRegMgr = nullptr;
}

Machine* RegMgrDaemon::allocRegMgrMachine() { return new RegMgrMachine(); }

QvCluster* RegMgrDaemon::cluster() { return QvConfig::this_cluster; }

int RegMgrDaemon::netprocessStreamPort() {
    // Until a cluster is configured, settings holds nothing read from a file, so the port comes
    // from the configuration defaults.
    return cluster() ? settings.region_mgr_port : config_defaults().region_mgr_port;
}

const char* RegMgrDaemon::netprocessUnixPath() {
    // The path is built on the first call and kept. The returned pointer refers to the member's
    // own text, so that text must not be changed while a caller uses the pointer; the mutex covers
    // the building, not the later use.
    std::lock_guard<std::mutex> g(listen_mtx);
    if (regional_mgr_unix_stream_path.empty()) {
        string path = commDirectory();
        path += "/";
        path += RegionalManagerUnixStreamFileName;
        regional_mgr_unix_stream_path = path;
    }
    return regional_mgr_unix_stream_path.c_str();
}

void RegMgrDaemon::init_printer(int reconfig) {
    // A call with reconfig 0 takes effect once; further ones return here. A nonzero reconfig
    // always goes through to the framework.
    if (!reconfig && printer_ready) return;
    NetProcess::init_printer(reconfig);
    printer_ready = 1;
}

string RegMgrDaemon::localRegionName() {
    // Returns a copy made under the machine's lock, or an empty string when the local machine is
    // not a QvMachine. Callers must take empty as "no region": regionPeer() refuses every sender
    // in that case. It also releases the sender's lock before it calls here, so the two machine
    // locks are not nested.
    QvMachine* me = dynamic_cast<QvMachine*>(getmyMachine());
    if (!me) return string();
    me->machineLock().pr();
    string r = me->getMyRegion();
    me->machineLock().v();
    return r;
}

bool RegMgrDaemon::isResourceManagerCandidate(const string& name) {
    for (int i = 0; i < settings.resource_mgr_list.size(); ++i)
        if (Machine::nameCompare(settings.resource_mgr_list[i], name) == 0) return true;
    return false;
}

bool RegMgrDaemon::isCurrentResourceManager(Machine* peer) {
    // Compares object identity, not names. A null peer, or no resource manager being followed,
    // gives false.
    Machine* rm = getResdMachine();
    return peer && rm && peer == rm;
}

// ---------------------------------------------------------------- start

int RegMgrDaemon::initialize(int argc, char** argv) {
    // Only what the master passes: -f, -c <dir>, -C <dir>; and -v.
    if (int bad = checkDaemonOptions(argc, argv)) return bad;
    int rc = QvNetProcess::initialize(argc, argv);
    if (rc != 0) return rc;
    // Commands are registered only once the framework is initialized; a bad option or a failed
    // initialization returns its own code first.
    registerRegMgrCommands(*this);
    return 0;
}

// ---------------------------------------------------------------- configuration

int RegMgrDaemon::readConfiguration() {
    // The configuration object is created once and reused by each reread. The result is 0 only
    // when the file just loaded is in force; init_params() copies the settings only then, so after
    // a failed reread the daemon goes on with the values it had.
    if (!theConfig) theConfig = new QvConfig();
    string master;
    MasterFileLoad::Outcome rc = MasterFileLoad::run(*theConfig, myName(), &master);
    if (rc == MasterFileLoad::MASTER_FILE_UNREADABLE) return -1;
    if (rc != MasterFileLoad::IN_FORCE) {
        MasterFileLoad::reportRefused(myName(), master);
        return -1;
    }
    return 0;
}

int RegMgrDaemon::config() {
    {
        std::optional<SemWriteHold> config_hold;
        if (theQvNetProcess) {
            // Control is given up before waiting for config_lock and taken back only after the
            // lock is released. The thread thus never waits for one while holding the other, which
            // could leave two threads waiting for each other.
            Thread::loseControl();
            config_hold.emplace(&config_lock, kConfigLockName, __PRETTY_FUNCTION__, __LINE__);
        }
        init_params();
        dprintfx(D_ALWAYS, "**************************************************************\n");
        dprintfx(D_ALWAYS, "***       QUOV_REGION_MANAGER_DAEMON STARTING UP        ***\n");
        dprintfx(D_ALWAYS, "**************************************************************\n");
        dprintfx(D_ALWAYS, "\n");
        if (config_hold) {
            // Released by hand, because the hold's destructor would run only at the end of the
            // block, after control had been regained.
            config_hold->release();
            Thread::gainControl();
        }
    }
    // Acted on here, outside the lock, rather than in init_params(): shutdown(1) does not return,
    // so calling it earlier would end the process with config_lock still held.
    if (start_failed) shutdown(1);
    return 0;
}

void RegMgrDaemon::registerNumericMachines() {
    // Runs after each configuration pass, a failed one included. Members are marked before the
    // address index is built.
    forEachMachineOf<QvMachine>([](QvMachine* q) {
        if (q->isCurrent()) q->setClusterMember(1);
    });
    // The members are known by their addresses.
    Machine::indexMemberAddresses();
}

int RegMgrDaemon::init_params() {
    // Shared by the start and by reconfig(). Everything after the configuration read runs whether
    // or not the read succeeded, so the timers and the heartbeat picture always get values from
    // the settings in force.
    QvNetProcess::init_params();
    if (readConfiguration() == 0) {
        settings = QvConfig::settings();
        setDaemonPort(QUEUE_MASTER_STREAM, SockStream, settings.master_stream_port);
        setDaemonPort(QUEUE_MASTER_DGRAM, SockDgram, settings.master_dgram_port);
        setDaemonPort(QUEUE_RESD, SockStream, settings.resource_mgr_port);
        setDaemonPort(QUEUE_STARTD, SockStream, settings.startd_stream_port);
        setDaemonPort(QUEUE_COLLECTOR, SockStream, settings.collector_stream_port);
        setMachineAuthentication(settings.machine_authenticate);
        // Heartbeat status reports go to the first central manager.
        if (settings.central_manager_list.size() > 0 && !settings.central_manager_list[0].empty()) {
            RefHold<Machine> cm =
                RefHold<Machine>::adopt(Machine::find_or_add(settings.central_manager_list[0], 1), __PRETTY_FUNCTION__);
            if (cm) {
                // Looked up only while the machine has no address, so a reread does not repeat the
                // name lookup.
                if (cm->getAddresses().size() == 0) cm->resolveAddresses();
                setCmMachine(cm.get());
            }
        }
    } else if (!cluster()) {
        // Reached only when no cluster has been configured, which is a failed first start. A
        // failed reread still has its cluster and leaves start_failed alone.
        start_failed = 1;
    }
    if (!printer_ready) init_printer(0);
    registerNumericMachines();
    // A host known by its address (a simulated host on loopback) connects
    // from that address, so that its peers know it.
    string me = myHostName();
    if (isNumericAddress(me)) source_address = me;

    // The resource manager: the one the process already follows, else the
    // first configured candidate.
    if (!getResdMachine() && settings.resource_mgr_list.size() > 0) resdChange(settings.resource_mgr_list[0]);

    int m = settings.machine_update_interval;
    dprintfx(D_FULLDEBUG, "Machine Update Interval = %d\n", m < 1 ? 300 : m);
    // Values below 1 fall back to 300 seconds: 0 gives 300000 milliseconds, 120 gives 120000.
    // monitor_machines() gets the same figure back in seconds as its age limit.
    monitor_thread.update_interval(m < 1 ? 300000 : m * 1000);
    int u = settings.region_mgr_update_interval;
    dprintfx(D_FULLDEBUG, "Region Manager Update Interval = %d\n", u < 1 ? 60 : u);
    update_timer.update_interval(u < 1 ? 60000 : u * 1000);
    // One tick a second, which makes kMaxForwardWait a number of seconds as well.
    forward_startd_update_thread.update_interval(1000);

    // The adapter heartbeat settings get the floors the resource manager
    // applies to the region's values.
    adapter_heartbeat_interval = settings.adapter_heartbeat_interval < 1 ? 30 : settings.adapter_heartbeat_interval;
    adapter_heartbeat_retries = settings.adapter_heartbeat_retries < 1 ? 2 : settings.adapter_heartbeat_retries;
    adapter_heartbeat_port = settings.adapter_heartbeat_port;
    QvCluster* c = cluster();
    string region = localRegionName();
    RefHold<QvRegion> r = RefHold<QvRegion>::adopt(c ? c->getRegion(region) : nullptr, __PRETTY_FUNCTION__);
    if (r) {
        int i = r->get_adapterHeartbeatInterval();
        int n = r->get_adapterHeartbeatRetries();
        int p = r->get_adapterHeartbeatPort();
        // The region's values replace the general ones even when they are unset, except for the
        // port. With general values of 45 seconds and 3 retries, a region giving 0, 5 and port 0
        // ends with 30 seconds, 5 retries and the general port.
        adapter_heartbeat_interval = i < 1 ? 30 : i;
        adapter_heartbeat_retries = n < 1 ? 2 : n;
        if (p > 0) adapter_heartbeat_port = p;
        r.reset();
    } else {
        // Not an error for the start: the daemon goes on with the general heartbeat settings.
        dprintfx(D_ALWAYS, "%s: The local machine %s is in no configured region ('%s').\n", myName(),
                 myHostName().c_str(), region.c_str());
    }

    // The heartbeat picture and its status timer follow the values in force.
    RegMgrHeartbeat::instance().configure(AfInet, adapter_heartbeat_interval, adapter_heartbeat_retries,
                                          adapter_heartbeat_port);
    // Set after configure(), so that ticks at the new interval already find the new retries.
    // Seconds become milliseconds: 30 gives 30000.
    RegMgrHeartbeat::instance().statusMgtTimer.update_interval(adapter_heartbeat_interval * 1000);

    if (c) installRasModule(settings.ras_dir, settings.log, "RegionMgr.RAS");
    return 0;
}

void RegMgrDaemon::resdChange(const string& name) {
    RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_or_add(name, 1), __PRETTY_FUNCTION__);
    if (!m) return;
    // A machine that already has addresses keeps them. A numeric name is its own address and needs
    // no lookup. The machine is made the resource manager only after this, and if none could be
    // found or added the link stays as it was.
    if (m->getAddresses().size() == 0) {
        if (isNumericAddress(name))
            m->addAddress(name);
        else
            m->resolveAddresses();
    }
    setResdMachine(m.get());
}

void RegMgrDaemon::printConfig() {
    const unsigned long long f = 0x120000ULL;
    dprintfx(f, "Dump the regional manager configuration:\n");
    dprintfx(f, "\tlog file name: %s\n", settings.region_mgr_log.c_str());
    dprintfx(f, "\tdebug flags: %s\n", settings.region_mgr_debug.c_str());
    dprintfx(f, "\tmax log size: %d\n", (int)settings.max_region_mgr_log);
    dprintfx(f, "\tmax log buffer size: %d\n", (int)settings.region_mgr_log_buffer_size);
    dprintfx(f, "\ttruncate the log file on open: %s\n", settings.trunc_region_mgr_log_on_open ? "yes" : "no");
    // The heartbeat lines print the daemon's own members, that is, the values after the defaults
    // and the region's overrides, not what the settings hold.
    dprintfx(f, "\tadapter_heartbeat_interval: %d\n", adapter_heartbeat_interval);
    dprintfx(f, "\tadapter_heartbeat_port: %d\n", adapter_heartbeat_port);
    dprintfx(f, "\tadapter_heartbeat_retries: %d\n", adapter_heartbeat_retries);
}

// ---------------------------------------------------------------- listeners

void RegMgrDaemon::startRegionalManagerConnectionThread() {
    regionalManagerStreamListenInfo.port = netprocessStreamPort();
    regionalManagerStreamListenInfo.setService(RegionalManagerService);
    startStreamConnectionThread(&regionalManagerStreamListenInfo);
}

void RegMgrDaemon::startThreads() {
    // The stream, Unix-domain and heartbeat listeners: the start goes on
    // only when all three have opened. The heartbeat threads start with
    // their listener; a failed open of any ends the start with status 1.
    const int listeners = 3;
    // Armed before the first listener starts, because a listener may report its result before the
    // next one is even created.
    listen_rendezvous.arm(listeners);
    startRegionalManagerConnectionThread();
    regionalManagerUnixListenInfo.path = netprocessUnixPath();
    startUnixConnectionThread(&regionalManagerUnixListenInfo);
    RegMgrHeartbeat::instance().startThreads([this](int rc) { handleOpenReturn(rc); });

    listen_rendezvous.wait();
    if (listen_rendezvous.failure()) {
        // Recorded as well as passed on, so that a shutdown() without a status, called from
        // another thread, also ends with 1.
        start_failed = 1;
        shutdown(1);
    }
    // From here on shutdown() no longer treats a call from another thread as part of a failed
    // start. The announcements follow the opened listeners, so whoever answers them finds the
    // daemon listening.
    started = 1;
    queueAnnouncements();
    printConfig();
}

void RegMgrDaemon::queueAnnouncements() {
    // Used at the start and after each reconfiguration. Without a local machine only the message
    // to the master is left out; both messages to the resource manager are still queued.
    Machine* me = getmyMachine();
    if (me) me->queueStreamMaster(new RegMgrNotifyOutboundTransAction());
    queueResourceManager(new RegMgrnotifyRESDOutboundTransaction());
    queueResourceManager(new RegMgrInfoOutboundTransAction());
}

void RegMgrDaemon::handleOpenReturn(int rc) {
    // Called on the thread of the listener concerned. It only records the result; startThreads(),
    // waiting on the rendezvous, decides what a failure means.
    listen_rendezvous.report(rc);
}

void RegMgrDaemon::wakeUpListenSockets() { NetProcess::wakeUpListenSockets(); }

void RegMgrDaemon::waitForListenSockets() { NetProcess::waitForListenSockets(); }

// ---------------------------------------------------------------- signals

void RegMgrDaemon::set_sigs() { registerDaemonSignals(); }

void RegMgrDaemon::handleSighup() {
    dprintfx(D_ALWAYS, "Signalled by SIGHUP\n");
    reconfig();
    printConfig();
}

void RegMgrDaemon::handleSigusr2() {
    dprintfx(D_ALWAYS, "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n");
    printConfig();
    RegMgrHeartbeat& hb = RegMgrHeartbeat::instance();
    hb.dumpAdapterStatusPath();
    hb.dumpSubnets();
    hb.dumpRegionMachineNames();
    QvNetProcess::handleSigusr2();
    dprintfx(D_ALWAYS, "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n");
}

void RegMgrDaemon::reconfig() {
    std::optional<SemWriteHold> config_hold;
    // The write hold lasts until the method returns, so the announcements and dumps below belong
    // to the same configuration. handleSighup() prints the settings after it is released.
    if (theQvNetProcess) config_hold.emplace(&config_lock, kConfigLockName, __PRETTY_FUNCTION__, __LINE__);
    init_params();
    queueAnnouncements();
    RegMgrHeartbeat& hb = RegMgrHeartbeat::instance();
    hb.dumpAdapterStatusPath();
    hb.dumpSubnets();
    hb.dumpRegionMachineNames();
}

void RegMgrDaemon::shutdown() {
    // After a failed start the main thread ends the daemon; a listener
    // thread that reports the failure leaves it to that thread.
    if (listen_rendezvous.failure() && !pthread_equal(pthread_self(), main_thread) && !started) {
        // pause() returns after each handled signal, so the loop is needed to keep the thread
        // parked until exit() ends the process.
        for (;;) pause();
    }
    shutdown(start_failed ? 1 : 0);
}

void RegMgrDaemon::shutdown(int status) {
    // fetch_add returns the earlier count: 0 for the first caller, which does the work, and 1 or
    // more for later ones, which wait here for the process to end. Neither returns to its caller.
    if (shutdown_entered.fetch_add(1) != 0) {
        for (;;) pause();
    }
    // The timers stop before the network is taken down, so that no new tick queues transactions or
    // marks machines down meanwhile.
    update_timer.stop();
    RegMgrHeartbeat::instance().statusMgtTimer.stop();
    monitor_thread.stop();
    forward_startd_update_thread.stop();
    DaemonShutdown steps;
    // The heartbeat listener, update and send threads end before the process.
    steps.afterListeners = [] { RegMgrHeartbeat::instance().stopThreads(); };
    steps.run(*this);
    exit(status);
}

// ---------------------------------------------------------------- liveness

void RegMgrDaemon::monitor_machines(int seconds) {
    static const char* const who = "void RegMgrDaemon::monitor_machines(int)";
    dprintfx(D_FULLDEBUG, "Entering Monitor Machines interval - %d secs \n", seconds);
    const int now = (int)time(nullptr);
    ConfigReadHold hold;
    int marked = 0;
    forEachMachineOf<RegMgrMachine>([&](RegMgrMachine* m) {
        if (!m->isCurrent()) return;
        ObjectWriteHold<RegMgrMachine> machine_hold(*m, who);
        // Only startds flagged as up are checked, so one already down is not logged and counted
        // again on each tick.
        if (m->getFlags() & QVM_STARTD_UP) {
            int age = now - m->get_time_stamp();
            dprintfx(D_FULLDEBUG, "DEBUG reg_machine %s current time - time_stamp %d, update %d \n",
                     m->getName().c_str(), age, seconds);
            // The limit itself is still accepted: with 300 seconds, an age of 300 stays up and 301
            // is marked down.
            if (age > seconds) {
                dprintfx(D_ALWAYS, "reg_machine %s down\n", m->getName().c_str());
                m->startd_down();
                ++marked;
            }
        }
    });
    // Asked for once after the walk, however many machines went down, and when no machine's lock
    // is held any more.
    if (marked > 0) requestForward(true);
}

// ---------------------------------------------------------------- forwarding

void RegMgrDaemon::setCanUpdate(Boolean v) {
    _can_update = v;
    dprintfx(D_FULLDEBUG, "can_update flag is set to %d.\n", v);
}

void RegMgrDaemon::requestForward(bool wake) {
    // Raised before the wakeup, so the woken tick sees it. Requests made before that tick merge
    // into one forward.
    _need_update = 1;
    dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", 1);
    if (wake) forward_startd_update_thread.wakeup();
}

void RegMgrDaemon::forwardStartdUpdateInfo() {
    static const char* const who = "void RegMgrDaemon::forwardStartdUpdateInfo()";
    dprintfx(D_FULLDEBUG, "Enter %s\n", who);
    dprintfx(D_FULLDEBUG | 0x100000ULL, "%s: Forwarding startd update info to resource manager daemon.\n", who);
    // Counts transactions queued, not delivered.
    forwards_queued.fetch_add(1);
    queueResourceManager(new ForwardStartdInfoOutboundTransaction());
    dprintfx(D_FULLDEBUG, "Leave %s\n", who);
}

void RegMgrDaemon::refreshStartdInfo() {
    // Lock order: the group list first, then one group's member lock at a time inside it.
    WRITE_LOCK_HOLD(hold, QvMachineGroup::QvMachineGroupSync, "QvMachineGroupSync");
    forEachMachineGroupLocked([](QvMachineGroup* g) {
        WRITE_LOCK_HOLD(member_hold, g->memberMachinesLock, g->get_name());
        g->setAllMachineChangeBits();
    });
    QvMachine* me = dynamic_cast<QvMachine*>(getmyMachine());
    // Must follow the loop, which sets the change bits of all group members; done earlier, this
    // bit would be set again if the local machine is in a group.
    if (me) me->resetChangeBit(QV_VarRegmgrTimeStamp);
}

// ---------------------------------------------------------------- verification

void RegMgrDaemon::addStartdToVerify(string& host) {
    static const char* const who = "virtual void RegMgrDaemon::addStartdToVerify(string&)";
    dprintfx(0x100000ULL, "%s: Adding startd host, %s, to list requesting verification.\n", who, host.c_str());
    // Checked before the table's lock is taken, since regionPeer() takes machine locks. A host
    // with no machine object is logged and dropped there too.
    if (!regionPeer(Machine::get_machine(host), "Startd verification request")) return;
    WRITE_LOCK_HOLD(verify_hold, startd_verify_lock, "startd_verify_lock");
    // The table is absent at first and again after each forwarding, which takes the whole table
    // away. The reference taken here is the daemon's; it is released by the destructor or handed
    // over when forwarding.
    if (!startd_hosts_to_verify) {
        startd_hosts_to_verify = new HostTable(47, 0.75f);
        startd_hosts_to_verify->get_ref(who);
    }
    startd_hosts_to_verify->insert(host, host);
}

void RegMgrDaemon::forwardStartdVerifyRequests() {
    static const char* const who = "void RegMgrDaemon::forwardStartdVerifyRequests()";
    RefHold<HostTable> taken;
    const int now = (int)time(nullptr);
    WRITE_LOCK_HOLD(verify_hold, startd_verify_lock, "startd_verify_lock");
    if (startd_hosts_to_verify) {
        // The first request only starts the clock: noticed at second 100, it goes out at 105, when
        // the difference exceeds 4. Later ones are measured from the last forwarding: a host added
        // at 106 waits until 110, while one added at 200 goes out on the next tick.
        if (last_startd_verification_time == -1) {
            dprintfx(0x100000ULL,
                     "%s: Threshhold not met for forwarding startd verification requests to resource manager.\n",
                     who);
            last_startd_verification_time = now;
        } else if (now - last_startd_verification_time > 4) {
            dprintfx(0x100000ULL,
                     "%s: Threshhold met for forwarding startd verification requests to resource manager.\n", who);
            last_startd_verification_time = now;
            // The table's reference goes with it.
            taken = RefHold<HostTable>::adopt(startd_hosts_to_verify, who);
            // Detached while the lock is held, so a host reported from now on starts a new table
            // and cannot change the one being sent.
            startd_hosts_to_verify = nullptr;
        }
    }
    // Released before the transaction is built and queued, so addStartdToVerify() is not held up
    // and no queue lock is taken inside this one.
    verify_hold.release();
    if (!taken) return;
    dprintfx(0x100000ULL, "%s: Forwarding startd verification requests to resource manager daemon.\n", who);
    ForwardStartdVerifyOutboundTransaction* t = new ForwardStartdVerifyOutboundTransaction(taken.get());
    t->origin(QV_XactRegMgr);
    t->destination(QV_XactResd);
    queueResourceManager(t);
}

// ---------------------------------------------------------------- resource manager link

void RegMgrDaemon::updateRegionInfo() {
    static const char* const who = "void RegMgrDaemon::updateRegionInfo()";
    dprintfx(D_FULLDEBUG, "Enter %s\n", who);
    dprintfx(0x100000ULL, "%s: Sending region manager info to resource manager daemon.\n", who);
    // The same information as in the announcements, repeated at each region update interval.
    queueResourceManager(new RegMgrInfoOutboundTransAction());
    dprintfx(D_FULLDEBUG, "Leave %s\n", who);
}

void RegMgrDaemon::addRegionMachine(const string& name) {
    WRITE_LOCK_HOLD(names_hold, _regionMachineNamesLock, "addRegionMachine");
    // Search and insertion share one write hold; otherwise two threads could both miss the name
    // and add it twice.
    if (_regionMachineNames.locate(name) < 0) _regionMachineNames.insert(name);
}

void RegMgrDaemon::removeRegionMachine(const string& name) {
    WRITE_LOCK_HOLD(names_hold, _regionMachineNamesLock, "removeRegionMachine");
    // The index is valid only while the lock is held, so the removal happens under the same hold.
    // An unknown name is ignored.
    int i = _regionMachineNames.locate(name);
    if (i >= 0) _regionMachineNames.remove(i);
}

SimpleVector<string> RegMgrDaemon::regionMachineNames() {
    READ_LOCK_HOLD(names_hold, _regionMachineNamesLock, "regionMachineNames");
    // Copied under the lock, so the caller can walk the names without holding it; later additions
    // and removals do not show in the copy.
    SimpleVector<string> copy = _regionMachineNames;
    return copy;
}

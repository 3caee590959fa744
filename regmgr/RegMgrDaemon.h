// RegMgrDaemon: the process object of the region manager daemon
// Quov_region_mgr. It runs on the active region manager machine of one
// region: it takes the startd reports of the region's machines (20, 27),
// marks silent startds down, relays the region's machine groups to the
// resource manager in batches (228), batches startd verification requests
// (263) and hands the acknowledgements (264) back to the startds, and keeps
// the resource manager informed that it manages the region (189, 208, 193),
// relaying energy coefficients (249) and power-mode reports (257).
// The single instance is RegMgrDaemon::theRegMgr.
//
// Lock order, outermost first: the configuration lock; Machine::MachineSync
// or QvMachineGroup::QvMachineGroupSync; one machine's or one group's lock;
// startd_verify_lock, energy_lock and _regionMachineNamesLock are taken alone.
#ifndef QV_REGMGR_REGMGRDAEMON_H
#define QV_REGMGR_REGMGRDAEMON_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "ListenRendezvous.h"
#include "ConfigKeywords.h"
#include "Datum.h"
#include "IntervalTimer.h"
#include "ListenInfo.h"
#include "RASModule.h"
#include "NetProcess.h"
#include "QvString.h"
#include "Semaphore.h"
#include "SimpleVector.h"

class QvCluster;
class QvCoEfficients;
class QvConfig;
class QvRegion;

typedef int Boolean;

// Names the region manager is known by.
extern const char* const regmgrName;                         // "Quov_region_mgr"
extern const char* const RegionalManagerService;             // the stream port's service name
extern const char* const RegionalManagerUnixStreamFileName;  // the socket file in the communication directory

// Startd liveness, every machine update interval.
class MonitorMachines : public IntervalTimer {
public:
    MonitorMachines() {}
    ~MonitorMachines() override { destroy(); }
    void IntervalAction() override;
};

// Every second: the batched forward of startd reports and verification requests.
class ForwardStartdUpdateTimer : public IntervalTimer {
public:
    ForwardStartdUpdateTimer() : IntervalTimer(true) {}
    ~ForwardStartdUpdateTimer() override { destroy(); }
    void IntervalAction() override;
};

// The region heartbeat (208), every region manager update interval.
class RegionUpdateTimer : public IntervalTimer {
public:
    RegionUpdateTimer() : IntervalTimer(true) {}
    ~RegionUpdateTimer() override { destroy(); }
    void IntervalAction() override;
};

class RegMgrDaemon : public QvNetProcess {
public:
    RegMgrDaemon();
    ~RegMgrDaemon() override;

    static RegMgrDaemon* theRegMgr;
    static QvConfig* theConfig;
    static Machine* allocRegMgrMachine();

    // ---- virtual operations of the process ----
    void startThreads() override;
    int initialize(int argc, char** argv) override;
    int config() override;
    void set_sigs() override;
    const char* netprocessService() override { return RegionalManagerService; }
    int netprocessStreamPort() override;
    const char* netprocessUnixPath() override;
    void wakeUpListenSockets() override;
    void waitForListenSockets() override;
    const char* myName() override { return regmgrName; }
    const char* myDebugName() override { return "regm_debug"; }
    void handleOpenReturn(int rc) override;
    void form_logfilename(string& name) override { name = settings.region_mgr_log; }
    const string& get_debugflags() override { return settings.region_mgr_debug; }
    long get_max_log_size() override { return (long)settings.max_region_mgr_log; }
    long get_max_logbuffer_size() override { return (long)settings.region_mgr_log_buffer_size; }
    int get_trunc_on_open() override { return settings.trunc_region_mgr_log_on_open; }
    void init_printer(int reconfig) override;
    int init_params() override;
    int transactionOrigin() override { return QV_XactRegMgr; }
    string clusterCommDirectory() override { return settings.comm; }
    void addStartdToVerify(string& host) override;
    void handleSighup() override;
    void handleSigusr2() override;
    // Ends the daemon (does not return): status 1 after a failed start, else 0.
    void shutdown() override;
    void shutdown(int status);

    // ---- life cycle ----
    void reconfig();
    void printConfig();
    void startRegionalManagerConnectionThread();
    // 189 to the local master, 189 and 208 to the resource manager.
    void queueAnnouncements();
    // The resource manager the process talks to from now on.
    void resdChange(const string& name);

    // ---- startd monitoring and relay ----
    void monitor_machines(int seconds);
    void forwardStartdUpdateInfo();
    void refreshStartdInfo();
    void forwardStartdVerifyRequests();
    // Asks for a forward at the next ticks; `wake` runs the forward timer now.
    void requestForward(bool wake);
    void setCanUpdate(Boolean v);

    // ---- the resource manager link ----
    void updateRegionInfo();
    // The region of the local machine ("" when it has none).
    string localRegionName();
    // The cluster configuration object, null before the first configuration.
    QvCluster* cluster();
    // Whether `name` is one of the configured resource manager candidates.
    bool isResourceManagerCandidate(const string& name);
    // Whether `peer` is the resource manager this process talks to.
    bool isCurrentResourceManager(Machine* peer);

    // ---- heartbeat bookkeeping shared with the adapter status path ----
    void addRegionMachine(const string& name);
    void removeRegionMachine(const string& name);
    SimpleVector<string> regionMachineNames();

    // ---- members ----
    // Written by the local transactions, the liveness check and the forward
    // tick on different threads.
    std::atomic<Boolean> _need_update;
    std::atomic<Boolean> _can_update;
    // Forward ticks an update has waited for a quiet tick (the timer thread's).
    int ticks_waiting = 0;
    static const int kMaxForwardWait = 5;
    MonitorMachines monitor_thread;
    ForwardStartdUpdateTimer forward_startd_update_thread;
    Semaphore energy_lock;
    SimpleVector<string> _regionMachineNames;
    Semaphore _regionMachineNamesLock;
    string regional_mgr_unix_stream_path;
    InetListenInfo regionalManagerStreamListenInfo;
    UnixListenInfo regionalManagerUnixListenInfo;
    RegionUpdateTimer update_timer;
    RASModuleTimer _ras_timer;
    // Energy coefficients as the resource manager sent them, decoded (the
    // daemon holds one reference), handed to the startds that ask.
    bool prepareEnergyData;
    int hasData;
    QvCoEfficients* engCoeff;
    HostTable* startd_hosts_to_verify;
    Semaphore startd_verify_lock;
    int last_startd_verification_time;

    // The keyword values of the configuration in force.
    ConfigSettings settings;
    // The adapter heartbeat interval and retries in force (with their floors),
    // and the heartbeat port: the region's, else ADAPTER_HEARTBEAT_PORT.
    int adapter_heartbeat_interval;
    int adapter_heartbeat_retries;
    int adapter_heartbeat_port;
    // Forwards sent (228 batches queued), for the tests' log checks.
    std::atomic<long> forwards_queued;

private:
    int readConfiguration();
    // Marks the current machines members and indexes their addresses.
    void registerNumericMachines();

    std::mutex listen_mtx;  // guards the Unix-domain path's first build
    ListenRendezvous listen_rendezvous;
    std::atomic<int> start_failed;
    std::atomic<int> shutdown_entered;
    std::atomic<int> started;
    int printer_ready;
    pthread_t main_thread;
};

#endif

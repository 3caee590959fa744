// Step: a step of a job as the job managers report it: its state (with the
// state before it and the time of the change), its times, completion date
// and code, flag word, resource usage, its nodes and the machines they use,
// and its lock.
//
// The state setter keeps the state it replaces as the previous state and
// stamps the time of the change. The machine list is the distinct machines
// of the nodes in node order (refreshMachineList rebuilds it; a decoded step
// builds it itself). Changes are made under the step's lock held for writing;
// a step routed inside its job's step list is read under its lock held for
// reading (contextReadLock), so nobody may route its job while holding that
// step's lock for writing.
#ifndef QV_STEP_H
#define QV_STEP_H

#include <time.h>

#include "JobStep.h"
#include "JobTypes.h"
#include "Node.h"
#include "Semaphore.h"
#include "UiList.h"

class AdapterReq;
class NetworkUsage;
class QvMachine;
class ResourceReq;
class Task;

// Bits of a step's flag word.
enum {
    STEP_FLAG_USER_HOLD = 0x10,
    STEP_FLAG_SYSTEM_HOLD = 0x800A,
    STEP_FLAG_BULKXFER = 0x1000,  // bulk transfer over the adapters
    STEP_FLAG_USERXFER = 0x4000
};

// Bits of a step's energy flags.
enum { STEP_ENERGY_ON = 0x1, STEP_ENERGY_FIRSTTIMERUN = 0x2 };

// The kinds of a step's resource-set requirement.
enum { RSET_MCM_AFFINITY = 0, RSET_CONSUMABLE_CPUS = 1, RSET_USER_DEFINED = 2, RSET_NONE = 3 };

// The kinds of a step's processor-core requirement.
enum { PCORE_NONE = 0, PCORE_CORE = 1, PCORE_CPU = 2 };

class Step : public JobStep {
public:
    typedef UiList<Node>::cursor_t NodeCursor;
    typedef UiList<QvMachine>::cursor_t MachineCursor;
    typedef UiList<AdapterReq>::cursor_t AdapterReqCursor;
    typedef UiList<ResourceReq>::cursor_t ResourceReqCursor;
    typedef UiList<NetworkUsage>::cursor_t NetworkUsageCursor;

    Step();
    ~Step() override;

    QV_Type sub_type() override { return QV_StepType; }
    const char* type_name() const override { return "Step"; }

    // ---- state ----
    int state() const { return _state; }
    // Sets the state: the current one becomes the previous, the change time is now.
    void state(int s);
    int prevState() const { return _prev_state; }
    time_t stateChangeTime() const { return (time_t)_state_change_time; }
    const char* stateName() const { return step_state_name(_state); }
    // True while the step holds or is about to hold machines: starting,
    // running, a pending completion, rejection, removal, vacate, preemption
    // or resumption.
    bool isRunningLike() const;

    // ---- times and completion ----
    time_t eligible() const { return (time_t)_eligible_time; }
    void eligible(time_t t) { _eligible_time = (long)t; }
    time_t dispatchTime() const { return (time_t)_dispatch_time; }
    void dispatchTime(time_t t) { _dispatch_time = (long)t; }
    time_t startTime() const { return (time_t)_start_time; }
    void startTime(time_t t) { _start_time = (long)t; }
    time_t completed() const { return (time_t)_completion_date; }
    void completed(time_t t) { _completion_date = (long)t; }
    int rc() const { return _completion_code; }
    void rc(int v) { _completion_code = v; }
    int flags() const { return _flags; }
    void flags(int v) { _flags = v; }
    // The step's parallel mode (parallel_mode: serial 0, parallel 1, PVM 2, ...).
    int stepMode() const { return _mode; }
    void stepMode(int v) { _mode = v; }
    int userHold() const { return (_flags & STEP_FLAG_USER_HOLD) != 0; }
    int systemHold() const { return (_flags & STEP_FLAG_SYSTEM_HOLD) != 0; }
    rusage64& stepUsage() { return _usage; }

    // ---- what the job manager says of the step ----
    // Batch 0 or interactive 1.
    int stepType() const { return _step_type; }
    void stepType(int v) { _step_type = v; }
    time_t holdUntil() const { return (time_t)_hold_until; }
    void holdUntil(time_t t) { _hold_until = (long)t; }
    const string& tracker() const { return _tracker; }
    void tracker(const string& v) { _tracker = v; }
    const string& trackerArgs() const { return _tracker_args; }
    void trackerArgs(const string& v) { _tracker_args = v; }
    int startCount() const { return _start_count; }
    void startCount(int v) { _start_count = v; }
    const string& umask() const { return _umask; }
    void umask(const string& v) { _umask = v; }
    // Node usage: shared 0, shared step 1, not shared step 2, not shared 3, slice not shared 4.
    int sharing() const { return _sharing; }
    void sharing(int v) { _sharing = v; }
    const string& dependency() const { return _dependency; }
    void dependency(const string& v) { _dependency = v; }
    const string& taskGeometry() const { return _task_geometry; }
    void taskGeometry(const string& v) { _task_geometry = v; }
    int preemptable() const { return _preemptable; }
    void preemptable(int v) { _preemptable = v; }
    Vector<string>& preemptWaitList() { return _preempt_wait_list; }
    // The resource-set requirement: its kind and, for a user-defined one, the set's name.
    int rsetKind() const { return _rset_kind; }
    void rset(int kind, const string& name) {
        _rset_kind = kind;
        _rset_name = name;
    }
    // The set's name for a user-defined set, else the kind's text ("RSET_NONE", ...).
    string rsetName() const;
    // The MCM affinity options (0 MCM_MEM_REQ, 1 MCM_MEM_PREF, 2 MCM_MEM_NONE,
    // 3 MCM_SNI_REQ, 4 MCM_SNI_PREF, 5 MCM_SNI_NONE, 6 MCM_DISTRIBUTE,
    // 7 MCM_ACCUMULATE) and their texts joined by one blank.
    const Vector<int>& mcmAffinity() const { return _mcm_affinity; }
    void mcmAffinity(const Vector<int>& v) { _mcm_affinity = v; }
    string mcmAffinityText() const;
    // The processor-core requirement (PCORE_*, count) and its text ("core(2)", "cpu(4)", "").
    void pcoreReq(int type, int count) {
        _pcore_type = type;
        _pcore_count = count;
    }
    string pcoreReqText() const;
    int cpusPerCore() const { return _cpus_per_core; }
    void cpusPerCore(int v) { _cpus_per_core = v; }
    int parallelThreads() const { return _parallel_threads; }
    void parallelThreads(int v) { _parallel_threads = v; }
    // The id of the step that preempted this one (empty unless the system did).
    const string& preemptingStep() const { return _psid; }
    void preemptingStep(const string& v) { _psid = v; }
    // The checkpoint product's job id (text).
    const string& ckptJobId() const { return _ckpt_job_id; }
    void ckptJobId(const string& v) { _ckpt_job_id = v; }
    int fanOut() const { return _fan_out; }
    void fanOut(int v) { _fan_out = v; }
    int trace() const { return _trace; }
    void trace(int v) { _trace = v; }
    const string& topologyGroup() const { return _topology_group; }
    void topologyGroup(const string& v) { _topology_group = v; }
    const string& topologyRequire() const { return _topology_require; }
    void topologyRequire(const string& v) { _topology_require = v; }
    Vector<int>& islandCounts() { return _island_counts; }
    // The first island count; 0 without counts.
    int getNumIslandsPreferred() const { return _island_counts.size() > 0 ? _island_counts[0] : 0; }
    // The second island count when there are two or more, else the first.
    int getNumIslandsNonPreferred() const {
        return _island_counts.size() > 1 ? _island_counts[1] : getNumIslandsPreferred();
    }
    // Energy: flags (STEP_ENERGY_*), the energy tag, the CPU frequency
    // (kHz), the power estimate per machine (watts), the estimated time
    // (seconds), the performance degradation and energy saving (percent).
    int energyFlags() const { return _energy_flags; }
    void energyFlags(int v) { _energy_flags = v; }
    const string& energyTag() const { return _energy_tag; }
    void energyTag(const string& v) { _energy_tag = v; }
    int powerCpuFreq() const { return _power_cpu_freq; }
    void powerCpuFreq(int v) { _power_cpu_freq = v; }
    double powerPerMachine() const { return _power_per_machine; }
    void powerPerMachine(double v) { _power_per_machine = v; }
    int estimatedTime() const { return _estimated_time; }
    void estimatedTime(int v) { _estimated_time = v; }
    int perfDegradation() const { return _perf_degradation; }
    void perfDegradation(int v) { _perf_degradation = v; }
    int energySavingPct() const { return _energy_saving_pct; }
    void energySavingPct(int v) { _energy_saving_pct = v; }
    // Whether the step is being checkpointed now.
    int checkpointing() const { return _checkpointing; }
    void checkpointing(int v) { _checkpointing = v; }

    // ---- the step's state on each of its machines ----
    // Sets the state (a Status state) of the machine of that name.
    void machineState(const string& machine, int state);
    // The state of the machine of that name (host names compared as such),
    // -1 when the step keeps none for it.
    int machineState(const string& machine) const;

    // ---- requirements and usages (the step holds a reference on each) ----
    void addAdapterReq(AdapterReq* r);
    int adapterReqCount() const { return _adapter_reqs.size(); }
    AdapterReq* getFirstAdapterReq(AdapterReqCursor& cur) { return _adapter_reqs.first(cur); }
    AdapterReq* getNextAdapterReq(AdapterReqCursor& cur) { return _adapter_reqs.next(cur); }
    void addResourceReq(ResourceReq* r);
    ResourceReq* getFirstResourceReq(ResourceReqCursor& cur) { return _resource_reqs.first(cur); }
    ResourceReq* getNextResourceReq(ResourceReqCursor& cur) { return _resource_reqs.next(cur); }
    void addNetworkUsage(NetworkUsage* u);
    NetworkUsage* getFirstNetworkUsage(NetworkUsageCursor& cur) { return _network_usages.first(cur); }
    NetworkUsage* getNextNetworkUsage(NetworkUsageCursor& cur) { return _network_usages.next(cur); }
    // The first master task of the step's nodes; for a step that is not
    // parallel without one, the first task of its first node; else null.
    Task* masterTask();
    // The first task of the step's nodes that is not a master task; null without one.
    Task* getAnyNonMasterTask();
    // What the step's task instances use of a consumable resource: for every
    // task of every node, its requirement of that name (compared ignoring
    // case) times its number of instances.
    long long accountingTotalConsumableUsed(const char* resource);
    // The completion code a data-staging step leaves for its job; -1 until set.
    int dstgExitCode() const { return _dstg_exit_code; }
    // A data-staging step (in or out) that has a completion date keeps its
    // completion code as its data-staging exit code; other steps are unchanged.
    void setExitCodeForDstgSteps();

    // ---- nodes (the step holds a reference on each) ----
    void addNode(Node* n);
    void clearNodes();
    int nodeCount() const { return _nodes.size(); }
    Node* getFirstNode(NodeCursor& cur) { return _nodes.first(cur); }
    Node* getNextNode(NodeCursor& cur) { return _nodes.next(cur); }

    // ---- machines (the step holds a reference on each) ----
    // Rebuilds the machine list from the nodes (placeholders are first
    // replaced by the registered machines of their names).
    void refreshMachineList();
    int machineCount() const { return _machines.size(); }
    QvMachine* getFirstMachine(MachineCursor& cur) { return _machines.first(cur); }
    QvMachine* getNextMachine(MachineCursor& cur) { return _machines.next(cur); }

    // ---- lock ("Lock for Step <id>") ----
    void lock(int exclusive, const char* who = __builtin_FUNCTION(), int line = __builtin_LINE());
    void unlock(const char* who = __builtin_FUNCTION(), int line = __builtin_LINE());
    // The step's lock is its context lock (a context's own lock, unused otherwise).
    Semaphore& stepLock() { return context_lock; }
    string lockName() const;
    void contextLock(QvStream*) override;
    void contextReadLock(QvStream*) override;
    void contextUnLock(QvStream*) override;

    // ---- routing ----
    // Decoding ends with verify_content(), which rebuilds the machine list.
    int route(QvStream& s) override;
    int verify_content() override;
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    using JobStep::fetch;
    Element* fetch(QV_Specification id) override;

    static Context* createNew() { return new Step; }
    static Step* make() { return new Step; }

private:
    static const qv_job::Attr<Step>* attrs(int& n);
    void clearMachineList();
    int lockValue() const;

    int _state;
    int _prev_state;
    long _state_change_time;
    long _eligible_time;
    long _dispatch_time;
    long _start_time;
    long _completion_date;
    int _completion_code;
    int _flags;
    int _dstg_exit_code;
    int _mode = 0;
    rusage64 _usage;
    int _step_type = 0;
    long _hold_until = 0;
    string _tracker;
    string _tracker_args;
    int _start_count = 0;
    string _umask;
    int _sharing = 0;
    string _dependency;
    string _task_geometry;
    int _preemptable = 0;
    Vector<string> _preempt_wait_list;
    int _rset_kind = RSET_NONE;
    string _rset_name;
    Vector<int> _mcm_affinity;
    int _pcore_type = PCORE_NONE;
    int _pcore_count = 0;
    int _cpus_per_core = 0;
    int _parallel_threads = 0;
    string _psid;
    string _ckpt_job_id;
    int _fan_out = 0;
    int _trace = 0;
    string _topology_group;
    string _topology_require;
    Vector<int> _island_counts;
    int _energy_flags = 0;
    string _energy_tag;
    int _power_cpu_freq = 0;
    double _power_per_machine = 0;
    int _estimated_time = 0;
    int _perf_degradation = 0;
    int _energy_saving_pct = 0;
    int _checkpointing = 0;
    Vector<string> _machine_state_names;
    Vector<int> _machine_states;
    UiList<AdapterReq> _adapter_reqs;
    UiList<ResourceReq> _resource_reqs;
    UiList<NetworkUsage> _network_usages;
    UiList<Node> _nodes;
    UiList<QvMachine> _machines;
};

#endif

/*
 * Encodes what a simulated startd reports about its machine and sends it to the configured host
 * and port, one connection per report. The put helpers append to a single XdrWriter in call order,
 * so the order of calls is the order on the wire. The setters change a stored machine and
 * re-encode its report at once; sending then copies the finished bytes under the mutex and does
 * its network work without it. Sends asked for by a caller and those of the background threads go
 * through the same send(), which keeps the counters and the last error.
 */
#include "StartdSim.h"

#include <time.h>

#include <chrono>

#include "QvSim.h"
#include "QvSpecification.h"
#include "QvType.h"

namespace qvsim {

namespace {

// One attribute: its id, then its value as a data object (type id, value).
void putString(XdrWriter& w, int id, const std::string& v) { w.putInt(id).putInt(QV_StringType).putString(v); }
void putInt(XdrWriter& w, int id, int v) { w.putInt(id).putInt(QV_IntegerType).putInt(v); }
void putInt64(XdrWriter& w, int id, int64_t v) { w.putInt(id).putInt(QV_Int64Type).putHyper(v); }
void putFloat(XdrWriter& w, int id, double v) { w.putInt(id).putInt(QV_FloatType).putDouble(v); }
// The element type is given once, ahead of the count, so the elements follow bare, without a type
// id of their own. For {3, 7} the words are id, QV_ArrayType, QV_IntegerType, 2, 5, 3, 7.
void putInts(XdrWriter& w, int id, const std::vector<int>& v) {
    w.putInt(id).putInt(QV_ArrayType).putInt(QV_IntegerType).putInt((int)v.size()).putInt(5);
    for (int x : v) w.putInt(x);
}
void putStrings(XdrWriter& w, int id, const std::vector<std::string>& v) {
    w.putInt(id).putInt(QV_ArrayType).putInt(QV_StringType).putInt((int)v.size()).putInt(5);
    for (const std::string& x : v) w.putString(x);
}
// An array of whole objects: the caller writes `n` objects after it.
void putObjects(XdrWriter& w, int id, size_t n) {
    // Only the array header is written here. The caller must append exactly n objects, each with
    // its own type id and QV_EndOfContext, or the count no longer matches what follows.
    w.putInt(id).putInt(QV_ArrayType).putInt(QV_ElementType).putInt((int)n).putInt(5);
}

// Writes one adapter object, from its type id to its QV_EndOfContext. It calls itself for the
// members of an aggregate, so each member is a complete nested object closed before the end id of
// its parent.
void putAdapter(XdrWriter& w, const StartdAdapter& a) {
    static const int types[] = {QV_AdapterType,           QV_SwitchAdapterType,         QV_AggregateAdapterType,
                                QV_InfiniBandAdapterType, QV_InfiniBandAdapterPortType, QV_StripedAdapterType};
    // The kind indexes the table, so the table must keep the order of StartdAdapter::Kind:
    // INFINIBAND (3) picks QV_InfiniBandAdapterType. A value outside the table falls back to the
    // plain type instead of reading past its end.
    int type = a.kind >= 0 && a.kind < (int)(sizeof types / sizeof types[0]) ? types[a.kind] : QV_AdapterType;
    bool onSwitch = a.kind != StartdAdapter::PLAIN && a.kind != StartdAdapter::AGGREGATE;
    w.putInt(type);
    putString(w, QV_VarAdapterName, a.name);
    putString(w, QV_VarAdapterInterfaceName, a.name);
    // An adapter without an address sends neither address nor netmask; a netmask set on its own is
    // dropped.
    if (!a.address.empty()) {
        putString(w, a.ipv6 ? QV_VarAdapterInterfaceAddressIpv6 : QV_VarAdapterInterfaceAddressIpv4, a.address);
        putString(w, a.ipv6 ? QV_VarAdapterInterfaceNetmaskIpv6 : QV_VarAdapterInterfaceNetmaskIpv4, a.netmask);
    }
    putString(w, QV_VarAdapterNetworkType, a.network_type);
    putInt(w, QV_VarAdapterConfigState, 0);
    if (onSwitch) {
        putInt64(w, QV_VarAdapterNetworkId, a.network_id);
        if (!a.port_states.empty()) putInts(w, QV_VarAdapterPortStates, a.port_states);
    }
    if (a.kind == StartdAdapter::INFINIBAND || a.kind == StartdAdapter::INFINIBAND_PORT)
        putString(w, QV_VarAdapterDeviceName, a.device_name);
    if (a.kind == StartdAdapter::INFINIBAND_PORT) putInt(w, QV_VarAdapterPortNumber, a.port_number);
    if (a.kind == StartdAdapter::STRIPED) putStrings(w, QV_VarAdapterStripedOver, a.striped_over);
    if (a.kind == StartdAdapter::AGGREGATE) {
        putObjects(w, QV_VarAdapterMembers, a.members.size());
        for (const StartdAdapter& m : a.members) putAdapter(w, m);
    }
    w.putInt(QV_EndOfContext);
}

// The policy is an attribute of the machine whose value is an object, hence the attribute id
// followed by a type id. Two levels of end id close it: one for each class inside the loop, then
// one for the policy itself.
void putRunPolicy(XdrWriter& w, const StartdRunPolicy& p) {
    w.putInt(QV_VarMachineRunpolicy).putInt(QV_RunpolicyType);
    putString(w, QV_VarRunpolicyStart, p.start);
    putString(w, QV_VarRunpolicySuspend, p.suspend);
    putString(w, QV_VarRunpolicyContinue, p.cont);
    putString(w, QV_VarRunpolicyVacate, p.vacate);
    putString(w, QV_VarRunpolicyKill, p.kill);
    putString(w, QV_VarRunpolicyMachineMode, p.machine_mode);
    putInt(w, QV_VarRunpolicyMaxTasks, p.max_tasks);
    putInt(w, QV_VarRunpolicyDstgMaxTasks, p.dstg_max_tasks);
    putInt(w, QV_VarRunpolicyPrestartedStarters, p.prestarted);
    putObjects(w, QV_VarRunpolicyClasses, p.classes.size());
    for (const StartdClass& c : p.classes) {
        w.putInt(QV_RunclassType);
        putString(w, QV_VarRunclassName, c.name);
        putInt(w, QV_VarRunclassMaxJobs, c.max_jobs);
        putStrings(w, QV_VarRunclassRunningSteps, c.running_steps);
        w.putInt(QV_EndOfContext);
    }
    w.putInt(QV_EndOfContext);
}

// The machine group instance values of the machine (no name: the resource
// manager names its instances).
void putInstance(XdrWriter& w, const StartdMachine& m) {
    w.putInt(QV_MachineGroupInstanceType);
    putString(w, QV_VarMachineGroupInstanceArchitecture, m.architecture);
    putString(w, QV_VarMachineGroupInstanceOpSys, m.opsys);
    putInt(w, QV_VarMachineGroupInstanceCpus, m.cpus);
    putInt64(w, QV_VarMachineGroupInstanceRealMemory, m.real_memory);
    putInt64(w, QV_VarMachineGroupInstanceTotalRealMemory, m.real_memory);
    putFloat(w, QV_VarMachineGroupInstanceMachineSpeed, 1.0);
    putInt64(w, QV_VarMachineGroupInstanceSwapSpace, m.swap_space);
    w.putInt(QV_EndOfContext);
}

// The full adapter list, when the machine has adapters: an array of adapter objects.
void putAdapterList(XdrWriter& w, const StartdMachine& m) {
    if (m.adapters.empty()) return;
    putInt(w, QV_VarRefreshAdapterList, 1);
    putObjects(w, QV_VarAdapterList, m.adapters.size());
    for (const StartdAdapter& a : m.adapters) putAdapter(w, a);
}

// What a startd reports of its machine: the name first, then its hardware,
// its state and times, its power state.
void putMachine(XdrWriter& w, const StartdMachine& m) {
    w.putInt(QV_MachineType);
    putString(w, QV_VarMachineName, m.name);
    putString(w, QV_VarArchitecture, m.architecture);
    putString(w, QV_VarOpSys, m.opsys);
    putInt(w, QV_VarCpus, m.cpus);
    putInt64(w, QV_VarRealMemory, m.real_memory);
    putInt64(w, QV_VarTotalRealMemory, m.real_memory);
    // Free memory is not a setting of its own but half of the real memory: the default 8192 is
    // reported as 4096 free.
    putInt64(w, QV_VarFreeRealMemory, m.real_memory / 2);
    putInt64(w, QV_VarSwapSpace, m.swap_space);
    putFloat(w, QV_VarLoadAverage, m.load_average);
    // From here on a negative number means the attribute is left out altogether. Zero is a real
    // value and is sent, so a full disk can be reported as 0.
    if (m.disk >= 0) putInt64(w, QV_VarDisk, m.disk);
    if (m.tmp >= 0) putInt64(w, QV_VarMachineTmp, m.tmp);
    if (m.keyboard_idle >= 0) putInt(w, QV_VarKeyboardIdle, m.keyboard_idle);
    if (m.custom_metric >= 0) putInt(w, QV_VarCustomMetric, m.custom_metric);
    if (m.smt_state >= 0) putInt(w, QV_VarMachineSmtState, m.smt_state);
    // These seven share one type and one rule, so the table pairs each attribute id with its value
    // and the loop below leaves out the negative ones.
    const struct {
        int id;
        int64_t v;
    } figures[] = {{QV_VarLargePageSize, m.large_page_size}, {QV_VarLargePageCount, m.large_page_count},
                   {QV_VarLargePageFree, m.large_page_free},  {QV_VarPagesFreed, m.pages_freed},
                   {QV_VarPagesScanned, m.pages_scanned},     {QV_VarPagesPagedIn, m.pages_paged_in},
                   {QV_VarPagesPagedOut, m.pages_paged_out}};
    for (const auto& f : figures)
        if (f.v >= 0) putInt64(w, f.id, f.v);
    if (m.speed >= 0) putFloat(w, QV_VarMachineSpeed, m.speed);
    if (!m.subnet.empty()) putString(w, QV_VarSubnet, m.subnet);
    if (m.entered_state >= 0) putInt(w, QV_VarStartdEnteredCurrentState, m.entered_state);
    if (m.energy_aware >= 0) putInt(w, QV_VarMachineEnergyAwareEnabled, m.energy_aware);
    if (m.power_frequency >= 0) putInt(w, QV_VarMachinePowerFrequency, m.power_frequency);
    putInt(w, QV_VarStartdConfigTime, m.configtime);
    putInt(w, QV_VarStartdUpTime, m.uptime);
    // Derived from the state text by an exact, case-sensitive match: only "Down" gives 0, and any
    // other text counts as running.
    putInt(w, QV_VarStartdRunning, m.state == "Down" ? 0 : 1);
    putString(w, QV_VarStartdState, m.state);
    // Here 0, not -1, means unset, so a power state of 0 cannot be put in a report.
    if (m.power_state) putInt(w, QV_VarMachinePowerState, m.power_state);
    if (!m.supported_freqs.empty()) putInts(w, QV_VarMachineSupportedFreqs, m.supported_freqs);
    if (!m.power_policy.empty()) putString(w, QV_VarMachinePowerPolicy, m.power_policy);
    if (m.rset_support_type >= 0) putInt(w, QV_VarMachineRSetSupportType, m.rset_support_type);
    if (m.all_cpus >= 0) putInt(w, QV_VarMachineAllCpus, m.all_cpus);
    if (!m.avail_cpus.empty()) putInts(w, QV_VarMachineAvailCpus, m.avail_cpus);
    putAdapterList(w, m);
    if (!m.resources.empty()) {
        putObjects(w, QV_VarMachineResources, m.resources.size());
        for (const StartdResource& r : m.resources) {
            w.putInt(QV_ResourceType);
            putString(w, QV_VarResourceName, r.name);
            putInt64(w, QV_VarResourceInitial, r.total);
            // A negative available amount stands for the whole: total 10 with available -1 sends
            // 10, whereas available 0 sends 0.
            putInt64(w, QV_VarResourceValue, r.available < 0 ? r.total : r.available);
            putInt64(w, QV_VarResourceUsed, 0);
            putInt(w, QV_VarResourceFlags, r.flags);
            w.putInt(QV_EndOfContext);
        }
    }
    // Unlike the resources, this list is also sent when empty, as an array with count 0, provided
    // an rset support type is set.
    if (!m.mcms.empty() || m.rset_support_type >= 0) {
        putObjects(w, QV_VarMachineMcmList, m.mcms.size());
        for (const StartdMcm& c : m.mcms) {
            w.putInt(QV_McmType);
            putInt(w, QV_VarMcmId, c.id);
            putInts(w, QV_VarMcmCpus, c.cpus);
            putInts(w, QV_VarMcmUsedCpus, c.used);
            putStrings(w, QV_VarMcmAdapters, c.adapters);
            w.putInt(QV_EndOfContext);
        }
    }
    if (m.has_run_policy) putRunPolicy(w, m.run_policy);
    w.putInt(QV_EndOfContext);
}

}  // namespace

StartdSim::StartdSim(const std::string& host, int port)
    : host_(host), port_(port), running_(false), sent_(0), failed_(0) {}

// The threads use this object's members and must be joined before those go away; destroying a
// std::thread that is still joinable would also end the program.
StartdSim::~StartdSim() { stop(); }

// The body is two top-level objects back to back, the instance first and then the machine. It
// takes no lock, so a caller passing a stored machine must already hold mtx_, as add() and the
// setters do.
std::string StartdSim::startdInfoBody(const StartdMachine& m) {
    XdrWriter w;
    putInstance(w, m);
    putMachine(w, m);
    return w.bytes();
}

std::string StartdSim::allAdaptersBody(const StartdMachine& m) {
    XdrWriter w;
    w.putInt(QV_MachineType);
    putString(w, QV_VarMachineName, m.name);
    // putAdapterList writes nothing for a machine without adapters, not even the refresh flag, so
    // the flag is written here. Such a body carries the flag and no list; otherwise putAdapterList
    // supplies both.
    if (m.adapters.empty()) putInt(w, QV_VarRefreshAdapterList, 1);
    putAdapterList(w, m);
    w.putInt(QV_EndOfContext);
    return w.bytes();
}

// machines_ and bodies_ grow together under one lock, so an index means the same machine in both.
// Nothing removes machines, so a returned index stays valid for the life of the object.
int StartdSim::add(const std::string& name, const std::string& address) {
    std::lock_guard<std::mutex> g(mtx_);
    StartdMachine m;
    m.name = name;
    m.address = address;
    m.uptime = (int)time(nullptr);
    machines_.push_back(m);
    bodies_.push_back(startdInfoBody(m));
    return (int)machines_.size() - 1;
}

int StartdSim::size() {
    std::lock_guard<std::mutex> g(mtx_);
    return (int)machines_.size();
}

StartdMachine StartdSim::machine(int i) {
    std::lock_guard<std::mutex> g(mtx_);
    // at() throws std::out_of_range for a bad index; a negative one becomes a huge size_t and is
    // caught the same way.
    return machines_.at((size_t)i);
}

void StartdSim::setState(int i, const std::string& state) {
    std::lock_guard<std::mutex> g(mtx_);
    machines_.at((size_t)i).state = state;
    // Reports are sent from the stored body, so a change that skipped this step would not show in
    // them. The index was already checked by at() above.
    bodies_[(size_t)i] = startdInfoBody(machines_[(size_t)i]);
}

void StartdSim::setAdapters(int i, const std::vector<StartdAdapter>& adapters) {
    std::lock_guard<std::mutex> g(mtx_);
    machines_.at((size_t)i).adapters = adapters;
    bodies_[(size_t)i] = startdInfoBody(machines_[(size_t)i]);
}

void StartdSim::setConfigTime(int i, int configtime) {
    std::lock_guard<std::mutex> g(mtx_);
    machines_.at((size_t)i).configtime = configtime;
    bodies_[(size_t)i] = startdInfoBody(machines_[(size_t)i]);
}

void StartdSim::setPowerState(int i, int power_state) {
    std::lock_guard<std::mutex> g(mtx_);
    machines_.at((size_t)i).power_state = power_state;
    bodies_[(size_t)i] = startdInfoBody(machines_[(size_t)i]);
}

// The flag is not part of the encoded report, so nothing is rebuilt. Only the background threads
// look at it: a direct sendStartdInfo() still sends for a silent machine.
void StartdSim::setSilent(int i, bool silent) {
    std::lock_guard<std::mutex> g(mtx_);
    machines_.at((size_t)i).silent = silent;
}

const std::string& StartdSim::lastError() {
    std::lock_guard<std::mutex> g(mtx_);
    return last_error_;
}

// which: 0 the startd information, 1 nothing, 2 the adapter list.
bool StartdSim::send(int i, unsigned route, int which) {
    // Address and body are copied under the lock so that a slow connection holds up neither the
    // setters nor the other threads. A bad index returns false without touching the failure count
    // or the last error.
    std::string address, body;
    {
        std::lock_guard<std::mutex> g(mtx_);
        if (i < 0 || (size_t)i >= machines_.size()) return false;
        address = machines_[(size_t)i].address;
        if (which == 0) body = bodies_[(size_t)i];
        if (which == 2) body = allAdaptersBody(machines_[(size_t)i]);
        // Value 3 is the verify request: four zero bytes, which is the XDR integer 0.
        if (which == 3) body = std::string(4, '\0');
    }
    // Replaces the low four bits of the route's top byte with the destination kind. With 12,
    // 0x4C000014 stays as it is; with 11 it becomes 0x4B000014.
    route = (route & ~0x0F000000u) | ((destination_ & 0xFu) << 24);
    Connection c;
    bool ok = c.connectTcp(host_, port_, address) && c.sendTransaction(route, body);
    if (ok) {
        sent_.fetch_add(1);
    } else {
        failed_.fetch_add(1);
        std::lock_guard<std::mutex> g(mtx_);
        // The text of the latest failure stays until another failure replaces it; a successful
        // send does not clear it.
        last_error_ = c.error();
    }
    return ok;
}

bool StartdSim::sendStartdInfo(int i) { return send(i, kStartdInfoRoute, 0); }
bool StartdSim::sendShutdown(int i) { return send(i, kStartdShutdownRoute, 1); }
bool StartdSim::sendAllAdapters(int i) { return send(i, kSendAllAdaptersRoute, 2); }
bool StartdSim::sendVerifyNeeded(int i) { return send(i, kVerifyNeededRoute, 3); }

// Any earlier set of threads is joined first. running_ must be set after stop(), which clears it,
// and before the threads are created, or they could find it false and return at once.
void StartdSim::start(int interval_ms, int threads) {
    stop();
    // The thread count is also the step of the loop in runner(); a step of 0 would never move past
    // the first machine.
    if (threads < 1) threads = 1;
    running_ = true;
    for (int t = 0; t < threads; ++t) threads_.emplace_back(&StartdSim::runner, this, t, threads, interval_ms);
}

// Clears the flag before joining, otherwise the runners would not end. A report already under way
// is finished first, so this can take as long as that send. It does not take mtx_: the runners
// need it, and holding it across join() would deadlock. With no threads running it does nothing
// more.
void StartdSim::stop() {
    running_ = false;
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

// Each thread takes every slots-th machine from its own slot, so no two threads report the same
// one. With 3 threads and 7 machines, slot 0 has 0, 3 and 6, slot 1 has 1 and 4, slot 2 has 2 and
// 5.
void StartdSim::runner(int slot, int slots, int interval_ms) {
    using clock = std::chrono::steady_clock;
    while (running_) {
        clock::time_point round = clock::now();
        // Read anew each round, so machines added while reports run join in the next one.
        int n = size();
        for (int i = slot; i < n && running_; i += slots) {
            bool silent;
            {
                // The lock must be released before sendStartdInfo(), which takes the same
                // non-recursive mutex through send().
                std::lock_guard<std::mutex> g(mtx_);
                silent = machines_[(size_t)i].silent;
            }
            if (!silent) sendStartdInfo(i);
        }
        if (interval_ms <= 0) continue;
        // The interval counts from the start of the round, not its end: at 1000 ms, a round that
        // took 300 ms waits about 700, and one that took 1200 is followed at once by the next.
        // Waiting in 10 ms steps lets stop() take effect without sitting out a long interval.
        clock::time_point next = round + std::chrono::milliseconds(interval_ms);
        while (running_ && clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qvsim

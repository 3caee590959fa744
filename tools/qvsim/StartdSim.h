// StartdSim: stand-in startds for the resource manager. Each simulated
// machine connects from its own address (127.0.0.x) and sends what a startd
// sends its resource manager:
//   20  StartdInfo      its machine group instance values, then its machine
//   27  StartdShutdown  no body
//   120 SendAllAdapters its machine with its adapter list
//   263 StartdVerifyNeeded  a count of 0: the startd asks for itself
// In a cluster with regions the startds report to their region manager
// instead: setDestination(11) stamps that kind in the route words.
// Bodies are XDR data objects as docs/wire.md and the data-object encoding
// describe them: type id, (attribute id, value object) pairs, end id 0.
//
// Reports can be sent one by one, or by background threads at an interval;
// a machine can be made to fall silent (it then sends nothing).
#ifndef QVSIM_STARTDSIM_H
#define QVSIM_STARTDSIM_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace qvsim {

// One network adapter of a simulated machine (IPv4 or IPv6 texts).
struct StartdAdapter {
    enum Kind { PLAIN = 0, SWITCH = 1, AGGREGATE = 2, INFINIBAND = 3, INFINIBAND_PORT = 4, STRIPED = 5 };
    StartdAdapter() = default;
    // A plain adapter: its name, address and netmask.
    StartdAdapter(std::string n, std::string a, std::string m)
        : name(std::move(n)), address(std::move(a)), netmask(std::move(m)) {}
    std::string name;       // the adapter and interface name
    std::string address;
    std::string netmask;
    bool ipv6 = false;
    int kind = PLAIN;
    std::string network_type = "ethernet";
    // A switch adapter (and each of the kinds below but the aggregate): the
    // network it is on and its ports' connection states (1 connected; none
    // reported when empty).
    long long network_id = 0;
    std::vector<int> port_states;
    // An InfiniBand adapter or port: its device; a port: its number on it.
    std::string device_name;
    int port_number = 0;
    // A striped adapter: the names of the adapters it stripes over.
    std::vector<std::string> striped_over;
    // An aggregate adapter: its member (switch) adapters.
    std::vector<StartdAdapter> members;
};

// A consumable resource as the startd reports it.
struct StartdResource {
    std::string name;
    int64_t total = 0;
    int64_t available = -1;  // -1: the total
    int flags = 0;           // 1: the amount is the startd's own; 4: made by the system
};

// One multi-chip module: its number, processors, processors in use, adapters.
struct StartdMcm {
    int id = 0;
    std::vector<int> cpus;
    std::vector<int> used;
    std::vector<std::string> adapters;
};

// A run class of the startd's run policy.
struct StartdClass {
    std::string name;
    int max_jobs = 0;
    std::vector<std::string> running_steps;
};

// The run policy the startd runs its machine under.
struct StartdRunPolicy {
    std::string start, suspend, cont, vacate, kill;
    std::string machine_mode;
    int max_tasks = -1;
    int dstg_max_tasks = -1;
    int prestarted = 0;
    std::vector<StartdClass> classes;
};

// What a simulated startd reports about its machine.
struct StartdMachine {
    std::string name;     // the machine's name in the configuration
    std::string address;  // the numeric address it connects from
    std::string state = "Idle";
    std::string architecture = "x86_64";
    std::string opsys = "Linux";
    int configtime = 1;   // the startd's configuration time
    int uptime = 0;       // the startd's start time (0: when the machine was added)
    int power_state = 0;  // a PowerStates value; 0: not reported
    int cpus = 4;
    int64_t real_memory = 8192;  // MB
    int64_t swap_space = 2048;
    bool silent = false;
    // When not empty, every report carries the full adapter list.
    std::vector<StartdAdapter> adapters;
    double load_average = 0.25;
    // Reported only when set (not -1).
    int64_t disk = -1;  // KB free in the execute directory
    int64_t tmp = -1;   // KB free in the temporary directory
    int keyboard_idle = -1;
    int custom_metric = -1;
    int smt_state = -1;
    int64_t large_page_size = -1;  // bytes
    int64_t large_page_count = -1;
    int64_t large_page_free = -1;
    int64_t pages_freed = -1, pages_scanned = -1, pages_paged_in = -1, pages_paged_out = -1;
    double speed = -1;
    std::string subnet;  // not reported when empty
    int entered_state = -1;  // when the startd entered its state (seconds since the epoch)
    int energy_aware = -1;     // 1: the machine supports frequency control
    int power_frequency = -1;  // kHz
    // Reported only when not empty (-1 for the numbers).
    std::vector<int> supported_freqs;  // kHz
    std::string power_policy;
    std::vector<StartdResource> resources;
    int rset_support_type = -1;  // 0 MCM affinity, 1 consumable cpus, 2 user defined, 3 none
    int all_cpus = -1;           // 1: ConsumableCpus was configured as ALL (takes the cpu count)
    std::vector<int> avail_cpus;
    std::vector<StartdMcm> mcms;
    bool has_run_policy = false;
    StartdRunPolicy run_policy;
};

class StartdSim {
public:
    // The resource manager's stream port on `host`.
    StartdSim(const std::string& host, int port);
    ~StartdSim();
    StartdSim(const StartdSim&) = delete;
    StartdSim& operator=(const StartdSim&) = delete;

    // Adds a machine; its index.
    int add(const std::string& name, const std::string& address);
    int size();
    // A copy of machine i, and changes to it (safe while reports run).
    StartdMachine machine(int i);
    void setState(int i, const std::string& state);
    void setConfigTime(int i, int configtime);
    void setPowerState(int i, int power_state);
    // Changes machine i through `change` (any of its fields) and rebuilds its report.
    template <class F>
    void update(int i, F change) {
        std::lock_guard<std::mutex> g(mtx_);
        change(machines_.at((size_t)i));
        bodies_[(size_t)i] = startdInfoBody(machines_[(size_t)i]);
    }
    void setSilent(int i, bool silent);
    void setAdapters(int i, const std::vector<StartdAdapter>& adapters);

    // One transaction of machine i on a connection of its own; true when it
    // was written whole (the resource manager sends no reply).
    bool sendStartdInfo(int i);
    bool sendShutdown(int i);
    bool sendAllAdapters(int i);
    bool sendVerifyNeeded(int i);
    // The destination kind of the route words (12 resource manager, 11
    // region manager); set before reports start.
    void setDestination(unsigned kind) { destination_ = kind; }

    // The bodies (what follows the connection header).
    static std::string startdInfoBody(const StartdMachine& m);
    static std::string allAdaptersBody(const StartdMachine& m);
    static const unsigned kStartdInfoRoute = 0x4C000014u;      // startd -> resource manager, 20
    static const unsigned kStartdShutdownRoute = 0x4C00001Bu;  // 27
    static const unsigned kSendAllAdaptersRoute = 0x4C000078u; // 120
    static const unsigned kVerifyNeededRoute = 0x4C000107u;    // 263

    // Background reporting: `threads` threads share the machines; each
    // machine that is not silent sends command 20 every `interval_ms`
    // (0: as fast as the threads can). stop() waits for the threads.
    void start(int interval_ms, int threads = 1);
    void stop();

    long sent() const { return sent_.load(); }
    long failed() const { return failed_.load(); }
    const std::string& lastError();

private:
    bool send(int i, unsigned route, int which);
    void runner(int slot, int slots, int interval_ms);

    std::string host_;
    int port_;
    std::mutex mtx_;
    std::vector<StartdMachine> machines_;
    std::vector<std::string> bodies_;  // encoded 20 bodies, rebuilt when a machine changes
    std::vector<std::thread> threads_;
    std::atomic<bool> running_;
    std::atomic<long> sent_;
    std::atomic<long> failed_;
    std::string last_error_;
    unsigned destination_ = 12;
};

}  // namespace qvsim

#endif

// QvMachine: a machine of the cluster in the data model: the framework's
// Machine (name, registry, references, queues, protocol version) with what
// its startd, schedd and region manager report, its adapters and consumable
// resources, its machine group and machine group instance, and the change
// bits that record which attributes changed since it was last routed.
//
// Setters store a new value and mark its change bit; an equal value marks
// nothing. Callers hold the machine's lock for writing while they update it.
//
// Routing: the name first, then the attributes. What is sent follows the
// stream's route word: a machine update (command 228 to the central manager
// or the resource manager) carries only the attributes whose change bits are
// set and clears those bits; a reply to a command or the client interface
// (and a stream without a route word) also carries this process's
// bookkeeping (flag word, time stamp); a startd's stream carries no
// heartbeat status. Decoding goes through the setters, so a received value
// that differs marks its bit; the decoded machine then runs verify_content().
#ifndef QV_QVMACHINE_H
#define QV_QVMACHINE_H

#include <cstdint>
#include <vector>

#include "ChangeBits.h"
#include "HeartbeatStatus.h"
#include "Machine.h"
#include "PowerStates.h"
#include "QvConfigGeneration.h"
#include "QvMcm.h"
#include "QvResource.h"
#include "QvString.h"
#include "UiList.h"
#include "Vector.h"

class Element;
class QvAdapter;
class QvMachineGroup;
class QvMachineGroupInstance;
class QvRunpolicy;
class QvStream;
namespace qv_attr {
class AttrWriter;
}

// Flag word bits of a machine (the daemons' bookkeeping).
enum {
    QVM_CONNECTED = 0x1,
    QVM_SCHEDD_UP = 0x2,
    QVM_STARTD_UP = 0x4,
    QVM_ACTIVE_REGION_MGR = 0x10,
    QVM_SEND_ALL = 0x20,
    QVM_HEARD_FROM = 0x200,
    QVM_STARTD_UPDATE_SEEN = 0x1000
};

class QvMachine : public Machine, public QvConfigStamp {
public:
    typedef UiList<QvAdapter>::cursor_t AdapterCursor;

    QvMachine();
    explicit QvMachine(const string& name);
    ~QvMachine() override;

    QV_Type type() override { return QV_ContextType; }
    QV_Type sub_type() override { return QV_MachineType; }
    const char* type_name() override { return "QvMachine"; }
    const char* type_name() const override { return "QvMachine"; }

    // ---- stanza and generation ----
    // (Re)initialises the machine from the "default" machine stanza (when
    // there is one) under the name `name`: 1.
    virtual int init(const string& name);
    // 1 when the "default" machine stanza exists.
    virtual int default_is_initialized();
    // Kinds kept from more than one source; machines are not.
    virtual int isHybrid() { return 0; }
    // 1 for a hybrid kind; else 0 without a default stanza; else init(name) and 1.
    virtual int reInit();
    // True when the machine belongs to the configuration now in force.
    virtual int isCurrent() { return isCurrentGeneration() ? 1 : 0; }
    // The "default" machine stanza (set by the configuration loader; owned by it).
    static QvMachine* default_machine;

    // ---- lists and sets ----
    virtual Element* key() { return Element::allocate_string(_name); }
    virtual int matches(Element* k);
    // Whether the machine is routed inside a machine group (always, here;
    // the daemons' machine classes filter their updates).
    virtual int enableRoute() { return 1; }
    // The registered machine named by `k`, with a reference; null when none.
    static QvMachine* locate(Element& k);
    // The registered machine named by `k`, made and registered when there is
    // none; with a reference.
    static QvMachine* allocate(Element& k);
    // A new machine through the daemon's machine factory (a plain QvMachine
    // when none is registered or it makes something else); not registered.
    static QvMachine* allocateMachine(const string& name);

    // ---- change bits ----
    virtual void setChangeBit(QV_Specification id) { changebits.setChangeBit(id); }
    void resetChangeBit(QV_Specification id) { changebits.resetChangeBit(id); }
    void setAllChangeBits() { changebits.setAllChangeBits(); }
    void resetAllChangeBits() { changebits.resetAllChangeBits(); }
    int isChanged() const { return changebits.isChanged(); }
    int isChanged(QV_Specification id) const { return changebits.isChanged(id); }
    ChangeBits& getChangeBits() { return changebits; }

    // ---- the machine's own virtual operations ----
    // Files the machine under the machine group its group name names (taken
    // out of its former group); 1, or 0 when no such group exists (logged).
    virtual int assign_machine_group();
    virtual void set_architecture(const string& v);
    // Empties the feature list; registers the texts of `list` as feature
    // names and appends them. Marks the attribute in every case.
    virtual void set_feature_list(Element* list);
    virtual void set_machine_speed(double v);
    // The pool numbers of `list` (an array of integers; null empties the list).
    virtual void set_pool_list(Element* list);
    virtual void set_cpus(int v);
    virtual void set_large_page_size(long v);
    virtual void set_large_page_count(long v);
    virtual void set_large_page_real_memory(long v);
    virtual void set_total_real_memory(long v);
    virtual void set_real_memory(long v);
    virtual void set_subnet(const string& v);
    virtual void set_custom_metric(int v);
    virtual void set_disk(long v);
    virtual void set_free_real_memory(long v);
    virtual void set_swap_space(long v);
    virtual void set_large_page_free(long v);
    // A NaN counts as a change.
    virtual void set_load_average(double v);
    virtual void set_master_node_exclusive(int v);
    virtual void set_opsys(const string& v);
    virtual void set_super_node(int v);
    virtual void set_super_segment(int v);
    virtual void set_shuffle_exchange_segment(int v);
    virtual void set_sector(int v);
    virtual void set_pages_freed(long v);
    virtual void set_pages_paged_in(long v);
    virtual void set_pages_paged_out(long v);
    virtual void set_pages_scanned(long v);
    virtual Vector<string>* get_reservation_list() { return &_reservation_list; }
    virtual void set_startd_configtime(int v);
    virtual void set_startd_microsec_time(int v);
    virtual void set_startd_enteredstate(int v);
    virtual void set_startd_running(int v);
    virtual void set_startd_state(const string& v);
    virtual void set_keyboard_idle(int v);
    virtual void set_tmp(long v);
    // A value not above 0 is stored as 0.0.
    virtual void set_hierarchical_level_delay(double v);
    // The run policy in force (not owned; kept by the configuration).
    virtual void setCurrentRunpolicy(QvRunpolicy* p);
    virtual void addCurrentRunpolicy(QvRunpolicy* p);
    // Empties the step list and appends the texts of `list` (null: empty). No change bit.
    virtual void set_step_list(Element* list);
    virtual void append_step_list(Element* list);
    virtual void append_step(const string& step);
    virtual HeartbeatStatus_t machineHeartbeatStatusValue() const;
    virtual void setMachineHeartbeatStatusValue(HeartbeatStatus_t s);
    // The machine's heartbeat status from its adapters: HB_UP when any adapter
    // (any member of an aggregate) is up, HB_REGION_DOWN when every adapter
    // with a status is region-down, HB_DOWN when the others are down, else
    // unchanged.
    virtual void evaluateMachineStatus();
    // Makes every adapter this machine's and lets it evaluate its state.
    virtual void initAdapters();
    // Drops the transactions waiting on the machine's outbound queues.
    virtual void cancelTransactions();

    // ---- further setters (change-marking) ----
    void set_startd_up_time(int v);
    void set_schedd_state(int v);
    void set_schedd_runs_here(int v);
    void set_startd_runs_here(int v);
    void set_regmgr_time_stamp(int v);
    void set_refresh_adapter_list(int v);
    void set_power_state(int v);  // keeps the value it replaces as the previous state
    void set_power_management_policy(const string& v);
    void set_energy_aware_enabled(int v);
    void set_power_frequency(int v);
    void set_supported_freqs(const SimpleVector<int>& v);
    void set_smt_state(int v);
    void set_rset_support_type(int v);
    void set_account_validation(int v);
    void set_full_instance(unsigned char v);
    void set_all_cpus(int v);
    void set_enforce_resources(int v);
    void set_machine_group_name(const string& v);
    void setMyRegion(const string& v);
    // The island of the machine's group (from the group's stanza).
    void set_island(const string& v);
    // A schedd's queue figures and its submit-only mark, as its report
    // (19) gives them: job steps in its queue in all, and of them idle,
    // pending, starting, running, unexpanded, held, removed, remove
    // pending and completed.
    void set_schedd_total_jobs(int v);
    void set_schedd_idle(int v);
    void set_schedd_pending(int v);
    void set_schedd_starting(int v);
    void set_schedd_running(int v);
    void set_schedd_unexpanded(int v);
    void set_schedd_held(int v);
    void set_schedd_removed(int v);
    void set_schedd_remove_pending(int v);
    void set_schedd_completed(int v);
    void set_submit_only(int v);
    void set_feature_list(const SimpleVector<string>& v);
    void set_pool_list(const SimpleVector<int>& v);

    // ---- bookkeeping (no change bits) ----
    void set_time_stamp(int v) { _time_stamp = v; }
    int get_time_stamp() const { return _time_stamp; }
    unsigned int getFlags() const { return _flags; }
    void setFlags(unsigned int bits) { _flags |= bits; }
    void clearFlags(unsigned int bits) { _flags &= ~bits; }
    // The core library's daemon flag word of the machine, apart from the
    // daemons' own flag word above (where a daemon keeps, say, "connected"
    // in bit 0x1): reconfiguration clears its lowest bit.
    unsigned int getDaemonFlags() const { return _daemon_flags; }
    void setDaemonFlags(unsigned int bits) { _daemon_flags |= bits; }
    void resetDaemonFlags() { _daemon_flags &= ~1u; }
    int testFlags(unsigned int bits) const { return (_flags & bits) == bits; }
    void setFlagWord(unsigned int word) { _flags = word; }

    // ---- getters ----
    const string& get_architecture() const { return _architecture; }
    const Vector<string>& get_feature_list() const { return _feature_list; }
    double get_machine_speed() const { return _machine_speed; }
    const Vector<int>& get_pool_list() const { return _pool_list; }
    int get_cpus() const { return _cpus; }
    long get_large_page_size() const { return _large_page_size; }
    long get_large_page_count() const { return _large_page_count; }
    long get_large_page_real_memory() const { return _large_page_real_memory; }
    long get_total_real_memory() const { return _total_real_memory; }
    long get_real_memory() const { return _real_memory; }
    const string& get_subnet() const { return _subnet; }
    int get_custom_metric() const { return _custom_metric; }
    long get_disk() const { return _disk; }
    long get_free_real_memory() const { return _free_real_memory; }
    long get_swap_space() const { return _swap_space; }
    long get_large_page_free() const { return _large_page_free; }
    double get_load_average() const { return _load_average; }
    int get_master_node_exclusive() const { return _master_node_exclusive; }
    const string& get_opsys() const { return _opsys; }
    int get_super_node() const { return _super_node; }
    int get_super_segment() const { return _super_segment; }
    int get_shuffle_exchange_segment() const { return _shuffle_exchange_segment; }
    int get_sector() const { return _sector; }
    long get_pages_freed() const { return _pages_freed; }
    long get_pages_paged_in() const { return _pages_paged_in; }
    long get_pages_paged_out() const { return _pages_paged_out; }
    long get_pages_scanned() const { return _pages_scanned; }
    int get_startd_configtime() const { return _startd_configtime; }
    int get_startd_microsec_time() const { return _startd_microsec_time; }
    int get_startd_enteredstate() const { return _startd_enteredstate; }
    int get_startd_running() const { return _startd_running; }
    const string& get_startd_state() const { return _startd_state; }
    int get_keyboard_idle() const { return _keyboard_idle; }
    long get_tmp() const { return _tmp; }
    double get_hierarchical_level_delay() const { return _hierarchical_level_delay; }
    // The run policy in force: the configuration's, else the one the startd reported.
    QvRunpolicy* getCurrentRunpolicy() const { return _runpolicy ? _runpolicy : _reported_runpolicy; }
    const Vector<string>& get_step_list() const { return _step_list; }
    int get_startd_up_time() const { return _startd_up_time; }
    int get_schedd_state() const { return _schedd_state; }
    int get_schedd_runs_here() const { return _schedd_runs_here; }
    // What the machine's stanza says, set only by the configuration (never
    // routed, so no report can change it): a schedd runs there; the schedd
    // is fenced (it may not act for its jobs any more); the schedd is a
    // public schedd host.
    int get_schedd_configured() const { return _cfg_schedd; }
    int get_schedd_fenced() const { return _cfg_schedd_fenced; }
    int get_schedd_host() const { return _cfg_schedd_host; }
    void set_schedd_configuration(int runs_here, int fenced, int public_host) {
        _cfg_schedd = runs_here;
        _cfg_schedd_fenced = fenced;
        _cfg_schedd_host = public_host;
    }
    int get_startd_runs_here() const { return _startd_runs_here; }
    int get_regmgr_time_stamp() const { return _regmgr_time_stamp; }
    int refreshAdapterList() const { return _refresh_adapter_list; }
    int get_power_state() const { return _power_state; }
    int get_prev_power_state() const { return _prev_power_state; }
    const string& get_power_management_policy() const { return _power_policy; }
    int get_energy_aware_enabled() const { return _energy_aware_enabled; }
    int get_power_frequency() const { return _power_frequency; }
    const Vector<int>& get_supported_freqs() const { return _supported_freqs; }
    int get_smt_state() const { return _smt_state; }
    int get_rset_support_type() const { return _rset_support_type; }
    int get_account_validation() const { return _account_validation; }
    unsigned char get_full_instance() const { return _full_instance; }
    int get_all_cpus() const { return _all_cpus; }
    int get_enforce_resources() const { return _enforce_resources; }
    const string& get_machine_group_name() const { return _machine_group_name; }
    const string& getMyRegion() const { return _region; }
    const string& get_island() const { return _island; }
    int get_schedd_total_jobs() const { return _schedd_total_jobs; }
    int get_schedd_idle() const { return _schedd_idle; }
    int get_schedd_pending() const { return _schedd_pending; }
    int get_schedd_starting() const { return _schedd_starting; }
    int get_schedd_running() const { return _schedd_running; }
    int get_schedd_unexpanded() const { return _schedd_unexpanded; }
    int get_schedd_held() const { return _schedd_held; }
    int get_schedd_removed() const { return _schedd_removed; }
    int get_schedd_remove_pending() const { return _schedd_remove_pending; }
    int get_schedd_completed() const { return _schedd_completed; }
    int get_submit_only() const { return _submit_only; }
    // The name of the machine group instance the machine was last filed under.
    const string& get_machine_group_instance_name() const { return _mgi_name; }

    // ---- resources ----
    // The resource of that name (index 0: the first), null when absent.
    QvResource* getResource(const string& name, int index = 0) { return _resources.getResource(name, index); }
    QvResourceList& getResourceList() { return _resources; }
    QvResource* getFirstResource(QvResourceList::cursor_t& cur) { return _resources.getFirstResource(cur); }
    QvResource* getNextResource(QvResourceList::cursor_t& cur) { return _resources.getNextResource(cur); }

    // ---- MCMs and processors, as the startd reports them ----
    McmManager* getMcmManager() { return &_mcms; }
    CpuManager* getCpuManager() {
        _cpu_manager.setAvailCpus(_avail_cpus);
        return &_cpu_manager;
    }
    const Vector<int>& get_avail_cpus() const { return _avail_cpus; }
    void set_avail_cpus(const SimpleVector<int>& v);
    // Makes `p` the reported run policy (the machine takes it over).
    void setReportedRunpolicy(QvRunpolicy* p);

    // ---- adapters (the machine holds one reference on each) ----
    QvAdapter* getFirstAdapter(AdapterCursor& cur) { return _adapters.first(cur); }
    QvAdapter* getNextAdapter(AdapterCursor& cur) { return _adapters.next(cur); }
    int adapterCount() const { return _adapters.size(); }
    // Adds an adapter (taking a reference; the adapter becomes this machine's).
    void addAdapter(QvAdapter* a);
    // Removes an adapter (giving back the reference); 0 when it is not one of the machine's.
    int removeAdapter(QvAdapter* a);
    QvAdapter* findAdapter(const string& name);
    // Drops adapters without a name and later adapters with a name seen before.
    virtual void scrubAdapterList();
    UiList<QvAdapter>& adapterList() { return _adapters; }

    // ---- machine group and instance ----
    // The machine's group, with a reference for the caller; null when none.
    QvMachineGroup* get_machine_group();
    // The machine's instance, with a reference for the caller; null when none.
    QvMachineGroupInstance* get_machine_group_instance();
    // Makes `mgi` the machine's instance (the machine holds a reference on it); null clears it.
    void set_machine_group_instance(QvMachineGroupInstance* mgi);
    // Files the machine under an instance of its group: the one it last
    // reported (by name), else one similar to the machine's own values, else
    // a new one. 1, or 0 when the machine has no group.
    virtual int attach_machine_group_instance();
    // Used by the machine group only: the group the machine is a member of.
    void setMachineGroupLink(QvMachineGroup* g) { _machine_group = g; }
    // A daemon's intake of a startd report's machine group instance: decodes
    // it from `stream` and files the machine under its group's instance of
    // the same values (an existing similar one, else a new one), leaving an
    // instance that loses its last machine. The decoding result. `who` names
    // the caller in log lines; a machine without a group ends the process,
    // reported at `src_file`:`src_line`.
    int receiveMachineGroupInstance(QvStream& stream, const char* who, const char* src_file, int src_line);

    // ---- locks ----
    // The machine's lock and its trace name "lock for machine <name>".
    Semaphore& machineLock() { return _machine_lock; }
    string lockName() const;
    // The daemons' machine lock calls, traced under D_LOCKING as
    // "<who>: Requesting/Acquired/Released lock for machine <name>".
    void writeLock(const char* who);
    void readLock(const char* who);
    void unlock(const char* who);

    // ---- routing ----
    int route(QvStream& s) override;
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    Element* fetch(QV_Specification id) override;
    Element* fetch(const char* name) override { return Context::fetch(name); }
    // Decodes the next machine object of `s` into the machine its name names:
    // `target` when given (the name must match), else the registered machine
    // of that name; a name that matches no machine is logged and the object is
    // read into a scratch machine and dropped (`found` false). With `create`
    // an unknown name makes and registers a new machine instead. On success
    // `out` is the machine decoded into with a reference (null when dropped).
    // With `within` (whose lock the caller holds) the group's own members are
    // looked at first, so that the machine registry is asked only for
    // machines that are not members.
    static int decodeNamed(QvStream& s, QvMachine*& out, bool create, bool& found,
                           QvMachineGroup* within = nullptr);

    // How decodeNamed treats the machines it finds on the calling thread
    // (set for one scope with DecodeModeHold):
    //   DECODE_APPLY   decode into the machine (the default);
    //   DECODE_SCRATCH decode into a scratch machine and drop it: nothing
    //                  changes, the result says whether the object decodes;
    //   DECODE_LOCKED  decode into the machine under its lock held for
    //                  writing, then call afterLockedDecode() without it;
    //                  inside a group (`within`) only the group's members
    //                  are decoded into, any other machine is skipped.
    enum DecodeMode { DECODE_APPLY = 0, DECODE_SCRATCH = 1, DECODE_LOCKED = 2 };
    static int decodeMode();
    static void setDecodeMode(int mode);
    class DecodeModeHold {
    public:
        explicit DecodeModeHold(int mode) : saved_(decodeMode()) { setDecodeMode(mode); }
        ~DecodeModeHold() { setDecodeMode(saved_); }

    private:
        int saved_;
    };
    // Work that follows a decode under DECODE_LOCKED and must not hold the
    // machine's lock (locks that are taken before it).
    virtual void afterLockedDecode() {}
    // Called under the lock before a decode under DECODE_LOCKED.
    virtual void beforeLockedDecode() {}

    // The attributes a reply asks for (a query's attribute-id vector). While
    // a SelectionHold is in scope on a thread, a machine routed there on a
    // client route carries its name and only the attributes the vector
    // names (adapters and resources by their list ids); other routes, and
    // a missing or empty vector, carry every attribute.
    class AttributeSelection {
    public:
        explicit AttributeSelection(const SimpleVector<int>* ids);
        bool all() const { return all_; }
        bool wants(int id) const;

    private:
        friend class QvMachine;
        static const int SPAN = QV_QvMachineMAX - QV_QvMachineORIGIN + 1;
        bool all_;
        uint64_t bits_[(SPAN + 63) / 64];
        std::vector<short> table_;  // the entries of the attribute table named, in table order
    };
    class SelectionHold {
    public:
        explicit SelectionHold(const AttributeSelection* sel);
        ~SelectionHold();
        SelectionHold(const SelectionHold&) = delete;
        SelectionHold& operator=(const SelectionHold&) = delete;

    private:
        const AttributeSelection* saved_;
    };

    // Takes the attributes `ids` (plain attributes of the machine's table)
    // from `from`, through the change-marking stores: a value that differs
    // marks its change bit. Ids that are not plain attributes are skipped.
    // The caller holds this machine's lock for writing.
    void takeAttributes(QvMachine& from, const int* ids, int count);

    // Copies the configuration values of `other` (the default stanza): groups,
    // features, pools, policies, resources.
    void copyConfiguration(QvMachine& other);

protected:
    ChangeBits changebits;

private:
    struct Attr;
    static const Attr* attrTable(int& n);
    static const Attr* findAttr(int id);
    int encodeAttr(qv_attr::AttrWriter& w, const Attr& a);
    int decodeAttr(QvStream& s, const Attr& a);
    void init_members();

    template <class T>
    void storeMarked(T& field, const T& v, int id) {
        if (field == v) return;
        field = v;
        setChangeBit((QV_Specification)id);
    }

    // What the startd reports.
    string _architecture;
    string _opsys;
    string _subnet;
    string _startd_state;
    Vector<string> _feature_list;
    Vector<string> _step_list;
    Vector<string> _reservation_list;
    Vector<int> _pool_list;
    Vector<int> _supported_freqs;
    Vector<int> _avail_cpus;
    int _account_validation;
    int _cpus;
    int _custom_metric;
    int _master_node_exclusive;
    int _super_node;
    int _super_segment;
    int _shuffle_exchange_segment;
    int _sector;
    int _startd_configtime;
    int _startd_microsec_time;
    int _startd_enteredstate;
    int _startd_running;
    int _keyboard_idle;
    int _startd_up_time;
    int _schedd_state;
    int _schedd_total_jobs;
    int _schedd_idle;
    int _schedd_pending;
    int _schedd_starting;
    int _schedd_running;
    int _schedd_unexpanded;
    int _schedd_held;
    int _schedd_removed;
    int _schedd_remove_pending;
    int _schedd_completed;
    int _submit_only;
    int _schedd_runs_here;
    int _startd_runs_here;
    int _regmgr_time_stamp;
    int _refresh_adapter_list;
    int _power_state;
    int _prev_power_state;
    int _energy_aware_enabled;
    int _power_frequency;
    int _smt_state;
    int _rset_support_type;
    int _all_cpus;
    int _enforce_resources;
    unsigned char _full_instance;
    long _large_page_size;
    long _large_page_count;
    long _large_page_real_memory;
    long _total_real_memory;
    long _real_memory;
    long _disk;
    long _free_real_memory;
    long _swap_space;
    long _large_page_free;
    long _pages_freed;
    long _pages_paged_in;
    long _pages_paged_out;
    long _pages_scanned;
    long _tmp;
    double _machine_speed;
    double _load_average;
    double _hierarchical_level_delay;
    string _power_policy;
    // Configuration and placement.
    string _machine_group_name;
    string _region;
    string _island;
    string _mgi_name;
    QvRunpolicy* _runpolicy;
    QvRunpolicy* _reported_runpolicy = nullptr;  // owned
    McmManager _mcms;
    CpuManager _cpu_manager;
    // This process's bookkeeping.
    int _heartbeat_status;  // a HeartbeatStatus_t
    unsigned int _flags;
    unsigned int _daemon_flags = 0;
    int _time_stamp;
    // Objects.
    UiList<QvAdapter> _adapters;
    QvResourceList _resources;
    QvMachineGroup* _machine_group;      // not referenced: the group holds the machine
    QvMachineGroupInstance* _mgi;        // referenced
    Semaphore _machine_lock;
    int _cfg_schedd = 0;
    int _cfg_schedd_fenced = 0;
    int _cfg_schedd_host = 0;
};

#endif

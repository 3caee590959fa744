/*
 * Holds the state of one machine and moves it between processes. A static table ties attribute ids
 * to fields, and fetch, encode, decode and takeAttributes work through it; adapters, resources,
 * MCMs and the run policy have branches of their own. Changes are noted in change bits, which
 * encode on an update route uses to choose what to send and then clears. The machine also belongs
 * to a group and shares a group instance with similar machines, moving to another when its data no
 * longer fit. decodeNamed picks the object that an arriving machine is decoded into and locks it
 * if the thread's decode mode asks for it.
 */
#include "QvMachine.h"

#include <cmath>
#include <vector>

#include "Dprintf.h"
#include "LockHold.h"
#include "QvDataModel.h"
#include "QvExcept.h"
#include "Printer.h"
#include "QvAdapter.h"
#include "QvAdapterManager.h"
#include "QvAttrRoute.h"
#include "QvConfigNames.h"
#include "QvMachineGroup.h"
#include "QvMachineGroupInstance.h"
#include "QvRunpolicy.h"
#include "QvStream.h"
#include "RefHold.h"
#include "ValueElement.h"

// The source of defaults: init() copies its configuration into another machine, and reInit()
// returns 0 while this is null, unless the machine is hybrid.
QvMachine* QvMachine::default_machine = nullptr;

// ---------------------------------------------------------------- attribute table

namespace {

// Tells encodeAttr, decodeAttr, fetch and takeAttributes what the void pointer from Attr::field
// points to: K_BYTE an unsigned char, K_LONG a long, K_STRINGS a Vector<string>. The kind must
// agree with the declared type of the member, because the static_casts cannot check it. A new kind
// needs a case in each of those four switches.
enum AttrKind { K_INT, K_LONG, K_DOUBLE, K_STRING, K_STRINGS, K_INTS, K_BYTE };

// These are bits, so a row can combine them: the heartbeat status has F_OBSERVER | F_NOMARK, which
// is 2 | 4 = 6. encode tests F_BOOK and F_OBSERVER to decide what to send; decodeAttr and
// takeAttributes test F_BOOK and F_NOMARK to decide whether a new value is marked.
enum AttrFlags {
    F_BOOK = 1,      // this process's bookkeeping: sent on client routes only, decoded without a mark
    F_OBSERVER = 2,  // not sent by a startd
    F_NOMARK = 4,    // decoded without a change mark
};

}  // namespace

// One row of the attribute table. It holds a function that finds the field in a given machine
// rather than an address, so a single table serves all machines.
struct QvMachine::Attr {
    int id;
    int kind;
    int flags;
    void* (*field)(QvMachine*);
};

// The lambda captures nothing, so it converts to the plain function pointer that Attr::field
// needs. It is expanded inside attrTable, a member function, and may therefore name members that
// outside code could not reach.
#define QVM_FIELD(member) [](QvMachine* m) -> void* { return &m->member; }

// The order of the rows is the order in which encode sends them, and it matters for the power
// state. Decoding a changed power state sets _prev_power_state to the receiver's old value; the
// row for the previous state comes later, so when both are sent the sender's own previous value is
// the one that stays.
const QvMachine::Attr* QvMachine::attrTable(int& n) {
    static const Attr table[] = {
        {QV_VarAccountValidation, K_INT, 0, QVM_FIELD(_account_validation)},
        {QV_VarArchitecture, K_STRING, 0, QVM_FIELD(_architecture)},
        {QV_VarOpSys, K_STRING, 0, QVM_FIELD(_opsys)},
        {QV_VarCpus, K_INT, 0, QVM_FIELD(_cpus)},
        {QV_VarMachineSpeed, K_DOUBLE, 0, QVM_FIELD(_machine_speed)},
        {QV_VarFeatureList, K_STRINGS, 0, QVM_FIELD(_feature_list)},
        {QV_VarPoolList, K_INTS, 0, QVM_FIELD(_pool_list)},
        {QV_VarLargePageSize, K_LONG, 0, QVM_FIELD(_large_page_size)},
        {QV_VarLargePageCount, K_LONG, 0, QVM_FIELD(_large_page_count)},
        {QV_VarLargePageRealMemory, K_LONG, 0, QVM_FIELD(_large_page_real_memory)},
        {QV_VarLargePageFree, K_LONG, 0, QVM_FIELD(_large_page_free)},
        {QV_VarTotalRealMemory, K_LONG, 0, QVM_FIELD(_total_real_memory)},
        {QV_VarRealMemory, K_LONG, 0, QVM_FIELD(_real_memory)},
        {QV_VarFreeRealMemory, K_LONG, 0, QVM_FIELD(_free_real_memory)},
        {QV_VarSwapSpace, K_LONG, 0, QVM_FIELD(_swap_space)},
        {QV_VarSubnet, K_STRING, 0, QVM_FIELD(_subnet)},
        {QV_VarCustomMetric, K_INT, 0, QVM_FIELD(_custom_metric)},
        {QV_VarDisk, K_LONG, 0, QVM_FIELD(_disk)},
        {QV_VarMachineTmp, K_LONG, 0, QVM_FIELD(_tmp)},
        {QV_VarLoadAverage, K_DOUBLE, 0, QVM_FIELD(_load_average)},
        {QV_VarMasterNodeExclusive, K_INT, 0, QVM_FIELD(_master_node_exclusive)},
        {QV_VarSuperNode, K_INT, 0, QVM_FIELD(_super_node)},
        {QV_VarSuperSegment, K_INT, 0, QVM_FIELD(_super_segment)},
        {QV_VarShuffleExchangeSegment, K_INT, 0, QVM_FIELD(_shuffle_exchange_segment)},
        {QV_VarSector, K_INT, 0, QVM_FIELD(_sector)},
        {QV_VarPagesFreed, K_LONG, 0, QVM_FIELD(_pages_freed)},
        {QV_VarPagesPagedIn, K_LONG, 0, QVM_FIELD(_pages_paged_in)},
        {QV_VarPagesPagedOut, K_LONG, 0, QVM_FIELD(_pages_paged_out)},
        {QV_VarPagesScanned, K_LONG, 0, QVM_FIELD(_pages_scanned)},
        {QV_VarStartdConfigTime, K_INT, 0, QVM_FIELD(_startd_configtime)},
        {QV_VarStartdMicroSecTime, K_INT, 0, QVM_FIELD(_startd_microsec_time)},
        {QV_VarStartdEnteredCurrentState, K_INT, 0, QVM_FIELD(_startd_enteredstate)},
        {QV_VarStartdRunning, K_INT, 0, QVM_FIELD(_startd_running)},
        {QV_VarStartdState, K_STRING, 0, QVM_FIELD(_startd_state)},
        {QV_VarStartdUpTime, K_INT, 0, QVM_FIELD(_startd_up_time)},
        {QV_VarKeyboardIdle, K_INT, 0, QVM_FIELD(_keyboard_idle)},
        {QV_VarMachineLevelDelay, K_DOUBLE, 0, QVM_FIELD(_hierarchical_level_delay)},
        {QV_VarReservationList, K_STRINGS, 0, QVM_FIELD(_reservation_list)},
        {QV_VarStepList, K_STRINGS, F_NOMARK, QVM_FIELD(_step_list)},
        {QV_VarScheddState, K_INT, 0, QVM_FIELD(_schedd_state)},
        // The schedd's figures: a startd never sends them.
        {QV_VarScheddTotalJobs, K_INT, F_OBSERVER, QVM_FIELD(_schedd_total_jobs)},
        {QV_VarScheddIdle, K_INT, F_OBSERVER, QVM_FIELD(_schedd_idle)},
        {QV_VarScheddPending, K_INT, F_OBSERVER, QVM_FIELD(_schedd_pending)},
        {QV_VarScheddStarting, K_INT, F_OBSERVER, QVM_FIELD(_schedd_starting)},
        {QV_VarScheddRunning, K_INT, F_OBSERVER, QVM_FIELD(_schedd_running)},
        {QV_VarScheddUnexpanded, K_INT, F_OBSERVER, QVM_FIELD(_schedd_unexpanded)},
        {QV_VarScheddHeld, K_INT, F_OBSERVER, QVM_FIELD(_schedd_held)},
        {QV_VarScheddRemoved, K_INT, F_OBSERVER, QVM_FIELD(_schedd_removed)},
        {QV_VarScheddRemovePending, K_INT, F_OBSERVER, QVM_FIELD(_schedd_remove_pending)},
        {QV_VarScheddCompleted, K_INT, F_OBSERVER, QVM_FIELD(_schedd_completed)},
        {QV_VarScheddSubmitOnly, K_INT, F_OBSERVER, QVM_FIELD(_submit_only)},
        {QV_VarScheddRunsHere, K_INT, 0, QVM_FIELD(_schedd_runs_here)},
        {QV_VarStartdRunsHere, K_INT, 0, QVM_FIELD(_startd_runs_here)},
        {QV_VarRegmgrTimeStamp, K_INT, 0, QVM_FIELD(_regmgr_time_stamp)},
        {QV_VarRefreshAdapterList, K_INT, 0, QVM_FIELD(_refresh_adapter_list)},
        {QV_VarMachinePowerState, K_INT, 0, QVM_FIELD(_power_state)},
        {QV_VarMachinePrevPowerState, K_INT, F_NOMARK, QVM_FIELD(_prev_power_state)},
        {QV_VarMachinePowerPolicy, K_STRING, 0, QVM_FIELD(_power_policy)},
        {QV_VarMachineEnergyAwareEnabled, K_INT, 0, QVM_FIELD(_energy_aware_enabled)},
        {QV_VarMachinePowerFrequency, K_INT, 0, QVM_FIELD(_power_frequency)},
        {QV_VarMachineSupportedFreqs, K_INTS, 0, QVM_FIELD(_supported_freqs)},
        {QV_VarMachineSmtState, K_INT, 0, QVM_FIELD(_smt_state)},
        {QV_VarMachineRSetSupportType, K_INT, 0, QVM_FIELD(_rset_support_type)},
        {QV_VarMachineAvailCpus, K_INTS, 0, QVM_FIELD(_avail_cpus)},
        {QV_VarMachineFullInstance, K_BYTE, 0, QVM_FIELD(_full_instance)},
        {QV_VarMachineAllCpus, K_INT, 0, QVM_FIELD(_all_cpus)},
        {QV_VarMachineEnforceResources, K_INT, 0, QVM_FIELD(_enforce_resources)},
        {QV_VarMachineMachineGroup, K_STRING, 0, QVM_FIELD(_machine_group_name)},
        {QV_VarMachineRegion, K_STRING, 0, QVM_FIELD(_region)},
        {QV_VarMachineIsland, K_STRING, 0, QVM_FIELD(_island)},
        {QV_VarMachineHeartbeatStatus, K_INT, F_OBSERVER | F_NOMARK, QVM_FIELD(_heartbeat_status)},
        {QV_VarMachineMgiName, K_STRING, F_BOOK, QVM_FIELD(_mgi_name)},
        {QV_VarRESDFlags, K_INT, F_BOOK, QVM_FIELD(_flags)},
        {QV_VarMachineTimeStamp, K_INT, F_BOOK, QVM_FIELD(_time_stamp)},
    };
    // Counted from the array itself, so a new row is picked up by the index in findAttr and by the
    // loops in encode without another edit.
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef QVM_FIELD

// Returns the row of an id, or null if it has none; fetch and decode then pass the id on to
// Context, and takeAttributes skips it. As an example, QV_VarCpus is in row 3 counting from 0, so
// index[QV_VarCpus - QV_QvMachineORIGIN] is 3 and the result is &table[3].
const QvMachine::Attr* QvMachine::findAttr(int id) {
    // The machine's ids lie between its ORIGIN and MAX ids: an array indexed
    // by id - ORIGIN finds an attribute's entry at once.
    static const int SPAN = QV_QvMachineMAX - QV_QvMachineORIGIN + 1;
    // Filled once, on the first call; C++ makes other threads wait until the initialisation of a
    // local static is done. -1 stands for an id within the range that has no row. If two rows had
    // the same id, the later one would be found.
    static const std::vector<short> index = [] {
        std::vector<short> v(SPAN, -1);
        int n = 0;
        const Attr* t = attrTable(n);
        for (int i = 0; i < n; ++i) {
            int at = t[i].id - QV_QvMachineORIGIN;
            // A row whose id lies outside the range is left out of the index instead of being
            // written past the end of the vector.
            if (at >= 0 && at < SPAN) v[at] = (short)i;
        }
        return v;
    }();
    // Compared before subtracting: an id off the wire may be any integer.
    if (id < QV_QvMachineORIGIN || id > QV_QvMachineMAX) return nullptr;
    int at = id - QV_QvMachineORIGIN;
    if (at >= SPAN || index[at] < 0) return nullptr;
    int n = 0;
    return &attrTable(n)[index[at]];
}

// Appends one attribute to the writer in the form its kind calls for. The results of the put calls
// are not looked at here: encode learns about the write from out.flush(). A return of 0 means that
// the kind has no case.
int QvMachine::encodeAttr(qv_attr::AttrWriter& w, const Attr& a) {
    void* f = a.field(this);
    switch (a.kind) {
    case K_INT: w.putInt(a.id, *static_cast<int*>(f)); return 1;
    case K_BYTE: w.putInt(a.id, *static_cast<unsigned char*>(f)); return 1;
    case K_LONG: w.putInt64(a.id, *static_cast<long*>(f)); return 1;
    case K_DOUBLE: w.putFloat(a.id, *static_cast<double*>(f)); return 1;
    case K_STRING: w.putString(a.id, *static_cast<string*>(f)); return 1;
    case K_STRINGS: w.putStrings(a.id, *static_cast<Vector<string>*>(f)); return 1;
    case K_INTS: w.putInts(a.id, *static_cast<Vector<int>*>(f)); return 1;
    default: return 0;
    }
}

// Reads one attribute of the table and stores it. Each case reads into a local variable and
// returns 0 if that fails, so a broken stream leaves the old value and its change mark alone. The
// comparison has to come before the assignment, since afterwards the old value is gone and nothing
// would count as a change.
int QvMachine::decodeAttr(QvStream& s, const Attr& a) {
    using namespace qv_attr;
    void* f = a.field(this);
    bool changed = false;
    switch (a.kind) {
    case K_INT: {
        int v = 0;
        if (!getInt(s, a.id, v)) return 0;
        int& field = *static_cast<int*>(f);
        changed = field != v;
        // Must run before the field is overwritten. With 2 stored and 5 arriving, the previous
        // state becomes 2 and the current one 5; if 5 arrives again, changed is false and the
        // previous state stays 2.
        if (a.id == QV_VarMachinePowerState && changed) _prev_power_state = field;
        field = v;
        // A refresh request is news every time it comes.
        if (a.id == QV_VarRefreshAdapterList && v) changed = true;
        break;
    }
    case K_BYTE: {
        int v = 0;
        if (!getInt(s, a.id, v)) return 0;
        unsigned char& field = *static_cast<unsigned char*>(f);
        // The value travels as an int and is narrowed before it is compared, so the comparison
        // sees what will be stored: with 8-bit bytes an incoming 257 becomes 1 and is no change if
        // 1 is already there.
        changed = field != (unsigned char)v;
        field = (unsigned char)v;
        break;
    }
    case K_LONG: {
        long v = 0;
        if (!getLong(s, a.id, v)) return 0;
        long& field = *static_cast<long*>(f);
        changed = field != v;
        field = v;
        break;
    }
    case K_DOUBLE: {
        double v = 0;
        if (!getFloat(s, a.id, v)) return 0;
        // Written as !(v > 0.0) so that NaN, for which each ordered comparison is false, becomes
        // 0.0 along with the negative values. set_hierarchical_level_delay applies the same rule.
        if (a.id == QV_VarMachineLevelDelay && !(v > 0.0)) v = 0.0;
        double& field = *static_cast<double*>(f);
        changed = !(field == v);  // an unordered comparison counts as a change
        field = v;
        break;
    }
    case K_STRING: {
        string v;
        if (!getString(s, a.id, v)) return 0;
        string& field = *static_cast<string*>(f);
        changed = !(field == v);
        field = v;
        break;
    }
    case K_STRINGS: {
        Vector<string> v;
        if (!getStrings(s, a.id, v)) return 0;
        Vector<string>& field = *static_cast<Vector<string>*>(f);
        changed = !sameStrings(field, v);
        field = v;
        break;
    }
    case K_INTS: {
        Vector<int> v;
        if (!getInts(s, a.id, v)) return 0;
        Vector<int>& field = *static_cast<Vector<int>*>(f);
        changed = !sameInts(field, v);
        field = v;
        break;
    }
    default: return 0;
    }
    // Bookkeeping and F_NOMARK attributes are stored but not marked, so their arrival alone does
    // not make a later update route send them on.
    if (changed && !(a.flags & (F_NOMARK | F_BOOK))) setChangeBit((QV_Specification)a.id);
    return 1;
}

// ---------------------------------------------------------------- life

void QvMachine::init_members() {
    // Both constructors call this, so a new plain member needs its starting value in one place.
    // The setters compare the new value with the stored one before they mark a change; an
    // uninitialised field would leave that mark to chance.
    _account_validation = 0;
    _cpus = 0;
    _custom_metric = 0;
    _master_node_exclusive = 0;
    _super_node = 0;
    _super_segment = 0;
    _shuffle_exchange_segment = 0;
    _sector = 0;
    _startd_configtime = 0;
    _startd_microsec_time = 0;
    _startd_enteredstate = 0;
    _startd_running = 0;
    _keyboard_idle = 0;
    _startd_up_time = 0;
    _schedd_state = 0;
    _schedd_total_jobs = 0;
    _schedd_idle = 0;
    _schedd_pending = 0;
    _schedd_starting = 0;
    _schedd_running = 0;
    _schedd_unexpanded = 0;
    _schedd_held = 0;
    _schedd_removed = 0;
    _schedd_remove_pending = 0;
    _schedd_completed = 0;
    _submit_only = 0;
    _schedd_runs_here = 0;
    _startd_runs_here = 0;
    _regmgr_time_stamp = 0;
    _refresh_adapter_list = 0;
    _power_state = PowerUnknown;
    _prev_power_state = PowerUnknown;
    _energy_aware_enabled = 0;
    _power_frequency = 0;
    _smt_state = 0;
    _rset_support_type = 0;
    _all_cpus = 0;
    _enforce_resources = 0;
    _full_instance = 0;
    _large_page_size = 0;
    _large_page_count = 0;
    _large_page_real_memory = 0;
    _total_real_memory = 0;
    _real_memory = 0;
    _disk = 0;
    _free_real_memory = 0;
    _swap_space = 0;
    _large_page_free = 0;
    _pages_freed = 0;
    _pages_paged_in = 0;
    _pages_paged_out = 0;
    _pages_scanned = 0;
    _tmp = 0;
    _machine_speed = 0.0;
    _load_average = 0.0;
    _hierarchical_level_delay = 0.0;
    _runpolicy = nullptr;
    _heartbeat_status = HB_UNKNOWN;
    _flags = 0;
    _time_stamp = 0;
    // Null means that the machine is in no group yet: attach_machine_group_instance() then returns
    // 0, and assign_machine_group() has no old group to leave.
    _machine_group = nullptr;
    _mgi = nullptr;
}

// The change bits cover the ids from QV_QvMachineORIGIN to QV_QvMachineMAX, the same range that
// findAttr and AttributeSelection accept.
QvMachine::QvMachine()
    : changebits(QV_QvMachineORIGIN, QV_QvMachineMAX), _machine_lock(1, SEM_DEFAULT, SEM_LAZY) {
    init_members();
    qv_data_model_ready();
}

QvMachine::QvMachine(const string& name)
    : Machine(name), changebits(QV_QvMachineORIGIN, QV_QvMachineMAX), _machine_lock(1, SEM_DEFAULT, SEM_LAZY) {
    init_members();
    qv_data_model_ready();
}

// Gives back what the machine owns: its adapters, the reported run policy, which
// setReportedRunpolicy took over, and the reference on its group instance. _runpolicy is not
// deleted, because it is a borrowed pointer that several machines can share through
// copyConfiguration. _machine_group is not released either, since the references that
// get_machine_group() takes belong to its callers.
QvMachine::~QvMachine() {
    releaseAdapterList(_adapters);
    delete _reported_runpolicy;
    if (_mgi) {
        _mgi->rel_ref("virtual QvMachine::~QvMachine()");
        _mgi = nullptr;
    }
}

string QvMachine::lockName() const {
    string n("lock for machine ");
    n += _name;
    return n;
}

// ---------------------------------------------------------------- stanza

int QvMachine::default_is_initialized() { return default_machine != nullptr; }

// Fills the machine from the defaults, if there are any, and gives it its name. The test against
// this keeps the default machine from copying from itself. The result is 1 even without a default
// machine; a caller that needs the defaults checks for them first, as reInit() does.
int QvMachine::init(const string& name) {
    if (default_machine && default_machine != this) copyConfiguration(*default_machine);
    _name = name;
    return 1;
}

// Applies the defaults again under the same name. A hybrid machine is left as it is and reported
// as success. The name is copied first so that init() does not receive a reference to the very
// member it assigns.
int QvMachine::reInit() {
    if (isHybrid()) return 1;
    if (!default_is_initialized()) return 0;
    string n = _name;
    init(n);
    return 1;
}

// Copies chosen attributes from another machine without a stream, comparing before it stores and
// marking under the same flags as decodeAttr. Ids without a row are skipped, and a null list or
// the machine itself as source changes nothing. No lock is taken here, so the caller must keep
// both machines from changing meanwhile.
void QvMachine::takeAttributes(QvMachine& from, const int* ids, int count) {
    for (int i = 0; ids && i < count; ++i) {
        const Attr* a = findAttr(ids[i]);
        if (!a || &from == this) continue;
        void* to = a->field(this);
        void* src = a->field(&from);
        bool changed = false;
        switch (a->kind) {
        case K_INT: {
            int& f = *static_cast<int*>(to);
            const int v = *static_cast<int*>(src);
            changed = f != v;
            // Taken while f still has the old state. If the list names the previous power state
            // after the current one, the source's own previous value then replaces this one.
            if (a->id == QV_VarMachinePowerState && changed) _prev_power_state = f;
            f = v;
            break;
        }
        case K_BYTE: {
            unsigned char& f = *static_cast<unsigned char*>(to);
            changed = f != *static_cast<unsigned char*>(src);
            f = *static_cast<unsigned char*>(src);
            break;
        }
        case K_LONG: {
            long& f = *static_cast<long*>(to);
            changed = f != *static_cast<long*>(src);
            f = *static_cast<long*>(src);
            break;
        }
        case K_DOUBLE: {
            double& f = *static_cast<double*>(to);
            changed = !(f == *static_cast<double*>(src));
            f = *static_cast<double*>(src);
            break;
        }
        case K_STRING: {
            string& f = *static_cast<string*>(to);
            changed = !(f == *static_cast<string*>(src));
            f = *static_cast<string*>(src);
            break;
        }
        case K_STRINGS: {
            Vector<string>& f = *static_cast<Vector<string>*>(to);
            changed = !qv_attr::sameStrings(f, *static_cast<Vector<string>*>(src));
            f = *static_cast<Vector<string>*>(src);
            break;
        }
        case K_INTS: {
            Vector<int>& f = *static_cast<Vector<int>*>(to);
            changed = !qv_attr::sameInts(f, *static_cast<Vector<int>*>(src));
            f = *static_cast<Vector<int>*>(src);
            break;
        }
        default: continue;
        }
        if (changed && !(a->flags & (F_NOMARK | F_BOOK))) setChangeBit((QV_Specification)a->id);
    }
}

// Takes over the configured attributes but not the measured ones such as load or free memory. The
// setters mark an attribute only where it differs, while the run policy and the resources are
// assigned directly and leave no mark. The policy pointer is shared, not duplicated, so the policy
// must live as long as a machine points to it. Copying the group name does not move the machine:
// that is the work of assign_machine_group().
void QvMachine::copyConfiguration(QvMachine& o) {
    set_machine_group_name(o._machine_group_name);
    setMyRegion(o._region);
    set_island(o._island);
    set_feature_list(o._feature_list);
    set_pool_list(o._pool_list);
    set_master_node_exclusive(o._master_node_exclusive);
    set_custom_metric(o._custom_metric);
    set_machine_speed(o._machine_speed);
    set_power_management_policy(o._power_policy);
    set_hierarchical_level_delay(o._hierarchical_level_delay);
    set_all_cpus(o._all_cpus);
    set_enforce_resources(o._enforce_resources);
    _runpolicy = o._runpolicy;
    _resources = o._resources;
}

int QvMachine::matches(Element* k) {
    if (!k) return 0;
    string t;
    return Machine::nameCompare(k->to_string(t), _name) == 0;
}

// Looks up a registered machine by the name in the key. The lookup hands over a reference, which m
// adopts; if the machine is a QvMachine, that reference goes to the caller, who has to release it.
// For another kind of machine m drops the reference on return and the result is null.
QvMachine* QvMachine::locate(Element& k) {
    string name;
    k.to_string(name);
    RefHold<Machine> m =
        RefHold<Machine>::adopt(Machine::find_machine(name, 1), "static QvMachine* QvMachine::locate(Element&)");
    QvMachine* q = dynamic_cast<QvMachine*>(m.get());
    // A machine of this layer's kind goes to the caller with its reference.
    if (q) m.release();
    return q;
}

// Prefers the registered factory, so a program can have machines of its own subclass made here.
// The factory takes no name, hence the setName(). If it returns something that is not a QvMachine,
// that object is deleted and a plain QvMachine is made instead. The result is not registered;
// allocate() does that.
QvMachine* QvMachine::allocateMachine(const string& name) {
    if (Machine::_allocFcn) {
        Machine* m = Machine::_allocFcn();
        QvMachine* q = dynamic_cast<QvMachine*>(m);
        if (q) {
            q->setName(name);
            return q;
        }
        delete m;
    }
    return new QvMachine(name);
}

// Finds the machine or creates and registers it. A non-null result carries a reference that the
// caller must release, whichever path it came from. An empty name creates nothing and gives null.
// The lookup and the registration are separate steps, so the outcome of add_machine decides
// whether the new object or one registered in between is returned.
QvMachine* QvMachine::allocate(Element& k) {
    QvMachine* q = locate(k);
    if (q) return q;
    string name;
    k.to_string(name);
    if (name.empty()) return nullptr;
    RefHold<QvMachine> fresh(allocateMachine(name), "static QvMachine* QvMachine::allocate(Element&)");
    if (Machine::add_machine(fresh.get())) return fresh.release();
    // Somebody registered the name meanwhile: use theirs.
    fresh.reset();
    return locate(k);
}

// ---------------------------------------------------------------- setters of the table

void QvMachine::set_architecture(const string& v) { storeMarked(_architecture, v, QV_VarArchitecture); }

// Replaces the features with those in the list; a null list leaves none. The field is cleared
// first because insert_stringlist adds to what is there, as append_step_list relies on. This form
// marks the attribute even if the new list equals the old one, unlike the overload for a vector.
void QvMachine::set_feature_list(Element* list) {
    _feature_list.clear();
    if (list) {
        QvConfigNames::add_stringlist(list, QV_FeatureType);
        QvConfigNames::insert_stringlist(list, _feature_list);
    }
    setChangeBit(QV_VarFeatureList);
}

// The comparison also covers a caller that passes the machine's own list: it equals itself, so the
// function returns before the field, and with it v, would be emptied ahead of the copy.
void QvMachine::set_feature_list(const SimpleVector<string>& v) {
    if (qv_attr::sameStrings(_feature_list, v)) return;
    _feature_list = Vector<string>();
    for (int i = 0; i < v.size(); ++i) _feature_list.insert(v.rep[i]);
    setChangeBit(QV_VarFeatureList);
}

void QvMachine::set_machine_speed(double v) {
    if (_machine_speed == v) return;
    _machine_speed = v;
    setChangeBit(QV_VarMachineSpeed);
}

// Accepts an array of integers or a single value: an array of 1 and 3 gives the pools 1 and 3, a
// scalar 4 gives the one pool 4. A null element, or one that yields no integer, gives an empty
// list, which clears the pools. The vector overload then decides whether this is a change.
void QvMachine::set_pool_list(Element* list) {
    Vector<int> pools;
    if (list) {
        ArrayElement* a = dynamic_cast<ArrayElement*>(list);
        if (a && a->ints()) {
            pools = *a->ints();
        } else {
            int v = 0;
            if (list->to_int(v)) pools.insert(v);
        }
    }
    set_pool_list(pools);
}

void QvMachine::set_pool_list(const SimpleVector<int>& v) {
    if (qv_attr::sameInts(_pool_list, v)) return;
    _pool_list = Vector<int>();
    for (int i = 0; i < v.size(); ++i) _pool_list.insert(v.rep[i]);
    setChangeBit(QV_VarPoolList);
}

// In this setter and the similar ones below, the id must be the one that attrTable pairs with the
// same field. Update routes choose attributes by id, so a wrong id here would announce a different
// attribute than the one that was altered.
void QvMachine::set_cpus(int v) { storeMarked(_cpus, v, QV_VarCpus); }
void QvMachine::set_large_page_size(long v) { storeMarked(_large_page_size, v, QV_VarLargePageSize); }
void QvMachine::set_large_page_count(long v) { storeMarked(_large_page_count, v, QV_VarLargePageCount); }
void QvMachine::set_large_page_real_memory(long v) {
    storeMarked(_large_page_real_memory, v, QV_VarLargePageRealMemory);
}
void QvMachine::set_total_real_memory(long v) { storeMarked(_total_real_memory, v, QV_VarTotalRealMemory); }
void QvMachine::set_real_memory(long v) { storeMarked(_real_memory, v, QV_VarRealMemory); }
void QvMachine::set_subnet(const string& v) { storeMarked(_subnet, v, QV_VarSubnet); }
void QvMachine::set_custom_metric(int v) { storeMarked(_custom_metric, v, QV_VarCustomMetric); }
void QvMachine::set_disk(long v) { storeMarked(_disk, v, QV_VarDisk); }
void QvMachine::set_free_real_memory(long v) { storeMarked(_free_real_memory, v, QV_VarFreeRealMemory); }
void QvMachine::set_swap_space(long v) { storeMarked(_swap_space, v, QV_VarSwapSpace); }
void QvMachine::set_large_page_free(long v) { storeMarked(_large_page_free, v, QV_VarLargePageFree); }

void QvMachine::set_load_average(double v) {
    // NaN compares unequal to everything, itself included: it counts as a change.
    if (_load_average == v) return;
    _load_average = v;
    setChangeBit(QV_VarLoadAverage);
}

void QvMachine::set_master_node_exclusive(int v) { storeMarked(_master_node_exclusive, v, QV_VarMasterNodeExclusive); }
void QvMachine::set_opsys(const string& v) { storeMarked(_opsys, v, QV_VarOpSys); }
void QvMachine::set_super_node(int v) { storeMarked(_super_node, v, QV_VarSuperNode); }
void QvMachine::set_super_segment(int v) { storeMarked(_super_segment, v, QV_VarSuperSegment); }
void QvMachine::set_shuffle_exchange_segment(int v) {
    storeMarked(_shuffle_exchange_segment, v, QV_VarShuffleExchangeSegment);
}
void QvMachine::set_sector(int v) { storeMarked(_sector, v, QV_VarSector); }
void QvMachine::set_pages_freed(long v) { storeMarked(_pages_freed, v, QV_VarPagesFreed); }
void QvMachine::set_pages_paged_in(long v) { storeMarked(_pages_paged_in, v, QV_VarPagesPagedIn); }
void QvMachine::set_pages_paged_out(long v) { storeMarked(_pages_paged_out, v, QV_VarPagesPagedOut); }
void QvMachine::set_pages_scanned(long v) { storeMarked(_pages_scanned, v, QV_VarPagesScanned); }
void QvMachine::set_startd_configtime(int v) { storeMarked(_startd_configtime, v, QV_VarStartdConfigTime); }
void QvMachine::set_startd_microsec_time(int v) { storeMarked(_startd_microsec_time, v, QV_VarStartdMicroSecTime); }
void QvMachine::set_startd_enteredstate(int v) {
    storeMarked(_startd_enteredstate, v, QV_VarStartdEnteredCurrentState);
}
void QvMachine::set_startd_running(int v) { storeMarked(_startd_running, v, QV_VarStartdRunning); }
void QvMachine::set_startd_state(const string& v) { storeMarked(_startd_state, v, QV_VarStartdState); }
void QvMachine::set_keyboard_idle(int v) { storeMarked(_keyboard_idle, v, QV_VarKeyboardIdle); }
void QvMachine::set_tmp(long v) { storeMarked(_tmp, v, QV_VarMachineTmp); }

void QvMachine::set_hierarchical_level_delay(double v) {
    double stored = v > 0.0 ? v : 0.0;
    if (_hierarchical_level_delay == stored) return;
    _hierarchical_level_delay = stored;
    setChangeBit(QV_VarMachineLevelDelay);
}

// Borrows the policy: the machine neither deletes it nor takes a reference. Pointers are compared,
// not contents, so changing a policy in place and setting it again leaves no mark.
void QvMachine::setCurrentRunpolicy(QvRunpolicy* p) {
    if (_runpolicy == p) return;
    _runpolicy = p;
    setChangeBit(QV_VarMachineRunpolicy);
}

// Takes ownership of p and deletes the policy it replaces. The early return for the same pointer
// is needed, as p would otherwise be deleted and then stored. A different object with an equal
// summary replaces the old one without a mark; going from no policy to one, or from one to none,
// is marked. The summaries are compared before the delete because the old one is gone after it.
void QvMachine::setReportedRunpolicy(QvRunpolicy* p) {
    if (p == _reported_runpolicy) return;
    bool changed = !_reported_runpolicy || !p || !(_reported_runpolicy->summary() == p->summary());
    delete _reported_runpolicy;
    _reported_runpolicy = p;
    if (changed) setChangeBit(QV_VarMachineRunpolicy);
}

void QvMachine::set_avail_cpus(const SimpleVector<int>& v) {
    if (qv_attr::sameInts(_avail_cpus, v)) return;
    static_cast<SimpleVector<int>&>(_avail_cpus) = v;
    setChangeBit(QV_VarMachineAvailCpus);
}

// The first policy wins: once one is set, further calls change nothing, and setCurrentRunpolicy
// has to be used to replace it.
void QvMachine::addCurrentRunpolicy(QvRunpolicy* p) {
    if (!_runpolicy) setCurrentRunpolicy(p);
}

// The step list is changed without a change mark here and in the two append methods, in keeping
// with its F_NOMARK row. A null list empties it.
void QvMachine::set_step_list(Element* list) {
    _step_list.clear();
    if (list) QvConfigNames::insert_stringlist(list, _step_list);
}

void QvMachine::append_step_list(Element* list) {
    if (list) QvConfigNames::insert_stringlist(list, _step_list);
}

void QvMachine::append_step(const string& step) { _step_list.insert(step); }

void QvMachine::set_startd_up_time(int v) { storeMarked(_startd_up_time, v, QV_VarStartdUpTime); }
void QvMachine::set_schedd_state(int v) { storeMarked(_schedd_state, v, QV_VarScheddState); }
void QvMachine::set_schedd_runs_here(int v) { storeMarked(_schedd_runs_here, v, QV_VarScheddRunsHere); }
void QvMachine::set_startd_runs_here(int v) { storeMarked(_startd_runs_here, v, QV_VarStartdRunsHere); }
void QvMachine::set_regmgr_time_stamp(int v) { storeMarked(_regmgr_time_stamp, v, QV_VarRegmgrTimeStamp); }
void QvMachine::set_refresh_adapter_list(int v) { storeMarked(_refresh_adapter_list, v, QV_VarRefreshAdapterList); }

// The early return keeps a repeated state from overwriting the previous one with the current one.
// Only the current state is marked; a receiver of the update works out the previous state itself
// in decodeAttr, from what it had stored.
void QvMachine::set_power_state(int v) {
    if (_power_state == v) return;
    _prev_power_state = _power_state;
    _power_state = v;
    setChangeBit(QV_VarMachinePowerState);
}

void QvMachine::set_power_management_policy(const string& v) {
    storeMarked(_power_policy, v, QV_VarMachinePowerPolicy);
}
void QvMachine::set_energy_aware_enabled(int v) {
    storeMarked(_energy_aware_enabled, v, QV_VarMachineEnergyAwareEnabled);
}
void QvMachine::set_power_frequency(int v) { storeMarked(_power_frequency, v, QV_VarMachinePowerFrequency); }

void QvMachine::set_supported_freqs(const SimpleVector<int>& v) {
    if (qv_attr::sameInts(_supported_freqs, v)) return;
    _supported_freqs = Vector<int>();
    for (int i = 0; i < v.size(); ++i) _supported_freqs.insert(v.rep[i]);
    setChangeBit(QV_VarMachineSupportedFreqs);
}

void QvMachine::set_smt_state(int v) { storeMarked(_smt_state, v, QV_VarMachineSmtState); }
void QvMachine::set_rset_support_type(int v) { storeMarked(_rset_support_type, v, QV_VarMachineRSetSupportType); }
void QvMachine::set_account_validation(int v) { storeMarked(_account_validation, v, QV_VarAccountValidation); }
void QvMachine::set_full_instance(unsigned char v) { storeMarked(_full_instance, v, QV_VarMachineFullInstance); }
void QvMachine::set_all_cpus(int v) { storeMarked(_all_cpus, v, QV_VarMachineAllCpus); }
void QvMachine::set_enforce_resources(int v) { storeMarked(_enforce_resources, v, QV_VarMachineEnforceResources); }
void QvMachine::set_machine_group_name(const string& v) {
    storeMarked(_machine_group_name, v, QV_VarMachineMachineGroup);
}
void QvMachine::setMyRegion(const string& v) { storeMarked(_region, v, QV_VarMachineRegion); }
void QvMachine::set_island(const string& v) { storeMarked(_island, v, QV_VarMachineIsland); }
void QvMachine::set_schedd_total_jobs(int v) { storeMarked(_schedd_total_jobs, v, QV_VarScheddTotalJobs); }
void QvMachine::set_schedd_idle(int v) { storeMarked(_schedd_idle, v, QV_VarScheddIdle); }
void QvMachine::set_schedd_pending(int v) { storeMarked(_schedd_pending, v, QV_VarScheddPending); }
void QvMachine::set_schedd_starting(int v) { storeMarked(_schedd_starting, v, QV_VarScheddStarting); }
void QvMachine::set_schedd_running(int v) { storeMarked(_schedd_running, v, QV_VarScheddRunning); }
void QvMachine::set_schedd_unexpanded(int v) { storeMarked(_schedd_unexpanded, v, QV_VarScheddUnexpanded); }
void QvMachine::set_schedd_held(int v) { storeMarked(_schedd_held, v, QV_VarScheddHeld); }
void QvMachine::set_schedd_removed(int v) { storeMarked(_schedd_removed, v, QV_VarScheddRemoved); }
void QvMachine::set_schedd_remove_pending(int v) {
    storeMarked(_schedd_remove_pending, v, QV_VarScheddRemovePending);
}
void QvMachine::set_schedd_completed(int v) { storeMarked(_schedd_completed, v, QV_VarScheddCompleted); }
void QvMachine::set_submit_only(int v) { storeMarked(_submit_only, v, QV_VarScheddSubmitOnly); }

// ---------------------------------------------------------------- heartbeat

HeartbeatStatus_t QvMachine::machineHeartbeatStatusValue() const {
    if (Printer::getDefPrinter() && dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_ADAPTER, "HB: %s: %s heartbeat state is %d\n", __PRETTY_FUNCTION__, _name.c_str(),
                 (int)_heartbeat_status);
    return (HeartbeatStatus_t)_heartbeat_status;
}

// Stores the status without a change mark, as its F_NOMARK row does for decoding, so setting it
// does not put it into the next update.
void QvMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t s) {
    if (Printer::getDefPrinter() && dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_ADAPTER | D_FULLDEBUG, "%s: %s heartbeat state is set to  %d\n", __PRETTY_FUNCTION__,
                 _name.c_str(), (int)s);
    _heartbeat_status = s;
}

// Derives the machine's status from its adapters. One adapter that is up is enough for HB_UP;
// without one, a plain down outweighs a region down. For example, 0 up, 1 down and 2 region down
// give HB_DOWN, while 0 up, 0 down and 2 region down give HB_REGION_DOWN. If no adapter reports
// one of these three states, the old status stays.
void QvMachine::evaluateMachineStatus() {
    int up = 0, down = 0, region_down = 0;
    auto count = [&](QvAdapter* a) {
        switch (a->heartbeatStatus()) {
        case HB_UP: ++up; break;
        case HB_DOWN: ++down; break;
        case HB_REGION_DOWN: ++region_down; break;
        default: break;
        }
    };
    for (QvAdapter* a : _adapters) {
        if (!a) continue;
        // A manager is represented by the adapters it manages and is not counted itself, so one
        // without managed adapters adds nothing to the counts.
        if (QvAdapterManager* mgr = a->adapterManager()) {
            for (QvSwitchAdapter* m : mgr->managedAdapters())
                if (m) count(m);
        } else {
            count(a);
        }
    }
    if (up)
        setMachineHeartbeatStatusValue(HB_UP);
    else if (region_down && !down)
        setMachineHeartbeatStatusValue(HB_REGION_DOWN);
    else if (down)
        setMachineHeartbeatStatusValue(HB_DOWN);
}

void QvMachine::initAdapters() {
    // Each adapter gets its machine before its connection status is evaluated, and the adapters
    // under a manager are evaluated before the manager, whose own evaluation then finds theirs up
    // to date.
    for (QvAdapter* a : _adapters) {
        if (!a) continue;
        a->setMachine(this);
        if (QvAdapterManager* mgr = a->adapterManager())
            for (QvSwitchAdapter* m : mgr->managedAdapters())
                if (m) {
                    m->setMachine(this);
                    m->evaluateAdapterConnectionStatus();
                }
        a->evaluateAdapterConnectionStatus();
    }
}

void QvMachine::cancelTransactions() { purgeQueues(); }

// ---------------------------------------------------------------- adapters

void QvMachine::addAdapter(QvAdapter* a) {
    if (!a) return;
    // The list keeps a reference of its own, which removeAdapter gives back when the adapter
    // leaves.
    a->get_ref("void QvMachine::addAdapter(QvAdapter*)");
    a->setMachine(this);
    _adapters.insert_last(a);
    setChangeBit(QV_VarAdapterList);
}

int QvMachine::removeAdapter(QvAdapter* a) {
    // An adapter that is not in the list returns 0 here, before its machine pointer or its
    // references are touched; it may belong to another machine.
    if (!a || !_adapters.delete_elem(a)) return 0;
    // Has to come before rel_ref, which may give up the last reference and destroy the adapter.
    a->setMachine(nullptr);
    a->rel_ref("int QvMachine::removeAdapter(QvAdapter*)");
    setChangeBit(QV_VarAdapterList);
    return 1;
}

QvAdapter* QvMachine::findAdapter(const string& name) {
    for (QvAdapter* a : _adapters)
        if (a && a->adapterName() == name) return a;
    return nullptr;
}

// Drops adapters without a name and the later ones of a repeated name. Of the names "en0", "" and
// "en0", the first stays and the other two go. Which adapter survives depends on the order of the
// list.
void QvMachine::scrubAdapterList() {
    // The adapters to drop are collected first, because removing them inside the loop would change
    // the list being walked. The pointers in seen refer to names inside adapters that are kept, so
    // they stay valid until the walk is over.
    std::vector<QvAdapter*> drop;
    std::vector<const string*> seen;
    for (QvAdapter* a : _adapters) {
        if (!a) continue;
        bool dup = a->adapterName().empty();
        for (const string* n : seen) dup = dup || *n == a->adapterName();
        if (dup)
            drop.push_back(a);
        else
            seen.push_back(&a->adapterName());
    }
    for (QvAdapter* a : drop) {
        // Logged before the removal, since the adapter and its name may no longer exist
        // afterwards.
        dprintfx(D_FULLDEBUG, "%s: dropping adapter \"%s\" of machine %s.\n", __PRETTY_FUNCTION__,
                 a->adapterName().c_str(), _name.c_str());
        removeAdapter(a);
    }
}

// ---------------------------------------------------------------- group and instance

QvMachineGroup* QvMachine::get_machine_group() {
    // The pointer is read once, so the group that gets the reference is the one returned. The
    // caller owes a rel_ref; the callers here leave that to RefHold::adopt. Null is passed through
    // without a reference.
    QvMachineGroup* g = _machine_group;
    if (g) g->get_ref("QvMachineGroup* QvMachine::get_machine_group()");
    return g;
}

QvMachineGroupInstance* QvMachine::get_machine_group_instance() {
    QvMachineGroupInstance* i = _mgi;
    if (i) i->get_ref("QvMachineGroupInstance* QvMachine::get_machine_group_instance()");
    return i;
}

// Switches the machine's own pointer and its reference, but not the member list of the instance:
// callers pair this with add_machine or delete_machine. The new reference is taken before the old
// one is dropped, and the old one goes last, when pointer and name already agree. The name is kept
// beside the pointer because the attribute table sends it to clients. Setting the same instance
// again changes nothing.
void QvMachine::set_machine_group_instance(QvMachineGroupInstance* mgi) {
    static const char* const who = "void QvMachine::set_machine_group_instance(QvMachineGroupInstance*)";
    if (mgi == _mgi) return;
    if (mgi) mgi->get_ref(who);
    QvMachineGroupInstance* old = _mgi;
    _mgi = mgi;
    _mgi_name = mgi ? mgi->get_name() : string();
    if (old) old->rel_ref(who);
}

// Moves the machine into the group whose name it carries. The group is looked up before the old
// one is left, so an unknown name returns 0 and the machine stays where it was. If it is already
// in the right group, nothing happens and the result is 1.
int QvMachine::assign_machine_group() {
    static const char* const who = "virtual int QvMachine::assign_machine_group()";
    RefHold<QvMachineGroup> target = RefHold<QvMachineGroup>::adopt(QvMachineGroup::find_machine_group(_machine_group_name), who);
    if (!target) {
        dprintfx(D_ALWAYS, "%s: Machine %s names the machine group \"%s\", which is not defined.\n", who,
                 _name.c_str(), _machine_group_name.c_str());
        return 0;
    }
    QvMachineGroup* old = _machine_group;
    if (old != target.get()) {
        if (old) old->delete_machine(this);
        target->add_machine(this);
    }
    return 1;
}

// Reads the instance data a startd sends and puts the machine into a fitting instance. If the data
// still fit the current instance, the machine stays there; otherwise it joins a similar instance
// of the group, or the received object becomes a new one. On a failed read the result is 0 and the
// membership is unchanged. who, src_file and src_line serve the messages and the reference
// tracing.
int QvMachine::receiveMachineGroupInstance(QvStream& stream, const char* who, const char* src_file, int src_line) {
    using InstanceRef = RefHold<QvMachineGroupInstance>;
    RefHold<QvMachineGroup> mg = RefHold<QvMachineGroup>::adopt(get_machine_group(), who);
    // This reference is separate from the machine's own. It keeps the old instance alive after
    // set_machine_group_instance(nullptr), when its member list, size and name are still needed.
    InstanceRef cur = InstanceRef::adopt(get_machine_group_instance(), who);
    if (!mg) {
        string text;
        dprintfToBuf(text, D_ALWAYS, "Machine %s has a NULL machine group.\n", _name.c_str());
        qvexcept(text.c_str(), src_file, src_line);
    }
    // Starts as a copy of the current instance, so an attribute that the stream does not carry
    // keeps its current value. The data go into this separate object because other machines may
    // share cur.
    InstanceRef fresh(cur ? new QvMachineGroupInstance(*cur) : new QvMachineGroupInstance(), who);
    Element* e = fresh.get();
    stream.decode();
    int rc = stream.route(e);
    // route() takes the pointer by reference; if it comes back pointing to a different object,
    // that counts as a failure just like a zero result.
    if (!rc || e != fresh.get()) {
        dprintfx(D_ALWAYS, "Cannot receive QvMachineGroupInstance update info from startd at %s\n", _name.c_str());
        return 0;
    }
    // Swap space belongs to the single machine, while an instance is shared. A value of 4096 is
    // moved to the machine and replaced by -1 in the instance; zero or a negative value is left
    // alone and does not alter the machine's figure.
    long swap = fresh->get_swap_space();
    if (swap > 0) {
        set_swap_space(swap);
        fresh->set_swap_space(-1);
    }
    if (cur) {
        // The lock on the member list is held for the comparison alone and released before the
        // group is searched or the membership changes.
        READ_LOCK_HOLD(members_hold, cur->memberMachinesLock, "memberMachinesLock");
        int same = cur->similar_machine_group_instance(fresh.get());
        members_hold.release();
        if (same) return rc;
    }
    InstanceRef sim = InstanceRef::adopt(mg->find_similar_machine_group_instance(fresh.get()), who);
    // From here on just one of fresh and sim is set, and the test of fresh further down relies on
    // that to choose between adding a new instance and joining one that exists.
    if (sim) fresh.reset();
    if (cur) {
        dprintfx(D_FULLDEBUG | 0x10000ULL, "%s: removing machine %s from cur_mgi %s.\n", who, _name.c_str(),
                 cur->get_name().c_str());
        set_machine_group_instance(nullptr);
        cur->delete_machine(this);
        // An instance without machines does not stay in the group: if this machine was its last
        // member, the size is now 0 and the group is told to delete it by name.
        if (cur->size() == 0) mg->delete_machine_group_instance(cur->get_name());
    }
    if (fresh) {
        // The instance gets its name before it enters the group, because the group later deletes
        // instances by that name.
        fresh->set_name(mg->generate_machine_group_instance_name());
        fresh->set_group_name(mg->get_name());
        dprintfx(D_FULLDEBUG | 0x10000ULL, "%s: adding machine %s to new_mgi %s.\n", who, _name.c_str(),
                 fresh->get_name().c_str());
        mg->add_machine_group_instance(fresh.get());
        set_machine_group_instance(fresh.get());
        fresh->add_machine(this);
        fresh.reset();
    } else {
        dprintfx(D_FULLDEBUG | 0x10000ULL, "%s: adding machine %s to similar_mgi %s.\n", who, _name.c_str(),
                 sim->get_name().c_str());
        set_machine_group_instance(sim.get());
        sim->add_machine(this);
    }
    cur.reset();
    return rc;
}

void QvMachine::writeLock(const char* who) {
    // The flag is read once, before the wait, so the request and the acquired messages appear as a
    // pair even if the debug flags change while the thread is blocked.
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace) dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", who, _name.c_str());
    machineLock().p();
    if (trace) dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", who, _name.c_str());
}

void QvMachine::readLock(const char* who) {
    bool trace = dprintf_flag_is_set(D_LOCKING);
    if (trace) dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", who, _name.c_str());
    // pr() takes the lock for reading, shared with other readers, where writeLock uses p() to hold
    // it alone.
    machineLock().pr();
    if (trace) dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", who, _name.c_str());
}

void QvMachine::unlock(const char* who) {
    // Ends both kinds of hold, so unlock() is the counterpart of writeLock() and of readLock().
    machineLock().v();
    if (dprintf_flag_is_set(D_LOCKING)) dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", who, _name.c_str());
}

// Does the work of receiveMachineGroupInstance with data taken from the machine itself instead of
// a stream. It returns 0 if the machine has no group, and 1 if its instance still fits or it has
// been moved to a fitting one.
int QvMachine::attach_machine_group_instance() {
    static const char* const who = "virtual int QvMachine::attach_machine_group_instance()";
    using InstanceRef = RefHold<QvMachineGroupInstance>;
    RefHold<QvMachineGroup> mg = RefHold<QvMachineGroup>::adopt(get_machine_group(), who);
    if (!mg) return 0;
    // A local object to compare with, which costs no entry in the group when a similar instance is
    // found.
    QvMachineGroupInstance probe;
    probe.fillFromMachine(*this);
    InstanceRef cur = InstanceRef::adopt(get_machine_group_instance(), who);
    if (cur) {
        int same = cur->similar_machine_group_instance(&probe);
        if (same) return 1;
    }
    InstanceRef target = InstanceRef::adopt(mg->find_similar_machine_group_instance(&probe), who);
    if (!target) {
        // The probe ends with this function, so the group is given a copy on the heap. It is named
        // before it is added, and target keeps a reference until the machine has taken its own.
        target = InstanceRef(new QvMachineGroupInstance(probe), who);
        target->set_name(mg->generate_machine_group_instance_name());
        mg->add_machine_group_instance(target.get());
    }
    if (cur) {
        cur->delete_machine(this);
        set_machine_group_instance(nullptr);
        if (cur->size() == 0) mg->delete_machine_group_instance(cur->get_name());
        cur.reset();
    }
    target->add_machine(this);
    set_machine_group_instance(target.get());
    target.reset();
    return 1;
}

// ---------------------------------------------------------------- routing

Element* QvMachine::fetch(QV_Specification id) {
    // The name is a member of Machine and has no row in the table, so it is answered first. The
    // adapter list, the resources, the MCMs and the run policy have no row either; a request for
    // one of them goes on to Context::fetch.
    if ((int)id == QV_VarMachineName) return Element::allocate_string(_name);
    const Attr* a = findAttr(id);
    if (!a) return Context::fetch(id);
    void* f = a->field(this);
    switch (a->kind) {
    case K_INT: return Element::allocate_int(*static_cast<int*>(f));
    case K_BYTE: return Element::allocate_int(*static_cast<unsigned char*>(f));
    case K_LONG: return Element::allocate_int64(*static_cast<long*>(f));
    case K_DOUBLE: return Element::allocate_float(*static_cast<double*>(f));
    case K_STRING: return Element::allocate_string(*static_cast<string*>(f));
    case K_STRINGS: return new ArrayElement(*static_cast<Vector<string>*>(f));
    case K_INTS: return new ArrayElement(*static_cast<Vector<int>*>(f));
    default: return nullptr;
    }
}

namespace {
// The selection for the reply this thread is encoding, or null for all attributes. encode() has no
// parameter for it, and being thread-local it keeps replies to different clients apart. The object
// belongs to whoever set up the SelectionHold and must outlive that hold.
thread_local const QvMachine::AttributeSelection* tls_selection = nullptr;
}

// Turns a list of ids into a bit set for single questions and a list of table rows for encode. A
// null or an empty list selects everything. A list made up of unknown ids is not empty and
// therefore selects nothing from the table.
QvMachine::AttributeSelection::AttributeSelection(const SimpleVector<int>* ids) : all_(true), bits_() {
    if (!ids || ids->size() == 0) return;
    all_ = false;
    // Ids that no machine attribute has are ignored: they select nothing.
    for (int i = 0; i < ids->size(); ++i) {
        int id = (*ids)[i];
        if (id < QV_QvMachineORIGIN || id > QV_QvMachineMAX) continue;
        int at = id - QV_QvMachineORIGIN;
        // One bit for each id, counted from the origin: offset 70 goes to word 70 / 64 = 1, bit 70
        // % 64 = 6. Naming an id twice sets the same bit again and does no harm.
        bits_[at / 64] |= uint64_t(1) << (at % 64);
    }
    // The rows are collected in table order, not in the order of the request, so a reduced reply
    // keeps the sequence of a full one and a repeated id yields one row.
    int n = 0;
    const Attr* t = attrTable(n);
    for (int i = 0; i < n; ++i)
        if (wants(t[i].id)) table_.push_back((short)i);
}

bool QvMachine::AttributeSelection::wants(int id) const {
    if (all_) return true;
    // Without this test an id outside the range would index past the bits; it is simply not
    // wanted.
    if (id < QV_QvMachineORIGIN || id > QV_QvMachineMAX) return false;
    int at = id - QV_QvMachineORIGIN;
    return (bits_[at / 64] >> (at % 64)) & 1;
}

// Sets the thread's selection for the life of the object and restores the earlier one afterwards,
// so holds can be nested. A selection of everything is stored as null, which lets encode take its
// ordinary path.
QvMachine::SelectionHold::SelectionHold(const AttributeSelection* sel) : saved_(tls_selection) {
    tls_selection = sel && !sel->all() ? sel : nullptr;
}

QvMachine::SelectionHold::~SelectionHold() { tls_selection = saved_; }

// Sends the name, then the table attributes the route calls for, then the adapters, resources,
// MCMs and run policy, and last what Context adds. The name goes out on each route, because
// decodeNamed finds the receiving object by it. A failed write returns 0 before any change bit is
// cleared, so those changes are still marked for the next update.
int QvMachine::encode(QvStream& s) {
    unsigned w = s.routeFlag();
    bool update = qv_attr::isUpdateRoute(w);
    bool client = qv_attr::isClientRoute(w);
    bool from_startd = qv_attr::isStartdOrigin(w);
    // Only a reply to a client is cut to what it asked for.
    const AttributeSelection* sel = client && !update ? tls_selection : nullptr;
    // Decides for one attribute whether this route carries it; each test can only rule it out.
    // QV_VarScheddIdle, for instance, is held back when a startd sends, even if it is marked, and
    // a bookkeeping attribute is held back on a route that is not a client's.
    auto wanted = [&](int id, int flags) {
        if ((flags & F_BOOK) && !client) return false;
        if ((flags & F_OBSERVER) && from_startd) return false;
        if (update && !changebits.isChanged(id)) return false;
        if (sel && !sel->wants(id)) return false;
        return true;
    };
    // The name and the plain attributes go out in one write.
    qv_attr::AttrWriter out(s);
    out.putString(QV_VarMachineName, _name);
    int n = 0;
    const Attr* t = attrTable(n);
    if (sel) {
        // Only the entries of the table that the selection names are looked at.
        for (short i : sel->table_)
            if (wanted(t[i].id, t[i].flags) && !encodeAttr(out, t[i])) return 0;
    } else {
        for (int i = 0; i < n; ++i)
            if (wanted(t[i].id, t[i].flags) && !encodeAttr(out, t[i])) return 0;
    }
    // The objects below write to the stream directly, so the collected attributes must be on it
    // first.
    if (!out.flush()) return 0;
    // These answers are kept in variables because they are used twice: for sending here, and for
    // clearing the marks of what was sent at the end.
    bool adapters = wanted(QV_VarAdapterList, 0);
    bool resources = wanted(QV_VarMachineResources, 0);
    if (adapters && !encodeAdapterArray(s, QV_VarAdapterList, _adapters)) return 0;
    if (resources && !_resources.encode(s, QV_VarMachineResources)) return 0;
    // An empty MCM list is left out of a full send, but an update carries it if it is marked,
    // since the receiver could not tell otherwise that the list has become empty.
    bool mcms = wanted(QV_VarMachineMcmList, 0) && (_mcms.size() > 0 || update);
    if (mcms && !_mcms.encode(s, QV_VarMachineMcmList)) return 0;
    QvRunpolicy* policy = getCurrentRunpolicy();
    bool runpolicy = policy && wanted(QV_VarMachineRunpolicy, 0);
    if (runpolicy && !qv_attr::putObject(s, QV_VarMachineRunpolicy, policy)) return 0;
    if (!Context::encode(s)) return 0;
    // An update carries the changes: what it carried is no longer news.
    if (update) {
        // Asks the same question as the sending loop. Each bit is still as it was then, so the
        // same rows are found and cleared. Marks of attributes that this route held back stay set.
        // The selection is null on an update, so the whole table is the right range here.
        for (int i = 0; i < n; ++i)
            if (wanted(t[i].id, t[i].flags)) changebits.resetChangeBit(t[i].id);
        if (adapters) changebits.resetChangeBit(QV_VarAdapterList);
        if (resources) changebits.resetChangeBit(QV_VarMachineResources);
        if (mcms) changebits.resetChangeBit(QV_VarMachineMcmList);
        if (runpolicy) changebits.resetChangeBit(QV_VarMachineRunpolicy);
    }
    return 1;
}

// Takes one attribute off the stream. The ids with special handling come first, then the attribute
// table, then Context. A 0 means that the value could not be read, and the objects with a change
// flag are marked only if their content differs.
int QvMachine::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    switch ((int)id) {
    case QV_VarMachineName: {
        string n;
        if (!getString(s, id, n)) return 0;
        // A machine that already has a name keeps it. A different name is logged but still returns
        // 1, so the rest of the object is decoded into this machine; refusing it is left to
        // decodeNamed, which checks before it decodes.
        if (_name.empty()) {
            _name = n;
        } else if (Machine::nameCompare(n, _name) != 0) {
            dprintfx(D_ALWAYS, "%s: The object of machine %s arrived for machine %s; the name is not taken.\n",
                     dprintf_command(), n.c_str(), _name.c_str());
        }
        return 1;
    }
    case QV_VarAdapterList: {
        bool changed = false;
        if (!decodeAdapterArray(s, id, _adapters, this, changed, isAdapterType)) return 0;
        if (changed) setChangeBit(QV_VarAdapterList);
        return 1;
    }
    case QV_VarMachineResources: {
        bool changed = false;
        if (!_resources.decode(s, id, changed)) return 0;
        if (changed) setChangeBit(QV_VarMachineResources);
        return 1;
    }
    case QV_VarMachineMcmList: {
        bool changed = false;
        if (!_mcms.decode(s, id, changed)) return 0;
        if (changed) setChangeBit(QV_VarMachineMcmList);
        return 1;
    }
    case QV_VarMachineRunpolicy: {
        // Read whole into a new policy: a policy that fails half-way is not kept.
        int type = 0;
        if (!s.route(type)) return 0;
        // A null policy is complete with its type, so there is nothing more to read. The policy
        // reported earlier stays.
        if (type == QV_NullType) return 1;
        if (type != QV_RunpolicyType) {
            dprintfx(D_ALWAYS, "%s: An object of type %d (%s) arrived as the run policy of machine %s.\n",
                     dprintf_command(), type, type_to_string(type), _name.c_str());
            return 0;
        }
        QvRunpolicy* p = new QvRunpolicy;
        if (!p->route(s)) {
            delete p;
            return 0;
        }
        // Hands the policy over, which is why there is no delete on this path.
        setReportedRunpolicy(p);
        return 1;
    }
    default: break;
    }
    const Attr* a = findAttr(id);
    if (a) return decodeAttr(s, *a);
    return Context::decode(id, s);
}

// After a successful decode the result is that of verify_content(), so an object that was read
// without error can still be refused. Encoding skips this check.
int QvMachine::route(QvStream& s) {
    int rc = Context::route(s);
    if (rc && s.isDecoding()) rc = verify_content();
    return rc;
}

// encode() writes the attributes but not the mark that ends them, so it is added here. Decoding
// uses route() and gets its content check as well; a stream in neither state is left alone and
// gives 1.
int QvMachine::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return route(s);
    return 1;
}

namespace {
// Read by decodeNamed on the same thread. DECODE_APPLY fills the machine directly, DECODE_LOCKED
// does so under the machine's lock and accepts only members of the group given, and DECODE_SCRATCH
// reads the data into an object that is thrown away.
thread_local int tls_decode_mode = QvMachine::DECODE_APPLY;

// Whether `m` is a member of `g` (whose lock the caller holds, unless `g` is
// being decoded and no other thread can see it: no lock-mode check).
bool out_is_member(QvMachineGroup* g, QvMachine* m) {
    // The lookup goes by name but the answer by pointer: another object of the same name in the
    // group does not make m a member. The reference from the lookup is dropped on return.
    RefHold<QvMachine> found =
        RefHold<QvMachine>::adopt(g->find_member_locked(m->getName()), "bool out_is_member(QvMachineGroup*, QvMachine*)");
    return found.get() == m;
}
}

int QvMachine::decodeMode() { return tls_decode_mode; }

// The old mode is not kept, so a caller that wants it back has to read decodeMode() first.
void QvMachine::setDecodeMode(int mode) { tls_decode_mode = mode; }

// Decodes a machine whose name at the head of the data decides which object is filled. On entry
// out may point to the object to use; on success it holds a reference that the caller must
// release. A result of 1 says that the stream was read properly, which includes a null object and
// data that were skipped: out is then null and found false. A result of 0 is a failure.
int QvMachine::decodeNamed(QvStream& s, QvMachine*& out, bool create, bool& found, QvMachineGroup* within) {
    static const char* const who = "static int QvMachine::decodeNamed(QvStream&, QvMachine*&, bool, bool&)";
    QvMachine* target = out;
    // Cleared right after it is copied, so each early return leaves the caller with null and not
    // with a pointer that carries no reference.
    out = nullptr;
    found = false;
    int type = 0, first = QV_EndOfContext;
    string name;
    bool hasName = false;
    if (!qv_attr::readNamedHead(s, QV_VarMachineName, type, first, name, hasName)) return 0;
    if (type == QV_NullType) return 1;
    if (type != QV_MachineType) {
        dprintfx(D_ALWAYS, "%s: An object of type %d (%s) arrived where a machine was expected.\n",
                 dprintf_command(), type, type_to_string(type));
        return 0;
    }
    if (target) {
        if (hasName && Machine::nameCompare(name, target->getName()) != 0) {
            dprintfx(D_ALWAYS, "%s: The object of machine %s arrived for machine %s.\n", dprintf_command(),
                     name.c_str(), target->getName().c_str());
            return 0;
        }
    }
    // The machine decoded into, with a reference that goes to `out` on success.
    RefHold<QvMachine> held;
    // The sources are tried in order: the caller's object, a member of the group, the registered
    // machines and, if create is set, a new one. The caller's pointer brings no reference, so one
    // is taken for it; the lookups hand one over, which is adopted.
    if (target) {
        held = RefHold<QvMachine>(target, who);
    } else if (hasName && within && (target = within->find_member_locked(name)) != nullptr) {
        // A member of the group being decoded.
        held = RefHold<QvMachine>::adopt(target, who);
    } else if (hasName) {
        RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(name, 1), who);
        target = dynamic_cast<QvMachine*>(m.get());
        if (target) {
            held = RefHold<QvMachine>::adopt(target, who);
            // held now owns this reference, so m must let go of it or it would be released twice.
            m.release();
        }
        m.reset();
        if (!target && create) {
            StringElement key(name);
            target = QvMachine::allocate(key);
            held = RefHold<QvMachine>::adopt(target, who);
        }
    }
    // A scratch machine takes in data nobody keeps. The attributes have to be read all the same,
    // because what follows on the stream starts behind them.
    bool scratch = false;
    if (target && tls_decode_mode == DECODE_LOCKED && within && !out_is_member(within, target)) {
        dprintfx(D_ALWAYS, "%s: Machine %s is not a member of machine group %s; its data are skipped.\n",
                 dprintf_command(), target->getName().c_str(), within->get_name().c_str());
        held.reset();
        held = RefHold<QvMachine>(new QvMachine(name), who);
        target = held.get();
        scratch = true;
    }
    // A known machine was found, but this mode must not change it, so a new object of the same
    // name takes its place.
    if (target && tls_decode_mode == DECODE_SCRATCH) {
        held.reset();
        held = RefHold<QvMachine>(new QvMachine(name), who);
        target = held.get();
        scratch = true;
    }
    if (!target) {
        // In scratch mode the data are meant to be dropped, so an unknown machine is worth no
        // message.
        if (tls_decode_mode != DECODE_SCRATCH)
            dprintfx(D_ALWAYS, "%s: Machine %s is not known here; its data are skipped.\n", dprintf_command(),
                     hasName ? name.c_str() : "(without a name)");
        held = RefHold<QvMachine>(new QvMachine(name), who);
        target = held.get();
        scratch = true;
    }
    int ok = 1;
    // A scratch machine was made in this call and no other thread can reach it, so it needs no
    // lock.
    const bool locked = !scratch && tls_decode_mode == DECODE_LOCKED;
    if (locked) {
        target->machineLock().p();
        target->beforeLockedDecode();
    }
    // The object ended right after its head. There is nothing to route, but the content is still
    // checked, as route() would do after decoding.
    if (first == QV_EndOfContext) {
        ok = target->verify_content();
    } else {
        // Without a name at the head, the first attribute's id has already been taken off the
        // stream. Its value must be read before route() can go on with the next id.
        if (!hasName) ok = target->decode((QV_Specification)first, s);
        if (ok) ok = target->route(s);
    }
    if (locked) {
        target->machineLock().v();
        // Called after the lock is released, unlike beforeLockedDecode(), so it can take the lock
        // itself but must expect that other threads already see or change the machine.
        target->afterLockedDecode();
    }
    // A scratch machine is dropped even if it was read well: the result is 1, with found still
    // false and out still null, so the caller can go on with the stream.
    if (!ok || scratch) {
        held.reset();
        if (ok) return 1;
        dprintfx(D_ALWAYS, "%s: Failed to decode machine %s.\n", dprintf_command(), name.c_str());
        return 0;
    }
    found = true;
    out = held.release();
    return 1;
}

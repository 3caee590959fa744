/*
 * Keeps the values that describe one kind of machine, a table of the machines filed under it, and
 * the change bits that record which values moved. Setters, fillFromMachine and decode all end in
 * mark or in the equivalent test in set_feature_list, so a bit is set only when a value really
 * differs. The constructors fill the fields directly and mark nothing. The member table is read
 * and changed under memberMachinesLock; the values and the change bits are not covered by that
 * lock here. Routing out writes every value whatever the change bits say, and routing in passes
 * each received value through its setter.
 */
#include "QvMachineGroupInstance.h"

#include "LockHold.h"
#include "QvAttrRoute.h"
#include "QvMachine.h"
#include "ValueElement.h"

namespace {
const char* const MEMBER_LOCK = "memberMachinesLock";
}

// Swap space starts at -1 rather than 0, so a reported 0 still counts as a change: mark compares 0
// with -1 and sets the bit. The other numbers start at 0, so set_cpus(0) on a new instance marks
// nothing.
QvMachineGroupInstance::QvMachineGroupInstance()
    : memberMachinesLock(1, 0, SEM_DEFAULT),
      changebits(QV_QvMachineGroupInstanceORIGIN, QV_QvMachineGroupInstanceMAX),
      _cpus(0),
      _real_memory(0),
      _total_real_memory(0),
      _machine_speed(0.0),
      _swap_space(-1),
      _large_page_size(0),
      _large_page_count(0),
      _members(32, 0.75f) {}

// The base classes, the lock and the change bits are built afresh instead of being copied, and the
// member table starts empty, so machines stay filed under the source only. A value added to the
// class must be added to this list by hand, or copies silently lose it.
QvMachineGroupInstance::QvMachineGroupInstance(const QvMachineGroupInstance& o)
    : Context(),
      QvConfigStamp(),
      memberMachinesLock(1, 0, SEM_DEFAULT),
      changebits(QV_QvMachineGroupInstanceORIGIN, QV_QvMachineGroupInstanceMAX),
      _name(o._name),
      _group_name(o._group_name),
      _architecture(o._architecture),
      _opsys(o._opsys),
      _cpus(o._cpus),
      _real_memory(o._real_memory),
      _total_real_memory(o._total_real_memory),
      _machine_speed(o._machine_speed),
      _swap_space(o._swap_space),
      _large_page_size(o._large_page_size),
      _large_page_count(o._large_page_count),
      _feature_list(o._feature_list),
      _members(32, 0.75f) {}

QvMachineGroupInstance::~QvMachineGroupInstance() {}

namespace {
// Stores a value and sets its change bit, but only when the value differs. With _cpus at 8,
// set_cpus(8) leaves the bits alone, while set_cpus(16) stores 16 and sets the bit for the
// processors. A bit that is already set is never cleared here, so changing a value and then
// changing it back still leaves it marked.
template <class T>
void mark(T& field, const T& v, ChangeBits& bits, int id) {
    if (field == v) return;
    field = v;
    bits.setChangeBit(id);
}
}  // namespace

void QvMachineGroupInstance::set_name(const string& n) { mark(_name, n, changebits, QV_VarMachineGroupInstanceName); }
void QvMachineGroupInstance::set_group_name(const string& n) {
    mark(_group_name, n, changebits, QV_VarMachineGroupInstanceGroupName);
}
void QvMachineGroupInstance::set_architecture(const string& v) {
    mark(_architecture, v, changebits, QV_VarMachineGroupInstanceArchitecture);
}
void QvMachineGroupInstance::set_opsys(const string& v) { mark(_opsys, v, changebits, QV_VarMachineGroupInstanceOpSys); }
void QvMachineGroupInstance::set_cpus(int v) { mark(_cpus, v, changebits, QV_VarMachineGroupInstanceCpus); }
void QvMachineGroupInstance::set_real_memory(long v) {
    mark(_real_memory, v, changebits, QV_VarMachineGroupInstanceRealMemory);
}
void QvMachineGroupInstance::set_total_real_memory(long v) {
    mark(_total_real_memory, v, changebits, QV_VarMachineGroupInstanceTotalRealMemory);
}
void QvMachineGroupInstance::set_machine_speed(double v) {
    mark(_machine_speed, v, changebits, QV_VarMachineGroupInstanceMachineSpeed);
}
// Virtual, and decode calls it for a received swap space, so a derived class can divert the value
// before it reaches the field.
void QvMachineGroupInstance::set_swap_space(long v) {
    mark(_swap_space, v, changebits, QV_VarMachineGroupInstanceSwapSpace);
}
void QvMachineGroupInstance::set_large_page_size(long v) {
    mark(_large_page_size, v, changebits, QV_VarMachineGroupInstanceLargePageSize);
}
void QvMachineGroupInstance::set_large_page_count(long v) {
    mark(_large_page_count, v, changebits, QV_VarMachineGroupInstanceLargePageCount);
}
void QvMachineGroupInstance::set_feature_list(const SimpleVector<string>& v) {
    // Besides avoiding a needless change bit, this early return covers a caller that passes the
    // instance's own list, which the next statement would otherwise empty before it is copied.
    if (qv_attr::sameStrings(_feature_list, v)) return;
    _feature_list = Vector<string>();
    for (int i = 0; i < v.size(); ++i) _feature_list.insert(v.rep[i]);
    changebits.setChangeBit(QV_VarMachineGroupInstanceFeatureList);
}

// Goes through the setters, so refilling from a machine whose values have not moved marks nothing.
// The instance name is left as it is; the caller has to set it.
void QvMachineGroupInstance::fillFromMachine(QvMachine& m) {
    set_group_name(m.get_machine_group_name());
    set_architecture(m.get_architecture());
    set_opsys(m.get_opsys());
    set_cpus(m.get_cpus());
    set_real_memory(m.get_real_memory());
    set_total_real_memory(m.get_total_real_memory());
    set_machine_speed(m.get_machine_speed());
    set_large_page_size(m.get_large_page_size());
    set_large_page_count(m.get_large_page_count());
    set_feature_list(m.get_feature_list());
}

// Every compared value must be equal, with no tolerance even for the floating-point speed: two
// instances alike except for 8 and 16 processors are not similar. The group name is not compared,
// so instances of different groups can be similar and the search has to stay within one group. The
// values tested are those fillFromMachine takes, the group name aside; keep the two in step. A
// null instance is similar to nothing.
int QvMachineGroupInstance::similar_machine_group_instance(QvMachineGroupInstance* o) {
    if (!o) return 0;
    return _architecture == o->_architecture && _opsys == o->_opsys && _cpus == o->_cpus &&
           _real_memory == o->_real_memory && _total_real_memory == o->_total_real_memory &&
           _machine_speed == o->_machine_speed && _large_page_size == o->_large_page_size &&
           _large_page_count == o->_large_page_count && qv_attr::sameStrings(_feature_list, o->_feature_list);
}

// ---------------------------------------------------------------- members

int QvMachineGroupInstance::add_machine(QvMachine* m) {
    if (!m) return 0;
    WRITE_LOCK_HOLD(members_hold, memberMachinesLock, MEMBER_LOCK);
    // The first machine of a name stays: a second object with the same name is not entered and 0
    // is returned, so the table never switches to another object unnoticed.
    int added = _members.find(m->getName()) == _members.end();
    if (added) _members.insert(m->getName(), m);
    return added;
}

int QvMachineGroupInstance::delete_machine(QvMachine* m) {
    if (!m) return 0;
    WRITE_LOCK_HOLD(members_hold, memberMachinesLock, MEMBER_LOCK);
    int removed = 0;
    auto it = _members.find(m->getName());
    // The pointer is compared as well as the name, so a different machine object that happens to
    // carry the same name cannot push out the registered member.
    if (it != _members.end() && it->_value == m) {
        _members.erase(it);
        removed = 1;
    }
    return removed;
}

int QvMachineGroupInstance::isMember(const string& machine_name) {
    READ_LOCK_HOLD(members_hold, memberMachinesLock, MEMBER_LOCK);
    int found = _members.find(machine_name) != _members.end();
    return found;
}

// The count holds only for the moment of the call; membership can change as soon as the lock is
// released.
int QvMachineGroupInstance::size() {
    READ_LOCK_HOLD(members_hold, memberMachinesLock, MEMBER_LOCK);
    int n = (int)_members.size();
    return n;
}

// Appends to the list without clearing it. The names are copied while the lock is held, so the
// caller can use them afterwards even if members leave.
void QvMachineGroupInstance::memberNames(std::vector<string>& out) {
    READ_LOCK_HOLD(members_hold, memberMachinesLock, MEMBER_LOCK);
    for (auto it = _members.begin(); it != _members.end(); ++it) out.push_back(it->_key);
}

void QvMachineGroupInstance::setChangeBits() {
    changebits.setAllChangeBits();
    // Has to follow setAllChangeBits, which would set this bit again. It also drops a swap space
    // change that was marked earlier.
    changebits.resetChangeBit(QV_VarMachineGroupInstanceSwapSpace);
}

// ---------------------------------------------------------------- routing

int QvMachineGroupInstance::matches(Element* k) {
    // A null key matches no instance; any other key is compared by its text with the instance
    // name.
    if (!k) return 0;
    string t;
    return k->to_string(t) == _name;
}

// Handles the same ids as encode and decode. A new value needs a line in all three, and ids not
// listed go to the base class.
Element* QvMachineGroupInstance::fetch(QV_Specification id) {
    switch ((int)id) {
    case QV_VarMachineGroupInstanceName: return Element::allocate_string(_name);
    case QV_VarMachineGroupInstanceGroupName: return Element::allocate_string(_group_name);
    case QV_VarMachineGroupInstanceArchitecture: return Element::allocate_string(_architecture);
    case QV_VarMachineGroupInstanceOpSys: return Element::allocate_string(_opsys);
    case QV_VarMachineGroupInstanceCpus: return Element::allocate_int(_cpus);
    case QV_VarMachineGroupInstanceRealMemory: return Element::allocate_int64(_real_memory);
    case QV_VarMachineGroupInstanceTotalRealMemory: return Element::allocate_int64(_total_real_memory);
    case QV_VarMachineGroupInstanceMachineSpeed: return Element::allocate_float(_machine_speed);
    case QV_VarMachineGroupInstanceSwapSpace: return Element::allocate_int64(_swap_space);
    case QV_VarMachineGroupInstanceLargePageSize: return Element::allocate_int64(_large_page_size);
    case QV_VarMachineGroupInstanceLargePageCount: return Element::allocate_int64(_large_page_count);
    case QV_VarMachineGroupInstanceFeatureList: return new ArrayElement(_feature_list);
    default: return Context::fetch(id);
    }
}

// The chain stops at the first write that fails and returns 0, leaving the stream with the values
// written so far. The base class part is written last.
int QvMachineGroupInstance::encode(QvStream& s) {
    using namespace qv_attr;
    return putString(s, QV_VarMachineGroupInstanceName, _name) &&
           putString(s, QV_VarMachineGroupInstanceGroupName, _group_name) &&
           putString(s, QV_VarMachineGroupInstanceArchitecture, _architecture) &&
           putString(s, QV_VarMachineGroupInstanceOpSys, _opsys) && putInt(s, QV_VarMachineGroupInstanceCpus, _cpus) &&
           putInt64(s, QV_VarMachineGroupInstanceRealMemory, _real_memory) &&
           putInt64(s, QV_VarMachineGroupInstanceTotalRealMemory, _total_real_memory) &&
           putFloat(s, QV_VarMachineGroupInstanceMachineSpeed, _machine_speed) &&
           putInt64(s, QV_VarMachineGroupInstanceSwapSpace, _swap_space) &&
           putInt64(s, QV_VarMachineGroupInstanceLargePageSize, _large_page_size) &&
           putInt64(s, QV_VarMachineGroupInstanceLargePageCount, _large_page_count) &&
           putStrings(s, QV_VarMachineGroupInstanceFeatureList, _feature_list) && Context::encode(s);
}

// Handles one attribute per call. Each value is read into a local first and handed to its setter
// only when the read succeeded, so a failed read returns 0 with the field and its change bit
// untouched. Receiving a value the instance already has succeeds without marking it.
int QvMachineGroupInstance::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    string t;
    long l = 0;
    int i = 0;
    double d = 0;
    switch ((int)id) {
    case QV_VarMachineGroupInstanceName:
        if (!getString(s, id, t)) return 0;
        set_name(t);
        return 1;
    case QV_VarMachineGroupInstanceGroupName:
        if (!getString(s, id, t)) return 0;
        set_group_name(t);
        return 1;
    case QV_VarMachineGroupInstanceArchitecture:
        if (!getString(s, id, t)) return 0;
        set_architecture(t);
        return 1;
    case QV_VarMachineGroupInstanceOpSys:
        if (!getString(s, id, t)) return 0;
        set_opsys(t);
        return 1;
    case QV_VarMachineGroupInstanceCpus:
        if (!getInt(s, id, i)) return 0;
        set_cpus(i);
        return 1;
    case QV_VarMachineGroupInstanceRealMemory:
        if (!getLong(s, id, l)) return 0;
        set_real_memory(l);
        return 1;
    case QV_VarMachineGroupInstanceTotalRealMemory:
        if (!getLong(s, id, l)) return 0;
        set_total_real_memory(l);
        return 1;
    case QV_VarMachineGroupInstanceMachineSpeed:
        if (!getFloat(s, id, d)) return 0;
        set_machine_speed(d);
        return 1;
    case QV_VarMachineGroupInstanceSwapSpace:
        if (!getLong(s, id, l)) return 0;
        set_swap_space(l);
        return 1;
    case QV_VarMachineGroupInstanceLargePageSize:
        if (!getLong(s, id, l)) return 0;
        set_large_page_size(l);
        return 1;
    case QV_VarMachineGroupInstanceLargePageCount:
        if (!getLong(s, id, l)) return 0;
        set_large_page_count(l);
        return 1;
    case QV_VarMachineGroupInstanceFeatureList: {
        Vector<string> v;
        if (!getStrings(s, id, v)) return 0;
        set_feature_list(v);
        return 1;
    }
    default: return Context::decode(id, s);
    }
}

int QvMachineGroupInstance::routeFastPath(QvStream& s) {
    // Encoding calls encode directly and then closes the object itself, while decoding is left to
    // the general Context::route. A stream in neither mode is left alone and counts as success.
    if (s.isEncoding()) {
        // A local variable is needed because route takes its integer by reference, the same call
        // serving to read and to write.
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return Context::route(s);
    return 1;
}

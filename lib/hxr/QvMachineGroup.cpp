#include "QvMachineGroup.h"

#include <cstring>

#include "Dprintf.h"
#include "LockHold.h"
#include "QvDataModel.h"
#include "QvAttrRoute.h"
#include "QvMachineGroupInstance.h"
#include "QvStream.h"
#include "RefHold.h"
#include "Thread.h"
#include "TransAction.h"
#include "ValueElement.h"

Semaphore QvMachineGroup::QvMachineGroupSync(1, 0, SEM_DEFAULT);
BTree QvMachineGroup::machinegroupNameTree(&QvMachineGroup::compareKey, 64, 32, 32);
BT_Path QvMachineGroup::machinegroupNamePath(QvMachineGroup::machinegroupNameTree);
QvMachineGroup* QvMachineGroup::default_values = nullptr;
QvMachineGroup* (*QvMachineGroup::_allocFcn)() = nullptr;
int QvMachineGroup::create_unknown_members = 0;

namespace {
const char* const SYNC_NAME = "QvMachineGroupSync";
const char* const INSTANCES_LOCK = "machine group instances";
}  // namespace

// ---------------------------------------------------------------- life

QvMachineGroup::QvMachineGroup()
    : memberMachinesLock(1, 0, SEM_DEFAULT),
      changebits(QV_QvMachineGroupORIGIN, QV_QvMachineGroupMAX),
      _max_starters(0),
      _max_dstg_starters(0),
      _prestarted_starters(0),
      _reservation_permitted(0),
      _machine_speed(0.0),
      _machine_count(0),
      _cpus(0),
      _real_memory(0),
      _free_real_memory(0),
      _startd_up(0),
      _registered(0),
      _instance_serial(0),
      _members(32, 0.75f),
      _instances_lock(1, 0, SEM_DEFAULT) {
    qv_data_model_ready();
}

QvMachineGroup::QvMachineGroup(const string& name) : QvMachineGroup() { set_name(name); }

QvMachineGroup::~QvMachineGroup() {
    for (auto it = _members.begin(); it != _members.end(); ++it) {
        QvMachine* m = it->_value;
        if (!m) continue;
        m->setMachineGroupLink(nullptr);
        m->rel_ref("virtual QvMachineGroup::~QvMachineGroup()");
    }
    _members.clear();
    while (QvMachineGroupInstance* i = _instances.delete_first()) i->rel_ref("virtual QvMachineGroup::~QvMachineGroup()");
}

void QvMachineGroup::set_name(const string& n) {
    _name = n;
    _lock_name = n;
}

void QvMachineGroup::set_region(const string& r) {
    if (_region == r) return;
    _region = r;
    changebits.setChangeBit(QV_VarMachineGroupRegion);
}

namespace {
template <class T>
bool storeGroupValue(T& field, const T& v) {
    if (field == v) return false;
    field = v;
    return true;
}
}  // namespace

void QvMachineGroup::set_classes(const SimpleVector<string>& v) {
    if (qv_attr::sameStrings(_classes, v)) return;
    _classes = Vector<string>();
    for (int i = 0; i < v.size(); ++i) _classes.insert(v.rep[i]);
    changebits.setChangeBit(QV_VarMachineGroupClasses);
}

void QvMachineGroup::set_max_starters(int v) {
    if (storeGroupValue(_max_starters, v)) changebits.setChangeBit(QV_VarMachineGroupMaxStarters);
}

void QvMachineGroup::set_max_dstg_starters(int v) {
    if (storeGroupValue(_max_dstg_starters, v)) changebits.setChangeBit(QV_VarMachineGroupMaxDstgStarters);
}

void QvMachineGroup::set_prestarted_starters(int v) {
    if (storeGroupValue(_prestarted_starters, v)) changebits.setChangeBit(QV_VarMachineGroupPrestartedStarters);
}

void QvMachineGroup::set_machine_mode(const string& v) {
    if (_machine_mode == v) return;
    _machine_mode = v;
    changebits.setChangeBit(QV_VarMachineGroupMachineMode);
}

void QvMachineGroup::set_reservation_permitted(int v) {
    if (storeGroupValue(_reservation_permitted, v)) changebits.setChangeBit(QV_VarMachineGroupReservationPermitted);
}

void QvMachineGroup::set_island(const string& v) {
    if (_island == v) return;
    _island = v;
    changebits.setChangeBit(QV_VarMachineGroupIsland);
}

void QvMachineGroup::set_explicit_machines(const SimpleVector<string>& v) {
    if (qv_attr::sameStrings(_explicit_machines, v)) return;
    _explicit_machines = Vector<string>();
    for (int i = 0; i < v.size(); ++i) _explicit_machines.insert(v.rep[i]);
    changebits.setChangeBit(QV_VarMachineGroupExplicitMachines);
}

void QvMachineGroup::set_machine_speed(double v) {
    if (_machine_speed == v) return;
    _machine_speed = v;
    changebits.setChangeBit(QV_VarMachineGroupMachineSpeed);
}

// ---------------------------------------------------------------- registry

int QvMachineGroup::compareKey(void* key, void* element) {
    return std::strcmp(static_cast<const char*>(key), static_cast<QvMachineGroup*>(element)->_name.c_str());
}

QvMachineGroup* QvMachineGroup::find_machine_group(const string& name) {
    READ_LOCK_HOLD(registry_hold, QvMachineGroupSync, SYNC_NAME);
    QvMachineGroup* g =
        static_cast<QvMachineGroup*>(machinegroupNamePath.find_value(const_cast<char*>(name.c_str())));
    if (g) g->get_ref("static QvMachineGroup* QvMachineGroup::find_machine_group(const string&)");
    return g;
}

int QvMachineGroup::register_machine_group(QvMachineGroup* g) {
    if (!g || g->_name.empty()) return 0;
    // The registry's reference, kept once the group is entered.
    RefHold<QvMachineGroup> entry(g, "QvMachineGroup registry");
    WRITE_LOCK_HOLD(registry_hold, QvMachineGroupSync, SYNC_NAME);
    BT_Path::Cursor_t cursor;
    int ok = 0;
    if (!g->_registered && !machinegroupNamePath.locate_value(cursor, const_cast<char*>(g->_name.c_str()))) {
        ok = machinegroupNamePath.insert_element(cursor, g);
        if (ok) g->_registered = 1;
    }
    registry_hold.release();
    if (ok) entry.release();
    return ok;
}

QvMachineGroup* QvMachineGroup::add_machine_group(const string& name) {
    static const char* const who = "static QvMachineGroup* QvMachineGroup::add_machine_group(const string&)";
    QvMachineGroup* g = find_machine_group(name);
    if (g) return g;
    g = _allocFcn ? _allocFcn() : new QvMachineGroup();
    if (!g) return nullptr;
    g->set_name(name);
    RefHold<QvMachineGroup> fresh(g, who);
    if (register_machine_group(g)) return fresh.release();
    fresh.reset();
    return find_machine_group(name);
}

int QvMachineGroup::remove_machine_group(QvMachineGroup* g) {
    if (!g) return 0;
    int removed = 0;
    WRITE_LOCK_HOLD(registry_hold, QvMachineGroupSync, SYNC_NAME);
    BT_Path::Cursor_t cursor;
    if (g->_registered && machinegroupNamePath.locate_value(cursor, const_cast<char*>(g->_name.c_str())) == g) {
        machinegroupNamePath.delete_element(cursor);
        g->_registered = 0;
        removed = 1;
    }
    registry_hold.release();
    if (removed) g->rel_ref("QvMachineGroup registry");
    return removed;
}

void QvMachineGroup::initialize() {
    std::vector<QvMachineGroup*> all;
    WRITE_LOCK_HOLD(registry_hold, QvMachineGroupSync, SYNC_NAME);
    BT_Path::Cursor_t cursor;
    for (void* e = machinegroupNamePath.locate_first(cursor); e; e = machinegroupNamePath.locate_next(cursor))
        all.push_back(static_cast<QvMachineGroup*>(e));
    for (QvMachineGroup* g : all) {
        BT_Path::Cursor_t c;
        if (machinegroupNamePath.locate_value(c, const_cast<char*>(g->_name.c_str())))
            machinegroupNamePath.delete_element(c);
        g->_registered = 0;
    }
    registry_hold.release();
    for (QvMachineGroup* g : all) g->rel_ref("QvMachineGroup registry");
}

int QvMachineGroup::machineGroupCount() {
    READ_LOCK_HOLD(registry_hold, QvMachineGroupSync, SYNC_NAME);
    int n = (int)machinegroupNameTree.count;
    return n;
}

void QvMachineGroup::getMachineGroups(std::vector<QvMachineGroup*>& out) {
    READ_LOCK_HOLD(registry_hold, QvMachineGroupSync, SYNC_NAME);
    BT_Path::Cursor_t cursor;
    for (void* e = machinegroupNamePath.locate_first(cursor); e; e = machinegroupNamePath.locate_next(cursor)) {
        QvMachineGroup* g = static_cast<QvMachineGroup*>(e);
        g->get_ref("static void QvMachineGroup::getMachineGroups(std::vector<QvMachineGroup*>&)");
        out.push_back(g);
    }
}

// ---------------------------------------------------------------- members

int QvMachineGroup::add_machine_locked(QvMachine* m) {
    if (!m || m->getName().empty()) return 0;
    if (_members.find(m->getName()) != _members.end()) return 0;
    m->get_ref("int QvMachineGroup::add_machine(QvMachine*)");
    _members.insert(m->getName(), m);
    m->setMachineGroupLink(this);
    if (!(m->get_machine_group_name() == _name)) m->set_machine_group_name(_name);
    return 1;
}

int QvMachineGroup::delete_machine_locked(QvMachine* m) {
    if (!m) return 0;
    auto it = _members.find(m->getName());
    if (it == _members.end() || it->_value != m) return 0;
    _members.erase(it);
    m->setMachineGroupLink(nullptr);
    m->rel_ref("int QvMachineGroup::delete_machine(QvMachine*)");
    return 1;
}

int QvMachineGroup::add_machine(QvMachine* m) {
    WRITE_LOCK_HOLD(members_hold, memberMachinesLock, _lock_name);
    int rc = add_machine_locked(m);
    return rc;
}

int QvMachineGroup::delete_machine(QvMachine* m) {
    WRITE_LOCK_HOLD(members_hold, memberMachinesLock, _lock_name);
    int rc = delete_machine_locked(m);
    return rc;
}

QvMachine* QvMachineGroup::find_member(const string& name) {
    READ_LOCK_HOLD(members_hold, memberMachinesLock, _lock_name);
    QvMachine* m = nullptr;
    auto it = _members.find(name);
    if (it != _members.end()) m = it->_value;
    if (m) m->get_ref("QvMachine* QvMachineGroup::find_member(const string&)");
    return m;
}

QvMachine* QvMachineGroup::find_member_locked(const string& name) {
    auto it = _members.find(name);
    QvMachine* m = it == _members.end() ? nullptr : it->_value;
    if (m) m->get_ref("QvMachine* QvMachineGroup::find_member_locked(const string&)");
    return m;
}

int QvMachineGroup::memberCount() {
    READ_LOCK_HOLD(members_hold, memberMachinesLock, _lock_name);
    int n = (int)_members.size();
    return n;
}

void QvMachineGroup::memberList(std::vector<QvMachine*>& out) {
    for (auto it = _members.begin(); it != _members.end(); ++it)
        if (it->_value) out.push_back(it->_value);
}

void QvMachineGroup::setAllMachineChangeBits() {
    LOCK_HELD_SHARED(memberMachinesLock);
    for (auto it = _members.begin(); it != _members.end(); ++it)
        if (it->_value) it->_value->setAllChangeBits();
}

void QvMachineGroup::consolidate_machine_info() {
    LOCK_HELD_EXCLUSIVE(memberMachinesLock);
    int count = 0, cpus = 0, up = 0;
    long mem = 0, free_mem = 0;
    for (auto it = _members.begin(); it != _members.end(); ++it) {
        QvMachine* m = it->_value;
        if (!m) continue;
        ++count;
        cpus += m->get_cpus();
        mem += m->get_real_memory();
        free_mem += m->get_free_real_memory();
        if (m->getFlags() & QVM_STARTD_UP) ++up;
    }
    _machine_count = count;
    _cpus = cpus;
    _real_memory = mem;
    _free_real_memory = free_mem;
    _startd_up = up;
}

// ---------------------------------------------------------------- instances

QvMachineGroupInstance* QvMachineGroup::find_machine_group_instance(const string& name) {
    READ_LOCK_HOLD(instances_hold, _instances_lock, INSTANCES_LOCK);
    QvMachineGroupInstance* found = nullptr;
    for (QvMachineGroupInstance* i : _instances)
        if (i && i->get_name() == name) {
            found = i;
            break;
        }
    if (found) found->get_ref("QvMachineGroupInstance* QvMachineGroup::find_machine_group_instance(const string&)");
    return found;
}

QvMachineGroupInstance* QvMachineGroup::find_similar_machine_group_instance(QvMachineGroupInstance* probe) {
    READ_LOCK_HOLD(instances_hold, _instances_lock, INSTANCES_LOCK);
    QvMachineGroupInstance* found = nullptr;
    for (QvMachineGroupInstance* i : _instances) {
        if (!i || i == probe) continue;
        READ_LOCK_HOLD(members_hold, i->memberMachinesLock, "memberMachinesLock");
        int same = i->similar_machine_group_instance(probe);
        members_hold.release();
        if (same) {
            found = i;
            break;
        }
    }
    if (found)
        found->get_ref(
            "QvMachineGroupInstance* QvMachineGroup::find_similar_machine_group_instance(QvMachineGroupInstance*)");
    return found;
}

string QvMachineGroup::generate_machine_group_instance_name() {
    WRITE_LOCK_HOLD(instances_hold, _instances_lock, INSTANCES_LOCK);
    string name;
    for (;;) {
        name = _name;
        name += ".";
        name += ++_instance_serial;
        bool used = false;
        for (QvMachineGroupInstance* i : _instances) used = used || (i && i->get_name() == name);
        if (!used) break;
    }
    return name;
}

int QvMachineGroup::add_machine_group_instance(QvMachineGroupInstance* mgi) {
    if (!mgi) return 0;
    WRITE_LOCK_HOLD(instances_hold, _instances_lock, INSTANCES_LOCK);
    bool exists = false;
    for (QvMachineGroupInstance* i : _instances) exists = exists || (i && (i == mgi || i->get_name() == mgi->get_name()));
    if (!exists) {
        mgi->get_ref("int QvMachineGroup::add_machine_group_instance(QvMachineGroupInstance*)");
        mgi->set_group_name(_name);
        _instances.insert_last(mgi);
    }
    instances_hold.release();
    return exists ? 0 : 1;
}

int QvMachineGroup::delete_machine_group_instance(const string& name) {
    WRITE_LOCK_HOLD(instances_hold, _instances_lock, INSTANCES_LOCK);
    QvMachineGroupInstance* found = nullptr;
    for (QvMachineGroupInstance* i : _instances)
        if (i && i->get_name() == name) {
            found = i;
            break;
        }
    if (found) _instances.delete_elem(found);
    instances_hold.release();
    if (found) found->rel_ref("int QvMachineGroup::delete_machine_group_instance(const string&)");
    return found ? 1 : 0;
}

int QvMachineGroup::instanceCount() {
    READ_LOCK_HOLD(instances_hold, _instances_lock, INSTANCES_LOCK);
    int n = _instances.size();
    return n;
}

// ---------------------------------------------------------------- routing

int QvMachineGroup::matches(Element* k) {
    if (!k) return 0;
    string t;
    return k->to_string(t) == _name;
}

int QvMachineGroup::routeMember(QvMachine* m, unsigned route_word) {
    if (!m || !m->enableRoute()) return 0;
    if (qv_attr::isUpdateRoute(route_word) && !m->isChanged()) return 0;
    Thread* t = Thread::getThread();
    TransAction* tx = t ? t->currentTransaction() : nullptr;
    if (tx && !tx->enableRoute(m)) return 0;
    return 1;
}

Element* QvMachineGroup::fetch(QV_Specification id) {
    switch ((int)id) {
    case QV_VarMachineGroupName: return Element::allocate_string(_name);
    case QV_VarMachineGroupRegion: return Element::allocate_string(_region);
    case QV_VarMachineGroupMachineCount: return Element::allocate_int(_machine_count);
    case QV_VarMachineGroupCpus: return Element::allocate_int(_cpus);
    case QV_VarMachineGroupRealMemory: return Element::allocate_int64(_real_memory);
    case QV_VarMachineGroupFreeRealMemory: return Element::allocate_int64(_free_real_memory);
    case QV_VarMachineGroupStartdUpCount: return Element::allocate_int(_startd_up);
    case QV_VarMachineGroupClasses: return new ArrayElement(_classes);
    case QV_VarMachineGroupMaxStarters: return Element::allocate_int(_max_starters);
    case QV_VarMachineGroupMaxDstgStarters: return Element::allocate_int(_max_dstg_starters);
    case QV_VarMachineGroupPrestartedStarters: return Element::allocate_int(_prestarted_starters);
    case QV_VarMachineGroupMachineMode: return Element::allocate_string(_machine_mode);
    case QV_VarMachineGroupReservationPermitted: return Element::allocate_int(_reservation_permitted);
    case QV_VarMachineGroupIsland: return Element::allocate_string(_island);
    case QV_VarMachineGroupExplicitMachines: return new ArrayElement(_explicit_machines);
    case QV_VarMachineGroupMachineSpeed: return Element::allocate_float(_machine_speed);
    default: return Context::fetch(id);
    }
}

int QvMachineGroup::encode(QvStream& s) {
    using namespace qv_attr;
    unsigned w = s.routeFlag();
    if (!putString(s, QV_VarMachineGroupName, _name)) return 0;
    std::vector<QvMachine*> members;
    memberList(members);
    unsigned dest = qv_attr::routeDestination(w);
    if (dest == 10 || dest == 13) {
        // A configuration buffer: the machines have buffers of their own.
        Vector<string> names;
        for (QvMachine* m : members) names.insert(m->getName());
        return putString(s, QV_VarMachineGroupRegion, _region) &&
               putStrings(s, QV_VarMachineGroupMemberNames, names) && Context::encode(s);
    }
    if (!qv_attr::isUpdateRoute(w)) {
        Vector<string> instances;
        READ_LOCK_HOLD(instances_hold, _instances_lock, INSTANCES_LOCK);
        for (QvMachineGroupInstance* i : _instances)
            if (i) instances.insert(i->get_name());
        instances_hold.release();
        if (!putString(s, QV_VarMachineGroupRegion, _region) || !putStrings(s, QV_VarMachineGroupClasses, _classes) ||
            !putInt(s, QV_VarMachineGroupMaxStarters, _max_starters) ||
            !putInt(s, QV_VarMachineGroupMaxDstgStarters, _max_dstg_starters) ||
            !putInt(s, QV_VarMachineGroupPrestartedStarters, _prestarted_starters) ||
            !putString(s, QV_VarMachineGroupMachineMode, _machine_mode) ||
            !putInt(s, QV_VarMachineGroupReservationPermitted, _reservation_permitted) ||
            !putString(s, QV_VarMachineGroupIsland, _island) ||
            !putStrings(s, QV_VarMachineGroupExplicitMachines, _explicit_machines) ||
            !putFloat(s, QV_VarMachineGroupMachineSpeed, _machine_speed) ||
            !putInt(s, QV_VarMachineGroupMachineCount, _machine_count) || !putInt(s, QV_VarMachineGroupCpus, _cpus) ||
            !putInt64(s, QV_VarMachineGroupRealMemory, _real_memory) ||
            !putInt64(s, QV_VarMachineGroupFreeRealMemory, _free_real_memory) ||
            !putInt(s, QV_VarMachineGroupStartdUpCount, _startd_up) ||
            !putStrings(s, QV_VarMachineGroupInstances, instances))
            return 0;
    }
    std::vector<QvMachine*> routed;
    for (QvMachine* m : members)
        if (routeMember(m, w)) routed.push_back(m);
    if (!putObjectArrayHeader(s, QV_VarMachineGroupMembers, (int)routed.size())) return 0;
    for (QvMachine* m : routed) {
        m->contextReadLock(&s);
        int ok = m->route(s);
        m->contextUnLock(&s);
        if (!ok) {
            dprintfx(D_ALWAYS, "%s: Failed to route machine %s of machine group %s.\n", dprintf_command(),
                     m->getName().c_str(), _name.c_str());
            return 0;
        }
    }
    return Context::encode(s);
}

int QvMachineGroup::decodeMembers(QvStream& s, int id) {
    static const char* const who = "int QvMachineGroup::decodeMembers(QvStream&, int)";
    int n = 0;
    if (!qv_attr::getObjectArrayHeader(s, id, n)) return 0;
    for (int i = 0; i < n; ++i) {
        QvMachine* m = nullptr;
        bool found = false;
        if (!QvMachine::decodeNamed(s, m, create_unknown_members != 0, found, this)) {
            dprintfx(D_ALWAYS, "%s: Failed to decode a machine of machine group %s.\n", dprintf_command(),
                     _name.c_str());
            return 0;
        }
        RefHold<QvMachine> decoded = RefHold<QvMachine>::adopt(m, who);
        if (!m) continue;
        if (create_unknown_members && _members.find(m->getName()) == _members.end()) add_machine_locked(m);
    }
    return 1;
}

int QvMachineGroup::decodeMemberNames(QvStream& s, int id) {
    static const char* const who = "int QvMachineGroup::decodeMemberNames(QvStream&, int)";
    Vector<string> names;
    if (!qv_attr::getStrings(s, id, names)) return 0;
    // The list is the group's membership: members it does not name leave.
    std::vector<QvMachine*> current;
    memberList(current);
    for (QvMachine* m : current) {
        bool listed = false;
        for (int i = 0; i < names.size() && !listed; ++i) listed = Machine::nameCompare(names.rep[i], m->getName()) == 0;
        if (!listed) delete_machine_locked(m);
    }
    for (int i = 0; i < names.size(); ++i) {
        RefHold<Machine> found = RefHold<Machine>::adopt(Machine::find_machine(names.rep[i], 1), who);
        QvMachine* m = dynamic_cast<QvMachine*>(found.get());
        RefHold<QvMachine> held;
        if (m) {
            held = RefHold<QvMachine>::adopt(m, who);
            found.release();
        } else {
            found.reset();
            if (create_unknown_members) {
                StringElement key(names.rep[i]);
                m = QvMachine::allocate(key);
                held = RefHold<QvMachine>::adopt(m, who);
            }
        }
        if (!m) {
            dprintfx(D_ALWAYS, "%s: Machine group %s names machine %s, which is not known here; it is skipped.\n",
                     dprintf_command(), _name.c_str(), names.rep[i].c_str());
            continue;
        }
        if (_members.find(m->getName()) == _members.end()) add_machine_locked(m);
    }
    return 1;
}

int QvMachineGroup::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    string t;
    int v = 0;
    long l = 0;
    switch ((int)id) {
    case QV_VarMachineGroupName:
        if (!getString(s, id, t)) return 0;
        if (_name.empty())
            set_name(t);
        else if (!(t == _name))
            dprintfx(D_ALWAYS, "%s: The object of machine group %s arrived for machine group %s.\n",
                     dprintf_command(), t.c_str(), _name.c_str());
        return 1;
    case QV_VarMachineGroupRegion:
        if (!getString(s, id, t)) return 0;
        set_region(t);
        return 1;
    case QV_VarMachineGroupMachineCount: return getInt(s, id, _machine_count);
    case QV_VarMachineGroupCpus: return getInt(s, id, _cpus);
    case QV_VarMachineGroupRealMemory:
        if (!getLong(s, id, l)) return 0;
        _real_memory = l;
        return 1;
    case QV_VarMachineGroupFreeRealMemory:
        if (!getLong(s, id, l)) return 0;
        _free_real_memory = l;
        return 1;
    case QV_VarMachineGroupStartdUpCount:
        if (!getInt(s, id, v)) return 0;
        _startd_up = v;
        return 1;
    case QV_VarMachineGroupClasses: {
        Vector<string> l;
        if (!getStrings(s, id, l)) return 0;
        set_classes(l);
        return 1;
    }
    case QV_VarMachineGroupMaxStarters:
        if (!getInt(s, id, v)) return 0;
        set_max_starters(v);
        return 1;
    case QV_VarMachineGroupMaxDstgStarters:
        if (!getInt(s, id, v)) return 0;
        set_max_dstg_starters(v);
        return 1;
    case QV_VarMachineGroupPrestartedStarters:
        if (!getInt(s, id, v)) return 0;
        set_prestarted_starters(v);
        return 1;
    case QV_VarMachineGroupMachineMode:
        if (!getString(s, id, t)) return 0;
        set_machine_mode(t);
        return 1;
    case QV_VarMachineGroupReservationPermitted:
        if (!getInt(s, id, v)) return 0;
        set_reservation_permitted(v);
        return 1;
    case QV_VarMachineGroupIsland:
        if (!getString(s, id, t)) return 0;
        set_island(t);
        return 1;
    case QV_VarMachineGroupExplicitMachines: {
        Vector<string> l;
        if (!getStrings(s, id, l)) return 0;
        set_explicit_machines(l);
        return 1;
    }
    case QV_VarMachineGroupMachineSpeed: {
        double d = 0.0;
        if (!getFloat(s, id, d)) return 0;
        set_machine_speed(d);
        return 1;
    }
    case QV_VarMachineGroupInstances: return getStrings(s, id, _instance_names);
    case QV_VarMachineGroupMembers: return decodeMembers(s, id);
    case QV_VarMachineGroupMemberNames: return decodeMemberNames(s, id);
    default: return Context::decode(id, s);
    }
}

int QvMachineGroup::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return Context::route(s);
    return 1;
}

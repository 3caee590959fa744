/*
 * Holds the settings of a cluster, its list of regions and totals over its machines, and routes
 * them as attributes. Setters and decode note changes in changebits, storeList doing so only for a
 * list that really differs. The region list is guarded by _region_lock and holds one reference per
 * region; lookups hand out further references that the caller must give back. The totals are
 * computed by consolidate_machine_info from the machine registry, and encode sends whatever the
 * last computation or decode left there. routeFastPath is the entry for both directions.
 */
#include "QvCluster.h"

#include "Dprintf.h"
#include "LockHold.h"
#include "QvDataModel.h"
#include "QvAttrRoute.h"
#include "QvMachine.h"
#include "QvRegion.h"
#include "RefHold.h"

namespace {
// One label for all holds of _region_lock.
const char* const REGION_LIST_LOCK = "cluster region list";
}

QvCluster::QvCluster()
    : changebits(QV_QvClusterORIGIN, QV_QvClusterMAX),
      _energy_coeffs(nullptr),
      _stale_energy_tag_days(0),
      _use_total_real_memory(0),
      _socket_family(AfInet),
      _energy_aware(0),
      _machine_count(0),
      _cpus(0),
      _real_memory(0),
      _startd_up(0),
      _region_lock(1, 0, SEM_DEFAULT) {
    qv_data_model_ready();
}

QvCluster::QvCluster(const string& name) : QvCluster() { _name = name; }

// Gives back the references still held: one per listed region and one on the energy coefficients.
QvCluster::~QvCluster() {
    clearRegions();
    set_energy_coeffs(nullptr);
}

void QvCluster::set_energy_coeffs(Context* coeffs) {
    // Setting the same object again neither touches its references nor marks a change.
    if (coeffs == _energy_coeffs) return;
    // The new reference is taken before the old one is given back, so an object reachable only
    // through the old coefficients is not lost in between.
    if (coeffs) coeffs->get_ref("void QvCluster::set_energy_coeffs(Context*)");
    Context* old = _energy_coeffs;
    _energy_coeffs = coeffs;
    if (old) old->rel_ref("void QvCluster::set_energy_coeffs(Context*)");
    changebits.setChangeBit(QV_VarQvClusterEnergyCoefficients);
}

// Encodes the coefficients as one object, null included, or replaces them with the object read. A
// stream that is neither encoding nor decoding counts as success.
int QvCluster::route_energy_coeffs(QvStream& s) {
    if (s.isEncoding()) {
        Element* e = _energy_coeffs;
        return s.route(e);
    }
    if (!s.isDecoding()) return 1;
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    Context* c = dynamic_cast<Context*>(e);
    // An object of another kind is freed and the present coefficients stay. A null object is
    // accepted and clears them.
    if (e && !c) {
        Element::release_decoded(e);
        return 0;
    }
    set_energy_coeffs(c);
    return 1;
}

// ---------------------------------------------------------------- regions

QvRegion* QvCluster::getRegion(const string& name) {
    READ_LOCK_HOLD(region_hold, _region_lock, REGION_LIST_LOCK);
    QvRegion* found = nullptr;
    for (int i = 0; i < _regions.size(); ++i) {
        QvRegion* r = _regions.rep[i];
        if (r && r->get_name() == name) {
            found = r;
            break;
        }
    }
    // Taken while the read lock is still held: removeRegion needs the write lock, so it cannot
    // give back the list's reference before the caller has its own. The caller must release this
    // one.
    if (found) found->get_ref("QvRegion* QvCluster::getRegion(const string&)");
    return found;
}

// Refuses null, a region already listed, and another region of the same name, returning 0 without
// taking a reference. Check and insert share one write lock, so two threads cannot both add the
// same name.
int QvCluster::addRegion(QvRegion* r) {
    if (!r) return 0;
    string name = r->get_name();
    WRITE_LOCK_HOLD(region_hold, _region_lock, REGION_LIST_LOCK);
    bool exists = false;
    for (int i = 0; i < _regions.size() && !exists; ++i)
        exists = _regions.rep[i] && (_regions.rep[i] == r || _regions.rep[i]->get_name() == name);
    if (!exists) {
        r->get_ref("int QvCluster::addRegion(QvRegion*)");
        _regions.insert(r);
    }
    region_hold.release();
    return exists ? 0 : 1;
}

// Takes the region out under the write lock but gives back the reference after releasing it, so
// nothing that rel_ref sets off, such as the end of the region, runs while the list is locked.
int QvCluster::removeRegion(const string& name) {
    QvRegion* gone = nullptr;
    WRITE_LOCK_HOLD(region_hold, _region_lock, REGION_LIST_LOCK);
    for (int i = 0; i < _regions.size(); ++i) {
        QvRegion* r = _regions.rep[i];
        if (r && r->get_name() == name) {
            gone = r;
            _regions.remove(i);
            break;
        }
    }
    region_hold.release();
    if (gone) gone->rel_ref("int QvCluster::removeRegion(const string&)");
    return gone ? 1 : 0;
}

// Moves the pointers to a local list and empties the shared one under the lock; the references go
// back afterwards, for the same reason as in removeRegion.
void QvCluster::clearRegions() {
    Vector<QvRegion*> gone;
    WRITE_LOCK_HOLD(region_hold, _region_lock, REGION_LIST_LOCK);
    gone = _regions;
    _regions.clear();
    region_hold.release();
    for (int i = 0; i < gone.size(); ++i)
        if (gone.rep[i]) gone.rep[i]->rel_ref("void QvCluster::clearRegions()");
}

int QvCluster::regionCount() {
    READ_LOCK_HOLD(region_hold, _region_lock, REGION_LIST_LOCK);
    int n = _regions.size();
    return n;
}

// Appends to out without emptying it first. Each region added carries a reference that the caller
// must give back, which lets the caller work on them without the lock.
void QvCluster::getRegions(std::vector<QvRegion*>& out) {
    READ_LOCK_HOLD(region_hold, _region_lock, REGION_LIST_LOCK);
    for (int i = 0; i < _regions.size(); ++i) {
        QvRegion* r = _regions.rep[i];
        if (!r) continue;
        r->get_ref("void QvCluster::getRegions(std::vector<QvRegion*>&)");
        out.push_back(r);
    }
}

// ---------------------------------------------------------------- values

void QvCluster::storeList(Vector<string>& field, const SimpleVector<string>& v, int id) {
    // Order counts: replacing {a, b} by {b, a} is a change, while storing {a, b} again leaves the
    // field and its change bit alone.
    if (qv_attr::sameStrings(field, v)) return;
    field = Vector<string>();
    for (int i = 0; i < v.size(); ++i) field.insert(v.rep[i]);
    changebits.setChangeBit(id);
}

void QvCluster::set_administrators(const SimpleVector<string>& v) {
    storeList(_administrators, v, QV_VarQvClusterAdministrators);
}
void QvCluster::set_central_managers(const SimpleVector<string>& v) {
    storeList(_central_managers, v, QV_VarQvClusterCentralManagers);
}
void QvCluster::set_resource_manager_list(const SimpleVector<string>& v) {
    storeList(_resource_managers, v, QV_VarQvClusterResourceManagerList);
}
void QvCluster::set_enforced_resources(const SimpleVector<string>& v) {
    storeList(_enforced_resources, v, QV_VarQvClusterEnforcedResources);
}

bool QvCluster::isAdministrator(const string& user) const {
    for (int i = 0; i < _administrators.size(); ++i)
        if (_administrators.rep[i] == user) return true;
    return false;
}

bool QvCluster::enforcesResource(const string& name) const {
    for (int i = 0; i < _enforced_resources.size(); ++i)
        if (_enforced_resources.rep[i] == name) return true;
    return false;
}

// Marks a change even when the host is the same; decode therefore compares before calling it.
void QvCluster::set_resource_manager(const string& host) {
    _resource_manager = host;
    changebits.setChangeBit(QV_VarQvClusterResourceManager);
}

// Recomputes the machine totals from the registry. Sums are built in locals under the read lock
// and stored after its release. Two current machines with 8 and 16 cpus, one of them with
// QVM_STARTD_UP set, give a count of 2, 24 cpus and 1 startd up.
void QvCluster::consolidate_machine_info() {
    int count = 0, cpus = 0, up = 0;
    long mem = 0;
    READ_LOCK_HOLD(registry_hold, Machine::MachineSync, "MachineSync");
    BT_Path::Cursor_t cursor;
    for (void* e = Machine::machineNamePath.locate_first(cursor); e; e = Machine::machineNamePath.locate_next(cursor)) {
        // The path yields untyped pointers, so each goes back to Machine first; only then can
        // dynamic_cast tell whether it is a QvMachine. Others, and machines that are not current,
        // add nothing.
        QvMachine* m = dynamic_cast<QvMachine*>(static_cast<Machine*>(e));
        if (!m || !m->isCurrent()) continue;
        ++count;
        cpus += m->get_cpus();
        mem += m->get_real_memory();
        if (m->getFlags() & QVM_STARTD_UP) ++up;
    }
    registry_hold.release();
    _machine_count = count;
    _cpus = cpus;
    _real_memory = mem;
    _startd_up = up;
}

// ---------------------------------------------------------------- routing

int QvCluster::matches(Element* k) {
    // A null key matches nothing; any other is compared with the name through its text form.
    if (!k) return 0;
    string t;
    return k->to_string(t) == _name;
}

// Makes a value object for the few attributes that can be asked for singly; other ids go to
// Context.
Element* QvCluster::fetch(QV_Specification id) {
    switch ((int)id) {
    case QV_VarQvClusterName: return Element::allocate_string(_name);
    case QV_VarQvClusterResourceManager: return Element::allocate_string(_resource_manager);
    case QV_VarQvClusterSecurityMechanism: return Element::allocate_string(_security_mechanism);
    case QV_VarQvClusterMachineCount: return Element::allocate_int(_machine_count);
    default: return Context::fetch(id);
    }
}

// Writes the attributes without an end mark, which routeFastPath adds. Regions go out by name
// only, not as objects.
int QvCluster::encode(QvStream& s) {
    using namespace qv_attr;
    Vector<string> regions;
    std::vector<QvRegion*> all;
    getRegions(all);
    for (QvRegion* r : all) {
        // Takes over the reference from getRegions and gives it back at the end of each pass, so
        // none may be skipped.
        RefHold<QvRegion> held = RefHold<QvRegion>::adopt(r, "virtual int QvCluster::encode(QvStream&)");
        regions.insert(r->get_name());
    }
    // The chain stops at the first attribute that fails, and the result is then 0.
    return putString(s, QV_VarQvClusterName, _name) && putStrings(s, QV_VarQvClusterAdministrators, _administrators) &&
           putString(s, QV_VarQvClusterResourceManager, _resource_manager) &&
           putString(s, QV_VarQvClusterSecurityMechanism, _security_mechanism) &&
           putStrings(s, QV_VarQvClusterCentralManagers, _central_managers) &&
           putStrings(s, QV_VarQvClusterResourceManagerList, _resource_managers) &&
           putInt(s, QV_VarQvClusterStaleEnergyTagDays, _stale_energy_tag_days) &&
           putStrings(s, QV_VarQvClusterEnforcedResources, _enforced_resources) &&
           putInt(s, QV_VarQvClusterUseTotalRealMemory, _use_total_real_memory) &&
           putInt(s, QV_VarQvClusterDaemonSocketFamily, _socket_family) &&
           putInt(s, QV_VarQvClusterEnergyAware, _energy_aware) &&
           putString(s, QV_VarQvClusterRASDirectory, _ras_directory) &&
           putInt(s, QV_VarQvClusterMachineCount, _machine_count) && putInt(s, QV_VarQvClusterCpus, _cpus) &&
           putInt64(s, QV_VarQvClusterRealMemory, _real_memory) &&
           putInt(s, QV_VarQvClusterStartdUpCount, _startd_up) && putStrings(s, QV_VarQvClusterRegions, regions) &&
           Context::encode(s);
}

// Called once the id has been read; it reads the value that belongs to it. Settings are read into
// a local first, so a failed read leaves the field as it was. Ids not handled here go to Context.
int QvCluster::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    string t;
    int v = 0;
    long l = 0;
    Vector<string> list;
    switch ((int)id) {
    case QV_VarQvClusterName:
        if (!getString(s, id, t)) return 0;
        set_name(t);
        return 1;
    case QV_VarQvClusterAdministrators:
        if (!getStrings(s, id, list)) return 0;
        set_administrators(list);
        return 1;
    case QV_VarQvClusterResourceManager:
        if (!getString(s, id, t)) return 0;
        if (!(t == _resource_manager)) set_resource_manager(t);
        return 1;
    case QV_VarQvClusterSecurityMechanism:
        if (!getString(s, id, t)) return 0;
        set_security_mechanism(t);
        return 1;
    case QV_VarQvClusterCentralManagers:
        if (!getStrings(s, id, list)) return 0;
        set_central_managers(list);
        return 1;
    case QV_VarQvClusterResourceManagerList:
        if (!getStrings(s, id, list)) return 0;
        set_resource_manager_list(list);
        return 1;
    case QV_VarQvClusterStaleEnergyTagDays:
        if (!getInt(s, id, v)) return 0;
        set_stale_energy_tag_days(v);
        return 1;
    case QV_VarQvClusterEnforcedResources:
        if (!getStrings(s, id, list)) return 0;
        set_enforced_resources(list);
        return 1;
    case QV_VarQvClusterUseTotalRealMemory:
        if (!getInt(s, id, v)) return 0;
        set_use_total_real_memory(v);
        return 1;
    case QV_VarQvClusterDaemonSocketFamily:
        if (!getInt(s, id, v)) return 0;
        set_daemon_socket_family((SocketFamily)v);
        return 1;
    case QV_VarQvClusterEnergyAware:
        if (!getInt(s, id, v)) return 0;
        set_energy_aware(v);
        return 1;
    case QV_VarQvClusterRASDirectory:
        if (!getString(s, id, t)) return 0;
        set_ras_directory(t);
        return 1;
    // The totals are stored directly, without marking a change.
    case QV_VarQvClusterMachineCount: return getInt(s, id, _machine_count);
    case QV_VarQvClusterCpus: return getInt(s, id, _cpus);
    case QV_VarQvClusterRealMemory:
        if (!getLong(s, id, l)) return 0;
        _real_memory = l;
        return 1;
    case QV_VarQvClusterStartdUpCount: return getInt(s, id, _startd_up);
    case QV_VarQvClusterRegions:
        if (!getStrings(s, id, list)) return 0;
        // Only adds: with r1 listed, a message naming r1 and r2 creates r2 and keeps r1, and a
        // listed region missing from the message stays.
        for (int i = 0; i < list.size(); ++i) {
            // getRegion returns a reference, which the hold gives back at the end of the pass;
            // here it serves only to see whether the region exists.
            RefHold<QvRegion> r = RefHold<QvRegion>::adopt(getRegion(list.rep[i]),
                                                           "virtual int QvCluster::decode(QV_Specification, QvStream&)");
            if (r) continue;
            QvRegion* fresh = new QvRegion(list.rep[i]);
            // addRegion refuses if another thread has added the name since the lookup. It then
            // took no reference, so the new region is deleted directly.
            if (!addRegion(fresh)) delete fresh;
        }
        return 1;
    default: return Context::decode(id, s);
    }
}

int QvCluster::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        // The end mark tells the reader that no further attribute id follows.
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return Context::route(s);
    return 1;
}

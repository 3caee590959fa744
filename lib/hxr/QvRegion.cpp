/*
 * Keeps a region's settings under one lock and carries most of them over a stream as tagged
 * attributes. Plain getters copy values out under the read lock; setters store under the write
 * lock, and several also mark a change bit. Encoding writes the attributes in one locked pass,
 * while decoding handles one attribute per call and stores it through those same setters. The
 * region also parks a table of startds to verify until someone takes it, and passes transactions
 * on to the active region manager's machine.
 */
#include "QvRegion.h"

#include "Dprintf.h"
#include "LockHold.h"
#include "Machine.h"
#include "QvAttrRoute.h"
#include "QvDataModel.h"
#include "RefHold.h"
#include "TransAction.h"

QvRegion::QvRegion()
    : region_lock(1, 0, SEM_DEFAULT),
      changebits(QV_QvRegionORIGIN, QV_QvRegionMAX),
      _adapter_heartbeat_interval(30),
      _adapter_heartbeat_retries(2),
      _adapter_heartbeat_port(0),
      _startds_to_verify(nullptr) {
    qv_data_model_ready();
}

QvRegion::QvRegion(const string& name) : QvRegion() { _name = name; }

QvRegion::~QvRegion() {
    if (_startds_to_verify) _startds_to_verify->rel_ref("virtual QvRegion::~QvRegion()");
}

string QvRegion::get_name() {
    READ_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    string n = _name;
    return n;
}

void QvRegion::set_name(const string& n) {
    WRITE_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    _name = n;
}

int QvRegion::oldestRegMgrVersion() {
    READ_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    return oldest_regmgr_version;
}

// Keeps the minimum of the reported versions, with -1 standing for no report yet. Reports of 5, 7,
// -1 and 3 in that order leave 5, 5, 5 and 3 stored.
void QvRegion::oldestRegMgrVersion(int v) {
    if (v == -1) return;
    WRITE_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    if (oldest_regmgr_version == -1 || oldest_regmgr_version > v) oldest_regmgr_version = v;
}

void QvRegion::get_activeRegMgr(string& out) {
    READ_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    out = _active_region_mgr;
}

// Marks the change bit even when the name is the same as before, unlike the heartbeat setters. A
// caller that wants only real changes marked has to compare first, as decode does.
void QvRegion::set_activeRegMgr(string name) {
    WRITE_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    _active_region_mgr = name;
    changebits.setChangeBit(QV_VarRegionActiveRegionMgr);
}

int QvRegion::get_adapterHeartbeatInterval() {
    READ_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    int v = _adapter_heartbeat_interval;
    return v;
}

int QvRegion::get_adapterHeartbeatRetries() {
    READ_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    int v = _adapter_heartbeat_retries;
    return v;
}

void QvRegion::set_adapterHeartbeatInterval(int seconds) {
    WRITE_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    if (_adapter_heartbeat_interval != seconds) {
        _adapter_heartbeat_interval = seconds;
        changebits.setChangeBit(QV_VarRegionAdapterHeartbeatInterval);
    }
}

int QvRegion::get_adapterHeartbeatPort() {
    READ_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    int v = _adapter_heartbeat_port;
    return v;
}

// Marks no change bit. Neither encode nor decode carries the port, so decoding a region leaves the
// port held here as it was.
void QvRegion::set_adapterHeartbeatPort(int port) {
    WRITE_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    _adapter_heartbeat_port = port;
}

void QvRegion::set_adapterHeartbeatRetries(int retries) {
    WRITE_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    if (_adapter_heartbeat_retries != retries) {
        _adapter_heartbeat_retries = retries;
        changebits.setChangeBit(QV_VarRegionAdapterHeartbeatRetries);
    }
}

void QvRegion::get_region_mgr_list(Vector<string>& out) {
    READ_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    out = _region_mgr_list;
}

void QvRegion::set_region_mgr_list(const SimpleVector<string>& list) {
    WRITE_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    // An equal list is left alone, so receiving the same managers again marks nothing. Otherwise
    // the list is rebuilt in the given order, because the first entry is the primary.
    if (!qv_attr::sameStrings(_region_mgr_list, list)) {
        _region_mgr_list = Vector<string>();
        for (int i = 0; i < list.size(); ++i) _region_mgr_list.insert(list.rep[i]);
        changebits.setChangeBit(QV_VarRegionRegionMgrList);
    }
}

void QvRegion::get_machine_group_list(Vector<string>& out) {
    READ_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    out = _machine_groups;
}

void QvRegion::set_machine_group_list(const SimpleVector<string>& list) {
    WRITE_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    _machine_groups = Vector<string>();
    for (int i = 0; i < list.size(); ++i) _machine_groups.insert(list.rep[i]);
}

void QvRegion::addStartdListToVerify(QvHostTable* hosts) {
    if (!hosts) return;
    WRITE_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    if (!_startds_to_verify) {
        // The first batch is kept as the caller's own table, not as a copy, so later batches are
        // merged into that same object.
        hosts->get_ref(__PRETTY_FUNCTION__);
        _startds_to_verify = hosts;
    } else if (_startds_to_verify != hosts) {
        // The test above skips the table already held, since inserting into a table while walking
        // it could upset the iteration. Only the entries go over; no reference is taken on this
        // second table.
        for (auto it = hosts->begin(); it != hosts->end(); ++it) _startds_to_verify->insert(it->_key, it->_value);
    }
}

// Needs the write lock although it reads like a getter, because it empties the slot. The region's
// reference passes to the caller, who must release it, and the next batch starts afresh.
QvHostTable* QvRegion::getStartdsToVerify() {
    WRITE_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    QvHostTable* t = _startds_to_verify;
    _startds_to_verify = nullptr;
    return t;
}

int QvRegion::queueRegMgr(OutboundTransAction* t) {
    if (!t) return 0;
    string active;
    get_activeRegMgr(active);
    // An empty name, "None" and a name without a machine all end in the drop below. The name was
    // copied out first, so the region lock is not held during the lookup or the queueing.
    Machine* m = active.empty() || active == "None" ? nullptr : Machine::get_machine(active);
    if (!m) {
        dprintfx(D_ALWAYS, "%s: Region %s has no active region manager; transaction %d is dropped.\n",
                 __PRETTY_FUNCTION__, _name.c_str(), t->getCommand());
        // Nobody takes the transaction: one reference taken and given back disposes of it.
        RefHold<OutboundTransAction> dropped(t, __PRETTY_FUNCTION__);
        return 0;
    }
    return m->queueRegMgr(t);
}

Element* QvRegion::key() { return Element::allocate_string(get_name()); }

int QvRegion::matches(Element* k) {
    if (!k) return 0;
    string t;
    return k->to_string(t) == get_name();
}

Element* QvRegion::fetch(QV_Specification id) {
    Element* e = nullptr;
    READ_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    switch ((int)id) {
    case QV_VarRegionName: e = Element::allocate_string(_name); break;
    case QV_VarRegionActiveRegionMgr: e = Element::allocate_string(_active_region_mgr); break;
    case QV_VarRegionAdapterHeartbeatInterval: e = Element::allocate_int(_adapter_heartbeat_interval); break;
    case QV_VarRegionAdapterHeartbeatRetries: e = Element::allocate_int(_adapter_heartbeat_retries); break;
    default: break;
    }
    // The lock covers only the region's own fields and is dropped before the base class is asked.
    // Ids outside the switch, the manager list among them, leave e null and go there.
    region_hold.release();
    return e ? e : Context::fetch(id);
}

int QvRegion::encode(QvStream& s) {
    using namespace qv_attr;
    READ_LOCK_HOLD(region_hold, region_lock, __PRETTY_FUNCTION__);
    int ok = putString(s, QV_VarRegionName, _name) && putStrings(s, QV_VarRegionRegionMgrList, _region_mgr_list) &&
             putString(s, QV_VarRegionActiveRegionMgr, _active_region_mgr) &&
             putInt(s, QV_VarRegionAdapterHeartbeatInterval, _adapter_heartbeat_interval) &&
             putInt(s, QV_VarRegionAdapterHeartbeatRetries, _adapter_heartbeat_retries) &&
             putStrings(s, QV_VarRegionMachineGroupList, _machine_groups);
    region_hold.release();
    return ok && Context::encode(s);
}

// No lock is held while the stream is read, as the accessors used here take it themselves. A
// failed read returns before the setter runs, so the stored value stays.
int QvRegion::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    string t;
    int v = 0;
    Vector<string> list;
    switch ((int)id) {
    case QV_VarRegionName:
        if (!getString(s, id, t)) return 0;
        set_name(t);
        return 1;
    case QV_VarRegionRegionMgrList:
        if (!getStrings(s, id, list)) return 0;
        set_region_mgr_list(list);
        return 1;
    case QV_VarRegionActiveRegionMgr: {
        if (!getString(s, id, t)) return 0;
        string cur;
        get_activeRegMgr(cur);
        if (!(cur == t)) set_activeRegMgr(t);
        return 1;
    }
    case QV_VarRegionAdapterHeartbeatInterval:
        if (!getInt(s, id, v)) return 0;
        set_adapterHeartbeatInterval(v);
        return 1;
    case QV_VarRegionAdapterHeartbeatRetries:
        if (!getInt(s, id, v)) return 0;
        set_adapterHeartbeatRetries(v);
        return 1;
    case QV_VarRegionMachineGroupList:
        if (!getStrings(s, id, list)) return 0;
        set_machine_group_list(list);
        return 1;
    default: return Context::decode(id, s);
    }
}

// When encoding, the attributes have to be closed with the end marker, by which the reader knows
// where the region stops. Decoding is left to Context::route, and a stream in neither mode is not
// touched and counts as success.
int QvRegion::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return Context::route(s);
    return 1;
}

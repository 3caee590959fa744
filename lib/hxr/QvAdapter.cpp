/*
 * Holds one adapter's names, addresses and states and moves them to and from a stream attribute by
 * attribute. Setters write a field and mark its change bit only when the value differs. The
 * connection state is derived from the configuration and heartbeat states by
 * evaluateAdapterConnectionStatus(), which the heartbeat setter calls; the configuration setter
 * and decode() do not call it. encode() and decode() are tied by the attribute ids, so a new
 * attribute needs an entry in both, and in fetch() to be readable by id.
 */
#include "QvAdapter.h"

#include "Dprintf.h"
#include "QvAttrRoute.h"
#include "QvStream.h"

namespace {

// Indexed by the numeric state, so the order must follow the status values. Several states share a
// text, so a text cannot be turned back into one state.
const char* const STATE_NAMES[] = {
    "READY",             // 0 ADAPTER_STATUS_GOOD
    "ErrNotConnected",   // 1 ADAPTER_STATUS_NOT_CONNECTED
    "ErrNotInitialized", // 2 ADAPTER_STATUS_NO_DYNAMIC_MACHINE
    "ErrWZOK",           // 3 ADAPTER_STATUS_NO_WZOK
    "ErrWZOK",           // 4 ADAPTER_STATUS_BAD_WZOK
    "ErrAdapter",        // 5 ADAPTER_STATUS_EADAPTER
    "ErrInternal",       // 6 ADAPTER_STATUS_EINVAL
    "ErrPerm",           // 7 ADAPTER_STATUS_EPERM
    "ErrVLMX",           // 8 ADAPTER_STATUS_VLMXAPI
    "ErrInternal",       // 9 ADAPTER_STATUS_ESYSTEM
    "ErrInternal",       // 10 ADAPTER_STATUS_EMEM
    "ErrDown",           // 11 ADAPTER_STATUS_EIO
    "ErrAdapter",        // 12 ADAPTER_STATUS_ELID
    "ErrInternal",       // 13 ADAPTER_STATUS_EIOCTL
    "ErrType",           // 14 ADAPTER_STATUS_EADAPTYPE
    "ErrWZOKVersion",    // 15 ADAPTER_STATUS_BAD_WZOK_VERSION
    "NOT READY",         // 16 ADAPTER_STATUS_UNKNOWN
    "ErrHJV",            // 17 ADAPTER_STATUS_NO_HJV
    "ErrHJV",            // 18 ADAPTER_STATUS_BAD_HJV
    "ErrHJVVersion",     // 19 ADAPTER_STATUS_BAD_HJV_VERSION
    "ErrDown",           // 20 ADAPTER_STATUS_DOWN
    "ErrNotConfigured",  // 21 ADAPTER_STATUS_UNCONFIG
};
const int STATE_COUNT = sizeof STATE_NAMES / sizeof STATE_NAMES[0];

// A state read from the wire: any int is kept as it came (names print the fallback).
QvAdapter::AdapterStatus_t asState(int v) { return (QvAdapter::AdapterStatus_t)v; }

// The enum is fixed to int, so any number can be held; heartbeatStatusName() prints one it does
// not know as HB_UNKNOWN.
HeartbeatStatus_t asHeartbeat(int v) { return (HeartbeatStatus_t)v; }

}  // namespace

const char* QvAdapter::adapterStateName(int state) {
    // A decoded state can be any int, so the range is checked before indexing: -1 and 22 both give
    // "NOT READY", the same text as state 16.
    if (state < 0 || state >= STATE_COUNT) return "NOT READY";
    return STATE_NAMES[state];
}

bool isAdapterType(int type) {
    switch (type) {
    case QV_AdapterType:
    case QV_SwitchAdapterType:
    case QV_InfiniBandAdapterType:
    case QV_InfiniBandAdapterPortType:
    case QV_StripedAdapterType:
    case QV_AggregateAdapterType: return true;
    default: return false;
    }
}

// Built on isAdapterType(), so a type added there becomes a member type as well unless it is
// excluded here.
bool isMemberAdapterType(int type) { return type != QV_AggregateAdapterType && isAdapterType(type); }

QvAdapter::QvAdapter()
    : _changes(QV_QvAdapterORIGIN, QV_QvAdapterMAX),
      _config_state(ADAPTER_STATUS_GOOD),
      _connection_state(ADAPTER_STATUS_GOOD),
      _heartbeat_status(HB_UNKNOWN),
      _node_number(0),
      _exclusive(0),
      _in_service_use(0),
      _exclusive_use(0),
      _machine(nullptr) {}

// Assigns _name directly instead of calling setAdapterName(), so the new adapter starts without a
// change bit for its name.
QvAdapter::QvAdapter(const string& name) : QvAdapter() { _name = name; }

// Copies the description and the states, but the copy starts with clear change bits, no uses and
// no machine. The bases are built by default, so what other holds in Context and QvConfigStamp is
// not carried over. A new field has to be added to this list by hand.
QvAdapter::QvAdapter(const QvAdapter& other)
    : Context(),
      QvConfigStamp(),
      _changes(QV_QvAdapterORIGIN, QV_QvAdapterMAX),
      _name(other._name),
      _interface_name(other._interface_name),
      _address_ipv4(other._address_ipv4),
      _address_ipv6(other._address_ipv6),
      _netmask_ipv4(other._netmask_ipv4),
      _netmask_ipv6(other._netmask_ipv6),
      _network_type(other._network_type),
      _config_state(other._config_state),
      _connection_state(other._connection_state),
      _heartbeat_status(other._heartbeat_status),
      _node_number(other._node_number),
      _exclusive(other._exclusive),
      _in_service_use(0),
      _exclusive_use(0),
      _machine(nullptr) {}

QvAdapter::~QvAdapter() {}

// ---------------------------------------------------------------- addresses

string QvAdapter::interfaceAddress(SocketFamily family) const {
    // Any other family gives an empty string rather than an error.
    switch (family) {
    case AfInet: return interfaceAddressIpv4();
    case AfInet6: return interfaceAddressIpv6();
    default: return string();
    }
}

string QvAdapter::interfaceNetmask(SocketFamily family) const {
    switch (family) {
    case AfInet: return interfaceNetmaskIpv4();
    case AfInet6: return interfaceNetmaskIpv6();
    default: return string();
    }
}

// ---------------------------------------------------------------- setters

namespace {
// Leaves the bit alone when the value is equal, so setting the same value again does not count as
// a change. The id must belong to the field passed, since nothing here ties the two together.
template <class T>
void store(T& field, const T& v, ChangeBits& bits, int id) {
    if (field == v) return;
    field = v;
    bits.setChangeBit(id);
}
}  // namespace

void QvAdapter::setAdapterName(const string& v) { store(_name, v, _changes, QV_VarAdapterName); }
void QvAdapter::setInterfaceName(const string& v) { store(_interface_name, v, _changes, QV_VarAdapterInterfaceName); }
void QvAdapter::setInterfaceAddressIpv4(const string& v) {
    store(_address_ipv4, v, _changes, QV_VarAdapterInterfaceAddressIpv4);
}
void QvAdapter::setInterfaceAddressIpv6(const string& v) {
    store(_address_ipv6, v, _changes, QV_VarAdapterInterfaceAddressIpv6);
}
void QvAdapter::setInterfaceNetmaskIpv4(const string& v) {
    store(_netmask_ipv4, v, _changes, QV_VarAdapterInterfaceNetmaskIpv4);
}
void QvAdapter::setInterfaceNetmaskIpv6(const string& v) {
    store(_netmask_ipv6, v, _changes, QV_VarAdapterInterfaceNetmaskIpv6);
}
void QvAdapter::setNetworkType(const string& v) { store(_network_type, v, _changes, QV_VarAdapterNetworkType); }
void QvAdapter::setNodeNumber(int v) { store(_node_number, v, _changes, QV_VarAdapterNodeNumber); }
void QvAdapter::setExclusive(int v) { store(_exclusive, v, _changes, QV_VarAdapterExclusive); }

// The new state shows in _connection_state only once evaluateAdapterConnectionStatus() runs again.
void QvAdapter::setAdapterConfigStateValue(AdapterStatus_t s) {
    store(_config_state, s, _changes, QV_VarAdapterConfigState);
}

// ---------------------------------------------------------------- states

QvAdapter::AdapterStatus_t QvAdapter::adapterConfigStateValue() {
    // Testing the flag first avoids building the arguments when D_ADAPTER is off; D_FULLDEBUG is
    // then passed to dprintfx() with the message.
    if (dprintf_flag_is_set(D_ADAPTER))
        dprintfx(D_FULLDEBUG, "%s: %s config state is %s\n", __PRETTY_FUNCTION__, adapterName().c_str(),
                 adapterStateName(_config_state));
    return _config_state;
}

QvAdapter::AdapterStatus_t QvAdapter::adapterConnectionStateValue() {
    if (dprintf_flag_is_set(D_ADAPTER))
        dprintfx(D_FULLDEBUG, "%s: %s connection state is %s\n", __PRETTY_FUNCTION__, adapterName().c_str(),
                 adapterStateName(_connection_state));
    return _connection_state;
}

HeartbeatStatus_t QvAdapter::adapterHeartbeatStatusValue() {
    // The two flags swap roles compared with the configuration and connection getters.
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_ADAPTER, "HB: %s: %s heartbeat state is %s\n", __PRETTY_FUNCTION__, adapterName().c_str(),
                 heartbeatStatusName(_heartbeat_status));
    return _heartbeat_status;
}

void QvAdapter::setAdapterHeartbeatStatusValue(HeartbeatStatus_t s) {
    // A repeated status ends here without a new evaluation, so it does not bring in a
    // configuration change made since the last one.
    if (s == _heartbeat_status) return;
    if (dprintf_flag_is_set(D_FULLDEBUG))
        dprintfx(D_ADAPTER, "HB: %s: %s heartbeat state is being changed from %s to %s\n", __PRETTY_FUNCTION__,
                 adapterName().c_str(), heartbeatStatusName(_heartbeat_status), heartbeatStatusName(s));
    _heartbeat_status = s;
    _changes.setChangeBit(QV_VarAdapterHeartbeatStatus);
    // Comes after the assignment because the evaluation reads _heartbeat_status.
    evaluateAdapterConnectionStatus();
}

void QvAdapter::evaluateAdapterConnectionStatus() {
    AdapterStatus_t next = ADAPTER_STATUS_GOOD;
    // The configuration state wins: ADAPTER_STATUS_EPERM with HB_DOWN gives ADAPTER_STATUS_EPERM,
    // and the heartbeat counts only when the configuration is good. HB_UNKNOWN and HB_REGION_DOWN
    // leave the result good, so an adapter whose heartbeat is not yet known is not shown as down.
    if (_config_state != ADAPTER_STATUS_GOOD)
        next = _config_state;
    else if (_heartbeat_status == HB_DOWN)
        next = ADAPTER_STATUS_DOWN;
    store(_connection_state, next, _changes, QV_VarAdapterConnectionState);
}

bool QvAdapter::inService(_can_service_when w) {
    // FUTURE does not look at the use count. SOMETIME is not listed and gets false, whereas
    // isExclusive() groups it with FUTURE.
    switch (w) {
    case FUTURE: return true;
    case NOW:
    case RESUME: return _in_service_use > 0;
    default: return false;
    }
}

bool QvAdapter::isExclusive(_can_service_when w) {
    // Two sources answer: the _exclusive setting for FUTURE and SOMETIME, the _exclusive_use count
    // for NOW and RESUME. With _exclusive 1 and _exclusive_use 0 the adapter is exclusive for
    // FUTURE but not for NOW.
    switch (w) {
    case FUTURE:
    case SOMETIME: return _exclusive != 0;
    case NOW:
    case RESUME: return _exclusive_use > 0;
    default: return false;
    }
}

bool QvAdapter::matches(Element* k) {
    if (!k) return false;
    string t;
    // Compared as text, so an element of any kind matches if it prints as the adapter's name.
    return k->to_string(t) == _name;
}

string& QvAdapter::display(string& out) {
    out = _name;
    out += "(";
    out += _network_type;
    out += ",";
    out += _interface_name;
    out += ",";
    // The IPv6 address appears only when there is no IPv4 one. With neither, the place stays empty
    // between its commas, as in "a0(ethernet,en0,,READY)".
    out += _address_ipv4.empty() ? _address_ipv6 : _address_ipv4;
    out += ",";
    out += adapterStateName(_connection_state);
    out += ")";
    return out;
}

// ---------------------------------------------------------------- routing

Element* QvAdapter::fetch(QV_Specification id) {
    switch ((int)id) {
    case QV_VarAdapterName: return Element::allocate_string(_name);
    case QV_VarAdapterInterfaceName: return Element::allocate_string(_interface_name);
    case QV_VarAdapterInterfaceAddressIpv4: return Element::allocate_string(_address_ipv4);
    case QV_VarAdapterInterfaceAddressIpv6: return Element::allocate_string(_address_ipv6);
    case QV_VarAdapterInterfaceNetmaskIpv4: return Element::allocate_string(_netmask_ipv4);
    case QV_VarAdapterInterfaceNetmaskIpv6: return Element::allocate_string(_netmask_ipv6);
    case QV_VarAdapterNetworkType: return Element::allocate_string(_network_type);
    // States are handed out as plain ints, so a number without a name passes through unchanged.
    case QV_VarAdapterConfigState: return Element::allocate_int(_config_state);
    case QV_VarAdapterConnectionState: return Element::allocate_int(_connection_state);
    case QV_VarAdapterHeartbeatStatus: return Element::allocate_int(_heartbeat_status);
    case QV_VarAdapterNodeNumber: return Element::allocate_int(_node_number);
    case QV_VarAdapterExclusive: return Element::allocate_int(_exclusive);
    default: return Context::fetch(id);
    }
}

int QvAdapter::encode(QvStream& s) {
    using namespace qv_attr;
    unsigned w = s.routeFlag();
    // The change bits are not consulted here, and the && chain stops at the first attribute that
    // fails.
    int ok = putString(s, QV_VarAdapterName, _name) && putString(s, QV_VarAdapterInterfaceName, _interface_name) &&
             putString(s, QV_VarAdapterInterfaceAddressIpv4, _address_ipv4) &&
             putString(s, QV_VarAdapterInterfaceAddressIpv6, _address_ipv6) &&
             putString(s, QV_VarAdapterInterfaceNetmaskIpv4, _netmask_ipv4) &&
             putString(s, QV_VarAdapterInterfaceNetmaskIpv6, _netmask_ipv6) &&
             putString(s, QV_VarAdapterNetworkType, _network_type) &&
             putInt(s, QV_VarAdapterConfigState, _config_state) &&
             putInt(s, QV_VarAdapterNodeNumber, _node_number) && putInt(s, QV_VarAdapterExclusive, _exclusive);
    // With a startd origin in the route flag these two states are left out; decode() touches only
    // attributes that arrive, so the receiver keeps its own values for them.
    if (ok && !isStartdOrigin(w))
        ok = putInt(s, QV_VarAdapterConnectionState, _connection_state) &&
             putInt(s, QV_VarAdapterHeartbeatStatus, _heartbeat_status);
    return ok && Context::encode(s);
}

int QvAdapter::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    string t;
    int v = 0;
    // Handles one attribute per call. The value is read into t or v first, so a failed read
    // returns 0 with the field untouched, and a value that differs from the current one marks its
    // change bit.
    switch ((int)id) {
    case QV_VarAdapterName:
        if (!getString(s, id, t)) return 0;
        setAdapterName(t);
        return 1;
    case QV_VarAdapterInterfaceName:
        if (!getString(s, id, t)) return 0;
        setInterfaceName(t);
        return 1;
    case QV_VarAdapterInterfaceAddressIpv4:
        if (!getString(s, id, t)) return 0;
        setInterfaceAddressIpv4(t);
        return 1;
    case QV_VarAdapterInterfaceAddressIpv6:
        if (!getString(s, id, t)) return 0;
        setInterfaceAddressIpv6(t);
        return 1;
    case QV_VarAdapterInterfaceNetmaskIpv4:
        if (!getString(s, id, t)) return 0;
        setInterfaceNetmaskIpv4(t);
        return 1;
    case QV_VarAdapterInterfaceNetmaskIpv6:
        if (!getString(s, id, t)) return 0;
        setInterfaceNetmaskIpv6(t);
        return 1;
    case QV_VarAdapterNetworkType:
        if (!getString(s, id, t)) return 0;
        setNetworkType(t);
        return 1;
    case QV_VarAdapterConfigState:
        if (!getInt(s, id, v)) return 0;
        setAdapterConfigStateValue(asState(v));
        return 1;
    case QV_VarAdapterConnectionState:
        if (!getInt(s, id, v)) return 0;
        // Kept as sent, even where the local configuration and heartbeat states would give another
        // result.
        store(_connection_state, asState(v), _changes, QV_VarAdapterConnectionState);
        return 1;
    case QV_VarAdapterHeartbeatStatus:
        if (!getInt(s, id, v)) return 0;
        // Uses store() because setAdapterHeartbeatStatusValue() would derive the connection state
        // again and overwrite the received one, which encode() sends just before the heartbeat.
        store(_heartbeat_status, asHeartbeat(v), _changes, QV_VarAdapterHeartbeatStatus);
        return 1;
    case QV_VarAdapterNodeNumber:
        if (!getInt(s, id, v)) return 0;
        setNodeNumber(v);
        return 1;
    case QV_VarAdapterExclusive:
        if (!getInt(s, id, v)) return 0;
        setExclusive(v);
        return 1;
    // An id that is not listed here is left to Context, whose result is returned.
    default: return Context::decode(id, s);
    }
}

// The compact form of an adapter is its attribute form without the type id.
int QvAdapter::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        // encode() writes no end mark, so QV_EndOfContext is added here to close the attribute
        // list. It is put in a variable because route() works on one in both directions.
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    // Reading is left to Context::route(). A stream that is neither encoding nor decoding moves
    // nothing and counts as success.
    if (s.isDecoding()) return Context::route(s);
    return 1;
}

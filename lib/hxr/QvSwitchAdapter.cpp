/*
 * Holds the fabric attributes of a switch adapter and routes them after those of QvAdapter. The
 * setters set a change bit only when the value differs, and decode stores through the same
 * setters, so receiving a value already held marks nothing. Ids not handled here go to the base
 * class.
 */
#include "QvSwitchAdapter.h"

#include "QvAttrRoute.h"

void QvSwitchAdapter::setLogicalId(int v) {
    if (_logical_id == v) return;
    _logical_id = v;
    _changes.setChangeBit(QV_VarAdapterLogicalId);
}

void QvSwitchAdapter::setNetworkId(long long v) {
    if (_network_id == v) return;
    _network_id = v;
    _changes.setChangeBit(QV_VarAdapterNetworkId);
}

int QvSwitchAdapter::portConnectionState(int i) {
    // With no ports reported, index 0 follows the adapter's own connection state and other indexes
    // give 0. With states {1, 0}, index 1 gives 0 and so does index 2, which is out of range.
    if (_port_states.size() == 0) return i == 0 && adapterConnectionStateValue() == ADAPTER_STATUS_GOOD ? 1 : 0;
    return i >= 0 && i < _port_states.size() ? _port_states[i] : 0;
}

void QvSwitchAdapter::setPortStates(const SimpleVector<int>& v) {
    if (qv_attr::sameInts(_port_states, v)) return;
    static_cast<SimpleVector<int>&>(_port_states) = v;
    _changes.setChangeBit(QV_VarAdapterPortStates);
}

Element* QvSwitchAdapter::fetch(QV_Specification id) {
    switch ((int)id) {
    case QV_VarAdapterLogicalId: return Element::allocate_int(_logical_id);
    case QV_VarAdapterNetworkId: return Element::allocate_int64(_network_id);
    default: return QvAdapter::fetch(id);
    }
}

int QvSwitchAdapter::encode(QvStream& s) {
    // The port states go out only when there are some; an empty list sends no attribute at all.
    return QvAdapter::encode(s) && qv_attr::putInt(s, QV_VarAdapterLogicalId, _logical_id) &&
           qv_attr::putInt64(s, QV_VarAdapterNetworkId, _network_id) &&
           (_port_states.size() == 0 || qv_attr::putInts(s, QV_VarAdapterPortStates, _port_states));
}

int QvSwitchAdapter::decode(QV_Specification id, QvStream& s) {
    switch ((int)id) {
    case QV_VarAdapterLogicalId: {
        int v = 0;
        if (!qv_attr::getInt(s, id, v)) return 0;
        setLogicalId(v);
        return 1;
    }
    case QV_VarAdapterNetworkId: {
        long long v = 0;
        if (!qv_attr::getInt64(s, id, v)) return 0;
        setNetworkId(v);
        return 1;
    }
    case QV_VarAdapterPortStates: {
        Vector<int> v;
        if (!qv_attr::getInts(s, id, v)) return 0;
        setPortStates(v);
        return 1;
    }
    default: return QvAdapter::decode(id, s);
    }
}

/*
 * Adds a device name and a port number to a switch adapter and carries both through fetch, encode
 * and decode, which leave other ids to QvSwitchAdapter; decoded values go through the setters, so
 * an attribute is marked as changed when the received value differs from the stored one.
 */
#include "QvInfiniBandAdapterPort.h"

#include "QvAttrRoute.h"

void QvInfiniBandAdapterPort::setDeviceName(const string& v) {
    if (_device_name == v) return;
    _device_name = v;
    _changes.setChangeBit(QV_VarAdapterDeviceName);
}

void QvInfiniBandAdapterPort::setPortNumber(int v) {
    if (_port_number == v) return;
    _port_number = v;
    _changes.setChangeBit(QV_VarAdapterPortNumber);
}

Element* QvInfiniBandAdapterPort::fetch(QV_Specification id) {
    switch ((int)id) {
    case QV_VarAdapterDeviceName: return Element::allocate_string(_device_name);
    case QV_VarAdapterPortNumber: return Element::allocate_int(_port_number);
    default: return QvSwitchAdapter::fetch(id);
    }
}

int QvInfiniBandAdapterPort::encode(QvStream& s) {
    // The base's attributes go out first, and the && chain stops at the first write that fails, so
    // nothing is written after it.
    return QvSwitchAdapter::encode(s) && qv_attr::putString(s, QV_VarAdapterDeviceName, _device_name) &&
           qv_attr::putInt(s, QV_VarAdapterPortNumber, _port_number);
}

int QvInfiniBandAdapterPort::decode(QV_Specification id, QvStream& s) {
    switch ((int)id) {
    case QV_VarAdapterDeviceName: {
        string v;
        if (!qv_attr::getString(s, id, v)) return 0;
        setDeviceName(v);
        return 1;
    }
    case QV_VarAdapterPortNumber: {
        int v = 0;
        if (!qv_attr::getInt(s, id, v)) return 0;
        setPortNumber(v);
        return 1;
    }
    default: return QvSwitchAdapter::decode(id, s);
    }
}

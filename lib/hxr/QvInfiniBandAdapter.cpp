/*
 * Adds a device name to what a switch adapter stores and routes, handing every other attribute id
 * to the base class.
 */
#include "QvInfiniBandAdapter.h"

#include "QvAttrRoute.h"

void QvInfiniBandAdapter::setDeviceName(const string& v) {
    // An equal name returns early, so the change bit marks only real changes.
    if (_device_name == v) return;
    _device_name = v;
    _changes.setChangeBit(QV_VarAdapterDeviceName);
}

Element* QvInfiniBandAdapter::fetch(QV_Specification id) {
    if ((int)id == QV_VarAdapterDeviceName) return Element::allocate_string(_device_name);
    return QvSwitchAdapter::fetch(id);
}

int QvInfiniBandAdapter::encode(QvStream& s) {
    return QvSwitchAdapter::encode(s) && qv_attr::putString(s, QV_VarAdapterDeviceName, _device_name);
}

int QvInfiniBandAdapter::decode(QV_Specification id, QvStream& s) {
    if ((int)id != QV_VarAdapterDeviceName) return QvSwitchAdapter::decode(id, s);
    string v;
    if (!qv_attr::getString(s, id, v)) return 0;
    // Decoding goes through the setter, so a received name that differs is marked as changed too.
    setDeviceName(v);
    return 1;
}

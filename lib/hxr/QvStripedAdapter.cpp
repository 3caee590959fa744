/*
 * Adds one attribute, the names of the adapters striped over, to what a switch adapter fetches,
 * encodes and decodes; other ids go to QvSwitchAdapter.
 */
#include "QvStripedAdapter.h"

#include "QvAttrRoute.h"
#include "ValueElement.h"

void QvStripedAdapter::setStripedOver(const SimpleVector<string>& v) {
    // An equal list returns before the change bit is set.
    if (qv_attr::sameStrings(_striped_over, v)) return;
    static_cast<SimpleVector<string>&>(_striped_over) = v;
    _changes.setChangeBit(QV_VarAdapterStripedOver);
}

Element* QvStripedAdapter::fetch(QV_Specification id) {
    if ((int)id == QV_VarAdapterStripedOver) return new ArrayElement(_striped_over);
    return QvSwitchAdapter::fetch(id);
}

int QvStripedAdapter::encode(QvStream& s) {
    return QvSwitchAdapter::encode(s) && qv_attr::putStrings(s, QV_VarAdapterStripedOver, _striped_over);
}

int QvStripedAdapter::decode(QV_Specification id, QvStream& s) {
    if ((int)id != QV_VarAdapterStripedOver) return QvSwitchAdapter::decode(id, s);
    Vector<string> v;
    if (!qv_attr::getStrings(s, id, v)) return 0;
    // Received names go through the setter, so an unchanged list marks nothing.
    setStripedOver(v);
    return 1;
}

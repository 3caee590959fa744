/*
 * Copies, routes and judges an adapter through its members, leaving its other attributes to
 * QvAdapter.
 */
#include "QvAggregateAdapter.h"

// QvAdapterManager cannot be copied, so its part starts empty and receives a duplicate of each
// member.
QvAggregateAdapter::QvAggregateAdapter(const QvAggregateAdapter& other) : QvAdapter(other), QvAdapterManager() {
    for (QvSwitchAdapter* m : other._managed) {
        if (!m) continue;
        QvSwitchAdapter* copy = dynamic_cast<QvSwitchAdapter*>(m->duplicate());
        if (copy) addManagedAdapter(copy);
    }
}

// An aggregate without members is not ready.
bool QvAggregateAdapter::isReady() {
    for (QvSwitchAdapter* m : _managed)
        if (m && m->isReady()) return true;
    return false;
}

int QvAggregateAdapter::encode(QvStream& s) {
    return QvAdapter::encode(s) && encodeAdapterArray(s, QV_VarAdapterMembers, _managed);
}

int QvAggregateAdapter::decode(QV_Specification id, QvStream& s) {
    if ((int)id != QV_VarAdapterMembers) return QvAdapter::decode(id, s);
    bool changed = false;
    if (!decodeAdapterArray(s, id, _managed, getMachine(), changed, isMemberAdapterType)) return 0;
    // Marked only when decodeAdapterArray reports a change.
    if (changed) _changes.setChangeBit(QV_VarAdapterMembers);
    return 1;
}

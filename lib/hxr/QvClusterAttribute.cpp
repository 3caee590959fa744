/*
 * Carries a cluster's name and its machine set over a stream in two forms: tagged attributes
 * through encode and decode, or an untagged sequence through routeFastPath, where both ends must
 * keep the same order.
 */
#include "QvClusterAttribute.h"

#include "QvAttrRoute.h"

Status* QvClusterAttribute::addMachine(QvMachine* m) {
    if (!m) return nullptr;
    cursor_t cur = nullptr;
    _machines.insert_last(*m, cur);
    return _machines.attribute(*m);
}

int QvClusterAttribute::encode(QvStream& s) {
    return qv_attr::putString(s, QV_VarClusterAttributeName, _cluster_name) &&
           qv_attr::putObject(s, QV_VarClusterAttributeMachines, &_machines) && Context::encode(s);
}

int QvClusterAttribute::decode(QV_Specification id, QvStream& s) {
    switch ((int)id) {
    case QV_VarClusterAttributeName: return qv_attr::getString(s, id, _cluster_name);
    case QV_VarClusterAttributeMachines: return s.route(static_cast<Element&>(_machines));
    default: return Context::decode(id, s);
    }
}

int QvClusterAttribute::routeFastPath(QvStream& s) {
    // A stream in neither mode is left untouched and counts as success.
    if (!s.isEncoding() && !s.isDecoding()) return 1;
    return s.route(_cluster_name) && _machines.routeFastPath(s);
}

/*
 * Keeps an ordered list of member adapters without duplicates, holding one reference on each from
 * addManagedAdapter until removeManagedAdapter.
 */
#include "QvAdapterManager.h"

int QvAdapterManager::addManagedAdapter(QvSwitchAdapter* a) {
    if (!a) return 0;
    for (QvSwitchAdapter* m : _managed)
        if (m == a) return 0;
    a->get_ref("int QvAdapterManager::addManagedAdapter(QvSwitchAdapter*)");
    _managed.insert_last(a);
    return 1;
}

int QvAdapterManager::removeManagedAdapter(QvSwitchAdapter* a) {
    // The reference is given back only if the list really held the adapter.
    if (!a || !_managed.delete_elem(a)) return 0;
    a->rel_ref("int QvAdapterManager::removeManagedAdapter(QvSwitchAdapter*)");
    return 1;
}

QvSwitchAdapter* QvAdapterManager::findManagedAdapter(const string& name) {
    for (QvSwitchAdapter* m : _managed)
        if (m && m->adapterName() == name) return m;
    return nullptr;
}

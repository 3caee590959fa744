// QvAdapterManager: the member adapters an aggregate adapter manages, in
// order; it holds one reference on each.
#ifndef QV_QVADAPTERMANAGER_H
#define QV_QVADAPTERMANAGER_H

#include "QvSwitchAdapter.h"
#include "UiList.h"

class QvAdapterManager {
public:
    typedef UiList<QvSwitchAdapter>::cursor_t cursor_t;

    QvAdapterManager() {}
    virtual ~QvAdapterManager() { releaseAdapterList(_managed); }

    // The walk of the members with the caller's cursor; null at the end.
    QvSwitchAdapter* getFirstManagedAdapter(cursor_t& cur) { return _managed.first(cur); }
    QvSwitchAdapter* getNextManagedAdapter(cursor_t& cur) { return _managed.next(cur); }
    int managedAdapterCount() const { return _managed.size(); }
    // Adds a member (taking a reference); 0 for null or an adapter already managed.
    int addManagedAdapter(QvSwitchAdapter* a);
    // Removes a member (giving back its reference); 0 when it is not one.
    int removeManagedAdapter(QvSwitchAdapter* a);
    QvSwitchAdapter* findManagedAdapter(const string& name);

    UiList<QvSwitchAdapter>& managedAdapters() { return _managed; }

protected:
    UiList<QvSwitchAdapter> _managed;

private:
    QvAdapterManager(const QvAdapterManager&) = delete;
    QvAdapterManager& operator=(const QvAdapterManager&) = delete;
};

#endif

// The routing of adapter lists declared in QvAdapter.h.
#ifndef QV_QVADAPTERARRAY_H
#define QV_QVADAPTERARRAY_H

#include <vector>

#include "ContextFactory.h"
#include "Dprintf.h"
#include "QvAttrRoute.h"
#include "RefHold.h"

// Sends a list of adapters as a counted array and rebuilds such a list on the receiving side,
// reusing the adapters already held. The encoder counts first because the header carries the
// number, so both of its loops must apply the same test. The decoder gathers its results in a
// separate vector and swaps the list's contents only after every element has decoded.
template <class T>
int encodeAdapterArray(QvStream& s, int id, UiList<T>& list) {
    int n = 0;
    for (T* a : list)
        if (a && a->enableRoute()) ++n;
    if (!qv_attr::putObjectArrayHeader(s, id, n)) return 0;
    for (T* a : list) {
        if (!a || !a->enableRoute()) continue;
        a->contextReadLock(&s);
        // The result is kept until after the unlock, so a failed route also gives the lock back.
        int ok = a->route(s);
        a->contextUnLock(&s);
        if (!ok) return 0;
    }
    return 1;
}

template <class T>
void releaseAdapterList(UiList<T>& list) {
    while (T* a = list.delete_first()) a->rel_ref("releaseAdapterList");
}

template <class T>
int decodeAdapterArray(QvStream& s, int id, UiList<T>& list, QvMachine* owner, bool& changed,
                       bool (*accept)(int type)) {
    static const char* const who = "decodeAdapterArray";
    int n = 0;
    if (!qv_attr::getObjectArrayHeader(s, id, n)) return 0;
    // The received adapters, each with a reference until the list takes them.
    std::vector<RefHold<T>> kept;
    for (int i = 0; i < n; ++i) {
        int type = 0, first = QV_EndOfContext;
        string name;
        bool hasName = false;
        if (!qv_attr::readNamedHead(s, QV_VarAdapterName, type, first, name, hasName)) return 0;
        // A null element counts towards n but adds nothing to the new list.
        if (type == QV_NullType) continue;
        if (!accept(type)) {
            dprintfx(D_ALWAYS, "%s: An adapter list received an object of type %d (%s), which it cannot hold.\n",
                     dprintf_command(), type, type_to_string(type));
            return 0;
        }
        T* target = nullptr;
        if (hasName) {
            for (T* a : list) {
                if (!a || !(a->adapterName() == name) || (int)a->sub_type() != type) continue;
                bool taken = false;
                // An adapter serves one received element only: with a single held match, a second
                // element of the same name and kind gets a new adapter.
                for (const RefHold<T>& k : kept) taken = taken || k.get() == a;
                if (!taken) {
                    target = a;
                    break;
                }
            }
        }
        bool made = false;
        if (!target) {
            Context* c = ContextFactory::allocate_context((QV_Type)type);
            target = dynamic_cast<T*>(c);
            if (!target) {
                if (c) dprintfx(D_ALWAYS, "%s: The object made for type %d is not an adapter.\n", dprintf_command(), type);
                if (c && c->display_ref() == 0) delete c;
                return 0;
            }
            made = true;
        }
        kept.emplace_back(target, who);
        if (hasName) target->setAdapterName(name);
        int ok = 1;
        if (first != QV_EndOfContext) {
            // Without a leading name, the head already consumed the first attribute's id, so that
            // attribute is decoded here before route() reads the rest.
            if (!hasName) ok = target->decode((QV_Specification)first, s);
            if (ok) ok = target->route(s);
        }
        if (!ok) {
            dprintfx(D_ALWAYS, "%s: Failed to decode adapter %s.\n", dprintf_command(), name.c_str());
            return 0;
        }
        if (made || target->changeBits().isChanged()) changed = true;
        target->changeBits().resetAllChangeBits();
        target->setMachine(owner);
    }
    // The list becomes the received adapters; the references of `kept` are the list's now.
    if ((int)kept.size() != list.size()) changed = true;
    // Equal sizes can still hide a reorder: held A, B against received B, A differs at index 0 and
    // counts as a change.
    int i = 0;
    for (T* a : list) {
        if (i >= (int)kept.size() || kept[i].get() != a) changed = true;
        ++i;
    }
    // Adapters that stay survive this release because kept still holds a reference on each.
    releaseAdapterList(list);
    for (RefHold<T>& a : kept) list.insert_last(a.release());
    return 1;
}

#endif

// ContextList<T>: an ordered list of data objects that is itself a Context,
// so it can be routed, stored in a file or carried as an attribute.
//
// Ownership: with `owner` set the list deletes its elements when it clears
// itself; with `_refcnt` set it holds one reference on each element it links
// (get_ref on insertion, rel_ref on clearing); with neither it only links.
// These are the receiver's own policy: a flag received from the wire never
// changes them.
//
// Encodings (byte layout in docs/wire-objects.md). The form depends on the
// peer's protocol version, which is the stream's (peerVersion(): the version
// of the connection header, the current version on file and memory streams):
// - attribute form (route / encode / decode): (id, object) pairs 5004 locate
//   (left out for peers at 99 or below), 5003 owner, 5002 refresh route, 5001
//   items (key object, element object, ...), then the end-marker string;
// - fast path (routeFastPath): int locate, int owner, int refresh route, then
//   per element: key object, int type id, the element's fast path; then the
//   end-marker string;
// - counted form for peers below 200: [int locate] (left out at 99 or below),
//   int owner, int refresh route, int n, then n items as in the fast path.
// A receiver merges by the refresh route it reads (CLEAR_LIST: empties the
// list first and appends every item; UPDATE_OR_APPEND: decodes into the
// element whose matches(key) is true, appends the others; UPDATE_ONLY:
// updates matching elements and frees the others).
//
// Element contract: T is a Context with key() (a new key object, released
// with deallocate()), matches(Element* key) and enableRoute() (false leaves
// the element out of every encoding). Decoding refuses an element whose type
// is not T, and never links an element whose decoding failed.
//
// No lock inside: the list's owner serialises access. Elements are routed
// between their contextReadLock and contextUnLock.
#ifndef QV_CONTEXTLIST_H
#define QV_CONTEXTLIST_H

#include <cstdio>
#include <vector>

#include "Context.h"
#include "ContextFactory.h"
#include "Dprintf.h"
#include "QvExcept.h"
#include "QvStream.h"
#include "UiList.h"
#include "ValueElement.h"
#include "VectorRoute.h"

constexpr const char ENDOFCONTEXTLIST[] = ".end of context list.";

template <class T>
class ContextList : public Context {
public:
    typedef typename UiList<T>::cursor_t cursor_t;

    // Peers at or below this version get no locate flag.
    static const int LAST_VERSION_WITHOUT_LOCATE = 99;
    // Peers below this version get and send the counted form.
    static const int FIRST_VERSION_WITH_END_MARKER = 200;

    ContextList() : owner(1), locate(1), _refcnt(true) {}
    ~ContextList() override {
        clearList();
        list.destroy();
    }

    void isOwner() { owner = 1; }
    void notOwner() { owner = 0; }
    void doLocate() { locate = 1; }
    void donotLocate() { locate = 0; }
    void noReferences() { _refcnt = false; }

    // The Context routing; decoding keeps the stream's refresh route as it was.
    int route(QvStream& s) override { return routeKeepingRefresh(s); }

    int routeFastPath(QvStream& s) override {
        if (s.isEncoding()) return encodeFastPath(s);
        if (s.isDecoding()) return decodeFastPath(s);
        return 0;
    }

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

    using Context::fetch;
    // 5003: a new integer object holding `owner`; 5004: one holding `locate`;
    // other ids: message 2539-591 and null.
    Element* fetch(QV_Specification id) override;
    // 5004 sets `locate`; 5003 is read but leaves `owner` as the receiver
    // has it; 5001 aborts (items are not an attribute value); other ids are
    // reported. The value is released; returns 1.
    int insert(QV_Specification id, Element* value) override;

    virtual void actionOnInsert(T*) {}
    virtual void actionOnDelete(T*) {}
    virtual int encodeFastPath(QvStream& s);
    virtual int decodeFastPath(QvStream& s);
    virtual int encodeFastPathToPreVelquist(QvStream& s);

    // ---- links ----
    // Appends `e` and sets the cursor to its link; a non-null element gets
    // actionOnInsert and, with _refcnt, a reference.
    void insert_last(T* e, cursor_t& cur) {
        list.insert_last(e, cur);
        linked(e);
    }
    void insert_last(T* e) { insert_last(e, list.get_cur()); }
    void insert_first(T* e, cursor_t& cur) {
        list.insert_first(e, cur);
        linked(e);
    }
    void insert_first(T* e) { insert_first(e, list.get_cur()); }
    void insert_after(T* e, cursor_t& cur) {
        list.insert_after(e, cur);
        linked(e);
    }
    void insert_before(T* e, cursor_t& cur) {
        list.insert_before(e, cur);
        linked(e);
    }

    // The removing operations unlink and call actionOnDelete; the element goes
    // to the caller together with the list's reference on it (or, for an
    // owning list, the duty to delete it).
    T* delete_first() { return unlinked(list.delete_first()); }
    T* delete_last() { return unlinked(list.delete_last()); }
    T* delete_elem(T* e, cursor_t& cur) { return unlinked(list.delete_elem(e, cur)); }
    T* delete_elem(T* e) { return unlinked(list.delete_elem(e)); }
    T* delete_next(cursor_t& cur) { return unlinked(list.delete_next(cur)); }

    T* first(cursor_t& cur) { return list.first(cur); }
    T* first() { return list.first(); }
    T* last(cursor_t& cur) { return list.last(cur); }
    T* last() { return list.last(); }
    T* next(cursor_t& cur) { return list.next(cur); }
    T* next() { return list.next(); }
    T* curr(cursor_t& cur) { return list.curr(cur); }
    void reset(cursor_t& cur) { list.reset(cur); }
    void reset() { list.reset(); }
    int size() const { return list.size(); }
    // Moves every link of `source` (with its references) to the end of this list.
    void transfer(ContextList<T>& source) { list.transfer(source.list); }
    // The element pointers in order (up to a null element).
    void to_vector(std::vector<T*>& out) {
        for (UiLink<T>* l = list.listFirst; l && l->elem; l = l->next) out.push_back(l->elem);
    }

    // Empties the list: each element gets actionOnDelete, then is deleted
    // (owner) or given back (rel_ref, with _refcnt). A null element stops it.
    void clearList();

    int owner;
    int locate;
    bool _refcnt;
    UiList<T> list;

private:
    static int flagToSend(int setting, int own) { return setting == 0 ? 0 : (setting == 2 ? own : 1); }
    static int isEndMarker(Element* key) {
        if (!key || key->sub_type() != QV_StringType) return 0;
        string text;
        return key->to_string(text) == ENDOFCONTEXTLIST;
    }
    static int routeEndMarker(QvStream& s) {
        StringElement end(ENDOFCONTEXTLIST);
        return end.route(s);
    }
    int routeIntAttribute(QvStream& s, QV_Specification id, int value, const char* who);
    int routeItemFastPath(QvStream& s, T* e);
    int decodeItems(QvStream& s);
    T* findMatch(Element* key) {
        for (UiLink<T>* l = list.listFirst; l && l->elem; l = l->next)
            if (l->elem->matches(key)) return l->elem;
        return nullptr;
    }
    void linked(T* e) {
        if (!e) return;
        actionOnInsert(e);
        if (_refcnt) e->get_ref("ContextList::insert");
    }
    T* unlinked(T* e) {
        if (e) actionOnDelete(e);
        return e;
    }
};

// ---------------------------------------------------------------- clearing

template <class T>
void ContextList<T>::clearList() {
    while (list.listFirst) {
        T* e = list.delete_first();
        if (!e) break;
        actionOnDelete(e);
        if (owner)
            delete e;
        else if (_refcnt)
            e->rel_ref("void ContextList<T>::clearList()");
    }
}

// ---------------------------------------------------------------- attributes

template <class T>
Element* ContextList<T>::fetch(QV_Specification id) {
    switch (id) {
    case QV_VarContextListOwner: return Element::allocate_int(owner);
    case QV_VarContextListLocate: return Element::allocate_int(locate);
    default:
        dprintfx(D_CATALOG | D_ALWAYS, 34, 8, "%s: 2539-591 %s (%d) not recognized by fetch()\n", dprintf_command(),
                 specification_name(id), (int)id);
        return nullptr;
    }
}

template <class T>
int ContextList<T>::insert(QV_Specification id, Element* value) {
    int v = 0;
    switch (id) {
    case QV_VarContextListOwner:
        // The peer's ownership is its own business: the receiver keeps its policy.
        break;
    case QV_VarContextListLocate:
        if (value && value->to_int(v)) locate = v;
        break;
    case QV_VarContextListItems:
        qvexcept("ContextList: the item sequence is not an attribute value", __FILE__, __LINE__);
    default:
        std::fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(id), (int)id, __PRETTY_FUNCTION__);
        dprintfx(D_CATALOG | D_ALWAYS, 34, 9, "%s: 2539-592 %s (%d) not recognized by insert()\n", dprintf_command(),
                 specification_name(id), (int)id);
        break;
    }
    if (value) value->deallocate();
    return 1;
}

template <class T>
int ContextList<T>::routeIntAttribute(QvStream& s, QV_Specification id, int value, const char* who) {
    int i = id;
    IntegerElement v(value);
    if (s.route(i) && v.route(s)) return 1;
    dprintfx(D_CATALOG | D_NOHEADER | D_ALWAYS, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
             dprintf_command(), specification_name(id), (long)id, who);
    return 0;
}

template <class T>
int ContextList<T>::encode(QvStream& s) {
    const char* who = __PRETTY_FUNCTION__;
    int version = s.peerVersion();
    int rc = 1;
    if (version > LAST_VERSION_WITHOUT_LOCATE) {
        if (s.routeListLocate() == 2)
            rc = route_variable(s, QV_VarContextListLocate, who);
        else
            rc = routeIntAttribute(s, QV_VarContextListLocate, flagToSend(s.routeListLocate(), locate), who);
    }
    if (rc) {
        if (s.routeListOwner() == 2)
            rc = route_variable(s, QV_VarContextListOwner, who);
        else
            rc = routeIntAttribute(s, QV_VarContextListOwner, flagToSend(s.routeListOwner(), owner), who);
    }
    if (rc) rc = routeIntAttribute(s, QV_VarContextListRefreshRoute, (int)s.refreshRoute(), who);
    if (rc) {
        int id = QV_VarContextListItems;
        rc = s.route(id);
    }
    for (UiLink<T>* l = list.listFirst; rc && l && l->elem; l = l->next) {
        T* e = l->elem;
        if (!e->enableRoute()) continue;
        Element* key = e->key();
        if (!key) {
            dprintfx(D_ALWAYS, "%s: %s: an element of type %d has no key and cannot be sent.\n", dprintf_command(),
                     who, (int)e->sub_type());
            return 0;
        }
        rc = key->route(s);
        key->deallocate();
        if (!rc) break;
        e->contextReadLock(&s);
        rc = e->route(s);
        e->contextUnLock(&s);
    }
    if (rc) rc = routeEndMarker(s);
    return rc;
}

template <class T>
int ContextList<T>::decode(QV_Specification id, QvStream& s) {
    switch (id) {
    case QV_VarContextListRefreshRoute: {
        Element* v = nullptr;
        if (!Element::route_decode(s, v)) return 0;
        int r = 0;
        int ok = v && v->to_int(r);
        Element::release_decoded(v);
        if (!ok) {
            dprintfx(D_ALWAYS, "%s: %s: the refresh route of a context list is not an integer.\n", dprintf_command(),
                     __PRETTY_FUNCTION__);
            return 0;
        }
        s.setRefreshRoute(r);
        if (r == CLEAR_LIST) clearList();
        return 1;
    }
    case QV_VarContextListItems: return decodeItems(s);
    default: return Context::decode(id, s);
    }
}

template <class T>
int ContextList<T>::decodeItems(QvStream& s) {
    const char* who = __PRETTY_FUNCTION__;
    cursor_t cur = nullptr;
    for (;;) {
        Element* key = nullptr;
        if (!Element::route_decode(s, key)) return 0;
        if (!key) return 1;
        if (isEndMarker(key)) {
            Element::release_decoded(key);
            return 1;
        }
        int mode = s.refreshRoute();
        T* match = (mode == UPDATE_OR_APPEND || mode == UPDATE_ONLY) ? findMatch(key) : nullptr;
        Element* obj = match;
        int rc = Element::route_decode(s, obj);
        Element::release_decoded(key);
        if (!rc) return 0;
        if (match || !obj) continue;
        T* t = dynamic_cast<T*>(obj);
        if (!t) {
            dprintfx(D_ALWAYS, "%s: %s: received an element of type %d, which is not the list's element type.\n",
                     dprintf_command(), who, (int)obj->sub_type());
            Element::release_decoded(obj);
            return 0;
        }
        if (mode == UPDATE_ONLY)
            Element::release_decoded(t);  // not one of ours: dropped
        else
            insert_last(t, cur);
    }
}

// ---------------------------------------------------------------- fast path

template <class T>
int ContextList<T>::routeItemFastPath(QvStream& s, T* e) {
    Element* key = e->key();
    if (!key) {
        dprintfx(D_ALWAYS, "%s: %s: an element of type %d has no key and cannot be sent.\n", dprintf_command(),
                 __PRETTY_FUNCTION__, (int)e->sub_type());
        return 0;
    }
    int rc = key->route(s);
    key->deallocate();
    int t = e->sub_type();
    if (!rc || !s.route(t)) return 0;
    e->contextReadLock(&s);
    rc = e->routeFastPath(s);
    e->contextUnLock(&s);
    return rc;
}

template <class T>
int ContextList<T>::encodeFastPath(QvStream& s) {
    if (s.peerVersion() < FIRST_VERSION_WITH_END_MARKER) return encodeFastPathToPreVelquist(s);
    int l = flagToSend(s.routeListLocate(), locate);
    int o = flagToSend(s.routeListOwner(), owner);
    int r = s.refreshRoute();
    if (!s.route(l) || !s.route(o) || !s.route(r)) return 0;
    for (UiLink<T>* link = list.listFirst; link && link->elem; link = link->next) {
        if (!link->elem->enableRoute()) continue;
        if (!routeItemFastPath(s, link->elem)) return 0;
    }
    return routeEndMarker(s);
}

template <class T>
int ContextList<T>::encodeFastPathToPreVelquist(QvStream& s) {
    int l = flagToSend(s.routeListLocate(), locate);
    int o = flagToSend(s.routeListOwner(), owner);
    int r = s.refreshRoute();
    if (s.peerVersion() > LAST_VERSION_WITHOUT_LOCATE && !s.route(l)) return 0;
    if (!s.route(o) || !s.route(r)) return 0;
    std::vector<T*> items;
    for (UiLink<T>* link = list.listFirst; link && link->elem; link = link->next)
        if (link->elem->enableRoute()) items.push_back(link->elem);
    int n = (int)items.size();
    if (!s.route(n)) return 0;
    for (T* e : items)
        if (!routeItemFastPath(s, e)) return 0;
    return 1;
}

template <class T>
int ContextList<T>::decodeFastPath(QvStream& s) {
    const char* who = __PRETTY_FUNCTION__;
    Element::DecodeNesting depth;
    if (depth.tooDeep()) {
        dprintfx(D_ALWAYS, "%s: %s: objects are nested more than %d deep; the record is refused.\n", dprintf_command(),
                 who, Element::MAX_NESTING);
        return 0;
    }
    int version = s.peerVersion();
    bool counted = version < FIRST_VERSION_WITH_END_MARKER;
    int l = locate, o = 0;
    if ((!counted || version > LAST_VERSION_WITHOUT_LOCATE) && !s.route(l)) {
        s.setRefreshRoute(UPDATE_OR_APPEND);
        return 0;
    }
    if (!s.route(o)) {
        s.setRefreshRoute(UPDATE_OR_APPEND);
        return 0;
    }
    locate = l;  // the received owner flag is not adopted: ownership is the receiver's
    int r = 0;
    if (!s.route(r)) return 0;
    s.setRefreshRoute(r);
    if (r == CLEAR_LIST) clearList();
    int n = 0;
    if (counted) {
        if (!s.route(n)) return 0;
        if (n <= 0) return 1;
        if (n > qv_route::MAX_ROUTED_COUNT) {
            dprintfx(D_ALWAYS, "%s: %s: received a list of %d elements, above the limit of %d.\n", dprintf_command(),
                     who, n, qv_route::MAX_ROUTED_COUNT);
            return 0;
        }
    }
    cursor_t cur = nullptr;
    for (int i = 0; !counted || i < n; ++i) {
        Element* key = nullptr;
        if (!Element::route_decode(s, key)) return 0;
        if (!key) return 1;
        if (isEndMarker(key)) {
            Element::release_decoded(key);
            return 1;
        }
        int t = 0;
        if (!s.route(t)) {
            Element::release_decoded(key);
            return 0;
        }
        T* match = (r == UPDATE_OR_APPEND || r == UPDATE_ONLY) ? findMatch(key) : nullptr;
        Element::release_decoded(key);
        T* obj = match;
        if (match && (int)match->sub_type() != t) {
            dprintfx(D_ALWAYS, "%s: %s: received type %d for an element of type %d.\n", dprintf_command(), who, t,
                     (int)match->sub_type());
            return 0;
        }
        if (!obj) {
            Context* c = Context::allocate_context((QV_Type)t);
            if (!c) return 0;
            obj = dynamic_cast<T*>(c);
            if (!obj) {
                dprintfx(D_ALWAYS, "%s: %s: received an element of type %d, which is not the list's element type.\n",
                         dprintf_command(), who, t);
                Element::release_decoded(c);
                return 0;
            }
        }
        if (!obj->routeFastPath(s)) {
            if (!match) Element::release_decoded(obj);
            return 0;
        }
        if (match) continue;
        if (r == UPDATE_ONLY)
            Element::release_decoded(obj);  // not one of ours: dropped
        else
            insert_last(obj, cur);
    }
    return 1;
}

#endif

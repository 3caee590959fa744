// BTreeManager<T, K>: an ordered index of reference-counted objects of type T,
// searched by keys of type K, guarded by its own lock.
//
// The index holds one reference on every object it contains (taken by a
// successful enqueue, given back by dequeue or destroy), and find hands the
// caller a reference of its own, to be given back with rel_ref. The order is
// the owner's compare function, called as compare(key, element). A tree whose
// objects are their own keys (T* converts to K*) may be given a null key,
// meaning the object itself; every other tree requires a key.
//
// Locking: the plain forms take the manager lock themselves: enqueue, dequeue
// and destroy exclusively (p), find, count and scan shared (pr). The do_ forms
// expect the caller to hold the lock (exclusively to change the tree). Lookups
// read the tree without touching any shared cursor, and every walk uses a cursor
// of the walker's own (first / next with a Cursor_t, or scan), so readers that
// hold the lock shared at the same time never disturb one another. The path's
// own cursor (Path.getCurrentLevel()) serves changes under the exclusive lock.
#ifndef QV_BTREE_MANAGER_H
#define QV_BTREE_MANAGER_H

#include <type_traits>
#include <vector>

#include "BT_Path.h"
#include "Semaphore.h"

// A B-tree path typed for the manager's objects and keys, with a private lock.
template <class T, class K>
class BTreePath : public BT_Path {
public:
    explicit BTreePath(BTree& tree) : BT_Path(tree), lock(*new Semaphore(1, 0, SEM_DEFAULT)), _lock(&lock) {}
    ~BTreePath() override { delete _lock; }

    using BT_Path::locate_value;

    T* locate_first(Cursor_t& cursor) { return static_cast<T*>(BT_Path::locate_first(cursor)); }
    T* locate_last(Cursor_t& cursor) { return static_cast<T*>(BT_Path::locate_last(cursor)); }
    T* locate_next(Cursor_t& cursor) { return static_cast<T*>(BT_Path::locate_next(cursor)); }
    T* locate_previous(Cursor_t& cursor) { return static_cast<T*>(BT_Path::locate_previous(cursor)); }
    T* locate_value(Cursor_t& cursor, K* key) { return static_cast<T*>(BT_Path::locate_value(cursor, (void*)key)); }
    T* find_value(K* key) const { return static_cast<T*>(BT_Path::find_value((void*)key)); }
    int insert_element(Cursor_t& cursor, T* element) { return BT_Path::insert_element(cursor, (void*)element); }
    T* delete_element(Cursor_t& cursor) { return static_cast<T*>(BT_Path::delete_element(cursor)); }

    // Forgets the path's own position.
    void destroy() { getCurrentLevel().clear(); }

    // Visits every object in order until `visit` returns 0; returns how many were visited.
    template <class F>
    long traverse(F visit) const {
        return BT_Path::traverse(&BTreePath::trampoline<F>, &visit);
    }

    Semaphore& lock;
    Semaphore* _lock;

private:
    template <class F>
    static int trampoline(void* element, void* arg) {
        return (*static_cast<F*>(arg))(static_cast<T*>(element)) ? 1 : 0;
    }
};

template <class T, class K>
class BTreeManager {
public:
    typedef BT_Path::Cursor_t Cursor_t;
    typedef int (*ScanFn)(T* element, void* arg1, void* arg2);

    // The path only keeps a reference to the tree, which is built after it;
    // the tree is destroyed first, then the path, then the lock.
    explicit BTreeManager(BTree::CompareFn compare)
        : lock(1, 0, SEM_DEFAULT), Path(treeOf(this)), List(compare, 64, 32, 32) {}
    // The tree is freed without giving back the index's references: owners
    // dequeue (or destroy) what they want released first.
    ~BTreeManager() {}

    // ---- adding ----

    // Caller holds the lock exclusively. Inserts `e` under `key` (for a
    // self-keyed tree a null key means `e` itself) and takes the index's
    // reference on it. 0, changing nothing, when the key is present already,
    // when there is no key or no object.
    int do_enqueue(T* e, K* key) { return do_enqueue(e, key, Path.getCurrentLevel()); }
    int do_enqueue(T* e, K* key, Cursor_t& cursor) {
        LOCK_HELD_EXCLUSIVE(lock);
        K* k = keyOf(e, key);
        if (!e || !k) return 0;
        if (Path.locate_value(cursor, k)) return 0;
        if (!Path.insert_element(cursor, e)) return 0;
        e->get_ref(nullptr);
        return 1;
    }
    int enqueue(T* e, K* key) {
        lock.p();
        int r = do_enqueue(e, key);
        lock.v();
        return r;
    }

    // ---- removing ----

    // Caller holds the lock exclusively. Removes the object of `key` and gives
    // back the index's reference (the object is deleted when that was the last).
    // 1, or 0 when the key is absent or null.
    int do_dequeue(K* key) { return do_dequeue(key, Path.getCurrentLevel()); }
    int do_dequeue(K* key, Cursor_t& cursor) {
        LOCK_HELD_EXCLUSIVE(lock);
        if (!key) return 0;
        T* e = Path.locate_value(cursor, key);
        if (!e) return 0;
        Path.delete_element(cursor);
        e->rel_ref(nullptr);
        return 1;
    }
    int dequeue(K* key) {
        lock.p();
        int r = do_dequeue(key);
        lock.v();
        return r;
    }

    // Caller holds the lock exclusively. Empties the tree, giving back the
    // index's reference on every object.
    void do_destroy() {
        LOCK_HELD_EXCLUSIVE(lock);
        std::vector<T*> held;
        held.reserve((size_t)List.count);
        Path.traverse([&held](T* e) {
            held.push_back(e);
            return true;
        });
        List.destroy();
        Path.destroy();
        for (T* e : held) e->rel_ref(nullptr);
    }
    void destroy() {
        lock.p();
        do_destroy();
        lock.v();
    }

    // ---- looking up ----

    // Caller holds the lock (shared is enough). The object of `key` with a
    // reference taken for the caller, or null.
    T* do_find(K* key) {
        LOCK_HELD_SHARED(lock);
        if (!key) return nullptr;
        T* e = Path.find_value(key);
        if (e) e->get_ref(nullptr);
        return e;
    }
    // The same, leaving the caller's cursor on the object (or where the key
    // would go), so that a walk can go on from there with next().
    T* do_find(K* key, Cursor_t& cursor) {
        LOCK_HELD_SHARED(lock);
        if (!key) return nullptr;
        T* e = Path.locate_value(cursor, key);
        if (e) e->get_ref(nullptr);
        return e;
    }
    T* find(K* key) {
        lock.pr();
        T* e = do_find(key);
        lock.v();
        return e;
    }

    // Caller holds the lock and keeps it while using the result: the object of
    // `key` without a reference, or null.
    T* do_get(K* key) {
        LOCK_HELD_SHARED(lock);
        return key ? Path.find_value(key) : nullptr;
    }

    // ---- walking (caller holds the lock, each walker with its own cursor) ----

    T* first(Cursor_t& cursor) { return Path.locate_first(cursor); }
    T* next(Cursor_t& cursor) { return Path.locate_next(cursor); }

    // Calls fn(object, arg1, arg2) for every object in key order until it
    // returns 0; returns the number of objects visited. fn must not change the
    // tree. scan holds the lock shared for the whole visit.
    long do_scan(ScanFn fn, void* arg1, void* arg2) {
        LOCK_HELD_SHARED(lock);
        if (!fn) return 0;
        return Path.traverse([fn, arg1, arg2](T* e) { return fn(e, arg1, arg2) != 0; });
    }
    long scan(ScanFn fn, void* arg1, void* arg2) {
        lock.pr();
        long n = do_scan(fn, arg1, arg2);
        lock.v();
        return n;
    }

    int do_count() const { return (int)List.count; }
    int count() {
        lock.pr();
        int n = do_count();
        lock.v();
        return n;
    }

    Semaphore lock;          // the manager lock
    BTreePath<T, K> Path;    // the path the manager's changes use
    BTree List;              // the tree

private:
    static BTree& treeOf(BTreeManager* m) { return m->List; }

    // The key to search for: the one given, or for a self-keyed tree the object.
    static K* keyOf(T* e, K* key) {
        (void)e;
        if (key) return key;
        if constexpr (std::is_convertible<T*, K*>::value) return e;
        else return nullptr;
    }
};

#endif

// UiList<T>: a doubly linked list of element pointers walked with a cursor.
//
// The list allocates and frees its links, never the elements. A cursor
// (cursor_t, a link pointer) names the current link; null means the walk has
// not started (the place before the first link). Operations without a cursor
// parameter use the list's own cursor through get_cur(); the forms with a
// cursor_t& use the caller's, so several walkers can share one list.
//
// When a link is removed, the list's own cursor never stays on it: a cursor on
// the removed link moves to the previous link (null at the head), so the next
// next() continues with the element that followed. A caller's cursor is moved
// the same way when it is the one passed in; other cursors held on a removed
// link must be reset by their holders.
//
// No locking inside: a list shared by threads is used under its owner's lock.
#ifndef QV_UILIST_H
#define QV_UILIST_H

#include <cstddef>

template <class T>
class UiLink {
public:
    UiLink(UiLink<T>* next, UiLink<T>* previous, T* elem) : next(next), previous(previous), elem(elem) {}

    UiLink<T>* next;      // null at the tail
    UiLink<T>* previous;  // null at the head
    T* elem;              // the element; may be null
};

template <class T>
class UiListIterator {
public:
    UiListIterator() : link(nullptr) {}
    explicit UiListIterator(UiLink<T>* l) : link(l) {}

    T* operator*() const { return link ? link->elem : nullptr; }
    UiListIterator<T>& operator++() {
        if (link) link = link->next;
        return *this;
    }
    UiListIterator<T> operator++(int) {
        UiListIterator<T> before = *this;
        ++*this;
        return before;
    }
    bool operator==(const UiListIterator<T>& o) const { return link == o.link; }
    bool operator!=(const UiListIterator<T>& o) const { return link != o.link; }

    UiLink<T>* link;  // null is the end
};

template <class T>
class UiList {
public:
    typedef UiLink<T>* cursor_t;
    typedef UiListIterator<T> iterator;

    UiList() : listFirst(nullptr), listLast(nullptr), count(0), _cur(nullptr) {}
    virtual cursor_t& get_cur() { return _cur; }
    virtual ~UiList() { removeAll(); _cur = nullptr; }

    // Links are the list's own: a copy would free them twice.
    UiList(const UiList<T>&) = delete;
    UiList<T>& operator=(const UiList<T>&) = delete;

    int size() const { return count; }

    // ---- insertion: the cursor used is set to the new link ----

    void insert_last(T* e) { insert_last(e, get_cur()); }
    void insert_last(T* e, cursor_t& cur) { cur = linkAfter(listLast, e); }
    void insert_first(T* e) { insert_first(e, get_cur()); }
    void insert_first(T* e, cursor_t& cur) { cur = linkBefore(listFirst, e); }

    // Appends (prepends) every element of `other`, in its order; `other` is
    // unchanged. The list's cursor is set to the last link added.
    void insert_last(const UiList<T>& other) {
        if (&other == this) {
            // Appending a list to itself: stop at the old tail.
            UiLink<T>* stop = listLast;
            for (UiLink<T>* l = listFirst; l; l = l->next) {
                insert_last(l->elem);
                if (l == stop) break;
            }
            return;
        }
        for (UiLink<T>* l = other.listFirst; l; l = l->next) insert_last(l->elem);
    }
    void insert_first(const UiList<T>& other) {
        UiLink<T>* head = listFirst;
        UiLink<T>* stop = (&other == this) ? listLast : nullptr;
        for (UiLink<T>* l = other.listFirst; l; l = l->next) {
            get_cur() = linkBefore(head, l->elem);
            if (l == stop) break;
        }
    }

    UiList<T>& operator+=(T* e) {
        insert_last(e);
        return *this;
    }

    // Inserts after the cursor's link; a null cursor (before the first link)
    // inserts at the head. The cursor moves to the new link.
    void insert_after(T* e) { insert_after(e, get_cur()); }
    void insert_after(T* e, cursor_t& cur) { cur = cur ? linkAfter(cur, e) : linkBefore(listFirst, e); }
    // Inserts before the cursor's link; a null cursor inserts at the tail. The
    // cursor moves to the new link.
    void insert_before(T* e) { insert_before(e, get_cur()); }
    void insert_before(T* e, cursor_t& cur) { cur = cur ? linkBefore(cur, e) : linkAfter(listLast, e); }

    // Inserts before `pos` (at the end for end()); returns the new position.
    iterator insert(iterator pos, T* e) {
        return iterator(pos.link ? linkBefore(pos.link, e) : linkAfter(listLast, e));
    }

    // Moves every link of `source` to the end of this list; `source` is left
    // empty with a null cursor. Links are moved, not copied.
    void transfer(UiList<T>& source) {
        if (&source == this || !source.listFirst) return;
        if (listLast) {
            listLast->next = source.listFirst;
            source.listFirst->previous = listLast;
        } else {
            listFirst = source.listFirst;
        }
        listLast = source.listLast;
        count += source.count;
        source.listFirst = source.listLast = nullptr;
        source.count = 0;
        source.get_cur() = nullptr;
    }

    // ---- walking ----

    // Advances the cursor and returns the element it lands on: from null to
    // the head; at the tail (or on an empty list) null, without moving.
    T* next() { return next(get_cur()); }
    T* next(cursor_t& cur) {
        if (cur == listLast) return nullptr;
        cur = cur ? cur->next : listFirst;
        return cur->elem;
    }
    // The reverse walk: from null to the tail; at the head null, without moving.
    T* prev() { return prev(get_cur()); }
    T* prev(cursor_t& cur) {
        if (!listFirst || cur == listFirst) return nullptr;
        cur = cur ? cur->previous : listLast;
        return cur->elem;
    }

    T* first() { return first(get_cur()); }
    T* first(cursor_t& cur) {
        cur = listFirst;
        return cur ? cur->elem : nullptr;
    }
    T* last() { return last(get_cur()); }
    T* last(cursor_t& cur) {
        cur = listLast;
        return cur ? cur->elem : nullptr;
    }
    T* curr() { return curr(get_cur()); }
    T* curr(cursor_t& cur) const { return cur ? cur->elem : nullptr; }
    void reset() { get_cur() = nullptr; }
    void reset(cursor_t& cur) const { cur = nullptr; }

    iterator begin() const { return iterator(listFirst); }
    iterator end() const { return iterator(nullptr); }

    // ---- removal: links are freed, elements never ----

    // Unlinks the head and returns its element; null on an empty list. The
    // list's cursor, when it stood on the head, is reset to null.
    T* delete_first() {
        if (!listFirst) return nullptr;
        return unlink(listFirst, nullptr);
    }

    // Unlinks the tail and returns its element; null on an empty list. The
    // list's cursor, when it stood on the tail, moves to the new tail.
    T* delete_last() {
        if (!listLast) return nullptr;
        return unlink(listLast, nullptr);
    }

    // Removes the first link holding `e`. The cursor ends null when the head
    // was removed, on the previous link otherwise; when `e` is absent it is
    // left on the tail and null is returned. A link holding a null element
    // ends the search.
    T* delete_elem(T* e) { return delete_elem(e, get_cur()); }
    T* delete_elem(T* e, cursor_t& cur) {
        cur = nullptr;
        if (!listFirst) return nullptr;
        cur = listFirst;
        while (cur->elem != e) {
            if (cur == listLast || !cur->elem) return nullptr;
            cur = cur->next;
        }
        if (!e) return nullptr;
        UiLink<T>* found = cur;
        cur = found->previous;
        return unlink(found, &cur);
    }

    // Removes the link after the cursor (the head for a null cursor), the one
    // next() would land on, and returns its element; the cursor stays, so the
    // next next() gives the element after the removed one. Null at the end.
    T* delete_next() { return delete_next(get_cur()); }
    T* delete_next(cursor_t& cur) {
        if (cur == listLast) return nullptr;
        UiLink<T>* victim = cur ? cur->next : listFirst;
        return unlink(victim, &cur);
    }

    // Frees every link (never the elements) and resets the cursor.
    void destroy() { destroy(get_cur()); }
    void destroy(cursor_t& cur) {
        removeAll();
        cur = nullptr;
        get_cur() = nullptr;
    }

    UiLink<T>* listFirst;  // head, null when empty
    UiLink<T>* listLast;   // tail, null when empty
    int count;             // number of links
    cursor_t _cur;         // the list's own cursor

private:
    UiLink<T>* linkAfter(UiLink<T>* at, T* e) {
        UiLink<T>* l = new UiLink<T>(at ? at->next : listFirst, at, e);
        if (l->next) l->next->previous = l; else listLast = l;
        if (at) at->next = l; else listFirst = l;
        ++count;
        return l;
    }

    UiLink<T>* linkBefore(UiLink<T>* at, T* e) {
        UiLink<T>* l = new UiLink<T>(at, at ? at->previous : listLast, e);
        if (l->previous) l->previous->next = l; else listFirst = l;
        if (at) at->previous = l; else listLast = l;
        ++count;
        return l;
    }

    // Frees link `l` and returns its element. The list's own cursor and, when
    // given, the caller's cursor move to the previous link when they stood on `l`.
    T* unlink(UiLink<T>* l, cursor_t* callerCur) {
        if (l->previous) l->previous->next = l->next; else listFirst = l->next;
        if (l->next) l->next->previous = l->previous; else listLast = l->previous;
        --count;
        cursor_t& own = get_cur();
        if (own == l) own = l->previous;
        if (callerCur && *callerCur == l) *callerCur = l->previous;
        T* e = l->elem;
        delete l;
        return e;
    }

    void removeAll() {
        while (listFirst) {
            UiLink<T>* l = listFirst;
            listFirst = l->next;
            delete l;
        }
        listFirst = listLast = nullptr;
        count = 0;
    }
};

#endif

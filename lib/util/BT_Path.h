// Core-library B-tree: BTree keeps element pointers ordered by compare_values(key, element) (<0, 0, >0 as
// bsearch); BT_Path walks and changes it through a caller's cursor, so concurrent readers each use their own.
#ifndef QV_BT_PATH_H
#define QV_BT_PATH_H

#include "SimpleVector.h"

// One entry of a tree level: at the leaves `data` is an element; above them
// `data` is the first element of the subtree `sublist` of `count` entries.
struct CList {
    void* data;
    CList* sublist;
    int count;
};

class BTree {
public:
    typedef int (*CompareFn)(void* key, void* element);

    // Nodes hold up to `width` entries; a full node splits, keeping `old_count`.
    BTree(CompareFn compare, int width = 64, int new_count = 32, int old_count = 32);
    ~BTree();

    // Frees every node (never the elements) and leaves the tree empty.
    void destroy();

    int width;
    int depth;   // level of the leaves; -1 when the tree is empty
    long count;  // number of elements
    CList top;   // the root level: first element, root node, its entry count
    int new_count;
    int old_count;
    CompareFn compare_values;

private:
    static void freeLevel(CList* node, int n, int levelsBelow);
    BTree(const BTree&) = delete;
    BTree& operator=(const BTree&) = delete;
};

class BT_Path {
public:
    struct PList {
        CList* lvl_clist;  // the node at this level
        int lvl_count;     // its entry count
        int lvl_id;        // the position within it
    };
    typedef SimpleVector<PList> Cursor_t;

    explicit BT_Path(BTree& tree);
    virtual ~BT_Path();

    // Each locate returns the element it lands on (null at either end or when
    // the cursor does not name a position of the tree as it is now).
    void* locate_first(Cursor_t& cursor);
    void* locate_last(Cursor_t& cursor);
    void* locate_next(Cursor_t& cursor);
    void* locate_previous(Cursor_t& cursor);
    // The element equal to `key` (by `compare`, or the tree's compare_values
    // when null), with the cursor on it; null with the cursor on the place
    // where `key` would go when there is none.
    void* locate_value(Cursor_t& cursor, void* key, BTree::CompareFn compare = nullptr);
    // The same lookup without a cursor: reads the tree only.
    void* find_value(void* key, BTree::CompareFn compare = nullptr) const;

    // Inserts `element` at the place a locate_value left the cursor; the
    // cursor ends on the new element. 1, or 0 when the cursor names no place.
    int insert_element(Cursor_t& cursor, void* element);
    // Removes the element under the cursor and returns it (null when the
    // cursor names none); the cursor is cleared.
    void* delete_element(Cursor_t& cursor);

    // Visits every element in order until `visit` returns 0; returns the
    // number of elements visited. Reads the tree only.
    long traverse(int (*visit)(void* element, void* arg), void* arg) const;

    Cursor_t& getCurrentLevel() { return _current_level; }

    int depth;  // depth of the tree after this path's last change; -1 before any
    BTree& tree;
    Cursor_t _current_level;

private:
    bool valid(Cursor_t& cursor, bool endAllowed);
    void descend(Cursor_t& cursor, int fromLevel, bool leftmost);
    void* locate(void* key, BTree::CompareFn compare, Cursor_t* cursor) const;
    void insertAt(Cursor_t& cursor, int level, CList* node, int* n, void* element, CList* right, bool* split,
                  bool* inRight);
    void deleteAt(Cursor_t& cursor, int level, CList* node, int* n, void** element);
    static long visitAll(const CList* node, int n, int levelsBelow, int (*visit)(void*, void*), void* arg,
                         bool* stop);

    BT_Path(const BT_Path&) = delete;
    BT_Path& operator=(const BT_Path&) = delete;
};

#endif

#include "BT_Path.h"

#include <cstring>
#include <vector>

// Layout: every node is an array of `width` CList entries. Level 0 is the root
// node (tree.top.sublist, tree.top.count entries), level tree.depth holds the
// leaves. An entry above the leaves carries the first element of its subtree,
// which guides the descent; a node that becomes empty is removed from its
// parent, and a root left with a single child is replaced by that child, so all
// leaves stay at the same depth.

BTree::BTree(CompareFn compare, int width, int new_count, int old_count)
    : width(width < 4 ? 4 : width), depth(-1), count(0), top{nullptr, nullptr, 0}, new_count(new_count),
      old_count(old_count), compare_values(compare) {}

BTree::~BTree() { destroy(); }

void BTree::freeLevel(CList* node, int n, int levelsBelow) {
    if (levelsBelow > 0)
        for (int i = 0; i < n; ++i) freeLevel(node[i].sublist, node[i].count, levelsBelow - 1);
    delete[] node;
}

void BTree::destroy() {
    if (depth >= 0 && top.sublist) freeLevel(top.sublist, top.count, depth);
    top = CList{nullptr, nullptr, 0};
    depth = -1;
    count = 0;
}

BT_Path::BT_Path(BTree& tree) : depth(-1), tree(tree), _current_level(0, 5) {}

BT_Path::~BT_Path() {}

// Gives the cursor one position per level; false when it cannot hold them
// (a fixed-size cursor that is too small). A cursor of no levels names nothing.
static bool setLevels(BT_Path::Cursor_t& cursor, int levels) {
    if (levels < 0) levels = 0;
    if (levels <= cursor.max) {
        cursor.count = levels;
        return true;
    }
    return cursor.resize(levels) == levels;
}

// True when the cursor names a position of the tree as it is now, checked from
// the root down so that only live nodes are read. A leaf position one past the
// last entry (where a key greater than that leaf's elements would go) counts
// when `endAllowed`. Refreshes the entry counts the cursor records.
bool BT_Path::valid(Cursor_t& cursor, bool endAllowed) {
    int d = tree.depth;
    if (d < 0 || cursor.size() != d + 1) return false;
    CList* node = tree.top.sublist;
    int n = tree.top.count;
    for (int l = 0; l <= d; ++l) {
        PList& p = cursor[l];
        if (p.lvl_clist != node) return false;
        int limit = (l == d && endAllowed) ? n : n - 1;
        if (p.lvl_id < 0 || p.lvl_id > limit) return false;
        p.lvl_count = n;
        if (l < d) {
            n = node[p.lvl_id].count;
            node = node[p.lvl_id].sublist;
        }
    }
    return true;
}

// Fills the cursor from `fromLevel` down to the leaves with the first (or
// last) position of the subtree the level above names.
void BT_Path::descend(Cursor_t& cursor, int fromLevel, bool leftmost) {
    CList* node;
    int n;
    if (fromLevel == 0) {
        node = tree.top.sublist;
        n = tree.top.count;
    } else {
        PList& above = cursor[fromLevel - 1];
        node = above.lvl_clist[above.lvl_id].sublist;
        n = above.lvl_clist[above.lvl_id].count;
    }
    for (int l = fromLevel; l <= tree.depth; ++l) {
        int id = leftmost ? 0 : n - 1;
        cursor[l] = PList{node, n, id};
        if (l < tree.depth) {
            CList& e = node[id];
            node = e.sublist;
            n = e.count;
        }
    }
}

void* BT_Path::locate_first(Cursor_t& cursor) {
    if (tree.depth < 0 || !setLevels(cursor, tree.depth + 1)) {
        setLevels(cursor, 0);
        return nullptr;
    }
    descend(cursor, 0, true);
    PList& leaf = cursor[tree.depth];
    return leaf.lvl_clist[leaf.lvl_id].data;
}

void* BT_Path::locate_last(Cursor_t& cursor) {
    if (tree.depth < 0 || !setLevels(cursor, tree.depth + 1)) {
        setLevels(cursor, 0);
        return nullptr;
    }
    descend(cursor, 0, false);
    PList& leaf = cursor[tree.depth];
    return leaf.lvl_clist[leaf.lvl_id].data;
}

void* BT_Path::locate_next(Cursor_t& cursor) {
    if (!valid(cursor, true)) return nullptr;
    int d = tree.depth;
    PList& leaf = cursor[d];
    if (leaf.lvl_id + 1 < leaf.lvl_count) {
        ++leaf.lvl_id;
        return leaf.lvl_clist[leaf.lvl_id].data;
    }
    for (int l = d - 1; l >= 0; --l) {
        PList& p = cursor[l];
        if (p.lvl_id + 1 < p.lvl_count) {
            ++p.lvl_id;
            descend(cursor, l + 1, true);
            return cursor[d].lvl_clist[cursor[d].lvl_id].data;
        }
    }
    return nullptr;  // past the last element: the cursor stays where it was
}

void* BT_Path::locate_previous(Cursor_t& cursor) {
    if (!valid(cursor, true)) return nullptr;
    int d = tree.depth;
    PList& leaf = cursor[d];
    if (leaf.lvl_id > 0) {
        --leaf.lvl_id;
        return leaf.lvl_clist[leaf.lvl_id].data;
    }
    for (int l = d - 1; l >= 0; --l) {
        PList& p = cursor[l];
        if (p.lvl_id > 0) {
            --p.lvl_id;
            descend(cursor, l + 1, false);
            return cursor[d].lvl_clist[cursor[d].lvl_id].data;
        }
    }
    return nullptr;
}

// Descends to the leaf where `key` is or would go. Above the leaves the
// subtree taken is the last one whose first element sorts at or before the
// key (the first one when the key sorts before all); in the leaf, the first
// element that does not sort before the key.
void* BT_Path::locate(void* key, BTree::CompareFn compare, Cursor_t* cursor) const {
    if (!compare) compare = tree.compare_values;
    if (tree.depth < 0 || !compare) {
        if (cursor) setLevels(*cursor, 0);
        return nullptr;
    }
    int d = tree.depth;
    if (cursor && !setLevels(*cursor, d + 1)) {
        setLevels(*cursor, 0);
        cursor = nullptr;  // the lookup itself still answers
    }
    CList* node = tree.top.sublist;
    int n = tree.top.count;
    for (int l = 0; l < d; ++l) {
        int lo = 0, hi = n;
        while (lo < hi) {
            int mid = lo + (hi - lo) / 2;
            if (compare(key, node[mid].data) < 0) hi = mid;
            else lo = mid + 1;
        }
        int i = lo > 0 ? lo - 1 : 0;
        if (cursor) (*cursor)[l] = PList{node, n, i};
        n = node[i].count;
        node = node[i].sublist;
    }
    int lo = 0, hi = n;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (compare(key, node[mid].data) > 0) lo = mid + 1;
        else hi = mid;
    }
    if (cursor) (*cursor)[d] = PList{node, n, lo};
    if (lo < n && compare(key, node[lo].data) == 0) return node[lo].data;
    return nullptr;
}

void* BT_Path::locate_value(Cursor_t& cursor, void* key, BTree::CompareFn compare) {
    return locate(key, compare, &cursor);
}

void* BT_Path::find_value(void* key, BTree::CompareFn compare) const { return locate(key, compare, nullptr); }

// Inserts into the node at `level` at the cursor's position there. On return
// the cursor's entry for this level names the entry holding the new element
// (or its subtree), and when the node was full and split, `right` is the new
// right half to be entered in the level above and `inRight` tells which half
// holds the element.
void BT_Path::insertAt(Cursor_t& cursor, int level, CList* node, int* n, void* element, CList* right, bool* split,
                       bool* inRight) {
    int pos = cursor[level].lvl_id;
    CList entry;
    int at, target;
    if (level == tree.depth) {
        entry = CList{element, nullptr, 0};
        at = target = pos;
    } else {
        CList* child = &node[pos];
        CList childRight{nullptr, nullptr, 0};
        bool childSplit = false, childInRight = false;
        insertAt(cursor, level + 1, child->sublist, &child->count, element, &childRight, &childSplit, &childInRight);
        child->data = child->sublist[0].data;
        if (!childSplit) {
            cursor[level] = PList{node, *n, pos};
            *split = false;
            return;
        }
        entry = childRight;
        at = pos + 1;
        target = childInRight ? pos + 1 : pos;
    }

    int w = tree.width;
    if (*n < w) {
        std::memmove(node + at + 1, node + at, (size_t)(*n - at) * sizeof(CList));
        node[at] = entry;
        ++*n;
        cursor[level] = PList{node, *n, target};
        *split = false;
        return;
    }

    // Full: the node keeps the first `keep` of the w+1 entries, a new node the rest.
    std::vector<CList> all(node, node + *n);
    all.insert(all.begin() + at, entry);
    int keep = tree.old_count < 1 ? 1 : (tree.old_count > w ? w : tree.old_count);
    int rn = w + 1 - keep;
    CList* r = new CList[w];
    std::memcpy(node, all.data(), (size_t)keep * sizeof(CList));
    std::memcpy(r, all.data() + keep, (size_t)rn * sizeof(CList));
    *n = keep;
    *right = CList{r[0].data, r, rn};
    *split = true;
    if (target < keep) {
        cursor[level] = PList{node, keep, target};
        *inRight = false;
    } else {
        cursor[level] = PList{r, rn, target - keep};
        *inRight = true;
    }
}

int BT_Path::insert_element(Cursor_t& cursor, void* element) {
    if (tree.depth < 0) {
        if (!setLevels(cursor, 1)) return 0;
        CList* root = new CList[tree.width];
        root[0] = CList{element, nullptr, 0};
        tree.top = CList{element, root, 1};
        tree.depth = 0;
        tree.count = 1;
        cursor[0] = PList{root, 1, 0};
        depth = tree.depth;
        return 1;
    }
    if (!valid(cursor, true)) return 0;

    CList right{nullptr, nullptr, 0};
    bool split = false, inRight = false;
    insertAt(cursor, 0, tree.top.sublist, &tree.top.count, element, &right, &split, &inRight);
    if (split) {
        // The root split: a new root over the two halves, one level more.
        CList* root = new CList[tree.width];
        root[0] = CList{tree.top.sublist[0].data, tree.top.sublist, tree.top.count};
        root[1] = right;
        tree.top.sublist = root;
        tree.top.count = 2;
        ++tree.depth;
        int d = tree.depth;
        if (setLevels(cursor, d + 1)) {
            for (int l = d; l > 0; --l) cursor[l] = cursor[l - 1];
            cursor[0] = PList{root, 2, inRight ? 1 : 0};
        } else {
            setLevels(cursor, 0);
        }
    }
    tree.top.data = tree.top.sublist[0].data;
    ++tree.count;
    depth = tree.depth;
    return 1;
}

void BT_Path::deleteAt(Cursor_t& cursor, int level, CList* node, int* n, void** element) {
    int pos = cursor[level].lvl_id;
    if (level == tree.depth) {
        *element = node[pos].data;
    } else {
        CList* child = &node[pos];
        deleteAt(cursor, level + 1, child->sublist, &child->count, element);
        if (child->count > 0) {
            child->data = child->sublist[0].data;
            return;
        }
        delete[] child->sublist;
    }
    std::memmove(node + pos, node + pos + 1, (size_t)(*n - pos - 1) * sizeof(CList));
    --*n;
}

void* BT_Path::delete_element(Cursor_t& cursor) {
    if (!valid(cursor, false)) return nullptr;
    void* element = nullptr;
    deleteAt(cursor, 0, tree.top.sublist, &tree.top.count, &element);
    if (tree.top.count == 0) {
        delete[] tree.top.sublist;
        tree.top = CList{nullptr, nullptr, 0};
        tree.depth = -1;
    } else {
        while (tree.depth > 0 && tree.top.count == 1) {
            CList* old = tree.top.sublist;
            tree.top.sublist = old[0].sublist;
            tree.top.count = old[0].count;
            delete[] old;
            --tree.depth;
        }
        tree.top.data = tree.top.sublist[0].data;
    }
    --tree.count;
    setLevels(cursor, 0);
    depth = tree.depth;
    return element;
}

long BT_Path::visitAll(const CList* node, int n, int levelsBelow, int (*visit)(void*, void*), void* arg, bool* stop) {
    long seen = 0;
    for (int i = 0; i < n && !*stop; ++i) {
        if (levelsBelow == 0) {
            ++seen;
            if (!visit(node[i].data, arg)) *stop = true;
        } else {
            seen += visitAll(node[i].sublist, node[i].count, levelsBelow - 1, visit, arg, stop);
        }
    }
    return seen;
}

long BT_Path::traverse(int (*visit)(void* element, void* arg), void* arg) const {
    if (tree.depth < 0 || !visit) return 0;
    bool stop = false;
    return visitAll(tree.top.sublist, tree.top.count, tree.depth, visit, arg, &stop);
}

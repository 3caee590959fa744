/*
 * Exercises the reference-counting tree and, below it, the BT_Path layer that moves through a
 * BTree with a cursor. The tests follow ownership through refs and deletedObjects: enqueue takes
 * one reference for the index, find adds one that the caller must give back with rel_ref, and
 * dequeue and destroy give up the index's own. The path tests work without counting and delete
 * their objects themselves. A cursor holds one caller's place in the tree, so readers under a
 * shared lock can walk independently.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "BTreeManager.h"
#include "QvString.h"

namespace {

// Runs on through the whole process without a reset, so tests compare it with a value taken just
// before the step they check.
std::atomic<int> deletedObjects{0};

// A reference-counted object keyed by its id text; deleted at count 0.
struct Obj {
    // A new object starts with 0 references, so its creator holds none and a successful enqueue
    // makes the index the sole owner. An object on the stack must not drop from 1 to 0, as that
    // would run delete this on it.
    explicit Obj(const string& id) : id(id) {}
    ~Obj() { ++deletedObjects; }
    int get_ref(const char*) { return ++refs; }
    int rel_ref(const char*) {
        // The result is kept in a local because refs is gone once the object has deleted itself.
        int n = --refs;
        if (n == 0) delete this;
        return n;
    }
    string id;
    std::atomic<int> refs{0};
};

// Trees of Obj keyed by a string: compare(key, element).
int idCompare(void* key, void* element) {
    // The casts from void* are unchecked, so the order matters: the key comes first and is a
    // string, the element comes second and is an Obj.
    return std::strcmp(static_cast<string*>(key)->c_str(), static_cast<Obj*>(element)->id.c_str());
}
// Self-keyed trees: both sides are objects.
int objCompare(void* a, void* b) { return std::strcmp(static_cast<Obj*>(a)->id.c_str(), static_cast<Obj*>(b)->id.c_str()); }

typedef BTreeManager<Obj, string> ByIdTree;
typedef BTreeManager<Obj, Obj> SelfKeyedTree;

string idOf(int i) {
    char buf[16];
    // Padding to six digits makes text order equal number order: id000009 sorts before id000010,
    // whereas id9 would sort after id10.
    std::snprintf(buf, sizeof buf, "id%06d", i);
    return string(buf);
}

std::vector<string> walkIds(ByIdTree& tree) {
    std::vector<string> ids;
    // The first argument is the number of levels the cursor starts with, the second lets it grow;
    // with 0 and 5 it starts empty and grows to fit. No lock is taken, as one thread uses the tree
    // here; the walk with several readers holds tree.lock.
    ByIdTree::Cursor_t cur(0, 5);
    for (Obj* o = tree.first(cur); o; o = tree.next(cur)) ids.push_back(o->id);
    return ids;
}

// A tree filled with the ids 0..n-1 inserted in a shuffled order; the tree
// holds the only reference on each object.
class BTreeManagerFilled : public ::testing::Test {
protected:
    void fill(int n) {
        std::vector<int> order(n);
        for (int i = 0; i < n; ++i) order[i] = i;
        // The fixed seed repeats the same order on every run, so a failure can be reproduced.
        std::shuffle(order.begin(), order.end(), std::mt19937(12345));
        for (int i : order) {
            Obj* o = new Obj(idOf(i));
            // The key points into the object itself and so lives as long as the element.
            ASSERT_EQ(tree.enqueue(o, &o->id), 1);
        }
    }
    // Also runs after tests that have already called destroy, so destroying an empty tree must be
    // harmless.
    void TearDown() override { tree.destroy(); }
    ByIdTree tree{idCompare};
};

}  // namespace

TEST(BTreeManager, FindAddsAReferenceForTheCaller) {
    ByIdTree tree(idCompare);
    Obj* o = new Obj("job1");
    ASSERT_EQ(tree.enqueue(o, &o->id), 1);
    EXPECT_EQ(o->refs, 1);
    string k("job1");
    EXPECT_EQ(tree.find(&k), o);
    EXPECT_EQ(o->refs, 2);
    EXPECT_EQ(tree.find(&k), o);
    EXPECT_EQ(o->refs, 3);
    // Two releases match the two successful finds and leave the index's reference, which destroy
    // then drops, deleting the object.
    o->rel_ref(nullptr);
    o->rel_ref(nullptr);
    string absent("job2");
    EXPECT_EQ(tree.find(&absent), nullptr);
    EXPECT_EQ(tree.find(nullptr), nullptr);
    EXPECT_EQ(o->refs, 1);
    tree.destroy();
}

TEST(BTreeManager, DuplicateEnqueueFails) {
    ByIdTree tree(idCompare);
    Obj* first = new Obj("step1");
    // On the stack on purpose: the refused enqueue must leave its count at 0, since the tree would
    // otherwise end up deleting it.
    Obj second("step1");
    ASSERT_EQ(tree.enqueue(first, &first->id), 1);
    EXPECT_EQ(tree.enqueue(&second, &second.id), 0);
    EXPECT_EQ(tree.count(), 1);
    EXPECT_EQ(second.refs, 0);
    string k("step1");
    Obj* found = tree.find(&k);
    EXPECT_EQ(found, first);
    found->rel_ref(nullptr);
    tree.destroy();
}

TEST(BTreeManager, DequeueGivesBackTheIndexReference) {
    ByIdTree tree(idCompare);
    Obj* shared = new Obj("a");
    Obj* onlyIndexed = new Obj("b");
    // With this reference and the index's, shared has 2 and survives its dequeue with 1, while
    // onlyIndexed goes from 1 to 0 and is deleted.
    shared->get_ref(nullptr);  // held elsewhere too
    tree.enqueue(shared, &shared->id);
    tree.enqueue(onlyIndexed, &onlyIndexed->id);
    int deletedBefore = deletedObjects;

    string a("a"), b("b"), c("c");
    EXPECT_EQ(tree.dequeue(&a), 1);
    EXPECT_EQ(shared->refs, 1);
    EXPECT_EQ(deletedObjects, deletedBefore);
    EXPECT_EQ(tree.dequeue(&b), 1);  // the index held the last reference
    EXPECT_EQ(deletedObjects, deletedBefore + 1);
    EXPECT_EQ(tree.dequeue(&c), 0);
    EXPECT_EQ(tree.dequeue(&a), 0);
    EXPECT_EQ(tree.count(), 0);
    shared->rel_ref(nullptr);
}

TEST(BTreeManager, OnlySelfKeyedTreesAcceptANullKey) {
    SelfKeyedTree machines(objCompare);
    Obj* m = new Obj("node01");
    Obj twin("node01");
    EXPECT_EQ(machines.enqueue(m, m), 1);
    EXPECT_EQ(machines.enqueue(m, m), 0);  // the same machine only once
    EXPECT_EQ(machines.enqueue(m, nullptr), 0);
    // twin is another object but compares equal to m, so the count stays 1 and m keeps a single
    // reference.
    EXPECT_EQ(machines.enqueue(&twin, nullptr), 0);
    EXPECT_EQ(machines.count(), 1);
    EXPECT_EQ(m->refs, 1);
    machines.destroy();

    ByIdTree jobs(idCompare);
    Obj job("job9");
    EXPECT_EQ(jobs.enqueue(&job, nullptr), 0);
    EXPECT_EQ(jobs.enqueue(nullptr, &job.id), 0);
    EXPECT_EQ(jobs.count(), 0);
    EXPECT_EQ(job.refs, 0);
}

TEST_F(BTreeManagerFilled, WalksInKeyOrderAcrossNodeSplitsAndRemovals) {
    // Sizes around one node (64 entries) and enough for several levels.
    for (int n : {1, 64, 65, 5000}) {
        tree.destroy();
        fill(n);
        ASSERT_EQ(tree.count(), n);
        std::vector<string> ids = walkIds(tree);
        ASSERT_EQ((int)ids.size(), n);
        for (int i = 0; i < n; ++i) ASSERT_EQ(ids[i], idOf(i)) << "size " << n;

        // Backwards from the last.
        ByIdTree::Cursor_t cur(0, 5);
        // Falls by one after each element, so ending at -1 proves that exactly n were visited: for
        // n = 1 it goes from 0 to -1.
        int expected = n - 1;
        for (Obj* o = tree.Path.locate_last(cur); o; o = tree.Path.locate_previous(cur), --expected)
            ASSERT_EQ(o->id, idOf(expected));
        EXPECT_EQ(expected, -1);
    }

    // Remove every id that is not a multiple of 3, in a shuffled order.
    std::vector<int> gone;
    for (int i = 0; i < 5000; ++i)
        if (i % 3) gone.push_back(i);
    std::shuffle(gone.begin(), gone.end(), std::mt19937(99));
    for (int i : gone) {
        string k = idOf(i);
        ASSERT_EQ(tree.dequeue(&k), 1) << i;
    }
    std::vector<string> ids = walkIds(tree);
    // The multiples of 3 from 0 to 4998 are 4998 / 3 + 1 = 1667 ids, and entry j must be j * 3.
    ASSERT_EQ(ids.size(), 1667u);
    for (size_t j = 0; j < ids.size(); ++j) ASSERT_EQ(ids[j], idOf((int)j * 3));
    // 501 is itself a multiple of 3, so i always names a kept id and i + 1 a removed one.
    for (int i = 0; i < 5000; i += 501) {  // i kept, i + 1 removed
        string k = idOf(i + 1);
        EXPECT_EQ(tree.find(&k), nullptr);
        k = idOf(i);
        Obj* o = tree.find(&k);
        ASSERT_NE(o, nullptr);
        o->rel_ref(nullptr);
    }
}

TEST_F(BTreeManagerFilled, TwoReadersWalkAtOnceEachSeeingEveryElementOnce) {
    const int n = 3000;
    fill(n);
    std::atomic<int> holding{0};
    std::vector<string> seen[2];
    auto walker = [&](int w) {
        tree.lock.pr();
        // The readers meet here before any of them moves on. Without this they might run one after
        // another, and the test would not show that walks can overlap; if pr excluded other
        // readers, the wait would not end.
        ++holding;
        while (holding < 3) std::this_thread::yield();  // all three hold the lock shared
        ByIdTree::Cursor_t cur(0, 5);
        int steps = 0;
        for (Obj* o = tree.first(cur); o; o = tree.next(cur)) {
            // Each walker fills only its own vector, so no lock is needed for it, and the contents
            // are compared after the joins.
            seen[w].push_back(o->id);
            if (++steps % 16 == 0) std::this_thread::yield();
        }
        tree.lock.v();
    };
    // A third reader looks keys up meanwhile.
    auto finder = [&]() {
        tree.lock.pr();
        ++holding;
        while (holding < 3) std::this_thread::yield();
        for (int i = 0; i < n; i += 7) {
            string k = idOf(i);
            // do_find is called under the read hold taken above, unlike find in the other tests,
            // and its reference has to be given back as well.
            Obj* o = tree.do_find(&k);
            if (o) o->rel_ref(nullptr);
        }
        tree.lock.v();
    };
    std::thread t0(walker, 0), t1(walker, 1), t2(finder);
    t0.join();
    t1.join();
    t2.join();
    for (int w = 0; w < 2; ++w) {
        ASSERT_EQ((int)seen[w].size(), n) << "walker " << w;
        for (int i = 0; i < n; ++i) ASSERT_EQ(seen[w][i], idOf(i)) << "walker " << w;
    }
}

TEST_F(BTreeManagerFilled, ScanVisitsInOrderUntilTheCallbackStops) {
    fill(200);
    std::vector<string> ids;
    int limit = 150;
    long visited = tree.scan(
        [](Obj* o, void* out, void* limit) {
            auto* v = static_cast<std::vector<string>*>(out);
            v->push_back(o->id);
            // Returning 0 stops the scan, and the element that caused it still counts: the 150th
            // push makes 150 < 150 false, so scan returns 150 and the last id is 149.
            return (int)v->size() < *static_cast<int*>(limit) ? 1 : 0;
        },
        &ids, &limit);
    EXPECT_EQ(visited, 150);
    ASSERT_EQ(ids.size(), 150u);
    EXPECT_EQ(ids.front(), idOf(0));
    EXPECT_EQ(ids.back(), idOf(149));
}

TEST_F(BTreeManagerFilled, DestroyReleasesTheIndexReferences) {
    fill(100);
    // Taken after fill, so the difference is exactly what destroy deletes.
    int before = deletedObjects;
    tree.destroy();
    EXPECT_EQ(deletedObjects, before + 100);
    EXPECT_EQ(tree.count(), 0);
    ByIdTree::Cursor_t cur(0, 5);
    EXPECT_EQ(tree.first(cur), nullptr);
}

TEST(BTreePath, StaleCursorYieldsNothing) {
    BTree tree(idCompare);
    BT_Path path(tree);
    BT_Path::Cursor_t cur(0, 5);
    std::vector<Obj*> objs;
    for (int i = 0; i < 200; ++i) objs.push_back(new Obj(idOf(i)));
    for (Obj* o : objs) {
        // A failed lookup still has a purpose: it leaves the cursor at the place where
        // insert_element then puts the new key.
        EXPECT_EQ(path.locate_value(cur, &o->id), nullptr);
        EXPECT_EQ(path.insert_element(cur, o), 1);
    }
    // The cursor is left on the new element after each insert.
    string k = idOf(50);
    ASSERT_EQ(path.locate_value(cur, &k), objs[50]);
    EXPECT_EQ(path.locate_next(cur), objs[51]);
    // Copied while the cursor stands on objs[51]. The deletion empties cur but not this copy,
    // which still refers to the first tree and serves to test the second one.
    BT_Path::Cursor_t old(cur);
    EXPECT_EQ(path.delete_element(cur), objs[51]);
    EXPECT_EQ(cur.size(), 0);
    EXPECT_EQ(path.locate_next(cur), nullptr);
    // A cursor of another tree is refused.
    BTree other(idCompare);
    BT_Path otherPath(other);
    BT_Path::Cursor_t otherCur(0, 5);
    otherPath.locate_value(otherCur, &objs[7]->id);
    // The same object may sit in two trees, because this layer takes no references.
    ASSERT_EQ(otherPath.insert_element(otherCur, objs[7]), 1);
    EXPECT_EQ(otherPath.locate_next(old), nullptr);
    EXPECT_EQ(otherPath.insert_element(old, objs[0]), 0);
    EXPECT_EQ(otherPath.delete_element(old), nullptr);
    EXPECT_EQ(other.count, 1);
    // 200 inserted less the one deleted; the refused calls through the other path changed neither
    // tree.
    EXPECT_EQ(tree.count, 199);
    for (Obj* o : objs) delete o;
}

TEST(BTreePath, CursorTooSmallForTheTreeIsRefusedSafely) {
    BTree tree(idCompare);
    BT_Path path(tree);
    BT_Path::Cursor_t cur(0, 5);
    std::vector<Obj*> objs;
    for (int i = 0; i < 100; ++i) {  // more than one node: two levels
        objs.push_back(new Obj(idOf(i)));
        path.locate_value(cur, &objs.back()->id);
        ASSERT_EQ(path.insert_element(cur, objs.back()), 1);
    }
    // depth does not count the root level: 100 elements exceed one node's 64, which makes two
    // levels and a depth of 1.
    ASSERT_EQ(tree.depth, 1);
    BT_Path::Cursor_t fixed(1, 0);  // one level only, may not grow
    EXPECT_EQ(path.locate_first(fixed), nullptr);
    EXPECT_EQ(fixed.size(), 0);
    // The lookup still answers; the cursor names no place to insert at.
    EXPECT_EQ(path.locate_value(fixed, &objs[42]->id), objs[42]);
    EXPECT_EQ(path.insert_element(fixed, objs[0]), 0);
    EXPECT_EQ(tree.count, 100);
    BT_Path::Cursor_t exact(2, 0);  // exactly two levels
    EXPECT_EQ(path.locate_first(exact), objs[0]);
    EXPECT_EQ(path.locate_next(exact), objs[1]);
    for (Obj* o : objs) delete o;
}

/*
 * Pins down the hash table's exact behaviour: hash values, bucket choice, growth points,
 * replacement, iteration and ownership of values. Tests look into members such as _buckets and
 * _max_count as well as using insert, find and erase, so changes to the layout or growth rule show
 * up here. The last tests cover the reference-counted variant, which deletes itself when its final
 * reference is released.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <strings.h>

#include "Hashtable.h"
#include "QvString.h"

namespace {

typedef Hashtable<string, string, hashfunction<string>, std::equal_to<string>> StringTable;
typedef Hashtable<int, int, hashfunction<int>, std::equal_to<int>> IntTable;

string key(int i) { return string("host") + string(i); }

// Stands in for the machine class: host names compare without regard to case.
struct CaseBlindMachine {
    static int nameCompare(const string& a, const string& b) { return strcasecmp(a.c_str(), b.c_str()); }
};

}  // namespace

TEST(Hashtable, HashesAndBuckets) {
    StringTable t;
    // The limit is three quarters of the bucket count, rounded down: 47 gives 35, and later 113
    // gives 84 and 383 gives 287.
    EXPECT_EQ(t.bucket_count(), 47u);
    EXPECT_EQ(t._max_count, 35u);
    // Each step multiplies by 5 and adds the character: 97, then 5*97+98 = 583, then 5*583+99 =
    // 3014. The remainder of 3014 by 47 is 6, the bucket expected next.
    EXPECT_EQ(t.hash(string("abc")), 3014ul);
    EXPECT_EQ(t.bucket_num(t.hash(string("abc"))), 6u);
    EXPECT_EQ(t.hash(string("")), 0ul);

    IntTable n;
    // A negative int is widened with its sign to an unsigned long with all bits set, and its
    // remainder by 47 is 24.
    EXPECT_EQ(n.hash(-1), ~0ul);
    EXPECT_EQ(n.bucket_num(n.hash(-1)), 24u);

    // "abc" is found in bucket 6, the only node there.
    t.insert(string("abc"), string("v"), 1);
    ASSERT_NE(t._buckets[6], nullptr);
    EXPECT_EQ(t._buckets[6]->size(), 1u);
    EXPECT_EQ(t.find(string("abc"))->_value, "v");
}

TEST(Hashtable, GrowsAtTheThirtyFifthInsert) {
    StringTable t;
    for (int i = 0; i < 34; ++i) EXPECT_EQ(t.insert(key(i), key(i), 1), 1);
    EXPECT_EQ(t.bucket_count(), 47u);
    EXPECT_EQ(t.size(), 34u);
    // The table grows before the new entry would bring the count to the limit of 35, so it already
    // has 113 buckets when the 35th entry goes in.
    t.insert(key(34), key(34), 1);
    EXPECT_EQ(t.bucket_count(), 113u);
    EXPECT_EQ(t._max_count, 84u);
    EXPECT_EQ(t.size(), 35u);
    for (int i = 0; i < 35; ++i) {
        StringTable::iterator it = t.find(key(i));
        ASSERT_NE(it, t.end()) << i;
        EXPECT_EQ(it->_value, key(i));
        // The nodes keep their hash, and after growth each must agree with the bucket computed for
        // the new count.
        EXPECT_EQ(it->_hash % 113, t.bucket_num(t.hash(key(i))));
    }
    // The growth sequence continues through the prime table.
    for (int i = 35; i < 280; ++i) t.insert(key(i), key(i), 1);
    EXPECT_EQ(t.bucket_count(), 383u);
    EXPECT_EQ(t._max_count, 287u);
}

TEST(Hashtable, ReplacingAnExistingKeyKeepsTheCount) {
    StringTable t;
    for (int i = 0; i < 34; ++i) t.insert(key(i), string("old"), 1);
    // At the threshold even a replacement grows the table first.
    EXPECT_EQ(t.insert(key(3), string("new"), 1), 1);
    // Insert returns 1 when it stored the value, whether the key was new or replaced, and 0 when
    // it left an existing value alone.
    EXPECT_EQ(t.size(), 34u);
    EXPECT_EQ(t.bucket_count(), 113u);
    EXPECT_EQ(t.find(key(3))->_value, "new");
    // Without replacement the old value stays.
    EXPECT_EQ(t.insert(key(4), string("other"), 0), 0);
    EXPECT_EQ(t.find(key(4))->_value, "old");
}

TEST(Hashtable, LargestBucketCountStays) {
    // There is no larger size to move to, so the count maps to itself. Otherwise the result is the
    // next size above the given one, even when that is itself a size: 17 gives 47.
    EXPECT_EQ(StringTable::next_bucket_count(3246913403UL), 3246913403UL);
    EXPECT_EQ(StringTable::next_bucket_count(0), 17u);
    EXPECT_EQ(StringTable::next_bucket_count(17), 47u);
    EXPECT_EQ(StringTable::next_bucket_count(1624299623UL), 3246913403UL);
}

TEST(Hashtable, FindIterateAndErase) {
    IntTable t;
    for (int i = -20; i < 40; ++i) t.insert(i, i * 2, 1);
    EXPECT_EQ(t.find(1000), t.end());
    EXPECT_EQ(t.find_iterator(1000), t._end);

    std::set<int> seen;
    // Counting visits as well as distinct keys shows both a node visited twice and a node missed.
    // Keys -20 to 39 make 60.
    size_t visits = 0;
    for (IntTable::iterator it = t.begin(); it != t.end(); ++it, ++visits) {
        EXPECT_EQ(it->_value, it->_key * 2);
        seen.insert(it->_key);
    }
    EXPECT_EQ(visits, 60u);
    EXPECT_EQ(seen.size(), 60u);

    EXPECT_EQ(t.erase(-20), 1);
    EXPECT_EQ(t.erase(-20), 0);
    EXPECT_EQ(t.size(), 59u);
    EXPECT_EQ(t.find(-20), t.end());
    t.clear();
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.begin(), t.end());
}

TEST(Hashtable, DestroyingTheTableLeavesPointedObjectsAlive) {
    std::shared_ptr<int> tree = std::make_shared<int>(7);
    {
        // The value type is a raw pointer, so the table holds no share in the object: the count
        // stays 1 and destroying the table deletes nothing but its own nodes.
        Hashtable<int, std::shared_ptr<int>*, hashfunction<int>, std::equal_to<int>> t;
        t.insert(3, &tree, 1);
    }
    EXPECT_EQ(*tree, 7);
    EXPECT_EQ(tree.use_count(), 1);
}

TEST(Hashtable, HostNameComparison) {
    Hashtable<string, int, hashfunction<string>, keyNameEquals<string, CaseBlindMachine>> t;
    t.insert(string("node1"), 1, 1);
    // The comparison function returns 0 for equal names, and keyNameEquals has to turn that into a
    // match. The second insert then replaces the value and the size stays 1.
    t.insert(string("node1"), 2, 1);
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.find(string("node1"))->_value, 2);
}

TEST(RefcountedHashtable, LastReleaseDeletesTheTable) {
    std::shared_ptr<int> value = std::make_shared<int>(1);
    auto* t = new RefcountedHashtable<string, std::shared_ptr<int>>();
    t->insert(string("h1"), value, 1);
    // One reference is the local variable, the other the copy held in the table's node.
    EXPECT_EQ(value.use_count(), 2);
    // A new table starts with no references, so its creator must take one before releasing any.
    EXPECT_EQ(t->display_ref(), 0);
    EXPECT_EQ(t->get_ref("first"), 1);
    EXPECT_EQ(t->get_ref("second"), 2);
    EXPECT_EQ(t->rel_ref("second"), 1);
    EXPECT_EQ(value.use_count(), 2);
    // The release that reaches 0 deletes the table, so t must not be used after this line. The
    // fall of value's count back to 1 shows that the nodes went too.
    EXPECT_EQ(t->rel_ref("first"), 0);
    EXPECT_EQ(value.use_count(), 1);  // the table and its nodes are gone
}

TEST(RefcountedHashtableDeathTest, ReleaseBelowZeroAborts) {
    // The threadsafe style runs the dying statement in a freshly started copy of the test program
    // instead of going on directly from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    typedef RefcountedHashtable<string, string> Names;
    // The new table's count is 0, so a release without a matching get_ref would take it below
    // zero.
    EXPECT_DEATH((new Names())->rel_ref(nullptr), "");
}

/*
 * Checks the growable array through its public fields: max is the capacity, count the elements in
 * use, rep the block and increment the switch between growable (non-zero) and fixed (0). The tests
 * write through operator[] and insert, then compare these fields, because indexing past the end is
 * an operation with side effects: it grows a growable array and falls back to the last slot of a
 * fixed one. Further tests cover resizing, removal, moving the block to another array, copying and
 * searching. Comparing rep before and after shows whether a block was kept, moved or copied.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "QvString.h"
#include "SimpleVector.h"

namespace {

// Zero means equal, which is the answer find and locate look for.
int textCompare(const string& a, const string& b) { return std::strcmp(a.c_str(), b.c_str()); }

// A text long enough to live on the heap, so that use of a freed block shows.
string longText(int i) { return string("element-number-with-a-long-text-") + string(i); }

}  // namespace

TEST(SimpleVector, AppendingDoublesTheCapacity) {
    SimpleVector<int> v(0, 5);
    EXPECT_EQ(v.max, 0);
    EXPECT_EQ(v.rep, nullptr);
    struct Step { int index, capacity, count; };
    // Each step writes one past the elements in use or further. Index 4 finds capacity 4 full and
    // doubles it to 8; index 8 jumps over 5 to 7, so count becomes 9 and capacity 16.
    const Step steps[] = {{0, 1, 1}, {1, 2, 2}, {2, 4, 3}, {3, 4, 4}, {4, 8, 5}, {8, 16, 9}};
    for (const Step& s : steps) {
        v[s.index] = s.index * 10;
        EXPECT_EQ(v.max, s.capacity) << "index " << s.index;
        EXPECT_EQ(v.count, s.count) << "index " << s.index;
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i], i * 10);
}

TEST(SimpleVector, WritingFarPastTheEndGrowsToExactlyThatIndex) {
    SimpleVector<string> v(0, 5);
    // Doubling from 0 would not reach index 10, so the capacity becomes index + 1 = 11, and the
    // skipped slots hold empty texts that count as elements.
    v[10] = "ten";
    EXPECT_EQ(v.max, 11);
    EXPECT_EQ(v.count, 11);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(v[i].empty()) << i;
    EXPECT_EQ(v[10], "ten");
}

TEST(SimpleVector, NegativeIndexGivesTheFirstSlot) {
    SimpleVector<int> v(0, 5);
    v.insert(7);
    v.insert(8);
    EXPECT_EQ(&v[-3], &v.rep[0]);
    EXPECT_EQ(v.count, 2);

    // An empty growable array gets a first slot without counting it.
    SimpleVector<int> empty(0, 5);
    empty[-1] = 4;
    EXPECT_EQ(empty.max, 1);
    EXPECT_EQ(empty.count, 0);
}

TEST(SimpleVector, FixedArrayReturnsItsLastSlot) {
    SimpleVector<int> v(4, 0);
    for (int i = 0; i < 4; ++i) v[i] = i;
    // Remembered to show that a full fixed array keeps its block: insert(99) overwrites the last
    // slot and reports the unchanged count of 4.
    int* block = v.rep;
    EXPECT_EQ(&v[7], &v.rep[3]);
    EXPECT_EQ(v.count, 4);
    EXPECT_EQ(v.insert(99), 4);
    EXPECT_EQ(v.rep[3], 99);
    EXPECT_EQ(v.count, 4);
    EXPECT_EQ(v.rep, block);
    // A size must stay below the capacity: with max 4, size 4 is refused and 3 is accepted.
    EXPECT_EQ(v.resize(4), -1);
    EXPECT_EQ(v.resize(3), 3);
}

TEST(SimpleVector, ResizeShortensInPlaceAndRefusesBadSizes) {
    SimpleVector<int> v(8, 5);
    v.resize(5);
    int* block = v.rep;
    EXPECT_EQ(v.resize(2), 2);
    EXPECT_EQ(v.count, 2);
    EXPECT_EQ(v.max, 8);
    EXPECT_EQ(v.rep, block);

    EXPECT_EQ(v.resize(-1), -1);
    EXPECT_EQ(v.count, 2);
    // A size whose capacity cannot be represented is refused, nothing changes.
    EXPECT_EQ(v.resize(INT_MAX), -1);
    EXPECT_EQ(v.count, 2);
    EXPECT_EQ(v.max, 8);
    EXPECT_EQ(v.rep, block);
    // One slot more than the size is allocated, hence 21 for 20. The same rule makes INT_MAX
    // impossible, since INT_MAX + 1 does not fit an int.
    EXPECT_EQ(v.resize(20), 20);
    EXPECT_EQ(v.max, 21);
}

TEST(SimpleVector, NewsizeMakesAFixedArray) {
    SimpleVector<int> v(0, 5);
    v.insert(1);
    // Success is 0. The old element is no longer counted and the increment drops to 0, so index 5
    // now lands on the last slot instead of growing the array.
    EXPECT_EQ(v.newsize(3), 0);
    EXPECT_EQ(v.max, 3);
    EXPECT_EQ(v.count, 0);
    EXPECT_EQ(v.increment, 0);
    EXPECT_EQ(&v[5], &v.rep[2]);

    // Sizes of 0 or below change nothing: the array stays empty and growable.
    SimpleVector<string> g(0, 5);
    EXPECT_EQ(g.newsize(0), -1);
    EXPECT_EQ(g.newsize(-7), -1);
    EXPECT_EQ(g.max, 0);
    EXPECT_EQ(g.increment, 5);
    g.insert("grows");
    EXPECT_EQ(g.count, 1);
}

TEST(SimpleVector, RemoveMovesLaterElementsDown) {
    SimpleVector<int> v(0, 5);
    for (int i = 0; i < 4; ++i) v.insert(i);
    // Index count is one past the last element and therefore already out of range.
    EXPECT_EQ(v.remove(v.count), -1);
    EXPECT_EQ(v.remove(-1), -1);
    EXPECT_EQ(v.remove(3), 0);  // the last: only the count changes
    EXPECT_EQ(v.count, 3);
    EXPECT_EQ(v.rep[3], 3);
    EXPECT_EQ(v.remove(0), 0);
    EXPECT_EQ(v.count, 2);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
}

TEST(SimpleVector, AssignMovesTheContents) {
    SimpleVector<string> src(0, 7);
    src.insert("a");
    src.insert("b");
    src.insert("c");
    string* block = src.rep;
    SimpleVector<string> dst(0, 5);
    dst.insert("old");
    // The contents go from the object to the argument. Three inserts made capacities 1, 2 and 4,
    // so dst ends with max 4 and src's very block, while its own "old" is gone.
    src.assign(&dst);
    EXPECT_EQ(src.max, 0);
    EXPECT_EQ(src.count, 0);
    EXPECT_EQ(src.rep, nullptr);
    EXPECT_EQ(src.increment, 7);
    EXPECT_EQ(dst.max, 4);
    EXPECT_EQ(dst.count, 3);
    EXPECT_EQ(dst.increment, 7);
    EXPECT_EQ(dst.rep, block);
    EXPECT_EQ(dst[2], "c");
}

TEST(SimpleVector, SelfAssignmentKeepsTheContents) {
    SimpleVector<string> v(0, 5);
    for (int i = 0; i < 5; ++i) v.insert(longText(i));
    SimpleVector<string>& same = v;
    // If assignment released the target's block before copying, the source texts would be gone
    // too, as both are the same object.
    v = same;
    EXPECT_EQ(v.count, 5);
    EXPECT_EQ(v.max, 8);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i], longText(i));
}

TEST(SimpleVector, AssignmentAndCopyTakeCapacityCountAndSwitch) {
    SimpleVector<string> src(0, 3);
    for (int i = 0; i < 5; ++i) src.insert(longText(i));
    SimpleVector<string> dst(2, 0);
    dst = src;
    EXPECT_EQ(dst.max, 8);
    EXPECT_EQ(dst.count, 5);
    EXPECT_EQ(dst.increment, 3);
    // Different blocks: the copy owns its own elements, and the former fixed dst became growable
    // by taking increment 3.
    EXPECT_NE(dst.rep, src.rep);
    EXPECT_EQ(dst[4], longText(4));
}

TEST(SimpleVector, AppendingAnArrayGrowsOnce) {
    SimpleVector<string> other(0, 5);
    for (int i = 0; i < 5; ++i) other.insert(longText(i));
    SimpleVector<string> v(0, 5);
    v.insert(other);
    EXPECT_EQ(v.max, 5);  // one growth straight to the needed size
    EXPECT_EQ(v.count, 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i], longText(i));

    // The source is the array being grown: capacity 5 cannot hold 10, so the block is replaced
    // while its elements are still needed.
    v.insert(v);  // onto itself: doubled
    EXPECT_EQ(v.count, 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(v[i], longText(i % 5)) << i;
}

TEST(SimpleVector, FindAndLocateCompareTexts) {
    SimpleVector<string> v(0, 5);
    v.insert("alpha");
    v.insert("beta");
    v.insert("alpha");
    EXPECT_EQ(v.find(string("beta"), textCompare), 1);
    // An absent text gives 0 from find but -1 from locate, where 0 is a valid index.
    EXPECT_EQ(v.find(string("gamma"), textCompare), 0);
    EXPECT_EQ(v.locate(string("alpha"), 0, textCompare), 0);
    EXPECT_EQ(v.locate(string("alpha"), 1, textCompare), 2);
    EXPECT_EQ(v.locate(string("gamma"), 0, textCompare), -1);
    // Only the counted elements are searched.
    v.remove(2);
    EXPECT_EQ(v.locate(string("alpha"), 1, textCompare), -1);
}

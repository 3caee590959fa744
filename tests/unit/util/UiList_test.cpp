#include <gtest/gtest.h>

#include <vector>

#include "UiList.h"

namespace {

struct Item {
    explicit Item(int v) : value(v) {}
    int value;
};

// Three items a, b, c, appended in that order.
class UiListOfThree : public ::testing::Test {
protected:
    void SetUp() override {
        list.insert_last(&a);
        list.insert_last(&b);
        list.insert_last(&c);
    }

    std::vector<Item*> walk() {
        std::vector<Item*> seen;
        UiList<Item>::cursor_t cur = nullptr;
        for (Item* e = list.next(cur); e; e = list.next(cur)) seen.push_back(e);
        return seen;
    }

    Item a{1}, b{2}, c{3};
    UiList<Item> list;
};

}  // namespace

TEST(UiList, NextOnEmptyAndOneElementList) {
    UiList<Item> list;
    EXPECT_EQ(list.next(), nullptr);
    Item x(1);
    list.insert_last(&x);
    list.get_cur() = nullptr;
    EXPECT_EQ(list.next(), &x);
    EXPECT_EQ(list.next(), nullptr);
    EXPECT_EQ(list.get_cur(), list.listLast);  // does not move past the tail
}

TEST(UiList, CursorAfterInsertLastAndInsertFirst) {
    UiList<Item> list;
    Item x(1), y(2), z(3);
    list.insert_last(&x);
    list.insert_last(&y);
    EXPECT_EQ(list.get_cur(), list.listLast);
    EXPECT_EQ(list.next(), nullptr);

    list.insert_first(&z);  // z x y, cursor on z
    EXPECT_EQ(list.get_cur(), list.listFirst);
    EXPECT_EQ(list.next(), &x);
    EXPECT_EQ(list.count, 3);

    // A caller's cursor is set instead of the list's own.
    UiList<Item>::cursor_t mine = nullptr;
    Item w(4);
    list.insert_last(&w, mine);
    EXPECT_EQ(mine, list.listLast);
    EXPECT_EQ(list.get_cur(), list.listFirst->next);
}

TEST_F(UiListOfThree, DeleteElemPlacesTheCursorToContinueTheWalk) {
    struct Case { Item* removed; Item* cursorElem; Item* nextAfter; };
    // Head: cursor null, the walk goes on at the new head. Middle: on the
    // previous link. Tail: on the new tail, the walk ends.
    const Case cases[] = {{&a, nullptr, &b}, {&b, &a, &c}, {&c, &b, nullptr}};
    for (const Case& k : cases) {
        UiList<Item> l;
        l.insert_last(&a);
        l.insert_last(&b);
        l.insert_last(&c);
        UiList<Item>::cursor_t cur = l.listLast;
        EXPECT_EQ(l.delete_elem(k.removed, cur), k.removed);
        EXPECT_EQ(l.count, 2);
        EXPECT_EQ(cur ? cur->elem : nullptr, k.cursorElem) << "removing " << k.removed->value;
        EXPECT_EQ(l.next(cur), k.nextAfter) << "removing " << k.removed->value;
    }
}

TEST_F(UiListOfThree, DeleteElemOfAnAbsentElementLeavesTheCursorOnTheTail) {
    Item other(9);
    UiList<Item>::cursor_t cur = nullptr;
    EXPECT_EQ(list.delete_elem(&other, cur), nullptr);
    EXPECT_EQ(cur, list.listLast);
    EXPECT_EQ(list.count, 3);
}

TEST_F(UiListOfThree, RemovingDuringAWalkVisitsEveryOtherElementOnce) {
    std::vector<Item*> seen;
    UiList<Item>::cursor_t cur = nullptr;
    for (Item* e = list.next(cur); e; e = list.next(cur)) {
        seen.push_back(e);
        if (e == &b) list.delete_elem(e, cur);
    }
    EXPECT_EQ(seen, (std::vector<Item*>{&a, &b, &c}));
    EXPECT_EQ(walk(), (std::vector<Item*>{&a, &c}));
}

TEST_F(UiListOfThree, DeleteFirstDoesNotLeaveTheCursorOnTheFreedLink) {
    list.get_cur() = nullptr;
    EXPECT_EQ(list.next(), &a);  // the list's cursor is on the head
    EXPECT_EQ(list.delete_first(), &a);
    EXPECT_EQ(list.get_cur(), nullptr);
    EXPECT_EQ(list.next(), &b);
    EXPECT_EQ(list.count, 2);

    // With the cursor elsewhere it stays where it was.
    EXPECT_EQ(list.next(), &c);
    EXPECT_EQ(list.delete_first(), &b);
    EXPECT_EQ(list.curr(), &c);

    UiList<Item> empty;
    EXPECT_EQ(empty.delete_first(), nullptr);
    EXPECT_EQ(empty.count, 0);
}

TEST_F(UiListOfThree, DeleteLastAndDeleteNextKeepTheCursorValid) {
    EXPECT_EQ(list.curr(), &c);
    EXPECT_EQ(list.delete_last(), &c);
    EXPECT_EQ(list.curr(), &b);

    list.reset();
    EXPECT_EQ(list.delete_next(), &a);  // from before the head: the head
    EXPECT_EQ(list.get_cur(), nullptr);
    EXPECT_EQ(list.next(), &b);
    EXPECT_EQ(list.delete_next(), nullptr);  // nothing after the tail
    EXPECT_EQ(list.count, 1);
}

TEST_F(UiListOfThree, DestroyFreesLinksAndKeepsElements) {
    UiList<Item>::cursor_t mine = list.listFirst;
    list.destroy(mine);
    EXPECT_EQ(mine, nullptr);
    EXPECT_EQ(list.get_cur(), nullptr);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.listFirst, nullptr);
    EXPECT_EQ(list.listLast, nullptr);
    EXPECT_EQ(list.next(), nullptr);
    // The elements are untouched (and still usable).
    EXPECT_EQ(a.value + b.value + c.value, 6);
    list.insert_last(&b);
    EXPECT_EQ(walk(), (std::vector<Item*>{&b}));
}

TEST_F(UiListOfThree, InsertBeforeAfterAndTransfer) {
    Item x(10), y(11);
    UiList<Item>::cursor_t cur = list.listFirst->next;  // on b
    list.insert_after(&x, cur);                           // a b x c
    EXPECT_EQ(cur->elem, &x);
    list.insert_before(&y, cur);  // a b y x c
    EXPECT_EQ(walk(), (std::vector<Item*>{&a, &b, &y, &x, &c}));
    cur = nullptr;
    list.insert_after(&x, cur);  // null cursor: at the head
    EXPECT_EQ(list.listFirst->elem, &x);

    UiList<Item> other;
    other.insert_last(&y);
    list.transfer(other);
    EXPECT_EQ(other.count, 0);
    EXPECT_EQ(other.listFirst, nullptr);
    EXPECT_EQ(list.count, 7);
    EXPECT_EQ(list.listLast->elem, &y);

    // Iterators see the same order as a walk.
    std::vector<Item*> iterated;
    for (Item* e : list) iterated.push_back(e);
    EXPECT_EQ(iterated, walk());
}

TEST_F(UiListOfThree, BackwardWalk) {
    std::vector<Item*> seen;
    list.reset();
    for (Item* e = list.prev(); e; e = list.prev()) seen.push_back(e);
    EXPECT_EQ(seen, (std::vector<Item*>{&c, &b, &a}));
}

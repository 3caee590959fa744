// Context lists: the three wire forms byte for byte by peer version, the
// attribute form, merging by refresh route, ownership and bad records.
#include <gtest/gtest.h>

#include <thread>

#include "ContextList.h"
#include "SdoTestSupport.h"

using sdotest::Bytes;
using sdotest::LogCapture;
using sdotest::MemIn;
using sdotest::MemOut;
using sdotest::TestItem;
using sdotest::words;
using sdotest::operator+;

namespace {

typedef ContextList<TestItem> ItemList;

const uint32_t T = sdotest::ITEM_TYPE;  // 9001
// The text is 21 bytes, so three zero bytes fill the sixth word.
const Bytes END_MARKER =
    words({QV_StringType, 21, 0x2e656e64, 0x206f6620, 0x636f6e74, 0x65787420, 0x6c697374, 0x2e000000});
// A key travels as a full string object, with type id, length and padded bytes, in both the fast
// and the attribute form.
const Bytes KEY_A = words({QV_StringType, 1, 0x61000000});
const Bytes KEY_BC = words({QV_StringType, 2, 0x62630000});
// On the fast path an item is its bare fields: name length, name bytes, value. The type id is
// added ahead of it where the lists are put together.
const Bytes FAST_A = words({1, 0x61000000, 1});
const Bytes FAST_BC = words({2, 0x62630000, 2});
// In the attribute form the item brings its own type id, then its name under 9101 and its value
// under 9102, each with the type of the value, then the end id.
const Bytes OBJ_A = words({T, 9101, QV_StringType, 1, 0x61000000, 9102, QV_IntegerType, 1, QV_EndOfContext});
const Bytes OBJ_BC = words({T, 9101, QV_StringType, 2, 0x62630000, 9102, QV_IntegerType, 2, QV_EndOfContext});

class ContextLists : public ::testing::Test {
protected:
    void SetUp() override {
        // Decoding creates elements from the type id on the wire, so the test types must be known
        // before a test body runs.
        sdotest::registerTestTypes();
        TestItem::live = 0;
    }
    // Lists local to a test body are destroyed before this runs, so an item still alive has been
    // lost by a list or left by the test.
    void TearDown() override { EXPECT_EQ(TestItem::live, 0) << "list elements left behind"; }

    // A list is an owner by default, so the two items go with it and the test does not free them.
    static void fill(ItemList& l) {
        l.insert_last(new TestItem("a", 1));
        l.insert_last(new TestItem("bc", 2));
    }
    static std::string contents(ItemList& l) {
        std::string s;
        for (UiLink<TestItem>* k = l.list.listFirst; k; k = k->next) {
            if (!s.empty()) s += " ";
            s += std::string(k->elem->name.c_str()) + "=" + std::to_string(k->elem->value);
        }
        return s;
    }
};

enum Form { FAST, ATTRIBUTES };

// The version is that of the peer and picks the fast-path form. A wrong return code is reported,
// but whatever was written is still handed back.
Bytes encodeList(ItemList& l, Form form, int version, int refresh = CLEAR_LIST) {
    MemOut out(version);
    out.s.setRefreshRoute(refresh);
    int rc = form == FAST ? l.routeFastPath(out.s) : l.route(out.s);
    EXPECT_EQ(rc, 1);
    return out.body();
}

// Pass the version the bytes were made for, since nothing in the record tells one form from
// another. The result is left to the caller because many tests expect 0.
int decodeList(ItemList& l, Form form, const Bytes& b, int version) {
    MemIn in(b, version);
    if (form == FAST) return l.routeFastPath(in.s);
    // With the pointer already set, route_decode fills this list instead of making a new one.
    Element* e = &l;
    return Element::route_decode(in.s, e);
}

// ---------------------------------------------------------------- golden forms

TEST_F(ContextLists, EncodesTheFormOfThePeersVersion) {
    struct Golden {
        const char* what;
        Form form;
        int version;
        Bytes expected;
    };
    // For each element: key, type id, bare fields. The attribute items below have no separate type
    // id because the object starts with one.
    const Bytes items_fast = KEY_A + words({T}) + FAST_A + KEY_BC + words({T}) + FAST_BC;
    const Bytes items_attr = KEY_A + OBJ_A + KEY_BC + OBJ_BC;
    // Peers at 200 and above get no count but an end marker. At 150 and below a fourth word counts
    // the items and no marker follows. At 99 the locate flag goes too, in the attribute form as id
    // 5004 with its value.
    std::vector<Golden> table = {
        {"fast path, current peer", FAST, 233, words({1, 1, 0}) + items_fast + END_MARKER},
        {"fast path, peer at 200", FAST, 200, words({1, 1, 0}) + items_fast + END_MARKER},
        {"counted form, peer at 150", FAST, 150, words({1, 1, 0, 2}) + items_fast},
        {"counted form, peer at 100", FAST, 100, words({1, 1, 0, 2}) + items_fast},
        {"counted form without locate, peer at 99", FAST, 99, words({1, 0, 2}) + items_fast},
        {"attribute form, current peer", ATTRIBUTES, 233,
         words({QV_ContextType, 5004, QV_IntegerType, 1, 5003, QV_IntegerType, 1, 5002, QV_IntegerType, 0, 5001}) +
             items_attr + END_MARKER + words({QV_EndOfContext})},
        {"attribute form without locate, peer at 99", ATTRIBUTES, 99,
         words({QV_ContextType, 5003, QV_IntegerType, 1, 5002, QV_IntegerType, 0, 5001}) + items_attr + END_MARKER +
             words({QV_EndOfContext})},
    };
    ItemList l;
    fill(l);
    for (const Golden& g : table) EXPECT_EQ(encodeList(l, g.form, g.version), g.expected) << g.what;
}

TEST_F(ContextLists, EmptyListForms) {
    ItemList l;
    EXPECT_EQ(encodeList(l, FAST, 233), words({1, 1, 0}) + END_MARKER);
    // The last 0 is the item count and the one before it the refresh route. At 99 the record is
    // one word shorter.
    EXPECT_EQ(encodeList(l, FAST, 150), words({1, 1, 0, 0}));
    EXPECT_EQ(encodeList(l, FAST, 99), words({1, 0, 0}));
}

TEST_F(ContextLists, TheVersionIsTheStreamsWhoeverEncodes) {
    // A spool or memory stream is at the current version unless told otherwise,
    // whichever thread does the saving.
    ItemList l;
    fill(l);
    Bytes here, there;
    {
        datum buf;
        // No version is set on this stream, so a match with the thread's result, made at 233,
        // shows what the default is.
        QvStream s(&buf, XDR_ENCODE);
        ASSERT_TRUE(l.routeFastPath(s));
        // Completes the record, which must happen before the buffer is read.
        s.endofrecord(TRUE);
        // The first four bytes stand ahead of the record's body and are not part of the
        // comparison.
        here.assign(buf.dptr + 4, buf.dptr + buf.dsize);
        // The buffer outlives the stream's use of it and is the test's to free.
        std::free(buf.dptr);
    }
    std::thread t([&] { there = encodeList(l, FAST, 233); });
    // The join must come before the comparison, as the thread writes to a local of this test.
    t.join();
    EXPECT_EQ(here, there);
    EXPECT_EQ(here, words({1, 1, 0}) + KEY_A + words({T}) + FAST_A + KEY_BC + words({T}) + FAST_BC + END_MARKER);
}

TEST_F(ContextLists, UnroutableElementsAreLeftOut) {
    ItemList l;
    fill(l);
    l.list.listFirst->elem->routable = 0;
    // The count is 1 although the list holds two: it counts what is sent. A count of 2 would have
    // the receiver look for an item that never comes.
    EXPECT_EQ(encodeList(l, FAST, 150), words({1, 1, 0, 1}) + KEY_BC + words({T}) + FAST_BC);
    EXPECT_EQ(encodeList(l, FAST, 233), words({1, 1, 0}) + KEY_BC + words({T}) + FAST_BC + END_MARKER);
}

TEST_F(ContextLists, FlagValuesSent) {
    struct Case {
        int setting;
        int own;
        uint32_t sent;
    };
    // Setting 2 sends the list's own value unchanged, so 7 stays 7. Other settings override it: 0
    // sends 0 even for an own value of 1, and 5 is sent as 1.
    std::vector<Case> table = {{2, 0, 0}, {2, 1, 1}, {2, 7, 7}, {0, 1, 0}, {1, 0, 1}, {5, 0, 1}};
    for (const Case& c : table) {
        ItemList l;
        l.owner = c.own;
        l.locate = c.own;
        MemOut out;
        out.s.setRouteListOwner(c.setting);
        out.s.setRouteListLocate(c.setting);
        ASSERT_TRUE(l.routeFastPath(out.s));
        EXPECT_EQ(out.body(), words({c.sent, c.sent, 0}) + END_MARKER) << c.setting << " " << c.own;
    }
}

// ---------------------------------------------------------------- merging

TEST_F(ContextLists, DecodingMergesByRefreshRoute) {
    struct Case {
        Form form;
        int version;
    };
    std::vector<Case> forms = {{FAST, 233}, {FAST, 150}, {FAST, 99}, {ATTRIBUTES, 233}, {ATTRIBUTES, 99}};
    struct Mode {
        int mode;
        const char* result;
    };
    // The receiver holds a=10 and x=20 and is sent a=1 and bc=2. New items go behind the old ones,
    // hence bc after x, and UPDATE_ONLY drops bc.
    std::vector<Mode> modes = {
        {CLEAR_LIST, "a=1 bc=2"},
        {UPDATE_OR_APPEND, "a=1 x=20 bc=2"},
        {UPDATE_ONLY, "a=1 x=20"},
    };
    ItemList sender;
    fill(sender);
    for (const Case& f : forms) {
        for (const Mode& m : modes) {
            Bytes wire = encodeList(sender, f.form, f.version, m.mode);
            ItemList receiver;
            receiver.insert_last(new TestItem("a", 10));
            receiver.insert_last(new TestItem("x", 20));
            TestItem* a = receiver.list.listFirst->elem;
            MemIn in(wire, f.version);
            // Differs from two of the three modes sent, so the results show that the value on the
            // wire decides and not the receiver's own setting.
            in.s.setRefreshRoute(UPDATE_OR_APPEND);
            int rc;
            if (f.form == FAST) {
                rc = receiver.routeFastPath(in.s);
                EXPECT_EQ(in.s.refreshRoute(), m.mode);  // the fast path leaves the value read
            } else {
                Element* e = &receiver;
                rc = Element::route_decode(in.s, e);
                EXPECT_EQ(in.s.refreshRoute(), UPDATE_OR_APPEND);  // restored
            }
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(contents(receiver), m.result) << f.form << " " << f.version << " mode " << m.mode;
            // Clearing disposes of the old item, so its address says nothing in that mode.
            if (m.mode != CLEAR_LIST) {
                EXPECT_EQ(receiver.list.listFirst->elem, a) << "decoded in place";
            }
            // The receiver's two, the sender's two and what was appended; nothing dropped leaks.
            EXPECT_EQ(TestItem::live, 2 + receiver.size());
        }
    }
}

TEST_F(ContextLists, CountedFormStopsAfterTheCount) {
    ItemList sender;
    fill(sender);
    // The extra word is no valid key. Decoding succeeds only if it stops after the second item and
    // leaves that word unread.
    Bytes wire = encodeList(sender, FAST, 150) + words({0xdeadbeef});
    ItemList r;
    EXPECT_EQ(decodeList(r, FAST, wire, 150), 1);
    EXPECT_EQ(contents(r), "a=1 bc=2");

    // The end marker ends the items even in the counted form.
    Bytes early = words({1, 1, 0, 3}) + KEY_A + words({T}) + FAST_A + END_MARKER;
    // The count promises three items, but the marker comes after one and that is accepted.
    ItemList r2;
    EXPECT_EQ(decodeList(r2, FAST, early, 150), 1);
    EXPECT_EQ(contents(r2), "a=1");

    // A count of 0 or below is an empty list.
    ItemList r3;
    // As a signed number the count is -1.
    EXPECT_EQ(decodeList(r3, FAST, words({1, 1, 0, 0xffffffffu}), 150), 1);
    EXPECT_EQ(r3.size(), 0);
}

TEST_F(ContextLists, ClearingFollowsTheListsPolicy) {
    // Not owner, with references: the list gives its references back.
    TestItem* kept = new TestItem("k", 1);
    // The test's own reference keeps the item alive, so its count can be read after each list is
    // gone.
    kept->get_ref("test");
    {
        ItemList l;
        l.notOwner();
        l.insert_last(kept);
        EXPECT_EQ(kept->display_ref(), 2);
    }
    EXPECT_EQ(kept->display_ref(), 1);
    // Neither: only links.
    {
        ItemList l;
        l.notOwner();
        // Without references the insertion leaves the count at 1. Clearing must then leave it
        // alone too, or the test's reference would be taken away.
        l.noReferences();
        l.insert_last(kept);
        EXPECT_EQ(kept->display_ref(), 1);
    }
    EXPECT_EQ(TestItem::live, 1);
    // The last reference, so this deletes the item before TearDown counts.
    kept->rel_ref("test");
}

// ---------------------------------------------------------------- mended faults

TEST_F(ContextLists, AReceivedOwnerFlagDoesNotMakeTheReceiverAnOwner) {
    ItemList sender;
    fill(sender);
    for (Form form : {FAST, ATTRIBUTES}) {
        Bytes wire = encodeList(sender, form, 233);  // owner 1 on the wire
        TestItem* shared = new TestItem("shared", 5);
        shared->get_ref("test");
        {
            ItemList r;
            r.notOwner();
            r.insert_last(shared);
            MemIn in(wire);
            in.s.setRefreshRoute(UPDATE_OR_APPEND);
            // Both forms decode into r itself, where the flag would land if it were accepted.
            ASSERT_EQ(form == FAST ? r.routeFastPath(in.s) : in.s.route(static_cast<Element&>(r)), 1);
            // As an owner the list would delete the shared item at the end of this block while the
            // test still holds a reference.
            EXPECT_EQ(r.owner, 0);
        }
        // Cleared by reference, not deleted: the other holder still has it.
        EXPECT_EQ(shared->display_ref(), 1);
        shared->rel_ref("test");
    }
}

// Both records put OTHER_TYPE where the list's element type belongs. Linking such an object would
// let the list use it as a TestItem, so decoding must fail with nothing linked.
TEST_F(ContextLists, AnElementOfAnotherTypeIsRefused) {
    // Fast path: the announced type is not the list's element type.
    Bytes fast = words({1, 1, 0}) + KEY_A + words({sdotest::OTHER_TYPE}) + FAST_A + END_MARKER;
    // Attribute form: the element object is of another class.
    Bytes attr = words({QV_ContextType, 5002, QV_IntegerType, 0, 5001}) + KEY_A +
                 words({sdotest::OTHER_TYPE, QV_EndOfContext}) + END_MARKER + words({QV_EndOfContext});
    for (auto c : {std::make_pair(FAST, fast), std::make_pair(ATTRIBUTES, attr)}) {
        LogCapture log;
        ItemList r;
        EXPECT_EQ(decodeList(r, c.first, c.second, 233), 0);
        EXPECT_EQ(r.size(), 0);
        EXPECT_TRUE(log.has("not the list's element type")) << log.text();
    }
}

TEST_F(ContextLists, BadRecordsFailWithoutHalfLinkedElements) {
    ItemList sender;
    fill(sender);
    for (Form form : {FAST, ATTRIBUTES}) {
        for (int version : {233, 150}) {
            Bytes good = encodeList(sender, form, version);
            // Cuts at each length short of the whole, so an end in the middle of a key, a type id,
            // a field or the marker must all give 0.
            for (size_t cut = 0; cut < good.size(); ++cut) {
                LogCapture log;
                Bytes b(good.begin(), good.begin() + (long)cut);
                ItemList r;
                EXPECT_EQ(decodeList(r, form, b, version), 0) << cut;
                // Only whole elements are linked, each with its whole value.
                for (UiLink<TestItem>* k = r.list.listFirst; k; k = k->next) {
                    TestItem* e = k->elem;
                    EXPECT_TRUE((e->name == "a" && e->value == 1) || (e->name == "bc" && e->value == 2));
                }
            }
        }
    }
    struct Bad {
        const char* what;
        Bytes body;
        const char* log;
    };
    // The third record needs refresh route 1: with 0 the list would be cleared first and there
    // would be no item a for the received type 9002 to differ from. The last one announces a name
    // far longer than the bytes that follow.
    std::vector<Bad> bad = {
        {"unknown element type", words({1, 1, 0}) + KEY_A + words({4246}) + FAST_A, "4246"},
        {"unknown key type", words({1, 1, 0, 4247}), "unknown type 4247"},
        {"type differs from the element it updates", words({1, 1, 1}) + KEY_A + words({sdotest::OTHER_TYPE}),
         "received type 9002"},
        {"name above the record", words({1, 1, 0}) + KEY_A + words({T, 0x00ffffff}), "bytes"},
    };
    for (const Bad& c : bad) {
        LogCapture log;
        ItemList r;
        // Gives the case of the differing type an element with the same key to update.
        r.insert_last(new TestItem("a", 9));
        EXPECT_EQ(decodeList(r, FAST, c.body, 233), 0) << c.what;
        EXPECT_TRUE(log.has(c.log)) << c.what << ": " << log.text();
    }
    LogCapture log;
    ItemList r;
    // At version 150 the fourth word is the count. A huge one is refused by a limit and logged,
    // rather than tried item by item.
    EXPECT_EQ(decodeList(r, FAST, words({1, 1, 0, 0x7fffffff}), 150), 0);
    EXPECT_TRUE(log.has("above the limit"));
}

// The record ends after its first word, before a refresh route can be read. The stream is then
// left at UPDATE_OR_APPEND, not at the UPDATE_ONLY it had before the call.
TEST_F(ContextLists, AFailedFlagReadLeavesUpdateOrAppend) {
    ItemList r;
    MemIn in(words({1}));
    in.s.setRefreshRoute(UPDATE_ONLY);
    EXPECT_EQ(r.routeFastPath(in.s), 0);
    EXPECT_EQ(in.s.refreshRoute(), UPDATE_OR_APPEND);
}

// ---------------------------------------------------------------- attributes

TEST_F(ContextLists, FetchAndInsertOfAttributes) {
    ItemList l;
    l.locate = 0;
    Element* e = l.fetch(QV_VarContextListLocate);
    ASSERT_NE(e, nullptr);
    // Starts at 9 so that the 0 seen below must have been written by to_int.
    int v = 9;
    EXPECT_EQ(e->to_int(v), 1);
    EXPECT_EQ(v, 0);
    e->deallocate();
    Element* o = l.fetch("QV_VarContextListOwner");
    ASSERT_NE(o, nullptr);
    o->deallocate();

    LogCapture log;
    EXPECT_EQ(l.fetch((QV_Specification)4001), nullptr);
    EXPECT_TRUE(log.has("2539-591"));
    EXPECT_EQ(l.insert(QV_VarContextListLocate, Element::allocate_int(1)), 1);
    EXPECT_EQ(l.locate, 1);
    EXPECT_EQ(l.insert(QV_VarContextListOwner, Element::allocate_int(0)), 1);
    // The insertion reports 1 but the owner flag stays as it was. This is the rule that also keeps
    // a received owner flag from taking effect.
    EXPECT_EQ(l.owner, 1);
    // An unknown id is logged and passed over with 1, whereas fetch answers the same id with null.
    EXPECT_EQ(l.insert((QV_Specification)4001, Element::allocate_int(0)), 1);
    EXPECT_TRUE(log.has("2539-592"));
}

TEST(ContextListsDeathTest, InsertingTheItemsAborts) {
    // This style starts the test program afresh for the child instead of only forking, which
    // matters in a program that also uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ItemList l;
            l.insert(QV_VarContextListItems, Element::allocate_int(0));
        },
        "");
}

TEST_F(ContextLists, RoundTripOverASocketPair) {
    ItemList sender;
    fill(sender);
    sdotest::SocketPair p;
    p.out->setRefreshRoute(UPDATE_OR_APPEND);
    // The fast form and the object form go into the same record one after the other, so the
    // receiver has to read them in this order.
    ASSERT_TRUE(sender.routeFastPath(*p.out));
    Element* asObject = &sender;
    ASSERT_TRUE(p.out->route(asObject));
    // Ends the record and sends what is still buffered, which the reads below depend on.
    ASSERT_TRUE(p.out->endofrecord(TRUE));
    ItemList a, b;
    ASSERT_TRUE(a.routeFastPath(*p.in));
    // Already points at b, so the object is decoded in place and nothing new has to be released.
    Element* e = &b;
    ASSERT_TRUE(p.in->route(e));
    EXPECT_EQ(contents(a), "a=1 bc=2");
    EXPECT_EQ(contents(b), "a=1 bc=2");
}

TEST_F(ContextLists, CursorOperations) {
    ItemList l;
    fill(l);
    ItemList::cursor_t cur = nullptr;
    EXPECT_STREQ(l.first(cur)->name.c_str(), "a");
    EXPECT_STREQ(l.next(cur)->name.c_str(), "bc");
    TestItem* x = new TestItem("x", 3);
    l.insert_first(x, cur);
    // A count of 1 is the list's own reference, the one that delete_first hands over below.
    EXPECT_EQ(x->display_ref(), 1);
    std::vector<TestItem*> v;
    l.to_vector(v);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], x);
    TestItem* gone = l.delete_first();  // handed over with the list's reference
    EXPECT_EQ(gone, x);
    // The result 0 shows that the reference handed over was the last and that the item is now
    // deleted.
    EXPECT_EQ(gone->rel_ref("test"), 0);
    ItemList other;
    // Moves the items and leaves l empty, so they are released once, by the list that received
    // them.
    other.transfer(l);
    EXPECT_EQ(l.size(), 0);
    EXPECT_EQ(contents(other), "a=1 bc=2");
}

}  // namespace

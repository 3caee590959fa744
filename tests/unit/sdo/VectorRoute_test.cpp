// Routed arrays: the array form, exact reallocation on decoding, bounds on
// counts read from the wire, and arrays of data objects.
#include <gtest/gtest.h>

#include "SdoTestSupport.h"
#include "ValueElement.h"
#include "Vector.h"

using sdotest::Bytes;
using sdotest::LogCapture;
using sdotest::MemIn;
using sdotest::MemOut;
using sdotest::TestItem;
using sdotest::words;
using sdotest::operator+;

namespace {

TEST(VectorRoute, EmptyArrayIsTwoInts) {
    Vector<string> v(0, 5);
    MemOut out;
    ASSERT_EQ(v.route(out.s), 1);
    Bytes b = out.body();
    // The array form is the element count, then the increment, then the elements; an empty array
    // still sends the first two.
    EXPECT_EQ(b, words({0, 5}));
    Vector<string> back(4, 5);
    MemIn in(b);
    ASSERT_EQ(back.route(in.s), 1);
    EXPECT_EQ(back.size(), 0);
    EXPECT_EQ(back.max, 0);
}

TEST(VectorRoute, CopyTakesCapacityAndContents) {
    Vector<string> routed(0, 5);
    routed.insert("x");
    Vector<string> copy(routed);
    EXPECT_EQ(copy.count, 1);
    // The copy keeps the spare capacity too; it is not trimmed to the one element in use.
    EXPECT_EQ(copy.max, routed.max);
    EXPECT_EQ(copy[0], "x");
}

TEST(VectorRoute, DecodingReallocatesToExactlyTheCount) {
    Vector<string> src;
    src.insert(string("a"));
    src.insert(string("bb"));
    src.insert(string(std::string(40, 'c').c_str()));
    MemOut out;
    ASSERT_EQ(src.route(out.s), 1);
    Vector<string> dst(10, 5);
    // Fills every slot, so that decoding has old contents and a larger block to replace.
    for (int i = 0; i < 10; ++i) dst[i] = "old";
    MemIn in(out.body());
    ASSERT_EQ(dst.route(in.s), 1);
    // Three is the count on the wire. Growth in steps of the increment, 5, would not end at this
    // capacity.
    EXPECT_EQ(dst.max, 3);
    EXPECT_EQ(dst.count, 3);
    EXPECT_EQ(dst.increment, 5);
    EXPECT_STREQ(dst[1].c_str(), "bb");
    EXPECT_EQ(dst[2].length(), 40);
}

TEST(VectorRoute, RoundTripOverASocketPair) {
    Vector<string> names;
    for (int i = 0; i < 500; ++i) names.insert(string(i));
    Vector<int> nums;
    nums.insert(-1);
    sdotest::SocketPair p;
    // One thread writes everything before it reads, so the data must fit in the socket's buffer:
    // 500 names at 8 bytes each (length word plus padded text) and a few header words, about 4 KB.
    ASSERT_TRUE(names.route(*p.out) && nums.route(*p.out));
    ASSERT_TRUE(p.out->endofrecord(TRUE));
    Vector<string> n2;
    Vector<int> i2;
    ASSERT_TRUE(n2.route(*p.in) && i2.route(*p.in));
    ASSERT_EQ(n2.size(), 500);
    EXPECT_STREQ(n2[499].c_str(), "499");
    EXPECT_EQ(i2[0], -1);
}

TEST(VectorRoute, ScalarKindsRoundTrip) {
    Vector<int> ints;
    Vector<unsigned int> uints;
    Vector<double> reals;
    Vector<long long> bigs;
    Vector<datum> blocks;
    for (int i = 0; i < 2500; ++i) ints.insert(i - 1000);  // more than the first block
    uints.insert(0xffffffffu);
    reals.insert(-0.5);
    bigs.insert(1LL << 50);
    datum d;
    d.dptr = (char*)"xyz";
    d.dsize = 3;
    blocks.insert(d);
    MemOut out;
    ASSERT_TRUE(ints.route(out.s) && uints.route(out.s) && reals.route(out.s) && bigs.route(out.s) &&
                blocks.route(out.s));
    MemIn in(out.body());
    Vector<int> i2;
    Vector<unsigned int> u2;
    Vector<double> r2;
    Vector<long long> b2;
    Vector<datum> d2;
    // Nothing in the record names the arrays, so they must be decoded in the order they were
    // encoded.
    ASSERT_TRUE(i2.route(in.s) && u2.route(in.s) && r2.route(in.s) && b2.route(in.s) && d2.route(in.s));
    EXPECT_EQ(i2.max, 2500);
    // Element i was stored as i - 1000, so the last one is 2499 - 1000 = 1499.
    EXPECT_EQ(i2[2499], 1499);
    EXPECT_EQ(u2[0], 0xffffffffu);
    EXPECT_EQ(r2[0], -0.5);
    EXPECT_EQ(b2[0], 1LL << 50);
    ASSERT_EQ(d2[0].dsize, 3);
    EXPECT_EQ(std::memcmp(d2[0].dptr, "xyz", 3), 0);
    // With the stream switched to XDR_FREE, the same route call releases buffers instead of
    // reading. It is run on d2, whose blocks came from decoding, and must not be run on blocks,
    // whose dptr points at a literal.
    in.s.setOp(XDR_FREE);
    EXPECT_EQ(d2.route(in.s), 1);  // frees the decoded byte blocks
    EXPECT_EQ(d2[0].dptr, nullptr);
}

TEST(VectorRoute, BadCountsAreRefused) {
    struct Case {
        const char* what;
        Bytes body;
        int count_after;
        const char* log;
    };
    // The array holds 8 and 9 before each case, so count_after shows what a refusal does to old
    // contents: a negative count or a missing increment empties the array, while a count above the
    // limit leaves both elements. A null log means that no message is checked.
    std::vector<Case> table = {
        {"negative count", words({0xffffffffu, 5}), 0, "negative element count"},
        {"count above the limit", words({0x7fffffff, 5, 1}), 2, "above the limit"},
        {"count above what the record holds", words({1000000, 5, 1, 2}), 2, nullptr},
        {"no increment", words({2}), 0, nullptr},
    };
    for (const Case& c : table) {
        LogCapture log;
        Vector<int> v(0, 5);
        v.insert(8);
        v.insert(9);
        MemIn in(c.body);
        EXPECT_EQ(v.route(in.s), 0) << c.what;
        EXPECT_EQ(v.size(), c.count_after) << c.what;
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << c.what << ": " << log.text();
        }
        // The array is usable afterwards: it can grow again.
        int n = v.size();
        // Writing one past the last element is what makes the array grow by one.
        v[n] = 4;
        EXPECT_EQ(v.size(), n + 1) << c.what;
    }
}

TEST(VectorRoute, ANegativeCountLeavesAFixedArrayGrowable) {
    LogCapture log;
    Vector<string> v(3, 0);  // fixed-size
    // As a signed count this word is -16. The size must become 0 and not keep that value, since
    // the write below indexes from the start.
    MemIn in(words({0xfffffff0u}));
    EXPECT_EQ(v.route(in.s), 0);
    EXPECT_EQ(v.size(), 0);
    v[0] = "x";
    EXPECT_EQ(v.size(), 1);
}

TEST(VectorRoute, ElementsReadBeforeAFailureStay) {
    LogCapture log;
    Vector<string> v;
    // The header promises three strings but only "a" and "b" follow, each a length word and a
    // letter padded to four bytes. The size must end at 2, not at the promised 3.
    MemIn in(words({3, 5, 1, 0x61000000, 1, 0x62000000}));
    EXPECT_EQ(v.route(in.s), 0);
    ASSERT_EQ(v.size(), 2);
    EXPECT_STREQ(v[1].c_str(), "b");
}

TEST(VectorRoute, ArraysOfDataObjects) {
    // Decoding creates the objects from the type ids in the record, so their allocators have to be
    // registered first.
    sdotest::registerTestTypes();
    TestItem::live = 0;
    TestItem a("a", 1), b("b", 2);
    Vector<TestItem*> v;
    v.insert(&a);
    v.insert(&b);
    MemOut out;
    ASSERT_EQ(v.route(out.s), 1);
    Bytes body = out.body();
    {
        MemIn in(body);
        Vector<TestItem*> back;
        ASSERT_EQ(back.route(in.s), 1);
        ASSERT_EQ(back.size(), 2);
        EXPECT_STREQ(back[1]->name.c_str(), "b");
        // The array does not own them: the decoder's caller frees them.
        for (int i = 0; i < back.size(); ++i) Element::release_decoded(back[i]);
    }
    {
        // A slot that receives an object of another class fails the routing.
        LogCapture log;
        MemIn in(words({1, 5, QV_StringType, 1, 0x61000000}));
        Vector<TestItem*> back;
        EXPECT_EQ(back.route(in.s), 0);
        EXPECT_TRUE(log.has("not the slot's class"));
    }
    // Only a and b on the stack are still alive; a higher number would mean that a decoded object
    // was not released.
    EXPECT_EQ(TestItem::live, 2);
}

TEST(VectorRoute, RouteSizeIsTheHeaderAlone) {
    Vector<int> v;
    v.insert(1);
    v.insert(2);
    MemOut out;
    ASSERT_EQ(v.route_size(out.s), 1);
    Bytes b = out.body();
    EXPECT_EQ(b, words({2, 5}));
    Vector<int> back;
    MemIn in(b);
    ASSERT_EQ(back.route_size(in.s), 1);
    // The slots are allocated but no element has been read into them, so their values are not
    // checked.
    EXPECT_EQ(back.size(), 2);
    EXPECT_EQ(back.max, 2);
}

}  // namespace

// Data objects: defaults of Element and Context, reference counting, the
// object form of every value kind and of contexts over memory and a socket
// pair, and decoding of bad records.
#include <gtest/gtest.h>

#include <list>
#include <sstream>
#include <vector>

#include "BitArray.h"
#include "Context.h"
#include "ContextFactory.h"
#include "CpuUsage.h"
#include "DBObj.h"
#include "QvStream.h"
#include "RoutableContainer.h"
#include "SdoTestSupport.h"
#include "ValueElement.h"

using sdotest::Bytes;
using sdotest::LogCapture;
using sdotest::MemIn;
using sdotest::MemOut;
using sdotest::TestItem;
using sdotest::words;
using sdotest::operator+;

namespace {

class DataObjects : public ::testing::Test {
protected:
    void SetUp() override {
        sdotest::registerTestTypes();
        TestItem::live = 0;
    }
    void TearDown() override { EXPECT_EQ(TestItem::live, 0) << "data objects left behind"; }
};

// A null pointer is allowed and is encoded as the null type. The result is checked with EXPECT, so
// the bytes come back even after a failure.
Bytes encodeObject(Element* e, int version = 233) {
    MemOut out(version);
    EXPECT_TRUE(out.s.route(e));
    return out.body();
}

// ---------------------------------------------------------------- defaults

TEST_F(DataObjects, ContextDefaults) {
    TestItem* c = new TestItem;
    Context& base = *c;
    int i = 42;
    EXPECT_EQ(base.to_int(i), 0);
    // A failed numeric conversion returns 0 and leaves the argument as it was. The string
    // conversion below differs: it replaces "old" with an empty string.
    EXPECT_EQ(i, 42);
    string s("old");
    EXPECT_STREQ(base.to_string(s).c_str(), "");
    int64_t l = 7;
    double d = 1.5;
    EXPECT_EQ(base.to_int64(l), 0);
    EXPECT_EQ(base.to_float(d), 0);
    EXPECT_EQ(l, 7);
    EXPECT_EQ(d, 1.5);

    // Lives on the stack, so the deallocate call below must not free it.
    Context plain;
    EXPECT_EQ(plain.type(), QV_ContextType);
    EXPECT_EQ(plain.sub_type(), QV_ContextType);
    EXPECT_STREQ(static_cast<const Context&>(plain).type_name(), "Context");
    EXPECT_STREQ(plain.type_name(), "Context");
    EXPECT_EQ(plain.verify_content(), 1);
    EXPECT_EQ(plain.fetch_reference(nullptr), nullptr);
    // The default copy is the object itself, so a caller does not get a second object to change or
    // free.
    EXPECT_EQ(plain.copy(), &plain);
    EXPECT_EQ(plain.arithmetic(&plain, QV_OP_PLUS), nullptr);
    EXPECT_EQ(plain.unary_minus(), nullptr);
    Vector<Context*> none;
    EXPECT_EQ(plain.eval(none), nullptr);
    plain.deallocate();  // a context is not freed through deallocate
    EXPECT_EQ(plain.display_ref(), 0);

    MemOut out;
    // Success with no bytes written: a class without a fast path of its own adds nothing to the
    // record and raises no error.
    EXPECT_EQ(plain.routeFastPath(out.s), 1);
    EXPECT_TRUE(out.body().empty());
    // The item never had a reference, so it is deleted directly; rel_ref on a count of 0 aborts.
    delete c;
}

// The type ids appear in the encoded records, so the numbers are pinned here along with the names.
// Lookups that miss give "Unknown" for a type and -1 for a specification.
TEST_F(DataObjects, TypeAndSpecificationNames) {
    EXPECT_STREQ(type_to_string(QV_StringType), "String");
    EXPECT_STREQ(type_to_string(QV_SchedulerRegistrationType), "SchedulerRegistration");
    EXPECT_STREQ(type_to_string(4242), "Unknown");
    EXPECT_EQ((int)QV_JobKeySetType, 205);
    EXPECT_EQ((int)QV_MaxType, 221);
    EXPECT_STREQ(specification_name(QV_VarContextListOwner), "QV_VarContextListOwner");
    EXPECT_STREQ(specification_name(25195), "QV_QvMachineMAX");
    EXPECT_EQ(specification_id("QV_VarRegionActiveRegionMgr"), 140002);
    EXPECT_EQ(specification_id("nothing"), -1);
    IntegerElement i(3);
    EXPECT_STREQ(i.type_name(), "Integer");
}

TEST(StringClass, InlineBufferHoldsUpTo23Characters) {
    string a(std::string(23, 'x').c_str());
    string b(std::string(24, 'x').c_str());
    EXPECT_FALSE(a.onHeap());
    EXPECT_TRUE(b.onHeap());
}

// ---------------------------------------------------------------- references

TEST_F(DataObjects, ReferenceCountLifecycle) {
    TestItem* c = new TestItem;
    EXPECT_EQ(c->display_ref(), 0);
    EXPECT_EQ(c->get_ref("test"), 1);
    EXPECT_EQ(c->get_ref("test"), 2);
    EXPECT_EQ(c->rel_ref("test"), 1);
    EXPECT_EQ(TestItem::live, 1);
    EXPECT_EQ(c->rel_ref("test"), 0);  // deleted
    // The pointer is dead after the last rel_ref, so the check goes through the static count.
    EXPECT_EQ(TestItem::live, 0);
}

// A fresh object has a count of 0, so a single release is already one too many. CpuUsage is tried
// apart from Context.
TEST(DataObjectsDeathTest, RelRefBelowZeroAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Context* c = new Context;
            c->rel_ref("test");
        },
        "");
    EXPECT_DEATH(
        {
            CpuUsage* u = new CpuUsage;
            u->rel_ref("test");
        },
        "");
}

// Counts instances, so that a deletion done inside rel_ref can be seen from outside.
class CountedUsage : public CpuUsage {
public:
    static inline int live = 0;
    CountedUsage() { ++live; }
    ~CountedUsage() override { --live; }
};

TEST(CpuUsageRecord, ReferenceCountAndRoute) {
    CountedUsage* u = new CountedUsage;
    EXPECT_EQ(u->get_ref("a"), 1);
    u->_cpus.set(3);
    u->_cpus.set(40);
    u->_cpu_cnt = 2;
    u->_mcm_ids.insert(7);
    MemOut out;
    ASSERT_TRUE(u->route(out.s));
    MemIn in(out.body());
    CountedUsage* v = new CountedUsage;
    // Taken before decoding so that the release at the end brings the count from 1 to 0 and
    // deletes the record.
    v->get_ref("b");
    ASSERT_TRUE(v->route(in.s));
    EXPECT_TRUE(v->_cpus == u->_cpus);
    EXPECT_EQ(v->_cpus.count(), 2);
    EXPECT_EQ(v->_cpu_cnt, 2);
    ASSERT_EQ(v->_mcm_ids.size(), 1);
    EXPECT_EQ(v->_mcm_ids[0], 7);
    EXPECT_EQ(u->rel_ref("a"), 0);
    EXPECT_EQ(v->rel_ref("b"), 0);
    EXPECT_EQ(CountedUsage::live, 0);
}

TEST(BitArrayBits, BitsAndBounds) {
    BitArray b;
    // A bit beyond the end reads as 0 and does not grow the array.
    EXPECT_EQ(b.test(5), 0);
    b.set(33);
    // Setting bit 33 grows the array to 34, the highest index plus one. Resetting it later clears
    // the bit but keeps the size.
    EXPECT_EQ(b.size(), 34);
    EXPECT_EQ(b.test(33), 1);
    b.reset(33);
    EXPECT_EQ(b.count(), 0);
    EXPECT_EQ(b.resize(-1), -1);
    LogCapture log;
    MemIn in(words({(uint32_t)(BitArray::MAX_BITS + 1)}));
    // One bit above the maximum is refused, and the array keeps its 34 bits rather than ending up
    // half changed.
    EXPECT_EQ(b.route(in.s), 0);
    EXPECT_EQ(b.size(), 34);
}

// ---------------------------------------------------------------- object form

TEST_F(DataObjects, WireLayoutOfTheValueKinds) {
    IntegerElement i(7);
    StringElement s("ab");
    Int64Element l(0x100000002LL);
    EXPECT_EQ(encodeObject(&i), words({QV_IntegerType, 7}));
    EXPECT_EQ(encodeObject(&s), words({QV_StringType, 2, 0x61620000}));
    // The high half goes first: 0x100000002 is sent as 1 and then 2.
    EXPECT_EQ(encodeObject(&l), words({QV_Int64Type, 1, 2}));
    EXPECT_EQ(encodeObject(nullptr), words({QV_NullType}));

    Vector<string> v;
    v.insert(string("a"));
    ArrayElement a(v);
    // The element kind comes first and the count 1 next. The string itself then carries only its
    // length and padded bytes, with no type id of its own.
    EXPECT_EQ(encodeObject(&a), words({QV_ArrayType, QV_StringType, 1, 5, 1, 0x61000000}));

    // A context: its type id, (id, object) pairs, the end id.
    Context c;
    c.insert(sdotest::ITEM_VALUE, Element::allocate_int(3));
    EXPECT_EQ(encodeObject(&c), words({QV_ContextType, 9102, QV_IntegerType, 3, QV_EndOfContext}));
}

// Covers each value kind with awkward sizes: negative numbers, an empty string, one that just fits
// the inline buffer, and a text and an int array of thousands of bytes. The caller owns the
// objects and must pass them to releaseAll.
std::vector<Element*> sampleObjects() {
    std::vector<Element*> v;
    v.push_back(new IntegerElement(-5));
    v.push_back(new Int64Element(-(1LL << 40)));
    v.push_back(new FloatElement(2.5));
    v.push_back(new StringElement(""));
    v.push_back(new StringElement(std::string(23, 'q').c_str()));
    v.push_back(new StringElement(std::string(5000, 'z').c_str()));
    Vector<string> names;
    names.insert(string("node01"));
    names.insert(string("node02.site.org"));
    v.push_back(new ArrayElement(names));
    Vector<int> nums;
    // Runs from -100 up to 20893, so both signs occur.
    for (int i = 0; i < 3000; ++i) nums.insert(i * 7 - 100);
    v.push_back(new ArrayElement(nums));
    ArrayElement* floats = new ArrayElement(QV_FloatType);
    floats->floats()->insert(0.25);
    v.push_back(floats);
    ArrayElement* objs = new ArrayElement(QV_ElementType);
    objs->add(new IntegerElement(1));
    objs->add(new StringElement("two"));
    // A context among plain values, so the array has to release both kinds when it goes.
    objs->add(new TestItem("three", 3));
    v.push_back(objs);
    v.push_back(new TestItem("item", 99));
    Context* c = new Context;
    c->insert(QV_VarOpSys, Element::allocate_string("Linux"));
    c->insert(QV_VarDisk, Element::allocate_int64(123456789012LL));
    Context* inner = new TestItem("inner", 1);
    c->insert(QV_VarAdapterList, inner);  // kept by reference
    v.push_back(c);
    return v;
}

// Uses release_decoded because the list mixes values and contexts, and deallocate does not free a
// context.
void releaseAll(std::vector<Element*>& v) {
    for (Element* e : v) Element::release_decoded(e);
    v.clear();
}

TEST_F(DataObjects, RoundTripOverMemory) {
    std::vector<Element*> objs = sampleObjects();
    for (Element* e : objs) {
        MemOut out;
        ASSERT_TRUE(out.s.route(e));
        MemIn in(out.body());
        // Null asks route to create the object from the type id it reads.
        Element* back = nullptr;
        ASSERT_TRUE(in.s.route(back)) << e->type_name();
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->sub_type(), e->sub_type());
        // Compares the encoded bytes of both objects, which covers nested values without a
        // comparison for each class.
        EXPECT_EQ(encodeObject(back), encodeObject(e)) << e->type_name();
        Element::release_decoded(back);
    }
    releaseAll(objs);
}

TEST_F(DataObjects, RoundTripOverASocketPair) {
    std::vector<Element*> objs = sampleObjects();
    sdotest::SocketPair p;
    for (Element* e : objs) ASSERT_TRUE(p.out->route(e)) << e->type_name();
    ASSERT_TRUE(p.out->endofrecord(TRUE));
    // Reads in the order of writing: the objects share one record, and one that took too few or
    // too many bytes would upset all that follow.
    for (Element* e : objs) {
        Element* back = nullptr;
        ASSERT_TRUE(p.in->route(back)) << e->type_name();
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(encodeObject(back), encodeObject(e)) << e->type_name();
        Element::release_decoded(back);
    }
    releaseAll(objs);
}

TEST_F(DataObjects, ValuesSurviveTheRoundTrip) {
    TestItem t("node07", 12);
    MemOut out;
    ASSERT_TRUE(out.s.route(static_cast<Element&>(t)));
    MemIn in(out.body());
    TestItem into;
    // The reference form fills the given object, here one on the stack, and creates nothing.
    ASSERT_TRUE(in.s.route(static_cast<Element&>(into)));  // in place
    EXPECT_STREQ(into.name.c_str(), "node07");
    EXPECT_EQ(into.value, 12);

    int64_t l = 0;
    Element* e = Element::allocate_int(-3);
    // A 32-bit integer also answers the 64-bit conversion, and the sign is kept.
    EXPECT_EQ(e->to_int64(l), 1);
    EXPECT_EQ(l, -3);
    e->deallocate();
}

TEST_F(DataObjects, KeptAttributesArePassedOn) {
    // A class that does not know an attribute keeps it and routes it on.
    MemIn in(words({sdotest::ITEM_TYPE, 9101, QV_StringType, 1, 0x61000000, 25031, QV_FloatType, 0x3ff00000, 0,
                    QV_EndOfContext}));
    Element* e = nullptr;
    ASSERT_TRUE(in.s.route(e));
    TestItem* t = dynamic_cast<TestItem*>(e);
    ASSERT_NE(t, nullptr);
    Element* load = t->fetch(QV_VarLoadAverage);
    ASSERT_NE(load, nullptr);
    double d = 0;
    EXPECT_EQ(load->to_float(d), 1);
    EXPECT_EQ(d, 1.0);
    load->deallocate();
    // Lookup by name finds the same attribute. Each fetch returns an element that the caller must
    // deallocate.
    Element* byName = t->fetch("QV_VarLoadAverage");
    ASSERT_NE(byName, nullptr);
    byName->deallocate();
    Element::release_decoded(e);
}

TEST_F(DataObjects, AContextValueThatIsNotKeptIsFreed) {
    // The name attribute carries a whole object: the item takes its text (empty)
    // and does not keep it, so decoding frees it.
    MemIn in(words({sdotest::ITEM_TYPE, 9101, sdotest::ITEM_TYPE, QV_EndOfContext, QV_EndOfContext}));
    Element* e = nullptr;
    ASSERT_TRUE(in.s.route(e));
    // Only the outer item is left. A count of 2 would mean that the inner one had leaked.
    EXPECT_EQ(TestItem::live, 1);
    Element::release_decoded(e);
}

TEST_F(DataObjects, FreeDirectionReleasesADecodedObject) {
    MemOut out;
    Element* src = Element::allocate_string("x");
    ASSERT_TRUE(out.s.route(src));
    src->deallocate();
    MemIn in(out.body());
    Element* e = nullptr;
    ASSERT_TRUE(in.s.route(e));
    // The same route call now releases the object instead of reading one, and sets the pointer to
    // null so that it cannot be released twice.
    in.s.setOp(XDR_FREE);
    EXPECT_TRUE(in.s.route(e));
    EXPECT_EQ(e, nullptr);
}

// ---------------------------------------------------------------- bad records

struct BadRecord {
    const char* what;
    Bytes body;
    const char* log;  // part of the log line, or null
};

TEST_F(DataObjects, BadRecordsFailCleanly) {
    const uint32_t T = sdotest::ITEM_TYPE;
    // The two oversized array counts differ: 0x7fffffff is above the fixed limit, while 1000000
    // passes it and fails because the data runs out. In the last case the first slot is already
    // decoded when the second fails, so that item must be freed.
    std::vector<BadRecord> cases = {
        {"empty record", Bytes(), nullptr},
        {"unknown type id", words({4242, 1, 2}), "unknown type 4242"},
        {"negative type id", words({0xffffffffu}), "unknown type -1"},
        {"string cut short", words({QV_StringType, 10, 0x61626364}), nullptr},
        {"string length above the record", words({QV_StringType, 0x7fffffff}), "bytes"},
        {"context without its end", words({T, 9101, QV_StringType, 1, 0x61000000}), nullptr},
        {"attribute of unknown type", words({T, 9102, 4243, 0}), "unknown type 4243"},
        {"array of an unknown kind", words({QV_ArrayType, 99, 0, 0}), "unknown element type 99"},
        {"array count above the limit", words({QV_ArrayType, QV_IntegerType, 0x7fffffff, 5, 1, 2}), "above the limit"},
        {"array count above the record", words({QV_ArrayType, QV_IntegerType, 1000000, 5, 1, 2}), nullptr},
        {"negative array count", words({QV_ArrayType, QV_StringType, 0xfffffffeu, 5}), "negative element count"},
        {"object array with a bad slot", words({QV_ArrayType, QV_ElementType, 2, 5, T, QV_EndOfContext, 4244}),
         "unknown type 4244"},
    };
    for (const BadRecord& c : cases) {
        LogCapture log;
        MemIn in(c.body);
        Element* e = nullptr;
        EXPECT_EQ(in.s.route(e), 0) << c.what;
        // After a failure the pointer stays null, so the caller has nothing to release and cannot
        // reach a partly built object.
        EXPECT_EQ(e, nullptr) << c.what;
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << c.what << ": " << log.text();
        }
        EXPECT_EQ(TestItem::live, 0) << c.what;
    }
}

TEST_F(DataObjects, DecodingInPlaceChecksTheType) {
    LogCapture log;
    MemIn in(words({QV_StringType, 1, 0x61000000}));
    IntegerElement i(5);
    // The type is compared before any value is read, so the integer keeps its 5. Type 55 in the
    // log is the string type received.
    EXPECT_EQ(in.s.route(static_cast<Element&>(i)), 0);
    EXPECT_EQ(i.value, 5);
    EXPECT_TRUE(log.has("received an object of type 55"));

    MemIn nul(words({QV_NullType}));
    // A null object cannot be put into an existing one, so the reference form fails. The pointer
    // form below accepts it and gives null.
    EXPECT_EQ(nul.s.route(static_cast<Element&>(i)), 0);
    MemIn nul2(words({QV_NullType}));
    Element* e = nullptr;
    EXPECT_EQ(nul2.s.route(e), 1);
    EXPECT_EQ(e, nullptr);
}

TEST_F(DataObjects, DeepNestingIsRefused) {
    // Contexts each holding the next as an attribute, deeper than allowed.
    Bytes b;
    // The bound is inclusive, so MAX_NESTING + 2 contexts are written, each opening attribute 9200
    // with the next one as its value. No end ids follow, as decoding has to stop before it would
    // need them.
    for (int i = 0; i <= Element::MAX_NESTING + 1; ++i) b = b + words({QV_ContextType, 9200});
    b = b + words({QV_NullType});
    LogCapture log;
    MemIn in(b);
    Element* e = nullptr;
    EXPECT_EQ(in.s.route(e), 0);
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(log.has("nested more than"));
}

TEST_F(DataObjects, GarbledRecordsNeverCrash) {
    std::vector<Element*> objs = sampleObjects();
    // A fixed seed damages the records in the same way on each run, so a failure can be repeated.
    unsigned seed = 12345;
    for (Element* e : objs) {
        Bytes good = encodeObject(e);
        for (int round = 0; round < 200; ++round) {
            Bytes b = good;
            seed = seed * 1103515245u + 12345u;
            // Shifts out the low bits, which repeat in short cycles in a generator of this kind.
            size_t at = b.empty() ? 0 : (seed >> 8) % b.size();
            // Every third round cuts the record to a length below its full size; the others flip
            // one of the eight bits of a single byte.
            if (round % 3 == 0 && !b.empty()) b.resize(at);  // truncated
            else if (!b.empty()) b[at] ^= (uint8_t)(1u << (seed % 8));  // one bit flipped
            LogCapture log;
            MemIn in(b);
            Element* back = nullptr;
            // A damaged record may still decode, for instance when the flipped bit lies inside a
            // number, so neither result is an error. TearDown then shows that failed rounds left
            // no item behind.
            if (in.s.route(back)) Element::release_decoded(back);
        }
    }
    releaseAll(objs);
}

// ---------------------------------------------------------------- factory

TEST_F(DataObjects, FactoryMakesRegisteredTypes) {
    Context* c = Context::allocate_context(sdotest::ITEM_TYPE);
    ASSERT_NE(dynamic_cast<TestItem*>(c), nullptr);
    // The factory hands the object over without a reference, so the caller deletes it.
    delete c;
    Context* plain = Context::allocate_context(QV_ContextType);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->sub_type(), QV_ContextType);
    delete plain;
    LogCapture log;
    // An unregistered type gives null and a log entry, which a caller must check before use.
    EXPECT_EQ(Context::allocate_context((QV_Type)4245), nullptr);
    EXPECT_TRUE(log.has("type 4245"));
}

// ---------------------------------------------------------------- other bases

class RowClass : public DBObj {
public:
    int bind_col(SQLHANDLE, SQLHANDLE) override { return 0; }
    int bind_param(SQLHANDLE, SQLHANDLE) override { return 0; }
    int fetch_col(SQLHANDLE, SQLHANDLE) override { return 0; }
    std::ostream& dump(std::ostream& o) override { return o; }
};

TEST(DBObjDefaults, Defaults) {
    RowClass r;
    EXPECT_TRUE(r.getSelectStatement(true).empty());
    EXPECT_TRUE(r.getDeleteStatement(false).empty());
    EXPECT_TRUE(r.getInsertStatement().empty());
    EXPECT_TRUE(r.getUpdateStatement(true).empty());
    // The base reports its own type, not that of the derived object, unless a class overrides
    // typeinfo.
    EXPECT_TRUE(r.typeinfo() == typeid(DBObj));
    EXPECT_EQ(r._columns, 0u);
    EXPECT_EQ(r._ind[63], 0);
    EXPECT_EQ(r._copyCount, 0u);
}

TEST(RoutableContainers, RoundTripAndBase) {
    RoutableContainer<std::vector<string>, string> names;
    names.push_back(string("a"));
    names.push_back(string("bb"));
    RoutableContainer<std::list<int>, int> nums;
    nums.push_back(3);
    MemOut out;
    ASSERT_TRUE(names.route(out.s));
    ASSERT_TRUE(nums.route(out.s));
    Bytes body = out.body();
    // Each container is its count followed by bare elements: 2, then "a" and "bb" with lengths and
    // padding, then 1 and the number 3. No type ids are sent, so the reader must use the same
    // element types in the same order.
    EXPECT_EQ(body, words({2, 1, 0x61000000, 2, 0x62620000, 1, 3}));
    MemIn in(body);
    RoutableContainer<std::vector<string>, string> n2;
    // Put there to show that decoding replaces the old content: the size afterwards is 2, not 3.
    n2.push_back(string("old"));
    RoutableContainer<std::list<int>, int> i2;
    ASSERT_TRUE(n2.route(in.s));
    ASSERT_TRUE(i2.route(in.s));
    ASSERT_EQ(n2.size(), 2u);
    EXPECT_STREQ(n2[1].c_str(), "bb");
    EXPECT_EQ(i2.front(), 3);

    RoutableContainerBase<std::vector<int>, int> base;
    MemOut o2;
    // The base alone cannot route and says so with 0; the derived template does the work.
    EXPECT_EQ(base.route(o2.s), 0);
}

}  // namespace

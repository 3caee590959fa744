// Attributed sets: insertion by name, both wire forms, merging by refresh
// route, locate and allocate of received objects, and bad records.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "AttributedSetX.h"
#include "SdoTestSupport.h"

using sdotest::Bytes;
using sdotest::LogCapture;
using sdotest::MemIn;
using sdotest::MemOut;
using sdotest::words;
using sdotest::operator+;

namespace {

// The ids are local to these tests. WireForms spells 9111, 9112 and 9121 out as plain numbers, so
// a change here must be made in its expected bytes as well.
const QV_Type HOST_TYPE = (QV_Type)9011;
const QV_Type STATE_TYPE = (QV_Type)9012;
const QV_Specification HOST_NAME = (QV_Specification)9111;
const QV_Specification HOST_LOAD = (QV_Specification)9112;
const QV_Specification STATE_VALUE = (QV_Specification)9121;

// A host with a registry of its own: locate finds a registered host (with a
// reference for the caller), allocate finds or registers one.
class Host : public Context {
public:
    static inline int live = 0;
    // Static because locate and allocate are static and have no other way to reach the fixture.
    // Both follow it without a null check, so SetUp must have run before a set is decoded.
    static inline std::map<std::string, Host*>* registry = nullptr;

    Host() { ++live; }
    explicit Host(const char* n) : name(n) { ++live; }
    ~Host() override { --live; }

    QV_Type sub_type() override { return HOST_TYPE; }
    Element* key() { return Element::allocate_string(name); }
    // Identity is the name, not the address: two hosts called n1 are the same member to a set. A
    // null key matches nothing.
    int matches(Element* k) {
        string t;
        return k && k->to_string(t) == name;
    }
    int enableRoute() { return 1; }
    // The && stops at the first attribute that fails. Name before load is the order WireForms
    // expects.
    int encode(QvStream& s) override {
        return route_variable(s, HOST_NAME, __PRETTY_FUNCTION__) && route_variable(s, HOST_LOAD, __PRETTY_FUNCTION__);
    }
    using Context::fetch;
    // Returns a new element on each call and null for an id the class does not know. The using
    // line above keeps the base overloads visible, which this override would otherwise hide.
    Element* fetch(QV_Specification id) override {
        if (id == HOST_NAME) return Element::allocate_string(name);
        if (id == HOST_LOAD) return Element::allocate_int(load);
        return nullptr;
    }
    // Unknown ids are ignored but still answered with 1, so the caller sees no failure.
    int do_insert(QV_Specification id, Element* v) override {
        if (id == HOST_NAME) v->to_string(name);
        if (id == HOST_LOAD) v->to_int(load);
        return 1;
    }
    // One statement serves both directions, since the stream decides whether route writes or
    // reads. The fields carry no type ids, so their order is the format.
    int routeFastPath(QvStream& s) override { return s.route(name) && s.route(load); }

    static int nameCompare(const string& a, const string& b) { return a.compare(b); }
    // Null for an unknown name is what makes decoding fail with the "Unable to locate" message.
    static Host* locate(Element& key) {
        string n;
        key.to_string(n);
        auto it = registry->find(n.c_str());
        if (it == registry->end()) return nullptr;
        it->second->get_ref("locate");
        return it->second;
    }
    // Unlike locate, this adds no reference for the caller: a new host comes back with a count of
    // 1, the registry's, and the set then adds its own.
    static Host* allocate(Element& key) {
        string n;
        key.to_string(n);
        auto it = registry->find(n.c_str());
        if (it != registry->end()) return it->second;
        Host* h = new Host(n.c_str());
        // TearDown gives back one reference for each map entry, so the entry made below must have
        // one to give.
        h->get_ref("registry");
        (*registry)[n.c_str()] = h;
        return h;
    }

    string name;
    int load = 0;
};

// The attribute that a set keeps beside each host. It has no key and is reached through its host.
class State : public Context {
public:
    static inline int live = 0;
    State() { ++live; }
    ~State() override { --live; }
    QV_Type sub_type() override { return STATE_TYPE; }
    int encode(QvStream& s) override { return route_variable(s, STATE_VALUE, __PRETTY_FUNCTION__); }
    using Context::fetch;
    Element* fetch(QV_Specification id) override {
        return id == STATE_VALUE ? Element::allocate_int(value) : nullptr;
    }
    int do_insert(QV_Specification id, Element* v) override {
        if (id == STATE_VALUE) v->to_int(value);
        return 1;
    }
    int routeFastPath(QvStream& s) override { return s.route(value); }
    int value = 0;
};

// Hosts are shared and held by reference, while the set makes the State itself and disposes of it.
typedef AttributedSetX<Host, State> HostSet;

// The text is 24 bytes, six full words, so no padding follows it.
const Bytes END_MARKER = words({QV_StringType, 24, 0x2e656e64, 0x206f6620, 0x61747472, 0x69627574, 0x6564206c,
                                0x6973742e});

class AttributedSets : public ::testing::Test {
protected:
    void SetUp() override {
        Host::registry = &hosts;
        Host::live = State::live = 0;
    }
    // Sets must be gone or cleared by now, as their references would keep hosts and states alive
    // past the two checks.
    void TearDown() override {
        for (auto& h : hosts) h.second->rel_ref("registry");
        // The pointers may dangle after the releases above. Emptying the map also lets this method
        // run twice, as the merging test needs.
        hosts.clear();
        EXPECT_EQ(Host::live, 0);
        EXPECT_EQ(State::live, 0);
    }
    // Use a name once per SetUp: a second call would overwrite the map entry and lose the first
    // host with its reference unreturned.
    Host* host(const char* n, int load) {
        Host* h = new Host(n);
        h->load = load;
        h->get_ref("registry");
        hosts[n] = h;
        return h;
    }
    // The State exists only after the insertion, so the order is fixed. ASSERT_TRUE returns from
    // this helper alone, not from the test that calls it.
    static void add(HostSet& set, Host* h, int state) {
        HostSet::cursor_t cur = nullptr;
        ASSERT_TRUE(set.insert_last(*h, cur));
        set.attribute(*h)->value = state;
    }
    // Writes name:load/state in set order, so host n1 with load 10 and state 1 gives "n1:10/1".
    static std::string contents(HostSet& set) {
        std::string s;
        HostSet::cursor_t cur = nullptr;
        for (Host* h = set.first(cur); h; h = set.next(cur)) {
            if (!s.empty()) s += " ";
            s += std::string(h->name.c_str()) + ":" + std::to_string(h->load) + "/" +
                 std::to_string(set.attribute(*h)->value);
        }
        return s;
    }

    std::map<std::string, Host*> hosts;
};

enum Form { FAST, ATTRIBUTES };

// With locate 2 the set's own flag is sent, which is 1 by default; other values override it. A
// failed encoding is reported here but the bytes are still returned.
Bytes encodeSet(HostSet& set, Form form, int refresh = CLEAR_LIST, int locate = 2) {
    MemOut out;
    out.s.setRefreshRoute(refresh);
    out.s.setRouteListLocate(locate);
    EXPECT_EQ(form == FAST ? set.routeFastPath(out.s) : set.route(out.s), 1);
    return out.body();
}

int decodeSet(HostSet& set, Form form, const Bytes& b) {
    MemIn in(b);
    if (form == FAST) return set.routeFastPath(in.s);
    // A pointer that already holds the set makes route_decode fill that set in place.
    Element* e = &set;
    return Element::route_decode(in.s, e);
}

TEST_F(AttributedSets, InsertByName) {
    HostSet set;
    Host* a = host("n1", 1);
    // Made by hand, because host() would replace the registry entry of the first n1.
    Host* twin = new Host("n1");
    twin->get_ref("test");
    HostSet::cursor_t cur = nullptr;
    EXPECT_TRUE(set.insert_last(*a, cur));
    UiLink<Host>* first = cur;
    EXPECT_EQ(a->display_ref(), 2);
    // The refused insertion leaves the cursor on the link already there, takes no reference on the
    // twin and creates no second State.
    EXPECT_FALSE(set.insert_last(*twin, cur));
    EXPECT_EQ(cur, first);
    EXPECT_EQ(twin->display_ref(), 1);
    EXPECT_EQ(set.size(), 1);
    EXPECT_EQ(State::live, 1);
    // The registry does not know the twin, so its last reference has to be given back here.
    twin->rel_ref("test");
}

TEST_F(AttributedSets, WireForms) {
    HostSet empty;
    EXPECT_EQ(encodeSet(empty, FAST), words({1, 0}) + END_MARKER);
    // The fast form folds the locate setting 5 to 1, while the attribute form below sends 5 as it
    // is.
    EXPECT_EQ(encodeSet(empty, FAST, CLEAR_LIST, 5), words({1, 0}) + END_MARKER);
    EXPECT_EQ(encodeSet(empty, ATTRIBUTES, CLEAR_LIST, 5),
              words({QV_ContextType, 2003, QV_IntegerType, 5, 2002, QV_IntegerType, 0, 2001}) + END_MARKER +
                  words({QV_EndOfContext}));

    HostSet set;
    add(set, host("n1", 3), 7);
    // In order: locate 0, refresh route 2, the key as a typed string padded to four bytes, the
    // host's type id, then bare name, load 3 and state 7. The state has no type id here.
    EXPECT_EQ(encodeSet(set, FAST, UPDATE_ONLY, 0),
              words({0, 2, QV_StringType, 2, 0x6e310000, HOST_TYPE, 2, 0x6e310000, 3, 7}) + END_MARKER);
    // Here host and state are complete contexts, each with its type id, its attributes and an end
    // id. The last end id closes the set itself.
    EXPECT_EQ(encodeSet(set, ATTRIBUTES),
              words({QV_ContextType, 2003, QV_IntegerType, 1, 2002, QV_IntegerType, 0, 2001, QV_StringType, 2,
                     0x6e310000, HOST_TYPE, 9111, QV_StringType, 2, 0x6e310000, 9112, QV_IntegerType, 3,
                     QV_EndOfContext, STATE_TYPE, 9121, QV_IntegerType, 7, QV_EndOfContext}) +
                  END_MARKER + words({QV_EndOfContext}));
}

TEST_F(AttributedSets, MergingByRefreshRoute) {
    struct Mode {
        int mode;
        const char* result;
    };
    // The receiver starts with n1 and n2 and is sent n1 and n3. Clearing drops n2, updating alone
    // leaves n3 out, and n1 takes the new load and state in all three modes.
    std::vector<Mode> modes = {
        {CLEAR_LIST, "n1:10/1 n3:30/3"},
        {UPDATE_OR_APPEND, "n1:10/1 n2:2/9 n3:30/3"},
        {UPDATE_ONLY, "n1:10/1 n2:2/9"},
    };
    for (Form form : {FAST, ATTRIBUTES}) {
        for (const Mode& m : modes) {
            // The sender's view: hosts n1 and n3 with new loads and states.
            Bytes wire;
            {
                HostSet sender;
                // The sender's hosts stay out of the registry; otherwise the receiver would find
                // and update the sender's own objects. They go when the sender's set does.
                Host* s1 = new Host("n1");
                s1->load = 10;
                Host* s3 = new Host("n3");
                s3->load = 30;
                add(sender, s1, 1);
                add(sender, s3, 3);
                wire = encodeSet(sender, form, m.mode);
            }
            host("n3", 0);  // known to the receiver's registry, not in its set
            HostSet r;
            add(r, host("n1", 1), 8);
            add(r, host("n2", 2), 9);
            EXPECT_EQ(decodeSet(r, form, wire), 1);
            EXPECT_EQ(contents(r), m.result) << form << " mode " << m.mode;
            // The set is still in scope, so it must let go of its hosts and states before the
            // counts are checked.
            r.clearList();
            // Run by hand to give each round an empty registry and zero counts. The framework's
            // own call at the end then meets an empty map.
            TearDown();
            SetUp();
        }
    }
}

TEST_F(AttributedSets, AbsentObjectsAreLocatedOrAllocated) {
    HostSet sender;
    Host* s = new Host("fresh");
    s->load = 4;
    add(sender, s, 2);
    Bytes wire = encodeSet(sender, FAST, CLEAR_LIST, 1);  // locate set on the wire
    {
        LogCapture log;
        HostSet r;
        EXPECT_EQ(decodeSet(r, FAST, wire), 0);  // nothing to locate
        EXPECT_TRUE(log.has("Unable to locate object with key fresh"));
    }
    Bytes alloc = encodeSet(sender, FAST, CLEAR_LIST, 0);  // allocate instead
    HostSet r;
    EXPECT_EQ(decodeSet(r, FAST, alloc), 1);
    EXPECT_EQ(contents(r), "fresh:4/2");
    // An ASSERT, because hosts["fresh"] on a missing name would add a null pointer that TearDown
    // then follows.
    ASSERT_EQ(hosts.count("fresh"), 1u);
    EXPECT_EQ(hosts["fresh"]->display_ref(), 2);  // the registry's and the set's
}

TEST_F(AttributedSets, AFailedObjectIsTakenOutAgain) {
    HostSet sender;
    add(sender, host("n1", 5), 6);
    for (Form form : {FAST, ATTRIBUTES}) {
        Bytes good = encodeSet(sender, form, CLEAR_LIST, 0);
        // Each shorter prefix must fail, even one that lacks just the last bytes of the end
        // marker. Those late cuts are where a whole entry may already be in the set.
        for (size_t cut = 0; cut < good.size(); ++cut) {
            LogCapture log;
            HostSet r;
            EXPECT_EQ(decodeSet(r, form, Bytes(good.begin(), good.begin() + (long)cut)), 0);
            // Either the whole entry or none.
            if (r.size()) {
                EXPECT_EQ(contents(r), "n1:5/6") << cut;
            }
        }
    }
}

TEST_F(AttributedSets, Attributes) {
    HostSet set;
    Element* e = set.fetch(QV_VarAttributedListLocate);
    ASSERT_NE(e, nullptr);
    int v = 0;
    EXPECT_EQ(e->to_int(v), 1);
    EXPECT_EQ(v, 1);
    // The caller owns what fetch returns.
    e->deallocate();
    EXPECT_EQ(set.insert(QV_VarAttributedListLocate, Element::allocate_int(0)), 1);
    EXPECT_EQ(set.locate, 0);
    LogCapture log;
    // The items cannot be read as an attribute: the answer is null and a log message.
    EXPECT_EQ(set.fetch(QV_VarAttributedListItems), nullptr);
    EXPECT_TRUE(log.has("2539-568"));
    EXPECT_TRUE(log.has("does not recognize specification"));
}

}  // namespace

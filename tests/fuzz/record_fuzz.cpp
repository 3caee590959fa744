// Fuzz entry: decodes arbitrary bytes as one record holding a context list
// and a context, the way a daemon reads a spool file or a transaction body.
// The first byte picks the peer version (233, 150 or 99), the list's form
// (fast path or attribute form), the receiver's ownership policy and whether
// the receiver already holds elements; the rest is the record's body.
//
// Built by a fuzzing compiler as a stand-alone target, or included by the
// unit-test driver, which feeds it deterministic inputs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "Context.h"
#include "ContextFactory.h"
#include "ContextList.h"
#include "QvStream.h"
#include "ValueElement.h"

#ifndef QV_FUZZ_ENTRY
#define QV_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

namespace recordfuzz {

const QV_Type ITEM_TYPE = (QV_Type)9501;
const QV_Type OTHER_TYPE = (QV_Type)9502;
const QV_Specification ITEM_NAME = (QV_Specification)9601;
const QV_Specification ITEM_LOAD = (QV_Specification)9602;
const QV_Specification ITEM_HOSTS = (QV_Specification)9603;

// A list element with a name, a number and an array attribute.
class Item : public Context {
public:
    static inline int live = 0;
    Item() { ++live; }
    ~Item() override { --live; }
    QV_Type sub_type() override { return ITEM_TYPE; }
    virtual Element* key() { return Element::allocate_string(name); }
    virtual int matches(Element* k) {
        string t;
        return k && k->to_string(t) == name;
    }
    virtual int enableRoute() { return 1; }
    int encode(QvStream& s) override {
        return route_variable(s, ITEM_NAME) && route_variable(s, ITEM_LOAD) && route_variable(s, ITEM_HOSTS);
    }
    using Context::fetch;
    Element* fetch(QV_Specification id) override {
        if (id == ITEM_NAME) return Element::allocate_string(name);
        if (id == ITEM_LOAD) return Element::allocate_int(load);
        if (id == ITEM_HOSTS) return new ArrayElement(hosts);
        return Context::fetch(id);
    }
    int do_insert(QV_Specification id, Element* v) override {
        switch ((int)id) {
        case ITEM_NAME: v->to_string(name); return 1;
        case ITEM_LOAD: v->to_int(load); return 1;
        case ITEM_HOSTS: v->to_vector(hosts); return 1;
        default: return Context::do_insert(id, v);
        }
    }
    int routeFastPath(QvStream& s) override { return s.route(name) && s.route(load) && hosts.route(s); }
    static Context* createNew() { return new Item; }

    string name;
    int load = 0;
    Vector<string> hosts;
};

class Other : public Context {
public:
    QV_Type sub_type() override { return OTHER_TYPE; }
    int routeFastPath(QvStream& s) override { return s.route(value); }
    static Context* createNew() { return new Other; }
    int value = 0;
};

inline void registerTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        ContextFactory::add_context_allocator(ITEM_TYPE, Item::createNew);
        ContextFactory::add_context_allocator(OTHER_TYPE, Other::createNew);
    });
}

const size_t MAX_FUZZ_INPUT = 1 << 20;

// What the last input gave: the list's and the context's decoding results.
inline int last_list_ok = 0;
inline int last_context_ok = 0;

}  // namespace recordfuzz

extern "C" int QV_FUZZ_ENTRY(const uint8_t* data, size_t size) {
    using namespace recordfuzz;
    last_list_ok = last_context_ok = 0;
    if (size < 1 || size > MAX_FUZZ_INPUT) return 0;
    registerTypes();
    const uint8_t mode = data[0];
    static const int versions[3] = {233, 150, 99};
    const int version = versions[(mode & 3) % 3];
    const bool fast = (mode & 4) != 0;
    const bool owning = (mode & 8) != 0;
    const bool prefilled = (mode & 16) != 0;

    // The body as one record of a memory stream.
    size_t n = size - 1;
    datum rec;
    rec.dsize = (int)n + 4;
    rec.dptr = (char*)std::malloc((size_t)rec.dsize);
    if (!rec.dptr) return 0;
    uint32_t h = 0x80000000u | (uint32_t)n;
    rec.dptr[0] = (char)(h >> 24);
    rec.dptr[1] = (char)(h >> 16);
    rec.dptr[2] = (char)(h >> 8);
    rec.dptr[3] = (char)h;
    if (n) std::memcpy(rec.dptr + 4, data + 1, n);
    {
        QvStream s(&rec, XDR_DECODE);
        s.setPeerVersion(version);
        s.setRefreshRoute((mode >> 5) % 3);
        ContextList<Item> list;
        if (!owning) list.notOwner();  // then it holds references and gives them back
        if (prefilled) {
            Item* a = new Item;
            a->name = "a";
            list.insert_last(a);
            Item* b = new Item;
            b->name = "node01";
            list.insert_last(b);
        }
        int ok;  // a failure is an answer too: only crashes and leaks are faults
        if (fast) {
            ok = list.routeFastPath(s);
        } else {
            Element* e = &list;
            ok = Element::route_decode(s, e);
        }
        last_list_ok = ok;
        // Whatever the list did, the context after it is read as well.
        Element* ctx = nullptr;
        last_context_ok = Element::route_decode(s, ctx);
        if (last_context_ok) Element::release_decoded(ctx);
    }
    std::free(rec.dptr);
    return 0;
}

// Helpers of the data-object tests: log capture, memory records, a socket
// pair of streams and small list element classes.
#ifndef QV_SDO_TEST_SUPPORT_H
#define QV_SDO_TEST_SUPPORT_H

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Context.h"
#include "ContextFactory.h"
#include "FileDesc.h"
#include "LogCapture.h"
#include "QvStream.h"
#include "Records.h"
#include "ValueElement.h"

namespace sdotest {

// Collects every log message, whatever its flags, while it lives (and keeps
// them off standard error).
class LogCapture : public qvtest::LogCapture {
public:
    LogCapture() : qvtest::LogCapture(qvtest::ALL_FLAGS) {}
    bool has(const std::string& part) const { return contains(part); }
};

using Bytes = qvtest::Bytes;

// XDR words, big-endian.
inline Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws) qvtest::putWord(b, w);
    return b;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An encoding memory stream; body() ends the record and gives its bytes
// without the record header.
class MemOut {
public:
    explicit MemOut(int version = 233) : s(&buf, XDR_ENCODE) { s.setPeerVersion(version); }
    ~MemOut() { std::free(buf.dptr); }
    Bytes body() {
        s.endofrecord(TRUE);
        return qvtest::recordBody(buf);
    }

    datum buf;
    QvStream s;
};

// A decoding memory stream over one record holding `body`.
class MemIn {
public:
    explicit MemIn(const Bytes& body, int version = 233) : buf(qvtest::makeRecord(body)), s(&buf, XDR_DECODE) {
        s.setPeerVersion(version);
    }
    ~MemIn() { std::free(buf.dptr); }

    datum buf;
    QvStream s;
};

// Two stream ends over a Unix-domain socket pair: `out` encodes, `in` decodes.
class SocketPair {
public:
    SocketPair() {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) ADD_FAILURE() << "socketpair failed";
        a.reset(new FileDesc(fds[0]));
        b.reset(new FileDesc(fds[1]));
        out.reset(new QvStream(a.get(), XDR_ENCODE));
        in.reset(new QvStream(b.get(), XDR_DECODE));
    }
    ~SocketPair() {
        out.reset();
        in.reset();
    }

    std::unique_ptr<FileDesc> a, b;
    std::unique_ptr<QvStream> out, in;
};

// Specification ids and type ids of the test classes.
const QV_Specification ITEM_NAME = (QV_Specification)9101;
const QV_Specification ITEM_VALUE = (QV_Specification)9102;
const QV_Type ITEM_TYPE = (QV_Type)9001;
const QV_Type OTHER_TYPE = (QV_Type)9002;

// A list element: a name (its key) and a value. Counts its live objects.
class TestItem : public Context {
public:
    static inline int live = 0;

    TestItem() : value(0), routable(1) { ++live; }
    TestItem(const char* n, int v) : name(n), value(v), routable(1) { ++live; }
    ~TestItem() override { --live; }

    QV_Type sub_type() override { return ITEM_TYPE; }
    virtual Element* key() { return Element::allocate_string(name); }
    virtual int matches(Element* k) {
        string t;
        return k && k->to_string(t) == name;
    }
    virtual int enableRoute() { return routable; }

    int encode(QvStream& s) override {
        return route_variable(s, ITEM_NAME, __PRETTY_FUNCTION__) && route_variable(s, ITEM_VALUE, __PRETTY_FUNCTION__);
    }
    using Context::fetch;
    Element* fetch(QV_Specification id) override {
        if (id == ITEM_NAME) return Element::allocate_string(name);
        if (id == ITEM_VALUE) return Element::allocate_int(value);
        return Context::fetch(id);
    }
    int do_insert(QV_Specification id, Element* v) override {
        if (id == ITEM_NAME) {
            v->to_string(name);
            return 1;
        }
        if (id == ITEM_VALUE) {
            v->to_int(value);
            return 1;
        }
        return Context::do_insert(id, v);
    }
    int routeFastPath(QvStream& s) override { return s.route(name) && s.route(value); }

    static Context* createNew() { return new TestItem; }

    string name;
    int value;
    int routable;
};

// Another context class (not a TestItem), for type checks.
class OtherItem : public Context {
public:
    QV_Type sub_type() override { return OTHER_TYPE; }
    int routeFastPath(QvStream& s) override { return s.route(name) && s.route(value); }
    static Context* createNew() { return new OtherItem; }

    string name;
    int value = 0;
};

inline void registerTestTypes() {
    ContextFactory::add_context_allocator(ITEM_TYPE, TestItem::createNew);
    ContextFactory::add_context_allocator(OTHER_TYPE, OtherItem::createNew);
}

}  // namespace sdotest

#endif

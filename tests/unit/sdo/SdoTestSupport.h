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
#include <mutex>
#include <string>
#include <vector>

#include "Context.h"
#include "ContextFactory.h"
#include "FileDesc.h"
#include "Printer.h"
#include "QvStream.h"
#include "ValueElement.h"

namespace sdotest {

// Collects every log line while it lives (and keeps them off standard error).
class CaptureLog : public PrinterObj {
public:
    int open(char*) override { return 0; }
    int dprintfx(string* message) override {
        std::lock_guard<std::mutex> g(lock);
        text += message->c_str();
        delete message;
        return 1;
    }
    int dcopy(char*) override { return 0; }
    const char* getName() override { return "capture"; }
    std::string contents() {
        std::lock_guard<std::mutex> g(lock);
        return text;
    }

private:
    std::mutex lock;
    std::string text;
};

class LogCapture {
public:
    LogCapture() : log(new CaptureLog) { Printer::setDefPrinter(new Printer(log, ~0ULL)); }
    ~LogCapture() { Printer::setDefPrinter(nullptr); }
    std::string text() { return log->contents(); }
    bool has(const std::string& part) { return text().find(part) != std::string::npos; }

private:
    CaptureLog* log;  // owned by the printer
};

typedef std::vector<uint8_t> Bytes;

// XDR words, big-endian.
inline Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws) {
        b.push_back((uint8_t)(w >> 24));
        b.push_back((uint8_t)(w >> 16));
        b.push_back((uint8_t)(w >> 8));
        b.push_back((uint8_t)w);
    }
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
        // The record's fragments without their headers.
        Bytes b;
        const uint8_t* p = (const uint8_t*)buf.dptr;
        size_t pos = 0, size = buf.dsize > 0 ? (size_t)buf.dsize : 0;
        while (pos + 4 <= size) {
            uint32_t h = (uint32_t)p[pos] << 24 | (uint32_t)p[pos + 1] << 16 | (uint32_t)p[pos + 2] << 8 | p[pos + 3];
            size_t len = h & 0x7fffffffu;
            pos += 4;
            if (len > size - pos) break;
            b.insert(b.end(), p + pos, p + pos + len);
            pos += len;
            if (h & 0x80000000u) break;
        }
        return b;
    }

    datum buf;
    QvStream s;
};

// A decoding memory stream over one record holding `body`.
class MemIn {
public:
    explicit MemIn(const Bytes& body, int version = 233) : buf(makeRecord(body)), s(&buf, XDR_DECODE) {
        s.setPeerVersion(version);
    }
    ~MemIn() { std::free(buf.dptr); }

    static datum makeRecord(const Bytes& body) {
        datum d;
        d.dsize = (int)body.size() + 4;
        d.dptr = (char*)std::malloc((size_t)d.dsize);
        uint32_t h = 0x80000000u | (uint32_t)body.size();
        d.dptr[0] = (char)(h >> 24);
        d.dptr[1] = (char)(h >> 16);
        d.dptr[2] = (char)(h >> 8);
        d.dptr[3] = (char)h;
        if (!body.empty()) std::memcpy(d.dptr + 4, body.data(), body.size());
        return d;
    }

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

/*
 * Writes attributes as id, type id and value, and reads them back. The put functions route each
 * piece straight to the stream, while AttrWriter collects the same bytes in a per-thread buffer
 * that flush hands over in one call. The get functions expect the caller to have read the id
 * already: they read the type id, check it, and only then read the value. Their id argument serves
 * the log lines. Calls are chained with &&, so a helper routes nothing more after its first
 * failure.
 */
#include "QvAttrRoute.h"

#include <climits>
#include <cstring>
#include <memory>

#include "Dprintf.h"
#include "Element.h"
#include "QvType.h"
#include "VectorRoute.h"

namespace qv_attr {

namespace {

int putId(QvStream& s, int id, int type) { return s.route(id) && s.route(type); }

// Reads the value's type id; logs when it is none of `a`, `b`, `c`.
int readType(QvStream& s, int id, int& t, int a, int b = -1, int c = -1) {
    if (!s.route(t)) return 0;
    if (t == a || t == b || t == c) return 1;
    dprintfx(D_ALWAYS, "%s: The value of %s (%d) arrived as an object of type %d (%s), which it cannot take.\n",
             dprintf_command(), specification_name(id), id, t, type_to_string(t));
    return 0;
}

// Consumes the array type and the element type, so the stream stands at the count when this
// returns 1.
int readArrayOf(QvStream& s, int id, int elementType) {
    int t = 0;
    if (!readType(s, id, t, QV_ArrayType)) return 0;
    int et = 0;
    if (!s.route(et)) return 0;
    if (et != elementType) {
        dprintfx(D_ALWAYS, "%s: The value of %s (%d) arrived as an array of type %d where type %d was expected.\n",
                 dprintf_command(), specification_name(id), id, et, elementType);
        return 0;
    }
    return 1;
}

}  // namespace

int putInt(QvStream& s, int id, int v) { return putId(s, id, QV_IntegerType) && s.route(v); }

int putInt64(QvStream& s, int id, long long v) { return putId(s, id, QV_Int64Type) && s.route(v); }

int putFloat(QvStream& s, int id, double v) { return putId(s, id, QV_FloatType) && s.route(v); }

int putString(QvStream& s, int id, const string& v) {
    // The stream's route takes a modifiable string, so the const text goes through a copy.
    string copy = v;
    return putId(s, id, QV_StringType) && s.route(copy);
}

int putStrings(QvStream& s, int id, const SimpleVector<string>& v) {
    int et = QV_StringType;
    // The cast is needed because route_vector, which getStrings also uses for reading, takes a
    // modifiable vector.
    return putId(s, id, QV_ArrayType) && s.route(et) &&
           qv_route::route_vector(s, const_cast<SimpleVector<string>&>(v));
}

int putInts(QvStream& s, int id, const SimpleVector<int>& v) {
    int et = QV_IntegerType;
    return putId(s, id, QV_ArrayType) && s.route(et) &&
           qv_route::route_vector(s, const_cast<SimpleVector<int>&>(v));
}

int putObject(QvStream& s, int id, Element* e) { return s.route(id) && s.route(e); }

int getInt(QvStream& s, int id, int& v) {
    int t = 0;
    if (!readType(s, id, t, QV_IntegerType, QV_Int64Type)) return 0;
    if (t == QV_IntegerType) return s.route(v);
    // A 64-bit value is read in full before the range check: 7 is stored, while 3000000000 is
    // refused and v stays as it was.
    long long w = 0;
    if (!s.route(w)) return 0;
    if (w < INT_MIN || w > INT_MAX) {
        dprintfx(D_ALWAYS, "%s: The value %lld of %s (%d) does not fit an int.\n", dprintf_command(), w,
                 specification_name(id), id);
        return 0;
    }
    v = (int)w;
    return 1;
}

int getInt64(QvStream& s, int id, long long& v) {
    int t = 0;
    if (!readType(s, id, t, QV_IntegerType, QV_Int64Type)) return 0;
    if (t == QV_Int64Type) return s.route(v);
    int i = 0;
    if (!s.route(i)) return 0;
    v = i;
    return 1;
}

int getLong(QvStream& s, int id, long& v) {
    long long w = 0;
    if (!getInt64(s, id, w)) return 0;
    v = (long)w;
    return 1;
}

int getFloat(QvStream& s, int id, double& v) {
    int t = 0;
    if (!readType(s, id, t, QV_FloatType, QV_IntegerType, QV_Int64Type)) return 0;
    if (t == QV_FloatType) return s.route(v);
    if (t == QV_IntegerType) {
        int i = 0;
        if (!s.route(i)) return 0;
        v = i;
        return 1;
    }
    long long w = 0;
    if (!s.route(w)) return 0;
    v = (double)w;
    return 1;
}

int getString(QvStream& s, int id, string& v) {
    int t = 0;
    return readType(s, id, t, QV_StringType) && s.route(v);
}

int getStrings(QvStream& s, int id, Vector<string>& v) {
    return readArrayOf(s, id, QV_StringType) && qv_route::route_vector(s, v);
}

int getInts(QvStream& s, int id, Vector<int>& v) {
    return readArrayOf(s, id, QV_IntegerType) && qv_route::route_vector(s, v);
}

int skipValue(QvStream& s, int id) {
    // Decoding into a throwaway object moves the stream past the value, so the next attribute id
    // can be read.
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) {
        dprintfx(D_ALWAYS, "%s: The value of %s (%d) cannot be read.\n", dprintf_command(), specification_name(id),
                 id);
        return 0;
    }
    Element::release_decoded(e);
    return 1;
}

int putObjectArrayHeader(QvStream& s, int id, int count) {
    int et = QV_ElementType;
    int inc = 5;
    return putId(s, id, QV_ArrayType) && s.route(et) && s.route(count) && s.route(inc);
}

int getObjectArrayHeader(QvStream& s, int id, int& count) {
    if (!readArrayOf(s, id, QV_ElementType)) return 0;
    int inc = 0;
    if (!s.route(count) || !s.route(inc)) return 0;
    // Checked before the caller loops over the count: 1048576 objects pass, 1048577 do not. The
    // increment was read only to get past it.
    if (count < 0 || count > MAX_OBJECTS) {
        dprintfx(D_ALWAYS, "%s: %s (%d) announced %d objects, outside 0 to %d.\n", dprintf_command(),
                 specification_name(id), id, count, MAX_OBJECTS);
        return 0;
    }
    return 1;
}

namespace {

// The writers' buffers of this thread, one per writer open at a time.
struct WriterBuffers {
    std::vector<std::unique_ptr<std::vector<char>>> buffers;  // stay in place as more are made
    size_t open = 0;
};
thread_local WriterBuffers writer_buffers;

}  // namespace

AttrWriter::AttrWriter(QvStream& s) : s_(s), failed_(false) {
    WriterBuffers& w = writer_buffers;
    if (w.buffers.size() <= w.open) w.buffers.emplace_back(new std::vector<char>);
    // open counts the writers alive on this thread and is also the index of the next free buffer:
    // with one writer open, a second gets buffers[1].
    buf_ = w.buffers[w.open++].get();
    if (buf_->size() < 4096) buf_->resize(4096);
    pos_ = buf_->data();
    end_ = pos_ + buf_->size();
}

// Only the count goes down, so writers must end in the reverse order of their creation, on the
// thread that made them; otherwise a new writer could get a buffer still in use. Bytes not flushed
// by then are dropped.
AttrWriter::~AttrWriter() { --writer_buffers.open; }

// Doubles the storage or, if that is too little, takes exactly what is needed: with 4090 of 4096
// bytes used, a request for 5000 gives 9090 rather than 8192. Resizing may move the storage, so
// pos_ and end_ are worked out again from the saved offset.
void AttrWriter::grow(size_t n) {
    size_t used = (size_t)(pos_ - buf_->data());
    size_t size = buf_->size() * 2;
    if (size < used + n) size = used + n;
    buf_->resize(size);
    pos_ = buf_->data() + used;
    end_ = buf_->data() + buf_->size();
}

void AttrWriter::putFloat(int id, double v) {
    word(id);
    word(QV_FloatType);
    unsigned long long bits = 0;
    static_assert(sizeof bits == sizeof v, "doubles are 64 bits");
    // The bit pattern is copied, not converted; word64 then puts the high half first, so 1.0 goes
    // out as 0x3FF00000 followed by 0.
    std::memcpy(&bits, &v, sizeof bits);
    word64(bits);
}

void AttrWriter::text(const string& v) {
    unsigned n = (unsigned)v.length();
    // The id and type words of a refused text are already in the buffer, so failed_ makes flush
    // hold back the whole batch.
    if (n > s_.stringLimit()) {
        dprintfx(D_ALWAYS, "%s: %s: %s of %u bytes is above the limit of %u bytes and is not sent.\n",
                 dprintf_command(), "int NetStream::route(string&)", "a string", n, s_.stringLimit());
        failed_ = true;
        return;
    }
    // XDR pads strings with zeros to a multiple of four: 5 bytes take 8, and 8 bytes stay 8.
    size_t padded = ((size_t)n + 3) & ~(size_t)3;
    word((int)n);
    char* p = room(padded);
    std::memcpy(p, v.c_str(), n);
    std::memset(p + n, 0, padded - n);
}

void AttrWriter::putStrings(int id, const SimpleVector<string>& v) {
    word(id);
    word(QV_ArrayType);
    word(QV_StringType);
    // Keeps the count within 0 to max: -1 gives 0, and a count of 7 with a max of 5 gives 5.
    int n = v.count < 0 ? 0 : (v.count < v.max ? v.count : v.max);
    word(n);
    word(v.increment);
    for (int i = 0; i < n; ++i) text(v.rep[i]);
}

void AttrWriter::putInts(int id, const SimpleVector<int>& v) {
    word(id);
    word(QV_ArrayType);
    word(QV_IntegerType);
    int n = v.count < 0 ? 0 : (v.count < v.max ? v.count : v.max);
    word(n);
    word(v.increment);
    for (int i = 0; i < n; ++i) word(v.rep[i]);
}

void AttrWriter::putObjectArrayHeader(int id, int count) {
    word(id);
    word(QV_ArrayType);
    word(QV_ElementType);
    word(count);
    // The same increment as the stream version of this header writes.
    word(5);
}

int AttrWriter::flush() {
    int ok = !failed_ && s_.putEncoded(buf_->data(), (unsigned)(pos_ - buf_->data()));
    // Position and failure mark are reset on failure too, so the writer can start a new batch.
    pos_ = buf_->data();
    failed_ = false;
    return ok;
}

bool sameStrings(const SimpleVector<string>& a, const SimpleVector<string>& b) {
    if (a.size() != b.size()) return false;
    for (int i = 0; i < a.size(); ++i)
        if (!(a.rep[i] == b.rep[i])) return false;
    return true;
}

bool sameInts(const SimpleVector<int>& a, const SimpleVector<int>& b) {
    if (a.size() != b.size()) return false;
    for (int i = 0; i < a.size(); ++i)
        if (a.rep[i] != b.rep[i]) return false;
    return true;
}

}  // namespace qv_attr

namespace qv_attr {

int readNamedHead(QvStream& s, int nameId, int& type, int& firstId, string& name, bool& hasName) {
    hasName = false;
    firstId = QV_EndOfContext;
    if (!s.route(type)) return 0;
    if (type == QV_NullType) return 1;
    if (!s.route(firstId)) return 0;
    // With any other first id the value is still unread, and the caller must decode or skip it
    // before reading on.
    if (firstId == nameId) {
        if (!getString(s, nameId, name)) return 0;
        hasName = true;
    }
    return 1;
}

}  // namespace qv_attr

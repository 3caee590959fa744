/*
 * Encodes and decodes scalars, strings and byte blocks through one XDR record handle, whose x_op
 * decides the direction of each route call. NetStreamXdr wraps the library's handle in an
 * operation table that also keeps input_state_ and input_consumed_; nextRecord() uses the first to
 * decide whether to move on. A received length passes readLength() before memory is taken for it,
 * and larger blocks grow as bytes arrive. readRecordBody() and writeRecordBody() carry a whole
 * encoded body as a block with its own fragment header. createRecordHandle() has to run first:
 * until then the route calls return 0.
 */
#include "NetStream.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "Dprintf.h"
#include "QvString.h"

// The table's type is taken from the XDR member itself, so it follows the library's own
// declaration. const is removed because create() changes entries in its copy.
typedef std::remove_const<std::remove_pointer<decltype(XDR::x_ops)>::type>::type XdrOps;

// The record handle with an operation table of our own: every operation is the
// record-marking one, the input operations also note that the current input
// record has been read from (so that nextRecord() knows whether to move on),
// and the position operations, which would query an unrelated descriptor, fail.
struct NetStreamXdr {
    XDR xdr;  // first member: the handle the stream hands out
    XdrOps ops;
    const XdrOps* rec_ops;
    NetStream* owner;
    unsigned sendsize;
    unsigned recvsize;
    void* handle;
    NetStream::RecordIo readit;
    NetStream::RecordIo writeit;
    bool reset_on_turn;

    // Holds only while xdr is at offset 0; a member placed before it would break each wrapper that
    // uses this cast.
    static NetStreamXdr* of(XDR* x) { return reinterpret_cast<NetStreamXdr*>(x); }

    // The state is set before the read, so a failed read also counts as having touched the record,
    // and nextRecord() then moves on. The count grows by 4, the size on the wire, whatever the
    // size of a long.
    static bool_t getlong(XDR* x, long* v) {
        NetStreamXdr* b = of(x);
        b->owner->input_state_ = NetStream::INPUT_READING;
        bool_t ok = b->rec_ops->x_getlong(x, v);
        if (ok) b->owner->input_consumed_ += 4;
        return ok;
    }
    static bool_t getbytes(XDR* x, char* p, u_int n) {
        NetStreamXdr* b = of(x);
        b->owner->input_state_ = NetStream::INPUT_READING;
        bool_t ok = b->rec_ops->x_getbytes(x, p, n);
        if (ok) b->owner->input_consumed_ += n;
        return ok;
    }
    // One operation serves both directions, so input is tracked only when decoding. A null result
    // has taken nothing from the buffer and adds nothing to the count.
    static int32_t* inlined(XDR* x, u_int n) {
        NetStreamXdr* b = of(x);
        int32_t* p = b->rec_ops->x_inline(x, n);
        if (x->x_op == XDR_DECODE) {
            b->owner->input_state_ = NetStream::INPUT_READING;
            if (p) b->owner->input_consumed_ += n;
        }
        return p;
    }
    static u_int getpostn(XDR*) { return (u_int)-1; }
    static bool_t setpostn(XDR*, u_int) { return FALSE; }

    void create(xdr_op op) {
        std::memset(&xdr, 0, sizeof xdr);
        xdrrec_create(&xdr, sendsize, recvsize, handle, readit, writeit);
        // The library's table is remembered before x_ops is redirected: the wrappers call through
        // it, and destroy() puts it back.
        rec_ops = xdr.x_ops;
        // Starts from a full copy, so operations not replaced below go straight to the library.
        ops = *rec_ops;
        ops.x_getlong = getlong;
        ops.x_getbytes = getbytes;
        ops.x_inline = inlined;
        ops.x_getpostn = getpostn;
        ops.x_setpostn = setpostn;
        // x_ops now points into this same object, so a NetStreamXdr must not be copied or moved.
        xdr.x_ops = &ops;
        xdr.x_op = op;
        owner->input_state_ = NetStream::INPUT_FRESH;
        owner->input_consumed_ = 0;
        // A new handle is at a record boundary; arming it for reading does no I/O.
        if (op == XDR_DECODE && xdrrec_skiprecord(&xdr)) owner->input_state_ = NetStream::INPUT_ARMED;
    }
    void destroy() {
        // The library gets its handle back with the table it installed, before it frees its
        // buffers.
        xdr.x_ops = rec_ops;
        xdr_destroy(&xdr);
    }
};

namespace {
const unsigned CHUNK = 64 * 1024;  // decoded blocks grow by what actually arrives
const unsigned SHORT_TEXT = 508;   // strings decoded without a heap block
const char* const SIG_ENDOFRECORD = "bool_t NetStream::endofrecord(bool_t)";
const char* const SIG_SKIPRECORD = "bool_t NetStream::skiprecord()";
// readRecordBody() sets this bit in the header it builds, and writeRecordBody() looks for it to
// find the record's end.
const unsigned LAST_FRAGMENT = 0x80000000u;
}  // namespace

NetStream::NetStream()
    : stream(nullptr),
      box_(nullptr),
      input_state_(INPUT_FRESH),
      input_consumed_(0),
      last_dir_(XDR_ENCODE),
      io_failed_(false),
      string_limit_(DEFAULT_STRING_LIMIT),
      bytes_limit_(DEFAULT_BYTES_LIMIT) {}

NetStream::~NetStream() {
    // Does nothing when a subclass has already destroyed the handle.
    destroyRecordHandle();
}

void NetStream::createRecordHandle(unsigned sendsize, unsigned recvsize, void* handle, RecordIo readit,
                                   RecordIo writeit, xdr_op op, bool reset_on_turn) {
    // May be called again: the earlier handle goes first. Sizes and callbacks are kept in box_ so
    // that resetRecordHandle() can build an equal handle later.
    destroyRecordHandle();
    box_ = new NetStreamXdr;
    box_->owner = this;
    box_->sendsize = sendsize;
    box_->recvsize = recvsize;
    box_->handle = handle;
    box_->readit = readit;
    box_->writeit = writeit;
    box_->reset_on_turn = reset_on_turn;
    box_->create(op);
    stream = &box_->xdr;
    // last_dir_ holds only encode or decode, so a handle created for XDR_FREE counts as encoding.
    last_dir_ = op == XDR_DECODE ? XDR_DECODE : XDR_ENCODE;
}

void NetStream::resetRecordHandle() {
    if (!box_) return;
    // Read before the handle is rebuilt, because create() clears the whole XDR structure.
    xdr_op op = box_->xdr.x_op;
    box_->destroy();
    box_->create(op);
    stream = &box_->xdr;
}

void NetStream::destroyRecordHandle() {
    if (!box_) return;
    box_->destroy();
    delete box_;
    box_ = nullptr;
    stream = nullptr;
}

void NetStream::setResetOnTurn(bool on) {
    if (box_) box_->reset_on_turn = on;
}

void NetStream::encode() {
    if (!stream) return;
    bool turn = last_dir_ == XDR_DECODE;
    // Set before the possible reset below, which rebuilds the handle in the direction found in
    // x_op.
    stream->x_op = XDR_ENCODE;
    last_dir_ = XDR_ENCODE;
    // Without reset_on_turn the input side stays where it is. What is left unread of the current
    // record is skipped when decode() turns back.
    if (turn && box_ && box_->reset_on_turn) resetRecordHandle();
}

void NetStream::decode() {
    if (!stream) return;
    bool turn = last_dir_ == XDR_ENCODE;
    stream->x_op = XDR_DECODE;
    last_dir_ = XDR_DECODE;
    // Calling decode() while already decoding keeps the place in the current record.
    if (!turn) return;
    if (box_ && box_->reset_on_turn) {
        resetRecordHandle();  // arms the new handle
        return;
    }
    // The peer answers in a record of its own.
    nextRecord();
}

// Changes the direction without rebuilding the handle or moving to another record. XDR_FREE is not
// remembered, so a freeing pass between two decodes is not taken for a turn.
void NetStream::setOp(xdr_op op) {
    if (!stream) return;
    stream->x_op = op;
    if (op != XDR_FREE) last_dir_ = op;
}

bool_t NetStream::endofrecord(bool_t flush) {
    // With `flush` false the record layer may keep the finished record in its block and send it
    // together with later data.
    bool_t rc = stream ? xdrrec_endofrecord(stream, flush) : FALSE;
    dprintfx(D_XDR, "%s, fd = %d.\n", SIG_ENDOFRECORD, get_fd());
    return rc;
}

bool_t NetStream::skiprecord() {
    dprintfx(D_XDR, "%s, fd = %d.\n", SIG_SKIPRECORD, get_fd());
    if (!stream) return FALSE;
    bool_t rc = xdrrec_skiprecord(stream);
    // Moves on even when the input already stands at an unread record, which is then lost;
    // nextRecord() is the call that avoids this.
    if (rc) input_state_ = INPUT_ARMED;
    return rc;
}

bool_t NetStream::nextRecord() {
    if (!stream) return FALSE;
    // Already at the start of a record that nobody has read from, so repeated calls skip nothing.
    // A failed skip does not arm the state, and a later call tries again.
    if (input_state_ == INPUT_ARMED) return TRUE;
    bool_t rc = xdrrec_skiprecord(stream);
    if (rc) input_state_ = INPUT_ARMED;
    return rc;
}

bool_t NetStream::xdrbuf_flush() {
    return stream ? xdrrec_endofrecord(stream, TRUE) : FALSE;
}

// ---------------------------------------------------------------- scalars

// Four bytes straight from or into the record buffer when they are there
// (one call into the handle instead of three); else the handle's own way.
namespace {
// Goes through the handle's table, so a word decoded this way passes inlined() and is counted like
// the others.
inline int32_t* inlineWord(XDR* x) { return x->x_ops->x_inline(x, 4); }
}  // namespace

int NetStream::route(int& v) {
    if (!stream) return 0;
    if (stream->x_op == XDR_DECODE) {
        if (int32_t* p = inlineWord(stream)) {
            uint32_t w;
            std::memcpy(&w, p, 4);  // a record's fragments need not keep words aligned
            // The wire carries the high byte first: 00 00 01 2C becomes 300, and FF FF FF FF
            // becomes -1.
            v = (int)ntohl(w);
            return 1;
        }
    } else if (stream->x_op == XDR_ENCODE) {
        if (int32_t* p = inlineWord(stream)) {
            const uint32_t w = htonl((uint32_t)v);
            std::memcpy(p, &w, 4);
            return 1;
        }
    }
    // Reached when the buffer cannot offer four bytes in one piece, and for XDR_FREE, where
    // xdr_int has nothing to do and succeeds.
    return xdr_int(stream, &v);
}

int NetStream::route(unsigned int& v) {
    int w = (int)v;
    if (!route(w)) return 0;
    // route(w) has already refused a null stream. v is written only when decoding, so encoding
    // leaves the caller's variable untouched.
    if (stream->x_op == XDR_DECODE) v = (unsigned int)w;
    return 1;
}

int NetStream::route(short& v) {
    return stream && xdr_short(stream, &v);
}

int NetStream::route(unsigned short& v) {
    return stream && xdr_u_short(stream, &v);
}

int NetStream::route(long& v) {
    if (!stream) return 0;
    // A long always travels as 8 bytes, so the format does not depend on the size of long on
    // either end.
    int64_t w = (int64_t)v;
    if (!xdr_int64_t(stream, &w)) return 0;
    if (stream->x_op == XDR_DECODE) v = (long)w;
    return 1;
}

int NetStream::route(unsigned long& v) {
    if (!stream) return 0;
    uint64_t w = (uint64_t)v;
    if (!xdr_uint64_t(stream, &w)) return 0;
    if (stream->x_op == XDR_DECODE) v = (unsigned long)w;
    return 1;
}

int NetStream::route(long long& v) {
    if (!stream) return 0;
    int64_t w = (int64_t)v;
    if (!xdr_int64_t(stream, &w)) return 0;
    if (stream->x_op == XDR_DECODE) v = (long long)w;
    return 1;
}

int NetStream::route(unsigned long long& v) {
    if (!stream) return 0;
    uint64_t w = (uint64_t)v;
    if (!xdr_uint64_t(stream, &w)) return 0;
    if (stream->x_op == XDR_DECODE) v = (unsigned long long)w;
    return 1;
}

int NetStream::route(bool& v) {
    if (!stream) return 0;
    // A bool may be smaller than the bool_t that xdr_bool writes, so the value goes through a
    // temporary.
    bool_t b = v ? TRUE : FALSE;
    if (!xdr_bool(stream, &b)) return 0;
    if (stream->x_op == XDR_DECODE) v = b != FALSE;
    return 1;
}

int NetStream::route(float& v) {
    return stream && xdr_float(stream, &v);
}

int NetStream::route(double& v) {
    return stream && xdr_double(stream, &v);
}

// No length is sent, so both ends must agree on it. xdr_opaque pads to whole words: 5 bytes take 8
// on the wire.
int NetStream::route_opaque(void* bytes, unsigned length) {
    if (!stream) return 0;
    if (stream->x_op == XDR_FREE) return 1;
    if (length > 0 && !bytes) return 0;
    return xdr_opaque(stream, static_cast<char*>(bytes), length);
}

// Takes bytes that are already in XDR form. They are copied without padding, so a length such as
// 6, which would leave the next value misaligned, is refused.
int NetStream::putEncoded(const void* bytes, unsigned length) {
    if (!stream || stream->x_op != XDR_ENCODE || (length & 3u)) return 0;
    if (length == 0) return 1;
    return XDR_PUTBYTES(stream, static_cast<const char*>(bytes), length);
}

// ---------------------------------------------------------------- counted data

// Reads a length and that many bytes (and the padding) into a new malloc'd
// block with a terminating NUL. The block grows with what arrives, so a length
// that lies costs no more memory than the bytes the peer really sent.
int NetStream::readCounted(const char* what, const char* who, unsigned limit, char*& out, unsigned& len) {
    // Cleared first, so the caller finds a null block and length 0 after a failure.
    out = nullptr;
    len = 0;
    u_int n = 0;
    if (!readLength(what, who, limit, n)) return 0;
    return readCountedBody(what, who, n, out, len);
}

int NetStream::readLength(const char* what, const char* who, unsigned limit, unsigned& n) {
    n = 0;
    if (!route(n)) {
        dprintfx(D_XDR, "%s: no length of %s left in the record (fd = %d).\n", who, what, get_fd());
        return 0;
    }
    if (n > limit) {
        dprintfx(D_ALWAYS, "%s: %s: received a length of %u bytes for %s, above the limit of %u bytes (fd = %d).\n",
                 dprintf_command(), who, n, what, limit, get_fd());
        return 0;
    }
    // A negative hint means the stream knows no bound. In a 104-byte memory buffer with 24 bytes
    // consumed, this length word included, the room is 76, and a length of 80 is refused before
    // memory is taken.
    long long room = inputRoomHint();
    if (room >= 0 && (long long)n > room) {
        dprintfx(D_ALWAYS, "%s: %s: received a length of %u bytes for %s, more than the %lld bytes the record can hold (fd = %d).\n",
                 dprintf_command(), who, n, what, room, get_fd());
        return 0;
    }
    return 1;
}

// n must have passed readLength(), since nothing here limits it. On failure the block is freed and
// `out` stays null.
int NetStream::readCountedBody(const char* what, const char* who, unsigned n, char*& out, unsigned& len) {
    out = nullptr;
    len = 0;
    // For 200000 bytes the capacity goes 65536, 131072, 200000: each step is taken only after the
    // previous block has been filled from the record.
    unsigned cap = n < CHUNK ? n : CHUNK;
    // The extra byte holds the NUL. A length of 0 therefore still gives a block, an empty string
    // rather than null.
    char* buf = static_cast<char*>(std::malloc((size_t)cap + 1));
    if (!buf) {
        dprintfx(D_ALWAYS, "%s: %s: no memory for %u bytes of %s.\n", dprintf_command(), who, cap + 1, what);
        return 0;
    }
    unsigned got = 0;
    while (got < n) {
        if (got == cap) {
            unsigned ncap = (size_t)cap * 2 < (size_t)n ? cap * 2 : n;
            char* nbuf = static_cast<char*>(std::realloc(buf, (size_t)ncap + 1));
            if (!nbuf) {
                dprintfx(D_ALWAYS, "%s: %s: no memory for %u bytes of %s.\n", dprintf_command(), who, ncap + 1, what);
                std::free(buf);
                return 0;
            }
            buf = nbuf;
            cap = ncap;
        }
        unsigned part = cap - got;
        if (!XDR_GETBYTES(stream, buf + got, part)) {
            dprintfx(D_ALWAYS, "%s: %s: the record ended inside %s (%u bytes announced, fewer received, fd = %d).\n",
                     dprintf_command(), who, what, n, get_fd());
            std::free(buf);
            return 0;
        }
        got += part;
    }
    // XDR fills up to a multiple of 4: 5 bytes are followed by 3, 8 bytes by none. The filler has
    // to be read, or the next value would start in the wrong place.
    unsigned pad = (4 - (n & 3)) & 3;
    char crud[4];
    if (pad && !XDR_GETBYTES(stream, crud, pad)) {
        dprintfx(D_ALWAYS, "%s: %s: the record ended inside the padding of %s (fd = %d).\n", dprintf_command(), who,
                 what, get_fd());
        std::free(buf);
        return 0;
    }
    buf[n] = '\0';
    out = buf;
    len = n;
    return 1;
}

int NetStream::writeCounted(const char* what, const char* who, unsigned limit, const char* bytes, unsigned len) {
    // Checked before the length word is written, so a refused value leaves no trace in the record.
    if (len > limit) {
        dprintfx(D_ALWAYS, "%s: %s: %s of %u bytes is above the limit of %u bytes and is not sent.\n",
                 dprintf_command(), who, what, len, limit);
        return 0;
    }
    u_int n = len;
    if (!xdr_u_int(stream, &n)) return 0;
    // `bytes` may be null for an empty block, so xdr_opaque is not called with it.
    if (len == 0) return 1;
    return xdr_opaque(stream, const_cast<char*>(bytes), len);
}

int NetStream::route(string& s) {
    static const char* const who = "int NetStream::route(string&)";
    if (!stream) return 0;
    switch (stream->x_op) {
    case XDR_ENCODE:
        return writeCounted("a string", who, string_limit_, s.data(), (unsigned)s.length());
    case XDR_DECODE: {
        unsigned n;
        if (!readLength("a string", who, string_limit_, n)) return 0;
        if (n <= SHORT_TEXT) {
            // Most texts are short: read on the stack, without a block of their own.
            char small[SHORT_TEXT + 4];
            // Text and padding are read in one call: 5 becomes 8. The largest case, 508, is
            // already a multiple of 4 and fits the buffer.
            unsigned padded = (n + 3) & ~3u;
            if (padded && !XDR_GETBYTES(stream, small, padded)) {
                dprintfx(D_ALWAYS, "%s: %s: the record ended inside %s (%u bytes announced, fewer received, fd = %d).\n",
                         dprintf_command(), who, "a string", n, get_fd());
                return 0;
            }
            s = string(small, (int)n);
            return 1;
        }
        char* buf;
        // n goes in by value as the announced count and comes back by reference as the result, so
        // clearing the result inside does not disturb the count.
        if (!readCountedBody("a string", who, n, buf, n)) return 0;
        s = string(buf, (int)n);
        std::free(buf);
        return 1;
    }
    default:
        return 1;
    }
}

int NetStream::route(char*& s) {
    static const char* const who = "int NetStream::route(char*&)";
    if (!stream) return 0;
    switch (stream->x_op) {
    case XDR_ENCODE:
        // A null pointer is sent as an empty string, and the receiver gets an empty block, not
        // null.
        return writeCounted("a string", who, string_limit_, s ? s : "", s ? (unsigned)std::strlen(s) : 0);
    case XDR_DECODE: {
        char* buf;
        unsigned n;
        if (!readCounted("a string", who, string_limit_, buf, n)) return 0;
        // The old pointer is overwritten, not freed, so s should not hold the only reference to a
        // block. The new one comes from malloc and belongs to the caller, who can release it with
        // an XDR_FREE pass.
        s = buf;
        return 1;
    }
    default:
        std::free(s);
        s = nullptr;
        return 1;
    }
}

int NetStream::route(datum* d) {
    static const char* const who = "int NetStream::route(datum*)";
    if (!stream || !d) return 0;
    switch (stream->x_op) {
    case XDR_ENCODE:
        if (d->dsize < 0 || (d->dsize > 0 && !d->dptr)) {
            dprintfx(D_ALWAYS, "%s: %s: a byte block of size %d cannot be sent.\n", dprintf_command(), who, d->dsize);
            return 0;
        }
        return writeCounted("a byte block", who, bytes_limit_, d->dptr, (unsigned)d->dsize);
    case XDR_DECODE: {
        char* buf;
        unsigned n;
        // dsize is an int, so a larger limit is cut to what it can hold.
        unsigned limit = bytes_limit_ < 0x7fffffffu ? bytes_limit_ : 0x7fffffffu;
        if (!readCounted("a byte block", who, limit, buf, n)) return 0;
        // An empty block becomes a null pointer with size 0, unlike the char* case, so there is
        // nothing to free.
        if (n == 0) {
            std::free(buf);
            buf = nullptr;
        }
        d->dptr = buf;
        d->dsize = (int)n;
        return 1;
    }
    default:
        // Only the block is freed, the datum itself belongs to the caller. Clearing the fields
        // makes a second pass harmless.
        std::free(d->dptr);
        d->dptr = nullptr;
        d->dsize = 0;
        return 1;
    }
}

// ---------------------------------------------------------------- raw bodies

int NetStream::readRecordBody(datum& d) {
    static const char* const who = "int NetStream::readRecordBody(datum&)";
    d.dptr = nullptr;
    d.dsize = 0;
    if (!stream || stream->x_op != XDR_DECODE) return 0;
    // Kept below INT_MAX so that the body and the 4-byte header together still fit the int dsize.
    unsigned limit = bytes_limit_ < 0x7ffffff0u ? bytes_limit_ : 0x7ffffff0u;
    // Most bodies (a startd's report) fit in a small block, which the
    // allocator's per-thread caches serve without taking a lock.
    size_t cap = 1024;
    char* buf = static_cast<char*>(std::malloc(cap));
    if (!buf) return 0;
    size_t n = 4;  // room for the fragment header
    // Failures from before must not count: the test after the loop asks only about these reads.
    clearIoFailure();
    for (;;) {
        // Room is made before it is known whether another word follows, so a body of 1020 bytes,
        // which with its header fills the 1024, already grows the block to 2048.
        if (n + 4 > cap) {
            size_t ncap = cap * 2;
            char* nbuf = static_cast<char*>(std::realloc(buf, ncap));
            if (!nbuf) {
                dprintfx(D_ALWAYS, "%s: %s: no memory for a record body of %zu bytes.\n", dprintf_command(), who, ncap);
                std::free(buf);
                return 0;
            }
            buf = nbuf;
            cap = ncap;
        }
        // XDR data comes in 4-byte units; the record's end shows as a failed read.
        if (!XDR_GETBYTES(stream, buf + n, 4)) break;
        n += 4;
        if (n - 4 > limit) {
            dprintfx(D_ALWAYS, "%s: %s: the record body is above the limit of %u bytes (fd = %d).\n",
                     dprintf_command(), who, limit, get_fd());
            std::free(buf);
            return 0;
        }
    }
    // A failed read ends the loop both at the record's end and when the transport breaks; only the
    // noted failure tells them apart. Without this test a cut-off body would pass as complete.
    if (ioFailed()) {
        dprintfx(D_ALWAYS, "%s: %s: the connection failed inside the record body (fd = %d).\n", dprintf_command(), who,
                 get_fd());
        std::free(buf);
        return 0;
    }
    // However many fragments arrived, the result is a record of one: a body of 12 bytes gives the
    // header 0x8000000C and a dsize of 16. A memory stream or writeRecordBody() can take it as it
    // is.
    uint32_t header = htonl(LAST_FRAGMENT | (uint32_t)(n - 4));
    std::memcpy(buf, &header, 4);
    d.dptr = buf;
    d.dsize = (int)n;
    return 1;
}

// Adds the payload of each fragment to the record being encoded and drops the headers, as the
// record layer writes its own. The record stays open for more data and is ended by the caller.
// Fragments are checked one by one, so some payload may already be in the record when 0 is
// returned.
int NetStream::writeRecordBody(const datum& d) {
    static const char* const who = "int NetStream::writeRecordBody(const datum&)";
    if (!stream || stream->x_op != XDR_ENCODE) return 0;
    if (d.dsize < 0 || (d.dsize > 0 && !d.dptr)) return 0;
    if (d.dsize == 0) return 1;  // no body
    size_t pos = 0, size = (size_t)d.dsize;
    while (pos < size) {
        if (size - pos < 4) break;
        uint32_t h;
        std::memcpy(&h, d.dptr + pos, 4);
        h = ntohl(h);
        size_t len = h & ~LAST_FRAGMENT;
        pos += 4;
        // The length is held against what is left before the bytes are used, so a false header
        // cannot lead past the buffer.
        if (len > size - pos) break;
        if (len && !XDR_PUTBYTES(stream, d.dptr + pos, (u_int)len)) return 0;
        pos += len;
        if (h & LAST_FRAGMENT) {
            // The last fragment has to end exactly at the buffer's end: 12 bytes headed by
            // 0x80000004 stop at 8 and are refused.
            if (pos == size) return 1;
            break;
        }
    }
    dprintfx(D_ALWAYS, "%s: %s: the buffer of %d bytes does not hold one whole record.\n", dprintf_command(), who,
             d.dsize);
    return 0;
}

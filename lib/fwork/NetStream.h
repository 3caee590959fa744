// NetStream: one XDR handle with its direction and the routing of the scalar
// types, strings and counted byte blocks. Every route call encodes or decodes
// by the direction of `stream` (in XDR_FREE it releases what decoding
// allocated) and returns nonzero on success, 0 on failure.
//
// Decoding is bounded: a string or byte block longer than the stream's limit,
// or longer than what the input can still hold, fails without allocating its
// claimed size, and is logged. Record positioning (record streams):
// - endofrecord(flush) ends the record being written;
// - switching from encoding to decoding starts reading at the next input
//   record (what was left unread of the current one is dropped);
// - skiprecord() drops the rest of the current input record;
// - nextRecord() moves to the next input record unless nothing of it has been
//   read yet, so it never drops an unread record.
#ifndef QV_NETSTREAM_H
#define QV_NETSTREAM_H

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <type_traits>

#include "Datum.h"
#include "Semaphore.h"

class string;
struct NetStreamXdr;

class NetStream : public SynchronizationEvent {
public:
    // The protocol version this build speaks, written in every connection header.
    static constexpr int CURRENT_VERSION = 233;
    static constexpr unsigned DEFAULT_STRING_LIMIT = 8u << 20;  // bytes of one decoded string
    static constexpr unsigned DEFAULT_BYTES_LIMIT = 256u << 20; // bytes of one decoded byte block

    NetStream();
    ~NetStream() override;

    void post_ready() override {}
    virtual int get_fd() { return -1; }

    // The XDR handle; null until a derived stream creates its record handle.
    XDR* stream;

    void encode();
    void decode();
    // Sets the direction without the record positioning of decode(); XDR_FREE
    // in between leaves the next encode() or decode() to turn as it would have.
    void setOp(xdr_op op);
    xdr_op op() const { return stream ? stream->x_op : XDR_FREE; }
    bool isEncoding() const { return op() == XDR_ENCODE; }
    bool isDecoding() const { return op() == XDR_DECODE; }

    bool_t endofrecord(bool_t flush);
    bool_t skiprecord();
    bool_t nextRecord();
    // Ends the record being written and hands all of its bytes to the transport
    // (for a memory stream: into its buffer). No trace line.
    bool_t xdrbuf_flush();

    int route(int& v);
    int route(unsigned int& v);
    int route(short& v);
    int route(unsigned short& v);
    int route(long& v);                // 64 bits on the wire
    int route(unsigned long& v);       // 64 bits on the wire
    int route(long long& v);
    int route(unsigned long long& v);
    int route(bool& v);
    int route(float& v);
    int route(double& v);
    // XDR string: length, bytes, padding.
    int route(string& s);
    // A C string in malloc'd storage: decoding puts a new block in `s` (the old
    // pointer is not freed); XDR_FREE frees it and sets it to null; a null
    // pointer encodes as the empty string.
    int route(char*& s);
    // Counted bytes: length, bytes, padding. Decoding puts a new malloc'd block
    // in the datum (null for length 0; the old pointer is not freed); XDR_FREE
    // frees the block and empties the datum.
    int route(datum* d);
    int route(datum& d) { return route(&d); }
    // Fixed-length opaque bytes (with padding).
    int route_opaque(void* bytes, unsigned length);
    // Encoding only: bytes already in XDR form (a multiple of four long),
    // written as they are, in one call.
    int putEncoded(const void* bytes, unsigned length);
    template <class E>
    int route_enum(E& e) {
        static_assert(std::is_enum<E>::value, "route_enum routes enumerations");
        enum_t v = (enum_t)e;
        if (!stream || !xdr_enum(stream, &v)) return 0;
        if (stream->x_op == XDR_DECODE) e = (E)v;
        return 1;
    }

    // Raw bodies. readRecordBody reads everything left in the current input
    // record into a new malloc'd block, kept in record form so that a memory
    // stream (NetRecordStream(datum*, XDR_DECODE)) decodes it; bounded by the
    // byte-block limit. writeRecordBody writes the contents of such a block (a
    // finished memory record) into the record being written, unframed.
    int readRecordBody(datum& d);
    int writeRecordBody(const datum& d);

    unsigned stringLimit() const { return string_limit_; }
    void setStringLimit(unsigned n) { string_limit_ = n; }
    unsigned bytesLimit() const { return bytes_limit_; }
    void setBytesLimit(unsigned n) { bytes_limit_ = n; }

    // True once a transport read or write failed (end of file, error,
    // time-out, or a memory record that ends before its length says).
    bool ioFailed() const { return io_failed_; }

protected:
    typedef int (*RecordIo)(void*, void*, int);
    // Creates the record-marking handle (xdrrec_create) in direction `op`.
    // With reset_on_turn, a change between encoding and decoding starts over
    // with empty buffers (for files, whose position the caller moves).
    void createRecordHandle(unsigned sendsize, unsigned recvsize, void* handle, RecordIo readit,
                            RecordIo writeit, xdr_op op, bool reset_on_turn);
    // Drops all buffered input and output and starts at a record boundary,
    // keeping the direction.
    void resetRecordHandle();
    void destroyRecordHandle();
    void setResetOnTurn(bool on);
    void noteIoFailure() { io_failed_ = true; }
    void clearIoFailure() { io_failed_ = false; }
    // Upper bound of the bytes the input can still deliver; -1 when unknown.
    virtual long long inputRoomHint() { return -1; }
    // Bytes decoded since the record handle was made or reset.
    unsigned long long inputConsumed() const { return input_consumed_; }

private:
    NetStream(const NetStream&) = delete;
    NetStream& operator=(const NetStream&) = delete;
    friend struct NetStreamXdr;

    enum { INPUT_FRESH, INPUT_ARMED, INPUT_READING };

    int readCounted(const char* what, const char* who, unsigned limit, char*& out, unsigned& len);
    // The two halves of readCounted: the length (checked against the limit
    // and the input), then the bytes and padding.
    int readLength(const char* what, const char* who, unsigned limit, unsigned& n);
    int readCountedBody(const char* what, const char* who, unsigned n, char*& out, unsigned& len);
    int writeCounted(const char* what, const char* who, unsigned limit, const char* bytes, unsigned len);

    NetStreamXdr* box_;
    int input_state_;
    unsigned long long input_consumed_;
    xdr_op last_dir_;  // the last of encoding and decoding that was set
    bool io_failed_;
    unsigned string_limit_;
    unsigned bytes_limit_;
};

#endif

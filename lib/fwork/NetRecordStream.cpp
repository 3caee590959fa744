/*
 * Moves XDR records between a record handle and either a file descriptor object or a malloc'd
 * memory block. The constructors give createRecordHandle a pair of static callbacks, FileRead and
 * FileWrite or MemRead and MemWrite, which the record layer calls when it needs bytes or has a
 * block to send. On sockets and pipes FileWrite gathers fragments in pending_out_ for
 * flushPending, and FileRead may serve bytes from read_ahead_ before it touches the descriptor.
 * Replacing, closing or resetting the transport therefore flushes first and then empties the
 * read-ahead. A failed transfer is noted on the stream and returned to the record layer as -1.
 */
#include "NetRecordStream.h"

#include <algorithm>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "Dprintf.h"
#include "TrustedEnv.h"

// Shared by all streams of the process. timeoutMillis() reads it at each wait, so a change also
// reaches streams that are already open.
int NetRecordStream::timeout_interval = 300;

namespace {

const char* const SEND_VARIABLE = "QV_XDR_SEND_BLOCKSIZE";
const char* const RECV_VARIABLE = "QV_XDR_RECV_BLOCKSIZE";

// The block size a value gives; `bad` tells whether it was refused.
unsigned checkBlockSize(const char* value, bool& bad) {
    bad = false;
    // Unset or empty is an ordinary case, not a refused one: `bad` stays false and nothing is
    // logged.
    if (!value || !*value) return NetRecordStream::DEFAULT_BLOCK_SIZE;
    unsigned long long n = 0;
    for (const char* p = value; *p; ++p) {
        // The limit is tested before the next digit is added, so n is at most 1048576 when it is
        // multiplied by 10. A long run of digits is refused here instead of overflowing, and so
        // are signs, spaces and unit letters.
        if (*p < '0' || *p > '9' || n > NetRecordStream::MAX_BLOCK_SIZE) {
            bad = true;
            return NetRecordStream::DEFAULT_BLOCK_SIZE;
        }
        n = n * 10 + (unsigned)(*p - '0');
    }
    // The last digit has not been held against the maximum yet: 1048577 passes the loop and is
    // refused here, as is 4095 for being too small.
    if (n < NetRecordStream::MIN_BLOCK_SIZE || n > NetRecordStream::MAX_BLOCK_SIZE) {
        bad = true;
        return NetRecordStream::DEFAULT_BLOCK_SIZE;
    }
    return (unsigned)n;
}

void logBadBlockSize(const char* variable, const char* value) {
    dprintfx(D_ALWAYS,
             "%s: %s is set to \"%.64s\", which is not a whole decimal number from %u to %u; the block size %u is used.\n",
             dprintf_command(), variable, value, NetRecordStream::MIN_BLOCK_SIZE, NetRecordStream::MAX_BLOCK_SIZE,
             NetRecordStream::DEFAULT_BLOCK_SIZE);
}

// Every stream reads the variables (ignored where the environment does not
// count, see TrustedEnv.h); a refused value is logged once, not once per stream.
unsigned blockSizeFromEnv(const char* variable, std::string& last_refused) {
    // One lock serves both variables. It guards the `last_refused` string of the caller, which
    // outlives the call.
    static std::mutex lock;
    const char* value = TrustedEnv::get(variable);
    bool bad;
    unsigned size = checkBlockSize(value, bad);
    if (bad) {
        std::lock_guard<std::mutex> hold(lock);
        // A refused value is neither null nor empty, so it differs from the initially empty string
        // and the first one is logged. A different bad value later is logged again.
        if (last_refused != value) {
            last_refused = value;
            logBadBlockSize(variable, value);
        }
    }
    return size;
}

// Gives the milliseconds to hand to wait(): 300 seconds become 300000. No limit is expressed as
// -1. From 2147484 seconds on the product would overflow an int, so the result is held at INT_MAX.
int timeoutMillis() {
    int t = NetRecordStream::timeout_interval;
    if (t <= 0) return -1;
    return t > INT_MAX / 1000 ? INT_MAX : t * 1000;
}

// Top bit of a fragment header in record marking; the other 31 bits are the fragment's length.
// 0x80000010 heads a last fragment of 16 bytes.
const uint32_t LAST_FRAGMENT = 0x80000000u;

}  // namespace

// Read deadlines are compared with this clock, which does not jump when the wall clock is set.
long long NetRecordStream::steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Logs each refusal, without the once-only memory that blockSizeFromEnv keeps.
unsigned NetRecordStream::parseBlockSize(const char* variable, const char* value) {
    bool bad;
    unsigned size = checkBlockSize(value, bad);
    if (bad) logBadBlockSize(variable ? variable : "", value);
    return size;
}

unsigned NetRecordStream::sendBlockSize() {
    // Each variable has its own memory of the refused value, so a bad send size does not hide a
    // bad receive size.
    static std::string refused;
    return blockSizeFromEnv(SEND_VARIABLE, refused);
}

unsigned NetRecordStream::recvBlockSize() {
    static std::string refused;
    return blockSizeFromEnv(RECV_VARIABLE, refused);
}

// ---------------------------------------------------------------- construction

void NetRecordStream::init() {
    // Runs first in each constructor, because the fields set here have no initialisers of their
    // own. The vectors start empty, and read_deadline_ms_ is set in the class.
    fd_ = nullptr;
    owns_fd_ = false;
    mem_ = nullptr;
    mem_pos_ = 0;
    std::memset(&peer_addr_, 0, sizeof peer_addr_);
    peer_len_ = 0;
    route_flag_ = 0;
    peer_version_ = CURRENT_VERSION;
    refresh_ = CLEAR_LIST;
    list_locate_ = 2;
    list_owner_ = 2;
    read_pos_ = 0;
    read_end_ = 0;
    read_ahead_on_ = false;
}

NetRecordStream::NetRecordStream() {
    init();
    // The file callbacks are installed although there is no descriptor, so a later setFileDesc()
    // can make the stream usable without choosing callbacks again.
    createRecordHandle(sendBlockSize(), recvBlockSize(), this, FileRead, FileWrite, XDR_ENCODE, false);
}

NetRecordStream::NetRecordStream(FileDesc* fd, xdr_op op, bool adopt) {
    init();
    fd_ = fd;
    owns_fd_ = adopt && fd;
    // The last argument is the handle's reset_on_turn. For a regular file a turn between
    // directions rebuilds the handle; otherwise a turn to decoding moves on to the next record.
    createRecordHandle(sendBlockSize(), recvBlockSize(), this, FileRead, FileWrite, op, fd && fd->isRegularFile());
}

NetRecordStream::NetRecordStream(datum* buffer, xdr_op op) {
    init();
    mem_ = buffer;
    unsigned send = sendBlockSize(), recv = recvBlockSize();
    if (op == XDR_DECODE && buffer && buffer->dsize >= 0) {
        // Decoding a body already in memory (a report queued for its
        // machine): an input buffer no larger than the body, so that each
        // such stream does not take and clear a whole block for it.
        unsigned body = ((unsigned)buffer->dsize + 3u) & ~3u;
        // With a receive block of 4096, a body of 50 bytes is rounded to 52 and raised to 128, one
        // of 1001 gives 1004, and one of 9000 leaves the block at 4096 and is read in several
        // MemRead calls.
        if (body < 128u) body = 128u;
        if (body < recv) recv = body;
    }
    createRecordHandle(send, recv, this, MemRead, MemWrite, op, false);
}

NetRecordStream::~NetRecordStream() {
    // The flush needs fd_, so it comes before the delete. The handle is destroyed here while this
    // part of the object still exists, since its callbacks take `this` as a NetRecordStream;
    // ~NetStream then finds no handle left.
    flushPending();
    destroyRecordHandle();
    if (owns_fd_) delete fd_;
    fd_ = nullptr;
}

void NetRecordStream::setFileDesc(FileDesc* fd, bool adopt) {
    // What was gathered belongs to the old transport and must go out before fd_ changes.
    flushPending();
    read_pos_ = read_end_ = 0;
    read_ahead_on_ = false;
    // Passing the current descriptor again must not delete it; the call then only changes who owns
    // it and starts over.
    if (fd != fd_ && owns_fd_) delete fd_;
    fd_ = fd;
    owns_fd_ = adopt && fd;
    setResetOnTurn(fd && fd->isRegularFile());
    // pending_out_ is empty by now, so the flush inside reset() sends nothing to the new
    // transport. The handle is rebuilt in its current direction.
    reset();
}

// Unlike setFileDesc(), this leaves the record handle alone. Its next call to FileRead or
// FileWrite finds no descriptor, notes the failure and returns -1.
void NetRecordStream::closeTransport() {
    flushPending();
    read_pos_ = read_end_ = 0;
    read_ahead_on_ = false;
    if (owns_fd_) delete fd_;
    fd_ = nullptr;
    owns_fd_ = false;
}

void NetRecordStream::reset() {
    // Fragments the record layer has already handed over are written, not thrown away.
    // read_ahead_on_ is kept, so a stream that was reading ahead on this descriptor goes on doing
    // so.
    flushPending();
    read_pos_ = read_end_ = 0;
    resetRecordHandle();
    clearIoFailure();
}

int NetRecordStream::rewind() {
    if (mem_) {
        mem_pos_ = 0;
    } else if (!fd_ || fd_->lseek(0, SEEK_SET) == (off_t)-1) {
        // Nothing has been changed yet, so a failed seek leaves the handle and the buffers as they
        // were.
        return -1;
    }
    reset();
    return 0;
}

void NetRecordStream::setPeerAddress(const struct sockaddr* addr, socklen_t length) {
    // An unusable address clears the stored one, so that sendto() cannot go on using an earlier
    // peer by mistake.
    if (!addr || length == 0 || length > sizeof peer_addr_) {
        std::memset(&peer_addr_, 0, sizeof peer_addr_);
        peer_len_ = 0;
        return;
    }
    std::memcpy(&peer_addr_, addr, length);
    peer_len_ = length;
}

// ---------------------------------------------------------------- transport calls

int NetRecordStream::get_fd() {
    return fd_ ? fd_->fd() : -1;
}

// FileRead goes through this virtual call, so a subclass can replace how bytes are fetched while
// the waiting, the read-ahead and the failure notes stay as they are.
int NetRecordStream::read(void* buffer, unsigned length) {
    return fd_ ? (int)fd_->read(buffer, length) : -1;
}

int NetRecordStream::recvfrom(void* buffer, unsigned length) {
    if (!fd_) return -1;
    // The length goes in as the room available and comes back as the size of the sender's address.
    // Without setting it again, a short address from one call would limit the next.
    peer_len_ = sizeof peer_addr_;
    return (int)fd_->recvfrom(buffer, length, 0, reinterpret_cast<struct sockaddr*>(&peer_addr_), &peer_len_);
}

int NetRecordStream::write(void* buffer, unsigned length) {
    return fd_ ? (int)fd_->write(buffer, length) : -1;
}

int NetRecordStream::send(void* buffer, unsigned length) {
    return fd_ ? (int)fd_->send(buffer, length, 0) : -1;
}

int NetRecordStream::sendto(void* buffer, unsigned length) {
    if (!fd_) return -1;
    return (int)fd_->sendto(buffer, length, 0, peerAddress(), peer_len_);
}

// Serves one request of the record layer: first from bytes read earlier, else by waiting and
// reading. It may return fewer bytes than asked for, and the record layer calls again for the
// rest.
int NetRecordStream::FileRead(void* handle, void* buffer, int length) {
    NetRecordStream* s = static_cast<NetRecordStream*>(handle);
    if (!s) return -1;
    if (!s->fd_ || length <= 0) {
        s->noteIoFailure();
        return -1;
    }
    if (s->read_pos_ < s->read_end_) {
        // What an earlier read brought beyond what the record layer asked for.
        size_t n = std::min((size_t)length, s->read_end_ - s->read_pos_);
        // These bytes have already arrived, so neither the timeout nor the deadline is looked at.
        std::memcpy(buffer, s->read_ahead_.data() + s->read_pos_, n);
        s->read_pos_ += n;
        return (int)n;
    }
    if (!s->fd_->isRegularFile()) {
        int wait_ms = timeoutMillis();
        if (s->read_deadline_ms_ > 0) {
            // The deadline can only shorten the wait. With a timeout of 300 seconds and 2500 ms
            // left, the wait is 2500 ms; a deadline already passed gives 0, which still takes data
            // that is ready.
            long long left = s->read_deadline_ms_ - steadyNowMs();
            if (left < 0) left = 0;
            if (wait_ms < 0 || left < wait_ms) wait_ms = (int)left;
        }
        int ready = s->fd_->wait(false, wait_ms);
        if (ready == 0 && s->read_deadline_ms_ > 0) {
            dprintfx(D_FULLDEBUG, "%s: No whole record arrived in time on fd %d.\n", dprintf_command(), s->fd_->fd());
            s->noteIoFailure();
            return -1;
        }
        if (ready == 0) {
            dprintfx(D_ALWAYS, "%s: No data arrived within %d seconds on fd %d.\n", dprintf_command(),
                     timeout_interval, s->fd_->fd());
            s->noteIoFailure();
            return -1;
        }
        if (ready < 0) {
            dprintfx(D_XDR, "%s: Waiting to read fd %d failed, errno = %d.\n", dprintf_command(), s->fd_->fd(), errno);
            s->noteIoFailure();
            return -1;
        }
    }
    // The read-ahead starts at what the record layer asks for and doubles
    // (up to TRANSPORT_CHUNK) each time a read fills it: short requests keep
    // a small buffer, long replies come in large reads.
    // Only once a read has filled what was asked for (a record longer than
    // the block): a short request on its own connection is read as it was.
    bool ahead = s->read_ahead_on_ && !s->fd_->isRegularFile() && (unsigned)length < TRANSPORT_CHUNK;
    // The first read-ahead makes the buffer as long as the request. With requests of 4096 bytes it
    // can then grow to 8192, 16384, 32768 and 65536.
    if (ahead && s->read_ahead_.size() < (size_t)length) s->read_ahead_.resize((size_t)length);
    size_t want = s->read_ahead_.size();
    int n = ahead ? s->read(s->read_ahead_.data(), (unsigned)want) : s->read(buffer, (unsigned)length);
    if (n > 0 && ahead) {
        // Growing before the copy is fine: resize keeps the contents, and data() is fetched again
        // below.
        if ((size_t)n == want && want < TRANSPORT_CHUNK) s->read_ahead_.resize(std::min<size_t>(want * 2, TRANSPORT_CHUNK));
        // If 4096 bytes are asked for and 10000 arrive, 4096 are handed over now. The next two
        // requests get 4096 and 1808 from the buffer without a read.
        size_t take = std::min((size_t)length, (size_t)n);
        std::memcpy(buffer, s->read_ahead_.data(), take);
        s->read_pos_ = take;
        s->read_end_ = (size_t)n;
        return (int)take;
    }
    // Takes effect from the next call on and lasts until the transport is replaced or closed.
    if (n == length && !s->fd_->isRegularFile()) s->read_ahead_on_ = true;
    if (n <= 0) {
        // End of file is a failure to the record layer: it must never see 0.
        if (n < 0)
            dprintfx(D_XDR, "%s: Reading fd %d failed, errno = %d.\n", dprintf_command(), s->fd_->fd(), errno);
        else
            dprintfx(D_XDR, "%s: End of file on fd %d.\n", dprintf_command(), s->fd_->fd());
        // End of file is noted as well: readRecordBody() relies on ioFailed() to tell a broken
        // connection from the normal end of a record.
        s->noteIoFailure();
        return -1;
    }
    return n;
}

// On a socket or pipe, a return of `length` may mean that the bytes were only gathered. A failure
// to send them then shows in a later call or flush.
int NetRecordStream::FileWrite(void* handle, void* buffer, int length) {
    NetRecordStream* s = static_cast<NetRecordStream*>(handle);
    if (!s) return -1;
    // The answer has begun: what bounded the peer's request is over.
    s->read_deadline_ms_ = 0;
    if (!s->fd_ || length < 0) {
        s->noteIoFailure();
        return -1;
    }
    // Files are written at once, so no gathered bytes are outstanding when the user moves the file
    // position.
    if (s->fd_->isRegularFile()) {
        int n = s->write(buffer, (unsigned)length);
        if (n != length) {
            dprintfx(D_XDR, "%s: Writing fd %d failed, errno = %d.\n", dprintf_command(), s->fd_->fd(), errno);
            s->noteIoFailure();
            return -1;
        }
        return n;
    }
    // Gathered until the record ends or a write's worth is there.
    uint32_t mark = 0;
    // The buffer begins with a fragment header in network byte order, whose top bit marks the end
    // of a record. It is copied out because the buffer need not be aligned.
    if (length >= 4) std::memcpy(&mark, buffer, 4);
    bool last = length >= 4 && (ntohl(mark) & LAST_FRAGMENT);
    const char* bytes = static_cast<const char*>(buffer);
    // With fragments already gathered this one has to follow them, so it takes the path below to
    // keep the order.
    if (last && s->pending_out_.empty()) {
        // A record of one fragment: written as it is, without gathering.
        int ready = s->fd_->wait(true, timeoutMillis());
        if (ready <= 0) {
            if (ready == 0)
                dprintfx(D_ALWAYS, "%s: fd %d could not be written for %d seconds.\n", dprintf_command(),
                         s->fd_->fd(), timeout_interval);
            s->noteIoFailure();
            return -1;
        }
        int n = s->write(buffer, (unsigned)length);
        // A short count is treated as an error, so the record layer does not take a partly written
        // fragment as sent.
        if (n != length) {
            dprintfx(D_XDR, "%s: Writing fd %d failed, errno = %d.\n", dprintf_command(), s->fd_->fd(), errno);
            s->noteIoFailure();
            return -1;
        }
        return n;
    }
    s->pending_out_.insert(s->pending_out_.end(), bytes, bytes + length);
    // Pieces of 4096 bytes are held until the sixteenth brings the total to 65536, or until a last
    // fragment comes earlier.
    if (!last && s->pending_out_.size() < TRANSPORT_CHUNK) return length;
    return s->flushPending() ? length : -1;
}

// Leaves pending_out_ empty whatever the outcome, so a failed batch is not sent again or mixed
// into another transport's data. With nothing gathered it succeeds even without a descriptor,
// which lets memory streams and closed streams call it.
int NetRecordStream::flushPending() {
    if (pending_out_.empty()) return 1;
    if (!fd_) {
        pending_out_.clear();
        noteIoFailure();
        return 0;
    }
    int ready = fd_->wait(true, timeoutMillis());
    if (ready <= 0) {
        if (ready == 0)
            dprintfx(D_ALWAYS, "%s: fd %d could not be written for %d seconds.\n", dprintf_command(), fd_->fd(),
                     timeout_interval);
        pending_out_.clear();
        noteIoFailure();
        return 0;
    }
    unsigned length = (unsigned)pending_out_.size();
    int n = write(pending_out_.data(), length);
    pending_out_.clear();
    if (n != (int)length) {
        dprintfx(D_XDR, "%s: Writing fd %d failed, errno = %d.\n", dprintf_command(), fd_->fd(), errno);
        noteIoFailure();
        return 0;
    }
    return 1;
}

// Hands out the datum from mem_pos_ on. With 100 bytes and requests of 60 the calls return 60,
// then 40, then -1.
int NetRecordStream::MemRead(void* handle, void* buffer, int length) {
    NetRecordStream* s = static_cast<NetRecordStream*>(handle);
    if (!s) return -1;
    datum* d = s->mem_;
    // dsize is tested before its cast to size_t, where a negative size would turn into a huge one.
    if (!d || length <= 0 || d->dsize <= 0 || !d->dptr || s->mem_pos_ >= (size_t)d->dsize) {
        // A record that claims more than the buffer holds.
        s->noteIoFailure();
        return -1;
    }
    size_t left = (size_t)d->dsize - s->mem_pos_;
    size_t n = left < (size_t)length ? left : (size_t)length;
    std::memcpy(buffer, d->dptr + s->mem_pos_, n);
    s->mem_pos_ += n;
    return (int)n;
}

int NetRecordStream::MemWrite(void* handle, void* buffer, int length) {
    NetRecordStream* s = static_cast<NetRecordStream*>(handle);
    if (!s) return -1;
    datum* d = s->mem_;
    if (!d || length < 0 || d->dsize < 0) {
        s->noteIoFailure();
        return -1;
    }
    // Summed in a wider type, so a dsize near INT_MAX cannot wrap. The limit is capped at INT_MAX
    // because the new size has to fit the int dsize.
    unsigned long long total = (unsigned long long)d->dsize + (unsigned)length;
    unsigned long long limit = s->bytesLimit() < (unsigned)INT_MAX ? s->bytesLimit() : (unsigned)INT_MAX;
    if (total > limit) {
        dprintfx(D_ALWAYS, "%s: A memory record of %llu bytes would be above the limit of %llu bytes.\n",
                 dprintf_command(), total, limit);
        s->noteIoFailure();
        return -1;
    }
    if (length == 0) return 0;
    // The datum is changed only after realloc has succeeded; on failure it still holds its old
    // block and size.
    char* p = static_cast<char*>(std::realloc(d->dptr, (size_t)total));
    if (!p) {
        s->noteIoFailure();
        return -1;
    }
    std::memcpy(p + d->dsize, buffer, (size_t)length);
    d->dptr = p;
    d->dsize = (int)total;
    return length;
}

// A 104-byte buffer with 20 bytes decoded leaves 104 - 4 - 20 = 80. For a transport, -1 says that
// no bound is known, and readLength() then leaves out its check.
long long NetRecordStream::inputRoomHint() {
    if (!mem_) return -1;
    // The stream reads the buffer from its first byte, and every record carries
    // at least one 4-byte fragment header, so what is left to decode is at most
    // the buffer less that header and what was decoded already.
    long long room = (mem_->dsize > 0 ? (long long)mem_->dsize : 0) - 4 - (long long)inputConsumed();
    return room < 0 ? 0 : room;
}

// ---------------------------------------------------------------- header

int NetRecordStream::routeHeader() {
    if (!stream) return 0;
    if (stream->x_op == XDR_ENCODE) {
        u_int word = route_flag_;
        int version = CURRENT_VERSION;
        return xdr_u_int(stream, &word) && xdr_int(stream, &version);
    }
    if (stream->x_op != XDR_DECODE) return 1;
    u_int word = 0;
    int version = 0;
    if (!xdr_u_int(stream, &word) || !xdr_int(stream, &version)) {
        dprintfx(D_XDR, "%s: No connection header could be read on fd %d.\n", dprintf_command(), get_fd());
        return 0;
    }
    // A version above CURRENT_VERSION is accepted, since getCommonVersion() takes the lower of the
    // two.
    if (version <= 0) {
        dprintfx(D_ALWAYS, "%s: The connection header on fd %d carries the protocol version %d, which is refused.\n",
                 dprintf_command(), get_fd(), version);
        return 0;
    }
    // Stored only once both words were read and the version accepted, so a failed header leaves
    // the former values in place.
    route_flag_ = word;
    peer_version_ = version;
    return 1;
}

// ---------------------------------------------------------------- datagrams

bool NetRecordStream::isWholeRecord(const char* bytes, size_t length) {
    if (!bytes) return false;
    size_t pos = 0;
    while (length - pos >= 4) {
        uint32_t h;
        std::memcpy(&h, bytes + pos, 4);
        h = ntohl(h);
        size_t frag = h & ~LAST_FRAGMENT;
        pos += 4;
        // Compared with what is left rather than by adding to pos, so a huge length cannot
        // overflow the sum.
        if (frag > length - pos) return false;
        pos += frag;
        // Bytes after the last fragment make the answer false: header 0x80000004 with 4 bytes is
        // whole at 8 bytes, but not at 9.
        if (h & LAST_FRAGMENT) return pos == length;
    }
    return false;
}

int NetRecordStream::sendDatagram(FileDesc& fd, const struct sockaddr* to, socklen_t tolen, const datum& record) {
    // receiveDatagram() makes the same check, so a record refused here would be dropped there.
    if (record.dsize <= 0 || record.dsize > MAX_DATAGRAM || !isWholeRecord(record.dptr, (size_t)record.dsize)) {
        dprintfx(D_ALWAYS, "%s: A datagram of %d bytes that is not one whole record is not sent.\n", dprintf_command(),
                 record.dsize);
        return -1;
    }
    ssize_t n = fd.sendto(record.dptr, (size_t)record.dsize, 0, to, tolen);
    if (n != record.dsize) {
        dprintfx(D_ALWAYS, "%s: Sending a datagram on fd %d failed, errno = %d.\n", dprintf_command(), fd.fd(), errno);
        return -1;
    }
    return (int)n;
}

int NetRecordStream::receiveDatagram(FileDesc& fd, datum& record, struct sockaddr* from, socklen_t* fromlen) {
    // Emptied before anything can fail. On success the caller owns the block and has to free it.
    record.dptr = nullptr;
    record.dsize = 0;
    char* buf = static_cast<char*>(std::malloc(MAX_DATAGRAM));
    if (!buf) return -1;
    // MSG_TRUNC makes a datagram longer than the buffer show its real length.
    ssize_t n = fd.recvfrom(buf, MAX_DATAGRAM, MSG_TRUNC, from, fromlen);
    if (n < 0) {
        dprintfx(D_XDR, "%s: Receiving a datagram on fd %d failed, errno = %d.\n", dprintf_command(), fd.fd(), errno);
        std::free(buf);
        return -1;
    }
    // Above MAX_DATAGRAM the buffer holds only the first part, so the size test must come first;
    // isWholeRecord would otherwise read past the block.
    if (n > MAX_DATAGRAM || !isWholeRecord(buf, (size_t)n)) {
        dprintfx(D_ALWAYS, "%s: A datagram of %zd bytes on fd %d is not one whole record and is dropped.\n",
                 dprintf_command(), n, fd.fd());
        std::free(buf);
        return -1;
    }
    // Gives back the unused part of the block. n is at least 4 here, as isWholeRecord refuses
    // less, so realloc is not asked for 0 bytes; if it fails, the larger block is still valid and
    // is kept.
    char* fit = static_cast<char*>(std::realloc(buf, (size_t)n));
    record.dptr = fit ? fit : buf;
    record.dsize = (int)n;
    return (int)n;
}

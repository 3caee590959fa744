// NetRecordStream: an XDR record stream (record marking) over a transport, a
// file descriptor object (TCP or Unix-domain socket, pipe, file), or over a
// memory buffer, with the settings that the routing of lists reads: the route
// word, the peer's protocol version, the refresh-route mode and the list flags.
//
// The stream does not own its FileDesc unless it was told to adopt it. A file
// stream (regular file) starts over with empty buffers whenever it turns
// between encoding and decoding, because its user moves the file position.
// One UDP datagram carries one record: build the record with a memory stream
// and send it with sendDatagram; receiveDatagram gives a block to decode with
// a memory stream.
//
// Over a socket or pipe the fragments of a record are gathered and written
// together (up to TRANSPORT_CHUNK bytes a write, and always when the record's
// last fragment is written, the transport is replaced or closed, the stream
// is reset or destroyed; a record of one fragment is written at once), and,
// once a read has filled its block, reads take what has arrived up to
// TRANSPORT_CHUNK bytes at once; the bytes on the wire are the same.
#ifndef QV_NETRECORDSTREAM_H
#define QV_NETRECORDSTREAM_H

#include <sys/socket.h>

#include <vector>

#include "FileDesc.h"
#include "NetStream.h"

// How a decoded list is merged into the list that receives it.
enum refresh_values : int { CLEAR_LIST = 0, UPDATE_OR_APPEND = 1, UPDATE_ONLY = 2 };
typedef refresh_values refresh_t;

class NetRecordStream : public NetStream {
public:
    typedef ::refresh_t refresh_t;
    static constexpr refresh_t CLEAR_LIST = ::CLEAR_LIST;
    static constexpr refresh_t UPDATE_OR_APPEND = ::UPDATE_OR_APPEND;
    static constexpr refresh_t UPDATE_ONLY = ::UPDATE_ONLY;

    static constexpr unsigned DEFAULT_BLOCK_SIZE = 4096;
    static constexpr unsigned MIN_BLOCK_SIZE = 4096;
    static constexpr unsigned MAX_BLOCK_SIZE = 1u << 20;
    static constexpr int MAX_DATAGRAM = 65507;
    static constexpr unsigned TRANSPORT_CHUNK = 64 * 1024;

    // No transport: every read and write fails, get_fd() is -1.
    NetRecordStream();
    // Over a socket, pipe or file, starting in direction `op`. With `adopt` the
    // stream deletes the FileDesc when it goes.
    explicit NetRecordStream(FileDesc* fd, xdr_op op = XDR_DECODE, bool adopt = false);
    // Over memory: encoding appends the record bytes to `buffer` (a malloc'd
    // block, grown with realloc, freed by the buffer's owner); decoding reads the
    // records held in `buffer`. The datum must outlive the stream.
    NetRecordStream(datum* buffer, xdr_op op);
    ~NetRecordStream() override;

    int get_fd() override;
    // The transport calls, -1 when there is no FileDesc.
    virtual int read(void* buffer, unsigned length);
    virtual int recvfrom(void* buffer, unsigned length);
    virtual int write(void* buffer, unsigned length);
    virtual int send(void* buffer, unsigned length);
    virtual int sendto(void* buffer, unsigned length);

    // Record-marking callbacks over the FileDesc (`handle` is the stream).
    static int FileRead(void* handle, void* buffer, int length);
    static int FileWrite(void* handle, void* buffer, int length);
    // Seconds a read or write on a socket or pipe may wait; 0 or below: no limit.
    static int timeout_interval;

    FileDesc* fileDesc() const { return fd_; }
    // Replaces the transport (the old one is deleted when it was adopted) and
    // starts at a record boundary.
    void setFileDesc(FileDesc* fd, bool adopt = false);
    // Deletes an adopted transport, forgets a borrowed one. The stream then
    // counts as a broken connection.
    void closeTransport();
    bool isMemory() const { return mem_ != nullptr; }
    datum* buffer() const { return mem_; }

    // Drops buffered bytes of both directions and starts at a record boundary.
    void reset();
    // Back to the start: a file to offset 0, a memory buffer to its first byte.
    // 0, or -1 when the position cannot be moved.
    int rewind();

    // Address of the peer for sendto/recvfrom (recvfrom records the sender).
    void setPeerAddress(const struct sockaddr* addr, socklen_t length);
    const struct sockaddr* peerAddress() const { return reinterpret_cast<const struct sockaddr*>(&peer_addr_); }
    socklen_t peerAddressLength() const { return peer_len_; }

    // Route word: origin kind (bits 28-31), destination kind (24-27), command (0-23).
    unsigned routeFlag() const { return route_flag_; }
    void setRouteFlag(unsigned word) { route_flag_ = word; }

    // The peer's protocol version: from the connection header for a transport,
    // CURRENT_VERSION until then and for file and memory streams.
    int peerVersion() const { return peer_version_; }
    void setPeerVersion(int version) { peer_version_ = version; }
    // The version both ends speak: the lower of the peer's and ours.
    int getCommonVersion() const { return peer_version_ < CURRENT_VERSION ? peer_version_ : CURRENT_VERSION; }

    // Connection header at the start of a transaction's first record: the
    // route word, then the sender's protocol version. Encoding writes
    // routeFlag() and CURRENT_VERSION; decoding sets the route word and the
    // peer version from the wire (a version of 0 or below fails).
    int routeHeader();

    // A deadline for reading (milliseconds of the steady clock; 0: none): a
    // read that has not got its data by then fails, whatever
    // timeout_interval says. A listener bounds a connection's first record
    // with it, so an idle or trickling peer cannot hold a connection. The
    // stream's first write (its answer) ends the deadline.
    void setReadDeadline(long long steady_ms) { read_deadline_ms_ = steady_ms; }
    static long long steadyNowMs();

    refresh_t refreshRoute() const { return refresh_; }
    void setRefreshRoute(int mode) { refresh_ = (refresh_t)mode; }
    // List flags to send: 0 or 1 that value, 2 the list's own flag.
    int routeListLocate() const { return list_locate_; }
    void setRouteListLocate(int v) { list_locate_ = v; }
    int routeListOwner() const { return list_owner_; }
    void setRouteListOwner(int v) { list_owner_ = v; }

    // Record block sizes from QV_XDR_SEND_BLOCKSIZE and QV_XDR_RECV_BLOCKSIZE
    // (unset where the environment does not count, see TrustedEnv.h).
    static unsigned sendBlockSize();
    static unsigned recvBlockSize();
    // One variable's value: unset or empty gives DEFAULT_BLOCK_SIZE; a whole
    // decimal number from MIN_BLOCK_SIZE to MAX_BLOCK_SIZE is taken; anything
    // else gives DEFAULT_BLOCK_SIZE and a log line naming the variable.
    static unsigned parseBlockSize(const char* variable, const char* value);

    // True when `bytes` hold exactly one whole record (fragments up to the last).
    static bool isWholeRecord(const char* bytes, size_t length);
    // Sends the record in `record` (a finished memory record) as one datagram
    // to `to`: the count sent, or -1.
    static int sendDatagram(FileDesc& fd, const struct sockaddr* to, socklen_t tolen, const datum& record);
    // Receives one datagram into a new malloc'd block and checks that it holds
    // one whole record: its size, or -1 (nothing kept).
    static int receiveDatagram(FileDesc& fd, datum& record, struct sockaddr* from, socklen_t* fromlen);

protected:
    long long inputRoomHint() override;

private:
    static int MemRead(void* handle, void* buffer, int length);
    static int MemWrite(void* handle, void* buffer, int length);
    void init();
    // Writes the gathered fragments: 1, or 0 (the transport failed, noted).
    int flushPending();

    std::vector<char> pending_out_;  // fragments gathered for one write
    std::vector<char> read_ahead_;   // bytes read from the transport not yet taken
    size_t read_pos_;
    size_t read_end_;
    bool read_ahead_on_;  // a read filled what was asked: more is likely to follow

    FileDesc* fd_;
    bool owns_fd_;
    datum* mem_;
    size_t mem_pos_;
    struct sockaddr_storage peer_addr_;
    socklen_t peer_len_;
    unsigned route_flag_;
    int peer_version_;
    refresh_t refresh_;
    int list_locate_;
    int list_owner_;
    long long read_deadline_ms_ = 0;
};

#endif

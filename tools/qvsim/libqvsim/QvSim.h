// libqvsim: a stand-in peer for the daemons, written from docs/wire.md and
// independent of the core library: XDR encoding, record marking, connections
// from a chosen local address (each simulated host has its own 127.0.0.x),
// transactions with their connection header, and listeners that take
// transactions as a daemon would send them.
#ifndef QVSIM_QVSIM_H
#define QVSIM_QVSIM_H

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

const int32_t PROTOCOL_VERSION = 233;

// origin << 28 | (destination << 24 & 0x0F000000) | (code & 0xFFFFFF)
uint32_t routeWord(unsigned origin, unsigned destination, unsigned code);

// XDR (RFC 4506) encoding into a byte string.
class XdrWriter {
public:
    XdrWriter& putInt(int32_t v);
    XdrWriter& putUInt(uint32_t v);
    XdrWriter& putHyper(int64_t v);
    XdrWriter& putBool(bool v) { return putInt(v ? 1 : 0); }
    XdrWriter& putDouble(double v);
    // Length, bytes, zero padding to a multiple of 4.
    XdrWriter& putString(const std::string& s);
    XdrWriter& putOpaque(const std::string& bytes) { return putString(bytes); }
    // Bytes as they are (already XDR).
    XdrWriter& putRaw(const std::string& bytes);
    const std::string& bytes() const { return buf_; }
    void clear() { buf_.clear(); }

private:
    std::string buf_;
};

class XdrReader {
public:
    explicit XdrReader(const std::string& bytes) : buf_(bytes), pos_(0) {}
    bool getInt(int32_t& v);
    bool getUInt(uint32_t& v);
    bool getHyper(int64_t& v);
    bool getDouble(double& v);
    // Fails on a length beyond `max` or beyond the bytes left.
    bool getString(std::string& s, size_t max = 1u << 20);
    size_t remaining() const { return buf_.size() - pos_; }
    bool atEnd() const { return pos_ >= buf_.size(); }

private:
    std::string buf_;
    size_t pos_;
};

// The bytes of one record: fragments of at most `fragment` bytes (0: one
// fragment), each behind its 4-byte header (bit 31: last fragment).
std::string frameRecord(const std::string& body, size_t fragment = 0);
// The body of the one whole record held in `framed` (a datagram); false when
// `framed` is not exactly one whole record.
bool unframeRecord(const std::string& framed, std::string& body);

// A transaction's first record: route word, version, body.
std::string transactionRecord(uint32_t route, const std::string& body, int32_t version = PROTOCOL_VERSION);

struct Transaction {
    uint32_t route = 0;
    int32_t version = 0;
    std::string body;  // what follows the header in the first record
    unsigned code() const { return route & 0xFFFFFFu; }
};
// Splits a first record into its header and body.
bool parseTransaction(const std::string& record, Transaction& out);

class Connection {
public:
    Connection() : fd_(-1) {}
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // To host:port (a name or numeric address), from the numeric address
    // `source` when given; with `reserved_port` from a reserved source port
    // (below 1024, root only), as a daemon or a command run by root sends
    // the commands only a privileged process may send.
    bool connectTcp(const std::string& host, int port, const std::string& source = "", int timeout_ms = 10000,
                    bool reserved_port = false);
    bool connectUnix(const std::string& path);

    bool sendRecord(const std::string& body, size_t fragment = 0);
    bool sendTransaction(uint32_t route, const std::string& body, int32_t version = PROTOCOL_VERSION);
    // One whole record; false on end of file, error, time-out or a record
    // longer than `max`.
    bool readRecord(std::string& body, int timeout_ms = 30000, size_t max = 64u << 20);
    bool readTransaction(Transaction& out, int timeout_ms = 30000);
    // True when the peer closed the connection (or it broke) within the time.
    bool waitClosed(int timeout_ms = 30000);

    void close();
    // Takes over a connected descriptor.
    void adopt(int fd) {
        close();
        fd_ = fd;
    }
    int fd() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

private:
    bool connectOnce(const std::string& host, int port, const std::string& source, int timeout_ms, int source_port);
    bool readFull(char* p, size_t n, int timeout_ms);
    int fd_;
    std::string error_;
};

// Takes connections as a daemon's listener would.
class Listener {
public:
    Listener() : fd_(-1), port_(0) {}
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // On `address` (numeric, "" for all) and `port` (0: a free one).
    bool listenTcp(const std::string& address, int port);
    bool listenUnix(const std::string& path);
    int port() const { return port_; }
    bool accept(Connection& c, std::string* peer = nullptr, int timeout_ms = 30000);
    void close();

private:
    int fd_;
    int port_;
    std::string path_;
};

// One datagram carries one whole record.
class DatagramSocket {
public:
    DatagramSocket() : fd_(-1), port_(0) {}
    ~DatagramSocket();
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    bool bind(const std::string& address, int port);
    int port() const { return port_; }
    bool sendTransaction(const std::string& host, int port, uint32_t route, const std::string& body,
                         int32_t version = PROTOCOL_VERSION);
    bool receive(Transaction& out, std::string* peer = nullptr, int timeout_ms = 30000);
    void close();

private:
    int fd_;
    int port_;
};

// The power and energy requests to the resource manager (docs/wire.md), on
// a connection the caller made: from a schedd's address (kind 2, a reserved
// port) or over the Unix-domain socket (kind 8, as a command run by root).
// 258: `reply` gets the answer's strings; false when none came whole (a
// refused or unanswered request).
bool changePowerMode(Connection& c, uint32_t route, int from, int mode, const std::vector<std::string>& hosts,
                     std::vector<std::string>& reply, int timeout_ms = 60000);
// 248: `ack` gets the acknowledgement; false when none came.
bool deleteEnergyTag(Connection& c, uint32_t route, const std::string& user, const std::string& job_id,
                     const std::string& tag, int64_t deadline, int& ack, int timeout_ms = 30000);

}  // namespace qvsim

#endif

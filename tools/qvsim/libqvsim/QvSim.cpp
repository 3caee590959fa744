/*
 * Speaks the record protocol of the daemons over TCP, Unix-domain sockets and UDP. XdrWriter
 * builds a body, transactionRecord() puts route and version before it, and frameRecord() cuts the
 * result into marked fragments. On the way in, readRecord() or unframeRecord() joins the
 * fragments, and parseTransaction() and XdrReader take the record apart. Listener hands each
 * accepted descriptor to a Connection, which then owns it. A descriptor of -1 means closed, and
 * opening an object again closes its old descriptor first.
 */
#include "QvSim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace qvsim {

namespace {

const uint32_t LAST_FRAGMENT = 0x80000000u;

// Waits again after a signal, with the full timeout each time. Returns 0 on time-out and a
// negative number on error. A hang-up or socket error also counts as ready, and the caller's next
// call on the descriptor reports it.
int pollOne(int fd, short events, int timeout_ms) {
    for (;;) {
        struct pollfd p;
        p.fd = fd;
        p.events = events;
        p.revents = 0;
        int n = ::poll(&p, 1, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool fillInet(const std::string& host, int port, int socktype, struct sockaddr_storage& out, socklen_t& len) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = socktype;
    struct addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), service.c_str(), &hints, &res) != 0 || !res)
        return false;
    std::memcpy(&out, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    freeaddrinfo(res);
    return true;
}

// Takes only a numeric IPv4 source, since inet_pton() looks up no names. Port 0 lets the kernel
// choose.
bool bindSource(int fd, const std::string& source, int port, bool forConnect = false) {
    struct sockaddr_in src;
    std::memset(&src, 0, sizeof src);
    src.sin_family = AF_INET;
    src.sin_port = htons((uint16_t)port);
    if (source.empty())
        src.sin_addr.s_addr = htonl(INADDR_ANY);
    else if (inet_pton(AF_INET, source.c_str(), &src.sin_addr) != 1)
        return false;
    // A stream socket bound before connecting must not leave its port blocked
    // for listeners while its connection sits in TIME_WAIT, and should take its
    // port only when it connects.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Only for connecting sockets: listenTcp() and DatagramSocket::bind() read the chosen port
    // with getsockname() soon after, so bind() has to settle it for them.
    if (forConnect && port == 0) ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    return ::bind(fd, reinterpret_cast<struct sockaddr*>(&src), sizeof src) == 0;
}

std::string peerText(const struct sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    else if (a.ss_family == AF_UNIX)
        return "local";
    return text;
}

}  // namespace

// Origin 2, destination 3 and code 265 (0x109) give 0x23000109. The masks keep an oversized
// destination or code out of the neighbouring fields, and an origin above 15 loses its high bits
// in the shift.
uint32_t routeWord(unsigned origin, unsigned destination, unsigned code) {
    return (uint32_t)(origin << 28) | ((destination << 24) & 0x0F000000u) | (code & 0x00FFFFFFu);
}

// ---------------------------------------------------------------- XDR

XdrWriter& XdrWriter::putUInt(uint32_t v) {
    uint32_t n = htonl(v);
    buf_.append(reinterpret_cast<const char*>(&n), 4);
    return *this;
}

XdrWriter& XdrWriter::putInt(int32_t v) { return putUInt((uint32_t)v); }

// The high word goes first. Casting to unsigned avoids shifting a negative value, so -1 becomes
// two words of 0xFFFFFFFF.
XdrWriter& XdrWriter::putHyper(int64_t v) {
    putUInt((uint32_t)((uint64_t)v >> 32));
    return putUInt((uint32_t)((uint64_t)v & 0xFFFFFFFFu));
}

XdrWriter& XdrWriter::putDouble(double v) {
    int64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return putHyper(bits);
}

XdrWriter& XdrWriter::putString(const std::string& s) {
    putUInt((uint32_t)s.size());
    buf_ += s;
    // The outer % 4 turns a padding of 4 into 0: 5 bytes get 3 zeros, 8 bytes get none.
    buf_.append((4 - s.size() % 4) % 4, '\0');
    return *this;
}

XdrWriter& XdrWriter::putRaw(const std::string& bytes) {
    buf_ += bytes;
    return *this;
}

// Checks the length before moving, so a failed read leaves pos_ and v alone. The larger reads are
// built on this one and may have consumed a first word when they fail.
bool XdrReader::getUInt(uint32_t& v) {
    if (remaining() < 4) return false;
    uint32_t n;
    std::memcpy(&n, buf_.data() + pos_, 4);
    pos_ += 4;
    v = ntohl(n);
    return true;
}

bool XdrReader::getInt(int32_t& v) {
    uint32_t u;
    if (!getUInt(u)) return false;
    v = (int32_t)u;
    return true;
}

bool XdrReader::getHyper(int64_t& v) {
    uint32_t hi, lo;
    if (!getUInt(hi) || !getUInt(lo)) return false;
    v = (int64_t)(((uint64_t)hi << 32) | lo);
    return true;
}

bool XdrReader::getDouble(double& v) {
    int64_t bits;
    if (!getHyper(bits)) return false;
    std::memcpy(&v, &bits, sizeof v);
    return true;
}

bool XdrReader::getString(std::string& s, size_t max) {
    uint32_t n;
    if (!getUInt(n)) return false;
    // The padding counts toward the bytes that must be left: a length of 5 needs 8. Checking both
    // limits before assign() keeps a false length from causing a large allocation.
    size_t padded = (size_t)n + (4 - n % 4) % 4;
    if (n > max || padded > remaining()) return false;
    s.assign(buf_.data() + pos_, n);
    pos_ += padded;
    return true;
}

// ---------------------------------------------------------------- records

std::string frameRecord(const std::string& body, size_t fragment) {
    std::string out;
    if (fragment == 0 || fragment > 0x7FFFFFFFu) fragment = 0x7FFFFFFFu;
    size_t pos = 0;
    // Running the loop at least once makes an empty record a lone header of 0x80000000. Ten bytes
    // with a fragment of 4 give headers 4, 4 and 0x80000002, 22 bytes in all.
    do {
        size_t n = body.size() - pos;
        if (n > fragment) n = fragment;
        bool last = pos + n == body.size();
        uint32_t head = htonl((uint32_t)n | (last ? LAST_FRAGMENT : 0));
        out.append(reinterpret_cast<const char*>(&head), 4);
        out.append(body, pos, n);
        pos += n;
    } while (pos < body.size());
    return out;
}

bool unframeRecord(const std::string& framed, std::string& body) {
    body.clear();
    size_t pos = 0;
    for (;;) {
        if (framed.size() - pos < 4) return false;
        uint32_t head;
        std::memcpy(&head, framed.data() + pos, 4);
        head = ntohl(head);
        pos += 4;
        size_t n = head & ~LAST_FRAGMENT;
        if (framed.size() - pos < n) return false;
        body.append(framed, pos, n);
        pos += n;
        if (head & LAST_FRAGMENT) return pos == framed.size();
    }
}

std::string transactionRecord(uint32_t route, const std::string& body, int32_t version) {
    XdrWriter w;
    w.putUInt(route).putInt(version).putRaw(body);
    return w.bytes();
}

bool parseTransaction(const std::string& record, Transaction& out) {
    XdrReader r(record);
    if (!r.getUInt(out.route) || !r.getInt(out.version)) return false;
    // Skips the two 4-byte header words; a record of exactly 8 bytes gives an empty body.
    out.body = record.substr(8);
    return true;
}

// ---------------------------------------------------------------- Connection

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Connection::connectTcp(const std::string& host, int port, const std::string& source, int timeout_ms,
                            bool reserved_port) {
    if (!reserved_port) return connectOnce(host, port, source, timeout_ms, 0);
    // Ports from 1023 down, starting where the last caller stopped; a port in
    // use, or whose connection to this peer is still in TIME_WAIT, is passed.
    static std::atomic<unsigned> next(0);
    for (int i = 0; i < 400; ++i) {
        // The remainder, 0 to 399, maps to ports 1023 down to 624.
        int p = 1023 - (int)((next.fetch_add(1) + (unsigned)i) % 400u);
        if (connectOnce(host, port, source, timeout_ms, p)) return true;
        // Matches the strerror() texts for an address in use and one that cannot be assigned.
        // Other failures, such as a refused connection, do not depend on the port tried and end
        // the search at once.
        if (error_.find("in use") == std::string::npos && error_.find("assign") == std::string::npos) return false;
    }
    return false;
}

// One attempt from one source port (0: none asked for). fd_ is set only on success, so a failed
// attempt leaves the connection closed, with the reason in error_.
bool Connection::connectOnce(const std::string& host, int port, const std::string& source, int timeout_ms,
                             int source_port) {
    close();
    struct sockaddr_storage addr;
    socklen_t len = 0;
    if (!fillInet(host, port, SOCK_STREAM, addr, len)) {
        error_ = "cannot resolve " + host;
        return false;
    }
    // Non-blocking, so that connect() returns at once and timeout_ms can limit the wait.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return false;
    }
    if ((!source.empty() || source_port) && !bindSource(fd, source, source_port, true)) {
        error_ = "cannot bind to " + (source.empty() ? std::string("port ") + std::to_string(source_port) : source) +
                 ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    int rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), len);
    if (rc < 0 && errno == EINPROGRESS) {
        int n = pollOne(fd, POLLOUT, timeout_ms);
        // POLLOUT also comes when the connection failed, so SO_ERROR has to tell the outcome; 0
        // means connected.
        int err = 0;
        socklen_t elen = sizeof err;
        if (n <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0 || err) {
            error_ = n == 0 ? "connect timed out" : std::strerror(err ? err : errno);
            ::close(fd);
            return false;
        }
        rc = 0;
    }
    if (rc < 0) {
        error_ = std::strerror(errno);
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    return true;
}

bool Connection::connectUnix(const std::string& path) {
    close();
    struct sockaddr_un sun;
    std::memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    if (path.size() >= sizeof sun.sun_path) {
        error_ = "path too long";
        return false;
    }
    std::memcpy(sun.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun) != 0) {
        error_ = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

bool Connection::sendRecord(const std::string& body, size_t fragment) {
    if (fd_ < 0) return false;
    std::string bytes = frameRecord(body, fragment);
    size_t pos = 0;
    while (pos < bytes.size()) {
        // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an EPIPE error instead of a SIGPIPE, which by default ends the process.
        ssize_t n = ::send(fd_, bytes.data() + pos, bytes.size() - pos, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = std::strerror(errno);
            return false;
        }
        pos += (size_t)n;
    }
    return true;
}

bool Connection::sendTransaction(uint32_t route, const std::string& body, int32_t version) {
    return sendRecord(transactionRecord(route, body, version));
}

// The time limit applies to each wait for more bytes, not to the whole read, so a slow peer can
// keep this going longer than timeout_ms.
bool Connection::readFull(char* p, size_t n, int timeout_ms) {
    while (n > 0) {
        int r = pollOne(fd_, POLLIN, timeout_ms);
        if (r <= 0) {
            error_ = r == 0 ? "read timed out" : std::strerror(errno);
            return false;
        }
        ssize_t got = ::recv(fd_, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            error_ = got == 0 ? "connection closed" : std::strerror(errno);
            return false;
        }
        p += got;
        n -= (size_t)got;
    }
    return true;
}

bool Connection::readRecord(std::string& body, int timeout_ms, size_t max) {
    body.clear();
    if (fd_ < 0) return false;
    for (;;) {
        uint32_t head;
        if (!readFull(reinterpret_cast<char*>(&head), 4, timeout_ms)) return false;
        head = ntohl(head);
        size_t n = head & ~LAST_FRAGMENT;
        // Checked before the resize, so a header claiming nearly 2 GB allocates nothing beyond
        // max.
        if (body.size() + n > max) {
            error_ = "record too long";
            return false;
        }
        size_t at = body.size();
        body.resize(at + n);
        // A zero-length fragment has nothing to read. An empty record thus succeeds with an empty
        // body, unlike end of file, where reading the header fails.
        if (n && !readFull(&body[at], n, timeout_ms)) return false;
        if (head & LAST_FRAGMENT) return true;
    }
}

bool Connection::readTransaction(Transaction& out, int timeout_ms) {
    std::string record;
    return readRecord(record, timeout_ms) && parseTransaction(record, out);
}

// Discards whatever still arrives, and each arrival starts the wait anew. A time-out gives false;
// end of file, a receive error or a poll error gives true.
bool Connection::waitClosed(int timeout_ms) {
    if (fd_ < 0) return true;
    for (;;) {
        int r = pollOne(fd_, POLLIN, timeout_ms);
        if (r <= 0) return r < 0;
        char buf[256];
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return true;
    }
}

// ---------------------------------------------------------------- Listener

Listener::~Listener() { close(); }

void Listener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // path_ is set only by a successful listenUnix(), so a TCP listener removes no file. Clearing
    // it keeps a second close() from removing a socket made there later.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

bool Listener::listenTcp(const std::string& address, int port) {
    close();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!bindSource(fd, address, port) || ::listen(fd, 64) != 0) {
        ::close(fd);
        return false;
    }
    struct sockaddr_in sin;
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    fd_ = fd;
    return true;
}

bool Listener::listenUnix(const std::string& path) {
    close();
    struct sockaddr_un sun;
    std::memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    if (path.size() >= sizeof sun.sun_path) return false;
    std::memcpy(sun.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // bind() creates the socket file and fails when the path already exists, so a caller has to
    // remove a stale one first.
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return false;
    }
    path_ = path;
    fd_ = fd;
    return true;
}

bool Listener::accept(Connection& c, std::string* peer, int timeout_ms) {
    // Polling first puts a time limit on the wait. A time-out, an error and a closed listener all
    // give false, so a caller can loop on this and check its stop flag in between.
    if (fd_ < 0 || pollOne(fd_, POLLIN, timeout_ms) <= 0) return false;
    struct sockaddr_storage addr;
    socklen_t len = sizeof addr;
    int fd = ::accept4(fd_, reinterpret_cast<struct sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) return false;
    c.adopt(fd);
    if (peer) *peer = peerText(addr);
    return true;
}

// ---------------------------------------------------------------- datagrams

DatagramSocket::~DatagramSocket() { close(); }

void DatagramSocket::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool DatagramSocket::bind(const std::string& address, int port) {
    close();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (!bindSource(fd, address, port)) {
        ::close(fd);
        return false;
    }
    struct sockaddr_in sin;
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    fd_ = fd;
    return true;
}

bool DatagramSocket::sendTransaction(const std::string& host, int port, uint32_t route, const std::string& body,
                                     int32_t version) {
    // An unbound socket first gets a free port on all interfaces, where receive() can then take
    // answers.
    if (fd_ < 0 && !bind("", 0)) return false;
    struct sockaddr_storage addr;
    socklen_t len = 0;
    if (!fillInet(host, port, SOCK_DGRAM, addr, len)) return false;
    std::string bytes = frameRecord(transactionRecord(route, body, version));
    ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&addr), len);
    return n == (ssize_t)bytes.size();
}

bool DatagramSocket::receive(Transaction& out, std::string* peer, int timeout_ms) {
    if (fd_ < 0 || pollOne(fd_, POLLIN, timeout_ms) <= 0) return false;
    // Larger than any UDP payload over IPv4 (at most 65507 bytes), so recvfrom() does not cut a
    // datagram short.
    std::string buf(65536, '\0');
    struct sockaddr_storage from;
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, &buf[0], buf.size(), 0, reinterpret_cast<struct sockaddr*>(&from), &len);
    if (n <= 0) return false;
    buf.resize((size_t)n);
    std::string record;
    if (!unframeRecord(buf, record) || !parseTransaction(record, out)) return false;
    if (peer) *peer = peerText(from);
    return true;
}

// Sends one transaction and reads one record as the answer. reply is emptied at once and may hold
// the strings read so far when this returns false.
bool changePowerMode(Connection& c, uint32_t route, int from, int mode, const std::vector<std::string>& hosts,
                     std::vector<std::string>& reply, int timeout_ms) {
    reply.clear();
    XdrWriter w;
    w.putInt(from).putInt(mode).putInt((int32_t)hosts.size());
    for (const std::string& h : hosts) w.putString(h);
    if (!c.sendTransaction(route, w.bytes())) return false;
    std::string body;
    if (!c.readRecord(body, timeout_ms)) return false;
    XdrReader r(body);
    int32_t m = 0;
    if (!r.getInt(m) || m < 0) return false;
    for (int32_t i = 0; i < m; ++i) {
        std::string t;
        if (!r.getString(t, 4096)) return false;
        reply.push_back(t);
    }
    return true;
}

// ack is written only on success, so the caller's earlier value survives a failure. Bytes after
// the first integer of the answer are ignored.
bool deleteEnergyTag(Connection& c, uint32_t route, const std::string& user, const std::string& job_id,
                     const std::string& tag, int64_t deadline, int& ack, int timeout_ms) {
    XdrWriter w;
    w.putString(user).putString(job_id).putString(tag).putHyper(deadline);
    if (!c.sendTransaction(route, w.bytes())) return false;
    std::string body;
    if (!c.readRecord(body, timeout_ms)) return false;
    XdrReader r(body);
    int32_t v = 0;
    if (!r.getInt(v)) return false;
    ack = v;
    return true;
}

}  // namespace qvsim

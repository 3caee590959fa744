/*
 * Holds the heartbeat settings, an interval, a port and a list of address pairs, and routes them
 * through a stream in either direction. One mutex covers these three, while the object's lifetime
 * follows a reference count. The subnet helpers use none of this state: getSubnet() produces a
 * masked address in a fixed layout that matchSubnet() and subnetText() rely on.
 */
#include "QvAdapterHeartbeat.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "Dprintf.h"
#include "QvStream.h"

QvAdapterHeartbeat::QvAdapterHeartbeat() : refs_(0), interval_(0), port_(0) {}

// The count starts at 0, so a new object has no holder until someone calls this.
int QvAdapterHeartbeat::get_ref(const char*) { return ++refs_; }

int QvAdapterHeartbeat::rel_ref(const char* label) {
    // The count is copied because the member no longer exists once the object deletes itself.
    int n = --refs_;
    if (n < 0) {
        dprintfx(D_ALWAYS, "QvAdapterHeartbeat: reference count below 0 (%s).\n", label ? label : "NULL");
        abort();
    }
    if (n == 0) delete this;
    return n;
}

void QvAdapterHeartbeat::setInterval(int seconds) {
    std::lock_guard<std::mutex> g(lock_);
    interval_ = seconds;
}

void QvAdapterHeartbeat::setPort(int port) {
    std::lock_guard<std::mutex> g(lock_);
    port_ = port;
}

int QvAdapterHeartbeat::interval() {
    std::lock_guard<std::mutex> g(lock_);
    return interval_;
}

int QvAdapterHeartbeat::port() {
    std::lock_guard<std::mutex> g(lock_);
    return port_;
}

// Gives 1 on success, 0 when either text does not parse and -1 for another family. Masking works
// bit by bit: an address byte of 77 under a mask byte of 240 gives 64.
int QvAdapterHeartbeat::getSubnet(const string& address, const string& netmask, in6_addr* out, SocketFamily family) {
    memset(out, 0, sizeof *out);
    if (family == AfInet) {
        in_addr a, m;
        if (inet_pton(AF_INET, address.c_str(), &a) != 1 || inet_pton(AF_INET, netmask.c_str(), &m) != 1) return 0;
        a.s_addr &= m.s_addr;
        // An IPv4 subnet fills the first four bytes, and the rest stay zero from the memset.
        memcpy(out, &a, sizeof a);
        return 1;
    }
    if (family == AfInet6) {
        in6_addr a, m;
        if (inet_pton(AF_INET6, address.c_str(), &a) != 1 || inet_pton(AF_INET6, netmask.c_str(), &m) != 1) return 0;
        for (int i = 0; i < 16; ++i) out->s6_addr[i] = a.s6_addr[i] & m.s6_addr[i];
        return 1;
    }
    return -1;
}

int QvAdapterHeartbeat::matchSubnet(const in6_addr* a, const in6_addr* b, SocketFamily family) {
    // Only the bytes the family uses are compared, four for IPv4 and sixteen otherwise.
    size_t n = family == AfInet ? sizeof(in_addr) : sizeof(in6_addr);
    return memcmp(a, b, n) == 0 ? 1 : 0;
}

string QvAdapterHeartbeat::subnetText(const in6_addr* subnet, SocketFamily family) {
    char buf[128];
    if (!inet_ntop(family == AfInet6 ? AF_INET6 : AF_INET, subnet, buf, sizeof buf)) return string();
    return string(buf);
}

void QvAdapterHeartbeat::insertHeartbeatPair(const string& startdAddress, const string& regmgrAddress) {
    std::lock_guard<std::mutex> g(lock_);
    pairs_.emplace_back(startdAddress, regmgrAddress);
}

void QvAdapterHeartbeat::dump(unsigned long long flags) {
    std::lock_guard<std::mutex> g(lock_);
    dprintfx(flags, "HB: Heartbeat map: interval %d, port %d, %d pair(s)\n", interval_, port_, (int)pairs_.size());
    for (const auto& p : pairs_) dprintfx(flags, "HB: \t%s -> %s\n", p.first.c_str(), p.second.c_str());
}

int QvAdapterHeartbeat::routeFastPath(QvStream& s) {
    // The lock is held throughout, so the members are used directly; calling interval() or port()
    // here would lock the same mutex again.
    std::lock_guard<std::mutex> g(lock_);
    if (!s.route(interval_) || !s.route(port_)) return 0;
    int n = (int)pairs_.size();
    if (!s.route(n)) return 0;
    if (s.isEncoding()) {
        for (auto& p : pairs_)
            if (!s.route(p.first) || !s.route(p.second)) return 0;
        return 1;
    }
    // The received count is checked before it drives the loop; 65536 is still accepted.
    if (n < 0 || n > 65536) return 0;
    for (int i = 0; i < n; ++i) {
        string a, b;
        if (!s.route(a) || !s.route(b)) return 0;
        // Decoded pairs go behind those already held, as nothing clears the list first.
        pairs_.emplace_back(a, b);
    }
    return 1;
}

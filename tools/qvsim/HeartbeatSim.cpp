/*
 * Keeps a set of address pairs, each with a port, and sends one UDP beat per pair every round from
 * a thread of its own. A map body is decoded by parseMap and merged into the set by apply; run
 * then takes a copy of the set each round and hands each pair to beat. One mutex guards the pairs,
 * the silent addresses, the interval and the running flag, while the beat counter is atomic so
 * that it can be read without the lock.
 */
#include "HeartbeatSim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "QvSim.h"

namespace qvsim {

HeartbeatSim::HeartbeatSim() : interval_(1), running_(false), sent_(0) {}

HeartbeatSim::~HeartbeatSim() { stop(); }

// Each count and string length is bounded before use. On false, `out` may already hold the
// interval, the port and some of the pairs, so a caller must drop it.
bool HeartbeatSim::parseMap(const std::string& body, HeartbeatMap& out) {
    XdrReader r(body);
    int32_t interval = 0, port = 0, n = 0;
    if (!r.getInt(interval) || !r.getInt(port) || !r.getInt(n) || n < 0 || n > 4096) return false;
    out.interval = interval;
    out.port = port;
    out.pairs.clear();
    for (int i = 0; i < n; ++i) {
        std::string a, b;
        if (!r.getString(a, 256) || !r.getString(b, 256)) return false;
        out.pairs.emplace_back(a, b);
    }
    return true;
}

void HeartbeatSim::apply(const HeartbeatMap& map) {
    std::lock_guard<std::mutex> g(mtx_);
    // A map speaks only for the startd addresses it names. With (A,M1) and (B,M1) held, a map with
    // just (A,M2) leaves (A,M2) and (B,M1); a map without pairs removes nothing.
    std::set<std::string> from;
    for (const auto& p : map.pairs) from.insert(p.first);
    for (auto it = pairs_.begin(); it != pairs_.end();)
        it = from.count(it->first.first) ? pairs_.erase(it) : std::next(it);
    for (const auto& p : map.pairs) pairs_[p] = map.port;
    // The interval is shared by all pairs, unlike the port, and a map with zero or less keeps the
    // one in force.
    if (map.interval > 0) interval_ = map.interval;
    cv_.notify_all();
}

void HeartbeatSim::start() {
    std::lock_guard<std::mutex> g(mtx_);
    // Assigning to a std::thread that is still joinable ends the process, so a second start must
    // not reach the assignment.
    if (running_) return;
    running_ = true;
    thread_ = std::thread(&HeartbeatSim::run, this);
}

void HeartbeatSim::stop() {
    {
        std::lock_guard<std::mutex> g(mtx_);
        running_ = false;
        cv_.notify_all();
    }
    // The join is outside the locked block because run needs the mutex to see the flag and leave.
    // The joinable test lets the destructor call stop again, or without a start.
    if (thread_.joinable()) thread_.join();
}

void HeartbeatSim::silence(const std::vector<std::string>& addresses, bool silent) {
    std::lock_guard<std::mutex> g(mtx_);
    // An address need not be in a pair yet: it stays silent for maps applied later, until it is
    // resumed.
    for (const std::string& a : addresses) {
        if (silent)
            silent_.insert(a);
        else
            silent_.erase(a);
    }
}

std::vector<std::pair<std::string, std::string>> HeartbeatSim::pairs() {
    std::lock_guard<std::mutex> g(mtx_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : pairs_) out.push_back(p.first);
    return out;
}

bool HeartbeatSim::beat(const std::string& from, const std::string& to, int port) {
    const bool v6 = from.find(':') != std::string::npos;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    static const char kBeat[] = "QV_HB\n";
    if (v6) {
        sockaddr_in6 src{}, dst{};
        src.sin6_family = dst.sin6_family = AF_INET6;
        dst.sin6_port = htons((uint16_t)port);
        // Binding to `from` with port 0 fixes the sender address while the kernel picks the port.
        // Both addresses must be of the same family, or inet_pton fails. The 6 bytes sent leave
        // out the literal's closing NUL.
        ok = inet_pton(AF_INET6, from.c_str(), &src.sin6_addr) == 1 &&
             inet_pton(AF_INET6, to.c_str(), &dst.sin6_addr) == 1 && bind(fd, (sockaddr*)&src, sizeof src) == 0 &&
             sendto(fd, kBeat, 6, 0, (sockaddr*)&dst, sizeof dst) == 6;
    } else {
        sockaddr_in src{}, dst{};
        src.sin_family = dst.sin_family = AF_INET;
        dst.sin_port = htons((uint16_t)port);
        ok = inet_pton(AF_INET, from.c_str(), &src.sin_addr) == 1 &&
             inet_pton(AF_INET, to.c_str(), &dst.sin_addr) == 1 && bind(fd, (sockaddr*)&src, sizeof src) == 0 &&
             sendto(fd, kBeat, 6, 0, (sockaddr*)&dst, sizeof dst) == 6;
    }
    close(fd);
    return ok;
}

void HeartbeatSim::run() {
    std::unique_lock<std::mutex> g(mtx_);
    while (running_) {
        std::vector<std::pair<std::pair<std::string, std::string>, int>> now;
        for (const auto& p : pairs_)
            if (!silent_.count(p.first.first)) now.emplace_back(p.first, p.second);
        int interval = interval_;
        // The lock is released while sending so that apply and silence need not wait for the
        // sockets. A beat already copied into `now` can therefore still go out just after silence
        // returns.
        g.unlock();
        for (const auto& p : now)
            if (beat(p.first.first, p.first.second, p.second)) sent_.fetch_add(1);
        g.lock();
        cv_.wait_for(g, std::chrono::seconds(interval), [this] { return !running_; });
    }
}

}  // namespace qvsim

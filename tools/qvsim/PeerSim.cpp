/*
 * Accepts connections in one thread and reads each in a worker thread, recording every transaction
 * it decodes and answering the codes that have a reply set. Tests set replies and modes from their
 * own thread, then look at or wait for the records. The mutex guards the records, both reply
 * tables and the worker list; the mode flags and the connection counter are atomics. Workers are
 * kept until stop joins them.
 */
#include "PeerSim.h"

#include <chrono>

namespace qvsim {

PeerSim::PeerSim() : running_(false), dropping_(false), refusing_(false), refused_(false), connections_(0) {}

PeerSim::~PeerSim() { stop(); }

bool PeerSim::start(const std::string& address, int port) {
    if (!listener_.listenTcp(address, port)) return false;
    address_ = address;
    // The port is read back from the listener, so that one picked for port 0 is known and can be
    // opened again after a spell of refusing.
    port_ = listener_.port();
    running_ = true;
    thread_ = std::thread(&PeerSim::serve, this);
    return true;
}

void PeerSim::stop() {
    running_ = false;
    // The accepting thread is joined first, so no worker can be added after the list is swapped
    // out. The workers are joined without the lock, since they take it to record what they
    // receive.
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> g(mtx_);
        workers.swap(workers_);
    }
    for (std::thread& w : workers) w.join();
    listener_.close();
}

void PeerSim::replyTo(unsigned code, int value) {
    std::lock_guard<std::mutex> g(mtx_);
    replies_[code] = value;
}

void PeerSim::replyRecord(unsigned code, const std::string& bytes) {
    std::lock_guard<std::mutex> g(mtx_);
    record_replies_[code] = bytes;
}

void PeerSim::setRefusing(bool refuse) {
    // `refusing_` is the wish and `refused_` what serve has put in effect; the listener is closed
    // and reopened in serve's thread only. Testing `running_` keeps this from waiting forever when
    // no thread serves.
    refusing_ = refuse;
    while (running_ && refused_ != refuse) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void PeerSim::serve() {
    while (running_) {
        if (refusing_ != refused_) {
            if (refusing_)
                listener_.close();
            else
                while (running_ && !listener_.listenTcp(address_, port_))
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            refused_ = refusing_.load();
        }
        if (refused_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        std::unique_ptr<Connection> c(new Connection());
        std::string peer;
        // The bounded wait brings the loop back to look at the flags even when nobody connects.
        if (!listener_.accept(*c, &peer, 100)) continue;
        // Numbers start at 0 and dropped connections use one up too, so the numbers in the records
        // can have gaps.
        int n = connections_.fetch_add(1);
        if (dropping_) {
            c->close();
            continue;
        }
        std::lock_guard<std::mutex> g(mtx_);
        workers_.emplace_back(&PeerSim::serveConnection, this, std::move(c), peer, n);
    }
}

void PeerSim::serveConnection(std::unique_ptr<Connection> c, std::string peer, int connection) {
    // One connection may carry several transactions; it ends when the peer
    // closes it or the stand-in stops.
    while (running_) {
        Transaction t;
        if (!c->readTransaction(t, 200)) {
            // A timeout is told from a closed or broken connection by the error text alone: one
            // with "time" or "Time" in it means a quiet spell, and the loop goes on to test
            // `running_` again.
            if (c->error().find("time") != std::string::npos || c->error().find("Time") != std::string::npos)
                continue;
            break;
        }
        std::string reply;
        bool answer = false;
        {
            std::lock_guard<std::mutex> g(mtx_);
            auto raw = record_replies_.find(t.code());
            auto it = replies_.find(t.code());
            // A record reply wins over an int reply set for the same code.
            if (raw != record_replies_.end()) {
                answer = true;
                reply = raw->second;
            } else if (it != replies_.end()) {
                answer = true;
                XdrWriter w;
                w.putInt(it->second);
                reply = w.bytes();
            }
            received_.push_back(Received{t, peer, connection});
        }
        cv_.notify_all();
        // The transaction is recorded and announced before the reply goes out, so waitFor can
        // return before the peer has its answer.
        if (answer && !c->sendRecord(reply)) break;
    }
}

std::vector<Received> PeerSim::received() {
    std::lock_guard<std::mutex> g(mtx_);
    return received_;
}

int PeerSim::count(unsigned code) {
    std::lock_guard<std::mutex> g(mtx_);
    int n = 0;
    for (const Received& r : received_)
        if (r.t.code() == code) ++n;
    return n;
}

bool PeerSim::waitFor(unsigned code, int n, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lk(mtx_);
    // The predicate counts for itself because it runs with the mutex held; calling count() here
    // would lock the same mutex twice.
    return cv_.wait_until(lk, until, [&] {
        int k = 0;
        for (const Received& r : received_)
            if (r.t.code() == code) ++k;
        return k >= n;
    });
}

bool PeerSim::waitConnections(int n, int timeout_ms) {
    // New connections do not signal `cv_`, so this polls. With a timeout of 50 it looks at 0, 20
    // and 40 ms, then gives up at about 60.
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        if (connections_.load() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int PeerSim::countString(const std::string& body, const std::string& text) {
    XdrWriter w;
    w.putString(text);
    // The needle is the encoded form, length word and padding included: "ab" becomes 00 00 00 02
    // 61 62 00 00. XDR items start at multiples of 4, so a match at another offset is not a string
    // and is not counted.
    const std::string& needle = w.bytes();
    int n = 0;
    for (size_t p = body.find(needle); p != std::string::npos; p = body.find(needle, p + needle.size()))
        if (p % 4 == 0) ++n;
    return n;
}

bool PeerSim::hasString(const std::string& body, const std::string& text) { return countString(body, text) > 0; }

std::vector<std::string> PeerSim::hostList(const std::string& body) {
    std::vector<std::string> hosts;
    XdrReader r(body);
    int32_t n = 0;
    if (!r.getInt(n) || n < 0) return hosts;
    for (int32_t i = 0; i < n; ++i) {
        std::string h;
        // A body cut short gives the names read so far, not an empty list.
        if (!r.getString(h, 4096)) break;
        hosts.push_back(h);
    }
    return hosts;
}

bool PeerSim::powerStates(const std::string& body, PowerStates& out) {
    out = PowerStates();
    XdrReader r(body);
    int32_t n = 0;
    if (!r.getInt(n) || n < 0) return false;
    for (int32_t i = 0; i < n; ++i) {
        std::string h;
        if (!r.getString(h, 4096)) return false;
        out.hosts.push_back(h);
    }
    for (int32_t i = 0; i < n; ++i) {
        int32_t v = 0;
        if (!r.getInt(v)) return false;
        out.states.push_back(v);
    }
    // All names come before all states, so hosts[i] goes with states[i]. On false `out` may be
    // partly filled.
    return r.remaining() == 0;
}

}  // namespace qvsim

// PeerSim: a stand-in daemon that takes transactions on one address and
// port and records them: the central manager (228 machine updates, 246
// energy data, 259 power states), a master (189, 193), a schedd (263 verification batches) or
// a startd (264 verification acknowledgements). Each received transaction is
// kept with its peer address. It can answer a command with an int (264 is
// answered 1), and it can be told to drop every connection at once, as a
// central manager that is going away does.
#ifndef QVSIM_PEERSIM_H
#define QVSIM_PEERSIM_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QvSim.h"

namespace qvsim {

struct Received {
    Transaction t;
    std::string peer;
    int connection;  // the order in which its connection was accepted
};

class PeerSim {
public:
    PeerSim();
    ~PeerSim();
    PeerSim(const PeerSim&) = delete;
    PeerSim& operator=(const PeerSim&) = delete;

    // Listens on `address`:`port` (0: a free port) and serves in a thread.
    bool start(const std::string& address, int port);
    void stop();
    int port() const { return listener_.port(); }

    // Commands answered with an int reply record after the request.
    void replyTo(unsigned code, int value);
    // Commands answered with this reply record (XDR bytes) instead.
    void replyRecord(unsigned code, const std::string& bytes);
    // While set, every connection is closed as soon as it is accepted.
    void setDropping(bool drop) { dropping_ = drop; }
    // While set, the port is closed: connections are refused. Returns once
    // the change is in effect.
    void setRefusing(bool refuse);

    // Connections accepted (dropped ones included).
    int connections() const { return connections_.load(); }
    std::vector<Received> received();
    int count(unsigned code);
    // Waits until `count(code) >= n`.
    bool waitFor(unsigned code, int n, int timeout_ms);
    bool waitConnections(int n, int timeout_ms);

    // Whether `body` holds the XDR string `text` (its length word and bytes):
    // the machine names a 228 body carries, for the central manager's checks.
    static bool hasString(const std::string& body, const std::string& text);
    static int countString(const std::string& body, const std::string& text);
    // The host names of a 263 or 264 body: int count, then the names.
    static std::vector<std::string> hostList(const std::string& body);
    // A 259 body: int count, the host names, then one power state per host.
    // False when the body is cut short or holds anything after them.
    struct PowerStates {
        std::vector<std::string> hosts;
        std::vector<int> states;
    };
    static bool powerStates(const std::string& body, PowerStates& out);

private:
    void serve();
    void serveConnection(std::unique_ptr<Connection> c, std::string peer, int connection);

    Listener listener_;
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::atomic<bool> running_;
    std::atomic<bool> dropping_;
    std::atomic<bool> refusing_;
    std::atomic<bool> refused_;
    std::string address_;
    int port_ = 0;
    std::atomic<int> connections_;
    std::mutex mtx_;
    std::condition_variable cv_;
    std::vector<Received> received_;
    std::map<unsigned, int> replies_;
    std::map<unsigned, std::string> record_replies_;
};

}  // namespace qvsim

#endif

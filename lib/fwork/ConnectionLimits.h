// ConnectionLimits: how many inbound connections a daemon serves at once, in
// all and per peer, so that a flood from one peer never locks the others out.
//
// Each connection takes a slot under a key (the peer's numeric address over
// TCP, its uid over the Unix-domain socket) before a thread serves it, and
// gives it back when it ends. A peer is privileged when it is a configured
// machine of the cluster (TCP) or root, the product's user or an
// administrator (Unix-domain). Ordinary peers share the total less a reserve
// that only privileged peers may use, and each ordinary key has a lower
// bound of its own than a privileged one.
#ifndef QV_CONNECTIONLIMITS_H
#define QV_CONNECTIONLIMITS_H

#include <mutex>
#include <string>
#include <unordered_map>

class ConnectionLimits {
public:
    struct Bounds {
        int total = 1024;          // every connection
        int reserved = 256;        // of the total, kept for privileged peers
        int per_peer = 64;         // one ordinary key
        int per_privileged = 512;  // one privileged key
    };
    ConnectionLimits() {}
    explicit ConnectionLimits(const Bounds& b) : bounds_(b) {}

    // Why take() refused: 0 it did not; 1 the key's bound; 2 the total
    // (ordinary peers: the total less the reserve).
    enum Refusal { TAKEN = 0, PEER_BOUND = 1, TOTAL_BOUND = 2 };
    Refusal take(const std::string& key, bool privileged);
    void give(const std::string& key, bool privileged);

    void setBounds(const Bounds& b);
    Bounds bounds();
    int total();
    int ofKey(const std::string& key);

private:
    std::mutex mtx_;
    Bounds bounds_;
    int total_ = 0;
    int ordinary_ = 0;
    std::unordered_map<std::string, int> per_key_;
};

#endif

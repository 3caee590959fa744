// ConnectionLimits: how many inbound connections a daemon serves at once, in
// all, per class of peer and per peer, so that a flood from one peer, or
// from many addresses outside the cluster, never locks the others out.
//
// Each connection takes a slot under a key (the peer's numeric address over
// TCP, its uid over the Unix-domain socket) before a thread serves it, and
// gives it back when it ends. A peer is of one of three classes:
// - privileged: a configured machine of the cluster (TCP), or root, the
//   product's user or an administrator (Unix-domain);
// - local: any other user on the Unix-domain socket;
// - outside: any other TCP peer.
// Local and outside peers each have a share of their own: outside peers
// never take the slots of local users and the other way round. What is left
// of the total (the reserve) only privileged peers may use; they may also
// take any free slot. Each ordinary key has a lower bound of its own than a
// privileged one.
#ifndef QV_CONNECTIONLIMITS_H
#define QV_CONNECTIONLIMITS_H

#include <mutex>
#include <string>
#include <unordered_map>

class ConnectionLimits {
public:
    enum PeerClass { PRIVILEGED = 0, LOCAL = 1, OUTSIDE = 2 };
    struct Bounds {
        int total = 1024;          // every connection
        int reserved = 256;        // of the total, kept for privileged peers
        int local_share = 256;     // all local users together
        int outside_share = 512;   // all outside peers together
        int per_peer = 64;         // one ordinary key
        int per_privileged = 512;  // one privileged key
    };
    // The shares for a total: a quarter reserved, a quarter for local users,
    // half for outside peers (each at least 1 when the total allows it).
    static Bounds forTotal(int total);

    ConnectionLimits() {}
    explicit ConnectionLimits(const Bounds& b) : bounds_(b) {}

    // Why take() refused: 0 it did not; 1 the key's bound; 2 the total, or
    // the share of the peer's class.
    enum Refusal { TAKEN = 0, PEER_BOUND = 1, TOTAL_BOUND = 2 };
    Refusal take(const std::string& key, PeerClass cls);
    void give(const std::string& key, PeerClass cls);

    void setBounds(const Bounds& b);
    Bounds bounds();
    int total();
    int ofClass(PeerClass cls);
    int ofKey(const std::string& key);

private:
    std::mutex mtx_;
    Bounds bounds_;
    int total_ = 0;
    int of_class_[3] = {0, 0, 0};
    std::unordered_map<std::string, int> per_key_;
};

#endif

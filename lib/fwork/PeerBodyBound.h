// PeerBodyBound: a bound on the bytes of record bodies one peer has in
// flight (being read, or read and not yet applied), on top of the bound each
// body has on its own. Many connections from one peer, each with a big body,
// then cannot drive the daemon's memory up: a body that would pass the
// peer's bound waits, unread, until the peer's earlier bodies are applied.
//
// Before it reads a body, a reader charges the most the body may take (at
// most the bound itself); once the body is read the charge shrinks to what
// it really took, and it ends when the body is freed. A charge is granted
// when it fits beside what the peer has in flight, or when the peer has
// nothing in flight, so one body of the largest size its command allows
// always passes. A peer's readers are let in in the order they came.
#ifndef QV_PEERBODYBOUND_H
#define QV_PEERBODYBOUND_H

#include <stddef.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class PeerBodyBound {
public:
    // The bytes a body holds of its peer's bound, given back when it ends.
    class Charge {
    public:
        Charge() {}
        ~Charge() { reset(); }
        Charge(Charge&& o) noexcept { *this = std::move(o); }
        Charge& operator=(Charge&& o) noexcept;
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;
        // Gives the bytes back.
        void reset();
        // Keeps only `bytes` of the charge (what the body really took).
        void shrink(size_t bytes);
        size_t bytes() const { return bytes_; }
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        friend class PeerBodyBound;
        PeerBodyBound* owner_ = nullptr;
        std::string key_;
        size_t bytes_ = 0;
    };

    explicit PeerBodyBound(size_t bound);
    PeerBodyBound(const PeerBodyBound&) = delete;
    PeerBodyBound& operator=(const PeerBodyBound&) = delete;

    // Charges peer `key` with a body of at most `most` bytes, waiting while
    // it does not fit. False (nothing charged) once stop() was called.
    bool charge(const std::string& key, size_t most, Charge& out);
    // Lets every waiting reader go without a charge; later charges fail.
    void stop();

    size_t bound() const { return bound_; }
    size_t inFlight(const std::string& key);
    // Readers waiting for room.
    int waiting();

private:
    struct Peer {
        size_t bytes = 0;
        unsigned long next_ticket = 0;  // the next reader's place
        unsigned long serving = 0;      // the place let in next
    };
    // The peers in shards by their key's hash, each with its own lock: the
    // readers of different peers (every connection thread, at every report)
    // seldom meet on one lock.
    struct Shard {
        std::mutex mtx;
        std::condition_variable cv;
        std::unordered_map<std::string, Peer> peers;
    };
    static const size_t kShards = 64;
    Shard& shardOf(const std::string& key) { return shards_[std::hash<std::string>()(key) % kShards]; }
    void give(const std::string& key, size_t bytes);

    Shard shards_[kShards];
    size_t bound_;
    std::atomic<bool> stopped_{false};
    std::atomic<int> waiting_{0};
};

#endif

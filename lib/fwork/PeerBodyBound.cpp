/*
 * Tracks the bytes in flight and a ticket queue for each peer key, guarded by the lock of the
 * key's shard. charge() takes a ticket, sleeps until its turn and room coincide, then records the
 * bytes in a Charge. Shrinking, resetting or destroying that Charge returns them through give(),
 * which wakes the shard's readers. A Charge points back at its bound, so the bound must outlive
 * it.
 */
#include "PeerBodyBound.h"

#include <utility>

PeerBodyBound::Charge& PeerBodyBound::Charge::operator=(Charge&& o) noexcept {
    if (this != &o) {
        reset();
        owner_ = o.owner_;
        key_ = std::move(o.key_);
        bytes_ = o.bytes_;
        o.owner_ = nullptr;
        o.bytes_ = 0;
        o.key_.clear();
    }
    return *this;
}

void PeerBodyBound::Charge::reset() {
    if (owner_) owner_->give(key_, bytes_);
    owner_ = nullptr;
    bytes_ = 0;
    key_.clear();
}

void PeerBodyBound::Charge::shrink(size_t bytes) {
    if (!owner_ || bytes >= bytes_) return;
    owner_->give(key_, bytes_ - bytes);
    bytes_ = bytes;
}

PeerBodyBound::PeerBodyBound(size_t bound) : bound_(bound ? bound : 1) {}

bool PeerBodyBound::charge(const std::string& key, size_t most, Charge& out) {
    // Bytes still held in `out` go back first, or the reader could wait for room it occupies
    // itself.
    out.reset();
    const size_t want = most < bound_ ? most : bound_;
    Shard& sh = shardOf(key);
    std::unique_lock<std::mutex> lk(sh.mtx);
    if (stopped_) return false;
    Peer& p = sh.peers[key];
    const unsigned long ticket = p.next_ticket++;
    // Only the ticket being served may pass, so a small body queues behind a big one. With a bound
    // of 100 and 60 in flight, a want of 50 waits until at most 50 remain.
    auto fits = [&] {
        if (stopped_) return true;
        Peer& q = sh.peers[key];
        return q.serving == ticket && (q.bytes == 0 || q.bytes + want <= bound_);
    };
    if (!fits()) {
        ++waiting_;
        sh.cv.wait(lk, fits);
        --waiting_;
    }
    Peer& q = sh.peers[key];
    ++q.serving;
    if (stopped_) {
        // After a stop, waiters leave in no set order; `serving` just counts them out until the
        // entry can go.
        if (q.bytes == 0 && q.serving == q.next_ticket) sh.peers.erase(key);
        sh.cv.notify_all();
        return false;
    }
    q.bytes += want;
    out.owner_ = this;
    out.key_ = key;
    out.bytes_ = want;
    // The next reader of this peer may fit too.
    sh.cv.notify_all();
    return true;
}

void PeerBodyBound::give(const std::string& key, size_t bytes) {
    Shard& sh = shardOf(key);
    std::lock_guard<std::mutex> lk(sh.mtx);
    auto it = sh.peers.find(key);
    if (it == sh.peers.end()) return;
    Peer& p = it->second;
    p.bytes = bytes < p.bytes ? p.bytes - bytes : 0;
    // A peer with nothing in flight and nobody waiting is forgotten, so
    // passing peers do not grow the table.
    if (p.bytes == 0 && p.serving == p.next_ticket) sh.peers.erase(it);
    sh.cv.notify_all();
}

void PeerBodyBound::stop() {
    // Set before the locks are taken, so a reader that saw it false is asleep by the notify.
    stopped_ = true;
    // Each shard's readers see it under their lock, or are woken.
    for (Shard& sh : shards_) {
        std::lock_guard<std::mutex> lk(sh.mtx);
        sh.cv.notify_all();
    }
}

size_t PeerBodyBound::inFlight(const std::string& key) {
    Shard& sh = shardOf(key);
    std::lock_guard<std::mutex> lk(sh.mtx);
    auto it = sh.peers.find(key);
    return it == sh.peers.end() ? 0 : it->second.bytes;
}

int PeerBodyBound::waiting() { return waiting_; }

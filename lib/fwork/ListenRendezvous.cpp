/*
 * Uses a semaphore as a countdown: arm() creates it already held for read once per listener,
 * report() gives back one share, and wait() asks for the write lock, which needs the shares gone.
 */
#include "ListenRendezvous.h"

#include "LockHold.h"
#include "Printer.h"
#include "Semaphore.h"

ListenRendezvous::~ListenRendezvous() { delete count_; }

void ListenRendezvous::arm(int listeners) {
    std::lock_guard<std::mutex> g(mtx_);
    delete count_;
    count_ = new Semaphore(0, listeners, SEM_DEFAULT);
    dprintfx(D_LOCKING,
             "LOCK: (%s) Initialized lock listening_count as held for read by %d readers.  Current state is %s, %d "
             "shared locks\n",
             __PRETTY_FUNCTION__, listeners, count_->state(), count_->sharedCount());
}

void ListenRendezvous::wait() {
    Semaphore* rendezvous;
    {
        std::lock_guard<std::mutex> g(mtx_);
        rendezvous = count_;
    }
    if (!rendezvous) return;
    {
        // Granted once every listener has given back its share.
        WRITE_LOCK_HOLD(all_reported, rendezvous, "listening_count");
    }
    {
        // The last report releases its share under mtx_, so taking mtx_ here lets that call leave
        // the semaphore before it is deleted.
        std::lock_guard<std::mutex> g(mtx_);
        count_ = nullptr;
    }
    delete rendezvous;
}

void ListenRendezvous::report(int rc) {
    if (rc != 0) {
        int none = 0;
        // Swaps only from 0: after reports of 5 and then 7, failure_ stays 5.
        failure_.compare_exchange_strong(none, rc);
    }
    std::lock_guard<std::mutex> g(mtx_);
    if (count_ && count_->sharedCount() > 0) RELEASE_LOCK(count_, "listening_count");
}

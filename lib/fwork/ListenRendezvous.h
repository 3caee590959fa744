#ifndef QV_LISTEN_RENDEZVOUS_H
#define QV_LISTEN_RENDEZVOUS_H

#include <atomic>
#include <mutex>

class Semaphore;

// The start-up meeting of a daemon's main thread with its listener threads.
// The main thread arms it with the number of listeners it is about to start;
// each listener reports once, from handleOpenReturn, whether its socket
// opened; wait() returns when every listener has reported. The first failure
// reported is kept so the main thread can end the daemon before it
// announces itself.
class ListenRendezvous {
public:
    ListenRendezvous() = default;
    ListenRendezvous(const ListenRendezvous&) = delete;
    ListenRendezvous& operator=(const ListenRendezvous&) = delete;
    ~ListenRendezvous();

    void arm(int listeners);
    // Blocks until every armed listener has reported, then disarms; a
    // report after that is only recorded.
    void wait();
    // A listener's result: 0 opened, anything else a failure.
    void report(int rc);
    int failure() const { return failure_.load(); }

private:
    std::mutex mtx_;                // guards count_'s pointer
    Semaphore* count_ = nullptr;    // held for read once per listener still to report
    std::atomic<int> failure_{0};   // first nonzero rc reported
};

#endif

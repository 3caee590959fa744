// StreamAcceptors: the threads that take and serve a daemon's stream
// connections. Peers such as startds open one short connection per report,
// so starting a thread for each (and ending it) would cost more than the
// report itself. Instead a fixed set of threads each waits for the next connection
// on the listening socket (the kernel hands each connection to one of them),
// serves it, and waits again.
//
// Slow or idle peers cannot keep the others waiting: the listener thread
// watches the set, and when every thread is busy and none has finished a
// connection for the stall time while connections wait, it takes them itself
// and hands each to the fallback (a thread of its own).
#ifndef QV_STREAMACCEPTORS_H
#define QV_STREAMACCEPTORS_H

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>

class StreamAcceptors {
public:
    // Serves one accepted connection (and closes it).
    typedef std::function<void(int fd, const struct sockaddr_storage& addr, socklen_t len)> Serve;
    StreamAcceptors(int threads, int stall_ms, Serve serve, Serve fallback);
    // Waits until the threads have stopped (they stop once `wake_fd` is
    // readable and the connection they serve is done).
    ~StreamAcceptors();

    // The listener thread's part: starts the threads on `listen_fd` and
    // watches them until `wake_fd` becomes readable; then -1 (the listener
    // stops; the threads stop with it). -1 at once when the threads cannot
    // be started.
    int run(int listen_fd, int wake_fd);

    int busy() const { return busy_.load(); }
    long served() const { return served_.load(); }
    long fallbacks() const { return fallbacks_.load(); }

private:
    struct Start {
        StreamAcceptors* self;
        int listen_fd;
        int wake_fd;
    };
    static void body(void* start);
    void work(int listen_fd, int wake_fd);
    long long nowMs() const;

    int size_;
    int stall_ms_;
    Serve serve_;
    Serve fallback_;
    std::atomic<int> started_;
    std::atomic<int> running_;
    std::atomic<int> busy_;
    std::atomic<long long> last_progress_ms_;
    std::atomic<long> served_;
    std::atomic<long> fallbacks_;
};

#endif

/*
 * Runs a fixed set of threads that accept and serve connections from one listening socket, while
 * the caller of run watches over them. The threads keep shared atomic counts of how many run and
 * how many are busy, and the time one last finished. From these run decides when to accept
 * connections itself and pass them to the fallback. Both sides stop on a readable wake descriptor,
 * which neither reads, so it stays readable for the others.
 */
#include "StreamAcceptors.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "Dprintf.h"
#include "Thread.h"

StreamAcceptors::StreamAcceptors(int threads, int stall_ms, Serve serve, Serve fallback)
    : size_(threads > 0 ? threads : 1),
      stall_ms_(stall_ms > 0 ? stall_ms : 1),
      serve_(serve),
      fallback_(fallback),
      started_(0),
      running_(0),
      busy_(0),
      last_progress_ms_(0),
      served_(0),
      fallbacks_(0) {}

// The threads work on this object, so it waits for them; idle ones stay in their wait until the
// wake descriptor is readable.
StreamAcceptors::~StreamAcceptors() {
    while (running_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

long long StreamAcceptors::nowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace {

// Takes one waiting connection; the descriptor, or -1 when none waits.
int acceptOne(int listen_fd, struct sockaddr_storage* addr, socklen_t* len) {
    for (;;) {
        *len = sizeof *addr;
        int fd = ::accept4(listen_fd, reinterpret_cast<struct sockaddr*>(addr), len, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        // The failure concerns one connection or an interrupted call, not the listening socket, so
        // the next one is tried.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            dprintfx(D_ALWAYS, "%s: Unable to accept a stream connection: %s\n", dprintf_command(),
                     std::strerror(errno));
            // The connection stays queued and the socket readable, so without this pause the
            // caller would come straight back here.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }
}

}  // namespace

int StreamAcceptors::run(int listen_fd, int wake_fd) {
    if (listen_fd < 0) return -1;
    // Only the first call starts threads; a later one goes straight to watching.
    if (!started_.exchange(1)) {
        // Threads that find no connection go back to waiting.
        ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
        // Starts the stall clock; from 0, the threads would count as stalled as soon as all were
        // busy.
        last_progress_ms_ = nowMs();
        for (int i = 0; i < size_; ++i) {
            Start* s = new Start{this, listen_fd, wake_fd};
            if (Thread::start(Thread::default_attrs, &StreamAcceptors::body, s, NO_CONFIG_LOCK_AT_STARTUP,
                              "connection") < 0) {
                // A thread that starts frees its Start itself. Those already started carry on as a
                // smaller set.
                delete s;
                break;
            }
            running_.fetch_add(1);
        }
        if (running_.load() == 0) return -1;
    }
    for (;;) {
        struct pollfd p[2];
        p[0].fd = wake_fd;
        p[0].events = POLLIN;
        p[0].revents = 0;
        p[1].fd = listen_fd;
        p[1].events = POLLIN;
        p[1].revents = 0;
        // Only when every thread is busy does the listen queue need looking at.
        bool all_busy = busy_.load() >= running_.load();
        // Nothing signals a change of the busy count, so the poll times out to look again: every
        // 501 ms for a stall time of 1000.
        int n = ::poll(p, all_busy ? 2 : 1, stall_ms_ / 2 + 1);
        if (n < 0 && errno != EINTR) return -1;
        if (wake_fd >= 0 && (p[0].revents & POLLIN)) return -1;
        if (!all_busy || !(p[1].revents & POLLIN)) continue;
        // The counts may have changed during the poll. With a stall time of 1000 and a last finish
        // at 5000, the fallback is used from 6001 on.
        if (busy_.load() < running_.load() || nowMs() - last_progress_ms_.load() <= stall_ms_) {
            // The listening socket is still readable, so the next poll could return at once; the
            // pause prevents a busy loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms_ / 10 + 1));
            continue;
        }
        // Every thread is held by a peer that does not finish: the waiting
        // connections get threads of their own.
        for (;;) {
            struct sockaddr_storage addr;
            socklen_t len;
            int fd = acceptOne(listen_fd, &addr, &len);
            if (fd < 0) break;
            fallbacks_.fetch_add(1);
            fallback_(fd, addr, len);
        }
    }
}

void StreamAcceptors::body(void* start) {
    Start* s = static_cast<Start*>(start);
    StreamAcceptors* self = s->self;
    int listen_fd = s->listen_fd, wake_fd = s->wake_fd;
    delete s;
    self->work(listen_fd, wake_fd);
    // Must be the last use of self, since the destructor may return once the count is 0.
    self->running_.fetch_sub(1);
}

void StreamAcceptors::work(int listen_fd, int wake_fd) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return;
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    // One of the waiting threads is woken for each connection.
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = listen_fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev) != 0) {
        ::close(ep);
        return;
    }
    // Added without the exclusive flag, so that the wake-up reaches every waiting thread.
    if (wake_fd >= 0) {
        std::memset(&ev, 0, sizeof ev);
        ev.events = EPOLLIN;
        ev.data.fd = wake_fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, wake_fd, &ev);
    }
    for (;;) {
        struct epoll_event got[2];
        int n = ::epoll_wait(ep, got, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        bool woken = false;
        for (int i = 0; i < n; ++i)
            if (got[i].data.fd == wake_fd) woken = true;
        if (woken) break;
        // Takes connections until none waits; the socket is non-blocking, so the thread then
        // returns to epoll_wait, where it can be woken to stop.
        for (;;) {
            struct sockaddr_storage addr;
            socklen_t len;
            int fd = acceptOne(listen_fd, &addr, &len);
            if (fd < 0) break;
            busy_.fetch_add(1);
            served_.fetch_add(1);
            serve_(fd, addr, len);
            last_progress_ms_ = nowMs();
            busy_.fetch_sub(1);
        }
    }
    ::close(ep);
}

/*
 * Callers queue events from their own threads, and one thread per object takes them off the front,
 * encodes them and writes them to the scheduler. The mutex guards only the queue and the stop
 * flag; the connection members belong to the delivery thread and need no lock until that thread
 * has been joined. Each event carries one reference, taken on queueing, which passes with the
 * pointer from queue to thread and back, and whoever removes the event for good must release it.
 */
#include "SchedulerEventChannel.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "AllCommands.h"
#include "Datum.h"
#include "Dprintf.h"
#include "FileDesc.h"
#include "QvStream.h"
#include "RmEvent.h"
#include "TransAction.h"

size_t SchedulerEventChannel::limit = 100000;

SchedulerEventChannel::SchedulerEventChannel(const std::string& id, const std::string& host, int port)
    : id_(id), host_(host), port_(port) {
    // Started in the body, when every other member is initialised, because run() may use them at
    // once.
    thread_ = std::thread([this] { run(); });
}

SchedulerEventChannel::~SchedulerEventChannel() {
    {
        // Set under the lock, so the thread cannot test the flag, miss the notification and then
        // sleep.
        std::lock_guard<std::mutex> g(mtx_);
        stop_ = true;
    }
    cv_.notify_all();
    // The join must come before the cleanup: run() uses the connection without a lock and may put
    // its event back in the queue before it returns. It can last as long as a connect or send in
    // progress.
    if (thread_.joinable()) thread_.join();
    closePeer();
    for (RmEvent* e : queue_) e->rel_ref("SchedulerEventChannel");
    queue_.clear();
}

void SchedulerEventChannel::push(RmEvent* e) {
    if (!e) return;
    // Taken before the event is visible in the queue, since the thread may send and release it
    // immediately.
    e->get_ref("SchedulerEventChannel");
    RmEvent* dropped = nullptr;
    {
        std::lock_guard<std::mutex> g(mtx_);
        if (queue_.size() >= limit) {
            dropped = queue_.front();
            queue_.pop_front();
        }
        queue_.push_back(e);
    }
    cv_.notify_one();
    if (dropped) {
        dprintfx(D_ALWAYS, "Event queue of scheduler %s on %s is full (%zu events): the oldest event (%s) is dropped.\n",
                 id_.c_str(), host_.c_str(), limit, dropped->eventName());
        dropped->rel_ref("SchedulerEventChannel");
    }
}

void SchedulerEventChannel::dropPending() {
    std::deque<RmEvent*> gone;
    {
        std::lock_guard<std::mutex> g(mtx_);
        gone.swap(queue_);
    }
    for (RmEvent* e : gone) e->rel_ref("SchedulerEventChannel");
}

size_t SchedulerEventChannel::pending() {
    std::lock_guard<std::mutex> g(mtx_);
    return queue_.size();
}

void SchedulerEventChannel::closePeer() {
    // The stream is built on the file object, so it goes first; deleting the file object closes
    // the descriptor.
    delete stream_;
    stream_ = nullptr;
    delete file_;
    file_ = nullptr;
    fd_ = -1;
    header_sent_ = false;
}

int SchedulerEventChannel::connectPeer() {
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    std::string port = std::to_string(port_);
    if (port_ <= 0 || port_ > 65535 || getaddrinfo(host_.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
        dprintfx(D_FULLDEBUG, "Cannot resolve %s:%d of scheduler %s.\n", host_.c_str(), port_, id_.c_str());
        return -1;
    }
    int fd = -1;
    for (struct addrinfo* a = res; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            // A socket also becomes writable when its connect fails, so SO_ERROR decides. The five
            // seconds apply per address: two silent addresses take ten.
            if (::poll(&p, 1, 5000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                rc = 0;
        }
        if (rc != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0) return -1;
    int flags = fcntl(fd, F_GETFL);
    // Blocking mode is restored because a non-blocking write would return at once instead of
    // waiting for the send timeout below.
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // A scheduler that stops reading holds the thread at most this long.
    struct timeval tv = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    file_ = new FileDesc(fd);
    stream_ = new QvStream(file_, XDR_ENCODE, false);
    stream_->setRouteFlag(makeRouteWord(QV_XactResd, QV_XactAPI, RmApiEventCmd));
    header_sent_ = false;
    return 0;
}

// Needs an open connection, as it reads the peer version from stream_. The caller keeps the
// event's reference whatever the result.
int SchedulerEventChannel::sendOne(RmEvent* e) {
    // The event is encoded whole in memory first: one that cannot be encoded
    // is dropped (and not sent again) without a byte of it on the
    // connection, so the scheduler never reads a record cut short.
    datum body = {nullptr, 0};
    bool encoded;
    {
        QvStream mem(&body, XDR_ENCODE);
        mem.setPeerVersion(stream_->peerVersion());
        int type = (int)e->sub_type();
        encoded = mem.route(type) && e->routeFastPath(mem) && mem.xdrbuf_flush();
    }
    if (!encoded) {
        dprintfx(D_ALWAYS, "Event %s for scheduler %s cannot be encoded; it is dropped.\n", e->eventName(),
                 id_.c_str());
        std::free(body.dptr);
        return DROPPED;
    }
    stream_->encode();
    // Every event is a transaction of its own: each record begins with the
    // connection header.
    bool sent = stream_->routeHeader() && stream_->writeRecordBody(body) && stream_->endofrecord(TRUE);
    std::free(body.dptr);
    return sent ? SENT : FAILED;
}

void SchedulerEventChannel::run() {
    int pause_ms = 1000;
    for (;;) {
        RmEvent* e = nullptr;
        {
            std::unique_lock<std::mutex> g(mtx_);
            // A stop wins over waiting events; the destructor releases those.
            cv_.wait(g, [this] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            // The thread owns the event in flight; dropPending leaves it alone.
            e = queue_.front();
            queue_.pop_front();
        }
        bool sent = false;
        if (stream_ || connectPeer() == 0) {
            int rc = sendOne(e);
            if (rc == DROPPED) {
                e->rel_ref("SchedulerEventChannel");
                continue;
            }
            sent = rc == SENT;
            if (!sent) {
                dprintfx(D_ALWAYS,
                         "Sending event %s to scheduler %s at %s:%d failed; it is sent again on a new connection.\n",
                         e->eventName(), id_.c_str(), host_.c_str(), port_);
                closePeer();
            }
        } else {
            dprintfx(D_FULLDEBUG, "Cannot connect to scheduler %s at %s:%d; its events wait.\n", id_.c_str(),
                     host_.c_str(), port_);
        }
        if (sent) {
            pause_ms = 1000;
            delivered_.fetch_add(1);
            e->rel_ref("SchedulerEventChannel");
            continue;
        }
        std::unique_lock<std::mutex> g(mtx_);
        // Back to the front, so that later events do not overtake it.
        queue_.push_front(e);
        // The predicate tests only the stop flag, so a new event does not cut the pause short, but
        // shutdown does.
        cv_.wait_for(g, std::chrono::milliseconds(pause_ms), [this] { return stop_; });
        if (stop_) return;
        // Successive failures wait 1000, 2000, 4000, 8000, 16000 and then 30000 ms, as 32000
        // exceeds the cap.
        pause_ms = pause_ms * 2 > 30000 ? 30000 : pause_ms * 2;
    }
}

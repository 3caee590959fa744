/*
 * Delivers transactions to one peer, one after the other, on a worker thread that lives only as
 * long as there is work. enqueue adds to the waiting list and starts the worker when none is
 * running; run takes the front transaction, sends it through attempt and lets the transaction's
 * own reInit decide what follows a failure. The list, the running flag and the current pointer
 * change under the queue's mutex, and the condition variable tells drain and the destructor about
 * it. A process-wide registry and stop flag let stopAll cut short the back-off waits of the live
 * queues.
 */
#include "MachineQueue.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>

#include "Dprintf.h"
#include "FileDesc.h"
#include "NetProcess.h"
#include "NetRecordStream.h"
#include "QvStream.h"
#include "ReservedPort.h"
#include "Thread.h"

namespace {

// The constructors copy these defaults into the queue, so a later change of a default reaches only
// queues built after it.
std::atomic<int> g_first_backoff{1000};
std::atomic<int> g_longest_backoff{60000};
std::atomic<int> g_max_length{1024};
// Set to 1 by stopAll and not set back here. Workers read it without the queue's mutex, hence the
// atomic.
std::atomic<int> g_stopped{0};

// Every live queue, so that a shut-down reaches them all.
std::mutex& registryMutex() {
    // Allocated once and not deleted, so that a queue destroyed while static objects are being
    // torn down still finds a usable mutex.
    static std::mutex* m = new std::mutex;
    return *m;
}
std::set<MachineQueue*>& registry() {
    static std::set<MachineQueue*>* s = new std::set<MachineQueue*>;
    return *s;
}

const int CONNECT_TIMEOUT_MS_DEFAULT = 30000;

// Turns the stream timeout from seconds into milliseconds. A value of 5 gives 5000; 0, a negative
// value or anything above 30 gives the default of 30000, so a connect is never awaited longer than
// that.
int connectTimeoutMs() {
    int t = NetRecordStream::timeout_interval;
    if (t <= 0 || t > 30) return CONNECT_TIMEOUT_MS_DEFAULT;
    return t * 1000;
}

// A connected stream socket to `addr`, or -1 (errno set). With `reserved`
// the socket is bound to a reserved port first when the process may bind
// one.
int connectOnce(const struct sockaddr* addr, socklen_t len, int timeout_ms, const char* source, bool reserved) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below can bound
    // the wait.
    int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    bool bound = false;
    if (reserved && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6)) {
        // A port whose last connection sits in TIME_WAIT may be taken again
        // (to another peer; the same peer fails at connect and is retried).
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The source text is an IPv4 address, so it is not passed on for IPv6. When no reserved
        // port is obtained, bound stays false and the plain source bind below still applies.
        bound = bindReservedPort(fd, addr->sa_family, addr->sa_family == AF_INET ? source : nullptr) != 0;
    }
    // A socket can be bound only once, so this is skipped after a successful reserved bind.
    if (!bound && source && *source && addr->sa_family == AF_INET) {
        struct sockaddr_in src;
        std::memset(&src, 0, sizeof src);
        src.sin_family = AF_INET;
        // Keep the TIME_WAIT of this connection from blocking listeners on
        // its port, and let the port be chosen at connect time.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        // Text that is not an IPv4 address is passed over and the kernel picks the source; a valid
        // address that cannot be bound fails the whole try.
        if (inet_pton(AF_INET, source, &src.sin_addr) == 1 &&
            ::bind(fd, reinterpret_cast<struct sockaddr*>(&src), sizeof src) != 0) {
            // close may overwrite errno, and connectWithTimeout reads errno to decide on another
            // try, so it is kept across the close here and in the branches below.
            int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
    }
    int rc = ::connect(fd, addr, len);
    if (rc < 0 && errno == EINPROGRESS) {
        struct pollfd p;
        p.fd = fd;
        p.events = POLLOUT;
        p.revents = 0;
        int n;
        do {
            n = ::poll(&p, 1, timeout_ms);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            ::close(fd);
            errno = ETIMEDOUT;
            return -1;
        }
        // A writable socket only says that the connect has finished. Whether it worked is in
        // SO_ERROR, which must be read before the socket is used.
        int err = 0;
        socklen_t elen = sizeof err;
        if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0 || err != 0) {
            int saved = n < 0 ? errno : err;
            ::close(fd);
            // An error of 0 would leave the caller with -1 and an errno that means success, so a
            // refusal is reported instead.
            errno = saved ? saved : ECONNREFUSED;
            return -1;
        }
        rc = 0;
    }
    if (rc < 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    int flags = ::fcntl(fd, F_GETFL);
    // Only the timed connect needed non-blocking mode; the descriptor is handed on in blocking
    // mode.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int connectWithTimeout(const struct sockaddr* addr, socklen_t len, int timeout_ms, const char* source = nullptr,
                       bool reserved = false) {
    // A reserved port whose earlier connection to the same peer is still in
    // TIME_WAIT cannot connect: the next try takes another port.
    for (int tries = 0;; ++tries) {
        int fd = connectOnce(addr, len, timeout_ms, source, reserved);
        // Only the two address errors of a reserved bind lead to another try. tries runs from 0 to
        // 3, so at most four sockets are opened before the last error goes to the caller.
        if (fd >= 0 || !reserved || tries >= 3 || (errno != EADDRNOTAVAIL && errno != EADDRINUSE)) return fd;
    }
}

// Binds the datagram socket `fd` to a reserved port (and `source` when
// given) when the process may bind one; 1 when bound.
int bindDatagramSource(int fd, int family, const char* source) {
    return bindReservedPort(fd, family, family == AF_INET ? source : nullptr);
}

}  // namespace

// ---------------------------------------------------------------- set-up

static void registerQueue(MachineQueue* q) {
    std::lock_guard<std::mutex> lk(registryMutex());
    registry().insert(q);
}

MachineQueue::MachineQueue(Machine* m, MachineQueueKind k)
    : machine(m),
      kind(k),
      destination(destinationOf(k)),
      explicit_port(0),
      current(nullptr),
      running(false),
      stopping(false),
      first_backoff_ms(g_first_backoff.load()),
      longest_backoff_ms(g_longest_backoff.load()),
      max_length(g_max_length.load()),
      eot(new EOTCmd(k == QUEUE_MASTER_DGRAM ? SockDgram : SockStream), __PRETTY_FUNCTION__) {
    description = string(kindName(k)) + " queue of " + (m ? m->getName() : string("?"));
    // Comes last because stopAll may lock this queue and signal it as soon as it is in the
    // registry.
    registerQueue(this);
}

// QUEUE_KIND_COUNT marks a queue that serves no daemon kind. With no explicit port either,
// peerPort yields 0, so only stream transactions can be sent here: connectStream takes the Unix
// path before it asks for a port.
MachineQueue::MachineQueue(const string& path, unsigned dest)
    : machine(nullptr),
      kind(QUEUE_KIND_COUNT),
      destination(dest),
      unix_path(path),
      explicit_port(0),
      current(nullptr),
      running(false),
      stopping(false),
      first_backoff_ms(g_first_backoff.load()),
      longest_backoff_ms(g_longest_backoff.load()),
      max_length(g_max_length.load()),
      eot(new EOTCmd(SockStream), __PRETTY_FUNCTION__) {
    description = string("queue to Unix socket ") + path;
    registerQueue(this);
}

// The explicit port serves streams and datagrams alike, and with no machine set resolve falls back
// to the host name.
MachineQueue::MachineQueue(const string& h, int port, unsigned dest)
    : machine(nullptr),
      kind(QUEUE_KIND_COUNT),
      destination(dest),
      host(h),
      explicit_port(port),
      current(nullptr),
      running(false),
      stopping(false),
      first_backoff_ms(g_first_backoff.load()),
      longest_backoff_ms(g_longest_backoff.load()),
      max_length(g_max_length.load()),
      eot(new EOTCmd(SockStream), __PRETTY_FUNCTION__) {
    description = string("queue to ") + h + ":" + string(port);
    registerQueue(this);
}

// The order matters. The queue leaves the registry first, so that stopAll cannot reach it any
// more, then refuses new work, and then waits for running to turn false, the worker's last change
// to the queue. An attempt already under way is finished first, which can take as long as its
// connect timeout.
MachineQueue::~MachineQueue() {
    {
        std::lock_guard<std::mutex> lk(registryMutex());
        registry().erase(this);
    }
    std::deque<OutboundTransAction*> dropped;
    {
        std::unique_lock<std::mutex> lk(mtx);
        stopping = true;
        dropped.swap(waiting);
        cv.notify_all();
        cv.wait(lk, [this] { return !running; });
    }
    // Done without the mutex, because purge and release run the transaction's own code, which may
    // free it.
    for (OutboundTransAction* t : dropped) {
        t->purge();
        release(t);
    }
    if (eot.get())
        dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
                 (void*)eot.get(), eot->display_ref() - 1);
    eot = RefHold<EOTCmd>();
}

// Both master kinds share one destination, and so do negotiator and collector, which belong to the
// central manager. Any other kind gives QV_XactIgnore, the value enqueue takes to mean that no
// destination is set.
unsigned MachineQueue::destinationOf(MachineQueueKind k) {
    switch (k) {
    case QUEUE_MASTER_STREAM:
    case QUEUE_MASTER_DGRAM: return QV_XactMaster;
    case QUEUE_SCHEDD: return QV_XactSchedd;
    case QUEUE_STARTD: return QV_XactStartd;
    case QUEUE_RESD: return QV_XactResd;
    case QUEUE_REGMGR: return QV_XactRegMgr;
    case QUEUE_NEGOTIATOR:
    case QUEUE_COLLECTOR: return QV_XactCM;
    default: return QV_XactIgnore;
    }
}

const char* MachineQueue::kindName(MachineQueueKind k) {
    switch (k) {
    case QUEUE_MASTER_STREAM: return "master";
    case QUEUE_MASTER_DGRAM: return "master datagram";
    case QUEUE_SCHEDD: return "schedd";
    case QUEUE_STARTD: return "startd";
    case QUEUE_RESD: return "resource manager";
    case QUEUE_REGMGR: return "region manager";
    case QUEUE_NEGOTIATOR: return "negotiator";
    case QUEUE_COLLECTOR: return "collector";
    default: return "explicit";
    }
}

void MachineQueue::setDefaultBackoff(int first_ms, int longest_ms) {
    g_first_backoff = first_ms > 0 ? first_ms : 1;
    g_longest_backoff = longest_ms >= first_ms ? longest_ms : first_ms;
}

void MachineQueue::setDefaultMaxLength(int n) { g_max_length = n > 0 ? n : 1; }

void MachineQueue::setBackoff(int first_ms, int longest_ms) {
    // The longest delay is never left below the first: 500 and 100 give a constant 500 ms, and 0
    // and 0 give 1 ms for both.
    std::lock_guard<std::mutex> lk(mtx);
    first_backoff_ms = first_ms > 0 ? first_ms : 1;
    longest_backoff_ms = longest_ms >= first_backoff_ms ? longest_ms : first_backoff_ms;
}

void MachineQueue::setMaxLength(int n) {
    std::lock_guard<std::mutex> lk(mtx);
    // Lowering the limit drops nothing that already waits; enqueue refuses until the length has
    // fallen below the new limit.
    max_length = n > 0 ? n : 1;
}

int MachineQueue::maxLength() {
    std::lock_guard<std::mutex> lk(mtx);
    return max_length;
}

int MachineQueue::stopped() { return g_stopped.load(); }

void MachineQueue::stopAll() {
    // Set before the workers are woken, so that a woken worker finds it and leaves its back-off.
    g_stopped = 1;
    // Only wake the workers here: they drop what waits themselves, outside
    // the registry lock (a release may delete a machine and its queues).
    std::lock_guard<std::mutex> lk(registryMutex());
    for (MachineQueue* q : registry()) {
        // Taking the mutex keeps the notification from falling between a worker's check of the
        // flag and its going to sleep, where it would be lost.
        std::lock_guard<std::mutex> qlk(q->mtx);
        q->cv.notify_all();
    }
}

int MachineQueue::length() {
    std::lock_guard<std::mutex> lk(mtx);
    return (int)waiting.size() + (current ? 1 : 0);
}

// ---------------------------------------------------------------- queueing

void MachineQueue::release(OutboundTransAction* t) {
    // Has to come before rel_ref, which may free the transaction.
    t->dequeued();
    t->rel_ref(__PRETTY_FUNCTION__);
}

int MachineQueue::enqueue(OutboundTransAction* t) {
    if (!t) return 0;
    // This is the queue's own reference. It goes back in release, or at the end of this method
    // when the transaction is refused.
    t->get_ref(__PRETTY_FUNCTION__);
    if (t->getDestination() == QV_XactIgnore) t->destination(destination);
    t->machine = machine;
    int refused = 0;
    int size = 0;
    bool start = false;
    {
        std::lock_guard<std::mutex> lk(mtx);
        // The transaction being attempted counts too: with a limit of 1024, one in progress and
        // 1023 waiting make the queue full.
        size = (int)waiting.size() + (current ? 1 : 0);
        if (g_stopped.load() || stopping) {
            refused = 2;
        } else if (size >= max_length) {
            refused = 1;
        } else {
            waiting.push_back(t);
            // Called with the mutex held, so that the worker cannot take the transaction before it
            // knows its queue. The hook must therefore not call methods that lock this queue.
            t->enqueued(this);
            if (!running) {
                // Set here and not by the new thread, so that two callers in quick succession
                // start one worker between them.
                running = true;
                start = true;
            }
        }
    }
    if (refused) {
        if (refused == 1)
            dprintfx(D_ALWAYS, "%s: The %s is full (%d transactions); transaction %d is dropped.\n", dprintf_command(),
                     description.c_str(), size, t->getCommand());
        else
            dprintfx(D_ALWAYS, "%s: The %s is stopped; transaction %d is dropped.\n", dprintf_command(),
                     description.c_str(), t->getCommand());
        t->cancel();
        t->rel_ref(__PRETTY_FUNCTION__);
        return 0;
    }
    // Called after the mutex is given up, since the failure path in startWorker locks it again.
    if (start) startWorker();
    return 1;
}

void MachineQueue::startWorker() {
    // The worker keeps the machine (and so this queue) alive while it runs.
    if (machine) machine->get_ref("MachineQueue worker");
    int rc = Thread::start(Thread::default_attrs, &MachineQueue::body, this, NO_CONFIG_LOCK_AT_STARTUP,
                           "MachineQueue");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to start the thread of the %s (%s); its transactions wait for the next one.\n",
                 dprintf_command(), description.c_str(), std::strerror(-rc));
        // Read before running is cleared: from then on a waiting destructor may go ahead and the
        // fields may be gone.
        Machine* m = machine;
        {
            std::lock_guard<std::mutex> lk(mtx);
            running = false;
            cv.notify_all();
        }
        if (m) m->rel_ref("MachineQueue worker");
    }
}

void MachineQueue::body(void* arg) {
    MachineQueue* q = static_cast<MachineQueue*>(arg);
    Machine* m = q->machine;
    q->run();  // the queue must not be touched once run() has returned
    if (m) m->rel_ref("MachineQueue worker");
}

int MachineQueue::purge() {
    std::deque<OutboundTransAction*> dropped;
    {
        std::lock_guard<std::mutex> lk(mtx);
        // The list is swapped out under the mutex and released after it. The transaction being
        // attempted is not in the list and goes on.
        dropped.swap(waiting);
        cv.notify_all();
    }
    for (OutboundTransAction* t : dropped) {
        dprintfx(D_FULLDEBUG, "%s: Transaction %d is dropped from the %s.\n", dprintf_command(), t->getCommand(),
                 description.c_str());
        t->purge();
        release(t);
    }
    return (int)dropped.size();
}

void MachineQueue::drain() {
    std::unique_lock<std::mutex> lk(mtx);
    // Asks for running to be false as well, so the worker has finished with the queue when this
    // returns. Transactions added during the wait prolong it.
    cv.wait(lk, [this] { return waiting.empty() && !current && !running; });
}

// Called with the mutex held. With 1000 and 60000 the delays are 1000 after the first failure,
// 2000 after the second and 32000 after the sixth; the seventh would give 64000 and is cut to
// 60000. The long long keeps the last doubling from overflowing an int.
int MachineQueue::backoffFor(int failures) {
    long long d = first_backoff_ms;
    for (int i = 1; i < failures && d < longest_backoff_ms; ++i) d *= 2;
    if (d > longest_backoff_ms) d = longest_backoff_ms;
    return (int)d;
}

void MachineQueue::run() {
    for (;;) {
        if (g_stopped.load()) purge();
        OutboundTransAction* t;
        {
            std::lock_guard<std::mutex> lk(mtx);
            // The check and the clearing of running happen under one lock, the one enqueue pushes
            // under. A transaction is thus either seen here or finds running false and starts a
            // new worker.
            if (waiting.empty()) {
                running = false;
                cv.notify_all();
                return;
            }
            t = waiting.front();
            waiting.pop_front();
            current = t;
        }

        int failures = 0;
        for (;;) {
            t->start();
            if (attempt(t)) {
                release(t);
                break;
            }
            ++failures;
            int answer = t->reInit(failures);
            // A transaction that wants another try after the process has stopped falls through to
            // the branch that gives it up.
            if (answer == RETRY && !g_stopped.load()) {
                int delay;
                {
                    std::lock_guard<std::mutex> lk(mtx);
                    delay = backoffFor(failures);
                }
                dprintfx(D_FULLDEBUG, "%s: Attempt %d of transaction %d on the %s failed; next attempt in %d ms.\n",
                         dprintf_command(), failures, t->getCommand(), description.c_str(), delay);
                std::unique_lock<std::mutex> lk(mtx);
                // Other notifications, such as those of purge, do not end the wait early; only the
                // two stop conditions do.
                cv.wait_for(lk, std::chrono::milliseconds(delay), [this] { return stopping || g_stopped.load(); });
                if (stopping || g_stopped.load()) {
                    lk.unlock();
                    dprintfx(D_ALWAYS, "%s: Transaction %d on the %s is dropped: the queue is stopping.\n",
                             dprintf_command(), t->getCommand(), description.c_str());
                    t->purge();
                    release(t);
                    break;
                }
                lk.unlock();
                t->requeue();
                continue;
            }
            if (answer == REMOVE) {
                int n = purge();
                dprintfx(D_ALWAYS,
                         "%s: Transaction %d on the %s is removed after %d failed attempts; %d waiting transactions "
                         "are dropped with it.\n",
                         dprintf_command(), t->getCommand(), description.c_str(), failures, n);
            } else {
                dprintfx(D_ALWAYS, "%s: Transaction %d on the %s is given up after %d failed attempts.\n",
                         dprintf_command(), t->getCommand(), description.c_str(), failures);
            }
            release(t);
            break;
        }

        // The transaction may already be freed here. Until current is cleared it is only compared
        // with null, so drain and length still count the work as unfinished.
        std::lock_guard<std::mutex> lk(mtx);
        current = nullptr;
        cv.notify_all();
    }
}

// ---------------------------------------------------------------- one attempt

int MachineQueue::attempt(OutboundTransAction* t) {
    // Queues without a machine have no counters, hence the null checks below.
    TransActionCounter* counter = machine ? &machine->getTransActionCounter() : nullptr;
    Thread* self = Thread::getThread();
    self->remoteMachine = machine;
    int ok = 0;

    if (t->socketType() == SockDgram) {
        datum record;
        {
            QvStream out(&record, XDR_ENCODE);
            ok = t->executeCommand(&out);
            // A size of 0 means the record has not reached the datum yet, so it is flushed before
            // the stream goes out of scope.
            if (ok && record.dsize == 0) out.xdrbuf_flush();
        }
        Thread::loseControl();
        if (counter) counter->incrData(TOTAL_OUT_TRANSACTIONS);
        if (ok) ok = sendRecordDatagram(record, t->wantsReservedPort());
        std::free(record.dptr);
        if (!ok && counter) counter->incrData(FAILED_OUT_TRANSACTIONS);
    } else {
        FileDesc* fd = connectStream(t->wantsReservedPort());
        // Counts the try whether or not it connected; the transaction itself is counted only once
        // there is a connection.
        if (counter) counter->incrData(TOTAL_CONNECTIONS);
        if (!fd) {
            if (counter) counter->incrData(FAILED_CONNECTIONS);
        } else {
            QvStream s(fd, XDR_ENCODE, true);
            if (counter) counter->incrData(TOTAL_OUT_TRANSACTIONS);
            ok = t->executeCommand(&s);
            // Only after a transaction that worked; after a failure the stream may have stopped in
            // the middle of a record.
            if (ok && end_with_eot && eot.get()) eot->endConnection(&s);
            Thread::loseControl();
            if (!ok && counter) counter->incrData(FAILED_OUT_TRANSACTIONS);
        }
    }
    self->remoteMachine = nullptr;
    return ok;
}

int MachineQueue::peerPort(SocketType type) {
    // An explicit port wins over the process's port table. A result of 0 makes the callers fail
    // the attempt with a log line.
    if (explicit_port > 0) return explicit_port;
    if (kind == QUEUE_KIND_COUNT || !NetProcess::theNetProcess) return 0;
    return NetProcess::theNetProcess->daemonPort(kind, type);
}

// Fills in at most maxOut addresses and returns their number. Numeric addresses recorded for the
// machine come first, and if at least one of them parses the resolver is not asked; otherwise the
// machine's name, or the explicit host, is looked up.
int MachineQueue::resolve(SocketType type, int port, struct sockaddr_storage* out, socklen_t* outlen, int maxOut) {
    int n = 0;
    SimpleVector<string> addrs;
    if (machine) addrs = machine->getAddresses();
    for (int i = 0; i < addrs.size() && n < maxOut; ++i) {
        struct sockaddr_in v4;
        struct sockaddr_in6 v6;
        std::memset(&v4, 0, sizeof v4);
        std::memset(&v6, 0, sizeof v6);
        if (inet_pton(AF_INET, addrs[i].c_str(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons((uint16_t)port);
            std::memcpy(&out[n], &v4, sizeof v4);
            outlen[n++] = sizeof v4;
        } else if (inet_pton(AF_INET6, addrs[i].c_str(), &v6.sin6_addr) == 1) {
            v6.sin6_family = AF_INET6;
            v6.sin6_port = htons((uint16_t)port);
            std::memcpy(&out[n], &v6, sizeof v6);
            outlen[n++] = sizeof v6;
        }
    }
    if (n > 0) return n;

    const string& name = machine ? machine->getName() : host;
    if (name.empty()) return 0;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list each address several times, once per type, and
    // use up the few places in out.
    hints.ai_socktype = type == SockDgram ? SOCK_DGRAM : SOCK_STREAM;
    struct addrinfo* res = nullptr;
    string service(port);
    int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        dprintfx(D_ALWAYS, "%s: Unable to resolve host %s for the %s: %s\n", dprintf_command(), name.c_str(),
                 description.c_str(), gai_strerror(rc));
        return 0;
    }
    for (struct addrinfo* ai = res; ai && n < maxOut; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(struct sockaddr_storage)) continue;
        std::memcpy(&out[n], ai->ai_addr, ai->ai_addrlen);
        outlen[n++] = ai->ai_addrlen;
    }
    freeaddrinfo(res);
    return n;
}

FileDesc* MachineQueue::connectStream(bool reserved_port) {
    if (!unix_path.empty()) {
        struct sockaddr_un sun;
        std::memset(&sun, 0, sizeof sun);
        sun.sun_family = AF_UNIX;
        // The comparison leaves room for the terminating zero that memset has put there.
        if ((size_t)unix_path.length() >= sizeof sun.sun_path) {
            dprintfx(D_ALWAYS, "%s: The Unix socket path %s is too long.\n", dprintf_command(), unix_path.c_str());
            return nullptr;
        }
        std::memcpy(sun.sun_path, unix_path.c_str(), unix_path.length());
        int fd = connectWithTimeout(reinterpret_cast<struct sockaddr*>(&sun), sizeof sun, connectTimeoutMs());
        if (fd < 0) {
            dprintfx(D_FULLDEBUG, "%s: Unable to connect to %s: %s\n", dprintf_command(), unix_path.c_str(),
                     std::strerror(errno));
            return nullptr;
        }
        return new FileDesc(fd);
    }

    int port = peerPort(SockStream);
    if (port <= 0) {
        dprintfx(D_ALWAYS, "%s: No stream port is known for the %s.\n", dprintf_command(), description.c_str());
        return nullptr;
    }
    const int MAXADDR = 8;
    struct sockaddr_storage addrs[MAXADDR];
    socklen_t lens[MAXADDR];
    int n = resolve(SockStream, port, addrs, lens, MAXADDR);
    // Reported when resolve finds no address and the loop does not run.
    int lastErr = EHOSTUNREACH;
    string source;
    if (NetProcess::theNetProcess) source = NetProcess::theNetProcess->source_address;
    // The first address that answers wins. Each has its own timeout, so eight silent addresses at
    // 30000 ms each can hold the worker for four minutes.
    for (int i = 0; i < n; ++i) {
        int fd = connectWithTimeout(reinterpret_cast<struct sockaddr*>(&addrs[i]), lens[i], connectTimeoutMs(),
                                    source.c_str(), reserved_port);
        if (fd >= 0) return new FileDesc(fd);
        lastErr = errno;
    }
    dprintfx(D_FULLDEBUG, "%s: Unable to connect for the %s (port %d): %s\n", dprintf_command(), description.c_str(),
             port, std::strerror(lastErr));
    return nullptr;
}

int MachineQueue::sendRecordDatagram(const datum& record, bool reserved_port) {
    int port = peerPort(SockDgram);
    if (port <= 0) {
        dprintfx(D_ALWAYS, "%s: No datagram port is known for the %s.\n", dprintf_command(), description.c_str());
        return 0;
    }
    const int MAXADDR = 4;
    struct sockaddr_storage addrs[MAXADDR];
    socklen_t lens[MAXADDR];
    int n = resolve(SockDgram, port, addrs, lens, MAXADDR);
    if (n <= 0) return 0;
    // Only the first address is used: a datagram gives no sign of whether it arrived, so there is
    // nothing to base a second choice on.
    int fd = ::socket(addrs[0].ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    FileDesc sock(fd);
    if (reserved_port) {
        string source;
        if (NetProcess::theNetProcess) source = NetProcess::theNetProcess->source_address;
        bindDatagramSource(fd, addrs[0].ss_family, source.c_str());
    }
    int sent = NetRecordStream::sendDatagram(sock, reinterpret_cast<struct sockaddr*>(&addrs[0]), lens[0], record);
    if (sent < 0) {
        dprintfx(D_FULLDEBUG, "%s: Unable to send a datagram for the %s: %s\n", dprintf_command(),
                 description.c_str(), std::strerror(errno));
        return 0;
    }
    return 1;
}

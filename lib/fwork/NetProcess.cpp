/*
 * Runs a daemon process: it opens the listeners, finds out who is at the other end of a connection
 * and passes commands to their rows in the command table. main blocks the signals, sets the
 * process up under thread control, starts the signal thread and waits for shutdown. A stream
 * connection goes through admitConnection, serveConnection and identifyPeer, and then, header by
 * header, through dispatchConfirmed to dispatch. state_mtx guards the listener list, the
 * connection count and the manager pointers, and state_cv announces listener and shutdown changes;
 * config_lock covers the configuration that peers are judged by.
 */
#include "NetProcess.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define QV_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_LEAK_CHECKER 1
#endif
#endif
#if QV_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif
#include <cstring>
#include <thread>
#include <ctime>

#include "ConfigReadHold.h"
#include "ConnectionStream.h"
#include "Dprintf.h"
#include "FileDesc.h"
#include "MachineQueue.h"
#include "PasswdLookup.h"
#include "Printer.h"
#include "PrinterToFile.h"
#include "QvStream.h"
#include "RefHold.h"
#include "ReverseLookupCache.h"
#include "Thread.h"
#include "VersionLine.h"

NetProcess* NetProcess::theNetProcess = nullptr;
SemaphoreConfig NetProcess::config_lock(1, 0, SEM_DEFAULT);
QvNetProcess* QvNetProcess::theQvNetProcess = nullptr;

namespace {

// The signals the signal thread takes; blocked in every thread.
const int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGUSR1, SIGUSR2, SIGCONT, SIGPIPE, SIGCHLD};

// main blocks this set and signalBody waits for it. sigwait needs its signals blocked, so both
// take them from the one list.
void handledSignals(sigset_t* set) {
    sigemptyset(set);
    for (int s : kSignals) sigaddset(set, s);
}

bool isHandledSignal(int sig) {
    for (int s : kSignals)
        if (s == sig) return true;
    return false;
}

// The numeric text of an address ("127.0.0.2"); IPv4-mapped IPv6 addresses
// are given in their IPv4 form.
string numericAddress(const struct sockaddr* addr, socklen_t len) {
    char text[INET6_ADDRSTRLEN] = "";
    if (addr->sa_family == AF_INET6) {
        const struct sockaddr_in6* a6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
            // The last four bytes of a mapped address are the IPv4 address. Giving that form lets
            // the peer match a machine known by its IPv4 text.
            inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], text, sizeof text);
            return string(text);
        }
    }
    if (getnameinfo(addr, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return string("unknown");
    return string(text);
}

int peerPort(const struct sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const struct sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&addr)->sin6_port);
    // Other families have no port. The tests for a reserved port ask for a value above 0, so -1
    // never passes them.
    return -1;
}

// Waits until `fd` can be read or the wake pipe has a byte: 1 readable,
// 0 woken (stop), -1 error.
int waitReadable(int fd, int wakefd) {
    for (;;) {
        struct pollfd p[2];
        p[0].fd = fd;
        p[0].events = POLLIN;
        p[0].revents = 0;
        p[1].fd = wakefd;
        p[1].events = POLLIN;
        p[1].revents = 0;
        // With no wake pipe only fd is watched, and the wait cannot be ended from outside.
        int n = ::poll(p, wakefd >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // Checked before fd, so that a stop wins over connections still pending. The byte is not
        // read, so later calls on the same pipe return 0 as well.
        if (wakefd >= 0 && p[1].revents) return 0;
        if (p[0].revents & (POLLERR | POLLNVAL)) return -1;
        if (p[0].revents) return 1;
    }
}

}  // namespace

// Allocated by startListenerThread and freed by listenerBody, or by the starter when no thread
// could be started.
struct NetProcess::ListenerStart {
    NetProcess* process;
    ListenInfo* info;
};

// Holds copies, because the acceptor's variables are gone by the time the thread reads them. The
// slot travels along so that the thread can give it back.
struct NetProcess::ConnectionStart {
    NetProcess* process;
    int fd;
    struct sockaddr_storage addr;
    socklen_t len;
    ConnectionKind kind;
    ConnectionSlot slot;
};

// ---------------------------------------------------------------- life

NetProcess::NetProcess()
    : effective_uid(0),
      effective_uid_saved(0),
      foreground(0),
      machine_authenticate(0),
      max_connections(1024),
      first_record_timeout(5),
      stall_timeout(10),
      product_uid(-1),
      listeners_opened(0),
      connections(0),
      shutdown_started(0),
      shutdown_done(0),
      registered_signals(0),
      cm_machine(nullptr),
      resd_machine(nullptr),
      regmgr_machine(nullptr),
      local_machine(nullptr) {
    std::memset(ports, 0, sizeof ports);
    theNetProcess = this;
}

NetProcess::~NetProcess() {
    setCmMachine(nullptr);
    setResdMachine(nullptr);
    setRegMgrMachine(nullptr);
    // The listener threads use their ListenInfo up to the moment they turn inactive, so they are
    // woken and awaited before the objects are deleted. Only listeners made by startListeners are
    // owned and deleted here.
    wakeUpListenSockets();
    waitForListenSockets();
    for (ListenInfo* li : owned_listeners) delete li;
    owned_listeners.clear();
    listeners.clear();
    if (local_machine) local_machine->rel_ref(__PRETTY_FUNCTION__);
    local_machine = nullptr;
    if (theNetProcess == this) theNetProcess = nullptr;
}

QvNetProcess::QvNetProcess() { theQvNetProcess = this; }

QvNetProcess::QvNetProcess(int) { theQvNetProcess = this; }

QvNetProcess::~QvNetProcess() {
    if (theQvNetProcess == this) theQvNetProcess = nullptr;
}

int QvNetProcess::addStartdListToVerify(HostTable*, string&) {
    dprintfx(D_ALWAYS, "%s: Unexpected list of host names received in from %s. No action is taken.\n",
             __PRETTY_FUNCTION__, myName());
    return -1;
}

void NetProcess::exit(int code) {
    // Ends without running the destructors of static objects: other threads
    // (a connection being finished, a queue) may still be running, and one
    // that takes the thread-control lock or logs after those objects are
    // gone crashes the process on its way out. What must reach a file is
    // written by now; stdio buffers are flushed here.
    std::fflush(nullptr);
#if QV_LEAK_CHECKER
    // The leak check a normal exit would run.
    __lsan_do_leak_check();
#endif
    std::_Exit(code);
}

void NetProcess::usage() {
    dprintfx(D_ALWAYS | D_NOHEADER, "Usage: %s [-v] [-f] [-c communication_directory] [-C core_directory]\n",
             myName());
}

// Once the log goes to a file, somebody starting the daemon at a terminal would see nothing, so
// the message is also written to standard error.
void NetProcess::startRefused(const char* format, ...) {
    string text;
    va_list ap;
    va_start(ap, format);
    vformat_to_string(text, format, ap);
    va_end(ap);
    dprintfx(D_ALWAYS, "%s", text.c_str());
    if (log_on_file) {
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
}

// Returns 0 to go on and 2 after printing the usage, which happens for an unknown option and for a
// request for help; -v prints the version and ends the process here.
int NetProcess::checkDaemonOptions(int argc, char** argv) {
    for (int i = 1; i < argc && argv[i]; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "-f") == 0) continue;
        // The option needs a value after it. A trailing -c is not matched here and ends up
        // reported as unknown.
        if ((std::strcmp(a, "-c") == 0 || std::strcmp(a, "-C") == 0) && i + 1 < argc && argv[i + 1]) {
            ++i;
            continue;
        }
        if (std::strcmp(a, "-v") == 0) {
            // Nothing is read or opened: the line goes to standard output
            // and the process ends.
            Printer::setDefPrinter(new QvPrinter(new PrinterToStdout(stdout, "stdout", 1), D_ALWAYS));
            printVersionLine(myName());
            exit(0);
        }
        if (std::strcmp(a, "-h") != 0 && std::strcmp(a, "--help") != 0)
            dprintfx(D_ALWAYS | D_NOHEADER, "%s: Unknown option %s.\n", myName(), a);
        usage();
        return 2;
    }
    return 0;
}

// ---------------------------------------------------------------- main

int NetProcess::main(int argc, char** argv) {
    theNetProcess = this;
    // Before any thread exists: every thread inherits the mask, so only the
    // signal thread ever takes these signals.
    sigset_t set;
    handledSignals(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    Thread::setControlLock(&config_lock);
    // Held through initialize, config and the start of the threads, and given up before the wait
    // below.
    Thread::gainControl();

    int rc = initialize(argc, argv);
    if (rc != 0) {
        Thread::loseControl();
        exit(rc);
        return rc;
    }
    config();
    init_printer(0);
    // Comes before the signal thread, so that what it registers is in place when the first signal
    // is taken; otherwise that signal would get the treatment of an unregistered one.
    set_sigs();
    startSignalThread();
    startThreads();

    // Serving happens on the listener, connection, queue, timer and signal
    // threads; this one only waits, without holding the configuration lock.
    Thread::loseControl();
    waitForShutdown();
    // Whoever shut the process down ends it with exit() once shutdown()
    // returns; only when it does not does main return, after a grace period
    // that keeps the process object alive for the rest of that handler.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 0;
}

int NetProcess::initialize(int argc, char** argv) {
    // Unknown options are passed over silently here; it is checkDaemonOptions that complains about
    // them.
    for (int i = 1; i < argc && argv[i]; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "-f") == 0) {
            foreground = 1;
        } else if ((std::strcmp(a, "-c") == 0 || std::strcmp(a, "-C") == 0) && i + 1 < argc && argv[i + 1]) {
            if (a[1] == 'c')
                comm_directory = argv[i + 1];
            else
                core_directory = argv[i + 1];
            ++i;
        }
    }
    initCommandTable();
    return 0;
}

// Leaves the table empty, and with no rows dispatch reports any command as not served.
void NetProcess::initCommandTable() { commandTable.clear(); }

int NetProcess::config() { return init_params(); }

// With a log file name a new default printer replaces the old one; if the file cannot be opened,
// the old printer stays and carries the message. Without a name only the flags of the present
// printer change.
void NetProcess::init_printer(int) {
    string unknown;
    const string& words = get_debugflags();
    DebugFlags flags = parse_debug_flags(words.c_str(), &unknown);
    string name;
    form_logfilename(name);
    if (!name.empty()) {
        PrinterToLogFile* backend = new PrinterToLogFile(name.c_str(), get_max_log_size(), get_trunc_on_open());
        if (!backend->isOpen()) {
            // Saved before the delete, which may change errno.
            int err = errno;
            delete backend;
            dprintfx(D_ALWAYS, "%s: Unable to open the log file %s: %s\n", myName(), name.c_str(), std::strerror(err));
        } else {
            Printer::setDefPrinter(new QvPrinter(backend, flags));
            // From here on startRefused repeats its messages on standard error.
            log_on_file = 1;
        }
    } else if (!words.empty()) {
        Printer* p = Printer::getDefPrinter();
        if (p) p->setFlags(flags);
    }
    // Reported last, so that the warning goes to the printer just set up.
    if (!unknown.empty())
        dprintfx(D_ALWAYS, "%s: Unknown debug flags ignored: %s\n", myName(), unknown.c_str());
}

void NetProcess::handleSigusr2() { loglock_dump(); }

void NetProcess::registerDaemonSignals() {
    registerSignal(SIGINT);
    registerSignal(SIGHUP);
    registerSignal(SIGTERM);
    registerSignal(SIGQUIT);
    registerSignal(SIGUSR2);
    Thread::ignore_signal(SIGPIPE);
}

void NetProcess::endOnSignal(const char* name) {
    dprintfx(D_ALWAYS, "Killed by %s\n", name);
    shutdown();
}

string& NetProcess::commDirectory() {
    // Filled in on first use. A directory given with -c is already there and is kept.
    if (comm_directory.empty()) comm_directory = clusterCommDirectory();
    return comm_directory;
}

// ---------------------------------------------------------------- signals

int NetProcess::registerSignal(int sig) {
    // The signal thread waits only for the signals in kSignals, so registering another one would
    // have no effect and is refused.
    if (!isHandledSignal(sig)) return -1;
    std::lock_guard<std::mutex> lk(state_mtx);
    // One bit for each signal number: SIGTERM, 15 on Linux, sets bit 15.
    registered_signals |= 1UL << sig;
    return 0;
}

int NetProcess::signalRegistered(int sig) {
    // Keeps the shift below within 64 bits; a larger shift would be undefined.
    if (sig <= 0 || sig >= 64) return 0;
    std::lock_guard<std::mutex> lk(state_mtx);
    return (registered_signals & (1UL << sig)) != 0;
}

void NetProcess::startSignalThread() {
    int rc = Thread::start(Thread::default_attrs, &NetProcess::signalBody, this, NO_CONFIG_LOCK_AT_STARTUP,
                           "signal handler");
    if (rc < 0)
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", myName(),
                 Thread::active_thread_count(), std::strerror(-rc));
}

void NetProcess::signalBody(void* arg) {
    NetProcess* p = static_cast<NetProcess*>(arg);
    sigset_t set;
    handledSignals(&set);
    for (;;) {
        int sig = 0;
        // sigwait hands the signal over in ordinary thread context, which is why the handlers may
        // take locks and write to the log.
        if (sigwait(&set, &sig) != 0) continue;
        p->handleSignal(sig);
    }
}

// Works in three stages: a registered signal goes to its handler method, then
// Thread::dispatch_signal may take it, and what is left gets the default below. A registered
// signal without a case, such as SIGCHLD, leaves the first switch and goes on to the second stage.
void NetProcess::handleSignal(int sig) {
    if (signalRegistered(sig)) {
        dprintfx(D_FULLDEBUG, "%s: Received signal %d.\n", myName(), sig);
        switch (sig) {
        case SIGQUIT: handleSigquit(); return;
        case SIGINT: handleSigint(); return;
        case SIGTERM: handleSigterm(); return;
        case SIGHUP: handleSighup(); return;
        case SIGTSTP: handleSigtstp(); return;
        case SIGUSR1: handleSigusr1(); return;
        case SIGUSR2: handleSigusr2(); return;
        case SIGCONT: handleSigcont(); return;
        case SIGPIPE: handleSigpipe(); return;
        default: break;
        }
    }
    if (Thread::dispatch_signal(sig)) return;
    // Signals the process did not register: a daemon ends cleanly on the
    // terminating ones and takes SIGHUP as a request to reconfigure.
    switch (sig) {
    case SIGTERM:
    case SIGINT:
    case SIGQUIT:
        dprintfx(D_ALWAYS, "%s: Ending on signal %d.\n", myName(), sig);
        shutdown();
        exit(0);
        return;
    case SIGHUP: handleSighup(); return;
    case SIGUSR1: handleSigusr1(); return;
    case SIGUSR2: handleSigusr2(); return;
    // sigwait has consumed the SIGTSTP, so its usual effect does not take place. SIGSTOP cannot be
    // blocked and stops the whole process in its stead.
    case SIGTSTP: ::raise(SIGSTOP); return;
    default: return;
    }
}

// ---------------------------------------------------------------- shut-down

void NetProcess::shutdown() {
    {
        std::lock_guard<std::mutex> lk(state_mtx);
        // The first caller does the work. A later one returns at once, perhaps before the first is
        // done; waitForShutdown is the way to wait for the end.
        if (shutdown_started) return;
        shutdown_started = 1;
    }
    dprintfx(D_FULLDEBUG, "%s: Shutting down.\n", myName());
    // Queues stop first, then the listeners are woken and awaited, and only then are socket files
    // removed, when their threads no longer serve them.
    MachineQueue::stopAll();
    wakeUpListenSockets();
    waitForListenSockets();
    std::vector<ListenInfo*> all;
    {
        std::lock_guard<std::mutex> lk(state_mtx);
        // Copied, so that the files are removed without holding the mutex.
        all = listeners;
    }
    for (ListenInfo* li : all) {
        UnixListenInfo* u = dynamic_cast<UnixListenInfo*>(li);
        // Removes only a path this process has bound itself. When a listener's own thread runs the
        // shutdown it is not inactive yet, and its path is left alone.
        if (u && u->created && u->thread_state == ListenInfo::THREAD_INACTIVE) {
            ::unlink(u->path.c_str());
            u->created = 0;
        }
    }
    std::lock_guard<std::mutex> lk(state_mtx);
    // Lets main leave waitForShutdown.
    shutdown_done = 1;
    state_cv.notify_all();
}

int NetProcess::shutdownStarted() {
    std::lock_guard<std::mutex> lk(state_mtx);
    return shutdown_started;
}

void NetProcess::waitForShutdown() {
    std::unique_lock<std::mutex> lk(state_mtx);
    state_cv.wait(lk, [this] { return shutdown_done != 0; });
}

void NetProcess::wakeUpListenSockets() {
    std::lock_guard<std::mutex> lk(state_mtx);
    for (ListenInfo* li : listeners) {
        if (li->wake_pipe[1] >= 0) {
            char c = 1;
            // The pipe is non-blocking, so the write cannot hang with the mutex held. A full pipe
            // is readable already, which is why the result does not matter.
            ssize_t n = ::write(li->wake_pipe[1], &c, 1);
            (void)n;
        }
    }
}

void NetProcess::waitForListenSockets() {
    pthread_t self = pthread_self();
    std::unique_lock<std::mutex> lk(state_mtx);
    // The calling thread is left out, since a listener that runs the shutdown would otherwise wait
    // for itself.
    state_cv.wait(lk, [this, self] {
        for (ListenInfo* li : listeners)
            if (li->thread_state != ListenInfo::THREAD_INACTIVE && !pthread_equal(li->thread_id, self)) return false;
        return true;
    });
}

// ---------------------------------------------------------------- listeners

int NetProcess::startStreamConnectionThread(InetListenInfo* li) {
    // Set before the thread starts, because openListener and runListener choose their socket and
    // loop by it.
    li->type = SockStream;
    return startListenerThread(li);
}

int NetProcess::startDgramConnectionThread(InetListenInfo* li) {
    li->type = SockDgram;
    return startListenerThread(li);
}

int NetProcess::startUnixConnectionThread(UnixListenInfo* li) { return startListenerThread(li); }

// Returns the thread's number, or a negative errno value. In the failure cases listenerOpened is
// called from here, since no listener thread will do it.
int NetProcess::startListenerThread(ListenInfo* li) {
    {
        std::lock_guard<std::mutex> lk(state_mtx);
        bool known = false;
        for (ListenInfo* l : listeners)
            if (l == li) known = true;
        if (!known) listeners.push_back(li);
        // Set before the thread exists, so that a shutdown in between already waits for this
        // listener.
        li->thread_state = ListenInfo::THREAD_OPENING;
    }
    // A pipe left from an earlier start of the same listener is used again.
    if (li->wake_pipe[0] < 0 && ::pipe2(li->wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        li->wake_pipe[0] = li->wake_pipe[1] = -1;
        int err = errno;
        {
            std::lock_guard<std::mutex> lk(state_mtx);
            li->thread_state = ListenInfo::THREAD_INACTIVE;
            state_cv.notify_all();
        }
        listenerOpened(li, err ? err : EMFILE);
        return -err;
    }
    ListenerStart* start = new ListenerStart{this, li};
    int rc = Thread::start(Thread::default_attrs, &NetProcess::listenerBody, start, NO_CONFIG_LOCK_AT_STARTUP,
                           "listener");
    if (rc < 0) {
        delete start;
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", myName(),
                 Thread::active_thread_count(), std::strerror(-rc));
        {
            std::lock_guard<std::mutex> lk(state_mtx);
            // Has to come before listenerOpened, which on failure calls shutdown. That waits for
            // listeners that are not inactive, and this one has no thread that could ever become
            // so.
            li->thread_state = ListenInfo::THREAD_INACTIVE;
            state_cv.notify_all();
        }
        listenerOpened(li, -rc);
        return rc;
    }
    li->qv_thread_id = rc;
    return rc;
}

void NetProcess::listenerBody(void* arg) {
    ListenerStart* start = static_cast<ListenerStart*>(arg);
    NetProcess* p = start->process;
    ListenInfo* li = start->info;
    delete start;
    p->runListener(li);
}

// The whole life of a listener thread: open the socket, report the result, serve until woken or
// failed, close. The state changes are announced under state_mtx, where shutdown and the
// destructor wait for them.
void NetProcess::runListener(ListenInfo* li) {
    li->thread_id = pthread_self();
    int rc = openListener(li);
    li->open_rc = rc;
    if (rc != 0) {
        {
            std::lock_guard<std::mutex> lk(state_mtx);
            li->thread_state = ListenInfo::THREAD_INACTIVE;
            state_cv.notify_all();
        }
        listenerOpened(li, rc);
        return;
    }
    {
        std::lock_guard<std::mutex> lk(state_mtx);
        li->thread_state = ListenInfo::THREAD_RUNNING;
    }
    listenerOpened(li, 0);

    InetListenInfo* inet = dynamic_cast<InetListenInfo*>(li);
    UnixListenInfo* unix_li = dynamic_cast<UnixListenInfo*>(li);
    if (inet && inet->type == SockDgram) {
        serveDatagrams(inet);
    } else if (inet) {
        // A result of 0 means go on, even when the connection itself was refused; a negative one
        // ends the loop.
        while (acceptStreamConnection(inet) == 0) {
        }
    } else if (unix_li) {
        while (acceptUnixConnection(unix_li) == 0) {
        }
    }
    // Closed before the state turns inactive, so that whoever waits for the listener finds its
    // socket gone.
    li->close();
    std::lock_guard<std::mutex> lk(state_mtx);
    li->thread_state = ListenInfo::THREAD_INACTIVE;
    state_cv.notify_all();
}

// Returns 0 or an errno value, which listenerOpened puts into its message.
int NetProcess::openListener(ListenInfo* li) {
    InetListenInfo* inet = dynamic_cast<InetListenInfo*>(li);
    if (inet) {
        int dgram = inet->type == SockDgram;
        int port = inet->port;
        // The service name is looked up only when no port number was set.
        if (port <= 0 && inet->service) {
            struct servent se;
            struct servent* found = nullptr;
            char buf[1024];
            if (getservbyname_r(inet->service, dgram ? "udp" : "tcp", &se, buf, sizeof buf, &found) == 0 && found)
                port = ntohs((uint16_t)found->s_port);
        }
        // Set before the checks, so that a failure message can name the port; the real port
        // replaces it below.
        li->_id = string("port ") + string(port);
        if (port < 0 || port > 65535) return EINVAL;
        int fd = ::socket(AF_INET, (dgram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        if (fd < 0) return errno;
        int one = 1;
        // Lets a restarted daemon bind its port while old connections sit in TIME_WAIT. It is left
        // off for datagrams, where Linux would let two sockets that both set it share the port.
        if (!dgram) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in sin;
        std::memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_ANY);
        sin.sin_port = htons((uint16_t)port);
        if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0 ||
            (!dgram && ::listen(fd, SOMAXCONN) != 0)) {
            int err = errno;
            ::close(fd);
            return err;
        }
        socklen_t len = sizeof sin;
        // Port 0 passes the range check and makes the kernel choose one. Reading the address back
        // gives the real number, which listeningPort reports.
        if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&sin), &len) == 0) inet->port = ntohs(sin.sin_port);
        li->_id = string("port ") + string(inet->port);
        delete li->socket;
        li->socket = new FileDesc(fd);
        return 0;
    }

    UnixListenInfo* u = dynamic_cast<UnixListenInfo*>(li);
    if (!u) return EINVAL;
    li->_id = u->path;
    struct sockaddr_un sun;
    std::memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero; an empty path gets the same error.
    if (u->path.empty() || (size_t)u->path.length() >= sizeof sun.sun_path) return ENAMETOOLONG;
    std::memcpy(sun.sun_path, u->path.c_str(), u->path.length());

    struct stat st;
    // lstat does not follow a symbolic link, so a link at this path is no socket and is refused
    // with EEXIST.
    if (::lstat(u->path.c_str(), &st) == 0) {
        // Only a socket nobody listens on any more is replaced.
        if (!S_ISSOCK(st.st_mode)) return EEXIST;
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe >= 0) {
            // A connect that works shows a live listener, which keeps its path. When it fails, the
            // file is taken for a leftover and removed, as bind would fail on an existing file.
            int busy = ::connect(probe, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun) == 0;
            ::close(probe);
            if (busy) return EADDRINUSE;
        }
        ::unlink(u->path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun) != 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    // Tells shutdown that the file belongs to this process. It is cleared again when listen fails
    // and the file is removed.
    u->created = 1;
    // Local clients of any user may connect: each is identified by its uid.
    ::chmod(u->path.c_str(), 0666);
    if (::listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        ::close(fd);
        ::unlink(u->path.c_str());
        u->created = 0;
        return err;
    }
    delete li->socket;
    li->socket = new FileDesc(fd);
    return 0;
}

void NetProcess::listenerOpened(ListenInfo* li, int rc) {
    if (rc != 0)
        startRefused("%s: Unable to open the %s listener on %s: %s\n", myName(), li->kindName(),
                     li->identity().c_str(), std::strerror(rc));
    else
        dprintfx(D_FULLDEBUG, "%s: The %s listener on %s is open.\n", myName(), li->kindName(), li->identity().c_str());
    // Called with the result before the listener is counted, so the hook has run by the time
    // waitForListenersOpened lets anybody go on.
    handleOpenReturn(rc);
    if (rc != 0) {
        // Not counted as opened: whoever waits for the listeners never goes on.
        startRefused("%s: A listener could not be opened; the process ends.\n", myName());
        shutdown();
        exit(1);
    }
    std::lock_guard<std::mutex> lk(state_mtx);
    ++listeners_opened;
    state_cv.notify_all();
}

void NetProcess::waitForListenersOpened() {
    std::unique_lock<std::mutex> lk(state_mtx);
    // Compares with the size of the list, so every listener started so far must have opened. A
    // failed one is not counted; it ends the process instead.
    state_cv.wait(lk, [this] { return listeners_opened >= (int)listeners.size(); });
}

// Starts a listener for each port or path that is configured, skipping ports that are not above 0
// and an empty path, and returns only when they are open.
int NetProcess::startListeners() {
    int sp = netprocessStreamPort();
    if (sp > 0) {
        InetListenInfo* li = new InetListenInfo;
        li->port = sp;
        li->setService(netprocessService());
        owned_listeners.push_back(li);
        startStreamConnectionThread(li);
    }
    int dp = netprocessDgramPort();
    if (dp > 0) {
        InetListenInfo* li = new InetListenInfo;
        li->port = dp;
        owned_listeners.push_back(li);
        startDgramConnectionThread(li);
    }
    const char* up = netprocessUnixPath();
    if (up && *up) {
        UnixListenInfo* li = new UnixListenInfo;
        li->path = up;
        owned_listeners.push_back(li);
        startUnixConnectionThread(li);
    }
    waitForListenersOpened();
    return 0;
}

int NetProcess::listeningPort(SocketType type) {
    std::lock_guard<std::mutex> lk(state_mtx);
    for (ListenInfo* li : listeners) {
        InetListenInfo* inet = dynamic_cast<InetListenInfo*>(li);
        // The first running listener of the type decides. One that is still opening does not
        // count, since its port may not be final.
        if (inet && inet->type == type && li->thread_state == ListenInfo::THREAD_RUNNING) return inet->port;
    }
    return 0;
}

// ---------------------------------------------------------------- connections

static int acceptOn(NetProcess* p, ListenInfo* li, ConnectionKind kind, struct sockaddr_storage* addr,
                    socklen_t* len, int* fdOut) {
    // Returns 1 with the descriptor stored, 0 when the caller should simply try again, and -1 when
    // the listener is to stop, be it by the wake pipe or by an error.
    if (!li->socket || li->socket->fd() < 0) return -1;
    int w = waitReadable(li->socket->fd(), li->wake_pipe[0]);
    if (w <= 0) return -1;
    *len = sizeof *addr;
    int fd = ::accept4(li->socket->fd(), reinterpret_cast<struct sockaddr*>(addr), len, SOCK_CLOEXEC);
    if (fd < 0) {
        // These errors concern a single connection, for example one the peer dropped before it was
        // accepted, and say nothing about the listener.
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EPROTO) return 0;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            dprintfx(D_ALWAYS, "%s: Unable to accept a %s connection: %s\n", p->myName(),
                     kind == CONN_UNIX ? "Unix-domain" : "stream", std::strerror(errno));
            // The waiting connection keeps the socket readable, so without a pause the loop would
            // spin and fill the log until descriptors or memory are free again.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return 0;
        }
        return -1;
    }
    *fdOut = fd;
    return 1;
}

int NetProcess::acceptStreamConnection(InetListenInfo* li) {
    struct sockaddr_storage addr;
    socklen_t len = 0;
    int fd = -1;
    int rc = acceptOn(this, li, CONN_TCP, &addr, &len, &fd);
    if (rc <= 0) return rc;
    startConnectionThread(fd, addr, len, CONN_TCP);
    // The result of the start is not passed on: a refused connection or a failed thread must not
    // end the listener.
    return 0;
}

int NetProcess::acceptUnixConnection(UnixListenInfo* li) {
    struct sockaddr_storage addr;
    socklen_t len = 0;
    int fd = -1;
    int rc = acceptOn(this, li, CONN_UNIX, &addr, &len, &fd);
    if (rc <= 0) return rc;
    startConnectionThread(fd, addr, len, CONN_UNIX);
    return 0;
}

bool NetProcess::privilegedPeer(ConnectionKind kind, const string& numeric, long uid, const string& user) {
    // Sets the class for the connection limits and the read deadlines. Which commands the peer may
    // send is decided separately, in senderRefused.
    if (kind == CONN_UNIX) {
        if (isLocalDaemonUid(uid)) return true;
        if (user.empty()) return false;
        ConfigReadHold hold;
        return isAdministrator(user) != 0;
    }
    // Looks only among known machine addresses and asks no resolver, so the acceptor is not held
    // up here.
    RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine_by_address(numeric, 1), __PRETTY_FUNCTION__);
    if (!m) return false;
    ConfigReadHold hold;
    return isConfiguredMachine(m.get()) != 0;
}

int NetProcess::admitConnection(int fd, const struct sockaddr_storage& addr, socklen_t len, ConnectionKind kind,
                                ConnectionSlot& slot) {
    // Takes a place among the counted connections. On 1 the slot is held and must go back through
    // releaseConnection; on 0 the descriptor has already been closed here, and the caller must not
    // use it.
    long uid = -1;
    string user;
    string numeric;
    if (kind == CONN_UNIX) {
        struct ucred cred;
        socklen_t clen = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0) {
            uid = (long)cred.uid;
            struct passwd pw;
            std::vector<char> buf;
            if (getpwuid_qv(cred.uid, &pw, buf) == 0) user = pw.pw_name;
        }
        // Local peers are counted by user, for example under "uid 1000", and others by numeric
        // address. If the credentials cannot be read, the key is "uid -1".
        slot.key = "uid " + std::to_string(uid);
    } else {
        numeric = numericAddress(reinterpret_cast<const struct sockaddr*>(&addr), len);
        slot.key = numeric.c_str();
    }
    slot.privileged = privilegedPeer(kind, numeric, uid, user);
    slot.cls = slot.privileged ? ConnectionLimits::PRIVILEGED
                               : (kind == CONN_UNIX ? ConnectionLimits::LOCAL : ConnectionLimits::OUTSIDE);
    ConnectionLimits::Bounds b = connection_limits.bounds();
    // The limit may have been changed since the last connection. The bounds are worked out again
    // for the new total, while the two bounds for a single peer keep their values.
    if (b.total != max_connections) {
        ConnectionLimits::Bounds nb = ConnectionLimits::forTotal(max_connections);
        nb.per_peer = b.per_peer;
        nb.per_privileged = b.per_privileged;
        connection_limits.setBounds(nb);
    }
    ConnectionLimits::Refusal r = connection_limits.take(slot.key, slot.cls);
    if (r == ConnectionLimits::TAKEN) {
        slot.held = true;
        return 1;
    }
    ::close(fd);
    std::string who = numeric.c_str();
    if (kind == CONN_UNIX)
        who = "user " + (user.empty() ? std::to_string(uid) : std::string(user.c_str())) + " on the Unix-domain socket";
    // Rate-limited for each key, so a peer that keeps trying cannot fill the log.
    if (refusalLogDue(string(slot.key.c_str())))
        dprintfx(D_ALWAYS, "%s: A connection from %s is refused: %s.\n", myName(), who.c_str(),
                 r == ConnectionLimits::PEER_BOUND ? "the peer holds as many connections as it may"
                                                   : "every connection open to such peers is taken");
    return 0;
}

void NetProcess::releaseConnection(ConnectionSlot& slot) {
    // The flag makes a second call harmless, so a place is not given back twice.
    if (!slot.held) return;
    connection_limits.give(slot.key, slot.cls);
    slot.held = false;
}

int NetProcess::startConnectionThread(int fd, const struct sockaddr_storage& addr, socklen_t len,
                                      ConnectionKind kind) {
    ConnectionSlot slot;
    if (!admitConnection(fd, addr, len, kind, slot)) return -1;
    return startAdmittedThread(fd, addr, len, kind, slot);
}

int NetProcess::startAdmittedThread(int fd, const struct sockaddr_storage& addr, socklen_t len, ConnectionKind kind,
                                    ConnectionSlot& slot) {
    {
        std::lock_guard<std::mutex> lk(state_mtx);
        // Counted before the thread starts, so that its decrement at the end cannot come first.
        ++connections;
    }
    ConnectionStart* start = new ConnectionStart;
    start->process = this;
    start->fd = fd;
    start->addr = addr;
    start->len = len;
    start->kind = kind;
    start->slot = slot;
    slot.held = false;  // the thread gives it back
    int rc = Thread::start(Thread::default_attrs, &NetProcess::connectionBody, start, NO_CONFIG_LOCK_AT_STARTUP,
                           "connection");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", myName(),
                 Thread::active_thread_count(), std::strerror(-rc));
        ::close(fd);
        // The copy in start is the one marked as held, since the caller's slot was cleared above.
        // Giving back the other would lose the place for good.
        releaseConnection(start->slot);
        delete start;
        std::lock_guard<std::mutex> lk(state_mtx);
        --connections;
        return rc;
    }
    return rc;
}

// Serves a connection on the calling thread when that will not hold it up. A peer that sends
// nothing within 20 ms, or whose name would have to be looked up first, is handed to a thread of
// its own together with its slot.
void NetProcess::servePooledConnection(int fd, const struct sockaddr_storage& addr, socklen_t len) {
    ConnectionSlot slot;
    if (!admitConnection(fd, addr, len, CONN_TCP, slot)) return;
    struct pollfd p;
    p.fd = fd;
    p.events = POLLIN;
    p.revents = 0;
    int n;
    do {
        n = ::poll(&p, 1, 20);
    } while (n < 0 && errno == EINTR);
    bool lookup_due = false;
    if (n != 0) {
        std::string numeric = numericAddress(reinterpret_cast<const struct sockaddr*>(&addr), len).c_str();
        RefHold<Machine> m =
            RefHold<Machine>::adopt(Machine::find_machine_by_address(string(numeric.c_str()), 1), __PRETTY_FUNCTION__);
        // A known machine needs no lookup, nor does an address the cache already has an answer
        // for.
        if (!m) lookup_due = !ReverseLookupCache::instance().known(numeric);
    }
    if (n == 0 || lookup_due) {
        startAdmittedThread(fd, addr, len, CONN_TCP, slot);
        return;
    }
    serveConnection(fd, addr, len, CONN_TCP, slot.privileged);
    releaseConnection(slot);
}

void NetProcess::connectionBody(void* arg) {
    ConnectionStart* start = static_cast<ConnectionStart*>(arg);
    NetProcess* p = start->process;
    p->serveConnection(start->fd, start->addr, start->len, start->kind, start->slot.privileged);
    // The slot goes back before start is freed, because it is stored in it. The count is lowered
    // last.
    p->releaseConnection(start->slot);
    delete start;
    std::lock_guard<std::mutex> lk(p->state_mtx);
    --p->connections;
}

void NetProcess::serveConnection(int fd, const struct sockaddr_storage& addr, socklen_t len, ConnectionKind kind,
                                 bool privileged) {
    ConnectionStream stream(new FileDesc(fd), kind);
    if (kind != CONN_UNIX) {
        stream.setPeerAddress(reinterpret_cast<const struct sockaddr*>(&addr), len);
        stream.peer_port = peerPort(addr);
    }
    RefHold<Machine> peer = RefHold<Machine>::adopt(
        identifyPeer(stream, reinterpret_cast<const struct sockaddr*>(&addr), len), __PRETTY_FUNCTION__);
    // No machine means the peer was refused, and the connection ends with the stream.
    if (!peer) return;
    stream.peer = peer.get();
    peer->getTransActionCounter().incrData(TOTAL_CONNECTIONS);

    // One connection may carry several transactions, each beginning with its
    // connection header in a record of its own. The first must arrive
    // within first_record_timeout seconds. A peer that is not privileged
    // has as long for each later header, and stall_timeout seconds after a
    // header for the body the daemon reads before it answers (the stream
    // drops the deadline at its first write): a stalled connection gives
    // its slot back soon.
    bool first = true;
    for (;;) {
        // With first_record_timeout at 5 the deadline lies 5000 ms ahead. For a privileged peer it
        // applies to the first header only; later ones may come at any time.
        if (first_record_timeout > 0 && (first || !privileged))
            stream.setReadDeadline(NetRecordStream::steadyNowMs() + 1000LL * first_record_timeout);
        first = false;
        stream.decode();
        stream.nextRecord();
        if (!stream.routeHeader()) break;
        // A deadline of 0 means none, so a privileged peer may take as long as it likes over the
        // body.
        stream.setReadDeadline(!privileged && stall_timeout > 0
                                   ? NetRecordStream::steadyNowMs() + 1000LL * stall_timeout
                                   : 0);
        int rc = dispatchConfirmed(stream, peer);
        // Goes on to the next header only if the command worked, the peer was not refused, the
        // connection is still there and no shutdown has begun.
        if (!rc || stream.refused || !stream.fileDesc() || shutdownStarted()) break;
    }
    // peer was declared after stream and is destroyed before it, so the plain pointer is cleared
    // first.
    stream.peer = nullptr;
}

void NetProcess::serveDatagrams(InetListenInfo* li) {
    for (;;) {
        if (!li->socket || li->socket->fd() < 0) return;
        if (waitReadable(li->socket->fd(), li->wake_pipe[0]) <= 0) return;
        datum record;
        struct sockaddr_storage from;
        socklen_t fromlen = sizeof from;
        if (NetRecordStream::receiveDatagram(*li->socket, record, reinterpret_cast<struct sockaddr*>(&from),
                                             &fromlen) < 0)
            continue;
        {
            // The inner block ends the stream before the record's buffer, which it reads from, is
            // freed below.
            ConnectionStream stream(&record, CONN_UDP);
            // The listener serves every datagram itself.
            stream.lookup_wait_ms = 250;
            stream.setPeerAddress(reinterpret_cast<struct sockaddr*>(&from), fromlen);
            stream.peer_port = peerPort(from);
            RefHold<Machine> peer = RefHold<Machine>::adopt(
                identifyPeer(stream, reinterpret_cast<struct sockaddr*>(&from), fromlen), __PRETTY_FUNCTION__);
            if (peer) {
                stream.peer = peer.get();
                if (stream.routeHeader()) {
                    // The result is not used: a datagram carries one command, and the next one
                    // comes from a peer of its own.
                    dispatchConfirmed(stream, peer);
                } else if (outsider_log.due(std::string(stream.peer_address.c_str()))) {
                    dprintfx(D_ALWAYS, "%s: A datagram from %s has no valid connection header and is dropped.\n",
                             myName(), stream.peer_address.c_str());
                }
                stream.peer = nullptr;
            }
        }
        std::free(record.dptr);
    }
}

// Finds the row for the command code in the route word and runs it. 0 also stands for a command
// without a row, and it ends a stream connection.
int NetProcess::dispatch(QvStream& stream, Machine* peer) {
    unsigned int word = stream.routeFlag();
    int code = routeCommand(word);
    const CommandTableEntry* e = commandTable.lookup(code);
    if (!e) {
        const ConnectionStream* cs = dynamic_cast<const ConnectionStream*>(&stream);
        // A cluster member asking for an unknown command is logged each time; for others the log
        // is rate-limited by address.
        const bool member = peer && peer->isClusterMember();
        if (member || outsider_log.due(cs ? std::string(cs->peer_address.c_str()) : std::string()))
            dprintfx(D_ALWAYS, "%s: Command %d (route word 0x%08X) from %s is not served by this process.\n",
                     myName(), code, word, peer ? peer->getName().c_str() : "unknown");
        return 0;
    }
    dprintfx(D_FULLDEBUG, "%s: Command %s (%d) from %s, protocol version %d.\n", myName(), e->name.c_str(), code,
             peer ? peer->getName().c_str() : "unknown", stream.peerVersion());
    Thread* self = Thread::getThread();
    // Put back afterwards, so that a thread that was already working for another machine keeps
    // that setting.
    Machine* previous = self->remoteMachine;
    self->remoteMachine = peer;
    // The transaction runs with the configuration lock held for reading,
    // unless its command's row gives thread control up.
    Thread::gainControl();
    int rc = e->run(stream, peer, e->parm);
    Thread::loseControl();
    self->remoteMachine = previous;
    return rc;
}

// ---------------------------------------------------------------- who may send what

bool NetProcess::isLocalDaemonUid(long uid) {
    // A negative uid means the credentials were not read. Turning it away first also keeps it from
    // matching a product_uid still at its initial -1.
    if (uid < 0) return false;
    return uid == 0 || uid == (long)::geteuid() || (product_uid >= 0 && uid == product_uid);
}

namespace {

// Unix systems by convention let only privileged processes bind ports below 1024. Unknown ports,
// given as 0 or -1, do not pass.
bool reservedPort(int port) { return port > 0 && port < 1024; }

// Whether a numeric address is the host's own loopback address (127.0.0.1,
// ::1 or ::ffff:127.0.0.1), the source the kernel gives a connection from
// this host to one of its loopback addresses (a host name on 127.0.1.1, say).
// Other 127/8 addresses are taken as any address: simulated hosts use them.
bool isLoopbackAddress(const string& numeric) {
    struct in_addr v4;
    struct in6_addr v6;
    if (inet_pton(AF_INET, numeric.c_str(), &v4) == 1) return ntohl(v4.s_addr) == INADDR_LOOPBACK;
    if (inet_pton(AF_INET6, numeric.c_str(), &v6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127 && v6.s6_addr[13] == 0 && v6.s6_addr[14] == 0 &&
           v6.s6_addr[15] == 1;
}

// Whether `peer` is the machine `of`: the same record, or a member of the
// same name (a configuration commit may have replaced the record).
bool sameMachine(Machine* peer, Machine* of) {
    if (!peer || !of) return false;
    if (peer == of) return true;
    return peer->isClusterMember() && Machine::nameCompare(peer->getName(), of->getName()) == 0;
}

}  // namespace

// Over the Unix-domain socket, of must be this host and the uid that of a local daemon. Over the
// network the source port must be reserved and the peer must be that very machine.
bool NetProcess::privilegedProcessOf(const ConnectionStream* s, Machine* peer, Machine* of) {
    if (!s || !of) return false;
    switch (s->kind) {
    case CONN_UNIX: {
        Machine* me = getmyMachine();
        bool here = of == me || Machine::nameCompare(of->getName(), myHostName()) == 0;
        return here && isLocalDaemonUid(s->peer_uid);
    }
    case CONN_TCP:
    case CONN_UDP: return reservedPort(s->peer_port) && sameMachine(peer, of);
    default: return false;
    }
}

// Returns the user name that can be relied on, or an empty string. A local peer gets the user its
// credentials show and the claimed name is ignored. The claim counts only over TCP from a reserved
// port of a configured machine, and a datagram is never enough.
string NetProcess::vouchedUser(const ConnectionStream* s, Machine* peer, const string& claimed) {
    if (!s) return string();
    if (s->kind == CONN_UNIX) return s->peer_uid >= 0 ? s->peer_user : string();
    if (s->kind == CONN_TCP && s->peer_port > 0 && s->peer_port < 1024 && isConfiguredMachine(peer)) return claimed;
    return string();
}

bool NetProcess::senderInRole(CommandRole role, const ConnectionStream* s, Machine* peer) {
    // Without a connection stream there is no local peer, and the roles are judged by the machine
    // alone; the administrator role then fails.
    const bool local = s && s->kind == CONN_UNIX;
    switch (role) {
    case ROLE_ANY_USER: return true;
    case ROLE_LOCAL_DAEMON: return local && isLocalDaemonUid(s->peer_uid);
    case ROLE_CONFIGURED_MACHINE:
        // Over the Unix-domain socket the peer is this machine: only its
        // own daemons speak for it.
        if (local) return isLocalDaemonUid(s->peer_uid) && isConfiguredMachine(peer);
        return isConfiguredMachine(peer);
    case ROLE_CENTRAL_MANAGER: {
        if (local && !isLocalDaemonUid(s->peer_uid)) return false;
        Machine* cm = getCmMachine();
        // Compares the records themselves, so a different record with the same name does not count
        // as the central manager. With no central manager set nobody has this role.
        return cm && peer && cm == peer && isConfiguredMachine(peer);
    }
    case ROLE_ADMINISTRATOR: {
        // Over TCP the user is named in the body: the connection must be
        // able to vouch for it, the handler checks the name it reads.
        if (local) return s->peer_uid >= 0 && (s->peer_uid == 0 || isAdministrator(s->peer_user));
        return s && s->kind == CONN_TCP && s->peer_port > 0 && s->peer_port < 1024 && isConfiguredMachine(peer);
    }
    default: return false;
    }
}

bool NetProcess::senderHasRole(unsigned roles, InboundTransAction& t) {
    const ConnectionStream* s = dynamic_cast<const ConnectionStream*>(t.stream);
    // One matching role is enough. The loop ends at the first bit outside ROLE_SENDERS, so the
    // sender roles must fill the low bits without a gap.
    for (unsigned bit = 1; bit & ROLE_SENDERS; bit <<= 1)
        if ((roles & bit) && senderInRole((CommandRole)bit, s, t.machine)) return true;
    return false;
}

bool NetProcess::refusalLogDue(const string& peer) {
    const long now = (long)::time(nullptr);
    std::lock_guard<std::mutex> lk(refusal_mtx);
    // Bounded: a flood from many addresses forgets every peer at once.
    if (refusal_log_times.size() >= 4096) refusal_log_times.clear();
    std::pair<long, int>& w = refusal_log_times[std::string(peer.c_str())];
    // Each peer gets five lines in a window of ten seconds or more. Of eight refusals in one
    // window, five are logged, and the next refusal after the window has passed reports the other
    // three. A new entry starts at time 0 and so opens its window at once.
    if (now - w.first >= 10) {
        if (w.second > 5)
            dprintfx(D_ALWAYS, "%s: %d further refused commands from %s were not logged.\n", myName(), w.second - 5,
                     peer.c_str());
        w.first = now;
        w.second = 0;
    }
    // The overall limit is asked only while the peer is within its five lines, so a noisy peer
    // does not use up the share of others.
    return ++w.second <= 5 && refusal_total.due(std::string());
}

// Returns 0 when the command may run, 1 when it is refused and logged, and FILTERED_QUIETLY when
// it is refused but the log limit is reached.
int NetProcess::senderRefused(InboundTransAction& t) {
    if (!t.stream) return 0;
    const int code = routeCommand(t.routeFlag());
    const CommandTableEntry* e = commandTable.lookup(code);
    // Commands without a row and rows marked ROLE_ANSWERED are not judged here.
    if (!e || (e->roles & ROLE_ANSWERED)) return 0;
    const ConnectionStream* s = dynamic_cast<const ConnectionStream*>(t.stream);
    bool in_role = senderHasRole(e->roles, t) ||
                   ((e->roles & ROLE_ANSWERED_TO_MACHINES) && senderHasRole(ROLE_CONFIGURED_MACHINE, t));
    // A row that runs a program, takes on a user or speaks for other
    // machines also needs a privileged process of the sender's machine.
    bool unprivileged = in_role && (e->roles & ROLE_PRIVILEGED_PROCESS) && !privilegedProcessOf(s, t.machine, t.machine);
    // Being in the role is not enough for rows that need a privileged process: both conditions
    // must hold.
    if (in_role && !unprivileged) return 0;
    string who = t.machine ? t.machine->getName() : string("unknown");
    string key = s ? s->peer_address : who;
    if (s && s->kind == CONN_UNIX) {
        who = string("user ") + s->peer_user + " on the Unix-domain socket";
        // All local peers share the address "local", so the log limit goes by uid; otherwise one
        // user's refusals would silence those of another.
        key = string("uid ") + string(s->peer_uid);
    } else if (s && !s->peer_address.empty() && s->peer_address != who) {
        who += " (" + s->peer_address + ")";
    }
    // The connection is closed after the refusal: its body is never read.
    if (s) const_cast<ConnectionStream*>(s)->refused = true;
    if (!refusalLogDue(key)) return InboundTransAction::FILTERED_QUIETLY;
    char roles[256];
    if (unprivileged) {
        if (s && s->kind != CONN_UNIX) who += string(" port ") + string((long)s->peer_port);
        dprintfx(D_ALWAYS, "%s: %s (command %d) from %s is refused: only a privileged process of %s may send it.\n",
                 myName(), e->name.c_str(), code, who.c_str(), commandRoleText(e->roles, roles, sizeof roles));
    }
    else
        dprintfx(D_ALWAYS, "%s: %s (command %d) from %s is refused: only %s may send it.\n", myName(),
                 e->name.c_str(), code, who.c_str(), commandRoleText(e->roles, roles, sizeof roles));
    return 1;
}

// ---------------------------------------------------------------- peers

const string& NetProcess::myHostName() {
    std::lock_guard<std::mutex> lk(state_mtx);
    if (host_name.empty()) {
        char buf[256];
        if (::gethostname(buf, sizeof buf) == 0) {
            // gethostname need not write a terminating zero when it cuts a long name short.
            buf[sizeof buf - 1] = '\0';
            host_name = buf;
        } else {
            host_name = "localhost";
        }
    }
    return host_name;
}

Machine* NetProcess::getmyMachine() {
    // Fetched before the mutex is taken, because myHostName locks the same one.
    string name = myHostName();
    {
        std::lock_guard<std::mutex> lk(state_mtx);
        if (local_machine) return local_machine;
    }
    // The record is found and its addresses are resolved without the mutex, so a slow resolver
    // does not hold up other users of the process state. The price is that two threads may both
    // get here, which the second check below settles.
    RefHold<Machine> found = RefHold<Machine>::adopt(Machine::find_or_add(name, 1), __PRETTY_FUNCTION__);
    if (!found) return nullptr;
    found->setClusterMember(1);
    found->resolveAddresses();
    std::lock_guard<std::mutex> lk(state_mtx);
    // Another thread set it meanwhile: that one stays, this reference goes.
    if (local_machine) return local_machine;
    // The process keeps the reference until it ends.
    local_machine = found.release();
    return local_machine;
}

// Returns a reference that the caller must give back, or null when the peer is refused. It also
// fills in the stream's address, host name and, for local peers, user, which the role checks read
// later.
Machine* NetProcess::identifyPeer(ConnectionStream& s, const struct sockaddr* addr, socklen_t len) {
    if (s.kind == CONN_UNIX) {
        int fd = s.get_fd();
        struct ucred cred;
        socklen_t clen = sizeof cred;
        // The kernel supplies these credentials, so the peer cannot make them up.
        if (fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0) {
            s.peer_uid = (long)cred.uid;
            s.peer_pid = (long)cred.pid;
            struct passwd pw;
            std::vector<char> buf;
            if (getpwuid_qv(cred.uid, &pw, buf) == 0)
                s.peer_user = pw.pw_name;
            else
                s.peer_user = string((long)cred.uid);
        } else {
            dprintfx(D_ALWAYS, "%s: The credentials of a Unix-domain peer cannot be read: %s\n", myName(),
                     std::strerror(errno));
        }
        s.peer_address = "local";
        Machine* m = getmyMachine();
        // getmyMachine lends its pointer without a reference, while the callers adopt what they
        // get here, so one is added.
        if (m) m->get_ref(__PRETTY_FUNCTION__);
        return m;
    }

    string numeric = numericAddress(addr, len);
    s.peer_address = numeric;
    string host;
    RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine_by_address(numeric, 1), __PRETTY_FUNCTION__);
    if (!m) {
        // From the cache of answers. A lookup holds back only this
        // connection: a pooled acceptor hands a peer whose name is not known
        // yet to a thread of its own, and the datagram listener waits only
        // briefly.
        host = ReverseLookupCache::instance()
                   .lookup(addr, len, std::string(numeric.c_str()), s.lookup_wait_ms)
                   .c_str();
    } else {
        host = m->getName();
        // The record served only for its name. judgePeer finds it again under the hold, since a
        // reconfiguration may come in between.
        m.reset();
    }
    s.peer_host = host;
    // No lookup is made under the hold: a reconfiguration never waits for
    // the resolver.
    ConfigReadHold hold;
    return judgePeer(s);
}

// Decides which machine record stands for the peer: a cluster member by address, then one by name,
// then this host for a privileged loopback peer. For all others it depends on machine
// authentication whether they are refused or get the record of an outsider. The result carries a
// reference.
Machine* NetProcess::judgePeer(ConnectionStream& s) {
    LOCK_HELD_SHARED(config_lock);
    // Noted together with the judgement, so that confirmPeer can tell whether the configuration
    // has been written since.
    s.identified_under = config_lock.writeHolds();
    const string& numeric = s.peer_address;
    const string& host = s.peer_host;
    RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine_by_address(numeric, 1), __PRETTY_FUNCTION__);
    if (!m && !host.empty()) {
        m = RefHold<Machine>::adopt(Machine::find_machine(host, 1), __PRETTY_FUNCTION__);
        // Lets the next connection from this address be matched without its name. Records outside
        // the cluster do not learn addresses this way.
        if (m && m->isClusterMember()) m->addAddress(numeric);
    }
    if (m && m->isClusterMember()) return m.release();
    // The loopback source, when it is no machine's address, is this host, and
    // a reserved source port one of its privileged processes: such a peer is
    // this machine whatever name the address reverses to (a host whose name
    // is on 127.0.1.1 reaches itself from 127.0.0.1, "localhost"). Ordinary
    // ports there are judged by their address like any other peer.
    if (s.kind != CONN_UNIX && s.peer_port > 0 && s.peer_port < 1024 && isLoopbackAddress(numeric)) {
        Machine* me = getmyMachine();
        if (me && me->isClusterMember()) {
            m.reset();
            me->get_ref(__PRETTY_FUNCTION__);
            return me;
        }
    }

    if (machineAuthentication()) {
        if (outsider_log.due(std::string(numeric.c_str())))
            dprintfx(D_ALWAYS, "%s: A connection from %s (%s) is refused: it is not a machine of this cluster.\n",
                     myName(), host.empty() ? "an unknown host" : host.c_str(), numeric.c_str());
        return nullptr;
    }
    // Not a machine of the cluster: its record comes from the bounded peer
    // cache, never from the machine registry.
    if (!m) return peer_cache.get(std::string((host.empty() ? numeric : host).c_str()));
    return m.release();
}

bool NetProcess::confirmPeer(ConnectionStream& s, RefHold<Machine>& peer) {
    // If the count was 7 when the peer was judged and is still 7, the judgement stands. A
    // reconfiguration in between makes it 8, and the peer is judged anew, perhaps to another
    // record or to none. A local peer is this machine in either case.
    if (s.kind == CONN_UNIX || s.identified_under == config_lock.writeHolds()) return true;
    RefHold<Machine> again = RefHold<Machine>::adopt(judgePeer(s), __PRETTY_FUNCTION__);
    peer = std::move(again);
    s.peer = peer.get();
    // Ends the loop in serveConnection, and the connection with it.
    if (!peer) s.refused = true;
    return bool(peer);
}

int NetProcess::dispatchConfirmed(ConnectionStream& s, RefHold<Machine>& peer) {
    // Control is gained before the peer is confirmed, so that the configuration cannot change
    // between that check and the start of the command.
    int taken = Thread::gainControl();
    if (!confirmPeer(s, peer)) {
        if (taken) Thread::loseControl();
        return 0;
    }
    // Recorded on the confirmed record, which may not be the one the connection began with.
    peer->setLastKnownVersion(s.peerVersion());
    return dispatch(s, peer.get());
}

// ---------------------------------------------------------------- managers

Machine* NetProcess::swapManager(Machine*& slot, Machine* m) {
    // The new reference is taken before the old one goes, so that setting the same machine again
    // cannot free it. The old one is given back outside the mutex, as that may delete the machine.
    if (m) m->get_ref(__PRETTY_FUNCTION__);
    Machine* old;
    {
        std::lock_guard<std::mutex> lk(state_mtx);
        old = slot;
        slot = m;
    }
    if (old) old->rel_ref(__PRETTY_FUNCTION__);
    return m;
}

void NetProcess::setCmMachine(Machine* m) { swapManager(cm_machine, m); }
void NetProcess::setResdMachine(Machine* m) { swapManager(resd_machine, m); }
void NetProcess::setRegMgrMachine(Machine* m) { swapManager(regmgr_machine, m); }

Machine* NetProcess::getCmMachine() {
    // Lends the pointer without a reference, so a later swap may free the machine. The queue
    // methods below use holdManager instead.
    std::lock_guard<std::mutex> lk(state_mtx);
    return cm_machine;
}

Machine* NetProcess::getResdMachine() {
    std::lock_guard<std::mutex> lk(state_mtx);
    return resd_machine;
}

Machine* NetProcess::getRegMgrMachine() {
    std::lock_guard<std::mutex> lk(state_mtx);
    return regmgr_machine;
}

namespace {
// Frees a transaction nobody can send (its creator handed it over with no
// reference of its own, or with one it gives back itself).
int dropTransaction(OutboundTransAction* t, const char* who, const char* process) {
    if (!t) return 0;
    dprintfx(D_ALWAYS, "%s: No %s is known; transaction %d is dropped.\n", process, who, t->getCommand());
    // The hold keeps the transaction alive through cancel; giving it back frees a transaction that
    // nobody else refers to.
    RefHold<OutboundTransAction> dropped(t, __PRETTY_FUNCTION__);
    t->cancel();
    return 0;
}
}  // namespace

static RefHold<Machine> holdManager(std::mutex& mtx, Machine* const& slot) {
    // The reference is taken under the mutex swapManager uses, so the machine cannot be released
    // between reading the slot and holding it. The slot comes by reference for the same reason: it
    // must be read here and not at the call.
    std::lock_guard<std::mutex> lk(mtx);
    return RefHold<Machine>(slot, __PRETTY_FUNCTION__);
}

int NetProcess::queueNegotiator(OutboundTransAction* t) {
    // The hold lasts until the transaction is queued, so a change of manager meanwhile does not
    // take the queue away. The three methods that follow work the same way.
    RefHold<Machine> m = holdManager(state_mtx, cm_machine);
    if (!m) return dropTransaction(t, "central manager", myName());
    return m->queueNegotiator(t);
}

int NetProcess::queueCollector(OutboundTransAction* t) {
    // Collector and negotiator are both reached through the central manager's machine, each by its
    // own queue.
    RefHold<Machine> m = holdManager(state_mtx, cm_machine);
    if (!m) return dropTransaction(t, "central manager", myName());
    return m->queueCollector(t);
}

int NetProcess::queueResourceManager(OutboundTransAction* t) {
    RefHold<Machine> m = holdManager(state_mtx, resd_machine);
    if (!m) return dropTransaction(t, "resource manager", myName());
    return m->queueResd(t);
}

int NetProcess::queueRegionalManager(OutboundTransAction* t) {
    RefHold<Machine> m = holdManager(state_mtx, regmgr_machine);
    if (!m) return dropTransaction(t, "region manager", myName());
    return m->queueRegMgr(t);
}

void NetProcess::drainNegotiator() {
    RefHold<Machine> m = holdManager(state_mtx, cm_machine);
    if (!m) return;
    // The hold keeps the machine, and the queue it owns, in existence for the whole wait, however
    // long that takes.
    m->getQueue(QUEUE_NEGOTIATOR)->drain();
}

int NetProcess::daemonPort(MachineQueueKind kind, SocketType type) {
    // Queues to explicit peers carry QUEUE_KIND_COUNT as their kind, which is out of range and has
    // no port.
    if (kind < 0 || kind >= QUEUE_KIND_COUNT) return 0;
    std::lock_guard<std::mutex> lk(state_mtx);
    // Column 0 holds the stream port and column 1 the datagram port. The table starts out zeroed,
    // and MachineQueue takes 0 to mean that the port is unknown.
    return ports[kind][type == SockDgram ? 1 : 0];
}

void NetProcess::setDaemonPort(MachineQueueKind kind, SocketType type, int port) {
    if (kind < 0 || kind >= QUEUE_KIND_COUNT) return;
    std::lock_guard<std::mutex> lk(state_mtx);
    ports[kind][type == SockDgram ? 1 : 0] = port;
}

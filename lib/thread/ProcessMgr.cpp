/*
 * Forks children, prepares them for their program and collects their end on one detached thread.
 * spawn() makes descriptors and environment ready before the fork, reads a status pipe to learn
 * whether the program started, and then registerChild() enters the pid in the manager's table.
 * SIGCHLD or a new registration writes a byte to the wake pipe, on which reaperBody() has each
 * registered manager reap() its table and post() the ended children. Locks nest in the order
 * registry_mtx, table_mtx, Process::_mtx. The child-side helpers neither allocate nor lock, since
 * another thread may have held the heap's lock at the fork.
 */
#include "ProcessMgr.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Dprintf.h"
#include "FileDesc.h"
#include "Process.h"
#include "Semaphore.h"
#include "Thread.h"

extern char** environ;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

void (*ProcessMgr::sigchld_handler)(int) = &Process::handle;
ProcessMgr* ProcessQueuedInterrupt::process_manager = 0;

namespace {

std::mutex manager_mtx;  // process_manager creation

// The reaper: one per process, shared by every manager.
std::once_flag reaper_once;
int wake_fds[2] = {-1, -1};
// The SIGCHLD disposition that startReaper() replaced; onSigchld() passes the signal on to it.
struct sigaction previous_chld;
std::mutex registry_mtx;
// Created by the first ProcessMgr and not deleted, so the detached reaper can still use it while
// static objects are being destroyed.
std::vector<ProcessMgr*>* registry = 0;

std::atomic<int> force_clean_env(0);

void onSigchld(int sig, siginfo_t* info, void* ctx) {
    ProcessMgr::childExited();
    // SA_SIGINFO tells which of the two handler forms was installed. SIG_DFL and SIG_IGN are
    // markers, not functions, and must not be called.
    if (previous_chld.sa_flags & SA_SIGINFO) {
        if (previous_chld.sa_sigaction) previous_chld.sa_sigaction(sig, info, ctx);
    } else if (previous_chld.sa_handler != SIG_DFL && previous_chld.sa_handler != SIG_IGN &&
               previous_chld.sa_handler) {
        previous_chld.sa_handler(sig);
    }
}

void reaperBody() {
    for (;;) {
        int running = 0;
        {
            // The count includes children whose Process object is gone, so they are polled for
            // too. A child registered after the count still ends an endless poll, because
            // registerChild() writes to the pipe.
            std::lock_guard<std::mutex> g(registry_mtx);
            if (registry)
                for (ProcessMgr* m : *registry) running += m->children();
        }
        struct pollfd pfd;
        pfd.fd = wake_fds[0];
        pfd.events = POLLIN;
        pfd.revents = 0;
        // While children run, look once a second even without a wake-up: a
        // SIGCHLD taken by a signal thread that does not pass it on is not lost.
        int rc = poll(&pfd, 1, running > 0 ? 1000 : -1);
        if (rc > 0) {
            char buf[64];
            // Empties the pipe, so many signals cost one pass. The read end is non-blocking, which
            // is what ends this loop. Draining comes before reap(): a child that ends during the
            // pass leaves a new byte for the next poll.
            while (read(wake_fds[0], buf, sizeof buf) > 0) {
            }
        }
        // The lock stays held through reap() and so through terminated() and the event post. Those
        // callbacks must not create or destroy a ProcessMgr, which would take registry_mtx again.
        std::lock_guard<std::mutex> g(registry_mtx);
        if (registry)
            for (ProcessMgr* m : *registry) m->reap();
    }
}

void startReaper() {
    // Non-blocking at both ends: a signal handler must not hang on a full pipe, and a byte lost
    // that way does no harm because those already queued wake the reaper.
    if (pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) < 0) {
        int err = errno;
        dprintfx(D_ALWAYS, "%s: Cannot create the child reaper's pipe, errno = %d (%s).\n", dprintf_command(), err,
                 std::strerror(err));
        wake_fds[0] = wake_fds[1] = -1;
        return;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onSigchld;
    sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGCHLD, &sa, &previous_chld);

    // The reaper takes SIGCHLD and nothing else: it must never take a signal
    // meant for the framework's signal thread.
    sigset_t only_chld, old;
    sigfillset(&only_chld);
    sigdelset(&only_chld, SIGCHLD);
    // A new thread inherits its creator's mask, so the mask is set before the thread is made and
    // put back afterwards, also when the creation throws.
    pthread_sigmask(SIG_SETMASK, &only_chld, &old);
    try {
        std::thread(reaperBody).detach();
    } catch (...) {
        dprintfx(D_ALWAYS, "%s: Cannot start the child reaper thread.\n", dprintf_command());
    }
    pthread_sigmask(SIG_SETMASK, &old, 0);
}

// ---- child side: only async-signal-safe calls from here to the exec ----

void childResetSignals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        if (s == SIGKILL || s == SIGSTOP) continue;
        sigaction(s, &sa, 0);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, 0);
}

int childDevNull(int at_least) {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0 && fd < at_least) {
        // The copy lands at the first free number from at_least up, clear of the targets that dup2
        // will overwrite.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, at_least);
        close(fd);
        fd = moved;
    }
    return fd;
}

// Makes src[i] the child's descriptor i; with n < 0 only makes sure 0, 1
// and 2 are open. 0, or -1 with errno.
int childDescriptors(const int* src, int n, int* tmp) {
    if (n < 0) {
        for (int i = 0; i < 3; ++i) {
            if (fcntl(i, F_GETFD) >= 0) continue;
            // Opened without close-on-exec because the program must inherit it. open takes the
            // lowest free number, which is normally i itself.
            int fd = ::open("/dev/null", O_RDWR);
            if (fd < 0) return -1;
            if (fd != i) {
                if (dup2(fd, i) < 0) return -1;
                close(fd);
            }
        }
        return 0;
    }
    // Copies above the targets first, so no source is overwritten early.
    int floor = n > 3 ? n : 3;
    for (int i = 0; i < n; ++i) {
        // With src = {1, 0} a direct dup2(1, 0) would destroy descriptor 0 before it was copied to
        // 1. Copied first to, say, 3 and 4, both survive. The copies are close-on-exec, but dup2
        // clears that flag on the targets, so 0 to n-1 stay open in the program.
        tmp[i] = src[i] >= 0 ? fcntl(src[i], F_DUPFD_CLOEXEC, floor) : childDevNull(floor);
        if (tmp[i] < 0) return -1;
    }
    for (int i = 0; i < n; ++i)
        if (dup2(tmp[i], i) < 0) return -1;
    for (int i = 0; i < n; ++i) close(tmp[i]);
    return 0;
}

struct linux_dirent64_view {
    unsigned long long d_ino;
    long long d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Every descriptor from `lo` up is closed on exec.
void childCloexecFrom(int lo, long max_fd) {
    // Marks the range instead of closing it, so the status pipe still works until the exec. When
    // the call fails, the open descriptors are listed from /proc/self/fd, and without that
    // directory each number is tried in turn.
    if (syscall(SYS_close_range, (unsigned)lo, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    int dfd = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        alignas(8) char buf[4096];
        for (;;) {
            // The raw system call fills a stack buffer; opendir would allocate.
            long n = syscall(SYS_getdents64, dfd, buf, sizeof buf);
            if (n <= 0) break;
            for (long off = 0; off < n;) {
                linux_dirent64_view* d = (linux_dirent64_view*)(buf + off);
                off += d->d_reclen;
                int fd = 0;
                const char* p = d->d_name;
                // Skips "." and "..", the entries that are not descriptor numbers.
                if (*p < '0' || *p > '9') continue;
                for (; *p >= '0' && *p <= '9'; ++p) fd = fd * 10 + (*p - '0');
                if (fd < lo || fd == dfd) continue;
                int flags = fcntl(fd, F_GETFD);
                if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            }
        }
        close(dfd);
        return;
    }
    if (max_fd > 65536) max_fd = 65536;
    for (int fd = lo; fd < max_fd; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Ends a child that could not start its program. exec_failure() gets the cause in errno, while the
// parent gets err itself, whatever the hook did to errno. _exit is used so that exit handlers and
// stdio buffers copied from the parent do not run or flush twice.
[[noreturn]] void childFail(Process* p, int status_fd, int err) {
    errno = err;
    p->exec_failure();
    ssize_t ignored = write(status_fd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

[[noreturn]] void childRun(Process* p, const int* src, int n, int* tmp, int status_fd, char** envp, long max_fd) {
    childResetSignals();
    int floor = n > 3 ? n : 3;
    // The status pipe has to be out of the way of the dup2 targets. With n = 5 the floor is 5, so
    // a status_fd of 4 moves to 5 or higher before descriptor 4 is replaced.
    if (status_fd < floor) {
        int moved = fcntl(status_fd, F_DUPFD_CLOEXEC, floor);
        if (moved >= 0) status_fd = moved;
    }
    if (childDescriptors(src, n, tmp) < 0) childFail(p, status_fd, errno);
    childCloexecFrom(floor, max_fd);
    // Set before initialize(), so that the hook sees and can change the environment the program
    // will get.
    if (envp) environ = envp;
    p->initialize();
    p->execIt();
    childFail(p, status_fd, errno);
}

// ---- parent side ----

bool keepInCleanEnvironment(const char* entry) {
    const char* eq = std::strchr(entry, '=');
    if (!eq) return false;
    std::string name(entry, (size_t)(eq - entry));
    const char* value = eq + 1;
    if (name.compare(0, 3, "QV_") == 0 || name.compare(0, 5, "QUOV_") == 0) return true;
    static const char* const kept[] = {"POWERINIT", "POWER_LAST_CHECK", "SUSPEND_WAIT", "ENERGYTEST", "S3TEST"};
    for (const char* k : kept)
        if (name == k) return true;
    // A slash could make these values name a file, so such entries are dropped: TZ=UTC is kept and
    // TZ=Europe/Paris is not.
    if (name == "LANG" || name == "TZ" || name.compare(0, 3, "LC_") == 0) return std::strchr(value, '/') == 0;
    return false;
}

void buildCleanEnvironment(std::vector<std::string>& store, std::vector<char*>& envp) {
    // A fixed search path; the parent's own PATH is not among the names kept.
    store.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    if (environ)
        for (char** e = environ; *e; ++e)
            if (keepInCleanEnvironment(*e)) store.push_back(*e);
    // Pointers are taken only once the store is complete, because a growing vector moves its
    // strings. The store must outlive envp and must not change afterwards.
    for (std::string& s : store) envp.push_back(&s[0]);
    envp.push_back(0);
}

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Returns 1 with the child's errno in *err when the start failed, and 0 at end of file. A
// successful exec closes the child's end and so gives end of file; so does a child that calls
// _exit in initialize(), which therefore counts as started.
int readStartStatus(int fd, int* err) {
    for (;;) {
        ssize_t n = read(fd, err, sizeof *err);
        if (n < 0 && errno == EINTR) continue;
        return n == (ssize_t)sizeof *err ? 1 : 0;
    }
}

}  // namespace

ProcessMgr::ProcessMgr() : did_init(0) {
    std::lock_guard<std::mutex> g(registry_mtx);
    if (!registry) registry = new std::vector<ProcessMgr*>;
    registry->push_back(this);
}

ProcessMgr::~ProcessMgr() {
    std::lock_guard<std::mutex> g(registry_mtx);
    if (!registry) return;
    for (size_t i = 0; i < registry->size(); ++i)
        if ((*registry)[i] == this) {
            registry->erase(registry->begin() + (long)i);
            break;
        }
}

// Called by fork() and spawn() rather than by the constructor, so merely creating a Process starts
// no reaper. init_once is this manager's own, while reaper_once lets only one reaper start however
// many managers exist.
void ProcessMgr::init() {
    std::call_once(init_once, [this] {
        do_init();
        did_init.store(1);
    });
}

void ProcessMgr::do_init() {
    if (sigchld_handler) Thread::register_signal_handler(SIGCHLD, sigchld_handler);
    std::call_once(reaper_once, startReaper);
}

ProcessMgr* ProcessMgr::manager() {
    std::lock_guard<std::mutex> g(manager_mtx);
    if (!ProcessQueuedInterrupt::process_manager) ProcessQueuedInterrupt::process_manager = new ProcessMgr;
    return ProcessQueuedInterrupt::process_manager;
}

void ProcessMgr::childExited() {
    // Runs inside a signal handler, so the interrupted code must find its errno unchanged.
    int saved = errno;
    if (wake_fds[1] >= 0) {
        char c = 1;
        ssize_t ignored = write(wake_fds[1], &c, 1);
        (void)ignored;
    }
    errno = saved;
}

int ProcessMgr::cleanEnvironmentNeeded() {
    if (force_clean_env.load()) return 1;
    return getuid() == 0 || geteuid() == 0 || getuid() != geteuid() || getgid() != getegid();
}

void ProcessMgr::alwaysCleanEnvironment() { force_clean_env.store(1); }

int ProcessMgr::children() {
    std::lock_guard<std::mutex> g(table_mtx);
    return (int)table.size();
}

void ProcessMgr::registerChild(pid_t pid, Process* p) {
    // A null _args, as with a plain fork(), counts as reaped by the manager. For a child the
    // caller waits for, only the pid and the cleared state are recorded; it stays out of the table
    // so that reap() cannot take its status.
    bool reaped = !p->_args || p->_args->_reaped_by_manager;
    {
        std::lock_guard<std::mutex> g(table_mtx);
        p->_mtx.lock();
        p->_pid = pid;
        p->_status = 0;
        p->_ended = 0;
        if (reaped) {
            table[pid] = p;
            p->_registered = 1;
        }
        p->_mtx.unlock();
    }
    // The child may have ended before it was in the table.
    if (reaped) childExited();
}

void ProcessMgr::forget(Process* p) {
    std::lock_guard<std::mutex> g(table_mtx);
    p->_mtx.lock();
    if (p->_registered) {
        auto it = table.find(p->_pid);
        // The entry stays with a null object, so reap() still collects the child and no zombie is
        // left, but nothing is posted for it.
        if (it != table.end() && it->second == p) it->second = 0;
        p->_registered = 0;
    }
    p->_mtx.unlock();
}

int ProcessMgr::reap() {
    std::vector<Process*> ended;
    {
        std::lock_guard<std::mutex> g(table_mtx);
        for (auto it = table.begin(); it != table.end();) {
            Process* p = it->second;
            // Waiting under the process's mutex: kill() never sees a pid that
            // was reaped and may already belong to someone else.
            if (p) p->_mtx.lock();
            int status = 0;
            pid_t r;
            do {
                r = waitpid(it->first, &status, WNOHANG);
            } while (r < 0 && errno == EINTR);
            // ECHILD means that no such child is left to wait for, so its entry is removed as
            // well.
            bool gone = r == it->first || (r < 0 && errno == ECHILD);
            if (gone && r < 0) {
                dprintfx(D_ALWAYS, "%s: Child process %d was reaped elsewhere; its exit status is unknown.\n",
                         dprintf_command(), (int)it->first);
                // On Linux -1 reads as neither exited nor signalled, so exitCode() gives -1 and
                // termSignal() 0.
                status = -1;
            }
            if (gone && p) {
                p->_status = status;
                p->_ended = 1;
                p->_registered = 0;
                // Set under both locks, before the object leaves the table: from here the
                // destructor and start() wait until post() has finished with it.
                p->_posting = 1;
                ended.push_back(p);
            }
            if (p) p->_mtx.unlock();
            if (gone)
                it = table.erase(it);
            else
                ++it;
        }
    }
    // Posted after table_mtx is released, so that terminated() may start a child on another
    // Process, which needs that lock to register it.
    for (Process* p : ended) post(p);
    return (int)ended.size();
}

// The hook and the event run without _mtx, so they can call the getters. _posting is cleared last,
// as that lets a waiting destructor or start() go on and free what is used here.
void ProcessMgr::post(Process* p) {
    p->terminated();
    p->_mtx.lock();
    SynchronizationEvent* ev = p->_args ? p->_args->_sync_event : 0;
    p->_mtx.unlock();
    if (ev) ev->post_ready();
    p->_mtx.lock();
    p->_posting = 0;
    p->_cnd.broadcast();
    p->_mtx.unlock();
}

int ProcessMgr::fork(Process* p) {
    init();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Returns 0 in the child, with default signals but the parent's descriptors and
        // environment; the setup done by childRun() does not apply to this path.
        childResetSignals();
        return 0;
    }
    if (pid < 0) return -1;
    registerChild(pid, p);
    return pid;
}

int ProcessMgr::spawn(Process* p) {
    init();
    ProcessArgs* a = p->_args;
    if (!a || !a->_command) {
        errno = EINVAL;
        return -1;
    }

    int status_pipe[2] = {-1, -1};
    int io[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    // Close-on-exec from creation, so a program started by another thread at this moment does not
    // keep an end open and hold back the end of file.
    bool ok = pipe2(status_pipe, O_CLOEXEC) == 0;
    if (ok && a->_pipes)
        for (int i = 0; i < 3 && ok; ++i) ok = pipe2(io[i], O_CLOEXEC) == 0;
    if (!ok) {
        int err = errno;
        closeFd(status_pipe[0]);
        closeFd(status_pipe[1]);
        for (auto& pr : io) {
            closeFd(pr[0]);
            closeFd(pr[1]);
        }
        p->init_failure();
        errno = err;
        return -1;
    }

    // Everything the child needs is made here: it must not allocate.
    std::vector<int> src;
    if (a->_pipes) {
        // The child reads from io[0][0] and writes to io[1][1] and io[2][1]; the opposite ends
        // stay with the parent.
        src = {io[0][0], io[1][1], io[2][1]};
    } else if (a->_descriptor_count > 0 && a->_descriptor_array) {
        for (int i = 0; i < a->_descriptor_count; ++i) {
            FileDesc* fd = a->_descriptor_array[i];
            src.push_back(fd ? fd->fd() : -1);
        }
    }
    // A count of 0 leaves src empty and gives -1, the same as no array: the child keeps the
    // parent's 0, 1 and 2.
    int n = src.empty() ? -1 : (int)src.size();
    std::vector<int> tmp(src.size() + 1);
    std::vector<std::string> env_store;
    std::vector<char*> envp;
    // An environment recorded in the request is passed as it is, even in a privileged process.
    bool clean = !a->_env_array && cleanEnvironmentNeeded();
    if (clean) buildCleanEnvironment(env_store, envp);
    long max_fd = sysconf(_SC_OPEN_MAX);
    if (max_fd <= 0) max_fd = 1024;

    pid_t pid = ::fork();
    if (pid == 0) childRun(p, src.data(), n, tmp.data(), status_pipe[1], clean ? envp.data() : 0, max_fd);
    int err = errno;
    // The parent must drop its copy of the write end before reading, or the end of file that
    // signals success would never come. The same holds for the child's output ends and the later
    // readers of those pipes.
    closeFd(status_pipe[1]);
    closeFd(io[0][0]);
    closeFd(io[1][1]);
    closeFd(io[2][1]);
    if (pid < 0) {
        closeFd(status_pipe[0]);
        closeFd(io[0][1]);
        closeFd(io[1][0]);
        closeFd(io[2][0]);
        p->init_failure();
        errno = err;
        return -1;
    }

    int child_err = 0;
    // Blocks until the child's exec or failure, so a long initialize() delays the caller.
    bool failed = readStartStatus(status_pipe[0], &child_err);
    closeFd(status_pipe[0]);
    if (failed) {
        closeFd(io[0][1]);
        closeFd(io[1][0]);
        closeFd(io[2][0]);
        int status = 0;
        // The child is not yet in the table, so the reaper cannot take it and this wait gets its
        // status: after _exit(127) that is 0x7f00, and exitCode() gives 127.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        p->_mtx.lock();
        p->_pid = -1;
        p->_status = status;
        p->_ended = 1;
        p->_mtx.unlock();
        dprintfx(D_FULLDEBUG, "%s: Cannot start %s, errno = %d (%s).\n", dprintf_command(), a->_command, child_err,
                 std::strerror(child_err));
        errno = child_err;
        return -1;
    }
    if (a->_pipes) {
        // Handed over only after a successful start; on the failure paths the raw descriptors are
        // closed and the caller's array is left untouched.
        a->_pipes[0] = new FileDesc(io[0][1]);
        a->_pipes[1] = new FileDesc(io[1][0]);
        a->_pipes[2] = new FileDesc(io[2][0]);
    }
    registerChild(pid, p);
    return pid;
}

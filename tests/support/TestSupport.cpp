/*
 * Gives tests temporary directories that are cleaned up even when a process ends without
 * unwinding, ports that parallel test processes do not share, and small file, text and process
 * helpers. A TempDir first sweeps leftovers of dead processes, then creates its directory and
 * enters it in a fixed table. Its destructor clears the entry and deletes the tree; an exit hook
 * and a SIGABRT handler delete whatever the table still holds. A port is probed, claimed and
 * probed again before it is handed out.
 */
#include "TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <stdexcept>

namespace qvtest {

namespace {


// The directories this process made and has not removed yet. A test
// process that ends without unwinding (a death test's child ends with
// exit() or abort()) removes them on its way out.
const int kMaxDirs = 64;
// Fixed storage, so the signal handler can walk it without allocating; an empty string marks a
// free slot.
char liveDirs[kMaxDirs][512];
pid_t liveOwner[kMaxDirs];
std::mutex dirMutex;

// Removes `path` and everything below it with system calls only (it also
// runs in a signal handler).
void removeTree(int parent, const char* name) {
    // O_NOFOLLOW keeps a symbolic link from leading out of the tree: the open fails, and the
    // caller's unlinkat removes the link itself.
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // Passes over the directory until one removes nothing more.
        char buf[4096];
        for (bool removed = true; removed;) {
            removed = false;
            lseek(fd, 0, SEEK_SET);
            long n;
            // The raw system call stands in for opendir and readdir, which may allocate and so do
            // not belong in a signal handler. Entry mirrors the kernel's record, whose name starts
            // at byte 19.
            while ((n = syscall(SYS_getdents64, fd, buf, sizeof buf)) > 0) {
                for (long off = 0; off < n;) {
                    struct Entry {
                        uint64_t ino;
                        int64_t off;
                        unsigned short reclen;
                        unsigned char type;
                        char name[1];
                    };
                    const Entry* e = reinterpret_cast<const Entry*>(buf + off);
                    // Advanced before the test for "." and "..", since the continue would
                    // otherwise read the same entry forever.
                    off += e->reclen;
                    if (e->name[0] == '.' && (!e->name[1] || (e->name[1] == '.' && !e->name[2]))) continue;
                    if (e->type == DT_DIR || e->type == DT_UNKNOWN) removeTree(fd, e->name);
                    // After removeTree has deleted a subdirectory, this call gets ENOENT, which
                    // counts as progress; a subdirectory that could not be deleted gives another
                    // error, so the passes come to an end.
                    if (unlinkat(fd, e->name, 0) == 0 || errno == ENOENT) removed = true;
                }
            }
        }
        close(fd);
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

// Takes no lock, because SIGABRT may arrive while this thread holds dirMutex. The owner check
// protects a parent's directories: a child forked from process 100 inherits its entries but has
// another pid, so it skips them.
void removeLiveDirs() {
    pid_t me = getpid();
    for (int i = 0; i < kMaxDirs; ++i)
        if (liveDirs[i][0] && liveOwner[i] == me) {
            removeTree(AT_FDCWD, liveDirs[i]);
            liveDirs[i][0] = '\0';
        }
}

// The signal is blocked while its handler runs, so the raised one takes effect on return, and the
// process still ends by SIGABRT as its parent expects.
void onAbort(int sig) {
    removeLiveDirs();
    signal(sig, SIG_DFL);
    raise(sig);
}

void registerDir(const std::string& path) {
    std::lock_guard<std::mutex> hold(dirMutex);
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        std::atexit(removeLiveDirs);
        struct sigaction sa {};
        struct sigaction old {};
        sigaction(SIGABRT, nullptr, &old);
        // A handler that someone else installed earlier stays in place; then the exit hook alone
        // covers this process.
        if (old.sa_handler == SIG_DFL) {
            sa.sa_handler = onAbort;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGABRT, &sa, nullptr);
        }
    }
    // A path of 512 bytes or more, or one that finds the table full, is left to the TempDir
    // destructor.
    if (path.size() >= sizeof liveDirs[0]) return;
    for (int i = 0; i < kMaxDirs; ++i)
        if (!liveDirs[i][0]) {
            std::memcpy(liveDirs[i], path.c_str(), path.size() + 1);
            liveOwner[i] = getpid();
            return;
        }
}

void unregisterDir(const std::string& path) {
    std::lock_guard<std::mutex> hold(dirMutex);
    for (int i = 0; i < kMaxDirs; ++i)
        if (liveDirs[i][0] && path == liveDirs[i]) liveDirs[i][0] = '\0';
}

// Directories are named qvtest.<pid>.XXXXXX. One whose process is gone
// (a test killed by a time-out or by hand cannot remove its own) is removed
// by the next test process that makes one, once it is a minute old.
void sweepOrphans(const std::string& base) {
    static std::once_flag once;
    std::call_once(once, [&] {
        DIR* d = opendir(base.c_str());
        if (!d) return;
        time_t now = time(nullptr);
        while (struct dirent* e = readdir(d)) {
            int pid = 0, used = 0;
            // The suffix is not counted by sscanf, so a name without one still yields 1, but
            // leaves `used` at 0 and fails the end test. "qvtest.812.aB3xY9" gives pid 812 and
            // used 17, the end of the name. Pids up to 1 are refused because kill treats 0 and
            // negative numbers as groups.
            if (std::sscanf(e->d_name, "qvtest.%d.%*6[A-Za-z0-9]%n", &pid, &used) < 1 || pid <= 1 ||
                e->d_name[used] != '\0')
                continue;
            // EPERM means the process exists under another user, so ESRCH alone marks an orphan.
            if (kill(pid, 0) == 0 || errno != ESRCH) continue;
            std::string path = base + "/" + e->d_name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || now - st.st_mtime < 60) continue;
            removeTree(AT_FDCWD, path.c_str());
        }
        closedir(d);
    });
}

}  // namespace

TempDir::TempDir() {
    const char* env = std::getenv("TMPDIR");
    std::string base = env && *env ? env : "/tmp";
    sweepOrphans(base);
    std::string tmpl = base + "/qvtest." + std::to_string(getpid()) + ".XXXXXX";
    // Replaces the X's in place, hence the writable buffer.
    char* p = mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
    registerDir(path_);
}

TempDir::~TempDir() {
    unregisterDir(path_);
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {

// Whether `port` can be bound now on INADDR_ANY with `type`, without
// SO_REUSEADDR (so a port with connections in TIME_WAIT counts as taken).
bool bindable(int port, int type) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons((uint16_t)port);
    bool ok = bind(fd, (sockaddr*)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// Claims `port` for this process: binds the abstract socket named after it.
bool claim(int port) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = "qvtest.port." + std::to_string(port);
    std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] = '\0': abstract
    // The length is part of an abstract name, so it must be exact: for port 20000 it is 2 + 1 + 17
    // = 20.
    socklen_t len = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(fd, (sockaddr*)&a, len) != 0) {
        close(fd);
        return false;
    }
    return true;  // the descriptor stays open until the process ends
}

// The range: from 20000 up to the first ephemeral port.
void portRange(int& lo, int& hi) {
    lo = 20000;
    hi = 32768;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0, last = 0;
    if (in >> first >> last) {
        // `hi` is exclusive. An ephemeral range of 32768 to 60999 gives 20000 to 32767; one of
        // 1024 to 60999 leaves too little below, so the ports from 61000 up are used. If neither
        // side has room, the defaults stand.
        if (first > lo + 1000) hi = first;
        else if (last < 65535 - 2000) {
            lo = last + 1;
            hi = 65536;
        }
    }
}

std::mutex portMutex;

int reservePort() {
    std::lock_guard<std::mutex> hold(portMutex);
    int lo, hi;
    portRange(lo, hi);
    int n = hi - lo;
    // Starting points differ between processes, so parallel tests seldom compete for the same
    // ports.
    static unsigned next = (unsigned)getpid() * 7919u + (unsigned)time(nullptr);
    for (int tries = 0; tries < n; ++tries) {
        int port = lo + (int)(next++ % (unsigned)n);
        if (!bindable(port, SOCK_STREAM) || !bindable(port, SOCK_DGRAM)) continue;
        if (!claim(port)) continue;
        // Checked again once claimed: a program outside the suite may have
        // bound it in between.
        if (bindable(port, SOCK_STREAM) && bindable(port, SOCK_DGRAM)) return port;
    }
    return -1;
}

}  // namespace

int freePort() { return reservePort(); }
int freeUdpPort() { return reservePort(); }

int countOf(const std::string& text, const std::string& what) {
    // An empty `what` would match at the same position without end.
    if (what.empty()) return 0;
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool isRoot() { return geteuid() == 0; }

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const std::string& out_file, const std::string& err_file) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers reach into `words`, which must not change until the spawn is done.
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::vector<std::string> vars = env;
    std::vector<char*> envp;
    for (std::string& e : vars) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err_file.empty())
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ProgramRun r;
    int sp = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (sp != 0) return r;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program killed by signal 9 yields 137.
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = readFile(out_file);
    ::unlink(out_file.c_str());
    if (!err_file.empty()) {
        r.err = readFile(err_file);
        ::unlink(err_file.c_str());
    }
    return r;
}

std::vector<std::string> environmentWithout(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string v(*e);
        bool drop = false;
        // Matching the name with its "=" at position 0 makes "LANG" drop "LANG=C" but keep
        // "LANGUAGE=de".
        for (const std::string& n : names) drop = drop || v.rfind(n + "=", 0) == 0;
        if (!drop) out.push_back(v);
    }
    return out;
}

}  // namespace qvtest

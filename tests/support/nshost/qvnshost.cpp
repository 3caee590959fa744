// qvnshost: one stand-in host of a system test (started by NsCluster, see
// NsHarness.h; not meant to be run by hand).
//
//   qvnshost NAME IN_FD OUT_FD ADDRESS/PREFIX HOSTDIR [TARGET=SOURCE | TARGET=...]
//
// It makes new mount, UTS, IPC, network and PID namespaces and forks the
// host's first process (pid 1 of the new PID namespace), then writes
// "pid <outer pid of that process>\n" to OUT_FD. The caller moves the host's
// network interface ("eth0") into the new network namespace and writes one
// byte to IN_FD. The first process then brings up lo and eth0 with ADDRESS,
// makes every mount private (nothing propagates back to the machine), mounts
// a /proc of its own, binds HOSTDIR/tmp over /tmp and HOSTDIR/shm over
// /dev/shm, binds each SOURCE over TARGET (a missing TARGET is made in an
// overlay over its nearest existing directory, so nothing is written to the
// machine's own directories), hides each file TARGET given with an empty
// SOURCE (removed in an overlay over its directory), sets the host name,
// writes "ready\n" (or "error <text>\n") and closes OUT_FD. From then on it reaps orphans until
// it is killed; killing it ends every process of the host.
//
// Both processes die with their parent (PR_SET_PDEATHSIG), so a test that
// ends abruptly leaves no host behind.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

int outFd = -1;

[[noreturn]] void fail(const std::string& what) {
    std::string line = "error " + what + ": " + std::strerror(errno) + "\n";
    if (outFd >= 0) (void)!::write(outFd, line.data(), line.size());
    std::fprintf(stderr, "qvnshost: %s", line.c_str() + 6);
    ::_exit(1);
}

bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

bool isDir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& p) {
    size_t slash = p.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : p.substr(0, slash);
}

void mkdirs(const std::string& p) {
    if (p.empty() || p == "/" || isDir(p)) return;
    mkdirs(parentOf(p));
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + p);
}

int run(const std::vector<std::string>& args) {
    pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

void bringUpNetwork(const std::string& address) {
    errno = 0;
    if (run({"ip", "link", "set", "lo", "up"}) != 0) fail("ip link set lo up");
    if (run({"ip", "addr", "add", address, "dev", "eth0"}) != 0) fail("ip addr add " + address);
    if (run({"ip", "link", "set", "eth0", "up"}) != 0) fail("ip link set eth0 up");
}

void bindOver(const std::string& source, const std::string& target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        fail("bind " + source + " over " + target);
}

// Makes `target` exist without touching the machine's file systems: the
// nearest existing directory above it gets an overlay whose upper layer is
// in the host's directory (once: later targets below it are made in it),
// and the missing parts are made there.
void overlayOnce(const std::string& base, const std::string& hostDir, std::vector<std::string>& overlaid);

void makeMountPoint(const std::string& target, bool dir, const std::string& hostDir,
                    std::vector<std::string>& overlaid) {
    if (exists(target)) return;
    std::string base = parentOf(target);
    while (!isDir(base)) base = parentOf(base);
    overlayOnce(base, hostDir, overlaid);
    mkdirs(dir ? target : parentOf(target));
    if (!dir) {
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) fail("create " + target);
        ::close(fd);
    }
}

// Makes the host's writes under `base` go to an overlay whose upper layer is
// in the host's directory, unless `base` lies in one already.
void overlayOnce(const std::string& base, const std::string& hostDir, std::vector<std::string>& overlaid) {
    bool inOverlay = false;
    for (const std::string& o : overlaid)
        if (base == o || (base.compare(0, o.size() + 1, o + "/") == 0) || o == "/") inOverlay = true;
    if (!inOverlay) {
        std::string layer = hostDir + "/.overlay/" + std::to_string(overlaid.size());
        std::string upper = layer + "/upper", work = layer + "/work";
        mkdirs(upper);
        mkdirs(work);
        std::string opts = "lowerdir=" + base + ",upperdir=" + upper + ",workdir=" + work;
        if (::mount("overlay", base.c_str(), "overlay", 0, opts.c_str()) != 0) fail("overlay over " + base);
        overlaid.push_back(base);
    }
}

// Makes the machine's file `target` absent for the host: removed in an
// overlay over its directory, so the machine keeps it.
void hideFile(const std::string& target, const std::string& hostDir, std::vector<std::string>& overlaid) {
    if (!exists(target) || isDir(target)) return;
    overlayOnce(parentOf(target), hostDir, overlaid);
    if (::unlink(target.c_str()) != 0) fail("hide " + target);
}

[[noreturn]] void hostInit(const std::string& name, int inFd, const std::string& address, const std::string& hostDir,
                           const std::vector<std::pair<std::string, std::string>>& binds,
                           const std::vector<std::string>& hidden) {
    char go;
    if (::read(inFd, &go, 1) != 1) ::_exit(1);
    ::close(inFd);

    bringUpNetwork(address);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make mounts private");
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) fail("mount /proc");
    // Each source is opened before anything is mounted, so a source that a
    // bind hides (a build directory under /tmp) is still the machine's own.
    std::vector<int> sources;
    std::vector<bool> dirs;
    for (const auto& b : binds) {
        int fd = ::open(b.second.c_str(), O_PATH | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || ::fstat(fd, &st) != 0) fail("open " + b.second);
        sources.push_back(fd);
        dirs.push_back(S_ISDIR(st.st_mode));
    }
    // Mount points on the machine's own directories first (an overlay made
    // later would hide the binds below it); those under an earlier bind are
    // made in it, just before their own bind.
    auto underEarlier = [&](size_t i) {
        for (size_t j = 0; j < i; ++j)
            if (binds[i].first.compare(0, binds[j].first.size() + 1, binds[j].first + "/") == 0) return true;
        return false;
    };
    std::vector<std::string> overlaid;
    // Hidden files first: their overlays lie over the machine's directories
    // as well.
    for (const std::string& h : hidden) hideFile(h, hostDir, overlaid);
    for (size_t i = 0; i < binds.size(); ++i)
        if (!underEarlier(i)) makeMountPoint(binds[i].first, dirs[i], hostDir, overlaid);
    for (size_t i = 0; i < binds.size(); ++i) {
        if (underEarlier(i)) {
            if (!exists(binds[i].first)) {
                bool dir = dirs[i];
                mkdirs(dir ? binds[i].first : parentOf(binds[i].first));
                if (!dir) {
                    int fd = ::open(binds[i].first.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                    if (fd < 0) fail("create " + binds[i].first);
                    ::close(fd);
                }
            }
        }
        bindOver("/proc/self/fd/" + std::to_string(sources[i]), binds[i].first);
        ::close(sources[i]);
    }
    if (::sethostname(name.data(), name.size()) != 0) fail("sethostname " + name);

    if (::write(outFd, "ready\n", 6) != 6) ::_exit(1);
    ::close(outFd);
    outFd = -1;
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        if (devnull > 2) ::close(devnull);
    }
    // The first process of a PID namespace: every orphan of the host ends
    // up here. Signals without a handler do not reach it from inside.
    for (;;) {
        if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) ::pause();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: qvnshost NAME IN_FD OUT_FD ADDRESS/PREFIX HOSTDIR [TARGET=[SOURCE]...]\n");
        return 2;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() == 1) return 1;  // the test is gone already
    std::string name = argv[1];
    int inFd = std::atoi(argv[2]);
    outFd = std::atoi(argv[3]);
    std::string address = argv[4], hostDir = argv[5];
    std::vector<std::pair<std::string, std::string>> binds = {
        {"/tmp", hostDir + "/tmp"}, {"/dev/shm", hostDir + "/shm"}};
    std::vector<std::string> hidden;
    for (int i = 6; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (!eq || argv[i][0] != '/') {
            std::fprintf(stderr, "qvnshost: bad bind %s\n", argv[i]);
            return 2;
        }
        if (!eq[1])
            hidden.emplace_back(argv[i], (size_t)(eq - argv[i]));
        else
            binds.emplace_back(std::string(argv[i], (size_t)(eq - argv[i])), eq + 1);
    }
    ::fcntl(inFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(outFd, F_SETFD, FD_CLOEXEC);

    if (::unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWPID) != 0) fail("unshare");
    pid_t init = ::fork();
    if (init < 0) fail("fork");
    if (init == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        hostInit(name, inFd, address, hostDir, binds, hidden);
    }
    ::close(inFd);
    std::string line = "pid " + std::to_string(init) + "\n";
    if (::write(outFd, line.data(), line.size()) != (ssize_t)line.size()) return 1;
    ::close(outFd);
    outFd = -1;
    // Stays until the host's first process ends (the test kills it), so the
    // test can wait for this process like for any child.
    int st = 0;
    while (::waitpid(init, &st, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

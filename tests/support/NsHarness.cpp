/*
 * Runs test hosts as sets of Linux namespaces joined by one bridge. The cluster constructor moves
 * the calling thread into a new network namespace and builds the bridge there. Adding a host forks
 * a helper, exchanges short messages with it over two pipes, gives it a network interface in
 * between, and keeps descriptors of its five namespaces. Starting a program goes through a
 * short-lived child that joins those namespaces and clones the program as a child of the test.
 * Binds and hidden paths reach a host only when it is added, so register them first.
 */
#include "NsHarness.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#ifndef QV_NSHOST
#error "QV_NSHOST must name the qvnshost program"
#endif

extern char** environ;

namespace qvtest {

namespace {

// findProgram tries the same four directories in the same order, so change the two together.
const char* const kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
// This table, kNsTypes and NsHost::nsFds_ share one index, so they must be reordered together;
// inNetwork also relies on net being 0 and uts being 1.
const char* const kNsNames[5] = {"net", "uts", "ipc", "pid", "mnt"};
const int kNsTypes[5] = {CLONE_NEWNET, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWPID, CLONE_NEWNS};

// execve does no PATH search, so the lookup is done here. A name that is not found comes back
// unchanged, without a slash, which is how available() notices that ip is absent.
std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    for (const char* d : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::string p = std::string(d) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return name;
}

// The pointers lead into the strings of v, so v must outlive the result and stay unmodified. The
// closing null is the end mark execve needs.
std::vector<char*> cstrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (std::string& s : v) out.push_back(&s[0]);
    out.push_back(nullptr);
    return out;
}

// Collects until end of file, which on a pipe comes only when every copy of the write end is
// closed. On false, the bytes read so far stay in `into`.
bool readAll(int fd, std::string& into, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, (size_t)n);
            continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN || std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Reads one line (without the newline) from fd.
bool readLine(int fd, std::string& line, int timeout_ms) {
    line.clear();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // One byte at a time, so nothing after the newline is consumed: addHost reads two lines
        // from the same pipe in separate calls.
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return true;
            line += c;
            continue;
        }
        // At end of file a last line without a newline still counts; with nothing read the result
        // is false.
        if (n == 0) return !line.empty();
        if (errno == EINTR) continue;
        if (errno != EAGAIN || std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The chmod is needed because mkdir applies the umask: 01777 under umask 022 would become 01755. A
// path that already exists is accepted and gets the mode too.
void mkdirMode(const std::string& p, mode_t mode) {
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + p + ": " + std::strerror(errno));
    ::chmod(p.c_str(), mode);
}

// A signal is folded into the exit code as a shell does it: SIGKILL, number 9, gives 137.
int statusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

}  // namespace

// Blocks until the program ends, with no time limit. argv must not be empty. The child inherits
// the calling thread's namespaces, so after the cluster is made, ip acts on the test's own
// network.
int runHere(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
    args[0] = findProgram(args[0]);
    std::vector<char*> a = cstrings(args);
    std::string path = kPath;
    char* envp[] = {&path[0], nullptr};
    pid_t pid = ::fork();
    if (pid < 0) return 127;
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) ::dup2(devnull, 0);
        ::execve(a[0], a.data(), envp);
        ::_exit(127);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return statusOf(st);
}

// ---- NsProcess

int NsProcess::wait(int timeout_ms) {
    // Polls every 10 ms. Once the process is reaped the loop is skipped and the stored status is
    // returned, so repeated calls agree. A timeout of 0 still polls once, which is what running()
    // relies on.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!reaped_) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = statusOf(st);
            break;
        }
        if (r < 0 && errno != EINTR) {  // not ours any more: someone else reaped it
            reaped_ = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

// Both guards matter: the kernel may give a reaped pid to another process, and kill() with -1
// would signal every process the test may signal.
void NsProcess::kill(int sig) {
    if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

// The program writes straight into this file, so it can be read while the program still runs.
std::string NsProcess::output() const { return readFile(outPath_); }
std::string NsProcess::errors() const { return readFile(errPath_); }

// ---- NsHost

std::string NsHost::path(const std::string& inHost) const {
    // Searched backwards so that later, more specific binds win over the /tmp entry that addHost
    // puts in front. With a build tree bound at /tmp/b, path("/tmp/b/x") gives /tmp/b/x and not a
    // file in the host's own /tmp.
    for (auto it = binds_.rbegin(); it != binds_.rend(); ++it) {
        const std::string& t = it->first;
        if (inHost == t) return it->second;
        // The added slash keeps /tmpfoo from matching a bind at /tmp.
        if (inHost.compare(0, t.size() + 1, t + "/") == 0) return it->second + inHost.substr(t.size());
    }
    return inHost;
}

NsProcess& NsHost::start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& cwd) {
    return launch(argv, env, cwd, nullptr);
}

NsProcess& NsHost::start(const TestUser& user, const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const std::string& cwd) {
    return launch(argv, env, cwd.empty() ? user.home : cwd, &user);
}

// Common path of both start() forms. The parent prepares all strings and descriptors, a first
// child joins the host and clones the program, and both report over a pipe what happened. A
// program that cannot be executed does not throw: it yields a process with status 127 and the
// reason in its error file.
NsProcess& NsHost::launch(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const std::string& cwd, const TestUser* user) {
    if (argv.empty()) throw std::invalid_argument("NsHost::start: no program");
    auto proc = std::make_unique<NsProcess>();
    NsProcess& p = *proc;
    p.host_ = this;
    // The count goes into the file names, so running sh twice on a host gives sh.1.out and
    // sh.2.out and neither output overwrites the other.
    int n = ++started_;
    // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, so the whole name is
    // kept.
    std::string base = argv[0].substr(argv[0].find_last_of('/') + 1);
    p.name_ = base;
    mkdirMode(dir_ + "/.out", 0755);
    p.outPath_ = dir_ + "/.out/" + base + "." + std::to_string(n) + ".out";
    p.errPath_ = dir_ + "/.out/" + base + "." + std::to_string(n) + ".err";

    // Everything the child needs is made here: after fork it only makes
    // system calls (the test may have other threads).
    std::vector<std::string> args = argv;
    args[0] = findProgram(args[0]);
    std::vector<std::string> envs = env;
    bool hasPath = false;
    for (const std::string& e : envs) hasPath = hasPath || e.compare(0, 5, "PATH=") == 0;
    if (!hasPath) envs.push_back(kPath);
    std::vector<gid_t> groups;
    if (user) {
        for (const char* var : {"HOME", "USER", "LOGNAME"}) {
            std::string prefix = std::string(var) + "=";
            bool set = false;
            for (const std::string& e : envs) set = set || e.compare(0, prefix.size(), prefix) == 0;
            if (!set) envs.push_back(prefix + (prefix == "HOME=" ? user->home : user->name));
        }
        // setgroups replaces the whole list, so the program keeps none of the test's own
        // supplementary groups.
        groups.push_back(user->gid);
        for (const auto& g : user->supplementary) groups.push_back(g.second);
    }
    std::vector<char*> a = cstrings(args), e = cstrings(envs);
    // Close-on-exec keeps these descriptors out of the program; its copies at 0, 1 and 2 come from
    // dup2, which does not carry the flag over.
    int out = ::open(p.outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(p.errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Close-on-exec also makes success visible: a working execve closes the program's write end
    // without a failure message.
    int report[2];
    if (out < 0 || err < 0 || devnull < 0 || ::pipe2(report, O_CLOEXEC) != 0)
        throw std::runtime_error("NsHost::start: " + std::string(std::strerror(errno)));
    int fds[5];
    for (int i = 0; i < 5; ++i) fds[i] = nsFds_[i];
    const char* dirPath = cwd.c_str();

    pid_t child = ::fork();
    if (child == 0) {
        // Joins the host, then makes the program a child of the test
        // (CLONE_PARENT) in the host's PID namespace.
        int msg[2] = {0, 0};
        // Joining a PID namespace affects only children made afterwards, which is why a further
        // process has to be cloned below.
        for (int i = 0; i < 5; ++i)
            if (::setns(fds[i], kNsTypes[i]) != 0) {
                msg[1] = errno;
                (void)!::write(report[1], msg, sizeof msg);
                ::_exit(1);
            }
        // With a stack of 0 the clone continues on a copy of this one, as after fork. The caller
        // itself is still in the test's PID namespace, so the number returned is one the test can
        // wait for and signal.
        long pid = ::syscall(SYS_clone, CLONE_PARENT | SIGCHLD, 0, 0, 0, 0);
        // Groups and gid are set before the uid, because after setuid to an ordinary user the
        // process may no longer change them.
        if (pid == 0) {
            ::dup2(devnull, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            // The user's identity before the directory: its home may be
            // closed to others. Raw system calls: this process has one
            // thread and was not made by fork(), so the library's
            // all-threads versions have nothing to do here.
            if (user && (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
                         ::syscall(SYS_setgid, user->gid) != 0 || ::syscall(SYS_setuid, user->uid) != 0)) {
                // A leading 1 marks a failure in the program's own process; the message carrying
                // its pid starts with 0.
                int fail[2] = {1, errno};
                (void)!::write(report[1], fail, sizeof fail);
                ::_exit(127);
            }
            // A directory that cannot be entered does not stop the start; the program then runs in
            // the root directory.
            if (::chdir(dirPath) != 0) (void)!::chdir("/");
            ::execve(a[0], a.data(), e.data());
            // Reached only when execve failed, since a successful one does not return.
            int fail[2] = {1, errno};
            (void)!::write(report[1], fail, sizeof fail);
            ::_exit(127);
        }
        // Sends the pid, or a negative errno when clone failed. This message and a failure message
        // from the program may arrive in either order; each is far below PIPE_BUF, so they cannot
        // mix.
        msg[0] = 0;
        msg[1] = pid < 0 ? -errno : (int)pid;
        (void)!::write(report[1], msg, sizeof msg);
        ::_exit(pid < 0 ? 1 : 0);
    }
    ::close(report[1]);
    ::close(out);
    ::close(err);
    ::close(devnull);
    if (child < 0) {
        ::close(report[0]);
        throw std::runtime_error("NsHost::start: fork failed");
    }
    std::string msgs;
    // The parent's write end is closed by now, or this would never see end of file. The other
    // copies go when the first child exits and when the program executes or exits.
    readAll(report[0], msgs, 10000);
    ::close(report[0]);
    int st;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    // Starts from "could not be started"; a pid message turns it into a running process.
    p.status_ = 127;
    p.reaped_ = true;
    int execErrno = 0;
    // For example, the ints 0, 4321, 1, 2 give pid_ 4321 and execErrno 2 (ENOENT): the process
    // existed but could not execute its program.
    for (size_t off = 0; off + 2 * sizeof(int) <= msgs.size(); off += 2 * sizeof(int)) {
        int m[2];
        std::memcpy(m, msgs.data() + off, sizeof m);
        if (m[0] == 0 && m[1] > 0) {
            p.pid_ = m[1];
            p.reaped_ = false;
            p.status_ = -1;
        } else {
            execErrno = m[1] < 0 ? -m[1] : m[1];
        }
    }
    if (execErrno && p.pid_ > 0) p.wait(5000);  // ended at once: 127
    if (execErrno)
        writeFile(p.errPath_, "cannot start " + args[0] + " on " + name_ + ": " + std::strerror(execErrno) + "\n");
    // Only the pointer moves, so p stays valid, also when procs_ grows, for as long as the cluster
    // lives.
    cluster_->procs_.push_back(std::move(proc));
    return p;
}

namespace {

RunResult finish(NsProcess& p, int timeout_ms) {
    RunResult r;
    r.status = p.wait(timeout_ms);
    // r.status stays -1 although the second wait collects the killed process, so the caller sees a
    // timeout and not 137.
    if (r.status == -1) {
        p.kill(SIGKILL);
        p.wait(10000);
    }
    r.out = p.output();
    r.err = p.errors();
    return r;
}

}  // namespace

RunResult NsHost::run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeout_ms) {
    return finish(start(argv, env), timeout_ms);
}

RunResult NsHost::run(const TestUser& user, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      int timeout_ms) {
    return finish(start(user, argv, env), timeout_ms);
}

// setns changes only the calling thread, so a temporary thread does it and the test's thread stays
// where it was. An exception must not leave fn, as that would end the whole test process through
// std::terminate.
void NsHost::inNetwork(const std::function<void()>& fn) const {
    int net = nsFds_[0], uts = nsFds_[1];
    int err = 0;
    std::thread t([&] {
        if (::setns(net, CLONE_NEWNET) != 0 || ::setns(uts, CLONE_NEWUTS) != 0) {
            err = errno;
            return;
        }
        fn();
    });
    t.join();
    if (err) throw std::runtime_error("cannot enter the network of host " + name_ + ": " + std::strerror(err));
}

// ---- NsCluster

bool NsCluster::available(std::string* why) {
    static int known = -1;
    static std::string reason;
    // The checks run once per process; later calls return the stored answer and reason.
    if (known < 0) {
        if (::geteuid() != 0) {
            reason = "stand-in hosts need root";
            known = 0;
        } else if (::access(QV_NSHOST, X_OK) != 0) {
            reason = std::string("no ") + QV_NSHOST;
            known = 0;
        } else if (findProgram("ip")[0] != '/') {
            reason = "no ip command";
            known = 0;
        } else {
            // Tried in a child, so the test's own namespaces stay as they are.
            pid_t pid = ::fork();
            if (pid == 0)
                ::_exit(::unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWPID) == 0 ? 0 : 1);
            int st = 0;
            ::waitpid(pid, &st, 0);
            known = pid > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
            if (!known) reason = "cannot make namespaces here";
        }
    }
    if (why) *why = reason;
    return known == 1;
}

NsCluster::NsCluster() {
    // Network namespaces belong to threads, hence thread-self. The open descriptor is the way back
    // for the destructor.
    ownNet_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (ownNet_ < 0 || ::unshare(CLONE_NEWNET) != 0)
        throw std::runtime_error(std::string("NsCluster: cannot make a network namespace: ") + std::strerror(errno));
    // The order counts: the bridge must exist before it can get an address or be brought up.
    std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "qvbr0", "type", "bridge"},
        {"ip", "addr", "add", testAddress() + "/24", "dev", "qvbr0"},
        {"ip", "link", "set", "qvbr0", "up"}};
    for (const auto& s : steps)
        if (runHere(s) != 0) throw std::runtime_error("NsCluster: " + s[1] + " " + s[2] + " " + s[3] + " failed");
    writeFile(file("resolv.conf"), "");
    writeHosts();
    binds_ = {{"/etc/hosts", hostsFile()}, {"/etc/resolv.conf", file("resolv.conf")}};
    // The build and source trees stay visible where a host's own /tmp
    // would hide them.
    for (const char* tree : {QV_BUILD_DIR, QV_SOURCE_DIR}) {
        std::string t = tree;
        if (t.compare(0, 5, "/tmp/") == 0) binds_.emplace_back(t, t);
    }
}

// Hosts are stopped while hosts_ and procs_ are both complete, because stopHost follows each
// process's host_ pointer.
NsCluster::~NsCluster() {
    for (auto& h : hosts_) stopHost(h->name_);
    for (auto& p : procs_) p->wait(10000);
    // setns acts on the calling thread, so the cluster must be destroyed on the thread that made
    // it.
    if (ownNet_ >= 0) {
        ::setns(ownNet_, CLONE_NEWNET);
        ::close(ownNet_);
    }
}

void NsCluster::bind(const std::string& target, const std::string& source) {
    if (target.empty() || target[0] != '/') throw std::invalid_argument("NsCluster::bind: " + target + " is not absolute");
    struct stat st;
    // A missing source becomes an empty file, so a directory to be bound has to be made
    // beforehand, as bindMail does.
    if (::stat(source.c_str(), &st) != 0) writeFile(source, "");
    for (auto& b : binds_)
        if (b.first == target) {
            // Binding a target again replaces its source for later hosts; those already added keep
            // their own copy of the list.
            b.second = source;
            return;
        }
    binds_.emplace_back(target, source);
}

void NsCluster::bindConfiguration() {
    writeFile(file("Quov.cfg"), "QuovConfig = /etc/Quov_config\n");
    bind("/etc/Quov.cfg", file("Quov.cfg"));
    bind("/etc/Quov_config", file("Quov_config"));
    bind("/etc/Quov_admin", file("Quov_admin"));
}

std::string NsCluster::bindMail() {
    std::string mail = file("mail");
    // Open to everyone, since programs running as any of the test users may send mail.
    mkdirMode(mail, 0777);
    // The hosts' /tmp is their own: the mails go to a directory bound to the test's.
    writeFile(file("sendmail"), "#!/bin/sh\nf=/var/spool/qvtestmail/mail.$$\ncat > $f.part && mv $f.part $f\n");
    ::chmod(file("sendmail").c_str(), 0755);
    bind("/usr/sbin/sendmail", file("sendmail"));
    bind("/var/spool/qvtestmail", mail);
    return mail;
}

const TestUser& testUser(int i) {
    static const TestUser users[2] = {
        {"qvuser1", 2345, "qvgroup1", 2345, {{"qvshared", 2346}}, "/home/qvuser1"},
        {"qvuser2", 2351, "qvgroup2", 2351, {}, "/home/qvuser2"},
    };
    // The bound here, the size of the table and the loop in bindUsers all assume two users; change
    // them together.
    if (i < 0 || i > 1) throw std::out_of_range("testUser: no test user " + std::to_string(i));
    return users[i];
}

void NsCluster::bindUsers(const std::string& shell) {
    std::string passwd = readFile("/etc/passwd"), group = readFile("/etc/group");
    // Without this, an unterminated last line would run into the first one appended.
    if (!passwd.empty() && passwd.back() != '\n') passwd += "\n";
    if (!group.empty() && group.back() != '\n') group += "\n";
    // Collects the members of each supplementary group first, so that a group shared by several
    // users becomes one line, such as qvshared:x:2346:qvuser1.
    std::vector<std::pair<std::string, std::pair<gid_t, std::string>>> extra;  // name, gid, members
    mkdirMode(file("home"), 0755);
    for (int i = 0; i < 2; ++i) {
        const TestUser& u = testUser(i);
        passwd +=
            u.name + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.gid) + "::" + u.home + ":" + shell + "\n";
        group += u.group + ":x:" + std::to_string(u.gid) + ":\n";
        for (const auto& g : u.supplementary) {
            bool known = false;
            for (auto& x : extra)
                if (x.first == g.first) {
                    x.second.second += "," + u.name;
                    known = true;
                }
            if (!known) extra.push_back({g.first, {g.second, u.name}});
        }
        std::string home = file("home/" + u.name);
        mkdirMode(home, 0755);
        if (::chown(home.c_str(), u.uid, u.gid) != 0)
            throw std::runtime_error("NsCluster::bindUsers: chown " + home + ": " + std::strerror(errno));
        bind(u.home, home);
    }
    for (const auto& x : extra)
        group += x.first + ":x:" + std::to_string(x.second.first) + ":" + x.second.second + "\n";
    writeFile(file("passwd"), passwd);
    writeFile(file("group"), group);
    bind("/etc/passwd", file("passwd"));
    bind("/etc/group", file("group"));
}

void NsCluster::hide(const std::string& target) {
    if (target.empty() || target[0] != '/') throw std::invalid_argument("NsCluster::hide: " + target + " is not absolute");
    // addHost passes this on as a bind with nothing after the equals sign.
    hidden_.push_back(target);
}

// Rewrites the whole file from hosts_. Stopped hosts stay in that list, so their names still
// resolve.
void NsCluster::writeHosts() {
    std::string text = "127.0.0.1\tlocalhost\n" + testAddress() + "\tqvtest\n";
    for (const auto& h : hosts_) text += h->address_ + "\t" + h->name_ + "\n";
    writeFile(hostsFile(), text);
}

NsHost& NsCluster::host(const std::string& name) {
    for (auto& h : hosts_)
        if (h->name_ == name) return *h;
    throw std::invalid_argument("NsCluster: no host " + name);
}

std::vector<std::string> NsCluster::hostNames() const {
    std::vector<std::string> names;
    for (const auto& h : hosts_) names.push_back(h->name_);
    return names;
}

void NsCluster::addHosts(const std::vector<std::string>& names) {
    for (const std::string& n : names) addHost(n);
}

NsHost& NsCluster::addHost(const std::string& name) {
    for (auto& h : hosts_)
        if (h->name_ == name) throw std::invalid_argument("NsCluster: host " + name + " added twice");
    if (nextAddress_ > 250) throw std::runtime_error("NsCluster: too many hosts");
    auto host = std::make_unique<NsHost>();
    NsHost& h = *host;
    h.cluster_ = this;
    h.name_ = name;
    h.address_ = "10.100.0." + std::to_string(nextAddress_);
    // The first host has address 10 and index 0, so its bridge-side interface is qvh0.
    int index = nextAddress_++ - 10;
    h.dir_ = file(name);
    mkdirMode(h.dir_, 0755);
    mkdirMode(h.dir_ + "/tmp", 01777);
    mkdirMode(h.dir_ + "/shm", 01777);
    h.binds_ = binds_;
    // Placed in front so that path(), which searches from the back, tries these two last.
    h.binds_.insert(h.binds_.begin(), {{"/tmp", h.dir_ + "/tmp"}, {"/dev/shm", h.dir_ + "/shm"}});
    // Listed before it is started: writeHosts must include it, and stopHost must find it by name
    // if the start fails.
    hosts_.push_back(std::move(host));
    writeHosts();

    std::vector<std::string> args = {QV_NSHOST, name, "3", "4", h.address_ + "/24", h.dir_};
    for (const auto& b : binds_) args.push_back(b.first + "=" + b.second);
    for (const std::string& t : hidden_) args.push_back(t + "=");
    std::vector<char*> a = cstrings(args);
    std::string path = kPath;
    char* envp[] = {&path[0], nullptr};
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("NsCluster: pipe");
    // The child first copies its pipe ends to descriptors from 10 up; otherwise dup2 onto 3 could
    // overwrite the end still needed for 4.
    pid_t pid = ::fork();
    if (pid == 0) {
        // The pipes as descriptors 3 and 4 (dup2 clears close-on-exec).
        int r = ::fcntl(in[0], F_DUPFD_CLOEXEC, 10), w = ::fcntl(out[1], F_DUPFD_CLOEXEC, 10);
        ::dup2(r, 3);
        ::dup2(w, 4);
        ::execve(a[0], a.data(), envp);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    h.outer_ = pid;
    std::string line;
    // The first answer has the form "pid 4321"; the number starts at offset 4.
    bool ok = pid > 0 && readLine(out[0], line, 20000) && line.compare(0, 4, "pid ") == 0;
    if (ok) {
        h.init_ = std::atoi(line.c_str() + 4);
        std::string veth = "qvh" + std::to_string(index);
        // Makes both ends at once: eth0 directly in the host's network namespace, the other end
        // here, where it is attached to the bridge. The first failing step skips the rest.
        ok = runHere({"ip", "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns",
                      std::to_string(h.init_)}) == 0 &&
             runHere({"ip", "link", "set", veth, "master", "qvbr0"}) == 0 &&
             runHere({"ip", "link", "set", veth, "up"}) == 0;
        if (!ok) line = "error cannot give the host its network interface";
    }
    if (ok) {
        // The byte is sent only after the interface is in place, and the host counts as up once it
        // answers "ready". Otherwise `line` keeps the last answer for the exception text.
        ok = ::write(in[1], "g", 1) == 1 && readLine(out[0], line, 20000) && line == "ready";
    }
    ::close(in[1]);
    ::close(out[0]);
    if (ok) {
        for (int i = 0; i < 5; ++i) {
            std::string ns = "/proc/" + std::to_string(h.init_) + "/ns/" + kNsNames[i];
            h.nsFds_[i] = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
            if (h.nsFds_[i] < 0) ok = false;
        }
        if (!ok) line = "error cannot open the host's namespaces";
    }
    // stopHost copes with any stage reached, because the ids and descriptors not yet set are still
    // -1.
    if (!ok) {
        stopHost(name);
        throw std::runtime_error("NsCluster: host " + name + " did not start: " + line);
    }
    return h;
}

void NsCluster::stopHost(const std::string& name) {
    NsHost& h = host(name);
    // Killing the first process of a PID namespace makes the kernel kill all others in it.
    if (h.init_ > 0) ::kill(h.init_, SIGKILL);
    else if (h.outer_ > 0) ::kill(h.outer_, SIGKILL);
    // The host's first process ends only once the test has reaped the
    // programs it started there (they are the test's children).
    for (auto& p : procs_)
        if (p->host_ == &h && !p->reaped_) {
            p->kill(SIGKILL);
            p->wait(10000);
        }
    if (h.outer_ > 0) {
        int st;
        while (::waitpid(h.outer_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    // Marks the host as stopped, so a second call, such as the destructor's after a test stopped
    // the host itself, signals and waits for nothing.
    h.outer_ = h.init_ = -1;
    for (int& fd : h.nsFds_)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
}

}  // namespace qvtest

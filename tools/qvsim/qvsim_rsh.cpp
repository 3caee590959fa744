// The remote-shell stand-in, two programs from this source:
//
//   qvsim_rsh HOST [-n] WORD...     (QVSIM_RSH_CLIENT)
//   qvsim_rshd [PORT]               (the daemon; 5140 by default)
//
// The client is what a test names as QV_RSH_COMMAND. It appends one line to
// /tmp/qvsim_rsh.log of its own host: its uid, its arguments (each in
// brackets) and the descriptors it holds open above 2 ("fds: 3 7", or
// "fds: none"); then it connects to the daemon on HOST and sends the words
// and its caller's uid. The daemon, started by the test as root on every
// host (a process on one host cannot enter another host's namespaces),
// joins the words with blanks for /bin/sh -c, runs that as the uid (with
// its groups from the password file, in /), with /dev/null as input, and
// relays the output, the errors and the exit status, which the client
// ends with (255 when the daemon cannot be reached).
//
// The exchange, in network byte order: the client sends its uid, a flag
// (1: -n), the count of words and each word as a length and its bytes; the
// daemon answers with frames of a kind (1 output, 2 errors, 3 the end), a
// length and the bytes (for the end, the exit status as the length).
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const int kDefaultPort = 5140;

bool writeAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        ssize_t w = ::write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= (size_t)w;
    }
    return true;
}

bool readAll(int fd, void* p, size_t n) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
        ssize_t r = ::read(fd, c, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r;
        n -= (size_t)r;
    }
    return true;
}

bool putInt(int fd, uint32_t v) {
    v = htonl(v);
    return writeAll(fd, &v, 4);
}

bool getInt(int fd, uint32_t& v) {
    if (!readAll(fd, &v, 4)) return false;
    v = ntohl(v);
    return true;
}

#ifdef QVSIM_RSH_CLIENT

std::string openDescriptors() {
    std::string out;
    DIR* d = ::opendir("/proc/self/fd");
    int own = d ? dirfd(d) : -1;
    std::vector<int> fds;
    while (d) {
        struct dirent* e = ::readdir(d);
        if (!e) break;
        if (e->d_name[0] == '.') continue;
        int fd = atoi(e->d_name);
        if (fd > 2 && fd != own) fds.push_back(fd);
    }
    if (d) ::closedir(d);
    for (int fd : fds) out += " " + std::to_string(fd);
    return out.empty() ? " none" : out;
}

int run(int argc, char** argv) {
    // Logged before anything is opened, so the line shows what the caller left.
    std::string line = "uid " + std::to_string(::getuid()) + " argv";
    for (int i = 0; i < argc; ++i) line += std::string(" [") + argv[i] + "]";
    line += " fds:" + openDescriptors() + "\n";
    int log = ::open("/tmp/qvsim_rsh.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (log >= 0) {
        (void)writeAll(log, line.data(), line.size());
        ::close(log);
    }
    if (argc < 2) {
        fprintf(stderr, "usage: qvsim_rsh HOST [-n] WORD...\n");
        return 255;
    }
    int i = 2;
    uint32_t no_input = 0;
    if (i < argc && strcmp(argv[i], "-n") == 0) {
        no_input = 1;
        ++i;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    std::string port = std::to_string(kDefaultPort);
    if (getaddrinfo(argv[1], port.c_str(), &hints, &res) != 0 || !res) {
        fprintf(stderr, "qvsim_rsh: %s: unknown host\n", argv[1]);
        return 255;
    }
    int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        fprintf(stderr, "qvsim_rsh: %s: cannot connect\n", argv[1]);
        freeaddrinfo(res);
        return 255;
    }
    freeaddrinfo(res);
    bool ok = putInt(fd, (uint32_t)::getuid()) && putInt(fd, no_input) && putInt(fd, (uint32_t)(argc - i));
    for (int k = i; ok && k < argc; ++k) {
        size_t n = strlen(argv[k]);
        ok = putInt(fd, (uint32_t)n) && writeAll(fd, argv[k], n);
    }
    if (!ok) return 255;
    for (;;) {
        uint32_t kind, len;
        if (!getInt(fd, kind) || !getInt(fd, len)) return 255;
        if (kind == 3) return (int)len;
        if (len > (1u << 20)) return 255;
        std::vector<char> buf(len);
        if (len && !readAll(fd, buf.data(), len)) return 255;
        (void)writeAll(kind == 1 ? 1 : 2, buf.data(), len);
    }
}

#else

void serve(int fd) {
    uint32_t uid, no_input, count;
    if (!getInt(fd, uid) || !getInt(fd, no_input) || !getInt(fd, count) || count > 4096) return;
    std::string command;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t n;
        if (!getInt(fd, n) || n > (1u << 20)) return;
        std::string w(n, '\0');
        if (n && !readAll(fd, &w[0], n)) return;
        command += (k ? " " : "") + w;
    }
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int c = 3; c < 1024; ++c) ::close(c);
        struct passwd* pw = getpwuid((uid_t)uid);
        if (pw) {
            (void)initgroups(pw->pw_name, pw->pw_gid);
            (void)setgid(pw->pw_gid);
        } else {
            gid_t none[1] = {(gid_t)uid};
            (void)setgroups(1, none);
            (void)setgid((gid_t)uid);
        }
        if (setuid((uid_t)uid) != 0) _exit(126);
        if (chdir("/") != 0) _exit(126);
        signal(SIGPIPE, SIG_DFL);
        execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (p[k].fd < 0 || !(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::read(p[k].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(p[k].fd);
                p[k].fd = -1;
                --open_pipes;
                continue;
            }
            (void)(putInt(fd, (uint32_t)(k + 1)) && putInt(fd, (uint32_t)n) && writeAll(fd, buf, (size_t)n));
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    uint32_t code = WIFEXITED(status) ? (uint32_t)WEXITSTATUS(status) : 128u + (uint32_t)WTERMSIG(status);
    (void)(putInt(fd, 3) && putInt(fd, code));
}

int run(int argc, char** argv) {
    int port = argc > 1 ? atoi(argv[1]) : kDefaultPort;
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = INADDR_ANY;
    if (s < 0 || bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0) {
        perror("qvsim_rshd");
        return 1;
    }
    printf("qvsim_rshd listening on %d\n", port);
    fflush(stdout);
    for (;;) {
        int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        // One request at a time in a child of its own, so a long run does
        // not hold the others up.
        pid_t pid = fork();
        if (pid == 0) {
            ::close(s);
            serve(c);
            _exit(0);
        }
        ::close(c);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

#endif

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }

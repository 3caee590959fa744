// What the benchmark drivers share: loopback addresses for many machines,
// this host's name, a free port, files and a process's resident memory.
#ifndef QV_BENCH_SUPPORT_H
#define QV_BENCH_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

// The n-th machine's own loopback address, 127.0.0.1 upwards, never ending
// in 0 or 255.
inline std::string loopbackMachineAddress(int n) {
    int hi = 1 + n / 254, lo = 1 + n % 254;
    return "127." + std::to_string(hi / 256) + "." + std::to_string(hi % 256) + "." + std::to_string(lo);
}

inline std::string hostName() {
    char buf[256] = "";
    gethostname(buf, sizeof buf);
    buf[sizeof buf - 1] = '\0';
    return buf;
}

// A port below the ephemeral range that every address may listen on now:
// the many short connections of a run leave ephemeral ports in TIME_WAIT.
inline int freePort() {
    static unsigned seed = (unsigned)getpid() ^ (unsigned)time(nullptr);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int port = 20000 + (int)(rand_r(&seed) % 12000);
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 0;
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons((uint16_t)port);
        bool ok = ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return port;
    }
    return 0;
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
}

// The resident memory of a process in KB, -1 when it cannot be read.
inline long residentKb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

#endif

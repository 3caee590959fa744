// resmgr_intake: how fast the resource manager applies startd reports, and
// how much memory a machine costs it.
//
//   resmgr_intake [-n MACHINES] [-t THREADS] [-r ROUNDS] [-k]
//
// Starts Quov_resource_mgr on a configuration of MACHINES machines (default
// 10000, named by their addresses 127.0.1.1 onwards, in groups of 100) and,
// for comparison, once with no machine; then stand-in startds (THREADS
// sender threads, default 16) send ROUNDS reports (command 20) per machine
// (default 5) as fast as the daemon takes them. It prints the reports
// applied per second (counted by the daemon, from its intake statistics) and
// the resident memory of the daemon per machine. -k keeps the directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QvSim.h"
#include "StartdSim.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string machineAddress(int n) {
    int hi = 1 + n / 254, lo = 1 + n % 254;
    return "127." + std::to_string(hi / 256) + "." + std::to_string(hi % 256) + "." + std::to_string(lo);
}

std::string hostName() {
    char buf[256] = "";
    gethostname(buf, sizeof buf);
    buf[sizeof buf - 1] = '\0';
    return buf;
}

// A port below the ephemeral range that every address may listen on now:
// the many short connections of a run leave ephemeral ports in TIME_WAIT.
int freePort() {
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

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
}

std::string readFrom(const std::string& path, std::streamoff& offset) {
    std::ifstream f(path);
    if (!f) return "";
    f.seekg(offset);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    offset += (std::streamoff)s.size();
    return s;
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

long residentKb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct Daemon {
    std::string dir;
    int port = 0;
    int master_port = 0;
    pid_t pid = -1;
    qvsim::Listener master;

    bool setUp(const std::string& base, int machines) {
        dir = base;
        ::mkdir(dir.c_str(), 0755);
        for (const char* d : {"log", "spool", "comm", "ras", "execute"}) ::mkdir((dir + "/" + d).c_str(), 0755);
        port = freePort();
        do master_port = freePort();
        while (master_port == port);
        writeFile(dir + "/Quov.cfg", "QuovConfig = " + dir + "/Quov_config\n");
        writeFile(dir + "/Quov_config", "TOP = " + dir + "\nADMIN_FILE = $(TOP)/Quov_admin\nLOG = $(TOP)/log\n"
                                        "SPOOL = $(TOP)/spool\nCOMM = $(TOP)/comm\nRAS_DIR = $(TOP)/ras\n"
                                        "EXECUTE = $(TOP)/execute\nRESOURCE_MGR_LIST = " + hostName() +
                                            "\nRESOURCE_MGR_PORT = " + std::to_string(port) +
                                            "\nMASTER_STREAM_PORT = " + std::to_string(master_port) +
                                            "\nMACHINE_UPDATE_INTERVAL = 600\n"
                                            "RESOURCE_MGR_DEBUG = 0x1000000000000\n");
        std::string admin = "bench: type = cluster\n";
        int groups = machines / 100 + 1;
        for (int g = 0; g < groups; ++g) admin += "mg" + std::to_string(g) + ": type = machine_group\n";
        admin += hostName() + ": type = machine\n        machine_group = mg0\n";
        for (int i = 0; i < machines; ++i)
            admin += machineAddress(i) + ": type = machine\n        machine_group = mg" + std::to_string(i / 100) +
                     "\n";
        writeFile(dir + "/Quov_admin", admin);
        return port > 0 && master_port > 0 && master.listenTcp("127.0.0.1", master_port);
    }

    bool start() {
        std::string prog = QV_RESMGR_PROGRAM;
        std::string comm = dir + "/comm";
        std::string cfg = "QUOV_CONFIG=" + dir + "/Quov.cfg";
        std::string out = dir + "/daemon.out";
        pid = fork();
        if (pid == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            char* envp[] = {&cfg[0], const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
            char* argv[] = {&prog[0], const_cast<char*>("-f"), const_cast<char*>("-c"), &comm[0], nullptr};
            execve(prog.c_str(), argv, envp);
            _exit(127);
        }
        // Up when its stream port answers.
        for (int i = 0; i < 600; ++i) {
            qvsim::Connection c;
            if (c.connectTcp("127.0.0.1", port, "", 1000)) return true;
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int st;
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        pid = -1;
    }

    std::string logPath() const { return dir + "/log/ResourceMgrLog"; }
};

// The largest "Startd reports applied: N" in `text`, or -1.
long lastApplied(const std::string& text) {
    long best = -1;
    const std::string key = "Startd reports applied: ";
    for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1))
        best = std::max(best, std::atol(text.c_str() + p + key.size()));
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    int machines = 10000, threads = 16, rounds = 5;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-n") && i + 1 < argc) machines = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "-t") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "-r") && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "-k")) keep = true;
        else {
            std::fprintf(stderr, "usage: resmgr_intake [-n MACHINES] [-t THREADS] [-r ROUNDS] [-k]\n");
            return 2;
        }
    }
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/resmgr_intake.XXXXXX";
    std::vector<char> p(pattern.begin(), pattern.end());
    p.push_back('\0');
    if (!mkdtemp(p.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string base = p.data();

    // The daemon without machines, for the baseline.
    Daemon empty;
    if (!empty.setUp(base + "/empty", 0) || !empty.start()) {
        std::fprintf(stderr, "resmgr_intake: the daemon without machines did not start (see %s)\n", base.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long rss_empty = residentKb(empty.pid);
    empty.stop();

    Daemon d;
    if (!d.setUp(base + "/full", machines)) return 1;
    clock_type::time_point t0 = clock_type::now();
    if (!d.start()) {
        std::fprintf(stderr, "resmgr_intake: the daemon did not start (see %s)\n", base.c_str());
        return 1;
    }
    double startup = std::chrono::duration<double>(clock_type::now() - t0).count();
    long rss_configured = residentKb(d.pid);

    qvsim::StartdSim sim("127.0.0.1", d.port);
    for (int i = 0; i < machines; ++i) sim.add(machineAddress(i), machineAddress(i));
    const long target = (long)machines * rounds;
    std::streamoff offset = 0;
    long applied = 0;
    clock_type::time_point start = clock_type::now();
    sim.start(0, threads);
    clock_type::time_point last_progress = start;
    long last_applied = 0;
    while (applied < target) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        long a = lastApplied(readFrom(d.logPath(), offset));
        if (a > applied) applied = a;
        if (applied != last_applied) {
            last_applied = applied;
            last_progress = clock_type::now();
        } else if (clock_type::now() - last_progress > std::chrono::seconds(20)) {
            std::fprintf(stderr, "resmgr_intake: no progress for 20 s at %ld reports applied\n", applied);
            break;
        }
    }
    double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    sim.stop();
    long rss_reported = residentKb(d.pid);
    d.stop();

    std::printf("machines configured:           %d\n", machines);
    std::printf("daemon start-up:               %.2f s\n", startup);
    std::printf("sender threads:                %d (one connection per report)\n", threads);
    std::printf("reports sent / failed:         %ld / %ld\n", sim.sent(), sim.failed());
    std::printf("reports applied:               %ld in %.2f s\n", applied, elapsed);
    std::printf("startd reports applied per s:  %.0f\n", elapsed > 0 ? applied / elapsed : 0.0);
    std::printf("resident memory, no machines:  %ld KB\n", rss_empty);
    std::printf("resident memory, configured:   %ld KB (%.2f KB per machine)\n", rss_configured,
                machines ? (double)(rss_configured - rss_empty) / machines : 0.0);
    std::printf("resident memory, all reported: %ld KB (%.2f KB per machine)\n", rss_reported,
                machines ? (double)(rss_reported - rss_empty) / machines : 0.0);
    if (!keep) {
        if (nftw(base.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
            std::fprintf(stderr, "resmgr_intake: %s not removed\n", base.c_str());
    } else {
        std::printf("kept:                          %s\n", base.c_str());
    }
    return applied >= target ? 0 : 1;
}

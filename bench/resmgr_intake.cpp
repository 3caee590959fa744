// resmgr_intake: how fast the resource manager applies startd reports, and
// how much memory a machine costs it, at 1,000, 10,000 and 30,000 machines
// (or the counts given).
//
//   resmgr_intake [-t THREADS] [-r RUNS] [-k] [MACHINES...]
//
// For each count it starts Quov_resource_mgr on a configuration of that many
// machines (named by their addresses 127.0.1.1 onwards, in groups of 100)
// and, for comparison, once with no machine. Stand-in startds then send one
// report (command 20, one connection each, as startds do) per machine, not
// timed: the daemon's resident memory with every machine reported. Then RUNS
// timed runs (default 5) each send a fixed number of reports (at least
// 20,000, whole rounds over the machines) from THREADS sender threads
// (default 16); a run ends when the daemon's own count of applied reports
// (its intake statistics line, logged at every thousandth report) reaches the
// run's total, watched every millisecond. It prints the reports applied per
// second of every run and their minimum, median and maximum, the same per
// second of the daemon's own CPU time (which the load of other programs on
// the machine disturbs far less than the wall clock), and the resident
// memory per machine at start and with every machine reported. -k keeps the
// directory. QV_RESMGR_PROGRAM in the environment names another daemon to
// measure (an older build, for comparison).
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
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

// The CPU time (user and system) the process has used, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && (rest >> field); ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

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
        const char* other = getenv("QV_RESMGR_PROGRAM");
        std::string prog = other && *other ? other : QV_RESMGR_PROGRAM;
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

// Follows the daemon's log for its count of applied reports.
struct AppliedWatch {
    std::string path;
    std::streamoff offset = 0;
    std::string partial;
    long applied = 0;

    // Reads what the log gained; the count known now.
    long poll() {
        std::string more = readFrom(path, offset);
        if (more.empty()) return applied;
        partial += more;
        size_t cut = partial.rfind('\n');
        if (cut == std::string::npos) return applied;
        long a = lastApplied(partial.substr(0, cut + 1));
        partial.erase(0, cut + 1);
        if (a > applied) applied = a;
        return applied;
    }
    // Waits until the count reaches `target`: true, or false after 20 s
    // without progress.
    bool waitFor(long target) {
        clock_type::time_point last = clock_type::now();
        long seen = poll();
        while (seen < target) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            long now = poll();
            if (now != seen) {
                seen = now;
                last = clock_type::now();
            } else if (clock_type::now() - last > std::chrono::seconds(20)) {
                return false;
            }
        }
        return true;
    }
};

// Sends `count` reports, machine after machine from `first` on, from
// `threads` threads; the reports that failed.
long sendReports(qvsim::StartdSim& sim, int machines, long first, long count, int threads) {
    std::atomic<long> next(0), failed(0);
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&] {
            for (long i; (i = next.fetch_add(1)) < count;)
                if (!sim.sendStartdInfo((int)((first + i) % machines))) failed.fetch_add(1);
        });
    for (std::thread& t : senders) t.join();
    return failed.load();
}

struct Figures {
    int machines = 0;
    double startup = 0;
    double configured_kb = 0, reported_kb = 0;
    std::vector<double> rates;
    std::vector<double> cpu_rates;  // reports applied per second of the daemon's CPU time
    long failed = 0;
    bool complete = true;
};

bool measure(const std::string& base, int machines, int threads, int runs, long rss_empty, Figures& f) {
    f.machines = machines;
    Daemon d;
    if (!d.setUp(base + "/m" + std::to_string(machines), machines)) return false;
    clock_type::time_point t0 = clock_type::now();
    if (!d.start()) {
        std::fprintf(stderr, "resmgr_intake: the daemon did not start (see %s)\n", base.c_str());
        return false;
    }
    f.startup = std::chrono::duration<double>(clock_type::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f.configured_kb = (double)(residentKb(d.pid) - rss_empty) / machines;

    qvsim::StartdSim sim("127.0.0.1", d.port);
    for (int i = 0; i < machines; ++i) sim.add(machineAddress(i), machineAddress(i));
    AppliedWatch watch;
    watch.path = d.logPath();

    // Every machine reports once: the first report of a machine files it
    // under its group's instances, later ones only update it.
    long target = 0;
    long per_run = std::max<long>(20000, machines);
    per_run = (per_run + machines - 1) / machines * machines;  // whole rounds
    per_run = (per_run + 999) / 1000 * 1000;                   // the count is logged by the thousand
    long warm = (machines + 999) / 1000 * 1000;
    f.failed += sendReports(sim, machines, 0, warm, threads);
    target += warm;
    if (!watch.waitFor(target)) {
        std::fprintf(stderr, "resmgr_intake: %ld of %ld reports applied before the runs\n", watch.applied, target);
        f.complete = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f.reported_kb = (double)(residentKb(d.pid) - rss_empty) / machines;

    for (int r = 0; r < runs && f.complete; ++r) {
        clock_type::time_point start = clock_type::now();
        double cpu0 = cpuSeconds(d.pid);
        f.failed += sendReports(sim, machines, target, per_run, threads);
        target += per_run;
        if (!watch.waitFor(target)) {
            std::fprintf(stderr, "resmgr_intake: %ld of %ld reports applied\n", watch.applied, target);
            f.complete = false;
            break;
        }
        double s = std::chrono::duration<double>(clock_type::now() - start).count();
        double cpu = cpuSeconds(d.pid) - cpu0;
        f.rates.push_back(per_run / s);
        if (cpu > 0) f.cpu_rates.push_back(per_run / cpu);
    }
    d.stop();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 16, runs = 5;
    bool keep = false;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-t") && i + 1 < argc) threads = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "-r") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "-k")) keep = true;
        else if (std::atoi(argv[i]) > 0) counts.push_back(std::atoi(argv[i]));
        else {
            std::fprintf(stderr, "usage: resmgr_intake [-t THREADS] [-r RUNS] [-k] [MACHINES...]\n");
            return 2;
        }
    }
    if (counts.empty()) counts = {1000, 10000, 30000};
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

    std::printf("sender threads %d, one connection per report; resident memory without machines %ld KB\n", threads,
                rss_empty);
    std::printf("%-9s %9s %12s %12s %10s %10s %10s %12s %12s  %s\n", "machines", "start s", "KB/m start",
                "KB/m rep.", "min/s", "median/s", "max/s", "CPU min/s", "CPU median/s",
                "runs (reports applied per second)");
    int rc = 0;
    for (int n : counts) {
        Figures f;
        if (!measure(base, n, threads, runs, rss_empty, f)) {
            rc = 1;
            continue;
        }
        std::vector<double> sorted = f.rates, cpu = f.cpu_rates;
        std::sort(sorted.begin(), sorted.end());
        std::sort(cpu.begin(), cpu.end());
        std::string each;
        for (double r : f.rates) each += std::to_string((long)r) + " ";
        if (sorted.empty()) sorted.push_back(0);
        if (cpu.empty()) cpu.push_back(0);
        std::string failed = f.failed ? "(" + std::to_string(f.failed) + " failed to send)" : "";
        std::printf("%-9d %9.2f %12.2f %12.2f %10.0f %10.0f %10.0f %12.0f %12.0f  %s%s\n", n, f.startup,
                    f.configured_kb, f.reported_kb, sorted.front(), sorted[sorted.size() / 2], sorted.back(),
                    cpu.front(), cpu[cpu.size() / 2], each.c_str(), failed.c_str());
        std::fflush(stdout);
        if (!f.complete) rc = 1;
    }
    if (!keep) {
        if (nftw(base.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
            std::fprintf(stderr, "resmgr_intake: %s not removed\n", base.c_str());
    } else {
        std::printf("kept: %s\n", base.c_str());
    }
    return rc;
}

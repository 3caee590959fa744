// config_read: the time a program takes to read a configuration of 1,000,
// 10,000 and 30,000 machine stanzas (or the counts given).
//
//   config_read [-r ROUNDS] [-o plan|load|command|heap] [MACHINES...]
//
// For each count it writes a configuration file and an administration file
// (machines in groups of 100, as the other benchmarks do) in a temporary
// directory and times, ROUNDS times each (default 7):
//   - the daemon's read: the checked plan of every stanza (ConfigPlan::build);
//   - the daemon's load: the plan put in force (ConfigLoader::load), which
//     also makes and files the machine objects;
//   - a command's read: what the client interface reads of it; and the same
//     on the heap qvrstatus sets up before it reads (prepareCommandHeap,
//     timed with the read).
// It prints the minimum and the median of each (every round in a process of
// its own), and the load average of the machine before and after (the
// figures of a loaded machine are not those of an idle one). -o times only
// the read named (to profile one of them).
#include <ftw.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "CommandHeap.h"
#include "ConfigLoader.h"
#include "ConfigPlan.h"
#include "Machine.h"
#include "ResourceManagerApiProcess.h"

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// Writes the files of a configuration of `machines` machines under `dir`.
void writeConfiguration(const std::string& dir, int machines) {
    writeFile(dir + "/Quov.cfg", "QuovConfig = " + dir + "/Quov_config\n");
    writeFile(dir + "/Quov_config", "TOP = " + dir +
                                        "\nADMIN_FILE = $(TOP)/Quov_admin\nLOG = $(TOP)/log\nSPOOL = $(TOP)/spool\n"
                                        "COMM = $(TOP)/comm\nRESOURCE_MGR_LIST = " +
                                        hostName() + "\nRESOURCE_MGR_PORT = 29999\n");
    std::string admin = "bench: type = cluster\n";
    int groups = machines / 100 + 1;
    for (int g = 0; g < groups; ++g) admin += "mg" + std::to_string(g) + ": type = machine_group\n";
    admin += hostName() + ": type = machine\n        machine_group = mg0\n";
    for (int i = 0; i < machines; ++i)
        admin += loopbackMachineAddress(i) + ": type = machine\n        machine_group = mg" + std::to_string(i / 100) + "\n";
    writeFile(dir + "/Quov_admin", admin);
}

struct Figures {
    double min = 0, median = 0;
};

// Each round runs in a process of its own, as a program reads its
// configuration once at its start: no round inherits the memory of another.
Figures timeRounds(int rounds, const std::function<bool()>& once) {
    std::vector<double> t;
    for (int r = 0; r < rounds; ++r) {
        int fds[2];
        if (::pipe(fds) != 0) std::exit(1);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            auto t0 = std::chrono::steady_clock::now();
            double ms = -1;
            if (once()) ms = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1000;
            ssize_t w = ::write(fds[1], &ms, sizeof ms);
            _exit(w == (ssize_t)sizeof ms ? 0 : 1);
        }
        ::close(fds[1]);
        double ms = -1;
        ssize_t got = pid > 0 ? ::read(fds[0], &ms, sizeof ms) : -1;
        ::close(fds[0]);
        int st = 0;
        if (pid > 0) ::waitpid(pid, &st, 0);
        if (got != (ssize_t)sizeof ms || ms < 0) {
            std::fprintf(stderr, "config_read: the configuration was refused\n");
            std::exit(1);
        }
        t.push_back(ms);
    }
    std::sort(t.begin(), t.end());
    return Figures{t.front(), t[t.size() / 2]};
}

// The load average, as a line of its own.
void printLoad(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    std::string only;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-r") && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "-o") && i + 1 < argc) only = argv[++i];
        else if (std::atoi(argv[i]) > 0) counts.push_back(std::atoi(argv[i]));
        else {
            std::fprintf(stderr, "usage: config_read [-r ROUNDS] [-o plan|load|command|heap] [MACHINES...]\n");
            return 2;
        }
    }
    if (!only.empty() && only != "plan" && only != "load" && only != "command" && only != "heap") {
        std::fprintf(stderr, "config_read: -o takes plan, load, command or heap\n");
        return 2;
    }
    if (counts.empty()) counts = {1000, 10000, 30000};
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/config_read.XXXXXX";
    std::vector<char> p(pattern.begin(), pattern.end());
    p.push_back('\0');
    if (!mkdtemp(p.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = p.data();

    printLoad("before");
    std::printf("%-10s %-28s %10s %10s\n", "machines", "read", "min ms", "median ms");
    for (int n : counts) {
        writeConfiguration(dir, n);
        std::vector<string> files{string((dir + "/Quov_config").c_str())};
        setenv("QUOV_CONFIG", (dir + "/Quov.cfg").c_str(), 1);
        if (only.empty() || only == "plan") {
            Figures plan = timeRounds(rounds, [&] {
                ConfigDiagnostics diag;
                diag.quiet = 1;
                ConfigPlan p;
                return p.build(files, diag) == 1;
            });
            std::printf("%-10d %-28s %10.2f %10.2f\n", n, "daemon plan (ConfigPlan)", plan.min, plan.median);
        }
        if (only.empty() || only == "load") {
            Figures load = timeRounds(rounds, [&] {
                ConfigDiagnostics diag;
                diag.quiet = 1;
                return ConfigLoader::load(files, diag) == 1;
            });
            std::printf("%-10d %-28s %10.2f %10.2f\n", n, "daemon load (plan + objects)", load.min, load.median);
        }
        if (only.empty() || only == "command") {
            Figures command = timeRounds(rounds, [&] {
                ResourceManagerApiProcess api;
                return api.loadConfiguration() == 1 && api.configuredMachines().size() == n + 1;
            });
            std::printf("%-10d %-28s %10.2f %10.2f\n", n, "command read", command.min, command.median);
        }
        if (only.empty() || only == "heap") {
            Figures command = timeRounds(rounds, [&] {
                prepareCommandHeap();
                ResourceManagerApiProcess api;
                return api.loadConfiguration() == 1 && api.configuredMachines().size() == n + 1;
            });
            std::printf("%-10d %-28s %10.2f %10.2f\n", n, "command read, command heap", command.min, command.median);
        }
        std::fflush(stdout);
    }
    printLoad("after");
    if (nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        std::fprintf(stderr, "config_read: %s not removed\n", dir.c_str());
    return 0;
}

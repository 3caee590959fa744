// config_segment: the configuration segment at 1,000 and 10,000 machines (or
// the counts given), as root in an IPC namespace of its own (the segments go
// with it):
//
//   config_segment [-r ROUNDS] [MACHINES...]
//
// For each count it writes a configuration (machines in groups of 100, as the
// other benchmarks do) and times, ROUNDS times each (default 7):
//   - the refresh: the built configurator publishing a changed configuration
//     (Quov_configurator, QUOV_CONFIG naming the bench's master file);
//   - the up-to-date refresh: the same run when nothing changed;
//   - a command's read of the segment: attach, copy, rebuild and check the
//     plan (what ShmCommandConfig does), to set against
//     `config_read -o command` (the files read directly);
// and prints the segment's size.
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ConfigPlan.h"
#include "MasterConfigData.h"
#include "QvConfig.h"
#include "QvShmConfig.h"
#include "RawConfigBuffers.h"

namespace {

// Called by nftw for each entry below the bench's directory. A non-zero return from remove() stops
// the walk and becomes nftw's result, which main turns into exit status 1.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// The generation number goes into Quov_config as BENCH_GENERATION. Without it, a second round with
// the same machine count would write the same text again, and there would be no changed
// configuration for the refresh to publish.
void writeConfiguration(const std::string& dir, int machines, int generation) {
    writeFile(dir + "/Quov.cfg", "QuovConfig = " + dir + "/Quov_config\n");
    writeFile(dir + "/Quov_config",
              "TOP = " + dir +
                  "\nADMIN_FILE = $(TOP)/Quov_admin\nLOG = $(TOP)/log\nSPOOL = $(TOP)/spool\n"
                  "COMM = $(TOP)/comm\nRESOURCE_MGR_LIST = " +
                  hostName() + "\nRESOURCE_MGR_PORT = 29999\nBENCH_GENERATION = " + std::to_string(generation) + "\n");
    std::string admin = "bench: type = cluster\n";
    // One group more than machines / 100, so that each index i / 100 used below has its stanza:
    // 1,050 machines give mg0 to mg10, and machine 1049 is in mg10. For an exact multiple of 100
    // the last group stays empty.
    int groups = machines / 100 + 1;
    for (int g = 0; g < groups; ++g) admin += "mg" + std::to_string(g) + ": type = machine_group\n";
    // This host is a machine besides the n loopback ones, which is why the read in main expects n
    // + 1 machines in the plan.
    admin += hostName() + ": type = machine\n        machine_group = mg0\n";
    for (int i = 0; i < machines; ++i)
        admin +=
            loopbackMachineAddress(i) + ": type = machine\n        machine_group = mg" + std::to_string(i / 100) + "\n";
    writeFile(dir + "/Quov_admin", admin);
}

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1000;
}

// Runs the configurator in a child and waits for it, so the caller's clock covers fork, exec and
// the whole run. The result is the program's exit status, 127 when it could not be executed, or -1
// when a signal ended it.
int runConfigurator(const std::string& master) {
    pid_t pid = fork();
    if (pid == 0) {
        // Set in the child only, so the bench's own environment stays as it was.
        setenv("QUOV_CONFIG", master.c_str(), 1);
        int devnull = ::open("/dev/null", 1);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execl(QV_CONFIGURATOR_PROGRAM, "Quov_configurator", (char*)nullptr);
        // _exit rather than exit: the child holds a copy of the parent's unflushed stdout buffer,
        // and exit would print those table lines a second time.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Takes the times by value, so sorting leaves the caller's order alone. There must be at least one
// time, which main ensures by keeping rounds at 1 or more. The median of 7 times is the fourth; of
// an even number it is the upper of the middle two.
void report(int n, const char* what, std::vector<double> t) {
    std::sort(t.begin(), t.end());
    std::printf("%-10d %-34s %10.2f %10.2f\n", n, what, t.front(), t[t.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-r") && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::atoi(argv[i]) > 0)
            counts.push_back(std::atoi(argv[i]));
        else {
            std::fprintf(stderr, "usage: config_segment [-r ROUNDS] [MACHINES...]\n");
            return 2;
        }
    }
    if (counts.empty()) counts = {1000, 10000};
    // The configurator runs as a child and so inherits this namespace: the segment it makes is the
    // one read below, and the segments of the host are not touched.
    if (geteuid() != 0 || unshare(CLONE_NEWIPC) != 0) {
        std::fprintf(stderr, "config_segment: needs root (an IPC namespace of its own)\n");
        return 1;
    }
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/config_segment.XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable copy ending in a NUL.
    std::vector<char> p(pattern.begin(), pattern.end());
    p.push_back('\0');
    if (!mkdtemp(p.data())) return 1;
    std::string dir = p.data();
    std::string master = dir + "/Quov.cfg";

    std::printf("%-10s %-34s %10s %10s\n", "machines", "step", "min ms", "median ms");
    // Runs on across the machine counts, so no two configurations of one run share a generation.
    int generation = 0;
    for (int n : counts) {
        std::vector<double> refresh, current, read;
        for (int r = 0; r < rounds; ++r) {
            writeConfiguration(dir, n, ++generation);
            // The clock starts after the files are written; only the configurator's run is timed.
            auto t0 = std::chrono::steady_clock::now();
            if (runConfigurator(master) != 0) {
                std::fprintf(stderr, "config_segment: the configurator failed\n");
                return 1;
            }
            refresh.push_back(msSince(t0));
            t0 = std::chrono::steady_clock::now();
            // The files are those just published, so this run takes the up-to-date path. It has to
            // follow the changed refresh directly, before the next round rewrites them.
            runConfigurator(master);
            current.push_back(msSince(t0));
        }
        size_t bytes = 0;
        for (int r = 0; r < rounds; ++r) {
            // Each round starts with the master file and a new QvConfig, as a command does, and
            // reads the segment left by the last refresh above.
            auto t0 = std::chrono::steady_clock::now();
            QvConfig holder;
            ConfigDiagnostics diag;
            diag.quiet = 1;
            holder.setMasterConfigData(MasterConfigData::read(string(master.c_str()), diag));
            std::unique_ptr<QvShmConfig> seg(holder.getShm());
            std::vector<datum> buffers;
            QvShmSource stamp;
            if (!seg || !seg->readBuffers(buffers, stamp)) {
                std::fprintf(stderr, "config_segment: no segment to read\n");
                return 1;
            }
            // The size is asked for before the reset on the next line, which destroys the segment
            // object. The rebuild then works from the copied buffers alone.
            bytes = seg->segmentSize();
            seg.reset();
            ConfigPlan plan;
            // The steps depend on each other from left to right: the plan is built only from
            // buffers that were rebuilt, and the machines are counted only in a plan that was
            // built.
            bool ok = RawConfigBuffers::rebuild(buffers, plan.config, plan.admin) && plan.buildFrom(diag) &&
                      (int)plan.machines.size() == n + 1;
            // Released before the result is looked at, so that a refused configuration gives its
            // buffers back too.
            RawConfigBuffers::release(buffers);
            if (!ok) {
                std::fprintf(stderr, "config_segment: the segment's configuration was refused\n");
                return 1;
            }
            // The time includes releasing the buffers, but not the destruction of the plan and the
            // holder, which happens at the end of the round.
            read.push_back(msSince(t0));
        }
        report(n, "refresh (configuration changed)", refresh);
        report(n, "refresh (up to date)", current);
        report(n, "command read of the segment", read);
        std::printf("%-10d %-34s %10zu bytes\n", n, "segment size", bytes);
        // Shows the finished count at once when the output goes to a file or pipe, and leaves
        // nothing in the buffer for the next fork to copy.
        std::fflush(stdout);
    }
    return nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 0 : 1;
}

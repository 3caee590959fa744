// relay_throughput: how fast startd reports travel through the region
// managers into the resource manager, and how long a report takes to show
// in a query.
//
//   relay_throughput [-n MACHINES] [-g REGIONS] [-r ROUNDS] [-t THREADS] [-k]
//
// Runs as root: every daemon is a host of its own on loopback, in a UTS
// namespace named after its address (the resource manager 127.0.0.1, region
// manager i 127.0.100.(1+i), the machines 127.1.x.y). MACHINES machines
// (default 10000) in REGIONS regions (default 10), in groups of 100; each
// region's stand-in startds (THREADS sender threads per region, default 4)
// report to their region manager.
//
// Throughput: ROUNDS rounds (default 3) in which every machine sends one
// report (command 20) as fast as the region managers take them; a round ends
// when the resource manager has applied a report of every machine (its intake
// statistics). Delay: one machine reports a new state; the time until
// `qvrstatus <machine>` shows it (the region manager's batching of one to two
// forward ticks included). -k keeps the directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "QvSim.h"
#include "StartdSim.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Puts 250 machines under each third byte, with last bytes 1 to 250, so 0 and 255 do not occur.
// Machine 249 ends in 0.250, machine 250 in 1.1 and machine 1234 in 4.235. The third byte holds up
// to n = 63,999.
std::string machineAddress(int n) {
    return "127.1." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
}
// Region i takes last byte 1 + i, which stays within a byte up to i = 254.
std::string regmgrAddress(int i) { return "127.0.100." + std::to_string(1 + i); }
const char* const kResmgr = "127.0.0.1";

// Returns what was added to the file since the last call and moves offset past it. A file that
// cannot be opened gives an empty string and leaves offset alone, so polling may begin before the
// daemon has created its log.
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

// Callback for nftw, which must walk with FTW_DEPTH: remove() deletes a directory only when it is
// empty. A nonzero result stops the walk and becomes nftw's own result.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// Returns the largest count in the text, or -1 if there is none, which lets the caller tell "no
// new statistics" from a count of zero.
long lastApplied(const std::string& text) {
    long best = -1;
    const std::string key = "Startd reports applied: ";
    for (size_t p = text.find(key); p != std::string::npos; p = text.find(key, p + 1))
        best = std::max(best, std::atol(text.c_str() + p + key.size()));
    return best;
}

// One daemon and what is needed to start it. The fields other than pid are filled in first; pid is
// above zero only between start() and stop().
struct Proc {
    std::string dir, host, program;
    int port = 0;
    pid_t pid = -1;

    // Forks and executes the program with args after its name. The parent returns at once, so a
    // failure in the child shows only when the port does not answer.
    void start(const std::vector<std::string>& args) {
        std::string cfg = "QUOV_CONFIG=" + dir + "/Quov.cfg";
        std::string out = dir + "/daemon.out";
        std::string prog = program, h = host;
        std::vector<std::string> a = {prog};
        for (const std::string& x : args) a.push_back(x);
        pid = fork();
        if (pid == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            // The order matters: unshare first gives the child its own host name, so sethostname
            // does not rename the real host. If unshare fails, sethostname is not reached. Status
            // 126 marks this step, 127 a failed execve.
            if (unshare(CLONE_NEWUTS) != 0 || sethostname(h.c_str(), h.size()) != 0) _exit(126);
            std::vector<char*> argv;
            // The pointers lead into the strings of a, which must not be changed or moved before
            // execve.
            for (std::string& x : a) argv.push_back(&x[0]);
            argv.push_back(nullptr);
            char* envp[] = {&cfg[0], const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
            execve(prog.c_str(), argv.data(), envp);
            _exit(127);
        }
    }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        // Makes a second stop() do nothing; the old number might by then belong to another
        // process.
        pid = -1;
    }
};

}  // namespace

int main(int argc, char** argv) {
    int machines = 10000, regions = 10, rounds = 3, threads = 4;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-n") && i + 1 < argc) machines = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "-g") && i + 1 < argc) regions = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "-r") && i + 1 < argc) rounds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "-t") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "-k")) keep = true;
        else {
            std::fprintf(stderr, "usage: relay_throughput [-n MACHINES] [-g REGIONS] [-r ROUNDS] [-t THREADS] [-k]\n");
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "relay_throughput: needs root (each daemon runs in a UTS namespace of its own)\n");
        return 2;
    }
    // Rules out a division by zero below and regions without a machine.
    if (regions < 1 || machines < regions) return 2;
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/relay_throughput.XXXXXX";
    std::vector<char> pat(pattern.begin(), pattern.end());
    pat.push_back('\0');
    if (!mkdtemp(pat.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string base = pat.data();
    const int per_region = machines / regions;
    // Drops the remainder so that all regions are equal: 10,005 machines in 10 regions become
    // 10,000. Every later count uses the reduced number.
    machines = per_region * regions;
    const int rm_port = freePort(), master_port = freePort();

    // The administration file: regions, groups of 100, machines.
    std::string admin = "bench: type = cluster\n";
    // Groups follow the machine number: machines 0 to 99 are in mg0, machine 1234 in mg12.
    auto groupOf = [&](int n) { return "mg" + std::to_string(n / 100); };
    for (int r = 0; r < regions; ++r)
        admin += "r" + std::to_string(r) + ": type = region\n        region_mgr_list = " + regmgrAddress(r) + "\n";
    // A group goes to the region of its first machine. With the defaults a region has 1000
    // machines, so mg9 gives 900 / 1000 = r0 and mg10 gives r1.
    for (int g = 0; g * 100 < machines; ++g)
        admin += "mg" + std::to_string(g) + ": type = machine_group\n        region = r" +
                 std::to_string((g * 100) / per_region) + "\n";
    admin += std::string(kResmgr) + ": type = machine\n        machine_group = mg0\n";
    // Region managers are machines too, each in the group of its region's first machine: region 3
    // with the defaults has its manager in mg30.
    for (int r = 0; r < regions; ++r)
        admin += regmgrAddress(r) + ": type = machine\n        machine_group = " + groupOf(r * per_region) + "\n";
    for (int n = 0; n < machines; ++n) admin += machineAddress(n) + ": type = machine\n        machine_group = " + groupOf(n) + "\n";
    writeFile(base + "/Quov_admin", admin);

    // Index 0 is the resource manager and index 1 + r the manager of region r; the code below
    // relies on this order.
    std::vector<Proc> procs(1 + regions);
    for (int i = 0; i <= regions; ++i) {
        Proc& p = procs[i];
        p.dir = base + "/" + (i == 0 ? std::string("resmgr") : "regmgr" + std::to_string(i));
        ::mkdir(p.dir.c_str(), 0755);
        for (const char* d : {"log", "spool", "comm", "ras", "execute"}) ::mkdir((p.dir + "/" + d).c_str(), 0755);
        p.host = i == 0 ? kResmgr : regmgrAddress(i - 1);
        p.program = i == 0 ? QV_RESMGR_PROGRAM : QV_REGMGR_PROGRAM;
        p.port = i == 0 ? rm_port : freePort();
    }
    // A second loop, because the resource manager's configuration names procs[1].port, which
    // exists only after the first loop has chosen all ports.
    for (int i = 0; i <= regions; ++i) {
        Proc& p = procs[i];
        writeFile(p.dir + "/Quov.cfg", "QuovConfig = " + p.dir + "/Quov_config\n");
        writeFile(p.dir + "/Quov_config",
                  "TOP = " + p.dir + "\nADMIN_FILE = " + base + "/Quov_admin\nLOG = $(TOP)/log\n"
                  "SPOOL = $(TOP)/spool\nCOMM = $(TOP)/comm\nRAS_DIR = $(TOP)/ras\nEXECUTE = $(TOP)/execute\n"
                  "RESOURCE_MGR_LIST = " + kResmgr + "\nRESOURCE_MGR_PORT = " + std::to_string(rm_port) +
                      "\nMASTER_STREAM_PORT = " + std::to_string(master_port) +
                      "\nREGION_MGR_PORT = " + std::to_string(i == 0 ? procs[1].port : p.port) +
                      "\nMACHINE_UPDATE_INTERVAL = 600\nREGION_MGR_UPDATE_INTERVAL = 10\n"
                      "RESOURCE_MGR_DEBUG = 0x1000000000000\n");
    }
    // All daemons are started before any is waited for, so their start-up times overlap.
    for (Proc& p : procs) p.start({"-f", "-c", p.dir + "/comm"});
    auto answers = [](const std::string& host, int port) {
        qvsim::Connection c;
        return c.connectTcp(host, port, "", 1000);
    };
    for (int i = 0; i <= regions; ++i) {
        bool up = false;
        // Each daemon gets up to 600 attempts with 100 ms between them. If one stays silent, all
        // are stopped and the directory is left for its logs.
        for (int k = 0; k < 600 && !up; ++k) {
            up = answers(procs[i].host, procs[i].port);
            if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!up) {
            std::fprintf(stderr, "relay_throughput: %s did not start (see %s)\n", procs[i].host.c_str(), base.c_str());
            for (Proc& p : procs) p.stop();
            return 1;
        }
    }
    // Every region has its active region manager.
    {
        std::streamoff off = 0;
        std::string text;
        for (int k = 0; k < 600; ++k) {
            // The text is gathered from the start of the log and counted afresh on each pass, so a
            // message split between two reads is still found.
            text += readFrom(procs[0].dir + "/log/ResourceMgrLog", off);
            int n = 0;
            for (size_t p = text.find("is now UP"); p != std::string::npos; p = text.find("is now UP", p + 1)) ++n;
            if (n >= regions) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::vector<std::unique_ptr<qvsim::StartdSim>> sims;
    for (int r = 0; r < regions; ++r) {
        // sims[r] sends to the manager of region r. Its machines are addressed later by their
        // place in the region, n - r * per_region, so they are added in ascending order.
        sims.emplace_back(new qvsim::StartdSim(regmgrAddress(r), procs[1 + r].port));
        sims.back()->setDestination(11);
        for (int n = r * per_region; n < (r + 1) * per_region; ++n) sims.back()->add(machineAddress(n), machineAddress(n));
    }

    std::streamoff offset = 0;
    long applied = 0;
    // Reads the new part of the log and returns the highest count so far. When nothing new was
    // logged, lastApplied gives -1 and the earlier value stands.
    auto appliedNow = [&]() {
        long a = lastApplied(readFrom(procs[0].dir + "/log/ResourceMgrLog", offset));
        if (a > applied) applied = a;
        return applied;
    };
    std::vector<double> round_times;
    long sent_total = 0, failed_total = 0;
    for (int round = 0; round < rounds; ++round) {
        // A new start time: every machine has a change to relay.
        for (int r = 0; r < regions; ++r)
            for (int k = 0; k < per_region; ++k) sims[r]->setConfigTime(k, round + 2);
        // Taken before the first send, so that no report of this round is already in the starting
        // count. With 10,000 applied and 10,000 machines the target is 19,990.
        long target = appliedNow() + machines - machines / 1000;  // the statistics come per thousand
        clock_type::time_point t0 = clock_type::now();
        std::vector<std::thread> workers;
        // Shared by all senders of the round, hence atomic; the threads capture them by reference
        // and are joined before they go out of scope.
        std::atomic<long> sent(0), failed(0);
        for (int r = 0; r < regions; ++r)
            for (int t = 0; t < threads; ++t)
                workers.emplace_back([&, r, t] {
                    // The threads of a region divide its machines by stride: of four, thread 1
                    // sends 1, 5, 9 and so on. No machine is sent twice in a round, and no two
                    // threads work on the same one.
                    for (int k = t; k < per_region; k += threads) {
                        if (sims[r]->sendStartdInfo(k))
                            sent.fetch_add(1);
                        else
                            failed.fetch_add(1);
                    }
                });
        for (std::thread& w : workers) w.join();
        // Read straight after the joins, so it covers the sending alone; total below also includes
        // the wait for the resource manager.
        double send_time = std::chrono::duration<double>(clock_type::now() - t0).count();
        // The 60 seconds count from the end of sending, so a slow send does not use up the wait.
        clock_type::time_point deadline = clock_type::now() + std::chrono::seconds(60);
        while (appliedNow() < target && clock_type::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        double total = std::chrono::duration<double>(clock_type::now() - t0).count();
        round_times.push_back(total);
        sent_total += sent;
        failed_total += failed;
        // The two rates have different bases: reports sent over the sending time, and machines
        // over the whole round. 10,000 machines in 2.5 s give 4000 reports/s end to end.
        std::printf("round %d: %ld reports sent in %.2f s (%.0f/s into the region managers), all applied by the "
                    "resource manager after %.2f s (%.0f reports/s end to end)%s\n",
                    round + 1, sent.load(), send_time, send_time > 0 ? sent / send_time : 0.0, total,
                    total > 0 ? machines / total : 0.0, appliedNow() < target ? " [TIMED OUT]" : "");
    }

    // Delay from one report to its appearance in a query.
    std::vector<double> delays;
    for (int k = 0; k < 5; ++k) {
        // The remainder keeps the number valid in small runs: 1234 with 10,000 machines, 234 with
        // 1000.
        int n = 1234 % machines;  // one machine, its state flipped each time
        // Region and place within it: machine 1234 at 1000 per region is number 234 of region 1.
        int r = n / per_region;
        // Each sample waits for another state than the one before, so the row left by the previous
        // sample does not count as the answer.
        std::string state = k % 2 == 0 ? "Busy" : "Idle";
        sims[r]->setState(n - r * per_region, state);
        // Started before the send, so the delay includes handing the report to the region manager.
        clock_type::time_point t0 = clock_type::now();
        sims[r]->sendStartdInfo(n - r * per_region);
        bool seen = false;
        while (!seen && clock_type::now() - t0 < std::chrono::seconds(20)) {
            std::string out = base + "/q.out";
            pid_t p = fork();
            if (p == 0) {
                // O_TRUNC clears the output of the previous query, which would otherwise be
                // searched again if this one printed less.
                int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) dup2(fd, 1);
                std::string cfg = "QUOV_CONFIG=" + procs[0].dir + "/Quov.cfg";
                std::string prog = QV_QVRSTATUS_PROGRAM, m = machineAddress(n);
                char* av[] = {&prog[0], const_cast<char*>("-L"), const_cast<char*>("machine"), &m[0], nullptr};
                char* envp[] = {&cfg[0], const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
                execve(prog.c_str(), av, envp);
                _exit(127);
            }
            int st;
            waitpid(p, &st, 0);
            std::ifstream f(out);
            std::stringstream ss;
            ss << f.rdbuf();
            std::string line;
            while (std::getline(ss, line)) {
                std::istringstream in(line);
                std::string w, name;
                in >> name;
                // Reads four more words after the name, leaving the fifth column in w to be
                // compared with the state. The name must equal the machine's address, which passes
                // over headings and other rows.
                for (int i = 1; i < 5 && in >> w; ++i) {
                }
                if (name == machineAddress(n) && w == state) seen = true;
            }
            if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Includes the run time of the query that showed the state and up to one 20 ms pause, so
        // the figure is an upper bound.
        double d = std::chrono::duration<double>(clock_type::now() - t0).count();
        // -1 marks a sample that did not show within 20 seconds; it is printed as "timeout".
        delays.push_back(seen ? d : -1);
    }

    std::printf("machines / regions:                 %d / %d\n", machines, regions);
    std::printf("reports sent / failed:              %ld / %ld\n", sent_total, failed_total);
    double best = *std::min_element(round_times.begin(), round_times.end());
    std::printf("best round, end to end:             %.2f s: %.0f startd reports per second\n", best,
                machines / best);
    std::printf("report to query delay (5 samples):  ");
    // The sign picks the format. The timeout text has no conversion, and printf ignores the
    // surplus argument.
    for (double d : delays) std::printf(d < 0 ? "timeout " : "%.2f s ", d);
    std::printf("\n");
    // The daemons are killed and reaped before the directory is removed, so they cannot add files
    // during the walk.
    for (Proc& p : procs) p.stop();
    if (!keep) {
        // A failed removal is only reported; the exit status stays 0 because the figures are
        // already printed.
        if (nftw(base.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
            std::fprintf(stderr, "relay_throughput: %s not removed\n", base.c_str());
    } else {
        std::printf("kept: %s\n", base.c_str());
    }
    return 0;
}

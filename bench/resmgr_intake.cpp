// resmgr_intake: how fast the resource manager applies startd reports, and
// how much memory a machine costs it, at 1,000, 10,000 and 100,000 machines
// (or the counts given).
//
//   resmgr_intake [-t THREADS] [-r RUNS] [-p PER_CONNECTION] [-n REPORTS] [-k] [MACHINES...]
//
// For each count it starts Quov_resource_mgr on a configuration of that many
// machines (named by their addresses 127.0.1.1 onwards, in groups of 100)
// and, for comparison, once with no machine. Stand-in startds then send one
// report (command 20) per machine, not timed: the daemon's resident memory
// with every machine reported. Then come RUNS timed runs (default 5) in each
// of two ways of sending:
//   - "batched": each machine sends PER_CONNECTION reports (default 10) on one
//     connection (a connection may carry several transactions), so that the
//     figure is the daemon's own cost of applying a report rather than the
//     kernel's cost of a connection;
//   - "one each": every report on a connection of its own, as startds send.
// A run sends every machine the same number of reports (whole rounds, about
// REPORTS in all, default 100,000 batched and a third of that one each) from
// THREADS sender threads (default 16), each thread sending for its own share
// of the machines, so one machine's reports arrive in order. The last report
// of each machine in a run carries a custom metric that no earlier report
// had; the run is over when a machine query (the client interface, from a
// helper process) shows that value on every machine (a machine whose last two
// reports came on two connections and were applied in the other order shows
// the value before it: such machines are counted and printed). Its time is taken from
// the start of the run to the start of that query, and the daemon's CPU time
// over the same span (less what the earlier, incomplete queries cost it).
// It prints, for each way, the reports applied per second of every run and
// their minimum, median and maximum, and the daemon's CPU time per report
// (minimum and median), which the load of other programs on the machine
// disturbs far less than the wall clock; and, on a line of its own, the
// resident memory per machine at start (minimum and median over RUNS starts
// of the daemon) and with every machine reported (over the samples after the
// first report of every machine and after each timed run). -k keeps the
// directory.
// QV_RESMGR_PROGRAM in the environment names another daemon to measure (an
// older build, for comparison).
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
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "QvMachine.h"
#include "QvSim.h"
#include "QvrApi.h"
#include "StartdSim.h"

namespace {

using clock_type = std::chrono::steady_clock;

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
                                            "\nMACHINE_UPDATE_INTERVAL = 600\n");
        std::string admin = "bench: type = cluster\n";
        int groups = machines / 100 + 1;
        for (int g = 0; g < groups; ++g) admin += "mg" + std::to_string(g) + ": type = machine_group\n";
        admin += hostName() + ": type = machine\n        machine_group = mg0\n";
        for (int i = 0; i < machines; ++i)
            admin += loopbackMachineAddress(i) + ": type = machine\n        machine_group = mg" + std::to_string(i / 100) +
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
};

// A helper process that asks the daemon, through the client interface, how
// many machines show a custom metric. It is forked before any thread of the
// benchmark runs and reads the configuration as every command does.
struct Watcher {
    pid_t pid = -1;
    int to = -1, from = -1;

    bool start(const std::string& config) {
        int down[2], up[2];
        if (::pipe(down) != 0) return false;
        if (::pipe(up) != 0) {
            ::close(down[0]);
            ::close(down[1]);
            return false;
        }
        pid = fork();
        if (pid == 0) {
            ::close(down[1]);
            ::close(up[0]);
            setenv("QUOV_CONFIG", config.c_str(), 1);
            QvError* err = nullptr;
            QvrConnection* conn = nullptr;
            if (qvr_init_resmgr(QVR_API_VERSION, &conn, &err) != QVR_API_OK) _exit(1);
            int mark;
            while (::read(down[0], &mark, sizeof mark) == (ssize_t)sizeof mark) {
                Answer a;
                a.shown = countShowing(conn, mark, a.before, a.why, sizeof a.why);
                if (::write(up[1], &a, sizeof a) != (ssize_t)sizeof a) break;
            }
            _exit(0);
        }
        ::close(down[0]);
        ::close(up[1]);
        to = down[1];
        from = up[0];
        return pid > 0;
    }

    // What the helper answers: the machines whose custom metric is the mark
    // asked for (-1 when the query failed) and those that show the mark
    // before it.
    struct Answer {
        int shown = -1;
        int before = 0;
        char why[200] = "";
    };

    static int countShowing(QvrConnection* conn, int mark, int& before, char* why, size_t room) {
        before = 0;
        QvError* err = nullptr;
        QvrQuery* q = nullptr;
        if (qvr_query_set(conn, &q, QVR_MACHINES_QUERY, 0, nullptr, &err) != QVR_API_OK) {
            delete err;
            std::snprintf(why, room, "the query could not be set up");
            return -1;
        }
        void** objs = nullptr;
        int shown = -1;
        if (qvr_query_get_data(conn, q, QVR_QUERY_RESOURCE_MANAGER, nullptr, &objs, &err) == QVR_API_OK) {
            shown = 0;
            for (int i = 0; objs && objs[i]; ++i) {
                int m = static_cast<QvMachine*>(objs[i])->get_custom_metric();
                if (m == mark) ++shown;
                if (m == mark - 1) ++before;
            }
        } else {
            std::snprintf(why, room, "%s", err ? err->text().c_str() : "no answer");
        }
        delete err;
        err = nullptr;
        qvr_query_free_data(conn, &q, &err);
        delete err;
        return shown;
    }

    // The machines that show `mark` (-1 on failure) and, in `before`, those
    // that show the mark before it.
    int ask(int mark, int& before) {
        Answer a;
        before = 0;
        why_ = "the helper process ended";
        if (::write(to, &mark, sizeof mark) != (ssize_t)sizeof mark) return -1;
        if (::read(from, &a, sizeof a) != (ssize_t)sizeof a) return -1;
        a.why[sizeof a.why - 1] = '\0';
        why_ = a.why;
        before = a.before;
        return a.shown;
    }
    const std::string& why() const { return why_; }
    std::string why_;

    void stop() {
        if (to >= 0) ::close(to);
        if (from >= 0) ::close(from);
        to = from = -1;
        if (pid > 0) {
            int st;
            waitpid(pid, &st, 0);
        }
        pid = -1;
    }
};

// The reports of one run: every machine `rounds` reports, the last of each
// carrying the custom metric `mark` (the earlier ones `mark` - 1).
struct Run {
    int rounds = 1;
    int mark = 0;
    std::vector<std::string> plain, last;  // encoded bodies by machine
};

void prepare(Run& run, std::vector<qvsim::StartdMachine>& machines, int rounds, int mark) {
    run.rounds = rounds;
    run.mark = mark;
    run.plain.resize(machines.size());
    run.last.resize(machines.size());
    for (size_t i = 0; i < machines.size(); ++i) {
        machines[i].custom_metric = mark - 1;
        run.plain[i] = qvsim::StartdSim::startdInfoBody(machines[i]);
        machines[i].custom_metric = mark;
        run.last[i] = qvsim::StartdSim::startdInfoBody(machines[i]);
    }
}

const uint32_t kStartdInfoRoute = qvsim::StartdSim::kStartdInfoRoute;

// Sends a run from `threads` threads, thread t for the machines t, t +
// threads, ...: each machine's reports on one connection (`batched`), or
// each on a connection of its own, round after round. The reports that
// could not be sent.
long sendRun(const Run& run, const std::vector<qvsim::StartdMachine>& machines, int port, bool batched,
             int threads) {
    std::atomic<long> failed(0);
    std::vector<std::thread> senders;
    const int n = (int)machines.size();
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            if (batched) {
                for (int i = t; i < n; i += threads) {
                    qvsim::Connection c;
                    if (!c.connectTcp("127.0.0.1", port, machines[(size_t)i].address)) {
                        failed.fetch_add(run.rounds);
                        continue;
                    }
                    for (int r = 1; r <= run.rounds; ++r) {
                        const std::string& body = r == run.rounds ? run.last[(size_t)i] : run.plain[(size_t)i];
                        if (!c.sendTransaction(kStartdInfoRoute, body)) {
                            failed.fetch_add(run.rounds - r + 1);
                            break;
                        }
                    }
                }
                return;
            }
            for (int r = 1; r <= run.rounds; ++r)
                for (int i = t; i < n; i += threads) {
                    const std::string& body = r == run.rounds ? run.last[(size_t)i] : run.plain[(size_t)i];
                    qvsim::Connection c;
                    if (!c.connectTcp("127.0.0.1", port, machines[(size_t)i].address) ||
                        !c.sendTransaction(kStartdInfoRoute, body))
                        failed.fetch_add(1);
                }
        });
    for (std::thread& t : senders) t.join();
    return failed.load();
}

struct Series {
    std::vector<double> rates;    // reports applied per second
    std::vector<double> cpu_us;   // the daemon's CPU microseconds per report
    long failed = 0;
    long late = 0;  // machines whose last two reports were applied in the other order
    bool complete = true;
};

struct Figures {
    int machines = 0;
    double startup = 0;
    // The resident memory per machine at start (one sample per start of the
    // daemon) and with every machine reported (after the first report of
    // every machine and after each timed run).
    std::vector<double> configured_kb, reported_kb;
    Series batched, single;
};

// Waits until every machine shows `mark`: the time and the daemon's CPU time
// (less the cost of the incomplete queries before) at the start of the
// query that saw it, or false after 15 s without progress. Two reports of
// one machine on two connections close together may be applied in the
// other order (each connection is served on a thread of its own): a machine
// that shows the mark before `mark` once the count stops growing for a
// second has had its reports applied too, and is counted in `late`.
bool waitApplied(Watcher& w, const Daemon& d, int machines, int mark, clock_type::time_point& at, double& cpu,
                 int& late) {
    double query_cpu = 0;
    int queries = 0, best = -1, failures = 0;
    late = 0;
    clock_type::time_point progress = clock_type::now();
    for (;;) {
        clock_type::time_point t = clock_type::now();
        double c = cpuSeconds(d.pid);
        int before = 0;
        int shown = w.ask(mark, before);
        double spent = cpuSeconds(d.pid) - c;
        if (shown < 0 && ++failures <= 3) {
            std::fprintf(stderr, "resmgr_intake: the machine query failed (%s); again\n", w.why().c_str());
            continue;
        }
        if (shown < 0) return false;
        if (shown > best) {
            best = shown;
            progress = clock_type::now();
            // The incomplete queries cost about what this one did.
            at = t;
            cpu = c - queries * std::max(spent, query_cpu / std::max(queries, 1));
            if (shown >= machines) return true;
        } else if (shown + before >= machines && clock_type::now() - progress > std::chrono::seconds(1)) {
            late = before;
            return true;
        } else if (clock_type::now() - progress > std::chrono::seconds(15)) {
            std::fprintf(stderr, "resmgr_intake: %d of %d machines show their last report, %d the one before\n",
                         shown, machines, before);
            return false;
        }
        ++queries;
        query_cpu += spent;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool measure(const std::string& base, int machines, int threads, int runs, int per_connection, long reports,
             long rss_empty, Figures& f) {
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
    f.configured_kb.push_back((double)(residentKb(d.pid) - rss_empty) / machines);

    Watcher watch;
    if (!watch.start(d.dir + "/Quov.cfg")) return false;
    std::vector<qvsim::StartdMachine> sims((size_t)machines);
    for (int i = 0; i < machines; ++i) {
        sims[(size_t)i].name = sims[(size_t)i].address = loopbackMachineAddress(i);
        sims[(size_t)i].uptime = (int)time(nullptr);
    }

    // Every machine reports once: the first report of a machine files it
    // under its group's instances, later ones only update it.
    int mark = 1;
    Run run;
    prepare(run, sims, 1, mark);
    clock_type::time_point at;
    double cpu = 0;
    f.batched.failed += sendRun(run, sims, d.port, false, threads);
    int late = 0;
    if (!waitApplied(watch, d, machines, mark, at, cpu, late)) {
        f.batched.complete = f.single.complete = false;
        watch.stop();
        d.stop();
        return true;
    }
    auto reportedMemory = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        f.reported_kb.push_back((double)(residentKb(d.pid) - rss_empty) / machines);
    };
    reportedMemory();

    for (int way = 0; way < 2; ++way) {
        bool batched = way == 0;
        Series& s = batched ? f.batched : f.single;
        long want = batched ? reports : std::max(1L, reports / 3);
        int rounds = batched ? per_connection : (int)std::max(1L, (want + machines - 1) / machines);
        int batches = batched ? (int)std::max(1L, (want + (long)rounds * machines - 1) / ((long)rounds * machines)) : 1;
        for (int r = 0; r < runs && s.complete; ++r) {
            // A run: `batches` times every machine's batch (batched), or
            // `rounds` rounds of one report per connection.
            std::vector<Run> parts((size_t)batches);
            for (int b = 0; b < batches; ++b) prepare(parts[(size_t)b], sims, rounds, mark + 1 + b);
            mark += batches;
            long total = (long)batches * rounds * machines;
            clock_type::time_point start = clock_type::now();
            double cpu0 = cpuSeconds(d.pid);
            for (const Run& part : parts) s.failed += sendRun(part, sims, d.port, batched, threads);
            if (!waitApplied(watch, d, machines, mark, at, cpu, late)) {
                s.complete = false;
                break;
            }
            s.late += late;
            double secs = std::chrono::duration<double>(at - start).count();
            s.rates.push_back(total / secs);
            s.cpu_us.push_back((cpu - cpu0) * 1e6 / total);
            reportedMemory();
        }
    }
    watch.stop();
    d.stop();
    // More starts of the daemon for the memory at start: one sample each.
    for (int r = 1; r < runs; ++r) {
        Daemon again;
        if (!again.setUp(base + "/m" + std::to_string(machines) + "-" + std::to_string(r), machines) || !again.start())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        f.configured_kb.push_back((double)(residentKb(again.pid) - rss_empty) / machines);
        again.stop();
    }
    return true;
}

// The minimum and the median of `v` (0 for none).
std::pair<double, double> minMedian(std::vector<double> v) {
    if (v.empty()) return {0, 0};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

void printSeries(int n, const Figures& f, const char* way, const Series& s) {
    std::vector<double> sorted = s.rates, cpu = s.cpu_us;
    std::sort(sorted.begin(), sorted.end());
    std::sort(cpu.begin(), cpu.end());
    std::string each;
    for (double r : s.rates) each += std::to_string((long)r) + " ";
    if (sorted.empty()) sorted.push_back(0);
    if (cpu.empty()) cpu.push_back(0);
    std::string failed = s.failed ? "(" + std::to_string(s.failed) + " failed to send)" : "";
    if (s.late) failed += "(" + std::to_string(s.late) + " last reports applied before the one sent before them)";
    std::printf("%-9d %-9s %8.2f %9.0f %9.0f %9.0f %8.1f %8.1f  %s%s%s\n", n, way, f.startup, sorted.front(),
                sorted[sorted.size() / 2], sorted.back(), cpu.front(), cpu[cpu.size() / 2], each.c_str(),
                failed.c_str(), s.complete ? "" : " (incomplete)");
}

// One line per size: the memory per machine, minimum and median.
void printMemory(int n, const Figures& f) {
    std::pair<double, double> start = minMedian(f.configured_kb), reported = minMedian(f.reported_kb);
    std::printf("%-9d memory per machine: at start min %.2f KB, median %.2f KB (%zu starts); every machine "
                "reported min %.2f KB, median %.2f KB (%zu samples)\n",
                n, start.first, start.second, f.configured_kb.size(), reported.first, reported.second,
                f.reported_kb.size());
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 16, runs = 5, per_connection = 10;
    long reports = 100000;
    bool keep = false;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-t") && i + 1 < argc) threads = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "-r") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "-p") && i + 1 < argc) per_connection = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "-n") && i + 1 < argc) reports = std::max(1L, std::atol(argv[++i]));
        else if (!std::strcmp(argv[i], "-k")) keep = true;
        else if (std::atoi(argv[i]) > 0) counts.push_back(std::atoi(argv[i]));
        else {
            std::fprintf(stderr,
                         "usage: resmgr_intake [-t THREADS] [-r RUNS] [-p PER_CONNECTION] [-n REPORTS] [-k] [MACHINES...]\n");
            return 2;
        }
    }
    if (counts.empty()) counts = {1000, 10000, 100000};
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

    std::printf("sender threads %d; batched: %d reports per connection; one each: a connection per report; "
                "resident memory without machines %ld KB\n",
                threads, per_connection, rss_empty);
    std::printf("%-9s %-9s %8s %9s %9s %9s %8s %8s  %s\n", "machines", "sending", "start s", "min/s", "median/s",
                "max/s", "CPU us", "CPU med", "runs (reports applied per second)");
    int rc = 0;
    for (int n : counts) {
        Figures f;
        if (!measure(base, n, threads, runs, per_connection, reports, rss_empty, f)) {
            rc = 1;
            continue;
        }
        printSeries(n, f, "batched", f.batched);
        printSeries(n, f, "one each", f.single);
        printMemory(n, f);
        std::fflush(stdout);
        if (!f.batched.complete || !f.single.complete) rc = 1;
    }
    if (!keep) {
        if (nftw(base.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
            std::fprintf(stderr, "resmgr_intake: %s not removed\n", base.c_str());
    } else {
        std::printf("kept: %s\n", base.c_str());
    }
    return rc;
}

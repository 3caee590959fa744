// event_delivery: how fast the resource manager delivers its events to
// registered schedulers while machines report, and how long an event takes
// from the report that causes it to its arrival.
//
//   event_delivery [-s SCHEDULERS] [-t THREADS] [-k] [MACHINES]
//
// Starts Quov_resource_mgr on a configuration of MACHINES machines (default
// 10,000, named by their addresses 127.0.1.1 onwards, in groups of 100) with
// root as administrator (run it as root), registers SCHEDULERS stand-in
// schedulers (default 4) over the Unix-domain socket, each listening on a
// port of its own, and lets every machine report once (configuration events,
// not timed). Then every machine reports once more from THREADS sender
// threads (default 16), each report's send time noted: every scheduler
// receives one machine-update event per machine. It prints the events
// delivered per second (all schedulers together, from the first report to
// the last event) and the delay from a report to its event at each
// scheduler (median, 99th percentile, maximum). -k keeps the directory.
#include <fcntl.h>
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
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "QvSim.h"
#include "RmEventData.h"
#include "SchedulerSim.h"
#include "StartdSim.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The nftw callback that deletes the bench's directory. The walk is made with FTW_DEPTH, so a
// directory comes after its contents and is empty when remove() reaches it.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// A scheduler's receiving end: every record with its arrival time; decoded
// after the run.
struct Receiver {
    qvsim::Listener listener;
    std::thread thread;
    // One thread per accepted connection. Only the accepting thread adds to this vector, without a
    // lock, so others may touch it only after that thread has been joined.
    std::vector<std::thread> workers;
    // Cleared by stop(). The threads look at it between waits, so their accept and read calls need
    // a time limit.
    std::atomic<bool> running{true};
    // Guards records, which several connection threads may append to.
    std::mutex mtx;
    std::vector<std::pair<clock_type::time_point, std::string>> records;
    // The number of records stored, kept apart so that main can poll it without taking the lock.
    std::atomic<long> count{0};

    // Port 0 leaves the choice of a free port to the system; main asks the listener for the number
    // when it registers the scheduler. The threads keep a pointer to this object, so it must stay
    // at its address until stop() has returned.
    bool start() {
        if (!listener.listenTcp("127.0.0.1", 0)) return false;
        thread = std::thread([this] {
            while (running) {
                auto c = std::make_unique<qvsim::Connection>();
                if (!listener.accept(*c, nullptr, 200)) continue;
                // The connection moves into its thread's closure, so it lives as long as the
                // thread that reads it.
                workers.emplace_back([this, conn = std::move(c)] {
                    while (running) {
                        std::string rec;
                        if (!conn->readRecord(rec, 200)) {
                            // A read that ran out of time is told from a real failure by its error
                            // text; "ime" matches both "Time" and "time". After a timeout the loop
                            // looks at running again, while any other error ends this connection's
                            // thread.
                            if (conn->error().find("ime") != std::string::npos) continue;
                            break;
                        }
                        // Taken before the lock, so that waiting for another connection's thread
                        // does not count as delivery delay.
                        auto now = clock_type::now();
                        std::lock_guard<std::mutex> g(mtx);
                        records.emplace_back(now, std::move(rec));
                        // Raised after the record is stored: whoever sees a count of N finds at
                        // least N records in the vector.
                        count.fetch_add(1);
                    }
                });
            }
        });
        return true;
    }
    // The accepting thread is joined first. After that no worker can be added, and the loop over
    // workers runs on a vector that no longer changes.
    void stop() {
        running = false;
        if (thread.joinable()) thread.join();
        for (std::thread& t : workers) t.join();
    }
};

}  // namespace

int main(int argc, char** argv) {
    int schedulers = 4, threads = 16, machines = 10000;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-s") && i + 1 < argc) schedulers = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "-t") && i + 1 < argc) threads = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "-k")) keep = true;
        else if (std::atoi(argv[i]) > 0) machines = std::atoi(argv[i]);
        else {
            std::fprintf(stderr, "usage: event_delivery [-s SCHEDULERS] [-t THREADS] [-k] [MACHINES]\n");
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "event_delivery: run it as root (root registers the schedulers)\n");
        return 2;
    }
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/event_delivery.XXXXXX";
    std::vector<char> p(pattern.begin(), pattern.end());
    p.push_back('\0');
    if (!mkdtemp(p.data())) return 1;
    std::string dir = p.data();
    for (const char* d : {"log", "spool", "comm", "ras", "execute"}) ::mkdir((dir + "/" + d).c_str(), 0755);
    int port = freePort(), master_port = freePort();
    writeFile(dir + "/Quov.cfg", "QuovConfig = " + dir + "/Quov_config\n");
    writeFile(dir + "/Quov_config", "TOP = " + dir + "\nADMIN_FILE = $(TOP)/Quov_admin\nLOG = $(TOP)/log\n"
                                    "SPOOL = $(TOP)/spool\nCOMM = $(TOP)/comm\nRAS_DIR = $(TOP)/ras\n"
                                    "EXECUTE = $(TOP)/execute\nRESOURCE_MGR_LIST = " + hostName() +
                                        "\nRESOURCE_MGR_PORT = " + std::to_string(port) +
                                        "\nMASTER_STREAM_PORT = " + std::to_string(master_port) +
                                        "\nMACHINE_UPDATE_INTERVAL = 600\nQUOV_ADMIN = root\n"
                                        "RESOURCE_MGR_DEBUG = 0x1000000000000\n");
    std::string admin = "bench: type = cluster\n";
    for (int g = 0; g <= machines / 100; ++g) admin += "mg" + std::to_string(g) + ": type = machine_group\n";
    admin += hostName() + ": type = machine\n        machine_group = mg0\n";
    for (int i = 0; i < machines; ++i)
        admin += loopbackMachineAddress(i) + ": type = machine\n        machine_group = mg" + std::to_string(i / 100) + "\n";
    writeFile(dir + "/Quov_admin", admin);
    // The port named as MASTER_STREAM_PORT has a listener before the daemon starts; the bench
    // accepts nothing from it.
    qvsim::Listener master;
    master.listenTcp("127.0.0.1", master_port);

    std::string prog = QV_RESMGR_PROGRAM, comm = dir + "/comm", cfg = "QUOV_CONFIG=" + dir + "/Quov.cfg";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open((dir + "/daemon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // The daemon gets just these two variables, so the settings of the calling shell do not
        // change the run.
        char* envp[] = {&cfg[0], const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        char* av[] = {&prog[0], const_cast<char*>("-f"), const_cast<char*>("-c"), &comm[0], nullptr};
        execve(prog.c_str(), av, envp);
        _exit(127);
    }
    bool up = false;
    // Up to 600 attempts with a pause of 100 ms after each failed one, so the daemon has at least
    // a minute to open its port. The trial connection is dropped at the end of each attempt.
    for (int i = 0; i < 600 && !up; ++i) {
        qvsim::Connection c;
        up = c.connectTcp("127.0.0.1", port, "", 1000);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int rc = 0;
    // Held by pointer because a Receiver cannot be moved (it has a mutex and atomics) and its
    // threads point to it.
    std::vector<std::unique_ptr<Receiver>> rx;
    qvsim::StartdSim sim("127.0.0.1", port);
    // Machine i must be entry i of the simulator: sendAll uses the same index for the report and
    // its send time, and the evaluation computes it back from the address.
    for (int i = 0; i < machines; ++i) sim.add(loopbackMachineAddress(i), loopbackMachineAddress(i));
    // Sends one report for each machine and returns when all the senders are done. The shared
    // counter hands every index to exactly one thread, so the threads write different elements of
    // sent and need no lock; sent must already hold one element per machine.
    auto sendAll = [&](std::vector<clock_type::time_point>* sent) {
        std::atomic<int> next(0);
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t)
            senders.emplace_back([&] {
                for (int i; (i = next.fetch_add(1)) < machines;) {
                    // Noted before the call, so the delay includes the sending of the report
                    // itself.
                    if (sent) (*sent)[i] = clock_type::now();
                    sim.sendStartdInfo(i);
                }
            });
        for (std::thread& t : senders) t.join();
    };
    // Waits until each receiver has stored at least `each` records, looking every 10 ms. The
    // counts run from the receiver's start and are never reset, so callers pass totals: with
    // 10,000 machines, 10,001 after the warm-up and 20,001 after the timed reports.
    auto waitCount = [&](long each, int seconds) {
        for (int w = 0; w < seconds * 100; ++w) {
            bool all = true;
            for (auto& r : rx) all = all && r->count.load() >= each;
            if (all) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    if (!up) {
        std::fprintf(stderr, "event_delivery: the daemon did not start (see %s)\n", dir.c_str());
        rc = 1;
    } else {
        // All receivers listen before the first registration, since the daemon may connect to a
        // scheduler's port as soon as it knows it.
        for (int s = 0; s < schedulers; ++s) {
            rx.emplace_back(new Receiver);
            rx.back()->start();
        }
        // Registration: the scheduler stand-ins name the receivers' ports.
        for (int s = 0; s < schedulers; ++s) {
            qvsim::SchedulerSim reg("127.0.0.1", port, comm + "/Quov_resource_mgr_stream", "127.0.0.1");
            int ack = reg.registerSchedulerAt("bench-" + std::to_string(s), "root", rx[s]->listener.port());
            if (ack != 0) {
                std::fprintf(stderr, "event_delivery: registration %d answered %d (%s)\n", s, ack,
                             reg.lastError().c_str());
                // A failed registration does not end the run here, but with rc set both waits
                // below are skipped, as the expected number of events could not arrive.
                rc = 1;
            }
        }
        // Warm-up: all-machines event, then one configuration event per machine.
        sendAll(nullptr);
        if (rc == 0 && !waitCount(1 + machines, 120)) {
            std::fprintf(stderr, "event_delivery: not every warm-up event arrived\n");
            rc = 1;
        }
        // Where the timed part begins in each receiver's records; what lies before it came from
        // the warm-up.
        std::vector<long> base;
        for (auto& r : rx) base.push_back(r->count.load());
        std::vector<clock_type::time_point> sent(machines);
        clock_type::time_point t0 = clock_type::now();
        sendAll(&sent);
        bool all = rc == 0 && waitCount(1 + 2L * machines, 120);
        // Starts at t0 and moves to the latest arrival found, over all schedulers.
        clock_type::time_point last = t0;
        std::vector<double> delays;
        long delivered = 0;
        for (size_t s = 0; s < rx.size(); ++s) {
            // The connection threads are still running and may append, so the records are read
            // under the lock.
            std::lock_guard<std::mutex> g(rx[s]->mtx);
            for (size_t i = (size_t)base[s]; i < rx[s]->records.size(); ++i) {
                qvsim::Transaction t;
                qvsim::SimEvent e;
                if (!qvsim::parseTransaction(rx[s]->records[i].second, t) || !qvsim::decodeEvent(t.body, e)) continue;
                // Other kinds of event may arrive in the timed part and are left out of both the
                // count and the delays.
                if (e.kind != QVR_MACHINE_UPDATE_EVENT) continue;
                int hi = 0, a = 0, b = 0, lo = 0;
                if (sscanf(e.machine.c_str(), "%d.%d.%d.%d", &hi, &a, &b, &lo) != 4) continue;
                int n = ((a * 256 + b) - 1) * 254 + (lo - 1);
                // Keeps an address outside the generated ones from indexing past the end of sent.
                if (n < 0 || n >= machines) continue;
                ++delivered;
                last = std::max(last, rx[s]->records[i].first);
                // Both times come from the steady clock of this one process, so they can be
                // subtracted directly.
                delays.push_back(std::chrono::duration<double, std::milli>(rx[s]->records[i].first - sent[n]).count());
            }
        }
        std::sort(delays.begin(), delays.end());
        double secs = std::chrono::duration<double>(last - t0).count();
        std::printf("machines %d, schedulers %d, sender threads %d\n", machines, schedulers, threads);
        std::printf("machine-update events delivered: %ld of %ld%s\n", delivered, (long)machines * schedulers,
                    all ? "" : " (not all arrived within 120 s)");
        // Without a delivered event there is no delay to index, and secs would be 0 in the
        // division.
        if (!delays.empty()) {
            std::printf("events delivered per second: %.0f (%.2f s from the first report to the last event)\n",
                        delivered / secs, secs);
            // Positions in the sorted delays: of 40,000, the median is at index 20,000 and the
            // 99th percentile at 39,600. The integer division keeps both below the size, even for
            // a single delay.
            std::printf("delay report -> event, ms: median %.1f, 99th percentile %.1f, max %.1f\n",
                        delays[delays.size() / 2], delays[delays.size() * 99 / 100], delays.back());
        }
        if (!all) rc = 1;
    }
    for (auto& r : rx) r->stop();
    if (pid > 0) {
        kill(pid, SIGTERM);
        int st;
        // Gives the daemon about 5 seconds (100 pauses of 50 ms) to end after SIGTERM, and stops
        // waiting as soon as it has been reaped.
        for (int i = 0; i < 100 && waitpid(pid, &st, WNOHANG) != pid; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(pid, SIGKILL);
        waitpid(pid, &st, WNOHANG);
    }
    // FTW_PHYS removes symbolic links themselves instead of following them out of the directory.
    if (!keep)
        nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    else
        std::printf("kept: %s\n", dir.c_str());
    return rc;
}

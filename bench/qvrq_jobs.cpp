// qvrq_jobs: qvrq over a large job queue.
//
//   qvrq_jobs [-n STEPS]... [-s STEPS_PER_JOB] [-r RUNS] [-k] [-H SECONDS]
//
// For each -n (default 10,000, 30,000 and 100,000 steps, two per job):
// starts Quov_resource_mgr with one stand-in schedd machine, which reports
// STEPS job steps in batches of all-jobs events. Prints the load average,
// the resident memory of the daemon per step, the time of `qvrq` end to end
// (output to /dev/null; minimum and median of RUNS, default 5) with its cost
// per step and its peak memory (the largest ru_maxrss of the runs), and the
// time of the daemon's answer alone (a job query through the client
// interface, the objects decoded). -k keeps the directory; -H keeps the
// daemon running for that many seconds after the figures (for profiling
// qvrq by hand with the QUOV_CONFIG printed).
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "QvSim.h"
#include "QvrApi.h"
#include "ScheddSim.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The address has to match in three places: the administration file's schedd_runs_here machine,
// the ScheddSim that reports the events and the schedd field of every job.
const char* const kSchedd = "127.0.0.40";

// Callback for nftw. The walk runs with FTW_DEPTH, so a directory comes after its contents and is
// empty when remove() reaches it; a nonzero result ends the walk.
int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

double seconds(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Takes the times by value, so sorting leaves the caller's vector in run order. An even count
// gives the upper of the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The guard is needed because min_element returns end() for an empty vector, which must not be
// dereferenced.
double minimum(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

std::string loadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Runs qvrq for the benchmark from a process forked while the benchmark is
// still small: a child's peak memory (ru_maxrss) counts the memory of the
// process it was forked from, so qvrq is never forked from the benchmark
// once it holds decoded answers.
class Spawner {
public:
    // Crosses the pipe as raw bytes between two forks of the same program, so both ends agree on
    // its layout. It must stay free of pointers and strings.
    struct Run {
        double seconds = 0;
        long peak_kb = 0;
    };

    // Forks a helper that sits in serve() and talks over two pipes, requests one way and results
    // the other. O_CLOEXEC keeps the pipe ends out of the daemon and qvrq once they are executed.
    // If a pipe cannot be made, pid_ stays -1 and run() returns zeros.
    Spawner() {
        int to[2], from[2];
        if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
        pid_ = fork();
        // The helper must drop its own copy of the request pipe's write end, or its read would
        // never see end of file and the destructor would wait forever.
        if (pid_ == 0) {
            ::close(to[1]);
            ::close(from[0]);
            serve(to[0], from[1]);
            _exit(0);
        }
        ::close(to[0]);
        ::close(from[1]);
        to_ = to[1];
        from_ = from[0];
    }
    // Closing the request pipe is what ends the helper: its read returns 0, serve() returns and
    // the process exits. The closes therefore have to come before waitpid.
    ~Spawner() {
        if (pid_ <= 0) return;
        ::close(to_);
        ::close(from_);
        int st = 0;
        waitpid(pid_, &st, 0);
    }

    // One run of qvrq with the configuration `config`, its output to /dev/null.
    Run run(const std::string& config) {
        Run r;
        std::string line = config + "\n";
        // One request is one path ended by a newline, so the path itself must not hold one. The
        // call then blocks until the helper has sent back a whole Run, which keeps requests and
        // results in step.
        if (pid_ <= 0 || ::write(to_, line.data(), line.size()) != (ssize_t)line.size()) return r;
        if (::read(from_, &r, sizeof r) != (ssize_t)sizeof r) return Run();
        return r;
    }

private:
    // The helper's loop: collects a path byte by byte up to the newline, runs qvrq once, sends the
    // Run back and starts on the next path. It ends when the request pipe closes or a result
    // cannot be written.
    static void serve(int in, int out) {
        std::string config;
        char c;
        while (::read(in, &c, 1) == 1) {
            if (c != '\n') {
                config += c;
                continue;
            }
            Run r;
            // The clock starts before the fork and is read after wait4, so the figure covers
            // process creation, the program's start, its run and its exit.
            auto a = clock_type::now();
            pid_t q = fork();
            if (q == 0) {
                int fd = ::open("/dev/null", O_WRONLY);
                dup2(fd, 1);
                dup2(fd, 2);
                // Set in the child only, so the helper's own environment is unchanged; execv then
                // passes the environment on with this value in it.
                setenv("QUOV_CONFIG", config.c_str(), 1);
                std::string prog = QV_QVRQ_PROGRAM;
                char* av[] = {&prog[0], nullptr};
                execv(prog.c_str(), av);
                _exit(127);
            }
            int st = 0;
            struct rusage ru;
            std::memset(&ru, 0, sizeof ru);
            // wait4 gives the usage of this one child. getrusage with RUSAGE_CHILDREN would give
            // the largest peak of all children so far, so a small run after a large one would be
            // misreported. Linux counts ru_maxrss in kilobytes.
            wait4(q, &st, 0, &ru);
            r.seconds = seconds(a, clock_type::now());
            r.peak_kb = ru.ru_maxrss;
            if (::write(out, &r, sizeof r) != (ssize_t)sizeof r) return;
            config.clear();
        }
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

// Points at the Spawner local to main, which sets it before the first runOne and outlives all of
// them.
Spawner* spawner_ptr = nullptr;

// Declared ahead so that main can stand before the long definition.
int runOne(int steps, int per_job, int runs, bool keep, int hold);

}  // namespace

int main(int argc, char** argv) {
    int per_job = 2, runs = 5;
    std::vector<int> sizes;
    bool keep = false;
    int hold = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-n") && i + 1 < argc)
            sizes.push_back(std::max(1, std::atoi(argv[++i])));
        else if (!std::strcmp(argv[i], "-s") && i + 1 < argc) per_job = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "-r") && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "-k")) keep = true;
        else if (!std::strcmp(argv[i], "-H") && i + 1 < argc) hold = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: qvrq_jobs [-n STEPS]... [-s STEPS_PER_JOB] [-r RUNS] [-k] [-H SECONDS]\n");
            return 2;
        }
    }
    // The default sizes apply only when no -n was given; a single -n replaces all three.
    if (sizes.empty()) sizes = {10000, 30000, 100000};
    // Must be built before the first runOne, while this process is small. The one helper serves
    // every size.
    Spawner spawner;
    spawner_ptr = &spawner;
    int rc = 0;
    for (int steps : sizes) {
        std::printf("== %d job steps\n", steps);
        std::fflush(stdout);
        // A size that fails marks the exit status but does not stop the sizes after it.
        if (runOne(steps, per_job, runs, keep, hold) != 0) rc = 1;
    }
    return rc;
}

namespace {

// Measures one size from start to finish: writes a configuration, starts a daemon on it, feeds it
// the jobs, waits until they can be queried, takes the figures and kills the daemon. Each size
// gets a new daemon and directory, so nothing carries over. Returns 0 once the figures are
// printed.
int runOne(int steps, int per_job, int runs, bool keep, int hold) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvrq_jobs.XXXXXX";
    std::vector<char> p(pattern.begin(), pattern.end());
    // mkdtemp writes the chosen name over the X characters, so it needs a writable, terminated
    // buffer.
    p.push_back('\0');
    if (!mkdtemp(p.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = p.data();
    for (const char* d : {"log", "spool", "comm", "ras", "execute"}) ::mkdir((dir + "/" + d).c_str(), 0755);
    int port = freePort(), master_port = freePort();
    // Stays open until runOne returns, so MASTER_STREAM_PORT in the daemon's configuration names a
    // port that is being listened on.
    qvsim::Listener master;
    if (!port || !master_port || !master.listenTcp("127.0.0.1", master_port)) {
        std::fprintf(stderr, "qvrq_jobs: no free ports\n");
        return 1;
    }
    writeFile(dir + "/Quov.cfg", "QuovConfig = " + dir + "/Quov_config\n");
    writeFile(dir + "/Quov_config", "TOP = " + dir + "\nADMIN_FILE = $(TOP)/Quov_admin\nLOG = $(TOP)/log\n"
                                    "SPOOL = $(TOP)/spool\nCOMM = $(TOP)/comm\nRAS_DIR = $(TOP)/ras\n"
                                    "EXECUTE = $(TOP)/execute\nRESOURCE_MGR_LIST = " + hostName() +
                                        "\nRESOURCE_MGR_PORT = " + std::to_string(port) +
                                        "\nMASTER_STREAM_PORT = " + std::to_string(master_port) +
                                        "\nMACHINE_UPDATE_INTERVAL = 600\n");
    writeFile(dir + "/Quov_admin", "bench: type = cluster\nmg1: type = machine_group\n" + hostName() +
                                       ": type = machine\n        machine_group = mg1\n" + kSchedd +
                                       ": type = machine\n        machine_group = mg1\n        schedd_runs_here = "
                                       "true\n127.0.0.41: type = machine\n        machine_group = mg1\n");
    std::string cfg = "QUOV_CONFIG=" + dir + "/Quov.cfg";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open((dir + "/daemon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::string prog = QV_RESMGR_PROGRAM, comm = dir + "/comm";
        // The daemon sees these two variables and nothing of the caller's environment, so a
        // QUOV_CONFIG set in the shell cannot reach it.
        char* envp[] = {&cfg[0], const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
        char* av[] = {&prog[0], const_cast<char*>("-f"), const_cast<char*>("-c"), &comm[0], nullptr};
        execve(prog.c_str(), av, envp);
        _exit(127);
    }
    bool up = false;
    // Up to 600 attempts with 100 ms between them, a minute of pauses besides the time spent
    // connecting.
    for (int i = 0; i < 600 && !up; ++i) {
        qvsim::Connection c;
        up = c.connectTcp("127.0.0.1", port, "", 1000);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    int rc = 1;
    if (up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Baseline for the memory per step. Whatever the daemon takes up after this reading is
        // charged to the steps.
        long rss_empty = residentKb(pid);
        qvsim::ScheddSim schedd("127.0.0.1", port, kSchedd);
        // Rounds up so that a remainder gets a job of its own: 10,001 steps at two per job make
        // (10001 + 1) / 2 = 5001 jobs, the last with one step.
        const int jobs = (steps + per_job - 1) / per_job;
        const int batch = 1000;
        auto t0 = clock_type::now();
        int made = 0;
        for (int first = 0; first < jobs; first += batch) {
            std::vector<qvsim::SimJob> list;
            for (int n = first; n < std::min(jobs, first + batch); ++n) {
                qvsim::SimJob j;
                j.submit_host = "bench";
                j.number = n;
                j.owner = n % 3 ? "alice" : "bob";
                j.schedd = kSchedd;
                j.queue_date = 1767225600 + n;
                // made runs on across jobs and batches and stops the inner loop at exactly the
                // number of steps asked for.
                for (int s = 0; s < per_job && made < steps; ++s, ++made) {
                    qvsim::SimStep st;
                    st.number = s;
                    // One step in four gets state 3 at two per job: step 0 of job 0, step 1 of job
                    // 3, step 0 of job 4, step 1 of job 7. Only those name a node.
                    st.state = (n + s) % 4 == 0 ? 3 : 0;
                    if (st.state == 3) st.nodes.push_back({"127.0.0.41"});
                    j.steps.push_back(st);
                }
                list.push_back(j);
            }
            if (schedd.updateJobs(list) != 0) {
                std::fprintf(stderr, "qvrq_jobs: the events were not taken: %s\n", schedd.lastError().c_str());
                break;
            }
        }
        // The events are applied after their acknowledgement: wait until the
        // answer holds every job.
        setenv("QUOV_CONFIG", (dir + "/Quov.cfg").c_str(), 1);
        QvrConnection* conn = nullptr;
        QvError* err = nullptr;
        qvr_init_resmgr(QVR_API_VERSION, &conn, &err);
        // Times the fetch alone; setting up the query, counting and freeing the objects lie
        // outside the two clock readings. The object array ends with a null pointer, and a failed
        // query leaves count at 0.
        auto answerOnce = [&](int& count) {
            QvrQuery* q = nullptr;
            qvr_query_set(conn, &q, QVR_JOBS_QUERY, 0, nullptr, &err);
            void** objs = nullptr;
            auto a = clock_type::now();
            int r = qvr_query_get_data(conn, q, QVR_QUERY_RESOURCE_MANAGER, nullptr, &objs, &err);
            auto b = clock_type::now();
            count = 0;
            while (r == QVR_API_OK && objs && objs[count]) ++count;
            qvr_query_free_data(conn, &q, &err);
            return seconds(a, b);
        };
        int count = 0;
        for (int i = 0; i < 600; ++i) {
            answerOnce(count);
            // Compared with jobs, not steps, because the answer holds one object per job.
            if (count >= jobs) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // The reported time includes the last poll, so it can run over by a pause of 200 ms and
        // one query.
        auto t1 = clock_type::now();
        long rss_full = residentKb(pid);
        std::printf("job steps registered:          %d in %d jobs (%.2f s to report and apply)\n", made, count,
                    seconds(t0, t1));
        std::printf("resident memory, no jobs:      %ld KB\n", rss_empty);
        // Growth over the baseline, from KB to bytes, per step: 200,000 KB more for 100,000 steps
        // is 2048 bytes each.
        std::printf("resident memory, all steps:    %ld KB (%.0f bytes per step)\n", rss_full,
                    made ? 1024.0 * (double)(rss_full - rss_empty) / made : 0.0);

        std::vector<double> answer, whole;
        long peak_kb = 0;
        for (int r = 0; r < runs; ++r) answer.push_back(answerOnce(count));
        std::printf("load average:                  %s\n", loadAverage().c_str());
        for (int r = 0; r < runs; ++r) {
            Spawner::Run one = spawner_ptr->run(dir + "/Quov.cfg");
            whole.push_back(one.seconds);
            peak_kb = std::max(peak_kb, one.peak_kb);
        }
        std::printf("daemon's answer (client call): min %.3f s, median %.3f s of %d\n", minimum(answer), median(answer),
                    runs);
        // Seconds to microseconds per step: a median of 0.5 s over 100,000 steps is 5.00 us.
        std::printf("qvrq end to end:               min %.3f s, median %.3f s of %d (median %.2f us per step)\n",
                    minimum(whole), median(whole), runs, made ? 1e6 * median(whole) / made : 0.0);
        std::printf("qvrq peak memory:              %.1f MiB\n", peak_kb / 1024.0);
        std::printf("load average:                  %s\n", loadAverage().c_str());
        delete err;
        qvr_free_resmgr(&conn, &err);
        delete err;
        rc = 0;
        if (hold > 0) {
            std::printf("QUOV_CONFIG=%s/Quov.cfg (the daemon runs for %d s)\n", dir.c_str(), hold);
            // Without the flush, output sent to a pipe or file would stay in the buffer through
            // the whole hold.
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::seconds(hold));
        }
    } else {
        std::fprintf(stderr, "qvrq_jobs: the daemon did not start (see %s)\n", dir.c_str());
    }
    kill(pid, SIGKILL);
    int st;
    // Reaping the daemon before the removal below ensures that it no longer creates files in the
    // directory while the tree is walked.
    waitpid(pid, &st, 0);
    // FTW_PHYS keeps the walk from following symbolic links out of the directory.
    if (!keep) nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
    return rc;
}

}  // namespace

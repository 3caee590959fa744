// Power policies in process, on a test clock, with the stand-in power command
// (tools/qvsim/trundix) in a temporary directory:
//   window    one schedule over 5,000 idle working nodes; its window opens
//             (the clock is moved onto a start entry): the time from the
//             entry falling due to the pending 259, to the start of the power
//             command and to the outcome 259, with the commands run and the
//             259s queued per window;
//   reconfig  10,000 machines under one schedule, 1,000 of them moving to
//             another and back at each run: the time powerReconfig takes.
// Each part runs several times (minimum, median, maximum); the load average
// is printed with the figures. Run by hand, as root:
//   bench/power_policy [window|reconfig] [runs]
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "ConfigLoader.h"
#include "PowerPolicy.h"
#include "QvMachine.h"
#include "ResMgrDaemon.h"
#include "TimerQueues.h"

namespace {

const char* const kScheduleA = "0 10 * * * 480";
const char* const kScheduleB = "0 14 * * * 480";

typedef std::chrono::steady_clock Steady;

class BenchDaemon : public ResMgrDaemon {
public:
    string powerCommand() override { return string(program.c_str()); }
    int queueNegotiator(OutboundTransAction* t) override {
        if (dynamic_cast<ChgPowerStateRetCodeOutboundTransaction*>(t)) {
            std::lock_guard<std::mutex> lk(mtx);
            report_times.push_back(Steady::now());
        }
        t->get_ref("bench");
        t->cancel();
        t->rel_ref("bench");
        return 1;
    }
    std::vector<Steady::time_point> reports() {
        std::lock_guard<std::mutex> lk(mtx);
        return report_times;
    }
    void clearReports() {
        std::lock_guard<std::mutex> lk(mtx);
        report_times.clear();
    }
    std::string program;
    std::mutex mtx;
    std::vector<Steady::time_point> report_times;
};

std::string nodeName(int i) { return "node" + std::to_string(i); }

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

off_t sizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

int lines(const std::string& path) {
    std::ifstream in(path);
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct Figures {
    std::vector<double> v;
    void add(double ms) { v.push_back(ms); }
    std::string text() {
        if (v.empty()) return "none";
        std::sort(v.begin(), v.end());
        char buf[128];
        snprintf(buf, sizeof buf, "min %.1f ms, median %.1f ms, max %.1f ms", v.front(), v[v.size() / 2], v.back());
        return buf;
    }
};

double msBetween(Steady::time_point a, Steady::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A daemon over `nodes` machines under schedule A, its policies built by
// the first configuration, in the temporary directory `dir`.
BenchDaemon* makeDaemon(const std::string& dir, int nodes) {
    for (const char* d : {"spool", "comm", "ras"}) mkdir((dir + "/" + d).c_str(), 0755);
    writeFile(dir + "/Quov.cfg", "QuovConfig = " + dir + "/Quov_config\n");
    setenv("QUOV_CONFIG", (dir + "/Quov.cfg").c_str(), 1);
    // Every node may be suspended (no toolkit daemon is asked).
    setenv("S3TEST", "1", 1);
    writeFile(dir + "/Quov_config", "TOP = " + dir +
                                        "\nADMIN_FILE = $(TOP)/Quov_admin\nLOG = $(TOP)/nolog\nSPOOL = $(TOP)/spool\n"
                                        "COMM = $(TOP)/comm\nRAS_DIR = $(TOP)/ras\nMACHINE_UPDATE_INTERVAL = 0\n");
    std::string admin = "c1: type = cluster\nmg1: type = machine_group\n";
    for (int i = 0; i < nodes; ++i)
        admin += nodeName(i) +
                 ": type = machine\n        machine_group = mg1\n        power_management_policy = " + kScheduleA +
                 "\n";
    writeFile(dir + "/Quov_admin", admin);
    {
        std::ifstream in(QV_TRUNDIX_STANDIN);
        std::stringstream s;
        s << in.rdbuf();
        writeFile(dir + "/trundix", s.str());
        chmod((dir + "/trundix").c_str(), 0755);
    }
    ConfigLoader::clear();
    BenchDaemon* d = new BenchDaemon();
    d->program = dir + "/trundix";
    d->setS3Support(true);
    d->init_params();
    return d;
}

QvMachine* machine(int i) { return dynamic_cast<QvMachine*>(Machine::find_machine(nodeName(i).c_str(), 0)); }

int window(const std::string& dir, int runs) {
    const int kNodes = 5000;
    BenchDaemon* d = makeDaemon(dir, kNodes);
    PowerPolicyManager* pm = d->power_policies.getMatchedPolicyManager(string(kScheduleA));
    if (!pm || pm->node_list.size() != kNodes) {
        printf("window: no schedule over %d nodes\n", kNodes);
        return 1;
    }
    TestClock clock(1000000000);
    Clock::setPower(&clock);
    Figures pending, command, outcome;
    int commands = 0, reported = 0;
    const std::string trundix_log = dir + "/trundix.log";
    for (int r = 0; r < runs; ++r) {
        for (int i = 0; i < kNodes; ++i) {
            QvMachine* m = machine(i);
            m->set_power_state(PowerWorking);
            m->set_startd_state(string("Idle"));
        }
        unlink(trundix_log.c_str());
        d->clearReports();
        // A start entry a minute ahead (the window's end lies hours after
        // every run's start).
        const time_t due = clock.now() + 60;
        d->policy_queue.enqueuePolicy(new PowerPolicyObject(pm, due, POWER_POLICY_START));
        clock.set(due);
        const Steady::time_point start = Steady::now();
        Steady::time_point ran;
        bool seen = false;
        for (int i = 0; i < 600000; ++i) {
            if (!seen && sizeOf(trundix_log) > 0) {
                ran = Steady::now();
                seen = true;
            }
            if (seen && d->reports().size() >= 2) break;
            usleep(100);
        }
        std::vector<Steady::time_point> rep = d->reports();
        if (!seen || rep.size() < 2) {
            printf("window: run %d: no command or no outcome\n", r);
            return 1;
        }
        pending.add(msBetween(start, rep[0]));
        command.add(msBetween(start, ran));
        outcome.add(msBetween(start, rep[1]));
        // The last 259 of the pass is in: no more come for this window.
        usleep(200000);
        commands = lines(trundix_log);
        reported = (int)d->reports().size();
    }
    printf("window over %d nodes of one schedule: %d runs, load average %s\n", kNodes, runs, loadAverage().c_str());
    printf("  due to the pending 259:   %s\n", pending.text().c_str());
    printf("  due to the power command: %s\n", command.text().c_str());
    printf("  due to the outcome 259:   %s\n", outcome.text().c_str());
    printf("  %d power command(s), %d 259 report(s) per window\n", commands, reported);
    delete d;
    Clock::setPower(nullptr);
    return 0;
}

int reconfig(const std::string& dir, int runs) {
    const int kMachines = 10000, kMoving = 1000;
    BenchDaemon* d = makeDaemon(dir, kMachines);
    TestClock clock(1000000000);
    Clock::setPower(&clock);
    Figures f;
    for (int r = 0; r < runs; ++r) {
        const char* to = r % 2 == 0 ? kScheduleB : kScheduleA;
        for (int i = 0; i < kMoving; ++i) machine(i)->set_power_management_policy(string(to));
        const Steady::time_point start = Steady::now();
        d->powerReconfig();
        f.add(msBetween(start, Steady::now()));
    }
    PowerPolicyManager* b = d->power_policies.getMatchedPolicyManager(string(kScheduleB));
    const int on_b = b ? b->node_list.size() : 0;
    printf("powerReconfig on %d machines moving %d: %d runs, load average %s\n", kMachines, kMoving, runs,
           loadAverage().c_str());
    printf("  %s; %d node(s) on the second schedule after the last run\n", f.text().c_str(), on_b);
    delete d;
    Clock::setPower(nullptr);
    return 0;
}

int runPart(const std::string& part, int runs) {
    char tmpl[] = "/tmp/power_policy.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // Without its log the daemon writes its messages to standard error:
    // they are not the figures.
    if (FILE* devnull = freopen("/dev/null", "w", stderr)) (void)devnull;
    int rc = part == "window" ? window(dir, runs) : reconfig(dir, runs);
    std::filesystem::remove_all(dir);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    std::string part = argc > 1 ? argv[1] : "";
    const int runs = argc > 2 ? atoi(argv[2]) : 5;
    // The node names resolve nowhere: in a network namespace of its own
    // (as root) the configuration's look-ups fail at once instead of
    // waiting for a name server.
    if (unshare(CLONE_NEWNET) != 0) fprintf(stderr, "not in a network namespace of its own: look-ups may be slow\n");
    if (part == "window" || part == "reconfig") return runPart(part, runs);
    if (!part.empty()) {
        fprintf(stderr, "usage: power_policy [window|reconfig] [runs]\n");
        return 2;
    }
    // Both parts, each in a process of its own (one daemon per process).
    int rc = 0;
    for (const char* p : {"window", "reconfig"}) {
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            int part_rc = runPart(p, runs);
            fflush(stdout);
            _exit(part_rc);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
    }
    return rc;
}

// failover_delay: how long the central manager role stays unserved after its
// machine dies, against the heartbeat interval H and the retry count R
// (time-out T = H x R), and how often a stand-by takes over while the
// primary lives when heartbeats are lost.
//
//   failover_delay [-k KILLS] [-i H,...] [-r R,...] [-l LINK_DELAY] [-d DROP_PERCENT] [-s SECONDS]
//
// Runs as root on the namespace harness: masters on h1 (primary central
// manager), h2 (alternate) and h4 (resource manager), stand-in central
// managers and startds. For every H (default 1,2,5) and R (default 2,4):
// KILLS times (default 10) every process of h1 is killed; the figures are
// the times from the kill to h2's take-over and to the first notification
// naming h2 at h4's startd (minimum, median, maximum), beside the window
// T - H to 2T. Then, with H = 1 and R = 4, for SECONDS (default 120) each,
// the take-overs counted while h1 lives: with LINK_DELAY ms (default 100)
// on the link between h1 and h2 (a tap in each host's network, each on a
// vde_switch of its host, the two switches joined by a wirefilter that
// delays each direction; the kernel has no netem), and with DROP_PERCENT
// (default 20) of h1's heartbeats dropped (nftables, in h1's network).
//
//   -k 0 skips the kills, -l 0 the delayed link, -d 0 the drops.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/system/master/MasterHost.h"

namespace {

using clock_type = std::chrono::steady_clock;
using mtest::MasterCluster;

std::vector<int> numbers(const char* text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

std::string admin() {
    std::string a = "mg1: type = machine_group\n";
    for (const char* h : {"h1", "h2", "h4"}) a += std::string(h) + ": type = machine\n        machine_group = mg1\n";
    return a;
}

std::string config(int h, int r) {
    return "CENTRAL_MANAGER_LIST = h1 h2\nRESOURCE_MGR_LIST = h4\nFAILOVER_HEARTBEAT_INTERVAL = " + std::to_string(h) +
           "\nFAILOVER_HEARTBEAT_RETRIES = " + std::to_string(r) + "\n";
}

// The last host a 67 logged by h4's startd names.
std::string lastCM(MasterCluster& c) {
    std::string text = c.log("h4", "StartdLog");
    size_t p = text.rfind("notification 67: ");
    if (p == std::string::npos) return "";
    size_t e = text.find('\n', p);
    return text.substr(p + 17, e - p - 17);
}

double seconds(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void summary(const char* what, std::vector<double> v) {
    if (v.empty()) {
        std::printf("  %-22s no sample\n", what);
        return;
    }
    std::sort(v.begin(), v.end());
    std::printf("  %-22s min %6.2f s  median %6.2f s  max %6.2f s  (%zu)\n", what, v.front(), v[v.size() / 2],
                v.back(), v.size());
}

// `prepare` runs on the hosts before their masters start.
bool startCluster(std::unique_ptr<MasterCluster>& c, int h, int r,
                  const std::function<bool(MasterCluster&)>& prepare = nullptr) {
    c.reset(new MasterCluster({"h1", "h2", "h4"}, config(h, r), admin()));
    if (!c->ready()) {
        std::fprintf(stderr, "failover_delay: %s\n", c->why().c_str());
        return false;
    }
    if (prepare && !prepare(*c)) return false;
    for (const char* n : {"h4", "h1", "h2"}) c->startMaster(n);
    return c->logHas("h2", "MasterLog", "Received heartbeat from machine = h1", 120000) &&
           mtest::waitFor([&] { return lastCM(*c) == "h1"; }, 120000);
}

void delays(int h, int r, int kills) {
    std::unique_ptr<MasterCluster> c;
    if (!startCluster(c, h, r)) return;
    std::vector<double> takeover, told;
    for (int k = 0; k < kills; ++k) {
        int before = mtest::countOf(c->masterLog("h2"), "will become an active central manager");
        c->killEverything("h1");
        auto killed = clock_type::now();
        bool took = false, heard = false;
        while (seconds(killed, clock_type::now()) < 4.0 * h * r + 60) {
            if (!took && mtest::countOf(c->masterLog("h2"), "will become an active central manager") > before) {
                took = true;
                takeover.push_back(seconds(killed, clock_type::now()));
            }
            if (!heard && lastCM(*c) == "h2") {
                heard = true;
                told.push_back(seconds(killed, clock_type::now()));
            }
            if (took && heard) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // h1 back: h2 hands the role back; the next kill starts from there.
        int returned = mtest::countOf(c->masterLog("h2"), "will return to stand-by state");
        c->startMaster("h1");
        mtest::waitFor([&] { return mtest::countOf(c->masterLog("h2"), "will return to stand-by state") > returned; },
                       120000);
        mtest::waitFor([&] { return lastCM(*c) == "h1"; }, 120000);
        std::this_thread::sleep_for(std::chrono::seconds(2 * h));
    }
    int t = h * r;
    std::printf("H = %d s, R = %d (T = %d s; window %d to %d s)\n", h, r, t, t - h, 2 * t);
    summary("kill to take-over", takeover);
    summary("kill to 67 at h4", told);
}

bool ran(MasterCluster& c, const std::string& host, const std::vector<std::string>& argv) {
    qvtest::RunResult r = c.host(host).run(argv);
    if (r.status == 0) return true;
    std::fprintf(stderr, "failover_delay: %s on %s: %s%s\n", argv[0].c_str(), host.c_str(), r.out.c_str(),
                 r.err.c_str());
    return false;
}

// The traffic between `a` and `b` goes over a tap in each host's network
// instead of the test's bridge: each tap on a vde_switch in that host's
// network, the two switches joined by a wirefilter that delays each
// direction by `ms`. The switches and the wirefilter run in this process's
// file system (they find each other's sockets by path) and end with it.
// The addresses stay the bridge's, so each master still knows the other by
// its address.
class DelayedLink {
public:
    bool make(MasterCluster& c, const std::string& a, const std::string& b, int ms) {
        for (const std::string* h : {&a, &b}) {
            const std::string& peer = h == &a ? b : a;
            if (!ran(c, *h, {"ip", "tuntap", "add", "qvtap0", "mode", "tap"}) ||
                !ran(c, *h, {"ip", "link", "set", "qvtap0", "up"}) ||
                !ran(c, *h,
                     {"ip", "route", "add", c.host(peer).address() + "/32", "dev", "qvtap0", "src",
                      c.host(*h).address()}))
                return false;
            // Something of the host's whose network the switch joins.
            std::string net = "/proc/" + std::to_string(c.host(*h).start({"sleep", "1000000"}).pid()) + "/ns/net";
            std::string dir = c.cluster().file("vde." + *h);
            if (!spawn(net, {"vde_switch", "-s", dir, "-t", "qvtap0"})) return false;
            if (!mtest::waitFor([&] { return ::access((dir + "/ctl").c_str(), F_OK) == 0; }, 30000)) {
                std::fprintf(stderr, "failover_delay: the vde_switch of %s did not start\n", h->c_str());
                return false;
            }
        }
        return spawn("", {"wirefilter", "-v", c.cluster().file("vde." + a) + ":" + c.cluster().file("vde." + b), "-d",
                          std::to_string(ms)});
    }
    ~DelayedLink() {
        for (pid_t p : pids_) {
            ::kill(p, SIGTERM);
            ::waitpid(p, nullptr, 0);
        }
        for (int fd : consoles_) ::close(fd);
    }

private:
    // Starts argv in the network namespace `net` (this one when empty),
    // ended by the kernel when this process ends; its console reads a pipe
    // nobody writes to.
    bool spawn(const std::string& net, const std::vector<std::string>& argv) {
        int console[2];
        if (::pipe(console) != 0) return false;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (!net.empty()) {
                int fd = ::open(net.c_str(), O_RDONLY);
                if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
            }
            ::dup2(console[0], 0);
            std::vector<char*> v;
            for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
            v.push_back(nullptr);
            ::execvp(v[0], v.data());
            ::_exit(127);
        }
        ::close(console[0]);
        consoles_.push_back(console[1]);
        if (pid < 0) return false;
        pids_.push_back(pid);
        return true;
    }
    std::vector<pid_t> pids_;
    std::vector<int> consoles_;
};

// The time a TCP connection from `from` to `to`'s master takes, in ms (-1
// when it fails).
double connectMs(MasterCluster& c, const std::string& from, const std::string& to) {
    double ms = -1;
    std::string address = c.host(to).address();
    c.host(from).inNetwork([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(9616);
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        auto t = clock_type::now();
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) ms = seconds(t, clock_type::now()) * 1000;
        ::close(fd);
    });
    return ms;
}

void delayed(int ms, int secs) {
    std::unique_ptr<MasterCluster> c;
    DelayedLink link;
    if (!startCluster(c, 1, 4, [&](MasterCluster& mc) { return link.make(mc, "h1", "h2", ms); })) return;
    // Once for the neighbour's address, then a round trip and a half.
    connectMs(*c, "h1", "h2");
    double rtt = connectMs(*c, "h1", "h2");
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    std::printf("H = 1 s, R = 4, %d ms delay each way between h1 and h2 (a connect took %.0f ms) for %d s: %d "
                "take-overs while h1 lives\n",
                ms, rtt, secs, mtest::countOf(c->masterLog("h2"), "will become an active central manager"));
}

void drops(int percent, int secs) {
    std::unique_ptr<MasterCluster> c;
    if (!startCluster(c, 1, 4)) return;
    std::string rules = "add table inet qvdrop\n"
                        "add chain inet qvdrop out { type filter hook output priority 0; }\n"
                        "add rule inet qvdrop out udp dport 9617 numgen random mod 100 < " +
                        std::to_string(percent) + " drop\n";
    qvtest::writeFile(c->host("h1").path("/tmp/drop.nft"), rules);
    qvtest::RunResult r = c->host("h1").run({"/usr/sbin/nft", "-f", "/tmp/drop.nft"});
    if (r.status != 0) {
        std::fprintf(stderr, "failover_delay: nft: %s%s\n", r.out.c_str(), r.err.c_str());
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    std::printf("H = 1 s, R = 4, %d%% of h1's heartbeats dropped for %d s: %d take-overs while h1 lives\n", percent,
                secs, mtest::countOf(c->masterLog("h2"), "will become an active central manager"));
}

}  // namespace

int main(int argc, char** argv) {
    int kills = 10, percent = 20, secs = 120, link_ms = 100;
    std::vector<int> hs = {1, 2, 5}, rs = {2, 4};
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        if (o == "-k") kills = std::atoi(argv[i + 1]);
        else if (o == "-i") hs = numbers(argv[i + 1]);
        else if (o == "-r") rs = numbers(argv[i + 1]);
        else if (o == "-d") percent = std::atoi(argv[i + 1]);
        else if (o == "-l") link_ms = std::atoi(argv[i + 1]);
        else if (o == "-s") secs = std::atoi(argv[i + 1]);
    }
    for (int h : hs)
        for (int r : rs)
            if (kills > 0) delays(h, r, kills);
    if (link_ms > 0 && secs > 0) delayed(link_ms, secs);
    if (percent > 0 && secs > 0) drops(percent, secs);
    return 0;
}

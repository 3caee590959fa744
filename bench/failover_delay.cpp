// failover_delay: how long the central manager role stays unserved after its
// machine dies, against the heartbeat interval H and the retry count R
// (time-out T = H x R), and how often a stand-by takes over while the
// primary lives when heartbeats are lost.
//
//   failover_delay [-k KILLS] [-i H,...] [-r R,...] [-d DROP_PERCENT] [-s SECONDS]
//
// Runs as root on the namespace harness: masters on h1 (primary central
// manager), h2 (alternate) and h4 (resource manager), stand-in central
// managers and startds. For every H (default 1,2,5) and R (default 2,4):
// KILLS times (default 10) every process of h1 is killed; the figures are
// the times from the kill to h2's take-over and to the first notification
// naming h2 at h4's startd (minimum, median, maximum), beside the window
// T - H to 2T. Then, with H = 1 and R = 4, DROP_PERCENT (default 20) of h1's
// heartbeats are dropped (nftables, in h1's network) for SECONDS (default
// 120): the take-overs counted while h1 lives.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

bool startCluster(std::unique_ptr<MasterCluster>& c, int h, int r) {
    c.reset(new MasterCluster({"h1", "h2", "h4"}, config(h, r), admin()));
    if (!c->ready()) {
        std::fprintf(stderr, "failover_delay: %s\n", c->why().c_str());
        return false;
    }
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
    int kills = 10, percent = 20, secs = 120;
    std::vector<int> hs = {1, 2, 5}, rs = {2, 4};
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        if (o == "-k") kills = std::atoi(argv[i + 1]);
        else if (o == "-i") hs = numbers(argv[i + 1]);
        else if (o == "-r") rs = numbers(argv[i + 1]);
        else if (o == "-d") percent = std::atoi(argv[i + 1]);
        else if (o == "-s") secs = std::atoi(argv[i + 1]);
    }
    for (int h : hs)
        for (int r : rs) delays(h, r, kills);
    if (percent > 0 && secs > 0) drops(percent, secs);
    return 0;
}

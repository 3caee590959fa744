// qvstartd: stand-in startds on the command line.
//   qvstartd [-i INTERVAL_MS] [-t THREADS] [-d SECONDS] [-c COUNT] HOST PORT [NAME@ADDRESS...]
// Each NAME@ADDRESS is one machine that connects from ADDRESS; -c COUNT adds
// COUNT machines named by their addresses, 127.0.1.1 onwards. The machines
// report (command 20) every INTERVAL_MS (default 1000; 0: as fast as they
// can) for SECONDS (default: until interrupted); then every machine sends its
// shut-down (command 27). The counts sent and failed are printed at the end.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "StartdSim.h"

namespace {

volatile sig_atomic_t stop_now = 0;
void onSignal(int) { stop_now = 1; }

int usage() {
    std::fprintf(stderr,
                 "usage: qvstartd [-i INTERVAL_MS] [-t THREADS] [-d SECONDS] [-c COUNT] HOST PORT [NAME@ADDRESS...]\n");
    return 2;
}

std::string addressOf(int n) {
    // 127.0.1.1, 127.0.1.2, ... 127.0.1.254, 127.0.2.1, ...
    int hi = 1 + n / 254, lo = 1 + n % 254;
    return "127." + std::to_string(hi / 256) + "." + std::to_string(hi % 256) + "." + std::to_string(lo);
}

}  // namespace

int main(int argc, char** argv) {
    int interval = 1000, threads = 1, seconds = -1, count = 0;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
        if (i + 1 >= argc) return usage();
        if (!std::strcmp(argv[i], "-i")) interval = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "-t")) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "-d")) seconds = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "-c")) count = std::atoi(argv[++i]);
        else return usage();
    }
    if (argc - i < 2) return usage();
    qvsim::StartdSim sim(argv[i], std::atoi(argv[i + 1]));
    for (i += 2; i < argc; ++i) {
        const char* at = std::strchr(argv[i], '@');
        if (!at || at == argv[i] || !at[1]) return usage();
        sim.add(std::string(argv[i], (size_t)(at - argv[i])), at + 1);
    }
    for (int n = 0; n < count; ++n) sim.add(addressOf(n), addressOf(n));
    if (sim.size() == 0) return usage();

    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    sim.start(interval, threads);
    for (int s = 0; !stop_now && (seconds < 0 || s < seconds * 10); ++s) usleep(100000);
    sim.stop();
    for (int n = 0; n < sim.size(); ++n) sim.sendShutdown(n);
    std::printf("sent %ld failed %ld\n", sim.sent(), sim.failed());
    if (sim.failed() > 0) std::printf("last error: %s\n", sim.lastError().c_str());
    return 0;
}

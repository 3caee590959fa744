// spawn_relay: how fast qvspawn's relay (relayDescriptor) passes a task's
// output on: 256 MiB from a pipe fed by one thread to a pipe drained by
// another, to a blocking and to a non-blocking output, against a plain copy
// loop between the same pipes (64 KiB reads and writes, and 8 KiB as the
// relay reads). Five timed runs
// each; min and median rates, and the median as a fraction of the plain
// copy's.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "TaskSpawn.h"

namespace {

const size_t kSize = 256u << 20;
const int kRuns = 5;

// One run: a feeder thread, a drainer thread and the copy between them on
// this thread; the seconds it took.
double oneRun(bool relay, bool nonBlockingOut, size_t piece = 65536) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return -1;
    if (nonBlockingOut) fcntl(out[1], F_SETFL, O_NONBLOCK);
    std::vector<char> block(65536, 'x');
    auto t0 = std::chrono::steady_clock::now();
    std::thread feeder([&] {
        for (size_t sent = 0; sent < kSize;) {
            ssize_t n = write(in[1], block.data(), block.size());
            if (n <= 0) break;
            sent += (size_t)n;
        }
        close(in[1]);
    });
    std::thread drainer([&] {
        std::vector<char> buf(65536);
        while (read(out[0], buf.data(), buf.size()) > 0) {
        }
    });
    if (relay) {
        relayDescriptor(in[0], out[1], 0);
    } else {
        std::vector<char> buf(piece);
        ssize_t n;
        while ((n = read(in[0], buf.data(), buf.size())) > 0)
            if (write(out[1], buf.data(), (size_t)n) != n) break;
    }
    close(out[1]);
    feeder.join();
    drainer.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    close(in[0]);
    close(out[0]);
    return s;
}

struct Figures {
    double min_rate, median_rate;
};

Figures measure(bool relay, bool nonBlockingOut, size_t piece = 65536) {
    std::vector<double> rates;
    for (int i = 0; i < kRuns; ++i) rates.push_back((double)kSize / (1 << 20) / oneRun(relay, nonBlockingOut, piece));
    std::sort(rates.begin(), rates.end());
    return {rates.front(), rates[rates.size() / 2]};
}

}  // namespace

int main() {
    signal(SIGPIPE, SIG_IGN);
    Figures plain = measure(false, false);
    printf("%-28s min %8.0f MiB/s  median %8.0f MiB/s\n", "plain copy (64 KiB)", plain.min_rate, plain.median_rate);
    // The relay reads 8 KiB at a time: the plain copy at that size too.
    Figures small = measure(false, false, 8192);
    printf("%-28s min %8.0f MiB/s  median %8.0f MiB/s  %.2f of the plain copy\n", "plain copy (8 KiB)", small.min_rate,
           small.median_rate, small.median_rate / plain.median_rate);
    for (bool nb : {false, true}) {
        Figures f = measure(true, nb);
        printf("%-28s min %8.0f MiB/s  median %8.0f MiB/s  %.2f of the plain copy\n",
               nb ? "relay, non-blocking output" : "relay, blocking output", f.min_rate, f.median_rate,
               f.median_rate / plain.median_rate);
    }
    return 0;
}

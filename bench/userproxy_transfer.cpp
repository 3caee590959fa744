// userproxy_transfer: how fast qvuserproxy moves a 256 MiB file between the
// schedd's pipes and the file system (-r: the file to the schedd; -w: from
// it), at XDR record blocks of 4096 and 65536 bytes, against a plain copy of
// the same file through a pipe. Five timed runs each; min and median rates,
// and the median as a fraction of the plain copy's. Run as any user (the
// proxy's user instance, -f, works as the caller).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ScheddSim.h"

namespace {

const long kSize = 256L << 20;
const int kRuns = 5;

double seconds(const std::chrono::steady_clock::time_point& a) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// A child writes the file into a pipe, the parent writes what arrives to
// another file: the floor of any copy through a pipe.
double plainCopy(const std::string& src, const std::string& dst) {
    int p[2];
    if (pipe(p) != 0) return -1;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        int in = open(src.c_str(), O_RDONLY);
        std::vector<char> buf(65536);
        ssize_t n;
        while ((n = read(in, buf.data(), buf.size())) > 0)
            if (write(p[1], buf.data(), (size_t)n) != n) _exit(1);
        _exit(0);
    }
    close(p[1]);
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> buf(65536);
    ssize_t n;
    while ((n = read(p[0], buf.data(), buf.size())) > 0)
        if (write(out, buf.data(), (size_t)n) != n) break;
    close(out);
    close(p[0]);
    waitpid(pid, nullptr, 0);
    return seconds(t0);
}

struct Figures {
    double min_rate, median_rate;
};

Figures figures(std::vector<double> times) {
    std::sort(times.begin(), times.end());
    double mib = (double)kSize / (1 << 20);
    return {mib / times.back(), mib / times[times.size() / 2]};
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/userproxy_transfer.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    std::string src = dir + "/src";
    {
        int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = (char)(i * 13 + i / 977);
        for (long w = 0; w < kSize; w += (long)block.size())
            if (write(fd, block.data(), block.size()) != (ssize_t)block.size()) return 1;
        close(fd);
    }
    std::vector<double> plain;
    for (int i = 0; i < kRuns; ++i) plain.push_back(plainCopy(src, dir + "/plain"));
    Figures base = figures(plain);
    printf("plain pipe copy            min %7.1f MiB/s  median %7.1f MiB/s\n", base.min_rate, base.median_rate);

    for (int block : {4096, 65536}) {
        for (const char* mode : {"-r", "-w"}) {
            std::vector<double> times;
            for (int i = 0; i < kRuns; ++i) {
                qvsim::ProxyScript s;
                s.argv = {QV_USERPROXY_PROGRAM, "-f", mode};
                s.env = {"QV_XDR_SEND_BLOCKSIZE=" + std::to_string(block),
                         "QV_XDR_RECV_BLOCKSIZE=" + std::to_string(block)};
                s.mode = mode;
                s.errors_to = dir + "/errors";
                if (mode[1] == 'r') {
                    s.sources = {src};
                    s.receive_dir = dir;
                } else {
                    s.dests = {dir + "/written"};
                    s.bodies = {src};
                }
                auto t0 = std::chrono::steady_clock::now();
                qvsim::ProxyRecord r = qvsim::ProxySchedd::run(s);
                double t = seconds(t0);
                if (r.status != 0) {
                    fprintf(stderr, "%s at %d: exit %d\n%s", mode, block, r.status, r.text().c_str());
                    return 1;
                }
                times.push_back(t);
            }
            Figures f = figures(times);
            printf("qvuserproxy %s block %5d  min %7.1f MiB/s  median %7.1f MiB/s  (%.2f of the plain copy)\n", mode,
                   block, f.min_rate, f.median_rate, f.median_rate / base.median_rate);
        }
    }
    for (const char* f : {"/src", "/plain", "/written", "/0", "/errors"}) unlink((dir + f).c_str());
    rmdir(dir.c_str());
    return 0;
}

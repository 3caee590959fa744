// Heartbeat intake of the region manager's heartbeat picture, against a bare
// receive loop fed by the same senders in the same run.
//
//   heartbeat_intake [-s SENDERS] [-r ROUNDS] [-t SECONDS] [ADAPTERS...]
//
// For each count of adapters (default 1,000, 10,000 and 100,000), in a
// process of its own: that many adapters in the status path, the real
// listener and update thread on a UDP port on loopback, and beside them a
// bare loop (recvmmsg into 64 buffers, counting, nothing else) on a port of
// its own. SENDERS sender processes (default 8) beat "QV_HB\n" with sendmmsg,
// each datagram from one adapter's own address (127.x.y.z, in turn), at
// whichever port the round points them to. Each of ROUNDS rounds (default
// 5) feeds the bare loop for SECONDS seconds (default 2), then the listener
// for as long. It prints each round's datagrams per second of both, and the
// minimum and median of each and of their ratio; when the bare loop's median
// stays below 600,000 datagrams/s the senders, not the receivers, set the
// pace: it prints "sender-bound" and no ratio. When the senders have stopped
// and the update thread has drained its queue, it checks that every
// datagram the listener took was applied to its adapter (the counts are the
// listener's own since its start, so datagrams still queued when a window
// opened are not taken for lost ones), and prints the CPU time of the
// listening process per 1,000 heartbeats in the listener's windows.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QvAdapter.h"
#include "QvMachine.h"
#include "RegMgrAdapter.h"

namespace {

const int kBatch = 64;
const double kSenderBound = 600000;

std::string addressOf(int i) {
    return "127." + std::to_string(1 + i / 62500) + "." + std::to_string((i / 250) % 250) + "." +
           std::to_string(1 + i % 250);
}

int boundUdpSocket(int* port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&sa, sizeof sa);
    socklen_t l = sizeof sa;
    getsockname(fd, (sockaddr*)&sa, &l);
    *port = ntohs(sa.sin_port);
    return fd;
}

int freeUdpPort() {
    int port = 0;
    close(boundUdpSocket(&port));
    return port;
}

// The sender: until killed, batches of datagrams to the port `target` names
// (none while it is 0), each from the next adapter address in turn.
void sender(const std::atomic<int>* target, int sources, int first) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<in_addr> src(sources);
    for (int i = 0; i < sources; ++i) inet_pton(AF_INET, addressOf(i).c_str(), &src[i]);
    char beat[] = "QV_HB\n";
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const size_t cspace = CMSG_SPACE(sizeof(in_pktinfo));
    std::vector<char> cbuf(cspace * kBatch);
    std::vector<mmsghdr> msgs(kBatch);
    iovec iov{beat, 6};
    for (int i = 0; i < kBatch; ++i) {
        msghdr& m = msgs[i].msg_hdr;
        m.msg_name = &dst;
        m.msg_namelen = sizeof dst;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = &cbuf[i * cspace];
        m.msg_controllen = cspace;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    }
    long n = first;
    for (;;) {
        int port = target->load(std::memory_order_relaxed);
        if (port == 0) {
            usleep(1000);
            continue;
        }
        dst.sin_port = htons((uint16_t)port);
        for (int i = 0; i < kBatch; ++i) {
            in_pktinfo* pi = (in_pktinfo*)CMSG_DATA(CMSG_FIRSTHDR(&msgs[i].msg_hdr));
            pi->ipi_spec_dst = src[n++ % sources];
        }
        sendmmsg(fd, msgs.data(), kBatch, 0);
    }
}

// The bare receive loop: counts what arrives, until the process ends.
void bareLoop(int fd, std::atomic<long>* count) {
    char bufs[kBatch][128];
    sockaddr_storage from[kBatch];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (;;) {
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = iovec{bufs[i], sizeof bufs[i]};
            msgs[i].msg_hdr = msghdr{};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int got = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
        if (got > 0) count->fetch_add(got, std::memory_order_relaxed);
    }
}

double cpuSeconds() {
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// One count of adapters, in a process of its own (the heartbeat picture is
// the process's).
int measure(int adapters, int senders, int rounds, double seconds) {
    int port = freeUdpPort(), bare_port = 0;
    int bare_fd = boundUdpSocket(&bare_port);
    std::atomic<long> bare_count{0};
    std::thread(bareLoop, bare_fd, &bare_count).detach();

    RegMgrHeartbeat& hb = RegMgrHeartbeat::instance();
    hb.configure(AfInet, 30, 3, port);
    for (int i = 0; i < adapters; ++i) {
        QvAdapter a(string("en0"));
        a.setInterfaceName("en0");
        a.setInterfaceAddressIpv4(addressOf(i).c_str());
        a.setInterfaceNetmaskIpv4("255.0.0.0");
        // Each adapter belongs to a machine of its own (not registered: the
        // first beat's machine update finds none, later beats only refresh).
        QvMachine* m = new QvMachine(string(("node" + std::to_string(i)).c_str()));
        m->get_ref("bench");
        a.setMachine(m);
        RegMgrAdapter* r = new RegMgrAdapter(a);
        r->get_ref("bench");
        r->addAdapterToStatusPath();
        r->rel_ref("bench");
    }
    hb.startThreads();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    auto* target = (std::atomic<int>*)mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    new (target) std::atomic<int>(0);
    std::vector<pid_t> children;
    for (int s = 0; s < senders; ++s) {
        pid_t c = fork();
        if (c == 0) {
            sender(target, adapters, s * (adapters / senders + 1));
            _exit(0);
        }
        children.push_back(c);
    }

    std::vector<double> bare, listener, ratio;
    double cpu = 0;
    long applied_in_windows = 0;
    auto window = [&](int to, auto count) {
        target->store(to);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        long c0 = count();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        long c1 = count();
        double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return std::make_pair((c1 - c0) / dt, c1 - c0);
    };
    printf("adapters %d, senders %d (sendmmsg), %d source addresses\n", adapters, senders, adapters);
    for (int r = 0; r < rounds; ++r) {
        double b = window(bare_port, [&] { return bare_count.load(); }).first;
        double c0 = cpuSeconds();
        auto l = window(port, [&] { return hb.datagramsReceived(); });
        cpu += cpuSeconds() - c0;
        applied_in_windows += l.second;
        bare.push_back(b);
        listener.push_back(l.first);
        ratio.push_back(l.first / b);
        printf("  round %d: bare recvmmsg loop %9.0f/s, listener %9.0f/s (%.2fx)\n", r + 1, b, l.first, l.first / b);
        fflush(stdout);
    }
    target->store(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (pid_t c : children) kill(c, SIGKILL);
    for (pid_t c : children) waitpid(c, nullptr, 0);
    // Everything received is applied once the update thread has drained the
    // queue; a generous limit, for a loaded machine.
    long received = hb.datagramsReceived(), applied = hb.heartbeatsApplied();
    for (int i = 0; i < 600 && applied != received; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        received = hb.datagramsReceived();
        applied = hb.heartbeatsApplied();
    }
    printf("  bare loop: min %9.0f/s, median %9.0f/s\n", minimum(bare), median(bare));
    printf("  listener:  min %9.0f/s, median %9.0f/s\n", minimum(listener), median(listener));
    if (median(bare) < kSenderBound)
        printf("  sender-bound (the bare loop's median %.0f/s is below %.0f/s): no ratio\n", median(bare),
               kSenderBound);
    else
        printf("  ratio to the bare loop: min %.2f, median %.2f\n", minimum(ratio), median(ratio));
    printf("  received %ld, applied %ld (%s)\n", received, applied, received == applied ? "none lost" : "LOST");
    printf("  CPU of the listening process: %.1f us per 1,000 heartbeats\n",
           applied_in_windows ? cpu * 1e6 / (applied_in_windows / 1000.0) : 0.0);
    fflush(stdout);
    return received == applied ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int senders = 8, rounds = 5;
    double seconds = 2;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "-s") && i + 1 < argc)
            senders = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "-r") && i + 1 < argc)
            rounds = std::max(1, atoi(argv[++i]));
        else if (!strcmp(argv[i], "-t") && i + 1 < argc)
            seconds = std::max(0.1, atof(argv[++i]));
        else if (atoi(argv[i]) > 0 && atoi(argv[i]) <= 250000)
            counts.push_back(atoi(argv[i]));
        else {
            fprintf(stderr, "usage: heartbeat_intake [-s SENDERS] [-r ROUNDS] [-t SECONDS] [ADAPTERS...]\n");
            return 2;
        }
    }
    if (counts.empty()) counts = {1000, 10000, 100000};
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    fflush(stdout);
    int rc = 0;
    for (int n : counts) {
        pid_t c = fork();
        if (c == 0) _exit(measure(n, senders, rounds, seconds));
        int status = 0;
        waitpid(c, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = 1;
    }
    if (getloadavg(load, 3) == 3) printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    return rc;
}

// Heartbeat intake of the region manager's heartbeat picture: 10,000 adapters
// in the status path, the real listener and update thread on a UDP port on
// loopback, and a sender process beating "QV_HB\n" from each adapter's own
// address (127.1.x.y, chosen per datagram) as fast as it can. Reports the
// datagrams per second the listener absorbed, whether every datagram it
// received was applied to an adapter, and the CPU time of the receiving
// process per 1,000 heartbeats. Run by hand: bench/heartbeat_intake [seconds].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QvAdapter.h"
#include "QvMachine.h"
#include "RegMgrAdapter.h"

namespace {

const int kAdapters = 10000;

std::string addressOf(int i) { return "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }

int freeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&sa, sizeof sa);
    socklen_t l = sizeof sa;
    getsockname(fd, (sockaddr*)&sa, &l);
    close(fd);
    return ntohs(sa.sin_port);
}

// The sender: until killed, one datagram from each adapter address in turn.
void sender(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons((uint16_t)port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<in_addr> src(kAdapters);
    for (int i = 0; i < kAdapters; ++i) inet_pton(AF_INET, addressOf(i).c_str(), &src[i]);
    char beat[] = "QV_HB\n";
    for (long n = 0;; ++n) {
        char cbuf[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        iovec iov{beat, 6};
        msghdr m{};
        m.msg_name = &dst;
        m.msg_namelen = sizeof dst;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = cbuf;
        m.msg_controllen = sizeof cbuf;
        cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo* pi = (in_pktinfo*)CMSG_DATA(c);
        pi->ipi_spec_dst = src[n % kAdapters];
        sendmsg(fd, &m, 0);
    }
}

double cpuSeconds() {
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 5;
    int port = freeUdpPort();
    RegMgrHeartbeat& hb = RegMgrHeartbeat::instance();
    hb.configure(AfInet, 30, 3, port);
    for (int i = 0; i < kAdapters; ++i) {
        QvAdapter a(string("en0"));
        a.setInterfaceName("en0");
        a.setInterfaceAddressIpv4(addressOf(i).c_str());
        a.setInterfaceNetmaskIpv4("255.255.0.0");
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
    pid_t child = fork();
    if (child == 0) {
        sender(port);
        _exit(0);
    }
    double cpu0 = cpuSeconds();
    long r0 = hb.datagramsReceived(), a0 = hb.heartbeatsApplied();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    auto t1 = std::chrono::steady_clock::now();
    long r1 = hb.datagramsReceived();
    // Everything received is applied once the update thread has drained the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double cpu1 = cpuSeconds();
    long a1 = hb.heartbeatsApplied(), r2 = hb.datagramsReceived();
    double dt = std::chrono::duration<double>(t1 - t0).count();
    long received = r1 - r0;
    printf("adapters in the status path: %d\n", kAdapters);
    printf("datagrams absorbed: %ld in %.2f s = %.0f datagrams/s\n", received, dt, received / dt);
    printf("received %ld, applied %ld (%s)\n", r2 - r0, a1 - a0, (r2 - r0) == (a1 - a0) ? "none lost" : "LOST");
    printf("CPU of the receiving process: %.3f s, %.1f us per 1,000 heartbeats\n", cpu1 - cpu0,
           (cpu1 - cpu0) * 1e6 / ((a1 - a0) / 1000.0));
    fflush(stdout);
    _exit(0);
}

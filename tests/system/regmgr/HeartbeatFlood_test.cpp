// Heartbeat datagrams from outside the region: garbage or beats from
// addresses that match no adapter, from one source and from 100,000
// sources, leave only a few lines in the region manager's log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "PeerSim.h"
#include "RegionClusterSupport.h"

using rgtest::countOf;

namespace {

class HeartbeatFloodTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::isRoot()) GTEST_SKIP() << "needs root for the hosts' namespaces";
        cluster.reset(new rgtest::RegionCluster(1, 1));
        hb_port = qvtest::freePort();
        cluster->writeConfig("ADAPTER_HEARTBEAT_PORT = " + std::to_string(hb_port) +
                             "\nREGION_MGR_DEBUG = D_FULLDEBUG D_HEARTBEAT\n");
        rm.replyTo(208, 1);
        rm.replyTo(249, 0);
        rm.replyTo(206, 1);
        cm.replyTo(206, 1);
        ASSERT_TRUE(rm.start(rgtest::kResmgrAddress, cluster->rm_port));
        ASSERT_TRUE(cm.start(rgtest::kCmAddress, cluster->cm_port));
        ASSERT_TRUE(cluster->startMasters());
        cluster->start(regmgr());
        ASSERT_TRUE(rm.waitFor(208, 1, 20000)) << cluster->log(regmgr());
    }
    void TearDown() override {
        if (cluster) cluster->kill(regmgr(), SIGKILL);
    }
    rgtest::Daemon& regmgr() { return cluster->regmgrs[0]; }

    // Sends `payload` to the heartbeat port from `source`.
    bool sendFrom(const std::string& source, const std::string& payload) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &a.sin_addr);
        bool ok = ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
        struct sockaddr_in to;
        std::memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)hb_port);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        ok = ok && ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<struct sockaddr*>(&to),
                            sizeof to) == (ssize_t)payload.size();
        ::close(fd);
        return ok;
    }

    std::unique_ptr<rgtest::RegionCluster> cluster;
    qvsim::PeerSim rm, cm;
    int hb_port = 0;
};

TEST_F(HeartbeatFloodTest, GarbageFromOneSourceAndFromManySourcesLeavesTheLogSmall) {
    ASSERT_TRUE(cluster->waitFor(regmgr(), "Heartbeat listen thread is listening", 1, 20000))
        << cluster->log(regmgr());
    const size_t before = cluster->log(regmgr()).size();
    // 100,000 garbage datagrams from one outsider, then 100,000 from as
    // many random 127.x.y.z sources.
    const std::string garbage(64, 'g');
    int sent = 0;
    for (int i = 0; i < 100000; ++i) sent += sendFrom("127.0.3.9", garbage);
    std::mt19937 rnd(12345);
    for (int i = 0; i < 100000; ++i) {
        unsigned v = rnd() & 0xFFFFFFu;
        if ((v >> 16) == 0) v |= 0x30000u;  // keep clear of the cluster's 127.0.0.x
        std::string source = "127." + std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 255) + "." +
                             std::to_string((v & 255) | 1);
        sent += sendFrom(source, garbage);
    }
    EXPECT_GT(sent, 150000);
    // The listener has taken what arrived once a last beat from a new
    // source is logged (after the throttle's interval, with the count).
    std::this_thread::sleep_for(std::chrono::seconds(11));
    ASSERT_TRUE(sendFrom("127.0.4.9", garbage));
    EXPECT_TRUE(cluster->waitFor(regmgr(), "further log lines about heartbeat datagrams that match no adapter", 1,
                                 20000))
        << cluster->log(regmgr()).substr(before, 4000);
    const std::string log = cluster->log(regmgr());
    const size_t grown = log.size() - before;
    std::printf("the log grew by %zu bytes\n", grown);
    EXPECT_LT(grown, (size_t)8192) << log.substr(before, 8192);
    EXPECT_GE(countOf(log, "Unknown string"), 1);
    EXPECT_EQ(-1, cluster->waitExit(regmgr(), 0));
}

}  // namespace

// Adapter heartbeats end to end on loopback: stand-in startds report two
// adapters each to the region manager, take their heartbeat maps (190) and
// beat from each adapter's address; the region manager's dumps show each
// adapter's heartbeat status as the beats come and stop.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "HeartbeatSim.h"
#include "PeerSim.h"
#include "RegionClusterSupport.h"
#include "StartdSim.h"

using rgtest::countOf;
using rgtest::startdAddress;

namespace {

const unsigned kHeartbeatMap = 190;
const unsigned kForward = 228;
const unsigned kStatus = 206;


std::string secondAddress(int j) { return "127.1.0." + std::to_string(10 + j); }

// The last adapter status dump of the log (up to its subnet table).
std::string lastDump(const std::string& log) {
    size_t p = log.rfind("ADAPTER STATUS TREE DUMP");
    if (p == std::string::npos) return std::string();
    size_t e = log.find("SUBNET", p);
    return log.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// The heartbeat status the last dump shows for `address` ("" when absent).
std::string statusIn(const std::string& dump, const std::string& address) {
    size_t p = dump.find("IP Address        : " + address + "\n");
    if (p == std::string::npos) return std::string();
    size_t s = dump.find("Heartbeat Status  : ", p);
    if (s == std::string::npos) return std::string();
    s += 20;
    return dump.substr(s, dump.find('\n', s) - s);
}

class HeartbeatLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::isRoot()) GTEST_SKIP() << "needs root for the hosts' namespaces";
        cluster.reset(new rgtest::RegionCluster(1, kStartds));
        cluster->region_extra = "        adapter_heartbeat_interval = 1\n        adapter_heartbeat_retries = 2\n";
        hb_port = qvtest::freePort();
        map_port = hb_port;
        configure(*cluster);
        cluster->writeConfig("ADAPTER_HEARTBEAT_PORT = " + std::to_string(hb_port) +
                             "\nREGION_MGR_DEBUG = D_FULLDEBUG D_HEARTBEAT\n");
        rm.replyTo(208, 1);
        rm.replyTo(249, 0);
        rm.replyTo(kStatus, 1);
        cm.replyTo(kStatus, 1);
        ASSERT_TRUE(rm.start(rgtest::kResmgrAddress, cluster->rm_port));
        ASSERT_TRUE(cm.start(rgtest::kCmAddress, cluster->cm_port));
        ASSERT_TRUE(cluster->startMasters());
        for (int j = 0; j < kStartds; ++j) {
            startds.emplace_back(new qvsim::PeerSim());
            startds.back()->replyTo(kHeartbeatMap, 1);
            ASSERT_TRUE(startds.back()->start(startdAddress(j), cluster->startd_port));
        }
        cluster->start(regmgr());
        ASSERT_TRUE(rm.waitFor(208, 1, 20000)) << cluster->log(regmgr());
    }
    void TearDown() override {
        beats.stop();
        if (cluster) cluster->kill(regmgr(), SIGKILL);
    }

    rgtest::Daemon& regmgr() { return cluster->regmgrs[0]; }
    virtual void configure(rgtest::RegionCluster&) {}

    // Each startd reports its two adapters and takes its map.
    void registerAdapters(qvsim::StartdSim& sim) {
        sim.setDestination(11);
        for (int j = 0; j < kStartds; ++j) {
            sim.add(startdAddress(j), startdAddress(j));
            sim.setAdapters(j, {{"en0", startdAddress(j), "255.0.0.0"}, {"en1", secondAddress(j), "255.0.0.0"}});
            ASSERT_TRUE(sim.sendStartdInfo(j));
        }
        for (int j = 0; j < kStartds; ++j) {
            ASSERT_TRUE(startds[j]->waitFor(kHeartbeatMap, 1, 20000)) << cluster->log(regmgr());
            std::vector<qvsim::Received> got = startds[j]->received();
            qvsim::HeartbeatMap map;
            ASSERT_TRUE(qvsim::HeartbeatSim::parseMap(got.back().t.body, map));
            EXPECT_EQ(map.interval, 1);
            EXPECT_EQ(map.port, map_port);
            // Both adapters pair with the region manager's loopback interface.
            std::vector<std::pair<std::string, std::string>> want = {{startdAddress(j), "127.0.0.1"},
                                                                     {secondAddress(j), "127.0.0.1"}};
            EXPECT_EQ(map.pairs, want);
            EXPECT_EQ(got.back().t.route, 0xB40000BEu);
            beats.apply(map);
        }
    }

    // Dumps on SIGUSR2 until `pred` holds for the last dump.
    bool waitDump(const std::function<bool(const std::string&)>& pred, int timeout_ms = 20000) {
        for (int waited = 0; waited <= timeout_ms; waited += 250) {
            cluster->kill(regmgr(), SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (pred(lastDump(cluster->log(regmgr())))) return true;
        }
        return false;
    }

    static const int kStartds = 3;
    std::unique_ptr<rgtest::RegionCluster> cluster;
    qvsim::PeerSim rm, cm;
    std::vector<std::unique_ptr<qvsim::PeerSim>> startds;
    qvsim::HeartbeatSim beats;
    int hb_port = 0;   // ADAPTER_HEARTBEAT_PORT
    int map_port = 0;  // the port the heartbeat maps carry
};

TEST_F(HeartbeatLoopbackTest, AdaptersComeUpGoDownAndTheMachineWithThem) {
    qvsim::StartdSim sim(rgtest::regmgrAddress(0), regmgr().port);
    registerAdapters(sim);
    beats.start();
    auto allUp = [&](const std::string& d) {
        for (int j = 0; j < kStartds; ++j)
            if (statusIn(d, startdAddress(j)) != "HB_UP" || statusIn(d, secondAddress(j)) != "HB_UP") return false;
        return true;
    };
    ASSERT_TRUE(waitDump(allUp)) << lastDump(cluster->log(regmgr()));

    // One adapter silent: it goes down, its machine stays up.
    beats.silence({secondAddress(0)});
    ASSERT_TRUE(waitDump([&](const std::string& d) { return statusIn(d, secondAddress(0)) == "HB_DOWN"; }));
    EXPECT_EQ(statusIn(lastDump(cluster->log(regmgr())), startdAddress(0)), "HB_UP");
    EXPECT_EQ(countOf(cluster->log(regmgr()), "Setting machine " + startdAddress(0) + " to HB_DOWN"), 0);

    // Both adapters of another machine silent in the same second: its startd
    // is marked down once and a forward follows.
    int forwards = rm.count(kForward);
    ASSERT_TRUE(rm.waitFor(kStatus, 1, 20000));
    ASSERT_TRUE(cm.waitFor(kStatus, 1, 20000));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    int rmStatus = rm.count(kStatus), cmStatus = cm.count(kStatus);
    beats.silence({startdAddress(1), secondAddress(1)});
    ASSERT_TRUE(cluster->waitFor(regmgr(), "HB: Setting machine " + startdAddress(1) + " to HB_DOWN state", 1, 20000));
    EXPECT_TRUE(rm.waitFor(kForward, forwards + 1, 20000));
    ASSERT_TRUE(rm.waitFor(kStatus, rmStatus + 1, 20000));
    ASSERT_TRUE(cm.waitFor(kStatus, cmStatus + 1, 20000));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(countOf(cluster->log(regmgr()), "HB: Setting machine " + startdAddress(1) + " to HB_DOWN state"), 1);
    // Both adapters went down on one tick: one report per destination, naming the machine once.
    for (qvsim::PeerSim* p : {&rm, &cm}) {
        std::vector<qvsim::Received> got = p->received();
        std::vector<std::string> bodies;
        for (const qvsim::Received& r : got) {
            if (r.t.code() != kStatus) continue;
            bodies.push_back(r.t.body);
            EXPECT_EQ(r.t.route, p == &rm ? 0xBC0000CEu : 0xB30000CEu);
        }
        ASSERT_GE(bodies.size(), (size_t)(p == &rm ? rmStatus + 1 : cmStatus + 1));
        const std::string& b = bodies[p == &rm ? rmStatus : cmStatus];
        qvsim::XdrReader r(b);
        int32_t n = 0;
        std::string first;
        ASSERT_TRUE(r.getInt(n) && r.getString(first));
        EXPECT_EQ(n, 1);
        EXPECT_EQ(first, startdAddress(1));
        EXPECT_EQ(bodies.size(), (size_t)(p == &rm ? rmStatus + 1 : cmStatus + 1)) << "one report for the change";
    }

    // A beat brings the adapters back.
    beats.silence({secondAddress(0), startdAddress(1), secondAddress(1)}, false);
    EXPECT_TRUE(waitDump(allUp)) << lastDump(cluster->log(regmgr()));
    // The subnet table counts every adapter once.
    std::string log = cluster->log(regmgr());
    EXPECT_NE(log.find("127.0.0.0         0         6         0         6"), std::string::npos);
}

}  // namespace

namespace {

// The status-path dump shows each adapter's machine and that machine's
// heartbeat status; the pairing names the region manager's own machine.
TEST_F(HeartbeatLoopbackTest, TheDumpShowsTheMachineStatusAndThePairingNamesTheMachine) {
    qvsim::StartdSim sim(rgtest::regmgrAddress(0), regmgr().port);
    registerAdapters(sim);
    std::string log = cluster->log(regmgr());
    EXPECT_NE(log.find(" for recvMachine " + rgtest::regmgrAddress(0) + ". Adapter list size="), std::string::npos)
        << log;
    EXPECT_EQ(log.find(" for recvMachine local."), std::string::npos);
    beats.start();
    auto up = [&](const std::string& d) { return statusIn(d, startdAddress(0)) == "HB_UP"; };
    ASSERT_TRUE(waitDump(up)) << lastDump(cluster->log(regmgr()));
    // Each adapter block: its machine, then the machine's status.
    std::string dump = lastDump(cluster->log(regmgr()));
    size_t p = dump.find("IP Address        : " + startdAddress(0) + "\n");
    ASSERT_NE(p, std::string::npos) << dump;
    size_t m = dump.find("HB:dump: \tMachine           : " + startdAddress(0) + "\n", p);
    ASSERT_NE(m, std::string::npos) << dump;
    size_t end = dump.find("HB:dump: <<<<<<<<<<<<<<<<<<<<<<<<<<\n", m);
    std::string rest = dump.substr(m, end - m);
    EXPECT_NE(rest.find("HB:dump: \tMachine Status    : HB_UP\n"), std::string::npos) << rest;
}

}  // namespace

namespace {

// Whether a UDP socket can be bound to `port` on every address now.
bool udpPortFree(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = fd >= 0 && ::bind(fd, (sockaddr*)&sa, sizeof sa) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// The region stanza's own heartbeat port is the one the region manager
// listens on, sends in its maps and prints; ADAPTER_HEARTBEAT_PORT is only
// the default of a stanza that has none.
class RegionHeartbeatPortTest : public HeartbeatLoopbackTest {
protected:
    void configure(rgtest::RegionCluster& c) override {
        map_port = qvtest::freePort();
        c.region_extra += "        adapter_heartbeat_port = " + std::to_string(map_port) + "\n";
    }
};

TEST_F(RegionHeartbeatPortTest, TheRegionManagerListensSendsAndPrintsItsRegionsPort) {
    ASSERT_NE(map_port, hb_port);
    qvsim::StartdSim sim(rgtest::regmgrAddress(0), regmgr().port);
    registerAdapters(sim);
    EXPECT_FALSE(udpPortFree(map_port)) << "the listener holds the region's port";
    EXPECT_TRUE(udpPortFree(hb_port)) << "and not ADAPTER_HEARTBEAT_PORT";
    std::string log = cluster->log(regmgr());
    EXPECT_NE(log.find("\tadapter_heartbeat_port: " + std::to_string(map_port) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("HB: Heartbeat listen thread is listening on " + std::to_string(map_port) + "\n"),
              std::string::npos);
    // Beats sent to the map's port bring the adapters up.
    beats.start();
    EXPECT_TRUE(waitDump([&](const std::string& d) {
        for (int j = 0; j < kStartds; ++j)
            if (statusIn(d, startdAddress(j)) != "HB_UP") return false;
        return true;
    })) << lastDump(cluster->log(regmgr()));
}

}  // namespace

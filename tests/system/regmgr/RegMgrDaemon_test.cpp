// The region manager daemon against stand-in peers: a stand-in resource
// manager, stand-in masters and stand-in startds, each a host of its own.
// Start-up announcements, the batched relay of startd reports, liveness,
// verification relay, the resource manager change and who may send what.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "PeerSim.h"
#include "RegionClusterSupport.h"
#include "StartdSim.h"

using rgtest::countOf;
using rgtest::startdAddress;

namespace {

const unsigned kRegMgrNotify = 189;
const unsigned kRegMgrInfo = 208;
const unsigned kForward = 228;
const unsigned kVerifyNeeded = 263;
const unsigned kVerifyAck = 264;

class RegMgrDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::isRoot()) GTEST_SKIP() << "needs root for the hosts' namespaces";
        cluster.reset(new rgtest::RegionCluster(1, 3));
    }

    // Stand-in resource manager and masters, then the region manager.
    void startRegion(const std::string& extra = "") {
        cluster->writeConfig(extra);
        rm.replyTo(kRegMgrInfo, 1);
        rm.replyTo(249, 0);  // the energy function is disabled
        ASSERT_TRUE(rm.start(rgtest::kResmgrAddress, cluster->rm_port));
        ASSERT_TRUE(cluster->startMasters());
        cluster->start(regmgr());
        ASSERT_TRUE(rm.waitFor(kRegMgrInfo, 1, 20000)) << cluster->log(regmgr());
        ASSERT_TRUE(rm.waitFor(kRegMgrNotify, 1, 10000));
    }

    rgtest::Daemon& regmgr() { return cluster->regmgrs[0]; }

    std::vector<qvsim::Received> of(unsigned code) {
        std::vector<qvsim::Received> out;
        for (const qvsim::Received& r : rm.received())
            if (r.t.code() == code) out.push_back(r);
        return out;
    }

    std::unique_ptr<rgtest::RegionCluster> cluster;
    qvsim::PeerSim rm;
};

TEST_F(RegMgrDaemonTest, AnnouncesItselfToItsMasterAndTheResourceManager) {
    startRegion();
    qvsim::PeerSim& master = *cluster->masters[1];  // the master of 127.0.0.2
    ASSERT_TRUE(master.waitFor(kRegMgrNotify, 1, 10000));
    std::vector<qvsim::Received> got = master.received();
    EXPECT_EQ(got[0].peer, "127.0.0.2");
    EXPECT_TRUE(got[0].t.body.empty());
    EXPECT_EQ(cluster->masters[0]->count(kRegMgrNotify), 0) << "only its own master";

    // 189 with the region object, then 208; both from the region manager's host.
    std::vector<qvsim::Received> notices = of(kRegMgrNotify), infos = of(kRegMgrInfo);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_LT(notices[0].connection, infos[0].connection) << "189 before 208";
    EXPECT_EQ(notices[0].peer, "127.0.0.2");
    EXPECT_TRUE(qvsim::PeerSim::hasString(notices[0].t.body, "r1"));
    EXPECT_EQ(notices[0].t.route >> 28, 11u);

    std::string log = cluster->log(regmgr());
    EXPECT_NE(log.find("***       QUOV_REGION_MANAGER_DAEMON STARTING UP        ***"), std::string::npos);

    // SIGHUP announces again, in the same order.
    cluster->kill(regmgr(), SIGHUP);
    ASSERT_TRUE(master.waitFor(kRegMgrNotify, 2, 10000));
    ASSERT_TRUE(rm.waitFor(kRegMgrInfo, 2, 10000));
    EXPECT_TRUE(rm.waitFor(kRegMgrNotify, 2, 10000));

    cluster->kill(regmgr(), SIGTERM);
    EXPECT_EQ(cluster->waitExit(regmgr(), 10000), 0);
}

TEST_F(RegMgrDaemonTest, BatchesABurstOfReportsAndRelaysAStartdGoneSilent) {
    cluster->machine_update_interval = 4;
    startRegion();
    qvsim::StartdSim startds("127.0.0.2", regmgr().port);
    startds.setDestination(11);
    startds.add(startdAddress(0), startdAddress(0));
    for (int k = 0; k < 10; ++k) {
        ASSERT_TRUE(startds.sendStartdInfo(0)) << startds.lastError();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(rm.waitFor(kForward, 1, 10000)) << cluster->log(regmgr());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::vector<qvsim::Received> batches = of(kForward);
    ASSERT_EQ(batches.size(), 1u) << "ten updates 0.3 s apart go out in one batch" << cluster->log(regmgr());
    EXPECT_EQ(batches[0].t.route, 0xBC0000E4u);
    EXPECT_TRUE(qvsim::PeerSim::hasString(batches[0].t.body, "mg1"));
    EXPECT_EQ(qvsim::PeerSim::countString(batches[0].t.body, startdAddress(0)), 1);
    EXPECT_FALSE(qvsim::PeerSim::hasString(batches[0].t.body, startdAddress(1)))
        << "a machine that never reported is left out";
    EXPECT_TRUE(qvsim::PeerSim::hasString(batches[0].t.body, "END"));

    // Silent past the interval: marked down once, and the next batch carries it.
    ASSERT_TRUE(cluster->waitRas(regmgr(), "QV001001", 15000)) << cluster->log(regmgr());
    ASSERT_TRUE(rm.waitFor(kForward, 2, 10000));
    std::string ras = cluster->ras(regmgr());
    EXPECT_EQ(countOf(ras, "QV001001"), 1);
    EXPECT_NE(ras.find("Quov_startd on machine " + startdAddress(0) + " is down."), std::string::npos);
    EXPECT_TRUE(qvsim::PeerSim::hasString(of(kForward)[1].t.body, "Down"));
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_EQ(countOf(cluster->ras(regmgr()), "QV001001"), 1) << "marked down once";
}

TEST_F(RegMgrDaemonTest, AReportThatDoesNotDecodeWholeChangesNothing) {
    startRegion();
    qvsim::StartdSim startds("127.0.0.2", regmgr().port);
    startds.setDestination(11);
    startds.add(startdAddress(0), startdAddress(0));
    ASSERT_TRUE(startds.sendStartdInfo(0));
    ASSERT_TRUE(rm.waitFor(kForward, 1, 10000));
    // The same machine reports "Busy", but the record ends before the
    // machine object does.
    qvsim::StartdMachine m = startds.machine(0);
    m.state = "Busy";
    std::string body = qvsim::StartdSim::startdInfoBody(m);
    body.resize(body.size() - 4);
    {
        qvsim::Connection c;
        ASSERT_TRUE(c.connectTcp("127.0.0.2", regmgr().port, startdAddress(0), 5000));
        ASSERT_TRUE(c.sendTransaction(qvsim::routeWord(4, 11, 20), body));
    }
    ASSERT_TRUE(cluster->waitFor(regmgr(), "Cannot receive update info from startd at " + startdAddress(0)));
    // The region still goes out (the update was asked for), without the
    // half-read state.
    ASSERT_TRUE(rm.waitFor(kForward, 2, 10000)) << cluster->log(regmgr());
    EXPECT_FALSE(qvsim::PeerSim::hasString(of(kForward)[1].t.body, "Busy"));
    // A whole report afterwards is taken.
    startds.setState(0, "Busy");
    ASSERT_TRUE(startds.sendStartdInfo(0));
    ASSERT_TRUE(rm.waitFor(kForward, 3, 10000));
    EXPECT_TRUE(qvsim::PeerSim::hasString(of(kForward)[2].t.body, "Busy"));
}

TEST_F(RegMgrDaemonTest, AFailedRelayIsTriedThreeTimesAndTheNextCarriesEveryMachine) {
    startRegion();
    qvsim::StartdSim startds("127.0.0.2", regmgr().port);
    startds.setDestination(11);
    for (int j = 0; j < 3; ++j) startds.add(startdAddress(j), startdAddress(j));
    for (int j = 0; j < 3; ++j) ASSERT_TRUE(startds.sendStartdInfo(j));
    ASSERT_TRUE(rm.waitFor(kForward, 1, 10000));
    // One machine changes while the resource manager refuses connections.
    rm.setRefusing(true);
    startds.setState(1, "Busy");
    ASSERT_TRUE(startds.sendStartdInfo(1));
    ASSERT_TRUE(cluster->waitFor(regmgr(), "Transaction 228 on the resource manager queue of 127.0.0.1 is given up after 3 failed attempts"))
        << cluster->log(regmgr());
    std::string log = cluster->log(regmgr());
    EXPECT_EQ(countOf(log, "Attempt 1 of transaction 228 "), 1);
    EXPECT_EQ(countOf(log, "Attempt 2 of transaction 228 "), 1);
    EXPECT_EQ(countOf(log, "Attempt 3 of transaction 228 "), 0);
    rm.setRefusing(false);
    // The next change goes out with every machine of the region: the failed
    // attempts marked them all changed.
    int before = rm.count(kForward);
    startds.setState(2, "Busy");
    ASSERT_TRUE(startds.sendStartdInfo(2));
    ASSERT_TRUE(rm.waitFor(kForward, before + 1, 10000));
    const std::string body = of(kForward)[before].t.body;
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(qvsim::PeerSim::hasString(body, startdAddress(j))) << j;
}

TEST_F(RegMgrDaemonTest, RelaysVerificationRequestsAndHandsTheAcknowledgementsToTheStartds) {
    startRegion();
    qvsim::PeerSim startd0;
    startd0.replyTo(kVerifyAck, 1);
    ASSERT_TRUE(startd0.start(startdAddress(0), cluster->startd_port));
    qvsim::StartdSim startds("127.0.0.2", regmgr().port);
    startds.setDestination(11);
    for (int j = 0; j < 2; ++j) startds.add(startdAddress(j), startdAddress(j));
    ASSERT_TRUE(startds.sendVerifyNeeded(0));
    ASSERT_TRUE(startds.sendVerifyNeeded(0));
    ASSERT_TRUE(startds.sendVerifyNeeded(1));
    ASSERT_TRUE(rm.waitFor(kVerifyNeeded, 1, 15000)) << cluster->log(regmgr());
    std::vector<qvsim::Received> batch = of(kVerifyNeeded);
    EXPECT_EQ(batch[0].t.route >> 28, 11u);
    std::vector<std::string> hosts = qvsim::PeerSim::hostList(batch[0].t.body);
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ(hosts, (std::vector<std::string>{startdAddress(0), startdAddress(1)}));

    // A 264 from a host that is not the resource manager changes nothing.
    auto ack = [&](const std::string& from, const std::vector<std::string>& names, int32_t& reply) {
        qvsim::XdrWriter w;
        w.putInt((int32_t)names.size());
        for (const std::string& n : names) w.putString(n);
        qvsim::Connection c;
        if (!c.connectTcp("127.0.0.2", regmgr().port, from, 5000)) return false;
        if (!c.sendTransaction(qvsim::routeWord(12, 11, kVerifyAck), w.bytes())) return false;
        std::string rec;
        if (!c.readRecord(rec, 5000)) return false;
        qvsim::XdrReader r(rec);
        return r.getInt(reply);
    };
    int32_t reply = 0;
    EXPECT_FALSE(ack(startdAddress(2), {startdAddress(0)}, reply));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(startd0.count(kVerifyAck), 0);

    // From the resource manager: answered 1; the startd is told once, a name
    // the region manager does not know is skipped.
    ASSERT_TRUE(ack(rgtest::kResmgrAddress, {startdAddress(0), startdAddress(0), "nosuchhost"}, reply));
    EXPECT_EQ(reply, 1);
    ASSERT_TRUE(startd0.waitFor(kVerifyAck, 1, 10000)) << cluster->log(regmgr());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(startd0.count(kVerifyAck), 1);
    EXPECT_EQ(qvsim::PeerSim::hostList(startd0.received()[0].t.body).size(), 0u);
}

TEST_F(RegMgrDaemonTest, FollowsAResourceManagerChangeOnlyFromItsLocalMaster) {
    startRegion();
    int notices = rm.count(kRegMgrNotify);
    // From a reserved port, as a master sends it (or from an ordinary one).
    auto notify = [&](const std::string& from, const std::string& name, bool reserved = true) {
        qvsim::XdrWriter w;
        w.putString(name);
        qvsim::Connection c;
        return c.connectTcp("127.0.0.2", regmgr().port, from, 5000, reserved) &&
               c.sendTransaction(qvsim::routeWord(9, 11, 193), w.bytes());
    };
    // From another host, or naming no resource manager candidate: ignored.
    ASSERT_TRUE(notify(startdAddress(0), rgtest::kResmgrAddress));
    ASSERT_TRUE(notify("127.0.0.2", "127.0.0.77"));
    ASSERT_TRUE(cluster->waitFor(regmgr(), "is not a configured resource manager"));
    ASSERT_TRUE(cluster->waitFor(regmgr(), "only the local master sends it"));
    // From this machine but an ordinary port: refused before it is read.
    ASSERT_TRUE(notify("127.0.0.2", rgtest::kResmgrAddress, false));
    ASSERT_TRUE(cluster->waitFor(regmgr(), "RESDnotify (command 193) from 127.0.0.2 port "));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(rm.count(kRegMgrNotify), notices);
    // From the local master, naming the candidate: announced again.
    ASSERT_TRUE(notify("127.0.0.2", rgtest::kResmgrAddress));
    ASSERT_TRUE(rm.waitFor(kRegMgrNotify, notices + 1, 10000)) << cluster->log(regmgr());
}

TEST_F(RegMgrDaemonTest, RelaysEnergyAnswersAndPowerModeReportsOfItsOwnStartds) {
    startRegion();
    ASSERT_TRUE(cluster->waitFor(regmgr(), "The energy function is disabled!")) << cluster->log(regmgr());
    auto ask = [&](const std::string& from, int32_t& answer) {
        qvsim::Connection c;
        if (!c.connectTcp("127.0.0.2", regmgr().port, from, 5000)) return false;
        if (!c.sendTransaction(qvsim::routeWord(4, 11, 249), std::string())) return false;
        std::string rec;
        if (!c.readRecord(rec, 5000)) return false;
        qvsim::XdrReader r(rec);
        return r.getInt(answer);
    };
    int32_t answer = -5;
    ASSERT_TRUE(ask(startdAddress(0), answer));
    EXPECT_EQ(answer, 0) << "the resource manager said the energy function is disabled";

    auto power = [&](const std::string& from, const std::string& text) {
        qvsim::XdrWriter w;
        w.putString(text);
        qvsim::Connection c;
        return c.connectTcp("127.0.0.2", regmgr().port, from, 5000) &&
               c.sendTransaction(qvsim::routeWord(4, 11, 257), w.bytes());
    };
    // A startd reports for its own node only.
    ASSERT_TRUE(power(startdAddress(1), startdAddress(2)));
    ASSERT_TRUE(cluster->waitFor(regmgr(), "it is not relayed."));
    ASSERT_TRUE(power(startdAddress(1), startdAddress(1)));
    ASSERT_TRUE(rm.waitFor(257, 1, 10000)) << cluster->log(regmgr());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(rm.count(257), 1);
    std::vector<qvsim::Received> got = of(257);
    EXPECT_EQ(got[0].t.route, 0xBC000101u);
    qvsim::XdrReader r(got[0].t.body);
    std::string relayed;
    ASSERT_TRUE(r.getString(relayed));
    EXPECT_EQ(relayed, startdAddress(1));
}

TEST_F(RegMgrDaemonTest, AFailedStartEndsWithANonZeroStatus) {
    cluster->writeConfig();
    // Its stream port is taken on its own address.
    qvsim::Listener taken;
    ASSERT_TRUE(taken.listenTcp("0.0.0.0", regmgr().port));
    cluster->start(regmgr());
    EXPECT_EQ(cluster->waitExit(regmgr(), 20000), 1) << cluster->log(regmgr());
}

// A heartbeat port taken by another program ends the start with 1, as a
// taken stream port does: nothing is announced. A daemon that started stops
// its heartbeat listener before it ends.
TEST_F(RegMgrDaemonTest, ATakenHeartbeatPortEndsTheStartAndShutDownStopsTheListener) {
    cluster->writeConfig();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)cluster->hb_port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a)) << std::strerror(errno);
    rm.replyTo(kRegMgrInfo, 1);
    ASSERT_TRUE(rm.start(rgtest::kResmgrAddress, cluster->rm_port));
    ASSERT_TRUE(cluster->startMasters());
    cluster->start(regmgr());
    EXPECT_EQ(cluster->waitExit(regmgr(), 60000), 1) << cluster->log(regmgr());
    std::string log = cluster->log(regmgr());
    EXPECT_EQ(1, rgtest::countOf(log, "cannot open the heartbeat socket on port " + std::to_string(cluster->hb_port)))
        << log;
    EXPECT_TRUE(of(kRegMgrNotify).empty());
    EXPECT_TRUE(of(kRegMgrInfo).empty());
    ::close(fd);

    // With the port free the start goes on; SIGTERM stops the listener.
    cluster->start(regmgr());
    ASSERT_TRUE(rm.waitFor(kRegMgrInfo, 1, 20000)) << cluster->log(regmgr());
    cluster->kill(regmgr(), SIGTERM);
    EXPECT_EQ(cluster->waitExit(regmgr(), 60000), 0) << cluster->log(regmgr());
    EXPECT_NE(std::string::npos, cluster->log(regmgr()).find("Returning because Regional manager is shutting down"));
}

}  // namespace

namespace {

// The energy coefficients object as the resource manager sends it: type
// 207, one frequency and its six factors (floats, type 7), the end id.
std::string coefficients(double frequency) {
    qvsim::XdrWriter w;
    w.putInt(207).putInt(152001).putInt(7).putDouble(frequency);
    for (int k = 0; k < 6; ++k) w.putInt(152002 + k).putInt(7).putDouble(0.5 + k);
    w.putInt(0);
    return w.bytes();
}

std::string flagged(const std::string& object) {
    qvsim::XdrWriter w;
    w.putInt(1);
    return w.bytes() + object;
}

// Coefficients that do not decode into a coefficients object keep the ones
// held: the startds go on getting those.
TEST_F(RegMgrDaemonTest, UndecodableCoefficientsKeepTheOldOnes) {
    const std::string good = coefficients(2400000.0);
    rm.replyRecord(249, flagged(good));
    startRegion();
    ASSERT_TRUE(cluster->waitFor(regmgr(), "The energy function is enabled!")) << cluster->log(regmgr());
    auto ask = [&](std::string& rec) {
        qvsim::Connection c;
        return c.connectTcp("127.0.0.2", regmgr().port, startdAddress(0), 5000) &&
               c.sendTransaction(qvsim::routeWord(4, 11, 249), std::string()) && c.readRecord(rec, 10000);
    };
    std::string first;
    ASSERT_TRUE(ask(first));
    EXPECT_EQ(flagged(good), first) << "the startd gets the coefficients as they came";

    qvsim::XdrWriter string_object;
    string_object.putInt(55).putString("junk");
    const std::string cut = good.substr(0, 24);  // ends inside the first factor's value
    const struct {
        const char* what;
        std::string object;
    } bad[] = {{"an object of another type", string_object.bytes()}, {"a cut-short object", cut}};
    int errors = 0;
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        rm.replyRecord(249, flagged(b.object));
        const int asked = rm.count(249);
        // A reconfiguration announces again and asks for the coefficients.
        cluster->kill(regmgr(), SIGHUP);
        ASSERT_TRUE(rm.waitFor(249, asked + 1, 20000)) << cluster->log(regmgr());
        ASSERT_TRUE(cluster->waitFor(regmgr(), "ENERGY: Error while receiving node coefficients from", ++errors))
            << cluster->log(regmgr());
        std::string again;
        ASSERT_TRUE(ask(again));
        EXPECT_EQ(first, again);
    }
}

// A reconfiguration writes the three heartbeat dumps; SIGUSR2 writes the
// configuration and the same three dumps between its two marker lines.
TEST_F(RegMgrDaemonTest, SighupAndSigusr2WriteTheHeartbeatDumps) {
    startRegion("REGION_MGR_DEBUG = D_FULLDEBUG D_HEARTBEAT\n");
    const char* const dumps[] = {"HB:dump: ADAPTER STATUS TREE DUMP\n", "HB:dump:     SUBNET       |",
                                 "HB:dump: <<<<< Region Machines <<<<<\n"};
    std::string log = cluster->log(regmgr());
    int before[3];
    for (int i = 0; i < 3; ++i) before[i] = countOf(log, dumps[i]);
    cluster->kill(regmgr(), SIGHUP);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(cluster->waitFor(regmgr(), dumps[i], before[i] + 1, 20000)) << dumps[i] << cluster->log(regmgr());

    const std::string mark = "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n";
    cluster->kill(regmgr(), SIGUSR2);
    ASSERT_TRUE(cluster->waitFor(regmgr(), mark, 2, 20000)) << cluster->log(regmgr());
    log = cluster->log(regmgr());
    size_t a = log.find(mark);
    size_t b = log.find(mark, a + mark.size());
    std::string block = log.substr(a, b - a);
    EXPECT_NE(block.find("Dump the regional manager configuration:\n"), std::string::npos) << block;
    for (const char* d : dumps) EXPECT_NE(block.find(d), std::string::npos) << d << block;
    EXPECT_EQ(block.find("Region machine names"), std::string::npos) << "no block of its own beside the dumps";
}

}  // namespace

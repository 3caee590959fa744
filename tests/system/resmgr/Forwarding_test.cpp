// The resource manager forwards machine updates to a stand-in central
// manager: at most three attempts toward a central manager that refuses
// connections (the next update then carries every machine), and the central
// manager change (67) accepted only from the master of the resource
// manager's machine, naming a central manager candidate.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PeerSim.h"
#include "ResMgrTestSupport.h"
#include "StartdSim.h"

using rmtest::countOf;
using rmtest::startdAddress;

namespace {

const char* const kCm1 = "127.0.0.5";
const char* const kCm2 = "127.0.0.7";

class ForwardingTest : public ::testing::Test {
protected:
    void SetUp() override {
        address = rmtest::hostAddress();
        if (address.compare(0, 4, "127.") != 0)
            GTEST_SKIP() << "this host's name resolves to " << address << ", not to a loopback address";
        cm_port = qvtest::freePort();
        ASSERT_TRUE(master.start(address, rm.master_port));
        ASSERT_TRUE(cm1.start(kCm1, cm_port));
        ASSERT_TRUE(cm2.start(kCm2, cm_port));
        rm.writeConfig({startdAddress(0), startdAddress(1), kCm1, kCm2},
                       std::string("CENTRAL_MANAGER_LIST = ") + kCm1 + " " + kCm2 + "\n" +
                           "COLLECTOR_STREAM_PORT = " + std::to_string(cm_port) + "\n");
        rm.start();
        ASSERT_TRUE(rm.waitFor("Send QVR_RESOURCE_MGR_UP_EVENT to all registered processes.")) << rm.log();
        startds.reset(new qvsim::StartdSim(address, rm.rm_port));
        startds->add(startdAddress(0), startdAddress(0));
        startds->add(startdAddress(1), startdAddress(1));
    }

    // A master's notice, from a reserved port as a master sends it (or from
    // an ordinary one).
    bool notify(const std::string& from, const std::string& cm, bool reserved = true) {
        qvsim::XdrWriter w;
        w.putString(cm);
        qvsim::Connection c;
        return c.connectTcp(address, rm.rm_port, from, 5000, reserved) &&
               c.sendTransaction(qvsim::routeWord(9, 12, 67), w.bytes());
    }

    static std::string lastBody(qvsim::PeerSim& cm) {
        std::vector<qvsim::Received> r = cm.received();
        for (size_t i = r.size(); i-- > 0;)
            if (r[i].t.code() == 228) return r[i].t.body;
        return "";
    }

    rmtest::ResMgrDaemon rm;
    qvsim::PeerSim master, cm1, cm2;
    std::unique_ptr<qvsim::StartdSim> startds;
    std::string address;
    int cm_port = 0;
};

TEST_F(ForwardingTest, ARefusingCentralManagerGetsThreeAttemptsAndThenEveryMachine) {
    ASSERT_TRUE(startds->sendStartdInfo(0));
    ASSERT_TRUE(startds->sendStartdInfo(1));
    ASSERT_TRUE(cm1.waitFor(228, 1, 15000)) << rm.log();
    EXPECT_EQ(cm1.received()[0].t.route, 0xC30000E4u);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const int sent = cm1.count(228);

    cm1.setRefusing(true);
    startds->setState(1, "Busy");
    ASSERT_TRUE(startds->sendStartdInfo(1));
    ASSERT_TRUE(rm.waitFor("Transaction 228 on the collector queue of " + std::string(kCm1) +
                               " is given up after 3 failed attempts",
                           1, 20000))
        << rm.log();
    std::string log = rm.log();
    EXPECT_EQ(countOf(log, "Attempt 1 of transaction 228 "), 1);
    EXPECT_EQ(countOf(log, "Attempt 2 of transaction 228 "), 1);
    EXPECT_EQ(countOf(log, "Attempt 3 of transaction 228 "), 0);

    // Back: the next update carries every machine, the failed attempts
    // having marked them all changed.
    cm1.setRefusing(false);
    startds->setState(0, "Busy");
    ASSERT_TRUE(startds->sendStartdInfo(0));
    ASSERT_TRUE(cm1.waitFor(228, sent + 1, 15000)) << rm.log();
    std::string body = lastBody(cm1);
    EXPECT_TRUE(qvsim::PeerSim::hasString(body, startdAddress(0)));
    EXPECT_TRUE(qvsim::PeerSim::hasString(body, startdAddress(1)));
    EXPECT_EQ(cm2.count(228), 0);
}

TEST_F(ForwardingTest, TheCentralManagerChangesOnlyOnTheNoticeOfTheMasterOfThisMachine) {
    ASSERT_TRUE(startds->sendStartdInfo(0));
    ASSERT_TRUE(cm1.waitFor(228, 1, 15000)) << rm.log();
    // From a startd's machine: refused before it is read. From a central
    // manager candidate's machine, or naming no candidate: nothing changes.
    ASSERT_TRUE(notify(startdAddress(1), kCm2));
    ASSERT_TRUE(notify(kCm1, kCm2));
    ASSERT_TRUE(notify(address, startdAddress(1)));
    ASSERT_TRUE(rm.waitFor("is not a configured central manager; the notice is ignored.")) << rm.log();
    ASSERT_TRUE(rm.waitFor("it is not the master of a resource manager.")) << rm.log();
    // From this machine, but not from a privileged process: refused before
    // it is read.
    ASSERT_TRUE(notify(address, kCm2, false));
    ASSERT_TRUE(rm.waitFor("CMnotifyResd (command 67) from " + address)) << rm.log();
    ASSERT_TRUE(rm.waitFor("is refused: only a privileged process of a master on a manager candidate or a daemon of "
                           "this machine may send it."))
        << rm.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    int before = cm1.count(228);
    startds->setState(0, "Busy");
    ASSERT_TRUE(startds->sendStartdInfo(0));
    ASSERT_TRUE(cm1.waitFor(228, before + 1, 15000)) << rm.log();
    EXPECT_EQ(cm2.count(228), 0);

    // From the master of the resource manager's own machine: the next
    // update goes to the new central manager, after the energy data.
    ASSERT_TRUE(notify(address, kCm2));
    ASSERT_TRUE(rm.waitFor("CM_NOTIFY: Received new central manager 127.0.0.7.")) << rm.log();
    ASSERT_TRUE(cm2.waitFor(246, 1, 15000)) << rm.log();
    startds->setState(0, "Idle");
    ASSERT_TRUE(startds->sendStartdInfo(0));
    ASSERT_TRUE(cm2.waitFor(228, 1, 15000)) << rm.log();
    EXPECT_TRUE(qvsim::PeerSim::hasString(lastBody(cm2), startdAddress(0)));
}

}  // namespace

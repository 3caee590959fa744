// Configured machines that belong to no machine group: their reports are
// taken, and the status command shows them in the "OTHERS" row and lists
// them for the host name "others".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ResMgrTestSupport.h"
#include "StartdSim.h"


using rmtest::countOf;
using rmtest::runStatus;
using rmtest::startdAddress;

namespace {

// Starts a resource manager whose administration file leaves four machines outside any group,
// sends it one startd report for each, then runs the status command three times and searches what
// it prints. The master's listener opens before the daemon starts, because the daemon connects to
// it, and no report goes out until the log shows the daemon is up.
TEST(OthersGroup, MachinesWithoutAGroupReportAndAreListedAsOthers) {
    std::string address = rmtest::hostAddress();
    if (address.compare(0, 4, "127.") != 0)
        GTEST_SKIP() << "this host's name resolves to " << address << ", not to a loopback address";
    rmtest::ResMgrDaemon rm;
    qvsim::Listener master;
    ASSERT_TRUE(master.listenTcp(address, rm.master_port));
    rm.writeConfig({});
    std::vector<std::string> loose;
    std::string admin = "testcluster: type = cluster\n"
                        "mg1: type = machine_group\n" +
                        rmtest::hostName() + ": type = machine\n        machine_group = mg1\n";
    for (int i = 0; i < 4; ++i) {
        loose.push_back(startdAddress(i));
        admin += loose.back() + ": type = machine\n";
    }
    qvtest::writeFile(rm.dir.file("Quov_admin"), admin);
    rm.start();
    qvsim::Connection c;
    ASSERT_TRUE(master.accept(c, nullptr, 20000)) << rm.log();
    ASSERT_TRUE(rm.waitFor("Send QVR_RESOURCE_MGR_UP_EVENT to all registered processes."));

    qvsim::StartdSim sim("127.0.0.1", rm.rm_port);
    for (const std::string& m : loose) sim.add(m, m);
    // Waiting for each machine's own event means all four reports have been taken in before the
    // status commands run.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(sim.sendStartdInfo(i)) << sim.lastError();
        ASSERT_TRUE(rm.waitFor("Send QVR_MACHINE_CONFIG_EVENT for machine " + loose[i])) << rm.log();
    }
    EXPECT_EQ(0, countOf(rm.log(), "belongs to no machine group"));

    std::string out;
    ASSERT_EQ(0, runStatus(rm, {"-L", "machine_group"}, out)) << out;
    EXPECT_NE(std::string::npos, out.find("OTHERS")) << out;
    EXPECT_NE(std::string::npos, out.find("mg1")) << out;
    // A group generated for a loose machine would be called by a plus sign and the machine's name,
    // as in the last query below.
    EXPECT_EQ(std::string::npos, out.find("+127.0.0.")) << "a generated group is shown by name\n" << out;

    ASSERT_EQ(0, runStatus(rm, {"-h", "others", "-L", "machine"}, out)) << out;
    for (const std::string& m : loose) EXPECT_NE(std::string::npos, out.find(m)) << m << "\n" << out;
    // The host itself is in mg1, so it must not be listed; the trailing blank keeps a longer name
    // that begins the same way from matching.
    EXPECT_EQ(std::string::npos, out.find(rmtest::hostName() + " ")) << out;
    // A generated group is never answered by its own name.
    runStatus(rm, {"-h", "+" + loose[0], "-L", "machine_group"}, out);
    EXPECT_EQ(std::string::npos, out.find("+" + loose[0])) << out;
}

}  // namespace

// A schedd's queue figures and a machine group's stanza, end to end: what a
// stand-in schedd reports (19) and what the administration file says of a
// group is what qvrstatus lists against the resource manager daemon, and a
// later report replaces the figures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ResMgrTestSupport.h"
#include "ScheddSim.h"

namespace {

const char* const kSchedd = "127.0.0.60";  // runs the schedd; listed by the group's stanza
const char* const kOther = "127.0.0.61";   // names the group itself

std::string status(rmtest::ResMgrDaemon& rm, const std::vector<std::string>& args) {
    std::string out;
    rmtest::runStatus(rm, args, out);
    return out;
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

class ScheddFiguresTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string address = rmtest::hostAddress();
        if (address.compare(0, 4, "127.") != 0)
            GTEST_SKIP() << "this host's name resolves to " << address << ", not to a loopback address";
        ASSERT_TRUE(master.listenTcp(address, rm.master_port));
        rm.writeConfig({});
        // This host is in no group: the listing shows mg1 alone.
        qvtest::writeFile(rm.dir.file("Quov_admin"),
                          "testcluster: type = cluster\n"
                          "mg1: type = machine_group\n"
                          "        class = batch large\n"
                          "        max_starters = 5\n"
                          "        max_dstg_starters = 2\n"
                          "        prestarted_starters = 3\n"
                          "        machine_mode = interactive\n"
                          "        reservation_permitted = true\n"
                          "        island = island7\n"
                          "        machine_list = " + std::string(kSchedd) + "\n"
                          "        machine_speed = 2.5\n" +
                              rmtest::hostName() + ": type = machine\n" + kSchedd +
                              ": type = machine\n"
                              "        schedd_runs_here = true\n"
                              "        feature = gpu\n"
                              "        pool_list = 3 1\n" +
                              kOther +
                              ": type = machine\n"
                              "        machine_group = mg1\n"
                              "        pool_list = 1 2\n");
        rm.start();
        qvsim::Connection c;
        ASSERT_TRUE(master.accept(c, nullptr, 20000)) << rm.log();
        ASSERT_TRUE(rm.waitFor("Send QVR_RESOURCE_MGR_UP_EVENT to all registered processes."));
    }

    // Sends a report and waits until the daemon has applied it.
    void report(const qvsim::SimScheddFigures& f) {
        qvsim::ScheddSim s("127.0.0.1", rm.rm_port, kSchedd);
        ASSERT_TRUE(s.report(0, kSchedd, f)) << s.lastError();
        ASSERT_TRUE(rm.waitFor(std::string("SCHEDD update for \"") + kSchedd + "\"", ++reports)) << rm.log();
        // The update line comes before the figures are taken: wait for them.
        const std::string want = std::string(kSchedd) + "!" + std::to_string(f.total) + "\n";
        for (int i = 0; i < 300 && !has(status(rm, {"-r", "%n", "%inq", "-h", kSchedd}), want); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    rmtest::ResMgrDaemon rm;
    qvsim::Listener master;
    int reports = 0;
};

TEST_F(ScheddFiguresTest, TheReportedFiguresAndTheGroupStanzaAreListedAndALaterReportReplacesThem) {
    qvsim::SimScheddFigures f;
    f.total = 15;
    f.running = 3;
    f.pending = 4;
    f.held = 2;
    f.idle = 1;
    f.starting = 5;
    f.unexpanded = 6;
    f.removed = 7;
    f.remove_pending = 8;
    f.completed = 9;
    report(f);
    ASSERT_TRUE(rm.waitFor(std::string("Schedd on machine ") + kSchedd + " is up")) << rm.log();
    const std::string s = kSchedd;

    // InQ is the total, Act pending + remove pending + starting + running.
    EXPECT_EQ(s + "!15!20\n", status(rm, {"-r", "%n", "%inq", "%act", "-h", kSchedd}));
    std::string fo = status(rm, {"-f", "%n", "%inq", "%act", "-h", kSchedd});
    EXPECT_TRUE(has(fo, "Name                      InQ     Act    \n" + s + "                15      20     \n"))
        << fo;

    std::string l = status(rm, {"-l", "-L", "machine", "-h", kSchedd});
    for (const char* line :
         {"Machine Group       = mg1\n", "Island              = island7\n", "ScheddRunning       = 3\n",
          "Pending             = 4\n", "Starting            = 5\n", "Idle                = 1\n",
          "Unexpanded          = 6\n", "Held                = 2\n", "Removed             = 7\n",
          "RemovedPending      = 8\n", "Completed           = 9\n", "TotalJobs           = 15\n"})
        EXPECT_TRUE(has(l, line)) << line << l;

    // The group block: the stanza's values and the members' figures.
    std::string golden = qvtest::readFile(QV_SOURCE_DIR "/tests/system/resmgr/golden/qvrstatus_group_stanza.txt");
    EXPECT_EQ(golden, status(rm, {"-l", "-L", "machine_group"}));
    std::string g = status(rm, {"-L", "machine_group"});
    EXPECT_TRUE(has(g, "mg1                            1/1      15     20          0/2      0      2     \n")) << g;

    // The summaries' job-step counts.
    std::string m = status(rm, {"-L", "machine"});
    EXPECT_TRUE(has(m, "Total Machines              2 machines     15  jobs      0  running tasks\n")) << m;
    std::string c = status(rm, {});
    EXPECT_TRUE(has(c, "Schedd            1/1                 15 job steps\n")) << c;

    // A second report replaces every figure, down to 0.
    qvsim::SimScheddFigures next;
    next.total = 4;
    next.running = 1;
    next.held = 3;
    report(next);
    EXPECT_EQ(s + "!4!1\n", status(rm, {"-r", "%n", "%inq", "%act", "-h", kSchedd}));
    l = status(rm, {"-l", "-L", "machine", "-h", kSchedd});
    for (const char* line :
         {"ScheddRunning       = 1\n", "Pending             = 0\n", "Starting            = 0\n",
          "Idle                = 0\n", "Held                = 3\n", "RemovedPending      = 0\n",
          "Completed           = 0\n", "TotalJobs           = 4\n"})
        EXPECT_TRUE(has(l, line)) << line << l;
    std::string block = status(rm, {"-l", "-L", "machine_group"});
    EXPECT_TRUE(has(block, "Held                = 3\nRemoved             = 0\n")) << block;
    EXPECT_TRUE(has(block, "TotalJobs           = 4\n")) << block;
    c = status(rm, {});
    EXPECT_TRUE(has(c, "Schedd            1/1                  4 job steps\n")) << c;
}

}  // namespace

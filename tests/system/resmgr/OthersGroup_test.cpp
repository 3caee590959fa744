// Configured machines that belong to no machine group: their reports are
// taken, and the status command shows them in the "OTHERS" row and lists
// them for the host name "others".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "ResMgrTestSupport.h"
#include "StartdSim.h"

extern char** environ;

using rmtest::countOf;
using rmtest::startdAddress;

namespace {

// Runs qvrstatus with `args` against the daemon's configuration: its exit
// status and output.
int runStatus(rmtest::ResMgrDaemon& rm, const std::vector<std::string>& args, std::string& out) {
    std::string program = QV_BUILD_DIR "/commands/qvrstatus";
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env = {"QUOV_CONFIG=" + rm.dir.file("Quov.cfg"), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string file = rm.dir.file("status.out");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    out = qvtest::readFile(file);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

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
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(sim.sendStartdInfo(i)) << sim.lastError();
        ASSERT_TRUE(rm.waitFor("Send QVR_MACHINE_CONFIG_EVENT for machine " + loose[i])) << rm.log();
    }
    EXPECT_EQ(0, countOf(rm.log(), "belongs to no machine group"));

    std::string out;
    ASSERT_EQ(0, runStatus(rm, {"-L", "machine_group"}, out)) << out;
    EXPECT_NE(std::string::npos, out.find("OTHERS")) << out;
    EXPECT_NE(std::string::npos, out.find("mg1")) << out;
    EXPECT_EQ(std::string::npos, out.find("+127.0.0.")) << "a generated group is shown by name\n" << out;

    ASSERT_EQ(0, runStatus(rm, {"-h", "others", "-L", "machine"}, out)) << out;
    for (const std::string& m : loose) EXPECT_NE(std::string::npos, out.find(m)) << m << "\n" << out;
    EXPECT_EQ(std::string::npos, out.find(rmtest::hostName() + " ")) << out;
    // A generated group is never answered by its own name.
    runStatus(rm, {"-h", "+" + loose[0], "-L", "machine_group"}, out);
    EXPECT_EQ(std::string::npos, out.find("+" + loose[0])) << out;
}

}  // namespace

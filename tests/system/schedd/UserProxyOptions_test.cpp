// The command line of qvuserproxy: what is refused with the usage lines
// and exit 2, and what goes on to the protocol. Runs the program on pipes
// with the stand-in schedd; needs no root (the rows that run use -f).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ScheddSim.h"
#include "TestSupport.h"

namespace {

const char kUsage[] = "Usage: qvuserproxy [-v] [-i|-f] [-d|-r|-w|-rw] \n"
                      "This binary should only ever be invoked by the Quov_schedd daemon.\n";

struct OptionCase {
    std::vector<std::string> args;
    std::string mode;  // lists the stand-in sends ("" none)
    int status;
    std::vector<std::string> got;  // what the stand-in receives
};

TEST(UserProxyOptions, TableOfCommandLines) {
    qvtest::TempDir dir;
    const std::vector<std::string> usage = {"eof"};
    const OptionCase cases[] = {
        {{"-r", "-w"}, "", 2, usage},
        {{"-i", "-f"}, "", 2, usage},
        {{"-f", "-i"}, "", 2, usage},
        {{"-f", "-rx"}, "", 2, usage},
        {{}, "", 2, usage},
        {{"-r"}, "", 2, usage},  // neither instance
        {{"-f", "-d", "-w"}, "", 2, usage},
        {{"-f", "-w", "-d"}, "", 2, usage},
        {{"-f", "-p /home/t x hostA 2 a.out 5"}, "", 2, usage},
        {{"-f", "-p /home/t 12 hostA 2 a.out"}, "", 2, usage},
        {{"-f", "-p /home/t 12 hostA 2 a.out 5 -w more"}, "", 2, usage},
        {{"-f", "-p /home/t 12 hostA 2 a.out 5 -x"}, "", 2, usage},
        {{"-f", "-p /home/t 12 hostA 2 a.out 5 -rw", "-d"}, "", 2, usage},
        {{"-d", "-p /home/t 12 hostA 2 a.out 5"}, "", 2, usage},
        {{"-f", "-p"}, "", 2, usage},
        // Valid: the instance alone, a word without a dash, -rw as both.
        {{"-f"}, "", 0, {"ready 1"}},
        {{"-f", "word"}, "", 0, {"ready 1"}},
        {{"-f", "-rw"}, "-rw", 0, {"ready 1", "final 1"}},
        {{"-f", "-r"}, "-r", 0, {"ready 1", "final 1"}},
        {{"-f", "-d"}, "-d", 0, {"ready 1", "final 1"}},
        // Mode words the root instance writes into the -p list: accepted (the
        // proxy then asks for the job command file, which never comes: flag 2
        // and exit 254).
        {{"-f", "-p /home/t 12 hostA 2 a.out 5 -d"}, "", 254, {"ready 1", "more 1", "more 2"}},
        {{"-f", "-p /home/t 12 hostA 2 a.out 5 -r"}, "", 254, {"ready 1", "more 1", "more 2"}},
        {{"-f", "-p /home/t 12 hostA 2 a.out 5 -w"}, "", 254, {"ready 1", "more 1", "more 2"}},
    };
    int n = 0;
    for (const OptionCase& c : cases) {
        qvsim::ProxyScript s;
        s.argv = {QV_USERPROXY_BIN};
        s.argv.insert(s.argv.end(), c.args.begin(), c.args.end());
        s.mode = c.mode;
        s.errors_to = dir.file("err" + std::to_string(n++));
        qvsim::ProxyRecord r = qvsim::ProxySchedd::run(s);
        std::string row = ::testing::PrintToString(c.args);
        EXPECT_EQ(c.status, r.status) << row << "\n" << r.text() << qvtest::readFile(s.errors_to);
        EXPECT_EQ(c.got, r.got) << row;
        std::string err = qvtest::readFile(s.errors_to);
        if (c.status == 2)
            EXPECT_EQ(kUsage, err) << row;
        else
            EXPECT_EQ(std::string::npos, err.find("Usage:")) << row;
    }
}

TEST(UserProxyOptions, VersionLineOnStandardOutput) {
    qvtest::TempDir dir;
    std::string out = dir.file("out");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const char* argv[] = {QV_USERPROXY_BIN, "-v", nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    ASSERT_EQ(0, posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), envp));
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string line = qvtest::readFile(out);
    EXPECT_EQ(0u, line.find("qvuserproxy ")) << line;
    ASSERT_GE(line.size(), 5u);
    EXPECT_EQ("  233\n", line.substr(line.size() - 6)) << line;
}

}  // namespace

// The rewrite of the master configuration file: the key line's text rule,
// mode, owner and symbolic link kept, and no change lost between writers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "MasterFileWrite.h"
#include "TestSupport.h"

namespace {

TEST(MasterFileWriteTest, KeyLineText) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "QuovConfigShmKey = 7\n"},
        {"QuovConfig = /c\n", "QuovConfig = /c\nQuovConfigShmKey = 7\n"},
        // A last line without its newline stays whole.
        {"QuovConfig = /c", "QuovConfig = /c\nQuovConfigShmKey = 7\n"},
        // The first key line goes, wherever it is and however indented.
        {"  QuovConfigShmKey = 3\nQuovDB = x\n", "QuovDB = x\nQuovConfigShmKey = 7\n"},
        {"QuovConfigShmKey = 3\nQuovConfigShmKey = 4\n", "QuovConfigShmKey = 4\nQuovConfigShmKey = 7\n"},
        {"# QuovConfigShmKey = 3\nQuovConfigShmKey=5", "# QuovConfigShmKey = 3\nQuovConfigShmKey = 7\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, master_text_set_shmkey(c.in, 7)) << c.in;
    EXPECT_EQ("QuovConfigShmKey = -12\n", master_text_set_shmkey("", -12));
}

TEST(MasterFileWriteTest, EditKeepsModeOwnerAndLink) {
    qvtest::TempDir dir;
    std::string real = dir.file("Quov.cfg.real"), link = dir.file("Quov.cfg");
    qvtest::writeFile(real, "QuovConfig = /c");
    ASSERT_EQ(0, chmod(real.c_str(), 0640));
    ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, chown(real.c_str(), 2345, 2346));
    }
    ASSERT_EQ(0, master_file_edit(link, [](const std::string& t) { return master_text_set_shmkey(t, 99); }));
    EXPECT_EQ("QuovConfig = /c\nQuovConfigShmKey = 99\n", qvtest::readFile(real));
    struct stat lsb, sb;
    ASSERT_EQ(0, lstat(link.c_str(), &lsb));
    EXPECT_TRUE(S_ISLNK(lsb.st_mode));
    ASSERT_EQ(0, stat(real.c_str(), &sb));
    EXPECT_EQ(0640u, sb.st_mode & 07777);
    if (root) {
        EXPECT_EQ(2345u, sb.st_uid);
        EXPECT_EQ(2346u, sb.st_gid);
    }
    // The lock file lies beside the real file; nothing else is left.
    EXPECT_EQ(0, access(dir.file(".Quov.cfg.real-lock").c_str(), F_OK));
    EXPECT_EQ(1, master_file_edit(dir.file("missing"), [](const std::string& t) { return t + "x"; }));
    EXPECT_NE(0, master_file_write(dir.file("no/such/dir"), "x", 0644));
}

// Writers in several processes each add a line: none is lost.
TEST(MasterFileWriteTest, WritersDoNotLoseEachOthersLines) {
    qvtest::TempDir dir;
    std::string file = dir.file("Quov.cfg");
    qvtest::writeFile(file, "QuovConfig = /c\n");
    const int writers = 6, each = 15;
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < each; ++i) {
                std::string line = "# " + std::to_string(w) + "." + std::to_string(i) + "\n";
                if (master_file_edit(file, [&](const std::string& t) { return t + line; }) != 0) _exit(3);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t p : pids) {
        int st = 0;
        ASSERT_EQ(p, waitpid(p, &st, 0));
        EXPECT_EQ(0, WEXITSTATUS(st));
    }
    std::string text = qvtest::readFile(file);
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < each; ++i)
            EXPECT_EQ(1, qvtest::countOf(text, "# " + std::to_string(w) + "." + std::to_string(i) + "\n")) << w << i;
}

}  // namespace

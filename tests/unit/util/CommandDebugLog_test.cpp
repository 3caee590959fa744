// The debug log of the launch helpers: created 0600, appended to, and never
// written when the name is a link, another user's file or open to others.
#include "CommandDebugLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "TestSupport.h"

namespace {

// The first round creates the file and the second reopens it. Had the second open truncated it,
// only "two\n" would be left at the end.
TEST(CommandDebugLog, CreatesAndAppendsToTheCallersOwnFile) {
    qvtest::TempDir dir;
    std::string path = dir.file("qvrunproxy.1");
    for (const char* text : {"one\n", "two\n"}) {
        std::string why;
        int fd = openCommandDebugLog(path, why);
        ASSERT_GE(fd, 0) << why;
        ASSERT_EQ((ssize_t)strlen(text), ::write(fd, text, strlen(text)));
        ::close(fd);
    }
    struct stat st;
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    // The mask removes the file type but keeps the set-id and sticky bits, so those must be clear
    // too.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ("one\ntwo\n", qvtest::readFile(path));
}

// Each path breaks one condition: a symbolic link, a file readable by others, a file with a second
// name, a directory and, for root, a file of another owner.
TEST(CommandDebugLog, RefusesWhatIsNotTheCallersPrivateFile) {
    qvtest::TempDir dir;
    std::string target = dir.file("target");
    std::ofstream(target) << "kept\n";
    ::chmod(target.c_str(), 0600);
    std::string open = dir.file("open"), linked = dir.file("linked"), foreign = dir.file("foreign");
    std::ofstream(open) << "kept\n";
    ::chmod(open.c_str(), 0644);
    // Owner and mode are right here; the link count of 2 is what makes the file unacceptable.
    ASSERT_EQ(0, ::link(target.c_str(), linked.c_str()));
    ASSERT_EQ(0, ::symlink(target.c_str(), dir.file("symlink").c_str()));
    ASSERT_EQ(0, ::mkdir(dir.file("dir").c_str(), 0700));
    std::vector<std::string> refused{dir.file("symlink"), open, linked, dir.file("dir")};
    // Giving a file to another owner takes root, so this case is added only then.
    if (::geteuid() == 0) {
        std::ofstream(foreign) << "kept\n";
        ASSERT_EQ(0, ::chmod(foreign.c_str(), 0600));
        ASSERT_EQ(0, ::chown(foreign.c_str(), 2351, 2351));
        refused.push_back(foreign);
    }
    for (const std::string& p : refused) {
        std::string why;
        EXPECT_EQ(-1, openCommandDebugLog(p, why)) << p;
        EXPECT_FALSE(why.empty()) << p;
    }
    // A refusal must also leave the contents alone, so opening with truncation and checking
    // afterwards would fail here.
    EXPECT_EQ("kept\n", qvtest::readFile(target));
    EXPECT_EQ("kept\n", qvtest::readFile(open));
    if (::geteuid() == 0) {
        EXPECT_EQ("kept\n", qvtest::readFile(foreign));
    }
}

}  // namespace

// qvsetpenv: the program runs with exactly the environment of its list,
// "USRENVIRON:" adding the user's login basics and the block sizes.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "PasswdLookup.h"
#include "SetPenv.h"
#include "TestSupport.h"

namespace {

// Runs `program` through qvsetpenv (flags 9: the ids are the caller's own)
// in a child whose environment also holds FOO and a block size; the
// sorted lines the program printed, and qvsetpenv's errno when it returned.
std::vector<std::string> runWith(const std::vector<const char*>& list, const char* program, int& failed_errno) {
    qvtest::TempDir dir;
    std::string out = dir.file("out");
    struct passwd pw;
    std::vector<char> buf;
    EXPECT_EQ(0, getpwuid_qv(getuid(), &pw, buf));
    pid_t pid = fork();
    if (pid == 0) {
        // The child's stdout becomes the file before the exec, and the descriptor stays open
        // across it, so whatever the program prints can be read back by the parent.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        setenv("FOO", "bar", 1);
        setenv("QV_XDR_SEND_BLOCKSIZE", "8192", 1);
        // With the receive size unset and the send size set, the expected lists show that just the
        // block size present in the caller's environment is carried over.
        unsetenv("QV_XDR_RECV_BLOCKSIZE");
        std::vector<const char*> l = list;
        l.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program), nullptr};
        qvsetpenv(pw.pw_name, &pw, QV_SETPENV_IDS | QV_SETPENV_EXEC, l.data(), argv);
        // Reached when qvsetpenv returned instead of becoming the program. Its errno travels in
        // the exit status, so ENOENT (2) leaves as 102 and the parent takes 100 off again.
        _exit(100 + errno);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program's own exit status below 100 counts as success here, and so does a child ended by a
    // signal: both give 0.
    failed_errno = WIFEXITED(status) && WEXITSTATUS(status) >= 100 ? WEXITSTATUS(status) - 100 : 0;
    std::vector<std::string> lines;
    std::istringstream is(qvtest::readFile(out));
    std::string l;
    while (std::getline(is, l)) lines.push_back(l);
    // The order in which env prints its lines is not part of the contract, so both sides are
    // compared sorted.
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(SetPenv, TheEnvironmentIsTheList) {
    struct passwd pw;
    std::vector<char> buf;
    ASSERT_EQ(0, getpwuid_qv(getuid(), &pw, buf));
    std::string user = pw.pw_name, home = pw.pw_dir;
    // An account without a shell in its passwd entry is expected to get /bin/sh.
    std::string shell = pw.pw_shell && pw.pw_shell[0] ? pw.pw_shell : "/bin/sh";
    int err = 0;
    // "junk" has no "=", so it must not reach the program, and neither may FOO from the caller.
    EXPECT_EQ((std::vector<std::string>{"A=1", "B=two words"}),
              runWith({"A=1", "B=two words", "junk"}, "/usr/bin/env", err));
    EXPECT_EQ(0, err);
    std::vector<std::string> want = {"HOME=" + home,
                                     "LOGNAME=" + user,
                                     "PATH=/usr/bin:/bin",
                                     "QV_COMMAND_DEBUG=D_ALWAYS",
                                     "QV_XDR_SEND_BLOCKSIZE=8192",
                                     "SHELL=" + shell,
                                     "USER=" + user};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, runWith({"USRENVIRON:", "QV_COMMAND_DEBUG=D_ALWAYS"}, "/usr/bin/env", err));
    EXPECT_EQ((std::vector<std::string>{}), runWith({}, "/usr/bin/env", err));
}

TEST(SetPenv, AMissingProgramReturnsItsErrno) {
    int err = 0;
    EXPECT_TRUE(runWith({"USRENVIRON:"}, "/nonexistent/program", err).empty());
    EXPECT_EQ(ENOENT, err);
    struct passwd pw;
    std::vector<char> buf;
    ASSERT_EQ(0, getpwuid_qv(getuid(), &pw, buf));
    // No program to run: the call must come back with EINVAL, which is why it can be made in the
    // test process without a fork.
    char* argv[] = {nullptr};
    errno = 0;
    EXPECT_EQ(-1, qvsetpenv(pw.pw_name, &pw, QV_SETPENV_EXEC, nullptr, argv));
    EXPECT_EQ(EINVAL, errno);
}

}  // namespace

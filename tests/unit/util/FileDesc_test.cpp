// FileDesc: file calls, record locks between processes, sockets without SIGPIPE.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "FileDesc.h"
#include "TestSupport.h"

namespace {

TEST(FileDesc, OpenFailureGivesNullAndErrno) {
    qvtest::TempDir dir;
    // Cleared so that the ENOENT below can only come from this open.
    errno = 0;
    EXPECT_EQ(FileDesc::open(dir.file("missing").c_str(), O_RDWR), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(FileDesc::open(nullptr, O_RDONLY), nullptr);
}

TEST(FileDesc, ReadWriteSeekSync) {
    qvtest::TempDir dir;
    FileDesc* fd = FileDesc::open(dir.file("f").c_str(), O_RDWR | O_CREAT, 0660);
    ASSERT_NE(fd, nullptr);
    EXPECT_TRUE(fd->isRegularFile());
    EXPECT_FALSE(fd->isSocket());
    EXPECT_EQ(fd->write("hello world", 11), 11);
    EXPECT_EQ(fd->sync(), 0);
    // Offset 6 of the 11 bytes leaves 5 to read, "world". The zeroed buffer keeps that text
    // terminated, as read adds no terminator.
    EXPECT_EQ(fd->lseek(6, SEEK_SET), 6);
    char buf[16] = {};
    EXPECT_EQ(fd->read(buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf), "world");
    EXPECT_EQ(fd->read(buf, sizeof buf), 0);  // end of file
    EXPECT_EQ(fd->close(), 0);
    // After close the object still exists and its calls fail with -1; delete is still needed to
    // free it.
    EXPECT_EQ(fd->read(buf, 1), -1);
    EXPECT_EQ(fd->lseek(0, SEEK_SET), (off_t)-1);
    delete fd;
    EXPECT_EQ(qvtest::readFile(dir.file("f")), "hello world");
}

// Whether another process gets the whole-file write lock right now.
bool otherProcessCanLock(const std::string& path) {
    // Record locks belong to a process, so a second open in this process would not conflict. A
    // forked child does not inherit them and is a real competitor.
    pid_t pid = ::fork();
    if (pid == 0) {
        FileDesc* fd = FileDesc::open(path.c_str(), O_RDWR);
        // lock has to fail at once when the file is taken: the parent holds the lock while it
        // waits for this child, so a waiting lock would hang both.
        int rc = fd && fd->lock(F_WRLCK) == 0 ? 0 : 1;
        ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(FileDesc, RecordLockKeepsOtherProcessesOut) {
    qvtest::TempDir dir;
    std::string path = dir.file("keys");
    FileDesc* fd = FileDesc::open(path.c_str(), O_RDWR | O_CREAT, 0660);
    ASSERT_NE(fd, nullptr);
    ASSERT_EQ(fd->lock(F_WRLCK), 0);
    EXPECT_FALSE(otherProcessCanLock(path));
    ASSERT_EQ(fd->unlock(), 0);
    // The child's own lock ends with its exit, so it does not linger after the check.
    EXPECT_TRUE(otherProcessCanLock(path));
    delete fd;
}

TEST(FileDesc, ReleaseKeepsTheDescriptorOpen) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        FileDesc w(fds[1]);
        // release gives up ownership, so the destructor at the end of this block must leave the
        // descriptor open; the write below proves it.
        EXPECT_EQ(w.release(), fds[1]);
        EXPECT_FALSE(w.isOpen());
    }
    EXPECT_EQ(::write(fds[1], "x", 1), 1);
    ::close(fds[1]);
    FileDesc r(fds[0]);
    char c = 0;
    // The byte written above is already in the pipe, so there is something to read at once.
    EXPECT_EQ(r.wait(false, 0), 1);
    EXPECT_EQ(r.read(&c, 1), 1);
    EXPECT_EQ(c, 'x');
}

TEST(FileDesc, WritingToAClosedSocketFailsWithoutASignal) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::close(fds[1]);
    FileDesc s(fds[0]);
    EXPECT_TRUE(s.isSocket());
    // An ordinary write to a socket whose peer is gone raises SIGPIPE, which by default would end
    // the test program. Here the failure must arrive as -1 with EPIPE.
    EXPECT_EQ(s.write("data", 4), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(s.send("data", 4, 0), -1);
}

}  // namespace

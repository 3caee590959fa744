// Pieces of the master that need no daemon: the daemon classes by slot,
// the log tail of an obituary, the busy-port test of the start-up checks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DaemonProcess.h"
#include "Master.h"
#include "TestSupport.h"

TEST(MasterParts, EverySlotHasItsClassAndNoOtherIndexHasOne) {
    for (int i = 0; i < Master::MAX_DAEMON_COUNT; ++i) {
        DaemonProcess* d = DaemonProcess::allocateDaemonProcess(i);
        ASSERT_NE(d, nullptr) << i;
        // The reference taken above holds the object while the test uses it; rel_ref below gives
        // it back.
        d->get_ref("test");
        // Waiting for a daemon that never ran returns at once.
        d->waitForExit();
        EXPECT_EQ(d->pid(), -1);
        d->rel_ref("test");
    }
    // Valid slots run from 0 to MAX_DAEMON_COUNT - 1, so these are the nearest indexes outside on
    // either side.
    EXPECT_EQ(DaemonProcess::allocateDaemonProcess(-1), nullptr);
    EXPECT_EQ(DaemonProcess::allocateDaemonProcess(Master::MAX_DAEMON_COUNT), nullptr);
    DaemonProcess* startd = DaemonProcess::allocateDaemonProcess(Master::STARTD);
    startd->get_ref("test");
    // The factory returns a base pointer, so only the cast shows which class was really made.
    EXPECT_NE(dynamic_cast<StartdProcess*>(startd), nullptr);
    startd->rel_ref("test");
}

TEST(MasterParts, LogTailKeepsTheLastLines) {
    qvtest::TempDir dir;
    std::string log = dir.file("log");
    // The last line has no newline; logTail still ends it with one, hence "four\n" in the expected
    // texts.
    qvtest::writeFile(log, "one\ntwo\nthree\nfour");
    struct {
        int lines;
        // Asking for 10 of 4 lines gives all four; 0 and negative counts give an empty text but
        // still return 1.
        const char* want;
    } cases[] = {{2, "three\nfour\n"}, {10, "one\ntwo\nthree\nfour\n"}, {0, ""}, {-3, ""}};
    for (auto& c : cases) {
        string out;
        EXPECT_EQ(Master::logTail(log.c_str(), c.lines, out), 1);
        EXPECT_STREQ(out.c_str(), c.want) << c.lines;
    }
    string out;
    // A return of 0 tells a missing file from an empty tail.
    EXPECT_EQ(Master::logTail(dir.file("missing").c_str(), 5, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(MasterParts, BusyPortIsFoundAndAFreeOneIsNot) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port is still 0 here, so the kernel picks a free one and getsockname below reads it
    // back.
    ASSERT_EQ(bind(fd, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    int port = ntohs(a.sin_port);
    EXPECT_EQ(Master::daemon_running(port), 1);
    close(fd);
    EXPECT_EQ(Master::daemon_running(port), 0);
    EXPECT_EQ(Master::daemon_running(0), 0);
}

// Reserved source ports: only a privileged process binds one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ReservedPort.h"

namespace {

// Sockets are passed to bindReservedPort and the kernel is then asked which port they hold;
// boundPort gives 0 for a socket not yet bound and -1 on error. Run as root, the test checks the
// binding itself and repeats the refusal in a child that has become an ordinary user.
int boundPort(int fd) {
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) return -1;
    return ntohs(a.sin_port);
}

TEST(ReservedPort, OnlyAPrivilegedProcessBindsOne) {
    if (geteuid() != 0) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(0, bindReservedPort(fd, AF_INET, "127.0.0.1"));
        EXPECT_EQ(0, boundPort(fd));
        close(fd);
        return;
    }
    // Two sockets at once get two different ports below 1024.
    int a = socket(AF_INET, SOCK_STREAM, 0), b = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(1, bindReservedPort(a, AF_INET, "127.0.0.1"));
    ASSERT_EQ(1, bindReservedPort(b, AF_INET, nullptr));
    EXPECT_GE(boundPort(a), 512);
    EXPECT_LT(boundPort(a), 1024);
    EXPECT_LT(boundPort(b), 1024);
    EXPECT_NE(boundPort(a), boundPort(b));
    close(a);
    close(b);

    struct passwd* pw = getpwnam("nobody");
    if (!pw) return;
    pid_t child = fork();
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it. Exit code
        // 2 means the switch failed, 1 a wrong result.
        if (setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0) _exit(2);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        _exit(bindReservedPort(fd, AF_INET, "127.0.0.1") == 0 && boundPort(fd) == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace

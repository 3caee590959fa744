// The acceptor threads of a daemon's stream port: connections
// are taken and served by a fixed set of threads, and peers that hold every
// thread do not keep the others waiting longer than the stall time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "StreamAcceptors.h"

namespace {

using std::chrono::milliseconds;

// Runs StreamAcceptors against a real loopback listener, with clients that the tests open, hold
// and close. A runner thread sits in run() while connections go to one of two handlers, counted in
// served or in fallback. Both read until the peer closes, so a client decides how long its handler
// stays busy. start() needs the listener and wake pipe from SetUp, and TearDown ends run() through
// that pipe.
class StreamAcceptorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::bind(listen_fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a));
        ASSERT_EQ(0, ::listen(listen_fd, 64));
        // The bind left the port at 0, so the system picked a free one; getsockname reads it back
        // for connectOne.
        socklen_t len = sizeof a;
        ::getsockname(listen_fd, reinterpret_cast<struct sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ASSERT_EQ(0, ::pipe(wake));
    }
    void TearDown() override {
        if (runner.joinable()) {
            char c = 1;
            // One byte in the pipe makes run() return. The join must precede the delete, because
            // the runner thread is inside acceptors until then.
            ASSERT_EQ(1, ::write(wake[1], &c, 1));
            runner.join();
        }
        delete acceptors;
        ::close(listen_fd);
        ::close(wake[0]);
        ::close(wake[1]);
    }

    // Each connection is read until the peer closes it.
    void start(int threads, int stall_ms) {
        acceptors = new StreamAcceptors(
            threads, stall_ms,
            [this](int fd, const sockaddr_storage&, socklen_t) { drain(fd, served); },
            [this](int fd, const sockaddr_storage&, socklen_t) {
                // Draining on a separate thread lets this handler return at once, even while the
                // peer stays connected.
                std::thread([this, fd] { drain(fd, fallback); }).detach();
            });
        runner = std::thread([this] { EXPECT_EQ(-1, acceptors->run(listen_fd, wake[0])); });
    }
    void drain(int fd, int& count) {
        char buf[64];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        ::close(fd);
        std::lock_guard<std::mutex> lk(m);
        threads.insert(std::this_thread::get_id());
        ++count;
        cv.notify_all();
    }
    int connectOne() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons((uint16_t)port);
        EXPECT_EQ(0, ::connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a));
        EXPECT_EQ(3, ::write(fd, "abc", 3));
        return fd;
    }
    bool waitCount(int& count, int n) {
        std::unique_lock<std::mutex> lk(m);
        // Gives false after 10 seconds, so a lost connection fails the test instead of hanging it.
        return cv.wait_for(lk, milliseconds(10000), [&] { return count >= n; });
    }

    int listen_fd = -1;
    int port = 0;
    int wake[2] = {-1, -1};
    StreamAcceptors* acceptors = nullptr;
    std::thread runner;
    std::mutex m;
    std::condition_variable cv;
    int served = 0;
    int fallback = 0;
    std::set<std::thread::id> threads;
};

TEST_F(StreamAcceptorsTest, ConnectionsAreServedByTheSameFewThreads) {
    start(2, 1000);
    for (int i = 0; i < 30; ++i) {
        int fd = connectOne();
        ::close(fd);
        // Waiting here keeps the connections one at a time, so two threads suffice and fallback
        // stays 0.
        ASSERT_TRUE(waitCount(served, i + 1));
    }
    EXPECT_LE(threads.size(), 2u);
    EXPECT_EQ(0, fallback);
    EXPECT_EQ(30, acceptors->served());
}

TEST_F(StreamAcceptorsTest, PeersHoldingEveryThreadDoNotHoldBackOthers) {
    start(2, 100);
    int held1 = connectOne();
    int held2 = connectOne();
    for (int i = 0; i < 200 && acceptors->busy() < 2; ++i) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(2, acceptors->busy());
    // Its three bytes and its close wait in the kernel, so the fallback handler can read to the
    // end without further help.
    int late = connectOne();
    ::close(late);
    EXPECT_TRUE(waitCount(fallback, 1));
    EXPECT_EQ(0, served);
    ::close(held1);
    ::close(held2);
    EXPECT_TRUE(waitCount(served, 2));
    // Once they have finished, the threads take new connections again.
    int next = connectOne();
    ::close(next);
    EXPECT_TRUE(waitCount(served, 3));
    EXPECT_EQ(1, fallback);
}

}  // namespace

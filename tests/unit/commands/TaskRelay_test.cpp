// The relay of a task's output (relayDescriptor) and the reading of the task
// start's reply record (readIntRecord), on real pipes and socket pairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "SpawnTaskOutboundTransaction.h"
#include "TaskSpawn.h"

namespace {

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = (char)(i * 131 + i / 7);
    return s;
}

bool writeAllTo(int fd, const std::string& data, size_t piece) {
    for (size_t at = 0; at < data.size();) {
        ssize_t w = ::write(fd, data.data() + at, std::min(piece, data.size() - at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        at += (size_t)w;
    }
    return true;
}

void onSignal(int) {}

// Every byte reaches a non-blocking output that is read slowly in small
// pieces, also while the relaying thread is interrupted by signals.
TEST(TaskRelay, EveryByteReachesASlowNonBlockingOutput) {
    struct sigaction sa = {};
    sa.sa_handler = onSignal;  // no SA_RESTART: reads and writes see EINTR
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, nullptr));
    for (bool interrupted : {false, true}) {
        SCOPED_TRACE(interrupted ? "interrupted" : "quiet");
        int in[2], out[2];
        ASSERT_EQ(0, ::pipe(in));
        ASSERT_EQ(0, ::pipe(out));
        ASSERT_EQ(0, ::fcntl(out[1], F_SETFL, O_NONBLOCK));
        const std::string data = pattern(3u << 20);
        std::thread writer([&] {
            writeAllTo(in[1], data, 10000);
            ::close(in[1]);
        });
        std::string got;
        std::thread reader([&] {
            char buf[1000];
            for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                got.append(buf, (size_t)n);
                if (got.size() % 64 == 0) usleep(10);
            }
        });
        std::atomic<bool> done(false);
        long long passed = -2;
        std::thread relay([&] {
            passed = relayDescriptor(in[0], out[1], 0);
            ::close(out[1]);
            done = true;
        });
        pthread_t target = relay.native_handle();
        while (interrupted && !done) {
            pthread_kill(target, SIGUSR1);
            usleep(200);
        }
        relay.join();
        writer.join();
        reader.join();
        EXPECT_EQ((long long)data.size(), passed);
        EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
        ::close(in[0]);
        ::close(out[0]);
    }
    signal(SIGUSR1, SIG_DFL);
}

// A write error ends the relay (the bytes passed before it are counted); a
// wait without data ends it after its time-out with what was passed.
TEST(TaskRelay, WriteErrorAndTimeOutEndIt) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    ASSERT_EQ(0, ::pipe(in));
    ASSERT_EQ(0, ::pipe(out));
    ::close(out[0]);
    ASSERT_TRUE(writeAllTo(in[1], "abc", 3));
    EXPECT_EQ(0, relayDescriptor(in[0], out[1], 0));
    ::close(out[1]);

    ASSERT_EQ(0, ::pipe(out));
    ASSERT_TRUE(writeAllTo(in[1], "hello", 5));
    EXPECT_EQ(5, relayDescriptor(in[0], out[1], 50));
    char buf[8] = {};
    EXPECT_EQ(5, ::read(out[0], buf, sizeof buf));
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    signal(SIGPIPE, SIG_DFL);
}

std::string word(uint32_t v) {
    v = htonl(v);
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

// The reply record is read without reading into the task's output after it.
TEST(TaskRelay, ReplyRecordStopsAtItsEnd) {
    struct Case {
        const char* what;
        std::string bytes;
        int ok;
        int value;
    } cases[] = {
        {"one fragment", word(0x80000004) + word((uint32_t)-9) + "OUTPUT", 1, -9},
        {"two fragments", word(0x00000002) + word(0).substr(0, 2) + word(0x80000002) + word(0).substr(2) + "OUTPUT", 1,
         0},
        {"too long", word(0x80000008) + word(0) + word(0) + "OUTPUT", 0, 0},
        {"too short", word(0x80000002) + "\0\0" + "OUTPUT", 0, 0},
        {"cut off", word(0x80000004) + "\0\0", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int sv[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        ASSERT_TRUE(writeAllTo(sv[1], c.bytes, c.bytes.size()));
        ::shutdown(sv[1], SHUT_WR);
        int value = 12345;
        EXPECT_EQ(c.ok, readIntRecord(sv[0], value, 30000));
        if (c.ok) {
            EXPECT_EQ(c.value, value);
            char rest[16] = {};
            EXPECT_EQ(6, ::read(sv[0], rest, sizeof rest));
            EXPECT_EQ("OUTPUT", std::string(rest));
        }
        ::close(sv[0]);
        ::close(sv[1]);
    }
}

}  // namespace

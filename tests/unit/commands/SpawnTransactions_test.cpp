// The task start (240) and sshd start (241) on a queue to a loopback peer:
// the request's body and route word, the reply read up to the task's output,
// six attempts against a dead port, and none after a request that arrived.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "MachineQueue.h"
#include "NetProcess.h"
#include "QvSim.h"
#include "SpawnSSHDOutboundTransaction.h"
#include "SpawnTaskOutboundTransaction.h"
#include "TestSupport.h"

namespace {

// The fixture holds one of these as a member, so it exists for as long as a test's queue runs. It
// gives QV_XactAPI as the origin of its transactions.
class ClientProcess : public QvNetProcess {
public:
    int transactionOrigin() override { return QV_XactAPI; }
};

// Counts the queue's questions after failed attempts.
template <class T>
class Counted : public T {
public:
    // Perfect forwarding matters here: result and fd must reach T as references to the test's own
    // variables, because the transaction reports through them.
    template <class... A>
    Counted(std::atomic<int>& reinits, A&&... a) : T(std::forward<A>(a)...), reinits_(reinits) {}
    // The count goes up before T decides, so it includes the last question, the one answered by
    // giving up.
    int reInit(int failures) override {
        ++reinits_;
        return T::reInit(failures);
    }
    // The counter lives in the test, which hands the transaction to the queue and reads the count
    // after drain().
    std::atomic<int>& reinits_;
};

// How the stand-in peer answers each connection.
enum Answer { ANSWER_TASK, ANSWER_SSHD, READ_AND_CLOSE };

class SpawnTransactions : public ::testing::Test {
protected:
    void SetUp() override { MachineQueue::setDefaultBackoff(1, 4); }
    // A peer on loopback that answers `connections` connections as `how`.
    void serve(Answer how, int connections) {
        // Port 0 lets the system pick a free port; the tests read it back with listener.port(), so
        // serve() has to come before the queue is made.
        ASSERT_TRUE(listener.listenTcp("127.0.0.1", 0));
        server = std::thread([this, how, connections] {
            for (int i = 0; i < connections; ++i) {
                qvsim::Connection c;
                // The timeouts here and on the read bound the thread's life, so the join in
                // TearDown ends even if no client connects.
                if (!listener.accept(c, nullptr, 60000)) return;
                ++accepted;
                qvsim::Transaction t;
                if (!c.readTransaction(t, 60000)) return;
                route = t.route;
                qvsim::XdrReader r(t.body);
                // An sshd start carries only the step, so these presets show up in body:
                // "12.3||-1" against "12.3|date |1" for a task start.
                int32_t flag = -1;
                std::string step, text;
                r.getString(step);
                if (how != ANSWER_SSHD) {
                    r.getString(text);
                    r.getInt(flag);
                }
                body = step + "|" + text + "|" + std::to_string(flag);
                // The whole request has been read at this point; leaving the iteration ends c's
                // lifetime without a reply being sent.
                if (how == READ_AND_CLOSE) continue;
                qvsim::XdrWriter w;
                w.putInt(how == ANSWER_SSHD ? 4242 : 0);
                c.sendRecord(w.bytes());
                // These 12 bytes follow the reply as raw bytes outside a record. The client must
                // stop reading exactly at the record's end, or part of them would be missing from
                // its descriptor.
                if (how == ANSWER_TASK && ::write(c.fd(), "task output\n", 12) != 12) return;
            }
        });
    }
    // Destroying a joinable std::thread ends the program, so the thread is joined even when a test
    // stopped early.
    void TearDown() override {
        if (server.joinable()) server.join();
    }
    ClientProcess process;
    qvsim::Listener listener;
    std::thread server;
    std::atomic<int> accepted{0};
    uint32_t route = 0;
    std::string body;
    qvtest::LogCapture log{D_ALWAYS};
};

TEST_F(SpawnTransactions, TaskStartReadsTheReplyAndLeavesTheOutput) {
    serve(ANSWER_TASK, 1);
    MachineQueue q(string("127.0.0.1"), listener.port(), QV_XactStartd);
    int result = 99, fd = 99;
    std::atomic<int> reinits(0);
    q.enqueue(new Counted<SpawnTaskOutboundTransaction>(reinits, string("12.3"), string("date "), 1, result, fd));
    q.drain();
    EXPECT_EQ(0, result);
    ASSERT_GT(fd, 2);
    char buf[64] = {};
    std::string out;
    // Reads until the peer's end of the connection closes; the descriptor belongs to the caller by
    // now, which closes it.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
    ::close(fd);
    EXPECT_EQ("task output\n", out);
    EXPECT_EQ("12.3|date |1", body);
    // The low byte F0 is 240, the task start; the sshd start differs only there, with F1 for 241.
    EXPECT_EQ(0x840000F0u, route);
    EXPECT_EQ(0, reinits.load());
}

TEST_F(SpawnTransactions, SshdStartGivesThePort) {
    serve(ANSWER_SSHD, 1);
    MachineQueue q(string("127.0.0.1"), listener.port(), QV_XactStartd);
    int port = 0;
    q.enqueue(new SpawnSSHDOutboundTransaction(5, string("12.3"), &port));
    q.drain();
    EXPECT_EQ(4242, port);
    EXPECT_EQ("12.3||-1", body);
    EXPECT_EQ(0x840000F1u, route);
}

// Against a dead port: six attempts, then -2. A request that arrived whole
// and got no answer is not sent again (the startd may have acted on it).
TEST_F(SpawnTransactions, AttemptsOfBoth) {
    int dead = qvtest::freePort();
    for (bool task : {true, false}) {
        SCOPED_TRACE(task ? "task" : "sshd");
        MachineQueue q(string("127.0.0.1"), dead, QV_XactStartd);
        std::atomic<int> reinits(0);
        int result = 99, fd = -1;
        if (task)
            q.enqueue(new Counted<SpawnTaskOutboundTransaction>(reinits, string("12.3"), string("date "), 0, result, fd));
        else
            q.enqueue(new Counted<SpawnSSHDOutboundTransaction>(reinits, 5, string("12.3"), &result));
        q.drain();
        EXPECT_EQ(6, reinits.load());
        EXPECT_EQ(-2, result);
        EXPECT_EQ(-1, fd);
    }
    for (bool task : {true, false}) {
        SCOPED_TRACE(task ? "task, no answer" : "sshd, no answer");
        // Assigning to a joinable std::thread ends the program, so the first round's thread is
        // joined before serve() starts the second, and before its listener is closed.
        if (server.joinable()) server.join();
        listener.close();
        accepted = 0;
        serve(READ_AND_CLOSE, 1);
        MachineQueue q(string("127.0.0.1"), listener.port(), QV_XactStartd);
        std::atomic<int> reinits(0);
        int result = 99, fd = -1;
        if (task)
            q.enqueue(new Counted<SpawnTaskOutboundTransaction>(reinits, string("12.3"), string("date "), 0, result, fd));
        else
            q.enqueue(new Counted<SpawnSSHDOutboundTransaction>(reinits, 5, string("12.3"), &result));
        q.drain();
        // One question, answered by giving up, where the dead port drew six.
        EXPECT_EQ(1, reinits.load());
        EXPECT_EQ(1, accepted.load());
        EXPECT_EQ(-2, result);
    }
}

}  // namespace

// Outbound queues (retries as reInit answers, one release per transaction,
// the connection header on the wire, datagrams, the length bound) and local
// queues (one machine's work in order and never two at once).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "Machine.h"
#include "MachineQueue.h"
#include "NetProcess.h"
#include "QvSim.h"
#include "QvStream.h"
#include "TestSupport.h"
#include "Thread.h"
#include "TransAction.h"
#include "WorkerPool.h"

namespace {

// Scripted transactions go through MachineQueue and Strand, towards ports where no peer is
// expected, in-process peers or plain local work, and the results are read from tallies. The
// tallies live outside the transactions because the queue deletes those. An outbound test sets the
// daemon port, queues its transactions, drains the queue and only then reads the counters; a gate
// can hold the first transaction in reInit while others line up behind it. The local tests wait
// for the work's destructors, or drain the strand, before they look at the results.
class ResdProcess : public QvNetProcess {
public:
    int transactionOrigin() override { return QV_XactResd; }
};

// Counts what the queue did with it; answers reInit from a script.
struct Tally {
    // The counters are atomic because the queue works on another thread than the test that reads
    // them.
    std::atomic<int> reinits{0};
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> reply{0};
};

// One exchange of this class sends the integer 99 and, on a stream, reads one integer back into
// the tally. It holds the tally by reference, so a test must drain the queue before its Tally goes
// out of scope.
class Scripted : public OutboundTransAction {
public:
    Scripted(Tally& t, std::vector<int> answers, int code = 210, SocketType type = SockStream)
        : OutboundTransAction(code, type), tally(t), script(std::move(answers)) {}
    ~Scripted() override { ++tally.destroyed; }
    void do_command() override {
        ++tally.ran;
        int v = 99;
        if (!stream->route(v) || !stream->endofrecord(1)) {
            ok_flag = 0;
            return;
        }
        // A datagram has no reply to wait for, so the exchange ends with the send.
        if (socketType() == SockDgram) return;
        stream->decode();
        int r = 0;
        if (!stream->route(r)) {
            ok_flag = 0;
            return;
        }
        tally.reply = r;
    }
    // The number of failures starts at 1 and picks the answer: with {RETRY, DEQUEUE} the first
    // failure reads script[0] and retries, the second reads script[1] and gives up. Past the end
    // of the script the answer is DEQUEUE, so a short script cannot retry for ever.
    int reInit(int failures) override {
        // A gated transaction stays on its queue until the test opens the gate.
        while (gate && !gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++tally.reinits;
        size_t i = (size_t)(failures - 1);
        return i < script.size() ? script[i] : DEQUEUE;
    }
    Tally& tally;
    std::vector<int> script;
    std::atomic<bool>* gate = nullptr;
};

// The gate pointer is a plain field, so it is set before the transaction is queued and another
// thread can read it. The gate itself must outlive the transaction.
Scripted* gated(Scripted* t, std::atomic<bool>& gate) {
    t->gate = &gate;
    return t;
}

class Queues : public ::testing::Test {
protected:
    void SetUp() override {
        MachineQueue::setDefaultBackoff(1, 4);
        process = new ResdProcess;
        machine = new Machine(string("sched01"));
        machine->get_ref("test");
        // The test peers listen on loopback, so the made-up name sched01 is given that address.
        machine->addAddress("127.0.0.1");
    }
    void TearDown() override {
        machine->rel_ref("test");
        delete process;
    }
    // Points the daemon at a port where no listener is expected, so that connecting fails and
    // reInit is asked.
    void deadPort(MachineQueueKind kind) { process->setDaemonPort(kind, SockStream, qvtest::freePort()); }

    qvtest::LogCapture log{D_ALWAYS};
    ResdProcess* process = nullptr;
    Machine* machine = nullptr;
};

}  // namespace

// The three cases share one machine, so its failure counter adds up over them: 1 + 2 + 4 = 7
// failed connections, while the message about giving up appears once per case, 3 times.
TEST_F(Queues, DeadPeerIsRetriedAsReInitAnswersAndFreedOnce) {
    struct Case {
        std::vector<int> answers;
        int attempts;
    } cases[] = {
        {{DEQUEUE}, 1},
        {{RETRY, DEQUEUE}, 2},
        {{RETRY, RETRY, RETRY, DEQUEUE}, 4},
    };
    deadPort(QUEUE_SCHEDD);
    int connects = 0;
    for (const Case& c : cases) {
        Tally tally;
        EXPECT_EQ(machine->queueSchedd(new Scripted(tally, c.answers)), 1);
        // Waits until the queue is done with the transaction; the tally dies at the end of this
        // loop pass.
        machine->getQueue(QUEUE_SCHEDD)->drain();
        EXPECT_EQ(tally.reinits.load(), c.attempts);
        EXPECT_EQ(tally.ran.load(), 0);  // never connected, never run
        EXPECT_EQ(tally.destroyed.load(), 1);
        connects += c.attempts;
    }
    EXPECT_EQ(machine->getTransActionCounter().getData(FAILED_CONNECTIONS), connects);
    EXPECT_EQ(log.count("is given up after"), 3);
}

// The first transaction answers RETRY, then REMOVE, hence two reInit calls. The other two are
// freed without a reInit of their own, although their scripts have an answer ready.
TEST_F(Queues, RemoveDropsTheWaitingTransactionsToo) {
    deadPort(QUEUE_STARTD);
    Tally first, second, third;
    std::atomic<bool> gate{false};
    MachineQueue* q = machine->getQueue(QUEUE_STARTD);
    // The first stays on the queue (in its first reInit) while the others queue up behind it.
    machine->queueStartd(gated(new Scripted(first, {RETRY, REMOVE}), gate));
    machine->queueStartd(new Scripted(second, {DEQUEUE}));
    machine->queueStartd(new Scripted(third, {DEQUEUE}));
    // The transaction being attempted counts in the length too: one in reInit and two waiting make
    // 3.
    EXPECT_EQ(q->length(), 3);
    gate = true;
    q->drain();
    EXPECT_EQ(first.reinits.load(), 2);
    EXPECT_EQ(second.reinits.load() + third.reinits.load(), 0);  // never attempted
    EXPECT_EQ(first.destroyed.load() + second.destroyed.load() + third.destroyed.load(), 3);
    EXPECT_EQ(log.count("waiting transactions are dropped with it"), 1);
}

// With a bound of 2, the held transaction and one waiting behind it fill the queue, so the third
// is turned away with 0. The gate stays shut until then, or the first might leave and make room.
TEST_F(Queues, FullQueueDropsAndLogs) {
    deadPort(QUEUE_MASTER_STREAM);
    MachineQueue* q = machine->getQueue(QUEUE_MASTER_STREAM);
    q->setMaxLength(2);
    Tally a, b, c;
    std::atomic<bool> gate{false};
    EXPECT_EQ(machine->queueStreamMaster(gated(new Scripted(a, {DEQUEUE}), gate)), 1);
    EXPECT_EQ(machine->queueStreamMaster(new Scripted(b, {DEQUEUE})), 1);
    EXPECT_EQ(machine->queueStreamMaster(new Scripted(c, {DEQUEUE})), 0);
    EXPECT_EQ(c.destroyed.load(), 1);  // dropped at once, freed once
    EXPECT_EQ(log.count("is full"), 1);
    gate = true;
    q->drain();
    EXPECT_EQ(a.destroyed.load() + b.destroyed.load(), 2);
}

TEST_F(Queues, SentWithTheConnectionHeader) {
    qvsim::Listener listener;
    ASSERT_TRUE(listener.listenTcp("127.0.0.1", 0));
    process->setDaemonPort(QUEUE_SCHEDD, SockStream, listener.port());
    qvsim::Transaction got;
    std::thread peer([&] {
        qvsim::Connection c;
        if (!listener.accept(c, nullptr, 30000)) return;
        if (!c.readTransaction(got, 30000)) return;
        qvsim::XdrWriter reply;
        reply.putInt(1234);
        c.sendRecord(reply.bytes());
        // The peer keeps its end open until the queue closes the connection, so the reply can be
        // read first.
        c.waitClosed(30000);
    });
    Tally tally;
    machine->queueSchedd(new Scripted(tally, {DEQUEUE}));
    machine->getQueue(QUEUE_SCHEDD)->drain();
    // The peer thread fills got without a lock; joining it makes the fields fit to read.
    peer.join();
    // Origin: the process (12); destination: the queue's daemon (schedd, 2).
    EXPECT_EQ(got.route, 0xC20000D2u);
    EXPECT_EQ(got.version, 233);
    qvsim::XdrReader body(got.body);
    int32_t v = 0;
    EXPECT_TRUE(body.getInt(v));
    EXPECT_EQ(v, 99);
    EXPECT_EQ(tally.reply.load(), 1234);
    // reInit is asked after failures only, so a delivered transaction leaves this at 0.
    EXPECT_EQ(tally.reinits.load(), 0);
    EXPECT_EQ(tally.destroyed.load(), 1);
    EXPECT_EQ(machine->getTransActionCounter().getData(TOTAL_OUT_TRANSACTIONS), 1);
    EXPECT_EQ(machine->getTransActionCounter().getData(FAILED_OUT_TRANSACTIONS), 0);
}

TEST_F(Queues, DatagramCarriesOneWholeRecord) {
    qvsim::DatagramSocket sock;
    // Port 0 lets the system choose a free port, which is then given to the queue as the daemon's.
    // Binding comes before queueing because a datagram sent to an unbound port would be lost.
    ASSERT_TRUE(sock.bind("127.0.0.1", 0));
    process->setDaemonPort(QUEUE_MASTER_DGRAM, SockDgram, sock.port());
    Tally tally;
    machine->queueDgramMaster(new Scripted(tally, {DEQUEUE}, 68, SockDgram));
    qvsim::Transaction got;
    ASSERT_TRUE(sock.receive(got, nullptr, 30000));
    machine->getQueue(QUEUE_MASTER_DGRAM)->drain();
    EXPECT_EQ(got.route, 0xC9000044u);  // resource manager to master, code 68
    EXPECT_EQ(got.version, 233);
    qvsim::XdrReader body(got.body);
    int32_t v = 0;
    EXPECT_TRUE(body.getInt(v));
    EXPECT_EQ(v, 99);
    // Nothing may follow the one integer, since do_command wrote no more than that.
    EXPECT_TRUE(body.atEnd());
    EXPECT_EQ(tally.destroyed.load(), 1);
}

TEST_F(Queues, ExplicitUnixSocketQueue) {
    qvtest::TempDir dir;
    std::string path = dir.file("peer.sock");
    qvsim::Listener listener;
    ASSERT_TRUE(listener.listenUnix(path));
    qvsim::Transaction got;
    std::thread peer([&] {
        qvsim::Connection c;
        if (!listener.accept(c, nullptr, 30000) || !c.readTransaction(got, 30000)) return;
        qvsim::XdrWriter reply;
        reply.putInt(7);
        c.sendRecord(reply.bytes());
        c.waitClosed(30000);
    });
    Tally tally;
    {
        // This queue is built from a socket path and a destination and belongs to no Machine, so
        // the test owns it and drains it before the scope ends.
        MachineQueue q(string(path.c_str()), QV_XactStarter);
        q.enqueue(new Scripted(tally, {DEQUEUE}, 242));
        q.drain();
    }
    peer.join();
    // Read as in the tests above: C is the origin 12, 5 the starter given to the queue, and F2 the
    // code 242.
    EXPECT_EQ(got.route, 0xC50000F2u);
    EXPECT_EQ(tally.reply.load(), 7);
    EXPECT_EQ(tally.destroyed.load(), 1);
}

namespace {

// Local work: records its order and whether two of one machine overlapped.
struct LocalTally {
    // Guards finished and order; the atomic counters below do without it.
    std::mutex mtx;
    std::condition_variable cv;
    int finished = 0;
    std::vector<std::vector<int>> order;
    // One counter per machine. The vector gets its size in the constructor and must keep it,
    // because atomics can be neither copied nor moved.
    std::vector<std::atomic<int>> active;
    std::atomic<int> overlaps{0};
    std::atomic<int> wrongPeer{0};
    explicit LocalTally(int machines) : order(machines), active(machines) {}
};

class LocalWork : public OutboundTransAction {
public:
    LocalWork(LocalTally& t, int m, int seq, Machine* owner)
        : OutboundTransAction(228, SockStream), tally(t), index(m), seq(seq), owner(owner) {}
    // Work counts as finished when it is freed, not when it has run, so the waiting test also
    // knows that no object still uses the tally. Notifying under the lock keeps the test from
    // waking and destroying the condition variable during the call.
    ~LocalWork() override {
        std::lock_guard<std::mutex> lk(tally.mtx);
        ++tally.finished;
        tally.cv.notify_all();
    }
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override {
        // fetch_add returns the count before the addition, so anything but 0 means another work of
        // the same machine is inside.
        if (tally.active[index].fetch_add(1) != 0) ++tally.overlaps;
        if (Thread::getThread()->remoteMachine != owner) ++tally.wrongPeer;
        // Stretches the time spent inside, so that two works running at once would be likely to
        // meet.
        for (int i = 0; i < 50; ++i) std::this_thread::yield();
        {
            std::lock_guard<std::mutex> lk(tally.mtx);
            tally.order[index].push_back(seq);
        }
        tally.active[index].fetch_sub(1);
    }
    LocalTally& tally;
    int index;
    int seq;
    Machine* owner;
};

}  // namespace

TEST(LocalQueue, OneMachineInOrderNeverTwoAtOnce) {
    const int machines = 6, each = 200;
    LocalTally tally(machines);
    std::vector<Machine*> ms;
    for (int i = 0; i < machines; ++i) {
        Machine* m = new Machine(string("local") + string(i));
        m->get_ref("test");
        ms.push_back(m);
    }
    // Interleave the machines' work, as reports from many peers arrive.
    for (int s = 0; s < each; ++s)
        for (int i = 0; i < machines; ++i) EXPECT_EQ(ms[i]->queueLocal(new LocalWork(tally, i, s, ms[i])), 1);
    {
        std::unique_lock<std::mutex> lk(tally.mtx);
        // The wait ends at 6 * 200 = 1200 freed works; the time limit turns a stuck queue into a
        // failure instead of a hang.
        ASSERT_TRUE(tally.cv.wait_for(lk, std::chrono::seconds(120),
                                      [&] { return tally.finished == machines * each; }));
    }
    EXPECT_EQ(tally.overlaps.load(), 0);
    EXPECT_EQ(tally.wrongPeer.load(), 0);
    for (int i = 0; i < machines; ++i) {
        // Asserted, not just expected, because the loop below indexes up to each - 1.
        ASSERT_EQ((int)tally.order[i].size(), each);
        for (int s = 0; s < each; ++s) EXPECT_EQ(tally.order[i][s], s) << "machine " << i;
    }
    // No thread per machine: the shared pool's threads did all of it.
    EXPECT_LE(WorkerPool::shared().threadCount(), WorkerPool::shared().maxThreads());
    for (Machine* m : ms) m->rel_ref("test");
}

TEST(LocalQueue, StrandBoundDropsTheSurplus) {
    std::mutex gate;
    gate.lock();
    auto strand = std::make_shared<Strand>();
    strand->setMaxLength(2);
    std::atomic<int> done{0};
    // This task blocks on the gate the test holds, so the strand cannot empty itself while the
    // next posts arrive.
    EXPECT_EQ(strand->post([&] {
        std::lock_guard<std::mutex> lk(gate);
        ++done;
    }), 1);
    // The first may be running (blocked on the gate) or still waiting.
    int accepted = 0;
    // post answers 1 for a task taken and 0 for one dropped, so the sum is the number taken.
    for (int i = 0; i < 3; ++i) accepted += strand->post([&] { ++done; });
    EXPECT_GE(accepted, 1);
    EXPECT_LE(accepted, 2);
    // Must come before drain, which would otherwise wait for a task that waits for this thread.
    gate.unlock();
    strand->drain();
    EXPECT_EQ(done.load(), 1 + accepted);
}

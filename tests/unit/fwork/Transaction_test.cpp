// Transactions: route words, reference counts, the inbound defaults,
// send_ack and the execution loop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ConnectionStream.h"
#include "LogCapture.h"
#include "Machine.h"
#include "NetProcess.h"
#include "QvStream.h"
#include "Thread.h"
#include "TransAction.h"

namespace {

// Results live here rather than in the transaction, so a test can still read them after the
// transaction has been destroyed. The Probe must therefore outlive the ProbeOut that holds a
// reference to it.
struct Probe {
    int destroyed = 0;
    int ran = 0;
    TransAction* current = nullptr;
    int control = 0;
};

class ProbeOut : public OutboundTransAction {
public:
    ProbeOut(Probe& p, int code) : OutboundTransAction(code, SockStream), probe(p) {}
    ~ProbeOut() override { ++probe.destroyed; }
    void do_command() override {
        ++probe.ran;
        // Both values are sampled inside do_command because they hold just for the run: afterwards
        // the thread's current transaction is null again, and the tests give control back
        // themselves.
        probe.current = Thread::getThread()->currentTransaction();
        probe.control = Thread::holdsControl();
    }
    Probe& probe;
};

class ProbeIn : public InboundTransAction {
public:
    ProbeIn(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {}
};

class ColIn : public InboundColTransAction {
public:
    ColIn(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override {}
};

class CountingMachine : public Machine {
public:
    explicit CountingMachine(const char* n) : Machine(string(n)) {}
    void heardFrom() override { ++heard; }
    int heard = 0;
};

class OriginProcess : public QvNetProcess {
public:
    int transactionOrigin() override { return QV_XactRegMgr; }
};

// A decoding memory stream positioned after the connection header of a
// record holding (route, version, extra).
struct Request {
    Request(unsigned route, int version, int extra = 0) {
        {
            // The encoding stream gets its own scope so that it is destroyed before the decoding
            // stream is opened on the same buffer.
            QvStream out(&buf, XDR_ENCODE);
            unsigned r = route;
            int v = version;
            out.route(r);
            out.route(v);
            out.route(extra);
            out.endofrecord(1);
        }
        in = new QvStream(&buf, XDR_DECODE);
        // Reads the three header values back, which leaves the stream where an inbound transaction
        // expects it. Tests that depend on this check ok first.
        ok = in->routeHeader();
    }
    ~Request() {
        // The stream goes before the buffer it reads from, which is released with free() and not
        // delete.
        delete in;
        std::free(buf.dptr);
    }
    datum buf;
    QvStream* in;
    int ok;
};

}  // namespace

TEST(RouteWord, ExamplesAndTruncation) {
    struct Case {
        unsigned origin, destination, code;
        unsigned expected;
    } cases[] = {
        {12, 3, 228, 0xC30000E4u},   // resource manager to central manager
        {12, 1, 31, 0xC100001Fu},    // resource manager to a command
        {11, 12, 228, 0xBC0000E4u},  // region manager to resource manager
        {11, 4, 190, 0xB40000BEu},   // region manager to startd
        {12, 0x13, 228, 0xC30000E4u},  // a destination above 15 keeps its low four bits
        {0x1C, 3, 228, 0xC30000E4u},   // so does the origin (shifted out of 32 bits)
        {12, 3, 0x10000E4, 0xC30000E4u},  // the code keeps its low 24 bits
        {0, 0, 0, 0u},
    };
    for (const Case& c : cases) {
        // The origin fills the top four bits, the destination the next four and the code the low
        // 24. For 12, 3 and 228 that is 0xC0000000 | 0x03000000 | 0xE4 = 0xC30000E4. Destination
        // 0x13 is masked to 3, and 0x1C shifted left by 28 loses its upper bit and leaves 0xC.
        EXPECT_EQ(makeRouteWord(c.origin, c.destination, c.code), c.expected)
            << c.origin << "/" << c.destination << "/" << c.code;
        Probe p;
        ProbeOut* t = new ProbeOut(p, (int)c.code);
        t->origin(c.origin);
        t->destination(c.destination);
        EXPECT_EQ(t->getOrigin(), c.origin);  // the setters store their argument unchanged
        EXPECT_EQ(t->routeFlag(), c.expected);
        // No reference was taken, so the object is deleted directly instead of through rel_ref.
        delete t;
    }
    EXPECT_EQ(routeCommand(0xC30000E4u), 228);
    EXPECT_EQ(routeOrigin(0xC30000E4u), 12u);
    EXPECT_EQ(routeDestination(0xC30000E4u), 3u);
}

TEST(OutboundTransAction, DefaultsAndOriginOfTheProcess) {
    OriginProcess process;
    Probe p;
    ProbeOut* t = new ProbeOut(p, 193);
    EXPECT_EQ(t->getOrigin(), (unsigned)QV_XactRegMgr);
    EXPECT_EQ(t->getDestination(), (unsigned)QV_XactIgnore);
    EXPECT_EQ(t->reInit(5), RETRY);
    EXPECT_EQ(t->remoteVersion(), -1);  // no stream, no machine
    EXPECT_EQ(t->enableRoute(nullptr), 1);
    EXPECT_EQ(t->specificationVector(), nullptr);
    // Both calls return the new count. Reaching 0 destroys the object, which the probe confirms,
    // so t must not be touched after the release.
    EXPECT_EQ(t->get_ref("test"), 1);
    EXPECT_EQ(t->rel_ref("test"), 0);
    EXPECT_EQ(p.destroyed, 1);
}

TEST(TransActionDeathTest, ReleaseBelowZeroAborts) {
    Probe p;
    // The statement runs in a child process, so the abort does not end the test program. The count
    // starts at 0, and a release without a get_ref would take it to -1.
    EXPECT_DEATH(
        {
            ProbeOut* t = new ProbeOut(p, 1);
            t->rel_ref("test");
        },
        "");
}

TEST(TransAction, ExecutionLoopTakesControlAndNamesTheTransaction) {
    Probe p;
    ProbeOut* t = new ProbeOut(p, 1);
    // Control is dropped first, so the 1 seen in p.control can come from nowhere but reExecute.
    Thread::loseControl();
    EXPECT_NE(t->reExecute(), 0);
    EXPECT_EQ(p.ran, 1);
    EXPECT_EQ(p.current, t);     // the thread's current transaction while it runs
    EXPECT_EQ(p.control, 1);     // the base set_thread_control takes thread control
    EXPECT_EQ(Thread::getThread()->currentTransaction(), nullptr);
    EXPECT_EQ(t->exec_state, 0);
    // reExecute leaves the thread holding control, so the test gives it back before the next one
    // runs.
    Thread::loseControl();
    delete t;
}

TEST(InboundTransAction, DefaultsComeFromTheStream) {
    Request req(0xBC0000E4u, 231);
    ASSERT_TRUE(req.ok);
    CountingMachine m("node01");
    ProbeIn in(*req.in, &m);
    EXPECT_EQ(in.routeFlag(), 0xBC0000E4u);
    EXPECT_EQ(in.remoteVersion(), 231);
    EXPECT_EQ(in.commandFilter(), 0);
    EXPECT_EQ(in.enableRoute(nullptr), 1);
    // Cleared beforehand so that the 1 found afterwards shows validateFailure setting the flag
    // itself.
    in.ok_flag = 0;
    EXPECT_EQ(in.validateFailure(), 1);
    EXPECT_EQ(in.ok_flag, 1);
    EXPECT_EQ(in.parm, nullptr);
    EXPECT_TRUE(in.peerUser().empty());  // a plain stream vouches for no user
    EXPECT_EQ(in.peerUid(), -1);

    struct User : QvUserCommand {
        User(QvStream& s, Machine* m) : QvUserCommand(s, m) {}
        void do_command() override {}
    } user(*req.in, &m);
    EXPECT_TRUE(user.CmdUser.empty());
}

TEST(InboundTransAction, PeerUserComesFromTheConnection) {
    datum empty;
    ConnectionStream cs(&empty, CONN_UNIX);
    cs.peer_uid = 1234;
    cs.peer_user = "alice";
    CountingMachine m("node01");
    ProbeIn in(cs, &m);
    EXPECT_EQ(std::string(in.peerUser().c_str()), "alice");
    EXPECT_EQ(in.peerUid(), 1234);
}

TEST(InboundColTransAction, MarksThePeerHeardFromExceptForRemoteScheddReset) {
    struct Case {
        unsigned route;
        // The low 24 bits decide the outcome: 0xE4 is code 228 and 0x14 is code 20, which both
        // mark the machine, while 0xB4 is 180 and does not.
        int heard;
    } cases[] = {{0xBC0000E4u, 1}, {0x2C0000B4u /* code 180 */, 0}, {0x4C000014u, 1}};
    for (const Case& c : cases) {
        Request req(c.route, 233);
        CountingMachine m("node02");
        ColIn* t = new ColIn(*req.in, &m);
        // The test's own reference keeps t alive through reExecute. It is dropped at the end of
        // the loop body, while the stream and machine that t was built on still exist.
        t->get_ref(nullptr);
        t->reExecute();
        Thread::loseControl();
        EXPECT_EQ(m.heard, c.heard) << std::hex << c.route;
        t->rel_ref(nullptr);
    }
}

TEST(InboundColTransActionDeathTest, NoMachineEndsTheProcess) {
    Request req(0xBC0000E4u, 233);
    EXPECT_DEATH(
        {
            ColIn t(*req.in, nullptr);
            t.reExecute();
        },
        "InboundColTransAction created with qvmachine NULL.");
}

TEST(SendAck, WritesOneIntAndEndsTheRecord) {
    qvtest::LogCapture log(D_ALWAYS | D_XDR);
    datum buf;
    {
        // Opened for decoding on purpose, as a stream is after a request has been read: send_ack
        // has to turn it round to encoding by itself.
        QvStream out(&buf, XDR_DECODE);
        CountingMachine m("node03");
        ProbeIn in(out, &m);
        EXPECT_GT(in.send_ack(7), 0);
        EXPECT_TRUE(out.isEncoding());
    }
    EXPECT_EQ(log.count("bool_t NetStream::endofrecord(bool_t)"), 1);
    ASSERT_TRUE(NetRecordStream::isWholeRecord(buf.dptr, (size_t)buf.dsize));
    {
        // The value is read without routeHeader, since the acknowledgement is a bare int with no
        // connection header before it.
        QvStream in(&buf, XDR_DECODE);
        int v = 0;
        EXPECT_TRUE(in.route(v));
        EXPECT_EQ(v, 7);
    }
    std::free(buf.dptr);
}

TEST(SendAck, AFailedWriteLeavesTheRecordOpen) {
    qvtest::LogCapture log(D_ALWAYS | D_XDR);
    // A stream without transport: once its send buffer is full, writing fails.
    QvStream s;
    s.encode();
    // Fills the send buffer until a write fails. The bound of 100000 ints, 400000 bytes in XDR,
    // keeps the loop finite.
    for (int i = 0; i < 100000; ++i) {
        int v = i;
        if (!s.route(v)) break;
    }
    CountingMachine m("node04");
    ProbeIn in(s, &m);
    EXPECT_LE(in.send_ack(1), 0);
    // The end of the record must not be attempted once the int has failed, so the log holds no
    // endofrecord line.
    EXPECT_EQ(log.count("bool_t NetStream::endofrecord(bool_t)"), 0);
}

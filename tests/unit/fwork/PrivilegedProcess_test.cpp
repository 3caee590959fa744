// Who counts as a privileged process of a machine (a reserved source port of
// that machine, or root and the product's user on the Unix-domain socket),
// and the refusal at dispatch of a row that asks for one.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "CommandDriver.h"
#include "ConnectionStream.h"
#include "FileDesc.h"
#include "LogCapture.h"
#include "Machine.h"
#include "NetProcess.h"
#include "Thread.h"

namespace {

// Hand-made connection streams are put to QvNetProcess, which says whether their peer is a
// privileged process of a given machine. The fixture builds three machines and registers a command
// row for kCode whose handler, Probe, only raises the shared counter ran, so a test can tell from
// ran whether the row's role check let a request reach the handler. stream() supplies a connection
// with its route header already read, and the caller deletes it.
int ran = 0;

class Probe : public InboundTransAction {
public:
    Probe(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override { ++ran; }
};

const int kCode = 94;

class PrivilegedProcess : public ::testing::Test {
protected:
    void SetUp() override {
        ran = 0;
        me = proc.getmyMachine();
        ASSERT_NE(me, nullptr);
        other = Machine::find_or_add(string("schedd07"), 1);
        // A peer outside the cluster that calls itself by this machine's name.
        impostor = new Machine(proc.myHostName());
        // Taken here because the test made this record itself; TearDown gives the reference back.
        impostor->get_ref("test");
        impostor->setClusterMember(0);
        proc.setProductUid(4242);
        // The row asks for both roles, so a configured machine on an ordinary port still fails the
        // second one.
        proc.registerCommand(kCode, "CkptOrder", &CommandDriver<Probe>::run,
                             ROLE_CONFIGURED_MACHINE | ROLE_PRIVILEGED_PROCESS);
    }
    void TearDown() override {
        impostor->rel_ref("test");
        other->rel_ref("test");
        Machine::clearRegistry();
    }

    // A stream of `kind` whose peer wrote one transaction of kCode.
    ConnectionStream* stream(ConnectionKind kind, int port, long uid) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
        {
            // One thread can write first and read later, because the short header record waits in
            // the socket's buffer.
            QvStream out(new FileDesc(fds[1]), XDR_ENCODE, true);
            out.setRouteFlag(makeRouteWord(QV_XactSchedd, QV_XactMaster, kCode));
            if (!out.routeHeader() || !out.endofrecord(1)) return nullptr;
        }
        // The transport is a Unix socket pair whatever the kind says. Port, uid and address are
        // then set by hand, so a case such as TCP port 1023 needs neither root nor a real network
        // peer.
        ConnectionStream* s = new ConnectionStream(new FileDesc(fds[0]), kind);
        s->peer_port = port;
        s->peer_uid = uid;
        s->peer_user = "someone";
        s->peer_address = "10.1.2.3";
        s->decode();
        // The header has to be read before the stream goes to CommandDriver, as a real
        // connection's would be. On failure the stream is freed here, so the caller sees only
        // null.
        if (!s->routeHeader()) {
            delete s;
            return nullptr;
        }
        return s;
    }

    QvNetProcess proc;
    Machine* me = nullptr;
    Machine* other = nullptr;
    Machine* impostor = nullptr;
};

}  // namespace

TEST_F(PrivilegedProcess, AReservedPortOfTheMachineOrADaemonUidOnTheUnixSocket) {
    // Keeps this uid apart from the one the test runs under: run as 54321, the case uses 54322.
    const long ordinary_uid = (long)::geteuid() == 54321 ? 54322 : 54321;
    struct Case {
        const char* what;
        ConnectionKind kind;
        int port;
        long uid;
        Machine* peer;
        Machine* of;
        bool expected;
    } cases[] = {
        {"TCP, reserved port, the machine", CONN_TCP, 1023, -1, other, other, true},
        {"UDP, reserved port, the machine", CONN_UDP, 600, -1, other, other, true},
        {"TCP, first ordinary port", CONN_TCP, 1024, -1, other, other, false},
        {"TCP, ephemeral port", CONN_TCP, 40000, -1, other, other, false},
        {"TCP, no port known", CONN_TCP, -1, -1, other, other, false},
        {"TCP, reserved port of another machine", CONN_TCP, 700, -1, other, me, false},
        {"TCP, reserved port, no peer", CONN_TCP, 700, -1, nullptr, me, false},
        {"TCP, reserved port, a stranger with this machine's name", CONN_TCP, 700, -1, impostor, me, false},
        {"Unix, root", CONN_UNIX, -1, 0, me, me, true},
        {"Unix, the product's user", CONN_UNIX, -1, 4242, me, me, true},
        {"Unix, an ordinary user", CONN_UNIX, -1, ordinary_uid, me, me, false},
        {"Unix, no credentials", CONN_UNIX, -1, -1, me, me, false},
        {"Unix, root, for another machine", CONN_UNIX, -1, 0, me, other, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectionStream* s = stream(c.kind, c.port, c.uid);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(proc.privilegedProcessOf(s, c.peer, c.of), c.expected);
        delete s;
    }
    // Without a stream the answer is false, even though peer and machine are the same.
    EXPECT_FALSE(proc.privilegedProcessOf(nullptr, other, other));
    ConnectionStream* s = stream(CONN_TCP, 700, -1);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(proc.privilegedProcessOfThisMachine(s, other));
    EXPECT_TRUE(proc.privilegedProcessOfThisMachine(s, me));
    delete s;
}

// Both halves use the same peer, row and handler and differ only in the port: 700 is below 1024
// and runs the handler, 40000 does not.
TEST_F(PrivilegedProcess, ARowThatAsksForOneRefusesAnOrdinaryPortBeforeTheHandler) {
    qvtest::LogCapture log(D_ALWAYS);
    ConnectionStream* s = stream(CONN_TCP, 700, -1);
    ASSERT_NE(s, nullptr);
    Thread::gainControl();
    CommandDriver<Probe>::run(*s, other, nullptr);
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(s->refused);
    delete s;

    s = stream(CONN_TCP, 40000, -1);
    ASSERT_NE(s, nullptr);
    Thread::gainControl();
    CommandDriver<Probe>::run(*s, other, nullptr);
    Thread::loseControl();
    // Still 1 from the accepted call, so the refused one never entered the handler.
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(s->refused);
    delete s;
    EXPECT_EQ(log.count("CkptOrder (command 94) from schedd07 (10.1.2.3) port 40000 is refused: only a privileged "
                        "process of a configured machine may send it."),
              1)
        << log.text();
}

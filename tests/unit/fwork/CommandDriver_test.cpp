// CommandDriver<T>::run: one transaction per call, counted on the peer,
// filtered or run to completion, released once; its result says whether the
// transaction worked and the connection is still there.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "CommandDriver.h"
#include "FileDesc.h"
#include "LogCapture.h"
#include "Machine.h"
#include "QvStream.h"
#include "Thread.h"
#include "UnservedRequest.h"

namespace {

// How many messages of `log` contain both `a` and `b`.
int countBoth(const qvtest::LogCapture& log, const std::string& a, const std::string& b) {
    int n = 0;
    for (const std::string& l : log.grep(a))
        if (l.find(b) != std::string::npos) ++n;
    return n;
}

// What the transactions of one test saw and did.
struct Record {
    int constructed = 0;
    int destroyed = 0;
    int ran = 0;
    void* parm = nullptr;
    int value = 0;
    int fail = 0;        // do_command reports failure
    int filter = 0;      // commandFilter refuses
    int keep = 0;        // do_command takes a reference of its own
    TransAction* kept = nullptr;
};
Record* rec = nullptr;

class Counted : public InboundTransAction {
public:
    Counted(QvStream& s, Machine* m) : InboundTransAction(s, m) { ++rec->constructed; }
    ~Counted() override { ++rec->destroyed; }
    int commandFilter() override { return rec->filter; }
    void do_command() override {
        ++rec->ran;
        rec->parm = parm;
        stream->route(rec->value);
        if (rec->fail) ok_flag = 0;
        if (rec->keep) {
            get_ref("kept");
            rec->kept = this;
        }
    }
};

QV_UNSERVED_REQUEST(UnservedAnswered, InboundTransAction, "Answered", true)
QV_UNSERVED_REQUEST(UnservedOneWay, InboundTransAction, "OneWay", false)

class Driver : public ::testing::Test {
protected:
    void SetUp() override {
        record = Record();
        rec = &record;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // The peer's side writes one transaction: header and the int 41.
        QvStream out(new FileDesc(fds[1]), XDR_ENCODE, true);
        out.setRouteFlag(0xC30000E4u);
        int v = 41;
        ASSERT_TRUE(out.routeHeader());
        ASSERT_TRUE(out.route(v));
        ASSERT_TRUE(out.endofrecord(1));
        in = new QvStream(new FileDesc(fds[0]), XDR_DECODE, true);
        ASSERT_TRUE(in->routeHeader());
        machine = new Machine(string("peer01"));
        machine->get_ref("test");
    }
    void TearDown() override {
        delete in;
        machine->rel_ref("test");
        rec = nullptr;
    }
    int run(void* parm = nullptr) { return CommandDriver<Counted>::run(*in, machine, parm); }
    int counter(countType k) { return machine->getTransActionCounter().getData(k); }

    qvtest::LogCapture log{D_ALWAYS | D_REFCOUNT | 0x8ULL};
    Record record;
    int fds[2] = {-1, -1};
    QvStream* in = nullptr;
    Machine* machine = nullptr;
};

}  // namespace

TEST_F(Driver, RunsOnceCountsAndReleases) {
    int parm = 5;
    Thread::gainControl();
    EXPECT_EQ(run(&parm), 1);
    EXPECT_EQ(record.constructed, 1);
    EXPECT_EQ(record.ran, 1);
    EXPECT_EQ(record.destroyed, 1);
    EXPECT_EQ(record.parm, &parm);
    EXPECT_EQ(record.value, 41);
    EXPECT_EQ(counter(TOTAL_IN_TRANSACTIONS), 1);
    EXPECT_EQ(counter(FAILED_IN_TRANSACTIONS), 0);
    EXPECT_EQ(Thread::holdsControl(), 0);  // given up after the run
    // The two reference traces of one call, naming the class.
    EXPECT_EQ(countBoth(log, "Transaction[", "reference count incremented to 1"), 1);
    EXPECT_EQ(countBoth(log, "Transaction[", "reference count decremented to 0"), 1);
    EXPECT_EQ(countBoth(log, "Counted", "reference count"), 2);
}

TEST_F(Driver, FilteredCommandIsCountedButNotRun) {
    record.filter = 1;
    Thread::gainControl();
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(record.ran, 0);
    EXPECT_EQ(record.destroyed, 1);
    EXPECT_EQ(log.count("Filter prevented transaction from executing."), 1);
    EXPECT_EQ(counter(TOTAL_IN_TRANSACTIONS), 1);
    EXPECT_EQ(counter(FAILED_IN_TRANSACTIONS), 0);
    EXPECT_EQ(Thread::holdsControl(), 1);  // thread control is not given up
    Thread::loseControl();
}

TEST_F(Driver, FailedTransactionOnALiveConnection) {
    record.fail = 1;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(counter(TOTAL_IN_TRANSACTIONS), 1);
    EXPECT_EQ(counter(FAILED_IN_TRANSACTIONS), 1);
    EXPECT_EQ(record.destroyed, 1);
}

TEST_F(Driver, BrokenConnectionGivesZeroWithoutFailure) {
    in->closeTransport();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(record.ran, 1);
    EXPECT_EQ(counter(FAILED_IN_TRANSACTIONS), 0);
}

TEST_F(Driver, HandlerReferenceOutlivesTheCall) {
    record.keep = 1;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(record.destroyed, 0);
    // The driver's release trace shows what its release leaves.
    EXPECT_EQ(log.count("reference count decremented to 1"), 1);
    record.kept->rel_ref("kept");
    EXPECT_EQ(record.destroyed, 1);
}

// An unserved request is read and dropped; the first of its kind is logged,
// later ones only with the routine trace flag.
TEST_F(Driver, UnservedRequestIsDroppedAndLoggedOnce) {
    EXPECT_EQ(CommandDriver<UnservedOneWay>::run(*in, machine, nullptr), 1);
    // A second request of the same kind, on a connection of its own.
    int two[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, two), 0);
    {
        QvStream out(new FileDesc(two[1]), XDR_ENCODE, true);
        out.setRouteFlag(0xC30000E4u);
        int v = 7;
        ASSERT_TRUE(out.routeHeader());
        ASSERT_TRUE(out.route(v));
        ASSERT_TRUE(out.endofrecord(1));
    }
    QvStream second(new FileDesc(two[0]), XDR_DECODE, true);
    ASSERT_TRUE(second.routeHeader());
    EXPECT_EQ(CommandDriver<UnservedOneWay>::run(second, machine, nullptr), 1);
    EXPECT_EQ(countBoth(log, "OneWay (command 228)", "is not served by"), 1);
}

// One whose sender waits for an answer fails, so that the connection is
// closed rather than left waiting.
TEST_F(Driver, UnservedRequestAwaitingAnAnswerFails) {
    EXPECT_EQ(CommandDriver<UnservedAnswered>::run(*in, machine, nullptr), 0);
    EXPECT_EQ(counter(FAILED_IN_TRANSACTIONS), 1);
    EXPECT_EQ(countBoth(log, "Answered (command 228)", "is not served by"), 1);
}

// Command table rows: the thread-control policy a row names is what its
// transaction does with thread control when it runs, and a row's name is the
// catalogue's unless the row gives another.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "AllCommands.h"
#include "CommandDriver.h"
#include "CommandTable.h"
#include "FileDesc.h"
#include "Machine.h"
#include "NetProcess.h"
#include "QvStream.h"
#include "Thread.h"

namespace {

int ran = 0;
int had_control = -1;  // Thread::holdsControl() inside the last run

class Probe : public InboundTransAction {
public:
    Probe(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override {
        ++ran;
        had_control = Thread::holdsControl();
    }
};

class CommandTableRows : public ::testing::Test {
protected:
    void SetUp() override {
        ran = 0;
        had_control = -1;
        peer = Machine::find_or_add(string("node07"), 1);
        static const CommandRow kRows[] = {
            {QueryMachinesCmd, &CommandDriver<Probe>::run, ROLE_ANY_USER, GIVE_UP_CONTROL},
            {StartdShutdownCmd, &CommandDriver<Probe>::run, ROLE_ANY_USER, TAKE_CONTROL},
            {CMnotifyCmd, &CommandDriver<Probe>::run, ROLE_ANY_USER, GIVE_UP_CONTROL, "CMnotifyResd"},
        };
        proc.registerCommands(kRows);
    }
    void TearDown() override {
        Thread::loseControl();
        peer->rel_ref("test");
        Machine::clearRegistry();
    }

    // Runs one command `code` as dispatch does: thread control taken, then
    // the driver. Whether the handler held thread control; -1 when it did
    // not run.
    int controlWhileRunning(int code) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        {
            QvStream out(new FileDesc(fds[1]), XDR_ENCODE, true);
            out.setRouteFlag(makeRouteWord(QV_XactCommand, QV_XactCM, (unsigned)code));
            EXPECT_TRUE(out.routeHeader() && out.endofrecord(1));
        }
        QvStream in(new FileDesc(fds[0]), XDR_DECODE, true);
        EXPECT_TRUE(in.routeHeader());
        had_control = -1;
        Thread::gainControl();
        CommandDriver<Probe>::run(in, peer, nullptr);
        return had_control;
    }

    QvNetProcess proc;
    Machine* peer = nullptr;
};

}  // namespace

TEST_F(CommandTableRows, EachTransactionRunsUnderItsRowsPolicy) {
    EXPECT_EQ(controlWhileRunning(QueryMachinesCmd), 0);
    EXPECT_EQ(controlWhileRunning(StartdShutdownCmd), 1);
    EXPECT_EQ(controlWhileRunning(CMnotifyCmd), 0);
    // A code without a row (the transaction run outside the table) keeps
    // the TransAction default and takes thread control.
    EXPECT_EQ(controlWhileRunning(QueryJobsCmd), 1);
    // A row registered without a policy takes it as well.
    proc.registerCommand(QueryJobsCmd, nullptr, &CommandDriver<Probe>::run, ROLE_ANY_USER);
    EXPECT_EQ(controlWhileRunning(QueryJobsCmd), 1);
    EXPECT_EQ(ran, 5);
    EXPECT_EQ(Thread::holdsControl(), 0);  // the driver gives it up after each run
}

TEST_F(CommandTableRows, ARowIsNamedByTheCatalogueUnlessItGivesItsOwnName) {
    struct Case {
        int code;
        const char* name;
    } cases[] = {
        {QueryMachinesCmd, "QueryMachines"},
        {StartdShutdownCmd, "StartdShutdown"},
        {CMnotifyCmd, "CMnotifyResd"},  // the row's own name
        {QueryJobsCmd, ""},             // no row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(proc.commandTable.name(c.code), c.name);
    }
    // The catalogue's names, and none for a code it does not list.
    EXPECT_STREQ(defaultCommandName(CMnotifyCmd), "CMnotify");
    EXPECT_STREQ(defaultCommandName(RegMgrNotifyCmd), "RegMgrNotify");
    EXPECT_STREQ(defaultCommandName(GetEnergyCoEfficientsCmd), "GetNodeCoEfficients");
    EXPECT_STREQ(defaultCommandName(ZrcStatQueryCmd), "ZrcStatQuery");
    EXPECT_STREQ(defaultCommandName(0), "");
    EXPECT_STREQ(defaultCommandName(CommandTableSize), "");
    // The enumerators keep their wire codes.
    EXPECT_EQ((int)StartdInfoTransaction, 20);
    EXPECT_EQ((int)ForwardStartdInfoTransaction, 228);
    EXPECT_EQ((int)ZrcStatQueryCmd, 265);
}

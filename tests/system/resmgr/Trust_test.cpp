// Who may send what to a running resource manager: every command whose row
// names a role is refused from a sender outside it before its handler runs
// (and before its body is read); a local user who is not one of the
// machine's daemons cannot speak for the machine over the Unix-domain socket.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "AllCommands.h"
#include "Element.h"
#include "FileDesc.h"
#include "QueryParms.h"
#include "QvDataModel.h"
#include "QvMachine.h"
#include "QvRegion.h"
#include "QvStream.h"
#include "ReservedPort.h"
#include "ResMgrTestSupport.h"
#include "StartdSim.h"
#include "TransAction.h"

using rmtest::countOf;
using rmtest::startdAddress;

namespace {

class TrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        address = rmtest::hostAddress();
        if (address.compare(0, 4, "127.") != 0)
            GTEST_SKIP() << "this host's name resolves to " << address << ", not to a loopback address";
        ASSERT_TRUE(master.listenTcp(address, rm.master_port)) << "stand-in master";
    }

    void startAndAccept() {
        rm.start();
        qvsim::Connection c;
        ASSERT_TRUE(master.accept(c, nullptr, 20000)) << rm.log();
        qvsim::Transaction notice;
        ASSERT_TRUE(c.readTransaction(notice, 10000));
        ASSERT_TRUE(rm.waitFor("Send QVR_RESOURCE_MGR_UP_EVENT to all registered processes."));
    }

    // Sends command `code` with a small body from `source` and waits until
    // the daemon closes the connection.
    bool sendFrom(const std::string& source, int code) {
        qvsim::Connection c;
        if (!c.connectTcp("127.0.0.1", rm.rm_port, source, 10000)) return false;
        qvsim::XdrWriter w;
        w.putInt(7).putInt(8);
        if (!c.sendTransaction(makeRouteWord(QV_XactStartd, QV_XactResd, (unsigned)code), w.bytes())) return false;
        return c.waitClosed(15000);
    }

    rmtest::ResMgrDaemon rm;
    qvsim::Listener master;
    std::string address;
};

struct Row {
    int code;
    const char* name;
    bool machine_role;  // a configured machine alone is refused at dispatch too
};

// Every role-restricted command the resource manager registers.
const Row kRestricted[] = {
    {StartdInfoTransaction, "StartdInfo", false},
    {StartdShutdownCmd, "StartdShutdown", false},
    {SendAllAdapters, "SendAllAdapters", false},
    {ScheddInfoTransaction, "ScheddInfo", true},
    {ScheddResetCmd, "ScheddReset", true},
    {ScheddShutdownCmd, "ScheddShutdown", true},
    {CMnotifyCmd, "CMnotifyResd", true},
    {MoveSpoolJobsCmd, "MoveSpoolJobs", false},
    {RegMgrNotifyCmd, "RegMgrNotifyCmd", true},
    {RmApiEventCmd, "RmApiEvent", false},
    {SendHeartbeatStatusCmd, "HeartbeatStatus", true},
    {RegmgrInfoTransaction, "RegionMgrInfo", true},
    {QueryRegisteredHostsCmd, "QueryRegisteredHosts", false},
    {EventQueueDisabledCmd, "EventQueueDisabled", false},
    {ForwardStartdInfoTransaction, "ForwardStartdInfo", true},
    {QueryMachineVersionCmd, "QueryMachineVersion", true},
    {JobEligibleCmd, "JobEligible", false},
    {GetEnergyCoEfficientsCmd, "GetNodeCoEfficients", false},
    {SendPowerModeCmd, "SendPowerModeCmd", false},
    {ChangePowerModeCmd, "ChangePowerModeCmd", true},
    {StartdVerifyNeededCmd, "StartdVerifyNeeded", false},
};
const int kRows = (int)(sizeof kRestricted / sizeof kRestricted[0]);

std::string queriedMachine(qvsim::Connection& c, const std::string& name);

std::string refusal(const Row& r, const std::string& from) {
    return std::string(r.name) + " (command " + std::to_string(r.code) + ") from " + from + " is refused";
}

TEST_F(TrustTest, EveryRoleRestrictedCommandIsRefusedFromOutsideItsRoleBeforeItsHandlerRuns) {
    // Configured machines that run no schedd, manage no region and are no
    // manager candidate: one per command, so each refusal is logged.
    std::vector<std::string> members;
    for (int i = 0; i < kRows; ++i) members.push_back(startdAddress(i));
    rm.writeConfig(members);
    startAndAccept();

    for (int i = 0; i < kRows; ++i) {
        const Row& r = kRestricted[i];
        const std::string stranger = "127.0.1." + std::to_string(10 + i);
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(sendFrom(stranger, r.code));
        if (r.machine_role) {
            EXPECT_TRUE(sendFrom(members[i], r.code));
        }
    }
    // The administrator's registration answers its own refusal: it reaches
    // its handler, which cannot read this body and says so (ack 5).
    {
        qvsim::Connection c;
        ASSERT_TRUE(c.connectTcp("127.0.0.1", rm.rm_port, "127.0.1.200", 10000));
        qvsim::XdrWriter w;
        w.putInt(7).putInt(8);
        ASSERT_TRUE(c.sendTransaction(makeRouteWord(QV_XactStartd, QV_XactResd, (unsigned)RmRegisterCmd), w.bytes()));
        std::string reply;
        ASSERT_TRUE(c.readRecord(reply, 15000));
        qvsim::XdrReader rd(reply);
        int32_t ack = -1;
        EXPECT_TRUE(rd.getInt(ack));
        EXPECT_EQ(5, ack);
    }
    // An energy tag deletion names its user in the body: its handler
    // believes the name only for the user the connection vouches for (none
    // from here) or an administrator, and answers the refusal (ack -1).
    {
        qvsim::Connection c;
        ASSERT_TRUE(c.connectTcp("127.0.0.1", rm.rm_port, "127.0.1.201", 10000));
        qvsim::XdrWriter w;
        w.putString("root").putString("").putString("").putHyper(0);
        ASSERT_TRUE(
            c.sendTransaction(makeRouteWord(QV_XactAPI, QV_XactResd, (unsigned)DeleteEnergyTagCmd), w.bytes()));
        std::string reply;
        ASSERT_TRUE(c.readRecord(reply, 15000));
        qvsim::XdrReader rd(reply);
        int32_t ack = 0;
        EXPECT_TRUE(rd.getInt(ack));
        EXPECT_EQ(-1, ack);
    }

    for (int i = 0; i < kRows; ++i) {
        const Row& r = kRestricted[i];
        const std::string stranger = "127.0.1." + std::to_string(10 + i);
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(rm.waitFor(refusal(r, stranger))) << rm.log();
        if (r.machine_role) {
            EXPECT_TRUE(rm.waitFor(refusal(r, members[i])));
        }
    }
    EXPECT_TRUE(rm.waitFor("Could not receive registration parms"));
    EXPECT_TRUE(rm.waitFor("an unknown user from 127.0.1.201 may not delete the energy tags of root")) << rm.log();
    std::string log = rm.log();
    // No handler ran for a refused command: none logged a word of it.
    for (int i = 0; i < kRows; ++i) {
        const Row& r = kRestricted[i];
        const std::string stranger = "127.0.1." + std::to_string(10 + i);
        EXPECT_EQ(1, countOf(log, "(command " + std::to_string(r.code) + ") from " + stranger)) << r.name;
    }
    // Only the registration's handler ran (and refused the body).
    EXPECT_EQ(1, countOf(log, "Could not receive registration parms"));
    EXPECT_EQ(0, countOf(log, "@@@ StartdInfo"));
    EXPECT_EQ(0, countOf(log, "Send QVR_MACHINE_CONFIG_EVENT"));
    EXPECT_EQ(-1, rm.waitExit(0));
    // The machines' constructor lines are in the log, not on standard error.
    EXPECT_GE(countOf(log, "ResMgrMachine constructor"), kRows + 1);
    EXPECT_EQ(0, countOf(qvtest::readFile(rm.dir.file("daemon.out.1")), "ResMgrMachine constructor"));
}

TEST_F(TrustTest, AFloodOfRefusedCommandsIsLoggedOnlySoOften) {
    rm.writeConfig({startdAddress(0)});
    startAndAccept();
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(sendFrom("127.0.1.8", StartdInfoTransaction));
    // Another peer's refusals are logged on their own.
    ASSERT_TRUE(sendFrom("127.0.1.7", StartdInfoTransaction));
    ASSERT_TRUE(rm.waitFor("StartdInfo (command 20) from 127.0.1.7 is refused"));
    EXPECT_EQ(5, countOf(rm.log(), "StartdInfo (command 20) from 127.0.1.8 is refused"));
}

TEST_F(TrustTest, RefusedSenderIsCutOffBeforeItsBodyIsRead) {
    rm.writeConfig({startdAddress(0)});
    startAndAccept();

    // A 250 MiB startd report from outside the cluster: the daemon closes
    // the connection after the header, so little of the body gets out.
    qvsim::Connection c;
    ASSERT_TRUE(c.connectTcp("127.0.0.1", rm.rm_port, "127.0.1.9", 10000));
    const uint32_t size = 250u << 20;
    std::string header = qvsim::transactionRecord(makeRouteWord(QV_XactStartd, QV_XactResd, StartdInfoTransaction), "");
    struct timeval tv = {10, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // One record: the fragment mark, the connection header, then the body.
    uint32_t mark = htonl(0x80000000u | (uint32_t)(header.size() + size));
    std::string start = std::string(reinterpret_cast<const char*>(&mark), 4) + header;
    std::string chunk(1 << 20, 'x');
    size_t sent = ::send(c.fd(), start.data(), start.size(), MSG_NOSIGNAL) == (ssize_t)start.size() ? 0 : size;
    while (sent < size) {
        ssize_t n = ::send(c.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += (size_t)n;
    }
    EXPECT_LT(sent, (size_t)64 << 20) << "the daemon went on reading the body";
    EXPECT_TRUE(rm.waitFor("StartdInfo (command 20) from 127.0.1.9 is refused"));
    EXPECT_TRUE(rm.streamAnswers());
}

TEST_F(TrustTest, ConfiguredMachinesReportIsReadOnlyUpToWhatAReportCanNeed) {
    const std::string member = startdAddress(0);
    rm.writeConfig({member});
    startAndAccept();
    // 32 MiB from a configured machine: refused once the body passes the
    // bound of one machine's report, the rest is never read.
    for (int code : {(int)StartdInfoTransaction, (int)SendAllAdapters}) {
        qvsim::Connection c;
        ASSERT_TRUE(c.connectTcp("127.0.0.1", rm.rm_port, member, 10000));
        const uint32_t size = 32u << 20;
        std::string header = qvsim::transactionRecord(makeRouteWord(QV_XactStartd, QV_XactResd, (unsigned)code), "");
        struct timeval tv = {10, 0};
        setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        uint32_t mark = htonl(0x80000000u | (uint32_t)(header.size() + size));
        std::string start = std::string(reinterpret_cast<const char*>(&mark), 4) + header;
        std::string chunk(1 << 20, '\0');
        size_t sent = ::send(c.fd(), start.data(), start.size(), MSG_NOSIGNAL) == (ssize_t)start.size() ? 0 : size;
        while (sent < size) {
            ssize_t n = ::send(c.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += (size_t)n;
        }
        EXPECT_LT(sent, (size_t)size) << code;
    }
    EXPECT_TRUE(rm.waitFor("the record body is above the limit of 1048576 bytes", 2)) << rm.log();
    EXPECT_EQ(0, countOf(rm.log(), "Send QVR_MACHINE_CONFIG_EVENT for machine " + member));
    // The machine's own report of the usual size is taken.
    qvsim::StartdSim sim("127.0.0.1", rm.rm_port);
    sim.add(member, member);
    ASSERT_TRUE(sim.sendStartdInfo(0));
    EXPECT_TRUE(rm.waitFor("Send QVR_MACHINE_CONFIG_EVENT for machine " + member));
}

TEST_F(TrustTest, StartdValuesOutOfRangeAreRefusedAndTheRestOfTheReportKept) {
    qv_data_model_ready();
    const std::string member = startdAddress(0);
    rm.writeConfig({member});
    startAndAccept();
    qvsim::StartdSim sim("127.0.0.1", rm.rm_port);
    sim.add(member, member);
    ASSERT_TRUE(sim.sendStartdInfo(0));
    ASSERT_TRUE(rm.waitFor("Send QVR_MACHINE_CONFIG_EVENT for machine " + member));

    qvsim::StartdMachine bad = sim.machine(0);
    bad.cpus = -4;
    bad.architecture = std::string(1000, 'a');
    bad.opsys = "Linux9";
    bad.swap_space = -1;
    qvsim::Connection c;
    ASSERT_TRUE(c.connectTcp("127.0.0.1", rm.rm_port, member, 10000));
    ASSERT_TRUE(c.sendTransaction(qvsim::StartdSim::kStartdInfoRoute, qvsim::StartdSim::startdInfoBody(bad)));
    EXPECT_TRUE(rm.waitFor("Startd report of " + member + ": the cpu count -4 is out of range")) << rm.log();
    EXPECT_TRUE(rm.waitFor("Startd report of " + member + ": the architecture (1000 characters) is out of range"));
    EXPECT_TRUE(rm.waitFor("Startd report of " + member + ": the swap space -1 is out of range"));
    // The values in range are taken, the others stay as they were.
    std::string seen;
    for (int i = 0; i < 100 && seen != "4 x86_64 Linux9"; ++i) {
        qvsim::Connection q;
        ASSERT_TRUE(q.connectUnix(rm.unixPath()));
        seen = queriedMachine(q, member);
        if (seen != "4 x86_64 Linux9") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ("4 x86_64 Linux9", seen);
}

// The ending integer of a job query sent on `fd` (taken over) naming `user`;
// -1 when the answer did not end with one.
int jobQueryEnding(int fd, const std::string& user) {
    QvStream s(new FileDesc(fd), XDR_ENCODE, true);
    QueryParms p;
    p.flag = QUERY_ALL;
    p.name = string(user.c_str());
    struct passwd* pw = getpwnam(user.c_str());
    p.uid = pw ? (int)pw->pw_uid : -1;
    s.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactResd, QueryJobsCmd));
    if (!s.routeHeader() || !s.route(static_cast<Element&>(p)) || !s.endofrecord(1)) return -1;
    s.decode();
    for (int i = 0; i < 1000; ++i) {
        Element* e = nullptr;
        if (!s.route(e)) return -1;
        if (!e) continue;
        if (e->type() == QV_IntegerType) {
            int v = -1;
            e->to_int(v);
            Element::release_decoded(e);
            return v;
        }
        Element::release_decoded(e);
    }
    return -1;
}

// A TCP connection to the daemon from `source`, from a reserved port when
// `reserved`; the descriptor, or -1.
int connectFrom(int port, const std::string& source, bool reserved) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (!reserved || !bindReservedPort(fd, AF_INET, source.c_str())) {
        struct sockaddr_in a;
        std::memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &a.sin_addr);
        if (::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || reserved) {
            ::close(fd);
            return -1;
        }
    }
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(TrustTest, AUserNamedOverTcpIsBelievedOnlyFromAReservedPortOfAConfiguredMachine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a reserved port";
    qv_data_model_ready();
    const std::string member = startdAddress(0);
    // Users of this machine, so that the query's user check passes.
    if (!getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
    rm.writeConfig({member}, "QUOV_ADMIN = root\n");
    startAndAccept();
    struct Case {
        std::string source;
        bool reserved;
        std::string claimed;
        int ending;
    } cases[] = {
        {member, true, "root", 1},           // root on a configured machine vouches for its user
        {member, true, "nobody", 0},         // ... who must be an administrator
        {member, false, "root", 0},          // any user of that machine could send this
        {"127.0.1.77", true, "root", 0},     // root elsewhere proves nothing here
    };
    for (const Case& c : cases) {
        int fd = connectFrom(rm.rm_port, c.source, c.reserved);
        ASSERT_GE(fd, 0) << c.source;
        EXPECT_EQ(c.ending, jobQueryEnding(fd, c.claimed))
            << c.source << (c.reserved ? " reserved" : "") << " claiming " << c.claimed << "\n" << rm.log();
    }
}

TEST_F(TrustTest, UnprivilegedLocalUserCannotReportForTheMachine) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
    struct passwd* pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    ::chmod(rm.dir.path().c_str(), 0755);
    rm.writeConfig({});
    startAndAccept();
    ::chmod(rm.dir.file("comm").c_str(), 0755);

    // As nobody: a startd report and a shut-down for the daemon's own host.
    pid_t child = fork();
    if (child == 0) {
        if (setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        int refused = 0;
        for (int code : {(int)StartdInfoTransaction, (int)StartdShutdownCmd}) {
            qvsim::Connection c;
            if (!c.connectUnix(rm.unixPath())) _exit(3);
            if (!c.sendTransaction(makeRouteWord(QV_XactStartd, QV_XactResd, (unsigned)code), std::string(8, '\0')))
                _exit(4);
            if (c.waitClosed(15000)) ++refused;
        }
        _exit(refused == 2 ? 0 : 5);
    }
    int st = 0;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
    EXPECT_TRUE(rm.waitFor("StartdInfo (command 20) from user nobody on the Unix-domain socket is refused"))
        << rm.log();
    EXPECT_TRUE(rm.waitFor("StartdShutdown (command 27) from user nobody on the Unix-domain socket is refused"));
    std::string log = rm.log();
    EXPECT_EQ(0, countOf(log, "@@@ StartdInfo"));
    EXPECT_EQ(0, countOf(log, "@@@ StartdShutdown"));
    EXPECT_EQ(0, countOf(log, "Send QVR_MACHINE_DOWN_EVENT"));
}

// A machine query on `c` (taken over): whether the whole answer came back.
bool queryAnswered(qvsim::Connection& c) {
    QvStream s(new FileDesc(::dup(c.fd())), XDR_ENCODE, true);
    c.close();
    QueryParms p;
    p.flag = QUERY_ALL;
    s.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactResd, QueryMachinesCmd));
    if (!s.routeHeader() || !s.route(static_cast<Element&>(p)) || !s.endofrecord(1)) return false;
    s.decode();
    for (int i = 0; i < 1000; ++i) {
        Element* e = nullptr;
        if (!s.route(e)) return false;
        if (!e) continue;
        bool ending = e->type() == QV_IntegerType;
        Element::release_decoded(e);
        if (ending) return true;
    }
    return false;
}

// The machine `name` as a query over `c` (taken over) answers it:
// "cpus arch opsys", or "" when it is not in the answer.
std::string queriedMachine(qvsim::Connection& c, const std::string& name) {
    QvStream s(new FileDesc(::dup(c.fd())), XDR_ENCODE, true);
    c.close();
    QueryParms p;
    p.flag = QUERY_ALL;
    s.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactResd, QueryMachinesCmd));
    if (!s.routeHeader() || !s.route(static_cast<Element&>(p)) || !s.endofrecord(1)) return "";
    s.decode();
    std::string found;
    for (int i = 0; i < 1000; ++i) {
        Element* e = nullptr;
        if (!s.route(e)) break;
        if (!e) continue;
        bool ending = e->type() == QV_IntegerType;
        if (QvMachine* m = dynamic_cast<QvMachine*>(e))
            if (name == m->getName().c_str())
                found = std::to_string(m->get_cpus()) + " " + m->get_architecture().c_str() + " " +
                        m->get_opsys().c_str();
        Element::release_decoded(e);
        if (ending) break;
    }
    return found;
}

// Machine queries from `source`, one after another on one connection.
class QueryConnection {
public:
    QueryConnection(int port, const std::string& source) {
        qvsim::Connection c;
        if (c.connectTcp("127.0.0.1", port, source, 10000)) s_.reset(new QvStream(new FileDesc(::dup(c.fd())), XDR_ENCODE, true));
    }
    bool open() const { return s_ != nullptr; }
    // Whether the next query on the connection is answered whole.
    bool ask() {
        if (!s_) return false;
        QvStream& s = *s_;
        s.encode();
        QueryParms p;
        p.flag = QUERY_ALL;
        s.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactResd, QueryMachinesCmd));
        if (!s.routeHeader() || !s.route(static_cast<Element&>(p)) || !s.endofrecord(1)) return false;
        s.decode();
        for (int i = 0; i < 1000; ++i) {
            Element* e = nullptr;
            if (!s.route(e)) return false;
            if (!e) continue;
            bool ending = e->type() == QV_IntegerType;
            Element::release_decoded(e);
            if (ending) return true;
        }
        return false;
    }

private:
    std::unique_ptr<QvStream> s_;
};

TEST_F(TrustTest, AConnectionIsJudgedByTheConfigurationInForceWhenItsCommandRuns) {
    qv_data_model_ready();
    const std::string stays = startdAddress(0), leaves = startdAddress(1);
    const std::string both = "MACHINE_AUTHENTICATE = true\n";
    rm.writeConfig({stays, leaves}, both);
    startAndAccept();

    // Connections from both machines, let in and answered under the first
    // configuration.
    const int kEach = 4;
    std::vector<std::unique_ptr<QueryConnection>> from_stays, from_leaves;
    for (int i = 0; i < kEach; ++i) {
        from_stays.emplace_back(new QueryConnection(rm.rm_port, stays));
        from_leaves.emplace_back(new QueryConnection(rm.rm_port, leaves));
        ASSERT_TRUE(from_stays.back()->ask()) << rm.log();
        ASSERT_TRUE(from_leaves.back()->ask()) << rm.log();
    }
    // The second configuration drops one machine. The daemon logs this line
    // while it holds the configuration for writing: a command read after it
    // runs under the new configuration.
    rm.writeConfig({stays}, both);
    rm.kill(SIGHUP);
    ASSERT_TRUE(rm.waitFor("Re reading config file"));
    // A connection let in by the old membership is judged by the new one:
    // refused as a whole, not answered as the old membership would have.
    for (auto& q : from_leaves) EXPECT_FALSE(q->ask());
    for (auto& q : from_stays) EXPECT_TRUE(q->ask()) << rm.log();
    // Why, in the log (these lines are rate-limited per sender: at least the first).
    EXPECT_TRUE(rm.waitFor("A connection from " + leaves + " (" + leaves + ") is refused: it is not a machine of this cluster."))
        << rm.log();

    // A storm of reconfigurations that add the machine and drop it again,
    // while connections arrive: the machine that stays is answered every
    // time, and the daemon keeps running.
    // The administration file is replaced whole, so that a read never sees
    // half of one.
    const std::string admin = rm.dir.file("Quov_admin"), without = qvtest::readFile(admin);
    rm.writeConfig({stays, leaves}, both);
    const std::string with = qvtest::readFile(admin);
    std::atomic<bool> done(false);
    std::thread storm([&] {
        for (int i = 0; i < 40; ++i) {
            qvtest::writeFile(admin + ".new", i % 2 ? without : with);
            ::rename((admin + ".new").c_str(), admin.c_str());
            rm.kill(SIGHUP);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        done = true;
    });
    int asked = 0, answered = 0;
    while (!done) {
        QueryConnection a(rm.rm_port, stays), b(rm.rm_port, leaves);
        (void)b.ask();
        ++asked;
        if (a.ask() && a.ask()) ++answered;
    }
    storm.join();
    EXPECT_GT(asked, 0);
    EXPECT_EQ(asked, answered) << rm.log();
    EXPECT_EQ(-1, rm.waitExit(0));
    EXPECT_TRUE(rm.streamAnswers());
}

// Seconds since `t0`.
// The bound on one peer's bodies in flight (kPeerBodyBound), in KiB.
const size_t kPeerBodyBoundKiB = 64u << 10;

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(TrustTest, FloodsFromOnePeerAndOneLocalUserLockNobodyOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
    struct passwd* pw = getpwnam("nobody");
    if (!pw) GTEST_SKIP() << "no user nobody";
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max < 8192) GTEST_SKIP() << "the descriptor limit is below 8192";
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max < 65536 ? rl.rlim_max : 65536;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    qv_data_model_ready();
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    ::chmod(rm.dir.path().c_str(), 0755);
    const std::string member = startdAddress(0);
    rm.writeConfig({member});
    startAndAccept();
    ::chmod(rm.dir.file("comm").c_str(), 0755);

    // 1,100 Unix-domain connections from nobody, held until told to go.
    int ready[2], go[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(go));
    pid_t child = fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        if (setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        std::vector<qvsim::Connection*> held;
        for (int i = 0; i < 1100; ++i) {
            qvsim::Connection* c = new qvsim::Connection;
            if (c->connectUnix(rm.unixPath())) held.push_back(c);
        }
        char n = held.size() >= 1000 ? 1 : 0;
        if (::write(ready[1], &n, 1) != 1) _exit(3);
        char x;
        (void)::read(go[0], &x, 1);
        for (qvsim::Connection* c : held) delete c;
        _exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);

    // 5,000 connections from one address outside the cluster: most idle,
    // every tenth with one byte of a record and no more.
    std::vector<qvsim::Connection*> flood;
    for (int i = 0; i < 5000; ++i) {
        qvsim::Connection* c = new qvsim::Connection;
        if (!c->connectTcp("127.0.0.1", rm.rm_port, "127.0.1.50", 10000)) {
            delete c;
            continue;
        }
        if (i % 10 == 0) (void)::send(c->fd(), "\x80", 1, MSG_NOSIGNAL);
        flood.push_back(c);
    }
    ASSERT_FALSE(flood.empty());
    // The first was let in: it stays open until the first-record time-out.
    EXPECT_FALSE(flood[0]->waitClosed(0));
    char n = 0;
    ASSERT_EQ(1, ::read(ready[0], &n, 1));
    EXPECT_EQ(1, n) << "the local user could not open its connections";
    EXPECT_GE(flood.size(), 4000u);

    // While both floods are held: a configured machine's query over TCP
    // and root's over the Unix-domain socket are answered at once.
    auto t0 = std::chrono::steady_clock::now();
    qvsim::Connection tcp;
    ASSERT_TRUE(tcp.connectTcp("127.0.0.1", rm.rm_port, member, 10000));
    EXPECT_TRUE(queryAnswered(tcp)) << rm.log();
    const double tcp_s = since(t0);
    t0 = std::chrono::steady_clock::now();
    qvsim::Connection local;
    ASSERT_TRUE(local.connectUnix(rm.unixPath()));
    EXPECT_TRUE(queryAnswered(local));
    const double unix_s = since(t0);
    // Measured, not a tight bound: the machine is shared with other tests.
    std::printf("configured machine's query answered in %.3f s, Unix-domain query in %.3f s\n", tcp_s, unix_s);
    EXPECT_LT(tcp_s, 10.0);
    EXPECT_LT(unix_s, 10.0);

    EXPECT_TRUE(rm.waitFor("A connection from 127.0.1.50 is refused: the peer holds as many connections as it may."));
    EXPECT_TRUE(rm.waitFor("A connection from user nobody on the Unix-domain socket is refused"));
    // The connections that were let in and never sent a whole record are
    // closed after the first-record time-out.
    EXPECT_TRUE(flood[0]->waitClosed(20000));

    char x = 1;
    ASSERT_EQ(1, ::write(go[1], &x, 1));
    int st = 0;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    ::close(ready[0]);
    ::close(go[1]);
    for (qvsim::Connection* c : flood) delete c;
    setrlimit(RLIMIT_NOFILE, &rl);
    EXPECT_TRUE(rm.streamAnswers());
}

// The daemon's peak resident memory (VmHWM) in KiB; -1 when unknown.
long peakResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::atol(line.c_str() + 6);
    return -1;
}

TEST_F(TrustTest, BigBodiesFromOnePeerAreReadOnlyAsFarAsThePeersBoundAllows) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to bind a reserved port";
    qv_data_model_ready();
    // A region of 50 machines, so that a forward of 49 MiB is legal; its
    // first machine is the region manager.
    std::vector<std::string> members;
    for (int i = 0; i < 50; ++i) members.push_back("127.0.0." + std::to_string(10 + i));
    const std::string regmgr = members[0];
    rm.writeConfig(members);
    std::string admin = "testcluster: type = cluster\n"
                        "r1: type = region\n        region_mgr_list = " + regmgr + "\n"
                        "mg1: type = machine_group\n        region = r1\n" +
                        rmtest::hostName() + ": type = machine\n        machine_group = mg1\n";
    for (const std::string& m : members) admin += m + ": type = machine\n        machine_group = mg1\n";
    qvtest::writeFile(rm.dir.file("Quov_admin"), admin);
    startAndAccept();
    // The region manager takes its region over (189), from a reserved port.
    {
        int fd = connectFrom(rm.rm_port, regmgr, true);
        ASSERT_GE(fd, 0);
        QvStream s(new FileDesc(fd), XDR_ENCODE, true);
        s.setRouteFlag(makeRouteWord(QV_XactRegMgr, QV_XactResd, RegMgrNotifyCmd));
        QvRegion* r = new QvRegion(string("r1"));
        r->get_ref("test");
        ASSERT_TRUE(s.routeHeader() && s.route(static_cast<Element* const&>(static_cast<Element*>(r))) &&
                    s.endofrecord(1));
        r->rel_ref("test");
    }
    ASSERT_TRUE(rm.waitFor("active region manager " + regmgr + " is now UP")) << rm.log();
    const long idle = peakResidentKiB(rm.pid);
    ASSERT_GT(idle, 0);

    // 16 connections from the region manager's reserved ports, each with a
    // forward (228) of 49 MiB, all at once.
    const uint32_t size = 49u << 20;
    const std::string header =
        qvsim::transactionRecord(makeRouteWord(QV_XactRegMgr, QV_XactResd, ForwardStartdInfoTransaction), "");
    std::vector<std::thread> senders;
    std::atomic<int> sent_whole(0);
    for (int i = 0; i < 16; ++i)
        senders.emplace_back([&] {
            int fd = connectFrom(rm.rm_port, regmgr, true);
            if (fd < 0) return;
            struct timeval tv = {240, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            uint32_t mark = htonl(0x80000000u | (uint32_t)(header.size() + size));
            std::string start = std::string(reinterpret_cast<const char*>(&mark), 4) + header;
            std::string chunk(1 << 20, 'x');
            size_t sent = ::send(fd, start.data(), start.size(), MSG_NOSIGNAL) == (ssize_t)start.size() ? 0 : size;
            while (sent < size) {
                ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), (size_t)(size - sent)), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += (size_t)n;
            }
            if (sent == size) sent_whole.fetch_add(1);
            ::shutdown(fd, SHUT_WR);
            char b;
            while (::recv(fd, &b, 1, 0) > 0) {
            }
            ::close(fd);
        });
    for (std::thread& t : senders) t.join();
    // Every body was read (the bound holds them back, it refuses none).
    EXPECT_EQ(16, sent_whole.load());
    EXPECT_TRUE(rm.waitFor("Forwarding startd update info to central manager daemon.", 16, 120000)) << rm.log();
    const long peak = peakResidentKiB(rm.pid);
    std::printf("VmHWM idle %ld KiB, after 16 bodies of 49 MiB %ld KiB (bound %zu KiB)\n", idle, peak,
                kPeerBodyBoundKiB);
    EXPECT_LT(peak, idle + (long)kPeerBodyBoundKiB);
    EXPECT_TRUE(rm.streamAnswers());
}

// Runs the daemon with `args` and the test's configuration; its exit status
// (-1 when it did not end within the time) and what it printed.
int runDaemon(rmtest::ResMgrDaemon& rm, const std::vector<std::string>& args, std::string& out, int timeout_ms) {
    std::string prog = std::string(QV_BUILD_DIR) + "/resmgr/Quov_resource_mgr";
    std::string path = rm.dir.file("run.out");
    std::string cfg = "QUOV_CONFIG=" + rm.dir.file("Quov.cfg");
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        std::vector<std::string> a = {prog};
        for (const std::string& x : args) a.push_back(x);
        std::vector<char*> argv;
        for (std::string& x : a) argv.push_back(&x[0]);
        argv.push_back(nullptr);
        std::string path_env = "PATH=/usr/bin:/bin";
        char* envp[] = {&cfg[0], &path_env[0], nullptr};
        ::execve(prog.c_str(), argv.data(), envp);
        ::_exit(127);
    }
    int status = rm.waitExit(timeout_ms, pid);
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    out = qvtest::readFile(path);
    return status;
}

TEST(ResMgrStart, UnknownOptionsPrintTheUsageAndEndAtOnce) {
    rmtest::ResMgrDaemon rm;
    rm.writeConfig({});
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"-f", "-x"}, {"-c"}, {"-f", "-c", rm.dir.file("comm"), "extra"}}) {
        std::string out;
        EXPECT_EQ(2, runDaemon(rm, args, out, 10000)) << args[0];
        EXPECT_NE(std::string::npos,
                  out.find("Usage: Quov_resource_mgr [-v] [-f] [-c communication_directory] [-C core_directory]"))
            << out;
    }
}

TEST(ResMgrStart, RefusedFirstConfigurationEndsTheDaemonWithItsReason) {
    rmtest::ResMgrDaemon rm;
    rm.writeConfig({});
    // Two clusters: the configuration is refused as a whole.
    qvtest::writeFile(rm.dir.file("Quov_admin"), qvtest::readFile(rm.dir.file("Quov_admin")) + "other: type = cluster\n");
    std::string out;
    EXPECT_EQ(1, runDaemon(rm, {"-f", "-c", rm.dir.file("comm")}, out, 20000));
    EXPECT_NE(std::string::npos, out.find("Quov_admin")) << out;
    EXPECT_NE(std::string::npos, out.find("The configuration was refused at start-up; the daemon ends.")) << out;
    // A missing configuration file likewise.
    qvtest::writeFile(rm.dir.file("Quov.cfg"), "QuovConfig = " + rm.dir.file("nosuch") + "\n");
    EXPECT_EQ(1, runDaemon(rm, {"-f", "-c", rm.dir.file("comm")}, out, 20000));
    EXPECT_NE(std::string::npos, out.find("nosuch")) << out;
    struct stat st;
    EXPECT_NE(0, ::stat(rm.unixPath().c_str(), &st)) << "the daemon opened its listeners";
}

}  // namespace

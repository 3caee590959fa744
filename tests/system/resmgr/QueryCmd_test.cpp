// The machine queries of a running resource manager, asked as the status
// command asks them: over the daemon's Unix-domain socket (where the kernel
// vouches for the requesting user) and over TCP from a configured machine or
// from an address the cluster does not know; the ending integer tells the
// requester whether it is an administrator.
#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AllCommands.h"
#include "FileDesc.h"
#include "NetRecordStream.h"
#include "QueryParms.h"
#include "QvDataModel.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvStream.h"
#include "QvrApi.h"
#include "ResMgrTestSupport.h"
#include "StartdSim.h"
#include "TransAction.h"

using rmtest::startdAddress;

namespace {

std::string runnerName() {
    struct passwd* pw = getpwuid(getuid());
    return pw && pw->pw_name ? pw->pw_name : std::to_string(getuid());
}

struct Answer {
    bool complete = false;  // the reply ended with the ending integer
    std::vector<std::string> names;
    int ending = -1;
};

class QueryDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        address = rmtest::hostAddress();
        if (address.compare(0, 4, "127.") != 0)
            GTEST_SKIP() << "this host's name resolves to " << address << ", not to a loopback address";
        qv_data_model_ready();
        NetRecordStream::timeout_interval = 30;
        ASSERT_TRUE(master.listenTcp(address, rm.master_port)) << "stand-in master";
        machines = {startdAddress(0), startdAddress(1), startdAddress(2)};
        rm.writeConfig(machines, "QUOV_ADMIN = " + runnerName() + "\n");
        rm.start();
        qvsim::Connection c;
        ASSERT_TRUE(master.accept(c, nullptr, 20000)) << rm.log();
        qvsim::Transaction notice;
        ASSERT_TRUE(c.readTransaction(notice, 10000));

        // Two of the three machines report (the daemon counts its own machine as heard from).
        qvsim::StartdSim sim("127.0.0.1", rm.rm_port);
        for (const std::string& m : machines) sim.add(m, m);
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(sim.sendStartdInfo(i)) << sim.lastError();
            ASSERT_TRUE(rm.waitFor("Send QVR_MACHINE_CONFIG_EVENT for machine " + machines[i])) << rm.log();
        }
    }

    // One query on connection `c` (taken over): the request as the client
    // interface writes it, then the reply up to the ending integer.
    static Answer ask(qvsim::Connection& c, int code, int flag, const std::string& user,
                      const std::vector<std::string>& hosts = {}) {
        Answer a;
        QvStream s(new FileDesc(::dup(c.fd())), XDR_ENCODE, true);
        c.close();
        QueryParms p;
        p.flag = flag;
        p.name = string(user.c_str());
        for (const std::string& h : hosts) p.host_list.insert(string(h.c_str()));
        s.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactResd, (unsigned)code));
        if (!s.routeHeader() || !s.route(static_cast<Element&>(p)) || !s.endofrecord(1)) return a;
        s.decode();
        for (int i = 0; i < 1000; ++i) {
            Element* e = nullptr;
            if (!s.route(e)) break;
            if (!e) continue;
            if (e->type() == QV_IntegerType) {
                e->to_int(a.ending);
                e->deallocate();
                a.complete = true;
                break;
            }
            if (QvMachine* m = dynamic_cast<QvMachine*>(e)) a.names.push_back(m->getName().c_str());
            if (QvMachineGroup* g = dynamic_cast<QvMachineGroup*>(e)) a.names.push_back(g->get_name().c_str());
            Element::release_decoded(e);
        }
        std::sort(a.names.begin(), a.names.end());
        return a;
    }

    Answer askUnix(int code, int flag, const std::string& user, const std::vector<std::string>& hosts = {}) {
        qvsim::Connection c;
        EXPECT_TRUE(c.connectUnix(rm.unixPath())) << c.error();
        return ask(c, code, flag, user, hosts);
    }
    Answer askTcpFrom(const std::string& source, int code, int flag, const std::string& user) {
        qvsim::Connection c;
        EXPECT_TRUE(c.connectTcp("127.0.0.1", rm.rm_port, source, 10000)) << c.error();
        return ask(c, code, flag, user);
    }

    rmtest::ResMgrDaemon rm;
    qvsim::Listener master;
    std::string address;
    std::vector<std::string> machines;

    // What a query of every machine answers: the machines that reported and
    // the daemon's own machine, in name order.
    std::vector<std::string> answered() const {
        std::vector<std::string> v = {machines[0], machines[1], rmtest::hostName()};
        std::sort(v.begin(), v.end());
        return v;
    }
};

TEST_F(QueryDaemonTest, MachineQueryAnswersReportedMachinesAndEndsWithZero) {
    const std::string me = runnerName();
    const std::vector<std::string> reported = answered();

    // The machine queries store no user: even an administrator the kernel
    // vouches for gets the ending integer 0.
    Answer local = askUnix(QueryMachinesCmd, QUERY_ALL, "");
    ASSERT_TRUE(local.complete) << rm.log();
    EXPECT_EQ(reported, local.names);
    EXPECT_EQ(0, local.ending);

    for (const std::string& source : {machines[2], std::string("127.0.0.77")}) {
        Answer a = askTcpFrom(source, QueryMachinesCmd, QUERY_ALL, me);
        ASSERT_TRUE(a.complete) << source << "\n" << rm.log();
        EXPECT_EQ(reported, a.names) << source;
        EXPECT_EQ(0, a.ending) << source;
    }

    // Named machines: an unknown name is skipped; a group answers its reported members.
    Answer named = askUnix(QueryMachinesCmd, QUERY_HOST, "", {"nosuch", machines[1], machines[2]});
    ASSERT_TRUE(named.complete);
    EXPECT_EQ((std::vector<std::string>{machines[1]}), named.names);
    Answer group = askUnix(QueryMachineGroupCmd, QUERY_HOST, "", {machines[0]});
    ASSERT_TRUE(group.complete);
    EXPECT_EQ((std::vector<std::string>{"mg1"}), group.names);
    EXPECT_EQ(0, group.ending);
}

TEST_F(QueryDaemonTest, GarbledQueryClosesTheConnectionAndTheDaemonGoesOn) {
    qvsim::Connection c;
    ASSERT_TRUE(c.connectUnix(rm.unixPath()));
    // The parameters' type id, a host list attribute, then the record ends.
    std::string body("\x00\x00\x00\x2b\x00\x00\x90\x8d\x00\x00\x00\x05", 12);
    ASSERT_TRUE(c.sendTransaction(makeRouteWord(QV_XactAPI, QV_XactResd, QueryMachinesCmd), body));
    EXPECT_TRUE(c.waitClosed(10000));
    EXPECT_TRUE(rm.waitFor("QueryMachines cannot receive QueryParms."));

    Answer a = askUnix(QueryMachinesCmd, QUERY_ALL, "");
    ASSERT_TRUE(a.complete);
    EXPECT_EQ(answered(), a.names);
}

TEST_F(QueryDaemonTest, ClientInterfaceReadsTheAnswerAndTheAdministratorFlag) {
    setenv("QUOV_CONFIG", rm.dir.file("Quov.cfg").c_str(), 1);
    QvrConnection* conn = nullptr;
    QvError* err = nullptr;
    ASSERT_EQ(QVR_API_OK, qvr_init_resmgr(QVR_API_VERSION, &conn, &err));
    QvrQuery* q = nullptr;
    qvr_query_filter all = {QVR_QUERY_ALL, nullptr};
    ASSERT_EQ(QVR_API_OK, qvr_query_set(conn, &q, QVR_MACHINES_QUERY, 1, &all, &err));
    void** objects = nullptr;
    ASSERT_EQ(QVR_API_OK, qvr_query_get_data(conn, q, QVR_QUERY_RESOURCE_MANAGER, nullptr, &objects, &err))
        << (err ? err->text().c_str() : "") << rm.log();
    std::vector<std::string> names;
    for (void** o = objects; o && *o; ++o) names.push_back(static_cast<QvMachine*>(*o)->getName().c_str());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(answered(), names);
    EXPECT_EQ(0, qvr_query_admin_flag(q));
    qvr_query_free_data(conn, &q, &err);
    qvr_free_resmgr(&conn, &err);
    delete err;
    unsetenv("QUOV_CONFIG");
}

}  // namespace

// The machine, machine group, cluster and region queries of the resource
// manager, each driven as the listener drives it (CommandDriver<T>::run on
// the daemon's end of a socket pair, the request written and the reply read
// on the other end), and the ending integer (0: these queries store no
// user); and the administrator judgement of the user a connection vouches for.
#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AllCommands.h"
#include "CommandDriver.h"
#include "ConfigLoader.h"
#include "ConnectionStream.h"
#include "Datum.h"
#include "FileDesc.h"
#include "Job.h"
#include "Printer.h"
#include "QueryCmd.h"
#include "QueryParms.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvRegion.h"
#include "QvStream.h"
#include "ResMgrDaemon.h"
#include "ResMgrMachine.h"
#include "Step.h"
#include "TestSupport.h"
#include "Thread.h"

namespace {

class CapturePrinter : public PrinterObj {
public:
    int open(char*) override { return 0; }
    int dprintfx(string* m) override {
        std::lock_guard<std::mutex> lk(mtx);
        lines.push_back(m->c_str());
        delete m;
        return 1;
    }
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "capture"; }
    int count(const std::string& text) {
        std::lock_guard<std::mutex> lk(mtx);
        int n = 0;
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    std::mutex mtx;
    std::vector<std::string> lines;
};

std::string runnerName() {
    struct passwd* pw = getpwuid(getuid());
    return pw && pw->pw_name ? pw->pw_name : std::to_string(getuid());
}

// How the request reaches the daemon.
enum Via {
    VIA_UNIX,      // Unix-domain: the peer's user from SO_PEERCRED
    VIA_MEMBER,    // TCP from a configured machine of the cluster ("nodea")
    VIA_STRANGER,  // TCP from a machine that is not one of the cluster's
    VIA_PLAIN      // a stream that carries no connection information
};

// What came back: the names of the objects, then the ending integer.
struct Reply {
    int driver = -1;             // CommandDriver<T>::run's result
    std::vector<std::string> names;
    std::vector<int> types;      // sub_type of each object
    int ending = -1;             // -1: the reply did not end with the integer
    bool any_bytes = false;      // the daemon wrote anything at all
    std::string cluster_rm;      // the resource manager field of a cluster object
    int cluster_machines = -1;
    std::vector<std::string> machine_values;  // "name cpus arch" of each machine
};

class QueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigLoader::clear();
        QvMachineGroup::initialize();
        for (const char* d : {"log", "spool", "comm", "ras"}) ::mkdir(dir.file(d).c_str(), 0755);
        qvtest::writeFile(dir.file("Quov.cfg"), "QuovConfig = " + dir.file("Quov_config") + "\n");
        setenv("QUOV_CONFIG", dir.file("Quov.cfg").c_str(), 1);
    }
    void TearDown() override {
        Printer::setDefPrinter(new QvPrinter());
        delete daemon;
        daemon = nullptr;
        for (QvMachineGroup* g : extra_groups) {
            MachineListFunctor f;
            g->traverseMemberMachines(f, READ);
            while (QvMachine* m = f.machine_list.delete_first()) {
                g->delete_machine(m);
                m->rel_ref("test");
            }
            QvMachineGroup::remove_machine_group(g);
            g->rel_ref("test");
        }
        extra_groups.clear();
        ConfigLoader::clear();
        unsetenv("QUOV_CONFIG");
    }

    // Machines nodea, nodeb, nodec in mg1 and noded in mg2; `admins` is the
    // administrator list; `extra` more configuration lines; `regions` adds
    // the regions east (mg1) and west (mg2).
    void configure(const std::string& admins, const std::string& extra = "", bool regions = false) {
        qvtest::writeFile(dir.file("Quov_config"), "TOP = " + dir.path() + "\n"
                                                   "ADMIN_FILE = $(TOP)/Quov_admin\n"
                                                   "LOG = $(TOP)/log\n"
                                                   "SPOOL = $(TOP)/spool\n"
                                                   "COMM = $(TOP)/comm\n"
                                                   "RAS_DIR = $(TOP)/ras\n"
                                                   "QUOV_ADMIN = " + admins + "\n" + extra);
        std::string admin = "c1: type = cluster\n";
        if (regions) admin += "east: type = region\nwest: type = region\n";
        admin += "mg1: type = machine_group\n";
        if (regions) admin += "        region = east\n";
        admin += "mg2: type = machine_group\n";
        if (regions) admin += "        region = west\n";
        for (const char* m : {"nodea", "nodeb", "nodec"}) admin += std::string(m) + ": type = machine\n        machine_group = mg1\n";
        admin += "noded: type = machine\n        machine_group = mg2\n";
        qvtest::writeFile(dir.file("Quov_admin"), admin);
        daemon = new ResMgrDaemon();
        ASSERT_EQ(0, daemon->init_params());
        // After the daemon's own printer: the log lines of the queries.
        log = new CapturePrinter;
        Printer::setDefPrinter(new Printer(log, D_ALWAYS | D_FULLDEBUG));
    }

    QvMachine* machine(const std::string& name) {
        return dynamic_cast<QvMachine*>(Machine::find_machine(name.c_str(), 0));
    }
    void heard(const std::string& name) {
        QvMachine* m = machine(name);
        ASSERT_NE(nullptr, m) << name;
        m->setFlags(QVM_HEARD_FROM);
    }

    // A generated group "+gen" of current machines that belong to no
    // configured group; `heard_from` of them have been heard from.
    void generatedGroup(const std::vector<std::string>& names, int heard_from) {
        QvMachineGroup* g = QvMachineGroup::add_machine_group(string("+gen"));
        g->stampCurrent();
        for (size_t i = 0; i < names.size(); ++i) {
            Machine* found = Machine::find_or_add(string(names[i].c_str()), 1);
            QvMachine* m = dynamic_cast<QvMachine*>(found);
            ASSERT_NE(nullptr, m);
            m->stampCurrent();
            if ((int)i < heard_from) m->setFlags(QVM_HEARD_FROM);
            g->add_machine(m);
            found->rel_ref("static Machine* Machine::find_or_add(const string&, int)");
        }
        extra_groups.push_back(g);
    }

    static QueryParms* parms(int flag, const std::vector<std::string>& hosts = {}, const std::string& name = "") {
        QueryParms* p = new QueryParms;
        p->flag = flag;
        for (const std::string& h : hosts) p->host_list.insert(string(h.c_str()));
        p->name = string(name.c_str());
        return p;
    }

    // The request as the client interface writes it: the connection
    // header, the parameter object, the end of record.
    static void writeRequest(QvStream& out, int code, QueryParms& p) {
        out.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactResd, (unsigned)code));
        out.encode();
        ASSERT_TRUE(out.routeHeader());
        ASSERT_TRUE(out.route(static_cast<Element&>(p)));
        ASSERT_TRUE(out.endofrecord(1));
    }

    // A request record holding `body` (raw bytes, a multiple of 4) after the header.
    static void writeRawRequest(QvStream& out, int code, const std::string& body) {
        out.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactResd, (unsigned)code));
        out.encode();
        ASSERT_TRUE(out.routeHeader());
        if (!body.empty()) {
            ASSERT_TRUE(out.route_opaque(const_cast<char*>(body.data()), (unsigned)body.size()));
        }
        ASSERT_TRUE(out.endofrecord(1));
    }

    // Runs query T for a request that `write` puts on the requester's end,
    // over the connection kind `via`, and reads the reply.
    template <class T, class W>
    Reply run(Via via, W write) {
        Reply r;
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        QvStream client(new FileDesc(fds[1]), XDR_ENCODE, true);
        write(client);

        QvStream* server = nullptr;
        Machine* peer = nullptr;
        if (via == VIA_PLAIN) {
            server = new QvStream(new FileDesc(fds[0]), XDR_DECODE, true);
            peer = machine("nodea");
            peer->get_ref("test");
        } else {
            ConnectionStream* cs = new ConnectionStream(new FileDesc(fds[0]), via == VIA_UNIX ? CONN_UNIX : CONN_TCP);
            server = cs;
            if (via == VIA_UNIX) {
                // The listener's own identification of a Unix-domain peer.
                peer = daemon->identifyPeer(*cs, nullptr, 0);
            } else if (via == VIA_MEMBER) {
                peer = machine("nodea");
                peer->get_ref("test");
            } else {
                peer = Machine::find_or_add(string("stranger.example"), 0);
            }
            cs->peer = peer;
        }
        EXPECT_NE(nullptr, peer);
        server->decode();
        EXPECT_TRUE(server->routeHeader());
        r.driver = CommandDriver<T>::run(*server, peer, nullptr);
        delete server;  // the listener closes the connection after the command
        peer->rel_ref("test");

        client.decode();
        for (int i = 0; i < 1000; ++i) {
            Element* e = nullptr;
            if (!client.route(e)) break;
            r.any_bytes = true;
            if (!e) continue;
            if (e->type() == QV_IntegerType) {
                e->to_int(r.ending);
                e->deallocate();
                break;
            }
            r.types.push_back((int)e->sub_type());
            if (QvMachine* m = dynamic_cast<QvMachine*>(e)) {
                r.names.push_back(m->getName().c_str());
                r.machine_values.push_back(std::string(m->getName().c_str()) + " " + std::to_string(m->get_cpus()) +
                                           " " + m->get_architecture().c_str());
            } else if (QvMachineGroup* g = dynamic_cast<QvMachineGroup*>(e))
                r.names.push_back(g->get_name().c_str());
            else if (QvRegion* rg = dynamic_cast<QvRegion*>(e))
                r.names.push_back(rg->get_name().c_str());
            else if (QvCluster* c = dynamic_cast<QvCluster*>(e)) {
                r.names.push_back(c->get_name().c_str());
                r.cluster_rm = c->get_resource_manager().c_str();
                r.cluster_machines = c->machineCount();
            }
            Element::release_decoded(e);
        }
        return r;
    }

    template <class T>
    Reply ask(int code, QueryParms* p, Via via = VIA_STRANGER) {
        Reply r = run<T>(via, [&](QvStream& out) { writeRequest(out, code, *p); });
        delete p;
        return r;
    }

    static std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }

    qvtest::TempDir dir;
    ResMgrDaemon* daemon = nullptr;
    CapturePrinter* log = nullptr;
    std::vector<QvMachineGroup*> extra_groups;
};

using Names = std::vector<std::string>;

// ---------------------------------------------------------------- machines

TEST_F(QueryTest, AllMachinesAnswersTheCurrentMachinesHeardFromAndTheEndingInteger) {
    configure("opal");
    heard("nodea");
    heard("nodeb");
    heard("noded");  // nodec has never been heard from
    Reply r = ask<QueryMachines>(QueryMachinesCmd, parms(QUERY_ALL));
    EXPECT_EQ(1, r.driver);
    EXPECT_EQ((Names{"nodea", "nodeb", "noded"}), sorted(r.names));
    for (int t : r.types) EXPECT_EQ((int)QV_MachineType, t);
    EXPECT_EQ(0, r.ending);
    EXPECT_EQ(1, log->count("Got Query machines command"));
}

TEST_F(QueryTest, MachinesCarryTheAttributesTheRequestNames) {
    configure("opal");
    heard("nodea");
    machine("nodea")->set_cpus(8);
    machine("nodea")->set_architecture("x86_64");
    struct Case {
        std::vector<int> ids;
        const char* expected;
    } cases[] = {{{}, "nodea 8 x86_64"}, {{QV_VarCpus}, "nodea 8 "}, {{QV_VarArchitecture, 99999}, "nodea 0 x86_64"}};
    for (const Case& c : cases) {
        QueryParms* p = parms(QUERY_HOST, {"nodea"});
        for (int id : c.ids) p->enum_vector.insert(id);
        Reply r = ask<QueryMachines>(QueryMachinesCmd, p);
        EXPECT_EQ(1, r.driver);
        EXPECT_EQ((Names{c.expected}), r.machine_values);
        EXPECT_EQ(0, r.ending);
    }
}

TEST_F(QueryTest, HostListSelectsMachinesGroupsAndGeneratedGroups) {
    configure("opal");
    for (const char* m : {"nodea", "nodeb", "nodec", "noded"}) heard(m);
    machine("nodec")->clearFlags(QVM_HEARD_FROM);
    generatedGroup({"hidden1", "hidden2", "hidden3"}, 2);

    struct Case {
        Names hosts;
        Names expected;
    } cases[] = {
        {{"nodea"}, {"nodea"}},
        {{"nosuch", "nodeb"}, {"nodeb"}},          // an unknown name is skipped
        {{"nodec"}, {}},                           // never heard from
        {{"mg1"}, {"nodea", "nodeb"}},             // a group: its current members heard from
        {{"mg1", "nodea"}, {"nodea", "nodeb"}},    // a machine is answered once
        {{"OTHERS"}, {"hidden1", "hidden2"}},      // the machines of the generated groups
        {{"+gen"}, {}},                            // a generated group is not answered by name
        {{"hidden1"}, {"hidden1"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        Reply r = ask<QueryMachines>(QueryMachinesCmd, parms(QUERY_HOST, c.hosts));
        EXPECT_EQ(1, r.driver);
        EXPECT_EQ(c.expected, sorted(r.names)) << (c.hosts.empty() ? "(none)" : c.hosts[0]);
        EXPECT_EQ(0, r.ending);
    }
}

TEST_F(QueryTest, MachinesOfAnOlderConfigurationAreNotAnswered) {
    configure("opal");
    heard("nodea");
    heard("nodeb");
    machine("nodeb")->setGeneration(QvConfigGeneration::current() - 1);
    EXPECT_EQ((Names{"nodea"}), ask<QueryMachines>(QueryMachinesCmd, parms(QUERY_ALL)).names);
    EXPECT_EQ((Names{"nodea"}), ask<QueryMachines>(QueryMachinesCmd, parms(QUERY_HOST, {"nodea", "nodeb"})).names);
}

TEST_F(QueryTest, UnknownFlagWordAnswersTheEndingIntegerAlone) {
    configure("opal");
    heard("nodea");
    Reply r = ask<QueryMachines>(QueryMachinesCmd, parms(QUERY_USER, {"nodea"}));
    EXPECT_EQ(1, r.driver);
    EXPECT_TRUE(r.names.empty());
    EXPECT_EQ(0, r.ending);
    EXPECT_EQ(1, log->count("Unknown query machines command type"));
}

// ---------------------------------------------------------------- ending integer

TEST_F(QueryTest, AdministratorJudgementFollowsTheUserTheConnectionVouchesFor) {
    const std::string me = runnerName();
    struct Case {
        std::string admins;
        std::string extra;
        Via via;
        int port;             // the peer's source port over TCP
        std::string claimed;  // the user name the request carries
        int expected;
    } cases[] = {
        // Unix-domain: the kernel's word on the peer, whatever the request says.
        {me, "", VIA_UNIX, -1, "nobody-in-particular", 1},
        {"opal", "", VIA_UNIX, -1, "opal", 0},
        {me + " opal", "", VIA_UNIX, -1, "", 1},
        // TCP: a configured machine answers for its users only from a
        // reserved port, which only a privileged process can bind.
        {"opal", "", VIA_MEMBER, 1000, "opal", 1},
        {"opal", "", VIA_MEMBER, 1023, "quartz", 0},
        {"opal", "", VIA_MEMBER, 1024, "opal", 0},
        {"opal", "", VIA_MEMBER, 40000, "opal", 0},
        {"opal", "", VIA_MEMBER, 1000, "", 0},
        {"opal", "", VIA_STRANGER, 1000, "opal", 0},
        {"opal", "", VIA_PLAIN, 1000, "opal", 0},
        // With the security group mechanism the list is not consulted.
        {me, "SEC_MECHANISM = brask\n", VIA_UNIX, -1, me, 0},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        configure(c.admins, c.extra);
        SCOPED_TRACE("admins '" + c.admins + "', via " + std::to_string((int)c.via) + " port " +
                     std::to_string(c.port) + ", claimed '" + c.claimed + "'");
        int fds[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        ::close(fds[1]);
        QvStream* server = nullptr;
        Machine* peer = nullptr;
        if (c.via == VIA_PLAIN) {
            server = new QvStream(new FileDesc(fds[0]), XDR_DECODE, true);
            peer = machine("nodea");
            peer->get_ref("test");
        } else {
            ConnectionStream* cs = new ConnectionStream(new FileDesc(fds[0]), c.via == VIA_UNIX ? CONN_UNIX : CONN_TCP);
            server = cs;
            cs->peer_port = c.port;
            if (c.via == VIA_UNIX) {
                peer = daemon->identifyPeer(*cs, nullptr, 0);
            } else if (c.via == VIA_MEMBER) {
                peer = machine("nodea");
                peer->get_ref("test");
            } else {
                peer = Machine::find_or_add(string("stranger.example"), 0);
            }
            cs->peer = peer;
        }
        ASSERT_NE(nullptr, peer);
        QueryParms* p = parms(QUERY_ALL, {}, c.claimed);
        {
            QueryMachines q(*server, peer);
            string user = q.vouchedUser(p);
            EXPECT_EQ(c.expected, user.empty() ? 0 : UserCommand::admin_uidcmp(user));
        }
        delete p;
        delete server;
        peer->rel_ref("test");
    }
}

TEST_F(QueryTest, MachineGroupClusterAndRegionQueriesStoreNoUserAndEndWithZero) {
    const std::string me = runnerName();
    configure(me, "", true);
    heard("nodea");
    for (Via via : {VIA_UNIX, VIA_STRANGER}) {
        EXPECT_EQ(0, ask<QueryMachines>(QueryMachinesCmd, parms(QUERY_ALL, {}, me), via).ending);
        EXPECT_EQ(0, ask<QueryMachineGroup>(QueryMachineGroupCmd, parms(QUERY_ALL, {}, me), via).ending);
        EXPECT_EQ(0, ask<QueryClusters>(QueryClustersCmd, parms(QUERY_ALL, {}, me), via).ending);
        EXPECT_EQ(0, ask<QueryRegions>(QueryRegionsCmd, parms(QUERY_ALL, {}, me), via).ending);
    }
}

// ---------------------------------------------------------------- machine groups

TEST_F(QueryTest, MachineGroupQueryAnswersGroupsWithTheirFigures) {
    configure("opal");
    for (const char* m : {"nodea", "nodeb", "noded"}) heard(m);
    generatedGroup({"hidden1"}, 1);

    struct Case {
        int flag;
        Names hosts;
        Names expected;  // in reply order
    } cases[] = {
        {QUERY_ALL, {}, {"mg1", "mg2"}},                         // generated groups are left out
        {QUERY_HOST, {"mg2"}, {"mg2"}},
        {QUERY_HOST, {"nodea", "nodeb"}, {"mg1", "mg1"}},       // a machine stands for its group
        {QUERY_HOST, {"nodec"}, {}},                             // never heard from
        {QUERY_HOST, {"+gen", "hidden1", "nosuch"}, {}},         // generated groups never by name
        {QUERY_USER, {"mg1"}, {}},
    };
    for (const Case& c : cases) {
        Reply r = ask<QueryMachineGroup>(QueryMachineGroupCmd, parms(c.flag, c.hosts));
        EXPECT_EQ(1, r.driver);
        EXPECT_EQ(c.expected, r.names) << c.flag << " " << (c.hosts.empty() ? "" : c.hosts[0]);
        for (int t : r.types) EXPECT_EQ((int)QV_MachineGroupType, t);
        EXPECT_EQ(0, r.ending);
    }
    EXPECT_EQ(1, log->count("Unknown query machine group command type"));
    // The figures were recomputed from the members.
    QvMachineGroup* mg1 = QvMachineGroup::find_machine_group(string("mg1"));
    ASSERT_NE(nullptr, mg1);
    EXPECT_EQ(3, mg1->machineCount());
    mg1->rel_ref("test");
}

// ---------------------------------------------------------------- clusters

TEST_F(QueryTest, ClusterQueryAnswersTheClusterWithThisResourceManager) {
    configure("opal");
    Reply r = ask<QueryClusters>(QueryClustersCmd, parms(QUERY_ALL));
    EXPECT_EQ(1, r.driver);
    EXPECT_EQ((Names{"c1"}), r.names);
    EXPECT_EQ(std::string(daemon->getmyMachine()->getName().c_str()), r.cluster_rm);
    EXPECT_EQ(4, r.cluster_machines);
    EXPECT_EQ(0, r.ending);
    EXPECT_TRUE(QvConfig::this_cluster->getChangeBits().isChanged(QV_VarQvClusterResourceManager));

    // Energy coefficients while energy awareness is off, or no known kind:
    // the ending integer alone.
    for (int flag : {QUERY_ENERGY, QUERY_HOST}) {
        Reply e = ask<QueryClusters>(QueryClustersCmd, parms(flag));
        EXPECT_EQ(1, e.driver);
        EXPECT_TRUE(e.names.empty());
        EXPECT_EQ(0, e.ending);
    }
    EXPECT_EQ(1, log->count("Unknown query machines command type"));
}

// ---------------------------------------------------------------- regions

TEST_F(QueryTest, RegionQueryAnswersEveryRegion) {
    configure("opal", "", true);
    Reply r = ask<QueryRegions>(QueryRegionsCmd, parms(QUERY_ALL));
    EXPECT_EQ(1, r.driver);
    EXPECT_EQ((Names{"east", "west"}), sorted(r.names));
    for (int t : r.types) EXPECT_EQ((int)QV_RegionType, t);
    EXPECT_EQ(0, r.ending);
    EXPECT_EQ(1, log->count("qvrstatus: All regions sent"));

    Reply other = ask<QueryRegions>(QueryRegionsCmd, parms(QUERY_HOST, {"east"}));
    EXPECT_TRUE(other.names.empty());
    EXPECT_EQ(0, other.ending);
    EXPECT_EQ(1, log->count("Unknown query regions command type"));
}

// ---------------------------------------------------------------- garbled requests

// Requests that cannot be decoded: cut short at several places, or holding
// another object than the parameters. The machine, machine group and region
// queries answer nothing and fail (the connection is closed); the cluster
// query answers from what it decoded. Whatever the decoding made is freed
// (the sanitizer build reports a leak or a bad free otherwise).
TEST_F(QueryTest, GarbledRequestsAreRefusedAndFreed) {
    configure("opal", "", true);
    heard("nodea");

    // A full request body: the parameters with lists, a name and the
    // attribute enumeration.
    QueryParms full;
    full.flag = QUERY_ALL | QUERY_HOST;
    full.name = "opal";
    for (const char* h : {"nodea", "nodeb", "mg1", "others"}) full.host_list.insert(string(h));
    full.user_list.insert(string("opal"));
    full.enum_vector.insert(2001);
    full.enum_vector.insert(2002);
    datum buf;
    {
        QvStream mem(&buf, XDR_ENCODE);
        ASSERT_TRUE(mem.route(static_cast<Element&>(full)));
        ASSERT_TRUE(mem.xdrbuf_flush());
    }
    std::string body(buf.dptr + 4, (size_t)buf.dsize - 4);  // without the record mark
    free(buf.dptr);
    ASSERT_EQ(0u, body.size() % 4);

    std::vector<std::string> garbled;
    for (size_t cut : {(size_t)0, (size_t)4, body.size() / 4, body.size() / 2, (body.size() * 3) / 4, body.size() - 4})
        garbled.push_back(body.substr(0, cut & ~(size_t)3));
    // A machine object where the parameters belong.
    std::string machine_id(4, '\0');
    machine_id[3] = (char)QV_MachineType;
    garbled.push_back(machine_id + body.substr(4));
    // A type id no factory knows.
    garbled.push_back(std::string("\x00\x00\x27\x0f", 4) + body.substr(4));

    struct Kind {
        int code;
        const char* refusal;
    } kinds[] = {{QueryMachinesCmd, "QueryMachines cannot receive QueryParms."},
                 {QueryMachineGroupCmd, "QueryMachineGroup cannot receive QueryParms."},
                 {QueryRegionsCmd, "QueryRegions cannot receive QueryParms."},
                 {QueryClustersCmd, nullptr}};
    for (const Kind& k : kinds) {
        for (size_t i = 0; i < garbled.size(); ++i) {
            auto write = [&](QvStream& out) { writeRawRequest(out, k.code, garbled[i]); };
            Reply r;
            switch (k.code) {
            case QueryMachinesCmd: r = run<QueryMachines>(VIA_UNIX, write); break;
            case QueryMachineGroupCmd: r = run<QueryMachineGroup>(VIA_UNIX, write); break;
            case QueryRegionsCmd: r = run<QueryRegions>(VIA_UNIX, write); break;
            default: r = run<QueryClusters>(VIA_UNIX, write); break;
            }
            SCOPED_TRACE("command " + std::to_string(k.code) + ", request " + std::to_string(i));
            if (k.refusal) {
                EXPECT_EQ(0, r.driver);
                EXPECT_FALSE(r.any_bytes);
                EXPECT_EQ(-1, r.ending);
            } else {
                // Nothing decoded is believed: no user, so the integer is 0.
                EXPECT_EQ(1, r.driver);
                EXPECT_EQ(0, r.ending);
            }
        }
        if (k.refusal) {
            EXPECT_EQ((int)garbled.size(), log->count(k.refusal));
        }
    }
    // The table is as it was.
    EXPECT_EQ((Names{"nodea"}), ask<QueryMachines>(QueryMachinesCmd, parms(QUERY_ALL)).names);
}

// ---------------------------------------------------------------- job routing of the frame

class FrameOnly : public UserCommand {
public:
    FrameOnly(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void do_command() override {}
};

TEST(UserCommandFrame, JobListRoutesEachJobOnceAndEmptyListNothing) {
    datum buf;
    QvStream mem(&buf, XDR_ENCODE);
    FrameOnly* cmd = new FrameOnly(mem, nullptr);
    cmd->get_ref(nullptr);

    Vector<Step*> none(0, 5);
    EXPECT_EQ(1, cmd->route_joblist(&none, 31));
    EXPECT_EQ(0, buf.dsize);

    Job* job = new Job;
    job->get_ref("test");
    job->id(string("host.1"));
    Step* steps[3];
    for (int i = 0; i < 3; ++i) {
        steps[i] = new Step;
        steps[i]->id(string(("host.1." + std::to_string(i)).c_str()));
        job->addStep(steps[i]);
    }
    Vector<Step*> two(0, 5);
    two.insert(steps[0]);
    two.insert(steps[2]);
    EXPECT_EQ(1, cmd->route_joblist(&two, 31));
    EXPECT_EQ(0, cmd->step_ids_list.size());
    ASSERT_TRUE(mem.xdrbuf_flush());

    QvStream in(&buf, XDR_DECODE);
    Element* e = nullptr;
    ASSERT_TRUE(in.route(e));
    ASSERT_NE(nullptr, e);
    EXPECT_EQ((int)QV_JobType, (int)e->sub_type());
    Element::release_decoded(e);
    Element* more = nullptr;
    EXPECT_FALSE(in.route(more));  // one job only

    cmd->rel_ref(nullptr);
    job->rel_ref("test");
    free(buf.dptr);
}

}  // namespace

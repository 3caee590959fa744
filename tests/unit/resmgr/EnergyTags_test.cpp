// Energy tags and coefficients on an SQLite database through ODBC: the
// resource manager reads its configuration, cluster id and coefficients from
// the database, and the energy tag query (247), the tag deletion (248), the
// coefficient request (249) and the stale-tag clean-up run against the tag
// rows, each driven as the listener drives it (CommandDriver<T>::run on the
// daemon's end of a socket pair).
#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AllCommands.h"
#include "CommandDriver.h"
#include "ConfigLoader.h"
#include "ConnectionStream.h"
#include "DBConnection.h"
#include "DBConnectionPool.h"
#include "DBLibrary.h"
#include "DBRow.h"
#include "DBSelection.h"
#include "../db/DbTestSupport.h"
#include "EnergyCmd.h"
#include "FileDesc.h"
#include "JobQueryCmd.h"
#include "LogCapture.h"
#include "Pexhold.h"
#include "PowerPolicy.h"
#include "QueryParms.h"
#include "QvCluster.h"
#include "QvCoEfficients.h"
#include "QvConfig.h"
#include "QvEnergyTag.h"
#include "QvError.h"
#include "QvrConfigApi.h"
#include "QvStream.h"
#include "ResMgrDaemon.h"
#include "TestSupport.h"
#include "TxObject.h"

namespace {

// It goes into the toolkit's record and is then searched for in the captured log, so it must be
// text that no log line would hold by chance.
const char* const kPassword = "hush-7f3a";

using Texts = std::vector<std::string>;

// One database row: a tag name can have several rows per user, one for each frequency. The columns
// missing here are computed from energy and frequency in addTags.
struct TagRow {
    std::string name;
    int uid;
    std::string user;
    std::string job_step;
    int frequency;
    double energy;
    // Seconds since the epoch, in 64 bits because the deletion cases use times beyond 2^31.
    long long last_used;
};

// Users the password database of every test machine holds.
const int kRoot = 0;
// SetUp skips the test when the password database gives the user daemon another id, since the
// expected strings hold this number.
const int kDaemon = 1;

// How a request reaches the daemon.
enum Via {
    VIA_UNIX,         // Unix-domain: the peer's user from SO_PEERCRED (this test's user)
    VIA_UNIX_DAEMON,  // Unix-domain from the user daemon
    VIA_TCP           // TCP from an address the daemon does not know: no user is vouched for
};

// A socket pair whose ends carry the credentials of `uid` (SO_PEERCRED
// records the effective user of the thread that makes the pair).
bool socketPairAs(uid_t uid, int fds[2]) {
    uid_t was = geteuid();
    // The raw system call changes the calling thread alone, where the C library's setresuid would
    // change the whole process. The -1 arguments keep the real and saved ids, and those are what
    // allow the way back afterwards.
    if (uid != was && syscall(SYS_setresuid, (long)-1, (long)uid, (long)-1) != 0) return false;
    int rc = socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    // The result of socketpair is already in rc, so going back cannot disturb it. A thread left
    // with the wrong user would falsify whatever runs next, hence the abort instead of a failed
    // return.
    if (uid != was && syscall(SYS_setresuid, (long)-1, (long)was, (long)-1) != 0) abort();
    return rc == 0;
}

// The usual order is initialise, then addCoefficients and addTags, then startDaemon, then the
// requests. The rows carry cluster_id, which is -1 until initialise has read it, and the daemon
// takes its configuration from the database, so both must be there before it starts.
class EnergyTagsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(DBLibrary::init("libodbc.so")); }

    void SetUp() override {
        if (!getpwnam("daemon") || getpwnam("daemon")->pw_uid != (uid_t)kDaemon) GTEST_SKIP() << "no user daemon (1)";
        ConfigLoader::clear();
        for (const char* d : {"spool", "comm", "ras"}) ::mkdir(dir.file(d).c_str(), 0755);
        // A data source of this test's own.
        const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string full = std::string(t->test_suite_name()) + "." + t->name();
        // The full test name includes the parameter's name, so parameterised cases get names of
        // their own too. The remainder has at most 8 digits, which keeps the name within 12
        // characters, well below ODBC's limit of 32.
        dsn = "qvet" + std::to_string(std::hash<std::string>()(full) % 100000000);
        ini.add(dsn, qvtest::sqliteDataSource(dir.file("energy.db")));
        qvtest::writeFile(dir.file("Quov.cfg"), "QuovDB = " + dsn + "\n");
        setenv("QUOV_CONFIG", dir.file("Quov.cfg").c_str(), 1);
        // The toolkit's record names the same data source.
        qvtest::writeFile(dir.file("pexhold"), "type = sqlite\ndsn = " + dsn +
                                                   "\nuser = qvet_nobody_here\npassword = " + kPassword + "\n");
        // Requests use the record loaded here, not the file itself: a test that rewrites the file
        // must call this again for the change to count.
        ASSERT_EQ(0, get_pexholdData(dir.file("pexhold").c_str()));
    }
    void TearDown() override {
        // The daemon goes first, while the configuration and the connection pool still stand. The
        // pointer is null when the test was skipped or failed before startDaemon, and deleting
        // null does nothing.
        delete daemon;
        daemon = nullptr;
        ConfigLoader::clear();
        DBConnectionPool::terminate();
        unsetenv("QUOV_CONFIG");
    }

    // Puts the configuration into the database (`extra`: more keyword lines).
    void initialise(const std::string& admins, const std::string& extra = "") {
        // `extra` is appended as it is, so its lines must bring their own line ends. The spool,
        // comm and ras directories named here were made in SetUp.
        qvtest::writeFile(dir.file("Quov_config"), "TOP = " + dir.path() + "\n"
                                                   "ADMIN_FILE = $(TOP)/Quov_admin\n"
                                                   "LOG = $(TOP)/nolog\n"
                                                   "SPOOL = $(TOP)/spool\n"
                                                   "COMM = $(TOP)/comm\n"
                                                   "RAS_DIR = $(TOP)/ras\n"
                                                   "QUOV_ADMIN = " + admins + "\n" + extra);
        qvtest::writeFile(dir.file("Quov_admin"), "c1: type = cluster\nmg1: type = machine_group\n"
                                                  "nodea: type = machine\n        machine_group = mg1\n");
        std::string file = dir.file("Quov_config");
        // The call takes writable strings in a list closed by a null pointer. The entry points
        // into `file`, which therefore has to outlive the call.
        char* items[] = {&file[0], nullptr};
        char** result = nullptr;
        QvError* err = nullptr;
        int rc = qvr_config_master(dir.file("Quov.cfg").c_str(), 410, R_CONFIG_I, items, &result, nullptr, &err, 1);
        // The text is copied before the error object is deleted, and both results are released
        // before the assertion, because a failing ASSERT returns from this method at once.
        std::string why = err ? err->text().c_str() : "";
        delete err;
        qvr_config_free_list(result);
        ASSERT_EQ(0, rc) << why;
        cluster_id = clusterId();
        ASSERT_GT(cluster_id, 0);
    }

    int clusterId() {
        DBConnection c;
        EXPECT_GE(c.connect(dsn, "", "", ""), 0) << c.lastError();
        TxObject tx(&c);
        TQV_Cluster row;
        // The column set is a bit mask with one bit per column index, so this asks for the cluster
        // id alone. The first row is taken, which is enough because the administration file
        // defines one cluster.
        row.setColumnSet(1ul << TQV_Cluster::CLUSTERID);
        if (tx.query(row, DBSelection()) != 0 || tx.fetch(row) != 0) return -1;
        return (int)row.intValue(TQV_Cluster::CLUSTERID);
    }

    // Runs statements of the test's own on the database.
    template <class F>
    void withDB(F f) {
        // f runs in one transaction that is committed after it returns. A failing ASSERT inside f
        // leaves just f, not this method or the test, so the commit is still tried with what was
        // done up to then.
        DBConnection c;
        ASSERT_GE(c.connect(dsn, "", "", ""), 0) << c.lastError();
        TxObject tx(&c);
        tx.setAutoCommit(false);
        f(tx);
        ASSERT_EQ(0, tx.commit()) << tx.lastError();
    }

    void addTags(const std::vector<TagRow>& rows, int cluster = 0) {
        withDB([&](TxObject& tx) {
            for (const TagRow& r : rows) {
                TQVR_EnergyPolicyTag row;
                row.setText(TQVR_EnergyPolicyTag::ENERGY_TAG_NAME, r.name);
                row.setInt(TQVR_EnergyPolicyTag::USERID, r.uid);
                row.setText(TQVR_EnergyPolicyTag::USERNAME, r.user);
                // A cluster of 0 stands for the test's own cluster; another number places the rows
                // in a foreign one.
                row.setInt(TQVR_EnergyPolicyTag::CLUSTERID, cluster ? cluster : cluster_id);
                row.setText(TQVR_EnergyPolicyTag::JOB_STEP_ID, r.job_step);
                row.setInt(TQVR_EnergyPolicyTag::FREQUENCY, r.frequency);
                row.setDouble(TQVR_EnergyPolicyTag::ESTIMATED_ENERGY, r.energy);
                // The derived columns follow from two numbers: energy 30 at frequency 3000 gives a
                // saving of 3 percent, an execution time of 300 and a degradation of 0.3 percent.
                row.setDouble(TQVR_EnergyPolicyTag::ENERGY_SAVING_PERCENT, r.energy / 10);
                row.setInt(TQVR_EnergyPolicyTag::ESTIMATED_EXEC_TIME, r.frequency / 10);
                row.setDouble(TQVR_EnergyPolicyTag::PERF_DEGRADATION_PERCENT, r.energy / 100);
                row.setInt(TQVR_EnergyPolicyTag::LAST_USED_TIME, r.last_used);
                ASSERT_EQ(0, tx.insert(row)) << tx.lastError();
            }
        });
    }

    // Coefficient rows: frequency, then the six factors.
    void addCoefficients(const std::vector<std::vector<double>>& rows) {
        withDB([&](TxObject& tx) {
            for (const std::vector<double>& r : rows) {
                TQVR_EnergyCoEfficients row;
                row.setInt(TQVR_EnergyCoEfficients::FREQUENCY, (long long)r[0]);
                row.setInt(TQVR_EnergyCoEfficients::CLUSTERID, cluster_id);
                // This relies on the six factor columns having consecutive indexes from
                // POWER_FACTOR_A on. Element 0 of r is the frequency, so r must hold seven
                // numbers: {2000, 0.5, 1, 1, 1, 1, 1} stores 0.5 as the first factor.
                for (int k = 0; k < 6; ++k) row.setDouble(TQVR_EnergyCoEfficients::POWER_FACTOR_A + k, r[1 + k]);
                row.setInt(TQVR_EnergyCoEfficients::LAST_UPDATE_TIME, 0);
                ASSERT_EQ(0, tx.insert(row)) << tx.lastError();
            }
        });
    }

    // The tag rows left, as "name/uid/frequency", in the database's order.
    std::vector<std::string> rowsLeft() {
        std::vector<std::string> out;
        withDB([&](TxObject& tx) {
            TQVR_EnergyPolicyTag row;
            DBSelection sel;
            // The order makes the result comparable with a literal list: "merge/0/3000" comes
            // before "merge/1/1500" because the user id counts before the frequency. There is no
            // condition on the cluster, so rows of other clusters would show up as well.
            sel.orderBy("energy_tag_name").orderBy("userid").orderBy("frequency");
            ASSERT_EQ(0, tx.query(row, sel));
            while (tx.fetch(row) == 0)
                out.push_back(row.text(TQVR_EnergyPolicyTag::ENERGY_TAG_NAME) + "/" +
                              row.text(TQVR_EnergyPolicyTag::USERID) + "/" +
                              row.text(TQVR_EnergyPolicyTag::FREQUENCY));
        });
        return out;
    }

    // The daemon, configured from the database as at start-up.
    void startDaemon() {
        // The fixture owns the daemon from here on, so TearDown deletes it even when config fails.
        // Such a failure ends this method but not the calling test.
        daemon = new ResMgrDaemon();
        ASSERT_EQ(0, daemon->config());
    }

    // Runs T on the daemon's end of a socket pair whose other end `write`
    // fills; the other end, ready to read the reply.
    template <class T, class W>
    std::unique_ptr<QvStream> run(Via via, W write) {
        // Both ends are served by this one thread: the request is written completely before the
        // daemon's side reads it, and the reply waits in the socket until the client reads.
        // Requests and replies must therefore be small enough for the socket's buffer.
        int fds[2];
        EXPECT_TRUE(socketPairAs(via == VIA_UNIX_DAEMON ? (uid_t)kDaemon : geteuid(), fds));
        std::unique_ptr<QvStream> client(new QvStream(new FileDesc(fds[1]), XDR_ENCODE, true));
        write(*client);
        const bool local = via != VIA_TCP;
        // The TCP case uses the same kind of Unix socket pair; just the connection type and the
        // peer machine differ. The peer's credentials are thus present on the socket but must not
        // be believed.
        ConnectionStream* cs = new ConnectionStream(new FileDesc(fds[0]), local ? CONN_UNIX : CONN_TCP);
        Machine* peer = local ? daemon->identifyPeer(*cs, nullptr, 0)
                              : Machine::find_or_add(string("stranger.example"), 0);
        cs->peer = peer;
        cs->decode();
        // The header is consumed here, before the command driver runs, so the command finds the
        // stream at its first parameter.
        EXPECT_TRUE(cs->routeHeader());
        CommandDriver<T>::run(*cs, peer, nullptr);
        // The stream holds a plain pointer to the peer, so it is deleted before the peer's
        // reference is given back. It also goes before the client reads, so that a missing reply
        // ends in a failed read and not in a wait.
        delete cs;
        if (peer) peer->rel_ref("test");
        client->decode();
        return client;
    }

    static void header(QvStream& out, int code) {
        // The route word has to be set before the header is routed. The caller then adds the
        // parameters, if there are some, and closes the record with endofrecord.
        out.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactResd, (unsigned)code));
        out.encode();
        ASSERT_TRUE(out.routeHeader());
    }

    // A reply is an integer, the tags, and an integer element that ends it. The first integer is
    // the number of tags or a negative code, such as -2 with energy awareness off. A value still
    // at -99 was not received.
    struct TagsReply {
        int count = -99;
        std::vector<std::string> tags;  // "name/uid/job/user/last: f1 f2 ..."
        int ending = -99;
    };

    // The energy tag query with the parameters `p`.
    TagsReply query(QueryParms& p) {
        std::unique_ptr<QvStream> in = run<QueryEnergyTags>(VIA_UNIX, [&](QvStream& out) {
            header(out, QueryEnergyTagCmd);
            ASSERT_TRUE(out.route(static_cast<Element&>(p)));
            ASSERT_TRUE(out.endofrecord(1));
        });
        TagsReply r;
        if (!in->route(r.count)) return r;
        // The bound stops the loop if the ending element does not come. A failed read or a null
        // element stops it too, and `ending` then keeps its -99.
        for (int i = 0; i < 10000; ++i) {
            Element* e = nullptr;
            if (!in->route(e) || !e) break;
            if (e->type() == QV_IntegerType) {
                e->to_int(r.ending);
                e->deallocate();
                break;
            }
            // A tag becomes one string with its rows behind the colon, energies cut to whole
            // numbers. An element of another class is released without an entry, which shows as a
            // difference between count and tags.
            if (QvEnergyTag* t = dynamic_cast<QvEnergyTag*>(e)) {
                std::string s = std::string(t->name().c_str()) + "/" + std::to_string(t->userid()) + "/" +
                                t->jobStepId().c_str() + "/" + t->userName().c_str() + "/" +
                                std::to_string((long long)t->lastUsedTime()) + ":";
                for (int k = 0; k < t->rows(); ++k)
                    s += " " + std::to_string(t->frequencies()[k]) + "=" +
                         std::to_string((int)t->estimatedEnergy()[k]);
                r.tags.push_back(s);
            }
            Element::release_decoded(e);
        }
        return r;
    }

    // The tag deletion (248); its acknowledgement, -99 when none came.
    int deleteTags(Via via, const std::string& user, const std::string& job, const std::string& tag,
                   long long deadline) {
        std::unique_ptr<QvStream> in = run<RmDeleteETagCmdInboundTransaction>(via, [&](QvStream& out) {
            header(out, DeleteEnergyTagCmd);
            // The stream routes through references in both directions, so it needs modifiable
            // variables; the parameters are copied into locals for that. User, job, tag and
            // deadline have to go out in this order.
            string u(user.c_str()), j(job.c_str()), t(tag.c_str());
            long long d = deadline;
            ASSERT_TRUE(out.route(u) && out.route(j) && out.route(t) && out.route(d) && out.endofrecord(1));
        });
        int ack = -99;
        if (!in->route(ack)) return -99;
        return ack;
    }

    // The coefficient request (249): has-data and the coefficients received.
    int coefficients(std::vector<std::string>& entries) {
        std::unique_ptr<QvStream> in = run<GetEnergyCoEfficientsCommand>(VIA_UNIX, [&](QvStream& out) {
            header(out, GetEnergyCoEfficientsCmd);
            ASSERT_TRUE(out.endofrecord(1));
        });
        int has = -99;
        // A coefficient object follows just when the flag is 1, so another value is returned
        // without reading on. The result -99 means no flag came, and -98 means a flag of 1 without
        // its object.
        if (!in->route(has) || has != 1) return has;
        Element* e = nullptr;
        if (!in->route(e)) return -98;
        // An entry shows the frequency and the first factor with six decimals, as in
        // "3000:1.500000". Entries are appended, so a caller that asks twice clears the list in
        // between.
        if (QvCoEfficients* c = dynamic_cast<QvCoEfficients*>(e))
            for (const QvCoEfficients::Entry& x : c->entries())
                entries.push_back(std::to_string((int)x.power_frequency) + ":" + std::to_string(x.factor[0]));
        Element::release_decoded(e);
        return has;
    }

    // What command 246 carries to the central manager: "null", or the
    // coefficients' entries.
    Texts forwardedCoefficients() {
        Machine* cm = Machine::find_or_add(string("cm.example"), 0);
        cm->setLastKnownVersion(233);
        daemon->setCmMachine(cm);
        // The reference that came with find_or_add is given back once the daemon has been handed
        // the machine, not before.
        cm->rel_ref("static Machine* Machine::find_or_add(const string&, int)");
        int fds[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        QvStream out(new FileDesc(fds[0]), XDR_ENCODE, true);
        QvStream in(new FileDesc(fds[1]), XDR_DECODE, true);
        SendEnergyAwareInfoOutboundTransaction* t = new SendEnergyAwareInfoOutboundTransaction(daemon->cluster());
        // The reference is held across executeCommand so that the transaction still exists when
        // the call returns; the release after it ends this test's use of it.
        t->get_ref(nullptr);
        EXPECT_TRUE(t->executeCommand(&out));
        t->rel_ref(nullptr);
        Texts got;
        EXPECT_TRUE(in.routeHeader());
        Element* e = nullptr;
        EXPECT_TRUE(in.route(e));
        // A null object decodes as a null pointer and is told apart from an object without
        // entries, which would give an empty list.
        if (!e) return {"null"};
        if (QvCoEfficients* c = dynamic_cast<QvCoEfficients*>(e))
            for (const QvCoEfficients::Entry& x : c->entries())
                got.push_back(std::to_string((int)x.power_frequency) + ":" + std::to_string(x.factor[0]));
        Element::release_decoded(e);
        return got;
    }

    qvtest::TempDir dir;
    // Initialised from dir, so it has to stay declared after it: members are built in the order of
    // their declaration.
    qvtest::OdbcIni ini{dir.path()};
    std::string dsn;
    int cluster_id = -1;
    ResMgrDaemon* daemon = nullptr;
};


// The caller owns the result. Flags can be joined with |, and the lists that belong to them are
// filled in by the caller.
QueryParms* parms(int flag) {
    QueryParms* p = new QueryParms;
    p->flag = flag;
    return p;
}

// Three rows of one tag, the same tag name for another user, and tags whose
// ids begin alike.
const std::vector<TagRow> kTags = {
    {"merge", kRoot, "root", "host.12.1", 1000, 10, 100},
    {"merge", kRoot, "root", "host.12.0", 3000, 30, 300},
    {"merge", kRoot, "root", "host.12.0", 2000, 20, 200},
    {"merge", kDaemon, "daemon", "host.12.1", 1500, 15, 150},
    {"near", kRoot, "root", "host.120.0", 2500, 25, 250},
};

TEST_F(EnergyTagsTest, TagQuerySelectsMergesAndOrdersThroughTheDatabase) {
    initialise("opal");
    addCoefficients({{2000, 0.5, 1, 1, 1, 1, 1}});
    addTags(kTags);
    // This row has the same user and step as rows the cases select, and the highest frequency, but
    // belongs to another cluster. If the query ignored the cluster, it would come first in the
    // reply.
    addTags({{"elsewhere", kRoot, "root", "host.12.0", 9000, 90, 900}}, cluster_id + 1);
    startDaemon();
    qvtest::LogCapture log(qvtest::ALL_FLAGS);

    // Root's three rows become one tag with its frequencies in descending order, although they
    // were inserted as 1000, 3000, 2000. The step and the last use, host.12.0 and 300, are those
    // of the row with frequency 3000.
    const std::string merged = "merge/0/host.12.0/root/300: 3000=30 2000=20 1000=10";
    const std::string theirs = "merge/1/host.12.1/daemon/150: 1500=15";
    const std::string near = "near/0/host.120.0/root/250: 2500=25";
    const std::string neither = "is neither a job id nor a step id";
    struct Case {
        const char* what;
        int flag;
        std::vector<std::string> users, tags, jobs, steps;
        Texts want;
        // Text that must be logged exactly once; an empty string means that nothing is checked.
        std::string logged;
    } cases[] = {
        {"all tags, by descending frequency", QUERY_ALL, {}, {}, {}, {}, {merged, near, theirs}, ""},
        {"one user", QUERY_USER, {"root"}, {}, {}, {}, {merged, near}, ""},
        {"one tag name, two users", QUERY_ETAGNAME, {}, {"merge"}, {}, {}, {merged, theirs}, ""},
        {"user and tag", QUERY_USER | QUERY_ETAGNAME, {"daemon"}, {"merge"}, {}, {}, {theirs}, ""},
        {"job id host.12: its steps, not host.120.0", QUERY_JOBID, {}, {}, {"host.12"}, {}, {merged, theirs},
         ""},
        {"step id host.12.0: that step only",
         QUERY_STEPID,
         {},
         {},
         {},
         {"host.12.0"},
         {"merge/0/host.12.0/root/300: 3000=30 2000=20"},
         ""},
        {"a job id whose \"_\" is no wildcard", QUERY_JOBID, {}, {}, {"h_st.12"}, {}, {}, ""},
        {"an id of two characters", QUERY_JOBID, {}, {}, {"12"}, {}, {}, neither},
        {"an id ending in a letter", QUERY_STEPID, {}, {}, {}, {"host.12.a"}, {}, neither},
        {"three dots", QUERY_STEPID, {}, {}, {}, {"host.12.0.1"}, {}, neither},
        {"a user without a user id", QUERY_USER, {"qvet-no-such-user"}, {}, {}, {}, {}, "Failed to get userid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<QueryParms> p(parms(c.flag));
        for (const std::string& u : c.users) p->user_list.insert(string(u.c_str()));
        for (const std::string& t : c.tags) p->etag_list.insert(string(t.c_str()));
        for (const std::string& j : c.jobs) p->job_list.insert(string(j.c_str()));
        for (const std::string& s : c.steps) p->step_list.insert(string(s.c_str()));
        // Cleared for each case, so that the counts of 1 below belong to a single query.
        log.clear();
        TagsReply r = query(*p);
        // A refused id or an unknown user also gives a count of 0 with a normal ending, the same
        // reply as a query without matches. The log text is what tells these cases apart.
        EXPECT_EQ((int)c.want.size(), r.count);
        EXPECT_EQ(c.want, r.tags);
        EXPECT_EQ(0, r.ending);
        if (!c.logged.empty()) {
            EXPECT_EQ(1, log.count(c.logged)) << log.text();
        }
        // Every query made its own connection with the toolkit's record;
        // the password is never in the log.
        EXPECT_EQ(1, log.count("connection with db=" + dsn + ", user=qvet_nobody_here, schema=qvet_nobody_here"))
            << log.text();
        EXPECT_FALSE(log.contains(kPassword));
    }
}

TEST_F(EnergyTagsTest, EnergyAwarenessFollowsTheCoefficientRows) {
    initialise("root");
    addTags(kTags);
    startDaemon();
    // No coefficient rows: awareness off.
    std::vector<std::string> entries;
    EXPECT_EQ(0, coefficients(entries));
    std::unique_ptr<QueryParms> all(parms(QUERY_ALL));
    TagsReply off = query(*all);
    EXPECT_EQ(-2, off.count);
    EXPECT_EQ(1, off.ending);  // the requester is an administrator
    EXPECT_EQ(-2, deleteTags(VIA_UNIX, "root", "", "merge", 0));
    EXPECT_EQ(5u, rowsLeft().size());
    EXPECT_EQ((Texts{"null"}), forwardedCoefficients());

    // Coefficient rows (one with every factor 0, which is skipped): the
    // next configuration turns awareness on.
    addCoefficients({{1000, 0, 0, 0, 0, 0, 0}, {2000, 0.5, 0, 0, 0, 0, 0}, {3000, 1.5, 2, 0, 0, 0, 0}});
    daemon->reconfig();
    entries.clear();
    EXPECT_EQ(1, coefficients(entries));
    // Three rows were added but two entries arrive, by descending frequency: the row for 1000 has
    // no factor other than 0.
    EXPECT_EQ((Texts{"3000:1.500000", "2000:0.500000"}), entries);
    // The central manager gets the same object.
    EXPECT_EQ(entries, forwardedCoefficients());
    TagsReply on = query(*all);
    EXPECT_EQ(3, on.count);
    // The answer counts tag names, not rows: root's "merge" is one name with three rows, so 1 is
    // returned and two of the five rows remain. The other user's "merge" is untouched.
    EXPECT_EQ(1, deleteTags(VIA_UNIX, "root", "", "merge", 0));
    EXPECT_EQ((Texts{"merge/1/1500", "near/0/2500"}), rowsLeft());
}

// The connect of a tag operation runs as the toolkit's database user: a
// user who may only read the database file reads the tags but deletes none,
// and the thread is root again afterwards.
TEST_F(EnergyTagsTest, TheConnectRunsAsTheToolkitsDatabaseUser) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to take on another user";
    initialise("root");
    addCoefficients({{2000, 0.5, 1, 1, 1, 1, 1}});
    addTags(kTags);
    startDaemon();
    // The record is replaced after the daemon has started, so the start-up still ran with the
    // first record and the requests below run with this one.
    qvtest::writeFile(dir.file("pexhold"), "dsn = " + dsn + "\nuser = daemon\npassword = " + kPassword + "\n");
    ASSERT_EQ(0, get_pexholdData(dir.file("pexhold").c_str()));
    // The user may read the data source's definition and the database file.
    std::string odbcini = getenv("ODBCINI") ? getenv("ODBCINI") : "";
    ASSERT_FALSE(odbcini.empty());
    // Mode 0755 lets the other user enter and read both directories but not write there. That
    // matters for the deletion too, since SQLite creates its journal file next to the database.
    for (const std::string& d : {dir.path(), odbcini.substr(0, odbcini.rfind('/'))})
        ASSERT_EQ(0, chmod(d.c_str(), 0755));
    ASSERT_EQ(0, chmod(dir.file("energy.db").c_str(), 0644));
    std::unique_ptr<QueryParms> all(parms(QUERY_ALL));
    EXPECT_EQ(3, query(*all).count);
    // The refused write is reported as -1, while the query just before it succeeded with the same
    // record. The unchanged five rows show that no part of the deletion was kept.
    EXPECT_EQ(-1, deleteTags(VIA_UNIX, "root", "", "", 0));
    EXPECT_EQ(5u, rowsLeft().size());
    EXPECT_EQ(0u, geteuid());
    // Back as a user who may write it, the same deletion goes through.
    qvtest::writeFile(dir.file("pexhold"), "dsn = " + dsn + "\nuser = root\n");
    ASSERT_EQ(0, get_pexholdData(dir.file("pexhold").c_str()));
    // Empty job and tag select everything root owns: "merge" with three rows and "near" with one,
    // which makes two names.
    EXPECT_EQ(2, deleteTags(VIA_UNIX, "root", "", "", 0));
}

// One more than the largest signed 32-bit number. Cut to 32 bits, kT31 + 10 would become
// -2147483638.
const long long kT31 = 1LL << 31;
// The five rows of kTags plus "late" and "old", which the test adds, written in the order rowsLeft
// returns.
const Texts kAllRows = {"late/0/1000",  "merge/0/1000", "merge/0/2000", "merge/0/3000",
                        "merge/1/1500", "near/0/2500",  "old/0/1000"};

// An empty user stands for the daemon's own user, an empty job or tag for no restriction, and a
// deadline of 0 for no limit on the last use. The answer is the number of distinct names deleted,
// or -1 for a refusal.
struct DeleteCase {
    // Also the name of the generated test, so it must be unique and made of letters, digits or
    // underscores.
    const char* what;
    const char* admins;
    Via via;
    std::string user, job, tag;
    long long deadline;
    int ack;
    Texts left;
};

// In the first case, job host.12 covers root's steps host.12.0 and host.12.1 but not host.120.0.
// Three rows of one name go, so the answer is 1, and the daemon user's row of the same job stays.
const DeleteCase kDeleteCases[] = {
    {"OwnTagsByJobId", "opal", VIA_UNIX, "root", "host.12", "", 0, 1,
     {"late/0/1000", "merge/1/1500", "near/0/2500", "old/0/1000"}},
    {"OwnTagsEveryName", "opal", VIA_UNIX, "root", "", "", 0, 4, {"merge/1/1500"}},
    // A deadline cut to 32 bits would be negative and select every tag.
    {"DeadlineKeepsATagUsedAfterIt", "opal", VIA_UNIX, "root", "", "", kT31 + 10, 3,
     {"late/0/1000", "merge/1/1500"}},
    {"NothingMatches", "opal", VIA_UNIX, "root", "", "none", 0, 0, kAllRows},
    {"OwnTagsOfAnotherLocalUser", "opal", VIA_UNIX_DAEMON, "daemon", "", "", 0, 1,
     {"late/0/1000", "merge/0/1000", "merge/0/2000", "merge/0/3000", "near/0/2500", "old/0/1000"}},
    {"AnotherUserNotAnAdministrator", "opal", VIA_UNIX_DAEMON, "root", "", "", 0, -1, kAllRows},
    {"DaemonsOwnUserNotAnAdministrator", "opal", VIA_UNIX_DAEMON, "", "", "", 0, -1, kAllRows},
    {"AnotherUserByAnAdministrator", "daemon", VIA_UNIX_DAEMON, "root", "", "near", 0, 1,
     {"late/0/1000", "merge/0/1000", "merge/0/2000", "merge/0/3000", "merge/1/1500", "old/0/1000"}},
    {"AnotherUserByRootOnThisMachine", "opal", VIA_UNIX, "daemon", "", "merge", 0, 1,
     {"late/0/1000", "merge/0/1000", "merge/0/2000", "merge/0/3000", "near/0/2500", "old/0/1000"}},
    // The daemon runs as root here: its own user is root.
    {"DaemonsOwnUserByRootOnThisMachine", "opal", VIA_UNIX, "", "", "merge", 0, 1,
     {"late/0/1000", "merge/1/1500", "near/0/2500", "old/0/1000"}},
    {"NoUserVouchedFor", "root", VIA_TCP, "root", "", "", 0, -1, kAllRows},
    {"NeitherJobNorStepId", "root", VIA_UNIX, "root", "host.12.0.1", "", 0, -1, kAllRows},
};

// GoogleTest finds this through the type's namespace and prints the case's name; without it a
// failure would show the bytes of the structure.
void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.what; }

class TagDeletion : public EnergyTagsTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(TagDeletion, CountsDistinctNamesAndBelievesOnlyTheVouchedUser) {
    if (getuid() != 0) GTEST_SKIP() << "the cases take the test's user to be root";
    const DeleteCase& c = GetParam();
    initialise(c.admins);
    addCoefficients({{2000, 0.5, 1, 1, 1, 1, 1}});
    addTags(kTags);
    // With the deadline kT31 + 10, "late" was used 90 seconds after it and stays, while "old",
    // "merge" and "near" go, which gives that case its answer of 3.
    addTags({{"late", kRoot, "root", "late.1.0", 1000, 1, kT31 + 100}, {"old", kRoot, "root", "old.1.0", 1000, 1, 5}});
    startDaemon();
    EXPECT_EQ(c.ack, deleteTags(c.via, c.user, c.job, c.tag, c.deadline));
    EXPECT_EQ(c.left, rowsLeft());
}

INSTANTIATE_TEST_SUITE_P(Cases, TagDeletion, ::testing::ValuesIn(kDeleteCases),
                         [](const ::testing::TestParamInfo<DeleteCase>& i) { return std::string(i.param.what); });

class StaleTags : public EnergyTagsTest, public ::testing::WithParamInterface<int> {};

TEST_P(StaleTags, GoAfterTheConfiguredDays) {
    const int days = GetParam();
    // Read once, so that the ages of the rows are measured from the same moment. They lie a full
    // day on either side of the 7-day limit, so the test's running time does not matter.
    const long long now = (long long)time(nullptr);
    initialise("root", "STALE_ENERGY_TAG_CLEANUP = " + std::to_string(days) + "\n");
    addCoefficients({{2000, 0.5, 1, 1, 1, 1, 1}});
    // A tag last used 8 days ago, one 6 days ago, and one whose
    // highest-frequency row is 8 days old though a lower one is newer.
    addTags({{"eight", kRoot, "root", "a.1.0", 2000, 1, now - 8 * 86400},
             {"six", kRoot, "root", "b.1.0", 2000, 1, now - 6 * 86400},
             {"top", kDaemon, "daemon", "c.1.0", 3000, 1, now - 8 * 86400},
             {"top", kDaemon, "daemon", "c.1.0", 1000, 1, now}});
    startDaemon();
    EXPECT_EQ(days ? 3600000 : 0, daemon->_eng_timer.getInterval());
    // Called directly instead of waiting for the timer. With 0 days this also shows that the
    // clean-up itself deletes nothing, not merely that its timer is off.
    daemon->manage_stale_tag();
    // With 7 days "eight" goes and "six" stays. "top" loses both rows, even the one used just now,
    // because its age is taken from the row with frequency 3000.
    EXPECT_EQ((days ? Texts{"six/0/2000"} : Texts{"eight/0/2000", "six/0/2000", "top/1/1000", "top/1/3000"}),
              rowsLeft());
}

INSTANTIATE_TEST_SUITE_P(Days, StaleTags, ::testing::Values(7, 0));

}  // namespace

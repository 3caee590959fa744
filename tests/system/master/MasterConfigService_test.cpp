// The configuration service of a master configured from the database (an
// SQLite file through ODBC), on a simulated host (root only): 79 answers a
// machine of the cluster with the eight raw buffers of the database's
// configuration and registers it, answers anyone else -1 without
// registering; 224 deregisters; 13 after a change made with qvrconfig makes
// the master reconfigure before it answers. A master configured from files
// answers 79 with -1 and still registers the asker.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "../../unit/db/DbTestSupport.h"
#include "AdminFile.h"
#include "ConfigFile.h"
#include "DBConnection.h"
#include "DBLibrary.h"
#include "DBRow.h"
#include "DBSelection.h"
#include "MasterHost.h"
#include "QvSim.h"
#include "RawConfigBuffers.h"
#include "../../unit/config/ConfigText.h"
#include "../../unit/db/RegisteredHosts.h"
#include "TxObject.h"

namespace {

using mtest::countOf;
using mtest::MasterHost;
using mtest::waitFor;

const int kMasterPort = 9616;
const int kConfigPort = 9601;

struct Reply {
    bool answered = false;
    int ack = 99;
    std::vector<datum> buffers;
    int count = -1;
    std::string body;
    ~Reply() { RawConfigBuffers::release(buffers); }
};

// One request `code` from the host's own network (or the test's) to `port`,
// from a reserved source port (as a configurator asks) unless `unreserved`.
void ask(MasterHost& h, int port, int code, Reply& r, bool from_test = false, bool unreserved = false) {
    auto go = [&] {
        qvsim::Connection c;
        if (!c.connectTcp(h.host().address(), port, "", 10000, !unreserved)) return;
        if (!c.sendTransaction(qvsim::routeWord(13, 9, code), "")) return;
        if (code == 224) return;
        if (!c.readRecord(r.body, 90000)) return;
        r.answered = true;
        qvsim::XdrReader x(r.body);
        int32_t v = 0;
        if (!x.getInt(v)) return;
        r.ack = v;
        if (code != 79 || v != 0 || !x.getInt(v)) return;
        r.count = v;
        for (int i = 0; i < r.count; ++i) {
            std::string bytes;
            if (!x.getString(bytes, 1u << 24)) return;
            datum d;
            d.dsize = (int)bytes.size();
            d.dptr = (char*)malloc(bytes.size() + 1);
            memcpy(d.dptr, bytes.data(), bytes.size());
            r.buffers.push_back(d);
        }
    };
    if (from_test)
        go();
    else
        h.host().inNetwork(go);
}

using qvtest::stanzaText;

// One odbc.ini for the whole program (the driver manager keeps what it read
// of it); each test adds a data source of its own.
struct Odbc {
    qvtest::TempDir dir;
    qvtest::OdbcIni ini{dir.path()};
};
Odbc& odbc() {
    static Odbc o;
    return o;
}
int serial = 0;

class MasterConfigServiceTest : public ::testing::Test {
protected:
    virtual bool postgres() const { return false; }
    // More fixed paths of the host, bound before it is made.
    virtual void moreBinds(qvtest::NsCluster&) {}
    void SetUp() override {
        serial_ = ++serial;
        // The host's own /etc/odbc.ini names the database too (the daemons
        // the master starts get a clean environment).
        std::string why;
        host_.reset(new MasterHost("", "", [&](qvtest::NsCluster& c) {
            if (postgres() && !pg.start(c.dir(), why)) return;
            qvtest::writeFile(c.file("host-odbc.ini"), "[" + dsn() + "]\n" + dataSource(c));
            c.bind("/etc/odbc.ini", c.file("host-odbc.ini"));
            moreBinds(c);
        }));
        if (!host_->ready()) GTEST_SKIP() << host_->why();
        if (postgres() && !pg.running()) {
            if (qvtest::postgresBinDir().empty()) GTEST_SKIP() << why;
            FAIL() << why;
        }
        ASSERT_TRUE(DBLibrary::init("libodbc.so"));
        // The host's programs read an odbc.ini in the test's directory; this
        // process reads its own.
        host_ini.reset(new qvtest::OdbcIni(host_->cluster().dir()));
        host_ini->add(dsn(), dataSource(host_->cluster()));
        env = {"ODBCINI=" + host_ini->path(), "ODBCSYSINI=" + host_->cluster().dir()};
        odbc().ini.add(dsn(), dataSource(host_->cluster()));
        setenv("ODBCINI", odbc().ini.path().c_str(), 1);
        setenv("ODBCSYSINI", odbc().dir.path().c_str(), 1);
    }
    void TearDown() override {
        if (host_) host_->stopAll();
        pg.stop();
    }
    // A data source name of its own: the driver manager of this process
    // keeps the data sources it read first.
    std::string dsn() const { return (postgres() ? "qvpgdb" : "qvdb") + std::to_string(serial_); }
    std::string dataSource(qvtest::NsCluster& c) {
        return postgres() ? pg.dataSource() : qvtest::sqliteDataSource(c.file("config.db"));
    }

    // The configuration files into the database; the master file then names it.
    void loadDatabase() {
        MasterHost& h = *host_;
        qvtest::writeFile(h.file("Quov.cfg"),
                          "QuovUserid = root\nQuovDB = " + dsn() + "\nQuovConfig = " + h.file("Quov_config") + "\n");
        std::string out;
        ASSERT_EQ(0, h.run({QV_BUILD_DIR "/commands/qvrconfig", "-i", "-q"}, &out, 60, env)) << out;
        ASSERT_EQ(std::string::npos, qvtest::readFile(h.file("Quov.cfg")).find("\nQuovConfig")) << out;
    }

    // host@server of the registered hosts.
    std::vector<std::string> registered() { return qvtest::registeredHosts(dsn()); }

    bool started() {
        return waitFor([&] { return host_->masterLog().find("Quov_master started, pid") != std::string::npos; }, 30000);
    }

    qvtest::PostgresServer pg;
    std::unique_ptr<MasterHost> host_;
    int serial_ = 0;
    std::unique_ptr<qvtest::OdbcIni> host_ini;
    std::vector<std::string> env;
};

// The same on a PostgreSQL server of the test's own, which can go away.
class MasterConfigServicePgTest : public MasterConfigServiceTest {
protected:
    bool postgres() const override { return true; }
};

// The administrative user's start-up file (root's here), which the master
// runs after it has read its configuration and before it opens its pool:
// it takes the database away, so only the pool fails.
class MasterConfigServicePoolTest : public MasterConfigServiceTest {
protected:
    void moreBinds(qvtest::NsCluster& c) override {
        std::string db = c.file("config.db");
        qvtest::writeFile(c.file("qvrc"),
                          "#!/bin/sh\nrm -f " + db + " && ln -s /nonexistent/qv/config.db " + db + "\n");
        ::chmod(c.file("qvrc").c_str(), 0755);
        c.bind("/root/.qvrc", c.file("qvrc"));
    }
};

}  // namespace

TEST_F(MasterConfigServicePoolTest, PoolThatCannotOpenEndsTheMaster) {
    MasterHost& h = *host_;
    loadDatabase();
    h.startMaster({}, env);
    EXPECT_EQ(h.waitMaster(90), 1) << h.masterLog() << h.masterOut();
    std::string out = h.masterOut() + h.masterLog();
    EXPECT_NE(out.find("The database connection pool for " + dsn() + " cannot be opened."), std::string::npos) << out;
    EXPECT_EQ(out.find("Quov_master started, pid"), std::string::npos) << out;
}

TEST_F(MasterConfigServiceTest, DatabaseConfiguredMasterServesRegistersAndFollowsTheDatabase) {
    MasterHost& h = *host_;
    loadDatabase();
    h.startMaster({}, env);
    ASSERT_TRUE(started()) << h.masterLog() << h.masterOut();

    // 79 from host1, a machine of the cluster: the eight buffers decode to
    // the configuration the files hold.
    {
        Reply r;
        ask(h, kConfigPort, 79, r);
        ASSERT_TRUE(r.answered) << h.masterLog();
        ASSERT_EQ(r.ack, 0);
        ASSERT_EQ(r.count, 8);
        ASSERT_EQ(r.buffers.size(), 8u);
        ConfigFile config;
        AdminFile admin;
        ASSERT_TRUE(RawConfigBuffers::rebuild(r.buffers, config, admin));
        ConfigFile files;
        AdminFile files_admin;
        ConfigDiagnostics diag;
        diag.quiet = 1;
        ASSERT_TRUE(files.read(string(h.file("Quov_config").c_str()), diag));
        ASSERT_TRUE(files_admin.read(string(h.file("Quov_admin").c_str()), files, diag));
        EXPECT_EQ(stanzaText(admin), stanzaText(files_admin));
        for (const char* k : {"MASTER_LOG", "RESOURCE_MGR_LIST", "QUOV_ADMIN", "FS_INTERVAL"}) {
            string a, b;
            EXPECT_TRUE(config.lookup(k, a, diag)) << k;
            files.lookup(k, b, diag);
            EXPECT_STREQ(a.c_str(), b.c_str()) << k;
        }
    }
    EXPECT_TRUE(waitFor([&] { return registered() == std::vector<std::string>{"host1@host1"}; })) << h.masterLog();

    // From host1's unreserved port (not a privileged process): -1, nothing
    // registered, and its 224 is refused at dispatch.
    {
        Reply r;
        ask(h, kConfigPort, 79, r, false, true);
        EXPECT_TRUE(r.answered);
        EXPECT_EQ(r.ack, -1);
        EXPECT_EQ(r.count, -1);
        ask(h, kConfigPort, 224, r, false, true);
    }
    EXPECT_TRUE(waitFor([&] { return h.masterLog().find("asks from an unreserved port") != std::string::npos; }));
    EXPECT_TRUE(waitFor([&] { return h.masterLog().find("only a privileged process of") != std::string::npos; }))
        << h.masterLog();
    EXPECT_EQ(registered(), std::vector<std::string>{"host1@host1"});

    // From a peer that is no machine of the cluster: -1, not registered;
    // 224 from it is refused at dispatch.
    {
        Reply r;
        ask(h, kConfigPort, 79, r, true);
        EXPECT_TRUE(r.answered);
        EXPECT_EQ(r.ack, -1);
        EXPECT_EQ(r.count, -1);
        ask(h, kConfigPort, 224, r, true);
    }
    EXPECT_TRUE(waitFor([&] { return h.masterLog().find("is not a machine of this cluster") != std::string::npos; }));

    // 13 with nothing changed: the statistics, no reconfiguration.
    {
        Reply r;
        ask(h, kMasterPort, 13, r);
        EXPECT_EQ(r.ack, 0) << h.masterLog();
        EXPECT_GT(r.body.size(), 8u);
    }
    EXPECT_EQ(countOf(h.masterLog(), "has changed; reconfiguring"), 0);

    // A change in the database (a second later than the load, the
    // database keeps seconds): the next 13 reconfigures before it answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::string out;
    ASSERT_EQ(0, h.run({QV_BUILD_DIR "/commands/qvrconfig", "-N", "-c", "RESTARTS_PER_HOUR=7"}, &out, 60, env)) << out;
    int before = countOf(h.masterLog(), "CONFIG - Master::init_params - RestartsPerHour = ");
    {
        Reply r;
        ask(h, kMasterPort, 13, r);
        EXPECT_EQ(r.ack, 0) << h.masterLog();
        std::string log = h.masterLog();
        EXPECT_EQ(countOf(log, "The configuration in the database has changed; reconfiguring."), 1) << log;
        EXPECT_EQ(countOf(log, "CONFIG - Master::init_params - RestartsPerHour = "), before + 1) << log;
        EXPECT_NE(log.find("RestartsPerHour = 7"), std::string::npos) << log;
    }

    // 224 from host1 deregisters it.
    {
        Reply r;
        ask(h, kConfigPort, 224, r);
    }
    EXPECT_TRUE(waitFor([&] { return registered().empty(); })) << h.masterLog();
}

TEST_F(MasterConfigServiceTest, FilesConfiguredMasterAnswersMinusOneAndStillRegisters) {
    MasterHost& h = *host_;
    // The database exists (for the registration) but the master file names
    // the files: the master has no configuration service listener, and 79
    // on its stream port is answered -1.
    h.startMaster({}, env);
    ASSERT_TRUE(started()) << h.masterLog() << h.masterOut();
    Reply r;
    ask(h, kMasterPort, 79, r);
    EXPECT_TRUE(r.answered);
    EXPECT_EQ(r.ack, -1);
    EXPECT_EQ(r.count, -1);
    EXPECT_TRUE(waitFor([&] {
        return h.masterLog().find("InboundRawConfiguratorTransAction::do_command(): Quovane is not configured to use a "
                                  "database.") != std::string::npos;
    }));
    // Without a pool the registration is dropped with 2544-002.
    EXPECT_TRUE(waitFor([&] { return h.masterLog().find("2544-002") != std::string::npos; }, 30000)) << h.masterLog();
}

TEST_F(MasterConfigServicePgTest, DatabaseGoneRegistrationsAreDroppedAndNothingHangs) {
    MasterHost& h = *host_;
    // No daemon runs here (they would end without their database, and the
    // master with them once their restarts are used up).
    h.writeConfig("RESOURCE_MGR_LIST = host2\nCENTRAL_MANAGER_LIST = host2\nKBDD_RUNS_HERE = false\n",
                  "        schedd_runs_here = false\n        startd_runs_here = false\n"
                  "host2: type = machine\n        machine_group = mg1\n");
    loadDatabase();
    h.startMaster({}, env);
    ASSERT_TRUE(started()) << h.masterLog() << h.masterOut();
    {
        Reply r;
        ask(h, kConfigPort, 79, r);
        ASSERT_EQ(r.ack, 0) << h.masterLog();
        EXPECT_EQ(r.count, 8);
    }
    EXPECT_TRUE(waitFor([&] { return registered() == std::vector<std::string>{"host1@host1"}; })) << h.masterLog();

    // The server stops: the buffers are still served; the registration
    // fails and is dropped with its connection, and the next one finds no
    // connection: 2544-002.
    pg.stop();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 2; ++i) {
        Reply r;
        ask(h, kConfigPort, 79, r);
        EXPECT_EQ(r.ack, 0) << h.masterLog();
        EXPECT_EQ(r.count, 8);
        if (i == 0) {
            EXPECT_TRUE(waitFor([&] {
                return h.masterLog().find("Call to database stored procedure, \"SPQVR_RegisterHost('host1', 'host1')\", "
                                          "was not successful.") != std::string::npos;
            })) << h.masterLog();
        }
    }
    EXPECT_TRUE(waitFor(
        [&] {
            return h.masterLog().find("2544-002 Cannot get a connection from the database connection pool.") !=
                   std::string::npos;
        },
        30000))
        << h.masterLog();
    // 13 is answered (from the statistics kept) without waiting for the database.
    {
        Reply r;
        ask(h, kMasterPort, 13, r);
        EXPECT_TRUE(r.answered);
        EXPECT_TRUE(r.ack == 0 || r.ack == -2) << r.ack;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(75));
    EXPECT_TRUE(h.masterRunning()) << h.masterLog() << h.masterOut();
}

// The configuration database end to end, as root on a stand-in host with
// its own /etc/Quov.cfg: qvrconfig -i -q loads the cluster's configuration
// files into a real database (an SQLite file, or a PostgreSQL server the
// test starts), by the toolkit record's road and by the QuovDB road; the
// resource manager started on the resulting master file lists the same
// machines and groups through qvrstatus as on the files, starts energy-aware
// with coefficient rows in the database, and ends without hanging when the
// database cannot be reached.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../unit/db/DbTestSupport.h"
#include "DBConnection.h"
#include "DBLibrary.h"
#include "DBRow.h"
#include "DBSelection.h"
#include "NsHarness.h"
#include "QvSim.h"
#include "TxObject.h"

namespace {

const int kRmPort = 20611;
const int kMasterPort = 20612;

class ConfigDatabaseTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        std::string why;
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(DBLibrary::init("libodbc.so"));
        cluster = std::make_unique<qvtest::NsCluster>();
        pg_ = std::string(GetParam()) == "postgresql";
        if (pg_ && !pg.start(cluster->dir(), why)) {
            if (qvtest::postgresBinDir().empty()) GTEST_SKIP() << why;
            FAIL() << why;
        }
        // The host sees the test's files at fixed paths: the configuration
        // files in /etc, the database directory (SQLite) or the server's
        // socket directory (PostgreSQL) under /var/lib/quovdb.
        ASSERT_EQ(0, mkdir(cluster->file("db").c_str(), 0755));
        cluster->bind("/var/lib/quovdb", pg_ ? pg.socketDir() : cluster->file("db"));
        // The data source qvdb: in the test's own odbc.ini and in the host's /etc/odbc.ini.
        ini = std::make_unique<qvtest::OdbcIni>(cluster->dir());
        std::string source = pg_ ? pg.dataSource() : qvtest::sqliteDataSource(cluster->file("db/config.db"));
        ini->add("qvdb", source);
        // The test's own connections use a data source of a name no earlier
        // test of this process used: the driver manager keeps what it has
        // read of a data source for the life of the process.
        static int tests = 0;
        localSource = "qvdb_" + std::to_string(++tests);
        ini->add(localSource, source);
        writeHostIni("/var/lib/quovdb/config.db");
        cluster->bind("/etc/odbc.ini", cluster->file("host-odbc.ini"));
        writeConfig();
        qvtest::writeFile(cluster->file("files.cfg"), "QuovConfig = /etc/Quov_config\n");
        cluster->bind("/etc/Quov_config", cluster->file("Quov_config"));
        cluster->bind("/etc/Quov_admin", cluster->file("Quov_admin"));
        cluster->bind("/etc/Quov_files.cfg", cluster->file("files.cfg"));
    }
    // The host's data source (rewritten in place: it is bound by inode).
    void writeHostIni(const std::string& sqlite_file) {
        std::string body = pg_ ? pg.dataSource("/var/lib/quovdb") : qvtest::sqliteDataSource(sqlite_file);
        qvtest::writeFile(cluster->file("host-odbc.ini"), "[qvdb]\n" + body);
    }
    void TearDown() override {
        if (rm && rm->running()) {
            rm->kill(SIGTERM);
            rm->wait(15000);
        }
        cluster.reset();
        pg.stop();
    }

    void writeConfig() {
        qvtest::writeFile(cluster->file("Quov_config"),
                          "# the demo cluster\n"
                          "ADMIN_FILE = /etc/Quov_admin\n"
                          "LOG = /tmp/log\n"
                          "SPOOL = /tmp/spool\n"
                          "EXECUTE = /tmp/execute\n"
                          "COMM = /tmp/comm\n"
                          "RAS_DIR = /tmp/ras\n"
                          "RESOURCE_MGR_LIST = node01\n"
                          "RESOURCE_MGR_PORT = " + std::to_string(kRmPort) + "\n"
                          "MASTER_STREAM_PORT = " + std::to_string(kMasterPort) + "\n"
                          "MACHINE_UPDATE_INTERVAL = 300\n"
                          "RESOURCE_MGR_DEBUG = D_FULLDEBUG\n");
        qvtest::writeFile(cluster->file("Quov_admin"), "demo: type = cluster\n"
                                                       "east: type = region\n"
                                                       "        region_mgr_list = node01\n"
                                                       "compute: type = machine_group\n"
                                                       "        region = east\n"
                                                       "login: type = machine_group\n"
                                                       "default: type = machine\n"
                                                       "        machine_speed = 1.5\n"
                                                       "node01: type = machine\n"
                                                       "        machine_group = login\n"
                                                       "        schedd_runs_here = true\n"
                                                       "node02: type = machine\n"
                                                       "        machine_group = compute\n"
                                                       "node03: type = machine\n"
                                                       "        machine_group = compute\n"
                                                       "node04: type = machine\n"
                                                       "        machine_group = compute\n");
    }

    // Starts the daemon on node01 (with `env`), the stand-in master taking its announcement.
    void startResMgr(const std::vector<std::string>& env = {}) {
        if (!listening) {
            host->inNetwork([&] { ASSERT_TRUE(master.listenTcp("0.0.0.0", kMasterPort)); });
            listening = true;
            for (const char* d : {"/tmp/log", "/tmp/spool", "/tmp/comm", "/tmp/ras", "/tmp/execute"})
                ASSERT_EQ(0, host->run({"mkdir", "-p", d}).status);
        }
        host->run({"rm", "-f", "/tmp/log/ResourceMgrLog"});
        rm = &host->start({QV_BUILD_DIR "/resmgr/Quov_resource_mgr", "-f", "-c", "/tmp/comm"}, env);
        qvsim::Connection announcement;
        ASSERT_TRUE(master.accept(announcement, nullptr, 30000)) << log() << rm->errors();
    }
    void stopResMgr() {
        rm->kill(SIGTERM);
        EXPECT_EQ(0, rm->wait(15000));
        rm = nullptr;
    }
    std::string log() const { return qvtest::readFile(host->path("/tmp/log/ResourceMgrLog")); }
    bool waitFor(const std::string& text, int timeout_ms = 20000) const {
        for (int waited = 0; waited <= timeout_ms; waited += 20) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The machine and machine group listings (with `env`).
    std::string listings(const std::vector<std::string>& env = {}) {
        std::string all;
        for (const char* level : {"machine", "machine_group"}) {
            qvtest::RunResult r = host->run({QV_BUILD_DIR "/commands/qvrstatus", "-L", level}, env);
            EXPECT_EQ(0, r.status) << r.out << r.err;
            all += r.out;
        }
        return all;
    }

    qvtest::RunResult qvrconfig(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {QV_BUILD_DIR "/commands/qvrconfig"};
        argv.insert(argv.end(), args.begin(), args.end());
        return host->run(argv);
    }

    // Coefficient rows for the cluster in the database.
    void addCoefficients() {
        DBConnection c;
        ASSERT_GE(c.connect(localSource, "", "", ""), 0) << c.lastError();
        TxObject tx(&c);
        tx.setAutoCommit(false);
        TQV_Cluster cl;
        cl.setColumnSet(1);
        ASSERT_EQ(tx.query(cl, DBSelection()), 0) << tx.lastError();
        ASSERT_EQ(tx.fetch(cl), 0);
        long long id = cl.intValue(TQV_Cluster::CLUSTERID);
        ASSERT_EQ(tx.fetch(cl), 100);
        int rows[][2] = {{2400, 1}, {1800, 1}, {1200, 0}};  // the last: all factors 0, skipped
        for (auto& r : rows) {
            TQVR_EnergyCoEfficients e;
            e.setInt(TQVR_EnergyCoEfficients::FREQUENCY, r[0]);
            e.setInt(TQVR_EnergyCoEfficients::CLUSTERID, id);
            for (int k = TQVR_EnergyCoEfficients::POWER_FACTOR_A; k <= TQVR_EnergyCoEfficients::POWER_FACTOR_F; ++k)
                e.setDouble(k, r[1] ? 0.5 * k : 0.0);
            e.setInt(TQVR_EnergyCoEfficients::LAST_UPDATE_TIME, 0);
            ASSERT_EQ(tx.insert(e), 0) << tx.lastError();
        }
        ASSERT_EQ(tx.commit(), 0);
    }

    // qvrstatus -e: the coefficient rows of addCoefficients (the one with
    // all factors 0 is not read), or the no-status message with awareness off.
    void expectEnergyListing(bool aware) {
        qvtest::RunResult r = host->run({QV_BUILD_DIR "/commands/qvrstatus", "-e"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        if (!aware) {
            EXPECT_EQ("qvrstatus: There is currently no machine status to report.\n", r.out + r.err);
            return;
        }
        std::string want;
        for (int freq : {2400, 1800}) {
            char buf[256];
            double f[6];
            for (int k = 0; k < 6; ++k) f[k] = 0.5 * (TQVR_EnergyCoEfficients::POWER_FACTOR_A + k);
            std::snprintf(buf, sizeof buf,
                          "Frequency: %.2f GHZ\nCoefficients: A = %.2f  B = %.2f  C = %.2f  D = %.2f  E = %.2f  F = %.2f\n\n",
                          freq / 1000000.0, f[0], f[1], f[2], f[3], f[4], f[5]);
            want += buf;
        }
        EXPECT_EQ(want + "\n\n", r.out) << r.err;
    }

    void registerHosts(const std::vector<std::string>& hosts) {
        DBConnection c;
        ASSERT_GE(c.connect(localSource, "", "", ""), 0) << c.lastError();
        TxObject tx(&c);
        tx.setAutoCommit(false);
        for (const std::string& h : hosts)
            ASSERT_EQ(0, tx.call("SPQVR_RegisterHost", {DBValue::text(h), DBValue::text("node01")})) << tx.lastError();
        ASSERT_EQ(tx.commit(), 0);
    }
    // Asks the daemon for the registered hosts (command 223) as the master of node01 would.
    std::vector<std::string> registeredHosts() {
        std::vector<std::string> out;
        host->inNetwork([&] {
            qvsim::Connection c;
            ASSERT_TRUE(c.connectTcp(host->address(), kRmPort, "", 5000)) << c.error();
            ASSERT_TRUE(c.sendTransaction(9u << 28 | 12u << 24 | 223u, ""));
            std::string body;
            ASSERT_TRUE(c.readRecord(body, 15000)) << log();
            qvsim::XdrReader r(body);
            int32_t n = 0;
            ASSERT_TRUE(r.getInt(n));
            for (int i = 0; i < n; ++i) {
                std::string h;
                ASSERT_TRUE(r.getString(h));
                out.push_back(h);
            }
        });
        return out;
    }

    // The database down: the daemon logs it and ends, qvrconfig says 2544-001.
    void databaseDown() {
        if (pg_) {
            pg.stop();
        } else {
            writeHostIni("/var/lib/quovdb/gone/config.db");
        }
        auto started = std::chrono::steady_clock::now();
        rm = &host->start({QV_BUILD_DIR "/resmgr/Quov_resource_mgr", "-f", "-c", "/tmp/comm"});
        int status = rm->wait(60000);
        EXPECT_GT(status, 0) << rm->output() << rm->errors();
        EXPECT_LT(status, 128) << "ended on a signal";
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        EXPECT_NE(std::string::npos, (rm->output() + rm->errors() + log()).find("Cannot connect to the database"))
            << rm->output() << rm->errors() << log();
        rm = nullptr;
        qvtest::RunResult r = qvrconfig({"-d", "machine_speed"});
        EXPECT_EQ(255, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("2544-001 Cannot connect to the database defined by the DSN stanza qvdb."))
            << r.out << r.err;
    }

    bool pg_ = false;
    std::string localSource;
    qvtest::PostgresServer pg;
    std::unique_ptr<qvtest::NsCluster> cluster;
    std::unique_ptr<qvtest::OdbcIni> ini;
    qvtest::NsHost* host = nullptr;
    qvtest::NsProcess* rm = nullptr;
    qvsim::Listener master;
    bool listening = false;
};

TEST_P(ConfigDatabaseTest, QuovDBRoad) {
    const std::string text = "QuovUserid = quov\nQuovDB = qvdb\nQuovConfig = /etc/Quov_config\n";
    qvtest::writeFile(cluster->file("Quov.cfg"), text);
    cluster->bind("/etc/Quov.cfg", cluster->file("Quov.cfg"));
    host = &cluster->addHost("node01");

    // The cluster on its files.
    const std::vector<std::string> files = {"QUOV_CONFIG=/etc/Quov_files.cfg"};
    startResMgr(files);
    std::string on_files = listings(files);
    stopResMgr();
    ASSERT_NE(std::string::npos, on_files.find("node04")) << on_files;
    ASSERT_NE(std::string::npos, on_files.find("compute")) << on_files;

    qvtest::RunResult r = qvrconfig({"-i", "-q"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Quovane tables are being created in the qvdb database.")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("The database initialization has completed.")) << r.out;
    EXPECT_EQ(qvtest::readFile(cluster->file("Quov.cfg")),
              "QuovUserid = quov\nQuovDB = qvdb\n#QuovConfig = /etc/Quov_config\n");
    addCoefficients();

    startResMgr();
    EXPECT_EQ(listings(), on_files);
    EXPECT_NE(std::string::npos, log().find("Energy aware management is enabled: 2 coefficient records were read."))
        << log();
    expectEnergyListing(true);
    // 223: the registered hosts, then the current group members not among them, in group-name order.
    registerHosts({"node02", "cfg01"});
    EXPECT_EQ(registeredHosts(), (std::vector<std::string>{"cfg01", "node02", "node03", "node04", "node01"}));
    stopResMgr();
    databaseDown();
}

TEST_P(ConfigDatabaseTest, ToolkitRecordRoad) {
    // The toolkit's record names the data source; there is no master file yet.
    ASSERT_EQ(0, mkdir(cluster->file("pravik").c_str(), 0755));
    qvtest::writeFile(cluster->file("pravik/pexhold"), "type = db\ndsn = qvdb\nuser = quov\n");
    cluster->bind("/etc/pravik", cluster->file("pravik"));
    // The machine may have a master file of its own: the host does not see it.
    cluster->hide("/etc/Quov.cfg");
    host = &cluster->addHost("node01");
    ASSERT_NE(0, host->run({"test", "-e", "/etc/Quov.cfg"}).status) << "the host has a master file already";

    const std::vector<std::string> files = {"QUOV_CONFIG=/etc/Quov_files.cfg"};
    startResMgr(files);
    std::string on_files = listings(files);
    stopResMgr();

    qvtest::RunResult r = qvrconfig({"-i", "-q", "-f", "/etc/Quov_config"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    r = host->run({"cat", "/etc/Quov.cfg"});
    EXPECT_EQ("QuovUserid = quov\nQuovGroupid = quov\nQuovDB = qvdb\n", r.out);
    EXPECT_EQ("644\n", host->run({"stat", "-c", "%a", "/etc/Quov.cfg"}).out);

    startResMgr();
    EXPECT_EQ(listings(), on_files);
    EXPECT_NE(std::string::npos, log().find("No coefficients records are found in DB.")) << log();
    expectEnergyListing(false);
    // A change in the database and coefficient rows reach the daemon at its reconfiguration.
    r = qvrconfig({"-N", "-c", "MACHINE_UPDATE_INTERVAL=77"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    addCoefficients();
    rm->kill(SIGHUP);
    EXPECT_TRUE(waitFor("Machine Update Interval = 77")) << log();
    EXPECT_TRUE(waitFor("Forwarding energy aware info to central manager daemon.")) << log();
    expectEnergyListing(true);
    stopResMgr();
    databaseDown();
}

INSTANTIATE_TEST_SUITE_P(Databases, ConfigDatabaseTest, ::testing::Values("sqlite", "postgresql"));

}  // namespace

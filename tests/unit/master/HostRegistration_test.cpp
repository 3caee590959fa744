// The registration queue and thread on real databases through ODBC (an
// SQLite file, and a PostgreSQL server the test starts):
// requests in arrival order, a failing procedure that loses only its own
// request, and a pool that gives no connection.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../db/DbTestSupport.h"
#include "../db/RegisteredHosts.h"
#include "DBConnection.h"
#include "DBConnectionPool.h"
#include "DBLibrary.h"
#include "DBRow.h"
#include "DBSchema.h"
#include "DBSelection.h"
#include "HostRegistration.h"
#include "LogCapture.h"
#include "QvConfig.h"
#include "TxObject.h"

namespace {

// One odbc.ini for the whole program (the driver manager reads it once);
// each test has a data source and database file of its own.
struct Odbc {
    qvtest::TempDir dir;
    qvtest::OdbcIni ini{dir.path()};
    qvtest::PostgresServer pg;
    std::string pg_skip;
    bool pg_tried = false;
    ~Odbc() { pg.stop(); }
    // The PostgreSQL data source (the server is started on first use).
    bool postgres() {
        if (!pg_tried) {
            pg_tried = true;
            if (pg.start(dir.path(), pg_skip)) ini.add("qvregpg", pg.dataSource());
        }
        return pg.running();
    }
};
Odbc& odbc() {
    static Odbc o;
    return o;
}
int serial = 0;

class HostRegistrationTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        ASSERT_TRUE(DBLibrary::init("libodbc.so"));
        bool pg = std::string(GetParam()) == "postgresql";
        if (pg) {
            if (!odbc().postgres()) {
                if (qvtest::postgresBinDir().empty()) GTEST_SKIP() << odbc().pg_skip;
                FAIL() << odbc().pg_skip;
            }
            dsn_ = "qvregpg";
        } else {
            ++serial;
            dsn_ = "qvreg" + std::to_string(serial);
            odbc().ini.add(dsn_, qvtest::sqliteDataSource(odbc().dir.file("config" + std::to_string(serial) + ".db")));
        }
        DBConnection c;
        ASSERT_GE(c.connect(dsn_, "", "", ""), 0) << c.lastError();
        TxObject tx(&c);
        tx.setAutoCommit(false);
        ASSERT_EQ(DBSchema::install(tx), 0) << tx.lastError();
        ASSERT_EQ(tx.execute("DELETE FROM TQV_RegisteredHost"), 0) << tx.lastError();
        // A host the database refuses to record.
        const char* const sqlite_refusal[] = {
            "CREATE TRIGGER refuse BEFORE INSERT ON TQV_RegisteredHost WHEN NEW.host_name = 'bad' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END"};
        const char* const pg_refusal[] = {
            "CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
            "'BEGIN RAISE EXCEPTION ''refused''; END'",
            "DROP TRIGGER IF EXISTS refuse ON TQV_RegisteredHost",
            "CREATE TRIGGER refuse BEFORE INSERT ON TQV_RegisteredHost FOR EACH ROW WHEN (NEW.host_name = 'bad') "
            "EXECUTE FUNCTION refuse()"};
        if (pg) {
            for (const char* sql : pg_refusal) ASSERT_EQ(tx.execute(sql), 0) << sql << ": " << tx.lastError();
        } else {
            for (const char* sql : sqlite_refusal) ASSERT_EQ(tx.execute(sql), 0) << sql << ": " << tx.lastError();
        }
        ASSERT_EQ(tx.commit(), 0);
    }
    void TearDown() override { DBConnectionPool::terminate(); }

    // host -> config server of the registered hosts.
    std::vector<std::string> registered() { return qvtest::registeredHosts(dsn_); }

    std::string dsn_;
};

}  // namespace

TEST_P(HostRegistrationTest, RequestsRunInArrivalOrderAndAFailureLosesOnlyItsOwn) {
    ASSERT_TRUE(QvConfig::initDBConnectionPool(string(dsn_.c_str()), 1, 2));
    HostRegistration reg;
    reg.setServerName("cfg1");
    // A registration followed by its deregistration leaves nothing; the
    // later registration of the same host wins.
    reg.requestHostRegistration("node01");
    reg.requestHostRegistration("node02");
    reg.requestHostDeregistration("node01");
    reg.requestHostRegistration("node03");
    ASSERT_TRUE(reg.waitIdle(30000));
    EXPECT_EQ(registered(), (std::vector<std::string>{"node02@cfg1", "node03@cfg1"}));

    // The second of three fails: the first stays committed, the third is
    // done by a new thread.
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    int before = reg.threadsStarted();
    reg.requestHostRegistration("node04");
    reg.requestHostRegistration("bad");
    reg.requestHostRegistration("node05");
    ASSERT_TRUE(reg.waitIdle(30000));
    EXPECT_EQ(registered(), (std::vector<std::string>{"node02@cfg1", "node03@cfg1", "node04@cfg1", "node05@cfg1"}));
    EXPECT_GE(reg.threadsStarted() - before, 2);
    EXPECT_TRUE(log.contains("Call to database stored procedure, \"SPQVR_RegisterHost('bad', 'cfg1')\", was not "
                             "successful. SQL STATUS="))
        << log.text();
}

INSTANTIATE_TEST_SUITE_P(Databases, HostRegistrationTest, ::testing::Values("sqlite", "postgresql"));

// Without a connection the database does not matter: the SQLite file.
class HostRegistrationNoDatabaseTest : public HostRegistrationTest {};
INSTANTIATE_TEST_SUITE_P(Sqlite, HostRegistrationNoDatabaseTest, ::testing::Values("sqlite"));

TEST_P(HostRegistrationNoDatabaseTest, NoConnectionLogs2544002AndDropsTheRequests) {
    struct Case {
        const char* what;
        bool pool;
    } cases[] = {{"no pool", false}, {"a pool that cannot connect", true}};
    for (const Case& c : cases) {
        DBConnectionPool::terminate();
        if (c.pool) {
            odbc().ini.add("qvgone", qvtest::sqliteDataSource(odbc().dir.file("gone/config.db")));
            EXPECT_FALSE(QvConfig::initDBConnectionPool("qvgone", 1, 2));
            ASSERT_NE(DBConnectionPool::Instance(), nullptr);
        }
        qvtest::LogCapture log(qvtest::ALL_FLAGS);
        HostRegistration reg;
        reg.checkout_delay_ms = 50;
        reg.requestHostRegistration("node01");
        reg.requestHostDeregistration("node02");
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(reg.waitIdle(30000)) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.what;
        EXPECT_EQ(1, log.count("2544-002 Cannot get a connection from the database connection pool.")) << c.what << log.text();
        // Nothing was kept for later.
        EXPECT_EQ(reg.threadsStarted(), 1) << c.what;
    }
    EXPECT_TRUE(registered().empty());
}

// The database library on real databases: an SQLite file and a PostgreSQL
// server of the test's own.
#include <gtest/gtest.h>

#include <memory>

#include "DBConnection.h"
#include "DBConnectionPool.h"
#include "DBLibrary.h"
#include "DBRow.h"
#include "DBSchema.h"
#include "DBSelection.h"
#include "DbTestSupport.h"
#include "TxObject.h"

namespace {

// dir comes first because ini and both SQLite sources are built on its path.
struct Databases {
    qvtest::TempDir dir;
    qvtest::OdbcIni ini{dir.path()};
    qvtest::PostgresServer pg;
    std::string pg_skip;
    Databases() {
        ini.add("qvlite", qvtest::sqliteDataSource(dir.file("config.db")));
        ini.add("qvmissing", qvtest::sqliteDataSource(dir.file("no/such/dir/config.db")));
        // A failed start leaves its reason in pg_skip, and SetUp skips the qvpg tests with it.
        if (pg.start(dir.path(), pg_skip)) ini.add("qvpg", pg.dataSource());
    }
};
Databases* dbs = nullptr;

// All tests of one parameter work on the same database, so SetUp, not the end of a test, is what
// makes the tables empty.
class DBLibraryTest : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(DBLibrary::init("libodbc.so")) << DBLibrary::lastError();
        dbs = new Databases;
    }
    static void TearDownTestSuite() {
        delete dbs;
        dbs = nullptr;
        // The library is released last, after the databases that were used through it are gone.
        DBLibrary::release();
    }
    void SetUp() override {
        dsn_ = GetParam();
        if (dsn_ == "qvpg" && !dbs->pg.running()) GTEST_SKIP() << dbs->pg_skip;
        conn_.reset(new DBConnection("test", false, 0));
        // Only a negative result is a failure; values from 0 up count as connected.
        ASSERT_GE(conn_->connect(dsn_, "", "", ""), 0) << conn_->lastError();
        TxObject tx(conn_.get());
        // With autocommit off, the schema and the emptying form one transaction, which the commit
        // below must finish: work left open is rolled back when tx ends.
        ASSERT_EQ(tx.setAutoCommit(false), 0);
        // Runs before every test, so from the second one on it meets tables that already exist and
        // must still give 0.
        ASSERT_EQ(DBSchema::install(tx), 0) << tx.lastError();
        // Each test starts from empty tables.
        for (const std::string& t : DBSchema::tableNames())
            if (t != "TQV_SchemaVersion") {
                // The version table is left out, so the installed version can still be read
                // afterwards. Deleting from an already empty table must give 0 as well.
                ASSERT_EQ(tx.execute("DELETE FROM " + t), 0) << tx.lastError();
            }
        ASSERT_EQ(tx.commit(), 0);
    }
    std::string dsn_;
    std::unique_ptr<DBConnection> conn_;
};

// SetUp has installed the schema once already, so the install here is a repeat and must leave the
// version as it was.
TEST_P(DBLibraryTest, SchemaCarriesItsVersionAndInstallsTwice) {
    TxObject tx(conn_.get());
    tx.setAutoCommit(false);
    EXPECT_TRUE(DBSchema::present(tx));
    EXPECT_EQ(DBSchema::installedVersion(tx), DBSchema::VERSION);
    EXPECT_EQ(DBSchema::install(tx), 0) << tx.lastError();
    EXPECT_EQ(tx.commit(), 0);
    EXPECT_EQ(DBSchema::installedVersion(tx), DBSchema::VERSION);
    EXPECT_EQ(conn_->dialect(), dsn_ == "qvpg" ? DB_POSTGRESQL : DB_SQLITE);
}

TEST_P(DBLibraryTest, ColumnSetChoosesTheColumnsReadAndValuesAreBound) {
    TxObject tx(conn_.get());
    tx.setAutoCommit(false);
    // Each factor is f / 1000 + k, so every column of both rows holds a different number and a
    // mix-up of columns would show: for 2400, factor k is 2.4 + k.
    for (int f : {1200, 2400}) {
        TQVR_EnergyCoEfficients c;
        c.setInt(TQVR_EnergyCoEfficients::FREQUENCY, f);
        c.setInt(TQVR_EnergyCoEfficients::CLUSTERID, 7);
        for (int k = TQVR_EnergyCoEfficients::POWER_FACTOR_A; k <= TQVR_EnergyCoEfficients::POWER_FACTOR_F; ++k)
            c.setDouble(k, f / 1000.0 + k);
        c.setInt(TQVR_EnergyCoEfficients::LAST_UPDATE_TIME, 99);
        ASSERT_EQ(tx.insert(c), 0) << tx.lastError();
    }
    ASSERT_EQ(tx.commit(), 0);

    TQVR_EnergyCoEfficients row;
    // Each bit stands for one column, counted from 0. 253 is 11111101 in binary: bit 1, the
    // cluster id, is clear, and so is everything from bit 8 up, which leaves out the last update
    // time.
    row.setColumnSet(253);
    DBSelection sel;
    // A column can be selected on without being read, as clusterID is here. The true asks for
    // descending order, so 2400 is fetched before 1200.
    sel.equal("clusterID", 7).orderBy("frequency", true);
    ASSERT_EQ(tx.query(row, sel), 0) << tx.lastError();
    ASSERT_EQ(tx.fetch(row), 0);
    EXPECT_EQ(row.intValue(TQVR_EnergyCoEfficients::FREQUENCY), 2400);
    EXPECT_TRUE(row.value(TQVR_EnergyCoEfficients::CLUSTERID).isNull());  // not in the set
    EXPECT_TRUE(row.value(TQVR_EnergyCoEfficients::LAST_UPDATE_TIME).isNull());
    EXPECT_DOUBLE_EQ(row.doubleValue(TQVR_EnergyCoEfficients::POWER_FACTOR_F), 2.4 + TQVR_EnergyCoEfficients::POWER_FACTOR_F);
    ASSERT_EQ(tx.fetch(row), 0);
    EXPECT_EQ(row.intValue(TQVR_EnergyCoEfficients::FREQUENCY), 1200);
    // 100 is the ODBC code for no more data, not an error.
    EXPECT_EQ(tx.fetch(row), 100);

    // A value that would change a statement built from text is stored as given.
    TQV_RegisteredHost h;
    // Pasted between quotes, this text would end the value and start a DELETE. Bound as a
    // parameter it stays plain data and is found again by equality.
    const std::string nasty = "x'); DELETE FROM TQV_Cluster; --";
    h.setText(TQV_RegisteredHost::HOST_NAME, nasty);
    // Only bit 0 is set, so the insert names the host name column alone.
    h.setColumnSet(1);
    ASSERT_EQ(tx.insert(h), 0) << tx.lastError();
    DBSelection byName;
    byName.equal("host_name", nasty);
    EXPECT_EQ(tx.count("TQV_RegisteredHost", byName), 1);
    EXPECT_EQ(tx.count("TQVR_EnergyCoEfficients", DBSelection()), 2);
    // Column names are checked, never pasted unchecked.
    DBSelection bad;
    bad.equal("host_name = host_name OR 1", 1);
    EXPECT_NE(tx.query(h, bad), 0);
    // The table name is checked as well. The -1 keeps a refused count apart from a true count of
    // 0.
    EXPECT_EQ(tx.count("TQV_RegisteredHost;", DBSelection()), -1);
}

TEST_P(DBLibraryTest, PrefixSelectionTakesWildcardsLiterally) {
    TxObject tx(conn_.get());
    tx.setAutoCommit(false);
    // "host.120.0" shares the letters of "host.12" but not its dot, and the last two ids contain
    // the SQL wildcards % and _ as ordinary characters.
    for (const char* id : {"host.12.0", "host.12.1", "host.120.0", "h%st.12.0", "host_12.0"}) {
        TQVR_EnergyPolicyTag t;
        t.setText(TQVR_EnergyPolicyTag::ENERGY_TAG_NAME, std::string("tag-") + id);
        t.setInt(TQVR_EnergyPolicyTag::USERID, 1000);
        t.setInt(TQVR_EnergyPolicyTag::CLUSTERID, 1);
        t.setText(TQVR_EnergyPolicyTag::JOB_STEP_ID, id);
        t.setInt(TQVR_EnergyPolicyTag::FREQUENCY, 2000);
        ASSERT_EQ(tx.insert(t), 0) << tx.lastError();
    }
    // Read as wildcards, "h%" would match all five rows and "host_" four; taken literally each
    // matches one. "host.12." matches its two steps but not host.120.0, "host.1_." matches none,
    // and the empty prefix sets no limit.
    struct Case {
        const char* prefix;
        int rows;
    } cases[] = {{"host.12.", 2}, {"h%", 1}, {"%", 0}, {"host_", 1}, {"host.1_.", 0}, {"", 5}};
    for (const Case& c : cases) {
        DBSelection s;
        s.equal("clusterID", 1).prefix("job_step_id", c.prefix);
        EXPECT_EQ(tx.count("TQVR_EnergyPolicyTag", s), c.rows) << c.prefix;
    }
    // A delete by prefix removes only what the prefix names.
    TQVR_EnergyPolicyTag row;
    row.setColumnSet(2047);
    DBSelection s;
    s.prefix("job_step_id", "h%");
    ASSERT_EQ(tx.del(row, s), 0);
    // Only "h%st.12.0" goes; with % as a wildcard the delete would have emptied the table.
    EXPECT_EQ(tx.rowsAffected(), 1);
    EXPECT_EQ(tx.count("TQVR_EnergyPolicyTag", DBSelection()), 4);
    // Read with 2039: every column but the cluster id.
    row.setColumnSet(2039);
    DBSelection one;
    one.equal("job_step_id", "host.12.1");
    ASSERT_EQ(tx.query(row, one), 0);
    ASSERT_EQ(tx.fetch(row), 0);
    EXPECT_EQ(row.text(TQVR_EnergyPolicyTag::ENERGY_TAG_NAME), "tag-host.12.1");
    EXPECT_TRUE(row.value(TQVR_EnergyPolicyTag::CLUSTERID).isNull());
    EXPECT_EQ(tx.fetch(row), 100);
    // Nothing in this test was committed, so the rollback takes back the five inserts along with
    // the delete.
    EXPECT_EQ(tx.rollback(), 0);
    EXPECT_EQ(tx.count("TQVR_EnergyPolicyTag", DBSelection()), 0);
}

TEST_P(DBLibraryTest, StoredProceduresGiveTheSameCallsOnEveryDatabase) {
    TxObject tx(conn_.get());
    tx.setAutoCommit(false);
    using V = std::vector<DBValue>;
    EXPECT_EQ(tx.call("SPQVR_RegisterHost", V{DBValue::text("node1"), DBValue::text("cfg1")}), 0) << tx.lastError();
    // Registering a known host again replaces its server instead of adding a row, so node1 ends
    // with cfg2 and two rows remain in all.
    EXPECT_EQ(tx.call("SPQVR_RegisterHost", V{DBValue::text("node1"), DBValue::text("cfg2")}), 0) << tx.lastError();
    EXPECT_EQ(tx.call("SPQVR_RegisterHost", V{DBValue::text("it's"), DBValue::text("cfg1")}), 0) << tx.lastError();
    EXPECT_EQ(tx.commit(), 0);
    TQV_RegisteredHost h;
    DBSelection s;
    s.orderBy("host_name");
    ASSERT_EQ(tx.query(h, s), 0);
    ASSERT_EQ(tx.fetch(h), 0);
    // "it's" sorts before "node1", and its quote has come through the call unchanged.
    EXPECT_EQ(h.text(TQV_RegisteredHost::HOST_NAME), "it's");
    ASSERT_EQ(tx.fetch(h), 0);
    EXPECT_EQ(h.text(TQV_RegisteredHost::HOST_NAME), "node1");
    EXPECT_EQ(h.text(TQV_RegisteredHost::CONFIG_SERVER), "cfg2");
    // No time was passed to the call, so the procedure must have filled it in.
    EXPECT_FALSE(h.text(TQV_RegisteredHost::REGISTERED_TIME).empty());
    EXPECT_EQ(tx.fetch(h), 100);
    EXPECT_EQ(tx.call("SPQVR_DeregisterHost", V{DBValue::text("node1")}), 0);
    EXPECT_NE(tx.call("SPQVR_DeregisterHost", V{}), 0);  // wrong parameter count
    EXPECT_NE(tx.call("SPQVR_NoSuch", V{}), 0);
    // The two failed calls must not spoil the open transaction: the commit succeeds and the
    // removal of node1 holds, which leaves one row.
    EXPECT_EQ(tx.commit(), 0);
    EXPECT_EQ(tx.count("TQV_RegisteredHost", DBSelection()), 1);
}

TEST_P(DBLibraryTest, UnfinishedWorkIsRolledBackWithItsObject) {
    {
        // This object ends at the closing brace without a commit, while the connection stays open.
        // The insert must therefore be undone by the object's end, not by a disconnect.
        TxObject tx(conn_.get());
        tx.setAutoCommit(false);
        TQV_Cluster c;
        c.setInt(TQV_Cluster::CLUSTERID, 1);
        c.setText(TQV_Cluster::CLUSTER_NAME, "c1");
        c.setColumnSet(3);
        ASSERT_EQ(tx.insert(c), 0) << tx.lastError();
    }
    TxObject tx(conn_.get());
    EXPECT_EQ(tx.count("TQV_Cluster", DBSelection()), 0);
}

TEST_P(DBLibraryTest, PoolHandsOutAndTakesBackConnections) {
    // The 1 is the number of connections opened at the start and the 2 the most there may be, as
    // the counts below show.
    ASSERT_TRUE(DBConnectionPool::init(dsn_, "", "", "", 1, 2, nullptr, nullptr));
    DBConnectionPool* pool = DBConnectionPool::Instance();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->availableCount(), 1);
    DBConnection* a = pool->checkout();
    DBConnection* b = pool->checkout();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pool->checkout(), nullptr);  // at most two
    EXPECT_EQ(pool->availableCount(), 0);
    pool->checkin(a);
    {
        // Built on a pool, the object borrows a connection, here the one just returned as a, and
        // gives it back at the end of the block. b is still out, so one is available afterwards.
        TxObject tx(pool);
        ASSERT_NE(tx.connection(), nullptr);
        EXPECT_EQ(tx.count("TQV_Cluster", DBSelection()), 0);
    }
    EXPECT_EQ(pool->availableCount(), 1);
    DBConnectionPool::terminate();
    EXPECT_EQ(DBConnectionPool::Instance(), nullptr);
    pool->checkin(b);  // a connection of an ended pool is discarded
}

INSTANTIATE_TEST_SUITE_P(Databases, DBLibraryTest, ::testing::Values("qvlite", "qvpg"));

TEST(DBConnectionTest, UnreachableDatabasesFailWithoutHanging) {
    ASSERT_TRUE(DBLibrary::init("libodbc.so"));
    qvtest::TempDir dir;
    qvtest::OdbcIni ini(dir.path());
    ini.add("qvmissing", qvtest::sqliteDataSource(dir.file("no/such/dir/config.db")));
    ini.add("qvpgdown", "Driver = PostgreSQL Unicode\nServername = " + dir.path() +
                            "\nPort = 1\nDatabase = postgres\nUsername = quov\n");
    // The three fail in different ways: a database file in a directory that does not exist, a
    // socket directory with no server, and a name that the ini file does not define.
    for (const char* dsn : {"qvmissing", "qvpgdown", "qvnotdefined"}) {
        DBConnection c;
        EXPECT_LT(c.connect(dsn, "", "", ""), 0) << dsn;
        EXPECT_FALSE(c.lastError().empty()) << dsn;
        // Starting the pool succeeds even though it cannot open a connection. The failure shows
        // only in the available count and in the null connection of the transaction object.
        ASSERT_TRUE(DBConnectionPool::init(dsn, "", "", "", 1, 1, nullptr, nullptr));
        DBConnectionPool* pool = DBConnectionPool::Instance();
        EXPECT_LT(pool->availableCount(), 1) << dsn;
        TxObject tx(pool);
        EXPECT_EQ(tx.connection(), nullptr);
        // Without a connection the count must not be 0, or the failure would look like an empty
        // table.
        EXPECT_NE(tx.count("TQV_Cluster", DBSelection()), 0);
        DBConnectionPool::terminate();
    }
    // Names that would change the connection string are refused before the driver sees them.
    for (const char* dsn : {"a;DRIVER=x", "a{b}", "", "x=y"}) {
        // In an ODBC connection string a semicolon ends an attribute, an equals sign parts its
        // name from its value, and braces quote a value. Names holding any of these are refused,
        // and so is an empty one.
        DBConnection c;
        EXPECT_LT(c.connect(dsn, "", "", ""), 0) << dsn;
    }
    DBLibrary::release();
}

TEST(DBLibraryInitTest, MissingDriverManagerIsReported) {
    // In a fresh process: once a driver manager is loaded it stays loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child ends with 0 only if loading failed and left a message. It ends with 1 if the
    // library loaded after all and with 2 if it failed without a message, so the two faults can be
    // told apart.
    EXPECT_EXIT(
        {
            bool loaded = DBLibrary::init("libnosuchodbc.so");
            exit(loaded ? 1 : DBLibrary::lastError().empty() ? 2 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

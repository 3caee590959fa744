// The configuration in the configuration database: initialisation from
// files, the same configuration objects read back, keyword and stanza
// displays and changes, cluster id, schema version and host registration,
// on an SQLite file and on a PostgreSQL server of the test's own.
#include <gtest/gtest.h>

#include <sstream>

#include "ConfigLoader.h"
#include "ConfigPlan.h"
#include "DBConnection.h"
#include "DBConnectionPool.h"
#include "DBLibrary.h"
#include "DbTestSupport.h"
#include "MasterConfigData.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvError.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvRegion.h"
#include "QvrConfigApi.h"
#include "TxObject.h"

namespace {

// Members are built in the order they are declared, so dir must stay ahead of ini, which takes its
// path. They are destroyed in reverse, so pg goes before the directory it was started in.
struct Databases {
    qvtest::TempDir dir;
    qvtest::OdbcIni ini{dir.path()};
    qvtest::PostgresServer pg;
    std::string pg_skip;
    Databases() {
        // The name qvpg is added only once the server has started. If it has not, pg_skip holds
        // the text that SetUp prints when it skips the PostgreSQL runs.
        if (pg.start(dir.path(), pg_skip)) ini.add("qvpg", pg.dataSource());
    }
};
// Made once before the first test of the suite and deleted after the last, so the tests of both
// parameters share one PostgreSQL server.
Databases* dbs = nullptr;

// A NULL-ended list of malloc'd strings.
struct List {
    // Each string is a strdup copy owned by this List and freed with it, so the array from get()
    // is good only while the List lives.
    std::vector<char*> v;
    List(std::initializer_list<std::string> l) {
        for (const std::string& s : l) v.push_back(strdup(s.c_str()));
        // The closing null marks the end of the array, and even an empty List has it. The
        // destructor passes it to free, which ignores null.
        v.push_back(nullptr);
    }
    ~List() {
        for (char* p : v) free(p);
    }
    char** get() { return v.data(); }
};

// The configuration objects in force, as text.
std::string snapshot() {
    // Writing the process-wide objects out as text lets two loads be compared with one string
    // comparison. Items appear in the order their containers give them, so two snapshots are equal
    // only if the order agrees too.
    std::ostringstream o;
    QvCluster* c = QvConfig::this_cluster;
    o << "cluster " << (c ? c->get_name().c_str() : "-") << "\n";
    if (c) {
        std::vector<QvRegion*> regions;
        c->getRegions(regions);
        for (QvRegion* r : regions) {
            o << "region " << r->get_name().c_str() << "\n";
            // The reference is given back only after the name has been written; r must not be used
            // beyond this point. The groups below follow the same pattern.
            r->rel_ref("snapshot");
        }
    }
    std::vector<QvMachineGroup*> groups;
    QvMachineGroup::getMachineGroups(groups);
    for (QvMachineGroup* g : groups) {
        o << "group " << g->get_name().c_str() << " region " << g->get_region().c_str() << "\n";
        g->rel_ref("snapshot");
    }
    BT_Path::Cursor_t cur;
    // The read lock is held over the whole walk, because the cursor and the plain machine pointers
    // are used from one step to the next. A return or break added to the loop must still pass the
    // release below.
    READ_LOCK(Machine::MachineSync, "MachineSync");
    for (void* e = Machine::machineNamePath.locate_first(cur); e; e = Machine::machineNamePath.locate_next(cur)) {
        // The path yields void pointers, and dynamic_cast cannot start from one, so the entry is
        // first taken as a Machine. Entries that are not QvMachine objects give null and are left
        // out of the text.
        QvMachine* m = dynamic_cast<QvMachine*>(static_cast<Machine*>(e));
        if (!m) continue;
        // Tests search for pieces of this line word for word, so its labels and blanks must not
        // change without them. An empty value leaves two blanks in a row, as for a machine whose
        // group has no region.
        o << "machine " << m->getName().c_str() << " member " << m->isClusterMember() << " current "
          << m->isCurrent() << " group " << m->get_machine_group_name().c_str() << " region "
          << m->getMyRegion().c_str() << " schedd " << m->get_schedd_runs_here() << " policy "
          << m->get_power_management_policy().c_str() << " speed " << m->get_machine_speed() << "\n";
    }
    RELEASE_LOCK(Machine::MachineSync, "MachineSync");
    const ConfigSettings& s = QvConfig::settings();
    o << "interval " << s.machine_update_interval << " spool " << s.spool.c_str() << " rm";
    for (int i = 0; i < s.resource_mgr_list.size(); ++i) o << " " << s.resource_mgr_list[i].c_str();
    o << "\n";
    return o.str();
}

// The parameter "qvpg" is used as the data source name itself, while any other parameter makes
// SetUp invent a new SQLite source for the test.
class ConfigDBTest : public ::testing::TestWithParam<const char*> {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(DBLibrary::init("libodbc.so"));
        dbs = new Databases;
    }
    static void TearDownTestSuite() {
        delete dbs;
        dbs = nullptr;
    }
    void SetUp() override {
        // The configuration objects belong to the process, not to the fixture, so they are cleared
        // before the test loads its own.
        ConfigLoader::clear();
        dsn_ = GetParam();
        if (dsn_ == "qvpg") {
            // A skip here leaves SetUp at once and the test body does not run, but TearDown still
            // does.
            if (!dbs->pg.running()) GTEST_SKIP() << dbs->pg_skip;
        } else {
            // A fresh SQLite file per test.
            dsn_ = "qvlite" + std::to_string(++counter_);
            // The ini file outlives the test while the database file lies in the test's own
            // directory. A new name each time (qvlite1, then qvlite2) keeps an old entry from
            // standing for a new file.
            dbs->ini.add(dsn_, qvtest::sqliteDataSource(dir_.file("config.db")));
        }
        master_ = dir_.file("Quov.cfg");
        // This file is the only place that ties the test to its database: op and readFromDB are
        // given its path and no data source name.
        qvtest::writeFile(master_, "QuovUserid = quov\nQuovDB = " + dsn_ + "\n");
        // TOP is the test's directory, so ADMIN_FILE leads to the stanza file written next. The
        // interval of 7 is the cluster value that later tests look for or change.
        qvtest::writeFile(dir_.file("Quov_config"), "TOP = " + dir_.path() +
                                                        "\n"
                                                        "ADMIN_FILE = $(TOP)/Quov_admin\n"
                                                        "SPOOL = $(TOP)/spool\n"
                                                        "RESOURCE_MGR_LIST = node01\n"
                                                        "MACHINE_UPDATE_INTERVAL = 7\n"
                                                        "MAX_STARTERS_NOTE = $(SPOOL)/x\n");
        // The stanzas give a machine its values from different places. node01 sets its own policy
        // off, node02 has none and falls back to group from mg1, and both take speed 2.5 from the
        // default machine. mg2 names no region, so its machines have an empty one.
        qvtest::writeFile(dir_.file("Quov_admin"), "qvc: type = cluster\n"
                                                   "east: type = region\n"
                                                   "        region_mgr_list = node01\n"
                                                   "mg1: type = machine_group\n"
                                                   "        region = east\n"
                                                   "        power_management_policy = group\n"
                                                   "mg2: type = machine_group\n"
                                                   "default: type = machine\n"
                                                   "        machine_speed = 2.5\n"
                                                   "node01: type = machine\n"
                                                   "        machine_group = mg1\n"
                                                   "        schedd_runs_here = true\n"
                                                   "        power_management_policy = off\n"
                                                   "node02: type = machine\n"
                                                   "        machine_group = mg1\n"
                                                   "node03: type = machine\n"
                                                   "        machine_group = mg2\n");
        List files{dir_.file("Quov_config")};
        // Initialising here gives each test a filled database. On the shared PostgreSQL server it
        // also replaces the configuration the previous test left behind.
        ASSERT_EQ(op(R_CONFIG_I, files.get()), 0) << error_;
    }
    void TearDown() override {
        ConfigLoader::clear();
        // The pool is shared by the whole process, so it is ended here before the next test names
        // another data source.
        DBConnectionPool::terminate();
    }

    // Runs one request against the database of the master file and returns its code. The items it
    // yields stay in result_ and the error text in error_, both until the next call.
    int op(int operation, char** items, char** hosts = nullptr) {
        QvError* err = nullptr;
        qvr_config_free_list(result_);
        // Set back to null straight after the free, so that the destructor cannot free the old
        // list again if the request yields none.
        result_ = nullptr;
        int rc = qvr_config_master(master_.c_str(), 410, operation, items, &result_, hosts, &err, 1);
        // The text is copied before the error object is deleted, since the caller owns that
        // object. Without an error the text is empty, so error_ never shows a message from an
        // earlier request.
        error_ = err ? err->text().c_str() : "";
        delete err;
        return rc;
    }
    // Copies the items, so the vector stays good after the next op frees the list. With no list it
    // is empty.
    std::vector<std::string> result() const {
        std::vector<std::string> v;
        for (int i = 0; result_ && result_[i]; ++i) v.push_back(result_[i]);
        return v;
    }
    // Reads the configuration of the master file (the database) into force.
    int readFromDB() {
        // cfg is only the means of reading: the tests look at the outcome through snapshot() and
        // QvConfig::settings(), after cfg is gone. A result of 0 means success.
        QvConfig cfg;
        cfg.setMasterConfigData(QvConfig::masterConfig(master_.c_str()));
        return cfg.read(QV_MaxType);
    }
    ~ConfigDBTest() override { qvr_config_free_list(result_); }

    // Static because googletest makes a new fixture object for each test; a plain member would
    // start from 0 again and give every SQLite test the name qvlite1.
    static int counter_;
    qvtest::TempDir dir_;
    std::string dsn_, master_, error_;
    char** result_ = nullptr;
};
int ConfigDBTest::counter_ = 0;

// SetUp has already put the files into the database, so the files are now loaded directly, written
// out as text, and compared with what the database gives.
TEST_P(ConfigDBTest, DatabaseGivesTheSameConfigurationObjectsAsTheFiles) {
    ConfigDiagnostics diag;
    diag.quiet = 1;
    // The loader reports success with 1, whereas readFromDB reports it with 0.
    ASSERT_EQ(ConfigLoader::load({dir_.file("Quov_config").c_str()}, diag), 1);
    std::string files = snapshot();
    // Without this, objects left from the files could make the second snapshot match even if the
    // database read gave nothing.
    ConfigLoader::clear();
    ASSERT_EQ(readFromDB(), 0);
    EXPECT_EQ(snapshot(), files);
    // Two empty snapshots would also be equal, so one full line is checked. Region east comes from
    // mg1 and speed 2.5 from the default machine; the other values are node01's own.
    EXPECT_NE(files.find("machine node01 member 1 current 1 group mg1 region east schedd 1 policy off speed 2.5"),
              std::string::npos)
        << files;
    EXPECT_EQ(QvConfig::settings().machine_update_interval, 7);

    // A second initialisation replaces the data and keeps the cluster id.
    int id = QvConfig::getDBClusterID();
    EXPECT_GT(id, 0);
    List files2{dir_.file("Quov_config")};
    ASSERT_EQ(op(R_CONFIG_I, files2.get()), 0) << error_;
    EXPECT_EQ(QvConfig::getDBClusterID(), id);
    ConfigLoader::clear();
    ASSERT_EQ(readFromDB(), 0);
    EXPECT_EQ(snapshot(), files);
}

TEST_P(ConfigDBTest, KeywordDisplayShowsWhereEachValueComesFrom) {
    List keys{"power_management_policy", "machine_speed", "max_starters", "MACHINE_UPDATE_INTERVAL"};
    List hosts{"node01", "node02", "default"};
    // Three hosts and four keywords give twelve items, host by host and within each in the order
    // of the keys.
    ASSERT_EQ(op(R_CONFIG_D, keys.get(), hosts.get()), 0) << error_;
    // A value of the machine's own is shown bare, and one taken from elsewhere has its source
    // between # signs: #mg1#group is the group's policy seen from node02. A keyword set nowhere
    // shows NULL. For the default machine 2.5 and 7 are bare, because it is itself their source.
    std::vector<std::string> want = {
        "node01:power_management_policy=off",       "node01:machine_speed=#default#2.5",
        "node01:max_starters=NULL",                 "node01:MACHINE_UPDATE_INTERVAL=#default#7",
        "node02:power_management_policy=#mg1#group", "node02:machine_speed=#default#2.5",
        "node02:max_starters=NULL",                 "node02:MACHINE_UPDATE_INTERVAL=#default#7",
        "default:power_management_policy=NULL",     "default:machine_speed=2.5",
        "default:max_starters=NULL",                "default:MACHINE_UPDATE_INTERVAL=7"};
    EXPECT_EQ(result(), want);
    List unknown{"nodeXX"};
    // One unknown host fails the request, and the message must name it.
    EXPECT_EQ(op(R_CONFIG_D, keys.get(), unknown.get()), QVR_CONFIG_NOT_FOUND);
    EXPECT_NE(error_.find("nodeXX"), std::string::npos);
}

TEST_P(ConfigDBTest, KeywordChangesReadBackAndReachTheConfiguration) {
    List set{"power_management_policy=spare", "MACHINE_UPDATE_INTERVAL=30"};
    List defaults{"default"};
    // A cluster keyword may be changed for the default machine only.
    List hosts{"node02"};
    // The list mixes a machine keyword with a cluster keyword, and the second is enough to have
    // the request for node02 refused. The two are then set separately, each for a host that may
    // carry it.
    EXPECT_EQ(op(R_CONFIG_C, set.get(), hosts.get()), QVR_CONFIG_NOT_FOUND);
    List one{"power_management_policy=spare"};
    ASSERT_EQ(op(R_CONFIG_C, one.get(), hosts.get()), 0) << error_;
    List interval{"MACHINE_UPDATE_INTERVAL=30"};
    ASSERT_EQ(op(R_CONFIG_C, interval.get(), defaults.get()), 0) << error_;
    List keys{"power_management_policy", "MACHINE_UPDATE_INTERVAL"};
    ASSERT_EQ(op(R_CONFIG_D, keys.get(), hosts.get()), 0);
    EXPECT_EQ(result(), (std::vector<std::string>{"node02:power_management_policy=spare",
                                                   "node02:MACHINE_UPDATE_INTERVAL=#default#30"}));
    // An empty value removes the machine's own setting again.
    List unset{"power_management_policy="};
    // With its own value gone, node02 shows mg1's policy again instead of NULL.
    ASSERT_EQ(op(R_CONFIG_C, unset.get(), hosts.get()), 0) << error_;
    ASSERT_EQ(op(R_CONFIG_D, keys.get(), hosts.get()), 0);
    EXPECT_EQ(result()[0], "node02:power_management_policy=#mg1#group");
    ASSERT_EQ(readFromDB(), 0);
    // The files still say 7, so 30 can only have come from the database.
    EXPECT_EQ(QvConfig::settings().machine_update_interval, 30);
}

TEST_P(ConfigDBTest, StanzaChangesReadBackAndBadOnesChangeNothing) {
    List add{"machine=node04", "machine_group=mg2"};
    ASSERT_EQ(op(R_CONFIG_STANZA_A, add.get()), 0) << error_;
    // The same request a second time is refused because node04 now exists; adding does not turn
    // into changing.
    EXPECT_EQ(op(R_CONFIG_STANZA_A, add.get()), QVR_CONFIG_EXISTS);
    List change{"machine=node04", "schedd_runs_here=true"};
    // A change touches only the keywords it names: the display below still has the machine_group
    // given when node04 was added.
    ASSERT_EQ(op(R_CONFIG_STANZA_C, change.get()), 0) << error_;
    List show{"machine=node04"};
    ASSERT_EQ(op(R_CONFIG_STANZA_D, show.get()), 0) << error_;
    EXPECT_EQ(result(), (std::vector<std::string>{"node04: type = machine", "        machine_group = mg2",
                                                   "        schedd_runs_here = true"}));
    List remove{"machine=node03"};
    ASSERT_EQ(op(R_CONFIG_STANZA_R, remove.get()), 0) << error_;
    EXPECT_EQ(op(R_CONFIG_STANZA_R, remove.get()), QVR_CONFIG_NOT_FOUND);

    // Stanzas of a file; then a second cluster, which the check refuses as a whole.
    qvtest::writeFile(dir_.file("more"), "node05: type = machine\n        machine_group = mg1\n"
                                         "node06: type = machine\n");
    List file{dir_.file("more")};
    ASSERT_EQ(op(R_CONFIG_STANZA_F, file.get()), 0) << error_;
    List cluster2{"cluster=other"};
    // The configuration already has the cluster qvc. The refusal must leave nothing behind, which
    // the last check of this test confirms by looking for the name "other".
    EXPECT_EQ(op(R_CONFIG_STANZA_A, cluster2.get()), QVR_CONFIG_CHECK_FAILED);
    EXPECT_NE(error_.find("2544-013"), std::string::npos) << error_;
    List sub{"machine=node05:adapter"};
    EXPECT_EQ(op(R_CONFIG_STANZA_D, sub.get()), QVR_CONFIG_BAD_STANZA);
    List badType{"gadget=x"};
    EXPECT_EQ(op(R_CONFIG_STANZA_A, badType.get()), QVR_CONFIG_BAD_STANZA);

    ASSERT_EQ(readFromDB(), 0);
    std::string s = snapshot();
    // The two blanks after "region" are meant: node04 is in mg2, which has no region.
    EXPECT_NE(s.find("machine node04 member 1 current 1 group mg2 region  schedd 1"), std::string::npos) << s;
    EXPECT_NE(s.find("machine node05 member 1 current 1 group mg1 region east"), std::string::npos) << s;
    EXPECT_NE(s.find("machine node06 member 1"), std::string::npos) << s;
    // The removed machine and the refused cluster must both be absent after a full read, not just
    // from the displays.
    EXPECT_EQ(s.find("machine node03"), std::string::npos) << s;
    EXPECT_EQ(s.find("other"), std::string::npos) << s;
}

TEST_P(ConfigDBTest, ClusterIdVersionAndRegisteredHosts) {
    // The QvConfig calls below are given no connection, so the pool is opened by hand first.
    ASSERT_TRUE(QvConfig::initDBConnectionPool(dsn_.c_str(), 1, 2));
    EXPECT_GT(QvConfig::getDBClusterID(), 0);
    EXPECT_EQ(QvConfig::verifyDBVersion(), 0);
    EXPECT_EQ(QvConfig::registerHost("node02", "node01"), 0);
    // node09 has no stanza in the configuration, so a host can be registered without being a
    // configured machine.
    EXPECT_EQ(QvConfig::registerHost("node09", "node01"), 0);
    EXPECT_EQ(QvConfig::deregisterHost("node02"), 0);
    Vector<string> hosts(0, 5);
    // Two hosts were registered and node02 was taken out again, which leaves node09 alone.
    EXPECT_EQ(QvConfig::getRegisteredHostList(hosts), 1);
    ASSERT_EQ(hosts.size(), 1);
    EXPECT_EQ(std::string(hosts[0].c_str()), "node09");
    {
        // The inner block ends the transaction object, which gives its connection back to the pool
        // before the version is checked again.
        TxObject tx(DBConnectionPool::Instance());
        ASSERT_EQ(tx.execute("UPDATE TQV_SchemaVersion SET schema_version = 0"), 0);
        ASSERT_EQ(tx.commit(), 0);
    }
    EXPECT_LT(QvConfig::verifyDBVersion(), 0);
}

INSTANTIATE_TEST_SUITE_P(Databases, ConfigDBTest, ::testing::Values("sqlite", "qvpg"));

TEST(ConfigDBDownTest, UnreachableDatabaseIsReportedNotHung) {
    ASSERT_TRUE(DBLibrary::init("libodbc.so"));
    qvtest::TempDir dir;
    qvtest::OdbcIni ini(dir.path());
    // A server name that is a path means a directory holding a Unix socket. No server runs in this
    // one, so the connection is refused locally without any network wait.
    ini.add("qvdown", "Driver = PostgreSQL Unicode\nServername = " + dir.path() +
                          "\nPort = 1\nDatabase = postgres\nUsername = quov\n");
    std::string master = dir.file("Quov.cfg");
    qvtest::writeFile(master, "QuovDB = qvdown\n");
    List keys{"x"};
    QvError* err = nullptr;
    char** result = nullptr;
    EXPECT_EQ(qvr_config_master(master.c_str(), 410, R_CONFIG_D, keys.get(), &result, nullptr, &err, 1),
              QVR_CONFIG_ERROR);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err->text().c_str()).find("2544-001"), std::string::npos);
    delete err;
    // The first error is deleted and the pointer cleared, so the second call starts without a
    // stale object.
    err = nullptr;
    // Without QuovDB the request gives a different code from an unreachable database. That the
    // answer changes also shows that the master file is read anew for the call.
    qvtest::writeFile(master, "QuovUserid = quov\n");
    EXPECT_EQ(qvr_config_master(master.c_str(), 410, R_CONFIG_D, keys.get(), &result, nullptr, &err, 1),
              QVR_CONFIG_NO_QUOVDB);
    delete err;
    EXPECT_FALSE(QvConfig::initDBConnectionPool("qvdown", 2, 5));
    QvConfig cfg;
    cfg.setMasterConfigData(QvConfig::masterConfig(master.c_str()));
    qvtest::writeFile(master, "QuovDB = qvdown\n");
    // The second master data replaces the first, which named no database, so the read goes to
    // qvdown and fails with -1.
    cfg.setMasterConfigData(QvConfig::masterConfig(master.c_str()));
    EXPECT_EQ(cfg.read(QV_MaxType), -1);
    DBConnectionPool::terminate();
}

}  // namespace

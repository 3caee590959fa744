// The QvConfig operations over the configuration database.
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "ConfigDB.h"
#include "DBConnection.h"
#include "DBConnectionPool.h"
#include "DBLibrary.h"
#include "DBRow.h"
#include "DBSchema.h"
#include "DBSelection.h"
#include "Dprintf.h"
#include "MasterConfigData.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvConfigStats.h"
#include "TxObject.h"

namespace {

// A unit of work on the process's pool, or on a connection of its own when
// the process has no pool (a program that reads its configuration before
// it opens the pool).
class DBWork {
public:
    // An existing pool wins over `dsn`, which is used only without one. Afterwards either tx() is
    // usable, or it is null and why() gives a reason, so callers need to test tx() alone.
    explicit DBWork(const string& dsn) {
        if (DBConnectionPool* p = DBConnectionPool::Instance()) {
            tx_.reset(new TxObject(p));
        } else if (!dsn.empty()) {
            own_.reset(ConfigDB::connect(dsn, why_));
            if (own_) tx_.reset(new TxObject(own_.get()));
        }
        // A TxObject can exist without a connection behind it. Dropping it here turns that case
        // into the same null tx() as a failed connect.
        if (tx_ && !tx_->connection()) {
            why_ = "Cannot get a connection from the database connection pool";
            tx_.reset();
        }
        if (!tx_ && why_.empty()) why_ = "No database is configured";
        // With autocommit off, the statements of one unit form a single transaction, which is what
        // lets registerHost and deregisterHost roll back a failed call.
        if (tx_) tx_->setAutoCommit(false);
    }
    // The transaction was built on the connection in own_, so it has to go first. Declaring own_
    // before tx_ gives the same order; keep both that way.
    ~DBWork() { tx_.reset(); }
    TxObject* tx() { return tx_.get(); }
    const string& why() const { return why_; }

private:
    std::unique_ptr<DBConnection> own_;
    std::unique_ptr<TxObject> tx_;
    string why_;
};

// The data source this process's configuration came from (or its pool was
// opened on): the calls made without a pool connect to it.
std::mutex dsn_mutex;
string process_dsn;

// Returns a copy taken under the mutex, so the caller can connect with it after the lock is
// released.
string configured_dsn() {
    std::lock_guard<std::mutex> g(dsn_mutex);
    return process_dsn;
}

void remember_dsn(const string& dsn) {
    std::lock_guard<std::mutex> g(dsn_mutex);
    process_dsn = dsn;
}

string cluster_name() { return QvConfig::this_cluster ? QvConfig::this_cluster->get_name() : string(); }

}  // namespace

bool QvConfig::initDBConnectionPool(const string& dsn, int initial, int maximum) {
    if (!ConfigDB::loadLibrary()) {
        dprintfx(D_ALWAYS, "%s: The ODBC driver manager libodbc.so cannot be loaded: %s\n", dprintf_command(),
                 DBLibrary::lastError().c_str());
        return false;
    }
    // Remembered before the pool is opened, so the name stays set even when the opening below
    // fails.
    remember_dsn(dsn);
    string user, password;
    ConfigDB::credentials(dsn, user, password);
    if (!DBConnectionPool::init(dsn.c_str(), user.c_str(), password.c_str(), user.c_str(), initial, maximum, nullptr,
                                nullptr))
        return false;
    DBConnectionPool* pool = DBConnectionPool::Instance();
    // A successful init is not taken as proof of a connection: at least one must be available, or
    // the data source counts as unreachable.
    if (!pool || pool->availableCount() < 1) {
        dprintfx(D_ALWAYS, "%s: Cannot connect to the database defined by the data source %s: %s\n",
                 dprintf_command(), dsn.c_str(), pool ? pool->lastError().c_str() : "no pool");
        return false;
    }
    return true;
}

// A result of -1 also covers the case where no connection could be had.
int QvConfig::getDBClusterID() {
    DBWork w(configured_dsn());
    if (!w.tx()) return -1;
    return ConfigDB::clusterId(*w.tx(), cluster_name());
}

int QvConfig::verifyDBVersion() {
    DBWork w(configured_dsn());
    if (!w.tx()) return -2;
    int v = DBSchema::installedVersion(*w.tx());
    // The test is for equality, so an installed version higher than VERSION gives -1 just as a
    // lower one does.
    return v == DBSchema::VERSION ? 0 : -1;
}

// Reads the configuration first and records its origin in config_stats last, so each failure
// return leaves the previous statistics in place.
int QvConfig::getRawConfigFromDB(ConfigFile& config, AdminFile& admin, ConfigDiagnostics& diag) {
    string dsn = master_config ? master_config->odbc_stanza : string();
    if (dsn.empty()) {
        diag.error("", 0, "QuovDB", "The master configuration file names no database.");
        return -1;
    }
    // Later static calls such as getDBClusterID have no master configuration at hand; without a
    // pool they connect to the name stored here.
    remember_dsn(dsn);
    DBWork w(dsn);
    if (!w.tx()) {
        diag.error("", 0, "QuovDB", "Cannot connect to the database defined by the data source %s: %s", dsn.c_str(),
                   w.why().c_str());
        return -1;
    }
    int id = ConfigDB::clusterId(*w.tx(), string());
    if (id < 0) {
        diag.error("", 0, "QuovDB", "The database %s holds no cluster configuration.", dsn.c_str());
        return -1;
    }
    string why;
    if (ConfigDB::read(*w.tx(), id, config, admin, why) != 0) {
        diag.error("", 0, "QuovDB", "The configuration cannot be read from the database %s: %s", dsn.c_str(),
                   why.c_str());
        return -1;
    }
    // What this configuration was made from.
    QvConfigStats* st = new QvConfigStats;
    st->master_config_file = master_config->master_config_file;
    struct stat sb;
    if (stat(st->master_config_file.c_str(), &sb) == 0) st->master_file_mtime = sb.st_mtime;
    st->cluster_id = id;
    TQV_Cluster row;
    // The column set is a bit mask indexed by column number: a column numbered 3 would be selected
    // by 1ul << 3, which is 8. Only the configuration time is asked for.
    row.setColumnSet(1ul << TQV_Cluster::CONFIG_TIME);
    DBSelection sel;
    sel.equal("clusterID", id);
    // The time is optional: when the query or the fetch fails, db_config_time keeps its initial
    // value and the read still succeeds.
    if (w.tx()->query(row, sel) == 0 && w.tx()->fetch(row) == 0) st->db_config_time = row.intValue(TQV_Cluster::CONFIG_TIME);
    // Nothing was written; the rollback just ends the transaction that the reads opened.
    w.tx()->rollback();
    delete config_stats;
    config_stats = st;
    return 0;
}

// Returns the procedure's nonzero status after a rollback, otherwise the result of the commit, so
// 0 means that the registration was committed.
int QvConfig::registerHost(const string& host, const string& config_server) {
    DBWork w(configured_dsn());
    if (!w.tx()) return -1;
    std::vector<DBValue> p = {DBValue::text(host.c_str()), DBValue::text(config_server.c_str())};
    int rc = w.tx()->call("SPQVR_RegisterHost", p);
    if (rc != 0) {
        w.tx()->rollback();
        return rc;
    }
    return w.tx()->commit();
}

int QvConfig::deregisterHost(const string& host) {
    DBWork w(configured_dsn());
    if (!w.tx()) return -1;
    std::vector<DBValue> p = {DBValue::text(host.c_str())};
    // Same pattern as registerHost: a nonzero status undoes the work and is passed on, and success
    // depends on the commit.
    int rc = w.tx()->call("SPQVR_DeregisterHost", p);
    if (rc != 0) {
        w.tx()->rollback();
        return rc;
    }
    return w.tx()->commit();
}

int QvConfig::getRegisteredHostList(Vector<string>& out) {
    DBWork w(configured_dsn());
    if (!w.tx()) return -1;
    TQV_RegisteredHost row;
    row.setColumnSet(1ul << TQV_RegisteredHost::HOST_NAME);
    DBSelection sel;
    sel.orderBy("host_name");
    if (w.tx()->query(row, sel) != 0) return -1;
    int n = 0, rc;
    // fetch gives 0 for each row and 100 once the rows are used up. Three hosts yield 0, 0, 0, 100
    // and n = 3; another status ends the loop as a failure, with the names read so far left in
    // `out`.
    while ((rc = w.tx()->fetch(row)) == 0) {
        out.insert(string(row.text(TQV_RegisteredHost::HOST_NAME).c_str()));
        ++n;
    }
    return rc == 100 ? n : -1;
}

QvConfigStats* QvConfig::getDBTimes() {
    // Both are needed: config_stats supplies the cluster id and file name to look up, and is null
    // until a read has set it.
    if (!config_stats || !master_config) return nullptr;
    DBWork w(configured_dsn());
    if (!w.tx()) return nullptr;
    TQV_Cluster row;
    row.setColumnSet(1ul << TQV_Cluster::CONFIG_TIME);
    DBSelection sel;
    sel.equal("clusterID", config_stats->cluster_id);
    if (w.tx()->query(row, sel) != 0) return nullptr;
    int rc = w.tx()->fetch(row);
    // 100 means that the cluster's row is gone, which is an answer and not an error; other nonzero
    // statuses give null.
    if (rc != 0 && rc != 100) return nullptr;
    QvConfigStats* st = new QvConfigStats;
    st->master_config_file = config_stats->master_config_file;
    struct stat sb;
    // The file is examined again here, so the result can be compared with the time that
    // getConfigStats reports from the load.
    if (stat(st->master_config_file.c_str(), &sb) == 0) st->master_file_mtime = sb.st_mtime;
    // A cluster that is gone from the database keeps id -1.
    st->cluster_id = rc == 0 ? config_stats->cluster_id : -1;
    // A missing row has no time to read, so 0 goes with the cluster id of -1.
    st->db_config_time = rc == 0 ? row.intValue(TQV_Cluster::CONFIG_TIME) : 0;
    w.tx()->rollback();
    return st;
}

// Hands out a copy, because the object's own statistics are deleted and replaced by a later read.
QvConfigStats* QvConfig::getConfigStats() { return config_stats ? new QvConfigStats(*config_stats) : nullptr; }

bool QvConfigStats::isMasterFileChanged() const {
    struct stat sb;
    // A file that cannot be examined counts as changed.
    if (stat(master_config_file.c_str(), &sb) != 0) return true;
    // Compared for inequality, so a file put back with an older modification time is noticed too.
    return sb.st_mtime != master_file_mtime;
}

/*
 * Stores and reads energy tags and power coefficients in the database, and holds the process-wide
 * EnergyHost pointer. The tag operations check the cluster id, open a connection of their own as
 * the database user, build a selection and run it in a transaction without autocommit, so a delete
 * lasts only once it is committed. The stale-tag sweep is built on these: it reads the whole
 * cluster's tags, then removes the old ones one by one. Coefficients are read through the
 * connection pool instead and travel as raw records that coefficientsObject turns into a data
 * object. Lists returned to a caller belong to it and are released with clear_etags or
 * clear_coefficients.
 */
#include "EnergyDB.h"

#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ConfigDB.h"
#include "DBConnection.h"
#include "DBConnectionPool.h"
#include "DBRow.h"
#include "DBSelection.h"
#include "Dprintf.h"
#include "EnergyHost.h"
#include "PasswdLookup.h"
#include "Pexhold.h"
#include "QvCoEfficients.h"
#include "QvEnergyTag.h"
#include "TxObject.h"

namespace {

// Read and replaced without a lock; the pointer does not own the host.
std::atomic<EnergyHost*> the_host{nullptr};

// One coefficient record: the frequency and the six power factors.
struct EnergyCoefficients {
    // These bytes are the payload of each coefficient datum, so readCoeffsFromDB and
    // coefficientsObject must agree on this layout.
    double power_frequency;
    double power_factor_a;
    double power_factor_b;
    double power_factor_c;
    double power_factor_d;
    double power_factor_e;
    double power_factor_f;
};
// Seven doubles of 8 bytes make 56 with no padding; coefficientsObject accepts a datum only at
// exactly this size.
static_assert(sizeof(EnergyCoefficients) == 56, "a coefficient record is seven doubles");

const char* const kTagTable = "TQVR_EnergyPolicyTag";
// Column sets of the tag row: every column but clusterID (reads), the tag
// name alone (the names before a delete), every column (deletes).
const unsigned long kReadTagColumns = 2039;
const unsigned long kTagNameColumn = 1;
// 2047 sets the low eleven bits; 2039 is the same set with the bit of value 8 cleared, which
// leaves out clusterID.
const unsigned long kAllTagColumns = 2047;
const unsigned long kReadCoeffColumns = 253;

// The toolkit's database record, read once for the process. Copies are
// handed out so that no caller holds the record while it could be re-read.
struct ToolkitDB {
    std::string type, dsn, user, pass;
};

ToolkitDB toolkitRecord() {
    static std::mutex m;
    // Covers both the first read and the copying, so two threads cannot load the record at once or
    // copy it half filled.
    std::lock_guard<std::mutex> g(m);
    if (!pexholdData.read) get_pexholdData();
    return ToolkitDB{pexholdData.type.c_str(), pexholdData.dsn.c_str(), pexholdData.user.c_str(),
                     pexholdData.pass.c_str()};
}

// The effective user of the calling thread alone, for one scope: the
// process's other threads keep theirs (the system call, not the C
// library's process-wide setresuid). Nothing changes when the thread runs
// as `uid` already or may not become it.
class ThreadEuid {
public:
    explicit ThreadEuid(uid_t uid) : saved_(geteuid()), switched_(false) {
        if (uid == saved_) return;
        // A -1 leaves that id as it is: only the effective id changes, and the untouched real and
        // saved ids are what may allow the way back.
        switched_ = syscall(SYS_setresuid, (long)-1, (long)uid, (long)-1) == 0;
    }
    ~ThreadEuid() {
        // Runs only after a successful switch. A failure can only be logged, since a destructor
        // has no result to return.
        if (switched_ && syscall(SYS_setresuid, (long)-1, (long)saved_, (long)-1) != 0)
            dprintfx(D_ALWAYS, "%s: The thread cannot take back its effective user id %d.\n", dprintf_command(),
                     (int)saved_);
    }
    // A copy would restore the user a second time, possibly in the middle of another scope.
    ThreadEuid(const ThreadEuid&) = delete;
    ThreadEuid& operator=(const ThreadEuid&) = delete;

private:
    uid_t saved_;
    bool switched_;
};

// The job or step condition of `id` on column job_step_id.
void idCondition(DBSelection& sel, const string& id, EnergyDB::IdKind kind) {
    // The added dot keeps job numbers apart: for job "node1.12" the prefix "node1.12." matches
    // step "node1.12.0" but not "node1.123.0". Callers must turn away ID_NEITHER first, as
    // anything but ID_JOB is compared as a full step id.
    if (kind == EnergyDB::ID_JOB)
        sel.prefix("job_step_id", std::string(id.c_str()) + ".");
    else
        sel.equal("job_step_id", std::string(id.c_str()));
}

string text(const std::string& s) { return string(s.c_str()); }

}  // namespace

// Null before a host is installed and after it is uninstalled, so callers have to check.
EnergyHost* EnergyHost::instance() { return the_host.load(); }

void EnergyHost::install(EnergyHost* h) { the_host.store(h); }

void EnergyHost::uninstall(EnergyHost* h) {
    // The pointer is cleared only if it still names `h`; a host that was installed in the meantime
    // stays in place.
    EnergyHost* expected = h;
    the_host.compare_exchange_strong(expected, nullptr);
}

// ---------------------------------------------------------------- helpers

int get_userid(const string& name) {
    // Returns -1 for an empty name, a failed lookup or a lack of memory alike, so callers cannot
    // tell an unknown user from a failure.
    if (name.empty()) return -1;
    struct passwd pw;
    // The lookup's working storage; it has to outlive the use of `pw`, whose strings may point
    // into it.
    std::vector<char> buf;
    try {
        if (getpwnam_qv(name.c_str(), &pw, buf, 128) != 0) return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return (int)pw.pw_uid;
}

int etag_compare(QvEnergyTag* const& a, QvEnergyTag* const& b) {
    // The result is 0 for the same tag and 1 otherwise. It gives no order, so it cannot drive a
    // sort, and a null equals nothing, not even another null.
    if (!a || !b) return 1;
    return a->userid() == b->userid() && a->name() == b->name() ? 0 : 1;
}

EnergyDB::IdKind EnergyDB::idKind(const string& id) {
    const char* s = id.c_str();
    int n = (int)strlen(s);
    // The shortest accepted form has three characters, such as "a.1", and an id has to end in a
    // digit.
    if (n < 3 || s[n - 1] < '0' || s[n - 1] > '9') return ID_NEITHER;
    int dots = 0;
    // Walks back over the trailing digits and dots and stops at the first other character, so dots
    // further left do not count. "node1.12" gives one dot, a job; "node1.12.0" gives two, a step,
    // as the walk ends at the "e".
    for (int i = n - 2; i >= 0; --i) {
        if (s[i] == '.')
            ++dots;
        else if (s[i] < '0' || s[i] > '9')
            break;
    }
    return dots == 1 ? ID_JOB : dots == 2 ? ID_STEP : ID_NEITHER;
}

void EnergyDB::clear_coefficients(Vector<datum>& coeffs) {
    for (int i = 0; i < coeffs.size(); ++i) {
        // The records come from calloc in readCoeffsFromDB, hence free and not delete. Clearing
        // pointer and size leaves nothing to be freed twice.
        if (coeffs[i].dsize > 0) free(coeffs[i].dptr);
        coeffs[i].dptr = nullptr;
        coeffs[i].dsize = 0;
    }
    coeffs.clear();
}

void EnergyDB::clear_etags(Vector<QvEnergyTag*>& tags) {
    for (int i = 0; i < tags.size(); ++i) {
        // The vector holds plain pointers and clearing it would not free the tags, so they are
        // deleted first. No pointer taken from the list may be used afterwards.
        delete tags[i];
        tags[i] = nullptr;
    }
    tags.clear();
}

QvCoEfficients* EnergyDB::coefficientsObject(const Vector<datum>& coeffs) {
    // The caller gets a new object, never null; it is without entries when no record qualifies.
    // The records are copied and stay with the vector's owner.
    QvCoEfficients* o = new QvCoEfficients;
    for (int i = 0; i < coeffs.size(); ++i) {
        // A record of another size or without data is skipped rather than failing the whole list.
        if (coeffs[i].dsize != (int)sizeof(EnergyCoefficients) || !coeffs[i].dptr) continue;
        EnergyCoefficients r;
        // Copied out because a char pointer promises no alignment for doubles.
        memcpy(&r, coeffs[i].dptr, sizeof r);
        QvCoEfficients::Entry e = {r.power_frequency,
                                   {r.power_factor_a, r.power_factor_b, r.power_factor_c, r.power_factor_d,
                                    r.power_factor_e, r.power_factor_f}};
        o->add(e);
    }
    return o;
}

// ---------------------------------------------------------------- connection

DBConnection* EnergyDB::create_db_connection() {
    static const char* const who = "static DBConnection* ResMgrDaemon::create_db_connection()";
    if (!host_.energyDatabaseConfigured()) return nullptr;
    ToolkitDB db = toolkitRecord();
    dprintfx(D_FULLDEBUG, "%s: create a db(%s) connection with db=%s, user=%s, schema=%s\n", who, db.type.c_str(),
             db.dsn.c_str(), db.user.c_str(), db.user.c_str());
    // The library is loaded and the connection data set before the DBConnection below is made and
    // connected.
    if (!ConfigDB::loadLibrary()) return nullptr;
    // The database user's name is passed twice, the second time as the schema.
    DBConnection::setDBinfo(db.dsn, db.user, db.pass, db.user);
    int uid = get_userid(text(db.user));
    // The connection is made as the database user, or as the process's real user when that name
    // has no account. The switch lasts until this function returns, after the connect and any
    // delete of a failed connection.
    ThreadEuid as(uid >= 0 ? (uid_t)uid : getuid());
    DBConnection* c = new DBConnection(nullptr, false, 0);
    int rc = c->connect();
    // Both 0 and 1 count as connected; the caller then owns the connection. Any other result gives
    // null.
    if (rc == 0 || rc == 1) {
        dprintfx(D_FULLDEBUG, "%s: A new db connection has been established.\n", who);
        return c;
    }
    delete c;
    return nullptr;
}

// ---------------------------------------------------------------- reading tags

Vector<QvEnergyTag*> EnergyDB::readTags(const Vector<string>* users, const Vector<string>* tags,
                                        const Vector<string>* ids, const char* who) {
    // An empty list is also the answer to every failure below, so only the log tells a failed read
    // from a cluster without tags.
    Vector<QvEnergyTag*> out(0, 5);
    const int cluster = host_.energyClusterId();
    if (cluster < 1) {
        dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", who, cluster);
        return out;
    }
    std::unique_ptr<DBConnection> conn(create_db_connection());
    if (!conn) {
        dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", who);
        return out;
    }
    // Declared after `conn`, so the transaction is destroyed before the connection it uses.
    TxObject tx(conn.get());
    tx.setAutoCommit(false);
    TQVR_EnergyPolicyTag row;
    row.setColumnSet(kReadTagColumns);
    DBSelection sel;
    sel.equal("clusterID", cluster);
    // Null lists mean a read of all tags. This only chooses the log messages; the conditions below
    // test each list themselves.
    const bool filtered = users != nullptr;
    // Just the first element of each list is used, and an empty list sets no condition.
    if (users && users->size() > 0) {
        int uid = get_userid((*users)[0]);
        if (uid < 0) {
            dprintfx(D_ALWAYS, "%s: Failed to get userid with username=%s.\n", who, (*users)[0].c_str());
            // An unknown user ends the read; going on without the condition would return other
            // users' tags.
            return out;
        }
        sel.equal("userid", uid);
    }
    if (tags && tags->size() > 0) sel.equal("energy_tag_name", std::string((*tags)[0].c_str()));
    if (ids && ids->size() > 0) {
        IdKind kind = idKind((*ids)[0]);
        if (kind == ID_NEITHER) {
            dprintfx(D_ALWAYS, "%s: %s is neither a job id nor a step id.\n", who, (*ids)[0].c_str());
            return out;
        }
        idCondition(sel, (*ids)[0], kind);
    }
    // Applies to rows, so each tag gets its rows in the order of frequency.
    sel.orderBy("frequency", true);
    const std::string condition = sel.text();
    if (filtered) dprintfx(D_FULLDEBUG, "%s: Query condition: %s\n", who, condition.c_str());
    if (tx.query(row, sel, true) != 0) {
        if (filtered)
            dprintfx(D_ALWAYS, "%s: Failed to query energy policy tag from DB with condition: %s\n", who,
                     condition.c_str());
        else
            dprintfx(D_ALWAYS, "%s: Failed to query energy policy tag from DB.\n", who);
        return out;
    }
    // The tags read so far by user id and name: rows of one tag are merged
    // into the first tag made for it (etag_compare's sameness).
    std::unordered_map<std::string, int> index;
    int rc;
    while ((rc = tx.fetch(row)) == 0) {
        const int uid = (int)row.intValue(TQVR_EnergyPolicyTag::USERID);
        const std::string name = row.text(TQVR_EnergyPolicyTag::ENERGY_TAG_NAME);
        // The newline keeps the parts apart: user 1 with tag "23" and user 12 with tag "3" would
        // both give "123" without it.
        std::string key = std::to_string(uid) + '\n' + name;
        auto found = index.find(key);
        QvEnergyTag* tag;
        if (found != index.end()) {
            tag = out[found->second];
        } else {
            tag = new QvEnergyTag(text(name), uid);
            // Step id, user name and last use come from the tag's first row; later rows of the
            // same tag only add their figures through addRow.
            tag->jobStepId(text(row.text(TQVR_EnergyPolicyTag::JOB_STEP_ID)));
            tag->userName(text(row.text(TQVR_EnergyPolicyTag::USERNAME)));
            tag->lastUsedTime((time_t)row.intValue(TQVR_EnergyPolicyTag::LAST_USED_TIME));
            // Must come before the insert: the size at this point is the position the new tag is
            // about to take.
            index.emplace(std::move(key), out.size());
            out.insert(tag);
        }
        tag->addRow((int)row.intValue(TQVR_EnergyPolicyTag::FREQUENCY),
                    row.doubleValue(TQVR_EnergyPolicyTag::ESTIMATED_ENERGY),
                    row.doubleValue(TQVR_EnergyPolicyTag::ENERGY_SAVING_PERCENT),
                    (int)row.intValue(TQVR_EnergyPolicyTag::ESTIMATED_EXEC_TIME),
                    row.doubleValue(TQVR_EnergyPolicyTag::PERF_DEGRADATION_PERCENT));
    }
    // 100 is the end of the rows. Any other status means the read broke off, and the partial list
    // is freed so that no caller takes it for the whole.
    if (rc != 100) {
        dprintfx(D_ALWAYS, "%s: Not all energy policy tag records are read out from DB.\n", who);
        clear_etags(out);
    }
    return out;
}

Vector<QvEnergyTag*> EnergyDB::readETagsFromDB(const Vector<string>& users, const Vector<string>& tags,
                                               const Vector<string>& ids) {
    return readTags(&users, &tags, &ids,
                    "Vector<QvEnergyTag*> ResMgrDaemon::readETagsFromDB(const Vector<string>&, const "
                    "Vector<string>&, const Vector<string>&)");
}

Vector<QvEnergyTag*> EnergyDB::readAllETagsFromDB() {
    // With three null lists the cluster id is the sole condition, so the tags of all users come
    // back.
    return readTags(nullptr, nullptr, nullptr, "Vector<QvEnergyTag*> ResMgrDaemon::readAllETagsFromDB()");
}

// ---------------------------------------------------------------- removing tags

int EnergyDB::removeETagsFromDB(const string& userid, const string& tagname) {
    static const char* const who = "int ResMgrDaemon::removeETagsFromDB(const string&, const string&)";
    // Both are required, since an empty one would make no sense as an exact match below.
    if (userid.empty() || tagname.empty()) {
        dprintfx(D_ALWAYS, "%s: Both userid and energy tag name should not be empty.\n", who);
        return -1;
    }
    char* end = nullptr;
    // Here the user is a numeric id in decimal text, not a name: "1001" passes, while "1001x"
    // stops at the "x" and is refused.
    long uid = strtol(userid.c_str(), &end, 10);
    if (!end || *end != '\0') {
        dprintfx(D_ALWAYS, "%s: Failed to get userid with username=%s.\n", who, userid.c_str());
        return -1;
    }
    const int cluster = host_.energyClusterId();
    if (cluster < 1) {
        dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", who, cluster);
        return -1;
    }
    std::unique_ptr<DBConnection> conn(create_db_connection());
    if (!conn) {
        dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", who);
        return -1;
    }
    TxObject tx(conn.get());
    tx.setAutoCommit(false);
    DBSelection sel;
    sel.equal("clusterID", cluster).equal("userid", uid).equal("energy_tag_name", std::string(tagname.c_str()));
    const std::string condition = sel.text();
    // Counted before the delete because the count is the return value. It is a number of rows: a
    // tag stored for four frequencies gives 4, where the other overload would report 1 name.
    int found = tx.count(kTagTable, sel);
    if (found < 1) {
        dprintfx(D_FULLDEBUG, "%s: No energy policy tag was found with condition: %s.\n", who, condition.c_str());
        // Nothing to delete is a success with 0; a negative count is a failed query.
        return found < 0 ? -1 : 0;
    }
    dprintfx(D_FULLDEBUG, "%s: Total %d records were found with condition: %s\n", who, found, condition.c_str());
    TQVR_EnergyPolicyTag row;
    row.setColumnSet(kAllTagColumns);
    if (tx.del(row, sel) != 0) {
        dprintfx(D_ALWAYS, "%s: Failed to remove the energy policy tag %s.\n", who, tagname.c_str());
        // Autocommit is off, so the rollback drops whatever the failed delete had changed.
        tx.rollback();
        return -1;
    }
    if (tx.commit() != 0) {
        dprintfx(D_ALWAYS, "%s: Failed to remove the energy policy tag %s.\n", who, tagname.c_str());
        tx.rollback();
        return -1;
    }
    dprintfx(D_FULLDEBUG, "%s: Remove the energy policy tag %s.\n", who, tagname.c_str());
    return found;
}

int EnergyDB::removeETagsFromDB(const string& username, const string& tagname, const string& jobid,
                                long long deadline) {
    static const char* const who =
        "int ResMgrDaemon::removeETagsFromDB(const string&, const string&, const string&, long long)";
    const int cluster = host_.energyClusterId();
    if (cluster < 1) {
        dprintfx(D_ALWAYS, "%s: Invalid local clusterID = %d.\n", who, cluster);
        return -1;
    }
    std::unique_ptr<DBConnection> conn(create_db_connection());
    if (!conn) {
        dprintfx(D_ALWAYS, "%s: Failed to create a new db connection!\n", who);
        return -1;
    }
    TxObject tx(conn.get());
    tx.setAutoCommit(false);
    // An empty user name stands for the real user of this process.
    long uid = (long)getuid();
    if (!username.empty()) {
        int id = get_userid(username);
        if (id < 0) {
            dprintfx(D_ALWAYS, "%s: Failed to get userid with username=%s.\n", who, username.c_str());
            // Stops here so that a mistyped name cannot fall back to the process's own user id set
            // above.
            return -1;
        }
        uid = id;
    }
    DBSelection sel;
    sel.equal("clusterID", cluster).equal("userid", uid);
    // Each optional condition narrows the delete. With tag, job and deadline all left out, every
    // tag of the user in this cluster goes.
    if (!tagname.empty()) sel.equal("energy_tag_name", std::string(tagname.c_str()));
    if (!jobid.empty()) {
        IdKind kind = idKind(jobid);
        if (kind == ID_NEITHER) {
            dprintfx(D_ALWAYS, "%s: %s is neither a job id nor a step id.\n", who, jobid.c_str());
            return -1;
        }
        idCondition(sel, jobid, kind);
    }
    // Strictly earlier: a tag last used exactly at the deadline stays. Zero or a negative value
    // sets no limit.
    if (deadline > 0) sel.where("last_used_time", DBSelection::LT, DBValue::integer(deadline));

    TQVR_EnergyPolicyTag names_row;
    // The names are collected before the delete, for the log and the return value; afterwards the
    // rows could no longer be read.
    names_row.setColumnSet(kTagNameColumn);
    std::vector<std::string> names;
    if (tx.query(names_row, sel, true) == 0) {
        int rc;
        while ((rc = tx.fetch(names_row)) == 0) {
            std::string n = names_row.text(TQVR_EnergyPolicyTag::ENERGY_TAG_NAME);
            bool seen = false;
            // A tag can have several rows, one for each frequency, so its name can come up
            // repeatedly but is kept once.
            for (const std::string& m : names)
                if (m == n) {
                    seen = true;
                    break;
                }
            if (!seen) names.push_back(n);
        }
        if (rc != 100) {
            dprintfx(D_ALWAYS, "%s: Not all energy policy tag records are read out from DB.\n", who);
            // A broken read ends the call before anything is deleted.
            return -1;
        }
    }
    if (names.empty()) {
        dprintfx(D_FULLDEBUG, "%s: No energy policy tags were found from DB.\n", who);
        return 0;
    }
    std::string all;
    for (const std::string& n : names) {
        dprintfx(D_FULLDEBUG, "Remove Energy Policy Tag: userid=%d, tag name=%s\n", (int)uid, n.c_str());
        all += (all.empty() ? "" : ",") + n;
    }
    TQVR_EnergyPolicyTag row;
    row.setColumnSet(kAllTagColumns);
    // The delete uses the same selection as the name query. The commit is tried only after a
    // successful delete, and a failure of either is rolled back.
    if (tx.del(row, sel) != 0 || tx.commit() != 0) {
        dprintfx(D_ALWAYS, "%s: Failed to remove the energy policy tags %s.\n", who, all.c_str());
        tx.rollback();
        return -1;
    }
    dprintfx(D_FULLDEBUG, "%s: Removed the energy policy tags %s.\n", who, all.c_str());
    // Distinct names, not rows; the delete command sends this number to its client as the ack.
    return (int)names.size();
}

// ---------------------------------------------------------------- stale tags

int EnergyDB::manage_stale_tag() {
    static const char* const who = "void ResMgrDaemon::manage_stale_tag()";
    const int days = host_.staleTagDays();
    // Seconds in the setting: 30 days give 2592000. The cast comes before the multiplication
    // because an int would overflow from 24856 days on.
    const long long stale = (long long)days * 86400;
    // Taken once, so that all tags are measured against the same moment however long the removals
    // take.
    const long long now = (long long)time(nullptr);
    int removed = 0;
    dprintfx(D_FULLDEBUG, "%s: Enter(%d).\n", who, days);
    // Without a positive setting nothing is stale (the timer is off then).
    if (days < 1) {
        dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", who, removed);
        return 0;
    }
    Vector<QvEnergyTag*> tags = readAllETagsFromDB();
    dprintfx(D_FULLDEBUG, "%s: size = %d\n", who, tags.size());
    for (int i = 0; i < tags.size(); ++i) {
        QvEnergyTag* t = tags[i];
        if (!t) break;
        const long long last = (long long)t->lastUsedTime();
        dprintfx(D_FULLDEBUG, "%s: [%d] = %p\n", who, i, (void*)t);
        dprintfx(D_FULLDEBUG, "%s:%p:now = %lld,last_used = %lld, stale = %lld, diff = %lld, name=%s\n", who, (void*)t,
                 now, last, stale, now - last, t->name().c_str());
        // A tag whose age equals the limit is already stale: with 30 days it goes at 2592000
        // seconds and stays at 2591999.
        if (now - last < stale) continue;
        // The id is turned into text because this overload parses it back. Each removal has its
        // own connection and transaction, so a failure leaves the earlier removals in place and
        // the loop goes on. A result of 0, when the rows are already gone, counts as removed.
        if (removeETagsFromDB(text(std::to_string(t->userid())), t->name()) == -1) {
            dprintfx(D_ALWAYS, "%s: ERROR: Can't remove the staled energy tag (%s,%d)!\n", who, t->name().c_str(),
                     t->userid());
        } else {
            ++removed;
            dprintfx(D_FULLDEBUG, "%s: remove the staled energy tag (%s,%d) from the database!\n", who,
                     t->name().c_str(), t->userid());
        }
    }
    clear_etags(tags);
    dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", who, removed);
    return removed;
}

// ---------------------------------------------------------------- coefficients

Vector<datum>* EnergyDB::readCoeffsFromDB(int cluster_id) {
    static const char* const who = "Vector<datum>* ResMgrDaemon::readCoeffsFromDB(int)";
    // Null stands for a bad cluster id, a failure and an empty result alike. Otherwise the caller
    // owns the vector and has to call clear_coefficients before deleting it, or the records leak.
    if (cluster_id < 1) return nullptr;
    TxObject tx(DBConnectionPool::Instance());
    // The transaction takes its connection from the pool, and a null one means that none was to be
    // had.
    if (!tx.connection()) {
        dprintfx(D_ALWAYS, "%s: Could not get connection from the connection pool!\n", who);
        return nullptr;
    }
    tx.setAutoCommit(false);
    TQVR_EnergyCoEfficients row;
    row.setColumnSet(kReadCoeffColumns);
    DBSelection sel;
    sel.equal("clusterID", cluster_id).orderBy("frequency", true);
    Vector<datum>* out = nullptr;
    int rc = tx.query(row, sel, true);
    if (rc == 0) {
        while ((rc = tx.fetch(row)) == 0) {
            double f[6];
            bool all_small = true;
            for (int k = 0; k < 6; ++k) {
                // Relies on the six factor columns having consecutive indexes, starting at
                // POWER_FACTOR_A.
                f[k] = row.doubleValue(TQVR_EnergyCoEfficients::POWER_FACTOR_A + k);
                if (f[k] >= 1e-6) all_small = false;
            }
            // A frequency whose six factors are all below 0.000001 carries no usable coefficients
            // and is left out; a single factor of 0.5 among zeros is enough to keep it.
            if (all_small) continue;
            EnergyCoefficients* rec = static_cast<EnergyCoefficients*>(calloc(1, sizeof(EnergyCoefficients)));
            if (!rec) {
                // Sends the lack of memory through the error branch below, which also frees the
                // records read so far.
                rc = -1;
                break;
            }
            rec->power_frequency = (double)row.intValue(TQVR_EnergyCoEfficients::FREQUENCY);
            rec->power_factor_a = f[0];
            rec->power_factor_b = f[1];
            rec->power_factor_c = f[2];
            rec->power_factor_d = f[3];
            rec->power_factor_e = f[4];
            rec->power_factor_f = f[5];
            // Made with the first record kept, so a null `out` after the loop means that there was
            // none.
            if (!out) out = new Vector<datum>(0, 5);
            datum d;
            d.dptr = reinterpret_cast<char*>(rec);
            // The size also marks the record as owned: clear_coefficients frees only entries with
            // a size above zero.
            d.dsize = (int)sizeof(EnergyCoefficients);
            out->insert(d);
        }
    }
    // Reached after a failed query as well as after the loop; anything but the end of the rows
    // discards the partial result.
    if (rc != 100) {
        dprintfx(D_ALWAYS, "Error: %s: Error occured when reading coefficients records from DB, status=%d.\n", who, rc);
        if (out) {
            clear_coefficients(*out);
            delete out;
        }
        return nullptr;
    }
    if (!out) {
        dprintfx(D_ALWAYS, "Error: %s: No coefficients records are found in DB.\n", who);
        return nullptr;
    }
    return out;
}

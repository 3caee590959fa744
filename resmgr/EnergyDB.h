// EnergyDB: the resource manager's energy data in the cluster database. The
// coefficient records of the local cluster are read through the process's
// connection pool; the energy tags are read and deleted through a connection
// of each operation's own, made from the toolkit's database record
// (Pexhold.h) and closed before the operation returns. Every selection
// belongs to the local cluster and binds its values.
//
// The daemon reaches it through EnergyHost; its members of the same names
// (readETagsFromDB, removeETagsFromDB, manage_stale_tag, ...) hand over to it.
#ifndef QV_RESMGR_ENERGYDB_H
#define QV_RESMGR_ENERGYDB_H

#include "Datum.h"
#include "QvEnergyTag.h"
#include "QvString.h"
#include "Vector.h"

class DBConnection;
class EnergyHost;
class QvCoEfficients;

class EnergyDB {
public:
    explicit EnergyDB(EnergyHost& host) : host_(host) {}

    // A new connection of its own with the toolkit's database user, or null
    // (no database configured, or the connect failed). The password is
    // handed to the database library and never logged.
    DBConnection* create_db_connection();

    // The local cluster's tags, selected by the first entry of each
    // non-empty list (a user name, a tag name, a job or step id), rows
    // merged per user and tag name, highest frequency first. The caller
    // owns the tags; empty on any failure (logged).
    Vector<QvEnergyTag*> readETagsFromDB(const Vector<string>& users, const Vector<string>& tags,
                                         const Vector<string>& ids);
    Vector<QvEnergyTag*> readAllETagsFromDB();
    // Deletes the rows of one tag (`userid` in decimal): the rows found, 0
    // when none, -1 on failure.
    int removeETagsFromDB(const string& userid, const string& tagname);
    // Deletes the tags of a user (the daemon's own real user id for an
    // empty name), narrowed by a tag name, a job or step id and a deadline
    // (above 0: last used before it): the number of distinct tag names
    // deleted, 0 when none, -1 on failure.
    int removeETagsFromDB(const string& username, const string& tagname, const string& jobid, long long deadline);
    // Deletes the tags not used for the host's stale-tag days (nothing when
    // those are below 1): the number of tags deleted.
    int manage_stale_tag();

    // The coefficient records of a cluster (56-byte records of seven
    // doubles) on the heap, or null when there are none or on error.
    static Vector<datum>* readCoeffsFromDB(int clusterid);
    static void clear_coefficients(Vector<datum>& coeffs);
    static void clear_etags(Vector<QvEnergyTag*>& tags);
    // A new coefficients object made of the records (unreferenced).
    static QvCoEfficients* coefficientsObject(const Vector<datum>& coeffs);

    // A job id has one "." in the run of digits and dots that ends it
    // (host.12), a step id two (host.12.0); see idKind.
    enum IdKind { ID_NEITHER, ID_JOB, ID_STEP };
    static IdKind idKind(const string& id);

private:
    Vector<QvEnergyTag*> readTags(const Vector<string>* users, const Vector<string>* tags, const Vector<string>* ids,
                                  const char* who);

    EnergyHost& host_;
};

// The user id of a user name from the password database; -1 for an empty
// name, a name it does not hold, or no memory.
int get_userid(const string& name);
// 0 when both tags exist and have the same user id and tag name, else 1.
int etag_compare(QvEnergyTag* const& a, QvEnergyTag* const& b);

#endif

// The configuration in the configuration database. One cluster's
// configuration is kept as the configuration file's keyword lines
// (TQV_ConfigKeyword, values as written) and the administration file's
// stanzas (TQV_Stanza) with their keys (TQV_StanzaKey, values expanded as
// the administration file reader gives them), each with the file and line
// it came from, so that reading it back gives the same configuration
// objects as reading the files.
//
// The password of a data source is taken from the toolkit's record when the
// record names the same data source; otherwise the data source itself
// carries the user and password.
#ifndef QV_CONFIGDB_H
#define QV_CONFIGDB_H

#include "AdminFile.h"
#include "ConfigFile.h"
#include "QvString.h"

#include <vector>

class DBConnection;
class TxObject;

class ConfigDB {
public:
    // The user and password for data source `dsn` (from the toolkit's record).
    static void credentials(const string& dsn, string& user, string& password);
    // Loads the driver manager; false when it cannot be loaded.
    static bool loadLibrary();
    // A new connection to `dsn`, null (with `why`) when none can be made.
    static DBConnection* connect(const string& dsn, string& why);

    // The id of the cluster `name` (empty: the cluster with the lowest id);
    // -1 when none (or the read failed).
    static int clusterId(TxObject& tx, const string& name);
    // The id of cluster `name`, made when the database has none by that name.
    static int ensureCluster(TxObject& tx, const string& name, const string& master_file);
    // Records that the cluster's configuration changed now.
    static int touch(TxObject& tx, int cluster_id);

    // Reads cluster `cluster_id`'s configuration; `seqs`, when given, gets
    // the stored number of each stanza (parallel to admin.stanzas).
    // 0, or -1 when a read failed.
    static int read(TxObject& tx, int cluster_id, ConfigFile& config, AdminFile& admin, string& why,
                    std::vector<long long>* seqs = nullptr);
    // Replaces cluster `cluster_id`'s whole configuration. 0, or -1 on failure.
    static int store(TxObject& tx, int cluster_id, const ConfigFile& config, const AdminFile& admin, string& why);

    // Writes one stanza (replacing the stanza stored under `seq`).
    static int storeStanza(TxObject& tx, int cluster_id, const AdminStanza& stanza, long long seq, string& why);
    // Removes the stanza stored under `seq`.
    static int removeStanza(TxObject& tx, int cluster_id, long long seq, string& why);
    // Replaces the configuration keyword lines.
    static int storeKeywords(TxObject& tx, int cluster_id, const ConfigFile& config, string& why);
};

#endif

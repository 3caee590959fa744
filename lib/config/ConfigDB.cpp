/*
 * Moves the configuration and the administration stanzas between their in-memory form and four
 * database tables: clusters, keywords, stanzas and stanza keys. A caller connects, obtains a
 * cluster id by lookup or by registering the cluster, and passes that id to the read and store
 * functions, which limit every statement to it. Order lives in sequence numbers: a key row points
 * to its stanza by the stanza's number, and reading sorts by these numbers to rebuild the lists.
 * Functions that take a transaction object neither commit nor roll back, so after a failure the
 * caller decides what becomes of the statements already run.
 */
#include "ConfigDB.h"

#include <strings.h>
#include <time.h>

#include <map>

#include "DBConnection.h"
#include "DBLibrary.h"
#include "DBRow.h"
#include "DBSelection.h"
#include "Pexhold.h"
#include "TxObject.h"

namespace {

// Bridges the two string types, the project's `string` and std::string. Both directions go through
// c_str(), so a value ends at its first NUL character.
std::string s(const string& v) { return std::string(v.c_str()); }
string q(const std::string& v) { return string(v.c_str()); }

// Returns -1 so that a caller can report and leave in one statement. It reads the transaction's
// last error, so call it before running anything else on `tx`.
int failed(TxObject& tx, string& why, const char* what) {
    why = q(std::string(what) + ": " + tx.lastError());
    return -1;
}

}  // namespace

// The stored data is loaded on first use and kept in the shared pexholdData. It holds one data
// source: when `dsn` differs from it (case ignored), both results are empty strings, not values
// left over from the caller.
void ConfigDB::credentials(const string& dsn, string& user, string& password) {
    if (!pexholdData.read) get_pexholdData();
    user = "";
    password = "";
    if (!pexholdData.dsn.empty() && strcasecmp(pexholdData.dsn.c_str(), dsn.c_str()) == 0) {
        user = pexholdData.user;
        password = pexholdData.pass;
    }
}

bool ConfigDB::loadLibrary() {
    if (DBLibrary::isInitialized()) return true;
    return DBLibrary::init("libodbc.so");
}

// Returns a new connection that the caller must delete, or null with the reason in `why`.
DBConnection* ConfigDB::connect(const string& dsn, string& why) {
    if (!loadLibrary()) {
        why = q("the ODBC driver manager libodbc.so cannot be loaded: " + DBLibrary::lastError());
        return nullptr;
    }
    string user, password;
    credentials(dsn, user, password);
    DBConnection* c = new DBConnection("config", false, 0);
    if (c->connect(s(dsn), s(user), s(password), s(user)) < 0) {
        // The message belongs to the connection, so it is copied out before the delete.
        why = q(c->lastError());
        delete c;
        return nullptr;
    }
    return c;
}

// Looks for the named cluster and falls back to the lowest id. With rows 2 "a" and 5 "b", the name
// "b" gives 5, while "c" or an empty name gives 2. An empty table gives -1, just as a failed query
// does.
int ConfigDB::clusterId(TxObject& tx, const string& name) {
    TQV_Cluster row;
    row.setColumnSet(1ul << TQV_Cluster::CLUSTERID | 1ul << TQV_Cluster::CLUSTER_NAME);
    DBSelection sel;
    sel.orderBy("clusterID");
    if (tx.query(row, sel) != 0) return -1;
    int first = -1, named = -1;
    int rc;
    while ((rc = tx.fetch(row)) == 0) {
        int id = (int)row.intValue(TQV_Cluster::CLUSTERID);
        if (first < 0) first = id;
        if (named < 0 && !name.empty() && row.text(TQV_Cluster::CLUSTER_NAME) == s(name)) named = id;
    }
    // The fetch loop stops at any nonzero code; only 100 counts as the normal end of the rows,
    // here and in the other loops.
    if (rc != 100) return -1;
    return named >= 0 ? named : first;
}

// Updates the cluster's row or adds one, and returns its id, -1 on failure. An empty table gives
// id 1; rows 2 and 5 with neither name matching give a new row 6.
int ConfigDB::ensureCluster(TxObject& tx, const string& name, const string& master_file) {
    TQV_Cluster row;
    row.setColumnSet(1ul << TQV_Cluster::CLUSTERID | 1ul << TQV_Cluster::CLUSTER_NAME);
    if (tx.query(row, DBSelection()) != 0) return -1;
    int max_id = 0, found = -1, only = -1, rows = 0, rc;
    while ((rc = tx.fetch(row)) == 0) {
        int id = (int)row.intValue(TQV_Cluster::CLUSTERID);
        if (id > max_id) max_id = id;
        if (row.text(TQV_Cluster::CLUSTER_NAME) == s(name)) found = id;
        only = id;
        ++rows;
    }
    if (rc != 100) return -1;
    // A database holds one cluster's configuration: a renamed cluster keeps its id
    // (and with it its energy data).
    if (found < 0 && rows == 1) found = only;
    TQV_Cluster w;
    w.setText(TQV_Cluster::CLUSTER_NAME, s(name));
    w.setInt(TQV_Cluster::CONFIG_TIME, (long long)time(nullptr));
    w.setText(TQV_Cluster::MASTER_FILE, s(master_file));
    if (found >= 0) {
        // The id is left out of the update because stanzas and keywords refer to the cluster by
        // it.
        w.setColumnSet(w.allColumns() & ~(1ul << TQV_Cluster::CLUSTERID));
        DBSelection sel;
        sel.equal("clusterID", found);
        return tx.update(w, sel) == 0 ? found : -1;
    }
    w.setInt(TQV_Cluster::CLUSTERID, max_id + 1);
    return tx.insert(w) == 0 ? max_id + 1 : -1;
}

// Restricting the column set to the time keeps the update from writing the name and master file,
// which are not set in `w`.
int ConfigDB::touch(TxObject& tx, int cluster_id) {
    TQV_Cluster w;
    w.setInt(TQV_Cluster::CONFIG_TIME, (long long)time(nullptr));
    w.setColumnSet(1ul << TQV_Cluster::CONFIG_TIME);
    DBSelection sel;
    sel.equal("clusterID", cluster_id);
    return tx.update(w, sel);
}

// Appends to `config` and `admin`. `admin.stanzas` must be empty on entry, since keys are attached
// by positions counted from 0. After a failure both may be partly filled, and `seqs` is untouched.
int ConfigDB::read(TxObject& tx, int cluster_id, ConfigFile& config, AdminFile& admin, string& why,
                   std::vector<long long>* seqs) {
    DBSelection byCluster;
    byCluster.equal("clusterID", cluster_id).orderBy("seq");
    {
        TQV_ConfigKeyword row;
        if (tx.query(row, byCluster) != 0) return failed(tx, why, "the configuration keywords cannot be read");
        int rc;
        while ((rc = tx.fetch(row)) == 0) {
            ConfigEntry e;
            e.keyword = q(row.text(TQV_ConfigKeyword::KEYWORD));
            e.value = q(row.text(TQV_ConfigKeyword::VALUE));
            e.file = q(row.text(TQV_ConfigKeyword::SOURCE_FILE));
            e.line = (int)row.intValue(TQV_ConfigKeyword::SOURCE_LINE);
            // Each source file is listed once, in the order in which the keywords first mention
            // it.
            bool known = false;
            for (const string& f : config.files)
                if (f == e.file.str()) known = true;
            if (!known) config.files.push_back(e.file);
            config.entries.push_back(e);
        }
        if (rc != 100) return failed(tx, why, "the configuration keywords cannot be read");
    }
    std::vector<long long> order;
    {
        TQV_Stanza row;
        if (tx.query(row, byCluster) != 0) return failed(tx, why, "the stanzas cannot be read");
        int rc;
        while ((rc = tx.fetch(row)) == 0) {
            int t = admin_type_of(row.text(TQV_Stanza::STANZA_TYPE).c_str());
            // A stanza of unknown type gets no entry in `order` either, so that `order` and
            // `admin.stanzas` stay parallel.
            if (t < 0) continue;
            AdminStanza st;
            st.name = q(row.text(TQV_Stanza::STANZA_NAME));
            st.type = (AdminStanzaType)t;
            st.file = q(row.text(TQV_Stanza::SOURCE_FILE));
            st.line = (int)row.intValue(TQV_Stanza::SOURCE_LINE);
            admin.stanzas.push_back(st);
            order.push_back(row.intValue(TQV_Stanza::SEQ));
        }
        if (rc != 100) return failed(tx, why, "the stanzas cannot be read");
    }
    {
        // Keys arrive in stanza order; stanzas are found by their number.
        std::map<long long, size_t> at;
        // Stanza numbers may have gaps: numbers 1, 2 and 7 map to positions 0, 1 and 2.
        for (size_t i = 0; i < order.size(); ++i) at[order[i]] = i;
        TQV_StanzaKey row;
        DBSelection sel;
        sel.equal("clusterID", cluster_id).orderBy("stanza_seq").orderBy("seq");
        if (tx.query(row, sel) != 0) return failed(tx, why, "the stanza keys cannot be read");
        int rc;
        while ((rc = tx.fetch(row)) == 0) {
            auto it = at.find(row.intValue(TQV_StanzaKey::STANZA_SEQ));
            // Drops the keys of stanzas that were skipped above.
            if (it == at.end()) continue;
            ConfigEntry e;
            e.keyword = q(row.text(TQV_StanzaKey::KEY_NAME));
            e.value = q(row.text(TQV_StanzaKey::VALUE));
            e.file = q(row.text(TQV_StanzaKey::SOURCE_FILE));
            e.line = (int)row.intValue(TQV_StanzaKey::SOURCE_LINE);
            admin.stanzas[it->second].keys.push_back(e);
        }
        if (rc != 100) return failed(tx, why, "the stanza keys cannot be read");
    }
    // Gives the caller the number of each stanza by position, as needed to replace or remove a
    // single one later.
    if (seqs) *seqs = order;
    return 0;
}

// Replaces the whole keyword list: the cluster's rows are deleted, then the entries are inserted
// numbered from 1, which preserves their order for reading.
int ConfigDB::storeKeywords(TxObject& tx, int cluster_id, const ConfigFile& config, string& why) {
    TQV_ConfigKeyword row;
    DBSelection sel;
    sel.equal("clusterID", cluster_id);
    if (tx.del(row, sel) != 0) return failed(tx, why, "the configuration keywords cannot be replaced");
    long long seq = 0;
    for (const ConfigEntry& e : config.entries) {
        row.setInt(TQV_ConfigKeyword::CLUSTERID, cluster_id);
        row.setInt(TQV_ConfigKeyword::SEQ, ++seq);
        row.setText(TQV_ConfigKeyword::KEYWORD, s(e.keyword));
        row.setText(TQV_ConfigKeyword::VALUE, s(e.value));
        row.setText(TQV_ConfigKeyword::SOURCE_FILE, s(e.file));
        row.setInt(TQV_ConfigKeyword::SOURCE_LINE, e.line);
        if (tx.insert(row) != 0) return failed(tx, why, "a configuration keyword cannot be stored");
    }
    return 0;
}

// Keys go before their stanza, so no key row is ever left pointing to a deleted stanza.
int ConfigDB::removeStanza(TxObject& tx, int cluster_id, long long seq, string& why) {
    TQV_StanzaKey k;
    DBSelection ks;
    ks.equal("clusterID", cluster_id).equal("stanza_seq", seq);
    if (tx.del(k, ks) != 0) return failed(tx, why, "the stanza keys cannot be removed");
    TQV_Stanza st;
    DBSelection ss;
    ss.equal("clusterID", cluster_id).equal("seq", seq);
    if (tx.del(st, ss) != 0) return failed(tx, why, "the stanza cannot be removed");
    return 0;
}

// Replaces one stanza under a number the caller chooses, leaving the others alone. The old rows
// are removed first, so keys the stanza no longer has do not survive.
int ConfigDB::storeStanza(TxObject& tx, int cluster_id, const AdminStanza& stanza, long long seq, string& why) {
    if (removeStanza(tx, cluster_id, seq, why) != 0) return -1;
    TQV_Stanza st;
    st.setInt(TQV_Stanza::CLUSTERID, cluster_id);
    st.setInt(TQV_Stanza::SEQ, seq);
    st.setText(TQV_Stanza::STANZA_TYPE, admin_type_name(stanza.type));
    st.setText(TQV_Stanza::STANZA_NAME, s(stanza.name));
    st.setText(TQV_Stanza::SOURCE_FILE, s(stanza.file));
    st.setInt(TQV_Stanza::SOURCE_LINE, stanza.line);
    if (tx.insert(st) != 0) return failed(tx, why, "a stanza cannot be stored");
    long long kseq = 0;
    TQV_StanzaKey k;
    for (const ConfigEntry& e : stanza.keys) {
        k.setInt(TQV_StanzaKey::CLUSTERID, cluster_id);
        k.setInt(TQV_StanzaKey::STANZA_SEQ, seq);
        k.setInt(TQV_StanzaKey::SEQ, ++kseq);
        k.setText(TQV_StanzaKey::KEY_NAME, s(e.keyword));
        k.setText(TQV_StanzaKey::VALUE, s(e.value));
        k.setText(TQV_StanzaKey::SOURCE_FILE, s(e.file));
        k.setInt(TQV_StanzaKey::SOURCE_LINE, e.line);
        if (tx.insert(k) != 0) return failed(tx, why, "a stanza key cannot be stored");
    }
    return 0;
}

// Replaces everything held for the cluster and renumbers the stanzas from 1 without gaps. Numbers
// from an earlier read may therefore no longer fit: stanzas 1, 2 and 7 become 1, 2 and 3.
int ConfigDB::store(TxObject& tx, int cluster_id, const ConfigFile& config, const AdminFile& admin, string& why) {
    if (storeKeywords(tx, cluster_id, config, why) != 0) return -1;
    DBSelection sel;
    sel.equal("clusterID", cluster_id);
    TQV_StanzaKey k;
    if (tx.del(k, sel) != 0) return failed(tx, why, "the stanza keys cannot be replaced");
    TQV_Stanza st;
    if (tx.del(st, sel) != 0) return failed(tx, why, "the stanzas cannot be replaced");
    long long seq = 0;
    for (const AdminStanza& a : admin.stanzas) {
        ++seq;
        st.setInt(TQV_Stanza::CLUSTERID, cluster_id);
        st.setInt(TQV_Stanza::SEQ, seq);
        st.setText(TQV_Stanza::STANZA_TYPE, admin_type_name(a.type));
        st.setText(TQV_Stanza::STANZA_NAME, s(a.name));
        st.setText(TQV_Stanza::SOURCE_FILE, s(a.file));
        st.setInt(TQV_Stanza::SOURCE_LINE, a.line);
        if (tx.insert(st) != 0) return failed(tx, why, "a stanza cannot be stored");
        // Key numbers restart at 1 in each stanza, so a key's place is given by stanza number and
        // key number together.
        long long kseq = 0;
        for (const ConfigEntry& e : a.keys) {
            k.setInt(TQV_StanzaKey::CLUSTERID, cluster_id);
            k.setInt(TQV_StanzaKey::STANZA_SEQ, seq);
            k.setInt(TQV_StanzaKey::SEQ, ++kseq);
            k.setText(TQV_StanzaKey::KEY_NAME, s(e.keyword));
            k.setText(TQV_StanzaKey::VALUE, s(e.value));
            k.setText(TQV_StanzaKey::SOURCE_FILE, s(e.file));
            k.setInt(TQV_StanzaKey::SOURCE_LINE, e.line);
            if (tx.insert(k) != 0) return failed(tx, why, "a stanza key cannot be stored");
        }
    }
    return 0;
}

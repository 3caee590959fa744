/*
 * Carries out one configuration database operation per call: keywords and stanzas are read into
 * memory, then displayed or changed there, and a change is checked as a whole before it is written
 * back in one transaction. qvr_config_master hands the call to configureDatabase, which opens the
 * database that QuovDB names, loads it into a Work and picks a handler by op. The handlers that
 * change loaded data end in save, which writes the stanzas marked as changed; initialise runs
 * without the load and stores the content of files instead. Failures return a code and leave their
 * text in a QvError through fail. After a successful change the registered hosts are told to
 * reconfigure, unless the caller asks otherwise.
 */
#include "QvrConfigApi.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "AdminFile.h"
#include "AdminRun.h"
#include "ClusterMachineNames.h"
#include "CommandConfig.h"
#include "ConfigDB.h"
#include "ConfigFile.h"
#include "ConfigKeywords.h"
#include "ConfigPlan.h"
#include "CtlParms.h"
#include "DBConnection.h"
#include "DBLibrary.h"
#include "DBSchema.h"
#include "Dprintf.h"
#include "MasterConfigData.h"
#include "QvConfig.h"
#include "QvError.h"
#include "TxObject.h"

namespace {

const char* command() { return dprintf_command() ? dprintf_command() : "qvrconfig"; }

// Replaces whatever *err held, so *err must be null or an object from new. A newline is added only
// when the text lacks one, which lets callers pass both ready-made lines and plain sentences.
// Returning rc allows "return fail(...)".
int fail(QvError** err, int rc, const std::string& text) {
    if (err) {
        delete *err;
        *err = new QvError(rc, (text + (text.empty() || text.back() == '\n' ? "" : "\n")).c_str());
    }
    return rc;
}

// A null list gives an empty vector, so the handlers need no null checks of their own.
std::vector<std::string> words(char** list) {
    std::vector<std::string> v;
    for (int i = 0; list && list[i]; ++i) v.push_back(list[i]);
    return v;
}

bool ieq(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Decides where a keyword lives: a key of the machine stanza table, compared without regard to
// case, belongs in a machine stanza, and other keywords are looked for in the configuration file's
// entries.
bool isMachineKey(const std::string& key) {
    int n = 0;
    const StanzaKey* t = stanza_keys(ADMIN_MACHINE, n);
    for (int i = 0; i < n; ++i)
        if (strcasecmp(t[i].key, key.c_str()) == 0) return true;
    return false;
}

// Splits at the first '=' only, then strips blanks and tabs: " a = b=c " gives key "a" and value
// "b=c". Without an '=' the whole item is the key and the value is empty, so "a" and "a=" mean the
// same; setKey takes an empty value as a removal.
void splitItem(const std::string& item, std::string& key, std::string& value) {
    size_t eq = item.find('=');
    key = item.substr(0, eq);
    value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
    auto strip = [](std::string& s) {
        size_t a = s.find_first_not_of(" \t");
        size_t b = s.find_last_not_of(" \t");
        s = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    strip(key);
    strip(value);
}

// "type[=name[:substanza]]"
int parseStanzaWord(const std::string& w, AdminStanzaType& type, std::string& name, bool name_needed,
                    QvError** err) {
    // "machine=node1" gives the type word "machine" and the rest "node1"; a bare "machine" leaves
    // the name empty, which is accepted only when name_needed is false.
    std::string t, rest;
    splitItem(w, t, rest);
    int ti = admin_type_of(t.c_str());
    if (ti < 0)
        return fail(err, QVR_CONFIG_BAD_STANZA,
                    std::string(command()) + ": \"" + t +
                        "\" is not a stanza type (machine, machine_group, region, cluster, class, user or group).");
    type = (AdminStanzaType)ti;
    if (rest.find(':') != std::string::npos)
        return fail(err, QVR_CONFIG_BAD_STANZA,
                    std::string(command()) + ": \"" + w + "\" names a substanza; the administration stanzas have none.");
    name = rest;
    if (name_needed && name.empty())
        return fail(err, QVR_CONFIG_BAD_STANZA,
                    std::string(command()) + ": \"" + w + "\" names no stanza; give it as type=name.");
    return 0;
}

// calloc zeroes the one extra slot, which becomes the NULL that ends the list; an empty vector
// gives a list holding just that NULL. qvr_config_free_list releases it.
char** toList(const std::vector<std::string>& v) {
    char** out = static_cast<char**>(calloc(v.size() + 1, sizeof(char*)));
    if (!out) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) out[i] = strdup(v[i].c_str());
    return out;
}

// The configuration of the database while an operation works on it.
struct Work {
    // Declared before tx because members are destroyed in reverse order: the transaction works on
    // this connection and must go first.
    std::unique_ptr<DBConnection> conn;
    std::unique_ptr<TxObject> tx;
    int cluster = -1;
    ConfigFile config;
    AdminFile admin;
    // Runs parallel to admin.stanzas, as dirty does: entry i of each describes the same stanza.
    // Whatever inserts or erases in one must do so in all three, or save would write a stanza
    // under another one's number.
    std::vector<long long> seqs;
    std::vector<bool> dirty;      // stanzas to write again
    std::vector<long long> gone;  // stanza numbers to remove
    bool keywords_dirty = false;
    // Greater than each stanza number loaded, so a new stanza cannot take the number of a stored
    // or just removed one.
    long long next_seq = 1;
    // The warnings the configuration drew before this operation changed it:
    // only the ones a change adds are shown.
    std::vector<std::string> known_warnings;

    // Stanza names are compared with regard to case, and the type must match as well, so a user
    // and a group may share a name. The pointer leads into the vector and is void after an add or
    // remove.
    AdminStanza* stanza(const std::string& name, AdminStanzaType type) {
        for (AdminStanza& s : admin.stanzas)
            if (s.type == type && std::string(s.name.c_str()) == name) return &s;
        return nullptr;
    }
    // Pointer arithmetic, so s must point into admin.stanzas as it stands now, not to a copy.
    size_t indexOf(const AdminStanza* s) const { return (size_t)(s - admin.stanzas.data()); }
    // Appends to all three parallel vectors and marks the stanza for writing. The push_back may
    // move the stanzas, so pointers obtained earlier must not be used afterwards.
    AdminStanza* add(const std::string& name, AdminStanzaType type) {
        AdminStanza s;
        s.name = name.c_str();
        s.type = type;
        s.file = "qvrconfig";
        s.line = 0;
        admin.stanzas.push_back(s);
        seqs.push_back(next_seq++);
        dirty.push_back(true);
        return &admin.stanzas.back();
    }
    void remove(AdminStanza* s) {
        size_t i = indexOf(s);
        // The number has to be noted before the erase below, since save needs it to delete the
        // stanza from the database.
        gone.push_back(seqs[i]);
        admin.stanzas.erase(admin.stanzas.begin() + i);
        admin.stanzasChanged();
        seqs.erase(seqs.begin() + i);
        dirty.erase(dirty.begin() + i);
    }
    void touch(AdminStanza* s) { dirty[indexOf(s)] = true; }
};

// An empty value removes every entry of that keyword, while any other value goes in through the
// stanza's set. The caller marks the stanza with touch; nothing here does.
void setKey(AdminStanza& s, const std::string& key, const std::string& value) {
    if (value.empty()) {
        for (size_t i = 0; i < s.keys.size(); ++i)
            if (config_keyword_compare(s.keys[i].keyword.c_str(), key.c_str()) == 0) {
                s.keys.erase(s.keys.begin() + i);
                // Steps back because the next entry has moved into slot i. At i = 0 the unsigned
                // index wraps round and the loop's ++i brings it back to 0.
                --i;
            }
        return;
    }
    ConfigEntry e;
    e.keyword = key.c_str();
    e.value = value.c_str();
    e.file = "qvrconfig";
    e.line = 0;
    s.set(e);
}

std::string connectFailure(const std::string& dsn) {
    char buf[512];
    snprintf(buf, sizeof buf, "%s: 2544-001 Cannot connect to the database defined by the DSN stanza %s.\n", command(),
             dsn.c_str());
    return buf;
}

// Opens the database of the master configuration file.
int open(Work& w, std::string& dsn, QvError** err, const char* master) {
    string value;
    // A missing master file, a missing keyword, an empty value and the word none in any case are
    // all treated alike: no database is configured.
    if (!master || !get_config_value(master, "QuovDB", value) || value.empty() ||
        strcasecmp(value.c_str(), "none") == 0) {
        char buf[256];
        snprintf(buf, sizeof buf,
                 "%s: 2544-017 A value for the keyword QuovDB is not specified in the master configuration file.\n",
                 command());
        return fail(err, QVR_CONFIG_NO_QUOVDB, buf);
    }
    dsn = value.c_str();
    // The ODBC library is loaded at run time, so its absence gets a result code of its own instead
    // of looking like a failed connection.
    if (!ConfigDB::loadLibrary()) {
        char buf[256];
        snprintf(buf, sizeof buf,
                 "%s: 2599-999 Failed to open %s. Check that the ODBC library package is installed and retry.\n",
                 command(), "libodbc.so");
        return fail(err, QVR_CONFIG_NO_ODBC, buf);
    }
    string why;
    w.conn.reset(ConfigDB::connect(value, why));
    if (!w.conn) {
        // The detailed reason goes only to the debug log; the caller gets the 2544-001 message
        // with the DSN name.
        dprintfx(D_DATABASE, "%s: %s\n", command(), why.c_str());
        return fail(err, QVR_CONFIG_ERROR, connectFailure(dsn));
    }
    w.tx.reset(new TxObject(w.conn.get()));
    if (!w.tx->connection()) {
        char buf[256];
        snprintf(buf, sizeof buf, "%s: 2544-002 Cannot get a connection from the database connection pool.\n",
                 command());
        return fail(err, QVR_CONFIG_ERROR, buf);
    }
    // With autocommit off, the statements that follow take effect together at commit, and the
    // rollback calls in save and initialise can undo them.
    w.tx->setAutoCommit(false);
    return 0;
}

// Reads the configuration held in the database.
int load(Work& w, QvError** err) {
    w.cluster = ConfigDB::clusterId(*w.tx, string());
    if (w.cluster < 0)
        return fail(err, QVR_CONFIG_NO_DATA,
                    std::string(command()) + ": The database holds no configuration data; initialize it with -i.");
    string why;
    // The read fills seqs along with the stanzas, which sets up the parallel order that Work
    // relies on.
    if (ConfigDB::read(*w.tx, w.cluster, w.config, w.admin, why, &w.seqs) != 0)
        return fail(err, QVR_CONFIG_DB_FAILED, std::string(command()) + ": " + why.c_str());
    w.dirty.assign(w.admin.stanzas.size(), false);
    // Moves next_seq past the highest number in use: stored numbers 1, 4 and 7 give 8. With no
    // stanzas it stays 1.
    for (long long s : w.seqs)
        if (s >= w.next_seq) w.next_seq = s + 1;
    return 0;
}

// The check's warnings about `config` and `admin` as a configuration file
// load gives them, the unknown keywords included; `diag` collects them.
void checkWarnings(const ConfigFile& config, const AdminFile& admin, ConfigDiagnostics& diag, int* ok = nullptr) {
    // The plan gets its own copies, so building it leaves the caller's configuration as it was.
    // Whether the build succeeded is passed back through ok when the caller wants it.
    ConfigPlan plan;
    plan.config = config;
    plan.admin = admin;
    diag.quiet = 1;
    int built = plan.buildFrom(diag);
    if (ok) *ok = built;
    plan.config.reportUnknown(diag, plan.admin.references);
}

std::vector<std::string> warningsOf(const ConfigDiagnostics& diag) {
    std::vector<std::string> out;
    for (const ConfigMessage& m : diag.messages)
        if (m.severity == CFG_WARNING) out.push_back(m.text.c_str());
    return out;
}

// Prints the warnings of `diag` that `known` does not hold, as a file load
// prints its own (what this command set itself has no file to name).
void showNewWarnings(const ConfigDiagnostics& diag, const std::vector<std::string>& known) {
    const std::string own = std::string(command()) + ": ";
    for (const std::string& w : warningsOf(diag)) {
        bool seen = false;
        // Warnings are matched by their full text, so one whose wording changes with the operation
        // counts as new.
        for (const std::string& k : known) seen = seen || k == w;
        if (seen) continue;
        // A message that already starts with the command's name loses that prefix, since the print
        // below puts it in front again.
        const std::string text = w.compare(0, own.size(), own) == 0 ? w.substr(own.size()) : w;
        dprintfx(D_ALWAYS, "%s: %s\n", command(), text.c_str());
    }
}

// The errors of a check, one per line.
std::string errorsOf(const ConfigDiagnostics& diag) {
    std::string t;
    for (const ConfigMessage& m : diag.messages)
        if (m.severity == CFG_ERROR) t += std::string(m.text.c_str()) + "\n";
    return t;
}

int checkFailure(QvError** err, const ConfigDiagnostics& diag) {
    char buf[256];
    snprintf(buf, sizeof buf, "%s: 2544-013 Configuration errors were found when checking the configuration data.\n",
             command());
    // The single errors come first, one per line, and the 2544-013 summary ends the text.
    return fail(err, QVR_CONFIG_CHECK_FAILED, errorsOf(diag) + buf);
}

// Checks the changed configuration and writes what changed.
int save(Work& w, QvError** err) {
    // Up to this point a change exists only in memory, so a handler that returns early with an
    // error has altered nothing in the database. The check covers the complete changed
    // configuration, not just the edited stanza.
    ConfigDiagnostics diag;
    int built = 0;
    checkWarnings(w.config, w.admin, diag, &built);
    if (!built) {
        w.tx->rollback();
        return checkFailure(err, diag);
    }
    string why;
    // Stanzas are removed and stored by number, not by name, so a renumbered or misaligned seqs
    // would hit the wrong rows.
    for (long long s : w.gone)
        if (ConfigDB::removeStanza(*w.tx, w.cluster, s, why) != 0) goto failed;
    for (size_t i = 0; i < w.admin.stanzas.size(); ++i)
        if (w.dirty[i] && ConfigDB::storeStanza(*w.tx, w.cluster, w.admin.stanzas[i], w.seqs[i], why) != 0)
            goto failed;
    if (w.keywords_dirty && ConfigDB::storeKeywords(*w.tx, w.cluster, w.config, why) != 0) goto failed;
    // Runs even when no stanza or keyword was marked. A failure here undoes the whole change, and
    // its reason has to be fetched from the transaction because the call fills no why.
    if (ConfigDB::touch(*w.tx, w.cluster) != 0) {
        why = w.tx->lastError().c_str();
        goto failed;
    }
    if (w.tx->commit() != 0)
        return fail(err, QVR_CONFIG_COMMIT_FAILED, std::string(command()) + ": " + w.tx->lastError());
    // Stored as given, as a file would be read; what the change brought in
    // that the daemons will ignore or skip is said.
    showNewWarnings(diag, w.known_warnings);
    return 0;
failed:
    w.tx->rollback();
    return fail(err, QVR_CONFIG_DB_FAILED, std::string(command()) + ": " + why.c_str());
}

int initialise(Work& w, char** items, QvError** err, const char* master) {
    std::vector<string> files;
    for (const std::string& f : words(items)) files.push_back(f.c_str());
    if (files.empty()) return fail(err, QVR_CONFIG_ERROR, std::string(command()) + ": No configuration file is given.");
    ConfigPlan plan;
    ConfigDiagnostics diag;
    diag.quiet = 1;
    // The files are read and checked before the first table is touched, so a faulty file leaves
    // the database as it was.
    if (!plan.build(files, diag)) return checkFailure(err, diag);
    // All warnings are printed here, unlike in save, because there is no earlier configuration to
    // compare with.
    for (const ConfigMessage& m : diag.messages)
        if (m.severity == CFG_WARNING) dprintfx(D_ALWAYS, "%s\n", m.text.c_str());
    TxObject& tx = *w.tx;
    // The tables are made within the same transaction that stores the data, ahead of ensureCluster
    // and store.
    if (DBSchema::install(tx) != 0) {
        std::string why = tx.lastError();
        tx.rollback();
        return fail(err, QVR_CONFIG_DB_FAILED, std::string(command()) + ": The tables cannot be created: " + why);
    }
    int id = ConfigDB::ensureCluster(tx, plan.cluster.name, master ? master : "");
    string why;
    if (id < 0) {
        why = tx.lastError().c_str();
    } else if (ConfigDB::store(tx, id, plan.config, plan.admin, why) == 0) {
        if (tx.commit() != 0) return fail(err, QVR_CONFIG_COMMIT_FAILED, std::string(command()) + ": " + tx.lastError());
        return 0;
    }
    // Reached when either the cluster id or the store failed; why was set by whichever it was.
    tx.rollback();
    return fail(err, QVR_CONFIG_DB_FAILED, std::string(command()) + ": " + why.c_str());
}

// The value of `key` for host `host` as the display shows it.
int displayOne(Work& w, const std::string& host, const std::string& key, std::string& out, QvError** err) {
    // Looks in the machine's own stanza, then its machine group, then the defaults, and shows in
    // the line where the value came from. For host node1 and key k the results are node1:k=v,
    // node1:k=#grp#v, node1:k=#default#v and, when nothing is set, node1:k=NULL. A null stanza
    // simply counts as having no value.
    auto stanzaValue = [&](const AdminStanza* s, std::string& v) {
        const ConfigEntry* e = s ? s->find(key.c_str()) : nullptr;
        if (e) v = e->value.c_str();
        return e != nullptr;
    };
    const AdminStanza* dm = w.admin.defaults(ADMIN_MACHINE);
    std::string v;
    bool machineKey = isMachineKey(key);
    // The default machine stanza wins. Only a keyword that is not a machine key goes on to the
    // configuration entries, where its value is expanded; messages from the expansion are
    // collected quietly and dropped.
    auto defaultValue = [&](std::string& v) {
        if (stanzaValue(dm, v)) return true;
        if (machineKey) return false;
        const ConfigEntry* e = w.config.find(key.c_str());
        if (!e) return false;
        ConfigDiagnostics quiet;
        quiet.quiet = 1;
        v = w.config.expand(e->value, e->file, e->line, quiet).c_str();
        return true;
    };
    // Handled before the machine lookup, so default can be displayed even when no default machine
    // stanza exists.
    if (ieq(host, "default")) {
        out = host + ":" + key + "=" + (defaultValue(v) ? v : std::string("NULL"));
        return 0;
    }
    const AdminStanza* m = w.admin.find(host.c_str(), ADMIN_MACHINE);
    if (!m)
        return fail(err, QVR_CONFIG_NOT_FOUND,
                    std::string(command()) + ": The machine " + host + " is not in the configuration database.");
    if (stanzaValue(m, v)) {
        out = host + ":" + key + "=" + v;
        return 0;
    }
    const ConfigEntry* g = w.admin.value(*m, "machine_group");
    if (g) {
        const AdminStanza* gs = w.admin.find(g->value, ADMIN_MACHINE_GROUP);
        if (stanzaValue(gs, v)) {
            out = host + ":" + key + "=#" + g->value.c_str() + "#" + v;
            return 0;
        }
    }
    if (defaultValue(v)) {
        out = host + ":" + key + "=#default#" + v;
        return 0;
    }
    out = host + ":" + key + "=NULL";
    return 0;
}

// Applies each item to each host in memory and saves once at the end. One bad item or unknown host
// therefore stops the whole request before anything is written.
int changeKeywords(Work& w, char** items, char** hosts, QvError** err) {
    std::vector<std::string> hl = words(hosts);
    // No host list means the default machine, which also stands for the cluster-wide keywords.
    if (hl.empty()) hl.push_back("default");
    for (const std::string& host : hl) {
        for (const std::string& item : words(items)) {
            std::string key, value;
            splitItem(item, key, value);
            if (key.empty()) return fail(err, QVR_CONFIG_ERROR, std::string(command()) + ": An item names no keyword.");
            if (ieq(host, "default")) {
                // For default, machine keys go to the default machine stanza, which is added if
                // absent. Other keywords, including ones the keyword table does not know, fall
                // through to the configuration entries.
                if (isMachineKey(key) || !find_config_keyword(key.c_str())) {
                    if (isMachineKey(key)) {
                        AdminStanza* dm = w.stanza("default", ADMIN_MACHINE);
                        if (!dm) dm = w.add("default", ADMIN_MACHINE);
                        setKey(*dm, key, value);
                        w.touch(dm);
                        continue;
                    }
                }
                // A keyword of the configuration file: its lines are replaced.
                auto& e = w.config.entries;
                // Every entry of the keyword is dropped before the new one is set, because a
                // keyword may occur more than once. With an empty value nothing is set again, so
                // the keyword is removed.
                for (size_t i = 0; i < e.size(); ++i)
                    if (config_keyword_compare(e[i].keyword.c_str(), key.c_str()) == 0) {
                        e.erase(e.begin() + i);
                        --i;
                    }
                if (!value.empty()) w.config.set(key.c_str(), value.c_str(), "qvrconfig", 0);
                w.keywords_dirty = true;
                continue;
            }
            AdminStanza* m = w.stanza(host, ADMIN_MACHINE);
            if (!m)
                return fail(err, QVR_CONFIG_NOT_FOUND,
                            std::string(command()) + ": The machine " + host + " is not in the configuration database.");
            // A known keyword that is no machine key cannot differ between machines. An unknown
            // one passes and is put in the stanza, where the check in save can warn about it.
            if (find_config_keyword(key.c_str()) && !isMachineKey(key))
                return fail(err, QVR_CONFIG_NOT_FOUND,
                            std::string(command()) + ": The keyword " + key +
                                " holds for the whole cluster; change it for the default machine.");
            setKey(*m, key, value);
            w.touch(m);
        }
    }
    return save(w, err);
}

// Gives the layout of a stanza file: "name: type = machine" on the first line, then one indented
// "key = value" line per key.
void stanzaLines(const AdminStanza& s, std::vector<std::string>& out) {
    out.push_back(std::string(s.name.c_str()) + ": type = " + admin_type_name(s.type));
    for (const ConfigEntry& e : s.keys) out.push_back(std::string("        ") + e.keyword.c_str() + " = " + e.value.c_str());
}

// The values of keywords, on each host given (or the default machine).
int displayKeywords(Work& w, char** items, char** hosts, std::vector<std::string>& out, QvError** err) {
    std::vector<std::string> hl = words(hosts);
    if (hl.empty()) hl.push_back("default");
    for (const std::string& h : hl)
        for (const std::string& k : words(items)) {
            std::string line;
            // The first failure ends the display; the lines gathered so far are then discarded,
            // since configureDatabase fills the result only on success.
            if (int rc = displayOne(w, h, k, line, err)) return rc;
            out.push_back(line);
        }
    return 0;
}

// The stanzas each word names (a type, or a type and a name).
int displayStanzas(Work& w, char** items, std::vector<std::string>& out, QvError** err) {
    for (const std::string& word : words(items)) {
        AdminStanzaType t;
        std::string name;
        if (int rc = parseStanzaWord(word, t, name, false, err)) return rc;
        int shown = 0;
        for (const AdminStanza& s : w.admin.stanzas) {
            if (s.type != t || (!name.empty() && name != s.name.c_str())) continue;
            // An empty line separates stanzas, also between those of different words, and none
            // comes before the first.
            if (!out.empty()) out.push_back("");
            stanzaLines(s, out);
            ++shown;
        }
        // A type without any stanza is no error and just adds no lines; only a stanza asked for by
        // name must exist.
        if (!shown && !name.empty())
            return fail(err, QVR_CONFIG_NOT_FOUND,
                        std::string(command()) + ": There is no " + admin_type_name(t) + " stanza " + name + ".");
    }
    return 0;
}

// Changes (R_CONFIG_STANZA_C) or adds (R_CONFIG_STANZA_A) the stanza the
// first word names, with the keys the others set.
int setStanza(Work& w, int op, char** items, QvError** err) {
    std::vector<std::string> wl = words(items);
    if (wl.empty()) return fail(err, QVR_CONFIG_ERROR, std::string(command()) + ": No stanza is given.");
    AdminStanzaType t;
    std::string name;
    if (int rc = parseStanzaWord(wl[0], t, name, true, err)) return rc;
    // The same lookup serves both operations: a change needs the stanza to be there, an add needs
    // it not to be.
    AdminStanza* s = w.stanza(name, t);
    if (op == R_CONFIG_STANZA_C && !s)
        return fail(err, QVR_CONFIG_NOT_FOUND,
                    std::string(command()) + ": There is no " + admin_type_name(t) + " stanza " + name + ".");
    if (op == R_CONFIG_STANZA_A && s)
        return fail(err, QVR_CONFIG_EXISTS,
                    std::string(command()) + ": The " + admin_type_name(t) + " stanza " + name + " exists already.");
    if (!s) s = w.add(name, t);
    for (size_t i = 1; i < wl.size(); ++i) {
        std::string key, value;
        splitItem(wl[i], key, value);
        // The type is fixed by the first word, and changing it here would turn the stanza into
        // another one, so "type" is refused as a key.
        if (key.empty() || ieq(key, "type"))
            return fail(err, QVR_CONFIG_BAD_STANZA,
                        std::string(command()) + ": \"" + wl[i] + "\" cannot be set in a stanza.");
        setKey(*s, key, value);
    }
    // Marked once after all the keys are set; s is still valid because setKey changes only the
    // stanza's own keys.
    w.touch(s);
    return save(w, err);
}

// Removes the stanzas the words name.
int removeStanzas(Work& w, char** items, QvError** err) {
    for (const std::string& word : words(items)) {
        AdminStanzaType t;
        std::string name;
        if (int rc = parseStanzaWord(word, t, name, true, err)) return rc;
        // Looked up afresh for every word because each removal shifts the stanzas behind it. A
        // later word that finds nothing fails the request, and the earlier removals are then not
        // saved either.
        AdminStanza* s = w.stanza(name, t);
        if (!s)
            return fail(err, QVR_CONFIG_NOT_FOUND,
                        std::string(command()) + ": There is no " + admin_type_name(t) + " stanza " + name + ".");
        w.remove(s);
    }
    return save(w, err);
}

// Adds the stanzas of a stanza file; none of them may exist already.
int addStanzaFile(Work& w, char** items, QvError** err) {
    std::vector<std::string> wl = words(items);
    if (wl.size() != 1) return fail(err, QVR_CONFIG_ERROR, std::string(command()) + ": Give one stanza file.");
    AdminFile file;
    ConfigDiagnostics diag;
    diag.quiet = 1;
    // A file that cannot be read and a file with errors in it get different result codes, so both
    // read's return and the error count are tested.
    if (!file.read(wl[0].c_str(), w.config, diag))
        return fail(err, QVR_CONFIG_NO_FILE, errorsOf(diag) + command() + ": The file " + wl[0] + " cannot be read.");
    if (diag.errorCount() > 0) return checkFailure(err, diag);
    for (const AdminStanza& a : file.stanzas) {
        // Stanzas join w one at a time, so this test also sees those added earlier from the same
        // file. On a clash none of them is stored, as save has not run.
        if (w.stanza(a.name.c_str(), a.type))
            return fail(err, QVR_CONFIG_EXISTS,
                        std::string(command()) + ": The " + admin_type_name(a.type) + " stanza " + a.name.c_str() +
                            " exists already.");
        AdminStanza* s = w.add(a.name.c_str(), a.type);
        // Takes over the keys with the file name and line, replacing the "qvrconfig" and 0 that
        // add puts in.
        s->keys = a.keys;
        s->file = a.file;
        s->line = a.line;
    }
    return save(w, err);
}

}  // namespace

// Accepts null, which is what the result list is after a failure or a change.
void qvr_config_free_list(char** list) {
    for (int i = 0; list && list[i]; ++i) free(list[i]);
    free(list);
}

int qvr_config(int version, int op, char** items, char*** result, char** hosts, QvError** err, int no_reconfig) {
    return qvr_config_master(get_quov_cfg(), version, op, items, result, hosts, err, no_reconfig);
}

namespace {

// Declared ahead because qvr_config_master calls it and its body comes later in the same unnamed
// namespace.
int configureDatabase(const char* master, int op, char** items, char*** result, char** hosts, QvError** err);

// After a change of the database: every registered host's configurator is
// told to reconfigure, as qvrctl -g reconfig does (AdminRun.h).
void reconfigureCluster() {
    std::unique_ptr<CommandConfig> source(CommandConfig::make());
    // Problems here are only logged. The change is already committed, so the caller's result stays
    // successful even though the hosts were not told.
    if (!source->read() || !source->settings()) {
        dprintfx(D_FULLDEBUG, "%s: No configuration; the hosts are not told to reconfigure.\n", command());
        return;
    }
    std::string shell;
    if (!AdminRun::remoteShell(*source->settings(), shell)) {
        dprintfx(3, "%s: The remote shell %s is not found; the hosts are not told to reconfigure.\n", command(),
                 shell.c_str());
        return;
    }
    char name[256] = "";
    (void)gethostname(name, sizeof name - 1);
    string local = formFullHostname(string(name));
    (void)AdminRun::reconfigureRegisteredHosts(command(), "reconfig", shell, REREAD_CONFIG, true, local, local, true);
}

}  // namespace

int qvr_config_master(const char* master, int, int op, char** items, char*** result, char** hosts, QvError** err,
                      int no_reconfig) {
    int rc = configureDatabase(master, op, items, result, hosts, err);
    // Initialising is not among these, so it does not make the hosts reconfigure.
    const bool changed = op == R_CONFIG_C || op == R_CONFIG_STANZA_C || op == R_CONFIG_STANZA_A ||
                         op == R_CONFIG_STANZA_R || op == R_CONFIG_STANZA_F;
    // By now configureDatabase has returned and its Work is destroyed, so the connection and
    // transaction are no longer held while the hosts are contacted.
    if (rc == QVR_CONFIG_OK && changed && !no_reconfig) reconfigureCluster();
    return rc;
}

namespace {

int configureDatabase(const char* master, int op, char** items, char*** result, char** hosts, QvError** err) {
    // Cleared before anything can fail, so the caller may pass the result to qvr_config_free_list
    // whatever the outcome.
    if (result) *result = nullptr;
    // Relies on the operation numbers running without a gap from R_CONFIG_I (0) to
    // R_CONFIG_STANZA_F (7); a new operation must extend the upper bound.
    if (op < R_CONFIG_I || op > R_CONFIG_STANZA_F)
        return fail(err, QVR_CONFIG_ERROR, std::string(command()) + ": No operation is given.");
    Work w;
    std::string dsn;
    int rc = open(w, dsn, err, master);
    if (rc != 0) return rc;
    // Must come before load, which fails when the database holds no configuration, the very state
    // that initialising is meant for.
    if (op == R_CONFIG_I) return initialise(w, items, err, master);
    if ((rc = load(w, err)) != 0) return rc;
    // Taken before a handler alters w, so save can tell old warnings from new ones. The displays
    // change nothing and skip this extra check.
    if (op != R_CONFIG_D && op != R_CONFIG_STANZA_D) {
        ConfigDiagnostics before;
        checkWarnings(w.config, w.admin, before);
        w.known_warnings = warningsOf(before);
    }

    std::vector<std::string> out;
    switch (op) {
    case R_CONFIG_D:
        if ((rc = displayKeywords(w, items, hosts, out, err)) != 0) return rc;
        break;
    case R_CONFIG_C: return changeKeywords(w, items, hosts, err);
    case R_CONFIG_STANZA_D:
        if ((rc = displayStanzas(w, items, out, err)) != 0) return rc;
        break;
    case R_CONFIG_STANZA_C:
    case R_CONFIG_STANZA_A: return setStanza(w, op, items, err);
    case R_CONFIG_STANZA_R: return removeStanzas(w, items, err);
    case R_CONFIG_STANZA_F: return addStanzaFile(w, items, err);
    default: break;
    }
    // Only the two displays get here, as the changing operations return from the switch. A display
    // that found nothing gives an empty list, not null.
    if (result) {
        *result = toList(out);
        if (!*result) return fail(err, QVR_CONFIG_ERROR, std::string(command()) + ": 2512-010 Unable to allocate memory.");
    }
    return 0;
}

}  // namespace

// Reading of the administration file (the file ADMIN_FILE names): stanzas
//
//   node01: type = machine
//           machine_group = mg1
//   default: type = machine_group
//           max_starters = 4
//
// A stanza begins with a line at the left margin, "name:", optionally followed
// by a first `key = value`; its further `key = value` lines are indented.
// Every stanza needs a type: machine, machine_group, region, cluster, class,
// user or group. The stanza named "default" of a type supplies the values the
// stanzas of that type do not set. Comments, continuation and $(KEYWORD)
// expansion (against the configuration file; in names and values) work as in
// the configuration file. Keys are compared ignoring case; a key given twice takes the later
// value. A stanza given twice (same name and type) is merged into the first,
// the later values winning, and reported; a machine given twice with two
// machine groups is a conflict (counted in `conflicts`).
#ifndef QV_ADMINFILE_H
#define QV_ADMINFILE_H

#include <string>
#include <vector>

#include "BulkAllocator.h"
#include "ConfigFile.h"
#include "InlineVector.h"
#include "QvString.h"

enum AdminStanzaType {
    ADMIN_MACHINE,
    ADMIN_MACHINE_GROUP,
    ADMIN_REGION,
    ADMIN_CLUSTER,
    ADMIN_CLASS,
    ADMIN_USER,
    ADMIN_GROUP,
    ADMIN_TYPE_COUNT
};

// "machine", "machine_group", ...
const char* admin_type_name(AdminStanzaType t);
// The type of that name (case ignored); -1 when it is none.
int admin_type_of(const char* name);

struct AdminStanza {
    string name;
    ConfigFileName file;
    AdminStanzaType type;
    int line;                      // the line of its name
    // Values expanded; ConfigEntry::keyword holds the key. Most stanzas set
    // one key (a machine its group), which is kept in the stanza itself.
    InlineVector<ConfigEntry, 1> keys;

    // The entry of `key` (case ignored), null when the stanza does not set it.
    const ConfigEntry* find(const char* key) const;
    // Sets (or replaces) a key.
    void set(const ConfigEntry& e);
    void set(ConfigEntry&& e);
};

class AdminFile {
public:
    // Reads `path`; `config` expands $(KEYWORD) references. Returns 1, or 0
    // (reported) when the file cannot be read. Stanzas without a valid type
    // and lines outside any stanza are reported and skipped.
    int read(const string& path, const ConfigFile& config, ConfigDiagnostics& diag);
    // Before read: keep only these keys (besides "type") of every stanza; the
    // others are skipped unread (not expanded, not checked). A null-terminated
    // list that must outlive the read; null (the default) keeps every key.
    void keepOnly(const char* const* keys) { keep_only_ = keys; }

    // The stanza of that name and type, null when none. The "default"
    // stanzas are found by this too.
    const AdminStanza* find(const string& name, AdminStanzaType type) const;
    // The default stanza of a type, null when the file has none.
    const AdminStanza* defaults(AdminStanzaType type) const { return find("default", type); }
    // The value of `key` for `stanza`: its own, else the default stanza's of
    // its type; null when neither sets it.
    const ConfigEntry* value(const AdminStanza& stanza, const char* key) const;

    // Forgets every stanza (and frees their memory); the references stay.
    void clear();
    // Whoever removes or replaces entries of `stanzas` says so here: the
    // index notices a list that grew, not one that lost a stanza and gained
    // another, and would then miss stanzas that are there.
    void stanzasChanged() { indexed_ = (size_t)-1; }

    BulkVector<AdminStanza> stanzas;   // in file order, defaults included
    std::vector<string> references;    // names used in $(...), upper-cased
    // Machine stanzas given twice with different machine groups (reported;
    // such a file must not be put in force).
    int conflicts = 0;

private:
    // Stanza positions by type and name, so that finding a stanza does not
    // walk the whole file (a cluster has thousands of machine stanzas): an
    // open-addressed table of positions + 1 (0: free), a power of two long,
    // over the first `indexed_` stanzas (the first of a type and name counts),
    // each with bits of its name's hash so that a probe seldom reads a stanza.
    struct Slot {
        unsigned pos;
        unsigned tag;
    };
    std::vector<Slot> slots_;
    size_t indexed_ = 0;
    const char* const* keep_only_ = nullptr;
    bool kept(const string& key) const;
    bool kept(const char* key, size_t len) const;
    static size_t hashOf(AdminStanzaType type, const string& name);
    // The slot that holds the stanza of that name and type, else the free
    // slot where it would go.
    // `tag` (when given) gets the bits of the hash a slot keeps.
    size_t slotOf(const string& name, AdminStanzaType type, unsigned* tag = nullptr) const;
    // Makes room for `n` stanzas (and indexes them all again when it grows).
    void reserveIndex(size_t n);
    // Indexes every stanza again (the list was changed from outside).
    void reindex();
    AdminStanza* lookup(const string& name, AdminStanzaType type);
    // One read of a file (the stanza being read), defined where read() is.
    struct Reading;
};

#endif

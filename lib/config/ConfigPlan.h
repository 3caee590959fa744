// The checked content of one configuration load, before any object is made:
// the keyword values of the configuration file and, for every cluster,
// region, machine group and machine stanza of the administration file, its
// values (its own, else its type's "default" stanza's, else the built-in
// default), with every name it refers to resolved.
//
// Building a plan changes nothing in the process. A plan with fatal errors
// (no cluster, more than one cluster, a machine in two machine groups, a
// configuration or administration file that cannot be read) is refused as a
// whole; other problems are reported and the value or name concerned is
// replaced by its default or skipped.
#ifndef QV_CONFIGPLAN_H
#define QV_CONFIGPLAN_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "AdminFile.h"
#include "BulkAllocator.h"
#include "ConfigFile.h"
#include "ConfigKeywords.h"
#include "HostNameIndex.h"
#include "InlineVector.h"

// The kinds of stanza values.
enum StanzaValueKind {
    SV_STRING,
    SV_INT,
    SV_BOOL,
    SV_DOUBLE,
    SV_LIST,      // names or words
    SV_INT_LIST,  // whole numbers
};

// One key of a stanza type.
struct StanzaKey {
    const char* key;
    StanzaValueKind kind;
    const char* default_text;  // expanded against the configuration file
    long long min_value;
    long long max_value;
};

// The keys of a stanza type (count in `n`); class, user and group stanzas
// have no table and keep whatever keys they are given.
const StanzaKey* stanza_keys(AdminStanzaType type, int& n);

struct StanzaValue {
    StanzaValue() : number(0), real(0.0) {}
    string text;                // as given (expanded)
    long long number;           // SV_INT, SV_BOOL
    double real;                // SV_DOUBLE
    std::vector<string> list;   // SV_LIST
    std::vector<int> numbers;   // SV_INT_LIST
    int from_file = 0;          // nonzero when the stanza or its default set it
};

// The values of a planned stanza. A stanza of a type with a key table holds
// only the values it sets itself (or that the plan changed); every other key
// reads through to the values of its type's "default" stanza, which all the
// stanzas of the type share.
struct PlannedStanza {
    string name;
    ConfigFileName file;
    AdminStanzaType type = ADMIN_MACHINE;
    int line = 0;

    // The value of `key` (case ignored), null when the type has no such key.
    const StanzaValue* value(const char* key) const;
    // The value of the key at index `i` of the type's key table (as value()).
    const StanzaValue* valueAt(int i) const;
    string text(const char* key) const;
    long long number(const char* key) const;
    const std::vector<string>& list(const char* key) const;
    // The value of `key` as this stanza's own, to be changed (copied from the
    // shared value first); null when the type has no such key.
    StanzaValue* modify(const char* key);

    // Values by key index (the type's key table): the default stanza's,
    // shared by every stanza of the type.
    std::shared_ptr<const std::vector<StanzaValue>> base;
    // (key index, value) of what the stanza sets itself (mostly one value,
    // kept in the stanza).
    InlineVector<std::pair<int, StanzaValue>, 1> own;
};

struct ConfigPlan {
    ConfigSettings settings;
    ConfigFile config;
    AdminFile admin;

    PlannedStanza cluster;
    std::vector<PlannedStanza> regions;
    std::vector<PlannedStanza> groups;
    BulkVector<PlannedStanza> machines;
    // The "default" stanzas (with the built-in defaults when the file has none).
    PlannedStanza default_machine;
    PlannedStanza default_group;
    PlannedStanza default_region;
    // Machine group name -> region name.
    std::map<std::string, string> region_of;

    int fatal = 0;  // number of reasons to refuse the load

    // Reads the configuration files and the administration file they name
    // and checks them. Returns 1 when the plan may be put in force, 0 when it
    // is refused (the reasons are in `diag`).
    int build(const std::vector<string>& config_files, ConfigDiagnostics& diag);
    // The same checks for a configuration whose `config` and `admin` are
    // already filled (from the configuration database): 1 or 0 as build().
    int buildFrom(ConfigDiagnostics& diag);

    // What a plan is built for: a daemon puts the whole configuration in
    // force; a command needs the cluster, the manager lists and the machines
    // with their groups (and no more is read of the stanzas: keys that are
    // not the machine group, the group's machine list and region, or the
    // submit-only flag are skipped, region manager lists are not checked,
    // and unknown keys are not reported).
    enum Scope { DAEMON, COMMAND };
    int build(const std::vector<string>& config_files, ConfigDiagnostics& diag, Scope scope);

    // Drops what only the checks and the loader use, once the plan is in
    // force (the machine objects then hold the machines' values): the
    // administration file's stanzas and the machine stanzas. The settings,
    // the configuration file, the cluster, regions, machine groups and
    // default stanzas stay.
    void releaseStanzas();

    // The machine stanza that `name` names (short and full host names match), null when none.
    const PlannedStanza* machine(const string& name) const;
    const PlannedStanza* group(const string& name) const;
    const PlannedStanza* region(const string& name) const;

private:
    // Steps after reading: defaults, stanzas, membership, manager lists.
    int check(const string& admin_path, ConfigDiagnostics& diag, Scope scope);
    void planDefaults(ConfigDiagnostics& diag);
    void planStanzas(const string& admin_path, ConfigDiagnostics& diag);
    void placeGroupsInRegions(ConfigDiagnostics& diag);
    void settleMembership(ConfigDiagnostics& diag);
    void checkRegionManagers(ConfigDiagnostics& diag);
    void checkManagerLists(ConfigDiagnostics& diag);
    // Machine stanzas by host name, built as stanzas are added, so that
    // looking up every machine of a large cluster is not quadratic.
    struct MachineIndex {
        std::mutex mtx;
        size_t indexed = 0;
        HostNameIndex names;
        MachineIndex() {}
        MachineIndex(const MachineIndex&) {}
        MachineIndex& operator=(const MachineIndex&) {
            indexed = 0;
            names.clear();
            return *this;
        }
    };
    mutable MachineIndex machine_index_;
    // Indexes the machine stanzas not yet indexed (machine_index_.mtx held).
    void indexMachines() const;
    // Machine group and region stanzas by name (made when the lists are complete).
    std::unordered_map<std::string, size_t> group_index_;
    std::unordered_map<std::string, size_t> region_index_;
};

#endif

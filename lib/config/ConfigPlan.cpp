#include "ConfigPlan.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "Machine.h"

namespace {

const StanzaKey machine_keys[] = {
    {"machine_group", SV_STRING, "", 0, 0},
    {"schedd_runs_here", SV_BOOL, "false", 0, 0},
    {"schedd_fenced", SV_BOOL, "false", 0, 0},
    {"public_schedd_host", SV_BOOL, "false", 0, 0},
    {"startd_runs_here", SV_BOOL, "true", 0, 0},
    {"power_management_policy", SV_STRING, "off", 0, 0},
    {"super_node", SV_INT, "-1", -1, INT_MAX},
    {"super_segment", SV_INT, "-1", -1, INT_MAX},
    {"shuffle_exchange_segment", SV_INT, "-1", -1, INT_MAX},
    {"sector", SV_INT, "-1", -1, INT_MAX},
    {"master_node_exclusive", SV_BOOL, "false", 0, 0},
    {"custom_metric", SV_INT, "0", INT_MIN, INT_MAX},
    {"machine_speed", SV_DOUBLE, "1.0", 0, 0},
    {"feature", SV_LIST, "", 0, 0},
    {"pool_list", SV_INT_LIST, "", 0, INT_MAX},
};

const StanzaKey group_keys[] = {
    {"region", SV_STRING, "", 0, 0},
    {"machine_list", SV_LIST, "", 0, 0},
    {"max_starters", SV_INT, "1", 0, INT_MAX},
    {"max_dstg_starters", SV_INT, "0", 0, INT_MAX},
    {"prestarted_starters", SV_INT, "0", 0, INT_MAX},
    {"class", SV_LIST, "", 0, 0},
    {"machine_mode", SV_STRING, "", 0, 0},
    {"reservation_permitted", SV_BOOL, "false", 0, 0},
    {"island", SV_STRING, "", 0, 0},
    {"machine_speed", SV_DOUBLE, "1.0", 0, 0},
};

const StanzaKey region_keys[] = {
    {"region_mgr_list", SV_LIST, "", 0, 0},
    {"adapter_heartbeat_interval", SV_INT, "$(ADAPTER_HEARTBEAT_INTERVAL)", 1, INT_MAX},
    {"adapter_heartbeat_retries", SV_INT, "$(ADAPTER_HEARTBEAT_RETRIES)", 1, INT_MAX},
    {"adapter_heartbeat_port", SV_INT, "$(ADAPTER_HEARTBEAT_PORT)", 1, 65535},
};

// The most keys a stanza type has.
const int kMaxStanzaKeys = 32;
static_assert(sizeof machine_keys / sizeof machine_keys[0] <= kMaxStanzaKeys, "too many machine keys");

// The index of `key` in the key table of `type`, -1 when it has none.
int key_index(AdminStanzaType type, const char* key) {
    int n = 0;
    const StanzaKey* t = stanza_keys(type, n);
    // The first letters (case folded) sort out most keys without a strcasecmp.
    const unsigned char c = (unsigned char)key[0] | 0x20;
    for (int i = 0; i < n; ++i)
        if (((unsigned char)t[i].key[0] | 0x20) == c && strcasecmp(t[i].key, key) == 0) return i;
    return -1;
}

int parse_double(const string& text, double& out, string& why) {
    string t(text);
    t.strip();
    if (t.empty()) {
        why = "no number given";
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end == t.c_str() || *end != '\0' || !std::isfinite(v)) {
        why = "not a number";
        return 0;
    }
    if (errno == ERANGE) {
        why = "the number is out of range";
        return 0;
    }
    out = v;
    return 1;
}

// Parses `text` as a value of `k` into `v`; 0 with a reason when it does not parse.
int parse_stanza_value(const StanzaKey& k, const string& text, StanzaValue& v, string& why) {
    if (k.kind == SV_STRING) {
        // Any text: the value is made where it goes.
        v.text = text;
        v.number = 0;
        v.real = 0.0;
        v.list.clear();
        v.numbers.clear();
        return 1;
    }
    StanzaValue r;
    r.text = text;
    r.from_file = v.from_file;
    switch (k.kind) {
    case SV_STRING:
        break;
    case SV_INT: {
        int i = 0;
        if (!parse_config_int(text, k.min_value, k.max_value, i, why)) return 0;
        r.number = i;
        break;
    }
    case SV_BOOL: {
        int b = 0;
        if (!parse_config_bool(text, b, why)) return 0;
        r.number = b;
        break;
    }
    case SV_DOUBLE:
        if (!parse_double(text, r.real, why)) return 0;
        break;
    case SV_LIST: {
        Vector<string> words(0, 5);
        parse_config_list(text, words);
        for (int i = 0; i < words.size(); ++i) r.list.push_back(words[i]);
        break;
    }
    case SV_INT_LIST: {
        Vector<string> words(0, 5);
        parse_config_list(text, words);
        for (int i = 0; i < words.size(); ++i) {
            int n = 0;
            if (!parse_config_int(words[i], k.min_value, k.max_value, n, why)) {
                string w = "\"";
                w += words[i];
                w += "\": ";
                w += why;
                why = w;
                return 0;
            }
            r.numbers.push_back(n);
        }
        break;
    }
    }
    v = std::move(r);
    return 1;
}

}  // namespace

const StanzaKey* stanza_keys(AdminStanzaType type, int& n) {
    switch (type) {
    case ADMIN_MACHINE:
        n = (int)(sizeof machine_keys / sizeof machine_keys[0]);
        return machine_keys;
    case ADMIN_MACHINE_GROUP:
        n = (int)(sizeof group_keys / sizeof group_keys[0]);
        return group_keys;
    case ADMIN_REGION:
        n = (int)(sizeof region_keys / sizeof region_keys[0]);
        return region_keys;
    default:
        n = 0;
        return nullptr;
    }
}

// ---------------------------------------------------------------- PlannedStanza

const StanzaValue* PlannedStanza::value(const char* key) const { return valueAt(key_index(type, key)); }

const StanzaValue* PlannedStanza::valueAt(int i) const {
    if (i < 0) return nullptr;
    for (const auto& o : own)
        if (o.first == i) return &o.second;
    return base && (size_t)i < base->size() ? &(*base)[(size_t)i] : nullptr;
}

StanzaValue* PlannedStanza::modify(const char* key) {
    int i = key_index(type, key);
    if (i < 0) return nullptr;
    for (auto& o : own)
        if (o.first == i) return &o.second;
    StanzaValue v;
    if (base && (size_t)i < base->size()) v = (*base)[(size_t)i];
    own.emplace_back(i, std::move(v));
    return &own.back().second;
}

string PlannedStanza::text(const char* key) const {
    const StanzaValue* v = value(key);
    return v ? v->text : string();
}

long long PlannedStanza::number(const char* key) const {
    const StanzaValue* v = value(key);
    return v ? v->number : 0;
}

const std::vector<string>& PlannedStanza::list(const char* key) const {
    static const std::vector<string> none;
    const StanzaValue* v = value(key);
    return v ? v->list : none;
}

// ---------------------------------------------------------------- plan

namespace {

const char* what(AdminStanzaType t) {
    switch (t) {
    case ADMIN_MACHINE:
        return "machine";
    case ADMIN_MACHINE_GROUP:
        return "machine group";
    default:
        return admin_type_name(t);
    }
}

// The values of a stanza: its own, else those of its type's default stanza,
// else the built-in defaults. Unknown keys and bad values are reported. A
// default stanza (`defaults` null) gets every key of its type, shared with
// the stanzas planned after it; any other stanza keeps only what it sets.
// `p` is a stanza as made by default, filled in place.
void plan_stanza_into(PlannedStanza& p, const AdminStanza* s, AdminStanzaType type, const string& name,
                      const ConfigFile& config, const PlannedStanza* defaults, ConfigDiagnostics& diag) {
    p.name = name;
    p.type = type;
    int n = 0;
    const StanzaKey* keys = stanza_keys(type, n);
    // The stanza's own entry of each key of its type (one pass over what it sets).
    const ConfigEntry* set_by[kMaxStanzaKeys];
    std::fill(set_by, set_by + n, nullptr);
    // The indexes of the keys set, in rising order.
    int set[kMaxStanzaKeys];
    int sets = 0;
    if (s) {
        p.file = s->file;
        p.line = s->line;
        for (const ConfigEntry& e : s->keys) {
            int at = key_index(type, e.keyword.c_str());
            if (at >= 0) {
                if (!set_by[at]) {
                    int j = sets++;
                    for (; j > 0 && set[j - 1] > at; --j) set[j] = set[j - 1];
                    set[j] = at;
                }
                set_by[at] = &e;
            } else
                diag.warning(e.file, e.line, e.keyword, "\"%s\" is not a key of a %s stanza (%s \"%s\"); it is ignored.",
                             e.keyword.c_str(), what(type), what(type), name.c_str());
        }
    }
    std::shared_ptr<std::vector<StanzaValue>> all;
    if (defaults && defaults->base && (int)defaults->base->size() == n && defaults->own.empty()) {
        p.base = defaults->base;
    } else if (n > 0) {
        all = std::make_shared<std::vector<StanzaValue>>((size_t)n);
        p.base = all;
    }
    // The fallback of key i: the default stanza's value, else the built-in default.
    auto fallback_of = [&](int i, StanzaValue& fallback) {
        const StanzaKey& k = keys[i];
        const StanzaValue* dv = defaults ? defaults->value(k.key) : nullptr;
        if (dv) {
            fallback = *dv;
            return;
        }
        string why;
        string def = config.expand(k.default_text, s ? s->file.str() : string(), s ? s->line : 0, diag);
        if (!parse_stanza_value(k, def, fallback, why)) {
            // A built-in default that refers to a bad keyword value.
            ConfigFile none;
            ConfigDiagnostics quiet;
            quiet.quiet = 1;
            parse_stanza_value(k, none.expand(k.default_text, "", 0, quiet), fallback, why);
        }
        fallback.from_file = 0;
    };
    // One block for what the stanza sets.
    if (!all) p.own.reserve((size_t)sets);
    // Every key when the stanza holds all its values, else the keys it sets
    // (the others read through to the default stanza).
    const int steps = all ? n : sets;
    for (int step = 0; step < steps; ++step) {
        const int i = all ? step : set[step];
        const StanzaKey& k = keys[i];
        const ConfigEntry* e = set_by[i];
        if (e) {
            // Parsed where the value is kept.
            StanzaValue* v = all ? &(*all)[(size_t)i] : &p.own.emplace_back(i, StanzaValue()).second;
            string why;
            if (parse_stanza_value(k, e->value, *v, why)) {
                v->from_file = 1;
                continue;
            }
            StanzaValue fallback;
            fallback_of(i, fallback);
            diag.error(e->file, e->line, e->keyword,
                       "The value \"%s\" of %s of %s \"%s\" is not valid (%s); the default \"%s\" is used.",
                       e->value.c_str(), k.key, what(type), name.c_str(), why.c_str(), fallback.text.c_str());
            *v = std::move(fallback);
            continue;
        }
        fallback_of(i, (*all)[(size_t)i]);
    }
}

PlannedStanza plan_stanza(const AdminStanza* s, AdminStanzaType type, const string& name, const ConfigFile& config,
                          const PlannedStanza* defaults, ConfigDiagnostics& diag) {
    PlannedStanza p;
    plan_stanza_into(p, s, type, name, config, defaults, diag);
    return p;
}

}  // namespace

void ConfigPlan::indexMachines() const {
    // Stanzas are only ever appended while a plan is built: index the new ones.
    if (machine_index_.indexed > machines.size()) {
        machine_index_.names.clear();
        machine_index_.indexed = 0;
    }
    for (size_t i = machine_index_.indexed; i < machines.size(); ++i)
        machine_index_.names.add(machines[i].name.c_str(), i);
    machine_index_.indexed = machines.size();
}

const PlannedStanza* ConfigPlan::machine(const string& name) const {
    std::lock_guard<std::mutex> lk(machine_index_.mtx);
    indexMachines();
    long at = machine_index_.names.find(name.c_str());
    return at < 0 ? nullptr : &machines[(size_t)at];
}

void ConfigPlan::releaseStanzas() {
    admin.clear();
    BulkVector<PlannedStanza>().swap(machines);
    std::lock_guard<std::mutex> lk(machine_index_.mtx);
    machine_index_.names.clear();
    machine_index_.indexed = 0;
}

namespace {

// The stanza of that name in `list`: through `index` when it covers the list, else by a walk.
const PlannedStanza* find_named(const std::vector<PlannedStanza>& list,
                                const std::unordered_map<std::string, size_t>& index, const string& name) {
    if (index.size() == list.size() && !list.empty()) {
        auto it = index.find(std::string(name.c_str(), (size_t)name.length()));
        if (it == index.end() || it->second >= list.size() || !(list[it->second].name == name)) return nullptr;
        return &list[it->second];
    }
    for (const PlannedStanza& p : list)
        if (p.name == name) return &p;
    return nullptr;
}

void index_named(const std::vector<PlannedStanza>& list, std::unordered_map<std::string, size_t>& index) {
    index.clear();
    for (size_t i = 0; i < list.size(); ++i)
        index.emplace(std::string(list[i].name.c_str(), (size_t)list[i].name.length()), i);
    // Two stanzas of one name (cannot come from a file) leave the walk in use.
}

}  // namespace

const PlannedStanza* ConfigPlan::group(const string& name) const { return find_named(groups, group_index_, name); }

const PlannedStanza* ConfigPlan::region(const string& name) const {
    return find_named(regions, region_index_, name);
}

int ConfigPlan::build(const std::vector<string>& config_files, ConfigDiagnostics& diag) {
    return build(config_files, diag, DAEMON);
}

int ConfigPlan::build(const std::vector<string>& config_files, ConfigDiagnostics& diag, Scope scope) {
    static const char* const command_keys[] = {"machine_group", "machine_list", "region", "submit_only", nullptr};
    if (scope == COMMAND) admin.keepOnly(command_keys);
    fatal = 0;
    // 1. The configuration file(s).
    if (config_files.empty()) {
        diag.error("", 0, "", "No configuration file is named.");
        ++fatal;
        return 0;
    }
    for (const string& f : config_files)
        if (!config.read(f, diag)) ++fatal;
    if (fatal) return 0;
    config.settings(settings, diag);

    // 2. The administration file.
    // Names used in $(...) of the administration file are macros as well.
    struct Unknown {
        const ConfigFile& config;
        const AdminFile& admin;
        ConfigDiagnostics& diag;
        bool report;
        ~Unknown() {
            if (report) config.reportUnknown(diag, admin.references);
        }
    } report_unknown{config, admin, diag, scope == DAEMON};
    if (settings.admin_file.empty()) {
        const ConfigEntry* e = config.find("ADMIN_FILE");
        diag.error(e ? e->file.str() : config.files.back(), e ? e->line : 0, "ADMIN_FILE",
                   "ADMIN_FILE names no administration file, so the configuration names no cluster; it is refused.");
        ++fatal;
        return 0;
    }
    if (!admin.read(settings.admin_file, config, diag)) {
        ++fatal;
        return 0;
    }
    return check(settings.admin_file, diag, scope);
}

int ConfigPlan::buildFrom(ConfigDiagnostics& diag) {
    fatal = 0;
    config.settings(settings, diag);
    return check(settings.admin_file, diag, DAEMON);
}

int ConfigPlan::check(const string& admin_path, ConfigDiagnostics& diag, Scope scope) {
    fatal += admin.conflicts;
    planDefaults(diag);
    planStanzas(admin_path, diag);
    placeGroupsInRegions(diag);
    settleMembership(diag);
    if (scope != COMMAND) checkRegionManagers(diag);
    checkManagerLists(diag);
    return fatal == 0 ? 1 : 0;
}

// The defaults of each kind.
void ConfigPlan::planDefaults(ConfigDiagnostics& diag) {
    default_region = plan_stanza(admin.defaults(ADMIN_REGION), ADMIN_REGION, "default", config, nullptr, diag);
    default_group = plan_stanza(admin.defaults(ADMIN_MACHINE_GROUP), ADMIN_MACHINE_GROUP, "default", config, nullptr,
                                diag);
    default_machine =
        plan_stanza(admin.defaults(ADMIN_MACHINE), ADMIN_MACHINE, "default", config, nullptr, diag);
}

// The stanzas: one cluster, the regions, machine groups and machines (a
// machine that is another's twin under a second name is ignored).
void ConfigPlan::planStanzas(const string& admin_path, ConfigDiagnostics& diag) {
    {
        size_t n[ADMIN_TYPE_COUNT] = {0};
        for (const AdminStanza& s : admin.stanzas) ++n[s.type];
        machines.reserve(n[ADMIN_MACHINE]);
        groups.reserve(n[ADMIN_MACHINE_GROUP]);
        regions.reserve(n[ADMIN_REGION]);
        std::lock_guard<std::mutex> lk(machine_index_.mtx);
        machine_index_.names.reserve(n[ADMIN_MACHINE]);
    }
    int clusters = 0;
    for (const AdminStanza& s : admin.stanzas) {
        if (s.name == "default") continue;
        switch (s.type) {
        case ADMIN_CLUSTER:
            if (++clusters == 1) {
                cluster = plan_stanza(&s, ADMIN_CLUSTER, s.name, config, nullptr, diag);
            } else {
                diag.error(s.file, s.line, s.name,
                           "The cluster \"%s\" is a second cluster (the first is \"%s\"); the configuration is "
                           "refused.",
                           s.name.c_str(), cluster.name.c_str());
                ++fatal;
            }
            break;
        case ADMIN_REGION:
            regions.push_back(plan_stanza(&s, ADMIN_REGION, s.name, config, &default_region, diag));
            break;
        case ADMIN_MACHINE_GROUP:
            groups.push_back(plan_stanza(&s, ADMIN_MACHINE_GROUP, s.name, config, &default_group, diag));
            break;
        case ADMIN_MACHINE: {
            // Looked up and indexed in one step (the stanza takes the next
            // position), and planned where it is kept.
            std::lock_guard<std::mutex> lk(machine_index_.mtx);
            indexMachines();
            long at = machine_index_.names.findOrAdd(s.name.c_str(), machines.size());
            if (at >= 0) {
                const PlannedStanza* twin = &machines[(size_t)at];
                diag.error(s.file, s.line, s.name,
                           "The machine \"%s\" is the machine \"%s\" of line %d under another name; it is ignored.",
                           s.name.c_str(), twin->name.c_str(), twin->line);
                break;
            }
            machines.emplace_back();
            plan_stanza_into(machines.back(), &s, ADMIN_MACHINE, s.name, config, &default_machine, diag);
            machine_index_.indexed = machines.size();
            break;
        }
        default:
            break;  // class, user and group stanzas are kept as read
        }
    }
    if (clusters == 0) {
        diag.error(admin_path, 0, "", "The administration file names no cluster; the configuration is refused.");
        ++fatal;
    }
    index_named(groups, group_index_);
    index_named(regions, region_index_);
}

// Regions of the machine groups; unknown regions are skipped.
void ConfigPlan::placeGroupsInRegions(ConfigDiagnostics& diag) {
    for (PlannedStanza& g : groups) {
        string r = g.text("region");
        if (r.empty()) continue;
        if (!region(r)) {
            const AdminStanza* src = admin.find(g.name, ADMIN_MACHINE_GROUP);
            const ConfigEntry* e = src ? admin.value(*src, "region") : nullptr;
            diag.warning(e ? e->file : g.file, e ? e->line : g.line, "region",
                         "The machine group \"%s\" names the region \"%s\", which is not defined; it is skipped.",
                         g.name.c_str(), r.c_str());
            g.modify("region")->text = "";
            continue;
        }
        region_of[g.name.c_str()] = r;
    }
}

namespace {

// The machine group each machine is put in, by its own stanza or by a
// group's machine_list. A machine may end up in one group only. Where a
// claim was made is looked up only when a second claim contradicts it.
class MembershipClaims {
public:
    MembershipClaims(const AdminFile& admin, const BulkVector<PlannedStanza>& machines, ConfigDiagnostics& diag,
                     int& fatal)
        : admin_(admin),
          machines_(machines),
          diag_(diag),
          fatal_(fatal),
          claims_(machines.size(), Claim{nullptr, nullptr}),
          claimed_(machines.size(), 0) {}

    // Where the claim on `m` was made: the group's machine_list, or (with no
    // group) the machine's own machine_group.
    void place(const PlannedStanza& m, const PlannedStanza* by_group, const string*& file, int& line) const {
        const ConfigEntry* e = nullptr;
        if (by_group) {
            const AdminStanza* src = admin_.find(by_group->name, ADMIN_MACHINE_GROUP);
            e = src ? admin_.value(*src, "machine_list") : nullptr;
            file = e ? &e->file.str() : &by_group->file.str();
            line = e ? e->line : by_group->line;
        } else {
            const AdminStanza* src = admin_.find(m.name, ADMIN_MACHINE);
            e = src ? admin_.value(*src, "machine_group") : nullptr;
            file = e ? &e->file.str() : &m.file.str();
            line = e ? e->line : m.line;
        }
    }

    // Puts `m` (a stanza of `machines`) in group `g`; a claim for another
    // group than the first refuses the configuration.
    // `g` outlives the claims (the name of a planned group).
    void claim(const PlannedStanza& m, const string& g, const PlannedStanza* by_group) {
        size_t at = (size_t)(&m - machines_.data());
        if (!claimed_[at]) {
            claimed_[at] = 1;
            claims_[at] = Claim{&g, by_group};
            return;
        }
        Claim& first = claims_[at];
        if (*first.group == g) return;
        const string* file = nullptr;
        const string* first_file = nullptr;
        int line = 0, first_line = 0;
        place(m, by_group, file, line);
        place(m, first.by_group, first_file, first_line);
        diag_.error(*file, line, m.name,
                    "The machine \"%s\" is put in the machine group \"%s\" here and in \"%s\" at %s, line %d; a "
                    "machine belongs to one machine group, so the configuration is refused.",
                    m.name.c_str(), g.c_str(), first.group->c_str(), first_file->c_str(), first_line);
        ++fatal_;
    }

    // The group of the machine at position `i` of `machines`, empty when unclaimed.
    const string& groupOf(size_t i) const { return claims_[i].group ? *claims_[i].group : none_; }

private:
    struct Claim {
        const string* group;            // null: unclaimed
        const PlannedStanza* by_group;  // the group whose machine_list claimed it; null: its own stanza
    };
    const AdminFile& admin_;
    const BulkVector<PlannedStanza>& machines_;
    ConfigDiagnostics& diag_;
    int& fatal_;
    // The first claim of each machine, by its position in `machines`.
    std::vector<Claim> claims_;
    std::vector<char> claimed_;
    const string none_;
};

// Whether a machine_group value names more than one group.
bool names_several_groups(const string& g) {
    bool several = false;
    for (int i = 0; i < g.length() && !several; ++i) several = std::isspace((unsigned char)g[i]) || g[i] == ',';
    if (several) {
        Vector<string> names(0, 5);
        parse_config_list(g, names);
        several = names.size() > 1;
    }
    return several;
}

}  // namespace

// Membership: a machine names its group, a group lists its machines.
void ConfigPlan::settleMembership(ConfigDiagnostics& diag) {
    MembershipClaims claims(admin, machines, diag, fatal);
    const int group_key = key_index(ADMIN_MACHINE, "machine_group");
    const string none;
    string stripped;
    const PlannedStanza* last_group = nullptr;
    for (PlannedStanza& m : machines) {
        const StanzaValue* v = m.valueAt(group_key);
        // The value as it is, unless it has blanks to strip.
        const string* named = v ? &v->text : &none;
        if (!named->empty() && (config_space((*named)[0]) || config_space((*named)[named->length() - 1]))) {
            stripped = *named;
            stripped.strip();
            named = &stripped;
        }
        const string& g = *named;
        if (g.empty()) continue;
        if (names_several_groups(g)) {
            const string* file = nullptr;
            int line = 0;
            claims.place(m, nullptr, file, line);
            diag.error(*file, line, m.name,
                       "The machine \"%s\" names more than one machine group (\"%s\"); a machine belongs to one "
                       "machine group, so the configuration is refused.",
                       m.name.c_str(), g.c_str());
            ++fatal;
            continue;
        }
        // Machines of one group mostly follow one another: the group found last is asked first.
        const PlannedStanza* named_group = last_group && last_group->name == g ? last_group : group(g);
        last_group = named_group;
        if (!named_group) {
            const string* file = nullptr;
            int line = 0;
            claims.place(m, nullptr, file, line);
            diag.warning(*file, line, "machine_group",
                         "The machine \"%s\" names the machine group \"%s\", which is not defined; it is skipped.",
                         m.name.c_str(), g.c_str());
            m.modify("machine_group")->text = "";
            continue;
        }
        claims.claim(m, named_group->name, nullptr);
    }
    for (const PlannedStanza& g : groups) {
        const std::vector<string>& listed = g.list("machine_list");
        if (listed.empty()) continue;
        const AdminStanza* src = admin.find(g.name, ADMIN_MACHINE_GROUP);
        const ConfigEntry* e = src ? admin.value(*src, "machine_list") : nullptr;
        for (const string& n : listed) {
            const PlannedStanza* m = machine(n);
            if (!m) {
                diag.warning(e ? e->file : g.file, e ? e->line : g.line, "machine_list",
                             "The machine group \"%s\" lists the machine \"%s\", which is not defined; it is skipped.",
                             g.name.c_str(), n.c_str());
                continue;
            }
            claims.claim(*m, g.name, &g);
        }
    }
    for (size_t i = 0; i < machines.size(); ++i) {
        PlannedStanza& m = machines[i];
        const string& g = claims.groupOf(i);
        const StanzaValue* v = m.valueAt(group_key);
        if (!v || !(v->text == g)) m.modify("machine_group")->text = g;
    }
}

// Region managers must be machines of the configuration.
void ConfigPlan::checkRegionManagers(ConfigDiagnostics& diag) {
    for (PlannedStanza& r : regions) {
        const AdminStanza* src = admin.find(r.name, ADMIN_REGION);
        const ConfigEntry* e = src ? admin.value(*src, "region_mgr_list") : nullptr;
        std::vector<string> kept;
        for (const string& n : r.list("region_mgr_list")) {
            if (machine(n)) {
                kept.push_back(n);
                continue;
            }
            diag.warning(e ? e->file : r.file, e ? e->line : r.line, "region_mgr_list",
                         "The region \"%s\" names the region manager \"%s\", which is not a machine of the "
                         "configuration; it is skipped.",
                         r.name.c_str(), n.c_str());
        }
        r.modify("region_mgr_list")->list = kept;
    }
}

// The manager lists of the configuration file keep only machines of the
// configuration.
void ConfigPlan::checkManagerLists(ConfigDiagnostics& diag) {
    struct ListKeyword {
        const char* name;
        Vector<string> ConfigSettings::*list;
    };
    const ListKeyword lists[] = {{"RESOURCE_MGR_LIST", &ConfigSettings::resource_mgr_list},
                                 {"CENTRAL_MANAGER_LIST", &ConfigSettings::central_manager_list}};
    for (const ListKeyword& l : lists) {
        Vector<string>& names = settings.*(l.list);
        const ConfigEntry* e = config.find(l.name);
        Vector<string> kept(0, 5);
        for (int i = 0; i < names.size(); ++i) {
            if (machine(names[i])) {
                kept.insert(names[i]);
                continue;
            }
            diag.warning(e ? e->file.str() : string(), e ? e->line : 0, l.name,
                         "%s names \"%s\", which is not a machine of the configuration; it is skipped.", l.name,
                         names[i].c_str());
        }
        names = kept;
    }
}

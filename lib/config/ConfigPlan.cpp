#include "ConfigPlan.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "Machine.h"

namespace {

const StanzaKey machine_keys[] = {
    {"machine_group", SV_STRING, "", 0, 0},
    {"schedd_runs_here", SV_BOOL, "false", 0, 0},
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
};

const StanzaKey region_keys[] = {
    {"region_mgr_list", SV_LIST, "", 0, 0},
    {"adapter_heartbeat_interval", SV_INT, "$(ADAPTER_HEARTBEAT_INTERVAL)", 1, INT_MAX},
    {"adapter_heartbeat_retries", SV_INT, "$(ADAPTER_HEARTBEAT_RETRIES)", 1, INT_MAX},
    {"adapter_heartbeat_port", SV_INT, "$(ADAPTER_HEARTBEAT_PORT)", 1, 65535},
};

std::string lower(const string& s) {
    std::string l(s.c_str());
    for (char& c : l) c = (char)std::tolower((unsigned char)c);
    return l;
}

const StanzaKey* find_key(AdminStanzaType type, const string& key) {
    int n = 0;
    const StanzaKey* t = stanza_keys(type, n);
    for (int i = 0; i < n; ++i)
        if (strcasecmp(t[i].key, key.c_str()) == 0) return &t[i];
    return nullptr;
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
    StanzaValue r;
    r.text = text;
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
    v = r;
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

const StanzaValue* PlannedStanza::value(const char* key) const {
    auto it = values.find(lower(key));
    return it == values.end() ? nullptr : &it->second;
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
// else the built-in defaults. Unknown keys and bad values are reported.
PlannedStanza plan_stanza(const AdminStanza* s, AdminStanzaType type, const string& name, const ConfigFile& config,
                          const PlannedStanza* defaults, ConfigDiagnostics& diag) {
    PlannedStanza p;
    p.name = name;
    p.type = type;
    if (s) {
        p.file = s->file;
        p.line = s->line;
        for (const ConfigEntry& e : s->keys)
            if (!find_key(type, e.keyword))
                diag.warning(e.file, e.line, e.keyword, "\"%s\" is not a key of a %s stanza (%s \"%s\"); it is ignored.",
                             e.keyword.c_str(), what(type), what(type), name.c_str());
    }
    int n = 0;
    const StanzaKey* keys = stanza_keys(type, n);
    for (int i = 0; i < n; ++i) {
        const StanzaKey& k = keys[i];
        std::string lk = lower(k.key);
        // The fallback: the default stanza's value, else the built-in default.
        StanzaValue fallback;
        const StanzaValue* dv = defaults ? defaults->value(k.key) : nullptr;
        if (dv) {
            fallback = *dv;
        } else {
            string why;
            string def = config.expand(k.default_text, s ? s->file : string(), s ? s->line : 0, diag);
            if (!parse_stanza_value(k, def, fallback, why)) {
                // A built-in default that refers to a bad keyword value.
                ConfigFile none;
                ConfigDiagnostics quiet;
                quiet.quiet = 1;
                parse_stanza_value(k, none.expand(k.default_text, "", 0, quiet), fallback, why);
            }
            fallback.from_file = 0;
        }
        const ConfigEntry* e = s ? s->find(k.key) : nullptr;
        if (e) {
            StanzaValue v;
            string why;
            if (parse_stanza_value(k, e->value, v, why)) {
                v.from_file = 1;
                p.values[lk] = v;
                continue;
            }
            diag.error(e->file, e->line, e->keyword,
                       "The value \"%s\" of %s of %s \"%s\" is not valid (%s); the default \"%s\" is used.",
                       e->value.c_str(), k.key, what(type), name.c_str(), why.c_str(), fallback.text.c_str());
        }
        p.values[lk] = fallback;
    }
    return p;
}

}  // namespace

const PlannedStanza* ConfigPlan::machine(const string& name) const {
    std::lock_guard<std::mutex> lk(machine_index_.mtx);
    // Stanzas are only ever appended while a plan is built: index the new ones.
    if (machine_index_.indexed > machines.size()) {
        machine_index_.names.clear();
        machine_index_.indexed = 0;
    }
    for (size_t i = machine_index_.indexed; i < machines.size(); ++i)
        machine_index_.names.add(machines[i].name.c_str(), i);
    machine_index_.indexed = machines.size();
    long at = machine_index_.names.find(name.c_str());
    return at < 0 ? nullptr : &machines[(size_t)at];
}

const PlannedStanza* ConfigPlan::group(const string& name) const {
    for (const PlannedStanza& g : groups)
        if (g.name == name) return &g;
    return nullptr;
}

const PlannedStanza* ConfigPlan::region(const string& name) const {
    for (const PlannedStanza& r : regions)
        if (r.name == name) return &r;
    return nullptr;
}

int ConfigPlan::build(const std::vector<string>& config_files, ConfigDiagnostics& diag) {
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
        ~Unknown() { config.reportUnknown(diag, admin.references); }
    } report_unknown{config, admin, diag};
    if (settings.admin_file.empty()) {
        const ConfigEntry* e = config.find("ADMIN_FILE");
        diag.error(e ? e->file : config.files.back(), e ? e->line : 0, "ADMIN_FILE",
                   "ADMIN_FILE names no administration file, so the configuration names no cluster; it is refused.");
        ++fatal;
        return 0;
    }
    if (!admin.read(settings.admin_file, config, diag)) {
        ++fatal;
        return 0;
    }
    return check(settings.admin_file, diag);
}

int ConfigPlan::buildFrom(ConfigDiagnostics& diag) {
    fatal = 0;
    config.settings(settings, diag);
    return check(settings.admin_file, diag);
}

int ConfigPlan::check(const string& admin_path, ConfigDiagnostics& diag) {
    fatal += admin.conflicts;

    // 3. The defaults of each kind.
    default_region = plan_stanza(admin.defaults(ADMIN_REGION), ADMIN_REGION, "default", config, nullptr, diag);
    default_group = plan_stanza(admin.defaults(ADMIN_MACHINE_GROUP), ADMIN_MACHINE_GROUP, "default", config, nullptr,
                                diag);
    default_machine =
        plan_stanza(admin.defaults(ADMIN_MACHINE), ADMIN_MACHINE, "default", config, nullptr, diag);

    // 4. The stanzas.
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
            const PlannedStanza* twin = machine(s.name);
            if (twin) {
                diag.error(s.file, s.line, s.name,
                           "The machine \"%s\" is the machine \"%s\" of line %d under another name; it is ignored.",
                           s.name.c_str(), twin->name.c_str(), twin->line);
                break;
            }
            machines.push_back(plan_stanza(&s, ADMIN_MACHINE, s.name, config, &default_machine, diag));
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

    // 5. Regions of the machine groups; unknown regions are skipped.
    for (PlannedStanza& g : groups) {
        string r = g.text("region");
        if (r.empty()) continue;
        if (!region(r)) {
            const AdminStanza* src = admin.find(g.name, ADMIN_MACHINE_GROUP);
            const ConfigEntry* e = src ? admin.value(*src, "region") : nullptr;
            diag.warning(e ? e->file : g.file, e ? e->line : g.line, "region",
                         "The machine group \"%s\" names the region \"%s\", which is not defined; it is skipped.",
                         g.name.c_str(), r.c_str());
            g.values["region"].text = "";
            continue;
        }
        region_of[g.name.c_str()] = r;
    }

    // 6. Membership: a machine names its group, a group lists its machines.
    // A machine may end up in one group only.
    struct Claim {
        string group;
        string file;
        int line;
    };
    std::map<std::string, Claim> claims;  // machine name -> first claim
    auto claim = [&](const PlannedStanza& m, const string& g, const string& file, int line) {
        std::string key = m.name.c_str();
        auto it = claims.find(key);
        if (it == claims.end()) {
            claims[key] = Claim{g, file, line};
            group_of[key] = g;
            return;
        }
        if (it->second.group == g) return;
        diag.error(file, line, m.name,
                   "The machine \"%s\" is put in the machine group \"%s\" here and in \"%s\" at %s, line %d; a "
                   "machine belongs to one machine group, so the configuration is refused.",
                   m.name.c_str(), g.c_str(), it->second.group.c_str(), it->second.file.c_str(), it->second.line);
        ++fatal;
    };
    for (PlannedStanza& m : machines) {
        const StanzaValue* v = m.value("machine_group");
        string g = v ? v->text : string();
        g.strip();
        if (g.empty()) continue;
        const AdminStanza* src = admin.find(m.name, ADMIN_MACHINE);
        const ConfigEntry* e = src ? admin.value(*src, "machine_group") : nullptr;
        string file = e ? e->file : m.file;
        int line = e ? e->line : m.line;
        Vector<string> names(0, 5);
        parse_config_list(g, names);
        if (names.size() > 1) {
            diag.error(file, line, m.name,
                       "The machine \"%s\" names more than one machine group (\"%s\"); a machine belongs to one "
                       "machine group, so the configuration is refused.",
                       m.name.c_str(), g.c_str());
            ++fatal;
            continue;
        }
        if (!group(g)) {
            diag.warning(file, line, "machine_group",
                         "The machine \"%s\" names the machine group \"%s\", which is not defined; it is skipped.",
                         m.name.c_str(), g.c_str());
            m.values["machine_group"].text = "";
            continue;
        }
        claim(m, g, file, line);
    }
    for (const PlannedStanza& g : groups) {
        const AdminStanza* src = admin.find(g.name, ADMIN_MACHINE_GROUP);
        const ConfigEntry* e = src ? admin.value(*src, "machine_list") : nullptr;
        for (const string& n : g.list("machine_list")) {
            const PlannedStanza* m = machine(n);
            if (!m) {
                diag.warning(e ? e->file : g.file, e ? e->line : g.line, "machine_list",
                             "The machine group \"%s\" lists the machine \"%s\", which is not defined; it is skipped.",
                             g.name.c_str(), n.c_str());
                continue;
            }
            claim(*m, g.name, e ? e->file : g.file, e ? e->line : g.line);
        }
    }
    for (PlannedStanza& m : machines) {
        auto it = group_of.find(m.name.c_str());
        m.values["machine_group"].text = it == group_of.end() ? string() : it->second;
    }

    // 7. Region managers must be machines of the configuration.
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
        r.values["region_mgr_list"].list = kept;
    }

    // 8. The manager lists of the configuration file.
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
            diag.warning(e ? e->file : string(), e ? e->line : 0, l.name,
                         "%s names \"%s\", which is not a machine of the configuration; it is skipped.", l.name,
                         names[i].c_str());
        }
        names = kept;
    }
    return fatal == 0 ? 1 : 0;
}

// A text of everything a configuration read produced, one field to a line:
// the result, the messages, the keyword settings, the entries of the
// configuration file, the stanzas of the administration file and every
// planned stanza with the value of each key of its type. The reader kept in
// this folder and the library's reader are dumped by the same template, so
// two reads of one file compare field by field.
#ifndef QV_TEST_PLAN_DUMP_H
#define QV_TEST_PLAN_DUMP_H

#include <cstdio>
#include <sstream>
#include <string>

#include "ConfigKeywords.h"
#include "QvString.h"

namespace plandump {

inline std::string quoted(const char* s) { return std::string("\"") + (s ? s : "") + "\""; }

template <class Entry>
void dumpEntry(std::ostringstream& o, const char* what, const Entry& e) {
    o << what << " " << quoted(e.keyword.c_str()) << " = " << quoted(e.value.c_str()) << " @ " << e.file.c_str() << ":"
      << e.line << "\n";
}

template <class Planned>
void dumpPlanned(std::ostringstream& o, const char* what, const Planned& p) {
    o << what << " " << quoted(p.name.c_str()) << " type " << (int)p.type << " @ " << p.file.c_str() << ":" << p.line
      << "\n";
    int n = 0;
    const auto* keys = stanza_keys(p.type, n);  // the table of the reader the stanza comes from
    for (int i = 0; i < n; ++i) {
        const auto* v = p.value(keys[i].key);
        o << "  " << keys[i].key;
        if (!v) {
            o << " (none)\n";
            continue;
        }
        char real[40];
        std::snprintf(real, sizeof real, "%.17g", v->real);
        o << " text " << quoted(v->text.c_str()) << " number " << v->number << " real " << real << " from_file "
          << v->from_file << " list";
        for (const auto& w : v->list) o << " " << quoted(w.c_str());
        o << " numbers";
        for (int x : v->numbers) o << " " << x;
        o << "\n";
    }
}

// The dump of `plan` as built (`rc` what the build returned) with the
// messages of `diag`.
template <class Plan, class Diag>
std::string dump(const Plan& plan, const Diag& diag, int rc) {
    std::ostringstream o;
    o << "rc " << rc << " fatal " << plan.fatal << "\n";
    for (const auto& m : diag.messages)
        o << "message " << (int)m.severity << " " << m.file.c_str() << ":" << m.line << " " << quoted(m.keyword.c_str())
          << " " << quoted(m.text.c_str()) << "\n";
    int count = 0;
    const ConfigKeyword* table = config_keywords(&count);
    for (int i = 0; i < count; ++i) {
        const ConfigKeyword& k = table[i];
        o << "setting " << k.name << " =";
        if (k.string_var) o << " " << quoted((plan.settings.*k.string_var).c_str());
        if (k.int_var) o << " " << plan.settings.*k.int_var;
        if (k.int64_var) o << " " << plan.settings.*k.int64_var;
        if (k.list_var) {
            const Vector<string>& l = plan.settings.*k.list_var;
            for (int j = 0; j < l.size(); ++j) o << " " << quoted(l[j].c_str());
        }
        o << "\n";
    }
    for (const auto& f : plan.config.files) o << "config file " << f.c_str() << "\n";
    for (const auto& e : plan.config.entries) dumpEntry(o, "config entry", e);
    for (const auto& s : plan.admin.stanzas) {
        o << "stanza " << quoted(s.name.c_str()) << " type " << (int)s.type << " @ " << s.file.c_str() << ":" << s.line
          << "\n";
        for (const auto& e : s.keys) dumpEntry(o, "  key", e);
    }
    for (const auto& r : plan.admin.references) o << "reference " << r.c_str() << "\n";
    o << "conflicts " << plan.admin.conflicts << "\n";
    dumpPlanned(o, "cluster", plan.cluster);
    dumpPlanned(o, "default region", plan.default_region);
    dumpPlanned(o, "default group", plan.default_group);
    dumpPlanned(o, "default machine", plan.default_machine);
    for (const auto& p : plan.regions) dumpPlanned(o, "region", p);
    for (const auto& p : plan.groups) dumpPlanned(o, "group", p);
    for (const auto& p : plan.machines) dumpPlanned(o, "machine", p);
    for (const auto& r : plan.region_of) o << "region of " << r.first << " = " << r.second.c_str() << "\n";
    // What the look-ups by name find.
    for (const auto& p : plan.machines) {
        const auto* m = plan.machine(p.name);
        o << "find machine " << p.name.c_str() << " -> " << (m ? m->name.c_str() : "(none)") << "\n";
    }
    for (const auto& p : plan.groups)
        o << "find group " << p.name.c_str() << " -> " << (plan.group(p.name) != nullptr) << "\n";
    for (const auto& p : plan.regions)
        o << "find region " << p.name.c_str() << " -> " << (plan.region(p.name) != nullptr) << "\n";
    return o.str();
}

}  // namespace plandump

#endif

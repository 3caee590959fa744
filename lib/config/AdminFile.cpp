#include "AdminFile.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

const char* const type_names[ADMIN_TYPE_COUNT] = {"machine", "machine_group", "region", "cluster",
                                                  "class",   "user",          "group"};

// A stanza while it is read: its type may come on a later line.
struct Pending {
    bool open;
    AdminStanza stanza;
    int type;  // -1 until a type line is met
    bool bad_type;
};

// The key that gives a stanza its type ("type", case ignored).
bool is_type_key(const string& key) {
    return key.length() == 4 && config_keyword_compare(key.c_str(), "type") == 0;
}

// A piece of a line of the file (no NUL inside: lines that hold one are read
// through strings, whose comparisons end at a NUL).
struct Piece {
    const char* at;
    size_t len;

    bool has(const char* two) const {
        for (const char* c = at; (c = static_cast<const char*>(std::memchr(c, two[0], at + len - c)));)
            if (++c < at + len && *c == two[1]) return true;
        return false;
    }
    // Without its leading and trailing white space.
    Piece stripped() const {
        size_t b = 0, e = len;
        while (b < e && config_space(at[b])) ++b;
        while (e > b && config_space(at[e - 1])) --e;
        return Piece{at + b, e - b};
    }
    string str() const { return string(at, (int)len); }
    // Equal to `word` ignoring case.
    bool is(const char* word) const { return std::strlen(word) == len && strncasecmp(at, word, len) == 0; }
};

}  // namespace

const char* admin_type_name(AdminStanzaType t) {
    return t >= 0 && t < ADMIN_TYPE_COUNT ? type_names[t] : "unknown";
}

int admin_type_of(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < ADMIN_TYPE_COUNT; ++i)
        if (strcasecmp(type_names[i], name) == 0) return i;
    return -1;
}

const ConfigEntry* AdminStanza::find(const char* key) const {
    for (size_t i = keys.size(); i-- > 0;)
        if (config_keyword_compare(keys[i].keyword.c_str(), key) == 0) return &keys[i];
    return nullptr;
}

void AdminStanza::set(const ConfigEntry& e) { set(ConfigEntry(e)); }

void AdminStanza::set(ConfigEntry&& e) {
    for (ConfigEntry& k : keys)
        if (config_keyword_compare(k.keyword.c_str(), e.keyword.c_str()) == 0) {
            k = std::move(e);
            return;
        }
    keys.push_back(std::move(e));
}

size_t AdminFile::hashOf(AdminStanzaType type, const string& name) {
    // Eight bytes of the name a round (a stanza name takes one or two), the
    // type and the length mixed in first.
    const char* p = name.c_str();
    size_t n = (size_t)name.length();
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ ((uint64_t)type << 56) ^ (uint64_t)n;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 31;
    }
    if (n) {
        uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ w) * 0x94D049BB133111EBULL;
        h ^= h >> 29;
    }
    h *= 0xBF58476D1CE4E5B9ULL;
    return (size_t)(h ^ (h >> 32));
}

size_t AdminFile::slotOf(const string& name, AdminStanzaType type, unsigned* tag) const {
    const size_t mask = slots_.size() - 1;
    const size_t h = hashOf(type, name);
    const unsigned t = (unsigned)(h >> 32);
    if (tag) *tag = t;
    for (size_t at = h & mask;; at = (at + 1) & mask) {
        const Slot& slot = slots_[at];
        if (slot.pos == 0) return at;
        if (slot.tag != t) continue;  // another name: its stanza need not be read
        const AdminStanza& s = stanzas[slot.pos - 1];
        if (s.type == type && s.name == name) return at;
    }
}

void AdminFile::reserveIndex(size_t n) {
    size_t want = 16;
    while (want < 2 * n) want <<= 1;
    if (want <= slots_.size()) return;
    slots_.assign(want, Slot{0, 0});
    size_t was = indexed_;
    indexed_ = 0;
    for (size_t i = 0; i < was && i < stanzas.size(); ++i) {
        unsigned tag = 0;
        size_t at = slotOf(stanzas[i].name, stanzas[i].type, &tag);
        if (slots_[at].pos == 0) slots_[at] = Slot{(unsigned)(i + 1), tag};
    }
    indexed_ = std::min(was, stanzas.size());
}

void AdminFile::reindex() {
    std::vector<Slot>().swap(slots_);
    indexed_ = 0;
    reserveIndex(stanzas.size());
    for (size_t i = 0; i < stanzas.size(); ++i) {
        unsigned tag = 0;
        size_t at = slotOf(stanzas[i].name, stanzas[i].type, &tag);
        // Two of one type and name: the first counts.
        if (slots_[at].pos == 0) slots_[at] = Slot{(unsigned)(i + 1), tag};
    }
    indexed_ = stanzas.size();
}

AdminStanza* AdminFile::lookup(const string& name, AdminStanzaType type) {
    if (indexed_ != stanzas.size() || slots_.empty()) reindex();
    unsigned pos = slots_[slotOf(name, type)].pos;
    return pos == 0 ? nullptr : &stanzas[pos - 1];
}

const AdminStanza* AdminFile::find(const string& name, AdminStanzaType type) const {
    return const_cast<AdminFile*>(this)->lookup(name, type);
}

void AdminFile::clear() {
    BulkVector<AdminStanza>().swap(stanzas);
    std::vector<Slot>().swap(slots_);
    indexed_ = 0;
}

bool AdminFile::kept(const string& key) const {
    if (!keep_only_) return true;
    if (is_type_key(key)) return true;
    // The first letters (case folded) sort out most keys without a strcasecmp.
    const unsigned char c = (unsigned char)key[0] | 0x20;
    for (const char* const* k = keep_only_; *k; ++k)
        if (((unsigned char)(*k)[0] | 0x20) == c && config_keyword_compare(key.c_str(), *k) == 0) return true;
    return false;
}

bool AdminFile::kept(const char* key, size_t len) const {
    if (!keep_only_) return true;
    if (len == 4 && strncasecmp(key, "type", 4) == 0) return true;
    const unsigned char c = (unsigned char)key[0] | 0x20;
    for (const char* const* k = keep_only_; *k; ++k)
        if (((unsigned char)(*k)[0] | 0x20) == c && std::strlen(*k) == len && strncasecmp(key, *k, len) == 0)
            return true;
    return false;
}

const ConfigEntry* AdminFile::value(const AdminStanza& stanza, const char* key) const {
    const ConfigEntry* e = stanza.find(key);
    if (e) return e;
    const AdminStanza* d = defaults(stanza.type);
    return d && d != &stanza ? d->find(key) : nullptr;
}

// One read of an administration file: the stanza being read, and what its
// lines need (the file's name, the configuration that $(...) names come
// from, the diagnostics).
struct AdminFile::Reading {
    AdminFile& admin;
    const string& path;
    const ConfigFileName& file;
    const ConfigFile& config;
    ConfigDiagnostics& diag;
    Pending p;

    Reading(AdminFile& a, const string& pa, const ConfigFileName& f, const ConfigFile& c, ConfigDiagnostics& d)
        : admin(a), path(pa), file(f), config(c), diag(d) {
        p.open = false;
        p.type = -1;
        p.bad_type = false;
    }

    // Ends the stanza being read: a new one is added, one given again is
    // merged into the first.
    void close() {
        if (!p.open) return;
        p.open = false;
        if (p.type < 0) {
            if (!p.bad_type)
                diag.error(path, p.stanza.line, p.stanza.name, "The stanza \"%s\" has no type; it is ignored.",
                           p.stanza.name.c_str());
            return;
        }
        p.stanza.type = (AdminStanzaType)p.type;
        if (admin.indexed_ != admin.stanzas.size()) admin.reindex();
        // (The file's stanzas were made room for when its reading began.)
        if (admin.slots_.size() < 16 || admin.slots_.size() < 2 * (admin.stanzas.size() + 1))
            admin.reserveIndex(admin.stanzas.size() + 1);
        // One look-up: the new stanza is indexed unless one of its name and type is there.
        unsigned tag = 0;
        size_t at = admin.slotOf(p.stanza.name, p.stanza.type, &tag);
        AdminStanza* found = admin.slots_[at].pos ? &admin.stanzas[admin.slots_[at].pos - 1] : nullptr;
        if (found) {
            merge(*found);
            return;
        }
        admin.stanzas.push_back(std::move(p.stanza));
        admin.slots_[at] = Slot{(unsigned)admin.stanzas.size(), tag};
        admin.indexed_ = admin.stanzas.size();
    }

    // The stanza being read is `s` given again: its keys go to `s`, unless
    // it puts a machine in another machine group.
    void merge(AdminStanza& s) {
        const ConfigEntry* was = s.find("machine_group");
        const ConfigEntry* now = p.stanza.find("machine_group");
        if (s.type == ADMIN_MACHINE && was && now && !(was->value == now->value)) {
            diag.error(now->file, now->line, s.name,
                       "The machine \"%s\" is put in the machine group \"%s\" here and in \"%s\" at %s, "
                       "line %d; a machine belongs to one machine group, so the configuration is refused.",
                       s.name.c_str(), now->value.c_str(), was->value.c_str(), was->file.c_str(), was->line);
            ++admin.conflicts;
            return;
        }
        diag.warning(path, p.stanza.line, p.stanza.name,
                     "The %s stanza \"%s\" is given again (first at %s, line %d); the two are merged.",
                     admin_type_name(s.type), s.name.c_str(), s.file.c_str(), s.line);
        for (const ConfigEntry& e : p.stanza.keys) s.set(e);
    }

    // A "key = value" of the stanza being read; the type key gives it its type.
    void addKey(const string& text, int line) {
        ConfigEntry e;
        if (!split_config_assignment(text, e.keyword, e.value)) {
            diag.error(path, line, "", "The line is not of the form key = value; it is ignored.");
            return;
        }
        if (!admin.kept(e.keyword)) return;
        config_references(e.value, admin.references);
        if (e.value.find("$(") >= 0) e.value = config.expand(e.value, path, line, diag);
        e.line = line;
        if (is_type_key(e.keyword)) {
            setType(e.value, line);
            return;
        }
        e.file = file;
        p.stanza.set(std::move(e));
    }

    // addKey for a line without a NUL, taken apart where it lies: the
    // strings of the entry are made once, and not at all for a key that
    // is not kept or for the type.
    void addKey(Piece text, int line) {
        const void* eq = std::memchr(text.at, '=', text.len);
        Piece key =
            eq ? Piece{text.at, (size_t)(static_cast<const char*>(eq) - text.at)}.stripped() : Piece{text.at, 0};
        if (!eq || key.len == 0) {
            diag.error(path, line, "", "The line is not of the form key = value; it is ignored.");
            return;
        }
        if (!admin.kept(key.at, key.len)) return;
        const char* after = static_cast<const char*>(eq) + 1;
        Piece value = Piece{after, (size_t)(text.at + text.len - after)}.stripped();
        const bool type = key.len == 4 && strncasecmp(key.at, "type", 4) == 0;
        if (value.has("$(")) {
            string v = value.str();
            config_references(v, admin.references);
            v = config.expand(v, path, line, diag);
            if (type)
                setType(v, line);
            else
                p.stanza.set(ConfigEntry{key.str(), std::move(v), file, line});
            return;
        }
        if (type) {
            int t = -1;
            for (int i = 0; i < ADMIN_TYPE_COUNT && t < 0; ++i)
                if (value.is(type_names[i])) t = i;
            if (t >= 0 && (p.type < 0 || p.type == t)) {
                if (!p.bad_type) p.type = t;
                return;
            }
            setType(value.str(), line);  // the messages
            return;
        }
        p.stanza.set(ConfigEntry{key.str(), value.str(), file, line});
    }

    // head for a line without a NUL.
    void head(Piece text, int line) {
        const void* c = std::memchr(text.at, ':', text.len);
        size_t colon = c ? (size_t)(static_cast<const char*>(c) - text.at) : 0;
        const void* eq = c ? std::memchr(text.at, '=', colon) : nullptr;
        if (colon == 0 || eq) {
            close();
            diag.error(path, line, "", "A stanza must begin with its name followed by ':'; the line is ignored.");
            return;
        }
        close();
        Piece raw{text.at, colon};
        string name = raw.has("$(") ? expandedName(raw.str(), line) : raw.stripped().str();
        if (name.empty()) {
            diag.error(path, line, "", "The stanza name is empty; the stanza is ignored.");
            p.open = false;
            return;
        }
        open(std::move(name), line);
        Piece rest = Piece{text.at + colon + 1, text.len - colon - 1}.stripped();
        if (rest.len) addKey(rest, line);
    }

    // A stanza name with $(...) in it, expanded and stripped.
    string expandedName(string name, int line) {
        config_references(name, admin.references);
        name = config.expand(name, path, line, diag);
        name.strip();
        return name;
    }

    // Begins the stanza `name` of line `line`.
    void open(string&& name, int line) {
        p.open = true;
        p.type = -1;
        p.bad_type = false;
        p.stanza.name = std::move(name);
        p.stanza.type = ADMIN_MACHINE;
        p.stanza.file = file;
        p.stanza.line = line;
        p.stanza.keys.clear();  // those of a stanza merged or ignored before
    }

    void setType(const string& value, int line) {
        int t = admin_type_of(value.c_str());
        if (t < 0) {
            diag.error(path, line, p.stanza.name,
                       "\"%s\" is not a stanza type (machine, machine_group, region, cluster, class, user or "
                       "group); the stanza \"%s\" is ignored.",
                       value.c_str(), p.stanza.name.c_str());
            p.bad_type = true;
            p.type = -1;
        } else if (p.type >= 0 && p.type != t) {
            diag.error(path, line, p.stanza.name, "The stanza \"%s\" is given two types; it is ignored.",
                       p.stanza.name.c_str());
            p.bad_type = true;
            p.type = -1;
        } else if (!p.bad_type) {
            p.type = t;
        }
    }

    // A line at the margin: the stanza being read ends, and "name:" (with
    // perhaps a first key after the colon) begins the next.
    void head(const ConfigLine& l) {
        int colon = l.text.find(':');
        int eq = l.text.find('=');
        if (colon <= 0 || (eq >= 0 && eq < colon)) {
            close();
            diag.error(path, l.line, "", "A stanza must begin with its name followed by ':'; the line is ignored.");
            return;
        }
        close();
        string name = l.text.substr(0, colon);
        config_references(name, admin.references);
        if (name.find("$(") >= 0) name = config.expand(name, path, l.line, diag);
        name.strip();
        if (name.empty()) {
            diag.error(path, l.line, "", "The stanza name is empty; the stanza is ignored.");
            p.open = false;
            return;
        }
        open(std::move(name), l.line);
        string rest = l.text.substr(colon + 1);
        rest.strip();
        if (!rest.empty()) addKey(rest, l.line);
    }
};

int AdminFile::read(const string& path, const ConfigFile& config, ConfigDiagnostics& diag) {
    const ConfigFileName file(path);  // shared by every stanza and entry read here
    ConfigLineReader reader;
    if (!reader.open(path, diag)) return 0;
    {
        // Room for every stanza the file may hold (the lines at the margin).
        size_t heads = reader.marginLines();
        stanzas.reserve(stanzas.size() + heads);
        if (indexed_ != stanzas.size()) reindex();
        reserveIndex(stanzas.size() + heads);
    }

    Reading r(*this, path, file, config, diag);
    ConfigLine l;
    const char* text = nullptr;
    size_t len = 0;
    // Lines without a NUL are taken apart where they lie (most files hold none).
    const bool nul = reader.holdsNul();
    while (reader.next(text, len, l.line, l.indented)) {
        if (!l.indented && (!nul || !std::memchr(text, '\0', len))) {
            r.head(Piece{text, len}, l.line);
        } else if (!l.indented) {
            l.text = "";
            l.text.append(text, (int)len);
            r.head(l);
        } else if (!r.p.open) {
            diag.error(path, l.line, "", "The line belongs to no stanza; it is ignored.");
        } else if (!nul || !std::memchr(text, '\0', len)) {
            r.addKey(Piece{text, len}, l.line);
        } else {
            l.text = "";
            l.text.append(text, (int)len);
            r.addKey(l.text, l.line);
        }
    }
    r.close();
    return 1;
}

/*
 * Turns the parsed configuration and administration files into eight encoded buffers and back.
 * prepare builds reference-counted QvRawStanza trees and writes them slot by slot through
 * BufferWriter, with the keywords in the last two slots; decodeSet takes such a set from a record
 * stream. rebuild reverses the encoding with readStanzas and readConfigStrings and uses the place
 * recorded in each stanza to restore the file's order. Writer and reader must agree on the
 * sequence of elements within a slot, and whoever holds a stanza list owns one reference to each
 * entry.
 */
#include "RawConfigBuffers.h"

#include <stdlib.h>
#include <ctype.h>
#include <string.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>

#include "Dprintf.h"
#include "NetRecordStream.h"
#include "QvAttrRoute.h"
#include "QvStream.h"
#include "RefHold.h"
#include "ValueElement.h"

namespace {

// Pairs become alternating elements: (a, 1), (b, 2) is sent as a, 1, b, 2.
Vector<string> flatten(const std::vector<std::pair<string, string>>& pairs) {
    Vector<string> v(0, 5);
    for (const auto& p : pairs) {
        v.insert(p.first);
        v.insert(p.second);
    }
    return v;
}

bool unflatten(Vector<string>& v, std::vector<std::pair<string, string>>& out) {
    // An odd count cannot be pairs. It is refused before `out` is cleared, so the old contents
    // survive.
    if (v.size() % 2 != 0) return false;
    out.clear();
    for (int i = 0; i + 1 < v.size(); i += 2) out.emplace_back(v[i], v[i + 1]);
    return true;
}

std::vector<std::pair<string, string>> keysOf(const AdminStanza& st) {
    std::vector<std::pair<string, string>> k;
    for (const ConfigEntry& e : st.keys) k.emplace_back(e.keyword, e.value);
    return k;
}

// The stanza kind of an administration stanza type.
QV_Type kindOf(AdminStanzaType t) {
    // adminTypeOf is the inverse of this table, and a type added to one has to be added to the
    // other, or its stanzas would be written but dropped by rebuild.
    switch (t) {
    case ADMIN_CLASS: return QV_ClassType;
    case ADMIN_USER: return QV_UserType;
    case ADMIN_GROUP: return QV_GroupType;
    case ADMIN_MACHINE_GROUP: return QV_MachineGroupType;
    case ADMIN_CLUSTER: return QV_ClusterType;
    case ADMIN_MACHINE: return QV_MachineType;
    case ADMIN_REGION: return QV_RegionType;
    default: return QV_NullType;
    }
}

int adminTypeOf(QV_Type kind) {
    switch ((int)kind) {
    case QV_ClassType: return ADMIN_CLASS;
    case QV_UserType: return ADMIN_USER;
    case QV_GroupType: return ADMIN_GROUP;
    case QV_MachineGroupType: return ADMIN_MACHINE_GROUP;
    case QV_ClusterType: return ADMIN_CLUSTER;
    case QV_MachineType: return ADMIN_MACHINE;
    case QV_RegionType: return ADMIN_REGION;
    // -1 makes rebuild skip the stanza; multicluster stanzas take this path.
    default: return -1;
    }
}

// The comparison is case-sensitive, so "Default" is an ordinary name.
bool isDefault(const string& name) { return strcmp(name.c_str(), "default") == 0; }

// One buffer being written: entries of (name, object), then the end object.
class BufferWriter {
public:
    explicit BufferWriter(datum& d) : s_(&d, XDR_ENCODE) { s_.setRouteFlag(RAW_CONFIG_WRITE_ROUTE); }
    bool entry(QvRawStanza* st) {
        // The name goes ahead of the stanza because readStanzas needs it to construct the object
        // it then decodes into.
        Element* name = Element::allocate_string(st->name);
        bool ok = s_.route(name) && s_.route(static_cast<Element* const&>(st));
        name->deallocate();
        return ok;
    }
    bool object(Element* e) { return s_.route(static_cast<Element* const&>(e)); }
    // Closes the record without an end object, for a slot that holds exactly one object.
    bool finish() { return s_.endofrecord(TRUE); }
    bool end() {
        // The reader recognises the end by the element's type, not its value: anything other than
        // a string where a name is due ends the list.
        Element* last = Element::allocate_int(-1);
        bool ok = s_.route(last) && s_.endofrecord(TRUE);
        last->deallocate();
        return ok;
    }

private:
    QvStream s_;
};

// Writes the stanzas to one buffer and releases them.
bool writeStanzas(datum& d, std::vector<QvRawStanza*>& list) {
    BufferWriter w(d);
    bool ok = true;
    for (QvRawStanza* st : list) {
        // The hold takes over the reference from makeStanza and drops it at the end of each pass.
        // After a failure the loop therefore runs on without writing, so that the remaining
        // stanzas are released too.
        RefHold<QvRawStanza> hold = RefHold<QvRawStanza>::adopt(st, "RawConfigBuffers::prepare");
        if (ok) ok = w.entry(st);
    }
    list.clear();
    return ok && w.end();
}

// `order`: the stanza's place in the administration file, -1 for none.
QvRawStanza* makeStanza(QV_Type kind, const AdminStanza& a, int order) {
    QvRawStanza* st = new QvRawStanza(kind, a.name);
    // The caller receives the stanza with this one reference and has to pass it on to a list, to a
    // holder or to a RefHold.
    st->get_ref("RawConfigBuffers::prepare");
    st->keys = keysOf(a);
    st->order = order;
    return st;
}

// The place of a stanza of the file in its list.
int placeOf(const AdminFile& admin, const AdminStanza* a) {
    // Plain pointer arithmetic, so `a` must point into admin.stanzas itself and not at a copy; the
    // third stanza gives 2.
    return a && !admin.stanzas.empty() ? (int)(a - &admin.stanzas[0]) : -1;
}

// The stanzas of one type, the default one first.
std::vector<QvRawStanza*> stanzasOf(const AdminFile& admin, AdminStanzaType type) {
    std::vector<QvRawStanza*> out;
    QV_Type kind = kindOf(type);
    if (const AdminStanza* d = admin.defaults(type)) out.push_back(makeStanza(kind, *d, placeOf(admin, d)));
    for (size_t i = 0; i < admin.stanzas.size(); ++i) {
        const AdminStanza& a = admin.stanzas[i];
        // The default stanza was placed in front already, so it is skipped here and not sent
        // twice.
        if (a.type == type && !isDefault(a.name)) out.push_back(makeStanza(kind, a, (int)i));
    }
    return out;
}

void addMember(QvRawStanza* holder, QvRawStanza* member) {
    // The holder takes over the reference.
    holder->members.push_back(member);
}

}  // namespace

// ---------------------------------------------------------------- QvRawStanza

QvRawStanza::~QvRawStanza() {
    // Each member came with one reference, from addMember or from decode, and it is given back
    // here.
    for (QvRawStanza* m : members) m->rel_ref("QvRawStanza::~QvRawStanza");
}

// Also limits the nesting: machines and regions have no member kind, so a decoded tree is at most
// two levels deep.
QV_Type QvRawStanza::memberKind(QV_Type kind) {
    switch ((int)kind) {
    case QV_MachineGroupType: return QV_MachineType;
    case QV_ClusterType: return QV_RegionType;
    default: return QV_NullType;
    }
}

int QvRawStanza::encode(QvStream& s) {
    using namespace qv_attr;
    if (!putStrings(s, QV_VarRawStanzaKeys, flatten(keys))) return 0;
    // A stanza without a place sends no order at all, because the decoder rejects negative values.
    if (order >= 0 && !putInt(s, QV_VarRawStanzaOrder, order)) return 0;
    for (QvRawStanza* m : members) {
        int id = QV_VarRawStanzaMember;
        // The member's name is sent before the member, since decode must have it in
        // pending_member_ when the object arrives.
        if (!putString(s, QV_VarRawStanzaMemberName, m->name) || !s.route(id) ||
            !s.route(static_cast<Element* const&>(m)))
            return 0;
    }
    return Context::encode(s);
}

int QvRawStanza::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    switch ((int)id) {
    case QV_VarRawStanzaKeys: {
        Vector<string> v;
        if (!getStrings(s, id, v)) return 0;
        if (!unflatten(v, keys)) {
            dprintfx(D_ALWAYS, "%s: The keys of stanza %s are not pairs of key and value.\n", dprintf_command(),
                     name.c_str());
            return 0;
        }
        return 1;
    }
    case QV_VarRawStanzaMemberName: return getString(s, id, pending_member_);
    // A negative place is treated as a decoding failure.
    case QV_VarRawStanzaOrder: return getInt(s, id, order) && order >= 0;
    case QV_VarRawStanzaMember: {
        QV_Type k = memberKind(kind_);
        if (k == QV_NullType) {
            dprintfx(D_ALWAYS, "%s: A %s stanza cannot hold members.\n", dprintf_command(), type_to_string(kind_));
            return 0;
        }
        // The kind follows from the parent and the name from the attribute read just before. Until
        // release the hold owns the new stanza, so a failed decode frees it instead of leaving it
        // half read in the list.
        RefHold<QvRawStanza> m(new QvRawStanza(k, pending_member_), "QvRawStanza::decode");
        Element* e = m.get();
        if (!Element::route_decode(s, e)) return 0;
        members.push_back(m.release());  // the stanza's members own it now
        // Cleared so that a following member sent without a name does not inherit this one.
        pending_member_ = "";
        return 1;
    }
    default: return Context::decode(id, s);
    }
}

// ---------------------------------------------------------------- ConfigStringContainer

int ConfigStringContainer::encode(QvStream& s) {
    return qv_attr::putStrings(s, QV_VarConfigStrings, flatten(strings)) && Context::encode(s);
}

int ConfigStringContainer::decode(QV_Specification id, QvStream& s) {
    // Attributes other than the strings are left to the base class.
    if ((int)id != QV_VarConfigStrings) return Context::decode(id, s);
    Vector<string> v;
    if (!qv_attr::getStrings(s, id, v)) return 0;
    if (!unflatten(v, strings)) {
        dprintfx(D_ALWAYS, "%s: The configuration strings are not pairs of keyword and value.\n", dprintf_command());
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- buffers

namespace RawConfigBuffers {

void release(std::vector<datum>& buffers) {
    // The blocks are freed with free(), so whatever fills a datum for these lists must have used
    // malloc; a null pointer is harmless.
    for (datum& d : buffers) free(d.dptr);
    buffers.clear();
}

}  // namespace RawConfigBuffers

namespace {

// Slots 0 to 2: the class, user and group stanzas, the default first.
bool writeSimpleSlots(const AdminFile& admin, std::vector<datum>& b) {
    const AdminStanzaType simple[] = {ADMIN_CLASS, ADMIN_USER, ADMIN_GROUP};
    // Runs parallel to `simple`: entry i names the slot for type i, so both arrays have to change
    // together.
    const int simple_slot[] = {CLASSLIST_BUFFER_INDEX, USERLIST_BUFFER_INDEX, GROUPLIST_BUFFER_INDEX};
    for (int i = 0; i < 3; ++i) {
        std::vector<QvRawStanza*> list = stanzasOf(admin, simple[i]);
        if (!writeStanzas(b[simple_slot[i]], list)) return false;
    }
    return true;
}

// Slot 3: no multicluster stanzas are kept by this configuration, so the
// buffer is the end object alone.
bool writeMultiClusterSlot(std::vector<datum>& b) {
    std::vector<QvRawStanza*> none;
    // Even without stanzas the end object must be written, because rebuild reads this slot as well
    // and readStanzas succeeds only on reaching it.
    return writeStanzas(b[MCLUSTERLIST_BUFFER_INDEX], none);
}

// Slot 4: machine groups, each with its machines; the default group first,
// with the machines of no listed group.
bool writeMachineGroupSlot(const AdminFile& admin, std::vector<datum>& b) {
    std::vector<QvRawStanza*> groups;
    std::map<std::string, QvRawStanza*> by_name;
    const AdminStanza* dg = admin.defaults(ADMIN_MACHINE_GROUP);
    // Stands in when the file has no default machine group. It has no keys and place -1, and
    // rebuild recognises it by its missing keys and leaves it out.
    AdminStanza empty_default;
    empty_default.name = "default";
    empty_default.type = ADMIN_MACHINE_GROUP;
    QvRawStanza* def = makeStanza(QV_MachineGroupType, dg ? *dg : empty_default, placeOf(admin, dg));
    groups.push_back(def);
    for (size_t i = 0; i < admin.stanzas.size(); ++i) {
        const AdminStanza& a = admin.stanzas[i];
        if (a.type != ADMIN_MACHINE_GROUP || isDefault(a.name)) continue;
        QvRawStanza* g = makeStanza(QV_MachineGroupType, a, (int)i);
        groups.push_back(g);
        // The map only borrows the pointers; `groups` owns the references. For two groups of the
        // same name emplace keeps the first, which then receives the machines.
        by_name.emplace(a.name.c_str(), g);
    }
    if (const AdminStanza* dm = admin.defaults(ADMIN_MACHINE))
        addMember(def, makeStanza(QV_MachineType, *dm, placeOf(admin, dm)));
    // Machines are handled in a second pass, when all groups are known, so a machine may precede
    // its group in the file.
    for (size_t i = 0; i < admin.stanzas.size(); ++i) {
        const AdminStanza& a = admin.stanzas[i];
        if (a.type != ADMIN_MACHINE || isDefault(a.name)) continue;
        const ConfigEntry* g = a.find("machine_group");
        auto it = g ? by_name.find(g->value.c_str()) : by_name.end();
        // A machine goes to the default group when it names no group, names "default", or names
        // one without a stanza. Its own machine_group key is sent unchanged, so the name is not
        // lost.
        addMember(it == by_name.end() ? def : it->second, makeStanza(QV_MachineType, a, (int)i));
    }
    return writeStanzas(b[MACHINE_GROUPLIST_BUFFER_INDEX], groups);
}

// Slot 5: clusters, the regions as members of the first (non-default) cluster.
bool writeClusterSlot(const AdminFile& admin, std::vector<datum>& b) {
    std::vector<QvRawStanza*> clusters = stanzasOf(admin, ADMIN_CLUSTER);
    QvRawStanza* holder = nullptr;
    for (QvRawStanza* c : clusters)
        if (!isDefault(c->name)) {
            holder = c;
            break;
        }
    // If the default cluster is the only one, it holds the regions.
    if (!holder && !clusters.empty()) holder = clusters.front();
    std::vector<QvRawStanza*> regions = stanzasOf(admin, ADMIN_REGION);
    // Every region's reference must end up somewhere: with the holder, or, when there is no
    // cluster, in a temporary hold that drops it, in which case the region is not sent.
    for (QvRawStanza* r : regions) {
        if (holder)
            addMember(holder, r);
        else
            RefHold<QvRawStanza>::adopt(r, "RawConfigBuffers::prepare");
    }
    return writeStanzas(b[CLUSTERLIST_BUFFER_INDEX], clusters);
}

std::string upperKeyword(const string& k) {
    std::string u = k.c_str();
    // The cast matters because toupper is undefined for negative char values.
    for (char& c : u) c = (char)toupper((unsigned char)c);
    return u;
}

// Slots 6 and 7: the keywords, those whose value uses another's ($(...))
// apart. One assignment per keyword, the last one given (the two buffers are
// applied one after the other, so the order between them is lost).
bool writeKeywordSlots(const ConfigFile& config, std::vector<datum>& b) {
    dprintfx(D_FULLDEBUG, "Write globalNonExpandableConfigStrings.\n");
    std::map<std::string, size_t> last;
    // Later entries overwrite earlier ones, leaving the index of the last assignment. Keywords
    // that differ only in case count as the same.
    for (size_t i = 0; i < config.entries.size(); ++i) last[upperKeyword(config.entries[i].keyword)] = i;
    RefHold<ConfigStringContainer> plain(new ConfigStringContainer, "RawConfigBuffers::prepare");
    RefHold<ConfigStringContainer> expandable(new ConfigStringContainer, "RawConfigBuffers::prepare");
    for (size_t i = 0; i < config.entries.size(); ++i) {
        const ConfigEntry& e = config.entries[i];
        // Suppose X = $(Y) is followed by x = 5. Without this test both would be sent, and the
        // expandable buffer, applied second, would bring $(Y) back over the 5.
        if (last[upperKeyword(e.keyword)] != i) continue;
        // Only the presence of "$(" decides; whether the name inside exists is not looked at.
        bool expands = strstr(e.value.c_str(), "$(") != nullptr;
        (expands ? expandable : plain)->strings.emplace_back(e.keyword, e.value);
    }
    {
        BufferWriter w(b[NON_EXPANDABLE_CONFIG_STRING_BUFFER_INDEX]);
        // One container object and no end object, which is just what readConfigStrings expects.
        if (!(w.object(plain.get()) && w.finish())) {
            dprintfx(D_ALWAYS, "%1$s: Error routing globalNonExpandableConfigStrings into buffer.\n",
                     dprintf_command());
            return false;
        }
    }
    dprintfx(D_FULLDEBUG, "Write globalExpandableConfigStrings.\n");
    BufferWriter w(b[EXPANDABLE_CONFIG_STRING_BUFFER_INDEX]);
    if (!(w.object(expandable.get()) && w.finish())) {
        dprintfx(D_ALWAYS, "%1$s: Error routing globalExpandableConfigStrings into buffer.\n", dprintf_command());
        return false;
    }
    return true;
}

}  // namespace

namespace RawConfigBuffers {

int prepare(const ConfigFile& config, const AdminFile& admin, std::vector<datum>& out) {
    // The old contents of `out` are freed in any case. The new set is built in a local list, so
    // after a return of -1 `out` is empty and never half filled.
    release(out);
    std::vector<datum> b(RAW_CONFIG_BUFFER_COUNT);
    bool ok = writeSimpleSlots(admin, b) && writeMultiClusterSlot(b) && writeMachineGroupSlot(admin, b) &&
              writeClusterSlot(admin, b) && writeKeywordSlots(config, b);
    if (!ok) {
        release(b);
        return -1;
    }
    out.swap(b);
    return 0;
}

bool decodeSet(const datum& records, std::vector<datum>& out, string& why) {
    release(out);
    if (records.dsize <= 0 || !records.dptr) {
        why = "no buffer count";
        return false;
    }
    // A shallow copy, because the stream wants a datum it may modify; the bytes still belong to
    // the caller.
    datum d = records;
    NetRecordStream s(&d, XDR_DECODE);
    s.setBytesLimit(MAX_BUFFER_BYTES);
    int count = 0;
    if (!s.route(count)) {
        why = "no buffer count";
        return false;
    }
    // The count comes from the data, so it is checked before it is used as the bound of the loop
    // over `got`.
    if (count != RAW_CONFIG_BUFFER_COUNT) {
        why = string(count) + " buffers where 8 are needed";
        return false;
    }
    // The count has a record to itself; the buffers start in the next one.
    s.skiprecord();
    std::vector<datum> got(RAW_CONFIG_BUFFER_COUNT);
    for (int i = 0; i < count; ++i) {
        if (!s.route(&got[i])) {
            // Buffers read before the failing one are freed here, and `out` stays empty.
            release(got);
            why = "a raw configuration buffer cannot be read";
            return false;
        }
    }
    out.swap(got);
    return true;
}

bool readStanzas(QV_Type kind, const datum& block, std::vector<QvRawStanza*>& out, unsigned route) {
    const char* tname = type_to_string(kind);
    datum d = block;
    QvStream s(&d, XDR_DECODE);
    bool shm_route = kind == QV_MClusterType || kind == QV_MachineGroupType;
    // A route of 0 means the caller leaves the choice to this function, which goes by the stanza
    // kind; any other value is used as given.
    s.setRouteFlag(route ? route : shm_route ? RAW_CONFIG_SHM_ROUTE : RAW_CONFIG_WRITE_ROUTE);
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) {
            Element::release_decoded(e);
            dprintfx(D_ALWAYS, "Cannot route %s name\n", tname);
            return false;
        }
        // This is the end object that BufferWriter::end wrote, and the only way to a true result.
        if (e->type() != QV_StringType) {
            Element::release_decoded(e);
            return true;
        }
        string name;
        e->to_string(name);
        Element::release_decoded(e);
        RefHold<QvRawStanza> st(new QvRawStanza(kind, name), "RawConfigBuffers::readStanzas");
        Element* target = st.get();
        if (!Element::route_decode(s, target)) {
            dprintfx(D_ALWAYS, "Cannot route %s stanza %s\n", tname, name.c_str());
            // Stanzas read so far stay in `out` even on failure, and the caller has to release
            // them.
            return false;
        }
        out.push_back(st.release());  // the caller's list owns it now
    }
}

bool readConfigStrings(ConfigStringContainer& container, const datum& block, unsigned route) {
    datum d = block;
    QvStream s(&d, XDR_DECODE);
    s.setRouteFlag(route ? route : RAW_CONFIG_SHM_ROUTE);
    dprintfx(D_FULLDEBUG, "Read ConfigStringContainer.\n");
    // Decoding goes into the caller's container rather than a new object, so nothing has to be
    // released here.
    Element* e = &container;
    if (!Element::route_decode(s, e)) {
        dprintfx(D_ALWAYS, "Cannot route ConfigStringContainer.\n");
        return false;
    }
    return true;
}

bool rebuild(const std::vector<datum>& buffers, ConfigFile& config, AdminFile& admin) {
    if (buffers.size() != RAW_CONFIG_BUFFER_COUNT) {
        dprintfx(D_ALWAYS, "%s: %d raw configuration buffers where %d are needed.\n", dprintf_command(),
                 (int)buffers.size(), (int)RAW_CONFIG_BUFFER_COUNT);
        return false;
    }
    struct {
        int slot;
        QV_Type kind;
    } stanza_slots[] = {{CLUSTERLIST_BUFFER_INDEX, QV_ClusterType},
                        {MACHINE_GROUPLIST_BUFFER_INDEX, QV_MachineGroupType},
                        {MCLUSTERLIST_BUFFER_INDEX, QV_MClusterType},
                        {CLASSLIST_BUFFER_INDEX, QV_ClassType},
                        {USERLIST_BUFFER_INDEX, QV_UserType},
                        {GROUPLIST_BUFFER_INDEX, QV_GroupType}};
    bool ok = true;
    // The stanzas rebuilt with their places in the file; appended in that
    // order at the end (those without a place keep the order of the slots).
    std::vector<std::pair<int, AdminStanza>> rebuilt;
    for (auto& ss : stanza_slots) {
        std::vector<QvRawStanza*> list;
        ok = ok && readStanzas(ss.kind, buffers[ss.slot], list);
        std::vector<QvRawStanza*> all;
        for (QvRawStanza* st : list) {
            // A holder is followed directly by its members. The file format is flat, so machines
            // and regions become stanzas of their own again.
            all.push_back(st);
            for (QvRawStanza* m : st->members) all.push_back(m);
        }
        for (QvRawStanza* st : all) {
            int t = adminTypeOf(st->kind());
            // The default machine group is always sent; it is kept only when it sets something.
            if (ok && t >= 0 && !(t == ADMIN_MACHINE_GROUP && isDefault(st->name) && st->keys.empty())) {
                AdminStanza a;
                a.name = st->name;
                a.type = (AdminStanzaType)t;
                // The buffers carry no line numbers, so 0 is entered for the stanza and its keys.
                a.line = 0;
                for (const auto& k : st->keys) {
                    ConfigEntry e;
                    e.keyword = k.first;
                    e.value = k.second;
                    e.line = 0;
                    a.keys.push_back(e);
                }
                // INT_MAX moves stanzas without a place to the end: places 4, -1, 0 come out as 0,
                // 4 and then the unplaced one.
                rebuilt.emplace_back(st->order >= 0 ? st->order : INT_MAX, a);
            }
        }
        // Runs after failures too, for what readStanzas had already delivered. Releasing a holder
        // also lets its members go, which is why the keys were copied before.
        for (QvRawStanza* st : list) st->rel_ref("RawConfigBuffers::rebuild");
    }
    // `admin` is touched only when all stanza slots could be read; the new stanzas are added
    // behind those it already has.
    if (ok) {
        std::stable_sort(rebuilt.begin(), rebuilt.end(),
                         [](const std::pair<int, AdminStanza>& x, const std::pair<int, AdminStanza>& y) {
                             return x.first < y.first;
                         });
        admin.stanzas.reserve(admin.stanzas.size() + rebuilt.size());
        for (auto& r : rebuilt) admin.stanzas.push_back(std::move(r.second));
    }
    // The plain keywords are set before the expandable ones, the order writeKeywordSlots counts
    // on. If the second buffer fails, `config` already holds the first, so after a false return
    // both outputs should be discarded.
    for (int slot : {NON_EXPANDABLE_CONFIG_STRING_BUFFER_INDEX, EXPANDABLE_CONFIG_STRING_BUFFER_INDEX}) {
        RefHold<ConfigStringContainer> c(new ConfigStringContainer, "RawConfigBuffers::rebuild");
        ok = ok && readConfigStrings(*c.get(), buffers[slot]);
        if (ok)
            for (const auto& kv : c->strings) config.set(kv.first, kv.second);
    }
    if (!ok) dprintfx(D_ALWAYS, "%1$s: Failed to read configuration data from raw configuration buffers.\n", dprintf_command());
    return ok;
}

}  // namespace RawConfigBuffers

/*
 * Turns processor lists into short range text, and describes, routes and compares MCMs on top of
 * it. McmManager owns one reference on each QvMcm in its list; decode builds a complete new list
 * before it replaces the old one, and uses the detailed text of QvMcm::to_string to tell whether
 * anything changed. CpuManager keeps its available processors as a bit vector and prints them
 * through the same range text.
 */
#include "QvMcm.h"

#include <algorithm>
#include <cstdio>

#include "Dprintf.h"
#include "QvAttrRoute.h"
#include "RefHold.h"

// Sorts a copy and drops duplicates, then joins each run of consecutive numbers: 3, 1, 2, 7, 2
// gives "1-3,7". An empty list gives an empty string.
string cpuRangeText(const SimpleVector<int>& cpus) {
    std::vector<int> v;
    for (int i = 0; i < cpus.size(); ++i) v.push_back(cpus[i]);
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    string out;
    for (size_t i = 0; i < v.size();) {
        size_t j = i;
        while (j + 1 < v.size() && v[j + 1] == v[j] + 1) ++j;
        // Large enough for the longest piece: a comma, two 11-character numbers, a dash and the
        // terminator take 25 bytes.
        char buf[32];
        if (j == i)
            std::snprintf(buf, sizeof buf, "%s%d", out.empty() ? "" : ",", v[i]);
        else
            std::snprintf(buf, sizeof buf, "%s%d-%d", out.empty() ? "" : ",", v[i], v[j]);
        out += buf;
        i = j + 1;
    }
    return out;
}

// ---------------------------------------------------------------- QvMcm

void QvMcm::setCpus(const SimpleVector<int>& v) { static_cast<SimpleVector<int>&>(_cpus) = v; }
// The cast selects the assignment of SimpleVector, which accepts the argument's type; the old list
// is replaced whole.
void QvMcm::setUsedCpus(const SimpleVector<int>& v) { static_cast<SimpleVector<int>&>(_used_cpus) = v; }
void QvMcm::setAdapters(const SimpleVector<string>& v) { static_cast<SimpleVector<string>&>(_adapters) = v; }

// Appends to `out`, so several MCMs can be written into one string. McmManager::decode compares
// the detailed form, so a value left out of it would change unnoticed.
string& QvMcm::to_string(string& out, int detail) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "MCM%d:\n", _id);
    out += buf;
    if (!detail) return out;
    // The available processors are those of the MCM not in use.
    SimpleVector<int> avail(0, 5);
    // With processors 0 to 7 and 2 and 3 in use, the line reads [0-1,4-7](6).
    for (int i = 0; i < _cpus.size(); ++i) {
        bool used = false;
        for (int j = 0; j < _used_cpus.size() && !used; ++j) used = _used_cpus[j] == _cpus[i];
        if (!used) avail.insert(_cpus[i]);
    }
    std::snprintf(buf, sizeof buf, "(%d)\n", avail.size());
    out += "    Available Cpus: [";
    out += cpuRangeText(avail);
    out += "]";
    out += buf;
    std::snprintf(buf, sizeof buf, "(%d)\n", _used_cpus.size());
    out += "    Used Cpus:      [";
    out += cpuRangeText(_used_cpus);
    out += "]";
    out += buf;
    out += "    Adapters:";
    for (int i = 0; i < _adapters.size(); ++i) {
        out += i ? "," : "       ";
        out += _adapters[i];
    }
    out += "\n";
    return out;
}

int QvMcm::encode(QvStream& s) {
    using namespace qv_attr;
    return putInt(s, QV_VarMcmId, _id) && putInts(s, QV_VarMcmCpus, _cpus) &&
           putInts(s, QV_VarMcmUsedCpus, _used_cpus) && putStrings(s, QV_VarMcmAdapters, _adapters);
}

// Reads straight into the fields and keeps no change bits; differences are found by
// McmManager::decode.
int QvMcm::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    switch ((int)id) {
    case QV_VarMcmId: return getInt(s, id, _id);
    case QV_VarMcmCpus: return getInts(s, id, _cpus);
    case QV_VarMcmUsedCpus: return getInts(s, id, _used_cpus);
    case QV_VarMcmAdapters: return getStrings(s, id, _adapters);
    default: return Context::decode(id, s);
    }
}

// ---------------------------------------------------------------- McmManager

void McmManager::add(QvMcm* m) {
    if (!m) return;
    // Duplicates are not checked: an MCM added twice is listed twice, with two references, and
    // clear gives both back.
    m->get_ref("void McmManager::add(QvMcm*)");
    _mcms.push_back(m);
}

void McmManager::clear() {
    for (QvMcm* m : _mcms) m->rel_ref("void McmManager::clear()");
    _mcms.clear();
}

int McmManager::encode(QvStream& s, int id) {
    if (!qv_attr::putObjectArrayHeader(s, id, (int)_mcms.size())) return 0;
    for (QvMcm* m : _mcms)
        if (!m->route(s)) return 0;
    return 1;
}

// Any failure returns before the manager's list is touched, so the old MCMs stay. `changed` is
// only ever raised, never reset, so the caller must initialize it.
int McmManager::decode(QvStream& s, int id, bool& changed) {
    static const char* const who = "int McmManager::decode(QvStream&, int, bool&)";
    int n = 0;
    if (!qv_attr::getObjectArrayHeader(s, id, n)) return 0;
    // The received objects, each with a reference until the manager takes them.
    std::vector<RefHold<QvMcm>> got;
    for (int i = 0; i < n; ++i) {
        int type = 0;
        if (!s.route(type)) return 0;
        // Null entries are skipped, so fewer than `n` objects may be kept.
        if (type == QV_NullType) continue;
        if (type != QV_McmType) {
            dprintfx(D_ALWAYS, "%s: An MCM list received an object of type %d (%s).\n", dprintf_command(), type,
                     type_to_string(type));
            return 0;
        }
        got.emplace_back(new QvMcm, who);
        if (!got.back()->route(s)) return 0;
    }
    if (got.size() != _mcms.size()) changed = true;
    // Compares position by position: the same MCMs in another order count as a change. Must run
    // before clear, which empties the old list.
    for (size_t i = 0; i < got.size() && !changed; ++i) {
        string a, b;
        changed = !(got[i]->to_string(a, 1) == _mcms[i]->to_string(b, 1));
    }
    clear();
    // release passes the held reference to the manager, so no further get_ref is taken.
    for (RefHold<QvMcm>& m : got) _mcms.push_back(m.release());
    return 1;
}

// ---------------------------------------------------------------- CpuManager

void CpuManager::setAvailCpus(const SimpleVector<int>& cpus) {
    // The vector is sized by the highest number from 0 to 65535, plus one: processors 0, 3 and 5
    // need 6 bits.
    int top = 0;
    for (int i = 0; i < cpus.size(); ++i)
        if (cpus[i] >= 0 && cpus[i] < (1 << 16) && cpus[i] + 1 > top) top = cpus[i] + 1;
    BitVector b(top);
    for (int i = 0; i < cpus.size(); ++i) b.set(cpus[i]);
    _avail = b;
}

string& CpuManager::toString(string& out) const {
    SimpleVector<int> v(0, 5);
    // A negative result from next ends the walk. Bits 0, 1, 2 and 5 print as [0-2,5], and `out` is
    // overwritten, unlike in QvMcm::to_string.
    for (int i = _avail.next(0); i >= 0; i = _avail.next(i + 1)) v.insert(i);
    out = "[";
    out += cpuRangeText(v);
    out += "]";
    return out;
}

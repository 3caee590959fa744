// An index of host names that finds entries the way Machine::nameCompare
// matches names (case ignored; a short name matches a full name whose first
// label it is), in constant time per look-up instead of a walk of the list.
// Entries are positions in the caller's list; the first matching position
// wins, as a walk of the list in order would find it. (Positions and the
// names' total length stay below 2^32.)
#ifndef QV_HOST_NAME_INDEX_H
#define QV_HOST_NAME_INDEX_H

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "Machine.h"

class HostNameIndex {
public:
    // Forgets every name and gives the memory back.
    void clear() {
        std::string().swap(keys_);
        std::vector<Entry>().swap(entries_);
        Slots().swap(byName_);
        Slots().swap(byFirstLabel_);
        nameCount_ = labelCount_ = 0;
        added_ = 0;
    }
    // The names added.
    size_t size() const { return added_; }
    // Makes room for `names` names, so that adding them does not grow the
    // tables one doubling at a time.
    void reserve(size_t names) {
        size_t want = 64;
        while (want < 2 * names) want <<= 1;
        if (byName_.size() < want) rehash(byName_, want);
        if (byFirstLabel_.size() < want) rehash(byFirstLabel_, want);
        entries_.reserve(2 * names);
    }

    // Adds the name at list position `pos` (positions are added in order, so
    // a key already present keeps its earlier position).
    void add(const char* name, size_t pos) {
        if (!name) name = "";
        ++added_;
        insert(byName_, name, std::strlen(name), pos);
        const char* dot = std::strchr(name, '.');
        if (dot) insert(byFirstLabel_, name, (size_t)(dot - name), pos);
    }

    // The first position whose name matches `name`, -1 when none. Every
    // entry under the keys looked at matches by Machine::nameCompare: the
    // same name ignoring case, a short name that is the first label of a
    // full one, or a full name whose first label is the short one.
    long find(const char* name) const {
        if (!name) name = "";
        long best = -1;
        auto consider = [&](long at) {
            if (at >= 0 && (best < 0 || at < best)) best = at;
        };
        size_t len = std::strlen(name);
        consider(lookup(byName_, name, len));
        const char* dot = std::strchr(name, '.');
        if (dot)
            consider(lookup(byName_, name, (size_t)(dot - name)));  // registered by its short name
        else
            consider(lookup(byFirstLabel_, name, len));  // registered by its full name
        return best;
    }

    // find(name), and when nothing matches, add(name, pos) and -1: one
    // pass over the name hashes both it and its first label, and the slot a
    // look-up ends on takes the new name.
    long findOrAdd(const char* name, size_t pos) {
        if (!name) name = "";
        size_t len = 0, label = 0;
        unsigned whole = 0, first = 0;
        hashBoth(name, len, label, whole, first);
        const bool dot = label < len;
        long best = -1;
        size_t at = 0;
        if (!byName_.empty()) {
            at = slotOf(byName_, whole, name, len);
            if (byName_[at]) best = (long)entries_[byName_[at] - 1].pos;
        }
        long other = dot ? lookup(byName_, first, name, label) : lookup(byFirstLabel_, whole, name, len);
        if (other >= 0 && (best < 0 || other < best)) best = other;
        if (best >= 0) return best;
        ++added_;
        if (byName_.empty() || 2 * (nameCount_ + 1) > byName_.size()) {
            insert(byName_, whole, name, len, pos);
        } else {
            place(byName_, at, whole, name, len, pos);
        }
        if (dot) insert(byFirstLabel_, first, name, label, pos);
        return -1;
    }

private:
    // A key (lower case, in keys_) and the first position added under it.
    struct Entry {
        unsigned hash;
        unsigned offset;
        unsigned length;
        unsigned pos;
    };
    // Open addressing: entry index + 1 (0: free), a power of two long.
    typedef std::vector<unsigned> Slots;

    // Host names are ASCII: case is folded without the locale.
    static char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }
    static constexpr size_t kBasis = 1469598103934665603ULL, kPrime = 1099511628211ULL;
    static unsigned mixed(size_t h) { return (unsigned)(h ^ (h >> 29)); }
    static unsigned hashOf(const char* s, size_t n) {
        size_t h = kBasis;  // FNV-1a, case ignored
        for (size_t i = 0; i < n; ++i) {
            h ^= (unsigned char)lower(s[i]);
            h *= kPrime;
        }
        return mixed(h);
    }
    // The length of `s`, the length of its first label (the whole length
    // when it has no dot), and the hashes of both, in one pass.
    static void hashBoth(const char* s, size_t& len, size_t& label, unsigned& whole, unsigned& first) {
        size_t h = kBasis;
        size_t i = 0;
        for (; s[i] && s[i] != '.'; ++i) {
            h ^= (unsigned char)lower(s[i]);
            h *= kPrime;
        }
        label = i;
        first = mixed(h);
        for (; s[i]; ++i) {
            h ^= (unsigned char)lower(s[i]);
            h *= kPrime;
        }
        len = i;
        whole = mixed(h);
    }
    bool same(const Entry& e, unsigned hash, const char* s, size_t n) const {
        if (e.hash != hash || e.length != n) return false;
        const char* k = keys_.data() + e.offset;
        for (size_t i = 0; i < n; ++i)
            if (k[i] != lower(s[i])) return false;
        return true;
    }
    // The slot of the key, else the free slot where it would go.
    size_t slotOf(const Slots& slots, unsigned hash, const char* s, size_t n) const {
        const size_t mask = slots.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            unsigned e = slots[at];
            if (e == 0 || same(entries_[e - 1], hash, s, n)) return at;
        }
    }
    long lookup(const Slots& slots, const char* s, size_t n) const { return lookup(slots, hashOf(s, n), s, n); }
    long lookup(const Slots& slots, unsigned hash, const char* s, size_t n) const {
        if (slots.empty()) return -1;
        unsigned e = slots[slotOf(slots, hash, s, n)];
        return e == 0 ? -1 : (long)entries_[e - 1].pos;
    }
    void insert(Slots& slots, const char* s, size_t n, size_t pos) { insert(slots, hashOf(s, n), s, n, pos); }
    void insert(Slots& slots, unsigned hash, const char* s, size_t n, size_t pos) {
        if (slots.empty() || 2 * (filled(slots) + 1) > slots.size()) grow(slots);
        size_t at = slotOf(slots, hash, s, n);
        if (slots[at] != 0) return;  // an earlier position holds the key
        place(slots, at, hash, s, n, pos);
    }
    // Files the key in the free slot `at`.
    void place(Slots& slots, size_t at, unsigned hash, const char* s, size_t n, size_t pos) {
        Entry e{hash, (unsigned)keys_.size(), (unsigned)n, (unsigned)pos};
        keys_.resize(e.offset + n);
        for (size_t i = 0; i < n; ++i) keys_[e.offset + i] = lower(s[i]);
        entries_.push_back(e);
        slots[at] = (unsigned)entries_.size();
        ++(&slots == &byName_ ? nameCount_ : labelCount_);
    }
    size_t filled(const Slots& slots) const { return &slots == &byName_ ? nameCount_ : labelCount_; }
    void grow(Slots& slots) { rehash(slots, slots.empty() ? 64 : slots.size() * 2); }
    void rehash(Slots& slots, size_t size) {
        Slots bigger(size, 0);
        const size_t mask = bigger.size() - 1;
        for (unsigned e : slots) {
            if (e == 0) continue;
            size_t at = entries_[e - 1].hash & mask;
            while (bigger[at] != 0) at = (at + 1) & mask;
            bigger[at] = e;
        }
        slots.swap(bigger);
    }

    std::string keys_;
    std::vector<Entry> entries_;
    Slots byName_;        // whole names
    Slots byFirstLabel_;  // first labels of full names
    size_t nameCount_ = 0, labelCount_ = 0;
    size_t added_ = 0;
};

#endif

// An index of host names that finds entries the way Machine::nameCompare
// matches names (case ignored; a short name matches a full name whose first
// label it is), in constant time per look-up instead of a walk of the list.
// Entries are positions in the caller's list; the first matching position
// wins, as a walk of the list in order would find it.
#ifndef QV_HOST_NAME_INDEX_H
#define QV_HOST_NAME_INDEX_H

#include <cctype>
#include <cstring>
#include <string>
#include <unordered_map>

#include "Machine.h"

class HostNameIndex {
public:
    void clear() {
        byName_.clear();
        byFirstLabel_.clear();
    }
    size_t size() const { return byName_.size(); }

    // Adds the name at list position `pos` (positions are added in order).
    void add(const char* name, size_t pos) {
        byName_.emplace(lower(name, -1), pos);
        const char* dot = name ? std::strchr(name, '.') : nullptr;
        if (dot) byFirstLabel_.emplace(lower(name, (int)(dot - name)), pos);
    }

    // The first position whose name matches `name`, -1 when none. Every
    // entry under the keys looked at matches by Machine::nameCompare: the
    // same name ignoring case, a short name that is the first label of a
    // full one, or a full name whose first label is the short one.
    long find(const char* name) const {
        if (!name) name = "";
        long best = -1;
        auto consider = [&](const std::unordered_multimap<std::string, size_t>& map, const std::string& key) {
            auto range = map.equal_range(key);
            for (auto it = range.first; it != range.second; ++it)
                if (best < 0 || (long)it->second < best) best = (long)it->second;
        };
        consider(byName_, lower(name, -1));
        const char* dot = std::strchr(name, '.');
        if (dot)
            consider(byName_, lower(name, (int)(dot - name)));  // registered by its short name
        else
            consider(byFirstLabel_, lower(name, -1));  // registered by its full name
        return best;
    }

private:
    static std::string lower(const char* s, int n) {
        std::string k;
        if (!s) return k;
        size_t len = n < 0 ? std::strlen(s) : (size_t)n;
        k.resize(len);
        for (size_t i = 0; i < len; ++i) k[i] = (char)std::tolower((unsigned char)s[i]);
        return k;
    }
    std::unordered_multimap<std::string, size_t> byName_;        // whole name, lower case
    std::unordered_multimap<std::string, size_t> byFirstLabel_;  // first label of full names
};

#endif

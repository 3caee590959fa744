// Configurations as comparable text, for tests that check one read two ways.
#ifndef QV_TEST_CONFIGTEXT_H
#define QV_TEST_CONFIGTEXT_H

#include <algorithm>
#include <string>
#include <vector>

#include "AdminFile.h"

namespace qvtest {

// Every stanza as "type name: key=value ..." (keys in order), sorted.
inline std::vector<std::string> stanzaText(const AdminFile& a) {
    std::vector<std::string> out;
    for (const AdminStanza& s : a.stanzas) {
        std::string t = std::string(admin_type_name(s.type)) + " " + s.name.c_str() + ":";
        for (const ConfigEntry& e : s.keys) t += std::string(" ") + e.keyword.c_str() + "=" + e.value.c_str();
        out.push_back(t);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qvtest

#endif

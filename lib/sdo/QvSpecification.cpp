/*
 * Translates between specification ids and their names through one table, built from
 * QV_SPECIFICATION_LIST on first use and not changed afterwards. Finding a name by id is a hash
 * lookup, while finding an id by name walks the table.
 */
#include "QvSpecification.h"

#include <cstring>
#include <unordered_map>

namespace {

const std::unordered_map<int, const char*>& specificationNames() {
    // A function-local static is initialized once, even when threads race for the first call, and
    // is ready for callers that run during the start of other static objects.
    static const std::unordered_map<int, const char*> table = [] {
        std::unordered_map<int, const char*> t;
// The # operator turns the enumerator into its text, so X(QV_VarDisk, 25014) becomes
// t.emplace(25014, "QV_VarDisk"). If two lines carried the same value, emplace would keep the
// first name and drop the second without an error.
#define QV_SPECIFICATION_NAME(name, value) t.emplace(value, #name);
        QV_SPECIFICATION_LIST(QV_SPECIFICATION_NAME)
#undef QV_SPECIFICATION_NAME
        return t;
    }();
    return table;
}

}  // namespace

const char* specification_name(int id) {
    const auto& t = specificationNames();
    auto it = t.find(id);
    // Both results are string literals, valid for the whole run and not to be freed by the caller.
    return it == t.end() ? "UNKNOWN_SPECIFICATION" : it->second;
}

// Costs a pass over the whole table in the worst case. The comparison is exact, including upper
// and lower case and the QV_ prefix.
int specification_id(const char* name) {
    if (!name) return -1;
    for (const auto& e : specificationNames())
        if (std::strcmp(e.second, name) == 0) return e.first;
    // The ids in the list are 0 or greater, so -1 cannot be mistaken for one of them.
    return -1;
}

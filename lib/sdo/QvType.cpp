/*
 * Turns a type id into a printable name through a table that is filled once from QV_TYPE_LIST, on
 * the first lookup. The returned text belongs to that table, so callers must not free it.
 */
#include "QvType.h"

#include <string>
#include <unordered_map>

namespace {

struct TypeNames {
    std::unordered_map<int, std::string> names;
    TypeNames() {
#define QV_TYPE_NAME(name, value) add(value, #name);
        QV_TYPE_LIST(QV_TYPE_NAME)
#undef QV_TYPE_NAME
    }
    void add(int value, const char* full) {
        std::string n(full);
        if (n.compare(0, 3, "QV_") == 0) n.erase(0, 3);
        // QV_StringType is StringType by now and ends as String.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, "Type") == 0) n.erase(n.size() - 4);
        names.emplace(value, n);  // the first name of a value wins
    }
};

const TypeNames& typeNames() {
    static const TypeNames table;
    return table;
}

}  // namespace

const char* type_to_string(int type) {
    const TypeNames& t = typeNames();
    auto it = t.names.find(type);
    return it == t.names.end() ? "Unknown" : it->second.c_str();
}

/*
 * Keeps one process-wide registry of names, grouped by the integer value of their kind, with one
 * mutex guarding each access to it. List values are first flattened into plain strings and then
 * registered as a batch. Names are kept as std::string copies, so the registry does not depend on
 * the caller's strings.
 */
#include "QvConfigNames.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "ValueElement.h"

namespace {

std::mutex& names_mutex() {
    static std::mutex m;
    return m;
}

std::map<int, std::set<std::string>>& names() {
    static std::map<int, std::set<std::string>> n;
    return n;
}

}  // namespace

void QvConfigNames::insert_stringlist(Element* list, Vector<string>& out) {
    if (!list) return;
    if (list->type() == QV_StringType) {
        string s;
        list->to_string(s);
        out.insert(s);
        return;
    }
    // Other element types add nothing, and so does an array without a string vector.
    if (list->type() != QV_ArrayType) return;
    ArrayElement* a = static_cast<ArrayElement*>(list);
    Vector<string>* v = a->strings();
    if (!v) return;
    for (int i = 0; i < v->size(); ++i) out.insert((*v)[i]);
}

void QvConfigNames::add_stringlist(Element* list, QV_Type type) {
    // The texts are gathered before the mutex is taken, so the lock covers only the insertion.
    Vector<string> texts(0, 5);
    insert_stringlist(list, texts);
    std::lock_guard<std::mutex> g(names_mutex());
    std::set<std::string>& s = names()[(int)type];
    for (int i = 0; i < texts.size(); ++i) s.insert(std::string(texts[i].c_str()));
}

int QvConfigNames::is_config_name(const string& name, QV_Type type) {
    std::lock_guard<std::mutex> g(names_mutex());
    // Uses find because operator[] would add an empty set for each unknown kind asked about.
    auto it = names().find((int)type);
    return it != names().end() && it->second.count(std::string(name.c_str())) ? 1 : 0;
}

void QvConfigNames::add_config_name(const string& name, QV_Type type) {
    std::lock_guard<std::mutex> g(names_mutex());
    names()[(int)type].insert(std::string(name.c_str()));
}

void QvConfigNames::clear_config_names(QV_Type type) {
    std::lock_guard<std::mutex> g(names_mutex());
    if (type == QV_MaxType)
        names().clear();
    else
        names().erase((int)type);
}

#include "QvConfig.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "ConfigFile.h"
#include "MasterConfigData.h"
#include "QvConfigStats.h"
#include "QvPaths.h"
#include "ValueElement.h"

QvCluster* QvConfig::this_cluster = nullptr;
int QvConfig::global_config_count = 0;
int QvConfig::configurator_startup = 0;
int QvConfig::configurator_force_parse = 0;
int QvConfig::Terse = 0;
int QvConfig::Silent = 0;

const char* get_quov_cfg() { return access(QV_MASTER_CONFIG_FILE, F_OK) == 0 ? QV_MASTER_CONFIG_FILE : nullptr; }

QvConfig::QvConfig() : config_count(0), config_count_lock(1, 0), mcluster_vector(0, 5), master_config(nullptr), config_stats(nullptr) {}

QvConfig::QvConfig(const string& stanza_name)
    : ConfigContext(stanza_name), config_count(0), config_count_lock(1, 0), mcluster_vector(0, 5),
      master_config(nullptr), config_stats(nullptr) {}

QvConfig::~QvConfig() {
    delete master_config;
    delete config_stats;
}

void QvConfig::setMasterConfigData(MasterConfigData* data) {
    if (data == master_config) return;
    delete master_config;
    master_config = data;
}

MasterConfigData* QvConfig::masterConfig(const char* path) {
    ConfigDiagnostics diag;
    return MasterConfigData::read(path ? string(path) : string(QV_MASTER_CONFIG_FILE), diag);
}

int QvConfig::isDBConfigured() { return master_config && (master_config->_flags & SOURCE_IS_DB) ? 1 : 0; }

// ---------------------------------------------------------------- names

namespace {

std::mutex& names_mutex() {
    static std::mutex m;
    return m;
}

std::map<int, std::set<std::string>>& names() {
    static std::map<int, std::set<std::string>> n;
    return n;
}

// The texts of a string element or an array of strings.
void texts_of(Element* list, Vector<string>& out) {
    if (!list) return;
    if (list->type() == QV_StringType) {
        string s;
        list->to_string(s);
        out.insert(s);
        return;
    }
    if (list->type() != QV_ArrayType) return;
    ArrayElement* a = static_cast<ArrayElement*>(list);
    Vector<string>* v = a->strings();
    if (!v) return;
    for (int i = 0; i < v->size(); ++i) out.insert((*v)[i]);
}

}  // namespace

void QvConfig::add_stringlist(Element* list, QV_Type type) {
    Vector<string> texts(0, 5);
    texts_of(list, texts);
    std::lock_guard<std::mutex> g(names_mutex());
    std::set<std::string>& s = names()[(int)type];
    for (int i = 0; i < texts.size(); ++i) s.insert(std::string(texts[i].c_str()));
}

void QvConfig::insert_stringlist(Element* list, Vector<string>& out) { texts_of(list, out); }

int QvConfig::is_config_name(const string& name, QV_Type type) {
    std::lock_guard<std::mutex> g(names_mutex());
    auto it = names().find((int)type);
    return it != names().end() && it->second.count(std::string(name.c_str())) ? 1 : 0;
}

void QvConfig::add_config_name(const string& name, QV_Type type) {
    std::lock_guard<std::mutex> g(names_mutex());
    names()[(int)type].insert(std::string(name.c_str()));
}

void QvConfig::clear_config_names(QV_Type type) {
    std::lock_guard<std::mutex> g(names_mutex());
    if (type == QV_MaxType)
        names().clear();
    else
        names().erase((int)type);
}

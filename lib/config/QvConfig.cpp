/*
 * Keeps the process-wide configuration variables and the ownership of the master configuration
 * record: masterConfig makes a record, setMasterConfigData takes it over, the destructor frees it,
 * and isDBConfigured tests its flags.
 */
#include "QvConfig.h"

#include <unistd.h>

#include "ConfigFile.h"
#include "MasterConfigData.h"
#include "QvConfigStats.h"
#include "QvPaths.h"

QvCluster* QvConfig::this_cluster = nullptr;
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
    // Handing in the record already held must change nothing; without this test it would be
    // deleted and then kept as a dangling pointer.
    if (data == master_config) return;
    delete master_config;
    master_config = data;
}

MasterConfigData* QvConfig::masterConfig(const char* path) {
    // Diagnostics of the read end with this local object; the caller sees only the returned
    // pointer.
    ConfigDiagnostics diag;
    return MasterConfigData::read(path ? string(path) : string(QV_MASTER_CONFIG_FILE), diag);
}

int QvConfig::isDBConfigured() { return master_config && (master_config->_flags & SOURCE_IS_DB) ? 1 : 0; }

/*
 * Chains the two steps of a load, the master file first and then the configuration it names, and
 * reduces them to one outcome.
 */
#include "MasterFileLoad.h"

#include "ConfigFile.h"
#include "Dprintf.h"
#include "MasterConfigData.h"
#include "QvConfig.h"

MasterFileLoad::Outcome MasterFileLoad::run(QvConfig& config, const char* who, string* master_file) {
    string file = MasterConfigData::fileToRead();
    // Filled in before the read, so the caller has the name for its own messages even when the
    // file is unreadable.
    if (master_file) *master_file = file;
    ConfigDiagnostics diag;
    MasterConfigData* data = MasterConfigData::read(file, diag);
    if (!data) {
        dprintfx(D_ALWAYS, "%s: The master configuration file %s cannot be read.\n", who, file.c_str());
        return MASTER_FILE_UNREADABLE;
    }
    config.setMasterConfigData(data);
    return config.read(QV_MaxType) == 0 ? IN_FORCE : REFUSED;
}

void MasterFileLoad::reportRefused(const char* who, const string& master_file) {
    dprintfx(D_ALWAYS, "%s: The configuration named by %s is not in force.\n", who, master_file.c_str());
}

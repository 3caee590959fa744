// Puts a configuration in force: reads and checks the files (ConfigPlan),
// and only when the whole configuration holds together builds the cluster,
// region and machine group objects anew, files the configured machines under
// their groups, stamps every object with a new generation and advances the
// generation in force (QvConfigGeneration). A refused configuration changes
// nothing: the configuration in force before stays.
//
// Machines keep their objects across loads (a daemon's machine object holds
// what the daemon knows of the machine): a machine that is still configured
// gets its new values and joins the new generation; one that was dropped stays
// registered but is no longer current and no longer a cluster member.
// What the daemons know of a region or of the cluster at run time (the active
// region manager, the energy-aware switch) is carried over to the new objects.
//
// Callers hold the configuration lock (NetProcess::config_lock) for writing;
// loads are serialised among themselves in any case.
#ifndef QV_CONFIGLOADER_H
#define QV_CONFIGLOADER_H

#include <vector>

#include "ConfigFile.h"
#include "ConfigPlan.h"
#include "QvString.h"

class QvConfig;

class ConfigLoader {
public:
    // Loads `config_files` and the administration file they name. `owner`
    // (the process configuration object, may be null) is stamped with the
    // new generation. Returns 1 when the configuration is in force, 0 when it
    // was refused (reasons in `diag`, each also logged).
    static int load(const std::vector<string>& config_files, ConfigDiagnostics& diag, QvConfig* owner = nullptr);
    // The same for a plan whose configuration and administration entries are
    // filled already (read from the configuration database); takes `plan`
    // over. `source` names where it came from in log lines.
    static int loadPlan(ConfigPlan* plan, const string& source, ConfigDiagnostics& diag, QvConfig* owner = nullptr);

    // The plan of the configuration in force, null before the first load;
    // its stanzas are released (ConfigPlan::releaseStanzas) once in force.
    // Valid while the caller holds the configuration lock.
    static const ConfigPlan* inForce();

    // Drops the configuration in force and empties the machine, machine
    // group and name registries (tests; process end).
    static void clear();

private:
    static int putInForce(ConfigPlan* plan, const string& source, QvConfig* owner);
};

#endif

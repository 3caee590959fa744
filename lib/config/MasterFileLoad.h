// MasterFileLoad: how a daemon puts its configuration in force. It reads the
// master configuration file this process may read
// (MasterConfigData::fileToRead: QUOV_CONFIG only where the environment
// counts), gives its data to the process configuration object and loads the
// configuration they name (QvConfig::read, ConfigLoader).
#ifndef QV_MASTERFILELOAD_H
#define QV_MASTERFILELOAD_H

#include "QvString.h"

class QvConfig;

class MasterFileLoad {
public:
    enum Outcome {
        IN_FORCE = 0,                // the configuration named is in force
        MASTER_FILE_UNREADABLE = -1, // the master file cannot be read (logged)
        REFUSED = -2                 // the configuration named was refused
    };

    // Reads the master file into `config` (its data replace the object's
    // only when the file could be read) and loads the configuration it
    // names. `who` begins the log line of an unreadable master file; the
    // file read is left in `master_file` when given.
    static Outcome run(QvConfig& config, const char* who, string* master_file = nullptr);

    // Logs that the configuration `master_file` names is not in force.
    static void reportRefused(const char* who, const string& master_file);
};

#endif

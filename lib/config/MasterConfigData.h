// The master configuration file (QV_MASTER_CONFIG_FILE, /etc/Quov.cfg): the
// product's user and group and the source of the configuration, as
// `Key = value` lines (keys compared ignoring case, '#' comment lines):
//   QuovUserid        the administrative user (default "quov")
//   QuovGroupid       its group (default "quov")
//   QuovConfig        the configuration file(s), blank- or comma-separated
//   QuovDB            the database data source; "none" or empty: not used
//   QuovConfigServer  configuration-server host names
//   QuovConfigShmKey  the key of the shared-memory configuration segment
// Each source named sets its bit in _flags; with none named the configuration
// file is "Quov_config" in the home directory of QuovUserid.
#ifndef QV_MASTERCONFIGDATA_H
#define QV_MASTERCONFIGDATA_H

#include "QvString.h"
#include "Vector.h"

class ConfigDiagnostics;

enum Config_flags_t {
    SOURCE_IS_DB = 1,
    SOURCE_IS_FILES = 2,
    SOURCE_IS_SERVER = 4,
    SHM_KEY_IS_CONFIGURED = 8
};

struct MasterConfigData {
    MasterConfigData();

    int _flags;                  // Config_flags_t bits
    string odbc_stanza;          // QuovDB
    Vector<string> server_hosts; // QuovConfigServer
    string shmkey_pathname;      // the file the segment key is derived from
    string master_config_file;   // the file these data were read from
    int configured_shmkey;       // QuovConfigShmKey (0 when not set)
    string quov_userid;          // QuovUserid
    string quov_groupid;         // QuovGroupid
    Vector<string> config_files; // QuovConfig, or the default file

    // Reads `path`. Returns a new record, or null (reported) when the file
    // cannot be read. Unknown keys and bad values are reported with file and
    // line and ignored.
    static MasterConfigData* read(const string& path, ConfigDiagnostics& diag);

    // The master configuration file this process reads: QUOV_CONFIG when it
    // is set, not empty and the environment counts (TrustedEnv.h), else
    // QV_MASTER_CONFIG_FILE.
    static string fileToRead();
};

// The value of `key` (case ignored) in a file of `Key = value` lines such as
// the master configuration file (the last line that sets it): 1, or 0 when the
// file cannot be read or does not set the key.
int get_config_value(const char* file, const char* key, string& value);

#endif

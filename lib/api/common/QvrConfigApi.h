// qvr_config: the configuration database operations of the configuration
// database command. The data source is the master configuration file's
// QuovDB; the user and password come from the toolkit's record when it
// names the same data source, else from the data source itself.
//
// Lists are NULL-ended arrays of malloc'd strings. The result list (for the
// keyword and stanza displays) is made by the call; the caller frees it.
#ifndef QV_QVRCONFIGAPI_H
#define QV_QVRCONFIGAPI_H

class QvError;

enum QVR_config_op {
    R_CONFIG_NONE = -1,
    R_CONFIG_I = 0,         // initialise from configuration files
    R_CONFIG_C = 1,         // change keywords of machines
    R_CONFIG_D = 2,         // display keywords of machines
    R_CONFIG_STANZA_C = 3,  // change a stanza
    R_CONFIG_STANZA_D = 4,  // display stanzas
    R_CONFIG_STANZA_A = 5,  // add a stanza
    R_CONFIG_STANZA_R = 6,  // remove a stanza
    R_CONFIG_STANZA_F = 7   // add the stanzas of a file
};

// Results of qvr_config.
enum {
    QVR_CONFIG_OK = 0,
    QVR_CONFIG_ERROR = -1,          // bad arguments; no connection (2544-001, 2544-002)
    QVR_CONFIG_DB_FAILED = -2,      // a statement failed
    QVR_CONFIG_CHECK_FAILED = -3,   // the configuration would not hold together (2544-013)
    QVR_CONFIG_COMMIT_FAILED = -4,  // the change could not be committed
    QVR_CONFIG_NOT_FOUND = -5,      // no such machine or stanza
    QVR_CONFIG_EXISTS = -6,         // the stanza to add exists already
    QVR_CONFIG_NO_FILE = -7,        // a file cannot be read
    QVR_CONFIG_BAD_STANZA = -8,     // a stanza word that is not type=name
    QVR_CONFIG_NO_DATA = -9,        // the database holds no configuration
    QVR_CONFIG_NO_ODBC = -10,       // the ODBC driver manager cannot be loaded
    QVR_CONFIG_NO_QUOVDB = -11      // the master configuration file names no database
};

// `version` is the caller's interface version (410). `items`, `hosts` and
// `result` as the operation needs (see QVR_config_op); `no_reconfig` asks
// that the daemons are not told to reconfigure.
int qvr_config(int version, int op, char** items, char*** result, char** hosts, QvError** error, int no_reconfig);

// The same with the master configuration file `master` (null: none).
int qvr_config_master(const char* master, int version, int op, char** items, char*** result, char** hosts,
                      QvError** error, int no_reconfig);

// Frees a NULL-ended list of malloc'd strings.
void qvr_config_free_list(char** list);

#endif

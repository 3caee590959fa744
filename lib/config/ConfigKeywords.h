// The keywords of the configuration file: ONE table (QV_CONFIG_KEYWORDS) that
// names each keyword, the kind of its value, the member of ConfigSettings that
// holds it, its default and its bounds. Defaults are texts and go through the
// same $(KEYWORD) expansion and parsing as values from the file, so a default
// may refer to another keyword ("$(LOG)/ResourceMgrLog").
//
// Kinds: STRING (any text), INT (decimal int in [min, max]), INT64 (decimal
// 64-bit int, at least min), BOOL (true/false, yes/no, on/off, 1/0, any case),
// LIST (names separated by blanks or commas), DEBUG (debug words of the log,
// see parse_debug_flags; unknown words are reported, the text is kept).
// docs/configuration.md describes every keyword for administrators.
#ifndef QV_CONFIGKEYWORDS_H
#define QV_CONFIGKEYWORDS_H

#include <climits>

#include "QvString.h"
#include "Vector.h"

// X(NAME, KIND, member, "default", min, max)
#define QV_CONFIG_KEYWORDS(X)                                                          \
    /* where things are */                                                             \
    X(ADMIN_FILE, STRING, admin_file, "", 0, 0)                                        \
    X(BIN, STRING, bin, "", 0, 0)                                                      \
    X(LOG, STRING, log, "/tmp/log", 0, 0)                                              \
    X(SPOOL, STRING, spool, "/tmp/spool", 0, 0)                                        \
    X(EXECUTE, STRING, execute, "/tmp/execute", 0, 0)                                  \
    X(COMM, STRING, comm, "/tmp", 0, 0)                                                \
    X(HISTORY, STRING, history, "$(SPOOL)/history", 0, 0)                              \
    X(RESERVATION_HISTORY, STRING, reservation_history, "$(SPOOL)/reservation_history", 0, 0) \
    X(SAVELOGS, STRING, savelogs, "", 0, 0)                                            \
    X(SAVE_ALL_LOGS, BOOL, save_all_logs, "false", 0, 0)                               \
    X(ACCT, LIST, acct, "", 0, 0)                                                      \
    X(RAS_DIR, STRING, ras_dir, "", 0, 0)                                              \
    X(QUOV_ADMIN, LIST, quov_admin, "", 0, 0)                                          \
    X(QV_RSH_COMMAND, STRING, qv_rsh_command, "/usr/bin/rsh", 0, 0)                    \
    /* logs shared by the daemons */                                                   \
    X(MAX_LOG_SIZE, INT64, max_log_size, "67108864", 0, 0)                             \
    X(LOG_BUFFER_SIZE, INT64, log_buffer_size, "0", 0, 0)                              \
    /* programs the master starts */                                                   \
    X(MASTER, STRING, master, "", 0, 0)                                                \
    X(RESOURCE_MGR, STRING, resource_mgr, "", 0, 0)                                    \
    X(REGION_MGR, STRING, region_mgr, "", 0, 0)                                        \
    X(NEGOTIATOR, STRING, negotiator, "", 0, 0)                                        \
    X(SCHEDD, STRING, schedd, "", 0, 0)                                                \
    X(STARTD, STRING, startd, "", 0, 0)                                                \
    X(STARTER, STRING, starter, "", 0, 0)                                              \
    X(KBDD, STRING, kbdd, "", 0, 0)                                                    \
    X(START_DAEMONS, BOOL, start_daemons, "true", 0, 0)                                \
    X(RESTARTS_PER_HOUR, INT, restarts_per_hour, "12", 0, INT_MAX)                     \
    X(PUBLISH_OBITUARIES, BOOL, publish_obituaries, "true", 0, 0)                      \
    X(OBITUARY_LOG_LENGTH, INT, obituary_log_length, "25", 0, INT_MAX)                 \
    /* the scheduling daemons the master starts: logs, core-dump directories, ports */ \
    X(NEGOTIATOR_LOG, STRING, negotiator_log, "$(LOG)/NegotiatorLog", 0, 0)           \
    X(SCHEDD_LOG, STRING, schedd_log, "$(LOG)/ScheddLog", 0, 0)                        \
    X(STARTD_LOG, STRING, startd_log, "$(LOG)/StartdLog", 0, 0)                        \
    X(STARTER_LOG, STRING, starter_log, "$(LOG)/StarterLog", 0, 0)                     \
    X(KBDD_LOG, STRING, kbdd_log, "$(LOG)/KbddLog", 0, 0)                              \
    X(KBDD_RUNS_HERE, BOOL, kbdd_runs_here, "false", 0, 0)                             \
    X(NEGOTIATOR_COREDUMP_DIR, STRING, negotiator_coredump_dir, "", 0, 0)              \
    X(SCHEDD_COREDUMP_DIR, STRING, schedd_coredump_dir, "", 0, 0)                      \
    X(STARTD_COREDUMP_DIR, STRING, startd_coredump_dir, "", 0, 0)                      \
    X(STARTER_COREDUMP_DIR, STRING, starter_coredump_dir, "", 0, 0)                    \
    X(KBDD_COREDUMP_DIR, STRING, kbdd_coredump_dir, "", 0, 0)                          \
    X(RESOURCE_MGR_COREDUMP_DIR, STRING, resource_mgr_coredump_dir, "", 0, 0)          \
    X(REGION_MGR_COREDUMP_DIR, STRING, region_mgr_coredump_dir, "", 0, 0)              \
    X(SCHEDD_STATUS_PORT, INT, schedd_status_port, "9606", 1, 65535)                   \
    X(NEGOTIATOR_STREAM_PORT, INT, negotiator_stream_port, "9614", 1, 65535)           \
    /* master */                                                                       \
    X(MASTER_LOG, STRING, master_log, "", 0, 0)                                        \
    X(MASTER_DEBUG, DEBUG, master_debug, "", 0, 0)                                     \
    X(MAX_MASTER_LOG, INT64, max_master_log, "$(MAX_LOG_SIZE)", 0, 0)                  \
    X(MASTER_LOG_BUFFER_SIZE, INT64, master_log_buffer_size, "$(LOG_BUFFER_SIZE)", 0, 0) \
    X(TRUNC_MASTER_LOG_ON_OPEN, BOOL, trunc_master_log_on_open, "false", 0, 0)         \
    X(MASTER_STREAM_PORT, INT, master_stream_port, "9616", 1, 65535)                   \
    X(MASTER_DGRAM_PORT, INT, master_dgram_port, "9617", 1, 65535)                     \
    X(MASTER_CONFIG_PORT, INT, master_config_port, "9601", 1, 65535)                   \
    /* resource manager */                                                             \
    X(RESOURCE_MGR_LIST, LIST, resource_mgr_list, "", 0, 0)                            \
    X(RESOURCE_MGR_PORT, INT, resource_mgr_port, "9618", 1, 65535)                     \
    X(RESOURCE_MGR_LOG, STRING, resource_mgr_log, "$(LOG)/ResourceMgrLog", 0, 0)       \
    X(RESOURCE_MGR_DEBUG, DEBUG, resource_mgr_debug, "", 0, 0)                         \
    X(MAX_RESOURCE_MGR_LOG, INT64, max_resource_mgr_log, "$(MAX_LOG_SIZE)", 0, 0)      \
    X(RESOURCE_MGR_LOG_BUFFER_SIZE, INT64, resource_mgr_log_buffer_size, "$(LOG_BUFFER_SIZE)", 0, 0) \
    X(TRUNC_RESOURCE_MGR_LOG_ON_OPEN, BOOL, trunc_resource_mgr_log_on_open, "false", 0, 0) \
    X(MACHINE_UPDATE_INTERVAL, INT, machine_update_interval, "300", 0, INT_MAX)        \
    X(MACHINE_AUTHENTICATE, BOOL, machine_authenticate, "false", 0, 0)                 \
    X(STALE_ENERGY_TAG_CLEANUP, INT, stale_energy_tag_cleanup, "0", INT_MIN, INT_MAX)  \
    X(CM_CHECK_USERID, BOOL, cm_check_userid, "true", 0, 0)                            \
    X(ENFORCE_CONSUMABLE_RESOURCES, BOOL, enforce_consumable_resources, "false", 0, 0) \
    /* central manager */                                                              \
    X(CENTRAL_MANAGER_LIST, LIST, central_manager_list, "", 0, 0)                      \
    X(COLLECTOR_STREAM_PORT, INT, collector_stream_port, "9612", 1, 65535)             \
    /* the scheduling daemons' stream ports */                                         \
    X(STARTD_STREAM_PORT, INT, startd_stream_port, "9611", 1, 65535)                   \
    X(SCHEDD_STREAM_PORT, INT, schedd_stream_port, "9605", 1, 65535)                   \
    /* region manager */                                                               \
    X(REGION_MGR_PORT, INT, region_mgr_port, "9680", 1, 65535)                         \
    X(REGION_MGR_LOG, STRING, region_mgr_log, "$(LOG)/RegionMgrLog", 0, 0)             \
    X(REGION_MGR_DEBUG, DEBUG, region_mgr_debug, "", 0, 0)                             \
    X(MAX_REGION_MGR_LOG, INT64, max_region_mgr_log, "$(MAX_LOG_SIZE)", 0, 0)          \
    X(REGION_MGR_LOG_BUFFER_SIZE, INT64, region_mgr_log_buffer_size, "$(LOG_BUFFER_SIZE)", 0, 0) \
    X(TRUNC_REGION_MGR_LOG_ON_OPEN, BOOL, trunc_region_mgr_log_on_open, "false", 0, 0) \
    X(REGION_MGR_UPDATE_INTERVAL, INT, region_mgr_update_interval, "60", INT_MIN, INT_MAX) \
    X(ADAPTER_HEARTBEAT_INTERVAL, INT, adapter_heartbeat_interval, "30", 1, INT_MAX)   \
    X(ADAPTER_HEARTBEAT_RETRIES, INT, adapter_heartbeat_retries, "3", 1, INT_MAX)      \
    X(ADAPTER_HEARTBEAT_PORT, INT, adapter_heartbeat_port, "9682", 1, 65535)           \
    /* failover of the managers */                                                     \
    X(FAILOVER_HEARTBEAT_INTERVAL, INT, failover_heartbeat_interval, "300", INT_MIN, INT_MAX) \
    X(FAILOVER_HEARTBEAT_RETRIES, INT, failover_heartbeat_retries, "6", INT_MIN, INT_MAX) \
    X(CENTRAL_MANAGER_HEARTBEAT_INTERVAL, INT, central_manager_heartbeat_interval, "$(FAILOVER_HEARTBEAT_INTERVAL)", INT_MIN, INT_MAX) \
    X(CENTRAL_MANAGER_TIMEOUT, INT, central_manager_timeout, "$(FAILOVER_HEARTBEAT_RETRIES)", INT_MIN, INT_MAX) \
    X(RESOURCE_MANAGER_HEARTBEAT_INTERVAL, INT, resource_manager_heartbeat_interval, "$(FAILOVER_HEARTBEAT_INTERVAL)", INT_MIN, INT_MAX) \
    X(RESOURCE_MANAGER_TIMEOUT, INT, resource_manager_timeout, "$(FAILOVER_HEARTBEAT_RETRIES)", INT_MIN, INT_MAX) \
    /* policies the master checks */                                                   \
    X(POLLING_FREQUENCY, INT, polling_frequency, "5", 1, INT_MAX)                      \
    X(POLLS_PER_UPDATE, INT, polls_per_update, "24", 1, INT_MAX)                       \
    X(JOB_LIMIT_POLICY, INT, job_limit_policy, "120", INT_MIN, INT_MAX)                \
    X(JOB_ACCT_Q_POLICY, INT, job_acct_q_policy, "300", INT_MIN, INT_MAX)              \
    /* security */                                                                     \
    X(SEC_MECHANISM, STRING, sec_mechanism, "", 0, 0)                                  \
    X(DCE_ENABLEMENT, BOOL, dce_enablement, "false", 0, 0)                             \
    X(CKPT_MIN_UID, INT, ckpt_min_uid, "1000", 0, INT_MAX)                             \
    /* file-system monitor: minutes, bytes of free space, free inodes */              \
    X(FS_INTERVAL, INT, fs_interval, "5", INT_MIN, INT_MAX)                            \
    X(FS_NOTIFY_LOWER, INT64, fs_notify_lower, "1073741824", 0, 0)                     \
    X(FS_NOTIFY_UPPER, INT64, fs_notify_upper, "2147483648", 0, 0)                     \
    X(FS_SUSPEND_LOWER, INT64, fs_suspend_lower, "536870912", 0, 0)                    \
    X(FS_SUSPEND_UPPER, INT64, fs_suspend_upper, "1073741824", 0, 0)                   \
    X(FS_TERMINATE_LOWER, INT64, fs_terminate_lower, "104857600", 0, 0)                \
    X(FS_TERMINATE_UPPER, INT64, fs_terminate_upper, "209715200", 0, 0)                \
    X(INODE_NOTIFY_LOWER, INT64, inode_notify_lower, "1000", 0, 0)                     \
    X(INODE_NOTIFY_UPPER, INT64, inode_notify_upper, "2000", 0, 0)                     \
    X(INODE_SUSPEND_LOWER, INT64, inode_suspend_lower, "500", 0, 0)                    \
    X(INODE_SUSPEND_UPPER, INT64, inode_suspend_upper, "1000", 0, 0)                   \
    X(INODE_TERMINATE_LOWER, INT64, inode_terminate_lower, "100", 0, 0)                \
    X(INODE_TERMINATE_UPPER, INT64, inode_terminate_upper, "200", 0, 0)

enum ConfigValueKind { CFG_STRING, CFG_INT, CFG_INT64, CFG_BOOL, CFG_LIST, CFG_DEBUG };

// C++ type of each kind.
#define QV_CFG_TYPE_STRING string
#define QV_CFG_TYPE_INT int
#define QV_CFG_TYPE_INT64 long long
#define QV_CFG_TYPE_BOOL int
#define QV_CFG_TYPE_LIST Vector<string>
#define QV_CFG_TYPE_DEBUG string

// The values of every keyword. A default-constructed object holds the
// table's defaults (expanded and parsed).
struct ConfigSettings {
    ConfigSettings();
#define QV_CFG_MEMBER(NAME, KIND, member, def, lo, hi) QV_CFG_TYPE_##KIND member;
    QV_CONFIG_KEYWORDS(QV_CFG_MEMBER)
#undef QV_CFG_MEMBER
};

// One entry of the table.
struct ConfigKeyword {
    const char* name;
    ConfigValueKind kind;
    const char* default_text;
    long long min_value;  // INT and INT64 only
    long long max_value;  // INT only
    // Where the value goes (the member of `kind`'s type; the others are null).
    string ConfigSettings::*string_var;
    int ConfigSettings::*int_var;
    long long ConfigSettings::*int64_var;
    Vector<string> ConfigSettings::*list_var;
};

// The table, in the order above; `count` receives its length.
const ConfigKeyword* config_keywords(int* count);
// The entry of a keyword (case ignored), null when it is not a keyword.
const ConfigKeyword* find_config_keyword(const char* name);

// Parses `text` as a value of `kw` into `settings`. Returns 1, or 0 with a
// reason in `why` (nothing stored). Debug words that are not known are
// returned in `unknown` (blank-separated); the text is stored nonetheless.
int parse_config_value(const ConfigKeyword& kw, const string& text, ConfigSettings& settings, string& why,
                       string* unknown = nullptr);

// Value parsers shared with the administration file.
int parse_config_int(const string& text, long long lo, long long hi, int& out, string& why);
int parse_config_int64(const string& text, long long lo, long long& out, string& why);
int parse_config_bool(const string& text, int& out, string& why);
// Names separated by blanks or commas (empty entries dropped).
void parse_config_list(const string& text, Vector<string>& out);

#endif

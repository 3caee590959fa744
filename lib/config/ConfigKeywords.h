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
//
// Each row also says whether a reconfiguration (SIGHUP) puts a changed value
// in force, and describes the keyword in one line:
//   YES   every daemon that reads it follows a changed value;
//   NO    read once at start: the daemons must be restarted;
//   PART  some readers follow a change, others keep what they took at start
//         (a daemon's own listener, its log); the description says which;
//   NONE  no daemon reads it (only commands, which read the configuration at
//         each run, or no program at all).
// The keyword tables of docs/configuration.md are generated from the rows by
// tools/keywords (target keyword-table); which programs read a keyword is
// found there from the programs' sources, not written here.
#ifndef QV_CONFIGKEYWORDS_H
#define QV_CONFIGKEYWORDS_H

#include <climits>

#include "QvString.h"
#include "Vector.h"

// X(NAME, KIND, member, "default", min, max, SIGHUP, "description")
#define QV_CONFIG_KEYWORDS(X)                                                                                  \
    /* where things are */                                                                                     \
    X(ADMIN_FILE, STRING, admin_file, "", 0, 0, YES,                                                           \
      "the administration file; required")                                                                     \
    X(BIN, STRING, bin, "", 0, 0, YES,                                                                         \
      "directory of the programs")                                                                             \
    X(LOG, STRING, log, "/tmp/log", 0, 0, YES,                                                                 \
      "directory of the log files and of the manager record files")                                            \
    X(SPOOL, STRING, spool, "/tmp/spool", 0, 0, PART,                                                          \
      "spool directory (job key sets, scheduler registrations, spooled jobs); must be an absolute path: "      \
      "the resource manager does not start with an empty or relative one ([schedulers.md](schedulers.md)); "   \
      "the resource manager takes it at start")                                                                \
    X(EXECUTE, STRING, execute, "/tmp/execute", 0, 0, YES,                                                     \
      "execute directory of the startd")                                                                       \
    X(COMM, STRING, comm, "/tmp", 0, 0, NO,                                                                    \
      "communication directory (Unix-domain sockets): every user's commands connect there and each daemon "    \
      "makes its socket there, so it must be reachable by every user, mode 1777 "                              \
      "([installing.md](installing.md#the-products-user-and-its-directories))")                                \
    X(HISTORY, STRING, history, "$(SPOOL)/history", 0, 0, YES,                                                 \
      "job history file")                                                                                      \
    X(RESERVATION_HISTORY, STRING, reservation_history, "$(SPOOL)/reservation_history", 0, 0, YES,             \
      "reservation history file")                                                                              \
    X(GLOBAL_HISTORY, STRING, global_history, "", 0, 0, NONE,                                                  \
      "directory of the global history files that `qvracctmrg` writes")                                        \
    X(SAVELOGS, STRING, savelogs, "", 0, 0, YES,                                                               \
      "directory where old logs are saved")                                                                    \
    X(SAVE_ALL_LOGS, BOOL, save_all_logs, "false", 0, 0, YES,                                                  \
      "save old logs in `SAVELOGS`; the master watches `SAVELOGS` while it is on")                            \
    X(ACCT, LIST, acct, "", 0, 0, YES,                                                                         \
      "accounting: `A_ON` (the file-system monitor watches the history file's directory too), `A_RES` (the "   \
      "reservation history's)")                                                                                \
    X(RAS_DIR, STRING, ras_dir, "", 0, 0, YES,                                                                 \
      "directory of the RAS files (`RM.RAS`, `MASTER.RAS`, `RegionMgr.RAS`); empty: the `LOG` directory")      \
    X(QUOV_ADMIN, LIST, quov_admin, "", 0, 0, YES,                                                             \
      "administrators: user names, also the recipients of the daemons' mail; the master requires it")          \
    X(QV_RSH_COMMAND, STRING, qv_rsh_command, "default", 0, 0, NONE,                                           \
      "remote shell of `qvrctl`: `default` is /usr/bin/rsh, not looked for; any other value must name an "     \
      "existing file")                                                                                         \
    /* logs shared by the daemons */                                                                           \
    X(MAX_LOG_SIZE, INT64, max_log_size, "67108864", 0, 0, NONE,                                               \
      "bytes after which a log is rotated")                                                                    \
    X(LOG_BUFFER_SIZE, INT64, log_buffer_size, "0", 0, 0, NONE,                                                \
      "bytes of log lines kept in memory for a dump (0: none)")                                                \
    X(COMMAND_DEBUG, DEBUG, command_debug, "", 0, 0, NONE,                                                     \
      "debug words of the job launch helpers (the user proxy's log, and `QV_COMMAND_DEBUG` in the "            \
      "environment of the user instance it starts); empty: none")                                              \
    /* programs the master starts */                                                                           \
    X(MASTER, STRING, master, "", 0, 0, YES,                                                                   \
      "the master program; the master requires it to be executable")                                           \
    X(RESOURCE_MGR, STRING, resource_mgr, "", 0, 0, YES,                                                       \
      "the resource manager program")                                                                          \
    X(REGION_MGR, STRING, region_mgr, "", 0, 0, YES,                                                           \
      "the region manager program")                                                                            \
    X(NEGOTIATOR, STRING, negotiator, "", 0, 0, YES,                                                           \
      "the central manager program")                                                                           \
    X(SCHEDD, STRING, schedd, "", 0, 0, YES,                                                                   \
      "the schedd program")                                                                                    \
    X(STARTD, STRING, startd, "", 0, 0, YES,                                                                   \
      "the startd program")                                                                                    \
    X(STARTER, STRING, starter, "", 0, 0, YES,                                                                 \
      "the starter program")                                                                                   \
    X(KBDD, STRING, kbdd, "", 0, 0, YES,                                                                       \
      "the keyboard daemon program")                                                                           \
    X(START_DAEMONS, BOOL, start_daemons, "true", 0, 0, NO,                                                    \
      "`false` makes the master end at start")                                                                 \
    X(RESTARTS_PER_HOUR, INT, restarts_per_hour, "12", 0, INT_MAX, YES,                                        \
      "restarts of a daemon per hour (the master caps it at 120)")                                             \
    X(PUBLISH_OBITUARIES, BOOL, publish_obituaries, "true", 0, 0, YES,                                         \
      "mail the administrators when a daemon dies")                                                            \
    X(OBITUARY_LOG_LENGTH, INT, obituary_log_length, "25", 0, INT_MAX, YES,                                    \
      "lines of the dead daemon's log in the mail")                                                            \
    /* the scheduling daemons the master starts: logs, core-dump directories, ports */                         \
    X(NEGOTIATOR_LOG, STRING, negotiator_log, "$(LOG)/NegotiatorLog", 0, 0, YES,                               \
      "the central manager's log; the master requires it when it starts the central manager and mails its "    \
      "last lines in an obituary")                                                                             \
    X(SCHEDD_LOG, STRING, schedd_log, "$(LOG)/ScheddLog", 0, 0, YES,                                           \
      "the schedd's log; the master requires it when it starts the schedd and mails its last lines in an "     \
      "obituary")                                                                                              \
    X(STARTD_LOG, STRING, startd_log, "$(LOG)/StartdLog", 0, 0, YES,                                           \
      "the startd's log; the master requires it when it starts the startd and mails its last lines in an "     \
      "obituary")                                                                                              \
    X(STARTER_LOG, STRING, starter_log, "$(LOG)/StarterLog", 0, 0, YES,                                        \
      "the starter's log; the master requires it when it starts the starter and mails its last lines in an "   \
      "obituary")                                                                                              \
    X(KBDD_LOG, STRING, kbdd_log, "$(LOG)/KbddLog", 0, 0, YES,                                                 \
      "the keyboard daemon's log; the master requires it when it starts the keyboard daemon and mails its "    \
      "last lines in an obituary")                                                                             \
    X(KBDD_RUNS_HERE, BOOL, kbdd_runs_here, "false", 0, 0, YES,                                                \
      "the master starts the keyboard daemon")                                                                 \
    X(NEGOTIATOR_COREDUMP_DIR, STRING, negotiator_coredump_dir, "", 0, 0, YES,                                 \
      "the central manager's core-dump directory, passed with `-C`; empty passes none")                        \
    X(SCHEDD_COREDUMP_DIR, STRING, schedd_coredump_dir, "", 0, 0, YES,                                         \
      "the schedd's core-dump directory, passed with `-C`; empty passes none")                                 \
    X(STARTD_COREDUMP_DIR, STRING, startd_coredump_dir, "", 0, 0, YES,                                         \
      "the startd's core-dump directory, passed with `-C`; empty passes none")                                 \
    X(STARTER_COREDUMP_DIR, STRING, starter_coredump_dir, "", 0, 0, YES,                                       \
      "the starter's core-dump directory, passed with `-C`; empty passes none")                                \
    X(KBDD_COREDUMP_DIR, STRING, kbdd_coredump_dir, "", 0, 0, YES,                                             \
      "the keyboard daemon's core-dump directory, passed with `-C`; empty passes none")                        \
    X(RESOURCE_MGR_COREDUMP_DIR, STRING, resource_mgr_coredump_dir, "", 0, 0, YES,                             \
      "the resource manager's core-dump directory, passed with `-C`; empty passes none")                       \
    X(REGION_MGR_COREDUMP_DIR, STRING, region_mgr_coredump_dir, "", 0, 0, YES,                                 \
      "the region manager's core-dump directory, passed with `-C`; empty passes none")                         \
    X(SCHEDD_STATUS_PORT, INT, schedd_status_port, "9606", 1, 65535, NO,                                       \
      "the schedd's status port (the master checks it is free at start)")                                      \
    X(NEGOTIATOR_STREAM_PORT, INT, negotiator_stream_port, "9614", 1, 65535, YES,                              \
      "the central manager's negotiator port (flush, dump requests, switches from the master; power states "   \
      "from the resource manager)")                                                                            \
    /* master */                                                                                               \
    X(MASTER_COREDUMP_DIR, STRING, master_coredump_dir, "", 0, 0, NONE,                                        \
      "the master's core-dump directory, which `qvrctl start` passes with `-C` (unless empty or /tmp)")        \
    X(MASTER_LOG, STRING, master_log, "", 0, 0, NO,                                                            \
      "the master's log file; the master requires it")                                                         \
    X(MASTER_DEBUG, DEBUG, master_debug, "", 0, 0, NO,                                                         \
      "debug words of the master's log")                                                                       \
    X(MAX_MASTER_LOG, INT64, max_master_log, "$(MAX_LOG_SIZE)", 0, 0, NO,                                      \
      "size of the master's log")                                                                              \
    X(MASTER_LOG_BUFFER_SIZE, INT64, master_log_buffer_size, "$(LOG_BUFFER_SIZE)", 0, 0, NO,                   \
      "log buffer of the master")                                                                              \
    X(TRUNC_MASTER_LOG_ON_OPEN, BOOL, trunc_master_log_on_open, "false", 0, 0, NO,                             \
      "empty the log when it is opened")                                                                       \
    X(MASTER_STREAM_PORT, INT, master_stream_port, "9616", 1, 65535, PART,                                     \
      "the master's stream port (its listener keeps the port it opened at start)")                             \
    X(MASTER_DGRAM_PORT, INT, master_dgram_port, "9617", 1, 65535, PART,                                       \
      "the master's datagram port (its listener keeps the port it opened at start)")                           \
    X(MASTER_CONFIG_PORT, INT, master_config_port, "9601", 1, 65535, NO,                                       \
      "the master's configuration-service port (open only on a master whose master configuration file "        \
      "names the database: it serves the configuration to the configurators of other machines and records "    \
      "them in the database)")                                                                                 \
    /* resource manager */                                                                                     \
    X(RESOURCE_MGR_LIST, LIST, resource_mgr_list, "", 0, 0, YES,                                               \
      "resource manager machines, primary first (names that are not machines of the administration file "      \
      "are logged and skipped)")                                                                               \
    X(RESOURCE_MGR_PORT, INT, resource_mgr_port, "9618", 1, 65535, PART,                                       \
      "the resource manager's stream port (its listener keeps the port it opened at start)")                   \
    X(RESOURCE_MGR_LOG, STRING, resource_mgr_log, "$(LOG)/ResourceMgrLog", 0, 0, PART,                         \
      "its log file (opened at start; the master's obituaries follow a change)")                               \
    X(RESOURCE_MGR_DEBUG, DEBUG, resource_mgr_debug, "", 0, 0, NO,                                             \
      "debug words of its log")                                                                                \
    X(MAX_RESOURCE_MGR_LOG, INT64, max_resource_mgr_log, "$(MAX_LOG_SIZE)", 0, 0, NO,                          \
      "size of its log")                                                                                       \
    X(RESOURCE_MGR_LOG_BUFFER_SIZE, INT64, resource_mgr_log_buffer_size, "$(LOG_BUFFER_SIZE)", 0, 0, NO,       \
      "its log buffer")                                                                                        \
    X(TRUNC_RESOURCE_MGR_LOG_ON_OPEN, BOOL, trunc_resource_mgr_log_on_open, "false", 0, 0, NO,                 \
      "empty its log when it is opened")                                                                       \
    X(MACHINE_UPDATE_INTERVAL, INT, machine_update_interval, "300", 0, INT_MAX, YES,                           \
      "seconds between liveness checks of the machines; a machine silent for longer is marked down; 0 "        \
      "stops the checks")                                                                                      \
    X(MACHINE_AUTHENTICATE, BOOL, machine_authenticate, "false", 0, 0, YES,                                    \
      "accept transactions only from machines of the configuration")                                           \
    X(STALE_ENERGY_TAG_CLEANUP, INT, stale_energy_tag_cleanup, "0", INT_MIN, INT_MAX, YES,                     \
      "below 1: stale energy tags are not cleaned up")                                                         \
    X(POWER_SUSPEND_ACTION, STRING, power_suspend_action, "", 0, 0, YES,                                     \
      "how the power command suspends a node: \"shutdown\" powers it off (-o), \"reset\" resets it (-r), "   \
      "anything else puts it in standby")                                                                      \
    X(CM_CHECK_USERID, BOOL, cm_check_userid, "true", 0, 0, YES,                                               \
      "check the user of job and job queue summary queries: the user name and user id a request carries "      \
      "must name the same user on the resource manager's machine, else the request gets an empty answer")      \
    X(ENFORCE_CONSUMABLE_RESOURCES, BOOL, enforce_consumable_resources, "false", 0, 0, NONE,                   \
      "the cluster enforces consumable resources; without it `qvrq -w` only says that they are not enforced")  \
    /* central manager */                                                                                      \
    X(CENTRAL_MANAGER_LIST, LIST, central_manager_list, "", 0, 0, YES,                                         \
      "central manager machines, primary first (unknown names are logged and skipped)")                        \
    X(COLLECTOR_STREAM_PORT, INT, collector_stream_port, "9612", 1, 65535, YES,                                \
      "the central manager's stream port for machine updates (228) and energy data (246)")                     \
    /* the scheduling daemons' stream ports */                                                                 \
    X(STARTD_STREAM_PORT, INT, startd_stream_port, "9611", 1, 65535, YES,                                      \
      "a startd's stream port (verification acknowledgements, 264; the workload statistics `qvrq -w` asks "    \
      "for, 265)")                                                                                             \
    X(SCHEDD_STREAM_PORT, INT, schedd_stream_port, "9605", 1, 65535, YES,                                      \
      "a schedd's stream port (startd versions 228, verification batches 263)")                                \
    /* region manager */                                                                                       \
    X(REGION_MGR_PORT, INT, region_mgr_port, "9680", 1, 65535, PART,                                           \
      "the region manager's stream port (its listener keeps the port it opened at start)")                     \
    X(REGION_MGR_LOG, STRING, region_mgr_log, "$(LOG)/RegionMgrLog", 0, 0, PART,                               \
      "its log file (opened at start; the master's obituaries follow a change)")                               \
    X(REGION_MGR_DEBUG, DEBUG, region_mgr_debug, "", 0, 0, NO,                                                 \
      "debug words of its log")                                                                                \
    X(MAX_REGION_MGR_LOG, INT64, max_region_mgr_log, "$(MAX_LOG_SIZE)", 0, 0, NO,                              \
      "size of its log")                                                                                       \
    X(REGION_MGR_LOG_BUFFER_SIZE, INT64, region_mgr_log_buffer_size, "$(LOG_BUFFER_SIZE)", 0, 0, NO,           \
      "its log buffer")                                                                                        \
    X(TRUNC_REGION_MGR_LOG_ON_OPEN, BOOL, trunc_region_mgr_log_on_open, "false", 0, 0, NO,                     \
      "empty its log when it is opened")                                                                       \
    X(REGION_MGR_UPDATE_INTERVAL, INT, region_mgr_update_interval, "60", INT_MIN, INT_MAX, YES,                \
      "seconds between the region manager's updates (below 1: 60)")                                            \
    X(ADAPTER_HEARTBEAT_INTERVAL, INT, adapter_heartbeat_interval, "30", 1, INT_MAX, YES,                      \
      "seconds between adapter heartbeats (the default of a region's `adapter_heartbeat_interval`)")           \
    X(ADAPTER_HEARTBEAT_RETRIES, INT, adapter_heartbeat_retries, "3", 1, INT_MAX, YES,                         \
      "heartbeats an adapter may miss before it is down (the default of a region's "                           \
      "`adapter_heartbeat_retries`)")                                                                          \
    X(ADAPTER_HEARTBEAT_PORT, INT, adapter_heartbeat_port, "9682", 1, 65535, PART,                             \
      "UDP port of the heartbeats (the default of a region's `adapter_heartbeat_port`; the region manager's "  \
      "heartbeat socket keeps the port it opened at start)")                                                   \
    /* failover of the managers */                                                                             \
    X(FAILOVER_HEARTBEAT_INTERVAL, INT, failover_heartbeat_interval, "300", INT_MIN, INT_MAX, YES,             \
      "seconds between the heartbeats of an active manager")                                                   \
    X(FAILOVER_HEARTBEAT_RETRIES, INT, failover_heartbeat_retries, "6", INT_MIN, INT_MAX, YES,                 \
      "heartbeats a stand-by waits for before it takes over")                                                  \
    X(CENTRAL_MANAGER_HEARTBEAT_INTERVAL, INT, central_manager_heartbeat_interval, "$(FAILOVER_HEARTBEAT_INTERVAL)",\
      INT_MIN, INT_MAX, YES, "seconds between the central manager's heartbeats")                               \
    X(CENTRAL_MANAGER_TIMEOUT, INT, central_manager_timeout, "$(FAILOVER_HEARTBEAT_RETRIES)", INT_MIN, INT_MAX, YES,\
      "heartbeats a central manager stand-by waits for before it takes over")                                  \
    X(RESOURCE_MANAGER_HEARTBEAT_INTERVAL, INT, resource_manager_heartbeat_interval, "$(FAILOVER_HEARTBEAT_INTERVAL)",\
      INT_MIN, INT_MAX, YES, "seconds between the resource manager's heartbeats")                              \
    X(RESOURCE_MANAGER_TIMEOUT, INT, resource_manager_timeout, "$(FAILOVER_HEARTBEAT_RETRIES)", INT_MIN, INT_MAX, YES,\
      "heartbeats a resource manager stand-by waits for before it takes over")                                 \
    /* policies the master checks */                                                                           \
    X(POLLING_FREQUENCY, INT, polling_frequency, "5", 1, INT_MAX, NONE,                                        \
      "seconds between the startd's polls")                                                                    \
    X(POLLS_PER_UPDATE, INT, polls_per_update, "24", 1, INT_MAX, NONE,                                         \
      "polls between the startd's updates")                                                                    \
    X(JOB_LIMIT_POLICY, INT, job_limit_policy, "120", INT_MIN, INT_MAX, YES,                                   \
      "seconds between job limit checks (the default is `POLLING_FREQUENCY` × `POLLS_PER_UPDATE`); below 1 "   \
      "is warned about")                                                                                       \
    X(JOB_ACCT_Q_POLICY, INT, job_acct_q_policy, "300", INT_MIN, INT_MAX, YES,                                 \
      "seconds between accounting updates; below 1 is warned about")                                           \
    /* security */                                                                                             \
    X(SEC_MECHANISM, STRING, sec_mechanism, "", 0, 0, YES,                                                     \
      "the security mechanism; `DCE` and `BRASK` are refused by the master")                                   \
    X(SEC_ADMIN_GROUP, STRING, sec_admin_group, "", 0, 0, NONE,                                                \
      "the administrators' group of the `BRASK` mechanism (the commands require it with `BRASK`)")             \
    X(SEC_SERVICES_GROUP, STRING, sec_services_group, "", 0, 0, NONE,                                          \
      "the services group of the `BRASK` mechanism (`qvrctl` requires it with `BRASK`)")                       \
    X(DCE_ENABLEMENT, BOOL, dce_enablement, "false", 0, 0, YES,                                                \
      "`true` is refused by the master")                                                                       \
    X(CKPT_MIN_UID, INT, ckpt_min_uid, "1000", 0, INT_MAX, YES,                                                \
      "the lowest user id the master runs checkpoint and migration helpers as; orders for root or a user "     \
      "below it are refused")                                                                                  \
    /* file-system monitor: minutes, bytes of free space, free inodes */                                       \
    X(FS_INTERVAL, INT, fs_interval, "5", INT_MIN, INT_MAX, YES,                                               \
      "minutes between checks; below 1: no monitoring")                                                        \
    X(FS_NOTIFY_LOWER, INT64, fs_notify_lower, "1073741824", 0, 0, YES,                                        \
      "free space below which the administrators are mailed")                                                  \
    X(FS_NOTIFY_UPPER, INT64, fs_notify_upper, "2147483648", 0, 0, YES,                                        \
      "free space above which the mail is armed again")                                                        \
    X(FS_SUSPEND_LOWER, INT64, fs_suspend_lower, "536870912", 0, 0, YES,                                       \
      "free space below which the schedd and startd are also drained and logging stops")                       \
    X(FS_SUSPEND_UPPER, INT64, fs_suspend_upper, "1073741824", 0, 0, YES,                                      \
      "free space above which the suspension ends")                                                            \
    X(FS_TERMINATE_LOWER, INT64, fs_terminate_lower, "104857600", 0, 0, YES,                                   \
      "free space below which the daemons are shut down")                                                      \
    X(FS_TERMINATE_UPPER, INT64, fs_terminate_upper, "209715200", 0, 0, YES,                                   \
      "free space above which the file system is healthy again after a shut-down")                             \
    X(INODE_NOTIFY_LOWER, INT64, inode_notify_lower, "1000", 0, 0, YES,                                        \
      "free inodes below which the administrators are mailed")                                                 \
    X(INODE_NOTIFY_UPPER, INT64, inode_notify_upper, "2000", 0, 0, YES,                                        \
      "free inodes above which the mail is armed again")                                                       \
    X(INODE_SUSPEND_LOWER, INT64, inode_suspend_lower, "500", 0, 0, YES,                                       \
      "free inodes below which the daemons are suspended as for free space")                                   \
    X(INODE_SUSPEND_UPPER, INT64, inode_suspend_upper, "1000", 0, 0, YES,                                      \
      "free inodes above which the suspension ends")                                                           \
    X(INODE_TERMINATE_LOWER, INT64, inode_terminate_lower, "100", 0, 0, YES,                                   \
      "free inodes below which the daemons are shut down")                                                     \
    X(INODE_TERMINATE_UPPER, INT64, inode_terminate_upper, "200", 0, 0, YES,                                   \
      "free inodes above which the file system is healthy again after a shut-down")

// The kind decides how a text is parsed and which member pointer of ConfigKeyword is used. Two
// pairs share a C++ type (STRING and DEBUG are strings, INT and BOOL are ints), so the type of a
// member alone does not tell its kind. A new kind needs an enumerator here, a QV_CFG_TYPE_ line
// below, a QV_CFG_KIND_ line in ConfigKeywords.cpp and a case in parse_config_value; if it brings
// a new C++ type, it also needs a pointer in ConfigKeyword and an as_ function to fill it.
enum ConfigValueKind { CFG_STRING, CFG_INT, CFG_INT64, CFG_BOOL, CFG_LIST, CFG_DEBUG };

// What a reconfiguration does with a keyword (the SIGHUP column of the rows).
enum ConfigReconfig { CFG_HUP_YES, CFG_HUP_NO, CFG_HUP_PART, CFG_HUP_NONE };

// C++ type of each kind.
#define QV_CFG_TYPE_STRING string
// parse_config_int keeps a value within INT_MIN to INT_MAX whatever the row's bounds are, so an
// int holds each accepted value exactly. A row that gives INT_MIN and INT_MAX as its bounds thus
// accepts any int, zero and negative numbers included, and leaves their meaning to the code that
// reads the setting: FS_INTERVAL, for one, describes values below 1 as no monitoring.
#define QV_CFG_TYPE_INT int
// Needed for sizes in bytes that an int cannot hold: the default of FS_NOTIFY_UPPER, 2147483648,
// is one more than the largest 32-bit int and would be refused if the row were INT. The rows of
// this kind write 0 as their maximum, which is not a bound, as the parser of this kind takes no
// maximum.
#define QV_CFG_TYPE_INT64 long long
// An int rather than a bool, because as_int and parse_config_bool both work on int. With bool
// here, the as_int specialization would no longer match these members, the entry's int_var would
// be null, and parse_config_value would store through a null member pointer. The parser writes
// only 0 or 1, so a setting filled by it can be tested directly or compared with 1.
#define QV_CFG_TYPE_BOOL int
// Must stay the exact type that the as_list specialization and parse_config_list take; with
// another container the entry's list_var would be null. An empty default, as in RESOURCE_MGR_LIST,
// gives an empty vector and not one empty name, so a reader can tell "nothing configured" from the
// size.
#define QV_CFG_TYPE_LIST Vector<string>
// Holds the words as text, not the flags they stand for, so a program that wants flags has to run
// the text through parse_debug_flags itself. Words that were reported as unknown are still in the
// text. Sharing the string type with STRING means that the entry's string_var serves both kinds.
#define QV_CFG_TYPE_DEBUG string

// The values of every keyword. A default-constructed object holds the
// table's defaults (expanded and parsed).
struct ConfigSettings {
    // Expands and parses the whole table on each construction, so code that only needs to read the
    // defaults does better with config_defaults(), which keeps one object. The int and long long
    // members have no initializers of their own and get their first value from this run. Defaults
    // that refer to others come out resolved: RESOURCE_MGR_LOG, "$(LOG)/ResourceMgrLog", becomes
    // "/tmp/log/ResourceMgrLog", and MAX_MASTER_LOG, "$(MAX_LOG_SIZE)", becomes 67108864.
    ConfigSettings();
// Turns one row into one member declaration, using only its kind and member name. The row
// X(MAX_LOG_SIZE, INT64, max_log_size, ...) becomes `long long max_log_size;`, and X(ACCT, LIST,
// acct, ...) becomes `Vector<string> acct;`. Because KIND is pasted and not expanded first, a
// macro elsewhere that happens to be called INT or BOOL does not disturb it.
#define QV_CFG_MEMBER(NAME, KIND, member, def, lo, hi, hup, text) QV_CFG_TYPE_##KIND member;
    // The same rows produce the members here and the table entries in ConfigKeywords.cpp, so
    // adding a row creates both and neither can be forgotten. A member name used in two rows does
    // not compile. A keyword name used twice with different members does compile, but
    // find_config_keyword returns the first of the two rows, so names have to be kept unique by
    // hand. The members lie in row order, so moving or inserting a row changes the layout, and
    // everything that uses the struct has to be built again.
    QV_CONFIG_KEYWORDS(QV_CFG_MEMBER)
#undef QV_CFG_MEMBER
};

// One entry of the table.
struct ConfigKeyword {
    // The row's NAME turned into text as it is spelled there, in upper case. The # operator takes
    // it unexpanded, so a macro called LOG or BIN would not change the keyword. It points to a
    // string literal and lives as long as the program; messages can keep the pointer without
    // copying it.
    const char* name;
    // Tells parse_config_value which one of the four pointers below to store through, and that
    // function does not test the pointer for null. The table keeps the two in agreement because
    // kind and member type both come from the KIND word of one row. An entry built by hand has to
    // keep the same agreement.
    ConfigValueKind kind;
    // Not yet expanded: it may hold $(NAME), so it must not be used as a value directly. A
    // reference follows what the file says about the other keyword: with
    // FAILOVER_HEARTBEAT_RETRIES set to 8 and CENTRAL_MANAGER_TIMEOUT not set, the default
    // "$(FAILOVER_HEARTBEAT_RETRIES)" gives 8 instead of 6. An empty text suits the string, list
    // and debug kinds, but a number or boolean row needs a real value here, since their parsers
    // refuse empty text.
    const char* default_text;
    // Inclusive: a port row with minimum 1 accepts "1" and refuses "0" with "the number is below
    // 1". The rows of other kinds carry 0 here, which their parsing does not look at. For INT64 it
    // is the one bound a row can set, so the byte sizes with minimum 0 refuse negative numbers but
    // accept 0.
    long long min_value;  // INT and INT64 only
    // Inclusive as well: "65535" is a valid port and "65536" is not. The 0 in an INT64 row does
    // not mean "at most 0"; MAX_LOG_SIZE has it and takes 67108864 by default. Giving such a row a
    // maximum would have no effect, because parse_config_value passes only min_value to
    // parse_config_int64.
    long long max_value;  // INT only
    // Describes how the daemons behave and does not control it: parse_config_value stores a value
    // for a NO row just as for a YES row. When a daemon starts or stops following a changed value,
    // the word in the row has to be changed by hand to match. PART needs a description that says
    // which readers keep the old value, as RESOURCE_MGR_PORT does for the listener.
    ConfigReconfig reconfig;
    // Written for the generated tables, so it contains Markdown such as backquotes and links,
    // which show as they are when the text is printed plainly. The longer ones are several
    // adjacent literals that the compiler joins, so each piece but the last must end with its own
    // blank or the words run together. Commas are harmless inside the quotes and do not split the
    // macro's arguments.
    const char* description;
    // Where the value goes (the member of `kind`'s type; the others are null).
    string ConfigSettings::*string_var;
    // Set for INT and BOOL rows. A pointer to a member names a place in any ConfigSettings, not in
    // one object, so the same entry can fill several: `settings.*(kw.int_var) = v` writes to
    // whichever object was passed in. Code that walks the table and finds this pointer set must
    // still look at `kind` to know whether the int is a number or a truth value.
    int ConfigSettings::*int_var;
    // Set for INT64 rows alone. The type has to be exactly long long: on a platform where long is
    // also 64 bits wide it is still a different type, and a member declared as long would match no
    // specialization and leave all four pointers null.
    long long ConfigSettings::*int64_var;
    // Set for LIST rows alone. parse_config_value hands the member itself to parse_config_list,
    // which clears it before adding names, so a list is replaced as a whole and not merged with
    // its default or with an earlier value.
    Vector<string> ConfigSettings::*list_var;
};

// The table, in the order above; `count` receives its length.
const ConfigKeyword* config_keywords(int* count);
// The entry of a keyword (case ignored), null when it is not a keyword.
const ConfigKeyword* find_config_keyword(const char* name);
// The table's defaults, expanded and parsed once: the values a program uses
// before any configuration is in force.
const ConfigSettings& config_defaults();

// Parses `text` as a value of `kw` into `settings`. Returns 1, or 0 with a
// reason in `why` (nothing stored). Debug words that are not known are
// returned in `unknown` (blank-separated); the text is stored nonetheless.
int parse_config_value(const ConfigKeyword& kw, const string& text, ConfigSettings& settings, string& why,
                       string* unknown = nullptr);

// Value parsers shared with the administration file.
int parse_config_int(const string& text, long long lo, long long hi, int& out, string& why);
// Takes no upper bound; a number is refused at the top only when it does not fit in 64 bits.
// Blanks around the number are allowed, and it is read as decimal, so "010" is ten and "0x10" is
// refused. On failure `out` keeps its value and `why` is replaced by the reason; on success `why`
// is left alone, so test the return value and not whether `why` is empty.
int parse_config_int64(const string& text, long long lo, long long& out, string& why);
// The return value says whether the text was understood, and `out` says which way: "no" returns 1
// with `out` 0, while "maybe" returns 0 and leaves `out` as it was. Testing only the return value
// would therefore take "no" for yes. Blanks around the word and its case do not matter, but an
// empty text counts as not understood rather than as false.
int parse_config_bool(const string& text, int& out, string& why);
// Names separated by blanks or commas (empty entries dropped).
void parse_config_list(const string& text, Vector<string>& out);

#endif

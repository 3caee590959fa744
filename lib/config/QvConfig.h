// QvConfig: the configuration object. One instance is the process
// configuration (made by the process's allocateConfig), which reads the master
// configuration file, the configuration file and the administration file; the
// data-model stanzas (machines, machine groups, regions, clusters) derive from
// it as well, so every configuration object carries the generation of the load
// that made it. A load stamps its objects with a new generation and advances
// the generation in force (QvConfigGeneration); isCurrent() then answers false
// for every older object.
#ifndef QV_QVCONFIG_H
#define QV_QVCONFIG_H

#include "ConfigContext.h"
#include "LockHold.h"

#include "Dprintf.h"
#include "QvConfigGeneration.h"
#include "QvConfigNames.h"
#include "QvType.h"
#include "Semaphore.h"
#include "SimpleVector.h"
#include "Vector.h"

class QvCluster;
class QvMCluster;
class QvShmConfig;
struct _record_list;
struct MasterConfigData;
struct ConfigSettings;
class ConfigFile;
class AdminFile;
class ConfigDiagnostics;
class QvConfigStats;

// The master configuration file of this installation when it exists, else null.
const char* get_quov_cfg();

class QvConfig : public ConfigContext {
public:
    QvConfig();
    explicit QvConfig(const string& stanza_name);
    ~QvConfig() override;

    using ConfigContext::type_name;
    const char* type_name() const override { return "QvConfig"; }

    // ---- Context / stanza operations ----
    int encode(QvStream&) override { return 0; }
    Element* fetch(QV_Specification) override { return nullptr; }
    Element* fetch(const char* spec_name) override { return Context::fetch(spec_name); }
    // The stanza keeps what it needs in do_insert; the routed value is always
    // released, whether do_insert took it or failed.
    int insert(QV_Specification id, Element* value) override {
        int rc = do_insert(id, value);
        if (value) value->deallocate();
        return rc;
    }

    // ---- configuration operations, in this order ----
    // Reads the configuration from its source (the process object: the files
    // the master configuration names). Returns 0 on success, -1 on failure.
    virtual int read(QV_Type display);
    // Removing the machine's configuration segments, signalling the master
    // and printing a stanza kind are the configurator's (QvConfigToShm); a
    // process other than the configurator runs it for them (-d, -D kind):
    // 0 when the configurator did it, -1 when it failed or is not
    // installed. updateShm needs the configurator's -u keyword, which this
    // object has not: -1.
    virtual int deleteShm(int, int*, int*);
    virtual int updateShm() { return -1; }
    virtual int displayConfStanza(QV_Type type);
    virtual void clearSubstanzas() {}
    // True when this object belongs to the configuration now in force.
    virtual int isCurrent() {
        READ_LOCK_HOLD(hold, config_count_lock, "config_count_lock");
        return config_count == QvConfigGeneration::inForce();
    }
    // True when somebody besides the owner holds the object.
    virtual int inUse() { return display_ref() > 1; }
    // Reloads the configuration into this object; 0 on success, -1 when the
    // new configuration was refused (the previous one stays in force).
    virtual int refresh(QvConfig* previous);
    virtual int reInit() { return 1; }
    virtual int merge(QvConfig*) { return 1; }
    // 1 when the machine's published configuration segment still holds the
    // configuration its source files describe (the stamp of every file it
    // was read from unchanged), else 0.
    virtual int isUptoDate();
    virtual int processMuster(QvCluster*, _record_list*) { return 0; }
    // The multicluster stanzas of `segment` (none when null: this machine's
    // published segment): their number, -1 when the segment cannot be read.
    virtual int processMuster(QvShmConfig* segment, QvCluster*);
    virtual SimpleVector<QvMCluster*>* getMClusterVector() { return &mcluster_vector; }
    // Runs the installed configurator with -r (the master adds -s, so that a
    // database source registers the host), reads the eight raw
    // configuration buffers from its standard output and puts the
    // configuration they hold in force (ConfigLoader::loadPlan). The
    // configurator's standard error lines are logged. 0, or -1 with the
    // reason in `why` (the configuration in force stays).
    virtual int runConfigurator(string& why);
    virtual SimpleVector<ConfigContext*>* select_substanza_list(QV_Type) { return nullptr; }

    // ---- the machine's configuration segment (QvConfigShm.cpp) ----
    // The published segment of this object's master configuration data,
    // attached for reading (a foreign object at a key is passed over; the
    // keys of the seeds after the first are tried while they hold one);
    // null when there is none. `trace` flags the log lines.
    QvShmConfig* getShm(DebugFlags trace = 0);
    // Copies the published buffers of `segment` and rebuilds the keywords
    // and stanzas into `config` and `admin`: 1, else 0 (nothing is changed).
    int readFromShm(QvShmConfig* segment, ConfigFile& config, AdminFile& admin);
    // Detaches and frees what getShm gave.
    void releaseShm(QvShmConfig* segment);
    // Whether the configurator is installed: QV_CONFIGURATOR_PATH, a file
    // of root's with its set-user-id bit.
    static bool configuratorInstalled();
    // Runs the configurator without options (a refresh of the segment),
    // its standard error logged under `log_flags`; its exit status, -1
    // when it is not installed or cannot be started.
    static int runPlainConfigurator(DebugFlags log_flags);
    // Whether reading goes through the configurator: it is installed and
    // the master configuration data were read from QV_MASTER_CONFIG_FILE
    // (a program given another master file reads its source directly).
    bool readsThroughConfigurator() const;

    // ---- generation ----
    int getConfigCount() {
        READ_LOCK_HOLD(hold, config_count_lock, "config_count_lock");
        return config_count;
    }
    void setConfigCount(int n) {
        WRITE_LOCK_HOLD(hold, config_count_lock, "config_count_lock");
        config_count = n;
    }
    // The generation now in force, read atomically.
    static int currentConfigCount() { return QvConfigGeneration::inForce(); }
    // Puts generation n in force (called once a load has been swapped in).
    static void setGlobalConfigCount(int n) { QvConfigGeneration::putInForce(n); }

    // ---- configuration names and string lists (see QvConfigNames.h) ----
    static void add_stringlist(Element* list, QV_Type type) { QvConfigNames::add_stringlist(list, type); }
    static void insert_stringlist(Element* list, Vector<string>& out) { QvConfigNames::insert_stringlist(list, out); }
    static int is_config_name(const string& name, QV_Type type) { return QvConfigNames::is_config_name(name, type); }
    // Nonzero for stanza kinds that are kept from more than one source; this
    // library reads one source at a time, so no kind is hybrid.
    static int isHybrid(QV_Type) { return 0; }

    // ---- master configuration ----
    // The data of the master configuration file, null before it was read.
    MasterConfigData* masterConfigData() { return master_config; }
    // Takes over `data` (freed with the object; a previous record is freed).
    void setMasterConfigData(MasterConfigData* data);
    // Gives up the master configuration data (the caller owns them).
    MasterConfigData* takeMasterConfigData() {
        MasterConfigData* m = master_config;
        master_config = nullptr;
        return m;
    }
    // Reads the master configuration file (QV_MASTER_CONFIG_FILE when `path`
    // is null): a new record, or null when the file cannot be read.
    static MasterConfigData* masterConfig(const char* path = nullptr);
    // Nonzero when the master configuration names the database as the source.
    int isDBConfigured();
    // Reads the master configuration file (`master_file`, else
    // QV_MASTER_CONFIG_FILE) when this object has no master configuration
    // data yet, then loads the configuration it names (read()). 0 when the
    // configuration is in force, -1 when it was refused or cannot be read.
    int readConfiguration(const char* master_file = nullptr);

    // ---- the configuration in force (read under the configuration lock) ----
    // The values of the configuration keywords; the built-in defaults before
    // the first load.
    static const ConfigSettings& settings();
    // The expanded value of a keyword (or macro) of the configuration file in
    // force, else its default: 1, or 0 when it is defined nowhere.
    static int get_config_value(const string& keyword, string& out);
    static void add_config_name(const string& name, QV_Type type) { QvConfigNames::add_config_name(name, type); }
    static void clear_config_names(QV_Type type = QV_MaxType) { QvConfigNames::clear_config_names(type); }

    // ---- the configuration database (QvConfigDB.cpp, over the database library) ----
    // Opens the process's connection pool on data source `dsn` with `initial`
    // connections and at most `maximum`; false when no connection can be had.
    static bool initDBConnectionPool(const string& dsn, int initial, int maximum);
    // The id of this cluster in the database (TQV_Cluster), -1 when none.
    static int getDBClusterID();
    // 0 when the database's schema is the current one, negative when it is
    // older or missing (-1) or the database cannot be reached (-2).
    static int verifyDBVersion();
    // Reads this master configuration's database configuration into
    // `config` and `admin`. 0, or -1 (reported) when it cannot be read.
    int getRawConfigFromDB(ConfigFile& config, AdminFile& admin, ConfigDiagnostics& diag);
    // Host registration through the stored procedures; 0 or the SQL status.
    static int registerHost(const string& host, const string& config_server);
    static int deregisterHost(const string& host);
    // The registered hosts, appended to `out`; their number, -1 on failure.
    static int getRegisteredHostList(Vector<string>& out);
    // What the configuration in force was made from (a new object, the caller
    // deletes it); null before a configuration was read.
    QvConfigStats* getConfigStats();
    // What the database holds now for the configuration in force (the
    // master configuration file as it is now, the cluster's configuration
    // time): a new object, null when there is no such configuration or the
    // database cannot be read.
    QvConfigStats* getDBTimes();

    // The generation of this object; read and written under config_count_lock.
    int config_count;
    Semaphore config_count_lock;
    // The multi-cluster objects of the configuration.
    SimpleVector<QvMCluster*> mcluster_vector;
    MasterConfigData* master_config;
    // Where the configuration in force came from (set by each read).
    QvConfigStats* config_stats;

    // The cluster stanza of the running process (null before the first load).
    static QvCluster* this_cluster;
    // Set by the master and the configurator around a first read / a forced read.
    static int configurator_startup;
    static int configurator_force_parse;
    // Quiet configuration reads: with either set, warnings (values mended,
    // names skipped) are collected but not logged; errors are always logged.
    static int Terse;
    static int Silent;

private:
    QvConfig(const QvConfig&) = delete;
    QvConfig& operator=(const QvConfig&) = delete;
};

#endif

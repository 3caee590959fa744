// ResourceManagerApiProcess: the process object of a program that uses the
// client interface (qvr_init_resmgr makes it). It reads the configuration
// through the commands' configuration source (CommandConfig), keeps what the
// client needs of it (the resource manager candidates, primary first, their
// stream port, the communication directory, the configured machines) and
// opens connections to the resource manager: through its Unix-domain socket
// when the candidate is this machine and the socket exists, else through its
// stream port. get_resource_manager() names the resource manager that the
// last connection reached.
#ifndef QV_RESOURCEMANAGERAPIPROCESS_H
#define QV_RESOURCEMANAGERAPIPROCESS_H

#include "NetProcess.h"
#include "QvString.h"
#include "Vector.h"

class FileDesc;
class QvCluster;
class QvConfig;
struct ConfigSettings;

// Names the resource manager is known by.
extern const char* const resdName;                           // "Quov_resource_mgr"
extern const char* const ResourceManagerService;             // the stream port's service name
extern const char* const ResourceManagerUnixStreamFileName;  // the socket file in the communication directory

class ResourceManagerApiProcess : public QvSingleNetProcess {
public:
    ResourceManagerApiProcess();
    ~ResourceManagerApiProcess() override;

    // The process object of the client interface, null before qvr_init_resmgr.
    static ResourceManagerApiProcess* theApiProcess;
    // The configuration object, null when the configuration could not be read.
    static QvConfig* theConfig;

    const char* myName() override { return "ResourceManagerApiProcess"; }
    int transactionOrigin() override { return QV_XactAPI; }
    string clusterCommDirectory() override { return comm_dir; }

    // Reads the configuration through the commands' configuration source
    // (CommandConfig); 1 when it could be read (theConfig is then set), 0
    // otherwise. Problems are logged under D_FULLDEBUG only.
    int loadConfiguration();

    // The resource manager the last connection reached; empty before one was made.
    static string get_resource_manager();
    void set_resource_manager(const string& host);

    // The candidates, primary first (RESOURCE_MGR_LIST).
    const Vector<string>& resourceManagers() const { return resd_list; }
    string primaryResourceManager() const;
    int resourceManagerPort() const { return resd_port; }
    // The path of the resource manager's Unix-domain socket.
    string unixSocketPath();
    // The machines of the cluster's machine list, and the submit-only ones.
    const Vector<string>& configuredMachines() const { return machine_list; }
    const Vector<string>& submitOnlyMachines() const { return submit_only_list; }
    int isSubmitOnly(const string& machine) const;
    // The cluster of the configuration (the loader's cluster object when
    // there is one, else this process's own, named after the cluster stanza).
    QvCluster* cluster();

    // A connection to the resource manager on `host` (the Unix-domain socket
    // when the host is this machine and the socket exists, else its stream
    // port); null when none can be made, with the reason in `why`.
    FileDesc* connectResourceManager(const string& host, string& why);
    // Where the last connection that was made leads: the Unix-domain
    // socket's path or "host:port".
    const string& lastEndpoint() const { return last_endpoint; }
    // A connection to the startd on `host` (its stream port), null when
    // none can be made, with the reason in `why`.
    FileDesc* connectStartd(const string& host, string& why);
    // A connection to a daemon on `host`: its Unix-domain socket `unix_path`
    // when the host is this machine and the socket exists, else its stream
    // `port` (from a reserved source port where the process may bind one).
    FileDesc* connectDaemon(const string& host, int port, const string& unix_path, string& why);
    // Whether `host` names this machine.
    int isThisMachine(const string& host);
    // Every keyword's value of the configuration read (null before
    // loadConfiguration succeeded).
    const ConfigSettings* settings() const { return settings_; }
    int startdPort() const { return startd_port; }
    void setStartdPort(int p) { startd_port = p; }
    // Whether the cluster enforces consumable resources.
    int consumableResourcesEnforced() const { return enforce_consumables; }
    // Seconds a connection attempt may take.
    int connect_timeout;
    // Override of the Unix-domain socket path (empty: the configured one).
    string unix_path_override;

private:
    FileDesc* connectTcp(const string& host, int port, string& why);

    Vector<string> resd_list;
    int resd_port;
    string last_endpoint;
    int startd_port;
    int enforce_consumables;
    string comm_dir;
    Vector<string> machine_list;
    Vector<string> submit_only_list;
    QvCluster* own_cluster;
    string cluster_name;
    ConfigSettings* settings_ = nullptr;
};

#endif

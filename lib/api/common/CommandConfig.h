// CommandConfig: what a command reads of the cluster's configuration, behind
// one interface so that the source can change without the commands noticing:
// the cluster name, the resource manager candidates (primary first, only
// names that are machines of the configuration), their stream port and the
// communication directory (for the Unix-domain socket), the configured
// machines with the submit-only ones, and the master configuration record.
//
// make() gives the source in use: the machine's configuration segment
// (ShmCommandConfig) where the configurator is installed and the master
// configuration file is the default one, else the source itself
// (FileCommandConfig: the files or the database).
#ifndef QV_COMMANDCONFIG_H
#define QV_COMMANDCONFIG_H

#include <string>
#include <vector>

#include "QvString.h"
#include "Vector.h"

struct MasterConfigData;
struct ConfigPlan;
struct ConfigSettings;

class CommandConfig {
public:
    CommandConfig();
    virtual ~CommandConfig();

    // Reads the configuration: 1 when there is one, 0 when it cannot be
    // obtained (the reasons are logged under D_FULLDEBUG).
    virtual int read() = 0;

    // The source commands read from, not yet read.
    static CommandConfig* make();

    // Why the last read in this process found no configuration: the
    // configuration reader's lines (file, line and reason), for a command to
    // print after its 2512-023 message.
    static std::vector<std::string>& lastProblems();

    const string& clusterName() const { return cluster_name_; }
    const Vector<string>& resourceManagers() const { return resource_managers_; }
    int resourceManagerPort() const { return resource_manager_port_; }
    const string& commDirectory() const { return comm_dir_; }
    // The startds' stream port, and whether consumable resources are enforced.
    int startdPort() const { return startd_port_; }
    int consumableResourcesEnforced() const { return enforce_consumables_; }
    // The machines of the cluster's machine list, in configuration order.
    const Vector<string>& machines() const { return machines_; }
    // Moves the machine list into `into` (this one is left empty): a
    // cluster's list is not copied once more.
    void takeMachines(Vector<string>& into) { machines_.assign(&into); }
    const Vector<string>& submitOnlyMachines() const { return submit_only_; }
    // The master configuration record read (owned until taken; null when none).
    MasterConfigData* takeMasterConfigData();
    // Every keyword's value as read (null before a read succeeded).
    const ConfigSettings* settings() const { return settings_; }

protected:
    // Takes the values of a checked plan and the master configuration
    // record (owned from then on).
    void fill(const ConfigPlan& plan, MasterConfigData* data);

    string cluster_name_;
    Vector<string> resource_managers_;
    int resource_manager_port_;
    string comm_dir_;
    int startd_port_;
    int enforce_consumables_ = 0;
    Vector<string> machines_;
    Vector<string> submit_only_;
    MasterConfigData* master_;
    ConfigSettings* settings_ = nullptr;

private:
    CommandConfig(const CommandConfig&) = delete;
    CommandConfig& operator=(const CommandConfig&) = delete;
};

#endif

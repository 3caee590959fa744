/*
 * Chooses the source of the configuration and turns a checked plan into the plain values that
 * commands read. fill() replaces what an earlier fill left, so one object can be filled again. The
 * object owns its copy of the settings, and the master record until that is taken.
 */
#include "CommandConfig.h"

#include "ConfigKeywords.h"
#include "ConfigPlan.h"
#include "FileCommandConfig.h"
#include "MasterConfigData.h"
#include "QvConfig.h"
#include "ShmCommandConfig.h"
#include "TrustedEnv.h"

CommandConfig::CommandConfig()
    : resource_managers_(0, 5), resource_manager_port_(config_defaults().resource_mgr_port), comm_dir_("/tmp"),
      startd_port_(config_defaults().startd_stream_port), machines_(0, 5), submit_only_(0, 5), master_(nullptr) {}

CommandConfig::~CommandConfig() {
    delete master_;
    delete settings_;
}

CommandConfig* CommandConfig::make() {
    // Another master file, or no configurator to publish the segment: the
    // source is read directly.
    const char* over = TrustedEnv::get("QUOV_CONFIG");
    // An empty QUOV_CONFIG counts as unset.
    if ((over && *over) || !QvConfig::configuratorInstalled()) return new FileCommandConfig;
    return new ShmCommandConfig;
}

void CommandConfig::fill(const ConfigPlan& plan, MasterConfigData* data) {
    resource_managers_.clear();
    for (int i = 0; i < plan.settings.resource_mgr_list.size(); ++i) {
        const string& h = plan.settings.resource_mgr_list[i];
        if (!h.empty()) resource_managers_.insert(h);
    }
    resource_manager_port_ = plan.settings.resource_mgr_port;
    startd_port_ = plan.settings.startd_stream_port;
    enforce_consumables_ = plan.settings.enforce_consumable_resources;
    comm_dir_ = plan.settings.comm;
    machines_.clear();
    submit_only_.clear();
    // Sized once and written by index, while submit_only_ grows by insert, as the number of its
    // machines is not known beforehand.
    machines_.resize((int)plan.machines.size());  // one block for the whole list
    int at = 0;
    // Whether machine stanzas have the key at all (asked once, not of every machine).
    const bool submit_only_key = plan.default_machine.value("submit_only") != nullptr;
    for (const PlannedStanza& m : plan.machines) {
        machines_[at++] = m.name;
        if (!submit_only_key) continue;
        const StanzaValue* v = m.value("submit_only");
        // Only a nonzero number marks a machine as submit-only; a missing value or 0 leaves it
        // out.
        if (v && v->number) submit_only_.insert(m.name);
    }
    cluster_name_ = plan.cluster.name;
    delete settings_;
    // A copy, because the plan belongs to the caller and settings() may be used after it is gone.
    settings_ = new ConfigSettings(plan.settings);
    // The old record is deleted before `data` is stored, so `data` must not be the record already
    // held.
    delete master_;
    master_ = data;
}

// One list for the whole process, returned by reference so that its users can change it as well as
// read it.
std::vector<std::string>& CommandConfig::lastProblems() {
    static std::vector<std::string> problems;
    return problems;
}

MasterConfigData* CommandConfig::takeMasterConfigData() {
    // Clearing the member hands the record over: the caller must delete it, and a second call
    // returns null until the next fill().
    MasterConfigData* m = master_;
    master_ = nullptr;
    return m;
}

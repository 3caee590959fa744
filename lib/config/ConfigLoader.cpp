#include "ConfigLoader.h"

#include <malloc.h>

#include <mutex>
#include <set>

#include "Dprintf.h"
#include "MasterConfigData.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvPaths.h"
#include "QvRegion.h"
#include "RefHold.h"
#include "RegistryWalk.h"

namespace {

const char* const WHO = "static int ConfigLoader::load(const std::vector<string>&, ConfigDiagnostics&, QvConfig*)";

std::mutex& load_mutex() {
    static std::mutex m;
    return m;
}

// The plan of the configuration in force (owned).
ConfigPlan* in_force = nullptr;

const ConfigSettings& builtin_settings() {
    static const ConfigSettings s;
    return s;
}

SimpleVector<string> to_vector(const std::vector<string>& v) {
    SimpleVector<string> out(0, 5);
    for (const string& s : v) out.insert(s);
    return out;
}

// The configured values of a machine stanza.
void apply_machine(QvMachine* m, const PlannedStanza& p, const ConfigPlan& plan) {
    string group = p.text("machine_group");
    m->set_machine_group_name(group);
    auto r = plan.region_of.find(group.c_str());
    m->setMyRegion(r == plan.region_of.end() ? string() : r->second);
    // The island is its group's.
    const PlannedStanza* gs = group.empty() ? nullptr : plan.group(group);
    m->set_island(gs ? gs->text("island") : string());
    m->set_schedd_runs_here((int)p.number("schedd_runs_here"));
    m->set_schedd_configuration((int)p.number("schedd_runs_here"), (int)p.number("schedd_fenced"),
                                (int)p.number("public_schedd_host"));
    m->set_startd_runs_here((int)p.number("startd_runs_here"));
    m->set_power_management_policy(p.text("power_management_policy"));
    m->set_super_node((int)p.number("super_node"));
    m->set_super_segment((int)p.number("super_segment"));
    m->set_shuffle_exchange_segment((int)p.number("shuffle_exchange_segment"));
    m->set_sector((int)p.number("sector"));
    m->set_master_node_exclusive((int)p.number("master_node_exclusive"));
    m->set_custom_metric((int)p.number("custom_metric"));
    const StanzaValue* speed = p.value("machine_speed");
    m->set_machine_speed(speed ? speed->real : 1.0);
    m->set_feature_list(to_vector(p.list("feature")));
    SimpleVector<int> pools(0, 5);
    const StanzaValue* pv = p.value("pool_list");
    if (pv)
        for (int n : pv->numbers) pools.insert(n);
    m->set_pool_list(pools);
}

// The configured values of a machine group stanza.
void apply_group(QvMachineGroup* g, const PlannedStanza& p, const ConfigPlan& plan) {
    g->set_classes(to_vector(p.list("class")));
    g->set_max_starters((int)p.number("max_starters"));
    g->set_max_dstg_starters((int)p.number("max_dstg_starters"));
    g->set_prestarted_starters((int)p.number("prestarted_starters"));
    g->set_machine_mode(p.text("machine_mode"));
    g->set_reservation_permitted((int)p.number("reservation_permitted"));
    g->set_island(p.text("island"));
    // The machines the stanza lists itself; names that are no machine were
    // reported and skipped.
    SimpleVector<string> listed(0, 5);
    for (const string& n : p.list("machine_list"))
        if (plan.machine(n)) listed.insert(n);
    g->set_explicit_machines(listed);
    const StanzaValue* speed = p.value("machine_speed");
    g->set_machine_speed(speed ? speed->real : 1.0);
}

// The registered machines, each with a reference.
void registered_machines(std::vector<RefHold<Machine>>& out) {
    forEachMachine([&out](Machine* m) { out.emplace_back(m, WHO); });
}

// Takes every member out of `g` and `g` out of the registry.
void retire_group(QvMachineGroup* g) {
    MachineListFunctor f;
    g->traverseMemberMachines(f, READ);
    // Each member comes with the reference the functor took on it.
    while (RefHold<QvMachine> m = RefHold<QvMachine>::adopt(f.machine_list.delete_first(), WHO))
        g->delete_machine(m.get());
    QvMachineGroup::remove_machine_group(g);
}

// Takes every registered machine group out of the registry.
void retire_groups() {
    std::vector<QvMachineGroup*> found;
    QvMachineGroup::getMachineGroups(found);
    for (QvMachineGroup* g : found) {
        RefHold<QvMachineGroup> held = RefHold<QvMachineGroup>::adopt(g, WHO);
        retire_group(g);
    }
}

// Puts `fresh` (with its reference, or nothing) in a process-wide slot and
// gives back the slot's reference to what it held.
template <class T>
void replace_global(T*& slot, RefHold<T> fresh) {
    RefHold<T> old = RefHold<T>::adopt(slot, WHO);
    slot = fresh.release();
}

QvMachineGroup* allocate_group() {
    return QvMachineGroup::_allocFcn ? QvMachineGroup::_allocFcn() : new QvMachineGroup();
}

// The new cluster object, carrying over the energy figures of the old one.
RefHold<QvCluster> make_cluster(const ConfigPlan& plan, int gen, QvCluster* old_cluster) {
    const ConfigSettings& s = plan.settings;
    RefHold<QvCluster> cluster(new QvCluster(plan.cluster.name), WHO);
    cluster->set_administrators(s.quov_admin);
    cluster->set_security_mechanism(s.sec_mechanism);
    cluster->set_central_managers(s.central_manager_list);
    cluster->set_ras_directory(s.ras_dir);
    cluster->set_save_logs(s.save_all_logs ? 1 : 0);
    if (s.resource_mgr_list.size() > 0) cluster->set_resource_manager(s.resource_mgr_list[0]);
    if (old_cluster) {
        cluster->set_energy_aware(old_cluster->get_energy_aware());
        cluster->set_energy_coeffs(old_cluster->get_energy_coeffs());
    }
    cluster->setGeneration(gen);
    return cluster;
}

// The regions of the new cluster, with the active region manager the
// daemons knew when the new list still names it.
void add_regions(const ConfigPlan& plan, int gen, QvCluster* cluster, QvCluster* old_cluster) {
    for (const PlannedStanza& r : plan.regions) {
        RefHold<QvRegion> region(new QvRegion(r.name), WHO);
        const std::vector<string>& mgrs = r.list("region_mgr_list");
        region->set_region_mgr_list(to_vector(mgrs));
        region->set_adapterHeartbeatInterval((int)r.number("adapter_heartbeat_interval"));
        region->set_adapterHeartbeatRetries((int)r.number("adapter_heartbeat_retries"));
        region->set_adapterHeartbeatPort((int)r.number("adapter_heartbeat_port"));
        std::vector<string> groups;
        for (const PlannedStanza& g : plan.groups) {
            auto it = plan.region_of.find(g.name.c_str());
            if (it != plan.region_of.end() && it->second == r.name) groups.push_back(g.name);
        }
        region->set_machine_group_list(to_vector(groups));
        if (old_cluster) {
            RefHold<QvRegion> before = RefHold<QvRegion>::adopt(old_cluster->getRegion(r.name), WHO);
            if (before) {
                string active;
                before->get_activeRegMgr(active);
                bool listed = false;
                for (const string& n : mgrs)
                    if (Machine::nameCompare(n, active) == 0) listed = true;
                if (listed) region->set_activeRegMgr(active);
            }
        }
        region->setGeneration(gen);
        cluster->addRegion(region.get());
    }
}

// The machine groups: new objects registered in place of the old ones.
// The new objects come back with a reference each.
std::vector<RefHold<QvMachineGroup>> replace_groups(const ConfigPlan& plan, int gen) {
    std::vector<RefHold<QvMachineGroup>> fresh_groups;
    for (const PlannedStanza& g : plan.groups) {
        RefHold<QvMachineGroup> mg(allocate_group(), WHO);
        mg->set_name(g.name);
        auto it = plan.region_of.find(g.name.c_str());
        mg->set_region(it == plan.region_of.end() ? string() : it->second);
        apply_group(mg.get(), g, plan);
        mg->setGeneration(gen);
        fresh_groups.push_back(std::move(mg));
    }
    retire_groups();
    for (const RefHold<QvMachineGroup>& g : fresh_groups)
        if (!QvMachineGroup::register_machine_group(g.get()))
            dprintfx(D_ALWAYS, "%s: The machine group %s cannot be registered.\n", dprintf_command(), g->get_name().c_str());
    return fresh_groups;
}

// The generated group of a machine of no machine group ('+' and its name),
// registered when it is not yet.
void ensure_own_group(const string& name, int gen) {
    RefHold<QvMachineGroup> gg = RefHold<QvMachineGroup>::adopt(QvMachineGroup::find_machine_group(name), WHO);
    if (gg) return;
    gg = RefHold<QvMachineGroup>(allocate_group(), WHO);
    gg->set_name(name);
    gg->setGeneration(gen);
    if (!QvMachineGroup::register_machine_group(gg.get()))
        dprintfx(D_ALWAYS, "%s: The machine group %s cannot be registered.\n", dprintf_command(),
                 gg->get_name().c_str());
}

// One configured machine: its registered object, or a new one, given the
// stanza's values. Null when a new machine cannot be registered.
RefHold<Machine> commit_machine(const PlannedStanza& p, const ConfigPlan& plan, int gen) {
    RefHold<Machine> held = RefHold<Machine>::adopt(Machine::find_machine(p.name, 1), WHO);
    QvMachine* m = held ? dynamic_cast<QvMachine*>(held.get()) : nullptr;
    if (held && !m) {
        // Known to the framework only (a peer seen before the configuration).
        Machine::remove_machine(held.get());
        held.reset();
    }
    bool fresh = !m;
    if (fresh) {
        m = QvMachine::allocateMachine(p.name);
        held = RefHold<Machine>(m, WHO);
    }
    {
        WRITE_LOCK_HOLD(hold, m->machineLock(), m->lockName());
        apply_machine(m, p, plan);
        // A machine of no machine group gets a generated group of its own
        // ('+' and its name): the forward to the central manager and the
        // registered-hosts merge see it, and the queries answer it for
        // "others", never by its own name.
        if (m->get_machine_group_name().empty()) m->set_machine_group_name(string("+") + p.name);
        m->setClusterMember(1);
        m->setGeneration(gen);
    }
    if (fresh && !Machine::add_machine(m)) {
        dprintfx(D_ALWAYS, "%s: The machine %s cannot be registered.\n", dprintf_command(), p.name.c_str());
        return RefHold<Machine>();
    }
    if (m->get_machine_group_name()[0] == '+') ensure_own_group(m->get_machine_group_name(), gen);
    if (!m->get_machine_group_name().empty()) m->assign_machine_group();
    for (const string& f : p.list("feature")) QvConfig::add_config_name(f, QV_FeatureType);
    return held;
}

// The configured machines; those the configuration dropped (or never had)
// are no members.
void commit_machines(const ConfigPlan& plan, int gen) {
    std::set<Machine*> configured;
    for (const PlannedStanza& p : plan.machines) {
        RefHold<Machine> m = commit_machine(p, plan, gen);
        if (m) configured.insert(m.get());
    }
    std::vector<RefHold<Machine>> all;
    registered_machines(all);
    for (const RefHold<Machine>& m : all)
        if (!configured.count(m.get())) m->setClusterMember(0);
}

// The default machine and machine group stanzas.
void replace_defaults(const ConfigPlan& plan, int gen) {
    RefHold<QvMachine> dm(new QvMachine(string("default")), WHO);
    apply_machine(dm.get(), plan.default_machine, plan);
    dm->setGeneration(gen);
    replace_global(QvMachine::default_machine, std::move(dm));

    RefHold<QvMachineGroup> dg(new QvMachineGroup(string("default")), WHO);
    dg->set_region(plan.default_group.text("region"));
    apply_group(dg.get(), plan.default_group, plan);
    dg->setGeneration(gen);
    replace_global(QvMachineGroup::default_values, std::move(dg));
}

// Class, user and group names.
void replace_admin_names(const ConfigPlan& plan) {
    QvConfig::clear_config_names(QV_ClassType);
    QvConfig::clear_config_names(QV_UserType);
    QvConfig::clear_config_names(QV_GroupType);
    for (const AdminStanza& a : plan.admin.stanzas) {
        if (a.name == "default") continue;
        if (a.type == ADMIN_CLASS) QvConfig::add_config_name(a.name, QV_ClassType);
        if (a.type == ADMIN_USER) QvConfig::add_config_name(a.name, QV_UserType);
        if (a.type == ADMIN_GROUP) QvConfig::add_config_name(a.name, QV_GroupType);
    }
}

// Puts a checked plan in force as generation `gen`. Nothing here can refuse
// the configuration any more.
void commit(const ConfigPlan& plan, int gen) {
    QvCluster* old_cluster = QvConfig::this_cluster;
    RefHold<QvCluster> cluster = make_cluster(plan, gen, old_cluster);
    add_regions(plan, gen, cluster.get(), old_cluster);
    // The new groups keep a reference until their machines are in.
    std::vector<RefHold<QvMachineGroup>> fresh_groups = replace_groups(plan, gen);
    commit_machines(plan, gen);
    fresh_groups.clear();
    replace_defaults(plan, gen);
    replace_admin_names(plan);
    // The cluster of the process.
    replace_global(QvConfig::this_cluster, std::move(cluster));
}

string files_text(const std::vector<string>& files) {
    string t;
    for (const string& f : files) {
        if (!t.empty()) t += ", ";
        t += f;
    }
    return t;
}

}  // namespace

int ConfigLoader::load(const std::vector<string>& config_files, ConfigDiagnostics& diag, QvConfig* owner) {
    std::lock_guard<std::mutex> g(load_mutex());
    ConfigPlan* plan = new ConfigPlan;
    if (!plan->build(config_files, diag)) {
        diag.error("", 0, "", "The configuration of %s is refused; the configuration in force stays as it was.",
                   files_text(config_files).c_str());
        delete plan;
        return 0;
    }
    return putInForce(plan, files_text(config_files), owner);
}

int ConfigLoader::loadPlan(ConfigPlan* plan, const string& source, ConfigDiagnostics& diag, QvConfig* owner) {
    std::lock_guard<std::mutex> g(load_mutex());
    if (!plan->buildFrom(diag)) {
        diag.error("", 0, "", "The configuration of %s is refused; the configuration in force stays as it was.",
                   source.c_str());
        delete plan;
        return 0;
    }
    return putInForce(plan, source, owner);
}

int ConfigLoader::putInForce(ConfigPlan* plan, const string& source, QvConfig* owner) {
    int gen = QvConfig::currentConfigCount() + 1;
    commit(*plan, gen);
    if (owner) owner->setConfigCount(gen);
    QvConfig::setGlobalConfigCount(gen);
    delete in_force;
    in_force = plan;
    dprintfx(D_FULLDEBUG,
             "%s: Configuration %d of %s is in force: cluster %s, %d regions, %d machine groups, %d machines.\n",
             dprintf_command(), gen, source.c_str(), plan->cluster.name.c_str(),
             (int)plan->regions.size(), (int)plan->groups.size(), (int)plan->machines.size());
    plan->releaseStanzas();
    // Reading a large configuration leaves much freed memory behind: give it back.
    malloc_trim(0);
    return 1;
}

const ConfigPlan* ConfigLoader::inForce() { return in_force; }

void ConfigLoader::clear() {
    std::lock_guard<std::mutex> g(load_mutex());
    retire_groups();
    Machine::clearRegistry();
    replace_global(QvConfig::this_cluster, RefHold<QvCluster>());
    replace_global(QvMachine::default_machine, RefHold<QvMachine>());
    replace_global(QvMachineGroup::default_values, RefHold<QvMachineGroup>());
    QvConfig::clear_config_names();
    delete in_force;
    in_force = nullptr;
}

// ---------------------------------------------------------------- QvConfig

int QvConfig::read(QV_Type) {
    ConfigDiagnostics diag;
    if (!master_config) {
        diag.error("", 0, "", "Unable to obtain master configuration data.");
        return -1;
    }
    // The installed configurator reads the source for the default master
    // file (and publishes the machine's segment on the way).
    if (readsThroughConfigurator()) {
        string why;
        if (runConfigurator(why) == 0) return 0;
        diag.error(master_config->master_config_file, 0, "", "The configuration is not read through %s: %s.",
                   QV_CONFIGURATOR_PATH, why.c_str());
        return -1;
    }
    if (master_config->_flags & SOURCE_IS_DB) {
        ConfigPlan* plan = new ConfigPlan;
        if (getRawConfigFromDB(plan->config, plan->admin, diag) != 0) {
            delete plan;
            return -1;
        }
        string source = string("the database ") + master_config->odbc_stanza;
        return ConfigLoader::loadPlan(plan, source, diag, this) ? 0 : -1;
    }
    if (!(master_config->_flags & SOURCE_IS_FILES) || master_config->config_files.size() == 0) {
        diag.error(master_config->master_config_file, 0, "QuovConfig",
                   "The master configuration file names no configuration file to read.");
        return -1;
    }
    std::vector<string> files;
    for (int i = 0; i < master_config->config_files.size(); ++i) files.push_back(master_config->config_files[i]);
    return ConfigLoader::load(files, diag, this) ? 0 : -1;
}

int QvConfig::refresh(QvConfig*) { return read(QV_MaxType); }

int QvConfig::readConfiguration(const char* master_file) {
    if (!master_config) {
        ConfigDiagnostics diag;
        setMasterConfigData(MasterConfigData::read(master_file ? string(master_file) : string(QV_MASTER_CONFIG_FILE), diag));
        if (!master_config) return -1;
    }
    return read(QV_MaxType);
}

const ConfigSettings& QvConfig::settings() { return in_force ? in_force->settings : builtin_settings(); }

int QvConfig::get_config_value(const string& keyword, string& out) {
    ConfigDiagnostics quiet;
    quiet.quiet = 1;
    if (in_force) return in_force->config.lookup(keyword, out, quiet);
    ConfigFile none;
    return none.lookup(keyword, out, quiet);
}

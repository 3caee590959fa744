// The stand-in answers behind the golden listings of qvrstatus, shared by
// the tests that read the configuration files directly and the tests that
// read the configuration segment: both must print the same bytes.
#ifndef QV_TEST_STATUS_GOLDEN_SCENES_H
#define QV_TEST_STATUS_GOLDEN_SCENES_H

#include <string>
#include <vector>

#include "../../unit/commands/StatusStandIn.h"
#include "PowerStates.h"
#include "QvAggregateAdapter.h"
#include "QvSwitchAdapter.h"

namespace golden {

// One set of stand-in answers: the objects (released at the end), the
// machines the configuration must list, and the runs with their golden file
// (a name in tests/system/commands/golden).
struct Scene {
    struct Run {
        std::vector<std::string> args;
        std::string file;
    };
    std::vector<std::string> machines;
    std::vector<Run> runs;
    std::vector<Element*> objects;

    Scene() = default;
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;
    ~Scene() { standin::release(objects); }
};

inline std::string path(const std::string& file) {
    return QV_SOURCE_DIR "/tests/system/commands/golden/" + file;
}

inline QvAdapter* adapter(QvAdapter* a, const char* name, const char* type, const char* interface,
                          const char* address) {
    a->setAdapterName(string(name));
    a->setNetworkType(string(type));
    a->setInterfaceName(string(interface));
    a->setInterfaceAddressIpv4(string(address));
    return a;
}

inline QvSwitchAdapter* switchAdapter(const char* name, long long network, const char* address) {
    QvSwitchAdapter* s = new QvSwitchAdapter(string(name));
    adapter(s, name, "ib", name, address);
    s->setNetworkId(network);
    return s;
}

// Two machine groups' worth of machines: group_a with node01 and node02, and
// "lonely" outside every group. Its golden run is the long group listing.
inline void machineGroups(standin::ResourceManager& rm, Scene& scene) {
    QvMachine* n1 = standin::machine("node01", "x86_64", "Linux2", "Busy", 3);
    QvMachine* n2 = standin::machine("node02", "x86_64", "Linux2", "Down");
    n2->set_schedd_state(7);
    // The schedds' queue figures: the group adds them up.
    n1->set_schedd_total_jobs(15);
    n1->set_schedd_running(3);
    n1->set_schedd_pending(4);
    n1->set_schedd_held(2);
    n1->set_schedd_idle(1);
    n1->set_schedd_starting(1);
    n1->set_schedd_unexpanded(1);
    n1->set_schedd_removed(1);
    n1->set_schedd_remove_pending(1);
    n1->set_schedd_completed(1);
    n2->set_schedd_total_jobs(2);
    n2->set_schedd_held(1);
    n2->set_schedd_completed(1);
    SimpleVector<int> pools(0, 5);
    pools.insert(3);
    n1->set_pool_list(pools);
    pools.insert(1);
    n2->set_pool_list(pools);
    SimpleVector<string> features(0, 5);
    features.insert(string("gpu"));
    n2->set_feature_list(features);
    QvMachineGroup* g = new QvMachineGroup(string("group_a"));
    g->get_ref("standin");
    g->add_machine(n1);
    g->add_machine(n2);
    // What the group's stanza says.
    SimpleVector<string> classes(0, 5);
    classes.insert(string("batch"));
    classes.insert(string("large"));
    g->set_classes(classes);
    g->set_max_starters(5);
    g->set_max_dstg_starters(2);
    g->set_prestarted_starters(1);
    g->set_machine_mode(string("batch"));
    g->set_machine_speed(2.5);
    g->set_reservation_permitted(1);
    g->set_region(string("r1"));
    g->set_island(string("island7"));
    SimpleVector<string> listed(0, 5);
    listed.insert(string("node02"));
    g->set_explicit_machines(listed);
    g->stampCurrent();
    QvMachine* o1 = standin::machine("lonely", "x86_64", "Linux2", "Idle");
    scene.objects = {g, n1, n2, o1};
    standin::Answer groups;
    groups.objects = {g};
    groups.machine_router = true;
    rm.answer(QueryMachineGroupCmd, groups);
    standin::Answer others;
    others.objects = {o1};
    others.machine_router = true;
    rm.answerOthers(others);
    scene.machines = {"node01", "node02", "lonely"};
    scene.runs = {{{"-l", "-L", "machine_group"}, "qvrstatus_long_group.txt"}};
}

// A machine with every long-listing line filled in (label lines, the
// conditional lines of a managed region's heartbeat, frequencies, Mcms,
// adapters with an aggregate's members) and a bare one without adapters.
// Its golden runs are the long machine listing and the adapter listing.
inline void longMachines(standin::ResourceManager& rm, Scene& scene) {
    QvMachine* full = standin::machine("node01", "x86_64", "Linux2", "Drain", 2);
    full->set_load_average(-1.5);
    full->set_keyboard_idle(12000);
    full->set_swap_space(2048);
    full->set_disk(4096);
    full->set_tmp(512);
    full->set_real_memory(8192);
    full->set_total_real_memory(8192);
    full->set_free_real_memory(1000);
    full->set_large_page_size(16 * 1024 * 1024);
    full->set_large_page_count(4);
    full->set_large_page_free(-1);
    full->set_pages_freed(11);
    full->set_pages_scanned(12);
    full->set_pages_paged_in(13);
    full->set_pages_paged_out(14);
    full->set_cpus(8);
    full->set_machine_speed(1.5);
    full->set_subnet(string("10.0.0"));
    full->set_master_node_exclusive(1);
    full->set_smt_state(3);
    full->set_rset_support_type(1);
    full->set_power_state(PowerWorking);
    full->set_power_management_policy(string("nightly"));
    full->set_energy_aware_enabled(1);
    full->set_power_frequency(2600000);
    SimpleVector<int> freqs(0, 5);
    freqs.insert(2600000);
    freqs.insert(1200000);
    full->set_supported_freqs(freqs);
    full->set_machine_group_name(string("mg1"));
    full->set_island(string("island7"));
    // Each schedd figure its own number, so that each shows on its own line.
    full->set_schedd_running(3);
    full->set_schedd_pending(4);
    full->set_schedd_starting(5);
    full->set_schedd_idle(6);
    full->set_schedd_unexpanded(7);
    full->set_schedd_held(2);
    full->set_schedd_removed(8);
    full->set_schedd_remove_pending(9);
    full->set_schedd_completed(10);
    full->set_schedd_total_jobs(54);
    full->setMyRegion(string("r1"));
    SimpleVector<int> pools(0, 5);
    pools.insert(1);
    pools.insert(5);
    full->set_pool_list(pools);
    SimpleVector<string> features(0, 5);
    features.insert(string("gpu"));
    full->set_feature_list(features);
    full->getResourceList().add(new QvResource(string("ConsumableMemory"), 8192));
    full->getResourceList().add(new QvResource(string("ConsumableMemory"), 8192));  // shown once
    full->addAdapter(adapter(new QvAdapter(string("eth0")), "eth0", "ethernet", "eth0", "10.0.0.1"));
    full->addAdapter(adapter(new QvAdapter(string("eth0")), "eth0", "ethernet", "eth0", "10.0.0.1"));  // listed once
    QvAggregateAdapter* agg = new QvAggregateAdapter(string("bond0"));
    adapter(agg, "bond0", "ib", "bond0", "10.1.0.1");
    agg->addManagedAdapter(switchAdapter("ib0", 7, "10.1.0.2"));
    agg->addManagedAdapter(switchAdapter("ib1", 7, "10.1.0.3"));
    full->addAdapter(agg);
    QvMachine* bare = standin::machine("node02", "x86_64", "Linux2", "Idle");
    bare->set_rset_support_type(3);
    standin::Answer ma;
    ma.objects = {full, bare};
    ma.machine_router = true;
    rm.answer(QueryMachinesCmd, ma);
    QvRegion* region = standin::region("r1", {"node01"}, "node01");
    region->set_adapterHeartbeatInterval(30);
    region->set_adapterHeartbeatRetries(4);
    standin::Answer ra;
    ra.objects = {region};
    rm.answer(QueryRegionsCmd, ra);
    scene.objects = {full, bare, region};
    scene.machines = {"node01", "node02"};
    scene.runs = {{{"-l", "-L", "machine"}, "qvrstatus_long_machine.txt"}, {{"-a"}, "qvrstatus_adapters.txt"}};
}

}  // namespace golden

#endif

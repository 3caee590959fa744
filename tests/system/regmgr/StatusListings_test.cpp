// qvrstatus listings end to end: stand-in startds report classes, consumable
// resources, adapters with their networks and ports, MCMs, processor sets,
// frequencies and power policies to their region manager; the region
// manager forwards them to the resource manager, and qvrstatus lists what the
// resource manager answers.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Listing.h"
#include "PeerSim.h"
#include "RegionClusterSupport.h"
#include "StartdSim.h"

using rgtest::startdAddress;

namespace {

class StatusListingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::isRoot()) GTEST_SKIP() << "needs root for the hosts' namespaces";
    }

    // One region of three startds, with topology numbers in their stanzas.
    void startCluster() {
        cluster.reset(new rgtest::RegionCluster(1, 3));
        cluster->startd_extra = [](int j) {
            static const char* const topo[] = {"7 0 1 2", "7 0 -1 2", "3 1 1 -1"};
            std::istringstream in(topo[j]);
            std::string n, seg, shuffle, sector;
            in >> n >> seg >> shuffle >> sector;
            return "        super_node = " + n + "\n        super_segment = " + seg +
                   "\n        shuffle_exchange_segment = " + shuffle + "\n        sector = " + sector + "\n" +
                   (j == 0 ? "        power_management_policy = nightly\n" : "");
        };
        // Heartbeats far apart: no adapter misses one while the test runs.
        cluster->region_extra = "        adapter_heartbeat_interval = 3600\n        adapter_heartbeat_retries = 4\n";
        cluster->writeConfig();
        ASSERT_TRUE(cm.start(rgtest::kCmAddress, cluster->cm_port));
        ASSERT_TRUE(cluster->startMasters());
        cluster->start(cluster->resmgr);
        ASSERT_TRUE(cluster->waitFor(cluster->resmgr, "Send QVR_RESOURCE_MGR_UP_EVENT")) << cluster->log(cluster->resmgr);
        cluster->start(cluster->regmgrs[0]);
        ASSERT_TRUE(cluster->waitFor(cluster->resmgr,
                                     "active region manager " + rgtest::regmgrAddress(0) + " is now UP"))
            << cluster->log(cluster->resmgr);
        startds.reset(new qvsim::StartdSim(rgtest::regmgrAddress(0), cluster->regmgrs[0].port));
        startds->setDestination(11);
        for (int j = 0; j < 3; ++j) startds->add(startdAddress(j), startdAddress(j));
    }

    static qvsim::StartdAdapter switchAdapter(const std::string& name, long long network, std::vector<int> ports) {
        qvsim::StartdAdapter a;
        a.name = name;
        a.kind = qvsim::StartdAdapter::SWITCH;
        a.network_type = "ib";
        a.network_id = network;
        a.port_states = ports;
        return a;
    }

    // Machine 0: MCM affinity, every kind of resource mark, plain and switch
    // adapters on two networks, frequencies, a power policy (which the
    // configuration's overrides) and a run policy.
    // Machine 1: consumable processors and an aggregate adapter of a switch
    // adapter and an InfiniBand port. Machine 2:
    // its startd reports itself down.
    void describeMachines() {
        startds->update(0, [](qvsim::StartdMachine& m) {
            m.cpus = 8;
            m.rset_support_type = 0;
            m.avail_cpus = {0, 2, 3, 5};
            m.mcms = {{0, {0, 1, 2, 3}, {1}, {"ib0"}}, {1, {4, 5, 6, 7}, {4, 6, 7}, {}}};
            m.resources = {{"ConsumableCpus", 8, 4, 0},
                           {"ConsumableMemory", 8192, 4096, 1},
                           {"Licenses", 2, -1, 4}};
            qvsim::StartdAdapter eth;
            eth.name = "eth0";
            eth.address = "10.0.0.10";
            eth.netmask = "255.255.255.0";
            m.adapters = {eth, switchAdapter("ib0", 7, {0, 1}), switchAdapter("ib1", 7, {0}),
                          switchAdapter("ib2", 9, {0, 0})};
            m.large_page_size = 16 * 1024 * 1024;
            m.large_page_count = 8;
            m.large_page_free = 2;
            m.pages_freed = 11;
            m.pages_scanned = 12;
            m.pages_paged_in = 13;
            m.pages_paged_out = 14;
            m.speed = 2.5;
            m.subnet = "10.0.0";
            m.entered_state = 86400;
            m.energy_aware = 1;
            m.power_frequency = 2600000;
            m.supported_freqs = {2600000, 2000000, 1200000};
            m.power_policy = "all";  // the configuration's policy holds
            m.power_state = 1;
            m.has_run_policy = true;
            m.run_policy.start = "(KeyboardIdle > 60)";
            m.run_policy.suspend = "F";
            m.run_policy.cont = "T";
            m.run_policy.vacate = "F";
            m.run_policy.kill = "F";
            m.run_policy.machine_mode = "general";
            m.run_policy.max_tasks = 3;
            m.run_policy.dstg_max_tasks = -1;
            m.run_policy.prestarted = 1;
            m.run_policy.classes = {{"batch", 4, {"c1.1.0"}}, {"small", 0, {}}, {"large", 2, {"c1.2.0", "c1.1.0"}}};
        });
        startds->update(1, [](qvsim::StartdMachine& m) {
            m.state = "Busy";
            m.rset_support_type = 1;
            m.avail_cpus = {0, 1};
            m.resources = {{"ConsumableCpus", 4, 2, 0}};
            qvsim::StartdAdapter bond;
            bond.name = "bond0";
            bond.kind = qvsim::StartdAdapter::AGGREGATE;
            bond.network_type = "ib";
            // One member is an InfiniBand port: the region manager relays its kind.
            qvsim::StartdAdapter port = switchAdapter("ib4", 11, {0});
            port.kind = qvsim::StartdAdapter::INFINIBAND_PORT;
            port.device_name = "mlx5_0";
            port.port_number = 2;
            bond.members = {switchAdapter("ib3", 11, {1}), port};
            m.adapters = {bond};
        });
        startds->update(2, [](qvsim::StartdMachine& m) {
            m.state = "Down";
            m.rset_support_type = 3;
            m.resources = {{"ConsumableMemory", 1024, -1, 0}};
        });
    }

    void reportAll() {
        for (int k = 0; k < startds->size(); ++k) ASSERT_TRUE(startds->sendStartdInfo(k)) << startds->lastError();
    }

    std::string statusUntil(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& pred,
                            int timeout_ms = 20000) {
        return cluster->statusUntil(args, pred, timeout_ms);
    }

    static bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

    std::unique_ptr<rgtest::RegionCluster> cluster;
    std::unique_ptr<qvsim::StartdSim> startds;
    qvsim::PeerSim cm;
};

TEST_F(StatusListingsTest, WhatTheStartdsReportReachesEveryListing) {
    startCluster();
    describeMachines();
    reportAll();
    const std::string m0 = startdAddress(0), m1 = startdAddress(1), m2 = startdAddress(2);

    // The resource listing with its marks and all three footnotes; once it
    // shows every machine as reported, all three reports have arrived.
    const std::string resources =
        "Machine                        Consumable Resource(Total)                       \n"
        "------------------------------ -------------------------------------------------\n" +
        m0 + "                     ConsumableCpus[0,2-3,5] ConsumableMemory+(4096,8192) Licenses<(2,2)\n" + m1 +
        "                     ConsumableCpus[0-1]                              \n" + m2 +
        "#                    ConsumableMemory(1024,1024)                      \n"
        "\n"
        "Resources with \"+\" appended to their names have the Total value reported from Startd.\n"
        "Resources with \"<\" appended to their names were created automatically.\n"
        "Quov_startd daemons of machines with \"#\" appended to their names are down.\n";
    std::string r = statusUntil({"-R", "-h", m0, m1, m2}, [&](const std::string& out) { return out == resources; });
    ASSERT_TRUE(qvtest::sameListing(resources, r));

    // The long listing of machine 0: every line that reads a reported value.
    std::string l0 = cluster->qvrstatus({"-l", "-L", "machine", "-h", m0});
    const char* const lines0[] = {
        "ConfiguredClasses   = batch(3) large(2) \n",
        "FabricConnectivity  = 7:1,9:0\n",
        "Adapter             = eth0(ethernet,eth0,10.0.0.10,READY)\n"
        "                      ib0(ib,ib0,,READY)\n"
        "                      ib1(ib,ib1,,READY)\n"
        "                      ib2(ib,ib2,,READY)\n",
        "Max_Starters        = 3\n",
        "Max_Dstg_Starters   = 2147483647\n",
        "Prestarted_Starters = 1\n",
        "ConsumableResources = ConsumableCpus[0,2-3,5] ConsumableMemory+(4096,8192) Licenses<(2,2)\n",
        "Cpus                = 8\n",
        "LargePageSize       = 16.000 mb\n",
        "LargePageMemory     = 128.000 mb\n",
        "FreeLargePageMemory = 32.000 mb\n",
        "PagesFreed          = 11\n",
        "PagesScanned        = 12\n",
        "PagesPagedIn        = 13\n",
        "PagesPagedOut       = 14\n",
        "Speed               = 2.500000\n",
        "Subnet              = 10.0.0\n",

        "RSetSupportType     = RSET_MCM_AFFINITY\n",
        "Mcms                = MCM0:\n"
        "                          Available Cpus: [0,2-3](3)\n"
        "                          Used Cpus:      [1](1)\n"
        "                          Adapters:       ib0\n"
        "                      MCM1:\n"
        "                          Available Cpus: [5](1)\n"
        "                          Used Cpus:      [4,6-7](3)\n"
        "                          Adapters:\n",
        "START               = (KeyboardIdle > 60)\n",
        "SUSPEND             = F\n",
        "CONTINUE            = T\n",
        "VACATE              = F\n",
        "KILL                = F\n",
        "Machine Mode        = general\n",
        "Running Steps       = c1.1.0 c1.2.0\n",
        "Power Policy        = nightly\n",
        "Power State         = Unknown\n",  // not a machine that can be suspended
        "Current Frequency   = 2.60 GHZ\n",
        "Supported Freq. List= 2.60 GHZ,2.00 GHZ,1.20 GHZ\n",
    };
    EXPECT_TRUE(qvtest::listingHas(l0, std::vector<std::string>(std::begin(lines0), std::end(lines0))));
    // A day after the epoch, in whatever zone the host keeps.
    size_t entered = l0.find("EnteredCurrentState = ");
    ASSERT_NE(std::string::npos, entered) << l0;
    EXPECT_EQ("1970\n", l0.substr(l0.find('\n', entered) - 4, 5)) << l0;

    // The region manager's machine shows its region's heartbeat settings;
    // a startd's machine manages no region and shows none.
    std::string rm = cluster->qvrstatus({"-l", "-L", "machine", "-h", rgtest::regmgrAddress(0)});
    EXPECT_TRUE(has(rm, "AdapterHBInterval   = 3600\nAdapterHBRetries    = 4\n")) << rm;
    EXPECT_FALSE(has(l0, "AdapterHB")) << l0;

    // Machine 1: consumable processors, an aggregate's members on one network.
    std::string l1 = cluster->qvrstatus({"-l", "-L", "machine", "-h", m1});
    EXPECT_TRUE(has(l1, "FabricConnectivity  = 11:1\n")) << l1;
    EXPECT_TRUE(has(l1, "ConsumableResources = ConsumableCpus[0-1]\n")) << l1;
    EXPECT_TRUE(has(l1, "RSetSupportType     = RSET_CONS_CPUS\n")) << l1;
    EXPECT_FALSE(has(l1, "Mcms ")) << l1;
    EXPECT_FALSE(has(l1, "Current Frequency")) << l1;

    // The adapter listing: the aggregate's members inside its entry.
    std::string a = cluster->qvrstatus({"-a", "-h", m1, m2});
    EXPECT_TRUE(has(a, m1 + "\nbond0(ib,bond0,,READY)\nib3(ib,ib3,,READY)\nib4(ib,ib4,,READY)\n\n")) << a;
    EXPECT_TRUE(has(a, m2 + "\nNo adapters are available.\n\n")) << a;

    // The MCM listing: only machine 0 has MCMs; the others list empty.
    std::string mcm = cluster->qvrstatus({"-M", "-h", m0, m1});
    EXPECT_EQ("Machine               MCM details \n"
              "--------------------- -------------------------------------------------\n" +
                  m0 +
                  "\n"
                  "             MCM0:\n"
                  "                 Available Cpus: [0,2-3](3)\n"
                  "                 Used Cpus:      [1](1)\n"
                  "                 Adapters:       ib0\n"
                  "             MCM1:\n"
                  "                 Available Cpus: [5](1)\n"
                  "                 Used Cpus:      [4,6-7](3)\n"
                  "                 Adapters:\n"
                  "\n" +
                  m1 + "\n\n",
              mcm);
    std::string none = cluster->qvrstatus({"-M", "-h", m1, m2});
    EXPECT_EQ("qvrstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n", none);

    // The topology tables from the stanzas' numbers, counted over the reports.
    std::string across = cluster->qvrstatus({"-L", "across_super"});
    EXPECT_EQ("SuperSegment         NMachs      Idle  \n"
              "segment_000          2           1     \n"
              "segment_001          1           0     \n"
              "ShuffleExSegment     NMachs      Idle  \n"
              "shuffle_001          2           1     \n"
              "Sector               NMachs      Idle  \n"
              "sector_002           2           1     \n",
              across);

    // A changed report replaces what was listed: the startd drops its MCMs,
    // its run policy's classes change and a port comes up.
    startds->update(0, [](qvsim::StartdMachine& m) {
        m.mcms.clear();
        m.run_policy.classes = {{"batch", 1, {}}};
        m.adapters[3].port_states = {0, 1};
    });
    ASSERT_TRUE(startds->sendStartdInfo(0)) << startds->lastError();
    std::string again = statusUntil({"-l", "-L", "machine", "-h", m0}, [](const std::string& out) {
        return has(out, "ConfiguredClasses   = batch(1) \n");
    });
    EXPECT_TRUE(has(again, "ConfiguredClasses   = batch(1) \n")) << again;
    EXPECT_TRUE(has(again, "Running Steps       = \n")) << again;
    EXPECT_TRUE(has(again, "FabricConnectivity  = 7:1,9:1\n")) << again;
    EXPECT_TRUE(has(again, "Mcms                = \n")) << again;
}

}  // namespace

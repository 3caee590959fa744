// A startd reporting straight to the resource manager (a cluster without
// regions): what it reports of its resources, processors, MCMs, adapters and
// run policy is what qvrstatus lists; the adapter list alone (120) replaces
// the adapters; ConsumableCpus configured as ALL takes the reported count.
// InfiniBand adapters and ports keep a machine's RDMA resource out of the
// listings, and striped adapters stay out of its fabric connectivity.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Listing.h"
#include "QvResource.h"
#include "ResMgrTestSupport.h"
#include "StartdSim.h"

using rmtest::startdAddress;

namespace {

std::string status(rmtest::ResMgrDaemon& rm, const std::vector<std::string>& args) {
    std::string out;
    rmtest::runStatus(rm, args, out);
    return out;
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

TEST(StartdReports, WhatAStartdReportsDirectlyIsListed) {
    std::string address = rmtest::hostAddress();
    if (address.compare(0, 4, "127.") != 0)
        GTEST_SKIP() << "this host's name resolves to " << address << ", not to a loopback address";
    rmtest::ResMgrDaemon rm;
    qvsim::Listener master;
    ASSERT_TRUE(master.listenTcp(address, rm.master_port));
    const std::string m0 = startdAddress(0);
    rm.writeConfig({m0});
    rm.start();
    qvsim::Connection c;
    ASSERT_TRUE(master.accept(c, nullptr, 20000)) << rm.log();
    ASSERT_TRUE(rm.waitFor("Send QVR_RESOURCE_MGR_UP_EVENT to all registered processes."));

    qvsim::StartdSim sim("127.0.0.1", rm.rm_port);
    sim.add(m0, m0);
    sim.update(0, [](qvsim::StartdMachine& m) {
        m.cpus = 6;
        m.rset_support_type = 3;
        m.all_cpus = 1;
        // Configured as ALL: the startd's own count replaces the amount.
        m.resources = {{"ConsumableCpus", 0, -1, QVRES_FLAG_GET_RESOURCES_FROM_STARTD}, {"Scratch", 10, 7, 0}};
        qvsim::StartdAdapter ib;
        ib.name = "ib0";
        ib.kind = qvsim::StartdAdapter::SWITCH;
        ib.network_type = "ib";
        ib.network_id = 3;
        ib.port_states = {0, 1};
        m.adapters = {ib};
        m.has_run_policy = true;
        m.run_policy.max_tasks = 2;
        m.run_policy.classes = {{"batch", 5, {"h.4.0"}}};
    });
    ASSERT_TRUE(sim.sendStartdInfo(0)) << sim.lastError();
    ASSERT_TRUE(rm.waitFor("Send QVR_MACHINE_CONFIG_EVENT for machine " + m0)) << rm.log();

    std::string r = status(rm, {"-R", "-h", m0});
    EXPECT_TRUE(has(r, m0 + "                     ConsumableCpus+(6,6) Scratch(7,10)")) << r;
    EXPECT_TRUE(has(r, "Resources with \"+\" appended to their names have the Total value reported from Startd.\n"))
        << r;
    std::string l = status(rm, {"-l", "-L", "machine", "-h", m0});
    for (const char* line : {"ConfiguredClasses   = batch(2) \n", "Running Steps       = h.4.0\n",
                             "FabricConnectivity  = 3:1\n", "Adapter             = ib0(ib,ib0,,READY)\n",
                             "RSetSupportType     = RSET_NONE\n"})
        EXPECT_TRUE(has(l, line)) << line << l;
    EXPECT_FALSE(has(l, "Mcms ")) << l;

    // The adapter list alone: a new adapter replaces the old one.
    qvsim::StartdAdapter eth;
    eth.name = "eth1";
    eth.address = "10.1.0.10";
    eth.netmask = "255.255.0.0";
    sim.setAdapters(0, {eth});
    ASSERT_TRUE(sim.sendAllAdapters(0)) << sim.lastError();
    ASSERT_TRUE(rm.waitFor("Send QVR_MACHINE_UPDATE_ADAPTER_EVENT for machine " + m0)) << rm.log();
    std::string a = status(rm, {"-a", "-h", m0});
    EXPECT_EQ("===============================================================================\n" + m0 +
                  "\neth1(ethernet,eth1,10.1.0.10,READY)\n\n",
              a);
    EXPECT_TRUE(has(status(rm, {"-l", "-L", "machine", "-h", m0}), "FabricConnectivity  = \n"));
}

qvsim::StartdAdapter switchKind(int kind, const std::string& name, long long network, std::vector<int> ports) {
    qvsim::StartdAdapter a;
    a.name = name;
    a.kind = kind;
    a.network_type = "ib";
    a.network_id = network;
    a.port_states = ports;
    return a;
}

TEST(StartdReports, InfiniBandAndStripedAdaptersShapeTheListings) {
    std::string address = rmtest::hostAddress();
    if (address.compare(0, 4, "127.") != 0)
        GTEST_SKIP() << "this host's name resolves to " << address << ", not to a loopback address";
    rmtest::ResMgrDaemon rm;
    qvsim::Listener master;
    ASSERT_TRUE(master.listenTcp(address, rm.master_port));
    const std::string m0 = startdAddress(0), m1 = startdAddress(1), m2 = startdAddress(2);
    rm.writeConfig({m0, m1, m2});
    rm.start();
    qvsim::Connection c;
    ASSERT_TRUE(master.accept(c, nullptr, 60000)) << rm.log();
    ASSERT_TRUE(rm.waitFor("Send QVR_RESOURCE_MGR_UP_EVENT to all registered processes.", 1, 60000));

    using A = qvsim::StartdAdapter;
    qvsim::StartdSim sim("127.0.0.1", rm.rm_port);
    for (const std::string& m : {m0, m1, m2}) sim.add(m, m);
    // Machine 0: an InfiniBand adapter. Machine 1: an InfiniBand port, a
    // switch adapter and a striped adapter. Machine 2: a switch adapter only.
    // Each has an RDMA resource.
    qvsim::StartdAdapter eth("eth0", "10.0.0.10", "255.255.255.0");
    sim.update(0, [&](qvsim::StartdMachine& m) {
        m.resources = {{"RDMA", 4, -1, 0}, {"Scratch", 10, 7, 0}};
        qvsim::StartdAdapter hca = switchKind(A::INFINIBAND, "mlx0", 21, {0, 1});
        hca.device_name = "mlx5_0";
        m.adapters = {eth, hca};
    });
    sim.update(1, [&](qvsim::StartdMachine& m) {
        m.resources = {{"RDMA", 2, -1, 0}, {"Scratch", 5, 5, 0}};
        qvsim::StartdAdapter port = switchKind(A::INFINIBAND_PORT, "ib0", 31, {1});
        port.device_name = "mlx5_0";
        port.port_number = 1;
        qvsim::StartdAdapter striped = switchKind(A::STRIPED, "sn0", 33, {1});
        striped.striped_over = {"ib0", "sw0"};
        m.adapters = {port, switchKind(A::SWITCH, "sw0", 32, {0}), striped};
    });
    sim.update(2, [&](qvsim::StartdMachine& m) {
        m.resources = {{"RDMA", 1, -1, 0}};
        m.adapters = {switchKind(A::SWITCH, "sw1", 41, {1})};
    });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sim.sendStartdInfo(i)) << sim.lastError();
    for (const std::string& m : {m0, m1, m2})
        ASSERT_TRUE(rm.waitFor("Send QVR_MACHINE_CONFIG_EVENT for machine " + m, 1, 60000)) << rm.log();

    // RDMA is left out where an InfiniBand adapter or port is, and listed
    // where there is none.
    std::string r = status(rm, {"-R", "-h", m0, m1, m2});
    EXPECT_TRUE(has(r, m0 + "                     Scratch(7,10)    ")) << r;
    EXPECT_TRUE(has(r, m1 + "                     Scratch(5,5)    ")) << r;
    EXPECT_TRUE(has(r, m2 + "                     RDMA(1,1)    ")) << r;
    struct Expect {
        std::string machine;
        std::vector<std::string> lines;
    };
    const Expect expects[] = {
        {m0,
         {"ConsumableResources = Scratch(7,10)\n", "FabricConnectivity  = 21:1\n",
          "Adapter             = eth0(ethernet,eth0,10.0.0.10,READY)\n                      mlx0(ib,mlx0,,READY)\n"}},
        // The striped adapter's network (33) is not among the connections.
        {m1,
         {"ConsumableResources = Scratch(5,5)\n", "FabricConnectivity  = 31:1,32:0\n",
          "Adapter             = ib0(ib,ib0,,READY)\n                      sw0(ib,sw0,,READY)\n"
          "                      sn0(ib,sn0,,READY)\n"}},
        {m2, {"ConsumableResources = RDMA(1,1)\n", "FabricConnectivity  = 41:1\n"}},
    };
    for (const Expect& e : expects) {
        std::string l = status(rm, {"-l", "-L", "machine", "-h", e.machine});
        EXPECT_TRUE(qvtest::listingHas(l, e.lines)) << e.machine;
    }
    EXPECT_EQ("===============================================================================\n" + m1 +
                  "\nib0(ib,ib0,,READY)\nsw0(ib,sw0,,READY)\nsn0(ib,sn0,,READY)\n\n",
              status(rm, {"-a", "-h", m1}));

    // New adapter lists: machine 0 loses its InfiniBand adapter and lists
    // RDMA again; machine 1's sn0 comes back as a plain switch adapter,
    // whose network joins the connections.
    sim.setAdapters(0, {eth});
    sim.setAdapters(1, {switchKind(A::INFINIBAND_PORT, "ib0", 31, {1}), switchKind(A::SWITCH, "sw0", 32, {0}),
                        switchKind(A::SWITCH, "sn0", 33, {1})});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(sim.sendAllAdapters(i)) << sim.lastError();
    for (const std::string& m : {m0, m1})
        ASSERT_TRUE(rm.waitFor("Send QVR_MACHINE_UPDATE_ADAPTER_EVENT for machine " + m, 1, 60000)) << rm.log();
    std::string l0 = status(rm, {"-l", "-L", "machine", "-h", m0});
    EXPECT_TRUE(has(l0, "ConsumableResources = RDMA(4,4) Scratch(7,10)\n")) << l0;
    EXPECT_TRUE(has(l0, "FabricConnectivity  = \n")) << l0;
    std::string l1 = status(rm, {"-l", "-L", "machine", "-h", m1});
    EXPECT_TRUE(has(l1, "FabricConnectivity  = 31:1,32:0,33:1\n")) << l1;
    EXPECT_TRUE(has(l1, "ConsumableResources = Scratch(5,5)\n")) << l1;
}

}  // namespace

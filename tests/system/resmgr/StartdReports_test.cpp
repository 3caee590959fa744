// A startd reporting straight to the resource manager (a cluster without
// regions): what it reports of its resources, processors, MCMs, adapters and
// run policy is what qvrstatus lists; the adapter list alone (120) replaces
// the adapters; ConsumableCpus configured as ALL takes the reported count.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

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

}  // namespace

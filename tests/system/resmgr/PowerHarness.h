// What the power tests on the namespace harness share: the stand-in power
// command in a directory of the test (bound at the command's fixed
// directory, so that its control files and log are the test's), the hosts'
// configuration file, the resource manager's directories with the stand-in
// master and the recording central manager on its host, and the 259s that
// central manager got.
#ifndef QV_TEST_POWERHARNESS_H
#define QV_TEST_POWERHARNESS_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigText.h"
#include "NsHarness.h"
#include "PeerSim.h"
#include "QvSim.h"

namespace powertest {

const char* const kCm = "127.0.0.5";  // on the resource manager's host
const unsigned kPowerStates = 259;

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stand-in power command in the test's directory "pravik"; its path.
inline std::string installPowerStandIn(qvtest::NsCluster& cluster) {
    std::string tool = cluster.file("pravik");
    ::mkdir(tool.c_str(), 0755);
    qvtest::writeFile(tool + "/trundix", slurp(QV_TRUNDIX_STANDIN));
    ::chmod((tool + "/trundix").c_str(), 0755);
    return tool;
}

// The hosts' configuration file: node01 the resource manager, the central
// manager kCm, full debugging in the resource manager's log.
inline void writePowerConfiguration(qvtest::NsCluster& cluster, int rm_port, int master_port, int cm_port) {
    qvtest::hostConfiguration()
        .set("RESOURCE_MGR_LIST", "node01")
        .set("RESOURCE_MGR_PORT", rm_port)
        .set("MASTER_STREAM_PORT", master_port)
        .set("CENTRAL_MANAGER_LIST", kCm)
        .set("NEGOTIATOR_STREAM_PORT", cm_port)
        .set("COLLECTOR_STREAM_PORT", cm_port)
        .set("MACHINE_UPDATE_INTERVAL", 300)
        .set("RESOURCE_MGR_DEBUG", "D_FULLDEBUG")
        .write(cluster.file("Quov_config"));
}

// The daemon's directories on its host, the stand-in master listening on
// its port and the central manager started.
inline void startPowerPeers(qvtest::NsHost& rm_host, qvsim::Listener& master, int master_port, qvsim::PeerSim& cm,
                            int cm_port) {
    rm_host.inNetwork([&] {
        ASSERT_TRUE(master.listenTcp("0.0.0.0", master_port));
        ASSERT_TRUE(cm.start(kCm, cm_port));
    });
    for (const char* d : {"/tmp/log", "/tmp/spool", "/tmp/comm", "/tmp/ras", "/tmp/execute"}) {
        ASSERT_EQ(0, rm_host.run({"mkdir", "-p", d}).status);
        ASSERT_EQ(0, rm_host.run({"chmod", "1777", d}).status);
    }
}

inline std::string resMgrLog(const qvtest::NsHost* rm_host) {
    return rm_host ? qvtest::readFile(rm_host->path("/tmp/log/ResourceMgrLog")) : "";
}

// The 259s the central manager got, in order.
inline std::vector<qvsim::PeerSim::PowerStates> powerReports(qvsim::PeerSim& cm) {
    std::vector<qvsim::PeerSim::PowerStates> out;
    for (const qvsim::Received& r : cm.received()) {
        if (r.t.code() != kPowerStates) continue;
        qvsim::PeerSim::PowerStates p;
        EXPECT_TRUE(qvsim::PeerSim::powerStates(r.t.body, p));
        out.push_back(p);
    }
    return out;
}

}  // namespace powertest

#endif

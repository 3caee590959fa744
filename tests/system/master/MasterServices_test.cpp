// The master's services to the cluster on a simulated host (root only): the
// public active schedds (15) from the resource manager's list (14), the
// protocol reset (36) passed on to the daemons, and the central manager told
// that no startd and no schedd run here (169); configuration statistics
// (13) of a master configured from files.
#include <gtest/gtest.h>
#include <signal.h>

#include "MasterHost.h"
#include "QvSim.h"
#include "ScheddSim.h"

namespace {

using mtest::countOf;
using mtest::MasterHost;
using mtest::waitFor;

#define NEED_HOST(h) \
    if (!(h).ready()) GTEST_SKIP() << (h).why()

const int kMasterPort = 9616;

bool logHas(MasterHost& h, const std::string& log, const std::string& what, int count = 1) {
    return waitFor([&] { return countOf(h.log(log), what) >= count; });
}

// One request to the master from `from`'s network (the host's own, or the
// test's when `from_test`); the reply record, empty when none came.
std::string ask(MasterHost& h, int code, const std::string& body, bool from_test = false) {
    std::string reply;
    auto go = [&] {
        qvsim::Connection c;
        if (!c.connectTcp(h.host().address(), kMasterPort)) return;
        if (!c.sendTransaction(qvsim::routeWord(1, 9, code), body)) return;
        if (code == 15 || code == 13) c.readRecord(reply, 10000);
    };
    if (from_test)
        go();
    else
        h.host().inNetwork(go);
    return reply;
}

// The names of a 15 answer (an array element of strings); "?" when it is
// not one.
std::vector<std::string> scheddList(const std::string& reply) {
    qvsim::XdrReader r(reply);
    int32_t type = 0, et = 0, n = 0, inc = 0;
    if (!r.getInt(type) || !r.getInt(et) || et != 55 || !r.getInt(n) || !r.getInt(inc)) return {"?"};
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        std::string s;
        if (!r.getString(s)) return {"?"};
        out.push_back(s);
    }
    return out;
}

bool allStarted(MasterHost& h) {
    return logHas(h, "StartdLog", "listening on port") && logHas(h, "ScheddLog", "listening on port 9606") &&
           logHas(h, "NegotiatorLog", "listening on port 9612") &&
           waitFor([&] { return h.masterLog().find("Notification received from local RESD") != std::string::npos; });
}

}  // namespace

TEST(MasterServices, ActiveScheddListAndProtocolReset) {
    MasterHost h;
    NEED_HOST(h);
    h.writeConfig("", "        public_schedd_host = true\n");
    h.startMaster();
    ASSERT_TRUE(allStarted(h));

    // Before the first answer of the resource manager the list is empty;
    // the first request goes out once the daemons are started (the resource
    // manager may not listen yet), the next 10 s later.
    EXPECT_EQ(scheddList(ask(h, 15, "")), std::vector<std::string>());
    // The schedd of host1 announces itself to the resource manager.
    int start = -1;
    h.host().inNetwork([&] {
        qvsim::ScheddSim s(h.host().address(), 9618, h.host().address());
        start = s.reset();
    });
    ASSERT_GE(start, 0);
    EXPECT_TRUE(waitFor([&] { return scheddList(ask(h, 15, "")) == std::vector<std::string>({"host1"}); }, 60000))
        << h.masterLog();
    EXPECT_NE(h.masterLog().find("1 active schedds received from the resource manager"), std::string::npos);

    // 36 from a machine of the cluster reaches every daemon here; from a
    // peer that is no machine of the cluster it is refused.
    qvsim::XdrWriter w;
    w.putString("hostX");
    w.putInt(7);
    ask(h, 36, w.bytes(), true);
    ask(h, 36, w.bytes());
    for (const char* log : {"StartdLog", "ScheddLog", "NegotiatorLog"})
        EXPECT_TRUE(logHas(h, log, "protocol reset: hostX version 7")) << log;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(countOf(h.log("StartdLog"), "protocol reset: hostX"), 1);

    // 13: a master configured from files has no database statistics.
    std::string stats = ask(h, 13, "");
    qvsim::XdrReader r(stats);
    int32_t ack = 0;
    ASSERT_TRUE(r.getInt(ack));
    EXPECT_EQ(ack, -1);
    EXPECT_TRUE(waitFor([&] {
        return h.masterLog().find("QvConfigStatsInboundTx::do_command(): Quovane is not configured to use a database.") !=
               std::string::npos;
    }));
    h.stopAll();
}

TEST(MasterServices, NoStartdAndNoScheddTellsTheCentralManager) {
    MasterHost h;
    NEED_HOST(h);
    h.writeConfig("", "        schedd_runs_here = false\n        startd_runs_here = false\n");
    h.startMaster();
    EXPECT_TRUE(logHas(h, "NegotiatorLog", "daemons run here: startd 0 schedd 0")) << h.masterLog();
    h.stopAll();
}

// Manager failover across four masters, each on its own stand-in host with
// its own network: central manager candidates h1, h2, h3 (stand-in
// central managers), resource manager candidates h4, h3 (real resource
// managers), a stand-in startd and schedd everywhere, heartbeats every
// second and four of them missed before a take-over (T = 4 s).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "MasterHost.h"

using mtest::MasterCluster;
using mtest::waitFor;

namespace {

const char* const kConfig = "CENTRAL_MANAGER_LIST = h1 h2 h3\n"
                            "RESOURCE_MGR_LIST = h4 h3\n"
                            "FAILOVER_HEARTBEAT_INTERVAL = 1\n"
                            "FAILOVER_HEARTBEAT_RETRIES = 4\n";

std::string admin() {
    std::string a = "mg1: type = machine_group\n";
    for (const char* h : {"h1", "h2", "h3", "h4"})
        a += std::string(h) + ": type = machine\n        machine_group = mg1\n        schedd_runs_here = true\n";
    return a;
}

// The host the last notification `code` a stand-in logged names ("" when none).
std::string lastNotified(MasterCluster& c, const std::string& host, const std::string& log, int code) {
    std::string text = c.log(host, log);
    std::string tag = "notification " + std::to_string(code) + ": ";
    size_t p = text.rfind(tag);
    if (p == std::string::npos) return "";
    size_t e = text.find('\n', p);
    return text.substr(p + tag.size(), e == std::string::npos ? std::string::npos : e - p - tag.size());
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class FailoverCluster : public ::testing::Test {
protected:
    void SetUp() override {
        c.reset(new MasterCluster({"h1", "h2", "h3", "h4"}, kConfig, admin()));
        if (!c->ready()) GTEST_SKIP() << c->why();
        for (const char* h : {"h4", "h1", "h2", "h3"}) c->startMaster(h);
        // Every stand-by hears its active managers.
        ASSERT_TRUE(c->logHas("h2", "MasterLog", "Received heartbeat from machine = h1")) << c->masterLog("h2");
        ASSERT_TRUE(c->logHas("h3", "MasterLog", "Received heartbeat from machine = h1")) << c->masterLog("h3");
        ASSERT_TRUE(c->logHas("h3", "MasterLog", "Received heartbeat from machine = h4")) << c->masterLog("h3");
    }
    std::unique_ptr<MasterCluster> c;
};

TEST_F(FailoverCluster, TheNextCentralManagerTakesOverAndHandsTheRoleBack) {
    // The central manager's fan-out reached the resource manager candidates.
    for (const char* h : {"h3", "h4"})
        EXPECT_TRUE(waitFor([&] { return lastNotified(*c, h, "StartdLog", 67) == "h1"; }, 60000)) << h;

    c->killEverything("h1");
    auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->logHas("h2", "MasterLog", "Alternate central manager h2 will become an active central manager"))
        << c->masterLog("h2");
    // Never before a whole time-out after the last heartbeat heard: at the
    // earliest T - H - 1 seconds after the kill.
    EXPECT_GE(secondsSince(killed), 2.0);
    EXPECT_TRUE(waitFor([&] {
        std::string ras = c->file("h2", "ras/MASTER.RAS");
        return ras.find("QV001003") != std::string::npos &&
               ras.find("The central_manager on machine h1 is down.") != std::string::npos;
    })) << c->file("h2", "ras/MASTER.RAS");
    EXPECT_TRUE(waitFor([&] { return c->mailsWith("Central manager recovery took place") >= 1; }));
    EXPECT_TRUE(c->logHas("h3", "MasterLog", "NOT receiving heartbeat from central manager h1")) << c->masterLog("h3");
    for (const char* h : {"h2", "h3", "h4"}) {
        EXPECT_TRUE(waitFor([&] { return c->file(h, "log/cm_record") == "h2\n"; })) << h;
        EXPECT_TRUE(waitFor([&] { return lastNotified(*c, h, "StartdLog", 67) == "h2"; })) << h << c->masterLog(h);
    }
    EXPECT_TRUE(c->logHas("h2", "NegotiatorLog", "argv:"));

    // The primary is back: h2 returns to stand-by and tells h1.
    c->startMaster("h1");
    EXPECT_TRUE(c->logHas("h2", "MasterLog", "Alternate central manager h2 will return to stand-by state"))
        << c->masterLog("h2");
    EXPECT_TRUE(c->logHas("h1", "MasterLog", "Received CM_retiring from machine = h2")) << c->masterLog("h1");
    EXPECT_TRUE(c->logHas("h2", "NegotiatorLog", "SIGTERM received"));
    EXPECT_TRUE(waitFor([&] { return c->mailsWith("Alternate central manager returned to stand-by state") >= 1; }));
    for (const char* h : {"h1", "h2", "h3", "h4"})
        EXPECT_TRUE(waitFor([&] { return lastNotified(*c, h, "StartdLog", 67) == "h1"; }, 60000)) << h;
    EXPECT_EQ(c->mailsWith("Central manager recovery took place"), 1);
}

TEST_F(FailoverCluster, TheAlternateResourceManagerTakesOverAndTheClusterIsTold) {
    c->killEverything("h4");
    ASSERT_TRUE(
        c->logHas("h3", "MasterLog", "Alternate resource manager h3 will become an active resource manager"))
        << c->masterLog("h3");
    EXPECT_TRUE(waitFor([&] {
        std::string ras = c->file("h3", "ras/MASTER.RAS");
        return ras.find("QV001004") != std::string::npos &&
               ras.find("The resource manager on machine h4 is down.") != std::string::npos;
    })) << c->file("h3", "ras/MASTER.RAS");
    EXPECT_TRUE(waitFor([&] { return c->mailsWith("Resource manager recovery took place") == 1; }));
    // The new resource manager announces itself; its master tells the
    // other machines directly (no regions).
    for (const char* h : {"h1", "h2", "h3"})
        EXPECT_TRUE(waitFor([&] { return lastNotified(*c, h, "StartdLog", 193) == "h3"; }, 60000))
            << h << c->masterLog("h3");
    EXPECT_TRUE(waitFor([&] { return c->file("h1", "log/resd_record") == "h3\n"; }));
    std::string out;
    EXPECT_TRUE(waitFor(
        [&] {
            qvtest::RunResult r = c->host("h1").run({QV_QVRSTATUS_PROGRAM});
            out = r.out + r.err;
            return out.find("Alternate Resource Manager is serving from h3") != std::string::npos;
        },
        60000))
        << out;
    EXPECT_NE(out.find("The Resource Manager is defined on h4, but is unusable"), std::string::npos) << out;
}

}  // namespace

// Manager failover across four masters, each on its own stand-in host with
// its own network: central manager candidates h1, h2, h3 (stand-in
// central managers), resource manager candidates h4, h3 (real resource
// managers), a stand-in startd and schedd everywhere, heartbeats every
// second and four of them missed before a take-over (T = 4 s).
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "QvSim.h"

#include "MasterHost.h"

using mtest::MasterCluster;
using mtest::waitFor;
using qvtest::countOf;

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

const int kMasterPort = 9616;

// One transaction from `from` to `to`'s master: as root from a reserved
// port (privileged), else as an unprivileged user from an ordinary one.
// True when it was sent.
bool sendFrom(MasterCluster& c, const std::string& from, const std::string& to, bool privileged, unsigned code,
              const std::string& body) {
    int status = -1;
    // The test's own resolver does not know the hosts' names.
    std::string address = to == "127.0.0.1" ? to : c.host(to).address();
    c.host(from).inNetwork([&] {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (!privileged && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
                ::_exit(3);
            qvsim::Connection conn;
            bool ok = conn.connectTcp(address, kMasterPort, "", 10000, privileged) &&
                      conn.sendTransaction(qvsim::routeWord(9, 9, code), body);
            conn.waitClosed(5000);
            ::_exit(ok ? 0 : 1);
        }
        if (pid > 0) ::waitpid(pid, &status, 0);
    });
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string named(const std::string& host) {
    qvsim::XdrWriter w;
    w.putString(host);
    return w.bytes();
}

// The fields of the last record `event` of a RAS file (empty when none):
// separators escaped with a backslash stay in their field.
std::vector<std::string> rasRecord(const std::string& ras, const std::string& event) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < ras.size()) {
        size_t end = ras.find('\n', start);
        if (end == std::string::npos) end = ras.size();
        std::vector<std::string> f(1);
        for (size_t i = start; i < end; ++i) {
            if (ras[i] == '\\' && i + 1 < end) {
                f.back() += ras[i];
                f.back() += ras[++i];
            } else if (ras[i] == '|') {
                f.emplace_back();
            } else {
                f.back() += ras[i];
            }
        }
        if (f.back() == event) found = f;
        start = end + 1;
    }
    return found;
}

// How many lines a mail's log excerpt of `lines` lines holds (-1 when the
// mail has no such excerpt).
int tailLines(const std::string& mail, int lines) {
    std::string head = "***** The last " + std::to_string(lines) + " lines of the \"";
    size_t p = mail.find(head);
    if (p == std::string::npos) return -1;
    p = mail.find("*****\n\n", p + head.size());
    size_t e = mail.find("\n ***** End of the last " + std::to_string(lines) + " lines", p);
    if (p == std::string::npos || e == std::string::npos) return -1;
    return countOf(mail.substr(p + 7, e - p - 7), "\n");
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class FailoverCluster : public ::testing::Test {
protected:
    void SetUp() override { start(kConfig, admin()); }
    void start(const std::string& config, const std::string& admin_file,
               const std::vector<std::string>& env = {}) {
        c.reset(new MasterCluster({"h1", "h2", "h3", "h4"}, config, admin_file));
        if (!c->ready()) GTEST_SKIP() << c->why();
        for (const char* h : {"h4", "h1", "h2", "h3"}) c->startMaster(h, env);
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
    // The RAS record names the silent machine as its node.
    EXPECT_TRUE(waitFor([&] {
        std::vector<std::string> f = rasRecord(c->file("h2", "ras/MASTER.RAS"), "QV001003");
        return f.size() == 16 && f[4] == "h1" && f[6].rfind("The central_manager on machine h1 is down.", 0) == 0;
    })) << c->file("h2", "ras/MASTER.RAS");
    // One recovery mail, with the master log's last 20 lines.
    EXPECT_TRUE(waitFor([&] { return c->mailsWith("Central manager recovery took place") >= 1; }));
    std::vector<std::string> recovery = c->mailsText("Central manager recovery took place");
    ASSERT_EQ(recovery.size(), 1u);
    EXPECT_EQ(tailLines(recovery[0], 20), 20) << recovery[0];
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
    ASSERT_TRUE(c->logHas("h3", "MasterLog", "Alternate resource manager h3 will become an active resource manager"))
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

TEST_F(FailoverCluster, APartitionMakesTwoActiveCentralManagersAndTheLaterOneRetires) {
    // Everything to and from the other hosts is dropped in h1's network
    // (scripts/setup installs nftables); h1 stays active.
    const std::string rules = "add table inet qvpart\n"
                              "add chain inet qvpart in { type filter hook input priority 0; }\n"
                              "add chain inet qvpart out { type filter hook output priority 0; }\n"
                              "add rule inet qvpart in iifname != \"lo\" drop\n"
                              "add rule inet qvpart out oifname != \"lo\" drop\n";
    qvtest::writeFile(c->host("h1").path("/tmp/partition.nft"), rules);
    qvtest::RunResult r = c->host("h1").run({"/usr/sbin/nft", "-f", "/tmp/partition.nft"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto cut = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->logHas("h2", "MasterLog", "Alternate central manager h2 will become an active central manager"))
        << c->masterLog("h2");
    EXPECT_GE(secondsSince(cut), 2.0);
    EXPECT_EQ(c->masterLog("h1").find("will return to stand-by"), std::string::npos);
    // Healed: h1's next heartbeat makes h2 retire, and h1 recycles its
    // central manager.
    r = c->host("h1").run({"/usr/sbin/nft", "delete", "table", "inet", "qvpart"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(c->logHas("h2", "MasterLog", "Alternate central manager h2 will return to stand-by state"))
        << c->masterLog("h2");
    EXPECT_TRUE(
        c->logHas("h1", "MasterLog", "Recycling " QV_SIM_NEGOTIATOR " due to retiring alternate central manager h2"))
        << c->masterLog("h1");
    EXPECT_TRUE(waitFor([&] { return countOf(c->log("h1", "NegotiatorLog"), "argv:") == 2; }, 60000))
        << c->log("h1", "NegotiatorLog");
}

TEST_F(FailoverCluster, AnInterruptOnTheActiveAlternateRestartsItsCentralManager) {
    c->killEverything("h1");
    ASSERT_TRUE(c->logHas("h2", "MasterLog", "Alternate central manager h2 will become an active central manager"));
    ASSERT_TRUE(c->logHas("h2", "NegotiatorLog", "argv:"));
    std::string log = c->masterLog("h2");
    size_t p = log.find("Quov_master started, pid = ");
    ASSERT_NE(p, std::string::npos);
    int pid = std::atoi(log.c_str() + p + strlen("Quov_master started, pid = "));
    c->host("h2").run({"/bin/kill", "-INT", std::to_string(pid)});
    EXPECT_TRUE(c->logHas("h2", "NegotiatorLog", "SIGTERM received"));
    EXPECT_TRUE(waitFor([&] { return countOf(c->log("h2", "NegotiatorLog"), "argv:") == 2; }, 60000))
        << c->log("h2", "NegotiatorLog");
    // Still active: heartbeats go on, nobody else takes over.
    int heard = countOf(c->masterLog("h3"), "Received heartbeat from machine = h2");
    EXPECT_TRUE(waitFor([&] {
        return countOf(c->masterLog("h3"), "Received heartbeat from machine = h2") > heard + 4;
    })) << c->masterLog("h3");
    EXPECT_EQ(c->masterLog("h2").find("will return to stand-by state"), std::string::npos);
}

TEST_F(FailoverCluster, OnlyTheMastersOfTheRolesAreHeard) {
    // From h2, an unprivileged user: a heartbeat to h3, a retiring to h1, a
    // notification naming h4 to h3; refused before their bodies are read.
    struct {
        const char* to;
        unsigned code;
        std::string body;
        const char* refusal;
        const char* why;
    } unprivileged[] = {
        {"h3", 68, "", "CMheartbeat (command 68) from h2", "is refused: only a privileged process"},
        {"h1", 70, "", "CMretiring (command 70) from h2", "is refused: only a privileged process"},
        {"h3", 67, named("h4"), "CMnotify (command 67) from h2", "is refused: only a privileged process"},
        // Loopback is no machine of the cluster, and no daemon of h2 either.
        {"127.0.0.1", 193, "", "RESDnotify (command 193) from localhost", "is refused: only"},
    };
    for (auto& u : unprivileged) {
        SCOPED_TRACE(u.code);
        std::string target = u.to == std::string("127.0.0.1") ? "h2" : u.to;
        EXPECT_TRUE(sendFrom(*c, "h2", u.to, false, u.code, u.body));
        EXPECT_TRUE(waitFor([&] {
            std::string log = c->masterLog(target);
            size_t p = log.find(u.refusal);
            return p != std::string::npos && log.find(u.why, p) != std::string::npos;
        })) << c->masterLog(target);
    }
    // h4's master is privileged, but a time-out is this machine's only.
    EXPECT_TRUE(sendFrom(*c, "h4", "h2", true, 66, named("h2")));
    EXPECT_TRUE(c->logHas("h2", "MasterLog", "(command 66) from h4 is ignored: only this machine's daemons"))
        << c->masterLog("h2");
    // A privileged master that is no sender of the role is ignored too: h1
    // is no resource manager candidate.
    EXPECT_TRUE(sendFrom(*c, "h1", "h2", true, 193, named("h3")));
    EXPECT_TRUE(c->logHas("h2", "MasterLog", "(command 193) from h1 is ignored")) << c->masterLog("h2");
    // Nothing changed: h1 is the central manager everywhere, nobody took over.
    for (const char* h : {"h2", "h3", "h4"}) {
        EXPECT_EQ(c->masterLog(h).find("will become an active"), std::string::npos) << h;
        EXPECT_EQ(c->file(h, "log/cm_record"), "h1\n") << h;
        EXPECT_EQ(c->masterLog(h).find("Switching resource manager to h3"), std::string::npos) << h;
    }
}

TEST_F(FailoverCluster, TimeOutsOfTheLocalDaemons) {
    // A time-out naming a host that is not the last known central manager:
    // the local daemons are told again, no request is sent.
    EXPECT_TRUE(sendFrom(*c, "h4", "127.0.0.1", true, 66, named("h3")));
    EXPECT_TRUE(c->logHas("h4", "MasterLog", "A daemon's central manager \"h3\" does not match master's \"h1\""))
        << c->masterLog("h4");
    EXPECT_TRUE(waitFor([&] { return countOf(c->log("h4", "StartdLog"), "notification 67: h1") >= 2; }));
    EXPECT_EQ(c->masterLog("h4").find("Sending CM_REQUEST"), std::string::npos);
    // One naming the last known: every candidate's master is asked, and
    // the active one answers.
    EXPECT_TRUE(sendFrom(*c, "h4", "127.0.0.1", true, 66, named("h1")));
    EXPECT_TRUE(c->logHas("h4", "MasterLog", "Sending CM_REQUEST to 3 potential central managers"));
    EXPECT_TRUE(waitFor([&] { return countOf(c->log("h4", "StartdLog"), "notification 67: h1") >= 3; }))
        << c->log("h4", "StartdLog");
    // On the active central manager's machine, whose daemon runs: a mail.
    EXPECT_TRUE(sendFrom(*c, "h1", "127.0.0.1", true, 66, named("h1")));
    EXPECT_TRUE(waitFor([&] {
        return c->mailsWith("A local Quovane daemon was unable to connect to the central manager on h1.") == 1;
    }));
    EXPECT_EQ(c->masterLog("h1").find("Sending CM_REQUEST"), std::string::npos);
}

// The first central manager fan-out waits for the versions of the resource
// manager candidates' masters; h4 drops everything, so its notification
// fails twice (each attempt ends at the connect time-out) and only then
// lets the fan-out go on. A reconfiguration meanwhile is not held up.
TEST(FailoverFanOut, ItEndsAfterTwoAttemptsAtAHostThatDropsEverythingAndASighupMeanwhileCompletes) {
    MasterCluster c({"h1", "h2", "h3", "h4"}, std::string(kConfig) + "MASTER_DEBUG = D_FULLDEBUG D_LOCKING\n", admin());
    if (!c.ready()) GTEST_SKIP() << c.why();
    const std::string rules = "add table inet qvdrop\n"
                              "add chain inet qvdrop in { type filter hook input priority 0; }\n"
                              "add chain inet qvdrop out { type filter hook output priority 0; }\n"
                              "add rule inet qvdrop in iifname != \"lo\" drop\n"
                              "add rule inet qvdrop out oifname != \"lo\" drop\n";
    qvtest::writeFile(c.host("h4").path("/tmp/drop.nft"), rules);
    qvtest::RunResult r = c.host("h4").run({"/usr/sbin/nft", "-f", "/tmp/drop.nft"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    c.startMaster("h3");
    c.startMaster("h1");
    const std::string waiting = "Waiting for resd_version_sync_lock (2 notifications)";
    ASSERT_TRUE(c.logHas("h1", "MasterLog", waiting, 120000)) << c.masterLog("h1");
    ASSERT_TRUE(c.logHas("h1", "MasterLog", "Attempt 1 of transaction 67 on the master queue of h4 failed", 120000))
        << c.masterLog("h1");
    std::string log = c.masterLog("h1");
    size_t p = log.find("Quov_master started, pid = ");
    ASSERT_NE(p, std::string::npos);
    int pid = std::atoi(log.c_str() + p + strlen("Quov_master started, pid = "));
    c.host("h1").run({"/bin/kill", "-HUP", std::to_string(pid)});
    const std::string given_up = "Transaction 67 on the master queue of h4 is given up after 2 failed attempts";
    const std::string got = "Got resd_version_sync_lock";
    ASSERT_TRUE(c.logHas("h1", "MasterLog", got, 180000)) << c.masterLog("h1");
    log = c.masterLog("h1");
    // In this order: the wait, the reconfiguration through the write lock,
    // the second failed attempt, the end of the wait.
    size_t w = log.find(waiting), hup = log.find("Received SIGHUP", w),
           written = log.find("reconfigCmd(): Got Configuration write lock", hup), failed = log.find(given_up, w),
           end = log.find(got, w);
    ASSERT_NE(hup, std::string::npos) << log;
    ASSERT_NE(written, std::string::npos) << log;
    // The roles are built anew from the configuration read again.
    size_t reread = log.find("CentralManager = h1", written);
    EXPECT_NE(failed, std::string::npos) << log;
    EXPECT_LT(reread, failed) << log;
    EXPECT_LT(failed, end) << log;
    EXPECT_EQ(countOf(log, "Attempt 2 of transaction 67 on the master queue of h4"), 0) << log;
    // h3 answered meanwhile and was told.
    EXPECT_EQ(lastNotified(c, "h3", "StartdLog", 67), "h1") << c.log("h3", "StartdLog");
}

// The same cluster with region R1 of all four machines, whose region
// manager candidates are h2 and h3 (real region managers).
class FailoverRegion : public FailoverCluster {
protected:
    void SetUp() override {}
    void startRegion(const std::vector<std::string>& env = {}) {
        std::string a = "R1: type = region\n        region_mgr_list = h2 h3\n"
                        "mg1: type = machine_group\n        region = R1\n";
        for (const char* h : {"h1", "h2", "h3", "h4"})
            a += std::string(h) +
                 ": type = machine\n        machine_group = mg1\n        schedd_runs_here = true\n";
        start(std::string(kConfig) + "REGION_MGR = " QV_REGMGR_PROGRAM "\nRESOURCE_MGR_DEBUG = D_FULLDEBUG\n", a, env);
    }
};

TEST_F(FailoverRegion, TheRegionManagersMasterTellsItsRegionAndTheNewResourceManagerReachesIt) {
    startRegion();
    if (!c->ready()) GTEST_SKIP() << c->why();
    EXPECT_TRUE(c->logHas(
        "h2", "MasterLog",
        "REGION: region=R1,active_region_manager=h2,region_manager_list=[h2,h3],machine_list=[h2,h3,h1,h4]"))
        << c->masterLog("h2");
    for (const char* h : {"h1", "h3", "h4"})
        EXPECT_TRUE(waitFor([&] { return lastNotified(*c, h, "StartdLog", 189) == "h2"; }, 60000)) << h;

    c->killEverything("h4");
    ASSERT_TRUE(
        c->logHas("h3", "MasterLog", "Alternate resource manager h3 will become an active resource manager"))
        << c->masterLog("h3");
    // The per-region notification goes to h2 only (h3 is a resource manager
    // candidate itself); h2's region manager reports to h3.
    EXPECT_TRUE(c->logHas("h3", "MasterLog", "Notifying h2, that resource manager is h3")) << c->masterLog("h3");
    EXPECT_EQ(c->masterLog("h3").find("Notifying h1, that resource manager is h3"), std::string::npos);
    EXPECT_TRUE(c->logHas("h3", "ResourceMgrLog", "REGION_MGR_NOTIFY: Received new region manager h2 for region R1"))
        << c->log("h3", "ResourceMgrLog");
    // h2, the active region manager's master, passes it on to its region.
    EXPECT_TRUE(waitFor([&] { return lastNotified(*c, "h1", "StartdLog", 193) == "h3"; }, 60000))
        << c->masterLog("h2");
}

TEST_F(FailoverRegion, WithTheSimulatorOnlyTheCandidatesAndTheLocalDaemonsAreTold) {
    startRegion({"QV_SIMULATOR=1"});
    if (!c->ready()) GTEST_SKIP() << c->why();
    EXPECT_TRUE(waitFor([&] { return lastNotified(*c, "h2", "StartdLog", 189) == "h2"; }, 60000));
    EXPECT_TRUE(c->logHas("h2", "MasterLog", "Notifying h3, region manager is h2")) << c->masterLog("h2");
    EXPECT_EQ(c->masterLog("h2").find("REGION: region=R1"), std::string::npos);
    // Nobody else hears of the region manager.
    EXPECT_TRUE(c->logHas("h3", "MasterLog", "REGMGR_NOTIFY: Received new region manager: h2"));
    for (const char* h : {"h1", "h4"}) EXPECT_EQ(lastNotified(*c, h, "StartdLog", 189), "") << h;
}

}  // namespace

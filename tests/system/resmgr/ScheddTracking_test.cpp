// Stand-in schedds and a stand-in external scheduler against the resource
// manager daemon: resets with their job key ranges, registration lists and
// startd versions; reports, draining and shut-down; fenced schedds; the
// active schedds; registrations, their acknowledgements and the events the
// scheduler receives; the queue-disabled notice; the spool move check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AllCommands.h"
#include "PeerSim.h"
#include "ResMgrTestSupport.h"
#include "RmEventData.h"
#include "ScheddSim.h"
#include "SchedulerSim.h"
#include "StartdSim.h"

using rmtest::countOf;

namespace {

const char* const kS1 = "127.0.0.40";      // schedd, public host
const char* const kS2 = "127.0.0.41";      // schedd
const char* const kFenced = "127.0.0.42";  // schedd, fenced
const char* const kStartd = "127.0.0.43";  // startd
const char* const kSched = "127.0.0.44";   // the external scheduler's host
const char* const kS3 = "127.0.0.45";      // schedd

class ScheddTrackingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (administrator vouched over the Unix-domain socket)";
        address = rmtest::hostAddress();
        if (address.compare(0, 4, "127.") != 0)
            GTEST_SKIP() << "this host's name resolves to " << address << ", not to a loopback address";
        ASSERT_TRUE(master.listenTcp(address, rm.master_port));
        schedd_port = qvtest::freePort();
        rm.writeConfig({}, "SCHEDD_STREAM_PORT = " + std::to_string(schedd_port) + "\nQUOV_ADMIN = root\n");
        std::string admin = "testcluster: type = cluster\n"
                            "mg1: type = machine_group\n" +
                            rmtest::hostName() + ": type = machine\n        machine_group = mg1\n";
        auto machine = [&](const char* name, const std::string& more) {
            admin += std::string(name) + ": type = machine\n        machine_group = mg1\n" + more;
        };
        machine(kS1, "        schedd_runs_here = true\n        public_schedd_host = true\n");
        machine(kS2, "        schedd_runs_here = true\n");
        machine(kFenced, "        schedd_runs_here = true\n        schedd_fenced = true\n");
        machine(kStartd, "");
        machine(kS3, "        schedd_runs_here = true\n");
        machine(kSched, "");
        qvtest::writeFile(rm.dir.file("Quov_admin"), admin);
        start();
    }

    void start() {
        rm.start();
        qvsim::Connection c;
        ASSERT_TRUE(master.accept(c, nullptr, 20000)) << rm.log();
        ASSERT_TRUE(rm.waitFor("Send QVR_RESOURCE_MGR_UP_EVENT to all registered processes.", ++starts));
    }

    qvsim::ScheddSim schedd(const char* source) { return qvsim::ScheddSim("127.0.0.1", rm.rm_port, source); }

    // The 210 lists a stand-in schedd received: (action, ids) each.
    static std::vector<std::pair<int, std::vector<std::string>>> lists(qvsim::PeerSim& p) {
        std::vector<std::pair<int, std::vector<std::string>>> out;
        for (const qvsim::Received& r : p.received()) {
            if (r.t.code() != SchedulerRegistrationCmd) continue;
            std::vector<std::string> ids, hosts;
            int action = -1;
            EXPECT_TRUE(qvsim::decodeRegistrationList(r.t.body, ids, hosts, action));
            out.emplace_back(action, ids);
        }
        return out;
    }

    rmtest::ResMgrDaemon rm;
    qvsim::Listener master;
    std::string address;
    int schedd_port = 0;
    int starts = 0;
};

TEST_F(ScheddTrackingTest, AResetGetsItsRangeTheFullListAndTheStartdVersionsAndKeepsItsRangeAcrossARestart) {
    qvsim::StartdSim startd("127.0.0.1", rm.rm_port);
    startd.add(kStartd, kStartd);
    ASSERT_TRUE(startd.sendStartdInfo(0));
    ASSERT_TRUE(rm.waitFor(std::string("Marking startd available in machine object for ") + kStartd));

    qvsim::PeerSim p1, p2;
    ASSERT_TRUE(p1.start(kS1, schedd_port));
    ASSERT_TRUE(p2.start(kS2, schedd_port));
    qvsim::ScheddSim s1 = schedd(kS1), s2 = schedd(kS2);
    EXPECT_EQ(0x10000, s1.reset()) << s1.lastError();
    EXPECT_EQ(0x20000, s2.reset()) << s2.lastError();
    ASSERT_TRUE(p1.waitFor(SchedulerRegistrationCmd, 1, 15000)) << rm.log();
    ASSERT_TRUE(p1.waitFor(ForwardStartdInfoTransaction, 1, 15000)) << rm.log();
    // REPLACE, beginning with the resource manager's own registration.
    auto l = lists(p1);
    ASSERT_EQ(1u, l.size());
    EXPECT_EQ(0, l[0].first);
    ASSERT_EQ(1u, l[0].second.size());
    for (const qvsim::Received& r : p1.received())
        if (r.t.code() == ForwardStartdInfoTransaction) {
            std::vector<std::string> names;
            std::vector<int> versions;
            ASSERT_TRUE(qvsim::decodeStartdVersions(r.t.body, names, versions));
            EXPECT_EQ(std::vector<std::string>{kStartd}, names);
            EXPECT_EQ(1u, versions.size());
        }
    EXPECT_TRUE(rm.waitFor(std::string("Schedd on machine ") + kS1 + " is up"));
    // Both schedds come up; the second one's event may follow the first's line.
    EXPECT_TRUE(rm.waitFor("Send QVR_JOB_MGR_UP_EVENT to all registered processes.", 2));

    // 14: the running public schedds only.
    std::vector<std::string> active;
    ASSERT_TRUE(s1.activeSchedds(active)) << s1.lastError();
    EXPECT_EQ(std::vector<std::string>{kS1}, active);

    // A second reset of a schedd whose list was delivered: the full list again.
    EXPECT_EQ(0x10000, s1.reset());
    ASSERT_TRUE(p1.waitFor(SchedulerRegistrationCmd, 2, 15000));

    rm.kill(SIGKILL);
    start();
    EXPECT_EQ(0x20000, s2.reset()) << rm.log();
    EXPECT_EQ(0x10000, s1.reset());
}

TEST_F(ScheddTrackingTest, ReportsDrainingShutDownAndFencedSchedds) {
    qvsim::PeerSim p1;
    ASSERT_TRUE(p1.start(kS1, schedd_port));
    qvsim::ScheddSim s1 = schedd(kS1);
    ASSERT_EQ(0x10000, s1.reset());
    ASSERT_TRUE(p1.waitFor(SchedulerRegistrationCmd, 1, 15000));
    // A running report changes nothing more.
    ASSERT_TRUE(s1.report(0));
    ASSERT_TRUE(rm.waitFor(std::string("SCHEDD update for \"") + kS1 + "\""));
    // Draining: down, with the RAS record and the event.
    ASSERT_TRUE(s1.report(2));
    ASSERT_TRUE(rm.waitFor(std::string("Schedd on machine ") + kS1 + " is down"));
    EXPECT_TRUE(rm.waitFor("Send QVR_JOB_MGR_DOWN_EVENT to all registered processes."));
    // The RAS record is written after the log line: waited for.
    std::string ras;
    for (int i = 0; i < 300 && ras.find("QV001000") == std::string::npos; ++i) {
        ras = rm.ras();
        if (ras.find("QV001000") == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(std::string::npos, ras.find("QV001000")) << ras;
    std::vector<std::string> active;
    ASSERT_TRUE(s1.activeSchedds(active));
    EXPECT_TRUE(active.empty());
    // Running again: up with a new full list.
    ASSERT_TRUE(s1.report(0));
    ASSERT_TRUE(rm.waitFor(std::string("Schedd on machine ") + kS1 + " is up", 2));
    EXPECT_TRUE(p1.waitFor(SchedulerRegistrationCmd, 2, 15000));
    // Shut-down.
    ASSERT_TRUE(s1.shutdown());
    EXPECT_TRUE(rm.waitFor(std::string("Schedd on machine ") + kS1 + " is down", 2));

    // A fenced schedd: both discarded, no reply, no range.
    qvsim::ScheddSim f = schedd(kFenced);
    EXPECT_EQ(-1, f.reset(3000));
    EXPECT_TRUE(rm.waitFor(std::string("ScheddReset command for \"") + kFenced + "\" discarded. Schedd has been fenced."));
    ASSERT_TRUE(f.report(0));
    EXPECT_TRUE(rm.waitFor(std::string("SCHEDD update for \"") + kFenced + "\" discarded. Schedd has been fenced."));
    EXPECT_EQ(0, countOf(rm.log(), std::string("Schedd on machine ") + kFenced + " is up"));
    // Without an answer to wait for, the connection ends at once; so does
    // that of 223 without a configuration database.
    for (int code : {(int)ScheddResetCmd, (int)QueryRegisteredHostsCmd}) {
        qvsim::Connection c;
        ASSERT_TRUE(c.connectTcp("127.0.0.1", rm.rm_port, kFenced, 10000));
        ASSERT_TRUE(c.sendTransaction(qvsim::routeWord(2, 12, code), ""));
        EXPECT_TRUE(c.waitClosed(5000)) << code;
    }
    EXPECT_TRUE(rm.waitFor("queried registered machine list but config database is not in use"));
}

// Registers as user `uid` over the Unix-domain socket from a child process;
// the acknowledgement, or -1.
int registerAs(uid_t uid, const std::string& path, int port, const std::string& id) {
    // The other user must reach the socket: the test's own directories let
    // it pass (search only).
    for (std::string d = path.substr(0, path.rfind('/')); d.size() > 1; d = d.substr(0, d.rfind('/'))) {
        struct stat st;
        if (::stat(d.c_str(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & S_IXOTH)) continue;
        ::chmod(d.c_str(), (st.st_mode & 07777) | S_IXOTH);
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(100);
        struct passwd* pw = getpwuid(uid);
        qvsim::SchedulerSim s("127.0.0.1", port, path, kSched);
        int ack = s.registerScheduler(id, pw ? pw->pw_name : "");
        if (ack < 0) fprintf(stderr, "registration as %d to %s: %s\n", (int)uid, path.c_str(), s.lastError().c_str());
        _exit(ack < 0 ? 101 : ack);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(ScheddTrackingTest, RegistrationsTheirAcknowledgementsAndTheEventsASchedulerReceives) {
    qvsim::PeerSim p1;
    ASSERT_TRUE(p1.start(kS1, schedd_port));
    qvsim::ScheddSim s1 = schedd(kS1);
    ASSERT_EQ(0x10000, s1.reset());
    ASSERT_TRUE(p1.waitFor(SchedulerRegistrationCmd, 1, 15000));

    qvsim::SchedulerSim sched("127.0.0.1", rm.rm_port, rm.unixPath(), kSched);
    // A name other than the vouched one; a user who is no administrator.
    EXPECT_EQ(1, sched.registerScheduler("sched-1", "alice")) << sched.lastError();
    EXPECT_EQ(2, registerAs(65534, rm.unixPath(), rm.rm_port, "sched-1"));
    EXPECT_EQ(3, sched.unregisterScheduler("nobody-registered", "root"));
    EXPECT_EQ(1u, lists(p1).size());

    EXPECT_EQ(0, sched.registerScheduler("sched-1", "root")) << sched.lastError();
    EXPECT_NE(std::string::npos, qvtest::readFile(rm.dir.file("spool") + "/scheduler_registrations").find("sched-1"));
    ASSERT_TRUE(p1.waitFor(SchedulerRegistrationCmd, 2, 15000));
    auto l = lists(p1);
    EXPECT_EQ(1, l[1].first);  // ADD
    EXPECT_EQ(std::vector<std::string>{"sched-1"}, l[1].second);
    ASSERT_TRUE(sched.waitFor(QVR_ALL_MACHINES_EVENT, 1, 15000)) << rm.log();
    std::vector<std::string> all;
    for (const qvsim::SimEvent& e : sched.events())
        if (e.kind == QVR_ALL_MACHINES_EVENT) all = e.machines;
    EXPECT_NE(all.end(), std::find(all.begin(), all.end(), std::string(kStartd)));

    // The machine events a startd causes.
    qvsim::StartdSim startd("127.0.0.1", rm.rm_port);
    startd.add(kStartd, kStartd);
    ASSERT_TRUE(startd.sendStartdInfo(0));
    ASSERT_TRUE(sched.waitFor(QVR_MACHINE_CONFIG_EVENT, 1, 15000)) << rm.log();
    ASSERT_TRUE(startd.sendStartdInfo(0));
    ASSERT_TRUE(sched.waitFor(QVR_MACHINE_UPDATE_EVENT, 1, 15000));
    // A schedd that comes up later hears of the registration in its full list.
    qvsim::PeerSim p2;
    ASSERT_TRUE(p2.start(kS2, schedd_port));
    qvsim::ScheddSim s2 = schedd(kS2);
    ASSERT_EQ(0x20000, s2.reset());
    ASSERT_TRUE(p2.waitFor(SchedulerRegistrationCmd, 1, 15000));
    auto l2 = lists(p2);
    ASSERT_EQ(2u, l2[0].second.size());
    EXPECT_EQ("sched-1", l2[0].second[1]);
    EXPECT_TRUE(sched.waitFor(QVR_JOB_MGR_UP_EVENT, 1, 15000));

    // 225: an older registration time changes nothing; a current one sends
    // the resource-manager-up event to this scheduler and disables its queue.
    ASSERT_TRUE(sched.queueDisabled("sched-1", 1, kSched));
    ASSERT_TRUE(sched.queueDisabled("not-registered", time(nullptr) + 10, kSched));
    EXPECT_TRUE(rm.waitFor("Scheduler registration \"not-registered\" is not found in RMD."));
    EXPECT_EQ(0, countOf(rm.log(), "Event queue for scheduler sched-1"));
    ASSERT_TRUE(sched.queueDisabled("sched-1", time(nullptr) + 10, kSched));
    ASSERT_TRUE(sched.waitFor(QVR_RESOURCE_MGR_UP_EVENT, 1, 15000)) << rm.log();
    EXPECT_TRUE(rm.waitFor("Event queue for scheduler sched-1 on 127.0.0.44 has been disabled."));
    const int updates = sched.count(QVR_MACHINE_UPDATE_EVENT);
    ASSERT_TRUE(startd.sendStartdInfo(0));
    ASSERT_TRUE(rm.waitFor("QVR_MACHINE_UPDATE_EVENT (4) queued for 0 schedulers."));
    // A reload of the registrations (here by a second registration) enables it again.
    qvsim::SchedulerSim other("127.0.0.1", rm.rm_port, rm.unixPath(), kSched);
    EXPECT_EQ(0, other.registerScheduler("sched-2", "root"));
    ASSERT_TRUE(other.waitFor(QVR_ALL_MACHINES_EVENT, 1, 15000));
    ASSERT_TRUE(startd.sendStartdInfo(0));
    EXPECT_TRUE(sched.waitFor(QVR_MACHINE_UPDATE_EVENT, updates + 1, 15000));
    EXPECT_TRUE(other.waitFor(QVR_MACHINE_UPDATE_EVENT, 1, 15000));
    EXPECT_EQ(0, sched.count(QVR_ALL_MACHINES_EVENT) - 1);  // the second scheduler's went to it alone

    // UNREGISTER: removed from the file, REMOVE to the connected schedds.
    EXPECT_EQ(0, other.unregisterScheduler("sched-2", "root"));
    EXPECT_EQ(std::string::npos,
              qvtest::readFile(rm.dir.file("spool") + "/scheduler_registrations").find("sched-2"));
    ASSERT_TRUE(p1.waitFor(SchedulerRegistrationCmd, 4, 15000));
    EXPECT_EQ(2, lists(p1).back().first);
}

// 156 from a configured machine: the answers in the order its checks run.
TEST_F(ScheddTrackingTest, TheSpoolMoveCheckAnswersByFenceStateAndRegistry) {
    qvsim::ScheddSim s1 = schedd(kS1);
    qvsim::SimJob j;
    j.submit_host = "h";
    j.number = 3;
    j.schedd = kFenced;
    qvsim::SimStep st;
    j.steps.push_back(st);
    ASSERT_EQ(0, s1.addJob(j));
    ASSERT_TRUE(rm.waitFor("Job h.3 added to jobpath"));
    auto ask = [&](const std::string& job, const std::string& from, const std::string& to) {
        qvsim::Connection c;
        if (!c.connectTcp("127.0.0.1", rm.rm_port, kS2, 10000)) return -1;
        qvsim::XdrWriter w;
        w.putString(job).putString(from).putString(to);
        if (!c.sendTransaction(qvsim::routeWord(8, 12, MoveSpoolJobsCmd), w.bytes())) return -1;
        std::string reply;
        if (!c.readRecord(reply, 10000)) return -1;
        qvsim::XdrReader r(reply);
        int32_t ack = -1;
        return r.getInt(ack) ? ack : -1;
    };
    EXPECT_EQ(4, ask("h.3", kS1, kS2));          // the source is not fenced
    EXPECT_EQ(3, ask("h.3", kFenced, "nowhere"));  // the target is not known
    EXPECT_EQ(5, ask("h.3", kFenced, kFenced));    // the target is fenced
    EXPECT_EQ(2, ask("h.9", kFenced, kS1));        // the job is not registered
    EXPECT_EQ(1, ask("h.3", "gone", kS1));         // an unknown source does not stand in the way
    EXPECT_EQ(1, ask("h.3", kFenced, kS1));
    // A machine outside the cluster is refused before anything is read.
    qvsim::Connection c;
    ASSERT_TRUE(c.connectTcp("127.0.0.1", rm.rm_port, "127.0.2.9", 10000));
    qvsim::XdrWriter w;
    w.putString("h.3").putString(kFenced).putString(kS1);
    ASSERT_TRUE(c.sendTransaction(qvsim::routeWord(8, 12, MoveSpoolJobsCmd), w.bytes()));
    EXPECT_TRUE(c.waitClosed(15000));
}

// The keys file held by another process: the reset is tried five times,
// gets no reply, and once the lock is gone the schedd gets its range.
TEST_F(ScheddTrackingTest, AResetWhileTheKeysFileIsLockedElsewhereGetsNoReplyAndLosesNothing) {
    qvsim::ScheddSim s1 = schedd(kS1), s2 = schedd(kS2);
    ASSERT_EQ(0x10000, s1.reset());
    const std::string keys = rm.dir.file("spool") + "/keys";
    int fd = ::open(keys.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(0, fcntl(fd, F_SETLK, &fl));
    EXPECT_EQ(-1, s2.reset(9000));
    EXPECT_TRUE(rm.waitFor("JobKeySetManager::openFile() LOCK: Attempt 5 out of 5 to lock " + keys));
    EXPECT_TRUE(rm.waitFor("Request for job key range for 127.0.0.41 failed."));
    ::close(fd);
    EXPECT_EQ(0x10000, s1.reset());  // known: answered from memory
    EXPECT_EQ(0x20000, s2.reset());
}

TEST_F(ScheddTrackingTest, AFullListGivenUpLetsTheNextResetSendOneAndTheKeysFileLosesNoHeldRange) {
    // Nobody listens on S1's schedd port: the REPLACE list is given up after
    // its three attempts, and the next reset sends a new one at once.
    qvsim::ScheddSim s1 = schedd(kS1), s2 = schedd(kS2);
    ASSERT_EQ(0x10000, s1.reset());
    ASSERT_TRUE(rm.waitFor("Transaction 210 on the", 1, 60000)) << rm.log();
    ASSERT_TRUE(rm.waitFor("is given up after 3 failed attempts", 1, 60000)) << rm.log();
    qvsim::PeerSim p1;
    ASSERT_TRUE(p1.start(kS1, schedd_port));
    ASSERT_EQ(0x10000, s1.reset());
    ASSERT_TRUE(p1.waitFor(SchedulerRegistrationCmd, 1, 15000)) << rm.log();
    EXPECT_EQ(0, countOf(rm.log(), "because one is already active")) << rm.log();

    // The keys file removed while S1 and S2 hold their ranges: a new schedd
    // gets the next free range, S1 keeps its own, and the file holds all three.
    ASSERT_EQ(0x20000, s2.reset());
    const std::string keys = rm.dir.file("spool") + "/keys";
    ASSERT_EQ(0, ::unlink(keys.c_str()));
    qvsim::ScheddSim s3 = schedd(kS3);
    EXPECT_EQ(0x30000, s3.reset()) << rm.log();
    EXPECT_EQ(0x10000, s1.reset()) << rm.log();
    std::string file = qvtest::readFile(keys);
    for (const char* host : {kS1, kS2, kS3})
        EXPECT_NE(std::string::npos, file.find(host)) << host << " is not in the keys file";
    // A restart reads them back.
    rm.kill(SIGKILL);
    start();
    EXPECT_EQ(0x30000, s3.reset()) << rm.log();
    EXPECT_EQ(0x20000, s2.reset()) << rm.log();
}

}  // namespace

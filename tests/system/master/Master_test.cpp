// The master on a simulated host of its own (root only): start-up and its
// checks, the daemons it starts and how, supervision and the restart limit,
// signals, and the control command.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "CtlParms.h"
#include "MasterHost.h"
#include "QvSim.h"
#include "QvStream.h"
#include "Records.h"

namespace {

using mtest::countOf;
using mtest::MasterHost;
using mtest::waitFor;

#define NEED_HOST(h) \
    if (!(h).ready()) GTEST_SKIP() << (h).why()

bool logHas(MasterHost& h, const std::string& log, const std::string& what, int count = 1) {
    return waitFor([&] { return countOf(h.log(log), what) >= count; });
}

// Every daemon of the default configuration is up and has its signals in
// hand (a signal passed on before a daemon takes its signals ends it).
bool allStarted(MasterHost& h) {
    return logHas(h, "StartdLog", "listening on port") && logHas(h, "ScheddLog", "listening on port 9606") &&
           logHas(h, "NegotiatorLog", "listening on port 9612") && logHas(h, "KbddLog", "argv:") &&
           waitFor([&] { return h.masterLog().find("Notification received from local RESD") != std::string::npos; });
}

// A control request on the master's Unix-domain socket; the reply (-2 when
// none came). Sent by the calling process's user.
int sendControl(const std::string& comm, const std::string& user, int type, const std::vector<std::string>& classes = {}) {
    CtlParms p;
    p.name = user.c_str();
    p.uid = (int)getuid();
    p.ctl_type = type;
    for (const std::string& c : classes) p.command_list.insert(string(c.c_str()));
    qvtest::Bytes body = qvtest::encodeRecord([&](QvStream& s) {
        Element* e = &p;
        return s.route(e);
    });
    qvsim::Connection c;
    if (!c.connectUnix(comm + "/Quov_master_stream")) return -2;
    if (!c.sendTransaction(qvsim::routeWord(1, 9, 71), std::string(body.begin(), body.end()))) return -2;
    std::string reply;
    if (!c.readRecord(reply, 10000)) return -2;
    qvsim::XdrReader r(reply);
    int32_t v = -2;
    r.getInt(v);
    return v;
}

// The same, from a child that runs as user `uid`.
int sendControlAs(uid_t uid, const std::string& comm, const std::string& user, int type) {
    int fds[2];
    if (pipe(fds) != 0) return -3;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (setgid(65534) != 0 || setuid(uid) != 0) _exit(1);
        int rc = sendControl(comm, user, type);
        ssize_t n = write(fds[1], &rc, sizeof rc);
        (void)n;
        _exit(0);
    }
    close(fds[1]);
    int rc = -3;
    ssize_t n = read(fds[0], &rc, sizeof rc);
    (void)n;
    close(fds[0]);
    int st;
    waitpid(pid, &st, 0);
    return rc;
}

TEST(MasterStart, VersionAndUsageErrors) {
    MasterHost h;
    NEED_HOST(h);
    std::string out;
    EXPECT_EQ(h.run({QV_MASTER_PROGRAM, "-v"}, &out), 0);
    EXPECT_EQ(out.rfind("Quov_master", 0), 0u) << out;
    EXPECT_NE(out.find("  233\n"), std::string::npos) << out;
    EXPECT_EQ(countOf(out, "\n"), 1) << out;
    // -c checks the configuration and ends with 0 whatever it finds.
    EXPECT_EQ(h.run({QV_MASTER_PROGRAM, "-c"}, &out), 0) << out;
    h.writeConfig("RESTARTS_PER_HOUR = many\n");
    EXPECT_EQ(h.run({QV_MASTER_PROGRAM, "-c"}, &out), 0) << out;
    EXPECT_NE(out.find("RESTARTS_PER_HOUR"), std::string::npos) << out;

    const std::vector<std::vector<std::string>> bad = {
        {"-f", "-x"}, {"-f", "plain"}, {"-f", "-C"}, {"-f", "-n", "-t", "-q", "-d", "-n"}};
    for (const auto& opts : bad) {
        std::vector<std::string> argv = {QV_MASTER_PROGRAM};
        argv.insert(argv.end(), opts.begin(), opts.end());
        EXPECT_EQ(h.run(argv, &out), 1) << opts.back();
        EXPECT_NE(out.find("Usage: Quov_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]"), std::string::npos) << out;
    }
}

TEST(MasterStart, StartsItsDaemonsAndRefusesASecondMaster) {
    MasterHost h;
    NEED_HOST(h);
    h.writeConfig("STARTD_COREDUMP_DIR = /var/tmp\nNEGOTIATOR_COREDUMP_DIR = /var/tmp/cm\n");
    h.startMaster({"-d"});
    std::string comm = h.comm();
    // The argument vectors, exactly: the startd's own order, -C pairs only
    // where a core-dump directory is configured.
    EXPECT_TRUE(logHas(h, "StartdLog", "argv: Quov_startd -f -d -C /var/tmp -c " + comm + "\n"));
    EXPECT_TRUE(logHas(h, "NegotiatorLog", "argv: Quov_negotiator -f -c " + comm + " -C /var/tmp/cm\n"));
    EXPECT_TRUE(logHas(h, "ScheddLog", "argv: Quov_schedd -f -c " + comm + "\n"));
    EXPECT_TRUE(logHas(h, "KbddLog", "argv: Quov_kbdd -f -c " + comm + "\n"));
    EXPECT_TRUE(waitFor([&] { return h.masterLog().find("Quov_resource_mgr started, pid = ") != std::string::npos; }));
    // The resource manager announced itself, and it answers queries with the
    // stand-in startd's report.
    EXPECT_TRUE(waitFor([&] { return h.masterLog().find("Notification received from local RESD") != std::string::npos; }))
        << h.masterLog();
    std::string out;
    EXPECT_TRUE(waitFor([&] {
        h.run({QV_QVRSTATUS_PROGRAM}, &out);
        return out.find("Startd            1/1") != std::string::npos;
    })) << out;
    // The stand-in schedd reports its state: its schedd is up.
    EXPECT_TRUE(waitFor([&] {
        h.run({QV_QVRSTATUS_PROGRAM}, &out);
        return out.find("Schedd            1/1") != std::string::npos;
    })) << out;
    EXPECT_NE(h.masterOut().find("ResourceManager = host1"), std::string::npos) << h.masterOut();

    // A second master finds the ports in use.
    EXPECT_EQ(h.run({QV_MASTER_PROGRAM, "-f"}, &out), 1);
    EXPECT_NE(out.find("Quovane daemons are already running on this machine"), std::string::npos) << out;
    EXPECT_NE(out.find("\tQuov_master, port 9616\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tQuov_startd, port 9611\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Quovane not started.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Quov_region_mgr, port"), std::string::npos) << out;

    // Two SIGTERMs: one shut-down, exit 0, nothing left running.
    std::vector<int> pids = h.daemonPids();
    EXPECT_EQ(pids.size(), 6u);  // the master and its five daemons
    h.stopAll();
    for (int p : pids) EXPECT_FALSE(h.alive(p)) << p;
}

TEST(MasterStart, SecondTermSignalGivesOneShutdown) {
    MasterHost h;
    NEED_HOST(h);
    pid_t m = h.startMaster();
    ASSERT_TRUE(logHas(h, "ScheddLog", "listening on port"));
    std::vector<int> pids = h.daemonPids();
    kill(m, SIGTERM);
    waitFor([&] { return h.masterLog().find("Received SIGTERM") != std::string::npos; });
    kill(m, SIGTERM);
    EXPECT_EQ(h.waitMaster(), 0);
    for (int p : pids) EXPECT_FALSE(h.alive(p)) << p;
    EXPECT_EQ(countOf(h.log("ScheddLog"), "SIGTERM received"), 1);
}

TEST(MasterStart, RefusalsEndTheMasterWithAnError) {
    // Differing version files stop the start before any daemon is validated.
    {
        MasterHost h("1.0.0.1\n", "1.0.0.2\n");
        NEED_HOST(h);
        std::string out;
        EXPECT_EQ(h.run({QV_MASTER_PROGRAM, "-f"}, &out), 1);
        EXPECT_NE(out.find("different versions of the scheduler and resource manager"), std::string::npos) << out;
    }
    // A daemon program that cannot be run, and START_DAEMONS false.
    MasterHost h("1.0.0.1\n", "1.0.0.1\n");
    NEED_HOST(h);
    std::string out;
    h.writeConfig("STARTD = relative/qvsim_startd\n");
    EXPECT_EQ(h.run({QV_MASTER_PROGRAM, "-f"}, &out), 1);
    EXPECT_NE(out.find("Quov_startd=relative/qvsim_startd: cannot execute."), std::string::npos) << out;
    h.writeConfig("START_DAEMONS = false\n");
    EXPECT_EQ(h.run({QV_MASTER_PROGRAM, "-f"}, &out), 1);
    EXPECT_NE(out.find("START_DAEMONS flag was set to False.  Exiting."), std::string::npos) << out;
    // A communication directory that not every user may write: the reason
    // and what the directory needs, also in the administrators' mail.
    h.writeConfig("");
    ::chmod(h.comm().c_str(), 0755);
    EXPECT_EQ(h.run({QV_MASTER_PROGRAM, "-f"}, &out), 1);
    ::chmod(h.comm().c_str(), 0777);
    const std::string needs = "Every user must be able to read, write and search the communication directory: give "
                              "it mode 1777 (chmod 1777 " + h.comm() + ").\n";
    EXPECT_NE(out.find("Access is not permitted for all users to the communication directory " + h.comm()),
              std::string::npos) << out;
    EXPECT_NE(out.find(needs), std::string::npos) << out;
    EXPECT_TRUE(waitFor([&] {
        for (const std::string& m : h.mails())
            if (m.find(needs) != std::string::npos) return true;
        return false;
    }));
    h.writeConfig("START_DAEMONS = false\n");
    // In the background (started by a shell of the host: a master whose
    // parent is outside its PID namespace stays in the foreground) the
    // waiting parent ends with the refusal's code...
    EXPECT_EQ(h.run({"/bin/sh", "-c", QV_MASTER_PROGRAM}, &out), 1);
    // ... and with 0 once the start went well; the master carries on.
    h.writeConfig("");
    EXPECT_EQ(h.run({"/bin/sh", "-c", QV_MASTER_PROGRAM " -q"}, &out), 0) << out;
    EXPECT_TRUE(logHas(h, "StartdLog", "listening on port"));
    EXPECT_EQ(sendControl(h.comm(), "root", SHUTDOWN), 0);
    EXPECT_TRUE(waitFor([&] { return h.masterLog().find("Master shutting down now.") != std::string::npos; }));
    EXPECT_TRUE(logHas(h, "StartdLog", "SIGTERM received"));
    // Generous under load; on failure, which of them still runs.
    EXPECT_TRUE(waitFor(
        [&] {
            for (int p : h.daemonPids())
                if (h.alive(p)) return false;
            return true;
        },
        60000))
        << [&] {
               std::string left;
               for (int p : h.daemonPids())
                   if (h.alive(p)) left += std::to_string(p) + " ";
               return "still running: " + left + "\n" + h.masterLog();
           }();
}

TEST(MasterSupervision, RestartLimitMailsAndEndsTheMaster) {
    // RESTARTS_PER_HOUR N without decay: N + 1 starts, then the master ends.
    for (int limit : {3, 0}) {
        MasterHost h;
        NEED_HOST(h);
        h.writeConfig("RESTARTS_PER_HOUR = " + std::to_string(limit) + "\n");
        h.startMaster({}, {"QV_SIM_EXIT=kbdd=3"});
        EXPECT_EQ(h.waitMaster(90), 1) << limit;
        EXPECT_EQ(countOf(h.log("KbddLog"), "argv: Quov_kbdd"), limit + 1);
        std::vector<std::string> mails = h.mails();
        ASSERT_EQ(mails.size(), 2u) << limit;
        int obits = 0, help = 0;
        for (const std::string& m : mails) {
            EXPECT_NE(m.find("To: root"), std::string::npos) << m;
            if (m.find("HELP!") != std::string::npos) {
                ++help;
                EXPECT_NE(m.find("has exceeded " + std::to_string(limit) + " restarts/hour for [Quov_kbdd]"),
                          std::string::npos)
                    << m;
            } else {
                ++obits;
                EXPECT_NE(m.find("\"Quov_kbdd (configured as " QV_SIM_KBDD ")\" on \"host1\" exited with status 3."),
                          std::string::npos)
                    << m;
                EXPECT_NE(m.find("exiting at once with status 3"), std::string::npos) << m;
            }
        }
        EXPECT_EQ(obits, 1);
        EXPECT_EQ(help, 1);
        for (int p : h.daemonPids()) EXPECT_FALSE(h.alive(p)) << p;
    }
}

TEST(MasterSupervision, KilledDaemonIsRestartedWithoutObituary) {
    MasterHost h;
    NEED_HOST(h);
    h.startMaster();
    ASSERT_TRUE(logHas(h, "ScheddLog", "listening on port"));
    std::string log = h.log("ScheddLog");
    int pid = std::atoi(log.c_str() + log.find("Quov_schedd[") + 12);
    ASSERT_GT(pid, 1);
    h.signalInHost(pid, SIGKILL);
    EXPECT_TRUE(logHas(h, "ScheddLog", "argv: Quov_schedd", 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(h.mails().empty());
    EXPECT_NE(h.masterLog().find("died due to signal 9, attempting to restart"), std::string::npos);
}

TEST(MasterSignals, HangupMovesDaemonsAndUsr2ReachesThem) {
    MasterHost h;
    NEED_HOST(h);
    h.writeConfig("", "host2: type = machine\n");
    pid_t m = h.startMaster();
    ASSERT_TRUE(allStarted(h));
    int kbdd_pid = 0;
    {
        std::string k = h.log("KbddLog");
        kbdd_pid = std::atoi(k.c_str() + k.find("Quov_kbdd[") + 10);
    }
    kill(m, SIGUSR2);
    EXPECT_TRUE(logHas(h, "ScheddLog", "SIGUSR2 received"));
    EXPECT_TRUE(logHas(h, "StartdLog", "SIGUSR2 received"));

    // The keyboard daemon is dropped, the schedd kept, and this host no
    // longer the central manager: the negotiator goes too.
    h.writeConfig("KBDD_RUNS_HERE = false\nCENTRAL_MANAGER_LIST = host2\n");
    kill(m, SIGHUP);
    EXPECT_TRUE(logHas(h, "KbddLog", "SIGTERM received"));
    EXPECT_TRUE(logHas(h, "NegotiatorLog", "SIGTERM received"));
    EXPECT_TRUE(logHas(h, "ScheddLog", "SIGHUP received"));
    EXPECT_TRUE(waitFor([&] { return !h.alive(kbdd_pid); }));
    EXPECT_EQ(countOf(h.log("KbddLog"), "argv:"), 1);
    // And back: a new daemon is started.
    h.writeConfig("");
    kill(m, SIGHUP);
    EXPECT_TRUE(logHas(h, "KbddLog", "argv:", 2));
    EXPECT_TRUE(h.mails().empty()) << (h.mails().empty() ? std::string() : h.mails()[0]);
}

TEST(MasterControl, OnlyAVouchedAdministratorIsObeyed) {
    MasterHost h;
    NEED_HOST(h);
    h.startMaster();
    ASSERT_TRUE(allStarted(h));
    // Refused: a carried name that is not the connection's user, and a user
    // who is no administrator. Nothing is sent.
    EXPECT_EQ(sendControl(h.comm(), "alice", DRAIN), -1);
    EXPECT_EQ(sendControlAs(65534, h.comm(), "nobody", DRAIN), -1);
    EXPECT_EQ(sendControlAs(65534, h.comm(), "root", DRAIN), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(countOf(h.log("StartdLog"), "received 45"), 0);
    EXPECT_EQ(countOf(h.masterLog(), "Got DRAIN command"), 0);

    EXPECT_EQ(sendControl(h.comm(), "root", DRAIN), 0);
    EXPECT_TRUE(logHas(h, "StartdLog", "received 45 DrainCmd"));
    EXPECT_EQ(sendControl(h.comm(), "root", RESUMESCHEDD), 0);
    EXPECT_TRUE(logHas(h, "ScheddLog", "received 46 ResumeCmd"));
    EXPECT_EQ(sendControl(h.comm(), "root", FLUSH), 0);
    EXPECT_TRUE(logHas(h, "NegotiatorLog", "received 47 FlushCmd"));
    EXPECT_EQ(sendControl(h.comm(), "root", DUMPLOGS), 0);
    EXPECT_TRUE(logHas(h, "StartdLog", "received 170 DumplogsCmd"));
    EXPECT_TRUE(logHas(h, "NegotiatorLog", "received 170 DumplogsCmd"));
    // The sub-codes the master takes no action for, and those beyond the
    // table, are answered 0 and logged as unknown commands, never by name.
    const int kNoAction[] = {BOOT, PURGE, VERSION, PURGESCHEDD, BOOTDRAINED, CKCONFIG, RMSHM, 23, -1};
    for (int type : kNoAction) EXPECT_EQ(sendControl(h.comm(), "root", type), 0) << type;
    EXPECT_TRUE(waitFor([&] { return countOf(h.masterLog(), "Got unknown command from \"root\"") == 9; }))
        << h.masterLog();
    for (const char* name : {"BOOT", "PURGE", "VERSION", "PURGESCHEDD", "BOOTDRAINED", "CKCONFIG", "RMSHM"})
        EXPECT_EQ(countOf(h.masterLog(), std::string("Got ") + name + " command"), 0) << name;
    // Reconfiguration through the control command.
    EXPECT_EQ(sendControl(h.comm(), "root", REREAD_CONFIG), 0);
    EXPECT_TRUE(logHas(h, "StartdLog", "SIGHUP received"));
}

TEST(MasterControl, WithoutDaemonsOnlyFlushIsSent) {
    MasterHost h;
    NEED_HOST(h);
    // A central manager stand-in runs on its own; the master starts nothing.
    qvtest::NsProcess& cm = h.start({QV_SIM_NEGOTIATOR, "-f", "-c", h.comm()});
    ASSERT_TRUE(logHas(h, "NegotiatorLog", "listening on port 9614"));
    pid_t m = h.startMaster({"-n"});
    EXPECT_TRUE(waitFor([&] { return countOf(h.masterLog(), "because the -n option was specified") == 5; }))
        << h.masterLog();
    for (int type : {DRAIN, RESUME, DUMPLOGS, DUMPLOCKS, FLUSH}) EXPECT_EQ(sendControl(h.comm(), "root", type), 0);
    EXPECT_TRUE(logHas(h, "NegotiatorLog", "received 47 FlushCmd"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(countOf(h.log("NegotiatorLog"), "received "), 1);
    kill(m, SIGTERM);
    EXPECT_EQ(h.waitMaster(), 0);
    cm.kill(SIGTERM);
    EXPECT_EQ(cm.wait(10000), 0);
}

}  // namespace

namespace {

// The pid of the master the log names last ("Quov_master started, pid = N").
int lastMasterPid(MasterHost& h) {
    std::string log = h.masterLog();
    size_t p = log.rfind("Quov_master started, pid = ");
    return p == std::string::npos ? -1 : std::atoi(log.c_str() + p + 27);
}

bool sendEmpty(const std::string& comm, unsigned origin, unsigned code) {
    qvsim::Connection c;
    return c.connectUnix(comm + "/Quov_master_stream") && c.sendTransaction(qvsim::routeWord(origin, 9, code), "");
}

TEST(MasterStart, RolesAndAnnouncementsOfThisMachine) {
    MasterHost h;
    NEED_HOST(h);
    pid_t m = h.startMaster();
    ASSERT_TRUE(allStarted(h));
    // The first configuration logs before the log file is open; a
    // reconfiguration traces the roles in the log.
    EXPECT_NE(h.masterOut().find("No region definition."), std::string::npos);
    kill(m, SIGHUP);
    EXPECT_TRUE(logHas(h, "ScheddLog", "SIGHUP received"));
    EXPECT_TRUE(waitFor([&] { return h.masterLog().find("Primary RESD machine is host1") != std::string::npos; }));
    EXPECT_NE(h.masterLog().find("Primary CM machine is host1"), std::string::npos);
    // 189 from this machine, which is in no region, is heard and ignored;
    // two save-log reports give one mail.
    EXPECT_TRUE(sendEmpty(h.comm(), 11, 189));
    EXPECT_TRUE(waitFor([&] {
        return h.masterLog().find("Received a bad region manager notify from local RegMgr") != std::string::npos;
    }));
    // A request the master does not serve yet is heard and the connection closed.
    {
        qvsim::Connection c;
        ASSERT_TRUE(c.connectUnix(h.comm() + "/Quov_master_stream"));
        ASSERT_TRUE(c.sendTransaction(qvsim::routeWord(2, 9, 102), ""));
        EXPECT_TRUE(c.waitClosed(10000));
    }
    EXPECT_TRUE(waitFor([&] { return h.masterLog().find("HierarchicalFailure (command 102) from host1 is not served") != std::string::npos; }))
        << h.masterLog();
    EXPECT_TRUE(sendEmpty(h.comm(), 4, 121));
    EXPECT_TRUE(sendEmpty(h.comm(), 2, 121));
    EXPECT_TRUE(waitFor([&] { return h.mails().size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(h.mails().size(), 1u);
    EXPECT_NE(h.mails()[0].find("2512-434 There is an error attempting to write to the SAVELOG directory"),
              std::string::npos);
}

TEST(MasterStart, BackgroundStartWithoutDaemonsReturnsAtOnce) {
    MasterHost h;
    NEED_HOST(h);
    std::string out;
    EXPECT_EQ(h.run({"/bin/sh", "-c", QV_MASTER_PROGRAM " -n"}, &out, 20), 0) << out << h.masterLog();
    EXPECT_TRUE(waitFor([&] { return lastMasterPid(h) > 0; }));
    int pid = lastMasterPid(h);
    EXPECT_TRUE(h.alive(pid));
    EXPECT_EQ(sendControl(h.comm(), "root", SHUTDOWN), 0);
    EXPECT_TRUE(waitFor([&] { return !h.alive(pid); }));
}

// A communication directory closed to other users ends every start by
// itself with 1 and one mail to the administrators: the plain start, the
// start with -n (which meets the check only when the daemons are moved, once
// the listeners are open) and the image a recycle runs.
TEST(MasterStart, ClosedCommunicationDirectoryEndsEveryStartWithAMail) {
    const std::string problem = "Access is not permitted for all users to the communication directory";
    for (const char* option : {"", "-n"}) {
        SCOPED_TRACE(option);
        MasterHost h;
        NEED_HOST(h);
        ::chmod(h.comm().c_str(), 0755);
        h.startMaster(*option ? std::vector<std::string>{option} : std::vector<std::string>{});
        EXPECT_EQ(h.waitMaster(120), 1) << h.masterLog();
        EXPECT_FALSE(h.masterRunning());
        std::vector<std::string> mails;
        EXPECT_TRUE(waitFor([&] { return (mails = h.mails()).size() == 1; }));
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_NE(mails[0].find(problem), std::string::npos) << mails[0];
        h.stopAll();
    }
    // Recycled: the new image, started with -r alone, moves the daemons.
    MasterHost h;
    NEED_HOST(h);
    h.startMaster({"-n"});
    ASSERT_TRUE(waitFor([&] { return lastMasterPid(h) > 0; })) << h.masterLog();
    ::chmod(h.comm().c_str(), 0755);
    EXPECT_EQ(sendControl(h.comm(), "root", RECYCLE), 0);
    EXPECT_EQ(h.waitMaster(120), 1) << h.masterLog();
    EXPECT_TRUE(waitFor([&] { return h.mails().size() == 1; }));
    EXPECT_NE(h.masterLog().find(problem), std::string::npos);
    h.stopAll();
}

// A SIGTERM sent while the master starts ends it, whatever the start: the
// daemons are gone afterwards.
TEST(MasterSignals, TermSignalDuringAStartEndsTheMaster) {
    for (const char* option : {"", "-n"}) {
        SCOPED_TRACE(option);
        MasterHost h;
        NEED_HOST(h);
        pid_t m = h.startMaster(*option ? std::vector<std::string>{option} : std::vector<std::string>{});
        // Sent as soon as the log is open: the signals are held from the
        // first step of the start, so this one arrives in the middle of it.
        ASSERT_TRUE(waitFor([&] { return !h.masterLog().empty(); })) << h.masterOut();
        kill(m, SIGTERM);
        EXPECT_EQ(h.waitMaster(120), 0) << h.masterLog();
        for (int p : h.daemonPids()) EXPECT_TRUE(waitFor([&] { return !h.alive(p); })) << p;
        h.stopAll();
    }
}

TEST(MasterSignals, InterruptRestartsEveryDaemonAndRecycleRestartsTheMaster) {
    MasterHost h;
    NEED_HOST(h);
    // Started by a shell of the host, so that the recycled master has a
    // parent in its PID namespace to wait for its start.
    qvtest::NsProcess& sh = h.start({"/bin/sh", "-c", QV_MASTER_PROGRAM " -f"});
    ASSERT_TRUE(allStarted(h));
    int first = lastMasterPid(h);
    h.signalInHost(first, SIGINT);
    for (const char* log : {"StartdLog", "ScheddLog", "NegotiatorLog", "KbddLog"}) {
        EXPECT_TRUE(logHas(h, log, "SIGTERM received")) << log;
        EXPECT_TRUE(logHas(h, log, "argv:", 2)) << log;
    }
    EXPECT_TRUE(h.alive(first));
    EXPECT_TRUE(h.mails().empty()) << (h.mails().empty() ? std::string() : h.mails()[0]);

    // Recycle: the master runs its program again with -r; the old process
    // waits for the new one's start and ends with 0.
    EXPECT_EQ(sendControl(h.comm(), "root", RECYCLE), 0);
    EXPECT_EQ(sh.wait(30000), 0);
    EXPECT_TRUE(waitFor([&] { return countOf(h.masterLog(), "Quov_master started, pid = ") == 2; }));
    int second = lastMasterPid(h);
    EXPECT_NE(second, first);
    EXPECT_TRUE(logHas(h, "StartdLog", "argv:", 3));
    EXPECT_TRUE(waitFor([&] {
        std::string log = h.masterLog();
        return log.find("Notification received from local RESD", log.rfind("Quov_master started")) != std::string::npos;
    }));
    EXPECT_EQ(sendControl(h.comm(), "root", SHUTDOWN), 0);
    EXPECT_TRUE(waitFor([&] { return !h.alive(second); }));
    for (int p : h.daemonPids()) EXPECT_TRUE(waitFor([&] { return !h.alive(p); })) << p;
}

}  // namespace

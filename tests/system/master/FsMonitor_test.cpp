// The master's file-system monitor on a small tmpfs of the host (root only):
// the log, spool and execute directories live on it (the daemons' own log
// files stay in the test's directory, where the test reads them), and the
// test fills it from the host.
#include <gtest/gtest.h>
#include <signal.h>

#include "MasterHost.h"

namespace {

using mtest::countOf;
using mtest::MasterHost;
using mtest::waitFor;

#define NEED_HOST(h) \
    if (!(h).ready()) GTEST_SKIP() << (h).why()

bool logHas(MasterHost& h, const std::string& log, const std::string& what, int count = 1) {
    return waitFor([&] { return countOf(h.log(log), what) >= count; });
}

int mailsWith(MasterHost& h, const std::string& what) {
    int n = 0;
    for (const std::string& m : h.mails()) n += m.find(what) != std::string::npos;
    return n;
}

const long long MiB = 1024 * 1024;

// Monitor settings: free space thresholds in MiB on an 8 MiB file system;
// the inode thresholds never fire.
std::string fsConfig(MasterHost& h, int interval) {
    auto v = [](long long mib) { return std::to_string(mib * MiB); };
    std::string fs = h.file("fs");
    return "LOG = " + fs + "/log\nSPOOL = " + fs + "/spool\nEXECUTE = " + fs + "/execute\n" +
           "MASTER_LOG = $(TOP)/log/MasterLog\nRESOURCE_MGR_LOG = $(TOP)/log/ResourceMgrLog\n"
           "NEGOTIATOR_LOG = $(TOP)/log/NegotiatorLog\nSCHEDD_LOG = $(TOP)/log/ScheddLog\n"
           "STARTD_LOG = $(TOP)/log/StartdLog\nSTARTER_LOG = $(TOP)/log/StarterLog\nKBDD_LOG = $(TOP)/log/KbddLog\n"
           "FS_INTERVAL = " + std::to_string(interval) + "\n" +
           "FS_NOTIFY_LOWER = " + v(5) + "\nFS_NOTIFY_UPPER = " + v(6) + "\n" +
           "FS_SUSPEND_LOWER = " + v(3) + "\nFS_SUSPEND_UPPER = " + v(4) + "\n" +
           "FS_TERMINATE_LOWER = " + v(1) + "\nFS_TERMINATE_UPPER = " + v(2) + "\n" +
           "INODE_NOTIFY_LOWER = 0\nINODE_SUSPEND_LOWER = 0\nINODE_TERMINATE_LOWER = 0\n";
}

// Mounts the host's 8 MiB tmpfs with the three directories.
bool mountFs(MasterHost& h) {
    std::string fs = h.file("fs");
    ::mkdir(fs.c_str(), 0755);
    std::string out;
    int rc = h.run({"/bin/sh", "-c",
                    "mount -t tmpfs -o size=8m qvfs " + fs + " && mkdir " + fs + "/log " + fs + "/spool " + fs +
                        "/execute"},
                   &out);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0;
}

// Leaves about `free_mib` MiB free on the host's tmpfs.
void fillTo(MasterHost& h, long long free_mib) {
    std::string fs = h.file("fs");
    std::string out;
    std::string cmd = "rm -f " + fs + "/fill; avail=$(df -k " + fs + " | awk 'NR==2{print $4}'); " +
                      "n=$(( avail - " + std::to_string(free_mib * 1024) + " )); " +
                      "[ $n -le 0 ] || dd if=/dev/zero of=" + fs + "/fill bs=1k count=$n 2>/dev/null";
    EXPECT_EQ(h.run({"/bin/sh", "-c", cmd}, &out), 0) << out;
}

bool allStarted(MasterHost& h) {
    return logHas(h, "StartdLog", "listening on port") && logHas(h, "ScheddLog", "listening on port 9606") &&
           waitFor([&] { return h.masterLog().find("Notification received from local RESD") != std::string::npos; });
}

}  // namespace

TEST(MasterFsMonitor, SharedFileSystemSuspendDrainsBothDaemonsAndStopsTheLogs) {
    MasterHost h;
    NEED_HOST(h);
    ASSERT_TRUE(mountFs(h));
    h.writeConfig(fsConfig(h, 0), "        startd_runs_here = true\n");
    pid_t m = h.startMaster();
    ASSERT_TRUE(allStarted(h));
    // Interval 0: no monitor, at start-up nor at a reconfiguration.
    kill(m, SIGHUP);
    EXPECT_TRUE(waitFor([&] {
        return h.masterLog().find("Filesystem monitor interval is 0 minutes so no monitoring will occur.") !=
               std::string::npos;
    }));
    EXPECT_EQ(h.masterLog().find("Initializing file system monitor"), std::string::npos);

    // Below the suspend value (and so the notify value): the rebuilt monitor
    // acts at its first check.
    fillTo(h, 2);
    h.writeConfig(fsConfig(h, 1), "        startd_runs_here = true\n");
    kill(m, SIGHUP);
    EXPECT_TRUE(logHas(h, "StartdLog", "received 45 DrainCmd"));
    EXPECT_TRUE(logHas(h, "ScheddLog", "received 45 DrainCmd"));
    EXPECT_TRUE(waitFor([&] { return mailsWith(h, "Quovane suspended") == 1; }));
    EXPECT_TRUE(waitFor([&] { return mailsWith(h, "File System Size Low") == 1; }));
    std::string log = h.masterLog();
    // One size and one inode monitor for the three directories.
    EXPECT_EQ(countOf(log, "creating new FileSystemSizeMonitor"), 1) << log;
    EXPECT_EQ(countOf(log, "creating new FileSystemInodeMonitor"), 1);
    EXPECT_NE(log.find("Found existing filesystem object for spool"), std::string::npos);
    EXPECT_NE(log.find("Found existing inode object for executable files"), std::string::npos);
    EXPECT_NE(log.find("Logs being turned off"), std::string::npos);
    for (const std::string& mail : h.mails())
        if (mail.find("Quovane suspended") != std::string::npos) {
            EXPECT_NE(mail.find("\nQuovane logs are being stopped\nSchedd is being drained\nStartd is being drained"),
                      std::string::npos)
                << mail;
            EXPECT_NE(mail.find("Directory(ies) =" + h.file("fs") + "/log, " + h.file("fs") + "/spool, " +
                                h.file("fs") + "/execute"),
                      std::string::npos)
                << mail;
        }
    EXPECT_TRUE(h.masterRunning());
    h.stopAll();
}

TEST(MasterFsMonitor, BelowTheTerminateValueTheMasterEnds) {
    MasterHost h;
    NEED_HOST(h);
    ASSERT_TRUE(mountFs(h));
    fillTo(h, 0);
    h.writeConfig(fsConfig(h, 1));
    h.startMaster();
    EXPECT_EQ(h.waitMaster(60), 0) << h.masterOut();
    EXPECT_EQ(mailsWith(h, "Quovane terminated"), 1);
    // At start-up the log is not open yet: the reason is on standard error.
    EXPECT_NE((h.masterOut() + h.masterLog()).find("Quovane is being terminated because Filesystem ID = "),
              std::string::npos)
        << h.masterOut();
}

TEST(MasterFsMonitor, SaveLogDirectoryIsWatchedWhileLogsAreSaved) {
    MasterHost h;
    NEED_HOST(h);
    ASSERT_TRUE(mountFs(h));
    ASSERT_EQ(h.run({"/bin/mkdir", h.file("fs") + "/savelogs"}), 0);
    // Only the save-log directory is on the small file system.
    auto v = [](long long mib) { return std::to_string(mib * MiB); };
    auto config = [&](bool save_all) {
        return "SAVELOGS = " + h.file("fs") + "/savelogs\nSAVE_ALL_LOGS = " + (save_all ? "true" : "false") +
               "\nFS_INTERVAL = 1\nFS_NOTIFY_LOWER = " + v(5) + "\nFS_NOTIFY_UPPER = " + v(6) +
               "\nFS_SUSPEND_LOWER = " + v(3) + "\nFS_SUSPEND_UPPER = " + v(4) + "\nFS_TERMINATE_LOWER = " + v(1) +
               "\nFS_TERMINATE_UPPER = " + v(2) + "\nINODE_NOTIFY_LOWER = 0\nINODE_SUSPEND_LOWER = 0\n"
               "INODE_TERMINATE_LOWER = 0\n";
    };
    const std::string skipped = "savelogs is empty -- will not monitor";
    const std::string watched =
        "Initializing file system monitor for savelogs directory: " + h.file("fs") + "/savelogs";
    // SAVELOGS set but logs not saved: not watched (seen at a
    // reconfiguration: the start-up's lines come before the log is open).
    h.writeConfig(config(false));
    pid_t m = h.startMaster();
    ASSERT_TRUE(allStarted(h));
    kill(m, SIGHUP);
    EXPECT_TRUE(waitFor([&] { return countOf(h.masterLog(), skipped) == 1; })) << h.masterLog();
    EXPECT_EQ(countOf(h.masterLog(), watched), 0);

    // Saved, and below the suspend value: watched, and the suspend turns
    // log saving off in the daemons and in the cluster's switch.
    fillTo(h, 2);
    h.writeConfig(config(true));
    kill(m, SIGHUP);
    EXPECT_TRUE(waitFor([&] { return mailsWith(h, "Quovane suspended") == 1; })) << h.masterLog();
    EXPECT_TRUE(logHas(h, "StartdLog", "received 112 ControlSavelogCmd"));
    EXPECT_TRUE(waitFor([&] { return h.masterLog().find("Turning ControlSavelogCmd off.") != std::string::npos; }))
        << h.masterLog();
    std::string log = h.masterLog();
    EXPECT_EQ(countOf(log, watched), 1) << log;
    EXPECT_NE(log.find("Request received to disable save logs"), std::string::npos);
    EXPECT_EQ(log.find("Logs being turned off"), std::string::npos);
    for (const std::string& mail : h.mails()) {
        if (mail.find("Quovane suspended") != std::string::npos) {
            EXPECT_NE(mail.find("\nQuovane savelogs are being stopped"), std::string::npos) << mail;
        }
    }

    // A reconfiguration that is refused keeps the cluster in force, whose
    // switch is now off: the save-log directory is no longer watched.
    ASSERT_EQ(::rename(h.file("Quov_config").c_str(), h.file("Quov_config.away").c_str()), 0);
    kill(m, SIGHUP);
    EXPECT_TRUE(waitFor([&] { return countOf(h.masterLog(), skipped) == 2; })) << h.masterLog();
    EXPECT_EQ(countOf(h.masterLog(), watched), 1);
    EXPECT_TRUE(h.masterRunning());
    h.stopAll();
}

// The master installed set-user-id root and run by an ordinary user who
// brings a configuration of the user's own (root only). The master reads the
// system's master file; the daemons it starts must not read the user's
// either: they get none of the variables that choose what a process reads,
// writes or runs, and run with every user and group id root's and without
// the user's groups.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "MasterHost.h"

namespace {

using mtest::MasterHost;
using mtest::waitFor;

// The ordinary user: a user of the host's own passwd and group files, in
// its own group only.
const qvtest::TestUser& kUser = qvtest::testUser(1);
const int kUid = kUser.uid;
const int kGid = kUser.gid;

// Why set-user-id programs cannot work here, empty when they can.
std::string noSetuid(const std::string& dir) {
    struct statvfs vfs;
    if (::statvfs(dir.c_str(), &vfs) != 0) return "cannot stat the file system of " + dir;
    if (vfs.f_flag & ST_NOSUID) return dir + " is on a nosuid mount";
    std::string status = qvtest::readFile("/proc/self/status");
    if (status.find("NoNewPrivs:\t1") != std::string::npos) return "the test runs with no_new_privs";
    return "";
}

// The value of the line "key:" of the host's /proc/<pid>/status.
std::string statusLine(MasterHost& h, int pid, const std::string& key) {
    std::string out;
    h.run({"/bin/sh", "-c", "grep '^" + key + ":' /proc/" + std::to_string(pid) + "/status"}, &out, 10);
    return out;
}

TEST(SetuidMaster, DaemonsGetNoneOfTheUsersSettings) {
    MasterHost h("", "", [](qvtest::NsCluster& c) { c.bindUsers(); });
    if (!h.ready()) GTEST_SKIP() << h.why();

    // The master's program installed set-user-id root.
    std::string bin = h.file("suid");
    ASSERT_EQ(0, ::mkdir(bin.c_str(), 0755));
    std::string why = noSetuid(bin);
    if (!why.empty()) GTEST_SKIP() << why;
    std::string master = bin + "/Quov_master";
    qvtest::writeFile(master, qvtest::readFile(QV_MASTER_PROGRAM));
    ASSERT_EQ(0, ::chown(master.c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod(master.c_str(), 04755));

    // A directory only root may enter, and the user's own configuration,
    // which puts the resource manager's log there.
    std::string secret = h.file("secret");
    ASSERT_EQ(0, ::mkdir(secret.c_str(), 0700));
    std::string mine = h.file("user");
    ASSERT_EQ(0, ::mkdir(mine.c_str(), 0755));
    qvtest::writeFile(mine + "/Quov.cfg", "QuovConfig = " + mine + "/Quov_config\nQuovUserid = root\n");
    qvtest::writeFile(mine + "/Quov_config",
                      qvtest::readFile(h.file("Quov_config")) + "RESOURCE_MGR_LOG = " + secret + "/ResourceMgrLog\n");
    for (const std::string& f : {mine, mine + "/Quov.cfg", mine + "/Quov_config"})
        ASSERT_EQ(0, ::chown(f.c_str(), kUid, kGid));

    const std::vector<std::string> settings = {
        "QUOV_CONFIG=" + mine + "/Quov.cfg", "QUOV_SHM_KEY=" + mine + "/Quov.cfg",
        "QV_XDR_RECV_BLOCKSIZE=4096",        "QV_XDR_SEND_BLOCKSIZE=4096",
        "NLSPATH=" + mine + "/%N",           "QV_VQSN_LOG=" + mine + "/trace",
        "QRYHELPER=" + mine + "/helper"};
    qvtest::NsProcess& m = h.host().start(kUser, {master, "-f"}, settings, "/tmp");
    ASSERT_TRUE(waitFor([&] { return h.masterLog().find("Notification received from local RESD") != std::string::npos; },
                        60000))
        << h.masterLog() << m.output() << m.errors();

    const std::string started = "Quov_resource_mgr started, pid = ";
    std::string log = h.masterLog();
    size_t at = log.find(started);
    ASSERT_NE(std::string::npos, at) << log;
    int rm = std::atoi(log.c_str() + at + started.size());
    ASSERT_GT(rm, 1) << log;

    // Nothing was made in root's directory; the resource manager logs where
    // the system's configuration says.
    std::string listing;
    h.run({"/bin/ls", "-A", secret}, &listing, 10);
    EXPECT_EQ("", listing);
    EXPECT_NE("", h.log("ResourceMgrLog"));

    // The resource manager's environment holds none of the settings, and all
    // its ids are root's.
    std::string env;
    h.run({"/bin/cat", "/proc/" + std::to_string(rm) + "/environ"}, &env, 10);
    EXPECT_NE(std::string::npos, env.find("PATH=")) << "no environment read";
    for (const std::string& s : settings) {
        std::string name = s.substr(0, s.find('=') + 1);
        EXPECT_EQ(std::string::npos, env.find(name)) << name << " in the resource manager's environment";
    }
    EXPECT_EQ("Uid:\t0\t0\t0\t0\n", statusLine(h, rm, "Uid"));
    EXPECT_EQ("Gid:\t0\t0\t0\t0\n", statusLine(h, rm, "Gid"));
    // The master itself still has the user's group; its daemon has none.
    const std::string group = "\t" + std::to_string(kGid) + " ";
    size_t own_at = log.find("Quov_master started, pid = ");
    ASSERT_NE(std::string::npos, own_at) << log;
    int own = std::atoi(log.c_str() + own_at + 27);
    EXPECT_NE(std::string::npos, statusLine(h, own, "Groups").find(group)) << "the master lost the user's groups";
    EXPECT_EQ(std::string::npos, statusLine(h, rm, "Groups").find(group)) << "the user's groups stay";

    m.kill(SIGTERM);
    EXPECT_EQ(0, m.wait(30000)) << m.output() << m.errors();
}

}  // namespace

// Stand-in hosts for system tests: each host is a set of private namespaces
// (mount, UTS, IPC, network, PID) with its own host name, its own address on
// a bridge that only the test can reach, its own /tmp and /dev/shm, the
// test's /etc/hosts (every host of the cluster by name), and the fixed
// system paths (/etc/Quov.cfg and the like) bound to files of the test. The
// programs on a host use the real resolver, the real paths and the real host
// name; nothing of it is visible outside the test, and killing the host ends
// every process on it.
//
// A system test with two hosts:
//
//   class MyTest : public ::testing::Test {
//   protected:
//       void SetUp() override {
//           std::string why;
//           if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
//           cluster = std::make_unique<qvtest::NsCluster>();
//           cluster->bindConfiguration();  // on every host added later
//           qvtest::writeFile(cluster->file("Quov_config"), "RESOURCE_MGR_LIST = node01\n");
//           cluster->addHosts({"node01", "node02"});
//       }
//       std::unique_ptr<qvtest::NsCluster> cluster;
//   };
//
//   TEST_F(MyTest, ...) {
//       qvtest::NsHost& a = cluster->host("node01");
//       qvtest::NsProcess& rm = a.start({QV_BUILD_DIR "/resmgr/Quov_resource_mgr", "-f"});
//       qvtest::RunResult r = cluster->host("node02").run({QV_BUILD_DIR "/commands/qvrstatus"});
//       EXPECT_EQ(0, r.status) << r.err;
//       EXPECT_EQ(-1, rm.wait(0)) << rm.output();        // still running
//       std::string log = qvtest::readFile(a.path("/tmp/log/ResourceMgrLog"));
//   }
//
// What to know:
// - available() is false without root or without namespaces: the test then
//   skips itself (GTEST_SKIP), and ctest shows it skipped, never passed.
// - The cluster puts the calling thread of the test into a network
//   namespace of its own, with a bridge at testAddress() (name "qvtest" in
//   /etc/hosts): sockets the test opens after that (qvsim listeners,
//   connections to the hosts) are on that bridge. Make the cluster in SetUp,
//   on the test's main thread, before any thread of the test starts; the
//   destructor puts the thread back. Host i has address 10.100.0.(10+i).
//   Every test has its own bridge, so ports and addresses never collide with
//   another test: a host's daemon may even use its usual port.
// - Paths: a program on a host sees its own /tmp; path("/tmp/x") is where
//   the test finds that file, and path() of a bound fixed path is the test's
//   file. Write the test's own files in cluster->dir() (outside every host's
//   /tmp). Bound files are bound by inode: rewrite them in place (writeFile
//   does), never replace them by a rename. The build and source trees are
//   visible on every host at their own paths.
// - start() returns a process that is a child of the test (its pid in the
//   test's PID namespace; on its host it has another one, which is what pid
//   files hold). Its standard output and error go to files read by output()
//   and errors(). run() waits for the end and returns both with the status.
// - inNetwork(fn) runs fn on a thread that is in the host's network and UTS
//   namespaces: an in-process stand-in (qvsim) then speaks from the host's
//   address. Its file system is the test's own.
// - The destructor kills every host (and so every process on it), reaps the
//   processes and removes the directory: nothing is left behind, also when
//   the test fails midway or the test process is killed (the hosts die with
//   it).
#ifndef QV_TEST_NS_HARNESS_H
#define QV_TEST_NS_HARNESS_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"

namespace qvtest {

class NsCluster;
class NsHost;

// A user of the hosts' own /etc/passwd and /etc/group (bindUsers), for the
// programs a test runs as that user: its primary group, its supplementary
// groups (group names with their ids) and its home directory as the hosts
// see it.
struct TestUser {
    std::string name;
    uid_t uid;
    std::string group;
    gid_t gid;
    std::vector<std::pair<std::string, gid_t>> supplementary;
    std::string home;
};

// The test users: testUser(0), "qvuser1", is also in the group "qvshared";
// testUser(1), "qvuser2", is in its own group only.
const TestUser& testUser(int i);

// A program started on a host.
class NsProcess {
public:
    pid_t pid() const { return pid_; }
    // The exit status within timeout_ms: -1 while it runs, 128+n when it
    // ended on signal n, 127 when it could not be started.
    int wait(int timeout_ms);
    bool running() { return wait(0) == -1; }
    void kill(int sig);
    // Its standard output and standard error so far.
    std::string output() const;
    std::string errors() const;
    const std::string& name() const { return name_; }

private:
    friend class NsHost;
    friend class NsCluster;
    std::string name_;
    NsHost* host_ = nullptr;
    std::string outPath_, errPath_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};

struct RunResult {
    int status = -1;  // as NsProcess::wait; -1 when it did not end in time (it is then killed)
    std::string out, err;
};

class NsHost {
public:
    const std::string& name() const { return name_; }
    const std::string& address() const { return address_; }
    // The host's directory in the test's view (its /tmp is dir() + "/tmp").
    const std::string& dir() const { return dir_; }
    // Where the test finds the host's file `inHost` (an absolute path as the
    // host's programs see it: under /tmp, or a bound fixed path).
    std::string path(const std::string& inHost) const;

    // Starts argv on the host (argv[0] a path, or a name looked up in the
    // usual bin directories), with PATH and `env` (NAME=VALUE) as its whole
    // environment, in directory `cwd` as the host sees it.
    NsProcess& start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     const std::string& cwd = "/tmp");
    RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  int timeout_ms = 30000);
    // The same as `user` (its uid, primary and supplementary groups), in its
    // home directory unless `cwd` is given, with HOME, USER and LOGNAME set
    // unless `env` sets them.
    NsProcess& start(const TestUser& user, const std::vector<std::string>& argv,
                     const std::vector<std::string>& env = {}, const std::string& cwd = "");
    RunResult run(const TestUser& user, const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  int timeout_ms = 30000);
    // Runs fn on a thread in the host's network and UTS namespaces; returns
    // when fn has returned.
    void inNetwork(const std::function<void()>& fn) const;

private:
    friend class NsCluster;
    NsProcess& launch(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
                      const TestUser* user);
    NsCluster* cluster_ = nullptr;
    std::string name_, address_, dir_;
    std::vector<std::pair<std::string, std::string>> binds_;  // fixed path, test's file
    pid_t outer_ = -1;  // qvnshost, the test's child
    pid_t init_ = -1;   // the host's first process
    int nsFds_[5] = {-1, -1, -1, -1, -1};  // net, uts, ipc, pid, mnt
    int started_ = 0;
};

class NsCluster {
public:
    // True when this process can make the hosts (root, namespaces, `ip`);
    // otherwise false with the reason.
    static bool available(std::string* why = nullptr);

    NsCluster();
    ~NsCluster();
    NsCluster(const NsCluster&) = delete;
    NsCluster& operator=(const NsCluster&) = delete;

    // The test's directory (outside every host).
    const std::string& dir() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // The test's own address on the bridge, and the /etc/hosts every host sees.
    std::string testAddress() const { return "10.100.0.1"; }
    std::string hostsFile() const { return dir_.file("hosts"); }

    // Binds the test's file or directory `source` over `target` on every host
    // added after this call (`target` need not exist on the machine).
    void bind(const std::string& target, const std::string& source);
    // Hosts added after this call see no file at `target`, whether or not
    // the machine has one (the machine keeps its own).
    void hide(const std::string& target);

    // The fixed paths of the configuration, on every host added after this
    // call: /etc/Quov.cfg is file("Quov.cfg"), written here to name
    // /etc/Quov_config; /etc/Quov_config and /etc/Quov_admin are
    // file("Quov_config") and file("Quov_admin"), which the test writes (in
    // place, also after the hosts are up).
    void bindConfiguration();
    // The mail stand-in at /usr/sbin/sendmail on every host added after this
    // call: each mail is filed whole as mail.<pid> in the directory it
    // returns, the test's file("mail").
    std::string bindMail();
    // The test users (testUser) in every later host's /etc/passwd and
    // /etc/group, which are the machine's own with them added, and their
    // home directories (owned by them, the same on every host, kept in
    // file("home")). `shell` is their login shell.
    void bindUsers(const std::string& shell = "/bin/sh");

    // Starts a host; its name goes into /etc/hosts of every host.
    NsHost& addHost(const std::string& name);
    void addHosts(const std::vector<std::string>& names);
    NsHost& host(const std::string& name);
    std::vector<std::string> hostNames() const;

    // Kills the host and every process on it.
    void stopHost(const std::string& name);

private:
    friend class NsHost;
    void writeHosts();
    TempDir dir_;
    int ownNet_ = -1;  // the network namespace the thread was in
    std::vector<std::pair<std::string, std::string>> binds_;
    std::vector<std::string> hidden_;  // files the hosts do not see
    std::vector<std::unique_ptr<NsHost>> hosts_;
    std::vector<std::unique_ptr<NsProcess>> procs_;
    int nextAddress_ = 10;
};

// Runs a program in the test's own namespaces (`ip`, `mount`...); its exit
// status, 127 when it could not be started.
int runHere(const std::vector<std::string>& argv);

}  // namespace qvtest

#endif

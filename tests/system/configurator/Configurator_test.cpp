// The configurator installed set-user-id root on a stand-in host (private
// mount, IPC and PID namespaces), run by test users and by root: what it
// publishes and where, the keys it takes past a user's segment, the removal,
// the signals to the master, and who may do what.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../unit/db/DbTestSupport.h"
#include "../../unit/db/RegisteredHosts.h"
#include "AdminFile.h"
#include "ConfigFile.h"
#include "ConfigText.h"
#include "DBLibrary.h"
#include "MasterConfigData.h"
#include "NsHarness.h"
#include "QvConfig.h"
#include "QvPaths.h"
#include "QvShmConfig.h"
#include "QvSim.h"
#include "RawConfigBuffers.h"
#include "ShmKey.h"
#include "TestSupport.h"

namespace {

// The test program doubles as a helper that the hosts run (QV_SHM_HELPER):
//   mk KEY...        makes a 4096-byte segment at each key (the caller's own)
//   info             "pub=<n> id=<id> key=<key>" of the published segment of
//                    /etc/Quov.cfg as a command finds it, or "none"
//   hold KEY SECONDS attaches the segment at KEY for reading that long, then
//                    prints "done"
int helper = [] {
    const char* h = getenv("QV_SHM_HELPER");
    if (!h) return 0;
    std::vector<std::string> args;
    std::ifstream cmd("/proc/self/cmdline");
    std::string word;
    while (std::getline(cmd, word, '\0')) args.push_back(word);
    if (strcmp(h, "mk") == 0) {
        for (size_t i = 1; i < args.size(); ++i)
            if (shmget((key_t)strtoll(args[i].c_str(), nullptr, 10), 4096, IPC_CREAT | 0644) < 0) _exit(3);
        _exit(0);
    }
    if (strcmp(h, "info") == 0) {
        QvConfig c;
        ConfigDiagnostics diag;
        diag.quiet = 1;
        c.setMasterConfigData(MasterConfigData::read("/etc/Quov.cfg", diag));
        QvShmConfig* s = c.getShm();
        if (!s) {
            printf("none\n");
        } else {
            printf("pub=%llu id=%d key=%d\n", s->publications(), s->shmId(), (int)s->key());
            c.releaseShm(s);
        }
        fflush(stdout);
        _exit(0);
    }
    if (strcmp(h, "hold") == 0 && args.size() == 3) {
        int id = shmget((key_t)strtoll(args[1].c_str(), nullptr, 10), 0, 0);
        void* p = id >= 0 ? shmat(id, nullptr, SHM_RDONLY) : (void*)-1;
        if (p == (void*)-1) _exit(3);
        printf("attached\n");
        fflush(stdout);
        sleep((unsigned)atoi(args[2].c_str()));
        shmdt(p);
        printf("done\n");
        fflush(stdout);
        _exit(0);
    }
    _exit(2);
}();

std::string selfExe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

void copyFile(const std::string& from, const std::string& to, mode_t mode) {
    qvtest::writeFile(to, qvtest::readFile(from));
    ASSERT_EQ(0, chown(to.c_str(), 0, 0));
    ASSERT_EQ(0, chmod(to.c_str(), mode));
}

struct Segment {
    long long key;
    int id;
    int perms;
    unsigned uid, cuid;
};

const char* kPlain = "/opt/qvtest/Quov_configurator";  // the same program without its set-user-id bit

class ConfiguratorTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
        cluster = std::make_unique<qvtest::NsCluster>();
        cluster->bindConfiguration();
        cluster->bindUsers();
        copyFile(QV_BUILD_DIR "/configurator/Quov_configurator", cluster->file("Quov_configurator"), 04755);
        copyFile(QV_BUILD_DIR "/configurator/Quov_configurator", cluster->file("plain_configurator"), 0755);
        cluster->bind(QV_CONFIGURATOR_PATH, cluster->file("Quov_configurator"));
        cluster->bind(kPlain, cluster->file("plain_configurator"));
        // The master stand-in: a program that waits for its signal.
        copyFile("/bin/sleep", cluster->file("master"), 0755);
        cluster->bind(QV_MASTER_PATH, cluster->file("master"));
        qvtest::writeFile(cluster->file("lock"), "");
        cluster->bind("/etc/.Quov.cfg-lock", cluster->file("lock"));
        qvtest::writeFile(cluster->file("Quov.cfg"), "QuovConfig = /etc/Quov_config\nQuovUserid = root");
        qvtest::hostConfiguration()
            .set("RESOURCE_MGR_LIST", "node01")
            .set("QUOV_ADMIN", "qvuser1")
            .write(cluster->file("Quov_config"));
        qvtest::ConfigText()
            .stanza("c1", "cluster")
            .stanza("default", "machine_group", {{"max_starters", "3"}})
            .stanza("mg1", "machine_group")
            .stanza("node01", "machine", {{"machine_group", "mg1"}})
            .stanza("node02", "machine")
            .stanza("small", "class", {{"priority", "3"}})
            .stanza("default", "class")
            .write(cluster->file("Quov_admin"));
        beforeHosts();
        for (const std::string& h : hosts_) {
            beforeHost(h);
            cluster->addHost(h);
        }
        host = &cluster->host(hosts_.back());
        seed1 = ShmKey::generateShmKey(string(cluster->file("Quov.cfg").c_str()), 1);
        seed2 = ShmKey::generateShmKey(string(cluster->file("Quov.cfg").c_str()), 2);
    }

    // More fixed paths, bound before the hosts are made, and before each.
    virtual void beforeHosts() {}
    virtual void beforeHost(const std::string&) {}

    qvtest::RunResult configurator(const std::vector<std::string>& args, const qvtest::TestUser* user = nullptr,
                                   const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = {QV_CONFIGURATOR_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return user ? host->run(*user, argv, env, 60000) : host->run(argv, env, 60000);
    }
    qvtest::RunResult helper(const std::vector<std::string>& args, const qvtest::TestUser* user = nullptr) {
        std::vector<std::string> argv = {selfExe()};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        std::vector<std::string> env = {"QV_SHM_HELPER=" + args[0]};
        return user ? host->run(*user, argv, env) : host->run(argv, env);
    }
    std::vector<Segment> segments() {
        std::vector<Segment> out;
        qvtest::RunResult r = host->run({"/bin/cat", "/proc/sysvipc/shm"});
        std::istringstream in(r.out);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream l(line);
            Segment s;
            long long size, cpid, lpid, nattch;
            unsigned gid;
            std::string perms;
            if (l >> s.key >> s.id >> perms >> size >> cpid >> lpid >> nattch >> s.uid >> gid >> s.cuid) {
                s.perms = (int)strtol(perms.c_str(), nullptr, 8);
                out.push_back(s);
            }
        }
        return out;
    }
    int semaphoreSets() {
        qvtest::RunResult r = host->run({"/bin/cat", "/proc/sysvipc/sem"});
        return qvtest::countOf(r.out, "\n") - 1;
    }
    const Segment* at(const std::vector<Segment>& list, long long key) {
        for (const Segment& s : list)
            if (s.key == key) return &s;
        return nullptr;
    }

    std::unique_ptr<qvtest::NsCluster> cluster;
    // The hosts made; the configurator is run on the last one.
    std::vector<std::string> hosts_ = {"node01"};
    qvtest::NsHost* host = nullptr;
    key_t seed1 = -1, seed2 = -1;
};

// A user's refresh publishes one segment of root's at the seed-1 key and
// writes no key line; a second run changes nothing; a command then reads it.
TEST_F(ConfiguratorTest, UsersRefreshPublishesOnceAtSeedOne) {
    const std::string master = qvtest::readFile(cluster->file("Quov.cfg"));
    qvtest::RunResult r = configurator({}, &qvtest::testUser(1));
    ASSERT_EQ(0, r.status) << r.out << r.err;
    std::vector<Segment> list = segments();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ((long long)seed1, list[0].key);
    EXPECT_EQ(0744, list[0].perms);
    EXPECT_EQ(0u, list[0].uid);
    EXPECT_EQ(0u, list[0].cuid);
    EXPECT_EQ(1, semaphoreSets());
    EXPECT_EQ(master, qvtest::readFile(cluster->file("Quov.cfg")));

    qvtest::RunResult info = helper({"info"}, &qvtest::testUser(0));
    EXPECT_EQ("pub=1 id=" + std::to_string(list[0].id) + " key=" + std::to_string(seed1) + "\n", info.out);
    ASSERT_EQ(0, configurator({"-c"}, &qvtest::testUser(0)).status);
    EXPECT_EQ(info.out, helper({"info"}, &qvtest::testUser(0)).out) << "an up-to-date segment is written again";

    // Up to date, -r still sends the count and the eight buffers, and writes nothing.
    r = configurator({"-r"});
    ASSERT_EQ(0, r.status) << r.err;
    datum piped;
    piped.dptr = &r.out[0];
    piped.dsize = (int)r.out.size();
    std::vector<datum> buffers;
    string why;
    EXPECT_TRUE(RawConfigBuffers::decodeSet(piped, buffers, why)) << why.c_str();
    EXPECT_EQ(8u, buffers.size());
    RawConfigBuffers::release(buffers);
    EXPECT_EQ(info.out, helper({"info"}, &qvtest::testUser(0)).out);

    // A changed file is published again, in the same segment.
    qvtest::ConfigText(qvtest::readFile(cluster->file("Quov_admin")))
        .stanza("node03", "machine")
        .write(cluster->file("Quov_admin"));
    ASSERT_EQ(0, configurator({}, &qvtest::testUser(0)).status);
    EXPECT_EQ("pub=2 id=" + std::to_string(list[0].id) + " key=" + std::to_string(seed1) + "\n",
              helper({"info"}, &qvtest::testUser(0)).out);

    // -D prints the machine groups (the default first) and leaves the segment.
    r = configurator({"-D", "Mach_Group"}, &qvtest::testUser(0));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("default: type = machine_group\n        max_starters = 3\nmg1: type = machine_group\n", r.out);
    EXPECT_EQ("pub=2 id=" + std::to_string(list[0].id) + " key=" + std::to_string(seed1) + "\n",
              helper({"info"}, &qvtest::testUser(0)).out);
}

// A user's segment at the first key: the configurator takes seed 2 and
// keeps that key in the master file (mode and owner kept, the last line
// intact), and the next run starts there.
TEST_F(ConfiguratorTest, UsersSegmentAtTheFirstKeyMovesToTheNext) {
    ASSERT_EQ(0, chown(cluster->file("Quov.cfg").c_str(), 2351, 2351));
    ASSERT_EQ(0, chmod(cluster->file("Quov.cfg").c_str(), 0604));
    ASSERT_EQ(0, helper({"mk", std::to_string(seed1)}, &qvtest::testUser(1)).status);
    qvtest::RunResult r = configurator({}, &qvtest::testUser(0));
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("QuovConfig = /etc/Quov_config\nQuovUserid = root\nQuovConfigShmKey = " + std::to_string(seed2) + "\n",
              qvtest::readFile(cluster->file("Quov.cfg")));
    struct stat sb;
    ASSERT_EQ(0, stat(cluster->file("Quov.cfg").c_str(), &sb));
    EXPECT_EQ(0604u, sb.st_mode & 07777);
    EXPECT_EQ(2351u, sb.st_uid);
    std::vector<Segment> list = segments();
    ASSERT_EQ(2u, list.size());
    ASSERT_NE(nullptr, at(list, seed2));
    EXPECT_EQ(0744, at(list, seed2)->perms);
    EXPECT_EQ(2351u, at(list, seed1)->uid) << "the user's segment stays";

    // The next run starts at the configured key: nothing new is made.
    EXPECT_EQ(0, configurator({}, &qvtest::testUser(0)).status);
    EXPECT_EQ(2u, segments().size());
    EXPECT_NE(std::string::npos, helper({"info"}, &qvtest::testUser(0)).out.find(" key=" + std::to_string(seed2)));
}

// With the key line 0, QUOV_SHM_KEY counts for root and not for a user.
TEST_F(ConfiguratorTest, ShmKeyVariableCountsOnlyForRoot) {
    qvtest::writeFile(cluster->file("Quov.cfg"), "QuovConfig = /etc/Quov_config\nQuovConfigShmKey = 0\n");
    ASSERT_EQ(0, configurator({}, &qvtest::testUser(0), {"QUOV_SHM_KEY=4711"}).status);
    ASSERT_NE(nullptr, at(segments(), seed1));
    EXPECT_EQ(nullptr, at(segments(), 4711));
    qvtest::RunResult r = configurator({}, nullptr, {"QUOV_SHM_KEY=4711"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(nullptr, at(segments(), 4711));
}

// Every key taken by a user's segment: the message and exit 8.
TEST_F(ConfiguratorTest, NoFreeKeyEndsWithExitEight) {
    std::vector<std::string> mk = {"mk"};
    for (int seed = 1; seed <= ShmKey::LAST_SEED; ++seed)
        mk.push_back(std::to_string(ShmKey::generateShmKey(string(cluster->file("Quov.cfg").c_str()), seed)));
    ASSERT_EQ(0, helper(mk, &qvtest::testUser(1)).status);
    qvtest::RunResult r = configurator({}, &qvtest::testUser(0));
    EXPECT_EQ(8, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Reach the max retry count of generate shm key!\n")) << r.err;
    EXPECT_EQ(std::string::npos, qvtest::readFile(cluster->file("Quov.cfg")).find("QuovConfigShmKey"));
}

// -d removes root's configuration segments and their sets, and leaves the
// keys 0 and the users' segments; one still attached goes after the pause.
TEST_F(ConfiguratorTest, DeleteRemovesOnlyConfigurationSegments) {
    ASSERT_EQ(0, configurator({}).status);
    ASSERT_EQ(0, helper({"mk", std::to_string(seed2), "0"}, &qvtest::testUser(1)).status);
    qvtest::NsProcess& reader =
        host->start(qvtest::testUser(0), {selfExe(), std::to_string(seed1), "7"}, {"QV_SHM_HELPER=hold"});
    for (int i = 0; i < 300 && reader.output().find("attached") == std::string::npos; ++i) usleep(100000);
    ASSERT_NE(std::string::npos, reader.output().find("attached"));
    qvtest::RunResult r = configurator({"-d"}, &qvtest::testUser(0));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("qvctl: 1 Quovane configuration semaphores and 1 Quovane shared memory segments have been "
                         "removed from node01.\n"))
        << r.out;
    std::vector<Segment> list = segments();
    EXPECT_EQ(nullptr, at(list, seed1));
    EXPECT_NE(nullptr, at(list, seed2));
    EXPECT_NE(nullptr, at(list, 0));
    EXPECT_EQ(0, semaphoreSets());
    EXPECT_EQ(0, reader.wait(30000));
    EXPECT_NE(std::string::npos, reader.output().find("done"));

    // A configuration segment whose set is gone counts as a segment only.
    ASSERT_EQ(0, configurator({}).status);
    ASSERT_EQ(0, host->run({"ipcrm", "-S", std::to_string(seed1)}).status);
    r = configurator({"-d"});
    EXPECT_NE(std::string::npos,
              r.out.find("qvctl: 0 Quovane configuration semaphores and 1 Quovane shared memory segments"))
        << r.out << r.err;
    EXPECT_EQ(nullptr, at(segments(), seed1));

    // A user who is no administrator may not.
    r = configurator({"-d"}, &qvtest::testUser(1));
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Only root, the user root or an administrator may use -u, -d and -D."))
        << r.out << r.err;
}

// -u signals the installed master running as root, never a user's copy;
// an unknown keyword sends nothing; without a master the segments go.
TEST_F(ConfiguratorTest, UpdateSignalsOnlyRootsInstalledMaster) {
    ASSERT_EQ(0, configurator({}).status);
    qvtest::NsProcess& users = host->start(qvtest::testUser(0), {QV_MASTER_PATH, "600"});
    qvtest::NsProcess& roots = host->start({QV_MASTER_PATH, "600"});
    for (const char* word : {"restart", "STOP"}) {
        qvtest::RunResult r = configurator({"-u", word}, &qvtest::testUser(0));
        EXPECT_EQ(0, r.status) << word << r.err;
        EXPECT_EQ("", r.out) << word;
    }
    EXPECT_TRUE(roots.running());
    // "-d -u stop" updates: the -u drops the -d.
    qvtest::RunResult r = configurator({"-d", "-u", "stop"}, &qvtest::testUser(0));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Sending SIGTERM(shutdown) to Quov_master(")) << r.out;
    EXPECT_EQ(128 + SIGTERM, roots.wait(30000));
    EXPECT_TRUE(users.running());
    EXPECT_EQ(1u, segments().size());

    // No master of root's left: "-u stop -d" deletes; "-u stop" alone removes too.
    r = configurator({"-u", "stop", "-d"}, &qvtest::testUser(0));
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("have been removed from node01")) << r.out;
    ASSERT_EQ(0, configurator({}).status);
    r = configurator({"-u", "recycle"}, &qvtest::testUser(0));
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(segments().empty());
    EXPECT_TRUE(users.running());
    users.kill(SIGKILL);
    users.wait(30000);
}

// Who may do what, and the program without its set-user-id bit.
TEST_F(ConfiguratorTest, WhoMayDoWhat) {
    struct {
        std::vector<std::string> args;
        int user;  // -1 root
        int status;
        const char* says;  // on standard output or error
    } cases[] = {
        {{"-r"}, 1, 1, "Only root or the user root may use -r and -s."},
        {{"-s"}, 0, 1, "Only root or the user root may use -r and -s."},
        {{"-u", "stop"}, 1, 1, "may use -u, -d and -D"},
        {{"-D", "class"}, 1, 1, "may use -u, -d and -D"},
        {{"-D", "class"}, 0, 0, "small: type = class"},
        {{"-p"}, 1, 0, ""},
        {{"-x"}, 1, 2, "Usage: Quov_configurator [-v] [-c] [-r] [-p] [-s] [-u <keyword>]"},
        {{"-u"}, 1, 2, "Usage: Quov_configurator"},
        {{"-v"}, 1, 0, "Quov_configurator"},
    };
    for (const auto& c : cases) {
        qvtest::RunResult r = configurator(c.args, c.user < 0 ? nullptr : &qvtest::testUser(c.user));
        EXPECT_EQ(c.status, r.status) << c.args[0] << r.out << r.err;
        EXPECT_NE(std::string::npos, (r.out + r.err).find(c.says)) << c.args[0] << r.out << r.err;
    }
    const size_t before = segments().size();
    qvtest::RunResult r = host->run(qvtest::testUser(0), {kPlain}, {}, 60000);
    EXPECT_EQ(1, r.status);
    EXPECT_NE(
        std::string::npos,
        (r.out + r.err).find("The Quov_configurator binary must be owned by root and have its set-user-id bit set."))
        << r.out << r.err;
    EXPECT_EQ(before, segments().size());
}

}  // namespace

namespace {

const int kRmPort = 20601;
const int kMasterPort = 20602;

// A resource manager started as its master starts it reads through the
// configurator (-r), which publishes the segment on the way; a user whose
// own read of the files is refused (they are root's, 0600) lists the same
// machines through the segment as root lists reading the files; a refused
// configuration's reasons reach the daemon's log.
TEST_F(ConfiguratorTest, ResourceManagerAndCommandsReadThroughTheConfigurator) {
    qvtest::hostConfiguration()
        .set("RESOURCE_MGR_LIST", "node01")
        .set("RESOURCE_MGR_PORT", kRmPort)
        .set("MASTER_STREAM_PORT", kMasterPort)
        .set("QUOV_ADMIN", "qvuser1")
        .set("RESOURCE_MGR_DEBUG", "D_FULLDEBUG")
        .write(cluster->file("Quov_config"));
    for (const char* f : {"Quov_config", "Quov_admin"}) ASSERT_EQ(0, chmod(cluster->file(f).c_str(), 0600));
    qvsim::Listener master;
    qvsim::Connection announcement;
    qvsim::Transaction notice;
    host->inNetwork([&] { ASSERT_TRUE(master.listenTcp("0.0.0.0", kMasterPort)); });
    for (const char* d : {"/tmp/log", "/tmp/spool", "/tmp/comm", "/tmp/ras", "/tmp/execute"})
        ASSERT_EQ(0, host->run({"mkdir", "-p", d}).status);
    qvtest::NsProcess& rm = host->start({QV_BUILD_DIR "/resmgr/Quov_resource_mgr", "-f", "-c", "/tmp/comm"});
    auto log = [&] { return qvtest::readFile(host->path("/tmp/log/ResourceMgrLog")); };
    ASSERT_TRUE(master.accept(announcement, nullptr, 30000)) << log() << rm.errors();
    ASSERT_TRUE(announcement.readTransaction(notice, 10000));
    ASSERT_NE(nullptr, at(segments(), seed1)) << "the daemon's -r run publishes the segment";

    qvtest::RunResult direct, mine;
    for (int i = 0; i < 300; ++i) {
        direct = host->run({QV_BUILD_DIR "/commands/qvrstatus", "-L", "machine"}, {"QUOV_CONFIG=/etc/Quov.cfg"});
        if (direct.status == 0) break;
        usleep(100000);
    }
    ASSERT_EQ(0, direct.status) << direct.out << direct.err;
    EXPECT_NE(std::string::npos, direct.out.find("node02")) << direct.out;
    mine = host->run(qvtest::testUser(1), {QV_BUILD_DIR "/commands/qvrstatus", "-L", "machine"});
    EXPECT_EQ(0, mine.status) << mine.out << mine.err;
    EXPECT_EQ(direct.out, mine.out);

    // Two clusters are refused: the daemon keeps its configuration and logs why.
    qvtest::ConfigText(qvtest::readFile(cluster->file("Quov_admin")))
        .stanza("c2", "cluster")
        .write(cluster->file("Quov_admin"));
    rm.kill(SIGHUP);
    bool logged = false;
    for (int i = 0; i < 300 && !logged; ++i) {
        std::string l = log();
        logged = l.find("Quov_configurator: ") != std::string::npos &&
                 l.find("The configuration is refused; the configuration segment is not changed.") != std::string::npos;
        if (!logged) usleep(100000);
    }
    EXPECT_TRUE(logged) << log();
    EXPECT_TRUE(rm.running());
    rm.kill(SIGTERM);
    EXPECT_NE(-1, rm.wait(30000));
}

}  // namespace

namespace {

// The real master installed at its path and started in the host's PID
// namespace, with the real resource manager and the stand-in daemons: the
// resource manager it starts reads through the configurator, and -u signals
// it.
class ConfiguratorMasterTest : public ConfiguratorTest {
protected:
    void beforeHosts() override {
        copyFile(QV_MASTER_PROGRAM, cluster->file("master"), 0755);
        cluster->bindMail();
        qvtest::hostConfiguration()
            .set("RESOURCE_MGR_LIST", "node01")
            .set("CENTRAL_MANAGER_LIST", "node01")
            .set("QUOV_ADMIN", "qvuser1")
            .set("MASTER", QV_MASTER_PATH)
            .set("MASTER_LOG", "$(LOG)/MasterLog")
            .set("MASTER_DEBUG", "D_FULLDEBUG")
            .set("RESOURCE_MGR", QV_RESMGR_PROGRAM)
            .set("RESOURCE_MGR_DEBUG", "D_FULLDEBUG")
            .set("NEGOTIATOR", QV_SIM_NEGOTIATOR)
            .set("SCHEDD", QV_SIM_SCHEDD)
            .set("STARTD", QV_SIM_STARTD)
            .set("STARTER", QV_SIM_STARTER)
            .set("KBDD", QV_SIM_KBDD)
            .set("FS_INTERVAL", 0)
            .write(cluster->file("Quov_config"));
    }
    std::string log(const std::string& name) { return qvtest::readFile(host->path("/tmp/log/" + name)); }
    // Polls (generously) until `name`'s log holds every text.
    bool logHas(const std::string& name, const std::vector<std::string>& texts) {
        for (int i = 0; i < 1200; ++i) {
            std::string l = log(name);
            bool all = true;
            for (const std::string& t : texts) all = all && l.find(t) != std::string::npos;
            if (all) return true;
            usleep(100000);
        }
        return false;
    }
    // The listing of `user` (root reading the files when null) once it succeeds.
    qvtest::RunResult listing(const qvtest::TestUser* user) {
        std::vector<std::string> argv = {QV_BUILD_DIR "/commands/qvrstatus", "-L", "machine"};
        qvtest::RunResult r;
        for (int i = 0; i < 600; ++i) {
            r = user ? host->run(*user, argv, {}, 60000) : host->run(argv, {"QUOV_CONFIG=/etc/Quov.cfg"}, 60000);
            if (r.status == 0 && r.out.find("node02") != std::string::npos) break;
            usleep(200000);
        }
        return r;
    }
};

TEST_F(ConfiguratorMasterTest, ItsResourceManagerReadsThroughTheConfiguratorAndUpdateSignalsIt) {
    ASSERT_EQ(0, host->run({"/bin/sh", "-c",
                            "mkdir -p /tmp/log /tmp/spool /tmp/execute /tmp/ras /tmp/comm && chmod 1777 /tmp/comm"})
                     .status);
    for (const char* f : {"Quov_config", "Quov_admin"}) ASSERT_EQ(0, chmod(cluster->file(f).c_str(), 0600));
    const std::string admin = qvtest::readFile(cluster->file("Quov_admin"));
    qvtest::NsProcess& master = host->start({QV_MASTER_PATH, "-f"});

    // The resource manager the master started serves the machines of the
    // configuration; a user who may not read the files lists the same
    // through the segment its -r run published.
    qvtest::RunResult direct = listing(nullptr);
    ASSERT_EQ(0, direct.status) << direct.out << direct.err << log("MasterLog") << log("ResourceMgrLog");
    ASSERT_NE(nullptr, at(segments(), seed1));
    qvtest::RunResult mine = listing(&qvtest::testUser(1));
    EXPECT_EQ(0, mine.status) << mine.err;
    EXPECT_EQ(direct.out, mine.out);

    // A refused configuration and -u reconfig: the master rereads, its
    // resource manager logs the configurator's reasons and keeps running.
    qvtest::ConfigText(admin).stanza("c2", "cluster").write(cluster->file("Quov_admin"));
    qvtest::RunResult r = configurator({"-u", "reconfig"}, &qvtest::testUser(0));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Sending SIGHUP(reconfig) to Quov_master(")) << r.out;
    EXPECT_TRUE(logHas("MasterLog", {"Received SIGHUP. Rereading configuration files..."})) << log("MasterLog");
    EXPECT_TRUE(logHas("ResourceMgrLog",
                       {"Quov_configurator: ", "The configuration is refused; the configuration segment is not changed."}))
        << log("ResourceMgrLog");
    EXPECT_TRUE(master.running());

    // -u recycle and -u stop, with their messages; the master takes each.
    qvtest::writeFile(cluster->file("Quov_admin"), admin);
    r = configurator({"-u", "recycle"}, &qvtest::testUser(0));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Sending SIGINT(recycle) to Quov_master(")) << r.out;
    EXPECT_TRUE(logHas("MasterLog", {"Received SIGINT. Killing and restarting all daemons..."})) << log("MasterLog");
    EXPECT_TRUE(master.running());
    r = configurator({"-u", "stop"}, &qvtest::testUser(0));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Sending SIGTERM(shutdown) to Quov_master(")) << r.out;
    EXPECT_NE(-1, master.wait(120000)) << log("MasterLog");
    EXPECT_NE(std::string::npos, log("MasterLog").find("Received SIGTERM, shutting down master...")) << log("MasterLog");
}

}  // namespace

namespace {

// A stand-in configuration server: a master's configuration service on a
// host's network (port 9601) that answers 79 as `mode` says:
//   ok      ack 0, then the eight buffers of `admin` and `config`
//   minus1  ack -1 (a master whose configuration comes from files)
//   seven   ack 0 and only seven buffers
//   slow    as ok, after `delay_ms`
// and records every request's code and whether its source port was reserved.
class StandInServer {
public:
    StandInServer(qvtest::NsHost& h, const std::string& mode, const std::string& config_text,
                  const std::string& admin_text, int delay_ms = 0)
        : mode_(mode), delay_ms_(delay_ms) {
        qvtest::TempDir dir;
        qvtest::writeFile(dir.file("c"), config_text);
        qvtest::writeFile(dir.file("a"), admin_text);
        ConfigFile config;
        AdminFile admin;
        ConfigDiagnostics diag;
        diag.quiet = 1;
        config.read(string(dir.file("c").c_str()), diag);
        admin.read(string(dir.file("a").c_str()), config, diag);
        RawConfigBuffers::prepare(config, admin, buffers_);
        h.inNetwork([&] { listening_ = listener_.listenTcp("0.0.0.0", 9601); });
        if (listening_) thread_ = std::thread([this] { serve(); });
    }
    ~StandInServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        RawConfigBuffers::release(buffers_);
    }
    bool listening() const { return listening_; }
    std::vector<std::pair<unsigned, bool>> requests() {
        std::lock_guard<std::mutex> g(mtx_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            qvsim::Connection c;
            if (!listener_.accept(c, nullptr, 200)) continue;
            qvsim::Transaction t;
            if (!c.readTransaction(t, 10000)) continue;
            struct sockaddr_in peer;
            socklen_t len = sizeof peer;
            bool reserved = getpeername(c.fd(), (struct sockaddr*)&peer, &len) == 0 && ntohs(peer.sin_port) < 1024;
            {
                std::lock_guard<std::mutex> g(mtx_);
                requests_.emplace_back(t.code(), reserved);
            }
            if (t.code() != 79) continue;
            if (mode_ == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
            qvsim::XdrWriter w;
            if (mode_ == "minus1") {
                w.putInt(-1);
            } else {
                int n = mode_ == "seven" ? 7 : 8;
                w.putInt(0).putInt(n);
                for (int i = 0; i < n; ++i) w.putOpaque(std::string(buffers_[i].dptr, (size_t)buffers_[i].dsize));
            }
            c.sendRecord(w.bytes());
            c.waitClosed(10000);
        }
    }

    std::string mode_;
    int delay_ms_;
    std::vector<datum> buffers_;
    qvsim::Listener listener_;
    bool listening_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mtx_;
    std::vector<std::pair<unsigned, bool>> requests_;
};

class ConfigServerTest : public ConfiguratorTest {
protected:
    ConfigServerTest() { hosts_ = {"nodeA", "nodeC", "nodeB"}; }
    void SetUp() override {
        ConfiguratorTest::SetUp();
        if (!cluster) return;
        qvtest::writeFile(cluster->file("Quov.cfg"), "QuovConfigServer = nodeA nodeC\nQuovUserid = root\n");
    }
    // A's configuration: its own keywords and stanzas.
    std::string aConfig() const {
        return "ADMIN_FILE = /etc/a_admin\nQUOV_ADMIN = qvuser1\nRESOURCE_MGR_LIST = nodeA\n";
    }
    std::string aAdmin() const {
        return qvtest::ConfigText()
            .stanza("a_cluster", "cluster")
            .stanza("nodeA", "machine")
            .stanza("nodeB", "machine")
            .stanza("gold", "class", {{"priority", "9"}})
            .str();
    }
};

TEST_F(ConfigServerTest, SegmentHoldsTheServersConfiguration) {
    StandInServer a(cluster->host("nodeA"), "ok", aConfig(), aAdmin());
    ASSERT_TRUE(a.listening());
    qvtest::RunResult r = configurator({}, &qvtest::testUser(0));
    ASSERT_EQ(0, r.status) << r.out << r.err;
    // 79, then 13 for what the server's configuration is made of (the
    // stand-in does not answer it), all from reserved ports.
    ASSERT_FALSE(a.requests().empty());
    EXPECT_EQ(79u, a.requests()[0].first);
    for (const auto& q : a.requests()) EXPECT_TRUE(q.second) << "the configurator asks from a reserved port";
    r = configurator({"-D", "class"}, &qvtest::testUser(0));
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("gold: type = class\n        priority = 9\n", r.out);
    // -d deregisters the host with the server (224), then removes the segment.
    r = configurator({"-d"});
    EXPECT_EQ(0, r.status) << r.err;
    for (int i = 0; i < 100 && a.requests().back().first != 224; ++i) usleep(100000);
    EXPECT_EQ(224u, a.requests().back().first);
    EXPECT_TRUE(segments().empty());
}

// A server's answer without eight buffers ends the read; no other server
// is asked.
TEST_F(ConfigServerTest, AnswerWithoutBuffersEndsTheRead) {
    for (const char* mode : {"minus1", "seven"}) {
        StandInServer a(cluster->host("nodeA"), mode, aConfig(), aAdmin());
        StandInServer c(cluster->host("nodeC"), "ok", aConfig(), aAdmin());
        ASSERT_TRUE(a.listening() && c.listening());
        qvtest::RunResult r = configurator({}, &qvtest::testUser(0));
        EXPECT_EQ(8, r.status) << mode;
        EXPECT_NE(std::string::npos, r.err.find("Failed to read configuration data from raw configuration buffers."))
            << mode << r.err;
        EXPECT_EQ(1u, a.requests().size()) << mode;
        EXPECT_TRUE(c.requests().empty()) << mode;
        EXPECT_TRUE(segments().empty() || !at(segments(), seed1) || at(segments(), seed1)->perms == 0700) << mode;
    }
    // Nobody listening anywhere.
    qvtest::RunResult r = configurator({}, &qvtest::testUser(0));
    EXPECT_EQ(8, r.status);
    EXPECT_NE(std::string::npos,
              r.err.find("No Quovane daemon is available on the configuration hosts to provide configuration data for "
                         "this node."))
        << r.err;
}

// While the server delays its answer, the configurator runs one thread.
TEST_F(ConfigServerTest, OneThreadWhileWaitingForTheServer) {
    StandInServer a(cluster->host("nodeA"), "slow", aConfig(), aAdmin(), 4000);
    ASSERT_TRUE(a.listening());
    qvtest::NsProcess& p = host->start(qvtest::testUser(0), {QV_CONFIGURATOR_PATH});
    for (int i = 0; i < 300 && a.requests().empty(); ++i) usleep(20000);
    ASSERT_FALSE(a.requests().empty());
    qvtest::RunResult tasks = host->run({"/bin/sh", "-c",
                                         "for d in /proc/[0-9]*; do [ \"$(readlink $d/exe)\" = " QV_CONFIGURATOR_PATH
                                         " ] && ls $d/task; done; true"});
    std::istringstream in(tasks.out);
    std::vector<std::string> entries;
    for (std::string t; in >> t;) entries.push_back(t);
    EXPECT_EQ(1u, entries.size()) << tasks.out << tasks.err;
    EXPECT_EQ(0, p.wait(60000)) << p.errors();
}

}  // namespace

namespace {

// The database source (SQLite through ODBC): the configuration read from
// it, the host registered with -s and deregistered with -d (the pool opened
// with 1 and 2), an old schema, and a pool that cannot be opened.
class ConfiguratorDbTest : public ConfiguratorTest {
protected:
    void beforeHosts() override {
        dsn_ = "qvcfgdb" + std::to_string(getpid());
        qvtest::writeFile(cluster->file("host-odbc.ini"), "[" + dsn_ + "]\n" + qvtest::sqliteDataSource(db()));
        cluster->bind("/etc/odbc.ini", cluster->file("host-odbc.ini"));
        // The database file in the test's directory, which the host sees at its own path.
        cluster->bind(cluster->dir(), cluster->dir());
    }
    void SetUp() override {
        ConfiguratorTest::SetUp();
        if (!cluster) return;
        ASSERT_TRUE(DBLibrary::init("libodbc.so"));
        ini_.reset(new qvtest::OdbcIni(cluster->dir()));
        ini_->add(dsn_, qvtest::sqliteDataSource(db()));
        setenv("ODBCINI", ini_->path().c_str(), 1);
        setenv("ODBCSYSINI", cluster->dir().c_str(), 1);
        qvtest::writeFile(cluster->file("Quov.cfg"),
                          "QuovUserid = root\nQuovDB = " + dsn_ + "\nQuovConfig = /etc/Quov_config\n");
        qvtest::RunResult r = host->run({QV_BUILD_DIR "/commands/qvrconfig", "-i", "-q"}, {}, 60000);
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    std::string db() const { return cluster->file("config.db"); }

    std::string dsn_;
    std::unique_ptr<qvtest::OdbcIni> ini_;
};

TEST_F(ConfiguratorDbTest, ReadsRegistersAndDeregisters) {
    qvtest::RunResult r = configurator({}, &qvtest::testUser(0));
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("pub=1", helper({"info"}, &qvtest::testUser(0)).out.substr(0, 5));
    r = configurator({"-D", "class"}, &qvtest::testUser(0));
    EXPECT_NE(std::string::npos, r.out.find("small: type = class")) << r.out << r.err;
    // Up to date: nothing written; -s (root's) registers the host.
    ASSERT_EQ(0, configurator({"-s"}).status);
    EXPECT_EQ("pub=1", helper({"info"}, &qvtest::testUser(0)).out.substr(0, 5));
    EXPECT_EQ(std::vector<std::string>{}, qvtest::registeredHosts(dsn_)) << "-s alone on a current segment";
    ASSERT_EQ(0, configurator({"-s", "-p"}).status);
    EXPECT_EQ(std::vector<std::string>{"node01@node01"}, qvtest::registeredHosts(dsn_));
    r = configurator({"-d"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("1 Quovane configuration semaphores and 1 Quovane shared memory")) << r.out;
    EXPECT_EQ(std::vector<std::string>{}, qvtest::registeredHosts(dsn_));
}

TEST_F(ConfiguratorDbTest, OldSchemaAndMissingDatabase) {
    ASSERT_EQ(0, host->run({"sqlite3", db(), "DELETE FROM TQV_SchemaVersion"}).status);
    qvtest::RunResult r = configurator({}, &qvtest::testUser(0));
    EXPECT_EQ(8, r.status);
    EXPECT_NE(std::string::npos, r.err.find("2544-019 The Quovane database schema is not current.")) << r.err;
    // A pool that cannot be opened ends the run at once, the segment's lock
    // given back by the kernel: the next run is not held up.
    qvtest::writeFile(cluster->file("host-odbc.ini"),
                      "[" + dsn_ + "]\n" + qvtest::sqliteDataSource("/nonexistent/qv/config.db"));
    r = configurator({}, &qvtest::testUser(0));
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("cannot be opened")) << r.err;
    r = configurator({}, &qvtest::testUser(0));
    EXPECT_EQ(1, r.status) << r.err;
}

}  // namespace

namespace {

// Two hosts: B's configuration comes from the master of A, whose
// configuration is in a database (SQLite); B's segment holds A's
// configuration, A's database lists B, and B's -d deregisters it. A master
// whose configuration comes from files gives B nothing.
class TwoHostsTest : public ConfiguratorTest {
protected:
    TwoHostsTest() { hosts_ = {"nodeA", "nodeB"}; }
    void beforeHosts() override {
        dsn_ = "qvtwodb" + std::to_string(getpid());
        qvtest::writeFile(cluster->file("host-odbc.ini"), "[" + dsn_ + "]\n" + qvtest::sqliteDataSource(db()));
        cluster->bind("/etc/odbc.ini", cluster->file("host-odbc.ini"));
        cluster->bind(cluster->dir(), cluster->dir());
        cluster->bindMail();
        qvtest::writeFile(cluster->file("Quov.cfg.B"), "QuovConfigServer = nodeA\nQuovUserid = root\n");
        qvtest::hostConfiguration()
            .set("MASTER", QV_MASTER_PROGRAM)
            .set("RESOURCE_MGR", QV_RESMGR_PROGRAM)
            .set("NEGOTIATOR", QV_SIM_NEGOTIATOR)
            .set("SCHEDD", QV_SIM_SCHEDD)
            .set("STARTD", QV_SIM_STARTD)
            .set("STARTER", QV_SIM_STARTER)
            .set("KBDD", QV_SIM_KBDD)
            .set("MASTER_LOG", "/tmp/log/MasterLog")
            .set("MASTER_DEBUG", "D_FULLDEBUG")
            .set("QUOV_ADMIN", "root")
            .set("RESOURCE_MGR_LIST", "nodeA")
            .set("CENTRAL_MANAGER_LIST", "nodeA")
            .set("FS_INTERVAL", "0")
            .write(cluster->file("Quov_config"));
        qvtest::ConfigText()
            .stanza("c1", "cluster")
            .stanza("mg1", "machine_group")
            .stanza("nodeA", "machine", {{"machine_group", "mg1"}, {"schedd_runs_here", "true"}})
            .stanza("nodeB", "machine", {{"machine_group", "mg1"}})
            .stanza("gold", "class", {{"priority", "9"}})
            .write(cluster->file("Quov_admin"));
    }
    void beforeHost(const std::string& name) override {
        cluster->bind("/etc/Quov.cfg", cluster->file(name == "nodeA" ? "Quov.cfg" : "Quov.cfg.B"));
    }
    void TearDown() override {
        if (master_ && master_->running()) {
            master_->kill(SIGTERM);
            master_->wait(30000);
        }
    }
    // The master of A, started once its configuration is `source_line`.
    bool startMasterOnA(const std::string& source_line) {
        qvtest::NsHost& a = cluster->host("nodeA");
        qvtest::writeFile(cluster->file("Quov.cfg"), "QuovUserid = root\n" + source_line);
        for (const char* d : {"/tmp/log", "/tmp/spool", "/tmp/comm", "/tmp/ras", "/tmp/execute"})
            if (a.run({"mkdir", "-p", d}).status != 0) return false;
        if (a.run({"chmod", "1777", "/tmp/comm"}).status != 0) return false;
        master_ = &a.start({QV_MASTER_PROGRAM, "-f"});
        for (int i = 0; i < 600; ++i) {
            std::string log = qvtest::readFile(a.path("/tmp/log/MasterLog"));
            if (log.find("Quov_master started, pid") != std::string::npos) return true;
            if (!master_->running()) return false;
            usleep(100000);
        }
        return false;
    }
    std::string masterLog() {
        return qvtest::readFile(cluster->host("nodeA").path("/tmp/log/MasterLog")) +
               (master_ ? master_->output() + master_->errors() : std::string());
    }
    std::string db() const { return cluster->file("config.db"); }

    std::string dsn_;
    std::unique_ptr<qvtest::OdbcIni> ini_;
    qvtest::NsProcess* master_ = nullptr;
};

TEST_F(TwoHostsTest, SecondHostTakesItsConfigurationFromTheDatabaseMaster) {
    ASSERT_TRUE(DBLibrary::init("libodbc.so"));
    ini_.reset(new qvtest::OdbcIni(cluster->dir()));
    ini_->add(dsn_, qvtest::sqliteDataSource(db()));
    setenv("ODBCINI", ini_->path().c_str(), 1);
    setenv("ODBCSYSINI", cluster->dir().c_str(), 1);
    qvtest::NsHost& a = cluster->host("nodeA");
    qvtest::writeFile(cluster->file("Quov.cfg"), "QuovUserid = root\nQuovDB = " + dsn_ + "\nQuovConfig = /etc/Quov_config\n");
    qvtest::RunResult r = a.run({QV_BUILD_DIR "/commands/qvrconfig", "-i", "-q"}, {}, 60000);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    ASSERT_TRUE(startMasterOnA("QuovDB = " + dsn_ + "\n")) << masterLog();

    r = configurator({}, &qvtest::testUser(0));
    ASSERT_EQ(0, r.status) << r.out << r.err << masterLog();
    r = configurator({"-D", "class"});
    EXPECT_EQ("gold: type = class\n        priority = 9\n", r.out) << r.err;
    bool listed = false;
    for (int i = 0; i < 300 && !listed; ++i) {
        std::vector<std::string> hosts = qvtest::registeredHosts(dsn_);
        listed = std::find(hosts.begin(), hosts.end(), "nodeB@nodeA") != hosts.end();
        if (!listed) usleep(100000);
    }
    EXPECT_TRUE(listed) << masterLog();

    r = configurator({"-d"});
    EXPECT_EQ(0, r.status) << r.err;
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        std::vector<std::string> hosts = qvtest::registeredHosts(dsn_);
        gone = std::find(hosts.begin(), hosts.end(), "nodeB@nodeA") == hosts.end();
        if (!gone) usleep(100000);
    }
    EXPECT_TRUE(gone) << masterLog();
}

TEST_F(TwoHostsTest, FilesConfiguredMasterGivesNothing) {
    ASSERT_TRUE(startMasterOnA("QuovConfig = /etc/Quov_config\n")) << masterLog();
    // A master of files opens no configuration service: nobody answers at
    // 9601 (its stream port answers 79 with -1, the stand-in tests above
    // show that answer).
    qvtest::RunResult r = configurator({}, &qvtest::testUser(0));
    EXPECT_EQ(8, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("No Quovane daemon is available on the configuration hosts")) << r.err;
    EXPECT_TRUE(segments().empty() || at(segments(), seed1) == nullptr || at(segments(), seed1)->perms == 0700);
}

}  // namespace

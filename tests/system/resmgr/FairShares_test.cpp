// Fair shares under load, on a stand-in host: floods of connections from
// many addresses outside the cluster that send a connection header and then
// stall (with a resolver that answers at once, and with one that never
// answers) leave an ordinary local user's qvrstatus answered; the stalled
// connections are closed soon after their header.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AllCommands.h"
#include "ConfigText.h"
#include "NsHarness.h"
#include "QvSim.h"
#include "TransAction.h"

namespace {

const int kRmPort = 20601;  // every test has its own network: these are its own
const int kMasterPort = 20602;

using qvtest::countOf;

struct Flood {
    const char* name;
    int addresses;
    int per_address;
    bool silent_resolver;  // reverse lookups never get an answer
};

void PrintTo(const Flood& f, std::ostream* os) { *os << f.name; }

class FairSharesTest : public ::testing::TestWithParam<Flood> {
protected:
    void SetUp() override {
        std::string why;
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
        struct passwd* pw = getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no user nobody";
        nobody_uid = pw->pw_uid;
        nobody_gid = pw->pw_gid;
        getrlimit(RLIMIT_NOFILE, &saved);
        if (saved.rlim_max < 8192) GTEST_SKIP() << "the descriptor limit is below 8192";
        struct rlimit raised = saved;
        raised.rlim_cur = saved.rlim_max < 65536 ? saved.rlim_max : 65536;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
        restore = true;

        cluster = std::make_unique<qvtest::NsCluster>();
        cluster->bindConfiguration();
        if (GetParam().silent_resolver) {
            // A name server on the test's own address that reads nothing.
            dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in a;
            std::memset(&a, 0, sizeof a);
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            inet_pton(AF_INET, cluster->testAddress().c_str(), &a.sin_addr);
            ASSERT_EQ(0, ::bind(dns, reinterpret_cast<struct sockaddr*>(&a), sizeof a)) << std::strerror(errno);
            qvtest::writeFile(cluster->file("resolv.silent"),
                              "nameserver " + cluster->testAddress() + "\noptions timeout:30 attempts:5\n");
            cluster->bind("/etc/resolv.conf", cluster->file("resolv.silent"));
        }
        qvtest::hostConfiguration()
            .set("RESOURCE_MGR_LIST", "node01")
            .set("RESOURCE_MGR_PORT", kRmPort)
            .set("MASTER_STREAM_PORT", kMasterPort)
            .set("MACHINE_UPDATE_INTERVAL", 300)
            .set("RESOURCE_MGR_DEBUG", "D_FULLDEBUG")
            .write(cluster->file("Quov_config"));
        qvtest::ConfigText()
            .stanza("testcluster", "cluster")
            .stanza("mg1", "machine_group")
            .stanza("node01", "machine", {{"machine_group", "mg1"}})
            .write(cluster->file("Quov_admin"));
        host = &cluster->addHost("node01");
    }

    void TearDown() override {
        for (qvsim::Connection* c : flood) delete c;
        flood.clear();
        cluster.reset();
        if (dns >= 0) ::close(dns);
        if (restore) setrlimit(RLIMIT_NOFILE, &saved);
    }

    void startResMgr() {
        host->inNetwork([&] { ASSERT_TRUE(master.listenTcp("0.0.0.0", kMasterPort)); });
        for (const char* d : {"/tmp/log", "/tmp/spool", "/tmp/comm", "/tmp/ras", "/tmp/execute"})
            ASSERT_EQ(0, host->run({"mkdir", "-p", d}).status);
        rm = &host->start({QV_BUILD_DIR "/resmgr/Quov_resource_mgr", "-f", "-c", "/tmp/comm"});
        ASSERT_TRUE(master.accept(announcement, nullptr, 30000)) << log() << rm->errors();
        ASSERT_TRUE(announcement.readTransaction(notice, 10000));
    }

    std::string log() const { return qvtest::readFile(host->path("/tmp/log/ResourceMgrLog")); }
    bool waitFor(const std::string& text, int timeout_ms = 30000) const {
        for (int waited = 0; waited <= timeout_ms; waited += 50) {
            if (countOf(log(), text) >= 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::unique_ptr<qvtest::NsCluster> cluster;
    qvtest::NsHost* host = nullptr;
    qvtest::NsProcess* rm = nullptr;
    qvsim::Listener master;
    qvsim::Connection announcement;
    qvsim::Transaction notice;
    std::vector<qvsim::Connection*> flood;
    uid_t nobody_uid = 0;
    gid_t nobody_gid = 0;
    int dns = -1;
    struct rlimit saved;
    bool restore = false;
};

TEST_P(FairSharesTest, OutsidersSendingAHeaderAndStallingLeaveALocalUsersStatusAnswered) {
    const Flood f = GetParam();
    startResMgr();
    // From 127.0.2.x on the host's loopback (no machine of the cluster):
    // the first fragment of a query record announces a body, and only the
    // connection header comes.
    const std::string header =
        qvsim::transactionRecord(makeRouteWord(QV_XactAPI, QV_XactResd, QueryMachinesCmd), "");
    uint32_t mark = htonl(0x80000000u | (uint32_t)(header.size() + 4096));
    const std::string start = std::string(reinterpret_cast<const char*>(&mark), 4) + header;
    host->inNetwork([&] {
        for (int a = 0; a < f.addresses; ++a)
            for (int i = 0; i < f.per_address; ++i) {
                qvsim::Connection* c = new qvsim::Connection;
                if (!c->connectTcp("127.0.0.1", kRmPort, "127.0.2." + std::to_string(10 + a), 10000) ||
                    ::send(c->fd(), start.data(), start.size(), MSG_NOSIGNAL) != (ssize_t)start.size()) {
                    delete c;
                    continue;
                }
                flood.push_back(c);
            }
    });
    ASSERT_GE(flood.size(), (size_t)(f.addresses * f.per_address * 9 / 10));
    // The outsiders hold their whole share: more of them are turned away.
    EXPECT_TRUE(waitFor("is refused: every connection open to such peers is taken.")) << log();

    // An ordinary local user's status command, as the user would run it.
    const std::string id = std::to_string(nobody_uid), gid = std::to_string(nobody_gid);
    auto t0 = std::chrono::steady_clock::now();
    qvtest::RunResult r = host->run({"setpriv", "--reuid=" + id, "--regid=" + gid, "--clear-groups",
                                     QV_BUILD_DIR "/commands/qvrstatus"},
                                    {}, 120000);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Measured, not bound tightly: the machine is shared with other tests.
    std::printf("%s: qvrstatus of user nobody answered in %.3f s\n", f.name, took);
    EXPECT_EQ(0, r.status) << r.out << r.err << log();
    EXPECT_NE(std::string::npos, r.out.find("node01")) << r.out;
    EXPECT_LT(took, 60.0);

    // A stalled connection gives its slot back soon after its header (the
    // first of the flood was let in).
    EXPECT_TRUE(flood[0]->waitClosed(60000));
    EXPECT_EQ(-1, rm->wait(0)) << rm->errors();
}

INSTANTIATE_TEST_SUITE_P(Floods, FairSharesTest,
                         ::testing::Values(Flood{"16 addresses x 64", 16, 64, false},
                                           Flood{"64 addresses x 12, silent resolver", 64, 12, true}),
                         [](const ::testing::TestParamInfo<Flood>& i) {
                             return std::string(i.param.silent_resolver ? "SilentResolver" : "AnsweringResolver");
                         });

}  // namespace

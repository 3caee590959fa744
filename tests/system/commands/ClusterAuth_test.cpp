// qvrclusterauth on a stand-in host whose material directory is the test's:
// the material is checked with the openssl program, a rerun changes
// nothing, and only root may make it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "NsHarness.h"
#include "QvPaths.h"
#include "TestSupport.h"

namespace {

const char* const kCmd = QV_BUILD_DIR "/commands/qvrclusterauth";
// The six command lines in CommandLines must print exactly this text, whether they exit with 0 or
// with 1.
const char* const kUsage = "Usage: qvrclusterauth { -? | -H | -v |-k }\n";

// Builds a new NsCluster with one host for each test and binds its `security` directory over
// QV_CLUSTER_AUTH_DIR. What the command writes to the system path can then be read by the test
// through `dir`.
class ClusterAuth : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
        cluster.reset(new qvtest::NsCluster());
        cluster->bindUsers();
        dir = cluster->file("security");
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
        cluster->bind(QV_CLUSTER_AUTH_DIR, dir);
        // The openssl runs are given paths under `dir` as the test process knows them, so the
        // cluster's directory has to appear in the host under the same name.
        cluster->bind(cluster->dir(), cluster->dir());
        host = &cluster->addHost("node01");
    }
    std::unique_ptr<qvtest::NsCluster> cluster;
    qvtest::NsHost* host = nullptr;
    std::string dir;
};

TEST_F(ClusterAuth, CommandLines) {
    struct {
        std::vector<std::string> args;
        // A help option wins over a valid -k: `-k -?` exits with 0 and still makes no key, which
        // the stat after the loop confirms.
        int status;
    } cases[] = {{{}, 1}, {{"-k", "-k"}, 1}, {{"-k", "-?"}, 0}, {{"-?"}, 0}, {{"-x"}, 1}, {{"-k", "extra"}, 1}};
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kCmd};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        qvtest::RunResult r = host->run(argv);
        EXPECT_EQ(c.status, r.status) << argv.size();
        EXPECT_EQ(kUsage, r.out) << argv.size();
    }
    // Nothing was made by any of them.
    struct stat st;
    EXPECT_NE(0, ::stat((dir + "/private_key.pem").c_str(), &st));
}

TEST_F(ClusterAuth, RootMakesTheMaterialOnce) {
    // An ordinary user is refused.
    qvtest::RunResult r = host->run(qvtest::testUser(0), {kCmd, "-k"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qvrclusterauth: Only root may create the cluster's authentication material.\n", r.out);

    r = host->run({kCmd, "-k"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const std::string key = dir + "/private_key.pem", pub = dir + "/public_key.pem", cert = dir + "/certificate.pem";
    struct stat st;
    ASSERT_EQ(0, ::stat(key.c_str(), &st));
    // The mask keeps the setuid, setgid and sticky bits along with the permissions and drops the
    // file type, so the mode must be exactly 0600.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    ASSERT_EQ(0, ::stat((dir + "/authorized_keys").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // An independent tool accepts the key, and the certificate carries the public key.
    EXPECT_EQ(0, host->run({"openssl", "pkey", "-check", "-noout", "-in", key}).status);
    qvtest::RunResult in_cert = host->run({"openssl", "x509", "-in", cert, "-pubkey", "-noout"});
    EXPECT_EQ(0, in_cert.status) << in_cert.err;
    EXPECT_EQ(qvtest::readFile(pub), in_cert.out);
    qvtest::RunResult of_key = host->run({"openssl", "pkey", "-in", key, "-pubout"});
    EXPECT_EQ(qvtest::readFile(pub), of_key.out);

    // A rerun replaces nothing.
    const std::string before = qvtest::readFile(key) + qvtest::readFile(pub) + qvtest::readFile(cert);
    r = host->run({kCmd, "-k"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("is not replaced")) << r.out;
    EXPECT_EQ(before, qvtest::readFile(key) + qvtest::readFile(pub) + qvtest::readFile(cert));
}

}  // namespace

// qvrstatus on a stand-in host with the configurator installed set-user-id
// root and the configuration files readable by root only: a user's listing
// reads the configuration segment (published by the configurator that the
// command runs when it finds none) and prints the golden listings byte for
// byte, as the direct read of the files does.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigText.h"
#include "NsHarness.h"
#include "QvPaths.h"
#include "ShmKey.h"
#include "StatusGoldenScenes.h"
#include "TestSupport.h"

namespace {

void installRootFile(const std::string& from, const std::string& to, mode_t mode) {
    qvtest::writeFile(to, qvtest::readFile(from));
    ASSERT_EQ(0, chown(to.c_str(), 0, 0));
    ASSERT_EQ(0, chmod(to.c_str(), mode));
}

class QvrstatusSegmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
        cluster = std::make_unique<qvtest::NsCluster>();
        cluster->bindConfiguration();
        cluster->bindUsers();
        installRootFile(QV_BUILD_DIR "/configurator/Quov_configurator", cluster->file("Quov_configurator"), 04755);
        cluster->bind(QV_CONFIGURATOR_PATH, cluster->file("Quov_configurator"));
        qvtest::writeFile(cluster->file("lock"), "");
        cluster->bind("/etc/.Quov.cfg-lock", cluster->file("lock"));
        qvtest::writeFile(cluster->file("Quov.cfg"), "QuovConfig = /etc/Quov_config\nQuovUserid = root\n");
        host = &cluster->addHost("node01");
    }
    // Starts the stand-in resource manager on the host's loopback with the
    // scene's answers, and writes the configuration naming it and the
    // scene's machines, readable by root only.
    void prepare(const std::function<void(standin::ResourceManager&, golden::Scene&)>& build) {
        host->inNetwork([&] { rm = std::make_unique<standin::ResourceManager>(); });
        ASSERT_TRUE(rm->listening());
        build(*rm, scene);
        rm->start();
        qvtest::ConfigText()
            .set("ADMIN_FILE", "/etc/Quov_admin")
            .set("RESOURCE_MGR_LIST", "localhost")
            .set("RESOURCE_MGR_PORT", rm->port())
            .set("COMM", "/tmp")
            .set("LOG", "/tmp")
            .set("SPOOL", "/tmp")
            .set("EXECUTE", "/tmp")
            .set("RAS_DIR", "/tmp")
            .write(cluster->file("Quov_config"));
        qvtest::ConfigText admin;
        admin.stanza("cluster1", "cluster").stanza("localhost", "machine");
        for (const std::string& m : scene.machines) admin.stanza(m, "machine");
        admin.write(cluster->file("Quov_admin"));
        for (const char* f : {"Quov_config", "Quov_admin"}) ASSERT_EQ(0, chmod(cluster->file(f).c_str(), 0600));
    }

    // Each golden run as a user, then the segment table: one segment, root's,
    // at the first key of the master file.
    void expectGoldenOnTheSegment() {
        for (int pass = 0; pass < 2; ++pass) {  // the first publishes, the second finds it
            for (const golden::Scene::Run& run : scene.runs) {
                std::vector<std::string> argv = {QV_BUILD_DIR "/commands/qvrstatus"};
                argv.insert(argv.end(), run.args.begin(), run.args.end());
                qvtest::RunResult r = host->run(qvtest::testUser(1), argv, {"TZ=UTC"}, 120000);
                EXPECT_EQ(0, r.status) << run.file << "\n" << r.err;
                EXPECT_EQ(qvtest::readFile(golden::path(run.file)), r.out) << run.file << " pass " << pass;
                EXPECT_EQ("", r.err) << run.file;
            }
        }
        std::istringstream table(host->run({"/bin/cat", "/proc/sysvipc/shm"}).out);
        std::string line;
        std::getline(table, line);
        std::vector<std::vector<long long>> rows;
        while (std::getline(table, line)) {
            std::istringstream l(line);
            long long key, id, perms, size, cpid, lpid, nattch, uid;
            if (l >> key >> id >> perms >> size >> cpid >> lpid >> nattch >> uid) rows.push_back({key, uid});
        }
        ASSERT_EQ(1u, rows.size());
        EXPECT_EQ((long long)ShmKey::generateShmKey(string(cluster->file("Quov.cfg").c_str()), 1), rows[0][0]);
        EXPECT_EQ(0, rows[0][1]);
    }

    std::unique_ptr<qvtest::NsCluster> cluster;
    qvtest::NsHost* host = nullptr;
    golden::Scene scene;
    std::unique_ptr<standin::ResourceManager> rm;  // goes before the objects it answers with
};

TEST_F(QvrstatusSegmentTest, LongGroupListing) {
    prepare(golden::machineGroups);
    expectGoldenOnTheSegment();
}

TEST_F(QvrstatusSegmentTest, LongMachineAndAdapterListings) {
    prepare(golden::longMachines);
    expectGoldenOnTheSegment();
}

}  // namespace

// How a daemon puts its configuration in force: the master file the process
// may read, then the configuration it names.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "ConfigLoader.h"
#include "LogCapture.h"
#include "MasterConfigData.h"
#include "MasterFileLoad.h"
#include "QvConfig.h"
#include "TestSupport.h"

namespace {

// Runs MasterFileLoad::run on small files in a temporary directory and checks its answer, the path
// it reports and the settings afterwards. The variable QUOV_CONFIG leads to the master file, that
// file to the configuration, and the configuration to the administration file, so a test breaks
// the chain at one link by pointing the variable elsewhere. The settings belong to the process and
// not to a QvConfig object, so the loader is cleared before and after each test.
class MasterFileLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigLoader::clear();
        qvtest::writeFile(dir.file("Quov_config"), "TOP = " + dir.path() + "\n"
                                                   "ADMIN_FILE = $(TOP)/Quov_admin\n"
                                                   "SPOOL = $(TOP)/spool\n"
                                                   "MACHINE_UPDATE_INTERVAL = 7\n");
        qvtest::writeFile(dir.file("Quov_admin"), "qv_cluster: type = cluster\n"
                                                  "node01: type = machine\n");
        qvtest::writeFile(dir.file("Quov.cfg"), "QuovConfig = " + dir.file("Quov_config") + "\n");
        setenv("QUOV_CONFIG", dir.file("Quov.cfg").c_str(), 1);
    }
    void TearDown() override {
        ConfigLoader::clear();
        unsetenv("QUOV_CONFIG");
    }
    qvtest::TempDir dir;
};

}  // namespace

TEST_F(MasterFileLoadTest, TheFileQuovConfigNamesPutsItsConfigurationInForce) {
    QvConfig config;
    string file;
    // The path argument may be left out, as the next test does; here it receives the master file
    // that was used.
    EXPECT_EQ(MasterFileLoad::IN_FORCE, MasterFileLoad::run(config, "test", &file));
    EXPECT_EQ(dir.file("Quov.cfg"), std::string(file.c_str()));
    ASSERT_NE(nullptr, config.masterConfigData());
    EXPECT_EQ(dir.file("Quov.cfg"), std::string(config.masterConfigData()->master_config_file.c_str()));
    // The 7 is MACHINE_UPDATE_INTERVAL from SetUp, so the whole chain of files was followed.
    EXPECT_EQ(7, QvConfig::settings().machine_update_interval);
}

TEST_F(MasterFileLoadTest, AnUnreadableMasterFileKeepsTheDataAndIsLogged) {
    QvConfig config;
    ASSERT_EQ(MasterFileLoad::IN_FORCE, MasterFileLoad::run(config, "test"));
    // Kept to compare addresses: after the failed run the same object must still be there, not an
    // equal copy.
    MasterConfigData* before = config.masterConfigData();
    setenv("QUOV_CONFIG", dir.file("missing.cfg").c_str(), 1);
    // Capturing starts after the good run, so the text searched below comes from the failing one.
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    EXPECT_EQ(MasterFileLoad::MASTER_FILE_UNREADABLE, MasterFileLoad::run(config, "test"));
    EXPECT_EQ(before, config.masterConfigData());
    EXPECT_NE(std::string::npos, log.text().find("test: The master configuration file " + dir.file("missing.cfg") +
                                                 " cannot be read."));
    EXPECT_EQ(7, QvConfig::settings().machine_update_interval);
}

TEST_F(MasterFileLoadTest, ARefusedConfigurationLeavesTheOneInForce) {
    QvConfig config;
    // A configuration has to be in force first, or the 7 checked after each refusal would prove
    // nothing.
    ASSERT_EQ(MasterFileLoad::IN_FORCE, MasterFileLoad::run(config, "test"));
    // A master file that names no configuration file, then one that names a
    // configuration whose administration file is missing.
    qvtest::writeFile(dir.file("none.cfg"), "QuovUserid = nosuchuser-qvtest\nQuovConfig =\n");
    qvtest::writeFile(dir.file("bad_config"), "ADMIN_FILE = " + dir.file("no_admin") + "\n");
    qvtest::writeFile(dir.file("bad.cfg"), "QuovConfig = " + dir.file("bad_config") + "\n");
    for (const char* f : {"none.cfg", "bad.cfg"}) {
        SCOPED_TRACE(f);
        setenv("QUOV_CONFIG", dir.file(f).c_str(), 1);
        string file;
        EXPECT_EQ(MasterFileLoad::REFUSED, MasterFileLoad::run(config, "test", &file));
        // The path is reported for a refused file too, so a caller can pass it on to
        // reportRefused.
        EXPECT_EQ(dir.file(f), std::string(file.c_str()));
        EXPECT_EQ(7, QvConfig::settings().machine_update_interval);
    }
    qvtest::LogCapture log(qvtest::ALL_FLAGS);
    MasterFileLoad::reportRefused("test", string("/etc/Quov.cfg"));
    EXPECT_NE(std::string::npos, log.text().find("test: The configuration named by /etc/Quov.cfg is not in force."));
}

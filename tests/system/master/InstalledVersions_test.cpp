// The version report of an installed tree (root only): the build installed
// with `cmake --install` into the test's directory, the host seeing the
// installed command directory where the master looks for it, and the master
// run with -V and -E from the installed BIN directory with its real daemons
// there. Each daemon answers -v with its version line and refuses an option
// it does not know.
#include <gtest/gtest.h>

#include "MasterHost.h"
#include "QvPaths.h"

namespace {

using mtest::countOf;
using mtest::MasterHost;

const char* const kPrefix = "/opt/quov-vtest";

// The version line a program prints: its name padded to 16 columns, then
// the build's fields.
std::string versionLine(const std::string& name) {
    std::string padded = name;
    if (padded.size() < 16) padded.resize(16, ' ');
    return padded + " " + QV_RELEASE + "  " + QV_BUILD_LEVEL + "  " + QV_BUILD_DATE + "  " + QV_BUILD_PLATFORM +
           "  233\n";
}

class InstalledTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
        host.reset(new MasterHost("", "", [this](qvtest::NsCluster& c) {
            dest = c.file("inst");
            std::string out_file = c.file("install.out");
            std::vector<std::string> env = qvtest::environmentWithout({"DESTDIR"});
            env.push_back("DESTDIR=" + dest);
            installed = qvtest::runProgram(QV_CMAKE_COMMAND, {"--install", QV_BUILD_DIR, "--prefix", kPrefix}, env,
                                           out_file);
            c.bind(QV_RESMGR_FULL_BIN, dest + QV_RESMGR_FULL_BIN);
        }));
        ASSERT_TRUE(host->ready()) << host->why();
        ASSERT_EQ(0, installed.rc) << installed.out;
        bin = dest + kPrefix + "/bin";
        host->writeConfig("BIN = " + bin + "\nMASTER = " + bin + "/Quov_master\nRESOURCE_MGR = " + bin +
                          "/Quov_resource_mgr\n");
    }

    std::unique_ptr<MasterHost> host;
    std::string dest, bin;
    qvtest::ProgramRun installed;
};

TEST_F(InstalledTree, MasterVersionReportsEndWithTheDaemonsLines) {
    const std::string master = bin + "/Quov_master";
    // A hang shows as -1 once the generous limit has passed.
    std::string out;
    EXPECT_EQ(0, host->run({master, "-V"}, &out, 120)) << out;
    for (const char* p : {"Quov_master", "Quov_region_mgr", "Quov_resource_mgr"})
        EXPECT_EQ(1, countOf(out, versionLine(p))) << p << "\n" << out;
    EXPECT_NE(std::string::npos, out.find("host1\n")) << out;

    EXPECT_EQ(0, host->run({master, "-E"}, &out, 120)) << out;
    for (const char* p : {"Quov_master", "Quov_region_mgr", "Quov_resource_mgr", "qvrconfig", "qvrq", "qvrstatus"})
        EXPECT_EQ(1, countOf(out, versionLine(p))) << p << "\n" << out;
    // Neither report left a daemon behind.
    EXPECT_NE(0, host->run({"/bin/sh", "-c", "ps -eo comm= | grep -q '^Quov_'"}, &out, 30)) << out;
}

TEST_F(InstalledTree, EachDaemonAnswersItsVersionAndRefusesAnUnknownOption) {
    struct Case {
        const char* program;
        int refused;  // the exit status of an unknown option
    } cases[] = {{"Quov_master", 1}, {"Quov_resource_mgr", 2}, {"Quov_region_mgr", 2}};
    for (const Case& c : cases) {
        const std::string path = bin + "/" + c.program;
        qvtest::RunResult r = host->host().run({path, "-v"}, {}, 60000);
        EXPECT_EQ(0, r.status) << c.program << r.err;
        EXPECT_EQ(versionLine(c.program), r.out) << c.program;
        for (const char* word : {"-x", "plain"}) {
            // The master would fork without a leading -f.
            std::vector<std::string> argv = {path, "-f", word};
            r = host->host().run(argv, {}, 60000);
            EXPECT_EQ(c.refused, r.status) << c.program << " " << word << "\n" << r.out << r.err;
            EXPECT_NE(std::string::npos, r.err.find(std::string(c.program) + ": Unknown option " + word + "."))
                << c.program << "\n" << r.err;
            EXPECT_NE(std::string::npos, r.err.find("Usage: " + std::string(c.program))) << r.err;
            EXPECT_EQ("", r.out) << c.program;
        }
    }
}

}  // namespace

// The daemon kit: the address test, the RAS install and the shut-down order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaemonKit.h"
#include "NetProcess.h"
#include "RASModule.h"
#include "TestSupport.h"
#include "Thread.h"

// Besides host names, the false cases hold near misses: too few or too many parts, the empty
// string, and an address with a trailing blank.
TEST(DaemonKit, NumericAddressesAreTheFormsConnectionsTake) {
    const struct {
        const char* name;
        bool numeric;
    } cases[] = {{"127.0.0.1", true},       {"10.1.2.3", true},  {"::1", true},           {"fe80::1", true},
                 {"::ffff:10.0.0.1", true}, {"node01", false},   {"node01.site.org", false}, {"1.2.3", false},
                 {"10.1.2.3.4", false},     {"", false},         {"127.0.0.1 ", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.numeric, isNumericAddress(c.name)) << c.name;
        // The string overload must agree with the const char* one on every case.
        EXPECT_EQ(c.numeric, isNumericAddress(string(c.name))) << c.name;
    }
    // The cast picks the const char* overload; a null pointer must give false, not a crash.
    EXPECT_FALSE(isNumericAddress(static_cast<const char*>(nullptr)));
}

TEST(DaemonKit, RasModuleIsKeptForItsFileAndReplacedForAnother) {
    qvtest::TempDir ras, log;
    // No RAS_DIR: the file goes into the log directory.
    installRasModule("", string(log.path().c_str()), "RM.RAS");
    RASModule* first = RASModule::getDefRASModule();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(log.file("RM.RAS"), std::string(first->logPath().c_str()));
    // The same file again (a reconfiguration): the module stays.
    installRasModule("", string(log.path().c_str()), "RM.RAS");
    // The pointers are compared, not the paths: a module rebuilt for the same path would also pass
    // a path comparison.
    EXPECT_EQ(first, RASModule::getDefRASModule());
    // RAS_DIR set: a new module writes there.
    installRasModule(string(ras.path().c_str()), string(log.path().c_str()), "RM.RAS");
    RASModule* second = RASModule::getDefRASModule();
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_EQ(ras.file("RM.RAS"), std::string(second->logPath().c_str()));
    second->finalize();
}

namespace {

// Notes each listener step in the test's list and then forwards to NetProcess, so the real
// shut-down still happens. The pointer is not checked for null, so steps must be set before
// anything shuts the process down.
class KitProcess : public QvNetProcess {
public:
    std::vector<std::string>* steps = nullptr;
    void wakeUpListenSockets() override {
        steps->push_back("wake");
        NetProcess::wakeUpListenSockets();
    }
    void waitForListenSockets() override {
        steps->push_back("wait");
        NetProcess::waitForListenSockets();
    }
};

}  // namespace

TEST(DaemonKit, ShutdownRunsItsStepsInOrderAndGivesBackControl) {
    // Run once with thread control held by the caller and once without; the steps expected are the
    // same, and control must not be held afterwards in either case.
    for (bool held : {true, false}) {
        SCOPED_TRACE(held);
        KitProcess p;
        std::vector<std::string> steps;
        p.steps = &steps;
        if (held) Thread::gainControl();
        DaemonShutdown s;
        s.finalizeRas = false;
        // The state is read when the hook runs, so the text added shows whether the framework had
        // already begun its shut-down at that moment.
        s.afterFramework = [&] { steps.push_back(p.shutdownStarted() ? "framework stopped" : "framework running"); };
        s.afterWake = [&] { steps.push_back("after wake"); };
        s.afterListeners = [&] {
            // The text differs if control is still held, so comparing the list also proves that
            // control was given up before this hook, not just by the end of the run.
            steps.push_back(Thread::holdsControl() ? "listeners ended, control held" : "listeners ended");
        };
        bool asked = false;
        // Answers no; the test needs only to know that the question was put.
        s.dumpLogs = [&] {
            asked = true;
            return false;
        };
        s.run(p);
        // The framework's own shut-down wakes and waits for its listeners first.
        const std::vector<std::string> expected = {"wake", "wait", "framework stopped", "wake", "after wake",
                                                   "wait", "listeners ended"};
        EXPECT_EQ(expected, steps);
        EXPECT_TRUE(asked);
        EXPECT_FALSE(Thread::holdsControl());
    }
}

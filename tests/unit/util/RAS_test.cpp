/*
 * Checks how an event message becomes one line of sixteen fields separated by bars, and how a
 * module appends such lines to its file. The tests build a message, print it through a RASModule,
 * then read the file back and split it with the helpers below. A module has two separate
 * conditions: whether its file is ready, and an enable flag that a forced print overrides. Lock
 * messages caught in the log show which of these a print call looked at.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "QvString.h"
#include "RASModule.h"
#include "RASMsg.h"
#include "TestSupport.h"

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// An escaped character keeps its backslash, so expected values are written in escaped form. Empty
// fields count, also at the end: "a||" gives three.
std::vector<std::string> fields(const std::string& line) {
    // Splits at separators that are not escaped.
    std::vector<std::string> out(1);
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            out.back() += line[i];
            out.back() += line[++i];
        } else if (line[i] == '|') {
            out.emplace_back();
        } else {
            out.back() += line[i];
        }
    }
    return out;
}

// The caller owns the message and deletes it after printing; the module does not take it over.
RASMsg* startdDown(const char* machine) {
    RASMsg* m = new RASMsg(RAS_INFO);
    m->setMsgType(RAS_ERROR);
    m->setEventId("QV001001");
    m->setMsg("Quov_startd on machine %s is down.\n", machine);
    m->setSubject("Quov_startd");
    m->setNode(machine);
    m->setReporter("%s:%s", "cm01", "Quov_resource_mgr");
    return m;
}

}  // namespace

TEST(RASMsg, RecordCarriesEveryFieldOnOneLine) {
    RASMsg m(RAS_INFO, "text with | bar\nand a second line\n");
    m.setMsgType(RAS_WARN);
    m.setEventId("QV001003");
    m.setSubject("Quov_region_mgr");
    m.setNode("node07");
    m.setReporter("%s:%s", "rm01", "Quov_resource_mgr");
    m.setDetail("back\\slash");
    m.setJobStepID("node07.12.0");
    m.setTags("t1", "t2");
    m.setSource("monitor_machines", 42);
    timeval occurred = {1700000000, 123};
    m.setTimeOccurred(occurred);

    std::string rec = m.toString().c_str();
    // The message text holds line breaks of its own, so one line here means they were escaped.
    ASSERT_EQ(lines(rec).size(), 1u);
    ASSERT_EQ(rec.back(), '\n');
    std::vector<std::string> f = fields(rec.substr(0, rec.size() - 1));
    ASSERT_EQ(f.size(), 16u);
    EXPECT_EQ(f[0], "Quov_region_mgr");
    EXPECT_EQ(f[1], "rm01:Quov_resource_mgr");
    // The microseconds are padded to six digits: 123 becomes .000123.
    EXPECT_EQ(f[2], "1700000000.000123");
    EXPECT_NE(f[3], "0.000000");  // stamped when formatted
    EXPECT_EQ(f[4], "node07");
    EXPECT_EQ(f[5], "WARN");
    // The bar and the inner line break are escaped, while the line break that ends the text is
    // dropped.
    EXPECT_EQ(f[6], "text with \\| bar\\nand a second line");
    EXPECT_EQ(f[7], "back\\\\slash");
    EXPECT_EQ(f[8], "");
    EXPECT_EQ(f[9], "node07.12.0");
    EXPECT_EQ(f[10], "t1");
    EXPECT_EQ(f[11], "t2");
    EXPECT_NE(f[12], "0");
    EXPECT_EQ(f[13], "monitor_machines");
    EXPECT_EQ(f[14], "42");
    EXPECT_EQ(f[15], "QV001003");
}

TEST(RASMsg, SetReporterTwiceKeepsOnlyTheSecond) {
    RASMsg m(RAS_INFO);
    m.setReporter("%s:%s", "first", "Quov_resource_mgr");
    m.setReporter("%s:%s", "second", "Quov_region_mgr");
    EXPECT_STREQ(m.msg().reporter, "second:Quov_region_mgr");
}

class RASModuleTest : public ::testing::Test {
protected:
    // `dir` must stay declared before `path`, whose initial value is made from it.
    qvtest::TempDir dir;
    std::string path = dir.file("RM.RAS");
    RASModule* make() { return new RASModule(path.c_str(), 10, 1000, "/usr/bin/qvrasmrg", "python", "w"); }
};

// Records printed at once from two threads, with the module switched off,
// all land; the module stays off.
TEST_F(RASModuleTest, ConcurrentRecordsWhileDisabledAllLand) {
    RASModule* mod = make();
    ASSERT_TRUE(mod->isEnvEnabled());
    // The calls below do not pass `force`, and their records still land, so forcing is the
    // default.
    mod->setEnable(false);
    const int per_thread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([mod, t] {
            for (int i = 0; i < per_thread; ++i) {
                RASMsg* m = startdDown(t == 0 ? "nodeA" : "nodeB");
                EXPECT_GT(mod->printZYLTMsg(m), 0);
                delete m;
            }
        });
    for (auto& th : threads) th.join();
    mod->flush();
    EXPECT_FALSE(mod->getEnable());
    delete mod;

    std::vector<std::string> ls = lines(qvtest::readFile(path));
    // Two threads with 200 records each must give 400 lines. Records written into each other would
    // break this count or the sixteen fields checked for each line.
    ASSERT_EQ((int)ls.size(), 2 * per_thread);
    int a = 0, b = 0;
    for (const std::string& l : ls) {
        std::vector<std::string> f = fields(l);
        ASSERT_EQ(f.size(), 16u) << l;
        if (f[4] == "nodeA") ++a;
        if (f[4] == "nodeB") ++b;
    }
    EXPECT_EQ(a, per_thread);
    EXPECT_EQ(b, per_thread);
}

// The same record printed by two threads at the same moment is in the file twice.
TEST_F(RASModuleTest, SameRecordFromTwoThreadsLandsTwice) {
    RASModule* mod = make();
    mod->setEnable(true);
    // Each thread gets a message object of its own with the same content, so the module is all
    // that the two print calls share.
    RASMsg* m1 = startdDown("node01");
    RASMsg* m2 = startdDown("node01");
    std::mutex go_mtx;
    // t1 waits on this lock until t2 has been started, which brings the two calls close together.
    // Their order stays open, and the checks do not depend on it.
    go_mtx.lock();
    int r1 = 0, r2 = 0;
    std::thread t1([&] {
        std::lock_guard<std::mutex> g(go_mtx);
        r1 = mod->printZYLTMsg(m1);
    });
    std::thread t2([&] {
        r2 = mod->printZYLTMsg(m2);
    });
    go_mtx.unlock();
    t1.join();
    t2.join();
    mod->finalize();
    delete mod;
    EXPECT_GT(r1, 0);
    EXPECT_GT(r2, 0);
    std::vector<std::string> ls = lines(qvtest::readFile(path));
    ASSERT_EQ(ls.size(), 2u);
    for (const std::string& l : ls) EXPECT_NE(l.find("Quov_startd on machine node01 is down."), std::string::npos);
    delete m1;
    delete m2;
}

// Given mode "w", earlier records, and those of an earlier module on the same
// file, are kept.
TEST_F(RASModuleTest, FileIsAppendedToNeverTruncated) {
    qvtest::writeFile(path, "earlier record\n");
    // Each round opens the file anew with mode "w". One earlier line and two records make three
    // lines, in the order written.
    for (int round = 0; round < 2; ++round) {
        RASModule* mod = make();
        RASMsg* m = startdDown(round == 0 ? "first" : "second");
        EXPECT_GT(mod->printZYLTMsg(m), 0);
        delete m;
        delete mod;
    }
    std::vector<std::string> ls = lines(qvtest::readFile(path));
    ASSERT_EQ(ls.size(), 3u);
    EXPECT_EQ(ls[0], "earlier record");
    EXPECT_NE(ls[1].find("|first|"), std::string::npos);
    EXPECT_NE(ls[2].find("|second|"), std::string::npos);
}

TEST_F(RASModuleTest, NotReadyReturnsMinusOneTakingOnlyCheckEnv) {
    // The directory "missing" is never created, so the module cannot open its file.
    std::string bad = dir.file("missing/RM.RAS");
    RASModule mod(bad.c_str(), 10, 1000, "/usr/bin/qvrasmrg", "python", "w");
    // The capture starts after the module is built, so the trace leaves out what the constructor
    // logs. D_LOCKING is in the mask because the checks look for lock messages.
    qvtest::LogCapture log(D_ALWAYS | D_LOCKING);
    RASMsg* m = startdDown("node01");
    EXPECT_EQ(mod.printZYLTMsg(m), -1);
    delete m;
    std::string trace = log.text();
    EXPECT_NE(trace.find("Check ENV"), std::string::npos);
    // The call gives up at the readiness check, before it reads the enable flag.
    EXPECT_EQ(trace.find("Get Enable"), std::string::npos);
    EXPECT_EQ(trace.find("Set Enable"), std::string::npos);
}

// The enable flag is never changed by printing: no "Set Enable" lock, whether
// the module is on or off; a caller that does not force gets -1 when it is off.
TEST_F(RASModuleTest, PrintingNeverTouchesTheEnableFlag) {
    RASModule* mod = make();
    struct Case {
        bool enabled;
        bool force;
        bool written;
    } cases[] = {{true, true, true}, {false, true, true}, {true, false, true}, {false, false, false}};
    int expected_lines = 0;
    for (const Case& c : cases) {
        mod->setEnable(c.enabled);
        // The capture starts after setEnable(), whose own lock would otherwise be found in the
        // trace.
        qvtest::LogCapture log(D_ALWAYS | D_LOCKING);
        RASMsg* m = startdDown("node01");
        int rc = mod->printZYLTMsg(m, c.force);
        std::string rec = m->toString().c_str();
        delete m;
        std::string trace = log.text();
        EXPECT_EQ(trace.find("Set Enable"), std::string::npos) << c.enabled << c.force;
        if (c.written) {
            // A successful print returns the length of the record. It is compared with a second
            // formatting of the same message, so both must come out equally long.
            EXPECT_EQ(rc, (int)rec.size());
            ++expected_lines;
        } else {
            EXPECT_EQ(rc, -1);
        }
        EXPECT_EQ(mod->getEnable(), c.enabled);
    }
    mod->flush();
    EXPECT_EQ((int)lines(qvtest::readFile(path)).size(), expected_lines);
    delete mod;
}

// A module replaced as the default still writes what is printed through it.
TEST_F(RASModuleTest, ReplacedDefaultModuleKeepsWriting) {
    RASModule* first = make();
    RASModule::setDefRASModule(first);
    RASModule* second = make();
    RASModule::setDefRASModule(second);
    EXPECT_EQ(RASModule::getDefRASModule(), second);

    RASMsg* m = startdDown("old");
    // Replacing the default neither deletes nor closes the old module, so a caller still holding
    // its pointer can go on printing.
    EXPECT_GT(first->printZYLTMsg(m), 0);
    delete m;
    m = startdDown("new");
    EXPECT_GT(RASModule::getDefRASModule()->printZYLTMsg(m), 0);
    delete m;
    // Only `second` is flushed, yet the record printed through `first` is looked for too, so it
    // must have reached the file without a flush of its own.
    second->flush();
    std::string text = qvtest::readFile(path);
    EXPECT_NE(text.find("|old|"), std::string::npos);
    EXPECT_NE(text.find("|new|"), std::string::npos);
    second->finalize();
    // After finalize() the module no longer counts as ready.
    EXPECT_FALSE(second->isEnvEnabled());
}

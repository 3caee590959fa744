// The file-system monitor without a master: statfs answers from a table the
// test fills, and the actions are recorded.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FileSystemMonitor.h"

namespace {

// Drives the threshold classes and the monitors that feed them with made-up file-system figures. A
// test fills fs_table through setFs, a monitor's check reads it through fakeStatfs, the thresholds
// compare the result with their two bounds, and the actions they take end up in a Recorder, whose
// lists the test compares. The FsThreshhold tests skip the monitors and pass values straight to
// check. The table and the statfs_fn hook are shared by the whole process, so FsMonitorTest resets
// them around each of its tests.
struct FakeFs {
    int fsid;
    long type;
    long long bfree;
    long bsize;
    long long ffree;
};
std::mutex fs_mtx;
std::map<std::string, FakeFs> fs_table;

// Answers like statfs: 0 with the buffer filled, or -1 with errno set to ENOENT for a path that is
// not in the table. Erasing an entry is therefore how a test makes a check fail.
int fakeStatfs(const char* path, struct statfs* buf) {
    std::lock_guard<std::mutex> g(fs_mtx);
    auto it = fs_table.find(path);
    if (it == fs_table.end()) {
        errno = ENOENT;
        return -1;
    }
    memset(buf, 0, sizeof *buf);
    // The second word is the same for every entry, so FakeFs::fsid alone tells file systems apart.
    // Both words show up in the message text, as in "Filesystem ID = 1 7".
    int words[2] = {it->second.fsid, 7};
    memcpy(&buf->f_fsid, words, sizeof words);
    buf->f_type = it->second.type;
    buf->f_bfree = it->second.bfree;
    buf->f_bsize = it->second.bsize;
    buf->f_ffree = it->second.ffree;
    return 0;
}

// Replaces an existing entry, which lets a test change the free space of a path between two
// checks.
void setFs(const std::string& path, FakeFs fs) {
    std::lock_guard<std::mutex> g(fs_mtx);
    fs_table[path] = fs;
}

// Keeps the actions of every kind in one list, so a test can assert their order across kinds. A
// mail enters that list with its subject alone; its text goes to mails.
struct Recorder : FsMonitorActions {
    std::vector<std::string> calls;
    std::vector<std::string> mails;
    int logs_on = 1;
    void mailAdmin(const string& subject, const string& text) override {
        calls.push_back(std::string("mail ") + subject.c_str());
        mails.push_back(text.c_str());
    }
    void sendDrain(int w) override { calls.push_back("drain " + std::to_string(w)); }
    void sendResume(int w) override { calls.push_back("resume " + std::to_string(w)); }
    // Returns the previous state, as the terminate threshold needs it to put logging back after
    // switching it on.
    int enableLogs(int on) override {
        calls.push_back("logs " + std::to_string(on));
        int was = logs_on;
        logs_on = on;
        return was;
    }
    void enableSavelogs(int on) override { calls.push_back("savelogs " + std::to_string(on)); }
    void enableAccounting(int on) override { calls.push_back("acct " + std::to_string(on)); }
    void enableReservationAccounting(int on) override { calls.push_back("resacct " + std::to_string(on)); }
    void shutdown() override { calls.push_back("shutdown"); }
};

class FsMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        FileSystemMonitor::statfs_fn = fakeStatfs;
        std::lock_guard<std::mutex> g(fs_mtx);
        fs_table.clear();
    }
    void TearDown() override {
        // Deletes the monitors still in the lists, then empties the lists. A test that hands its
        // monitors to another owner must empty its list first, or they would be deleted twice.
        for (FileSystemMonitor* m : list) delete m;
        list.destroy();
        for (FileSystemMonitor* m : inode_list) delete m;
        inode_list.destroy();
        FileSystemMonitor::statfs_fn = ::statfs;
    }
    UiList<FileSystemMonitor> list, inode_list;
};

const long long GiB = 1024LL * 1024 * 1024;

}  // namespace

// With bounds 10 and 20, the low action fires on the first value below 10 and is then held back
// until a value above 20 has fired the high action. In 50, 5, 15, 5 the 15 lies between the bounds
// and does not re-arm it, so the result is a single L. Both comparisons are strict: 10 is not low
// and 20 is not a recovery.
TEST(FsThreshhold, HysteresisFiresOncePerFallAndOncePerRecovery) {
    struct {
        const char* name;
        std::vector<long long> values;
        const char* want;  // L low action, H high action
    } cases[] = {
        {"already low at the first check", {5}, "L"},
        {"stays low", {5, 4, 3, 5}, "L"},
        {"dip, between the values, dip again", {50, 5, 15, 5}, "L"},
        {"recovers above the upper value", {50, 5, 25, 30}, "LH"},
        {"at the upper value is not above it", {5, 20, 21}, "LH"},
        {"at the lower value is not below it", {10, 10, 9}, "L"},
        {"two falls", {5, 25, 5, 25}, "LHLH"},
        {"never low", {11, 100, 1000}, ""},
    };
    for (auto& c : cases) {
        // A new object for each case, since the threshold remembers between calls whether it is
        // low. The null actions pointer is never needed, because both actions are overridden here.
        struct T : Threshhold {
            std::string seen;
            T() : Threshhold("t", "", 10, 20, nullptr) {}
            void lowAction(string&) override { seen += "L"; }
            void highAction(string&) override { seen += "H"; }
        } t;
        string msg("m");
        for (long long v : c.values) t.check(v, msg);
        EXPECT_EQ(t.seen, c.want) << c.name;
    }
}

// Cut to 32 bits, the 4 GiB bound would become 0 and 7 GiB would become 3 GiB, so these
// comparisons come out right only in 64 bits. The mail uses decimal units: 4 GiB is 4294967296
// bytes, shown as 4.295 GB.
TEST(FsThreshhold, ValuesBeyondThirtyTwoBitsAreComparedWhole) {
    Recorder r;
    NotifyThreshhold t("File System Size", "B", 4 * GiB, 6 * GiB, &r);
    string msg("Filesystem ID = 1 7\nDirectory(ies) =/log");
    t.check(5 * GiB, msg);
    EXPECT_TRUE(r.calls.empty());
    t.check(3 * GiB, msg);
    // Still low, so this second check must not send another mail.
    t.check(3 * GiB, msg);
    ASSERT_EQ(r.calls, std::vector<std::string>({"mail File System Size Low"}));
    EXPECT_NE(r.mails[0].find("Filesystem ID = 1 7\nDirectory(ies) =/log\nFile System Size has fallen below the "
                              "specified lower Notify threshhold of 4.295 GB\nit is currently at 3.221 GB"),
              std::string::npos)
        << r.mails[0];
    t.check(7 * GiB, msg);
    EXPECT_EQ(r.calls.back(), "mail Filesystem Space recovered");
}

TEST(FsThreshhold, SuspendActsOnItsFlagsInOrderAndResumes) {
    Recorder r;
    SuspendThreshhold t("File System Size", "B", 100, 200, &r);
    t.setLogs(1);
    t.setSchedd(1);
    t.setStartd(1);
    t.setHistory(3);  // the lowest bit counts
    t.setSavelogs(2);
    // 0x1D has four bits set, matching the four setters given an odd value. The 2 passed to
    // setSavelogs has its lowest bit clear and leaves that flag off, so no savelogs action or text
    // may appear below.
    EXPECT_EQ(t.flags(), 0x1Du);
    string msg("m");
    t.check(50, msg);
    // The drains come first, then the mail, and only then are logs and accounting switched off.
    // The recovery below keeps the same order with the opposite actions.
    EXPECT_EQ(r.calls, std::vector<std::string>(
                           {"drain 1", "drain 4", "mail Quovane suspended", "logs 0", "acct 0"}));
    EXPECT_NE(r.mails[0].find("\nQuovane logs are being stopped\nSchedd is being drained\nStartd is being drained"
                              "\nAccounting is being turned off"),
              std::string::npos);
    EXPECT_EQ(r.mails[0].find("savelogs"), std::string::npos);
    r.calls.clear();
    t.check(300, msg);
    EXPECT_EQ(r.calls, std::vector<std::string>(
                           {"resume 1", "resume 4", "mail Quovane resumed", "logs 1", "acct 1"}));
}

TEST(FsThreshhold, TerminateLogsWithLoggingOnThenRestoresItAndShutsDown) {
    Recorder r;
    // Logging starts off, so the restore is visible: "logs 1" switches it on for the message and
    // "logs 0" returns it to the state enableLogs reported. Had it started on, the second call
    // could not be told from leaving it on.
    r.logs_on = 0;
    TerminateThreshhold t("Available Inodes", "", 100, 200, &r);
    string msg("m");
    t.check(10, msg);
    EXPECT_EQ(r.calls, std::vector<std::string>({"logs 1", "logs 0", "mail Quovane terminated", "shutdown"}));
    // Searching backwards from position 0 can match only at the start, so this tests the beginning
    // of the text.
    EXPECT_EQ(r.mails[0].rfind("Quovane is being terminated because m\nAvailable Inodes has fallen below", 0), 0u);
    t.check(300, msg);  // no high action
    EXPECT_EQ(r.calls.size(), 4u);
}

// Monitors are matched by file-system id and not by path: /log and /spool both carry id 1 and
// share one, while /exec with id 2 gets its own.
TEST_F(FsMonitorTest, DirectoriesOnOneFileSystemShareAMonitor) {
    setFs("/log", {1, 0xef53, 100, 4096, 50});
    setFs("/spool", {1, 0xef53, 100, 4096, 50});
    setFs("/exec", {2, 0xef53, 100, 4096, 50});
    string a("/log"), b("/spool"), c("/exec"), again("/log");
    FileSystemMonitor* m1 = FileSystemSizeMonitor::create(a, list);
    FileSystemMonitor* m2 = FileSystemSizeMonitor::create(b, list);
    FileSystemMonitor* m3 = FileSystemSizeMonitor::create(c, list);
    FileSystemMonitor* m4 = FileSystemSizeMonitor::create(again, list);
    ASSERT_NE(m1, nullptr);
    EXPECT_EQ(m1, m2);
    EXPECT_EQ(m1, m4);
    EXPECT_NE(m1, m3);
    EXPECT_EQ(list.size(), 2);
    // Asking for /log a second time returned the same monitor without listing the directory twice.
    ASSERT_EQ(m1->_directories.size(), 2);
    EXPECT_STREQ(m1->_directories[1].c_str(), "/spool");
}

TEST_F(FsMonitorTest, ReiserGetsNoInodeMonitorAndAMissingDirectoryNone) {
    setFs("/r", {3, 0x52654973, 100, 4096, 50});
    string r("/r"), missing("/missing");
    EXPECT_EQ(FileSystemInodeMonitor::create(r, list), nullptr);
    EXPECT_NE(FileSystemSizeMonitor::create(r, list), nullptr);
    EXPECT_EQ(FileSystemSizeMonitor::create(missing, list), nullptr);
    // Neither of the two refused requests left an entry behind; the one element is the size
    // monitor of /r.
    EXPECT_EQ(list.size(), 1);
}

TEST_F(FsMonitorTest, CheckMeasuresFreeBlocksTimesBlockSizeAndSkipsAFailedStatfs) {
    Recorder r;
    setFs("/log", {1, 0xef53, 1000, 4096, 50});
    setFs("/spool", {1, 0xef53, 1000, 4096, 50});
    string a("/log"), b("/spool");
    FileSystemMonitor* size = FileSystemSizeMonitor::create(a, list);
    FileSystemSizeMonitor::create(b, list);
    auto* n = new NotifyThreshhold("File System Size", "B", 4096000, 8192000, &r);
    size->addThreshhold(n);
    size->check();
    // 1000 blocks of 4096 bytes are exactly the lower bound of 4096000, which is not below it, so
    // no mail is sent.
    EXPECT_EQ(n->_current_value, 4096000);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_STREQ(size->_msg.c_str(), "Filesystem ID = 1 7\nDirectory(ies) =/log, /spool");
    // One block less gives 4091904, below the bound. Just /log changes while /spool still reports
    // 1000 blocks, so the mail shows that the check measures the first directory.
    setFs("/log", {1, 0xef53, 999, 4096, 50});
    size->check();
    EXPECT_EQ(r.calls, std::vector<std::string>({"mail File System Size Low"}));
    {
        std::lock_guard<std::mutex> g(fs_mtx);
        fs_table.erase("/log");
    }
    size->check();  // skipped: the value stays
    // The check did not turn to /spool, although that path still answers: its figure would have
    // been 4096000.
    EXPECT_EQ(n->_current_value, 999 * 4096);

    string i("/spool");
    FileSystemMonitor* inodes = FileSystemInodeMonitor::create(i, inode_list);
    auto* t = new TerminateThreshhold("Available Inodes", "", 100, 200, &r);
    inodes->addThreshhold(t);
    inodes->check();
    // Free inodes are taken as they are, with no block size involved: 50 is below 100, and the
    // terminate action ends in a shutdown.
    EXPECT_EQ(t->_current_value, 50);
    EXPECT_EQ(r.calls.back(), "shutdown");
}

TEST_F(FsMonitorTest, TimerChecksAtOnceAndOwnsItsMonitors) {
    Recorder r;
    setFs("/log", {1, 0xef53, 10, 4096, 50});
    string a("/log");
    FileSystemMonitor* m = FileSystemSizeMonitor::create(a, list);
    m->addThreshhold(new NotifyThreshhold("File System Size", "B", 1 << 20, 2 << 20, &r));
    int before = FileSystemMonitor::_monitors.size();
    auto* timer = new FileSystemIntervalTimer(list, 5);
    // The timer owns the monitors from here on. Emptying the list keeps TearDown from deleting m
    // again after timer->destroy() has done so.
    list.destroy();
    // The interval is given in minutes and kept in milliseconds: 5 * 60 * 1000 = 300000.
    EXPECT_EQ(timer->_interval, 300000);
    EXPECT_EQ(timer->getInterval(), 300000);
    // 10 blocks of 4096 bytes are 40960, below the bound of 1048576. The mail is already there
    // without a tick, so the constructor ran the first check.
    EXPECT_EQ(r.calls, std::vector<std::string>({"mail File System Size Low"}));
    timer->destroy();
    EXPECT_EQ(FileSystemMonitor::_monitors.size(), before - 1);
}

// Steps are powers of 1000, and scaled values carry three decimals: 1500 becomes 1.500 KB. Below
// 1000 the number stays whole, and with an empty unit no trailing space is left.
TEST(FsScaled, NumbersAreScaledInDecimalUnits) {
    EXPECT_STREQ(scaledNumber(999, "B").c_str(), "999 B");
    EXPECT_STREQ(scaledNumber(1500, "B").c_str(), "1.500 KB");
    EXPECT_STREQ(scaledNumber(2000000000LL, "").c_str(), "2.000 G");
    EXPECT_STREQ(scaledNumber(7, "").c_str(), "7");
}

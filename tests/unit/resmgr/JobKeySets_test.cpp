// Job key sets and their spool file: range allocation, persistence, the file
// format read by an independent decoder, the record lock against other
// processes, the end of the ranges, damaged files and resource managers that
// race on one spool directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <rpc/xdr.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "JobKeySets.h"
#include "LockHold.h"
#include "LogCapture.h"
#include "TestSupport.h"

namespace {

// A manager on `dir` with its set-up load done.
struct Keeper {
    explicit Keeper(const std::string& dir) {
        WRITE_LOCK_HOLD(h, m._lock, "job_key_set_manager");
        m._spool_directory = dir.c_str();
        m.loadJobKeySets();
    }
    // The range start for `name`; -1 when none was given.
    int get(const std::string& name) {
        WRITE_LOCK_HOLD(h, m._lock, "job_key_set_manager");
        JobKeySet* s = m.getJobKeySet(name.c_str());
        return s ? s->jobKeyRangeStart() : -1;
    }
    JobKeySetManager m;
};

// The keys file as an XDR reader that knows nothing of the project reads it:
// the record marks, then int 233 and the list's fast path.
bool decodeKeysFile(const std::string& path, int& version, std::vector<std::pair<std::string, int>>& sets) {
    std::string raw = qvtest::readFile(path), body;
    size_t pos = 0;
    for (;;) {
        if (pos + 4 > raw.size()) return false;
        uint32_t mark = ((uint8_t)raw[pos] << 24) | ((uint8_t)raw[pos + 1] << 16) | ((uint8_t)raw[pos + 2] << 8) |
                        (uint8_t)raw[pos + 3];
        pos += 4;
        uint32_t len = mark & 0x7FFFFFFFu;
        if (pos + len > raw.size()) return false;
        body.append(raw, pos, len);
        pos += len;
        if (mark & 0x80000000u) break;
    }
    XDR x;
    xdrmem_create(&x, &body[0], (u_int)body.size(), XDR_DECODE);
    int locate, owner, refresh;
    bool ok = xdr_int(&x, &version) && xdr_int(&x, &locate) && xdr_int(&x, &owner) && xdr_int(&x, &refresh);
    while (ok) {
        int type = 0;
        if (!xdr_int(&x, &type)) return false;
        if (type == 55) {  // a string: the end marker
            char* text = nullptr;
            ok = xdr_string(&x, &text, 1024) && std::string(text) == ".end of context list.";
            xdr_free((xdrproc_t)xdr_string, (char*)&text);
            break;
        }
        int key = -1, element = 0, start = 0;
        char* name = nullptr;
        ok = type == 1 && xdr_int(&x, &key) && key == 0 && xdr_int(&x, &element) && element == 205 &&
             xdr_string(&x, &name, 1024) && xdr_int(&x, &start);
        if (ok) sets.emplace_back(name, start);
        if (name) xdr_free((xdrproc_t)xdr_string, (char*)&name);
    }
    xdr_destroy(&x);
    return ok;
}

class JobKeySetsTest : public ::testing::Test {
protected:
    void SetUp() override { SpoolFile::lockPauseMs = 50; }
    void TearDown() override {
        SpoolFile::lockPauseMs = 1000;
        SpoolFile::lockAttempts = 5;
    }
    std::string keys() const { return dir.file("keys"); }
    qvtest::TempDir dir;
};

TEST_F(JobKeySetsTest, RangesAreHandedOutInOrderKeptAcrossRestartsAndTheFileDecodesIndependently) {
    {
        Keeper k(dir.path());
        EXPECT_EQ(0x10000, k.get("s1.example"));
        EXPECT_EQ(0x20000, k.get("s2.example"));
        EXPECT_EQ(0x10000, k.get("s1.example"));
    }
    struct stat st;
    ASSERT_EQ(0, ::stat(keys().c_str(), &st));
    EXPECT_EQ(0u, st.st_mode & 0117);  // at most 0660 (the umask may take more)

    int version = 0;
    std::vector<std::pair<std::string, int>> sets;
    ASSERT_TRUE(decodeKeysFile(keys(), version, sets));
    EXPECT_EQ(233, version);
    ASSERT_EQ(2u, sets.size());
    EXPECT_EQ(std::make_pair(std::string("s1.example"), 0x10000), sets[0]);
    EXPECT_EQ(std::make_pair(std::string("s2.example"), 0x20000), sets[1]);

    // A restarted daemon reads them back; the project's reader agrees.
    Keeper again(dir.path());
    EXPECT_EQ(2, again.m.size());
    EXPECT_EQ(0x20000, again.get("s2.example"));
    EXPECT_EQ(0x30000, again.get("s3.example"));
}

TEST_F(JobKeySetsTest, AnEmptyFileGetsAValidEmptyListAndAShorterSaveLeavesAReadableFile) {
    qvtest::writeFile(keys(), "");
    Keeper k(dir.path());
    int version = 0;
    std::vector<std::pair<std::string, int>> sets;
    ASSERT_TRUE(decodeKeysFile(keys(), version, sets));
    EXPECT_TRUE(sets.empty());
    EXPECT_EQ(0x10000, k.get("a-much-longer-schedd-name.example.com"));
}

TEST_F(JobKeySetsTest, AFileLockedByAnotherProcessIsTriedFiveTimesAndNothingIsLost) {
    { Keeper k(dir.path()); ASSERT_EQ(0x10000, k.get("s1")); }
    int ready[2], done[2];
    ASSERT_EQ(0, ::pipe(ready));
    ASSERT_EQ(0, ::pipe(done));
    pid_t child = fork();
    if (child == 0) {
        int fd = ::open(keys().c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
        (void)!::write(ready[1], "x", 1);
        char c;
        (void)!::read(done[0], &c, 1);  // until the parent is done
        _exit(0);
    }
    char c;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    {
        qvtest::LogCapture log(qvtest::ALL_FLAGS);
        Keeper k(dir.path());
        EXPECT_EQ(-1, k.get("s2"));
        EXPECT_EQ(10, log.count("to lock " + keys() + " did not succeed"));  // the load and the request
        EXPECT_EQ(2, log.count("Attempt 5 out of 5 to lock"));
        EXPECT_EQ(2, log.count("Failed to acquire a lock on " + keys() + " after 5 attempts"));
        EXPECT_EQ(1, log.count("getJobKeySet() ERROR - Stream is not available."));
    }
    (void)!::write(done[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
    Keeper k(dir.path());
    EXPECT_EQ(0x10000, k.get("s1"));
    EXPECT_EQ(0x20000, k.get("s2"));
}

// Writes `sets` as the keys file, through the manager's own save.
void writeSets(const std::string& dir, const std::vector<std::pair<std::string, int>>& sets) {
    JobKeySetManager m;
    WRITE_LOCK_HOLD(h, m._lock, "job_key_set_manager");
    m._spool_directory = dir.c_str();
    ContextList<JobKeySet> l;
    l.notOwner();
    l.donotLocate();
    for (const auto& p : sets) {
        JobKeySet* s = new JobKeySet;
        s->name(p.first.c_str());
        s->jobKeyRangeStart(p.second);
        l.insert_last(s);
    }
    ASSERT_EQ(1, m.openFile());
    ASSERT_EQ(1, m.doSaveJobKeySets(l));
    m.closeFile();
}

TEST_F(JobKeySetsTest, After32767SetsNoRangeIsLeftAndTheLogSaysSo) {
    std::vector<std::pair<std::string, int>> sets;
    for (int i = 1; i <= 32767; ++i) sets.emplace_back("s" + std::to_string(i), i * 0x10000);
    writeSets(dir.path(), sets);
    qvtest::LogCapture log(D_ALWAYS);
    Keeper k(dir.path());
    EXPECT_EQ(32767, k.m.size());
    EXPECT_EQ(0x7FFF0000, k.get("s32767"));
    EXPECT_EQ(-1, k.get("one-too-many"));
    EXPECT_EQ(1, log.count("getJobKeySet() ERROR - Ran out of free JobKeySets."));
    // A set this daemon holds stays held when the file loses it: the range
    // is not given again, and the next save puts it back.
    sets.erase(sets.begin() + 4);
    writeSets(dir.path(), sets);
    EXPECT_EQ(-1, k.get("another"));
    EXPECT_EQ(2, log.count("getJobKeySet() ERROR - Ran out of free JobKeySets."));
    // A daemon that holds nothing finds the gap: the lowest free start.
    writeSets(dir.path(), sets);
    Keeper fresh(dir.path());
    EXPECT_EQ(0x50000, fresh.get("another"));
}

TEST_F(JobKeySetsTest, ADamagedFileRefusesNewRangesAndIsNotOverwritten) {
    writeSets(dir.path(), {{"s1", 0x10000}, {"s2", 0x20000}});
    std::string whole = qvtest::readFile(keys());
    // A torn write: the record is cut short.
    std::string torn = whole.substr(0, whole.size() - 12);
    qvtest::writeFile(keys(), torn);
    qvtest::LogCapture log(D_ALWAYS);
    Keeper k(dir.path());
    EXPECT_EQ(0x10000, k.get("s1"));  // what decoded is kept
    EXPECT_EQ(-1, k.get("s3"));
    EXPECT_EQ(torn, qvtest::readFile(keys()));
    EXPECT_GE(log.count("did not load whole"), 2);
}

TEST_F(JobKeySetsTest, ASymbolicLinkIsNotFollowed) {
    qvtest::writeFile(dir.file("elsewhere"), "");
    ASSERT_EQ(0, ::symlink(dir.file("elsewhere").c_str(), keys().c_str()));
    Keeper k(dir.path());
    EXPECT_EQ(-1, k.get("s1"));
    EXPECT_EQ("", qvtest::readFile(dir.file("elsewhere")));
}

// Resource managers as separate processes on one spool directory, each
// with its own manager, asking for overlapping names at once: every name
// ends with one range, no range has two names, and every process got the
// stored range for each name it asked for.
TEST_F(JobKeySetsTest, ResourceManagersRacingOnOneSpoolNeverGiveARangeTwice) {
    const int kProcs = 4, kNames = 30;
    // Every process gets the lock in the end: on a loaded machine (or under
    // the sanitizers) a holder may keep it longer than five short pauses.
    SpoolFile::lockAttempts = 200;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            Keeper k(dir.path());
            std::string out;
            for (int i = 0; i < kNames; ++i) {
                std::string name = "s" + std::to_string(p * (kNames / 2) + i);
                out += name + " " + std::to_string(k.get(name)) + "\n";
            }
            qvtest::writeFile(dir.file("answers." + std::to_string(p)), out);
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    int version = 0;
    std::vector<std::pair<std::string, int>> sets;
    ASSERT_TRUE(decodeKeysFile(keys(), version, sets));
    std::map<std::string, int> byName;
    std::set<int> starts;
    for (const auto& s : sets) {
        EXPECT_TRUE(byName.emplace(s.first, s.second).second) << s.first << " stored twice";
        EXPECT_TRUE(starts.insert(s.second).second) << "range " << s.second << " given twice";
    }
    EXPECT_EQ((size_t)(kNames / 2 * (kProcs + 1)), byName.size());
    for (int p = 0; p < kProcs; ++p) {
        std::string answers = qvtest::readFile(dir.file("answers." + std::to_string(p)));
        size_t pos = 0;
        int lines = 0;
        while (pos < answers.size()) {
            size_t nl = answers.find('\n', pos);
            std::string line = answers.substr(pos, nl - pos);
            pos = nl + 1;
            size_t sp = line.find(' ');
            std::string name = line.substr(0, sp);
            EXPECT_EQ(byName[name], std::stoi(line.substr(sp + 1))) << name;
            ++lines;
        }
        EXPECT_EQ(kNames, lines);
    }
}

}  // namespace

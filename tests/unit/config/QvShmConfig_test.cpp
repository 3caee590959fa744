// The shared-memory configuration segment: publication and copies, the
// owners that count, the lock the kernel gives back, a configuration that
// outgrows its segment, and the key rules.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "MasterConfigData.h"
#include "QvShmConfig.h"
#include "RawConfigBuffers.h"
#include "ShmKey.h"
#include "TestSupport.h"

namespace {

// Takes the segment through its life with separate objects on one key: a writer opens, locks,
// attaches and publishes buffers with a stamp of their source files, and a reader opens, attaches,
// verifies and copies them out. Buffers are made with malloc and go to RawConfigBuffers::release
// at the end, as do a reader's copies. Segment and semaphore outlive the objects that use them, so
// the fixture removes what is left at its keys. Child processes play another user and a writer
// that dies holding the lock. The last test checks the choice of the key alone.
datum blockOf(const std::string& bytes) {
    datum d;
    d.dsize = (int)bytes.size();
    d.dptr = static_cast<char*>(malloc(bytes.size() + 1));
    memcpy(d.dptr, bytes.data(), bytes.size());
    return d;
}

// Each buffer differs from the others in length and content, so a swapped or shortened one shows:
// buffersOf(100, 'a') gives 100 times 'a', then 101 times 'b', and so on. The caller releases
// them.
std::vector<datum> buffersOf(size_t each, char fill) {
    std::vector<datum> b;
    for (int i = 0; i < RAW_CONFIG_BUFFER_COUNT; ++i) b.push_back(blockOf(std::string(each + i, (char)(fill + i))));
    return b;
}

// Goes by dsize and not by a closing NUL, which blockOf does not write.
std::string bytesOf(const datum& d) { return std::string(d.dptr, (size_t)d.dsize); }

// A key of its own for each test (ftok of a file of the test), and whatever
// was made at it removed at the end.
class QvShmConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!qvtest::isRoot()) GTEST_SKIP() << "the segment counts only when root owns it";
        file_ = dir_.file("Quov.cfg");
        // The file must exist before the key is made, since ftok fails with -1 for a missing path.
        qvtest::writeFile(file_, "QuovConfig = /c\n");
        key_ = ShmKey::generateShmKey(string(file_.c_str()), 1);
        ASSERT_NE(-1, key_);
    }
    void TearDown() override {
        // Also called in the middle of a test to empty the key, so it must leave key_ and the file
        // as they are.
        for (key_t k : {key_, ShmKey::generateShmKey(string(file_.c_str()), 2)}) {
            // Size 0 and no flags look an object up without creating one; a negative answer means
            // there is nothing to remove.
            int s = shmget(k, 0, 0);
            if (s >= 0) shmctl(s, IPC_RMID, nullptr);
            int m = semget(k, 0, 0);
            if (m >= 0) semctl(m, 0, IPC_RMID);
        }
    }
    // A writer holding the lock, attached.
    std::unique_ptr<QvShmConfig> writer(QvShmConfig::OpenResult expect) {
        // The order is open, lock, attach. Tests keep the result in an inner block, so that the
        // lock is given up before another writer asks for it.
        std::unique_ptr<QvShmConfig> w(new QvShmConfig(key_, SHM_WRITE));
        EXPECT_EQ(expect, w->open()) << w->why().c_str();
        EXPECT_TRUE(w->lock());
        EXPECT_TRUE(w->attachShm()) << w->why().c_str();
        return w;
    }

    qvtest::TempDir dir_;
    std::string file_;
    key_t key_ = -1;
};

TEST_F(QvShmConfigTest, PublishedBuffersAndStampReadBack) {
    std::vector<datum> in = buffersOf(100, 'a');
    QvShmSource stamp;
    stamp.source_flags = SOURCE_IS_FILES;
    stamp.files.push_back(QvShmFileStamp::of(string(file_.c_str())));
    // A path that does not exist and contains a blank has to come back unchanged as well.
    stamp.files.push_back(QvShmFileStamp::of("/nonexistent/with blank"));
    {
        auto w = writer(QvShmConfig::OPEN_CREATED);
        struct ipc_perm perm;
        ASSERT_EQ(0, w->getShmPerm(perm));
        // Until publish has finished, the mode lets the owner alone in; afterwards 0744 lets group
        // and others read, so no other user can open a half-written segment.
        EXPECT_EQ(0700, perm.mode & 0777);
        EXPECT_TRUE(w->verifyShm());  // root's blank may be published
        ASSERT_TRUE(w->publish(in, stamp)) << w->why().c_str();
        ASSERT_EQ(0, w->getShmPerm(perm));
        EXPECT_EQ(0744, perm.mode & 0777);
    }
    struct semid_ds sds;
    // The caller has to define this union for the fourth argument of semctl.
    union {
        int val;
        struct semid_ds* buf;
    } arg;
    arg.buf = &sds;
    ASSERT_EQ(0, semctl(semget(key_, 0, 0), 0, IPC_STAT, arg));
    EXPECT_EQ(0744, sds.sem_perm.mode & 0777);

    QvShmConfig r(key_, SHM_READ);
    ASSERT_EQ(QvShmConfig::OPEN_EXISTING, r.open()) << r.why().c_str();
    ASSERT_TRUE(r.attachShm());
    EXPECT_TRUE(r.verifyShm());
    std::vector<datum> out;
    QvShmSource got;
    ASSERT_TRUE(r.readBuffers(out, got)) << r.why().c_str();
    ASSERT_EQ(in.size(), out.size());
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(bytesOf(in[i]), bytesOf(out[i])) << i;
    EXPECT_EQ(SOURCE_IS_FILES, got.source_flags);
    ASSERT_EQ(2u, got.files.size());
    EXPECT_TRUE(got.files[0] == stamp.files[0]);
    EXPECT_STREQ("/nonexistent/with blank", got.files[1].path.c_str());
    // The second file was missing when it was stamped and is missing still, which counts as
    // unchanged.
    EXPECT_TRUE(got.filesUnchanged());
    // The new text is as long as the old one, so the size alone could not reveal the change.
    qvtest::writeFile(file_, "QuovConfig = /d\n");
    EXPECT_FALSE(got.filesUnchanged());
    RawConfigBuffers::release(in);
    RawConfigBuffers::release(out);
}

// A reader never keeps a copy that does not verify: a changed byte fails
// the checksum, and a segment of another layout is not a configuration.
TEST_F(QvShmConfigTest, DamagedSegmentIsRefused) {
    std::vector<datum> in = buffersOf(50, 'k');
    {
        auto w = writer(QvShmConfig::OPEN_CREATED);
        ASSERT_TRUE(w->publish(in, QvShmSource()));
    }
    int id = shmget(key_, 0, 0);
    // Attached directly and writable, past the class, so that single bytes can be damaged.
    char* p = static_cast<char*>(shmat(id, nullptr, 0));
    ASSERT_NE((void*)-1, p);
    // A byte past the buffers, one inside a buffer, one of the magic.
    struct {
        size_t at;
        bool verifies;
        bool readable;
    } cases[] = {{4096 * 2 - 1, true, true}, {300, true, false}, {0, false, false}};
    // Byte 8191 lies beyond the data, so its change goes unnoticed. Byte 300 is caught by
    // readBuffers but not by verifyShm, so a good verifyShm alone does not vouch for the contents.
    // Byte 0 fails both.
    for (const auto& c : cases) {
        char old = p[c.at];
        // Exclusive or with a value other than zero changes the byte whatever it held.
        p[c.at] ^= 0x5a;
        QvShmConfig r(key_, SHM_READ);
        ASSERT_EQ(QvShmConfig::OPEN_EXISTING, r.open());
        ASSERT_TRUE(r.attachShm());
        EXPECT_EQ(c.verifies, r.verifyShm()) << c.at;
        std::vector<datum> out;
        QvShmSource got;
        EXPECT_EQ(c.readable, r.readBuffers(out, got)) << c.at;
        RawConfigBuffers::release(out);
        // Puts the byte back, so the next case sees one damaged byte and not two.
        p[c.at] = old;
    }
    shmdt(p);
    RawConfigBuffers::release(in);
}

// Objects at the key that root did not make, or does not own, are foreign
// for the writer and for readers alike.
TEST_F(QvShmConfigTest, UsersObjectsAreForeign) {
    enum Who { USER_SEGMENT, USER_SET, GIVEN_TO_USER };
    for (Who who : {USER_SEGMENT, USER_SET, GIVEN_TO_USER}) {
        // Empties the key, so that each kind of object is met alone.
        TearDown();
        if (who == GIVEN_TO_USER) {
            auto w = writer(QvShmConfig::OPEN_CREATED);
            struct shmid_ds ds;
            ASSERT_EQ(0, shmctl(w->shmId(), IPC_STAT, &ds));
            // IPC_SET changes the owner but not the creator: the segment is still one that root
            // made, and is refused for its owner alone.
            ds.shm_perm.uid = 2345;
            ASSERT_EQ(0, shmctl(w->shmId(), IPC_SET, &ds));
        } else {
            // The child gives up root for good, while the parent stays root for the checks below.
            pid_t pid = fork();
            if (pid == 0) {
                // The group goes first, because a process that is no longer root could not change
                // it.
                if (setresgid(2345, 2345, 2345) != 0 || setresuid(2345, 2345, 2345) != 0) _exit(3);
                int rc = who == USER_SEGMENT ? shmget(key_, 4096, IPC_CREAT | 0744) : semget(key_, 1, IPC_CREAT | 0744);
                // _exit skips the destructors and exit handlers, so the child does not clean up
                // what the parent still uses.
                _exit(rc < 0 ? 4 : 0);
            }
            int st = 0;
            ASSERT_EQ(pid, waitpid(pid, &st, 0));
            ASSERT_EQ(0, WEXITSTATUS(st));
        }
        QvShmConfig w(key_, SHM_WRITE);
        EXPECT_EQ(QvShmConfig::OPEN_FOREIGN, w.open()) << who;
        QvShmConfig r(key_, SHM_READ);
        EXPECT_EQ(QvShmConfig::OPEN_FOREIGN, r.open()) << who;
    }
}

// The kernel gives the lock back when its holder dies.
TEST_F(QvShmConfigTest, LockGoesWithItsHolder) {
    { auto w = writer(QvShmConfig::OPEN_CREATED); }
    pid_t pid = fork();
    if (pid == 0) {
        QvShmConfig c(key_, SHM_WRITE);
        if (c.open() != QvShmConfig::OPEN_EXISTING || !c.lock()) _exit(3);
        // SIGKILL cannot be caught, so no destructor in the child gets a chance to release the
        // lock.
        kill(getpid(), SIGKILL);
        _exit(4);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    // Shows that the child had the lock when it died; had open or lock failed, it would have
    // exited with 3.
    ASSERT_TRUE(WIFSIGNALED(st));
    // The semaphore's value is 0 while the lock is free and 1 while a writer holds it, as the last
    // check shows.
    EXPECT_EQ(0, semctl(semget(key_, 0, 0), 0, GETVAL));
    auto w = writer(QvShmConfig::OPEN_EXISTING);
    EXPECT_EQ(1, semctl(w->semId(), 0, GETVAL));
}

// A configuration that does not fit replaces the segment at the same key;
// a reader that had the old one sees it superseded and finds the new one.
TEST_F(QvShmConfigTest, LargerConfigurationReplacesTheSegment) {
    std::vector<datum> small = buffersOf(10, 's');
    // Eight buffers of a quarter of the initial size already need twice that size, so the first
    // segment cannot hold them.
    const size_t big_each = QvShmConfig::initialSize() / 4;
    std::vector<datum> big = buffersOf(big_each, 'B');
    int first_id;
    {
        auto w = writer(QvShmConfig::OPEN_CREATED);
        ASSERT_TRUE(w->publish(small, QvShmSource()));
        first_id = w->shmId();
    }
    // Attached before the replacement, this reader keeps the old segment mapped and must learn
    // from it that it is superseded.
    QvShmConfig old_reader(key_, SHM_READ);
    ASSERT_EQ(QvShmConfig::OPEN_EXISTING, old_reader.open());
    ASSERT_TRUE(old_reader.attachShm());
    {
        auto w = writer(QvShmConfig::OPEN_EXISTING);
        ASSERT_TRUE(w->publish(big, QvShmSource())) << w->why().c_str();
        // The key stays the same but the segment gets another id, so a reader has to open again to
        // reach the new one.
        EXPECT_NE(first_id, w->shmId());
        EXPECT_GE(w->segmentSize(), 8 * big_each);
    }
    std::vector<datum> out;
    QvShmSource got;
    EXPECT_FALSE(old_reader.isPublished());
    EXPECT_FALSE(old_reader.readBuffers(out, got));
    QvShmConfig r(key_, SHM_READ);
    ASSERT_EQ(QvShmConfig::OPEN_EXISTING, r.open());
    ASSERT_TRUE(r.attachShm());
    ASSERT_TRUE(r.readBuffers(out, got));
    EXPECT_EQ(bytesOf(big[7]), bytesOf(out[7]));
    RawConfigBuffers::release(small);
    RawConfigBuffers::release(big);
    RawConfigBuffers::release(out);
}

TEST(ShmKeyTest, FirstKey) {
    qvtest::TempDir dir;
    std::string file = dir.file("Quov.cfg");
    qvtest::writeFile(file, "x\n");
    const key_t seed1 = ShmKey::generateShmKey(string(file.c_str()), 1);
    ASSERT_NE(-1, seed1);
    // One file gives a different key for each of the two seeds.
    EXPECT_NE(seed1, ShmKey::generateShmKey(string(file.c_str()), 2));
    EXPECT_EQ(-1, ShmKey::generateShmKey(string(dir.file("missing").c_str()), 1));
    struct {
        int flags;
        int configured;
        const char* env;  // null: unset
        bool env_counts;
        key_t expect;  // 0: the key of seed 1
    } cases[] = {
        {0, 0, nullptr, true, 0},
        {0, 0, "777", true, 0},  // no key line: the variable does not count
        {SHM_KEY_IS_CONFIGURED, 4242, "777", true, 4242},
        {SHM_KEY_IS_CONFIGURED, -5, nullptr, false, -5},
        {SHM_KEY_IS_CONFIGURED, 0, "777", true, 777},
        {SHM_KEY_IS_CONFIGURED, 0, "777", false, 0},  // a user's word
        {SHM_KEY_IS_CONFIGURED, 0, "0", true, 0},
        {SHM_KEY_IS_CONFIGURED, 0, "12x", true, 0},
        {SHM_KEY_IS_CONFIGURED, 0, nullptr, true, 0},
    };
    for (const auto& c : cases) {
        // A fresh object for each case, so no flag or key carries over.
        MasterConfigData m;
        m.shmkey_pathname = file.c_str();
        m._flags = c.flags;
        m.configured_shmkey = c.configured;
        if (c.env)
            setenv("QUOV_SHM_KEY", c.env, 1);
        else
            unsetenv("QUOV_SHM_KEY");
        bool from_seed = false;
        key_t k = ShmKey::firstShmKey(m, c.env_counts, &from_seed);
        // An expected 0 stands for the key of seed 1. With the key line present and its value 0,
        // "777" gives 777 if the variable counts and the seed's key if not; "0" and "12x" are not
        // taken as keys.
        EXPECT_EQ(c.expect ? c.expect : seed1, k) << c.configured << " " << (c.env ? c.env : "-");
        // from_seed must be true in just those cases where neither the file nor the variable gave
        // the key.
        EXPECT_EQ(c.expect == 0, from_seed);
    }
    // The environment belongs to the process, so the variable is not left behind for later tests.
    unsetenv("QUOV_SHM_KEY");
}

}  // namespace

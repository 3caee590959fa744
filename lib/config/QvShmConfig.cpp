/*
 * Publishes a configuration in a System V shared-memory segment and lets other processes copy it
 * out whole. A writer goes through open, lock, attachShm and verifyShm to publish, which calls
 * grow when the data does not fit; a reader needs open and attachShm before readBuffers. The
 * header's sequence word joins the two sides: publish leaves it odd while it works, and
 * readBuffers drops a copy made across a change. The QvShmSource stamp travels as text in the last
 * buffer, so that filesUnchanged can later compare the recorded files with the disk.
 */
#include "QvShmConfig.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "Dprintf.h"
#include "RawConfigBuffers.h"

namespace {

const char kMagic[8] = {'Q', 'V', 'C', 'F', 'G', 'S', 'E', 'G'};
// layoutHolds refuses any other number, so a change in the meaning of ShmHeader's fields needs a
// new one here, or a process built with the old layout would misread the segment.
const uint32_t kLayout = 1;

enum SegmentState : uint32_t { STATE_BLANK = 0, STATE_PUBLISHED = 1, STATE_SUPERSEDED = 2 };

// The struct is copied byte for byte into the segment and hashed as raw bytes, so field order and
// widths are the format. The 32-bit fields come in pairs, which keeps the 64-bit ones aligned
// without padding: 40 bytes up to the arrays, 72 for each array and 16 at the end make 200.
struct ShmHeader {
    char magic[8];
    uint32_t layout;
    uint32_t header_size;
    uint64_t segment_size;
    uint32_t seq;
    uint32_t state;
    uint32_t count;
    uint32_t reserved;
    uint64_t offset[MAX_CONFIG_BUFFER_COUNT];
    uint64_t length[MAX_CONFIG_BUFFER_COUNT];
    uint64_t checksum;
    uint64_t generation;
};

const size_t kPage = 4096;
// A reader gives up after this many copies that changed under it.
const int kReadAttempts = 50;

// Passing an earlier result as `h` continues the hash, so separate ranges can be summed as if they
// were one.
uint64_t fnv1a(const void* data, size_t n, uint64_t h = 1469598103934665603ULL) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    return h;
}

// The checksum of a header (its checksum and sequence fields taken as 0) and
// of the buffer bytes after it.
uint64_t checksumOf(const ShmHeader& h, const char* base) {
    ShmHeader c = h;
    c.checksum = 0;
    c.seq = 0;
    // The state is part of the sum, and grow changes it in place without a new checksum. A
    // superseded segment therefore no longer verifies, which is why readBuffers tests the state
    // first.
    uint64_t sum = fnv1a(&c, sizeof c);
    for (uint32_t i = 0; i < h.count; ++i) sum = fnv1a(base + h.offset[i], (size_t)h.length[i], sum);
    return sum;
}

// Whether the header's layout holds within a segment of `segment_size`.
bool layoutHolds(const ShmHeader& h, size_t segment_size) {
    if (memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.layout != kLayout || h.header_size != sizeof(ShmHeader))
        return false;
    // The recorded size must equal the size the kernel reports, not just fit in it, and the buffer
    // count is fixed by the layout.
    if (h.segment_size != segment_size || h.count != (uint32_t)MAX_CONFIG_BUFFER_COUNT) return false;
    for (uint32_t i = 0; i < h.count; ++i) {
        if (h.offset[i] < sizeof(ShmHeader) || h.offset[i] > segment_size) return false;
        // Subtracting the offset, already known to be within the segment, cannot wrap, whereas
        // offset plus length could. The INT32_MAX cap is there because readBuffers hands the
        // lengths on as int.
        if (h.length[i] > segment_size - h.offset[i] || h.length[i] > (uint64_t)INT32_MAX) return false;
    }
    return true;
}

bool allZero(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// The acquire load keeps the reads that follow it from moving ahead of the sequence check.
uint32_t loadSeq(const char* base) {
    return __atomic_load_n(&reinterpret_cast<const ShmHeader*>(base)->seq, __ATOMIC_ACQUIRE);
}

// The release store makes the writes before it visible to whoever then loads the new value, so an
// even number is seen only with its finished buffers.
void storeSeq(char* base, uint32_t v) {
    __atomic_store_n(&reinterpret_cast<ShmHeader*>(base)->seq, v, __ATOMIC_RELEASE);
}

long long nsOf(const struct timespec& t) { return (long long)t.tv_sec * 1000000000LL + t.tv_nsec; }

}  // namespace

// ---------------------------------------------------------------- stamps

QvShmFileStamp QvShmFileStamp::of(const string& path) {
    QvShmFileStamp s;
    s.path = path;
    struct stat sb;
    // When stat fails the stamp keeps exists = false and zero fields. Two such stamps of one path
    // compare equal, so a file that was absent and still is counts as unchanged.
    if (::stat(path.c_str(), &sb) == 0) {
        s.exists = true;
        s.dev = sb.st_dev;
        s.ino = sb.st_ino;
        s.size = (unsigned long long)sb.st_size;
        s.mtime_ns = nsOf(sb.st_mtim);
        s.ctime_ns = nsOf(sb.st_ctim);
    }
    return s;
}

bool QvShmFileStamp::operator==(const QvShmFileStamp& o) const {
    // Inode and ctime are compared as well as size and mtime, so a file replaced by another of the
    // same length and with a restored mtime is still noticed.
    return path == o.path && exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
}

string QvShmSource::encode() const {
    std::ostringstream out;
    // One line per record, led by a keyword. Paths stand last on their line because they may
    // contain spaces; decode takes everything up to the line's end as the path.
    out << "source " << source_flags << "\n";
    out << "db " << cluster_id << " " << db_config_time << "\n";
    out << "server " << server_master_mtime << " " << server_master_file.c_str() << "\n";
    for (const QvShmFileStamp& f : files)
        out << "file " << (f.exists ? 1 : 0) << " " << f.dev << " " << f.ino << " " << f.size << " " << f.mtime_ns
            << " " << f.ctime_ns << " " << f.path.c_str() << "\n";
    return string(out.str().c_str());
}

bool QvShmSource::decode(const string& text) {
    *this = QvShmSource();
    // The object was reset just before, so fields whose lines are absent keep their defaults.
    // After a false return the object may be partly filled and should not be used.
    std::istringstream in(text.c_str());
    std::string line;
    bool have_source = false;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string word;
        l >> word;
        if (word == "source") {
            if (!(l >> source_flags)) return false;
            have_source = true;
        } else if (word == "db") {
            if (!(l >> cluster_id >> db_config_time)) return false;
        } else if (word == "server") {
            if (!(l >> server_master_mtime)) return false;
            std::string rest;
            std::getline(l, rest);
            // Only the one separating space that encode wrote is dropped; further spaces belong to
            // the path.
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            server_master_file = rest.c_str();
        } else if (word == "file") {
            QvShmFileStamp f;
            int exists = 0;
            if (!(l >> exists >> f.dev >> f.ino >> f.size >> f.mtime_ns >> f.ctime_ns)) return false;
            std::string rest;
            std::getline(l, rest);
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            f.exists = exists != 0;
            f.path = rest.c_str();
            files.push_back(f);
        } else if (!word.empty()) {
            // An unknown keyword rejects the whole stamp, so a new kind of line cannot be added
            // without older readers refusing it. Blank lines are passed over.
            return false;
        }
    }
    // The source line is the only one required; an empty text is therefore not a stamp.
    return have_source;
}

// Each file is stamped afresh and compared. With no files recorded the answer is true, so the
// other source fields have to be compared separately.
bool QvShmSource::filesUnchanged() const {
    for (const QvShmFileStamp& f : files)
        if (!(QvShmFileStamp::of(f.path) == f)) return false;
    return true;
}

// ---------------------------------------------------------------- segment

QvShmConfig::QvShmConfig(key_t key, attach_type how)
    : key_(key),
      attachment(how),
      shm_id(-1),
      sem_id(-1),
      size(0),
      start_p(nullptr),
      is_lock(false),
      created_sem_(false) {}

// Only this process's attachment and lock end here. The segment and the semaphore set stay in the
// kernel until removeShm and removeSem.
QvShmConfig::~QvShmConfig() {
    detachShm();
    unlock();
}

size_t QvShmConfig::sizeFor(size_t payload) {
    // A quarter is added as headroom, so a slightly larger configuration next time need not
    // replace the segment. For a payload of 10000 bytes: 200 + 10000 + 2500 = 12700, rounded up to
    // four pages, 16384.
    size_t want = sizeof(ShmHeader) + payload + payload / 4;
    return (want + kPage - 1) / kPage * kPage;
}

bool QvShmConfig::headerVerifies(const void* p, size_t size) {
    if (!p || size < sizeof(ShmHeader)) return false;
    ShmHeader h;
    // Copying the header out first means that `p` need not be aligned for it.
    memcpy(&h, p, sizeof h);
    return layoutHolds(h, size);
}

size_t QvShmConfig::initialSize() { return 64 * kPage; }

bool QvShmConfig::stat(struct shmid_ds& ds) {
    if (shmctl(shm_id, IPC_STAT, &ds) != 0) {
        why_ = string("shmctl IPC_STAT: ") + strerror(errno);
        return false;
    }
    // Every successful status call also refreshes `size`, which the layout checks and publish rely
    // on.
    size = ds.shm_segsz;
    return true;
}

bool QvShmConfig::createSegment(size_t bytes) {
    // IPC_EXCL makes the call fail with EEXIST rather than return somebody else's segment. The
    // kernel fills a new segment with zeros, and that is the blank header verifyShm looks for.
    shm_id = shmget(key_, bytes, IPC_CREAT | IPC_EXCL | 0700);
    if (shm_id < 0) {
        why_ = string("shmget: ") + strerror(errno);
        return false;
    }
    size = bytes;
    return true;
}

QvShmConfig::OpenResult QvShmConfig::open() {
    why_ = "";
    if (attachment == SHM_WRITE) {
        // Exclusive creation is tried first because its success is what tells that this process
        // made the set; only then is an existing set looked up.
        sem_id = semget(key_, 1, IPC_CREAT | IPC_EXCL | 0700);
        if (sem_id >= 0) {
            created_sem_ = true;
        } else if (errno == EEXIST) {
            sem_id = semget(key_, 1, 0);
        }
    } else {
        // A count of 0 accepts a set of any size; the check for exactly one semaphore follows
        // below.
        sem_id = semget(key_, 0, 0);
    }
    if (sem_id < 0) {
        why_ = string("semget: ") + strerror(errno);
        // A reader that finds nothing at the key also gets OPEN_FOREIGN, the same answer as for an
        // object that does not count.
        return errno == ENOENT ? OPEN_FOREIGN : OPEN_FAILED;
    }
    struct semid_ds sds;
    union {
        int val;
        struct semid_ds* buf;
    } arg;
    arg.buf = &sds;
    if (semctl(sem_id, 0, IPC_STAT, arg) != 0) {
        // A set that this process may not even read is not root's 0744 set.
        why_ = string("semctl IPC_STAT: ") + strerror(errno);
        sem_id = -1;
        return errno == EACCES ? OPEN_FOREIGN : OPEN_FAILED;
    }
    if (!rootOwned(sds.sem_perm) || sds.sem_nsems != 1) {
        why_ = "the semaphore set at the key is not root's";
        sem_id = -1;
        return OPEN_FOREIGN;
    }

    shm_id = shmget(key_, 0, 0);
    if (shm_id < 0 && errno == ENOENT && attachment == SHM_WRITE) {
        if (!createSegment(initialSize())) {
            if (errno != EEXIST) return OPEN_FAILED;
            // Another writer made the segment between the two calls, so it is opened like any
            // existing one and its owner is checked below.
            shm_id = shmget(key_, 0, 0);
        } else {
            return OPEN_CREATED;
        }
    }
    if (shm_id < 0) {
        why_ = string("shmget: ") + strerror(errno);
        return errno == ENOENT || errno == EACCES ? OPEN_FOREIGN : OPEN_FAILED;
    }
    struct shmid_ds ds;
    if (!stat(ds)) {
        shm_id = -1;
        return errno == EACCES ? OPEN_FOREIGN : OPEN_FAILED;
    }
    if (!rootOwned(ds.shm_perm)) {
        why_ = "the segment at the key is not root's";
        shm_id = -1;
        return OPEN_FOREIGN;
    }
    return OPEN_EXISTING;
}

bool QvShmConfig::lock() {
    if (is_lock) return true;
    // Both operations happen together or not at all. Waiting for 0 and adding 1 in separate calls
    // would let two writers see the 0 and both go on.
    struct sembuf ops[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
    for (;;) {
        if (semop(sem_id, ops, 2) == 0) break;
        if (errno == EINTR) continue;
        why_ = string("semop lock: ") + strerror(errno);
        return false;
    }
    // The flag makes lock non-nesting: a second lock returns at once, and a single unlock gives it
    // back.
    is_lock = true;
    return true;
}

void QvShmConfig::unlock() {
    if (!is_lock) return;
    // SEM_UNDO here cancels the adjustment that lock recorded; otherwise the kernel would lower
    // the semaphore again at exit and could release another writer's lock. IPC_NOWAIT keeps the
    // call from blocking when the value is already 0.
    struct sembuf op = {0, -1, SEM_UNDO | IPC_NOWAIT};
    while (semop(sem_id, &op, 1) != 0 && errno == EINTR) {
    }
    is_lock = false;
}

bool QvShmConfig::attachShm() {
    if (start_p) return true;
    if (shm_id < 0) {
        why_ = "no segment";
        return false;
    }
    struct shmid_ds ds;
    // Called for its refresh of `size`, so that the mapping is not checked against an outdated
    // length.
    if (!stat(ds)) return false;
    void* p = shmat(shm_id, nullptr, attachment == SHM_WRITE ? 0 : SHM_RDONLY);
    if (p == (void*)-1) {
        why_ = string("shmat: ") + strerror(errno);
        return false;
    }
    start_p = static_cast<char*>(p);
    return true;
}

void QvShmConfig::detachShm() {
    if (!start_p) return;
    shmdt(start_p);
    start_p = nullptr;
}

bool QvShmConfig::verifyShm() {
    if (!start_p || size < sizeof(ShmHeader)) return false;
    ShmHeader h;
    memcpy(&h, start_p, sizeof h);
    if (layoutHolds(h, size)) return true;
    if (attachment != SHM_WRITE) return false;
    // A writer may take over a segment that was created but not yet published. Mode 0700 is part
    // of the test because publish opens the mode to 0744 as its last step.
    struct ipc_perm perm;
    return getShmPerm(perm) == 0 && rootOwned(perm) && (perm.mode & 0777) == 0700 &&
           allZero(start_p, sizeof(ShmHeader));
}

int QvShmConfig::getShmPerm(struct ipc_perm& perm) {
    struct shmid_ds ds;
    if (shm_id < 0 || !stat(ds)) return -1;
    perm = ds.shm_perm;
    return 0;
}

int QvShmConfig::setShmMode(int mode) {
    struct shmid_ds ds;
    if (shm_id < 0 || !stat(ds)) return -1;
    // Only the nine permission bits are replaced; the kernel's other mode bits are carried over.
    ds.shm_perm.mode = (unsigned short)((ds.shm_perm.mode & ~0777) | (mode & 0777));
    if (shmctl(shm_id, IPC_SET, &ds) != 0) {
        why_ = string("shmctl IPC_SET: ") + strerror(errno);
        return -1;
    }
    if (sem_id >= 0) {
        struct semid_ds sds;
        union {
            int val;
            struct semid_ds* buf;
        } arg;
        arg.buf = &sds;
        // The semaphore set gets the same mode, but the result reports the segment alone.
        if (semctl(sem_id, 0, IPC_STAT, arg) == 0) {
            sds.sem_perm.mode = (unsigned short)((sds.sem_perm.mode & ~0777) | (mode & 0777));
            semctl(sem_id, 0, IPC_SET, arg);
        }
    }
    return 0;
}

int QvShmConfig::attachedCount() {
    struct shmid_ds ds;
    if (shm_id < 0 || !stat(ds)) return -1;
    // This process counts too while it is attached.
    return (int)ds.shm_nattch;
}

bool QvShmConfig::grow(size_t bytes) {
    // Readers that have the old segment keep it: it is marked superseded
    // (they then look for the new one) and goes when the last detaches.
    ShmHeader* h = reinterpret_cast<ShmHeader*>(start_p);
    // The mark has to be set before the detach, while the old memory is still reachable. A blank
    // segment is left alone, since no reader could have taken anything from it.
    if (layoutHolds(*h, size)) __atomic_store_n(&h->state, (uint32_t)STATE_SUPERSEDED, __ATOMIC_RELEASE);
    detachShm();
    if (shmctl(shm_id, IPC_RMID, nullptr) != 0) {
        why_ = string("shmctl IPC_RMID: ") + strerror(errno);
        return false;
    }
    dprintfx(D_FULLDEBUG, "The configuration segment 0x%08x is too small; it is replaced by one of %lu bytes.\n",
             (unsigned)key_, (unsigned long)bytes);
    // Removal frees the key, so createSegment can use it again although old readers may still be
    // attached. The lock is unaffected, as it lives in the semaphore set.
    shm_id = -1;
    return createSegment(bytes) && attachShm();
}

bool QvShmConfig::publish(const std::vector<datum>& buffers, const QvShmSource& stamp) {
    if (!start_p || attachment != SHM_WRITE || buffers.size() != (size_t)RAW_CONFIG_BUFFER_COUNT) {
        why_ = "the segment is not attached for writing or the buffers are not eight";
        return false;
    }
    // The stamp is encoded first because its length counts towards the payload. publish does not
    // take the lock itself; the caller holds it.
    string stamp_text = stamp.encode();
    size_t payload = stamp_text.length();
    for (const datum& d : buffers) payload += (size_t)d.dsize;
    if (sizeof(ShmHeader) + payload > size && !grow(sizeFor(payload))) return false;

    ShmHeader h;
    memset(&h, 0, sizeof h);
    const ShmHeader* old = reinterpret_cast<const ShmHeader*>(start_p);
    // The old generation must be read before the header is overwritten. A segment that is blank,
    // or was just made by grow, starts again at 1.
    uint64_t generation = layoutHolds(*old, size) ? old->generation + 1 : 1;
    uint32_t seq = loadSeq(start_p);
    // Odd while the buffers are rewritten: readers retry.
    storeSeq(start_p, seq | 1u);
    memcpy(h.magic, kMagic, sizeof kMagic);
    h.layout = kLayout;
    h.header_size = sizeof(ShmHeader);
    h.segment_size = size;
    h.state = STATE_PUBLISHED;
    h.count = MAX_CONFIG_BUFFER_COUNT;
    h.generation = generation;
    size_t at = sizeof(ShmHeader);
    // Buffers lie back to back after the header. With lengths 100, 0 and 50 the first offsets are
    // 200, 300 and 300; an empty buffer shares its offset with the next.
    for (int i = 0; i < MAX_CONFIG_BUFFER_COUNT; ++i) {
        const char* src = i < RAW_CONFIG_BUFFER_COUNT ? buffers[i].dptr : stamp_text.c_str();
        size_t n = i < RAW_CONFIG_BUFFER_COUNT ? (size_t)buffers[i].dsize : stamp_text.length();
        h.offset[i] = at;
        h.length[i] = n;
        if (n) memcpy(start_p + at, src, n);
        at += n;
    }
    h.checksum = checksumOf(h, start_p);
    // The header copy below also overwrites the sequence word, so it must carry the odd value; a 0
    // here would look finished to a reader in the middle of the copy.
    h.seq = seq | 1u;
    memcpy(start_p, &h, sizeof h);
    // From 4 the word goes to 5 and then 6. If an earlier writer died and left 5, it stays 5
    // during the work and ends at 6 just the same.
    storeSeq(start_p, (seq | 1u) + 1);
    // Access is opened last, so other users cannot attach a new segment before it has content.
    if (setShmMode(0744) != 0) return false;
    return true;
}

bool QvShmConfig::isPublished() {
    if (!start_p || size < sizeof(ShmHeader)) return false;
    ShmHeader h;
    memcpy(&h, start_p, sizeof h);
    // A quick look that consults neither the sequence word nor the checksum; only readBuffers
    // establishes that the contents hold together.
    return layoutHolds(h, size) && h.state == STATE_PUBLISHED;
}

unsigned long long QvShmConfig::publications() {
    if (!start_p || size < sizeof(ShmHeader)) return 0;
    ShmHeader h;
    memcpy(&h, start_p, sizeof h);
    return layoutHolds(h, size) ? h.generation : 0;
}

bool QvShmConfig::readBuffers(std::vector<datum>& buffers, QvShmSource& stamp) {
    // The caller's old blocks are freed first, so after a failure the list is empty rather than
    // stale.
    RawConfigBuffers::release(buffers);
    if (!start_p || size < sizeof(ShmHeader)) return false;
    std::string copy;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        uint32_t before = loadSeq(start_p);
        if (before & 1u) {
            // A writer is at work. Fifty waits of 20 ms bound the delay to about one second, even
            // if that writer died and left the word odd.
            struct timespec t = {0, 20 * 1000 * 1000};
            nanosleep(&t, nullptr);
            continue;
        }
        ShmHeader h;
        memcpy(&h, start_p, sizeof h);
        if (!layoutHolds(h, size) || h.state != STATE_PUBLISHED) {
            why_ = "the segment holds no published configuration";
            // With the sequence word unchanged the header really is unusable; if it moved, the
            // header may have been caught half written and another attempt is worthwhile.
            if (loadSeq(start_p) == before) return false;
            continue;
        }
        size_t end = sizeof(ShmHeader);
        // The copy stops at the end of the furthest buffer, which leaves out the spare room of the
        // segment. The sum cannot wrap, as layoutHolds has bounded both parts.
        for (uint32_t i = 0; i < h.count; ++i)
            if (h.offset[i] + h.length[i] > end) end = (size_t)(h.offset[i] + h.length[i]);
        copy.assign(start_p, end);
        // Keeps the reads of the copy from sliding past the second load of the sequence word,
        // which would defeat the comparison.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (loadSeq(start_p) != before) continue;
        memcpy(&h, copy.data(), sizeof h);
        if (checksumOf(h, copy.data()) != h.checksum) {
            why_ = "the segment's checksum does not hold";
            return false;
        }
        string stamp_text(copy.data() + h.offset[SHM_STAMP_BUFFER_INDEX], (int)h.length[SHM_STAMP_BUFFER_INDEX]);
        if (!stamp.decode(stamp_text)) {
            why_ = "the segment's source stamp cannot be read";
            return false;
        }
        buffers.resize(RAW_CONFIG_BUFFER_COUNT);
        for (int i = 0; i < RAW_CONFIG_BUFFER_COUNT; ++i) {
            int n = (int)h.length[i];
            buffers[i].dsize = n;
            // One byte is requested for an empty buffer because malloc(0) may return null.
            buffers[i].dptr = static_cast<char*>(malloc(n ? (size_t)n : 1));
            if (n) memcpy(buffers[i].dptr, copy.data() + h.offset[i], (size_t)n);
        }
        return true;
    }
    why_ = "the segment kept changing while it was read";
    return false;
}

bool QvShmConfig::removeShm() {
    // The kernel keeps the memory until the last process detaches, so readers still attached are
    // not cut off.
    detachShm();
    if (shm_id < 0) return false;
    if (shmctl(shm_id, IPC_RMID, nullptr) != 0) {
        why_ = string("shmctl IPC_RMID: ") + strerror(errno);
        return false;
    }
    shm_id = -1;
    return true;
}

bool QvShmConfig::removeSem() {
    if (sem_id < 0) return false;
    if (semctl(sem_id, 0, IPC_RMID) != 0) {
        why_ = string("semctl IPC_RMID: ") + strerror(errno);
        return false;
    }
    sem_id = -1;
    // The lock vanished with the set. Clearing the flag keeps unlock from operating on an id that
    // is gone; writers waiting in lock get an error and return false.
    is_lock = false;
    return true;
}

// QvShmConfig: one shared-memory configuration segment and its semaphore
// set (one semaphore), the machine's configuration published by the
// configurator for every process of the machine.
//
// Only root's objects count: a segment or semaphore set at the key that root
// did not create, or that root does not own, is foreign (the writer moves on
// to the next key, readers ignore it). The segment holds a header and the
// buffers after it:
//
//   header   magic "QVCFGSEG", layout 1, the header's and the segment's
//            sizes, a sequence word (odd while the writer rewrites the
//            segment), the state (blank, published, superseded), the
//            number of buffers, the offset and length of each, and a
//            64-bit FNV-1a checksum of the header and the buffers
//   buffers  the eight raw configuration buffers (RawConfigBuffers.h), then
//            the source stamp (SHM_STAMP_BUFFER_INDEX): what the up-to-date
//            test compares (QvShmSource)
//
// The semaphore orders the writers (configurators, all root): lock() waits
// for the value 0 and raises it to 1 in one operation with SEM_UNDO, so the
// kernel gives the lock back when its holder dies. Readers never lock: they
// copy the segment and keep the copy only when the sequence word was even
// and unchanged around the copy and the checksum holds.
//
// Modes: 0700 while a segment is new or being removed (readers cannot attach
// it), 0744 once published (others may read). A new configuration that does
// not fit replaces the segment: the old one is marked superseded and removed
// (processes that have it attached keep their copy), and a larger one is
// made at the same key.
#ifndef QV_QVSHMCONFIG_H
#define QV_QVSHMCONFIG_H

#include <stdint.h>
#include <sys/ipc.h>
#include <sys/types.h>

#include <vector>

#include "Datum.h"
#include "QvString.h"

struct MasterConfigData;

enum attach_type { SHM_READ = 0, SHM_WRITE = 1 };

// The ninth buffer of a segment: its source stamp.
const int SHM_STAMP_BUFFER_INDEX = 8;
const int MAX_CONFIG_BUFFER_COUNT = 9;

// The identity and times of one file a configuration was read from.
struct QvShmFileStamp {
    string path;
    unsigned long long dev = 0, ino = 0, size = 0;
    long long mtime_ns = 0, ctime_ns = 0;
    bool exists = false;

    // The stamp of `path` as it is now.
    static QvShmFileStamp of(const string& path);
    bool operator==(const QvShmFileStamp& o) const;
};

// What a published configuration was made from.
struct QvShmSource {
    int source_flags = 0;               // Config_flags_t source bits
    std::vector<QvShmFileStamp> files;  // the master file first
    int cluster_id = -1;                // database / server source
    long long db_config_time = 0;
    long long server_master_mtime = 0;  // server source: its statistics
    string server_master_file;

    string encode() const;
    // False when `text` is not a stamp.
    bool decode(const string& text);
    // True when every file still has the identity and times recorded.
    bool filesUnchanged() const;
};

class QvShmConfig {
public:
    enum OpenResult {
        OPEN_FAILED = -1,   // a system call failed (why())
        OPEN_FOREIGN = 0,   // the key holds an object that is not ours
        OPEN_EXISTING = 1,  // our segment, as found
        OPEN_CREATED = 2    // a new segment (mode 0700, blank)
    };

    QvShmConfig(key_t key, attach_type how);
    // Detaches and gives the lock back when held.
    ~QvShmConfig();

    // SHM_WRITE: opens or creates the semaphore set and the segment at the
    // key. SHM_READ: opens both (no creation). Checks the owners.
    OpenResult open();
    // Takes / gives back the segment lock (writers).
    bool lock();
    void unlock();
    bool attachShm();
    void detachShm();
    // True when the attached segment is a configuration segment: its header
    // verifies (a writer also accepts the blank of a segment it may publish:
    // root's, mode 0700, header all zero).
    bool verifyShm();
    int getShmPerm(struct ipc_perm& perm);
    int setShmMode(int mode);
    // Processes attached now, -1 when the status cannot be read.
    int attachedCount();

    // Writes `buffers` (eight) and `stamp` and publishes (mode 0744). A
    // configuration that does not fit replaces the segment by a larger one.
    bool publish(const std::vector<datum>& buffers, const QvShmSource& stamp);
    // Copies the published buffers (malloc'd blocks, RawConfigBuffers::
    // release) and the stamp; false when the segment is not published,
    // does not verify, or keeps changing.
    bool readBuffers(std::vector<datum>& buffers, QvShmSource& stamp);
    bool isPublished();
    // How many times the segment was published (0 when it never was).
    unsigned long long publications();

    // Removes the segment (IPC_RMID) and, with `with_set`, its semaphore set.
    bool removeShm();
    bool removeSem();

    key_t key() const { return key_; }
    int shmId() const { return shm_id; }
    int semId() const { return sem_id; }
    size_t segmentSize() const { return size; }
    bool createdSem() const { return created_sem_; }
    const string& why() const { return why_; }

    // Whether an IPC object with this ownership counts (root created and owns it).
    static bool rootOwned(const struct ipc_perm& perm) { return perm.uid == 0 && perm.cuid == 0; }
    // Whether the `size` bytes at `p` begin with a configuration segment's header.
    static bool headerVerifies(const void* p, size_t size);
    // The size of a segment that holds `payload` bytes of buffers.
    static size_t sizeFor(size_t payload);
    // The size a new segment is made with.
    static size_t initialSize();

private:
    bool stat(struct shmid_ds& ds);
    bool createSegment(size_t bytes);
    bool grow(size_t bytes);

    key_t key_;
    attach_type attachment;
    int shm_id;
    int sem_id;
    size_t size;
    char* start_p;
    bool is_lock;
    bool created_sem_;
    string why_;
};

#endif

// Semaphore: the system's counting read/write lock. Any number of shared (pr)
// holders or one exclusive (p) holder; a hold is not bound to the thread that
// took it, so one thread may take it and another release it (v).
// Constructed with (value, readers): (1, 0) free, (0, 0) taken, (0, n) held for
// reading by n readers; a value above 1 counts further exclusive permits.
//
// Lock sites trace themselves through READ_LOCK / WRITE_LOCK / RELEASE_LOCK:
// with D_LOCKING (32) the request, acquisition and release are logged, with
// D_LOCKLOG (0x100000000000) each step is also recorded by loglock().
#ifndef QV_SEMAPHORE_H
#define QV_SEMAPHORE_H

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Dprintf.h"
#include "QvString.h"

class Thread;

enum sem_type_t {
    SEM_DEFAULT = 0,
    SEM_TALLY = 1,
    SEM_NOCONFIG = 2,
    SEM_SINGLE = 3,
    SEM_MULTI = 4,
    SEM_ABORT = 5
};

// Something another thread can post to release a waiter.
class SynchronizationEvent {
public:
    virtual ~SynchronizationEvent() {}
    virtual void post_ready() = 0;
};

// The lock state behind a Semaphore: a value (permits for exclusive holders,
// one taken by the readers as a group) and the count of shared holders.
// Writers waiting keep new readers out, except a thread that already holds a
// read hold on this lock, so nested read holds never deadlock behind a writer.
class SemInternal {
public:
    SemInternal(int value, int readers, sem_type_t type);
    virtual ~SemInternal();

    virtual void p();
    virtual void pr();
    virtual int v();
    virtual void p(Thread* t);
    virtual void pr(Thread* t);
    virtual int v(Thread* t);
    // A read hold that may later be promoted: only one such holder at a time,
    // so its promote() can always succeed.
    virtual void pr_promote();
    // Read hold -> write hold. Waits for the other readers to leave; returns 1,
    // or 0 (read hold kept) when another promotion is already pending.
    virtual int promote();
    // Write hold -> read hold; returns 1, or 0 when the lock was not write-held.
    virtual int demote();
    virtual Thread* getWriteLockHolder();
    virtual int do_v(Thread* t);

    int getValue() const;
    int lockedExclusive() const;
    int lockedShared() const;
    int unlocked() const;
    int sharedCount() const;
    int waitingWriters() const;
    // "Unlocked", "Locked Exclusive" or "Shared Lock".
    const char* state() const;

    sem_type_t type() const { return sem_type; }

    // Guarded by mtx; read them through the queries above.
    int value;
    int reader_count;

private:
    void take_write(std::unique_lock<std::mutex>& lk, Thread* t);
    void take_read(std::unique_lock<std::mutex>& lk, bool upgradable);
    bool read_allowed(bool upgradable) const;
    int holds_read() const;
    void note_read(int delta) const;

    // The words first, packed: a lock state is made for every machine
    // whose lock has been taken, so its padding counts.
    sem_type_t sem_type;
    int writers_waiting;
    int upgradable_held;
    int promoting;
    mutable std::mutex mtx;
    std::condition_variable cv;  // every change of the state is broadcast
    pthread_t upgradable_thread;
    Thread* write_holder;

    SemInternal(const SemInternal&) = delete;
    SemInternal& operator=(const SemInternal&) = delete;
};

// Asks for a semaphore whose lock state is made when it is first used: for
// objects that are many and whose locks are seldom or never taken (every
// configured machine has several), so that an unused lock costs no memory.
enum SemLazy { SEM_LAZY };

class Semaphore : public SynchronizationEvent {
public:
    Semaphore(int value = 1, int readers = 0, sem_type_t type = SEM_DEFAULT);
    Semaphore(int value, int readers, int type) : Semaphore(value, readers, (sem_type_t)type) {}
    // Made on first use (see SemLazy); `value` from -32768 to 32767.
    Semaphore(int value, sem_type_t type, SemLazy);
    virtual ~Semaphore();

    // Releases the lock exactly like v().
    virtual void post_ready();
    virtual void p();
    virtual void pr();
    virtual int v();
    virtual void p(Thread* t);
    virtual void pr(Thread* t);
    virtual int v(Thread* t);
    virtual void pr_promote();
    virtual int promote();
    virtual int demote();

    unsigned int getid() const { return id; }
    // The state text and shared-holder count the lock traces print.
    const char* state() const;
    int sharedCount() const;
    // Whether the lock is held at all (shared or exclusive) / exclusively.
    int isHeld() const;
    int isHeldExclusive() const;

    // The lock state; null for a lazy semaphore not used yet (use sem()).
    SemInternal* internal_sem;
    uint32_t id;
    // The lock state, made now for a lazy semaphore; null only when it was
    // taken away (the operations then do nothing).
    SemInternal* sem() const;

    static pthread_mutex_t lock_id_mtx;
    static int next_lock_id;

private:
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    // A lazy semaphore's initial value and type (in what would be padding).
    int16_t lazy_value_ = 0;
    uint8_t lazy_type_ = 0;
    uint8_t lazy_ = 0;
};

// The configuration read/write lock (write: configuration and reconfiguration;
// read: everyone who uses the configuration). It counts its write holds: two
// read holds that see the same count saw the same configuration, since a
// configuration changes only under a write hold.
class SemaphoreConfig : public Semaphore {
public:
    SemaphoreConfig(int value = 1, int readers = 0, sem_type_t type = SEM_DEFAULT) : Semaphore(value, readers, type) {}
    SemaphoreConfig(int value, int readers, int type) : Semaphore(value, readers, (sem_type_t)type) {}

    void p() override {
        Semaphore::p();
        write_holds_.fetch_add(1, std::memory_order_acq_rel);
    }
    void p(Thread* t) override {
        Semaphore::p(t);
        write_holds_.fetch_add(1, std::memory_order_acq_rel);
    }
    int promote() override {
        int rc = Semaphore::promote();
        if (rc) write_holds_.fetch_add(1, std::memory_order_acq_rel);
        return rc;
    }
    // The write holds taken so far; stable while a read hold is held.
    unsigned long writeHolds() const { return write_holds_.load(std::memory_order_acquire); }

private:
    std::atomic<unsigned long> write_holds_{0};
};

// Event kinds of the lock dump.
enum LockState { LOCK_REQUEST = 0, LOCK_REQ_XMOTE = 1, LOCK_HOLD = 2, LOCK_RELEASE = 3 };

// Lock modes passed to loglock: 0 read, 1 write, 2 release (18 for the release
// of a timer's synchronisation lock).
enum { LOCK_MODE_READ = 0, LOCK_MODE_WRITE = 1, LOCK_MODE_RELEASE = 2, LOCK_MODE_TIMER_RELEASE = 18 };

// The lock dump: loglock records one lock event in a fixed-size ring in memory;
// loglock_dump writes the recorded events to the log (D_ALWAYS), oldest first.
struct LockLogEntry {
    unsigned int lock_id;
    LockState state;
    int mode;
    const char* function;  // __PRETTY_FUNCTION__ texts are static
    int line;
    char name[64];
    unsigned long thread;  // pthread_self() of the caller
    long long usec;        // time of day in microseconds
};
void loglock(Semaphore* lock, LockState state, int mode, const char* function, int line, const char* name);
void loglock_dump();
// Copies up to `max` recorded entries, oldest first, into `out`; returns how many.
int loglock_snapshot(LockLogEntry* out, int max);
// Total number of loglock calls since start (or since loglock_clear).
unsigned long loglock_count();
void loglock_clear();

// Whether lock operations are traced now (D_LOCKING or D_LOCKLOG): callers
// that build a lock's trace name only for the trace ask this first.
int qv_lock_tracing();

// The traced lock operations behind the macros below.
void qv_trace_read_lock(Semaphore* sem, const char* name, const char* function, int line);
void qv_trace_write_lock(Semaphore* sem, const char* name, const char* function, int line);
int qv_trace_release_lock(Semaphore* sem, const char* name, const char* function, int line, int mode = LOCK_MODE_RELEASE);

inline Semaphore* qv_sem_ptr(Semaphore* s) { return s; }
inline Semaphore* qv_sem_ptr(Semaphore& s) { return &s; }
inline const char* qv_lock_name(const char* n) { return n; }
inline const char* qv_lock_name(const string& n) { return n.c_str(); }

// Lock sites: the lock (object or pointer) and its name (text or string).
#define READ_LOCK(sem, name) qv_trace_read_lock(qv_sem_ptr(sem), qv_lock_name(name), __PRETTY_FUNCTION__, __LINE__)
#define WRITE_LOCK(sem, name) qv_trace_write_lock(qv_sem_ptr(sem), qv_lock_name(name), __PRETTY_FUNCTION__, __LINE__)
#define RELEASE_LOCK(sem, name) qv_trace_release_lock(qv_sem_ptr(sem), qv_lock_name(name), __PRETTY_FUNCTION__, __LINE__)
#define RELEASE_LOCK_MODE(sem, name, mode) \
    qv_trace_release_lock(qv_sem_ptr(sem), qv_lock_name(name), __PRETTY_FUNCTION__, __LINE__, (mode))

// Lock-mode checks for functions whose callers hold a lock. In debug and
// sanitizer builds (QV_LOCK_CHECKS) they log and abort when the lock is not
// held in the mode needed: LOCK_HELD_SHARED is met by a shared or an
// exclusive hold, LOCK_HELD_EXCLUSIVE only by an exclusive one. A hold is not
// bound to a thread, so they check the mode, never which thread holds it.
#if !defined(NDEBUG) && !defined(QV_LOCK_CHECKS)
#define QV_LOCK_CHECKS 1
#endif
void qv_check_lock_mode(Semaphore* sem, int exclusive, const char* what, const char* function, int line);
#ifdef QV_LOCK_CHECKS
#define LOCK_HELD_SHARED(sem) qv_check_lock_mode(qv_sem_ptr(sem), 0, #sem, __PRETTY_FUNCTION__, __LINE__)
#define LOCK_HELD_EXCLUSIVE(sem) qv_check_lock_mode(qv_sem_ptr(sem), 1, #sem, __PRETTY_FUNCTION__, __LINE__)
#else
#define LOCK_HELD_SHARED(sem) ((void)0)
#define LOCK_HELD_EXCLUSIVE(sem) ((void)0)
#endif

#endif

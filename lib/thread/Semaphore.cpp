/*
 * Implements a semaphore that doubles as a reader-writer lock, together with its tracing. The
 * outer object forwards each call to an internal state, which may be created only on first use.
 * That state is guarded by one mutex, and waiters sleep on one condition variable. Readers share a
 * single permit as a group, while a writer takes a permit for itself. The traced entry points wrap
 * these calls with debug messages and with entries in a fixed ring that can be copied or dumped.
 */
#include "Semaphore.h"

#include <execinfo.h>
#include <sys/time.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Printer.h"
#include "Thread.h"

// ---------------------------------------------------------------------------
// Per-thread record of the read holds a thread took, so that a nested read
// request of the same thread is let in even while a writer waits. The record
// only ever makes a reader more willing to join an existing read hold, so a
// stale entry (a hold released by another thread, a lock since destroyed) can
// cost fairness but never correctness.
namespace {

// The pointer serves only for comparison with the lock at hand and is never followed, so an entry
// may outlive its lock.
struct ReadHold {
    const SemInternal* sem;
    int count;
};

// Holds on further locks beyond this number are not recorded; such a reader then queues behind
// waiting writers like a new one.
enum { MAX_READ_HOLDS = 16 };

// The first `used` entries are valid, in no particular order.
struct ReadHolds {
    ReadHold holds[MAX_READ_HOLDS];
    int used;
};

// Each thread sees only its own table, so no locking is needed to read or change it.
thread_local ReadHolds tl_reads = {{}, 0};

}  // namespace

int SemInternal::holds_read() const {
    for (int i = 0; i < tl_reads.used; ++i)
        if (tl_reads.holds[i].sem == this) return tl_reads.holds[i].count;
    return 0;
}

// Adds delta to this thread's entry for the lock. An entry that falls to zero is overwritten by
// the last one, keeping the table dense. A release without an entry changes nothing.
void SemInternal::note_read(int delta) const {
    ReadHolds& r = tl_reads;
    for (int i = 0; i < r.used; ++i) {
        if (r.holds[i].sem != this) continue;
        r.holds[i].count += delta;
        if (r.holds[i].count <= 0) r.holds[i] = r.holds[--r.used];
        return;
    }
    if (delta > 0 && r.used < MAX_READ_HOLDS) r.holds[r.used++] = ReadHold{this, delta};
}

// ---------------------------------------------------------------------------

SemInternal::SemInternal(int v, int readers, sem_type_t type)
    : value(v),
      reader_count(readers < 0 ? 0 : readers),
      sem_type(type),
      writers_waiting(0),
      upgradable_held(0),
      promoting(0),
      upgradable_thread(),
      write_holder(0) {
    // Readers hold the lock as a group through one permit.
    if (reader_count > 0 && value > 0) value = 0;
}

SemInternal::~SemInternal() {}

// A second upgradable reader is refused first, even when nested. A nested read then passes waiting
// writers: a writer waits for this thread's earlier hold to end, so making the thread wait for the
// writer would block both. The reader_count test keeps a stale entry from granting a lock nobody
// reads.
bool SemInternal::read_allowed(bool upgradable) const {
    if (upgradable && upgradable_held) return false;
    bool nested = holds_read() > 0 && reader_count > 0;
    if (nested) return true;
    if (writers_waiting > 0 || promoting > 0) return false;
    return reader_count > 0 || value > 0;
}

void SemInternal::take_read(std::unique_lock<std::mutex>& lk, bool upgradable) {
    cv.wait(lk, [&] { return read_allowed(upgradable); });
    // Only the first reader takes the permit; later ones just raise the count. From value 1, two
    // readers leave value 0 and reader_count 2, and their two releases bring value back to 1.
    if (reader_count == 0) --value;
    ++reader_count;
    if (upgradable) {
        upgradable_held = 1;
        upgradable_thread = pthread_self();
    }
    note_read(1);
}

void SemInternal::take_write(std::unique_lock<std::mutex>& lk, Thread* t) {
    // Announced before the wait, so that new readers hold back and a steady stream of them cannot
    // starve the writer.
    ++writers_waiting;
    cv.wait(lk, [&] { return reader_count == 0 && value > 0 && promoting == 0; });
    --writers_waiting;
    --value;
    write_holder = t;
}

void SemInternal::p() { p(Thread::getThread()); }

void SemInternal::pr() { pr(Thread::getThread()); }

int SemInternal::v() { return do_v(Thread::getThread()); }

void SemInternal::p(Thread* t) {
    std::unique_lock<std::mutex> lk(mtx);
    take_write(lk, t);
}

// The Thread argument is not used: read holds are recorded for the calling thread.
void SemInternal::pr(Thread*) {
    std::unique_lock<std::mutex> lk(mtx);
    take_read(lk, false);
}

int SemInternal::v(Thread* t) { return do_v(t); }

// The state, not the caller, decides what is released: a read hold while there are readers,
// otherwise a permit. Started at value 0, the semaphore can thus be posted by a thread that never
// took it.
int SemInternal::do_v(Thread*) {
    std::lock_guard<std::mutex> lk(mtx);
    if (reader_count > 0) {
        --reader_count;
        note_read(-1);
        if (upgradable_held && pthread_equal(upgradable_thread, pthread_self())) upgradable_held = 0;
        // The last reader hands back the group's permit. No upgradable hold can outlast the
        // readers, so its mark is cleared whichever thread releases last.
        if (reader_count == 0) {
            ++value;
            upgradable_held = 0;
        }
    } else {
        ++value;
        write_holder = 0;
    }
    // Readers, writers and a promoting thread wait on this one variable with different conditions,
    // so waking a single waiter could pick one that cannot go on.
    cv.notify_all();
    return value;
}

void SemInternal::pr_promote() {
    std::unique_lock<std::mutex> lk(mtx);
    take_read(lk, true);
}

// Turns the caller's read hold into the write hold. Returns 0 at once, with the read hold kept,
// when another promotion is under way or another thread has the upgradable hold.
int SemInternal::promote() {
    std::unique_lock<std::mutex> lk(mtx);
    if (reader_count == 0 || promoting) return 0;
    bool mine = upgradable_held && pthread_equal(upgradable_thread, pthread_self());
    // The upgradable holder's promotion must always succeed: anyone else yields.
    if (upgradable_held && !mine) return 0;
    // Keeps out new readers and writers while the remaining readers leave.
    promoting = 1;
    // The one remaining hold must be the caller's own. The caller may hold the lock only once,
    // since a nested hold would keep the count above 1.
    cv.wait(lk, [&] { return reader_count == 1; });
    promoting = 0;
    // The value stays as it is: the permit the readers shared now belongs to the writer, with no
    // moment in which another writer could get in.
    reader_count = 0;
    note_read(-1);
    upgradable_held = 0;
    write_holder = Thread::getThread();
    cv.notify_all();
    return 1;
}

// The caller must be the write holder. Its permit becomes the readers' group permit, so value is
// unchanged and the last read release returns it. Returns 0 when the lock is free or already
// shared.
int SemInternal::demote() {
    std::lock_guard<std::mutex> lk(mtx);
    if (reader_count > 0 || value > 0) return 0;
    reader_count = 1;
    note_read(1);
    write_holder = 0;
    // Waiting readers may be able to join the new read hold.
    cv.notify_all();
    return 1;
}

// Null while the lock is free or shared. The answer can be out of date once the mutex is released.
Thread* SemInternal::getWriteLockHolder() {
    std::lock_guard<std::mutex> lk(mtx);
    return (reader_count == 0 && value <= 0) ? write_holder : 0;
}

int SemInternal::getValue() const {
    std::lock_guard<std::mutex> lk(mtx);
    return value;
}

// True as well for a semaphore created with value 0 that nobody has taken yet.
int SemInternal::lockedExclusive() const {
    std::lock_guard<std::mutex> lk(mtx);
    return reader_count == 0 && value <= 0;
}

int SemInternal::lockedShared() const {
    std::lock_guard<std::mutex> lk(mtx);
    return reader_count > 0;
}

int SemInternal::unlocked() const {
    std::lock_guard<std::mutex> lk(mtx);
    return reader_count == 0 && value > 0;
}

int SemInternal::sharedCount() const {
    std::lock_guard<std::mutex> lk(mtx);
    return reader_count;
}

int SemInternal::waitingWriters() const {
    std::lock_guard<std::mutex> lk(mtx);
    return writers_waiting;
}

// Returns string literals, so the result stays valid after the mutex is released.
const char* SemInternal::state() const {
    std::lock_guard<std::mutex> lk(mtx);
    if (reader_count > 0) return "Shared Lock";
    if (value > 0) return "Unlocked";
    return "Locked Exclusive";
}

// ---------------------------------------------------------------------------

pthread_mutex_t Semaphore::lock_id_mtx = PTHREAD_MUTEX_INITIALIZER;
// Guarded by lock_id_mtx; numbers are handed out in order of construction.
int Semaphore::next_lock_id = 0;

Semaphore::Semaphore(int value, int readers, sem_type_t type) : internal_sem(new SemInternal(value, readers, type)), id(0) {
    pthread_mutex_lock(&lock_id_mtx);
    id = (uint32_t)next_lock_id++;
    pthread_mutex_unlock(&lock_id_mtx);
}

Semaphore::Semaphore(int value, sem_type_t type, SemLazy) : internal_sem(nullptr), id(0) {
    pthread_mutex_lock(&lock_id_mtx);
    id = (uint32_t)next_lock_id++;
    pthread_mutex_unlock(&lock_id_mtx);
    // The deferred value is kept in 16 bits, so a value outside that range gets its full state at
    // once.
    if (value < INT16_MIN || value > INT16_MAX) {
        internal_sem = new SemInternal(value, 0, type);
        return;
    }
    lazy_value_ = (int16_t)value;
    lazy_type_ = (uint8_t)type;
    lazy_ = 1;
}

// Every operation reaches the state through here, so even a query such as state() creates it for a
// deferred semaphore.
SemInternal* Semaphore::sem() const {
    // The acquire load pairs with the exchange below: a thread that sees the pointer also sees the
    // finished object behind it.
    SemInternal* s = __atomic_load_n(&internal_sem, __ATOMIC_ACQUIRE);
    if (s || !lazy_) return s;
    // First use: one of the racing threads puts its state in place.
    SemInternal* made = new SemInternal(lazy_value_, 0, (sem_type_t)lazy_type_);
    SemInternal* expected = nullptr;
    if (__atomic_compare_exchange_n(const_cast<SemInternal**>(&internal_sem), &expected, made, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return made;
    // Another thread was first. The failed exchange has stored that thread's pointer in
    // `expected`, so this copy is dropped and all threads share one state.
    delete made;
    return expected;
}

// No thread may still hold or wait for the lock. A deferred semaphore that was never used has
// nothing to delete.
Semaphore::~Semaphore() {
    if (internal_sem) {
        delete internal_sem;
        internal_sem = 0;
    }
}

void Semaphore::post_ready() { v(); }

void Semaphore::p() {
    if (SemInternal* s = sem()) s->p();
}

void Semaphore::pr() {
    if (SemInternal* s = sem()) s->pr();
}

int Semaphore::v() {
    SemInternal* s = sem();
    return s ? s->v() : 0;
}

void Semaphore::p(Thread* t) {
    if (SemInternal* s = sem()) s->p(t);
}

void Semaphore::pr(Thread* t) {
    if (SemInternal* s = sem()) s->pr(t);
}

int Semaphore::v(Thread* t) {
    SemInternal* s = sem();
    return s ? s->v(t) : 0;
}

void Semaphore::pr_promote() {
    if (SemInternal* s = sem()) s->pr_promote();
}

int Semaphore::promote() {
    SemInternal* s = sem();
    return s ? s->promote() : 0;
}

int Semaphore::demote() {
    SemInternal* s = sem();
    return s ? s->demote() : 0;
}

const char* Semaphore::state() const {
    SemInternal* s = sem();
    return s ? s->state() : "Unlocked";
}

int Semaphore::sharedCount() const {
    SemInternal* s = sem();
    return s ? s->sharedCount() : 0;
}

// Tells whether anyone holds the lock in either mode, not whether the calling thread does.
int Semaphore::isHeld() const {
    SemInternal* s = sem();
    return s && !s->unlocked();
}

int Semaphore::isHeldExclusive() const {
    SemInternal* s = sem();
    return s && s->lockedExclusive();
}

// Returns quietly when the lock is held in the required mode by any thread. Otherwise, or for a
// null lock, it reports the state and a backtrace and aborts.
void qv_check_lock_mode(Semaphore* sem, int exclusive, const char* what, const char* function, int line) {
    if (sem && (exclusive ? sem->isHeldExclusive() : sem->isHeld())) return;
    const char* state = sem ? sem->state() : "missing";
    dprintfx(D_ALWAYS, "%s, %d: %s must be held %s here, but its state is %s.\n", function, line, what,
             exclusive ? "exclusively" : "shared or exclusively", state);
    std::fprintf(stderr, "%s, %d: %s must be held %s here, but its state is %s.\n", function, line, what,
                 exclusive ? "exclusively" : "shared or exclusively", state);
    void* frames[32];
    // Writes the frames straight to descriptor 2 without allocating memory, so it works even when
    // the heap is damaged.
    backtrace_symbols_fd(frames, backtrace(frames, 32), 2);
    std::abort();
}

// ---------------------------------------------------------------------------
// Lock dump.

namespace {

const unsigned long LOCKLOG_SIZE = 1024;

std::mutex g_locklog_mtx;
LockLogEntry g_locklog[LOCKLOG_SIZE];
// Counts all entries since the last clear. Its remainder by LOCKLOG_SIZE is the next slot to
// write, so the newest entry replaces the oldest once the ring is full.
unsigned long g_locklog_total = 0;

const char* lock_state_name(LockState s) {
    switch (s) {
    case LOCK_REQUEST: return "LOCK_REQUEST";
    case LOCK_REQ_XMOTE: return "LOCK_REQ_XMOTE";
    case LOCK_HOLD: return "LOCK_HOLD";
    case LOCK_RELEASE: return "LOCK_RELEASE";
    }
    return "?";
}

}  // namespace

// The entry is built before the mutex is taken, which keeps the shared section down to one copy.
// Racing threads can therefore store entries slightly out of time order.
void loglock(Semaphore* lock, LockState state, int mode, const char* function, int line, const char* name) {
    LockLogEntry e;
    e.lock_id = lock ? lock->getid() : 0;
    e.state = state;
    e.mode = mode;
    e.function = function ? function : "";
    e.line = line;
    std::strncpy(e.name, name ? name : "", sizeof e.name - 1);
    // strncpy writes no terminator when the name fills the space, so a long name is cut and closed
    // here.
    e.name[sizeof e.name - 1] = '\0';
    e.thread = (unsigned long)pthread_self();
    struct timeval tv;
    gettimeofday(&tv, 0);
    e.usec = (long long)tv.tv_sec * 1000000LL + tv.tv_usec;

    std::lock_guard<std::mutex> lk(g_locklog_mtx);
    g_locklog[g_locklog_total % LOCKLOG_SIZE] = e;
    ++g_locklog_total;
}

// Copies oldest first. After 1030 entries, 1024 are still there and the copy starts at number 6.
// With a smaller max, the newest entries are the ones left out.
int loglock_snapshot(LockLogEntry* out, int max) {
    std::lock_guard<std::mutex> lk(g_locklog_mtx);
    unsigned long have = g_locklog_total < LOCKLOG_SIZE ? g_locklog_total : LOCKLOG_SIZE;
    unsigned long first = g_locklog_total - have;
    int n = 0;
    for (unsigned long i = first; i < g_locklog_total && n < max; ++i) out[n++] = g_locklog[i % LOCKLOG_SIZE];
    return n;
}

unsigned long loglock_count() {
    std::lock_guard<std::mutex> lk(g_locklog_mtx);
    return g_locklog_total;
}

// Resetting the counter is enough: old slots are out of reach until they are overwritten.
void loglock_clear() {
    std::lock_guard<std::mutex> lk(g_locklog_mtx);
    g_locklog_total = 0;
}

// Prints from a copy, so the ring's mutex is free while printing and other threads can go on
// logging. The copy is static because of its size, and dump_mtx keeps two dumps from sharing it.
void loglock_dump() {
    static LockLogEntry copy[LOCKLOG_SIZE];
    static std::mutex dump_mtx;
    std::lock_guard<std::mutex> dl(dump_mtx);
    int n = loglock_snapshot(copy, LOCKLOG_SIZE);
    for (int i = 0; i < n; ++i) {
        const LockLogEntry& e = copy[i];
        dprintfx(D_ALWAYS, "LOCKLOG: %lld.%06lld thread %lu lock %u %s mode %d %s (%s, %d)\n", e.usec / 1000000LL,
                 e.usec % 1000000LL, e.thread, e.lock_id, lock_state_name(e.state), e.mode, e.name, e.function, e.line);
    }
}

// ---------------------------------------------------------------------------
// Traced lock sites.

namespace {

// The lock-trace bits of the default printer's mask, read once per lock step.
DebugFlags trace_flags() { return Printer::defFlags() & (D_LOCKING | D_LOCKLOG); }

}  // namespace

int qv_lock_tracing() { return trace_flags() != 0; }

// The request is logged before the call that may block, so a request with no later hold entry
// points to a thread still waiting.
void qv_trace_read_lock(Semaphore* sem, const char* name, const char* function, int line) {
    if (!sem) return;
    if (!name) name = "";
    DebugFlags f = trace_flags();
    if (f & D_LOCKING)
        dprintfx(D_LOCKING, "LOCK: (%s, %d) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
                 function, line, name, sem->state(), sem->sharedCount());
    if (f & D_LOCKLOG) loglock(sem, LOCK_REQUEST, LOCK_MODE_READ, function, line, name);
    sem->pr();
    // Read again because the mask may have changed while the thread waited.
    f = trace_flags();
    if (f & D_LOCKING)
        dprintfx(D_LOCKING, "%s, %d : Got %s read lock.  state = %s, %d shared locks\n", function, line, name,
                 sem->state(), sem->sharedCount());
    if (f & D_LOCKLOG) loglock(sem, LOCK_HOLD, LOCK_MODE_READ, function, line, name);
}

// Same steps as for a read lock, but with the exclusive p(). State and reader count in the
// messages are fetched separately, so they may disagree while other threads are active.
void qv_trace_write_lock(Semaphore* sem, const char* name, const char* function, int line) {
    if (!sem) return;
    if (!name) name = "";
    DebugFlags f = trace_flags();
    if (f & D_LOCKING)
        dprintfx(D_LOCKING, "LOCK: (%s, %d) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
                 function, line, name, sem->state(), sem->sharedCount());
    if (f & D_LOCKLOG) loglock(sem, LOCK_REQUEST, LOCK_MODE_WRITE, function, line, name);
    sem->p();
    f = trace_flags();
    if (f & D_LOCKING)
        dprintfx(D_LOCKING, "%s, %d : Got %s write lock.  state = %s, %d shared locks\n", function, line, name,
                 sem->state(), sem->sharedCount());
    if (f & D_LOCKLOG) loglock(sem, LOCK_HOLD, LOCK_MODE_WRITE, function, line, name);
}

// The mode is only for the log, as v() finds out from the state what to release. Logging comes
// first, while the lock is still held, so the next exclusive holder's entry follows this one.
int qv_trace_release_lock(Semaphore* sem, const char* name, const char* function, int line, int mode) {
    if (!sem) return 0;
    if (!name) name = "";
    DebugFlags f = trace_flags();
    if (f & D_LOCKING)
        dprintfx(D_LOCKING, "LOCK: (%s, %d) Releasing lock on %s.  state = %s, %d shared locks\n", function, line, name,
                 sem->state(), sem->sharedCount());
    if (f & D_LOCKLOG) loglock(sem, LOCK_RELEASE, mode, function, line, name);
    return sem->v();
}

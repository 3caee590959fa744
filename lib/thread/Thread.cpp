/*
 * Runs bodies on detached pthreads and gives any thread that asks a Thread object through a
 * thread-local pointer. The start() overloads pack a body into a StartBlock, launch() counts and
 * creates the thread, and run() takes over the block, calls the body and undoes the counts. Thread
 * control is a per-thread flag paired with a read hold on the semaphore in g_control_lock. Signal
 * handlers sit in a table that dispatch_signal() reads in the caller's own context.
 */
#include "Thread.h"

#include <errno.h>
#include <signal.h>

#include <cstring>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "Dprintf.h"
#include "Semaphore.h"

namespace {

std::atomic<int> g_next_id{1};
std::atomic<int> g_active{0};
std::atomic<Semaphore*> g_control_lock{nullptr};

// Threads started but not yet running their bodies (for synchronize).
std::mutex g_start_mtx;
std::condition_variable g_start_cv;
int g_starting = 0;

// Valid indexes are 1 to 64; slot 0 stays unused because both accessors refuse it.
enum { MAX_SIGNAL = 65 };
std::atomic<Thread::SignalHandler> g_sig_handlers[MAX_SIGNAL];

thread_local Thread* tl_thread = nullptr;
// Owns the object of a thread that was not started through Thread::start.
thread_local std::unique_ptr<Thread> tl_adopted;

void starting_done() {
    std::lock_guard<std::mutex> lk(g_start_mtx);
    --g_starting;
    g_start_cv.notify_all();
}

}  // namespace

// One of the three function pointers is set, which start() ensures by refusing a null body; run()
// relies on this when it falls through to fn0.
struct Thread::StartBlock {
    void (*fn1)(void*);
    void (*fn2)(void*, void*);
    void (*fn0)();
    void* arg1;
    void* arg2;
    int control;
    Thread* thread;
};

Thread::Thread(int id, const char* name)
    : remoteMachine(0), current_transaction(0), id_(id), name_(name ? name : ""), handle_(pthread_self()), has_control_(0), control_sem_(0) {}

Thread::~Thread() {}

static Thread* make_origin() { return Thread::getThread(); }

ThreadAttrs Thread::default_attrs;
// Initialised at program start, so the thread running static initialisation becomes the origin
// unless an earlier getThread() call has already made one.
Thread* Thread::origin_thread = make_origin();

Thread* Thread::getThread() {
    if (tl_thread) return tl_thread;
    // The first thread to ask during static initialisation is the main thread:
    // its object is the origin thread and lives as long as the process.
    static std::once_flag origin_once;
    // Tells the one call that ran the lambda from later ones, which find the flag used and adopt a
    // separate object with an id from g_next_id.
    bool made = false;
    std::call_once(origin_once, [&] {
        tl_thread = new Thread(0, "origin");
        made = true;
    });
    if (made) return tl_thread;
    tl_adopted.reset(new Thread(g_next_id++, ""));
    tl_thread = tl_adopted.get();
    return tl_thread;
}

int Thread::active_thread_count() { return g_active.load(); }

void Thread::synchronize() {
    std::unique_lock<std::mutex> lk(g_start_mtx);
    g_start_cv.wait(lk, [] { return g_starting == 0; });
}

// Owns both the block and the Thread object from here on; launch() frees them only when no thread
// was created.
void* Thread::run(void* p) {
    std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(p));
    std::unique_ptr<Thread> self(block->thread);
    self->handle_ = pthread_self();
    tl_thread = self.get();
    if (!self->name_.empty()) {
        // Linux limits a thread name to 16 bytes with its terminator, so a 20-character name is
        // cut to 15; name_ keeps the full text.
        char shortName[16];
        std::strncpy(shortName, self->name_.c_str(), sizeof shortName - 1);
        shortName[sizeof shortName - 1] = '\0';
        pthread_setname_np(pthread_self(), shortName);
    }
    // Comes before gainControl(), which may block: synchronize() therefore doesn't wait for new
    // threads to get the configuration lock, and a caller holding it for writing isn't deadlocked
    // by them.
    starting_done();
    if (block->control != NO_CONFIG_LOCK_AT_STARTUP) gainControl();

    if (block->fn1)
        block->fn1(block->arg1);
    else if (block->fn2)
        block->fn2(block->arg1, block->arg2);
    else
        block->fn0();

    // Does nothing if the body already gave control up; otherwise the read hold would outlive the
    // thread and block writers.
    loseControl();
    tl_thread = nullptr;
    self.reset();
    // Last, so a thread stops counting as active only after its control and its object are gone.
    --g_active;
    return 0;
}

int Thread::launch(const ThreadAttrs& attrs, StartBlock* block, const char* name) {
    int id = g_next_id++;
    block->thread = new Thread(id, name);
    pthread_attr_t pa;
    pthread_attr_init(&pa);
    pthread_attr_setdetachstate(&pa, PTHREAD_CREATE_DETACHED);
    if (attrs.stack_size) pthread_attr_setstacksize(&pa, attrs.stack_size);
    {
        // Both counts go up before pthread_create, since the new thread may run, or even finish,
        // and decrement them before that call returns.
        std::lock_guard<std::mutex> lk(g_start_mtx);
        ++g_starting;
    }
    ++g_active;
    pthread_t h;
    int rc = pthread_create(&h, &pa, &Thread::run, block);
    pthread_attr_destroy(&pa);
    // No thread will run the block, so the counts and both allocations are undone here.
    if (rc != 0) {
        --g_active;
        starting_done();
        delete block->thread;
        delete block;
        return -rc;
    }
    // Uses the local copy of the id: run() may have freed the block and its Thread by now.
    return id;
}

int Thread::start(const ThreadAttrs& attrs, void (*fn)(void*), void* arg, int control, const char* name) {
    if (!fn) return START_NOTHING;
    return launch(attrs, new StartBlock{fn, nullptr, nullptr, arg, nullptr, control, nullptr}, name);
}

int Thread::start(const ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int control,
                  const char* name) {
    if (!fn) return START_NOTHING;
    return launch(attrs, new StartBlock{nullptr, fn, nullptr, arg1, arg2, control, nullptr}, name);
}

int Thread::start(const ThreadAttrs& attrs, void (*fn)(), int control, const char* name) {
    if (!fn) return START_NOTHING;
    return launch(attrs, new StartBlock{nullptr, nullptr, fn, nullptr, nullptr, control, nullptr}, name);
}

void Thread::setControlLock(Semaphore* lock) { g_control_lock.store(lock); }

Semaphore* Thread::controlLock() { return g_control_lock.load(); }

// Control is a flag, not a count: a nested call returns 0 and takes no second hold, so only the
// caller that got 1 should give it up.
int Thread::gainControl() {
    Thread* t = getThread();
    if (t->has_control_) return 0;
    Semaphore* lock = g_control_lock.load();
    if (lock) lock->pr();
    t->control_sem_ = lock;  // released by loseControl even if the lock is replaced meanwhile
    t->has_control_ = 1;
    return 1;
}

int Thread::loseControl() {
    Thread* t = getThread();
    if (!t->has_control_) return 0;
    if (t->control_sem_) t->control_sem_->v();
    t->control_sem_ = 0;
    t->has_control_ = 0;
    return 1;
}

int Thread::holdsControl() { return getThread()->has_control_; }

int Thread::ignore_signal(int sig) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    return sigaction(sig, &sa, nullptr) == 0 ? 0 : -errno;
}

int Thread::register_signal_handler(int sig, SignalHandler handler) {
    if (sig <= 0 || sig >= MAX_SIGNAL) return -1;
    g_sig_handlers[sig].store(handler);
    return 0;
}

Thread::SignalHandler Thread::signal_handler(int sig) {
    if (sig <= 0 || sig >= MAX_SIGNAL) return nullptr;
    return g_sig_handlers[sig].load();
}

int Thread::dispatch_signal(int sig) {
    SignalHandler h = signal_handler(sig);
    if (!h) return 0;
    h(sig);
    return 1;
}

// START_NOTHING (-99) is excluded because it isn't a negated error number; -EAGAIN, for instance,
// is turned back by strerror(-rc).
void Thread::logStart(int rc, const char* who) {
    if (rc < 0 && rc != START_NOTHING)
        dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", who,
                 active_thread_count(), strerror(-rc));
    else if (rc >= 0 && dprintf_flag_is_set(D_THREAD))
        dprintfx(D_ALWAYS, "%s: Allocated new thread, running thread count = %d\n", who, active_thread_count());
}

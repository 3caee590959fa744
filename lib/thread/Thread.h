// Thread: the system's threads. Thread::start runs a body on a new detached
// thread with a name and returns its id; every thread (started here or not)
// has a Thread object reachable through Thread::getThread(), carrying the
// thread's peer machine and current transaction and its thread control: a read
// hold on the framework's configuration lock (see setControlLock).
#ifndef QV_THREAD_H
#define QV_THREAD_H

#include <pthread.h>
#include <stddef.h>

#include "QvString.h"

class Machine;
class TransAction;
class Semaphore;

// Attributes of a new thread. Threads are detached; stack_size 0 keeps the
// system default.
class ThreadAttrs {
public:
    ThreadAttrs() : stack_size(0) {}
    size_t stack_size;
};

// What a new thread does about thread control before its body runs.
enum thread_control_t {
    CONFIG_LOCK_AT_STARTUP = 0,        // takes thread control first
    CONFIG_LOCK_AT_STARTUP_URGENT = 1, // the same (used by the shut-down threads)
    NO_CONFIG_LOCK_AT_STARTUP = 2      // starts without thread control
};

class Thread {
public:
    enum { START_NOTHING = -99 };

    // Starts `fn(arg)` (or `fn(arg1, arg2)`, or `fn()`) on a new thread named
    // `name`. Returns the new thread's id (0 or above), START_NOTHING when there
    // is no body to run, or the negated error number when no thread could be
    // made. Logging the outcome is the caller's. Callable through the origin
    // thread object as well: Thread::origin_thread->start(...).
    static int start(const ThreadAttrs& attrs, void (*fn)(void*), void* arg, int control, const char* name);
    static int start(const ThreadAttrs& attrs, void (*fn)(void*, void*), void* arg1, void* arg2, int control,
                     const char* name);
    static int start(const ThreadAttrs& attrs, void (*fn)(), int control, const char* name);

    // The calling thread's object; threads not started through start() get one
    // on first use, the main thread's is origin_thread.
    static Thread* getThread();
    static Thread* origin_thread;
    static ThreadAttrs default_attrs;

    // Threads started through start() that are still running.
    static int active_thread_count();
    // Logs what start() gave `who`: a failure other than START_NOTHING with
    // its reason, a new thread when thread tracing is on.
    static void logStart(int rc, const char* who);

    // Waits until every thread started so far has begun running its body.
    static void synchronize();

    // Thread control. setControlLock names the lock whose read hold is the
    // control (NULL: control is only a per-thread mark). gainControl takes the
    // hold unless the thread has it and returns 1 when it took it;
    // loseControl gives it up when held and returns 1 when it gave it up.
    static void setControlLock(Semaphore* lock);
    static Semaphore* controlLock();
    static int gainControl();
    static int loseControl();
    static int holdsControl();

    // Makes the process ignore `sig` (SIGPIPE for the daemons).
    static int ignore_signal(int sig);
    // Signal handlers called in normal thread context by the framework's
    // signal thread (dispatch_signal). register returns 0, -1 for a bad number.
    typedef void (*SignalHandler)(int);
    static int register_signal_handler(int sig, SignalHandler handler);
    static SignalHandler signal_handler(int sig);
    // Runs the handler of `sig`; returns 1 when there was one.
    static int dispatch_signal(int sig);

    int id() const { return id_; }
    const char* name() const { return name_.c_str(); }
    pthread_t handle() const { return handle_; }

    // The calling thread's peer machine and running transaction.
    Machine* remoteMachine;
    TransAction* current_transaction;
    TransAction* currentTransaction() const { return current_transaction; }
    void setCurrentTransaction(TransAction* t) { current_transaction = t; }

    ~Thread();

private:
    Thread(int id, const char* name);
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    struct StartBlock;
    static void* run(void* block);
    static int launch(const ThreadAttrs& attrs, StartBlock* block, const char* name);

    int id_;
    string name_;
    pthread_t handle_;
    int has_control_;
    Semaphore* control_sem_;
};

#endif

// ProcessMgr: the manager of child processes. init() runs its set-up once,
// even when threads race: it registers the SIGCHLD handler (sigchld_handler,
// set by the process classes) with the thread layer's signal table. The child
// process operations are added with the process classes.
#ifndef QV_PROCESS_MGR_H
#define QV_PROCESS_MGR_H

#include <atomic>
#include <mutex>

class ProcessMgr {
public:
    ProcessMgr();
    virtual ~ProcessMgr();

    virtual void init();
    virtual void lock() { init(); }
    virtual void lock_in_destructor() {}
    virtual void unlock() {}
    virtual void ready() {}
    virtual int initial_code() { return 0; }

    int initialized() const { return did_init.load(); }

    // Handler registered for SIGCHLD by init(); null registers nothing.
    static void (*sigchld_handler)(int);

protected:
    // The one-time set-up; derived managers extend it.
    virtual void do_init();

    std::atomic<int> did_init;

private:
    std::once_flag init_once;

    ProcessMgr(const ProcessMgr&) = delete;
    ProcessMgr& operator=(const ProcessMgr&) = delete;
};

#endif

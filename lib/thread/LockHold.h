// Scoped holds of the project's own locks. A hold takes its lock when made
// and gives it back when it goes out of scope, on every exit path; release()
// gives it back earlier. Each keeps the traced label of the lock site: a
// Semaphore hold is traced as READ_LOCK / WRITE_LOCK / RELEASE_LOCK trace it
// (the lock's name, the function and line where the hold was made).
//
//   READ_LOCK_HOLD(hold, Machine::MachineSync, "MachineSync");
//   WRITE_LOCK_HOLD(hold, group->lock, group->lockName());
//
// ObjectReadHold / ObjectWriteHold do the same for an object that traces its
// own lock (readLock(who), writeLock(who), unlock(who)), such as a daemon's
// machine.
#ifndef QV_LOCKHOLD_H
#define QV_LOCKHOLD_H

#include "QvString.h"
#include "Semaphore.h"

class SemHold {
public:
    SemHold(const SemHold&) = delete;
    SemHold& operator=(const SemHold&) = delete;
    ~SemHold() { release(); }

    // Gives the lock back now (once; later calls do nothing).
    void release() {
        if (!sem_) return;
        qv_trace_release_lock(sem_, name_, function_, line_);
        sem_ = nullptr;
    }
    bool held() const { return sem_ != nullptr; }

protected:
    // The name is kept as a pointer when it is a text (traced labels are
    // static texts), copied when it is a string.
    SemHold(Semaphore* sem, const char* name, const char* function, int line)
        : sem_(sem), name_(name ? name : ""), function_(function), line_(line) {}
    SemHold(Semaphore* sem, const string& name, const char* function, int line)
        : sem_(sem), ownName_(name), name_(ownName_.c_str()), function_(function), line_(line) {}

    Semaphore* sem_;
    string ownName_;
    const char* name_;
    const char* function_;
    int line_;
};

// A shared (read) hold of a Semaphore.
class SemReadHold : public SemHold {
public:
    SemReadHold(Semaphore* sem, const char* name, const char* function, int line)
        : SemHold(sem, name, function, line) {
        qv_trace_read_lock(sem_, name_, function_, line_);
    }
    SemReadHold(Semaphore* sem, const string& name, const char* function, int line)
        : SemHold(sem, name, function, line) {
        qv_trace_read_lock(sem_, name_, function_, line_);
    }
};

// An exclusive (write) hold of a Semaphore.
class SemWriteHold : public SemHold {
public:
    SemWriteHold(Semaphore* sem, const char* name, const char* function, int line)
        : SemHold(sem, name, function, line) {
        qv_trace_write_lock(sem_, name_, function_, line_);
    }
    SemWriteHold(Semaphore* sem, const string& name, const char* function, int line)
        : SemHold(sem, name, function, line) {
        qv_trace_write_lock(sem_, name_, function_, line_);
    }
};

#define READ_LOCK_HOLD(var, sem, name) SemReadHold var(qv_sem_ptr(sem), (name), __PRETTY_FUNCTION__, __LINE__)
#define WRITE_LOCK_HOLD(var, sem, name) SemWriteHold var(qv_sem_ptr(sem), (name), __PRETTY_FUNCTION__, __LINE__)

// A hold of an object's own traced lock; `who` (the caller's label, a static
// text) is handed to the object's lock operations.
template <class L>
class ObjectLockHold {
public:
    ObjectLockHold(const ObjectLockHold&) = delete;
    ObjectLockHold& operator=(const ObjectLockHold&) = delete;
    ~ObjectLockHold() { release(); }

    void release() {
        if (!obj_) return;
        obj_->unlock(who_);
        obj_ = nullptr;
    }
    bool held() const { return obj_ != nullptr; }

protected:
    ObjectLockHold(L* obj, const char* who) : obj_(obj), who_(who) {}
    L* obj_;
    const char* who_;
};

template <class L>
class ObjectReadHold : public ObjectLockHold<L> {
public:
    ObjectReadHold(L& obj, const char* who) : ObjectLockHold<L>(&obj, who) { obj.readLock(who); }
};

template <class L>
class ObjectWriteHold : public ObjectLockHold<L> {
public:
    ObjectWriteHold(L& obj, const char* who) : ObjectLockHold<L>(&obj, who) { obj.writeLock(who); }
};

#endif

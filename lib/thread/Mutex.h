// Mutex: a plain (non-recursive) mutual exclusion lock over a POSIX mutex.
#ifndef QV_MUTEX_H
#define QV_MUTEX_H

#include <pthread.h>

class MutexInternal {
public:
    MutexInternal() { pthread_mutex_init(&mtx, 0); }
    ~MutexInternal() { pthread_mutex_destroy(&mtx); }
    pthread_mutex_t mtx;

private:
    MutexInternal(const MutexInternal&) = delete;
    MutexInternal& operator=(const MutexInternal&) = delete;
};

class Mutex {
public:
    Mutex() : internal_mtx(new MutexInternal) {}
    virtual ~Mutex() {
        if (internal_mtx) {
            delete internal_mtx;
            internal_mtx = 0;
        }
    }
    // 0 on success, else the error number.
    int lock();
    int unlock();
    // 0 when taken, EBUSY when held elsewhere.
    int trylock();

    MutexInternal* internal_mtx;

private:
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
};

#endif

/*
 * Wraps pthread condition variables, returning their error numbers, or EINVAL when an internal
 * object is missing.
 */
#include "Condition.h"

#include <errno.h>
#include <time.h>

ConditionInternal::ConditionInternal() {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    // Must match the clock timedwait() reads for its deadline; changes to the time of day then do
    // not affect the wait.
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&cond, &a);
    pthread_condattr_destroy(&a);
}

int Condition::wait(Mutex& m) {
    if (!internal_cond || !m.internal_mtx) return EINVAL;
    return pthread_cond_wait(&internal_cond->cond, &m.internal_mtx->mtx);
}

int Condition::timedwait(Mutex& m, int ms) {
    if (!internal_cond || !m.internal_mtx) return EINVAL;
    if (ms < 0) ms = 0;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    // Nanoseconds must stay below one billion: 1500 ms added to 0.6 s gives 1 s plus 1100000000
    // ns, carried to 2.1 s.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(&internal_cond->cond, &m.internal_mtx->mtx, &ts);
}

int Condition::signal() { return internal_cond ? pthread_cond_signal(&internal_cond->cond) : EINVAL; }

int Condition::broadcast() { return internal_cond ? pthread_cond_broadcast(&internal_cond->cond) : EINVAL; }

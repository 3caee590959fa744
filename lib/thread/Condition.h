// Condition: a condition variable used with a Mutex the caller holds.
#ifndef QV_CONDITION_H
#define QV_CONDITION_H

#include <pthread.h>

#include "Mutex.h"

class ConditionInternal {
public:
    ConditionInternal();
    ~ConditionInternal() { pthread_cond_destroy(&cond); }
    pthread_cond_t cond;  // on the monotonic clock

private:
    ConditionInternal(const ConditionInternal&) = delete;
    ConditionInternal& operator=(const ConditionInternal&) = delete;
};

class Condition {
public:
    Condition() : internal_cond(new ConditionInternal) {}
    virtual ~Condition() {
        if (internal_cond) {
            delete internal_cond;
            internal_cond = 0;
        }
    }
    // Waits (releasing `m` meanwhile); 0 on wake-up, else the error number.
    int wait(Mutex& m);
    // As wait, at most `ms` milliseconds: ETIMEDOUT when the time ran out.
    int timedwait(Mutex& m, int ms);
    int signal();
    int broadcast();

    ConditionInternal* internal_cond;

private:
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;
};

#endif

#include "QvConfigGeneration.h"

#include "LockHold.h"

Semaphore QvConfigGeneration::config_count_lock(1, 0, SEM_DEFAULT);
int QvConfigGeneration::in_force_ = 0;

namespace {
const char* const LOCK_NAME = "config_count_lock";
}

int QvConfigGeneration::current() {
    READ_LOCK_HOLD(config_count_hold, config_count_lock, LOCK_NAME);
    int g = inForce();
    return g;
}

int QvConfigGeneration::advance() {
    WRITE_LOCK_HOLD(config_count_hold, config_count_lock, LOCK_NAME);
    int g = inForce() + 1;
    putInForce(g);
    return g;
}

void QvConfigGeneration::set(int generation) {
    WRITE_LOCK_HOLD(config_count_hold, config_count_lock, LOCK_NAME);
    putInForce(generation);
}

void QvConfigStamp::setGeneration(int g) {
    WRITE_LOCK_HOLD(config_count_hold, QvConfigGeneration::config_count_lock, LOCK_NAME);
    __atomic_store_n(&config_generation, g, __ATOMIC_RELEASE);
}

// Readers take no lock: the stamp and the generation in force are each read
// atomically, and a query asks this of every machine it answers.
int QvConfigStamp::getGeneration() { return __atomic_load_n(&config_generation, __ATOMIC_ACQUIRE); }

bool QvConfigStamp::isCurrentGeneration() {
    return __atomic_load_n(&config_generation, __ATOMIC_ACQUIRE) == QvConfigGeneration::inForce();
}

#include "QvConfigGeneration.h"

Semaphore QvConfigGeneration::config_count_lock(1, 0, SEM_DEFAULT);
int QvConfigGeneration::in_force_ = 0;

namespace {
const char* const LOCK_NAME = "config_count_lock";
}

int QvConfigGeneration::current() {
    READ_LOCK(config_count_lock, LOCK_NAME);
    int g = inForce();
    RELEASE_LOCK(config_count_lock, LOCK_NAME);
    return g;
}

int QvConfigGeneration::advance() {
    WRITE_LOCK(config_count_lock, LOCK_NAME);
    int g = inForce() + 1;
    putInForce(g);
    RELEASE_LOCK(config_count_lock, LOCK_NAME);
    return g;
}

void QvConfigGeneration::set(int generation) {
    WRITE_LOCK(config_count_lock, LOCK_NAME);
    putInForce(generation);
    RELEASE_LOCK(config_count_lock, LOCK_NAME);
}

void QvConfigStamp::setGeneration(int g) {
    WRITE_LOCK(QvConfigGeneration::config_count_lock, LOCK_NAME);
    config_generation = g;
    RELEASE_LOCK(QvConfigGeneration::config_count_lock, LOCK_NAME);
}

int QvConfigStamp::getGeneration() {
    READ_LOCK(QvConfigGeneration::config_count_lock, LOCK_NAME);
    int g = config_generation;
    RELEASE_LOCK(QvConfigGeneration::config_count_lock, LOCK_NAME);
    return g;
}

bool QvConfigStamp::isCurrentGeneration() {
    READ_LOCK(QvConfigGeneration::config_count_lock, LOCK_NAME);
    bool same = config_generation == QvConfigGeneration::inForce();
    RELEASE_LOCK(QvConfigGeneration::config_count_lock, LOCK_NAME);
    return same;
}

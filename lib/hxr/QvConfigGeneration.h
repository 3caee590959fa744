// QvConfigGeneration: the generation of the configuration now in force (one
// count for the data-model objects and the configuration objects, so that
// they agree). The configuration loader stamps every object
// it builds with the generation it is building and advances the counter when
// the new configuration takes over; objects stamped with an older generation
// (or never stamped: -1) are not current. Stamps and the count are written
// under "config_count_lock" and read atomically without it.
#ifndef QV_CONFIGGENERATION_H
#define QV_CONFIGGENERATION_H

#include "Semaphore.h"

class QvConfigGeneration {
public:
    // The generation in force (0 before the first load).
    static int current();
    // Makes the next generation the one in force and returns it.
    static int advance();
    // Sets the generation in force (tests and a loader that restores one).
    static void set(int generation);

    // The generation in force read (and put in force) atomically, without
    // config_count_lock.
    static int inForce() { return __atomic_load_n(&in_force_, __ATOMIC_ACQUIRE); }
    static void putInForce(int n) { __atomic_store_n(&in_force_, n, __ATOMIC_RELEASE); }

    static Semaphore config_count_lock;

private:
    static int in_force_;
};

// The stamp every data-model object carries.
class QvConfigStamp {
public:
    QvConfigStamp() : config_generation(-1) {}
    virtual ~QvConfigStamp() {}

    // The loader's hook: the object belongs to generation `g`.
    void setGeneration(int g);
    // Stamps the object with the generation in force.
    void stampCurrent() { setGeneration(QvConfigGeneration::current()); }
    int getGeneration();
    // True when the object's generation is the one in force.
    bool isCurrentGeneration();

protected:
    int config_generation;
};

#endif

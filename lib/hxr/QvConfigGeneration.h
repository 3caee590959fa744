// QvConfigGeneration: the generation of the configuration now in force (the
// configuration object's global count, so that data-model objects and
// configuration objects agree). The configuration loader stamps every object
// it builds with the generation it is building and advances the counter when
// the new configuration takes over; objects stamped with an older generation
// (or never stamped: -1) are not current. Stamps are read and written under
// "config_count_lock".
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

    static Semaphore config_count_lock;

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

// ContextFactory: the registered creators of contexts by type id, through
// which decoding makes the object an id announces. A process registers its
// own classes at start (the resource manager registers its registrations, key
// sets and events); QV_ContextType is built in and makes a plain Context.
// Registration and lookup may happen from any thread.
#ifndef QV_CONTEXTFACTORY_H
#define QV_CONTEXTFACTORY_H

#include "QvType.h"

class Context;

class ContextFactory {
public:
    typedef Context* (*Allocator)();

    // Registers (or replaces) the creator of `type`; a null creator removes it. Returns 1.
    static int add_context_allocator(QV_Type type, Allocator fn);
    // The creator of `type`, null when none is registered.
    static Allocator allocator(QV_Type type);
    // A new object of `type` (reference count 0), or null with a log line
    // when no creator is registered or the creator gives nothing.
    static Context* allocate_context(QV_Type type);
};

#endif

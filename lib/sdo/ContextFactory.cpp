/*
 * Maps type ids to creator functions in one table for the process, guarded by a mutex. Creating an
 * object looks up the creator first and then calls it.
 */
#include "ContextFactory.h"

#include <mutex>
#include <unordered_map>

#include "Context.h"
#include "Dprintf.h"

namespace {

Context* newPlainContext() {
    return new Context;
}

struct Registry {
    std::mutex lock;
    std::unordered_map<int, ContextFactory::Allocator> creators;
    Registry() { creators[QV_ContextType] = newPlainContext; }
};

// Built on first use, so registering from another file's static initialisers works whatever their
// order.
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

int ContextFactory::add_context_allocator(QV_Type type, Allocator fn) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (fn)
        r.creators[type] = fn;
    else
        r.creators.erase(type);
    return 1;
}

ContextFactory::Allocator ContextFactory::allocator(QV_Type type) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.creators.find(type);
    return it == r.creators.end() ? nullptr : it->second;
}

Context* ContextFactory::allocate_context(QV_Type type) {
    // The lock is already released when fn runs, so a creator may use the factory itself without
    // deadlocking on the non-recursive mutex.
    Allocator fn = allocator(type);
    Context* c = fn ? fn() : nullptr;
    if (!c)
        dprintfx(D_ALWAYS, "%s: No data object of type %d (%s) can be made: no factory is registered for it.\n",
                 dprintf_command(), (int)type, type_to_string(type));
    return c;
}

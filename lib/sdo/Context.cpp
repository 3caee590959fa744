/*
 * Keeps attributes in two parallel arrays and moves them to and from a stream. Encoding sends each
 * kept id through route_variable, which gets the value from fetch; decoding reads an id, builds
 * the value and passes it to insert, which stores it through do_insert. Kept contexts are shared
 * by reference while other values are private copies, and releaseKept undoes whichever applies.
 */
#include "Context.h"

#include <cstdlib>

#include "ContextFactory.h"
#include "Dprintf.h"
#include "QvExcept.h"
#include "QvStream.h"
#include "RefHold.h"

namespace {
// Trace of each attribute routed by route_variable.
const DebugFlags ROUTE_TRACE = 0x400ULL;
}  // namespace

Context::Context()
    : context_lock(1, SEM_DEFAULT, SEM_LAZY), ref_lock(1, SEM_DEFAULT, SEM_LAZY), ref_count(0), attr_names(0, 5), attr_values(0, 5) {}

Context::~Context() {
    for (int i = 0; i < attr_values.count && i < attr_values.max; ++i) {
        releaseKept(attr_values.rep[i]);
        attr_values.rep[i] = nullptr;
    }
}

// ---------------------------------------------------------------- references

// The count is changed atomically; ref_lock is kept for classes that guard
// more than the count with it.
int Context::get_ref(const char*) { return __atomic_add_fetch(&ref_count, 1, __ATOMIC_ACQ_REL); }

// After a return of 0 the object is gone, so the result comes from the local n and callers must
// not touch the context again.
int Context::rel_ref(const char*) {
    int n = __atomic_sub_fetch(&ref_count, 1, __ATOMIC_ACQ_REL);
    if (n < 0) qvexcept("Context reference count below 0", __FILE__, __LINE__);
    if (n == 0) delete this;
    return n;
}

// ---------------------------------------------------------------- routing

int Context::route(QvStream& s) {
    switch (s.op()) {
    case XDR_ENCODE: {
        // Only encoding handles the type id here; decoding starts at the first attribute id, so
        // the type id must already have been read from the stream.
        if (!route_type_id(s) || !encode(s)) return 0;
        int end = QV_EndOfContext;
        return s.route(end);
    }
    case XDR_DECODE:
        for (;;) {
            int id = 0;
            if (!s.route(id)) {
                dprintfx(D_XDR, "%s: The record ended inside a %s object.\n", dprintf_command(), type_name());
                return 0;
            }
            if (id == QV_EndOfContext) return 1;
            if (!decode((QV_Specification)id, s)) {
                dprintfx(D_ALWAYS, "%s: Failed to decode %s (%d) of a %s object.\n", dprintf_command(),
                         specification_name(id), id, type_name());
                return 0;
            }
        }
    default:
        return 1;
    }
}

int Context::encode(QvStream& s) {
    for (int i = 0; i < attr_names.count && i < attr_names.max; ++i) {
        int id = std::atoi(attr_names.rep[i].c_str());
        if (!route_variable(s, (QV_Specification)id, __PRETTY_FUNCTION__)) return 0;
    }
    return 1;
}

int Context::decode(QV_Specification id, QvStream& s) {
    static const char* const who = "virtual int Context::decode(QV_Specification, QvStream&)";
    Element* v = nullptr;
    if (!Element::route_decode(s, v)) return 0;
    // A null value counts as success: the attribute is skipped and the record goes on.
    if (!v) return 1;
    // A context value survives only when insert takes a reference of its own.
    RefHold<Context> held(dynamic_cast<Context*>(v), who);
    return insert(id, v) ? 1 : 0;
}

int Context::route_variable(QvStream& s, QV_Specification id, const char* caller) {
    const char* where = caller ? caller : __PRETTY_FUNCTION__;
    Element* v = fetch(id);
    int rc = 0;
    if (v) {
        int i = id;
        // The value follows only if its id went out. When fetch gives null, rc stays 0 and the
        // caller's encoding fails.
        rc = s.route(i) && v->route(s);
        v->deallocate();
    }
    if (rc)
        dprintfx(ROUTE_TRACE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), specification_name(id), (long)id,
                 where);
    else
        dprintfx(D_CATALOG | D_NOHEADER | D_ALWAYS, 33, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n",
                 dprintf_command(), specification_name(id), (long)id, where);
    return rc;
}

// ---------------------------------------------------------------- kept attributes

int Context::keptIndex(int id) {
    string key(id);
    for (int i = 0; i < attr_names.count && i < attr_names.max; ++i)
        if (attr_names.rep[i] == key) return i;
    return -1;
}

void Context::releaseKept(Element* e) {
    if (!e) return;
    if (Context* c = dynamic_cast<Context*>(e))
        c->rel_ref("Context::releaseKept");
    else
        e->deallocate();
}

// The value is given up even when do_insert returns 0, so callers must not use a non-context value
// afterwards.
int Context::insert(QV_Specification id, Element* value) {
    int rc = do_insert(id, value);
    if (value) value->deallocate();
    return rc;
}

int Context::do_insert(QV_Specification id, Element* value) {
    if (!value) return 1;
    Element* keep;
    if (Context* c = dynamic_cast<Context*>(value)) {
        // The reference is taken before the old value is released below. Re-inserting a context
        // whose only reference is this one goes 1, 2, 1; the other order would reach 0 and delete
        // it.
        c->get_ref("Context::do_insert");
        keep = c;
    } else {
        keep = value->copy();
        // A copy that is the value itself would dangle once insert deallocates it. Returning 1
        // lets decoding continue, and an earlier value of the id stays in place.
        if (!keep || keep == value) {
            dprintfx(D_ALWAYS, "%s: A %s value of %s (%d) cannot be copied and is not kept.\n", dprintf_command(),
                     value->type_name(), specification_name(id), (int)id);
            return 1;
        }
    }
    int i = keptIndex(id);
    if (i >= 0) {
        releaseKept(attr_values.rep[i]);
        attr_values.rep[i] = keep;
        return 1;
    }
    // Both arrays grow together, since keptIndex finds a value by the position of its id.
    attr_names.insert(string((int)id));
    attr_values.insert(keep);
    return 1;
}

Element* Context::fetch(QV_Specification id) {
    int i = keptIndex(id);
    if (i < 0) return nullptr;
    Element* e = attr_values.rep[i];
    if (!e) return nullptr;
    // A context is handed out as itself: its deallocate() does nothing.
    return dynamic_cast<Context*>(e) ? e : e->copy();
}

Element* Context::fetch(const char* name) {
    if (!name || !*name) return nullptr;
    int id = -1;
    const char* p = name;
    while (*p >= '0' && *p <= '9') ++p;
    // At most nine digits are taken as a number, so atoi cannot overflow an int: "5004" becomes
    // 5004, while a ten-digit text is looked up as a name.
    if (!*p && p - name < 10)
        id = std::atoi(name);
    else
        id = specification_id(name);
    if (id < 0) return nullptr;
    return fetch((QV_Specification)id);
}

Context* Context::allocate_context(QV_Type type) {
    return ContextFactory::allocate_context(type);
}

int Context::routeKeepingRefresh(QvStream& s) {
    // The qualified call matters: a list class overrides route to come here, so a virtual call
    // would recurse without end. Its own encode and decode are still reached.
    if (!s.isDecoding()) return Context::route(s);
    refresh_t saved = s.refreshRoute();
    int rc = Context::route(s);
    s.setRefreshRoute(saved);
    return rc;
}

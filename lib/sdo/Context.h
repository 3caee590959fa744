// Context: a data object made of attributes addressed by QV_Specification ids;
// the base of jobs, steps, machines, events, registrations and the lists.
//
// Routing (route): the type id (sub_type()), then the attributes that
// encode() writes as (int id, object) pairs, then the int QV_EndOfContext.
// Decoding reads ids up to QV_EndOfContext and hands each to decode(id, s).
// The base attribute handling keeps the attributes that a class does not
// handle itself in two arrays (the id in decimal and a copy of the value), so
// that they are routed on again; classes override encode/decode/insert/fetch
// for their own ids.
//
// Life: a context is reference counted (get_ref / rel_ref; 0 at construction;
// the rel_ref that reaches 0 deletes it; below 0 aborts); deallocate() does
// nothing.
#ifndef QV_CONTEXT_H
#define QV_CONTEXT_H

#include "Element.h"
#include "Semaphore.h"
#include "Vector.h"

class NameRef;
class QvStream;

class Context : public Element {
public:
    Context();
    ~Context() override;

    QV_Type type() override { return QV_ContextType; }
    QV_Type sub_type() override { return QV_ContextType; }
    void deallocate() override {}
    int route(QvStream& s) override;
    // The Context routing; decoding leaves the stream's refresh route as it
    // was (list classes, whose members change it, route through this).
    int routeKeepingRefresh(QvStream& s);
    void clear() override {}

    using Element::type_name;
    virtual const char* type_name() const { return "Context"; }
    // Writes the attributes as (int id, object) pairs (the base: the kept attributes).
    virtual int encode(QvStream& s);
    // Reads the value of attribute `id`. The base decodes one object and hands
    // it to insert(id, value); a context that insert did not keep is freed.
    virtual int decode(QV_Specification id, QvStream& s);
    // A new object holding the value of an attribute (released by the caller
    // with deallocate()), or null. The base looks in the kept attributes.
    virtual Element* fetch(QV_Specification id);
    // The same by specification name (or by the id in decimal).
    virtual Element* fetch(const char* name);
    // do_insert(id, value), then value->deallocate(); what do_insert returned.
    virtual int insert(QV_Specification id, Element* value);
    // Takes the value of an attribute: 1 when it was taken or deliberately
    // ignored, 0 to fail a decoding. The base keeps a copy of a value element
    // and a reference on a context, replacing an earlier value of the id.
    virtual int do_insert(QV_Specification id, Element* value);
    virtual int verify_content() { return 1; }
    virtual void do_init() {}
    // The compact form of a class; the base routes nothing.
    virtual int routeFastPath(QvStream&) { return 1; }
    virtual Element* fetch_reference(NameRef*) { return nullptr; }
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    // The count, read without the lock (for traces).
    virtual int display_ref() { return ref_count; }
    // Locks held while the object is routed; classes whose objects change
    // while they are routed override them.
    virtual void contextLock(QvStream*) {}
    virtual void contextReadLock(QvStream*) {}
    virtual void contextUnLock(QvStream*) {}

    // Writes attribute `id`: the int id and the object fetch(id). Logged as
    // routed (flag 0x400) or failed (catalogue 33/2), naming `caller` (the
    // encoding operation; this routine's own signature when null).
    int route_variable(QvStream& s, QV_Specification id, const char* caller = nullptr);

    // A new empty object of a type id through the registered factories; null
    // (logged) when no factory is registered for it.
    static Context* allocate_context(QV_Type type);

    Semaphore context_lock;
    Semaphore ref_lock;
    int ref_count;
    // The kept attributes: ids (decimal text) and values, index by index.
    Vector<string> attr_names;
    Vector<Element*> attr_values;

private:
    int keptIndex(int id);
    static void releaseKept(Element* e);
};

#endif

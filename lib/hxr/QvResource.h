// QvResource: one consumable resource of a machine ("ConsumableCpus",
// "ConsumableMemory", ...): its configured (initial) amount, the amount
// available, the amount in use and its flags.
// QvResourceList: the machine's resources in order, each held with one
// reference; routed as an array of resource objects and decoded in place by
// resource name.
#ifndef QV_QVRESOURCE_H
#define QV_QVRESOURCE_H

#include <cstdint>

#include "Context.h"
#include "QvString.h"
#include "UiList.h"

enum {
    QVRES_FLAG_RESOURCES_FROM_STARTD = 1,      // the amount was reported by the startd
    QVRES_FLAG_GET_RESOURCES_FROM_STARTD = 2,  // the configuration said "ALL": take the startd's amount
    QVRES_FLAG_AUTOMATIC = 4                   // created by the system, not configured
};

class QvResource : public Context {
public:
    QvResource() : _initial(0), _value(0), _used(0), _flags(0) {}
    QvResource(const string& name, int64_t initial)
        : _name(name), _initial(initial), _value(initial), _used(0), _flags(0) {}
    ~QvResource() override {}

    QV_Type sub_type() override { return QV_ResourceType; }
    const char* type_name() override { return "QvResource"; }
    const char* type_name() const override { return "QvResource"; }

    const string& name() const { return _name; }
    void setName(const string& n) { _name = n; }
    int64_t initial() const { return _initial; }
    // Sets the configured amount (and the available amount with it).
    void initial(int64_t v) {
        _initial = v;
        _value = v;
    }
    int64_t value() const { return _value; }
    void setValue(int64_t v) { _value = v; }
    int64_t used() const { return _used; }
    void setUsed(int64_t v) { _used = v; }
    int flags() const { return _flags; }
    void setFlag(int f) { _flags |= f; }
    void clearFlag(int f) { _flags &= ~f; }
    bool hasFlag(int f) const { return (_flags & f) != 0; }

    // The startd reported the amount: flag QVRES_FLAG_RESOURCES_FROM_STARTD
    // set, the amount taken as the configured and available amount.
    void gotResourcesFromStartd(int64_t v) {
        setFlag(QVRES_FLAG_RESOURCES_FROM_STARTD);
        initial(v);
    }

    // "name(available,initial)", the name marked "+" when the startd reported
    // the amount and "<" when the system made the resource; returns the flag bits worth a footnote
    // (2: reported by the startd, 4: created automatically).
    virtual int display(string& out, const char* unused, int detail);

    virtual Element* key() { return Element::allocate_string(_name); }
    virtual bool matches(Element* k);
    virtual int enableRoute() { return 1; }

    Element* fetch(QV_Specification id) override;
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

private:
    string _name;
    int64_t _initial;
    int64_t _value;
    int64_t _used;
    int _flags;
};

class QvResourceList {
public:
    typedef UiList<QvResource>::cursor_t cursor_t;

    QvResourceList() {}
    ~QvResourceList() { clear(); }
    QvResourceList(const QvResourceList& other) { *this = other; }
    // Copies every resource.
    QvResourceList& operator=(const QvResourceList& other);

    // The index-th resource of that name (names compared ignoring case), null when absent.
    QvResource* getResource(const string& name, int index = 0);
    QvResource* getFirstResource(cursor_t& cur) { return _list.first(cur); }
    QvResource* getNextResource(cursor_t& cur) { return _list.next(cur); }
    int size() const { return _list.size(); }
    // Adds a resource (taking a reference).
    void add(QvResource* r);
    // Removes every resource (giving back the references).
    void clear();

    // Array of resource objects, decoded in place by name; `changed` is set
    // when a resource came, went or changed its amounts.
    int encode(QvStream& s, int id);
    int decode(QvStream& s, int id, bool& changed);

    UiList<QvResource>& list() { return _list; }

private:
    UiList<QvResource> _list;
};

#endif

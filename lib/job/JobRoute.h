// Routing helpers shared by the job data model classes and the events.
//
// Scalar attributes are described by a table per class (id, kind, field), so
// a new attribute is one table line: encode writes every line's (id, value),
// decode finds the line of a received id, fetch makes a value object of it.
// Nested objects are routed as whole objects (type id, then the value); a
// decoder reads the type id first and refuses any type other than the one
// the attribute holds before it decodes anything.
#ifndef QV_JOBROUTE_H
#define QV_JOBROUTE_H

#include <memory>
#include <type_traits>
#include <vector>

#include "Context.h"
#include "Dprintf.h"
#include "JobTypes.h"
#include "QvAttrRoute.h"
#include "QvStream.h"
#include "QvString.h"
#include "RefHold.h"
#include "UiList.h"
#include "Vector.h"

namespace qv_job {

enum AttrKind {
    K_INT,     // int
    K_LONG,    // long (times, sizes): 64 bits on the wire
    K_STRING,  // string
    K_STRINGS, // Vector<string>
    K_DOUBLE,  // double
    K_INTS     // Vector<int>
};

template <class C>
struct Attr {
    int id;
    AttrKind kind;
    void* (*field)(C*);
};

// One attribute: the id, then its value as a data object.
int putAttr(QvStream& s, int id, AttrKind kind, void* field);
// The value of a received attribute into the field; fails (logged) on a value of another kind.
int getAttr(QvStream& s, int id, AttrKind kind, void* field);
// A new value object holding the field (released with deallocate()).
Element* fetchAttr(AttrKind kind, void* field);

// Whether two fields of one kind hold the same value.
int sameAttr(AttrKind kind, void* a, void* b);

// A default-constructed object of the class, never changed (null for a class
// that cannot be made on its own).
template <class C>
C* defaultsOf() {
    if constexpr (std::is_default_constructible<C>::value) {
        static C* const d = new C;
        return d;
    } else {
        return nullptr;
    }
}

// The attributes a reply names (a job query's attribute-id vector): while a
// selection is held on a thread, the job model classes it encodes on that
// thread write only the attributes, nested objects included, whose ids it
// names. No selection (or an empty one): every attribute.
class AttributeSelection {
public:
    explicit AttributeSelection(const SimpleVector<int>* ids);
    bool all() const { return ids_.empty(); }
    bool wants(int id) const;
    // The positions in `table` of the attributes it names, found once per
    // table (by the thread that holds the selection).
    template <class C>
    const std::vector<int>& entriesOf(const Attr<C>* table, int n) const {
        for (const auto& e : entries_)
            if (e->table == table) return e->positions;
        entries_.emplace_back(new Entries{table, {}});
        for (int i = 0; i < n; ++i)
            if (wants(table[i].id)) entries_.back()->positions.push_back(i);
        return entries_.back()->positions;
    }

private:
    struct Entries {
        const void* table;
        std::vector<int> positions;
    };
    mutable std::vector<std::unique_ptr<Entries>> entries_;
    std::vector<int> ids_;  // sorted
    // The ids as bits from ids_.front() on, when they span few enough: the
    // test made for every attribute of every object a reply encodes.
    std::vector<bool> bits_;
};

// Holds a selection for the encoding on this thread for its lifetime; a
// selection of every attribute holds none.
class SelectionHold {
public:
    explicit SelectionHold(const AttributeSelection* sel);
    ~SelectionHold();
    SelectionHold(const SelectionHold&) = delete;
    SelectionHold& operator=(const SelectionHold&) = delete;

private:
    const AttributeSelection* saved_;
};

// Whether the attribute `id` is to be encoded on this thread now.
bool wanted(int id);
// The selection held on this thread; null: every attribute.
const AttributeSelection* heldSelection();

// The attributes of `obj` that differ from those of a new object of its
// class: a receiver decodes into a new object, which holds the others
// already, so a queue of steps with mostly empty variables stays small.
template <class C>
int encodeAttrs(QvStream& s, C* obj, const Attr<C>* table, int n) {
    C* d = defaultsOf<C>();
    auto one = [&](int i) {
        if (d && sameAttr(table[i].kind, table[i].field(obj), table[i].field(d))) return 1;
        return putAttr(s, table[i].id, table[i].kind, table[i].field(obj));
    };
    if (const AttributeSelection* sel = heldSelection()) {
        // Only the attributes the selection names, in the table's order.
        for (int i : sel->entriesOf(table, n))
            if (!one(i)) return 0;
        return 1;
    }
    for (int i = 0; i < n; ++i)
        if (!one(i)) return 0;
    return 1;
}

template <class C>
const Attr<C>* findAttr(const Attr<C>* table, int n, int id) {
    for (int i = 0; i < n; ++i)
        if (table[i].id == id) return &table[i];
    return nullptr;
}

// Reads the type id of a nested object. A null object sets isNull; a type
// other than `expected` fails with a log line naming the attribute `id`.
int readObjectType(QvStream& s, int id, int expected, bool& isNull);

// Decodes a nested object of type `expected` into a new object made by
// `make`. On success `out` is the object with one reference for the caller
// (taken with `label`), or null for a null object. On failure nothing is kept.
template <class T>
int decodeNew(QvStream& s, int id, int expected, T* (*make)(), T*& out, const char* label) {
    out = nullptr;
    bool isNull = false;
    if (!readObjectType(s, id, expected, isNull)) return 0;
    if (isNull) return 1;
    RefHold<T> obj(make(), label);
    if (!obj) return 0;
    // The type id has been read: the object reads its value.
    if (!obj->route(s)) return 0;
    out = obj.release();
    return 1;
}

// decodeNew, then hands the object (or null) to `keep`, which takes its own
// reference: the decoder's reference is released.
template <class T, class Keep>
int decodeNewInto(QvStream& s, int id, int expected, T* (*make)(), Keep keep, const char* label) {
    T* obj = nullptr;
    if (!decodeNew<T>(s, id, expected, make, obj, label)) return 0;
    RefHold<T> decoded = RefHold<T>::adopt(obj, label);
    keep(obj);
    return 1;
}

// Decodes a nested object of type `expected` into `obj` in place; a null
// object is refused.
int decodeInto(QvStream& s, int id, int expected, Element& obj);

// A nested object written as a whole (a null pointer as the null type).
int putObject(QvStream& s, Element* e);

// A usage record: in the attribute form an array of 18 64-bit integers, on
// the fast path 18 64-bit words.
int putUsage(QvStream& s, int id, const rusage64& u);
int getUsage(QvStream& s, int id, rusage64& u);
int routeUsage(QvStream& s, rusage64& u);

// A list of nested objects (the list holds one reference on each, taken
// with `ref`): an array of whole objects, left out when the list is empty.
template <class T>
int putObjectList(QvStream& s, int id, UiList<T>& list) {
    if (list.size() == 0) return 1;
    if (!qv_attr::putObjectArrayHeader(s, id, list.size())) return 0;
    for (UiLink<T>* l = list.listFirst; l; l = l->next)
        if (!putObject(s, l->elem)) return 0;
    return 1;
}

// Replaces `list` by the objects of a received array, each of type
// `expected`; a null object or one of another type fails the decoding and
// the list keeps what was read before the failure.
template <class T>
int getObjectList(QvStream& s, int id, int expected, T* (*make)(), UiList<T>& list, const char* ref) {
    int count = 0;
    if (!qv_attr::getObjectArrayHeader(s, id, count)) return 0;
    while (T* old = list.delete_first()) old->rel_ref(ref);
    for (int i = 0; i < count; ++i) {
        T* obj = nullptr;
        if (!decodeNew<T>(s, id, expected, make, obj, ref)) return 0;
        if (!obj) {
            dprintfx(D_ALWAYS, "%s: %s (%d) holds a null object.\n", dprintf_command(), specification_name(id), id);
            return 0;
        }
        list.insert_last(obj);  // the decoder's reference becomes the list's
    }
    return 1;
}

// Gives back every object of a list.
template <class T>
void clearObjectList(UiList<T>& list, const char* ref) {
    while (T* old = list.delete_first()) old->rel_ref(ref);
}

// The count of an object sequence on the fast path: written, or read and
// checked against the bound of decoded object arrays.
int routeCount(QvStream& s, int& count, const char* what);

// Processor numbers as ranges joined by one blank ("0-3 8"), in the order given.
string cpuRangesText(const Vector<int>& cpus);

// A copy of `text` in malloc'd storage (never null unless memory runs out).
char* dupText(const string& text);

}  // namespace qv_job

#endif

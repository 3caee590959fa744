// Element: the base of every data object, a typed value (integer, string,
// array, ...) or a Context (a set of attributes). On a stream an object is its
// type id (int, the object's sub_type()) followed by its value; the layout of
// every kind is in docs/wire-objects.md.
//
// route(s) on an encoding stream writes the whole object, type id first. On a
// decoding stream it reads the value only: the type id has been read already
// by route_decode, which is how objects are read. Code that routes one object
// in both directions uses the stream: s.route(obj) (in place) or
// s.route(ptr) (a null pointer is written as QV_NullType and read back as
// null; decoding into a null pointer makes the object).
#ifndef QV_ELEMENT_H
#define QV_ELEMENT_H

#include <cstdint>

#include "QvSpecification.h"
#include "QvString.h"
#include "QvType.h"
#include "Vector.h"

class Context;
class GenericVector;
class QvStream;

// Operators of the expression operations.
enum Operator {
    QV_OP_PLUS,
    QV_OP_MINUS,
    QV_OP_TIMES,
    QV_OP_DIVIDE,
    QV_OP_LT,
    QV_OP_LE,
    QV_OP_GT,
    QV_OP_GE,
    QV_OP_EQ,
    QV_OP_NE,
    QV_OP_AND,
    QV_OP_OR,
    QV_OP_NOT
};

// A plain tagged value.
struct ELEM {
    int type;  // a QV_Type
    union {
        int integer;
        int64_t int64;
        double real;
        char* text;  // malloc'd, owned by the ELEM's holder
        void* pointer;
    } val;
};

class Element {
public:
    // Class-wide trace setting of the data objects (nonzero: trace routing).
    static int trace_sdo;

    // Deepest nesting of objects inside objects that decoding accepts.
    static const int MAX_NESTING = 64;

    Element() {}
    virtual ~Element() {}

    virtual QV_Type type() = 0;
    virtual QV_Type sub_type() { return type(); }
    virtual const char* type_name() { return type_to_string(sub_type()); }
    // Conversions: 0 (argument untouched) when the element has no such value.
    virtual string& to_string(string& s) {
        s = "";
        return s;
    }
    virtual int to_int(int&) { return 0; }
    virtual int to_int64(int64_t&) { return 0; }
    virtual int to_float(double&) { return 0; }
    virtual int to_vector(GenericVector&) { return 0; }
    virtual int to_ELEM(ELEM*&) { return 0; }
    // Frees the element (contexts override it: their life is their reference count).
    virtual void deallocate() { delete this; }
    virtual int route(QvStream& s) = 0;
    // Expression operations: null when the operation is not defined for the element.
    virtual Element* arithmetic(Element*, Operator) { return nullptr; }
    virtual Element* logical(Element*, Operator) { return nullptr; }
    virtual Element* unary_plus() { return nullptr; }
    virtual Element* unary_minus() { return nullptr; }
    virtual Element* unary_not() { return nullptr; }
    virtual Element* eval(Vector<Context*>&) { return nullptr; }
    // A copy to keep; the default is the object itself (value classes make new ones).
    virtual Element* copy() { return this; }
    virtual void clear() = 0;

    // Reads one object. With a null `e` a new object of the type read is made
    // (value kinds here, contexts through the context factory) and stored in
    // `e` only when the whole object was read; a null object read leaves `e`
    // null. With an object in `e`, the value is decoded into it in place; the
    // type read must be its type. Unknown or unexpected type ids, nesting
    // deeper than MAX_NESTING and failures of the value fail with a log line.
    // Returns 1 on success, 0 on failure.
    static int route_decode(QvStream& s, Element*& e);

    // Marks one level of nested decoding on this thread while it lives;
    // decoders refuse to go on when tooDeep() (more than MAX_NESTING levels).
    class DecodeNesting {
    public:
        DecodeNesting();
        ~DecodeNesting();
        bool tooDeep() const;

    private:
        DecodeNesting(const DecodeNesting&) = delete;
        DecodeNesting& operator=(const DecodeNesting&) = delete;
    };

    // Frees an object that route_decode created: a context that nobody holds
    // (reference count 0) is deleted, other elements are deallocated; a
    // context with references is left to its holders. Null is ignored.
    static void release_decoded(Element* e);

    // New value objects, released with deallocate().
    static Element* allocate_int(int v);
    static Element* allocate_int64(int64_t v);
    static Element* allocate_float(double v);
    static Element* allocate_string(const string& s);
    static Element* allocate_string(const char* s);

protected:
    // Encoding stream: writes sub_type() as the type id. Decoding: nothing.
    int route_type_id(QvStream& s);

private:
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
};

#endif

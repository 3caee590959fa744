/*
 * Gives single values and arrays a common element form that can be printed, copied and routed
 * through a QvStream. Routing handles the type id first and stops there if that fails, so the
 * value is not touched. An array keeps an element type and a vector of that type in step: reset
 * replaces both, and the switches on the type pick the matching typed vector. An array of objects
 * also owns its elements, holding contexts by reference and deallocating the others.
 */
#include "ValueElement.h"

#include <climits>
#include <cstdio>

#include "Context.h"
#include "Dprintf.h"
#include "QvStream.h"
#include "VectorRoute.h"

// ---------------------------------------------------------------- scalars

string& IntegerElement::to_string(string& s) {
    s = string(value);
    return s;
}

int IntegerElement::route(QvStream& s) {
    return route_type_id(s) && s.route(value);
}

string& Int64Element::to_string(string& s) {
    s = string((long long)value);
    return s;
}

int Int64Element::to_int(int& v) {
    // 2147483648 is one above INT_MAX, so it returns 0 and leaves v as it was.
    if (value < INT_MIN || value > INT_MAX) return 0;
    v = (int)value;
    return 1;
}

int Int64Element::route(QvStream& s) {
    // Routing through a local copy means a failed read leaves value unchanged.
    long long v = value;
    if (!route_type_id(s) || !s.route(v)) return 0;
    value = v;
    return 1;
}

string& FloatElement::to_string(string& s) {
    s = string(value);
    return s;
}

int FloatElement::route(QvStream& s) {
    return route_type_id(s) && s.route(value);
}

int StringElement::route(QvStream& s) {
    return route_type_id(s) && s.route(value);
}

// ---------------------------------------------------------------- arrays

ArrayElement::ArrayElement(QV_Type element_type) : _element_type(QV_StringType), _vec(nullptr) {
    // An element type that reset rejects gives an empty string array, so _vec is set either way.
    if (!reset(element_type)) reset(QV_StringType);
}

ArrayElement::ArrayElement(const Vector<string>& v) : _element_type(QV_StringType), _vec(new Vector<string>(v)) {}

ArrayElement::ArrayElement(const Vector<int>& v) : _element_type(QV_IntegerType), _vec(new Vector<int>(v)) {}

ArrayElement::~ArrayElement() {
    destroy();
}

int ArrayElement::size() const {
    return _vec ? _vec->size() : 0;
}

void ArrayElement::releaseElements() {
    Vector<Element*>* v = elements();
    if (!v) return;
    for (int i = 0; i < v->count && i < v->max; ++i) {
        Element* e = v->rep[i];
        // The slot is emptied before its object is let go, so the vector does not keep a pointer
        // to a released element.
        v->rep[i] = nullptr;
        if (!e) continue;
        if (Context* c = dynamic_cast<Context*>(e))
            c->rel_ref("ArrayElement");
        else
            e->deallocate();
    }
    v->clear();
}

void ArrayElement::destroy() {
    // This must come before the delete, since the vector holds the pointers needed to release the
    // objects.
    releaseElements();
    delete _vec;
    _vec = nullptr;
}

int ArrayElement::reset(QV_Type t) {
    GenericVector* v;
    switch (t) {
    case QV_StringType: v = new Vector<string>(0, 5); break;
    case QV_IntegerType: v = new Vector<int>(0, 5); break;
    case QV_Int64Type: v = new Vector<long long>(0, 5); break;
    case QV_FloatType: v = new Vector<double>(0, 5); break;
    case QV_ElementType: v = new Vector<Element*>(0, 5); break;
    default: return 0;
    }
    // The old contents go only once the new vector exists, so an unknown type returns 0 with the
    // array intact.
    destroy();
    _vec = v;
    _element_type = t;
    return 1;
}

// On success the array takes over e, with its own reference if e is a context. On 0 nothing was
// stored and e stays with the caller.
int ArrayElement::add(Element* e) {
    Vector<Element*>* v = elements();
    if (!v || !e) return 0;
    if (Context* c = dynamic_cast<Context*>(e)) c->get_ref("ArrayElement::add");
    v->insert(e);
    return 1;
}

void ArrayElement::clear() {
    releaseElements();
    if (_vec) {
        QV_Type t = _element_type;
        // Resetting to the current type swaps in an empty vector and keeps the element type.
        reset(t);
    }
}

string& ArrayElement::to_string(string& s) {
    s = "";
    int n = size();
    for (int i = 0; i < n; ++i) {
        if (i) s += " ";
        switch (_element_type) {
        case QV_StringType: s += (*strings())[i]; break;
        case QV_IntegerType: s += string((*ints())[i]); break;
        case QV_Int64Type: s += string((*int64s())[i]); break;
        case QV_FloatType: s += string((*floats())[i]); break;
        case QV_ElementType: {
            Element* e = (*elements())[i];
            string t;
            // A null object adds no text but keeps its separator: A, null, B prints with two
            // spaces between A and B.
            if (e) s += e->to_string(t);
            break;
        }
        default: break;
        }
    }
    return s;
}

namespace {
template <class T>
int copyInto(Vector<T>* src, GenericVector& dst) {
    // The cast succeeds only if the destination holds the same T; an integer array asked to fill a
    // string vector returns 0 and changes nothing.
    SimpleVector<T>* d = dynamic_cast<SimpleVector<T>*>(&dst);
    if (!src || !d) return 0;
    *d = *src;
    return 1;
}
}  // namespace

int ArrayElement::to_vector(GenericVector& v) {
    switch (_element_type) {
    case QV_StringType: return copyInto(strings(), v);
    case QV_IntegerType: return copyInto(ints(), v);
    case QV_Int64Type: return copyInto(int64s(), v);
    case QV_FloatType: return copyInto(floats(), v);
    default: return 0;  // objects stay with the array that owns them
    }
}

Element* ArrayElement::copy() {
    switch (_element_type) {
    case QV_StringType: return new ArrayElement(*strings());
    case QV_IntegerType: return new ArrayElement(*ints());
    default: break;
    }
    ArrayElement* a = new ArrayElement(_element_type);
    switch (_element_type) {
    case QV_Int64Type: *a->int64s() = *int64s(); break;
    case QV_FloatType: *a->floats() = *floats(); break;
    case QV_ElementType: {
        Vector<Element*>* v = elements();
        // Null slots are skipped, so a copy of A, null, B has two elements and B moves from index
        // 2 to 1.
        for (int i = 0; i < v->count && i < v->max; ++i)
            if (v->rep[i]) a->add(v->rep[i]->copy());
        break;
    }
    default: break;
    }
    return a;
}

int ArrayElement::route(QvStream& s) {
    static const char* const who = "virtual int ArrayElement::route(QvStream&)";
    if (!route_type_id(s)) return 0;
    int et = _element_type;
    if (!s.route(et)) return 0;
    if (s.isDecoding()) {
        if (et != _element_type) {
            // Switching to the received type must precede the switch below, which picks the vector
            // to fill: a string array that receives 1 becomes an integer array.
            if (!reset((QV_Type)et)) {
                dprintfx(D_ALWAYS, "%s: %s: received an array of the unknown element type %d.\n", dprintf_command(),
                         who, et);
                return 0;
            }
        } else {
            clear();
        }
    }
    switch (_element_type) {
    case QV_StringType: return qv_route::route_vector(s, *strings());
    case QV_IntegerType: return qv_route::route_vector(s, *ints());
    case QV_Int64Type: return qv_route::route_vector(s, *int64s());
    case QV_FloatType: return qv_route::route_vector(s, *floats());
    case QV_ElementType: {
        Vector<Element*>* v = elements();
        int rc = qv_route::route_vector(s, *v);
        // This runs even when rc is 0, because releaseElements later drops one reference for each
        // context in the vector, including those from a partial read.
        if (s.isDecoding()) {
            // The array holds a reference on each decoded context, as add() does.
            for (int i = 0; i < v->count && i < v->max; ++i)
                if (Context* c = dynamic_cast<Context*>(v->rep[i])) c->get_ref("ArrayElement::route");
        }
        return rc;
    }
    default: return 0;
    }
}

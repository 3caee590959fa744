// Routing of array elements and of whole arrays on a QvStream, shared by
// Vector<T>::route, the array data object and the routable standard containers.
//
// Array form: int count, int increment, then the count elements. Decoding
// checks the count against MAX_ROUTED_COUNT and grows the block with what
// actually arrives (a count that lies costs no more than the elements really
// sent); after a complete decode the capacity is exactly the count. A negative
// count fails and leaves the array empty and growable. After a failure inside
// the elements, the elements read so far stay (count = those read).
//
// Element routing: string, int, unsigned int, long long, double and datum by
// the stream's own routines; a pointer to a data object (Element or a class
// derived from it) as a whole object. Decoding a pointer slot creates a new
// object, which must be of the slot's class. The arrays never own what pointer
// slots point to; in XDR_FREE direction pointer slots are left alone.
#ifndef QV_VECTORROUTE_H
#define QV_VECTORROUTE_H

#include <new>
#include <type_traits>
#include <utility>

#include "Datum.h"
#include "Dprintf.h"
#include "QvStream.h"
#include "QvString.h"
#include "SimpleVector.h"

class Element;

// Frees an object that decoding created (defined with Element).
void qv_release_decoded(Element* e);
// Type id of a decoded object, for messages (defined with Element).
int qv_element_type_id(Element* e);

namespace qv_route {

// Upper bound of the count of one decoded array or container.
const int MAX_ROUTED_COUNT = 1 << 24;
// The first block a decoded array gets; it doubles as elements arrive.
const int FIRST_BLOCK = 1024;
// route_vector_size allocates the whole count at once, so its bound is lower.
const int SIZE_ONLY_LIMIT = 1 << 16;

inline int item(QvStream& s, string& v) { return s.route(v); }
inline int item(QvStream& s, int& v) { return s.route(v); }
inline int item(QvStream& s, unsigned int& v) { return s.route(v); }
inline int item(QvStream& s, long long& v) { return s.route(v); }
inline int item(QvStream& s, long& v) { return s.route(v); }
inline int item(QvStream& s, double& v) { return s.route(v); }
inline int item(QvStream& s, datum& v) { return s.route(&v); }

// A slot that points to a data object.
template <class T>
int item(QvStream& s, T*& p) {
    static_assert(std::is_base_of<Element, T>::value || std::is_same<Element, T>::value,
                  "pointer slots are routed only for data objects");
    switch (s.op()) {
    case XDR_ENCODE: {
        Element* e = p;
        return s.route(static_cast<Element* const&>(e));
    }
    case XDR_DECODE: {
        Element* e = nullptr;
        if (!s.route(e)) return 0;
        if (!e) {
            p = nullptr;
            return 1;
        }
        T* t = dynamic_cast<T*>(e);
        if (!t) {
            dprintfx(D_ALWAYS, "%s: An array slot received an object of type %d, which is not the slot's class.\n",
                     dprintf_command(), qv_element_type_id(e));
            qv_release_decoded(e);
            return 0;
        }
        p = t;
        return 1;
    }
    default:
        return 1;
    }
}

// Element types without a routing: the routing fails.
template <class T>
int item(QvStream&, T&) {
    dprintfx(D_ALWAYS, "%s: An array element of a type that cannot be routed.\n", dprintf_command());
    return 0;
}

template <class T>
void clearSlots(T* block, int n) {
    if (std::is_pointer<T>::value || std::is_arithmetic<T>::value)
        for (int i = 0; i < n; ++i) block[i] = T();
}

// The count of a decoded array or container: 1 when it may be used.
inline int checkCount(int n, const char* who) {
    if (n < 0) {
        dprintfx(D_ALWAYS, "%s: %s: received the negative element count %d.\n", dprintf_command(), who, n);
        return 0;
    }
    if (n > MAX_ROUTED_COUNT) {
        dprintfx(D_ALWAYS, "%s: %s: received the element count %d, above the limit of %d.\n", dprintf_command(), who,
                 n, MAX_ROUTED_COUNT);
        return 0;
    }
    return 1;
}

// The array form; see the head of this file. 1 on success, 0 on failure.
template <class T>
int route_vector(QvStream& s, SimpleVector<T>& v) {
    static const char* const who = "int Vector<T>::route(QvStream&)";
    if (!s.stream) return 0;
    switch (s.op()) {
    case XDR_ENCODE: {
        int n = v.count < 0 ? 0 : (v.count < v.max ? v.count : v.max);
        int inc = v.increment;
        if (!s.route(n) || !s.route(inc)) return 0;
        for (int i = 0; i < n; ++i)
            if (!item(s, v.rep[i])) return 0;
        return 1;
    }
    case XDR_DECODE: {
        int n = 0;
        if (!s.route(n)) return 0;
        if (!checkCount(n, who)) {
            if (n < 0) {
                v.clear();
                if (v.increment <= 0) v.increment = 5;
            }
            return 0;
        }
        v.clear();
        int inc = 0;
        if (!s.route(inc)) return 0;
        v.increment = inc;
        if (n == 0) return 1;
        int cap = n < FIRST_BLOCK ? n : FIRST_BLOCK;
        T* block = new (std::nothrow) T[cap];
        if (!block) return 0;
        clearSlots(block, cap);
        int i = 0;
        for (; i < n; ++i) {
            if (i == cap) {
                int ncap = cap > n / 2 ? n : cap * 2;
                T* bigger = new (std::nothrow) T[ncap];
                if (!bigger) break;
                clearSlots(bigger, ncap);
                for (int j = 0; j < i; ++j) bigger[j] = std::move(block[j]);
                delete[] block;
                block = bigger;
                cap = ncap;
            }
            if (!item(s, block[i])) break;
        }
        v.rep = block;
        v.max = cap;
        v.count = i;
        return i == n ? 1 : 0;
    }
    default:
        // XDR_FREE: releases what decoding allocated inside the elements (byte blocks).
        for (int i = 0; i < v.count && i < v.max; ++i) item(s, v.rep[i]);
        return 1;
    }
}

// The two header integers (count and increment) alone. Decoding leaves an
// array of exactly count default elements, all in use (at most SIZE_ONLY_LIMIT).
template <class T>
int route_vector_size(QvStream& s, SimpleVector<T>& v) {
    static const char* const who = "int Vector<T>::route_size(QvStream&)";
    if (!s.stream) return 0;
    if (s.op() == XDR_ENCODE) {
        int n = v.count < 0 ? 0 : (v.count < v.max ? v.count : v.max);
        int inc = v.increment;
        return s.route(n) && s.route(inc);
    }
    if (s.op() != XDR_DECODE) return 1;
    int n = 0, inc = 0;
    if (!s.route(n)) return 0;
    if (!checkCount(n, who)) {
        if (n < 0) {
            v.clear();
            if (v.increment <= 0) v.increment = 5;
        }
        return 0;
    }
    if (!s.route(inc)) return 0;
    v.clear();
    v.increment = inc;
    if (n == 0) return 1;
    if (n > SIZE_ONLY_LIMIT) {
        dprintfx(D_ALWAYS, "%s: %s: received the element count %d, above the limit of %d.\n", dprintf_command(), who,
                 n, SIZE_ONLY_LIMIT);
        return 0;
    }
    if (v.newsize(n) < 0) return 0;
    clearSlots(v.rep, n);
    v.increment = inc;
    v.count = n;
    return 1;
}

}  // namespace qv_route

#endif

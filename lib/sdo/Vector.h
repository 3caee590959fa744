// Vector<T>: the growable array that can be written to and read from a message
// stream. It adds no fields to SimpleVector<T>; the stream form is the count,
// the growth switch, then the elements.
//
// route() writes or reads the array by the stream's direction (the array form
// and its bounds are described in VectorRoute.h): strings, ints, unsigned
// ints, 64-bit ints, doubles and byte blocks by the stream's routines, and
// pointers to data objects (Element and classes derived from it) as whole
// objects; the pointee class must be complete where the Vector is used.
#ifndef QV_VECTOR_H
#define QV_VECTOR_H

#include "SimpleVector.h"
#include "VectorRoute.h"

template <class T>
class Vector : public SimpleVector<T> {
public:
    Vector(int max = 0, int increment = 5) : SimpleVector<T>(max, increment) {}
    Vector(const Vector<T>& other) : SimpleVector<T>(other) {}
    ~Vector() override {}

    Vector<T>& operator=(const Vector<T>& src) {
        SimpleVector<T>::operator=(src);
        return *this;
    }

    // 1 when the whole array was written or read, else 0.
    int route(QvStream& s) override { return qv_route::route_vector(s, *this); }
    // The two header integers of the routed form (count and increment) alone.
    int route_size(QvStream& s) { return qv_route::route_vector_size(s, *this); }
};

#endif

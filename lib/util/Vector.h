// Vector<T>: the growable array that can be written to and read from a message
// stream. It adds no fields to SimpleVector<T>; the stream form is the count,
// the growth switch, then the elements.
#ifndef QV_VECTOR_H
#define QV_VECTOR_H

#include "SimpleVector.h"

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
};

#endif

// RoutableContainerBase<C, T>: a standard container C of T (for example
// std::vector<string>) with a route operation; the base cannot route (0).
// RoutableContainer<C, T> routes it as int count, then the count elements
// (each as Vector<T> routes its elements). Decoding empties the container
// first, checks the count against the array limit and appends the elements
// as they arrive; after a failure the elements read so far stay.
#ifndef QV_ROUTABLECONTAINER_H
#define QV_ROUTABLECONTAINER_H

#include "QvStream.h"
#include "VectorRoute.h"

template <class C, class T>
class RoutableContainerBase : public C {
public:
    using C::C;
    RoutableContainerBase() {}
    virtual ~RoutableContainerBase() {}
    virtual int route(QvStream&) { return 0; }
};

template <class C, class T>
class RoutableContainer : public RoutableContainerBase<C, T> {
public:
    using RoutableContainerBase<C, T>::RoutableContainerBase;
    RoutableContainer() {}

    int route(QvStream& s) override {
        static const char* const who = "int RoutableContainer<C, T>::route(QvStream&)";
        if (s.isEncoding()) {
            long long size = (long long)this->size();
            if (size > qv_route::MAX_ROUTED_COUNT) return 0;
            int n = (int)size;
            if (!s.route(n)) return 0;
            for (auto it = this->begin(); it != this->end(); ++it) {
                T v = *it;
                if (!qv_route::item(s, v)) return 0;
            }
            return 1;
        }
        if (!s.isDecoding()) return 1;
        int n = 0;
        if (!s.route(n)) return 0;
        this->clear();
        if (!qv_route::checkCount(n, who)) return 0;
        for (int i = 0; i < n; ++i) {
            T v = T();
            if (!qv_route::item(s, v)) return 0;
            this->insert(this->end(), v);
        }
        return 1;
    }
};

#endif

// Growable arrays of values and pointers.
//
// GenericVector is the abstract base through which a data object holds an array
// of any element type. SimpleVector<T> is a growable array with a capacity
// (`max`), a used count (`count`) and a growth switch (`increment`: above 0 the
// array may grow, 0 or below it is fixed-size). Growth always doubles the
// capacity, or goes to exactly n+1 slots when more is asked for at once.
//
// The arrays never own what pointer elements point to and never lock: an array
// shared between threads is protected by its owner's lock.
#ifndef QV_SIMPLE_VECTOR_H
#define QV_SIMPLE_VECTOR_H

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

class QvStream;

class GenericVector {
public:
    GenericVector() {}
    virtual ~GenericVector() {}

    virtual int size() const = 0;
    // The base routes nothing and reports success; routable arrays override it.
    virtual int route(QvStream&) { return 1; }
    // Moves this array's contents into `destination`, an array of the same element type.
    virtual void assign(GenericVector* destination) = 0;
};

template <class T>
class SimpleVector : public GenericVector {
public:
    // `max` > 0 allocates that many default elements at once; (0, 5) is empty and growable.
    SimpleVector(int max = 0, int increment = 5) : max(0), count(0), increment(increment), rep(nullptr) {
        if (max > 0) {
            rep = allocate(max);
            if (rep) this->max = max;
        }
    }

    SimpleVector(const SimpleVector<T>& other) : max(0), count(0), increment(other.increment), rep(nullptr) {
        copyFrom(other);
    }

    ~SimpleVector() override { clear(); }

    // Copies capacity, count and growth switch, and the first `count` elements.
    // Assigning an array to itself leaves it as it is.
    SimpleVector<T>& operator=(const SimpleVector<T>& src) {
        if (this != &src) copyFrom(src);
        return *this;
    }

    int size() const override { return count; }
    int allocatedSize() const { return max; }

    // Element access that grows. A negative index gives the first slot without
    // changing `count`; an index at or past the capacity grows the array, or on
    // a fixed-size array gives the last slot; an index at or past `count`
    // extends `count` to index+1, so writing one past the end appends.
    T& operator[](int i) {
        if (i < 0) return firstSlot();
        if (i >= max && grow(i) < 0) return lastSlot();
        if (i >= count) count = i + 1;
        return rep[i];
    }

    // Read access: slot i when it exists, else the first slot; never grows.
    const T& operator[](int i) const {
        if (!rep || max <= 0) missingSlot();
        if (i < 0 || i >= max) return rep[0];
        return rep[i];
    }

    // Sets `count` to n, growing the block when n reaches the capacity.
    // Returns n, or -1 (nothing changed) for a negative n, for a fixed-size
    // array asked to grow, and when the larger block cannot be had.
    int resize(int n) {
        if (n < 0) return -1;
        if (n >= max && grow(n) < 0) return -1;
        count = n;
        return n;
    }

    // Replaces the block by exactly n default elements and makes the array
    // fixed-size; count 0. Returns 0, or -1 (nothing changed) for n <= 0 or
    // when the block cannot be had.
    int newsize(int n) {
        if (n <= 0) return -1;
        T* block = allocate(n);
        if (!block) return -1;
        delete[] rep;
        rep = block;
        max = n;
        count = 0;
        increment = 0;
        return 0;
    }

    // Appends a copy of `value` (through operator[], so it grows the same way)
    // and returns the index written, the old count. On a full fixed-size array
    // this overwrites the last slot.
    int insert(const T& value) {
        int at = count;
        (*this)[at] = value;
        return at;
    }

    // Appends every element of `other`, writing its last element first so the
    // block grows at most once. Appending an array to itself doubles it.
    SimpleVector<T>& insert(const SimpleVector<T>& other) {
        int n = other.count;
        int base = count;
        if (n <= 0) return *this;
        if ((long long)base + n > INT_MAX) return *this;
        for (int i = n - 1; i >= 0; --i) {
            T value = other[i];
            (*this)[base + i] = value;
        }
        return *this;
    }

    // 1 when an element e among the first `count` has cmp(value, e) == 0, else 0.
    template <class Cmp>
    int find(const T& value, Cmp cmp) const {
        return locate(value, 0, cmp) >= 0 ? 1 : 0;
    }
    int find(const T& value) const { return find(value, equalCompare); }

    // Index of the first element at or after `start` with cmp(value, e) == 0, else -1.
    template <class Cmp>
    int locate(const T& value, int start, Cmp cmp) const {
        if (start < 0) start = 0;
        int n = used();
        for (int i = start; i < n; ++i)
            if (cmp(value, rep[i]) == 0) return i;
        return -1;
    }
    int locate(const T& value, int start = 0) const { return locate(value, start, equalCompare); }

    // Removes element i, moving the later ones down one place; the old last
    // slot keeps its value. -1 (nothing changed) for an index outside 0..count-1.
    int remove(int i) {
        if (i < 0 || i >= used()) return -1;
        --count;
        for (int j = i; j < count; ++j) rep[j] = rep[j + 1];
        return 0;
    }

    // Removes element i by moving the last element into its place (order is not kept).
    int fast_remove(int i) {
        if (i < 0 || i >= used()) return -1;
        --count;
        if (i != count) rep[i] = rep[count];
        return 0;
    }

    // Frees the block; capacity and count 0; the growth switch is kept.
    void clear() {
        delete[] rep;
        rep = nullptr;
        max = 0;
        count = 0;
    }

    // Moves the contents into `destination` (same element type): its block is
    // cleared, then it takes the four fields; this array is left empty with no
    // block and its growth switch unchanged. A destination of another element
    // type, or the array itself, is left alone.
    void assign(GenericVector* destination) override {
        SimpleVector<T>* dst = dynamic_cast<SimpleVector<T>*>(destination);
        if (!dst || dst == this) return;
        dst->clear();
        dst->max = max;
        dst->count = count;
        dst->increment = increment;
        dst->rep = rep;
        rep = nullptr;
        max = 0;
        count = 0;
    }

    int max;        // capacity: number of slots in the block
    int count;      // slots in use
    int increment;  // growth switch: above 0 the array may grow
    T* rep;         // the block of `max` slots, or null

protected:
    static int equalCompare(const T& a, const T& b) { return a == b ? 0 : 1; }

    static T* allocate(int n) { return n > 0 ? new (std::nothrow) T[n] : nullptr; }

    // Number of elements that really exist (count bounded by the capacity).
    int used() const {
        if (count < 0) return 0;
        return count < max ? count : max;
    }

    // Makes room for index n (n >= max): the capacity doubles, or becomes n+1
    // when n is at least twice the capacity. 0 on success, -1 when the array
    // is fixed-size or the block cannot be had; nothing changes then.
    int grow(int n) {
        if (n < 0 || increment <= 0 || n == INT_MAX) return -1;
        long long want = 2LL * max;
        if (n >= want) want = (long long)n + 1;
        if (want > INT_MAX) want = INT_MAX;
        T* block = allocate((int)want);
        if (!block) return -1;
        int keep = used();
        for (int i = 0; i < keep; ++i) block[i] = std::move(rep[i]);
        delete[] rep;
        rep = block;
        max = (int)want;
        return 0;
    }

    T& firstSlot() {
        if (max <= 0 && grow(0) < 0) missingSlot();
        return rep[0];
    }

    T& lastSlot() {
        if (max <= 0) missingSlot();
        return rep[max - 1];
    }

    // An array without a block that may not grow has no slot to hand out.
    [[noreturn]] static void missingSlot() {
        std::fprintf(stderr, "SimpleVector: element access on an array without slots\n");
        std::abort();
    }

    void copyFrom(const SimpleVector<T>& src) {
        T* block = src.max > 0 ? allocate(src.max) : nullptr;
        if (src.max > 0 && !block) {
            // No memory for the copy: leave an empty array rather than a partial one.
            clear();
            increment = src.increment;
            return;
        }
        int n = src.used();
        for (int i = 0; i < n; ++i) block[i] = src.rep[i];
        delete[] rep;
        rep = block;
        max = block ? src.max : 0;
        count = n;
        increment = src.increment;
    }
};

#endif

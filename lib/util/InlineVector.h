// A vector that keeps its first N elements inside itself and goes to the
// heap only for more: a record that nearly always holds one or two items
// (a stanza's keys, say) then costs no allocation of its own. The elements
// are contiguous, as in std::vector; pointers and iterators are invalidated
// by any insertion or erasure, and by moving the vector while it is inline.
#ifndef QV_INLINE_VECTOR_H
#define QV_INLINE_VECTOR_H

#include <cstddef>
#include <initializer_list>
#include <new>
#include <utility>
#include <vector>

template <class T, size_t N>
class InlineVector {
    static_assert(N > 0, "an InlineVector keeps at least one element inline");

public:
    typedef T value_type;
    typedef T* iterator;
    typedef const T* const_iterator;
    typedef size_t size_type;

    InlineVector() {}
    InlineVector(const InlineVector& o) { append(o.begin(), o.end()); }
    InlineVector(InlineVector&& o) noexcept { take(std::move(o)); }
    InlineVector(std::initializer_list<T> l) { append(l.begin(), l.end()); }
    explicit InlineVector(const std::vector<T>& v) { append(v.data(), v.data() + v.size()); }
    ~InlineVector() { release(); }

    InlineVector& operator=(const InlineVector& o) {
        if (this != &o) {
            clear();
            append(o.begin(), o.end());
        }
        return *this;
    }
    InlineVector& operator=(InlineVector&& o) noexcept {
        if (this != &o) {
            release();
            take(std::move(o));
        }
        return *this;
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    iterator begin() { return data_; }
    iterator end() { return data_ + size_; }
    const_iterator begin() const { return data_; }
    const_iterator end() const { return data_ + size_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t capacity() const { return cap_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T& front() { return data_[0]; }
    const T& front() const { return data_[0]; }
    T& back() { return data_[size_ - 1]; }
    const T& back() const { return data_[size_ - 1]; }

    void reserve(size_t n) {
        if (n > cap_) regrow(n);
    }
    void push_back(const T& v) { emplace_back(v); }
    void push_back(T&& v) { emplace_back(std::move(v)); }
    template <class... A>
    T& emplace_back(A&&... a) {
        if (size_ == cap_) {
            // Made before the move, as `a` may be an element of this vector.
            T v(std::forward<A>(a)...);
            regrow(2 * (size_t)cap_);
            new (data_ + size_) T(std::move(v));
        } else {
            new (data_ + size_) T(std::forward<A>(a)...);
        }
        return data_[size_++];
    }
    void pop_back() { data_[--size_].~T(); }
    // Removes the element at `at`; the ones after it move down.
    iterator erase(const_iterator at) {
        T* p = data_ + (at - data_);
        for (T* q = p; q + 1 < end(); ++q) *q = std::move(q[1]);
        pop_back();
        return p;
    }
    void clear() {
        for (size_t i = size_; i-- > 0;) data_[i].~T();
        size_ = 0;
    }

    friend bool operator==(const InlineVector& a, const InlineVector& b) {
        if (a.size_ != b.size_) return false;
        for (size_t i = 0; i < a.size_; ++i)
            if (!(a.data_[i] == b.data_[i])) return false;
        return true;
    }

private:
    bool inlined() const { return data_ == reinterpret_cast<const T*>(inline_); }
    void append(const T* b, const T* e) {
        reserve((size_t)size_ + (size_t)(e - b));
        for (; b != e; ++b) new (data_ + size_++) T(*b);
    }
    // Moves the elements to a heap block of `n`.
    void regrow(size_t n) {
        T* bigger = static_cast<T*>(::operator new(n * sizeof(T)));
        for (size_t i = 0; i < size_; ++i) {
            new (bigger + i) T(std::move(data_[i]));
            data_[i].~T();
        }
        if (!inlined()) ::operator delete(data_);
        data_ = bigger;
        cap_ = (unsigned)n;
    }
    void release() {
        clear();
        if (!inlined()) ::operator delete(data_);
        data_ = reinterpret_cast<T*>(inline_);
        cap_ = N;
    }
    // `o` is left empty and inline.
    void take(InlineVector&& o) {
        if (o.inlined()) {
            for (size_t i = 0; i < o.size_; ++i) new (data_ + i) T(std::move(o.data_[i]));
            size_ = o.size_;
            o.clear();
            return;
        }
        data_ = o.data_;
        size_ = o.size_;
        cap_ = o.cap_;
        o.data_ = reinterpret_cast<T*>(o.inline_);
        o.size_ = 0;
        o.cap_ = N;
    }

    alignas(T) unsigned char inline_[N * sizeof(T)];
    T* data_ = reinterpret_cast<T*>(inline_);
    unsigned size_ = 0;
    unsigned cap_ = N;
};

#endif

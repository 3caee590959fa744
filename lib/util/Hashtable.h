// Chained hash tables.
//
// Hashtable<K, V, H, E> keeps entries {key, value, full hash} in buckets, each
// a standard list of node pointers created when a key first falls into it.
// H hashes a key to an unsigned long, E compares two keys for equality.
// Bucket counts are primes from a fixed table; the table grows to the next
// prime before the entry count reaches bucket count x load factor, moving node
// pointers by their stored hash without hashing the keys again.
//
// Values that are pointers are never deleted by the table. The table is not
// locked; its owner's lock protects it. RefcountedHashtable adds a reference
// count under its own lock and deletes itself when the last reference goes.
#ifndef QV_HASHTABLE_H
#define QV_HASHTABLE_H

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <list>
#include <utility>
#include <vector>

#include "Dprintf.h"
#include "QvString.h"
#include "Semaphore.h"

class Machine;

// ---- hash and comparison functors ----

template <class T>
struct hashfunction;

// h = h x 5 + byte over the text up to its NUL, bytes unsigned, 64-bit wrapping.
template <>
struct hashfunction<string> {
    unsigned long operator()(const string& s) const {
        unsigned long h = 0;
        for (const unsigned char* p = (const unsigned char*)s.c_str(); *p; ++p) h = h * 5 + *p;
        return h;
    }
};

// The value widened with its sign and read as unsigned.
template <>
struct hashfunction<int> {
    unsigned long operator()(int v) const { return (unsigned long)(long)v; }
};

// Host names are equal when the machine name comparison gives 0. M is the
// machine class; it is named only when the functor is used.
template <class T, class M = Machine>
struct keyNameEquals {
    bool operator()(const T& a, const T& b) const { return M::nameCompare(a, b) == 0; }
};

// ---- nodes and buckets ----

template <class K, class V>
struct HashNode {
    HashNode(const K& k, const V& v, unsigned long h) : _key(k), _value(v), _hash(h) {}
    K _key;
    V _value;
    unsigned long _hash;  // full hash of the key, used to place the node on growth
};

template <class K, class V>
class HashBucket : public std::list<HashNode<K, V>*> {};

template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K>>
class Hashtable {
public:
    typedef HashNode<K, V> node_type;
    typedef HashBucket<K, V> bucket_type;
    typedef typename bucket_type::iterator bucket_iterator;

    // Walks the entries bucket by bucket, each bucket in order; the end is the
    // end of the last bucket.
    class iterator {
    public:
        iterator() : table(nullptr), bucket(0) {}
        iterator(Hashtable* t, size_t b, bucket_iterator p) : table(t), bucket(b), pos(p) {}

        node_type& operator*() const { return **pos; }
        node_type* operator->() const { return *pos; }
        iterator& operator++() {
            ++pos;
            table->settle(*this);
            return *this;
        }
        bool operator==(const iterator& o) const { return table == o.table && bucket == o.bucket && pos == o.pos; }
        bool operator!=(const iterator& o) const { return !(*this == o); }

        Hashtable* table;
        size_t bucket;
        bucket_iterator pos;
    };

    // The bucket count is the smallest table prime greater than
    // `initial_capacity` (the defaults give 47 buckets, load factor 0.75 and a
    // growth threshold of 35). A load factor that is not above 0 means 0.75.
    explicit Hashtable(size_t initial_capacity = 32, float load_factor = 0.75f)
        : _count(0), _load_factor(load_factor > 0.0f ? load_factor : 0.75f), _max_count(0) {
        _buckets.assign(next_bucket_count(initial_capacity), nullptr);
        ensure_end();
        compute_max_count();
    }

    Hashtable(const Hashtable& other)
        : _count(0), _load_factor(other._load_factor), _max_count(0),
          _hash_function(other._hash_function), _equals(other._equals) {
        _buckets.assign(other._buckets.size(), nullptr);
        ensure_end();
        compute_max_count();
        copy_nodes(other);
    }

    Hashtable& operator=(const Hashtable& other) {
        if (this != &other) {
            Hashtable copy(other);
            swap(copy);
        }
        return *this;
    }

    virtual ~Hashtable() {
        clear();
        for (bucket_type* b : _buckets) delete b;
    }

    // Adds {k, v}, or for a key already present replaces its value when
    // `replaceExisting` is set (and keeps the old value otherwise). The table
    // first grows when the count would reach the threshold. Returns 1 when the
    // entry was added or replaced, 0 when an existing value was kept.
    int insert(const K& k, const V& v, int replaceExisting = 1) {
        if (_count + 1 >= _max_count) resize(next_bucket_count(_buckets.size()));
        unsigned long h = hash(k);
        size_t b = bucket_num(h);
        if (!_buckets[b]) _buckets[b] = new bucket_type;
        bucket_type& bucket = *_buckets[b];
        for (node_type* n : bucket) {
            if (_equals(n->_key, k)) {
                if (!replaceExisting) return 0;
                n->_value = v;
                return 1;
            }
        }
        bucket.push_back(new node_type(k, v, h));
        ++_count;
        return 1;
    }

    // The entry of `k`, or end().
    iterator find(const K& k) {
        size_t b = bucket_num(hash(k));
        bucket_type* bucket = _buckets[b];
        if (!bucket) return end();
        bucket_iterator it = find_bucket_iterator(bucket, k);
        if (it == bucket->end()) return end();
        return iterator(this, b, it);
    }

    // The position of `k` within its bucket, or the table's end position.
    bucket_iterator find_iterator(const K& k) {
        bucket_type* bucket = find_bucket(k);
        if (!bucket) return _end;
        bucket_iterator it = find_bucket_iterator(bucket, k);
        return it == bucket->end() ? _end : it;
    }

    iterator begin() {
        for (size_t b = 0; b < _buckets.size(); ++b)
            if (_buckets[b] && !_buckets[b]->empty()) return iterator(this, b, _buckets[b]->begin());
        return end();
    }
    iterator end() { return iterator(this, _buckets.size() - 1, _end); }

    // Removes the entry of `k`; 1 when there was one, else 0.
    int erase(const K& k) {
        iterator it = find(k);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }

    // Removes the entry at `it` and returns the position after it.
    iterator erase(iterator it) {
        if (it == end()) return it;
        node_type* n = *it.pos;
        iterator after(this, it.bucket, _buckets[it.bucket]->erase(it.pos));
        delete n;
        --_count;
        settle(after);
        return after;
    }

    // Places every node into `n` buckets by its stored hash (nodes are moved,
    // not copied or hashed again) and recomputes the growth threshold.
    void resize(size_t n) {
        if (n == 0) n = 1;
        if (n != _buckets.size()) {
            std::vector<bucket_type*> fresh(n, nullptr);
            for (bucket_type* old : _buckets) {
                if (!old) continue;
                for (node_type* node : *old) {
                    size_t b = node->_hash % n;
                    if (!fresh[b]) fresh[b] = new bucket_type;
                    fresh[b]->push_back(node);
                }
                delete old;
            }
            _buckets.swap(fresh);
        }
        compute_max_count();
        ensure_end();
    }

    // Destroys every node (key and value); the buckets stay, empty.
    void clear() {
        for (bucket_type* b : _buckets) {
            if (!b) continue;
            for (node_type* n : *b) delete n;
            b->clear();
        }
        _count = 0;
    }

    size_t size() const { return _count; }
    bool empty() const { return _count == 0; }
    size_t bucket_count() const { return _buckets.size(); }

    void swap(Hashtable& other) {
        _buckets.swap(other._buckets);
        std::swap(_count, other._count);
        std::swap(_load_factor, other._load_factor);
        std::swap(_max_count, other._max_count);
        std::swap(_hash_function, other._hash_function);
        std::swap(_equals, other._equals);
        std::swap(_end, other._end);
    }

    // The bucket `k` falls into, or null when that bucket does not exist yet.
    bucket_type* find_bucket(const K& k) const { return _buckets[bucket_num(hash(k))]; }

    // The node of `k` in `bucket`, or the bucket's end.
    bucket_iterator find_bucket_iterator(bucket_type* bucket, const K& k) const {
        bucket_iterator it = bucket->begin();
        for (; it != bucket->end(); ++it)
            if (_equals((*it)->_key, k)) break;
        return it;
    }

    unsigned long hash(const K& k) const { return _hash_function(k); }
    size_t bucket_num(unsigned long h) const { return h % _buckets.size(); }

    // Threshold = bucket count x load factor in single precision, truncated.
    void compute_max_count() { _max_count = (size_t)((float)_buckets.size() * _load_factor); }

    // The smallest table prime greater than `n`; the largest prime when none is.
    static size_t next_bucket_count(size_t n) {
        static const size_t primes[] = {
            17UL,        47UL,        113UL,       383UL,       743UL,        1583UL,       3191UL,
            6113UL,      12281UL,     24499UL,     49019UL,     98507UL,      190063UL,     394981UL,
            787333UL,    1574393UL,   3148697UL,   6291431UL,   12382907UL,   26165849UL,   50131667UL,
            101131577UL, 203007929UL, 406572913UL, 811482053UL, 1624299623UL, 3246913403UL};
        const size_t nprimes = sizeof primes / sizeof primes[0];
        for (size_t i = 0; i < nprimes; ++i)
            if (primes[i] > n) return primes[i];
        return primes[nprimes - 1];
    }

    std::vector<bucket_type*> _buckets;  // null until a key falls into the bucket
    size_t _count;
    float _load_factor;
    size_t _max_count;
    H _hash_function;
    E _equals;
    bucket_iterator _end;  // end of the last bucket, which always exists

private:
    void ensure_end() {
        bucket_type*& last = _buckets.back();
        if (!last) last = new bucket_type;
        _end = last->end();
    }

    // Moves an iterator that stands at the end of a bucket on to the first
    // node of the next non-empty bucket, or to the table's end.
    void settle(iterator& it) {
        if (it.pos != _buckets[it.bucket]->end()) return;
        for (size_t b = it.bucket + 1; b < _buckets.size(); ++b) {
            if (_buckets[b] && !_buckets[b]->empty()) {
                it.bucket = b;
                it.pos = _buckets[b]->begin();
                return;
            }
        }
        it = end();
    }

    void copy_nodes(const Hashtable& other) {
        for (size_t b = 0; b < other._buckets.size(); ++b) {
            if (!other._buckets[b]) continue;
            for (node_type* n : *other._buckets[b]) {
                if (!_buckets[b]) _buckets[b] = new bucket_type;
                _buckets[b]->push_back(new node_type(n->_key, n->_value, n->_hash));
                ++_count;
            }
        }
    }
};

// A Hashtable shared by several users: each holds a reference, and the one
// that gives back the last deletes the table (which must come from new).
template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K>>
class RefcountedHashtable : public Hashtable<K, V, H, E> {
public:
    explicit RefcountedHashtable(size_t initial_capacity = 32, float load_factor = 0.75f)
        : Hashtable<K, V, H, E>(initial_capacity, load_factor), ref_lock(1, 0, SEM_DEFAULT), ref_count(0) {}
    ~RefcountedHashtable() override {}

    // Count + 1 under the reference lock; returns the new count.
    virtual int get_ref(const char* label) {
        ref_lock.p();
        int n = ++ref_count;
        ref_lock.v();
        dprintfx(D_REFCOUNT, "+REF(REFCOUNTEDHASHTABLE):0x%p count incremented to %d, label %s.\n", (void*)this, n,
                 label ? label : "");
        return n;
    }

    // Count - 1 under the reference lock; at 0 the table deletes itself. A
    // count below 0 is an internal error and stops the process.
    virtual int rel_ref(const char* label) {
        ref_lock.p();
        int n = --ref_count;
        ref_lock.v();
        dprintfx(D_REFCOUNT, "-REF(REFCOUNTEDHASHTABLE):0x%p count decremented to %d, label %s.\n", (void*)this, n,
                 label ? label : "");
        if (n < 0) {
            dprintfx(D_ALWAYS, "RefcountedHashtable 0x%p: reference count below zero (%d), label %s.\n", (void*)this,
                     n, label ? label : "");
            std::abort();
        }
        if (n == 0) delete this;
        return n;
    }

    virtual int display_ref() { return ref_count; }

    Semaphore ref_lock;
    int ref_count;

private:
    RefcountedHashtable(const RefcountedHashtable&) = delete;
    RefcountedHashtable& operator=(const RefcountedHashtable&) = delete;
};

#endif

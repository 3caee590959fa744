/*
 * Stores bit i in word i / 32 at position i % 32, the words being either the inline_ array or a
 * heap array. resize() and setAll() hold the unused bits of the last word at zero, because any(),
 * count() and route() work on whole words. Single words are accessed atomically, but a resize
 * replaces _bits and _size in plain steps, so no other thread may use the vector during a resize
 * or an assignment.
 */
#include "BitVector.h"

#include <new>

#include "NetStream.h"
#include "QvString.h"

namespace {
// Bound on a word count read from a stream: 65536 words, or 2097152 bits.
const int MAX_ROUTED_WORDS = 1 << 16;
}

BitVector::BitVector(int size) : _size(0), _bits(nullptr) { resize(size); }

BitVector::BitVector(const BitVector& other) : _size(0), _bits(nullptr) { *this = other; }

BitVector& BitVector::operator=(const BitVector& other) {
    if (this == &other) return *this;
    resize(other._size);
    int n = words(_size);
    for (int i = 0; i < n; ++i) _bits[i].store(other._bits[i].load());
    return *this;
}

BitVector::~BitVector() {
    if (_bits != inline_) delete[] _bits;
}

void BitVector::resize(int n) {
    if (n < 0) n = 0;
    int want = words(n);
    int have = words(_size);
    // The null test serves the constructors: at size 0 both word counts are 0, yet _bits must
    // still be pointed at inline_.
    if (want != have || !_bits) {
        // Growing from 40 to 300 bits goes from 2 words to 10, more than the 8 inline ones, so a
        // heap array takes the 2 old words and 8 zero words.
        std::atomic<uint32_t>* fresh = want <= INLINE_WORDS ? inline_ : new std::atomic<uint32_t>[want];
        if (fresh != _bits) {
            for (int i = 0; i < want; ++i) fresh[i].store(i < have ? _bits[i].load() : 0u);
            if (_bits != inline_) delete[] _bits;
            _bits = fresh;
        } else {
            for (int i = have; i < want; ++i) fresh[i].store(0u);
        }
    }
    _size = n;
    // Bits past the new end of the last word are cleared, so any() stays exact.
    if (want && (n % 32)) _bits[want - 1].fetch_and((1u << (n % 32)) - 1u);
}

int BitVector::test(int i) const {
    if (i < 0 || i >= _size) return 0;
    return (_bits[i / 32].load() >> (i % 32)) & 1u ? 1 : 0;
}

void BitVector::set(int i) {
    if (i < 0 || i >= _size) return;
    _bits[i / 32].fetch_or(1u << (i % 32));
}

void BitVector::reset(int i) {
    if (i < 0 || i >= _size) return;
    _bits[i / 32].fetch_and(~(1u << (i % 32)));
}

void BitVector::setAll() {
    int n = words(_size);
    for (int i = 0; i < n; ++i) _bits[i].store(0xFFFFFFFFu);
    // With 40 bits the second word becomes (1 << 8) - 1 = 0xFF; with 64 the remainder is 0 and
    // both words stay full.
    if (n && (_size % 32)) _bits[n - 1].store((1u << (_size % 32)) - 1u);
}

void BitVector::resetAll() {
    int n = words(_size);
    for (int i = 0; i < n; ++i) _bits[i].store(0u);
}

int BitVector::any() const {
    int n = words(_size);
    for (int i = 0; i < n; ++i)
        if (_bits[i].load()) return 1;
    return 0;
}

int BitVector::count() const {
    int c = 0;
    int n = words(_size);
    for (int i = 0; i < n; ++i) c += __builtin_popcount(_bits[i].load());
    return c;
}

int BitVector::next(int from) const {
    if (from < 0) from = 0;
    for (int i = from; i < _size; ++i)
        if (test(i)) return i;
    return -1;
}

string& BitVector::toString(string& out) const {
    out = "";
    for (int i = 0; i < _size; ++i) out += test(i) ? '1' : '0';
    return out;
}

int BitVector::route(NetStream& s) {
    int bits = _size;
    int n = words(_size);
    if (!s.route(bits) || !s.route(n)) return 0;
    if (s.isEncoding()) {
        for (int i = 0; i < n; ++i) {
            unsigned int w = _bits[i].load();
            if (!s.route(w)) return 0;
        }
        return 1;
    }
    if (!s.isDecoding()) return 1;
    // Checked before resetAll(), so a bad header leaves the bits as they were.
    if (n < 0 || n > MAX_ROUTED_WORDS || bits < 0) return 0;
    resetAll();
    int mine = words(_size);
    for (int i = 0; i < n; ++i) {
        unsigned int w = 0;
        if (!s.route(w)) return 0;
        // Surplus words are still read, which keeps the stream in step for what follows.
        if (i < mine) _bits[i].store(w);
    }
    // Keep the bits past this vector's own size clear.
    resize(_size);
    return 1;
}

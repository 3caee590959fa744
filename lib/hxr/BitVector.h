// BitVector: a fixed number of bits, each set, cleared and tested on its own.
// Every bit operation is atomic, so a setter that marks a bit under one lock
// and an encoder that reads or clears bits under another never lose a change.
// Bits outside 0 .. size()-1 read as clear and are never changed.
#ifndef QV_BITVECTOR_H
#define QV_BITVECTOR_H

#include <atomic>
#include <cstdint>

class string;
class NetStream;

class BitVector {
public:
    explicit BitVector(int size = 0);
    BitVector(const BitVector& other);
    BitVector& operator=(const BitVector& other);
    ~BitVector();

    int size() const { return _size; }
    // Changes the number of bits; the bits below the smaller size keep their value.
    void resize(int n);

    // 1 when bit i is set; 0 when clear or outside the vector.
    int test(int i) const;
    void set(int i);
    void reset(int i);
    void setAll();
    void resetAll();
    // 1 when any bit is set.
    int any() const;
    // Number of set bits.
    int count() const;
    // Index of the first set bit at or after `from`, -1 when none.
    int next(int from) const;

    // "0101..." from bit 0 up.
    string& toString(string& out) const;

    // Wire form: int bit count, int word count, then the 32-bit words. A
    // decoded vector keeps its own size: bits beyond it are dropped.
    int route(NetStream& s);

private:
    static int words(int bits) { return (bits + 31) / 32; }
    // Vectors of up to this many words (the change bits of every object
    // kind) keep them in the object itself, with no allocation of their own.
    static const int INLINE_WORDS = 8;
    int _size;
    std::atomic<uint32_t>* _bits;  // inline_ or an array of the heap
    std::atomic<uint32_t> inline_[INLINE_WORDS];
};

#endif

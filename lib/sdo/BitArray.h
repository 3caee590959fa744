// BitArray: a growable array of bits (for example the processors a step
// uses). Bits past the size read as 0; setting one grows the array.
// Routed as int size (bits) then the words of 32 bits, lowest bits first.
#ifndef QV_BITARRAY_H
#define QV_BITARRAY_H

#include <cstdint>
#include <vector>

class QvStream;

class BitArray {
public:
    // Largest size a decoded array may have (bits).
    static const int MAX_BITS = 1 << 20;

    explicit BitArray(int nbits = 0);

    int size() const { return _nbits; }
    // New size in bits (bits past it are dropped); a negative size is refused (-1).
    int resize(int nbits);
    void set(int bit);
    void reset(int bit);
    int test(int bit) const;
    int count() const;
    void clearAll();

    bool operator==(const BitArray& o) const { return _nbits == o._nbits && _words == o._words; }
    bool operator!=(const BitArray& o) const { return !(*this == o); }

    int route(QvStream& s);

private:
    int _nbits;
    std::vector<uint32_t> _words;
};

#endif

/*
 * Stores bit b in word b / 32 at position b % 32, so bit 37 is bit 5 of word 1. Both resize and a
 * decoding route clear the unused high bits of the last word; count and operator== work on whole
 * words and would see stale bits otherwise. Only set grows the array on demand.
 */
#include "BitArray.h"

#include "Dprintf.h"
#include "QvStream.h"

BitArray::BitArray(int nbits) : _nbits(0) {
    resize(nbits);
}

int BitArray::resize(int nbits) {
    if (nbits < 0) return -1;
    // Rounds up to whole words: 33 bits give (33 + 31) / 32 = 2.
    _words.resize(((size_t)nbits + 31) / 32, 0u);
    _nbits = nbits;
    if (nbits % 32) _words.back() &= (1u << (nbits % 32)) - 1u;  // dropped bits read as 0 again
    return nbits;
}

void BitArray::set(int bit) {
    if (bit < 0) return;
    if (bit >= _nbits && resize(bit + 1) < 0) return;
    _words[bit / 32] |= 1u << (bit % 32);
}

void BitArray::reset(int bit) {
    if (bit < 0 || bit >= _nbits) return;
    _words[bit / 32] &= ~(1u << (bit % 32));
}

int BitArray::test(int bit) const {
    if (bit < 0 || bit >= _nbits) return 0;
    return (_words[bit / 32] >> (bit % 32)) & 1u;
}

int BitArray::count() const {
    int n = 0;
    for (uint32_t w : _words) n += __builtin_popcount(w);
    return n;
}

void BitArray::clearAll() {
    for (uint32_t& w : _words) w = 0;
}

int BitArray::route(QvStream& s) {
    if (s.isEncoding()) {
        int n = _nbits;
        if (!s.route(n)) return 0;
        for (uint32_t w : _words) {
            unsigned int v = w;
            if (!s.route(v)) return 0;
        }
        return 1;
    }
    if (!s.isDecoding()) return 1;
    int n = 0;
    if (!s.route(n)) return 0;
    if (n < 0 || n > MAX_BITS) {
        dprintfx(D_ALWAYS, "%s: received a bit array of %d bits, outside 0 to %d.\n", dprintf_command(), n, MAX_BITS);
        return 0;
    }
    // Decoding fills a local vector, so a failure part way leaves the array as it was.
    std::vector<uint32_t> words;
    size_t nw = ((size_t)n + 31) / 32;
    for (size_t i = 0; i < nw; ++i) {
        unsigned int v = 0;
        if (!s.route(v)) return 0;
        words.push_back(v);
    }
    _words.swap(words);
    _nbits = n;
    if (n % 32) _words.back() &= (1u << (n % 32)) - 1u;
    return 1;
}

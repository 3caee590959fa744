/*
 * Converts between plain record bodies and the record-marked form QvStream works on, so tests can
 * compare or build the bytes directly.
 */
#include "Records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "QvStream.h"

namespace qvtest {

Bytes recordBody(const datum& d) {
    Bytes body;
    const uint8_t* p = (const uint8_t*)d.dptr;
    size_t pos = 0, size = d.dsize > 0 ? (size_t)d.dsize : 0;
    // Joins the fragments. Each big-endian header holds the length in its low 31 bits and the
    // last-fragment flag in the top one: 80 00 00 05 announces five final bytes.
    while (pos + 4 <= size) {
        uint32_t h = (uint32_t)p[pos] << 24 | (uint32_t)p[pos + 1] << 16 | (uint32_t)p[pos + 2] << 8 | p[pos + 3];
        size_t len = h & 0x7fffffffu;
        pos += 4;
        // A length beyond the remaining data ends the walk; earlier fragments are kept.
        if (len > size - pos) break;
        body.insert(body.end(), p + pos, p + pos + len);
        pos += len;
        if (h & 0x80000000u) break;
    }
    return body;
}

datum makeRecord(const Bytes& body) {
    datum d;
    d.dsize = (int)body.size() + 4;
    // The caller must release dptr with free.
    d.dptr = (char*)std::malloc((size_t)d.dsize);
    uint32_t h = 0x80000000u | (uint32_t)body.size();
    for (int i = 0; i < 4; ++i) d.dptr[i] = (char)(h >> (24 - 8 * i));
    if (!body.empty()) std::memcpy(d.dptr + 4, body.data(), body.size());
    return d;
}

Bytes encodeRecord(const std::function<int(QvStream&)>& write) {
    datum buf;
    {
        QvStream s(&buf, XDR_ENCODE);
        EXPECT_EQ(write(s), 1);
        EXPECT_TRUE(s.endofrecord(TRUE));
    }
    // Copied out before the buffer is freed.
    Bytes body = recordBody(buf);
    std::free(buf.dptr);
    return body;
}

int decodeRecord(const Bytes& body, const std::function<int(QvStream&)>& read) {
    datum d = makeRecord(body);
    int rc;
    {
        QvStream s(&d, XDR_DECODE);
        rc = read(s);
    }
    std::free(d.dptr);
    return rc;
}

void putWord(Bytes& b, uint32_t w) {
    for (int i = 0; i < 4; ++i) b.push_back((uint8_t)(w >> (24 - 8 * i)));
}

}  // namespace qvtest

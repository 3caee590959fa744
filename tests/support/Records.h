// Memory records for tests: the body of an encoded record, a record built
// around a body, and round trips of one record through memory streams.
#ifndef QV_TEST_RECORDS_H
#define QV_TEST_RECORDS_H

#include <cstdint>
#include <functional>
#include <vector>

#include "Datum.h"

class QvStream;

namespace qvtest {

typedef std::vector<uint8_t> Bytes;

// The body of the first record in `d`: its fragments without their headers.
// A fragment that claims more bytes than `d` holds ends the body.
Bytes recordBody(const datum& d);
// A block (from malloc; the caller frees dptr) holding one record, in one
// fragment, whose body is `body`.
datum makeRecord(const Bytes& body);
// The body of the one record that `write` writes on an encoding memory
// stream; the test fails unless `write` returns 1 and the record ends.
Bytes encodeRecord(const std::function<int(QvStream&)>& write);
// Runs `read` on a decoding memory stream over one record holding `body`;
// returns what `read` returned.
int decodeRecord(const Bytes& body, const std::function<int(QvStream&)>& read);
// Appends `w` as one XDR word (big-endian).
void putWord(Bytes& b, uint32_t w);

}  // namespace qvtest

#endif

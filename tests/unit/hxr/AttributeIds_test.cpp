// Attribute ids from the wire are checked before they are used: the records
// of the fuzz corpus that carry ids at the ends of the integer range decode
// (or fail) without harm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "HxrTestSupport.h"
#include "QvMachine.h"
#include "QvStream.h"
#include "TestSupport.h"

namespace {

int decodeBytes(const std::string& bytes, bool& found) {
    datum d;
    d.dsize = (int)bytes.size();
    d.dptr = static_cast<char*>(std::malloc(bytes.size() + 1));
    std::memcpy(d.dptr, bytes.data(), bytes.size());
    QvMachine* out = nullptr;
    int rc;
    {
        QvStream s(&d, XDR_DECODE);
        rc = QvMachine::decodeNamed(s, out, false, found);
    }
    if (out) out->rel_ref("test");
    std::free(d.dptr);
    return rc;
}

TEST(AttributeIds, IdsAtTheEndsOfTheRangeAreRefusedWithoutHarm) {
    // The object corpus's input: its first byte picks the peer version, the
    // record follows.
    const std::string input =
        qvtest::readFile(std::string(QV_SOURCE_DIR) + "/tests/fuzz/corpus/object/machine-attribute-id-0x80000000");
    ASSERT_EQ(45u, input.size());
    const std::string record = input.substr(1);
    bool found = true;
    decodeBytes(record, found);
    EXPECT_FALSE(found);  // no machine of that name: read into a scratch machine

    // The same record with the other ends of the range as the id.
    for (unsigned id : {0x7fffffffu, 0xffffffffu, 0x80000001u}) {
        std::string r = record;
        r[28] = (char)(id >> 24);
        r[29] = (char)(id >> 16);
        r[30] = (char)(id >> 8);
        r[31] = (char)id;
        decodeBytes(r, found);
    }
}

}  // namespace

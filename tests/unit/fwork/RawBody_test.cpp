// RawBody: a body read off a connection is freed on every way out of the
// scope unless it was handed on (the sanitizer build reports a leak or a
// double free).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "RawBody.h"

namespace {

datum* filled(const char* text) {
    datum* d = new datum;
    d->dsize = (int)std::strlen(text);
    d->dptr = static_cast<char*>(std::malloc(d->dsize));
    std::memcpy(d->dptr, text, d->dsize);
    return d;
}

}  // namespace

TEST(RawBody, FreedUnlessHandedOn) {
    {
        RawBody b(filled("dropped"));
        EXPECT_EQ(b->dsize, 7);
    }
    datum* on;
    {
        RawBody b(filled("handed on"));
        on = b.release();
        EXPECT_FALSE(b);
    }
    EXPECT_EQ(std::memcmp(on->dptr, "handed on", 9), 0);
    RawBody::freeBytes(on);
    EXPECT_EQ(on->dptr, nullptr);
    EXPECT_EQ(on->dsize, 0);
    RawBody::destroy(on);
    RawBody::destroy(nullptr);

    RawBody empty;
    EXPECT_TRUE(empty);
    EXPECT_EQ(empty->dptr, nullptr);
}

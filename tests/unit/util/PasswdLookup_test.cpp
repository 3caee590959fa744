// Password database look-ups that grow their buffer.
#include <gtest/gtest.h>
#include <errno.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "PasswdLookup.h"

namespace {

TEST(PasswdLookupTest, AnEntryLongerThanTheBufferIsStillFound) {
    struct passwd pw;
    std::vector<char> buf;
    // A one-byte buffer is too small for any entry: the look-up must grow it.
    ASSERT_EQ(0, getpwuid_qv(0, &pw, buf, 1));
    EXPECT_EQ(std::string("root"), pw.pw_name);
    EXPECT_GT(buf.size(), 1u);
    ASSERT_EQ(0, getpwnam_qv("root", &pw, buf, 1));
    EXPECT_EQ(0u, pw.pw_uid);
    EXPECT_EQ(ENOENT, getpwnam_qv("no-such-user-qvtest", &pw, buf));
    EXPECT_EQ(ENOENT, getpwnam_qv("", &pw, buf));
}

}  // namespace

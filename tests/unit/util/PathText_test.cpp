// The directory part of a path into a fixed buffer, and error texts.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include "PathText.h"

// The cases pin down the edges: a path with no slash gives ".", a path of slashes alone gives "/",
// and slashes at the end are dropped before the last name is.
TEST(PathText, DirnameOfPaths) {
    const struct {
        const char* path;
        const char* dir;
    } cases[] = {
        {"/a/b", "/a"},    {"a/b", "a"},  {"b", "."},           {"", "."},    {"/b", "/"},  {"/", "/"}, {"a/b/", "a"},
        {"//a//b", "//a"}, {"a//b", "a"}, {"/x/y/z.t", "/x/y"}, {"./f", "."}, {"///", "/"},
    };
    for (const auto& c : cases) {
        // The buffer starts with other text, so a call that writes nothing cannot pass.
        char buf[64] = "junk";
        EXPECT_EQ(0, dirname_qv(c.path, buf, sizeof buf)) << c.path;
        EXPECT_STREQ(c.dir, buf) << "'" << c.path << "'";
    }
    char small[4] = "xyz";
    // "/abcd" needs six bytes with its end and only four are there: the call fails and leaves an
    // empty text, not a cut one.
    EXPECT_EQ(-1, dirname_qv("/abcd/e", small, sizeof small));
    EXPECT_STREQ("", small);
    EXPECT_EQ(-1, dirname_qv("/abc/e", small, sizeof small));  // one byte short for the end
    EXPECT_EQ(0, dirname_qv("/ab/e", small, sizeof small));    // fits exactly
    EXPECT_STREQ("/ab", small);
}

TEST(PathText, ErrorTextsFitTheirBuffer) {
    char buf[128];
    EXPECT_STREQ(strerror(ENOENT), qv_linux_strerror_r(ENOENT, buf, sizeof buf));
    // Five bytes hold four characters and the end, so the error text is cut to its first four.
    char tiny[5];
    EXPECT_EQ(tiny, qv_linux_strerror_r(EACCES, tiny, sizeof tiny));
    EXPECT_EQ(4u, strlen(tiny));
    EXPECT_EQ(0, strncmp(strerror(EACCES), tiny, 4));
}

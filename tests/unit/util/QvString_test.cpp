/*
 * Checks the text class `string` of QvString.h, which is not std::string: where its text is
 * stored, how it changes in place, and how it is built from numbers. The tests mostly work around
 * the step from inline to heap storage and around operations whose source is the string itself.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "QvString.h"

TEST(QvString, InlineUpTo23CharactersThenHeap) {
    string s("12345678901234567890123");
    EXPECT_EQ(s.length(), 23);
    EXPECT_FALSE(s.onHeap());
    s += "4";
    EXPECT_TRUE(s.onHeap());
    EXPECT_STREQ(s.rep, "123456789012345678901234");
}

TEST(QvString, SelfAppendAndAssignment) {
    string s("abcdefghijkl");
    s += s;
    EXPECT_EQ(s, "abcdefghijklabcdefghijkl");
    s = s;
    EXPECT_EQ(s.length(), 24);
    // The source lies in the storage being replaced, so it must not be freed or overwritten before
    // it is copied. Offset 12 of 24 characters leaves the second half.
    s = s.rep + 12;  // a text inside the string itself
    EXPECT_EQ(s, "abcdefghijkl");
}

TEST(QvString, TokenSplitsAtFirstDelimiter) {
    string head, rest;
    EXPECT_EQ(string("node01.example.com").token(head, rest, "."), 1);
    EXPECT_EQ(head, "node01");
    EXPECT_EQ(rest, "example.com");
    // With no delimiter the result is 0, the whole text goes to `head`, and `rest` is emptied of
    // its earlier "example.com".
    EXPECT_EQ(string("node01").token(head, rest, "."), 0);
    EXPECT_EQ(head, "node01");
    EXPECT_EQ(rest, "");
}

TEST(QvString, StripAndMargin) {
    string s("  a\nb  ");
    s.strip();
    EXPECT_EQ(s, "a\nb");
    s.margin(2);
    EXPECT_EQ(s, "  a\n  b");
}

// Stripping works in place, on inline and heap texts alike, and leaves a
// string that grows and copies as any other.
TEST(QvString, StripInPlace) {
    const std::string longText(40, 'x');
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},           {"   ", ""},        {"abc", "abc"},
        {" \tabc", "abc"},  {"abc \n", "abc"}, {"  " + longText + "  ", longText},
        {"\t" + longText, longText}, {" a b ", "a b"},
    };
    for (const Case& c : cases) {
        string s(c.in.c_str());
        s.strip();
        EXPECT_EQ(std::string(s.c_str()), c.out) << "[" << c.in << "]";
        EXPECT_EQ(s.length(), (int)c.out.size());
        // Appending and copying would show a length or text start left wrong by the strip.
        s += "!";
        string copy(s);
        EXPECT_EQ(std::string(copy.c_str()), c.out + "!");
    }
}

TEST(QvString, NumbersOfEveryWidth) {
    // The largest doubles print every digit before the point.
    for (double v : {0.5, -1e20, 1e308, -1.7976931348623157e308}) {
        // The longest value needs 318 bytes: a sign, 309 digits, the point, six decimals and the
        // end.
        char expected[400];
        std::snprintf(expected, sizeof expected, "%f", v);
        string s(v);
        EXPECT_STREQ(expected, s.c_str());
        EXPECT_EQ((int)std::strlen(expected), s.length());
    }
    // The lowest value is written as a subtraction because 9223372036854775808 does not fit a long
    // long.
    EXPECT_STREQ("-9223372036854775808", string((long long)(-9223372036854775807LL - 1)).c_str());
    EXPECT_STREQ("18446744073709551615", string(18446744073709551615ULL).c_str());
}

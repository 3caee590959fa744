/*
 * Compares listings as text and splits them into lines only to explain a failure. Both checks
 * return a gtest assertion result whose message shows the lines concerned, then the whole listing.
 */
#include "Listing.h"

namespace qvtest {

namespace {

// Each line keeps its newline, so the pieces joined again give the text: "a\nb" becomes "a\n" and
// "b". Two different texts therefore always differ in some line, if only in the last newline.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return out;
}

// A line as the message shows it: its blanks before the end marked.
std::string shown(const std::string& line) {
    // The newline is taken off so that the closing bracket stays on the line: "a \n" is shown as
    // [a ], and "a " as [a ] (no newline).
    std::string s = line;
    bool newline = !s.empty() && s.back() == '\n';
    if (newline) s.pop_back();
    return "[" + s + "]" + (newline ? "" : " (no newline)");
}

}  // namespace

::testing::AssertionResult sameListing(const std::string& expected, const std::string& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    std::vector<std::string> want = linesOf(expected), got = linesOf(actual);
    size_t i = 0;
    while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    // Counted from 1 for the reader. When one listing is the start of the other, i is the length
    // of the shorter one, which is shown as ended.
    r << "the listing differs at line " << i + 1
      << "\n  expected: " << (i < want.size() ? shown(want[i]) : std::string("(the end)"))
      << "\n  actual:   " << (i < got.size() ? shown(got[i]) : std::string("(the end)")) << "\nthe listing:\n"
      << actual;
    return r;
}

::testing::AssertionResult listingHas(const std::string& listing, const std::vector<std::string>& parts) {
    std::vector<std::string> missing;
    for (const std::string& p : parts)
        if (listing.find(p) == std::string::npos) missing.push_back(p);
    if (missing.empty()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    // Counts parts, not lines: a part of two lines counts once and is printed as two.
    r << missing.size() << " of " << parts.size() << " expected lines missing:\n";
    for (const std::string& m : missing)
        for (const std::string& l : linesOf(m)) r << "  " << shown(l) << "\n";
    r << "the listing:\n" << listing;
    return r;
}

}  // namespace qvtest

// The helpers of the test kit that other tests rely on to fail: the listing
// expectations, countOf and the configuration-text builder.
#include <gtest/gtest.h>

#include "ConfigText.h"
#include "Listing.h"
#include "TestSupport.h"

namespace {

TEST(TestKit, ListingExpectationsFailOnAnyDifferenceAndNameTheLine) {
    // The last line ends in a space on purpose, a difference that is hard to see in a plain dump.
    const std::string listing = "Name   Arch\nnode01 x86_64\nnode02 ppc64 \n";
    EXPECT_TRUE(qvtest::sameListing(listing, listing));
    const struct {
        std::string expected;
        std::string message;  // a part of the failure message
    } differ[] = {
        {"Name   Arch\nnode01 x86_64\nnode02 ppc64\n",
         "line 3\n  expected: [node02 ppc64]\n  actual:   [node02 ppc64 ]"},
        {"Name   Arch\nnode01 x86_64\n", "line 3\n  expected: (the end)"},
        {"Name   Arch\nnode01 x86_64\nnode02 ppc64 \n\n", "line 4\n  expected: []\n  actual:   (the end)"},
        {"Name   Arch\nnode01 x86_64\nnode02 ppc64 ", "line 3\n  expected: [node02 ppc64 ] (no newline)"},
        {"", "line 1\n  expected: (the end)"},
    };
    for (const auto& d : differ) {
        ::testing::AssertionResult r = qvtest::sameListing(d.expected, listing);
        EXPECT_FALSE(r) << d.expected;
        EXPECT_NE(std::string::npos, std::string(r.message()).find(d.message)) << r.message();
    }

    // The second part starts in mid-line and crosses a line break: parts are matched as plain
    // substrings, not as whole lines.
    EXPECT_TRUE(qvtest::listingHas(listing, {"node01 x86_64\n", "Arch\nnode01"}));
    ::testing::AssertionResult r = qvtest::listingHas(listing, {"node01 x86_64\n", "node03\n", "ppc64\n"});
    EXPECT_FALSE(r);
    // "ppc64\n" counts as missing because the listing has a space before that newline.
    EXPECT_NE(std::string::npos,
              std::string(r.message()).find("2 of 3 expected lines missing:\n  [node03]\n  [ppc64]\n"))
        << r.message();
}

TEST(TestKit, CountOfCountsOccurrencesThatDoNotOverlap) {
    EXPECT_EQ(0, qvtest::countOf("", "x"));
    // An empty search text would match at every position, so it is defined to count as 0.
    EXPECT_EQ(0, qvtest::countOf("abc", ""));
    // Matches are taken at 0 and 2; counting overlaps would give 3.
    EXPECT_EQ(2, qvtest::countOf("aaaa", "aa"));
    EXPECT_EQ(3, qvtest::countOf("ab-ab-ab", "ab"));
}

TEST(TestKit, ConfigTextWritesKeywordLinesAndStanzas) {
    // The expected text follows the order of the calls. A stanza opens with its type, further
    // pairs go on indented lines of their own, and add() copies its text unchanged, so the caller
    // supplies the newline.
    EXPECT_EQ("LOG = /tmp/log\nRESOURCE_MGR_PORT = 9614\n"
              "mg1: type = machine_group\n        region = r1\n"
              "node01: type = machine\n        machine_group = mg1\n        schedd_runs_here = true\n"
              "c1: type = cluster\n# as it is\n",
              qvtest::ConfigText()
                  .set("LOG", "/tmp/log")
                  .set("RESOURCE_MGR_PORT", 9614)
                  .stanza("mg1", "machine_group", {{"region", "r1"}})
                  .stanza("node01", "machine", {{"machine_group", "mg1"}, {"schedd_runs_here", "true"}})
                  .stanza("c1", "cluster")
                  .add("# as it is\n")
                  .str());
}

}  // namespace

// Expectations on the listings of the commands: a whole listing, or the
// lines a listing must hold, with a failure message that names the line
// that differs or is missing (trailing blanks shown) before the listing.
//
//   EXPECT_TRUE(qvtest::sameListing(want, r.out));
//   EXPECT_TRUE(qvtest::listingHas(r.out, {"Cpus                = 8\n", "Speed               = 2.500000\n"}));
#ifndef QV_TEST_LISTING_H
#define QV_TEST_LISTING_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvtest {

// Success when `actual` is `expected`, byte for byte.
::testing::AssertionResult sameListing(const std::string& expected, const std::string& actual);
// Success when `listing` contains each of `parts` (each may span lines).
::testing::AssertionResult listingHas(const std::string& listing, const std::vector<std::string>& parts);

}  // namespace qvtest

#endif

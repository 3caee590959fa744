// The declared option conflicts of the command kit: which row and which
// earlier option a check reports.
#include <gtest/gtest.h>

#include <string>

#include "CommandKit.h"

namespace {

const cmdkit::OptionConflict kTable[] = {{'x', "ab", "-x", "-a, -b"},
                                         {'x', "c", "-c", "-x"},
                                         {'y', "x+", "-y", "-x, host words"},
                                         {0, nullptr, nullptr, nullptr}};

// A report ends the command; here it is thrown as "<shown> <named> <earlier>".
struct Reported {
    std::string text;
};

void report(const cmdkit::OptionConflict& row, int earlier) {
    throw Reported{std::string(row.shown) + " " + row.named + " " + (char)earlier};
}

// What checking `option` reports after the options `seen` were met ("" for none).
std::string check(const char* seen, int option) {
    cmdkit::OptionsSeen s;
    for (const char* c = seen; *c; ++c) s.mark((unsigned char)*c);
    try {
        s.check(kTable, option, report);
    } catch (const Reported& r) {
        return r.text;
    }
    return "";
}

TEST(CommandKit, ConflictsReportTheFirstRowAndTheFirstEarlierOptionInDeclaredOrder) {
    const struct {
        const char* seen;
        int option;
        const char* expected;
    } cases[] = {
        {"", 'x', ""},
        {"xyz", 'x', ""},           // itself and unrelated options: no conflict
        {"b", 'x', "-x -a, -b b"},
        {"ba", 'x', "-x -a, -b a"},  // the declaration's order, not the command line's
        {"c", 'x', "-c -x c"},       // a later row of the same option, under its own name
        {"cb", 'x', "-x -a, -b b"},  // rows in declared order
        {"+", 'y', "-y -x, host words +"},
        {"ab", 'y', ""},
        {"ab", 'q', ""},  // an option without a row
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.seen, c.option), c.expected) << c.seen << " then " << (char)c.option;
}

}  // namespace

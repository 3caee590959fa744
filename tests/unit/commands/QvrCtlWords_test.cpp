// What a relayed start passes on to the remote qvrctl, and how each word is
// quoted for the remote shell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QvrCtl.h"

// Each case builds an argument vector as main would get it and compares what relayedArguments
// keeps; the quoting cases then pin shellQuoted. In -qhB start the h takes the rest of its word as
// the host, so -q start is left, while in -qh B start the host is the next word and goes too.
TEST(QvrCtlWords, ARelayedStartLosesOnlyTheHostOptions) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> relayed;
    } cases[] = {
        {{"-h", "B", "-q", "start"}, {"-q", "start"}},
        {{"-hB", "start"}, {"start"}},
        {{"-qg", "start"}, {"-q", "start"}},
        {{"-gq", "start", "drained"}, {"-q", "start", "drained"}},
        {{"-qh", "B", "start"}, {"-q", "start"}},
        {{"-qhB", "start"}, {"-q", "start"}},
        {{"start", "-g"}, {"start"}},
        {{"-g", "-q", "start"}, {"-q", "start"}},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("qvrctl")};
        for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        // The closing null mirrors main's argv and is not an argument, hence size() - 1 in the
        // call.
        argv.push_back(nullptr);
        EXPECT_EQ(c.relayed, qvrctl::relayedArguments((int)argv.size() - 1, argv.data())) << c.args[0];
    }
}

TEST(QvrCtlWords, EachWordArrivesWhole) {
    EXPECT_EQ("'start'", qvrctl::shellQuoted("start"));
    EXPECT_EQ("'a b; rm -rf /'", qvrctl::shellQuoted("a b; rm -rf /"));
    // A single quote cannot stand inside single quotes, so the quoting closes, adds an escaped
    // quote and opens again.
    EXPECT_EQ("'it'\\''s'", qvrctl::shellQuoted("it's"));
    EXPECT_EQ("''", qvrctl::shellQuoted(""));
}

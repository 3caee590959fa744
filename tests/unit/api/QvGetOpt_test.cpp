#include "QvGetOpt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A NULL-ended argument vector built from words.
struct Argv {
    explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
        for (std::string& s : words) ptrs.push_back(&s[0]);
        ptrs.push_back(nullptr);
    }
    int argc() const { return (int)words.size(); }
    char** argv() { return ptrs.data(); }
    std::vector<std::string> words;
    std::vector<char*> ptrs;
};

// One pass written as text: "l", "L=machine", "L[machine]", "@[a b]", "?x" (unknown x), "T=" (no value).
std::vector<std::string> pass(QvGetOpt& o) {
    std::vector<std::string> out;
    for (int c = o.next(); c != QvGetOpt::END; c = o.next()) {
        std::string e;
        if (c == QvGetOpt::UNKNOWN_OPTION) {
            e = std::string("?") + (char)o.optopt();
        } else {
            e = std::string(1, (char)c);
            if (o.listCount() > 0 || c == '@') {
                e += "[";
                for (int i = 0; i < o.listCount(); ++i) e += (i ? " " : "") + std::string(o.list()[i]);
                e += "]";
            } else if (o.value()) {
                e += "=" + std::string(o.value());
            }
        }
        out.push_back(e);
    }
    return out;
}

TEST(QvGetOpt, TwoPassesOverOneVector) {
    Argv a({"qvrstatus", "-l", "-L", "machine", "node1", "-h", "a", "b", "-T", "sn", "-f", "%n", "%o", "c"});
    std::vector<std::string> before = a.words;
    std::vector<char*> ptrsBefore = a.ptrs;
    QvGetOpt o(a.argc(), a.argv(), "?HvL:");
    EXPECT_EQ((std::vector<std::string>{"?l", "L=machine", "@[node1]", "?h", "@[a b]", "?T", "@[sn]", "?f",
                                        "@[%n %o c]"}),
              pass(o));
    o.reset("DdlaRMr!%f!%h^e^WL^T:");
    EXPECT_EQ((std::vector<std::string>{"l", "L[machine node1]", "h[a b]", "T=sn", "f[%n %o]", "@[c]"}),
              pass(o));
    // The vector is never changed.
    EXPECT_EQ(before, a.words);
    EXPECT_EQ(ptrsBefore, a.ptrs);
    // A second object over the same vector sees the same words.
    QvGetOpt again(a.argc(), a.argv(), "?HvL:");
    EXPECT_EQ("?l", pass(again).front());
}

struct FormCase {
    std::vector<std::string> words;
    const char* optstring;
    std::vector<std::string> expected;
};

TEST(QvGetOpt, OptionForms) {
    const std::vector<FormCase> cases = {
        // ':' takes the rest of its word, else the next word unless it is an option
        {{"-Tabc"}, "T:", {"T=abc"}},
        {{"-T", "abc", "def"}, "T:", {"T=abc", "@[def]"}},
        {{"-T", "-d"}, "T:d", {"T", "d"}},
        {{"-T"}, "T:", {"T"}},
        // '^' takes the words up to the next option word
        {{"-h", "a", "b", "-W", "c"}, "h^W", {"h[a b]", "W", "@[c]"}},
        {{"-hnode1", "node2"}, "h^", {"h[node1 node2]"}},
        {{"-h", "-d"}, "h^d", {"h", "d"}},
        // '!%' takes the %-words only
        {{"-f", "%n", "%o", "node1"}, "f!%", {"f[%n %o]", "@[node1]"}},
        {{"-f", "node1"}, "f!%", {"f", "@[node1]"}},
        // grouped letters
        {{"-lW"}, "lW", {"l", "W"}},
        {{"-WTx"}, "WT:", {"W", "T=x"}},
        {{"-lq"}, "l", {"l", "?q"}},
        // unknown letters, "--" and "-"
        {{"-x", "y"}, "l", {"?x", "@[y]"}},
        {{"--", "-l", "a"}, "l", {"@[-l a]"}},
        {{"-", "-l"}, "l", {"@[-]", "l"}},
        // '?' may itself be an option letter; modifiers are never letters
        {{"-?"}, "?Hv", {"?"}},
        {{"-:"}, "T:", {"?:"}},
        {{"-^", "-!", "-%"}, "h^f!%", {"?^", "?!", "?%"}},
    };
    for (const FormCase& c : cases) {
        std::vector<std::string> w{"prog"};
        w.insert(w.end(), c.words.begin(), c.words.end());
        Argv a(w);
        QvGetOpt o(a.argc(), a.argv(), c.optstring);
        std::string shown;
        for (const std::string& s : c.words) shown += s + " ";
        EXPECT_EQ(c.expected, pass(o)) << shown << "with " << c.optstring;
    }
}

TEST(QvGetOpt, ListIsNullEndedAndEmptyForFlags) {
    Argv a({"prog", "-h", "a", "b", "-l"});
    QvGetOpt o(a.argc(), a.argv(), "h^l");
    ASSERT_EQ('h', o.next());
    char** l = o.list();
    ASSERT_NE(nullptr, l);
    EXPECT_STREQ("a", l[0]);
    EXPECT_STREQ("b", l[1]);
    EXPECT_EQ(nullptr, l[2]);
    ASSERT_EQ('l', o.next());
    ASSERT_NE(nullptr, o.list());
    EXPECT_EQ(nullptr, o.list()[0]);
    EXPECT_EQ(0, o.listCount());
    EXPECT_EQ(QvGetOpt::END, o.next());
    EXPECT_EQ(QvGetOpt::END, o.next());
}

TEST(QvGetOpt, EmptyAndNullVectors) {
    QvGetOpt none(0, nullptr, "l");
    EXPECT_EQ(QvGetOpt::END, none.next());
    Argv a({"prog"});
    QvGetOpt o(a.argc(), a.argv(), nullptr);
    EXPECT_EQ(QvGetOpt::END, o.next());
}

}  // namespace

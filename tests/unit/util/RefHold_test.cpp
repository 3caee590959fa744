// RefHold: one reference, given back with its label on every way out of the
// scope; adopted references are not taken twice; moves hand the reference on.
#include <gtest/gtest.h>

#include <string>

#include "RefHold.h"

namespace {

struct Counted {
    int refs = 1;
    std::string trace;
    int get_ref(const char* label) {
        trace += std::string("+") + label;
        return ++refs;
    }
    int rel_ref(const char* label) {
        trace += std::string("-") + label;
        return --refs;
    }
};

}  // namespace

TEST(RefHold, TakesAndGivesBackWithItsLabel) {
    Counted c;
    {
        RefHold<Counted> h(&c, "a");
        EXPECT_EQ(c.refs, 2);
        EXPECT_EQ(h.get(), &c);
    }
    EXPECT_EQ(c.refs, 1);
    EXPECT_EQ(c.trace, "+a-a");
}

TEST(RefHold, AdoptsMovesReleasesAndResets) {
    Counted c;
    c.refs = 2;  // a lookup handed one out
    {
        RefHold<Counted> h = RefHold<Counted>::adopt(&c, "found");
        RefHold<Counted> moved(std::move(h));
        EXPECT_FALSE(h);
        EXPECT_TRUE(moved);
        RefHold<Counted> other(&c, "b");
        other = std::move(moved);  // other's own reference is given back first
        EXPECT_EQ(c.refs, 2);
    }
    EXPECT_EQ(c.refs, 1);
    EXPECT_EQ(c.trace, "+b-b-found");

    RefHold<Counted> kept(&c, "kept");
    Counted* p = kept.release();
    EXPECT_EQ(p, &c);
    EXPECT_EQ(c.refs, 2);
    p->rel_ref("kept");

    RefHold<Counted> none(nullptr, "none");
    EXPECT_FALSE(none);
    none.reset();
    RefHold<Counted> early(&c, "early");
    early.reset();
    EXPECT_EQ(c.refs, 1);
}

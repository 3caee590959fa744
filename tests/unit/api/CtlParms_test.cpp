// The control parameters travel as one data object: what the control
// command encodes is what the master decodes.
#include <gtest/gtest.h>

#include "CtlParms.h"
#include "QvStream.h"
#include "Records.h"

TEST(CtlParms, RoundTripKeepsUserSubCodeAndCommandList) {
    CtlParms::registerType();
    struct Case {
        int type;
        std::vector<std::string> list;
    } cases[] = {{DRAIN, {}}, {DRAINCLASS, {"small", "large"}}, {CAPTURE, {"event one"}}, {-1, {""}}};
    for (const Case& c : cases) {
        CtlParms out;
        out.name = "alice";
        out.uid = 1234;
        out.ctl_type = c.type;
        for (const std::string& s : c.list) out.command_list.insert(string(s.c_str()));
        qvtest::Bytes body = qvtest::encodeRecord([&](QvStream& s) {
            Element* e = &out;
            return s.route(e);
        });
        CtlParms in;
        int ok = qvtest::decodeRecord(body, [&](QvStream& s) {
            Element* e = &in;
            return Element::route_decode(s, e);
        });
        ASSERT_EQ(ok, 1) << c.type;
        EXPECT_STREQ(in.name.c_str(), "alice");
        EXPECT_EQ(in.uid, 1234);
        EXPECT_EQ(in.ctl_type, c.type);
        ASSERT_EQ(in.command_list.size(), (int)c.list.size());
        for (size_t i = 0; i < c.list.size(); ++i) EXPECT_STREQ(in.command_list[(int)i].c_str(), c.list[i].c_str());
    }
}

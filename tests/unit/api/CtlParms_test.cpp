// The control parameters travel as one data object: what the control
// command encodes is what the master decodes.
#include <gtest/gtest.h>

#include "CtlParms.h"
#include "QvStream.h"
#include "Records.h"

// Checks the control parameters from both ends: a filled object is encoded and decoded again, and
// command words are turned into a control type with its list. Both tests run through tables of
// cases and use fresh objects for each, so no case sees values left by another.
TEST(CtlParms, RoundTripKeepsUserSubCodeAndCommandList) {
    CtlParms::registerType();
    // The last case pairs type -1 with a list holding one empty string, which must come back as
    // one entry and not as an empty list.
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
        // Asserted before the loop, which indexes the decoded list by the expected count.
        ASSERT_EQ(in.command_list.size(), (int)c.list.size());
        for (size_t i = 0; i < c.list.size(); ++i) EXPECT_STREQ(in.command_list[(int)i].c_str(), c.list[i].c_str());
    }
}

TEST(CtlParms, KeywordsAndTheirWordsChooseTheControlType) {
    struct Case {
        std::vector<std::string> words;  // the keyword, then its words
        // 0 means accepted. Refusals differ: -1 for an unknown keyword or unfitting words, -2 for
        // capture without an event, -3 for dumplogs with an unknown word.
        int result;
        // A refused command leaves the type at -1.
        int type;
        std::vector<std::string> list;
    } cases[] = {
        {{"start"}, 0, BOOT, {}},
        {{"START", "Drained"}, 0, BOOTDRAINED, {}},
        {{"start", "now"}, -1, -1, {}},
        {{"stop"}, 0, SHUTDOWN, {}},
        {{"stop", "x"}, -1, -1, {}},
        {{"reconfig"}, 0, REREAD_CONFIG, {}},
        {{"drain"}, 0, DRAIN, {}},
        {{"drain", "startd"}, 0, DRAINSTARTD, {}},
        {{"drain", "jobmgr"}, 0, DRAINSCHEDD, {}},
        {{"resume", "schedd"}, 0, RESUMESCHEDD, {}},
        {{"drain", "class", "small", "large"}, 0, DRAINCLASS, {"small", "large"}},
        {{"resume", "class"}, -1, -1, {}},
        {{"capture", "ev1"}, 0, CAPTURE, {"ev1"}},
        {{"capture"}, -2, -1, {}},
        {{"dumplogs"}, 0, DUMPLOGS, {}},
        {{"dumplogs", "buffer"}, 0, DUMPLOGS, {}},
        {{"dumplogs", "locks"}, 0, DUMPLOCKS, {}},
        {{"dumplogs", "x"}, -3, -1, {}},
        {{"rmshm"}, 0, RMSHM, {}},
        {{"frobnicate"}, -1, -1, {}},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const std::string& w : c.words) argv.push_back(const_cast<char*>(w.c_str()));
        // No count is passed, so the null marks the end of the words. For a lone keyword the
        // second argument points straight at it.
        argv.push_back(nullptr);
        CtlParms p;
        EXPECT_EQ(c.result, p.setResmgrCtlParms(argv[0], argv.data() + 1)) << c.words[0] << " " << c.words.size();
        EXPECT_EQ(c.type, p.ctl_type) << c.words[0] << " " << c.words.size();
        ASSERT_EQ((int)c.list.size(), p.command_list.size()) << c.words[0];
        for (size_t i = 0; i < c.list.size(); ++i) EXPECT_STREQ(c.list[i].c_str(), p.command_list[(int)i].c_str());
    }
}

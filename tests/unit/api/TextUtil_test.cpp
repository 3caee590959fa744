/*
 * Checks the text helpers one by one, with weight on input at the edges: null pointers, empty
 * strings, bytes outside ASCII and limits that cut a list short. The helpers differ in what null
 * means: comparisons take it as empty, while copying, trimming and id parsing hand null back.
 * Texts from strdupx() and VectorStringToChar4() are freed by the caller. The tests share no state
 * and can run in any order.
 */
#include "QvTextUtil.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(TextUtil, ComparisonsTakeNullAsEmpty) {
    EXPECT_EQ(0, strcmpx(nullptr, nullptr));
    EXPECT_EQ(0, strcmpx(nullptr, ""));
    EXPECT_LT(strcmpx(nullptr, "a"), 0);
    EXPECT_GT(strcmpx("a", nullptr), 0);
    EXPECT_LT(strcmpx("a", "b"), 0);
    EXPECT_EQ(0, stricmp("Machine_Group", "MACHINE_group"));
    // In plain byte order 'a' (97) comes after 'B' (66), so a result below 0 shows that case is
    // folded for ordering too, not just for equality.
    EXPECT_LT(stricmp("a", "B"), 0);
    EXPECT_EQ(0, stricmp(nullptr, ""));
    char* c = strdupx("text");
    ASSERT_NE(nullptr, c);
    EXPECT_STREQ("text", c);
    std::free(c);
    EXPECT_EQ(nullptr, strdupx(nullptr));
}

TEST(TextUtil, TrimDomain) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"node01.site.org", "node01"}, {"node01", "node01"}, {"127.0.0.1", "127.0.0.1"},
                 {"::1", "::1"},                 {".hidden", ""},     {"", ""},
                 // An IPv6 address with an IPv4 tail is not cut at its dots.
                 {"::ffff:10.0.0.1", "::ffff:10.0.0.1"}};
    for (const auto& c : cases) {
        // trim_domain() cuts its argument in place, so it gets a writable copy and never the
        // literal from the table.
        char buf[64];
        std::strcpy(buf, c.in);
        EXPECT_STREQ(c.out, trim_domain(buf)) << c.in;
    }
    EXPECT_EQ(nullptr, trim_domain(nullptr));
}

TEST(TextUtil, CommandLineCheckStopsAtTheFirstNonAsciiWord) {
    char prog[] = "qvrstatus";
    char ok[] = "node01";
    // The two bytes of an accented letter, both above 0x7f; one such byte is enough to have the
    // word refused.
    char bad[] = "n\xc3\xa9ud";
    char badProg[] = "/usr/bin/qvr\xe9status";
    char* good[] = {prog, ok, nullptr};
    char* withBad[] = {prog, ok, bad, nullptr};
    char* badFirst[] = {badProg, ok, nullptr};
    EXPECT_EQ(0, NLS_CommandLineCheck(2, good, "qvrstatus"));
    EXPECT_NE(0, NLS_CommandLineCheck(3, withBad, "qvrstatus"));
    // The program's own path is checked as well.
    EXPECT_NE(0, NLS_CommandLineCheck(2, badFirst, "qvrstatus"));
    // Only argc words are looked at.
    EXPECT_EQ(0, NLS_CommandLineCheck(2, withBad, "qvrstatus"));
    EXPECT_EQ(0, nls_verify_string("qvrstatus", "plain ASCII ~!@#"));
    EXPECT_NE(0, nls_verify_string("qvrstatus", "\x80"));
}

TEST(TextUtil, VectorStringToChar4) {
    Vector<string> v(0, 5);
    v.insert("ConsumableCpus(4,8)");
    v.insert("ConsumableMemory(100,200)");
    v.insert("RDMA(1,1)");
    // A limit of 0 means no limit.
    char* all = VectorStringToChar4(&v, " ", 0);
    EXPECT_STREQ("ConsumableCpus(4,8) ConsumableMemory(100,200) RDMA(1,1)", all);
    std::free(all);
    // A limit stops before the entry that would pass it.
    char* cut = VectorStringToChar4(&v, " ", 46);
    EXPECT_STREQ("ConsumableCpus(4,8) ConsumableMemory(100,200)", cut);
    std::free(cut);
    char* tiny = VectorStringToChar4(&v, " ", 5);
    EXPECT_STREQ("", tiny);
    std::free(tiny);
    Vector<string> empty(0, 5);
    char* e = VectorStringToChar4(&empty, " ", 0);
    EXPECT_STREQ("", e);
    std::free(e);
    EXPECT_EQ(nullptr, VectorStringToChar4(nullptr, " ", 0));
}

TEST(TextUtil, NlsTime) {
    char buf[NLS_TIME_BUFSIZE];
    ASSERT_EQ(buf, NLS_Time_r(buf, (time_t)0));
    EXPECT_GT(std::strlen(buf), 10u);
    // Time 0 falls in 1970, or still in 1969 in zones west of Greenwich, so only the century is
    // checked.
    EXPECT_NE(nullptr, std::strstr(buf, "19"));
}

TEST(TextUtil, ConvertToProcId) {
    char local[256];
    ASSERT_EQ(0, gethostname(local, sizeof local));
    // Numbers are read from the right, so a host may contain dots itself: "node01.site.org.12" is
    // job 12 on node01.site.org. A missing step becomes -1 and a missing host the local one. Job
    // 0, an empty part or a last part that is no number makes the whole text invalid.
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int job;
        int step;
    } cases[] = {
        {"host1.12.3", true, "host1", 12, 3},
        {"host1.12", true, "host1", 12, -1},
        {"node01.site.org.12.3", true, "node01.site.org", 12, 3},
        {"node01.site.org.12", true, "node01.site.org", 12, -1},
        {"12.3", true, local, 12, 3},
        {"12", true, local, 12, -1},
        {"host1", false, nullptr, 0, 0},
        {"host1.0", false, nullptr, 0, 0},
        {"host1..3", false, nullptr, 0, 0},
        {"", false, nullptr, 0, 0},
        {"host1.12.x", false, nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        PROC_ID* id = ConvertToProcId(c.text);
        if (!c.ok) {
            EXPECT_EQ(nullptr, id) << c.text;
            continue;
        }
        ASSERT_NE(nullptr, id) << c.text;
        EXPECT_STREQ(c.host, id->from_host) << c.text;
        EXPECT_EQ(c.job, id->cluster) << c.text;
        EXPECT_EQ(c.step, id->proc) << c.text;
    }
    EXPECT_EQ(nullptr, ConvertToProcId(nullptr));
    // The host texts stay valid after later calls.
    char* first = ConvertToProcId("alpha.1")->from_host;
    ConvertToProcId("beta.2");
    EXPECT_STREQ("alpha", first);
}

TEST(TextUtil, AdjustHostNameKeepsWhatItCannotComplete) {
    // Names under .invalid are reserved and never resolve, so the result does not depend on the
    // resolver of the machine running the test.
    EXPECT_EQ(string("node01.example.invalid"), adjustHostName("node01.example.invalid"));
    EXPECT_EQ(string("10.1.2.3"), adjustHostName("10.1.2.3"));
    EXPECT_EQ(string(""), adjustHostName(nullptr));
}

}  // namespace

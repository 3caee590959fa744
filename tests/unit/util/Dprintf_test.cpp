/*
 * Checks the logging calls: parsing of debug flag words, filtering by the default printer's mask,
 * formatting into the log or a buffer, and the stored command name. The fixture's LogCapture
 * supplies the default printer, so text passed to dprintfx can be read back with log.text().
 * Messages outside the printer's current mask are not captured.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "Dprintf.h"
#include "LogCapture.h"
#include "Printer.h"
#include "QvString.h"

namespace {

// The default printer (mask D_ALWAYS | D_LOCKING) captures the log.
class DprintfFixture : public ::testing::Test {
protected:
    // Has to stay ahead of p, which is initialised from it; members are constructed in declaration
    // order.
    qvtest::LogCapture log{D_ALWAYS | D_LOCKING};
    Printer* p = log.printer();
};

}  // namespace

TEST(DebugFlags, ParseWords) {
    // D_ALWAYS is in every result, even for no words. Case and the D_ prefix do not matter, and
    // blanks, tabs and commas separate words. Unknown words are handed back joined by a space
    // while the known ones still count: "D_BOGUS D_TRANSACTION other" sets D_TRANSACTION and
    // reports "D_BOGUS other".
    struct Case {
        const char* words;
        DebugFlags flags;
        const char* unknown;
    } cases[] = {
        {"D_ALWAYS D_LOCKING D_FULLDEBUG", D_ALWAYS | D_LOCKING | D_FULLDEBUG, ""},
        {"locking,fulldebug", D_ALWAYS | D_LOCKING | D_FULLDEBUG, ""},
        {"  D_xdr\tD_REFCOUNT  ", D_ALWAYS | D_XDR | D_REFCOUNT, ""},
        {"", D_ALWAYS, ""},
        {"D_BOGUS D_TRANSACTION other", D_ALWAYS | D_TRANSACTION, "D_BOGUS other"},
        {"0x20000 D_LOCKLOG", D_ALWAYS | D_FULLDEBUG | D_LOCKLOG, ""},
        {"0xzz", D_ALWAYS, "0xzz"},
    };
    for (const Case& c : cases) {
        string unknown;
        EXPECT_EQ(parse_debug_flags(c.words, &unknown), c.flags) << c.words;
        EXPECT_STREQ(unknown.c_str(), c.unknown) << c.words;
    }
    EXPECT_EQ(parse_debug_flags(nullptr), D_ALWAYS);
    EXPECT_STREQ(debug_flag_name(D_LOCKING), "D_LOCKING");
    EXPECT_EQ(debug_flag_name(0x4), nullptr);
}

TEST_F(DprintfFixture, FlagIsSetFollowsTheDefaultPrinter) {
    EXPECT_TRUE(dprintf_flag_is_set(D_LOCKING));
    // One matching bit is enough: D_LOCKING is in the mask although D_FULLDEBUG is not.
    EXPECT_TRUE(dprintf_flag_is_set(D_LOCKING | D_FULLDEBUG));
    EXPECT_FALSE(dprintf_flag_is_set(D_FULLDEBUG));
    // setFlags replaces the mask instead of adding to it, so D_LOCKING is now off and the "lock"
    // message is dropped.
    p->setFlags(D_ALWAYS | D_FULLDEBUG);
    EXPECT_TRUE(dprintf_flag_is_set(D_FULLDEBUG));
    dprintfx(D_LOCKING, "lock\n");
    dprintfx(D_FULLDEBUG, "trace\n");
    EXPECT_EQ(log.text(), "trace\n");
}

TEST_F(DprintfFixture, LongMessagesAreWhole) {
    std::string big(5000, 'q');
    dprintfx(3, "<%s>\n", big.c_str());
    EXPECT_EQ(log.text(), "<" + big + ">\n");
    string buf;
    // Two texts of 5000 characters must give 10000, with no fixed buffer size cutting them short.
    dprintfToBuf(buf, 3, "%s%s", big.c_str(), big.c_str());
    EXPECT_EQ(buf.length(), 10000);
}

TEST_F(DprintfFixture, CatalogueFormWithoutCatalogueUsesDefault) {
    p->catalog("qvtest_no_such.cat", "qvtest");
    dprintfx(0x83, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", "qvrq");
    EXPECT_EQ(log.text(), "qvrq: 2512-023 Could not obtain configuration data.\n");
}

TEST_F(DprintfFixture, LoggingKeepsErrno) {
    // Callers often log between a failed call and their look at errno, so logging has to leave it
    // as it was.
    errno = EAGAIN;
    dprintfx(3, "x %d\n", 1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(DprintfFixture, VdprintfxPlainAndCatalogue) {
    // vdprintfx takes a va_list, which only a variadic function can make; this lambda supplies
    // one.
    auto call = [](DebugFlags f, int set, int number, const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        vdprintfx(f, set, number, fmt, ap);
        va_end(ap);
    };
    call(3, 0, 0, "%d-%s\n", 5, "five");
    // Number 9999 falls back to the default text, whose positions swap the arguments: 6 and "six"
    // print as "six-6".
    call(0x83, 1, 9999, "%2$s-%1$d\n", 6, "six");
    EXPECT_EQ(log.text(), "5-five\nsix-6\n");
}

TEST(DprintfCommand, SetAndGet) {
    set_dprintf_command("qvrstatus");
    const char* name = dprintf_command();
    EXPECT_STREQ(name, "qvrstatus");
    set_dprintf_command("Quov_master");
    EXPECT_STREQ(dprintf_command(), "Quov_master");
}

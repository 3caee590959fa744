/*
 * Follows a message from dprintfx() through the flag mask of the default printer to the back end
 * that writes it, and checks the stream, log file and capturing back ends on their own. Printers
 * are reference counted from zero: the default slot holds one reference, and the last release
 * destroys the printer together with its back end. The default printer is shared by the whole
 * process, so tests that install one here set it back to null before they end. Messages are handed
 * to back ends as heap strings, which the back end then owns.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Dprintf.h"
#include "LogCapture.h"
#include "Printer.h"
#include "PrinterToFile.h"
#include "QvString.h"
#include "TestSupport.h"

namespace {

// A back end that keeps what it is given; counts its own destruction. The
// back end's own interface and its lifetime are under test where it is used;
// plain captures of the log use qvtest::LogCapture.
class CaptureBackEnd : public PrinterObj {
public:
    // Both pointers are borrowed and must outlive the back end. A null `out` will do only while no
    // message is printed, since dprintfx() writes through it unchecked.
    explicit CaptureBackEnd(std::string* out, int* destroyed = nullptr) : out_(out), destroyed_(destroyed) {}
    ~CaptureBackEnd() override {
        if (destroyed_) ++*destroyed_;
    }
    int open(char*) override { return 0; }
    int dprintfx(string* m) override {
        int n = m->length();
        *out_ += m->c_str();
        // The message belongs to the back end once it is handed over, so it is freed here; its
        // length was read beforehand because the string is gone afterwards.
        delete m;
        return n;
    }
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "capture"; }

private:
    std::string* out_;
    int* destroyed_;
};

// Makes `p` the default printer for the test's duration.
struct DefaultPrinter {
    // Setting the default takes a reference, and the destructor gives it back by setting null. It
    // does not restore an earlier default, so these guards cannot be nested.
    explicit DefaultPrinter(Printer* p) { Printer::setDefPrinter(p); }
    ~DefaultPrinter() { Printer::setDefPrinter(nullptr); }
};

}  // namespace

TEST(PrinterToFile, StreamBackEndBasics) {
    qvtest::TempDir dir;
    FILE* f = std::fopen(dir.file("out").c_str(), "a");
    ASSERT_NE(f, nullptr);
    {
        PrinterToFile b(f, nullptr, 1);
        b.name = "file";
        EXPECT_EQ(b.dcopy(const_cast<char*>("/tmp/x")), -1);
        EXPECT_EQ(b.get_fp(), f);
        EXPECT_STREQ(b.getName(), "file");
    }
    // The borrowed stream outlives the back end.
    EXPECT_GE(std::fprintf(f, "still open\n"), 0);
    std::fclose(f);
    EXPECT_EQ(qvtest::readFile(dir.file("out")), "still open\n");

    PrinterToStdout out;
    PrinterToStderr err;
    EXPECT_STREQ(out.getName(), "stdout");
    EXPECT_STREQ(err.getName(), "stderr");
    EXPECT_EQ(out.get_fp(), stdout);
    EXPECT_EQ(err.get_fp(), stderr);
    // These back ends already have their stream, so open() reports success whatever path it is
    // given.
    EXPECT_EQ(out.open(const_cast<char*>("/nonexistent/x")), 0);
    EXPECT_EQ(err.open(const_cast<char*>("/nonexistent/x")), 0);
    EXPECT_EQ(out.dcopy(nullptr), -1);
}

TEST(PrinterObj, BackEndWithoutStreamHasNoFp) {
    std::string sink;
    CaptureBackEnd b(&sink);
    EXPECT_EQ(b.get_fp(), nullptr);
    PrinterToFile noStream(nullptr, nullptr, 1);
    EXPECT_EQ(noStream.get_fp(), nullptr);
    // Without a stream the message is dropped and the count returned is 0. The back end still
    // takes the string over, so the test does not delete it.
    EXPECT_EQ(noStream.dprintfx(new string("dropped")), 0);
}

TEST(PrinterToFile, PercentTextPassesThroughUnchanged) {
    qvtest::TempDir dir;
    // Each conversion here would be expanded, or would read an argument that was never passed, if
    // either route used the message as a format.
    const char* text = "100% done %s %d %n %1$s %%\n";
    FILE* f = std::fopen(dir.file("out").c_str(), "w");
    ASSERT_NE(f, nullptr);
    auto* b = new PrinterToFile(f, nullptr, 1);
    EXPECT_EQ(b->dprintfx(new string(text)), (int)std::strlen(text));
    {
        // The printer takes over `b`, so the test never deletes it. The test's reference and the
        // guard's make two.
        Printer* p = new Printer(b, D_ALWAYS);
        p->get_ref();
        DefaultPrinter def(p);
        dprintfx(D_ALWAYS | D_NOHEADER, "%s", text);
        // This takes the count from 2 to 1. The guard drops the last reference as the block ends,
        // so printer and back end are gone before the stream is closed below.
        p->rel_ref();
    }
    std::fclose(f);
    // The text is expected twice: once from the direct call to the back end and once through
    // dprintfx().
    EXPECT_EQ(qvtest::readFile(dir.file("out")), std::string(text) + text);
}

TEST(PrinterToFile, TwoThreadsWriteWholeMessages) {
    qvtest::TempDir dir;
    FILE* f = std::fopen(dir.file("out").c_str(), "w");
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IOFBF, 64);  // a small buffer: each message takes many writes
    PrinterToFile b(f, nullptr, 1);
    const int lines = 300, width = 3000;
    auto writer = [&](char c) {
        for (int i = 0; i < lines; ++i) b.dprintfx(new string((std::string(width, c) + "\n").c_str()));
    };
    std::thread t1(writer, 'a'), t2(writer, 'b');
    t1.join();
    t2.join();
    // Closing writes out what is still in the stream's buffer, so it has to come after both joins
    // and before the file is read.
    std::fclose(f);
    std::string all = qvtest::readFile(dir.file("out"));
    int na = 0, nb = 0;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = all.substr(pos, nl - pos);
        ASSERT_EQ((int)line.size(), width);
        // A message broken into by the other thread shows up either as a line of the wrong length
        // or as one that mixes the two letters.
        ASSERT_TRUE(line == std::string(width, 'a') || line == std::string(width, 'b'));
        (line[0] == 'a' ? na : nb)++;
        pos = nl + 1;
    }
    EXPECT_EQ(na, lines);
    EXPECT_EQ(nb, lines);
}

TEST(Printer, MaskSelectsMessages) {
    struct Case {
        DebugFlags mask, flags;
        bool printed;
    } cases[] = {
        {D_ALWAYS, D_ALWAYS, true},
        {D_ALWAYS, 0x83, true},                        // catalogue form of a command's message
        {D_ALWAYS, 3, true},
        {D_ALWAYS, D_NOHEADER, true},                  // no category: an always-message
        {D_ALWAYS, 0, true},
        {D_ALWAYS, D_FULLDEBUG, false},
        {D_ALWAYS, D_ADAPTER | D_FULLDEBUG, false},
        {D_ALWAYS | D_FULLDEBUG, D_ADAPTER | D_FULLDEBUG, true},
        {D_ALWAYS | D_FULLDEBUG, D_FULLDEBUG, true},
        {D_FULLDEBUG, D_ALWAYS, false},                // no bit 1: always-messages dropped
        {D_SEVERE, D_SEVERE, true},
        {D_SEVERE, D_ALWAYS, true},                    // the severe printer shows errors
        {D_SEVERE, 0x83, true},
        {D_SEVERE, D_FULLDEBUG, false},
        {D_ALWAYS, D_SEVERE, false},
        {0, D_ALWAYS, false},
    };
    for (const Case& c : cases) {
        // A new capture for each case gives a printer with just this mask and an empty text.
        qvtest::LogCapture log(c.mask);
        EXPECT_EQ(log.printer()->willPrint(c.flags) != 0, c.printed) << std::hex << c.mask << " " << c.flags;
        // The catalogue flag is cleared for this call, which passes a plain format and its
        // argument; willPrint() above is asked with the flags whole.
        dprintfx(c.flags & ~D_CATALOG, "msg %d\n", 1);
        EXPECT_EQ(log.text(), c.printed ? "msg 1\n" : "") << std::hex << c.mask << " " << c.flags;
    }
}

TEST(Printer, DefaultPrinterReferencesAndSwitchOff) {
    std::string out;
    int destroyed = 0;
    Printer* p = new QvPrinter(new CaptureBackEnd(&out, &destroyed), D_ALWAYS);
    // get_ref() returns the new count, so 1 shows that a new printer starts with none. The default
    // slot then adds the second.
    EXPECT_EQ(p->get_ref("test"), 1);
    Printer::setDefPrinter(p);
    EXPECT_EQ(p->refCount(), 2);
    EXPECT_EQ(Printer::getDefPrinter(), p);
    dprintfx(3, "one %s\n", "x");
    EXPECT_TRUE(dprintf_flag_is_set(D_ALWAYS));
    EXPECT_FALSE(dprintf_flag_is_set(D_LOCKING));

    Printer::setDefPrinter(nullptr);  // output off
    EXPECT_EQ(Printer::getDefPrinter(), nullptr);
    // Switching output off gives back only the default's reference; the test's own keeps the
    // printer alive, so its count can still be read.
    EXPECT_EQ(p->refCount(), 1);
    dprintfx(3, "two\n");
    EXPECT_FALSE(dprintf_flag_is_set(D_ALWAYS));
    EXPECT_EQ(out, "one x\n");

    EXPECT_EQ(destroyed, 0);
    p->rel_ref("test");  // the last reference: printer and back end go
    EXPECT_EQ(destroyed, 1);
}

TEST(Printer, ReplacingTheDefaultReleasesTheOldOne) {
    std::string a, b;
    int gone = 0;
    Printer* pa = new Printer(new CaptureBackEnd(&a, &gone), D_ALWAYS);
    Printer* pb = new Printer(new CaptureBackEnd(&b), D_ALWAYS);
    // The test's own reference keeps pb alive when the default is set to null below; without it,
    // the closing rel_ref() would touch a destroyed printer.
    pb->get_ref();
    Printer::setDefPrinter(pa);  // only the default holds pa
    dprintfx(3, "to a\n");
    Printer::setDefPrinter(pb);
    // pa had a count of 1, from the default slot alone, so replacing it brought the count to 0 and
    // destroyed its back end. From here on pa must not be used.
    EXPECT_EQ(gone, 1);
    dprintfx(3, "to b\n");
    Printer::setDefPrinter(nullptr);
    EXPECT_EQ(b, "to b\n");
    pb->rel_ref();
}

// The flag checks follow the default printer and every change of its flags,
// and only of its own.
TEST(Printer, FlagChecksFollowTheDefaultPrinterAndItsFlags) {
    // A null sink is enough because this test only looks at flags and prints nothing.
    Printer* a = new Printer(new CaptureBackEnd(nullptr), D_ALWAYS);
    Printer* b = new Printer(new CaptureBackEnd(nullptr), D_ALWAYS | D_LOCKING);
    a->get_ref();
    b->get_ref();
    Printer::setDefPrinter(a);
    EXPECT_EQ(Printer::defFlags(), D_ALWAYS);
    a->setFlags(D_ALWAYS | D_FULLDEBUG);
    EXPECT_TRUE(dprintf_flag_is_set(D_FULLDEBUG));
    b->setFlags(D_LOCKING);  // not the default: no effect
    EXPECT_FALSE(dprintf_flag_is_set(D_LOCKING));
    Printer::setDefPrinter(b);
    // setFlags() replaces the flags instead of adding to them: b began with D_ALWAYS and
    // D_LOCKING, and only D_LOCKING is left when it becomes the default.
    EXPECT_EQ(Printer::defFlags(), D_LOCKING);
    EXPECT_FALSE(dprintf_flag_is_set(D_FULLDEBUG));
    Printer::setDefPrinter(nullptr);
    EXPECT_EQ(Printer::defFlags(), 0u);
    a->rel_ref();
    b->rel_ref();
}

TEST(Printer, DisableAndEnable) {
    qvtest::LogCapture log(D_ALWAYS);
    Printer* p = log.printer();
    EXPECT_TRUE(p->printing());
    p->disablePrint();
    dprintfx(3, "hidden\n");
    EXPECT_FALSE(p->printing());
    p->enablePrint();
    dprintfx(3, "shown\n");
    // A message printed while output is disabled is lost, not kept for later.
    EXPECT_EQ(log.text(), "shown\n");
    EXPECT_EQ(p->dumpLogsToFile(), -3);
}

TEST(Printer, PrefixOnlyOnHeaderLines) {
    qvtest::LogCapture log(D_ALWAYS);
    log.printer()->setPrefix(" Quov_configurator ");
    dprintfx(D_ALWAYS, "a\n");
    dprintfx(D_ALWAYS | D_NOHEADER, "b\n");
    // The prefix is part of the header, so D_NOHEADER leaves it out as well.
    EXPECT_EQ(log.text(), " Quov_configurator a\nb\n");
}

TEST(PrinterDeathTest, NegativeReferenceCountAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The printer never had a reference, so this release would take its count from 0 to -1. The
    // empty pattern accepts whatever the child writes; only its death is checked.
    EXPECT_DEATH(
        {
            std::string out;
            Printer* p = new Printer(new CaptureBackEnd(&out), D_ALWAYS);
            p->rel_ref();
        },
        "");
}

TEST(PrinterDeathTest, WithoutDefaultPrinterMessagesGoToStderr) {
    // This style runs the test program anew for the child, so no earlier test can have set a
    // default there. That state differs from a default set to null, which turns output off.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored at both ends, so it also proves that the D_FULLDEBUG message was not
    // written. _exit() skips the usual clean-up of the streams, hence the explicit flush before
    // it.
    EXPECT_EXIT(
        {
            dprintfx(D_ALWAYS | D_NOHEADER, "built-in %d\n", 7);
            dprintfx(D_FULLDEBUG, "not shown\n");
            std::fflush(stderr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^built-in 7\n$");
}

TEST(PrinterToLogFile, HeaderUnlessNoHeader) {
    qvtest::TempDir dir;
    std::string path = dir.file("log");
    Printer* p = new Printer(new PrinterToLogFile(path.c_str(), 0), D_ALWAYS);
    p->get_ref();
    {
        DefaultPrinter def(p);
        dprintfx(D_ALWAYS, "with header %d\n", 1);
        dprintfx(D_ALWAYS | D_NOHEADER, "plain\n");
    }
    // The guard has already given its reference back, so this is the last one: the log back end is
    // destroyed before the file is read.
    p->rel_ref();
    std::string text = qvtest::readFile(path);
    // "MM/DD HH:MM:SS " before the headed line only
    const std::string shape = "99/99 99:99:99 ";
    // The expected size is 15 bytes of header plus 20 of text. Stopping here on a mismatch also
    // keeps the loop below from reading past a short text.
    ASSERT_EQ(text.size(), shape.size() + std::string("with header 1\nplain\n").size()) << text;
    // A '9' in the shape stands for any digit; the other characters must match exactly.
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '9') EXPECT_TRUE(isdigit((unsigned char)text[i])) << text;
        else EXPECT_EQ(text[i], shape[i]) << text;
    }
    EXPECT_EQ(text.substr(shape.size()), "with header 1\nplain\n");
}

TEST(PrinterToLogFile, AppendsToAnExistingLog) {
    qvtest::TempDir dir;
    std::string path = dir.file("log");
    qvtest::writeFile(path, "earlier\n");
    {
        PrinterToLogFile b(path.c_str(), 0);
        b.printMessage(D_NOHEADER, new string("later\n"));
    }
    EXPECT_EQ(qvtest::readFile(path), "earlier\nlater\n");
    {
        PrinterToLogFile b(path.c_str(), 0, 1);  // truncate on open
        b.printMessage(D_NOHEADER, new string("fresh\n"));
    }
    EXPECT_EQ(qvtest::readFile(path), "fresh\n");
}

TEST(PrinterToLogFile, RotatesAtMaximumSize) {
    qvtest::TempDir dir;
    std::string path = dir.file("log");
    PrinterToLogFile b(path.c_str(), 200);
    auto line = [](int i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%02d %s\n", i, std::string(46, 'x').c_str());  // 50 bytes
        return std::string(buf);
    };
    for (int i = 1; i <= 10; ++i) b.printMessage(D_NOHEADER, new string(line(i).c_str()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_LE(st.st_size, 200);
    // 4 lines fill a file; the second rotation replaced the first ".old".
    EXPECT_EQ(qvtest::readFile(path + ".old"), line(5) + line(6) + line(7) + line(8));
    EXPECT_EQ(qvtest::readFile(path), line(9) + line(10));
}

TEST(PrinterToLogFile, OversizedMessageStillWritten) {
    qvtest::TempDir dir;
    std::string path = dir.file("log");
    PrinterToLogFile b(path.c_str(), 10);
    std::string big(100, 'z');
    // A limit of 10 cannot hold these 100 bytes in any file, so the message goes whole into the
    // empty one instead of being cut or dropped.
    EXPECT_EQ(b.printMessage(D_NOHEADER, new string(big.c_str())), 100);
    EXPECT_EQ(qvtest::readFile(path), big);
    // The file is already over its limit, so even this short message rotates it first.
    b.printMessage(D_NOHEADER, new string("next"));
    EXPECT_EQ(qvtest::readFile(path + ".old"), big);
    EXPECT_EQ(qvtest::readFile(path), "next");
}

TEST(PrinterToLogFile, DoesNotFollowSymbolicLink) {
    qvtest::TempDir dir;
    std::string target = dir.file("target"), link = dir.file("log");
    qvtest::writeFile(target, "precious\n");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    PrinterToLogFile b(link.c_str(), 0);
    EXPECT_FALSE(b.isOpen());
    // With no file open the message is dropped and 0 is returned; the link's target must keep its
    // text.
    EXPECT_EQ(b.printMessage(D_NOHEADER, new string("x\n")), 0);
    EXPECT_EQ(qvtest::readFile(target), "precious\n");
}

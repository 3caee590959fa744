/*
 * Checks message catalogues end to end: lookup and printing with a catalogue built by gencat, the
 * compatibility check between a default text and its translation, and the script that collects
 * messages from C++ sources. The fixture compiles a small message source and points NLSPATH at its
 * directory, so that bare catalogue names resolve there. A fixture test calls printer() to start a
 * capture with a chosen catalogue, logs through dprintfx, and compares out() with the expected
 * text. NLSPATH and the shared catalogue belong to the whole process, so TearDown puts both back
 * for the next test.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Catalog.h"
#include "Dprintf.h"
#include "LogCapture.h"
#include "Printer.h"
#include "QvString.h"
#include "TestSupport.h"

extern char** environ;

namespace {

// Runs a program (argument vector, no shell) with its standard error in `errFile`;
// returns its exit status, -1 when it could not be started.
int run(const std::vector<std::string>& args, const std::string& errFile) {
    // The pointers refer to the strings in args, which the caller keeps alive until this function
    // returns. The cast is needed because posix_spawnp takes an array of non-const char*.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only the child's descriptor 2 is redirected. O_TRUNC makes a second run with the same
    // errFile replace the earlier messages.
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    // posix_spawnp searches PATH for the program and returns an error number instead of setting
    // errno.
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit status and also gives -1, so callers need only test
    // for nonzero.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A temporary directory holding "qvtest.cat" built by gencat, found through NLSPATH.
class CatalogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The doubled backslashes leave \n in the file for gencat to turn into a newline. In set
        // 1, messages 2 and 3 are deliberately unfit for the calls that ask for them: one converts
        // an int where a string is passed, the other holds %n.
        qvtest::writeFile(dir.file("qvtest.msg"),
                          "$quote \"\n"
                          "$set 1\n"
                          "1 \"CAT %1$s has %2$d\\n\"\n"
                          "2 \"CAT mismatched %1$d\\n\"\n"
                          "3 \"CAT counts %n\\n\"\n"
                          "$set 17\n"
                          "6 \"[%1$s]\\n\"\n"
                          "7 \"Title\"\n");
        int rc = run({"gencat", "--new", "-o", dir.file("qvtest.cat"), dir.file("qvtest.msg")}, dir.file("gencat.err"));
        // A skip in SetUp keeps the test body from running, so a machine without gencat reports
        // skipped tests instead of failures.
        if (rc != 0) GTEST_SKIP() << "gencat is not available";
        const char* old = std::getenv("NLSPATH");
        hadNlspath = old != nullptr;
        // Copied before the setenv below, which may invalidate the pointer that getenv returned.
        if (old) oldNlspath = old;
        // catopen replaces %N with the catalogue name, so "qvtest.cat" is looked for directly in
        // the temporary directory.
        setenv("NLSPATH", (dir.path() + "/%N").c_str(), 1);
    }
    void TearDown() override {
        log.reset();
        if (hadNlspath) setenv("NLSPATH", oldNlspath.c_str(), 1);
        else unsetenv("NLSPATH");
        // Catalog::shared keeps its result between calls; without the reset a later test could be
        // given this test's catalogue.
        Catalog::resetShared();
    }
    // Captures the log through a printer with the catalogue `catalogue`
    // (in place of an earlier capture).
    Printer* printer(const char* catalogue) {
        // The old capture has to be gone before the new one is built. A single reset(new ...)
        // would construct the new one first and run the old destructor after it.
        log.reset();
        log.reset(new qvtest::LogCapture(D_ALWAYS, catalogue, "qvtest"));
        return log->printer();
    }
    std::string out() const { return log ? log->text() : std::string(); }

    qvtest::TempDir dir;
    // Tells an unset NLSPATH from an empty one, so that TearDown can restore either state.
    bool hadNlspath = false;
    std::string oldNlspath;
    std::unique_ptr<qvtest::LogCapture> log;
};

}  // namespace

TEST_F(CatalogFixture, CatalogueTextWhenPresentDefaultWhenNot) {
    Printer* p = printer("qvtest.cat");
    EXPECT_NE(p->getCatalog(), (nl_catd)-1);
    // Calls with 0x83 give a set and a message number ahead of the default text. The words CAT and
    // DEFAULT in the output show which of the two texts was used.
    dprintfx(0x83, 1, 1, "DEFAULT %1$s has %2$d\n", "node01", 4);
    dprintfx(0x83, 1, 99, "DEFAULT missing %1$s\n", "node01");  // not in the catalogue
    EXPECT_EQ(out(), "CAT node01 has 4\nDEFAULT missing node01\n");

    // This starts a fresh capture, so the out() below holds only what is logged from here on.
    p = printer("qvtest_absent.cat");
    EXPECT_EQ(p->getCatalog(), (nl_catd)-1);
    dprintfx(0x83, 1, 1, "DEFAULT %1$s has %2$d\n", "node01", 4);
    EXPECT_EQ(out(), "DEFAULT node01 has 4\n");
}

TEST_F(CatalogFixture, PositionalConversionsReorderArguments) {
    printer("qvtest.cat");
    // The brackets come from the catalogue's text for set 17, number 6; the default has none.
    dprintfx(0x83, 17, 6, "%1$s\n", "row");
    // The default text may take its arguments in another order than they are given.
    dprintfx(0x83, 1, 42, "%2$s before %1$s\n", "one", "two");
    EXPECT_EQ(out(), "[row]\ntwo before one\n");
}

// The arguments on the stack match the default text, so a catalogue text that would read them
// differently must not reach the formatter. For number 2, %1$d would take a string pointer as an
// int; for number 3, %n would write through a pointer that was not passed.
TEST_F(CatalogFixture, UnfitCatalogueTextFallsBackToDefault) {
    printer("qvtest.cat");
    dprintfx(0x83, 1, 2, "DEFAULT %1$s\n", "text");  // catalogue converts an int
    dprintfx(0x83, 1, 3, "DEFAULT counts\n");        // catalogue holds %n
    EXPECT_EQ(out(), "DEFAULT text\nDEFAULT counts\n");
}

// NLSPATH is the environment's word: a process with a user's real id and
// root's effective and saved ids (a daemon of a set-user-id master) does not
// search it; the same process with the user's ids alone does.
TEST_F(CatalogFixture, NlspathIgnoredWhereTheEnvironmentDoesNotCount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to change its ids";
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(dir.file("qvtest.cat").c_str(), 0644);
    // The ids are changed in a child because the second change gives up root for good, which would
    // spoil the remaining tests.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group ids change first, while the process still has full privileges. Keeping 0 as
        // effective and saved user id is both the case under test and what permits the second
        // setresuid.
        if (setresgid(100, 100, 100) != 0 || setresuid(1000, 0, 0) != 0) _exit(100);
        // Bit 1 means the catalogue was found with root's effective id, bit 2 that it was not
        // found with the user's ids alone. Exit statuses 100 and 101 mean that changing the ids
        // failed.
        int bad = 0;
        if (Catalog::shared("qvtest.cat") != (nl_catd)-1) bad |= 1;
        // Without this the second lookup could repeat the remembered result of the first instead
        // of searching again.
        Catalog::resetShared();
        if (setresuid(1000, 1000, 1000) != 0) _exit(101);
        // User 1000 is neither owner nor root here, so this lookup depends on the chmod calls made
        // before the fork.
        if (Catalog::shared("qvtest.cat") == (nl_catd)-1) bad |= 2;
        // _exit leaves out the exit handlers and stream flushing that belong to the parent test
        // process.
        _exit(bad);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
}

TEST_F(CatalogFixture, BufferAndLookupForms) {
    printer("qvtest.cat");
    string buf("old contents");
    // The result replaces what the buffer held; "old contents" must not remain in front of it.
    dprintfToBuf(buf, 0x83, 1, 1, "DEFAULT %1$s has %2$d\n", "m", 2);
    EXPECT_STREQ(buf.c_str(), "CAT m has 2\n");
    dprintfToBuf(buf, 3, "%-6s|", "ab");
    EXPECT_STREQ(buf.c_str(), "ab    |");
    // No handle is passed here: the text comes from the catalogue that printer() installed. Number
    // 8 is not in set 17, so the next call returns its default.
    EXPECT_STREQ(qv_catgets(17, 7, "Default title"), "Title");
    EXPECT_STREQ(qv_catgets(17, 8, "Default title"), "Default title");
    nl_catd c = Catalog::open("qvtest.cat");
    ASSERT_NE(c, (nl_catd)-1);
    // Compared before the close, since a catalogue's texts may lie in memory that closing
    // releases.
    EXPECT_STREQ(Catalog::get(c, 17, 7, "x"), "Title");
    Catalog::close(c);
    EXPECT_STREQ(Catalog::get((nl_catd)-1, 17, 7, "x"), "x");
}

// The default text stands for the arguments really passed, and the catalogue text may only read
// those, with the same types. With "%1$s: %2$d" as default, "%1$s only" is accepted because
// trailing arguments can be ignored, but "%2$d only" is not: nothing states the type of argument
// 1, which must be stepped over to reach argument 2. Flags, width and precision may differ, and %m
// passes because it takes no argument.
TEST(Catalog, FormatsCompatible) {
    struct Case {
        const char* def;
        const char* text;
        int ok;
    } cases[] = {
        {"%1$s: %2$d\n", "%1$s: %2$d\n", 1},
        {"%1$s: %2$d\n", "%2$d <- %1$s\n", 1},
        {"%s: %d\n", "%1$s: %2$d\n", 1},
        {"%1$s: %2$d\n", "%1$s only\n", 1},            // trailing arguments unused
        {"%1$s: %2$d\n", "%2$d only\n", 0},            // a gap before argument 2
        {"%1$s\n", "%1$d\n", 0},
        {"%1$s\n", "%1$s %2$s\n", 0},                  // more arguments than given
        {"%d %ld\n", "%d %lld\n", 1},                  // same size on this platform
        {"%d\n", "%ld\n", 0},
        {"%s\n", "%n%s\n", 0},
        {"%s\n", "%1$s %s\n", 0},                      // mixed forms
        {"%*d\n", "%*d\n", 1},
        {"%5.2f%%\n", "%1$f %%\n", 1},
        {"100%%\n", "no arguments\n", 1},
        {"%s\n", "broken %", 0},
        {"%s\n", "%m %s\n", 1},
        {"%-16s %p\n", "%1$-20s %2$p\n", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Catalog::formatsCompatible(c.def, c.text), c.ok) << c.def << " / " << c.text;
}

TEST(CatalogExtract, CollectsCallsIntoGencatSource) {
    qvtest::TempDir dir;
    std::string src = dir.file("a.cpp");
    // The sample mixes calls to be collected with calls to be left out: a variable as set or
    // number, a plain format without a catalogue message, and a call inside a comment. Its lines
    // are counted from 1 in the warnings checked below.
    qvtest::writeFile(src,
                      "void f(string& buf, nl_catd catd) {\n"
                      "    dprintfx(0x83, 2, 7, \"%1$s: back\\\\slash \\\"quoted\\\"\\ttab \"\n"
                      "             \"split\\n\", MyName);\n"
                      "    dprintfToBuf(buf, 3, 2, 8, \"second\" /* a, comment */ \" part %d\", 4);\n"
                      "    dprintfx(0x83, 2, 7, \"another text\");\n"
                      "    qv_catgets(17, 6, \"%1$s\\n\");\n"
                      "    catgets(catd, 17, 0x10, \"Name\");\n"
                      "    set_disp_rec(&d[0], \"Title\", 17, 20, 6);\n"
                      "    set_disp_rec(&d[1], \"Other\", 17, kNumber, 6);\n"
                      "    dprintfx(D_ALWAYS, \"plain %d\\n\", 3);\n"
                      "    dprintfx(flags, set, 3, \"not literal\");\n"
                      "    // dprintfx(0x83, 9, 9, \"in a comment\");\n"
                      "}\n");
    std::string msg = dir.file("out.msg"), err = dir.file("err");
    ASSERT_EQ(run({"perl", std::string(QV_SOURCE_DIR) + "/nls/extract.pl", "-o", msg, "-r", dir.path(), src}, err), 0);
    // Anything ahead of $quote is ignored. Adjacent literals are joined even across a comment,
    // giving "second part %d", and 0x10 becomes 16. Of the two texts for set 2 number 7, the first
    // is kept.
    EXPECT_EQ(qvtest::readFile(msg).substr(qvtest::readFile(msg).find("$quote")),
              "$quote \"\n"
              "\n$set 2\n"
              "7 \"%1$s: back\\\\slash \\\"quoted\\\"\\ttab split\\n\"\n"
              "8 \"second part %d\"\n"
              "\n$set 17\n"
              "6 \"%1$s\\n\"\n"
              "16 \"Name\"\n"
              "20 \"Title\"\n");
    std::string warnings = qvtest::readFile(err);
    EXPECT_NE(warnings.find("a.cpp:5: warning: catalogue message set 2 number 7"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("a.cpp:2"), std::string::npos) << warnings;

    // What gencat makes of it reads back as the source's texts.
    std::string cat = dir.file("out.cat");
    if (run({"gencat", "--new", "-o", cat, msg}, err) != 0) GTEST_SKIP() << "gencat is not available";
    // catopen takes a name with a slash as a path, so this test needs no NLSPATH.
    nl_catd c = Catalog::open(cat.c_str());
    ASSERT_NE(c, (nl_catd)-1);
    // The defaults differ from the expected texts, so a failed lookup cannot pass for a good one.
    EXPECT_STREQ(Catalog::get(c, 2, 7, "%1$s"), "%1$s: back\\slash \"quoted\"\ttab split\n");
    EXPECT_STREQ(Catalog::get(c, 2, 8, "%d"), "second part %d");
    Catalog::close(c);
}

// scripts/lint-sources, run on a small source tree of its own: the
// hand-written releases are counted by function in every spelling (and not
// in comments, strings, tests or the scoped holds), the allow-list lets
// exactly its counts through, and duplicated command codes fail.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "TestSupport.h"
#include "gtest/gtest.h"

namespace {

// The fixture lays out an empty source tree, the tests fill it with text, and the script runs on
// it through --root, so the real sources play no part. The release test depends on its order:
// write-allow first records the counts in scripts/lint-allow.txt, and the later runs of releases
// are measured against that unchanged list. The command test needs no list; it rewrites the same
// two files for each row and runs the commands check.
const char kLintSources[] = QV_SOURCE_DIR "/scripts/lint-sources";

class LintSources : public ::testing::Test {
protected:
    // mkdir makes one level at a time, so lib must come before lib/util and lib/fwork. A failed
    // ASSERT here keeps the test body from running on half a tree.
    void SetUp() override {
        for (const char* d : {"lib", "lib/util", "lib/fwork", "resmgr", "scripts", "tests"}) {
            ASSERT_EQ(0, ::mkdir(dir.file(d).c_str(), 0700)) << d;
        }
    }

    // The name is relative to the tree's root, and its folder must be one that SetUp made. Writing
    // a name again replaces the earlier text, which the tests rely on.
    void write(const std::string& name, const std::string& text) { qvtest::writeFile(dir.file(name), text); }

    // The root goes before the subcommand in args. The output path is directly under the root,
    // outside the source folders.
    qvtest::ProgramRun lint(const std::vector<std::string>& args) {
        std::vector<std::string> words{"--root", dir.path()};
        words.insert(words.end(), args.begin(), args.end());
        return qvtest::runProgram(kLintSources, words, qvtest::environmentWithout({}), dir.file("lint.out"));
    }

    // The allow-list's entries (its comment lines left out).
    std::string entries() {
        std::string all = qvtest::readFile(dir.file("scripts/lint-allow.txt")), out;
        size_t at = 0;
        while (at < all.size()) {
            size_t end = all.find('\n', at);
            // A last line without a newline ends at the end of the text. Then at becomes size + 1
            // and the loop stops.
            if (end == std::string::npos) end = all.size();
            // For "# a\nx 1\n" the first line, 0 to 3, is dropped, and the second, from 4 to 7, is
            // kept with its newline; at is then 8, the size, and the loop ends.
            if (all[at] != '#') out += all.substr(at, end - at) + "\n";
            at = end + 1;
        }
        return out;
    }

    qvtest::TempDir dir;
};

// Eight releases count here. Thing::work has three: the rel_ref split over two lines, which
// belongs to the function around the lambda, RELEASE_LOCK with a space before its bracket, and
// RELEASE_LOCK_MODE. The drop function, Thing::rel_ref, the Holder constructor, the Inline
// destructor and the macro have one each. The mentions in comments and in the string do not count,
// nor does the bare declaration of rel_ref. Changing this text means changing the expected list
// and totals below.
const char kThing[] = "// RELEASE_LOCK(sem, \"a comment\") and x->rel_ref(\"a comment\")\n"
                      "#include \"Thing.h\"\n"
                      "namespace {\n"
                      "void drop(Thing* t) { t->rel_ref(\"drop\"); }\n"
                      "}  // namespace\n"
                      "int Thing::rel_ref(const char* label) { return Base::rel_ref(label); }\n"
                      "void Thing::work() {\n"
                      "    READ_LOCK(sem, \"sem\");\n"
                      "    const char* text = \"RELEASE_LOCK(sem, \\\"a string\\\")\";\n"
                      "    auto later = [this]() { other\n"
                      "        ->rel_ref(\"split over lines\"); };\n"
                      "    /* rel_ref(a block comment) */ RELEASE_LOCK (sem, \"sem\");\n"
                      "    RELEASE_LOCK_MODE(sem, \"sem\", 2);\n"
                      "}\n"
                      "Holder::Holder() : a_{1}, b_(2) { qv_trace_release_lock(s, \"s\", \"f\", 1); }\n"
                      "class Inline : public Base {\n"
                      "public:\n"
                      "    ~Inline() override { p_.rel_ref(\"inline\"); }\n"
                      "    int rel_ref(const char* label);\n"
                      "};\n"
                      "#define DROP(x) (x)->rel_ref(\"macro\")\n";

TEST_F(LintSources, ReleasesAreCountedByFunctionAndTheAllowListLetsExactlyItsCountsThrough) {
    write("lib/util/Thing.cpp", kThing);
    // The scoped hold and the tests are not counted.
    write("lib/util/RefHold.h", "void RefHold::reset() { if (o) o->rel_ref(label_); }\n");
    write("tests/Thing_test.cpp", "void t() { RELEASE_LOCK(sem, \"test\"); }\n");

    // This run makes the list that every later run in this test is compared with, so the test
    // stops if it fails.
    qvtest::ProgramRun r = lint({"write-allow"});
    ASSERT_EQ(0, r.rc) << r.out;
    // The whole text is compared, so the order matters as well as the counts: byte order, which
    // puts #define first and the lower-case drop last.
    EXPECT_EQ("lib/util/Thing.cpp:#define DROP 1\n"
              "lib/util/Thing.cpp:Holder::Holder 1\n"
              "lib/util/Thing.cpp:Inline::~Inline 1\n"
              "lib/util/Thing.cpp:Thing::rel_ref 1\n"
              "lib/util/Thing.cpp:Thing::work 3\n"
              "lib/util/Thing.cpp:drop 1\n",
              entries());
    r = lint({"releases"});
    EXPECT_EQ(0, r.rc) << r.out;
    // The sum of the entries above: 1 + 1 + 1 + 1 + 3 + 1 = 8.
    EXPECT_NE(std::string::npos, r.out.find("hand-written releases: 8, all on the allow-list")) << r.out;

    // One more call in a listed function, and one in a new function.
    std::string more = kThing;
    // Replacing zero characters inserts the line before the RELEASE_LOCK_MODE call, inside
    // Thing::work, and takes its count from 3 to 4.
    more.replace(more.find("    RELEASE_LOCK_MODE"), 0, "    if (fail) { RELEASE_LOCK(sem, \"sem\"); return; }\n");
    // A function with no entry at all gets a different message from one that exceeds its count, so
    // both cases are put into one run.
    more += "void Thing::more() { held.rel_ref(\"more\"); }\n";
    write("lib/util/Thing.cpp", more);
    r = lint({"releases"});
    EXPECT_EQ(1, r.rc) << r.out;
    EXPECT_NE(std::string::npos,
              r.out.find("lib/util/Thing.cpp:Thing::work makes 4 hand-written releases, the allow-list permits 3"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("lib/util/Thing.cpp:Thing::more makes a hand-written release outside"))
        << r.out;

    // A call that goes passes, and the list says it can shrink.
    std::string fewer = kThing;
    // Starts again from kThing, so the two added calls are gone. Removing the whole line takes
    // Thing::work from 3 to 2 while the list still permits 3, hence "1 more" and exit code 0.
    fewer.erase(fewer.find("    RELEASE_LOCK_MODE"), std::string("    RELEASE_LOCK_MODE(sem, \"sem\", 2);\n").size());
    write("lib/util/Thing.cpp", fewer);
    r = lint({"releases"});
    EXPECT_EQ(0, r.rc) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("permits 1 more")) << r.out;
}

TEST_F(LintSources, ACommandCodeTwiceFails) {
    // CommandTableSize has a value but no row in any of the tables, and the first case still
    // passes with it.
    const std::string enumForm = "enum AllCommands {\n    StartdInfo = 20,\n    QueryJobs = 31,\n"
                                 "    CommandTableSize = 266\n};\n";
    const std::string rowA = "    {StartdInfo, \"StartdInfo\", &CommandDriver<A>::run, ROLE_ANY_USER},\n";
    const std::string rowB = "    {QueryJobs, \"QueryJobs\", &CommandDriver<B>::run, ROLE_ANY_USER},\n";
    const struct {
        const char* what;
        std::string commands;
        std::string table;
        int rc;
        // A text the output must hold. It is needed even where rc is 0: a row repeated verbatim
        // passes but is still reported.
        const char* says;
    } cases[] = {
        {"distinct codes", enumForm, rowA + rowB, 0, "each once"},
        {"one code for two commands", "enum AllCommands {\n    StartdInfo = 20,\n    QueryJobs = 20,\n};\n",
         rowA + rowB, 1, "command code 20 of QueryJobs is already StartdInfo's"},
        {"the catalogue form",
         "#define QV_COMMANDS(X) \\\n    X(20, StartdInfo, \"a\") \\\n    X(20, QueryJobs, \"b\")\n", rowA, 1,
         "command code 20 of QueryJobs is already StartdInfo's"},
        {"a second row for a code", enumForm,
         rowA + rowB + "    {20, \"Other\", &CommandDriver<C>::run, ROLE_ADMINISTRATOR},\n", 1,
         "command 20 has a second row in the resmgr command table"},
        {"a row repeated verbatim", enumForm, rowA + rowB + rowB, 0, "repeats the row of command 31"},
        {"a row and a registration", enumForm,
         rowA +
             "};\nvoid more() { registerCommand(QueryJobs, \"Q\", r, 0); }\n"
             "static const CommandRow kMore[] = {\n" +
             rowB,
         1, "command 31 (QueryJobs) has a second row"},
    };
    // The rows share one tree, so both files are written anew each time, and nothing of the
    // previous row remains.
    for (const auto& c : cases) {
        write("lib/fwork/AllCommands.h", c.commands);
        // The table text goes between the opening and closing of kCommands. The last case closes
        // that array itself and opens kMore, so the final "};" added here closes kMore.
        write("resmgr/ResMgrCommands.cpp", "static const CommandRow kCommands[] = {\n" + c.table + "};\n");
        qvtest::ProgramRun r = lint({"commands"});
        EXPECT_EQ(c.rc, r.rc) << c.what << ": " << r.out;
        // Checked along with the code because several cases fail with the same 1; the text shows
        // that the expected rule was the one that failed.
        EXPECT_NE(std::string::npos, r.out.find(c.says)) << c.what << ": " << r.out;
    }
}

}  // namespace

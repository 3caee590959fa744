// scripts/include-cycles, run on small program folders of its own: a header
// and its source are one node, a cycle is a road from the daemon's header
// back to it, the daemon's own source may include what it fills in, and a
// known node is reported without failing.
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "gtest/gtest.h"

namespace {

// Each row writes a handful of sources into a new folder, runs the script on it with the node name
// D, and compares the exit code and a piece of the output. The rows fix the meaning of the codes:
// 0 when no cycle counts against the program, 1 for a cycle through D, 2 when D.h or a node named
// by --known is not there. The path is joined from adjacent literals, so QV_SOURCE_DIR must itself
// be a string literal.
const char kIncludeCycles[] = QV_SOURCE_DIR "/scripts/include-cycles";

// File name and content. The names are taken relative to prog, the one folder the test makes.
typedef std::vector<std::pair<const char*, const char*>> Files;

struct Case {
    const char* what;
    Files files;
    // Placed after the folder and the node name, in the order given here.
    std::vector<std::string> extra;  // further arguments
    int rc;
    const char* names;  // a text the report must hold ("" for none)
};

TEST(IncludeCycles, ACycleThroughTheDaemonFailsAndNamesItsRoad) {
    // In the first row D.h leads to A.h, and A.cpp, being the same node as A.h, leads back to D.h:
    // exit code 1. In the third row Cmd.cpp also includes D.h, but only D.cpp includes Cmd.h, and
    // that edge does not count, so the code is 0.
    const Case cases[] = {
        {"a header and its source are one node",
         {{"D.h", "#include \"A.h\"\n"}, {"A.h", ""}, {"A.cpp", "#include \"A.h\"\n#include \"D.h\"\n"}},
         {},
         1,
         "D.h includes A.h -> A.cpp includes D.h"},
        {"through another node",
         {{"D.h", "#include \"A.h\"\n"},
          {"A.h", ""},
          {"A.cpp", "#include \"B.h\"\n"},
          {"B.h", ""},
          {"B.cpp", "#include \"D.h\"\n"}},
         {},
         1,
         "A.cpp includes B.h -> B.cpp includes D.h"},
        {"the daemon's source includes what it fills in",
         {{"D.h", "#include \"A.h\"\n"},
          {"D.cpp", "#include \"D.h\"\n#include \"Cmd.h\"\n"},
          {"A.h", ""},
          {"Cmd.h", ""},
          {"Cmd.cpp", "#include \"D.h\"\n"}},
         {},
         0,
         "no cycle through D"},
        {"an interface header of its own",
         {{"D.h", "#include \"A.h\"\n#include \"Host.h\"\n"},
          {"Host.h", ""},
          {"A.h", "#include \"Host.h\"\n"},
          {"A.cpp", "#include \"A.h\"\n"}},
         {},
         0,
         ""},
        {"commented out and outside the folder",
         {{"D.h", "#include \"A.h\"\n#include \"Lib.h\"\n"},
          {"A.h", ""},
          {"A.cpp", "// #include \"D.h\"\n/* #include \"D.h\" */\n#include <D.h>\n"}},
         {},
         0,
         ""},
        {"a known node is reported, not failed",
         {{"D.h", "#include \"P.h\"\n"}, {"P.h", ""}, {"P.cpp", "#include \"D.h\"\n"}},
         {"--known", "P"},
         0,
         "known, being reworked: D.h includes P.h -> P.cpp includes D.h"},
        {"a known node that is not there",
         {{"D.h", ""}},
         {"--known", "Gone"},
         2,
         "--known Gone names no file"},
        {"no daemon header", {{"A.h", ""}}, {}, 2, "no header D.h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each row, since a file left from an earlier one would add edges, or
        // supply the D.h that the last row needs to be absent.
        qvtest::TempDir dir;
        ASSERT_EQ(0, ::mkdir(dir.file("prog").c_str(), 0700));
        for (const auto& f : c.files) qvtest::writeFile(dir.file(std::string("prog/") + f.first), f.second);
        // The node is named without an extension, because it stands for both D.h and D.cpp.
        std::vector<std::string> args{dir.file("prog"), "D"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // The out path lies beside prog and not in it, so it does not become part of the folder
        // being examined.
        qvtest::ProgramRun r =
            qvtest::runProgram(kIncludeCycles, args, qvtest::environmentWithout({}), dir.file("out"));
        EXPECT_EQ(c.rc, r.rc) << r.out;
        // An empty text is found at position 0, so rows with "" check the exit code alone.
        EXPECT_NE(r.out.find(c.names), std::string::npos) << r.out;
    }
}

}  // namespace

// The generator of the keyword tables: finding which members of the
// settings a source reads, and writing the tables between the markers.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ConfigKeywords.h"
#include "KeywordTable.h"

namespace {

// The member names that the keyword table refers to, taken from the second half of its pairs.
// membersRead gets them as its vocabulary, which is why a name such as settings.size is not
// reported.
std::set<std::string> allMembers() {
    std::set<std::string> m;
    for (const auto& km : kwtable::keywordMembers()) m.insert(km.second);
    return m;
}

// What one source reads, with `global` the names the headers declare.
std::set<std::string> reads(const std::string& source, std::set<std::string> global = {"settings"}) {
    // Comments and literals go first, so that a member named in a comment or a string is not taken
    // for a read.
    std::string code = kwtable::stripCode(source);
    // Adds the names this source gives the settings to global, which is a by-value copy, so one
    // case's aliases do not reach the next. For "const ConfigSettings& s = settings();" it adds s,
    // and membersRead then counts s.fs_interval as a read of fs_interval.
    kwtable::settingsNames(code, false, global);
    return kwtable::membersRead(code, global, allMembers());
}

TEST(KeywordTableTest, ReadsThroughEveryFormOfTheSettings) {
    // Each row is one way of writing an access. An empty expected set marks a form that looks like
    // a read but must not count, for instance a deduced alias of machine() instead of the
    // settings.
    struct Case {
        const char* what;
        const char* source;
        std::set<std::string> expected;
    } cases[] = {
        {"a function of the configuration", "int p = QvConfig::settings().master_stream_port;", {"master_stream_port"}},
        {"a member copy, through a pointer", "if (!d->settings.cm_check_userid) return;", {"cm_check_userid"}},
        {"a member of a member", "comm_dir_ = plan.settings.comm;", {"comm"}},
        {"a local alias and its address",
         "const ConfigSettings& s = settings();\nint m = s.fs_interval;\n"
         "for (const string* p : {&s.kbdd, &s.startd}) use(*p);",
         {"fs_interval", "kbdd", "startd"}},
        {"a file's own function", "const ConfigSettings& cfg() { return QvConfig::settings(); }\nx = cfg().starter;",
         {"starter"}},
        {"an alias of deduced type", "auto& c = QvConfig::settings();\nconst auto& r = d->settings;\nf(c.bin, r.log);",
         {"bin", "log"}},
        {"a deduced alias of something else", "auto& c = machine();\nf(c.bin);", {}},
        {"a parameter", "void f(const ConfigSettings& c, int n) { g(c.acct, n); }", {"acct"}},
        {"a pointer to the member", "Vector<string> ConfigSettings::*l = &ConfigSettings::resource_mgr_list;",
         {"resource_mgr_list"}},
        {"comments and literals",
         "// settings.spool\n/* settings().log */ puts(\"settings.bin\"); char c = '\"'; int k = settings.savelogs;",
         {"savelogs"}},
        {"other structures with a member of the same name",
         "r->adapter_heartbeat_interval = 1; in.master = p; q.comm = x; s.log = y;", {}},
        {"a call with arguments is no read", "file.settings(settings, diag).log;", {}},
        {"a name that is not a member", "int n = settings.size;", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, reads(c.source)) << c.what;
}

TEST(KeywordTableTest, HeadersLendTheirMembersNotTheirParameters) {
    std::set<std::string> names;
    // Passing true treats the text as a header: the member settings and the function current are
    // kept for use in other files, while the parameter out is dropped, since it means nothing
    // outside its own declaration.
    kwtable::settingsNames(kwtable::stripCode("struct D {\n  ConfigSettings settings;\n"
                                              "  static const ConfigSettings& current();\n"
                                              "  int read(ConfigSettings& out, int n);\n};"),
                           true, names);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((std::set<std::string>{"settings", "current"}), names);
    // So `out.log` in another file is not a read; `current().log` is.
    EXPECT_EQ((std::set<std::string>{"log"}), reads("out.spool = 1; x = current().log;", names));
}

// The rows of `first` up to the end, between markers, in a small document.
std::string docWith(const std::string& between) {
    int n = 0;
    const ConfigKeyword* rows = config_keywords(&n);
    // The marker names row 0, so this single block has to cover the whole table. The text between
    // the markers is the old content that generate replaces.
    return std::string("# Title\n\nprose before\n<!-- BEGIN KEYWORDS ") + rows[0].name + " -->\n" + between +
           "<!-- END KEYWORDS -->\nprose after\n";
}

// Readers that fit the rows' SIGHUP column: a daemon for every keyword a
// daemon reads.
kwtable::Readers fittingReaders() {
    // Maps a keyword to the labels of the programs that read it. Rows marked CFG_HUP_NONE get no
    // entry, because generate refuses a daemon reader for them; the other rows get master, a
    // daemon, and commands, which is not one.
    kwtable::Readers r;
    int n = 0;
    const ConfigKeyword* rows = config_keywords(&n);
    for (int i = 0; i < n; ++i)
        if (rows[i].reconfig != CFG_HUP_NONE) r[rows[i].name] = {"master", "commands"};
    return r;
}

TEST(KeywordTableTest, TablesAreWrittenBetweenTheMarkersOnly) {
    int n = 0;
    const ConfigKeyword* rows = config_keywords(&n);
    std::string out;
    std::vector<std::string> why;
    // generate returns 1 and writes the new document to out, or returns 0 and gives its reasons in
    // why. OLD_ROW_42 plays the outdated row that must disappear.
    ASSERT_EQ(1, kwtable::generate(docWith("| OLD_ROW_42 |\n"), fittingReaders(), out, why)) << why.size();
    // A position of 0 means that the document still starts with the same prose and marker,
    // unchanged.
    EXPECT_EQ(0u, out.find("# Title\n\nprose before\n<!-- BEGIN KEYWORDS "));
    EXPECT_EQ(std::string::npos, out.find("OLD_ROW_42"));
    EXPECT_NE(std::string::npos, out.find("<!-- END KEYWORDS -->\nprose after\n"));
    // One line per row, every row, with its kind, default, readers and description.
    for (int i = 0; i < n; ++i) EXPECT_NE(std::string::npos, out.find(std::string("| `") + rows[i].name + "` |"));
    // These lines pin the order of the columns: name, kind, default, readers, SIGHUP effect,
    // description. The readers come from fittingReaders, so MAX_LOG_SIZE, which has no entry
    // there, shows a dash for readers and another for SIGHUP.
    EXPECT_NE(std::string::npos,
              out.find("| `RESOURCE_MGR_PORT` | number, 1 to 65535 | `9618` | master, commands | partly | "));
    EXPECT_NE(std::string::npos, out.find("| `MAX_LOG_SIZE` | size | `67108864` | — | — | "));
    EXPECT_NE(std::string::npos,
              out.find("| `BIN` | text | (empty) | master, commands | yes | directory of the programs |"));
    // Generating again changes nothing.
    std::string again;
    // The first result is the input here, so the generated rows must be replaced by identical
    // ones, not added to.
    ASSERT_EQ(1, kwtable::generate(out, fittingReaders(), again, why));
    EXPECT_EQ(out, again);
}

TEST(KeywordTableTest, MarkersAndTheSighupColumnAreChecked) {
    int n = 0;
    const ConfigKeyword* rows = config_keywords(&n);
    std::string out;
    std::vector<std::string> why;
    // Each case departs from a good document or good readers in one respect, and generate must
    // refuse it. In the case of blocks out of order, the blocks start at rows 0, 2 and 1, so the
    // last one goes backwards.
    struct Case {
        const char* what;
        std::string doc;
        kwtable::Readers readers;
    } cases[] = {
        {"no markers", "# Title\n", fittingReaders()},
        {"an unknown keyword", "<!-- BEGIN KEYWORDS NO_SUCH_KEYWORD -->\n<!-- END KEYWORDS -->\n", fittingReaders()},
        {"a block without its end", std::string("<!-- BEGIN KEYWORDS ") + rows[0].name + " -->\n", fittingReaders()},
        {"a first block that leaves rows out",
         std::string("<!-- BEGIN KEYWORDS ") + rows[1].name + " -->\n<!-- END KEYWORDS -->\n", fittingReaders()},
        {"blocks out of order",
         docWith("") + "<!-- BEGIN KEYWORDS " + rows[2].name + " -->\n<!-- END KEYWORDS -->\n<!-- BEGIN KEYWORDS " +
             rows[1].name + " -->\n<!-- END KEYWORDS -->\n",
         fittingReaders()},
        {"a row that says a daemon reads it, read by none", docWith(""), kwtable::Readers()},
        {"a row that says no daemon reads it, read by the master", docWith(""),
         [] {
             // Starts from readers that fit, so the added daemon reader is the only thing that
             // contradicts the table.
             kwtable::Readers r = fittingReaders();
             r["MAX_LOG_SIZE"] = {"master"};
             return r;
         }()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(0, kwtable::generate(c.doc, c.readers, out, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
    // Read only by the commands, a row says no daemon reads it.
    kwtable::Readers commandsOnly = fittingReaders();
    // This is the keyword that was refused with master as its reader; with commands alone it
    // passes, because only daemons count for the SIGHUP column.
    commandsOnly["MAX_LOG_SIZE"] = {"commands"};
    EXPECT_EQ(1, kwtable::generate(docWith(""), commandsOnly, out, why));
}

// The readers found in this source tree: the forms the programs use today.
TEST(KeywordTableTest, ReadersOfTheSourceTree) {
    // Scans the real sources below QV_SOURCE_DIR, which the build has to define. The expectations
    // therefore follow the programs: moving the read of one of these keywords to another program
    // means changing its label here.
    kwtable::Readers r = kwtable::readersOf(QV_SOURCE_DIR);
    // Tells whether the keyword's readers include the label. A keyword that nothing reads has an
    // empty list, so the answer is false.
    auto has = [&](const char* keyword, const char* label) {
        for (const std::string& l : r[keyword])
            if (l == label) return true;
        return false;
    };
    EXPECT_TRUE(has("MASTER_LOG", "master"));               // settings().master_log
    EXPECT_TRUE(has("FS_INTERVAL", "master"));              // a local alias
    EXPECT_TRUE(has("KBDD_COREDUMP_DIR", "master"));        // cfg().kbdd_coredump_dir
    EXPECT_TRUE(has("CM_CHECK_USERID", "resource manager"));  // d->settings
    EXPECT_TRUE(has("REGION_MGR_UPDATE_INTERVAL", "region manager"));
    EXPECT_TRUE(has("ENFORCE_CONSUMABLE_RESOURCES", "commands"));
    EXPECT_TRUE(has("ADMIN_FILE", "configuration reader"));
    // The stand-ins of tools/ and the tests are no programs of the table.
    EXPECT_FALSE(has("SCHEDD_STATUS_PORT", "resource manager"));
    EXPECT_TRUE(has("SAVE_ALL_LOGS", "configuration reader"));  // s.save_all_logs
    EXPECT_TRUE(has("QV_RSH_COMMAND", "commands"));             // s.qv_rsh_command of qvrctl's runs
}

}  // namespace

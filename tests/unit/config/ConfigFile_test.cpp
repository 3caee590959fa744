// The configuration file reader, the keyword table and the master
// configuration file.
#include <gtest/gtest.h>
#include <memory>

#include <fstream>
#include <string>

#include "AdminFile.h"
#include "ConfigFile.h"
#include "ConfigKeywords.h"
#include "MasterConfigData.h"
#include "TestSupport.h"

namespace {

// Fixture for the reader tests. A test passes its file text to load() and then checks `settings`
// for the values and `diag` for the messages. gtest builds a new fixture for each test, so nothing
// carries over between tests, but within one test the messages of every step that is given `diag`
// add up in it. Tests that need a clean count per case therefore make their own ConfigDiagnostics.
class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override { diag.quiet = 1; }
    // Writes `text` as the configuration file and reads it.
    void load(const std::string& text) {
        path = dir.file("Quov_config");
        qvtest::writeFile(path, text);
        // A failed ASSERT here leaves only load(), not the test that called it; the test's own
        // checks then still run, against settings that were not filled from the file.
        ASSERT_EQ(1, file.read(path.c_str(), diag));
        // The result is not checked, because several tests load bad values on purpose and look at
        // the messages instead.
        file.settings(settings, diag);
        // Runs after settings(), which expands the values: a name such as TOP that is only used as
        // $(TOP) must not be reported as unknown.
        file.reportUnknown(diag, std::vector<string>());
    }

    qvtest::TempDir dir;
    std::string path;
    ConfigFile file;
    ConfigSettings settings;
    ConfigDiagnostics diag;
};

TEST_F(ConfigFileTest, DefaultsComeFromTheTable) {
    // No file is read here: a newly constructed ConfigSettings already holds the defaults, with
    // references between keywords resolved, as in the history path below the spool directory.
    ConfigSettings d;
    EXPECT_EQ(9618, d.resource_mgr_port);
    EXPECT_STREQ("/tmp/spool", d.spool.c_str());
    EXPECT_STREQ("/tmp/spool/history", d.history.c_str());
    EXPECT_STREQ("/tmp/log/ResourceMgrLog", d.resource_mgr_log.c_str());
    EXPECT_EQ(300, d.machine_update_interval);
    EXPECT_EQ(1, d.start_daemons);
    // Compared with the other field rather than with a number, since the default of MAX_MASTER_LOG
    // is $(MAX_LOG_SIZE) and has to follow it.
    EXPECT_EQ(d.max_log_size, d.max_master_log);
    EXPECT_EQ(0, d.resource_mgr_list.size());
}

TEST_F(ConfigFileTest, EveryDefaultParses) {
    int n = 0;
    const ConfigKeyword* t = config_keywords(&n);
    // Has no entries, so a $(NAME) inside a default can only be resolved from another default in
    // the table.
    ConfigFile none;
    for (int i = 0; i < n; ++i) {
        ConfigSettings s;
        string why;
        string text = none.expand(t[i].default_text, "", 0, diag);
        EXPECT_EQ(1, parse_config_value(t[i], text, s, why)) << t[i].name << ": " << why.c_str();
    }
    // Expanding the defaults must not leave a message either; an undefined name or a loop in the
    // table would show up here.
    EXPECT_EQ(0, diag.count());
}

TEST_F(ConfigFileTest, ValuesCommentsAndCaseOfKeywords) {
    // SPOOL is given twice to show which line wins, and the port line has a lower-case keyword and
    // no blanks around the equals sign.
    load("# a comment\n"
         "\n"
         "SPOOL = /var/qv/spool\n"
         "   # an indented comment\n"
         "resource_mgr_port=7777\n"
         "RESOURCE_MGR_LIST = node01, node02 node03\n"
         "START_DAEMONS = No\n"
         "MACHINE_AUTHENTICATE = TRUE\n"
         "SPOOL = /var/qv/spool2\n");
    EXPECT_EQ(0, diag.count());
    EXPECT_STREQ("/var/qv/spool2", settings.spool.c_str());  // the later line wins
    EXPECT_EQ(7777, settings.resource_mgr_port);
    // The list mixes separators: a comma with a blank after it counts as one separator, so
    // "node01, node02 node03" gives three names and no empty one.
    ASSERT_EQ(3, settings.resource_mgr_list.size());
    EXPECT_STREQ("node03", settings.resource_mgr_list[2].c_str());
    EXPECT_EQ(0, settings.start_daemons);
    EXPECT_EQ(1, settings.machine_authenticate);
}

TEST_F(ConfigFileTest, BackslashContinuesALine) {
    load("RESOURCE_MGR_LIST = node01 \\\n"
         "    node02\\\n"
         "# a comment line inside the list\n"
         "    node03\n"
         "LOG = /var/log/qv\n");
    EXPECT_EQ(0, diag.count());
    ASSERT_EQ(3, settings.resource_mgr_list.size());
    EXPECT_STREQ("node02", settings.resource_mgr_list[1].c_str());
    EXPECT_STREQ("/var/log/qv", settings.log.c_str());
    // The entry carries the number of its first line.
    ASSERT_NE(nullptr, file.find("LOG"));
    EXPECT_EQ(5, file.find("LOG")->line);
}

TEST_F(ConfigFileTest, ALineOfBlanksAndABackslashOnlyContinues) {
    load("\t\\\n"
         "LOG = /var/log/qv\n"
         "  \\  \n"
         "   \\\n");
    ASSERT_NE(nullptr, file.find("LOG"));
    EXPECT_STREQ("/var/log/qv", settings.log.c_str());
}

// The reader hands out one logical line at a time from the file's buffer,
// reusing the line it is given: nothing of one line may leak into the next.
TEST_F(ConfigFileTest, LinesAreReadOneAtATimeWithTheirNumbersAndMargins) {
    // One logical line as the reader should return it: the number of its first physical line,
    // whether that line began with a blank, and the text without margins and line ends.
    struct Line {
        int line;
        int indented;
        std::string text;
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<Line> lines;
    } cases[] = {
        {"a long line then short ones", "first_stanza_name_longer_than_23: type = machine\n  a = 1\nb:\n",
         {{1, 0, "first_stanza_name_longer_than_23: type = machine"}, {2, 1, "a = 1"}, {3, 0, "b:"}}},
        {"CRLF ends, no end on the last line", "x = 1\r\n\r\n\ty = 2\r\nz = 3",
         {{1, 0, "x = 1"}, {3, 1, "y = 2"}, {4, 0, "z = 3"}}},
        {"a comment inside a continued line", "a = 1 \\\n# note\n   2\nb = 3\n", {{1, 0, "a = 1 2"}, {4, 0, "b = 3"}}},
        {"a continued line after a long one", std::string(40, 'k') + " = v\nm = 1 \\\n  2\n",
         {{1, 0, std::string(40, 'k') + " = v"}, {2, 0, "m = 1 2"}}},
        {"a backslash on the last line", "a = 1\nb = 2 \\", {{1, 0, "a = 1"}, {2, 0, "b = 2"}}},
        {"only comments and blanks", "# one\n\n   \n\t# two\n", {}},
        {"an empty file", "", {}},
    };
    for (const Case& c : cases) {
        std::string p = dir.file("lines");
        qvtest::writeFile(p, c.text);
        ConfigLineReader reader;
        ASSERT_EQ(1, reader.open(p.c_str(), diag)) << c.name;
        size_t heads = 0;
        for (const Line& l : c.lines) heads += l.indented ? 0 : 1;
        // Only a lower bound is required, and it must hold right after open(), before any line has
        // been read.
        EXPECT_GE(reader.marginLines(), heads) << c.name;
        ConfigLine got;
        // For a file of comments and blanks, or an empty one, the loop does not run and the first
        // next() must already return 0.
        for (const Line& want : c.lines) {
            ASSERT_EQ(1, reader.next(got)) << c.name << ": line " << want.line;
            EXPECT_EQ(want.line, got.line) << c.name;
            EXPECT_EQ(want.indented, got.indented) << c.name;
            EXPECT_STREQ(want.text.c_str(), got.text.c_str()) << c.name;
        }
        EXPECT_EQ(0, reader.next(got)) << c.name;
        EXPECT_EQ(0, reader.next(got)) << c.name << ": again at the end";
    }
    EXPECT_EQ(0, diag.count());

    // A line longer than the reader keeps is cut, and said so with its line.
    std::string p = dir.file("long");
    // The middle line holds 2097152 x characters after "b = ". The checks below leave the exact
    // limit open: the text kept must be longer than 524288 and shorter than 2097152 characters.
    qvtest::writeFile(p, "a = 1\nb = " + std::string(2 << 20, 'x') + "\nc = 3\n");
    ConfigLineReader reader;
    ASSERT_EQ(1, reader.open(p.c_str(), diag));
    ConfigLine got;
    ASSERT_EQ(1, reader.next(got));
    ASSERT_EQ(1, reader.next(got));
    EXPECT_EQ(2, got.line);
    EXPECT_LT(got.text.length(), 2 << 20);
    EXPECT_GT(got.text.length(), 1 << 19);
    ASSERT_EQ(1, reader.next(got));
    EXPECT_STREQ("c = 3", got.text.c_str());
    EXPECT_EQ(3, got.line);
    EXPECT_EQ(0, reader.next(got));
}

TEST_F(ConfigFileTest, ExpansionUsesFileValuesMacrosAndDefaults) {
    load("TOP = /srv/qv\n"
         "LOG = $(TOP)/log\n"
         "SPOOL = $(top)/spool\n"          // names are not case-sensitive
         "EXECUTE = $(SPOOL)/../execute\n"  // refers to a keyword set later in the chain
         "BIN = $(MASTER_STREAM_PORT)\n");  // a keyword not set: its default
    EXPECT_EQ(0, diag.count()) << (diag.count() ? diag.messages[0].text.c_str() : "");
    EXPECT_STREQ("/srv/qv/log", settings.log.c_str());
    EXPECT_STREQ("/srv/qv/spool", settings.spool.c_str());
    // The value takes two steps, $(SPOOL) to $(top)/spool and then to /srv/qv/spool. The ".."
    // stays as written, because expansion only replaces text and does not tidy paths.
    EXPECT_STREQ("/srv/qv/spool/../execute", settings.execute.c_str());
    EXPECT_STREQ("9616", settings.bin.c_str());
    // Defaults that refer to other keywords follow the file's values.
    EXPECT_STREQ("/srv/qv/log/ResourceMgrLog", settings.resource_mgr_log.c_str());
    EXPECT_STREQ("/srv/qv/spool/history", settings.history.c_str());
    // TOP is used in an expansion: a macro, not an unknown keyword.
    EXPECT_EQ(nullptr, diag.find("TOP"));
}

TEST_F(ConfigFileTest, UndefinedNamesAndLoopsExpandToNothing) {
    load("LOG = /a/$(NOWHERE)/b\n"
         "A = $(B)\n"
         "B = $(A)\n"
         "BIN = x$(A)y\n");
    EXPECT_STREQ("/a//b", settings.log.c_str());
    // $(A) leads to $(B) and back to $(A), which is already being expanded; the loop yields empty
    // text and only the x and y around it remain.
    EXPECT_STREQ("xy", settings.bin.c_str());
    EXPECT_TRUE(diag.contains("line 1: $(NOWHERE) is not defined"));
    EXPECT_TRUE(diag.contains("refers to itself"));
}

TEST_F(ConfigFileTest, BadValuesAreReportedWithFileLineKeywordAndDefault) {
    struct Case {
        const char* line;
        const char* keyword;
        const char* reason;
    };
    const Case cases[] = {
        {"RESOURCE_MGR_PORT = 96x8", "RESOURCE_MGR_PORT", "not a whole number"},
        {"RESOURCE_MGR_PORT = 70000", "RESOURCE_MGR_PORT", "above 65535"},
        {"MACHINE_UPDATE_INTERVAL = -5", "MACHINE_UPDATE_INTERVAL", "below 0"},
        {"START_DAEMONS = maybe", "START_DAEMONS", "neither true nor false"},
        {"MAX_LOG_SIZE = 99999999999999999999999", "MAX_LOG_SIZE", "too large"},
        {"MACHINE_UPDATE_INTERVAL =", "MACHINE_UPDATE_INTERVAL", "no number given"},
    };
    for (const Case& c : cases) {
        // Each case has its own reader, settings and messages, so the result of settings() and the
        // message found belong to that one bad line.
        ConfigFile f;
        ConfigSettings s;
        ConfigDiagnostics d;
        d.quiet = 1;
        std::string p = dir.file("bad");
        qvtest::writeFile(p, std::string("SPOOL = /x\n") + c.line + "\n");
        ASSERT_EQ(1, f.read(p.c_str(), d));
        EXPECT_EQ(1, f.settings(s, d)) << c.line;
        const ConfigMessage* m = d.find(c.keyword);
        ASSERT_NE(nullptr, m) << c.line;
        EXPECT_EQ(CFG_ERROR, m->severity);
        EXPECT_EQ(2, m->line);
        EXPECT_STREQ(p.c_str(), m->file.c_str());
        std::string text = m->text.c_str();
        EXPECT_NE(std::string::npos, text.find(p + ", line 2: ")) << text;
        EXPECT_NE(std::string::npos, text.find(c.keyword)) << text;
        EXPECT_NE(std::string::npos, text.find(c.reason)) << text;
        EXPECT_NE(std::string::npos, text.find("the default \"")) << text;
    }
    // The default takes the place of the bad value.
    load("RESOURCE_MGR_PORT = ninety\n");
    EXPECT_EQ(9618, settings.resource_mgr_port);
    EXPECT_TRUE(diag.contains("the default \"9618\" is used"));
}

TEST_F(ConfigFileTest, ABadValueUnderADefaultThatRefersToIt) {
    // Plain expansion would hand "lots" on to MAX_MASTER_LOG as well, where it does not parse
    // either. Both settings must end at 67108864, which is 64 * 1024 * 1024.
    load("MAX_LOG_SIZE = lots\n");
    EXPECT_EQ(67108864LL, settings.max_log_size);
    // MAX_MASTER_LOG defaults to $(MAX_LOG_SIZE): it falls back on the built-in value.
    EXPECT_EQ(67108864LL, settings.max_master_log);
}

TEST_F(ConfigFileTest, UnknownKeywordsAndBadLinesAreReportedWithTheLine) {
    load("SPOOL = /x\n"
         "SPOOOL = /y\n"
         "this line has no equals sign\n"
         "RESOURCE_MGR_DEBUG = D_LOCKING D_NOSUCH\n");
    const ConfigMessage* m = diag.find("SPOOOL");
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(2, m->line);
    EXPECT_TRUE(diag.contains(", line 2: SPOOOL is not a configuration keyword"));
    EXPECT_TRUE(diag.contains(", line 3: The line is not of the form KEYWORD = value"));
    EXPECT_TRUE(diag.contains(", line 4: RESOURCE_MGR_DEBUG: unknown debug words \"D_NOSUCH\""));
    // Unlike a bad number, an unknown debug word does not bring back the default: the text is kept
    // whole, with the word that was reported.
    EXPECT_STREQ("D_LOCKING D_NOSUCH", settings.resource_mgr_debug.c_str());
}

TEST_F(ConfigFileTest, AMissingFileIsReported) {
    ConfigFile f;
    EXPECT_EQ(0, f.read(dir.file("none").c_str(), diag));
    EXPECT_EQ(1, diag.errorCount());
    EXPECT_TRUE(diag.contains("cannot be opened"));
}

// Every stanza and entry of an administration file names the file it came
// from (one name shared by all of them), also in copies that outlive the
// reader, and messages about them cite it.
TEST_F(ConfigFileTest, StanzasAndEntriesNameTheirFileBeyondTheReader) {
    load("SPOOL = /x\n");
    std::string admin = dir.file("Quov_admin");
    qvtest::writeFile(admin, "c1: type = cluster\nn1: type = machine\n    machine_group = g1\n    bogus\n");
    ConfigEntry copy;
    AdminStanza stanza;
    {
        AdminFile a;
        ASSERT_EQ(1, a.read(admin.c_str(), file, diag));
        const AdminStanza* n1 = a.find("n1", ADMIN_MACHINE);
        ASSERT_NE(n1, nullptr);
        ASSERT_NE(n1->find("machine_group"), nullptr);
        // Copied by value, because the pointers from find() are of no use once clear() has run and
        // `a` has gone out of scope.
        copy = *n1->find("machine_group");
        stanza = *n1;
        a.clear();
    }
    EXPECT_EQ(std::string(copy.file.c_str()), admin);
    EXPECT_EQ(copy.line, 3);
    EXPECT_EQ(std::string(stanza.file.c_str()), admin);
    EXPECT_EQ(stanza.line, 2);
    const ConfigMessage* bad = nullptr;
    for (const ConfigMessage& m : diag.messages)
        if (m.line == 4) bad = &m;
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(std::string(bad->file.c_str()), admin);
    EXPECT_EQ(std::string(file.entries[0].file.c_str()), path);
}

// Finding stanzas by type and name: thousands of them, one name under two
// types, a stanza given twice (merged, the later value winning), a machine
// given twice with two groups (a conflict), and stanzas added or removed
// from outside the reader.
TEST_F(ConfigFileTest, StanzasAreFoundByTypeAndNameAcrossRepeatsAndOutsideChanges) {
    load("SPOOL = /x\n");
    std::string admin = dir.file("Quov_admin");
    std::string text = "c1: type = cluster\ng1: type = machine_group\ng1: type = machine\n";
    const int many = 3000;
    for (int i = 0; i < many; ++i) text += "m" + std::to_string(i) + ": type = machine\n    machine_speed = 1\n";
    text += "m7: type = machine\n    machine_speed = 2\n";  // merged into the first m7
    text += "m8: type = machine\n    machine_group = g1\nm8: type = machine\n    machine_group = g2\n";
    qvtest::writeFile(admin, text);
    AdminFile a;
    ASSERT_EQ(1, a.read(admin.c_str(), file, diag));
    // The repeated m7 and m8 stanzas are merged and add nothing: c1, the two g1 and 3000 machines
    // make 3003.
    EXPECT_EQ(a.stanzas.size(), (size_t)(3 + many));
    for (int i = 0; i < many; i += 97) EXPECT_NE(a.find(("m" + std::to_string(i)).c_str(), ADMIN_MACHINE), nullptr) << i;
    EXPECT_EQ(a.find("m3000", ADMIN_MACHINE), nullptr);
    ASSERT_NE(a.find("g1", ADMIN_MACHINE_GROUP), nullptr);
    ASSERT_NE(a.find("g1", ADMIN_MACHINE), nullptr);
    EXPECT_NE(a.find("g1", ADMIN_MACHINE_GROUP), a.find("g1", ADMIN_MACHINE));
    EXPECT_EQ(a.find("g1", ADMIN_REGION), nullptr);
    const AdminStanza* m7 = a.find("m7", ADMIN_MACHINE);
    ASSERT_NE(m7, nullptr);
    ASSERT_NE(m7->find("machine_speed"), nullptr);
    EXPECT_EQ(std::string(m7->find("machine_speed")->value.c_str()), "2");
    // Only m8 counts, with its groups g1 and g2; the changed machine_speed of m7 is a plain
    // override and no conflict.
    EXPECT_EQ(a.conflicts, 1);

    AdminStanza extra;
    extra.name = "added";
    extra.type = ADMIN_REGION;
    extra.line = 0;
    // Changes the vector directly, without telling the AdminFile. From here on `m7` must not be
    // used, since push_back may move the stanzas it points into.
    a.stanzas.push_back(extra);
    EXPECT_EQ(a.find("added", ADMIN_REGION), &a.stanzas.back());
    a.stanzas.erase(a.stanzas.begin() + 1);  // g1, the machine group
    EXPECT_EQ(a.find("g1", ADMIN_MACHINE_GROUP), nullptr);
    // "added" is now last, so m2999 is second from the end. Comparing addresses shows that the
    // lookup follows the shift caused by the erase.
    EXPECT_EQ(a.find("m2999", ADMIN_MACHINE), &a.stanzas[a.stanzas.size() - 2]);
    a.stanzas.push_back(extra);
    a.stanzas.push_back(extra);
    EXPECT_EQ(a.find("added", ADMIN_REGION), &a.stanzas[a.stanzas.size() - 3]);  // the first of them counts
    // One stanza out and another in leaves the length as it was: the change
    // is said, and every stanza is found at its new place.
    AdminStanza other = extra;
    other.name = "other";
    a.stanzas.erase(a.stanzas.begin());
    a.stanzas.push_back(other);
    // The last find() saw 3005 stanzas and there are 3005 again, so the length gives no sign of a
    // change. The earlier edits each altered the length before the next lookup and needed no such
    // call.
    a.stanzasChanged();
    EXPECT_EQ(a.find("other", ADMIN_REGION), &a.stanzas.back());
    // Behind m2999 now stand three "added" stanzas and "other", which puts it fifth from the end.
    EXPECT_EQ(a.find("m2999", ADMIN_MACHINE), &a.stanzas[a.stanzas.size() - 5]);
    a.clear();
    EXPECT_EQ(a.find("m7", ADMIN_MACHINE), nullptr);
}

TEST(MasterConfigDataTest, KeysAndSourceFlags) {
    qvtest::TempDir dir;
    ConfigDiagnostics diag;
    diag.quiet = 1;
    std::string p = dir.file("Quov.cfg");
    qvtest::writeFile(p, "# master configuration\n"
                         "QuovUserid = qvadm\n"
                         "QuovGroupid = qvgrp\n"
                         "QuovConfig = /etc/qv/Quov_config\n"
                         "quovdb = qvdsn\n"
                         "QuovConfigShmKey = 4242\n"
                         "QuovConfigServer = cfg1 cfg2\n"
                         "QuovColour = blue\n");
    MasterConfigData* m = MasterConfigData::read(p.c_str(), diag);
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("qvadm", m->quov_userid.c_str());
    EXPECT_STREQ("qvgrp", m->quov_groupid.c_str());
    EXPECT_STREQ("qvdsn", m->odbc_stanza.c_str());
    EXPECT_EQ(4242, m->configured_shmkey);
    // Compared for equality, so a stray bit fails too. Each of quovdb, QuovConfig,
    // QuovConfigServer and QuovConfigShmKey accounts for one flag.
    EXPECT_EQ(SOURCE_IS_DB | SOURCE_IS_FILES | SOURCE_IS_SERVER | SHM_KEY_IS_CONFIGURED, m->_flags);
    ASSERT_EQ(1, m->config_files.size());
    EXPECT_STREQ("/etc/qv/Quov_config", m->config_files[0].c_str());
    ASSERT_EQ(2, m->server_hosts.size());
    EXPECT_STREQ(p.c_str(), m->master_config_file.c_str());
    EXPECT_TRUE(diag.contains(", line 8: QuovColour is not a key"));
    // read() returns an object that the caller owns.
    delete m;
    string v;
    EXPECT_EQ(1, get_config_value(p.c_str(), "QUOVDB", v));
    EXPECT_STREQ("qvdsn", v.c_str());
    EXPECT_EQ(0, get_config_value(p.c_str(), "QuovNothing", v));
    EXPECT_EQ(0, get_config_value(dir.file("missing").c_str(), "QuovDB", v));
}

TEST(MasterConfigDataTest, NoneAndBadKeys) {
    qvtest::TempDir dir;
    ConfigDiagnostics diag;
    diag.quiet = 1;
    std::string p = dir.file("Quov.cfg");
    qvtest::writeFile(p, "QuovDB = None\nQuovConfig = /c\nQuovConfigShmKey = x12\n");
    MasterConfigData* m = MasterConfigData::read(p.c_str(), diag);
    ASSERT_NE(nullptr, m);
    // Neither the database value "None" nor the key "x12", which does not parse, may set its flag;
    // only QuovConfig counts.
    EXPECT_EQ(SOURCE_IS_FILES, m->_flags);
    EXPECT_STREQ("quov", m->quov_userid.c_str());
    EXPECT_EQ(0, m->configured_shmkey);
    EXPECT_TRUE(diag.contains(", line 3: The value \"x12\" of QuovConfigShmKey is not valid"));
    delete m;
    EXPECT_EQ(nullptr, MasterConfigData::read(dir.file("missing").c_str(), diag));
}

// The key line with the value 0 still marks the key as configured (the
// segment key then comes from QUOV_SHM_KEY where that counts); a line that
// does not parse or no line leaves the mark clear.
TEST(MasterConfigDataTest, ShmKeyLine) {
    qvtest::TempDir dir;
    struct {
        const char* line;
        int key;
        bool configured;
    } cases[] = {
        {"QuovConfigShmKey = 0\n", 0, true},
        {"QuovConfigShmKey = -17\n", -17, true},
        {"QuovConfigShmKey = 4242\nQuovConfigShmKey = 0\n", 0, true},
        {"QuovConfigShmKey = zero\n", 0, false},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        ConfigDiagnostics diag;
        diag.quiet = 1;
        std::string p = dir.file("Quov.cfg");
        // The file is written anew for every case, with a valid first line, so that the key line
        // is the only difference between them.
        qvtest::writeFile(p, std::string("QuovConfig = /c\n") + c.line);
        std::unique_ptr<MasterConfigData> m(MasterConfigData::read(p.c_str(), diag));
        ASSERT_NE(nullptr, m) << c.line;
        EXPECT_EQ(c.key, m->configured_shmkey) << c.line;
        // The number alone cannot tell the cases apart: "0" and "zero" both give the key 0, and
        // only the flag shows that the first was configured.
        EXPECT_EQ(c.configured, (m->_flags & SHM_KEY_IS_CONFIGURED) != 0) << c.line;
    }
}

}  // namespace

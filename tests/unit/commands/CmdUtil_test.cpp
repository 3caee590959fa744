// The command utilities: column records, word collectors, id lists, query
// levels and the central manager record file.
#include "cmdutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

// Builds a null-ended argument vector whose pointers lead into the strings kept beside it. The
// words must not change afterwards, and a copied object would still point to the strings of the
// first.
struct Words {
    explicit Words(std::vector<std::string> w) : words(std::move(w)) {
        for (std::string& s : words) ptrs.push_back(&s[0]);
        ptrs.push_back(nullptr);
    }
    char** at(int i) { return ptrs.data() + i; }
    std::vector<std::string> words;
    std::vector<char*> ptrs;
};

std::vector<std::string> texts(char** list) {
    std::vector<std::string> out;
    // A null list gives an empty vector, the same as a list with no words.
    for (char** p = list; p && *p; ++p) out.push_back(*p);
    return out;
}

// The sign of a width chooses the behaviour: positive pads and cuts to exactly that many
// characters, negative pads up to that many but never cuts, and 0 prints the text as it is.
TEST(CmdUtil, ResizeAndPrintWithWidth) {
    DISPLAY_RECORD r;
    set_disp_rec(&r, "Name", 17, 215, 0);
    EXPECT_STREQ("Name", r.title);
    EXPECT_EQ(17, r.title_set_number);
    EXPECT_EQ(215, r.title_msg_number);
    // A width of 0 becomes positive on the first resize, and then cuts.
    resize_disp_rec(&r, "seven77");
    EXPECT_EQ(7, r.width);
    string out;
    print_with_width(out, &r, "longer than seven", LEFT_ADJUSTED);
    EXPECT_EQ(string("longer "), out);
    // Resizing only widens: three characters leave the width of 7 alone.
    resize_disp_rec(&r, "abc");
    EXPECT_EQ(7, r.width);

    DISPLAY_RECORD neg;
    set_disp_rec(&neg, "", 17, -1, -11);
    // The text has 20 characters and the width is -11, so it stays whole; "ab" below gets nine
    // blanks.
    print_with_width(out, &neg, "twenty characters...", LEFT_ADJUSTED);
    EXPECT_EQ(string("twenty characters..."), out);
    print_with_width(out, &neg, "ab", LEFT_ADJUSTED);
    EXPECT_EQ(string("ab         "), out);
    // Twelve characters move -11 to -12: a negative width grows in size and keeps its sign.
    resize_disp_rec(&neg, "twelve chars");
    EXPECT_EQ(-12, neg.width);
    // This overload takes a width instead of a text. Sizes are compared without the sign, so -20
    // replaces -12 and 5 changes nothing.
    resize_disp_rec(&neg, -20);
    EXPECT_EQ(-20, neg.width);
    resize_disp_rec(&neg, 5);
    EXPECT_EQ(-20, neg.width);

    DISPLAY_RECORD cut;
    set_disp_rec(&cut, "", 17, -1, 11);
    print_with_width(out, &cut, "twenty characters...", LEFT_ADJUSTED);
    EXPECT_EQ(string("twenty char"), out);
    DISPLAY_RECORD right;
    set_disp_rec(&right, "", 17, -1, 5);
    print_with_width(out, &right, "ab", RIGHT_ADJUSTED);
    EXPECT_EQ(string("   ab"), out);
    // A null cell prints as blanks of the full width.
    print_with_width(out, &right, nullptr, LEFT_ADJUSTED);
    EXPECT_EQ(string("     "), out);
    DISPLAY_RECORD zero;
    set_disp_rec(&zero, "", 17, -1, 0);
    print_with_width(out, &zero, "as it is", RIGHT_ADJUSTED);
    EXPECT_EQ(string("as it is"), out);
    // A cell text with a per-cent sign is data, not a format.
    print_with_width(out, &zero, "100%s", LEFT_ADJUSTED);
    EXPECT_EQ(string("100%s"), out);
}

// The text is repeated once for each column of the width, whatever its sign, and once for a width
// of 0. The count applies to the whole text, so "ab" at width 4 gives eight characters.
TEST(CmdUtil, PrintSeparator) {
    DISPLAY_RECORD r;
    string out;
    set_disp_rec(&r, "", 17, -1, 0);
    print_separator(out, &r, "=");
    EXPECT_EQ(string("="), out);
    set_disp_rec(&r, "", 17, -1, 1);
    print_separator(out, &r, "=");
    EXPECT_EQ(string("="), out);
    set_disp_rec(&r, "", 17, -1, -3);
    print_separator(out, &r, "-");
    EXPECT_EQ(string("---"), out);
    set_disp_rec(&r, "", 17, -1, 4);
    print_separator(out, &r, "ab");
    EXPECT_EQ(string("abababab"), out);
}

TEST(CmdUtil, CollectorsStopAtTheNextOption) {
    Words w({"a", "b", "-x", "c"});
    char** cursor = w.at(0);
    int count = -1;
    // The collector moves the caller's cursor past the words it took and leaves it on "-x". The
    // list it returns is a new one that free_string_list() releases.
    char** l = GetStrings2(&cursor, &count);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), texts(l));
    EXPECT_EQ(2, count);
    EXPECT_EQ(w.at(2), cursor);
    free_string_list(l);
    // At an option word: an empty list, the cursor stays.
    count = -1;
    l = GetStrings2(&cursor, &count);
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(nullptr, l[0]);
    EXPECT_EQ(0, count);
    EXPECT_EQ(w.at(2), cursor);
    free_string_list(l);
    // At the end: NULL.
    char** end = w.at(4);
    EXPECT_EQ(nullptr, GetStrings(&end));
    // Preset to a wrong value, so the check shows that the count is written even when no list
    // comes back.
    count = 5;
    EXPECT_EQ(nullptr, GetHosts2(&end, &count));
    EXPECT_EQ(0, count);
    // Host names are taken as given unless completion is asked for.
    Words h({"node01.example.invalid", "n2"});
    char** hc = h.at(0);
    l = GetHosts(&hc, 0);
    EXPECT_EQ((std::vector<std::string>{"node01.example.invalid", "n2"}), texts(l));
    free_string_list(l);
}

TEST(CmdUtil, ListsGrowBy32KeepingAnEndingSlot) {
    // 129 and 161 are one more than 128 and 128 + 32, lengths at which a list growing in steps of
    // 32 must get a new block; 300 needs several.
    for (int n : {128, 129, 161, 300}) {
        std::vector<std::string> v;
        for (int i = 0; i < n; ++i) v.push_back("w" + std::to_string(i));
        Words w(v);
        char** cursor = w.at(0);
        int count = 0;
        char** l = GetStrings2(&cursor, &count);
        ASSERT_NE(nullptr, l) << n;
        EXPECT_EQ(n, count);
        EXPECT_EQ(v, texts(l)) << n;
        // The slot after the last word must hold the ending null even when the words fill the
        // block exactly.
        EXPECT_EQ(nullptr, l[n]);
        free_string_list(l);
    }
}

// An id list ends with an entry whose cluster is 0, which is why 0 cannot be a job number.
// GetProcs2() stops at an option word and drops what follows an at-sign; an id without a step gets
// proc -1.
TEST(CmdUtil, GetProcs) {
    Words w({"host1.12.3@jobmanager", "host2.7", "-l"});
    char** cursor = w.at(0);
    PROC_ID* ids = nullptr;
    int count = 0;
    ASSERT_EQ(1, GetProcs2(&cursor, &ids, &count));
    ASSERT_EQ(2, count);
    EXPECT_STREQ("host1", ids[0].from_host);
    EXPECT_EQ(12, ids[0].cluster);
    EXPECT_EQ(3, ids[0].proc);
    EXPECT_STREQ("host2", ids[1].from_host);
    EXPECT_EQ(-1, ids[1].proc);
    EXPECT_EQ(0, ids[2].cluster);
    EXPECT_EQ(w.at(2), cursor);
    std::free(ids);

    // An option word first: an empty list.
    ASSERT_EQ(1, GetProcs2(&cursor, &ids, &count));
    ASSERT_NE(nullptr, ids);
    EXPECT_EQ(0, ids[0].cluster);
    EXPECT_EQ(0, count);
    std::free(ids);

    // A word that is no id: failure and no list.
    Words bad({"host1.12", "garbage"});
    cursor = bad.at(0);
    // ids still holds the pointer freed above, so the null check proves that a failure overwrites
    // it and leaves the caller nothing to free.
    EXPECT_EQ(0, GetProcs2(&cursor, &ids, &count));
    EXPECT_EQ(nullptr, ids);
    EXPECT_EQ(0, count);

    // GetProcs takes every word and does not cut at an at-sign.
    Words all({"host1.5", "host3.9.1"});
    cursor = all.at(0);
    ASSERT_EQ(1, GetProcs(&cursor, &ids));
    EXPECT_EQ(5, ids[0].cluster);
    EXPECT_EQ(1, ids[1].proc);
    EXPECT_EQ(0, ids[2].cluster);
    std::free(ids);
    Words at({"host1.5@x"});
    cursor = at.at(0);
    EXPECT_EQ(0, GetProcs(&cursor, &ids));
}

TEST(CmdUtil, CreateSteplistJoblist) {
    char h1[] = "host1", h2[] = "host2";
    std::string longHost(300, 'h');
    // Only the first two entries are usable: proc -1 makes 12 a job and proc 3 makes it a step. A
    // negative cluster, a proc of -2, a missing host and a host of 300 characters are each passed
    // over without ending the run; cluster 0 ends it.
    PROC_ID ids[] = {{12, -1, h1}, {12, 3, h1}, {-4, 0, h2}, {13, -2, h1}, {14, 1, nullptr},
                     {15, 2, &longHost[0]}, {0, 0, nullptr}};
    char** steps = nullptr;
    char** jobs = nullptr;
    int ns = -1, nj = -1;
    ASSERT_EQ(1, CreateSteplistJoblist2(&steps, &jobs, ids, &ns, &nj));
    EXPECT_EQ((std::vector<std::string>{"host1.12.3"}), texts(steps));
    EXPECT_EQ((std::vector<std::string>{"host1.12"}), texts(jobs));
    EXPECT_EQ(1, ns);
    EXPECT_EQ(1, nj);
    free_string_list(steps);
    free_string_list(jobs);

    PROC_ID none[] = {{0, 0, nullptr}};
    // With nothing to list, the result is 0 and both pointers are set to null, replacing the freed
    // ones they held.
    EXPECT_EQ(0, CreateSteplistJoblist(&steps, &jobs, none));
    EXPECT_EQ(nullptr, steps);
    EXPECT_EQ(nullptr, jobs);
    EXPECT_EQ(0, CreateSteplistJoblist(&steps, &jobs, nullptr));

    // Many ids grow both lists.
    std::vector<PROC_ID> many;
    // Odd numbers become whole jobs and even ones step 0, so 200 ids give 100 entries in each
    // list, the last step being host1.200.0.
    for (int i = 1; i <= 200; ++i) many.push_back({i, i % 2 ? -1 : 0, h1});
    many.push_back({0, 0, nullptr});
    ASSERT_EQ(1, CreateSteplistJoblist2(&steps, &jobs, many.data(), &ns, &nj));
    EXPECT_EQ(100, ns);
    EXPECT_EQ(100, nj);
    EXPECT_EQ("host1.200.0", texts(steps).back());
    free_string_list(steps);
    free_string_list(jobs);
}

// Level words match without regard to case but only as a whole: "machines" is refused although
// "machine" is a level. A refused word leaves the caller's level as it was.
TEST(CmdUtil, QueryLevels) {
    const struct {
        const char* word;
        int rc;
        QueryLevel level;
    } cases[] = {{"cluster", 0, CLUSTER_LEVEL},       {"machine_group", 0, MACHINE_GROUP_LEVEL},
                 {"MACHINE", 0, MACHINE_LEVEL},        {"Across_Super", 0, ACROSS_SUPER_LEVEL},
                 {"Super", 0, SUPER_LEVEL},            {"machines", 1, ACROSS_SUPER_LEVEL},
                 {"", 1, ACROSS_SUPER_LEVEL}};
    for (const auto& c : cases) {
        QueryLevel level = ACROSS_SUPER_LEVEL;
        char word[64];
        // The cursor leads to writable words, as in a real argument vector, so the literal is
        // copied first.
        std::strcpy(word, c.word);
        char* words[] = {word, nullptr};
        char** cursor = words;
        EXPECT_EQ(c.rc, parseQueryLevel(&cursor, level)) << c.word;
        EXPECT_EQ(c.level, level) << c.word;
    }
    QueryLevel level = SUPER_LEVEL;
    EXPECT_EQ(1, parseQueryLevel(nullptr, level));
    char* empty[] = {nullptr};
    char** cursor = empty;
    EXPECT_EQ(1, parseQueryLevel(&cursor, level));
    EXPECT_EQ(SUPER_LEVEL, level);

    // The environment variable sets the starting level. A bad value, or none at all, must leave
    // the level passed in unchanged.
    setenv("QUOV_STATUS_LEVEL", "machine", 1);
    level = CLUSTER_LEVEL;
    initialQueryLevel(level);
    EXPECT_EQ(MACHINE_LEVEL, level);
    setenv("QUOV_STATUS_LEVEL", "bogus", 1);
    initialQueryLevel(level);
    EXPECT_EQ(MACHINE_LEVEL, level);
    // The variable belongs to the whole process and would otherwise reach later tests.
    unsetenv("QUOV_STATUS_LEVEL");
    level = CLUSTER_LEVEL;
    initialQueryLevel(level);
    EXPECT_EQ(CLUSTER_LEVEL, level);
}

TEST(CmdUtil, CentralManagerFile) {
    qvtest::TempDir dir;
    EXPECT_EQ(nullptr, OpenCmFile(nullptr, "w"));
    // No record file has been written yet, so reading gives null.
    EXPECT_EQ(nullptr, ReadCmRec(dir.path().c_str()));
    // umask() can only be read by setting it, so the old mask is put back at once.
    mode_t before = umask(0);
    umask(before);
    FILE* f = OpenCmFile(dir.path().c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs("cm-host.example.org", f);
    std::fclose(f);
    mode_t after = umask(0);
    umask(after);
    EXPECT_EQ(before, after);  // the caller's mask is back
    struct stat st;
    ASSERT_EQ(0, stat(dir.file("Quov_CM").c_str(), &st));
    // Only the permission bits are compared. They must be 0644 whatever mask the test was started
    // with.
    EXPECT_EQ(0644u, st.st_mode & 0777u);
    char* host = ReadCmRec(dir.path().c_str());
    EXPECT_STREQ("cm-host.example.org", host);
    std::free(host);

    // At most 256 bytes are read.
    qvtest::writeFile(dir.file("Quov_CM"), std::string(400, 'x'));
    host = ReadCmRec(dir.path().c_str());
    EXPECT_EQ(256u, std::strlen(host));
    std::free(host);

    // A directory too long for the path is refused.
    std::string longDir(5000, 'd');
    EXPECT_EQ(nullptr, OpenCmFile(longDir.c_str(), "r"));
}

}  // namespace

// The column texts are what printf's "%-W.Ws", "%W.Ws", "%-Ws", "%Ws" and
// "%s" make of them, for every width (paddings longer than one block of
// blanks included), and appending keeps what the line held.
TEST(CmdUtil, ColumnTextsAreThoseOfPrintf) {
    // The last text is longer than 64 characters, so it is cut at narrow widths and padded at the
    // widest ones.
    const char* texts[] = {"", "a", "seven77", "a text of more than sixty-four characters, to be cut or padded around"};
    for (int width = -90; width <= 90; ++width) {
        DISPLAY_RECORD rec;
        set_disp_rec(&rec, "", 17, -1, width);
        // Set once more directly, so the record has exactly the width under test whatever
        // set_disp_rec() made of it.
        rec.width = width;
        for (const char* t : texts) {
            for (AdjustType adjust : {LEFT_ADJUSTED, RIGHT_ADJUSTED}) {
                char format[32];
                const char* minus = adjust == LEFT_ADJUSTED ? "-" : "";
                // Builds the printf format that defines the right answer. Left-adjusted, width 7
                // gives "%-7.7s", -7 gives "%-7s" and 0 gives "%-s". The negative width is written
                // without its sign, since a minus in a format would itself mean left-adjusted.
                if (width > 0)
                    std::snprintf(format, sizeof format, "%%%s%d.%ds", minus, width, width);
                else if (width < 0)
                    std::snprintf(format, sizeof format, "%%%s%ds", minus, -width);
                else
                    std::snprintf(format, sizeof format, "%%%ss", minus);
                char expected[256];
                std::snprintf(expected, sizeof expected, format, t);
                // Text already in the line must survive, since append_with_width() adds a cell
                // where print_with_width() starts afresh.
                string line("head|");
                append_with_width(line, &rec, t, adjust);
                EXPECT_EQ(std::string("head|") + expected, line.c_str()) << "width " << width << " text " << t;
            }
        }
    }
}

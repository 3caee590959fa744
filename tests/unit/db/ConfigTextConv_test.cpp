// The text conversions of the configuration database command.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ConfigTextConv.h"
#include "TestSupport.h"

namespace {

// Splits a text at blanks into the words of a command line.
std::vector<std::string> words(const std::string& t) {
    // Blanks in a row, or at either end, give no empty words, because a piece is kept only when j
    // is beyond i. "A= =x" gives "A=" and "=x".
    std::vector<std::string> w;
    size_t i = 0;
    while (i < t.size()) {
        size_t j = t.find(' ', i);
        if (j == std::string::npos) j = t.size();
        if (j > i) w.push_back(t.substr(i, j - i));
        i = j + 1;
    }
    return w;
}

// The items of strings_convert, or {"<invalid>"}.
std::vector<std::string> convert(const std::vector<std::string>& in) {
    std::vector<char*> argv;
    // The array points into the strings of the input, which outlive the call. The cast is there
    // only because the converter takes plain char pointers.
    for (const std::string& s : in) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    char** out = strings_convert(argv.data(), '=');
    // A null result means the words were refused; the marker lets the case table expect that like
    // any other outcome.
    if (!out) return {"<invalid>"};
    std::vector<std::string> v;
    for (int i = 0; out[i]; ++i) {
        v.push_back(out[i]);
        // Each item and then the array itself are freed by the caller, after the text has been
        // copied.
        free(out[i]);
    }
    free(out);
    return v;
}

TEST(StringsConvertTest, SplitsWordsIntoKeywordValueItems) {
    // A value takes in the words that follow until the next key, and the last item keeps a blank
    // after each word: A=1, B=x, y gives "A=1" and "B=x y ". Signs such as >=, != and <= belong to
    // the value and start no new key.
    struct Case {
        const char* words;
        std::vector<std::string> items;
    } cases[] = {
        {"A=1 B=x y", {"A=1", "B=x y "}},
        {"REQ=Memory>=64", {"REQ=Memory>=64 "}},
        {"A=x!=y B=1<=2", {"A=x!=y", "B=1<=2 "}},
        {"1 A=2", {"<invalid>"}},
        {"=x", {"<invalid>"}},
        {"A= =x", {"<invalid>"}},
        {"A = 1", {"A = 1 "}},
        {"A=B=C", {"A=", "B=C "}},
        {"A==1", {"<invalid>"}},  // an operator while the key-value '=' waits for its key
        {"A=", {"A= "}},
        // Bare keywords (no '=' anywhere): each with an empty value.
        {"K", {"K="}},
        {"K L", {"K=", "L="}},
    };
    for (const Case& c : cases) EXPECT_EQ(convert(words(c.words)), c.items) << c.words;
    // An empty command line is refused too, rather than giving an empty list.
    EXPECT_EQ(convert({}), std::vector<std::string>{"<invalid>"});
}

TEST(LabelLineTest, LabelsAreNonCommentLinesWithAColon) {
    EXPECT_TRUE(is_label_line("qv-config: A = 1"));
    EXPECT_TRUE(is_label_line("  qv-regions :"));
    EXPECT_FALSE(is_label_line("# qv-config:"));
    // Leading blanks are passed over before the # is looked for, so the colon in an indented
    // comment makes no label.
    EXPECT_FALSE(is_label_line("   # x: y"));
    EXPECT_FALSE(is_label_line("   "));
    EXPECT_FALSE(is_label_line("A = 1"));
}

class TopologyTest : public ::testing::Test {
protected:
    // Writes the text as topology file and converts it into the files cfg and adm of the same
    // directory, returning the converter's result.
    int convertFile(const std::string& text) {
        qvtest::writeFile(dir.file("topo"), text);
        return gen_tmp_configs(dir.file("topo").c_str(), dir.file("cfg").c_str(), dir.file("adm").c_str());
    }
    qvtest::TempDir dir;
};

TEST_F(TopologyTest, ConfigAndRegionsStanzasAreConverted) {
    int n = convertFile("# toolkit topology\n"
                        "nodes: n1 n2\n"
                        "  ignored line\n"
                        "qv-config: RESOURCE_MGR_LIST = n1\n"
                        "MACHINE_UPDATE_INTERVAL = 30\n"
                        "QV-SETUP:\n"
                        "LOG = /var/log\n"
                        "other: x\n"
                        "skipped = 1\n"
                        "qv-regions: type = region\n"
                        "        region_mgr_list = n1\n");
    // Three stanzas are converted (qv-config, QV-SETUP and qv-regions), so the result 2 is not a
    // count of stanzas.
    EXPECT_EQ(n, 2);
    std::string topo = dir.file("topo");
    // The label survives only as a comment, and the text after its colon becomes the first
    // setting. The lines under "nodes:" and "other:" are dropped with their labels. ADMIN_FILE
    // comes last and points to the other output.
    EXPECT_EQ(qvtest::readFile(dir.file("cfg")),
              "# Automatically generated from stanza qv-config of file " + topo +
                  ".\n# qv-config:\nRESOURCE_MGR_LIST = n1\nMACHINE_UPDATE_INTERVAL = 30\n"
                  "# Automatically generated from stanza QV-SETUP of file " + topo +
                  ".\n# QV-SETUP:\nLOG = /var/log\n"
                  "ADMIN_FILE = " + dir.file("adm") + "\n");
    // The last stanza's administration text is complete.
    EXPECT_EQ(qvtest::readFile(dir.file("adm")), "\n# Automatically generated from stanza qv-regions of file " + topo +
                                                     ".\nqv-regions: type = region\n        region_mgr_list = n1\n");
}

TEST_F(TopologyTest, OnlyRegionsGivesNoAdminFileLine) {
    EXPECT_EQ(convertFile("qv-regions: type = region\n"), 1);
    // The configuration file is still written, but empty: with no configuration stanza there is no
    // ADMIN_FILE line either.
    EXPECT_EQ(qvtest::readFile(dir.file("cfg")), "");
    // A topology file that does not exist gives 0.
    EXPECT_EQ(gen_tmp_configs(dir.file("missing").c_str(), dir.file("cfg2").c_str(), dir.file("adm2").c_str()), 0);
}

}  // namespace

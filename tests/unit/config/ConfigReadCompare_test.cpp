// The configuration reader makes of a file exactly what it made before it
// was made faster: every field of the plan (settings, entries, stanzas,
// planned values, look-ups) and every message, compared with the reader kept
// in prior/, for the daemon and for a command, on crafted files, on the
// fuzz corpus and on a 10,000-stanza file.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigPlan.h"
#include "TestSupport.h"
#include "prior/PlanDump.h"
#include "prior/PriorReader.h"

namespace {

// Reads the same files with the present reader and with the earlier one, turns both results into
// text and reports the first line where the texts part. Crafted pairs, fuzz inputs and a generated
// cluster all go through expect_same_read, which writes the administration file and the
// configuration that names it, then reads them as a daemon and as a command. Since texts are
// compared and not objects, a difference counts only if the dumps print it.
std::string plan_dump(const std::vector<std::string>& files, bool command) {
    std::vector<string> names;
    for (const std::string& f : files) names.push_back(string(f.c_str()));
    ConfigDiagnostics diag;
    diag.quiet = 1;
    ConfigPlan plan;
    int rc = plan.build(names, diag, command ? ConfigPlan::COMMAND : ConfigPlan::DAEMON);
    return plandump::dump(plan, diag, rc);
}

// The first line where two dumps differ, with its number; empty when equal.
std::string first_difference(const std::string& was, const std::string& now) {
    std::istringstream a(was), b(now);
    std::string la, lb;
    for (int n = 1;; ++n) {
        // Both streams are read in each round, even if one has ended, to keep them on the same
        // line number. A getline at the end of its stream can leave the previous line in la or lb,
        // so the two flags decide before the strings are compared.
        bool ga = (bool)std::getline(a, la), gb = (bool)std::getline(b, lb);
        if (!ga && !gb) return "";
        if (!ga || !gb || la != lb)
            return "line " + std::to_string(n) + ":\n  before: " + (ga ? la : "(end)") +
                   "\n  now:    " + (gb ? lb : "(end)");
    }
}

// Writes the two files and compares both reads, for the daemon and a command.
void expect_same_read(const qvtest::TempDir& dir, const std::string& config, const std::string& admin,
                      const std::string& what) {
    const std::string cfg = dir.file("Quov_config"), adm = dir.file("Quov_admin");
    // Both readers get the same paths, so a message that quotes a file name reads alike in both
    // dumps.
    qvtest::writeFile(adm, admin);
    // The newline in front ends a configuration text that stops in the middle of a line, so
    // ADMIN_FILE does not run into its last word.
    qvtest::writeFile(cfg, config + "\nADMIN_FILE = " + adm + "\n");
    for (bool command : {false, true}) {
        std::string diff = first_difference(prior_plan_dump({cfg}, command), plan_dump({cfg}, command));
        // A failed EXPECT does not leave the loop, so a difference for the daemon still lets the
        // command be compared.
        EXPECT_EQ(diff, "") << what << (command ? " (command)" : " (daemon)");
    }
}

// The name shown on failure, the configuration text without its ADMIN_FILE line, which
// expect_same_read adds, and the whole administration file.
struct Case {
    const char* what;
    const char* config;
    const char* admin;
};

// No expected result is listed, because the earlier reader supplies it. A new case needs its two
// texts alone, and they may be malformed on purpose.
const Case cases[] = {
    {"plain stanzas", "RESOURCE_MGR_LIST = node01\n",
     "c: type = cluster\nmg1: type = machine_group\n  region = r1\nr1: type = region\n  region_mgr_list = node01 "
     "nowhere\nnode01: type = machine\n  machine_group = mg1\nnode02:\n  TYPE = Machine\n  Machine_Group = mg1\n"},
    {"comments, blanks, tabs, carriage returns and continuations", "# c\n\nLOG = /tmp/a \\\n  b\\\n# inside\n c\n",
     "c: type = cluster\r\n\n# comment\nmg1: type = machine_group\n\tmachine_list = n1 \\\n n2,\\\n\tn3\n"
     "n1: type = machine\n   # an indented comment\n  feature = a \\\n     \\\n b\n"
     "n2: type = machine\nn3: type = machine\n  machine_group = mg1 \\"},
    {"defaults of every type", "ADAPTER_HEARTBEAT_PORT = 4000\n",
     "default: type = machine\n  machine_speed = 2.5\n  feature = f1 f2\n  pool_list = 1 2 3\n"
     "default: type = machine_group\n  max_starters = 7\n  class = small large\n"
     "default: type = region\n  adapter_heartbeat_retries = 9\n"
     "c: type = cluster\nr1: type = region\nr2: type = region\n  adapter_heartbeat_port = 70000\n"
     "mg1: type = machine_group\n  region = r1\nmg2: type = machine_group\n  region = r9\n  max_starters = -1\n"
     "n1: type = machine\n  machine_group = mg1\n  super_node = 3\n  machine_speed = fast\n"
     "n2: type = machine\n  machine_group = mg2\n  pool_list = 1 x\n  schedd_runs_here = perhaps\n"
     "n3: type = machine\n  machine_group = mg1\n  custom_metric = 99999999999\n  startd_runs_here = no\n"},
    {"expansions in names and values",
     "NAME = n\nGRP = mg1\nLOOP = $(LOOP)x\nA = $(B)\nB = $(A)\nPART = $(NAME)$(NOTHING)\n",
     "c: type = cluster\n$(GRP): type = machine_group\n$(NAME)1: type = machine\n  machine_group = $(GRP)\n"
     "$(PART)2: type = machine\n  machine_group = $(LOOP)\n  feature = $(A) $(LOG)\n$(EMPTY): type = machine\n"},
    {"stanzas given twice, in two groups, with bad or missing types", "",
     "c: type = cluster\nmg1: type = machine_group\nmg2: type = machine_group\n"
     "n1: type = machine\n  machine_group = mg1\nn1: type = machine\n  feature = late\n  machine_group = mg1\n"
     "n2: type = machine\n  machine_group = mg1\nn2: type = machine\n  machine_group = mg2\n"
     "n3: machine_group = mg1\nn4: type = gizmo\n  machine_group = mg1\nn5: type = machine\n  type = region\n"
     "  stray line\n = novalue\n: type = machine\nname = x: type = machine\nnoname\n"},
    {"lines outside stanzas, unknown keys, several groups, twins by host name",
     "UNKNOWN_KEYWORD = 1\nnot an assignment\nbad-name = 2\nRESOURCE_MGR_LIST = n1 ghost\nCENTRAL_MANAGER_LIST = "
     "n1.example.com\n",
     "  indented before any stanza\nc: type = cluster\nc2: type = cluster\nmg1: type = machine_group\n"
     "  machine_list = n1 ghost n1.example.com\n  bogus_key = 1\nmg2: type = machine_group\n  machine_list = n1\n"
     "n1: type = machine\n  machine_group = mg1\n  colour = blue\nn1.example.com: type = machine\n"
     "n6: type = machine\n  machine_group = mg1, mg2\nn7: type = machine\n  machine_group = nosuch\n"
     "u1: type = user\n  default_class = x\nk1: type = class\n  priority = 3\ng1: type = group\n"},
    {"no cluster", "", "mg1: type = machine_group\nn1: type = machine\n  machine_group = mg1\n"},
    {"an empty administration file", "", ""},
    {"a last line without its end and a backslash at the end", "", "c: type = cluster\nn1: type = machine\\"},
};

TEST(ConfigReadCompare, CraftedFiles) {
    qvtest::TempDir dir;
    for (const Case& c : cases) expect_same_read(dir, c.config, c.admin, c.what);
}

// The configuration fuzzer's inputs: a configuration file and, after a NUL,
// its administration file.
TEST(ConfigReadCompare, FuzzCorpus) {
    qvtest::TempDir dir;
    int compared = 0;
    for (const char* kind : {"corpus", "regressions"}) {
        std::string folder = std::string(QV_SOURCE_DIR) + "/tests/fuzz/" + kind + "/config";
        DIR* d = opendir(folder.c_str());
        // Stops here if the folder is missing, since readdir must not be given a null pointer.
        ASSERT_NE(d, nullptr) << folder;
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
        // readdir promises no order; sorted names make failures appear in the same order on each
        // run.
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            std::string input = qvtest::readFile(folder + "/" + n);
            // Inputs above 65,536 bytes are passed over and do not count towards the total below.
            if (input.size() > 64 * 1024) continue;
            // For "A = 1", a NUL and "c: type = cluster", nul is 5: the configuration is the first
            // five bytes and the administration file starts at byte 6. Without a NUL the whole
            // input is the configuration and a small valid cluster stands beside it. A NUL as the
            // last byte gives an empty administration file.
            size_t nul = input.find('\0');
            std::string admin = nul == std::string::npos ? "c: type = cluster\nmg: type = machine_group\n"
                                                           "node01: type = machine\n        machine_group = mg\n"
                                                         : input.substr(nul + 1);
            expect_same_read(dir, input.substr(0, nul), admin, std::string(kind) + "/" + n);
            ++compared;
        }
    }
    // The count runs over both folders and keeps the test from passing with few or no inputs: 400
    // compared files fail, 401 pass.
    EXPECT_GT(compared, 400);
}

// A cluster of 10,000 machines in groups of 100 and 10 regions, some
// machines with keys of their own.
TEST(ConfigReadCompare, TenThousandStanzas) {
    qvtest::TempDir dir;
    // The default stanza gives the machines a feature that some of them replace below, so
    // inherited and own values both occur. With the cluster, 10 regions, 100 groups and 10,000
    // machines the file has 10,112 stanzas.
    std::string admin = "bench: type = cluster\ndefault: type = machine\n  feature = std\n";
    for (int r = 0; r < 10; ++r)
        admin += "r" + std::to_string(r) + ": type = region\n  region_mgr_list = m" + std::to_string(r * 1000) + "\n";
    // Ten groups go to a region and a hundred machines to a group: m3742 is in mg37, and mg37 is
    // in r3. The manager of r3 is m3000, which is in mg30 and so in the region it manages.
    for (int g = 0; g < 100; ++g)
        admin += "mg" + std::to_string(g) + ": type = machine_group\n  region = r" + std::to_string(g / 10) + "\n";
    for (int i = 0; i < 10000; ++i) {
        admin +=
            "m" + std::to_string(i) + ": type = machine\n        machine_group = mg" + std::to_string(i / 100) + "\n";
        // The speeds are 1.5, 2.5 or 3.5; machine 14 gets 1 + 14 % 3 = 3, written 3.5. Machine 77
        // is a multiple of 7 and of 11 and gets both keys.
        if (i % 7 == 0) admin += "        machine_speed = " + std::to_string(1 + i % 3) + ".5\n";
        if (i % 11 == 0) admin += "        feature = gpu big\n";
    }
    expect_same_read(dir, "RESOURCE_MGR_LIST = m0 m1\n", admin, "10,000 machines");
}

}  // namespace

// The commands' listings and help texts as catalogue messages: the catalogue
// the build collects holds them, and a translated catalogue found through
// NLSPATH changes what qvrstatus and qvrq print.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "../../unit/commands/StatusStandIn.h"
#include "TestSupport.h"

extern char** environ;

namespace {

using Key = std::pair<int, int>;

// The messages of a gencat source as extract.pl writes it: "$set N" lines
// and `number "text"` lines, the text left in its quoted (escaped) form.
std::map<Key, std::string> readMessages(const std::string& path) {
    std::map<Key, std::string> out;
    std::istringstream in(qvtest::readFile(path));
    std::string line;
    int set = 0;
    static const std::regex msg("^([0-9]+) \"(.*)\"$");
    while (std::getline(in, line)) {
        std::smatch m;
        if (line.rfind("$set ", 0) == 0) set = std::stoi(line.substr(5));
        else if (std::regex_match(line, m, msg)) out[{set, std::stoi(m[1])}] = m[2];
    }
    return out;
}

// Runs a program (argument vector, no shell); its standard error in `errFile`.
int run(const std::vector<std::string>& args, const std::string& errFile) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string kBuiltMsg = QV_BUILD_DIR "/nls/quov.msg";

TEST(CatalogueMessages, TheBuiltCatalogueHoldsTheListingsTitlesAndHelp) {
    std::map<Key, std::string> m = readMessages(kBuiltMsg);
    const std::vector<std::pair<Key, std::string>> expected = {
        // qvrstatus: the long machine block, the group block, the cluster report
        {{17, 8}, "Name                = %1$s\\n"},
        {{17, 294}, "Machine Group       = %1$s\\n"},
        {{17, 122}, "PagesFreed          = %1$lld\\n"},
        {{17, 307}, "Supported Freq. List= %1$s\\n"},
        {{17, 266}, "Number of Machines  = %1$d\\n"},
        {{17, 274}, "ReservationPermitted= %1$s\\n"},
        {{17, 291}, "TotalJobs           = %1$d\\n"},
        {{17, 400}, "%1$d machines are absent:\\n"},
        {{17, 404}, "The Region Manager for %1$s is defined on %2$s but is unusable.\\n"},
        // column titles of both commands
        {{17, 215}, "Name"},
        {{17, 263}, "   Schedd"},
        {{14, 760}, "Id"},
        {{14, 166}, "Running On"},
        // qvrq: usage, help, the long listing
        {{1, 42}, "Usage: %1$s"},
        {{1, 194}, " -S <total | user | group | class>"},
        {{14, 443},
         "     Specifies that a raw listing consisting of fields\\n     specified in category_list be generated for each "
         "machine for which\\n     status is requested. The supported categories of -r option are the\\n     same as "
         "those associated with the -f option.\\n\\n     NOTE: -f, -r, -l options are mutually exclusive."},
        {{14, 11}, "           Job Name: %1$s\\n"},
        {{14, 791}, "  Nofile Soft Limit: %1$s\\n"},
        {{14, 146}, "      Task Instance: %1$s\\n"},
        // Numbers two texts share keep the one that takes arguments.
        {{1, 55}, "%1$s: 2512-409 unable to create file %2$s.\\n"},
    };
    for (const auto& e : expected) {
        auto it = m.find(e.first);
        ASSERT_NE(it, m.end()) << e.first.first << "/" << e.first.second << " is missing";
        EXPECT_EQ(e.second, it->second) << e.first.first << "/" << e.first.second;
    }
    // The supernode title number carries two default titles: none is collected.
    EXPECT_EQ(0u, m.count({17, 296}));
}

class TranslatedCatalogue : public ::testing::Test {
protected:
    // Writes the built catalogue source with the texts of `changes` in place
    // of the built ones, makes "quov.cat" of it in the test's directory and
    // returns the NLSPATH that finds it.
    std::string translate(const std::map<Key, std::string>& changes) {
        std::istringstream in(qvtest::readFile(kBuiltMsg));
        std::string line, out;
        int set = 0;
        size_t done = 0;
        static const std::regex msg("^([0-9]+) \".*\"$");
        while (std::getline(in, line)) {
            std::smatch m;
            if (line.rfind("$set ", 0) == 0) set = std::stoi(line.substr(5));
            else if (std::regex_match(line, m, msg)) {
                auto it = changes.find({set, std::stoi(m[1])});
                if (it != changes.end()) {
                    line = m[1].str() + " \"" + it->second + "\"";
                    ++done;
                }
            }
            out += line + "\n";
        }
        EXPECT_EQ(changes.size(), done) << "a message to translate is not in " << kBuiltMsg;
        qvtest::writeFile(dir.file("quov.msg"), out);
        int rc = run({"gencat", "--new", "-o", dir.file("quov.cat"), dir.file("quov.msg")}, dir.file("gencat.err"));
        EXPECT_EQ(0, rc) << qvtest::readFile(dir.file("gencat.err"));
        return dir.path() + "/%N";
    }

    qvtest::ProgramRun runCommand(const std::string& command, const std::vector<std::string>& args,
                                  const std::string& nlspath, const std::string& master) {
        std::vector<std::string> env =
            qvtest::environmentWithout({"QUOV_CONFIG", "QUOV_STATUS_LEVEL", "NLSPATH", "LANG", "LC_ALL", "LC_MESSAGES"});
        if (!nlspath.empty()) env.push_back("NLSPATH=" + nlspath);
        env.push_back("QUOV_CONFIG=" + master);
        const std::string run = std::to_string(++runs);
        return qvtest::runProgram(QV_BUILD_DIR "/commands/" + command, args, env, dir.file(command + ".out." + run),
                                  dir.file(command + ".err." + run));
    }

    qvtest::TempDir dir;
    int runs = 0;
};

TEST_F(TranslatedCatalogue, TheGroupBlockAndQvrqsUsageAreTranslated) {
    std::string nlspath = translate({
        {{17, 266}, "Anzahl Maschinen    = %1$d\\n"},
        {{17, 265}, "Maschinenliste      = %1$s\\n"},
        {{1, 42}, "Aufruf: %1$s"},
        {{1, 57}, " -u Benutzerliste"},
        // A text whose conversions do not fit the default's is not used.
        {{17, 291}, "TotalJobs           = %1$s\\n"},
    });

    standin::ResourceManager rm;
    QvMachine* n1 = standin::machine("node01", "x86_64", "Linux2", "Idle");
    QvMachineGroup* g = new QvMachineGroup(string("group_a"));
    g->get_ref("standin");
    g->add_machine(n1);
    g->stampCurrent();
    std::vector<Element*> objects = {g, n1};
    standin::Answer groups;
    groups.objects = {g};
    groups.machine_router = true;
    rm.answer(QueryMachineGroupCmd, groups);
    rm.answerOthers(standin::Answer{});
    rm.start();
    standin::Config cfg;
    cfg.port = rm.port();
    cfg.machines = {"node01"};
    std::string master = cfg.write(dir);

    qvtest::ProgramRun plain = runCommand("qvrstatus", {"-l", "-L", "machine_group"}, "", master);
    qvtest::ProgramRun translated = runCommand("qvrstatus", {"-l", "-L", "machine_group"}, nlspath, master);
    rm.stop();
    standin::release(objects);
    ASSERT_EQ(0, plain.rc) << plain.out << plain.err;
    ASSERT_EQ(0, translated.rc) << translated.out << translated.err;
    ASSERT_NE(std::string::npos, plain.out.find("Machine List        = node01 \nNumber of Machines  = 1\n")) << plain.out;
    // The translated lines stand where the default ones stood; the rest of
    // the block (TotalJobs, whose text does not fit, included) is unchanged.
    std::string expected = plain.out;
    expected.replace(expected.find("Machine List        = "), 22, "Maschinenliste      = ");
    expected.replace(expected.find("Number of Machines  = "), 22, "Anzahl Maschinen    = ");
    EXPECT_EQ(expected, translated.out);
    EXPECT_NE(std::string::npos, translated.out.find("\nTotalJobs           = 0\n")) << translated.out;

    // qvrq's short usage, asked for (standard output) and after a usage error
    // (standard error).
    const std::string usage =
        "Usage: qvrq [ -? ] [ -H ] [ -v ] [ -W ] [ -l ] [ -m ] [ -w ] [ -j joblist | joblist ] [ -u userlist ] [ -h "
        "hostlist ] [ -f category_list ] [ -r category_list ] [ -S <total | user | group | class> ]\n";
    const std::string translatedUsage =
        "Aufruf: qvrq [ -? ] [ -H ] [ -v ] [ -W ] [ -l ] [ -m ] [ -w ] [ -j joblist | joblist ] [ -u Benutzerliste ] "
        "[ -h hostlist ] [ -f category_list ] [ -r category_list ] [ -S <total | user | group | class> ]\n";
    qvtest::ProgramRun q = runCommand("qvrq", {"-?"}, "", master);
    EXPECT_EQ(0, q.rc);
    EXPECT_EQ(usage, q.out);
    q = runCommand("qvrq", {"-?"}, nlspath, master);
    EXPECT_EQ(0, q.rc);
    EXPECT_EQ(translatedUsage, q.out);
    q = runCommand("qvrq", {"-H"}, nlspath, master);
    EXPECT_EQ(0, q.rc);
    EXPECT_EQ(0u, q.out.find(translatedUsage + "\nOptions:\n\n")) << q.out;
    EXPECT_NE(std::string::npos, q.out.find("\n -u Benutzerliste\n\n     Is a blank-delimited list of users.")) << q.out;
}

}  // namespace

// qvrstatus run as a program against a stand-in resource manager on a
// loopback port: options, error exits and the listings.
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../../unit/commands/StatusStandIn.h"
#include "PowerStates.h"
#include "QvCoEfficients.h"
#include "StatusGoldenScenes.h"
#include "QvPaths.h"
#include "TestSupport.h"

namespace {

struct Result {
    int rc = -1;
    std::string out;
};

// Runs the built qvrstatus with `args` and QUOV_CONFIG=`master`; standard
// output and standard error go to one file.
Result runStatus(const qvtest::TempDir& dir, const std::string& master, const std::vector<std::string>& args,
                 const std::vector<std::string>& env_extra = {}) {
    // These variables are removed so that the shell running the tests cannot change the result:
    // QUOV_STATUS_LEVEL would choose another listing, and NLSPATH could bring in other message
    // texts. env_extra is appended afterwards, so a test can still set one of them on purpose.
    std::vector<std::string> env = qvtest::environmentWithout({"QUOV_CONFIG", "QUOV_STATUS_LEVEL", "NLSPATH"});
    // An empty master leaves QUOV_CONFIG out of the environment altogether, which differs from
    // setting it to an empty value.
    if (!master.empty()) env.push_back("QUOV_CONFIG=" + master);
    for (const std::string& e : env_extra) env.push_back(e);
    // The process id keeps apart test processes and rand() keeps apart the runs within one test,
    // so a run does not normally reuse the output file of an earlier one. No path for standard
    // error is given here, unlike the help test below, which passes two paths to tell the streams
    // apart.
    qvtest::ProgramRun run =
        qvtest::runProgram(QV_BUILD_DIR "/commands/qvrstatus", args, env,
                           dir.file("output." + std::to_string(::getpid()) + "." + std::to_string(rand())));
    return Result{run.rc, run.out};
}

// Ends with its own newline and is compared whole, so a change to the command's usage text has to
// be repeated here character for character. The break between the two literals falls inside "[-r
// category_list]"; the space before it belongs to the text.
const char* const USAGE =
    "qvrstatus: Usage: qvrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-e] [-f category_list] [-r "
    "category_list] [-h hostlist | hostlist] [-L {cluster | machine_group | machine}]\n";

// Kept without the usage line, because a list with both kinds of fault prints this message, then
// the duplicate one, then the usage a single time. The table below builds that case as INVALID +
// DUPLICATE + USAGE.
const std::string INVALID =
    "qvrstatus: 2512-296 An invalid category associated with -f or -r option has been specified.\n";
const std::string DUPLICATE =
    "qvrstatus: 2512-293 A duplicate category associated with -f or -r option has been specified.\n";

// Builds the expected conflict message followed by the usage text. The list is the one belonging
// to the option that the message names, not to the other option of the pair: conflictText("-h",
// "-d") gives "The -h option is not compatible with any of the following options: -d." The caller
// passes it by hand, so the expected text does not depend on the command's own tables.
std::string conflictText(const std::string& option, const std::string& list) {
    return "qvrstatus: 2512-039 The " + option + " option is not compatible with any of the following options: " +
           list + ".\n" + USAGE;
}

class QvrstatusTest : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so the configuration files and
    // captured output written here are not shared between tests.
    qvtest::TempDir dir;
};

// ---------------------------------------------------------------- options

struct OptionCase {
    // The words after the program name, one element per word; nothing is split by a shell, so "%n"
    // and "-?" need no quoting.
    std::vector<std::string> args;
    int rc;
    std::string output;  // the whole output
};

TEST_F(QvrstatusTest, OptionTable) {
    standin::Config cfg;
    cfg.port = qvtest::freePort();  // nothing listens: every case ends before a query
    std::string master = cfg.write(dir);
    // The two bytes are the UTF-8 form of an accented letter. Both are above 127, so the word as a
    // whole fails the command's ASCII test even though it starts with plain letters.
    const std::string nonAscii = std::string("node") + "\xc3\xa9";
    // Word order matters in these rows. With pairs such as -M -R, -a -l or -d -h the message names
    // the later option. The exceptions are paired on purpose: -T against -h, -a against -L, and -e
    // against a host word are named whichever comes first, and -e is also named ahead of a
    // following -l.
    const std::vector<OptionCase> cases = {
        {{"-M", "-R"}, 1, conflictText("-R", "-f, -r, -l, -a, -M, -d, -L")},
        {{"-l", "-f", "%n"}, 1, conflictText("-f", "-r, -l, -a, -R, -M, -d, -L")},
        {{"-a", "-l"}, 1, conflictText("-l", "-f, -r, -R, -M, -d, -a")},
        {{"-f", "%n", "-a"}, 1, conflictText("-a", "-l, -f, -r, -R, -M, -d, -L")},
        {{"-r", "%n", "-R"}, 1, conflictText("-R", "-f, -r, -l, -a, -M, -d, -L")},
        {{"-d", "-M"}, 1, conflictText("-M", "-f, -r, -l, -a, -d, -L")},
        {{"-f", "%n", "-r", "%o"}, 1, conflictText("-r", "-f, -l, -R, -M, -d, -a, -L")},
        {{"-d", "-h", "node1"}, 1, conflictText("-h", "-d")},
        {{"-h", "-d"}, 1, conflictText("-d", "-l, -a, -f, -r, -M, -R, -h, -L")},
        {{"-h", "node1", "-T", "supernode_001"}, 1,
         conflictText("-T", "-P, -B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r, -L")},
        {{"-T", "supernode_001", "-h", "node1"}, 1,
         conflictText("-T", "-P, -B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r, -L")},
        {{"-L", "machine", "-a"}, 1, conflictText("-a", "-l, -f, -r, -R, -M, -d, -L")},
        {{"-a", "-L", "machine"}, 1, conflictText("-a", "-l, -f, -r, -R, -M, -d, -L")},
        {{"node1", "-e"}, 1, conflictText("-e", "-T, -M, -R, -a, -d, -f, -h, -l, -r, -L")},
        {{"-e", "node1"}, 1, conflictText("-e", "-T, -M, -R, -a, -d, -f, -h, -l, -r, -L")},
        {{"-e", "-l"}, 1, conflictText("-e", "-T, -M, -R, -a, -d, -f, -h, -l, -r, -L")},
        {{"-?"}, 0, USAGE},
        {{"-W", "-?"}, 0, USAGE},
        // An unknown letter is named; help asked for needs no configuration.
        {{"-x"}, 1, std::string("qvrstatus: Unknown option -x.\n") + USAGE},
        {{"-lx"}, 1, std::string("qvrstatus: Unknown option -x.\n") + USAGE},
        {{"--help"}, 0, USAGE},
        {{"node1", "-W", "node2"}, 1, USAGE},
        {{nonAscii}, 1,
         "qvrstatus: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
         "Exiting.\n"},
        {{"-L", "bogus"}, 1,
         "qvrstatus: 2512-290 No valid query level was specified. A valid query level is required with the -L "
         "option.\n"},
        {{"-L"}, 1,
         "qvrstatus: 2512-290 No valid query level was specified. A valid query level is required with the -L "
         "option.\n"},
        {{"-T"}, 1,
         "qvrstatus: 2512-307 No valid topology group was specified. A valid topology group is required with the -T "
         "option.\n"},
        // Category lists of -f and -r: every bad keyword is reported, then the usage line.
        {{"-f", "%n", "%l", "%n"}, 1, DUPLICATE + USAGE},
        {{"-r", "%N"}, 1, INVALID + USAGE},
        {{"-f", "%x", "%n", "%n", "%l"}, 1, INVALID + DUPLICATE + USAGE},
        {{"-f", "name"}, 1, INVALID + USAGE},
        {{"-f"}, 1, INVALID + USAGE},
        {{"-r"}, 1, INVALID + USAGE},
        {{"-f", "%"}, 1, INVALID + USAGE},
    };
    // The rows are checked with EXPECT rather than ASSERT, so a wrong row is reported and the
    // remaining ones still run.
    for (const OptionCase& c : cases) {
        // The joined words label a failure, since the loop would otherwise not tell which row it
        // came from.
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        Result r = runStatus(dir, master, c.args);
        EXPECT_EQ(c.rc, r.rc) << shown;
        EXPECT_EQ(c.output, r.out) << shown;
    }
}

TEST_F(QvrstatusTest, ExtendedHelpAndVersionExitZero) {
    standin::Config cfg;
    std::string master = cfg.write(dir);
    Result h = runStatus(dir, master, {"-H"});
    EXPECT_EQ(0, h.rc);
    // Position 0 means that the extended help begins with the same usage text that -? prints; the
    // option descriptions follow it.
    EXPECT_EQ(0u, h.out.find(USAGE));
    // The checks from here on are fragments rather than the whole text: they pin the headings,
    // indentation and blank lines, and leave the wording of the other options free to change.
    EXPECT_NE(std::string::npos, h.out.find("\n\n                Options:\n\n                -?  Provides a short usage"));
    // -M and -l follow each other without an empty line.
    EXPECT_NE(std::string::npos, h.out.find("the selected machines.\n                -l  Specifies"));
    EXPECT_NE(std::string::npos, h.out.find("                %n      Machine Name\n"));
    EXPECT_NE(std::string::npos, h.out.find("                %inq    Number of jobs in the queue that are\n"));
    // The last run of three newlines has to start three characters before the end, so the help
    // text closes with two empty lines.
    EXPECT_EQ(h.out.size() - 3, h.out.rfind("\n\n\n"));

    // The platform comes from the build, so this check holds on each platform the tests are built
    // for. The 233 is the same number that the recorded request carries as its version in the
    // machine listing test below; a change of one calls for a look at the other.
    Result v = runStatus(dir, master, {"-v"});
    EXPECT_EQ(0, v.rc);
    EXPECT_EQ(0u, v.out.find("qvrstatus        "));
    EXPECT_NE(std::string::npos, v.out.find(std::string("  ") + QV_BUILD_PLATFORM + "  233\n"));
}

// The three commands alike, with no configuration at all: help asked for
// is answered on standard output with 0; a usage error names the bad option
// on standard error, with the usage there, and standard output stays empty.
TEST_F(QvrstatusTest, HelpNeedsNoConfigurationAndUsageErrorsGoToStandardError) {
    // Describes one run of one command. The two strings are the expected beginnings of the
    // streams, and an empty one means more than "no expectation": that stream must then have
    // printed nothing.
    struct Case {
        const char* command;
        std::vector<std::string> args;
        // The status differs by command and by kind of error: an unknown option gives 1 from
        // qvrstatus and qvrq but 255 from qvrconfig, while qvrconfig gives 1 for options that
        // exclude each other.
        int rc;
        std::string out_starts, err_starts;
    } cases[] = {
        {"qvrstatus", {"--help"}, 0, "qvrstatus: Usage: qvrstatus [-?]", ""},
        {"qvrstatus", {"-?"}, 0, "qvrstatus: Usage: qvrstatus [-?]", ""},
        {"qvrstatus", {"-W", "-k"}, 1, "", "qvrstatus: Unknown option -k.\nqvrstatus: Usage: qvrstatus [-?]"},
        {"qvrq", {"--help"}, 0, "Usage: qvrq [ -? ]", ""},
        {"qvrq", {"-l", "-k"}, 1, "", "qvrq: Unknown option -k.\nUsage: qvrq [ -? ]"},
        {"qvrconfig", {"--help"}, 0, "qvrconfig: Usage: qvrconfig -? |", ""},
        {"qvrconfig", {"-?"}, 0, "qvrconfig: Usage: qvrconfig -? |", ""},
        {"qvrconfig", {"-k"}, 255, "", "qvrconfig: Unknown option -k.\nqvrconfig: Usage: qvrconfig -? |"},
        {"qvrconfig",
         {"-i", "-d", "x"},
         1,
         "",
         "qvrconfig: 2512-039 The -d option is not compatible with any of the following options: -c, -i, -f, -a, "
         "-r.\nqvrconfig: Usage:"},
    };
    std::vector<std::string> env = qvtest::environmentWithout({"QUOV_CONFIG", "QUOV_STATUS_LEVEL", "NLSPATH"});
    // Names a file that this test never creates, so a command that tried to read its configuration
    // before looking at the options would fail with a different message. runStatus is not used
    // because it runs qvrstatus only and does not separate the streams.
    env.push_back("QUOV_CONFIG=" + dir.file("missing.cfg"));
    for (const Case& c : cases) {
        std::string shown = c.command;
        for (const std::string& a : c.args) shown += " " + a;
        // Separate files for the two streams are the point of this test: with a single file, a
        // usage error printed on standard output would look the same as one on standard error.
        qvtest::ProgramRun r = qvtest::runProgram(std::string(QV_BUILD_DIR) + "/commands/" + c.command, c.args, env,
                                                  dir.file("help.out"), dir.file("help.err"));
        EXPECT_EQ(c.rc, r.rc) << shown << "\n" << r.out << r.err;
        // Searching for an empty string succeeds at position 0 whatever the output holds, so this
        // line alone proves nothing for an empty expectation. The check for empty output below
        // covers that case.
        EXPECT_EQ(0u, r.out.find(c.out_starts)) << shown << "\n" << r.out;
        if (c.out_starts.empty()) {
            EXPECT_EQ("", r.out) << shown;
        }
        // The same rule as for standard output, with the two cases kept apart: an exact comparison
        // when silence is expected, a prefix comparison otherwise. The prefix reaches past the
        // error line into the usage, so the order of the two is checked as well.
        if (c.err_starts.empty()) {
            EXPECT_EQ("", r.err) << shown;
        } else {
            EXPECT_EQ(0u, r.err.find(c.err_starts)) << shown << "\n" << r.err;
        }
    }
}

// ---------------------------------------------------------------- errors of the connection

TEST_F(QvrstatusTest, NoResourceManagerListening) {
    standin::Config cfg;
    // A port with no listener makes the loopback connection fail at once with "Connection
    // refused", which the expected second line contains. The number is kept in cfg because it is
    // part of that line.
    cfg.port = qvtest::freePort();
    std::string master = cfg.write(dir);
    Result r = runStatus(dir, master, {});
    EXPECT_EQ(1, r.rc);
    // The message, then where the daemon was looked for and what failed.
    EXPECT_EQ("qvrstatus: 2512-301 An error occurred while receiving data from the Quov_resource_mgr daemon on host "
              "localhost.\nlocalhost:" +
                  std::to_string(cfg.port) + ": Connection refused.\n",
              r.out);
}

TEST_F(QvrstatusTest, NoResourceManagerConfigured) {
    standin::Config cfg;
    // Removes the manager that the configuration names by default. The command then has no host to
    // ask and ends with exit status 1 and one sentence, without the host and port line that a
    // failed connection adds. A machine is configured, so the missing manager is the only gap.
    cfg.resource_managers.clear();
    cfg.machines = {"node01"};
    std::string master = cfg.write(dir);
    Result r = runStatus(dir, master, {"-L", "machine"});
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("qvrstatus: The resource manager is not defined in the Quovane configuration file.\n", r.out);
}

TEST_F(QvrstatusTest, NoConfiguration) {
    // The master file does not exist. The output must start with the general message and mention
    // the file name further on; the system's wording of the reason is not compared.
    Result r = runStatus(dir, dir.file("missing.cfg"), {});
    EXPECT_EQ(1, r.rc);
    // The message, then why.
    EXPECT_EQ(0u, r.out.find("qvrstatus: 2512-023 Could not obtain configuration data.\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("missing.cfg")) << r.out;

    // A configuration refused as a whole: the reader's file, line and reason.
    qvtest::writeFile(dir.file("Quov.cfg"), "QuovConfig = " + dir.file("Quov_config") + "\n");
    // The files form a chain: the master file names Quov_config, which names Quov_admin. The fault
    // is placed in the last one, so the check below shows that the message names the file at fault
    // and not the one given in QUOV_CONFIG.
    qvtest::writeFile(dir.file("Quov_config"), "ADMIN_FILE = " + dir.file("Quov_admin") + "\n");
    // Each stanza is well formed by itself; it is the second one of type cluster that gets the
    // configuration refused.
    qvtest::writeFile(dir.file("Quov_admin"), "c1: type = cluster\nc2: type = cluster\n");
    r = runStatus(dir, dir.file("Quov.cfg"), {});
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ(0u, r.out.find("qvrstatus: 2512-023 Could not obtain configuration data.\n")) << r.out;
    // Stops after ", line ", so the file is pinned but neither the line number nor the wording of
    // the reason is.
    EXPECT_NE(std::string::npos, r.out.find(dir.file("Quov_admin") + ", line ")) << r.out;
}

TEST_F(QvrstatusTest, EmptyMachineAnswer) {
    standin::ResourceManager rm;
    ASSERT_TRUE(rm.listening());
    // An answer with no objects is still a complete answer. It leads to a notice and exit status
    // 0, unlike the next test, where the connection closes before an answer ends and the status is
    // 1.
    rm.answer(QueryMachinesCmd, standin::Answer{});
    rm.start();
    standin::Config cfg;
    cfg.port = rm.port();
    std::string master = cfg.write(dir);
    Result r = runStatus(dir, master, {"-L", "machine"});
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("qvrstatus: There is currently no machine status to report.\n", r.out);
}

TEST_F(QvrstatusTest, AnswerWithoutEndingIsACommunicationError) {
    standin::ResourceManager rm;
    standin::Answer a;
    // The connection is accepted and then closed with nothing sent. The first line of the message
    // is the same as for a refused connection; only the second line, "the answer could not be
    // read", tells the two apart.
    a.close_without_answer = true;
    rm.answer(QueryMachinesCmd, a);
    rm.start();
    standin::Config cfg;
    cfg.port = rm.port();
    std::string master = cfg.write(dir);
    Result r = runStatus(dir, master, {"-L", "machine"});
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("qvrstatus: 2512-301 An error occurred while receiving data from the Quov_resource_mgr daemon on host "
              "localhost.\nlocalhost:" +
                  std::to_string(rm.port()) + ": the answer could not be read.\n",
              r.out);
}

// ---------------------------------------------------------------- listings

TEST_F(QvrstatusTest, MachineListingSortedWithSummary) {
    standin::ResourceManager rm;
    // Deliberately out of order. The listing sorts by architecture, operating system and name, so
    // node02 (ppc64) comes first, then stray (AIX), then node01 and node03. The last argument is
    // the number of running tasks, and 2 + 1 gives the 3 in the total row. State texts are
    // shortened in the table: "Drain" with a task still running appears as "Drning".
    std::vector<Element*> machines = {
        standin::machine("node03", "x86_64", "Linux2", "Idle"),
        standin::machine("node01", "x86_64", "Linux2", "Busy", 2),
        standin::machine("node02", "ppc64", "Linux2", "Drain", 1),
        standin::machine("stray", "x86_64", "AIX", "Down"),
    };
    standin::Answer a;
    a.objects = machines;
    // Set on each answer that this file fills with machine objects; answers holding regions,
    // clusters or coefficients leave it at its default.
    a.machine_router = true;
    rm.answer(QueryMachinesCmd, a);
    rm.start();
    standin::Config cfg;
    cfg.port = rm.port();
    // Compared with the answer, this list yields the two closing sentences: node04 is configured
    // but not answered, so it is absent, and stray is answered but not configured, so it is
    // present without being on the list.
    cfg.machines = {"node01", "node02", "node03", "node04"};
    std::string master = cfg.write(dir);

    // Both spellings of the level word must give the same text, which shows that its case does not
    // matter.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-L", "machine"}, std::vector<std::string>{"-L", "MACHINE"}}) {
        Result r = runStatus(dir, master, args);
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ(
            "Name                      Schedd InQ  Act Startd LdAvg Idle Arch      OpSys    \n"
            "node02                    Avail     0   0 Drning 0.00     0 ppc64     Linux2   \n"
            "stray                     Avail     0   0 Down   0.00     0 x86_64    AIX      \n"
            "node01                    Avail     0   0 Busy   0.00     0 x86_64    Linux2   \n"
            "node03                    Avail     0   0 Idle   0.00     0 x86_64    Linux2   \n"
            "\n"
            "x86_64/Linux2               2 machines      0  jobs      2  running tasks\n"
            "ppc64/Linux2                1 machines      0  jobs      1  running tasks\n"
            "x86_64/AIX                  1 machines      0  jobs      0  running tasks\n"
            "Total Machines              4 machines      0  jobs      3  running tasks\n"
            "\n"
            "The Resource Manager is defined on localhost\n"
            "\n"
            "The following machine is absent\n"
            "node04\n"
            "\n"
            "\n"
            "The following machine is present, but not on the machine_list.\n"
            "stray\n",
            r.out);
    }

    // The environment chooses the level too; a host list leaves the summary out.
    Result e = runStatus(dir, master, {"node01"}, {"QUOV_STATUS_LEVEL=machine"});
    EXPECT_EQ(0, e.rc);
    EXPECT_EQ(std::string::npos, e.out.find("Total Machines"));
    std::vector<standin::Request> req = rm.requests();
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(QueryMachinesCmd, req.back().code);
    // The host word travels in the request, so the selection is asked of the resource manager; a
    // listing without hosts sends QUERY_ALL, as checked further down.
    EXPECT_EQ(QUERY_HOST, req.back().flag);
    ASSERT_EQ(1u, req.back().hosts.size());
    EXPECT_EQ("node01", req.back().hosts[0]);
    EXPECT_EQ(233, req.back().version);
    // Only the bits from 28 upwards are compared; the lower ones may differ without failing the
    // test.
    EXPECT_EQ((unsigned)QV_XactAPI, req.back().route >> 28);
    // The words after the level word of -L are the option's and skipped:
    // a host word before -L stays the host list.
    Result l = runStatus(dir, master, {"node02", "-L", "machine", "node03"});
    EXPECT_EQ(0, l.rc) << l.out;
    EXPECT_EQ(std::string::npos, l.out.find("Total Machines"));
    req = rm.requests();
    EXPECT_EQ(QUERY_HOST, req.back().flag);
    EXPECT_EQ((std::vector<std::string>{"node02"}), req.back().hosts);
    // Both host words stand after the level word here, so neither becomes a host list: the query
    // asks for every machine and the summary is printed. In the run before, node02 stood ahead of
    // -L and was kept, while node03 was skipped.
    Result all = runStatus(dir, master, {"-L", "machine", "node02", "node03"});
    EXPECT_EQ(0, all.rc) << all.out;
    EXPECT_NE(std::string::npos, all.out.find("Total Machines"));
    EXPECT_EQ(QUERY_ALL, rm.requests().back().flag);
    rm.stop();
    standin::release(machines);
}

// The summary adds the counts of the answer in 64 bits and prints a total
// past the int range as 2147483647.
TEST_F(QvrstatusTest, SummaryTotalsPastTheIntRangeAreClamped) {
    standin::ResourceManager rm;
    // The tasks add up to 2147483647 + 12 = 2147483659, just past the largest int. A sum kept in
    // 32 bits would wrap to -2147483637, so a clamped figure shows that the adding was done in a
    // wider type.
    std::vector<Element*> machines = {
        standin::machine("node01", "x86_64", "Linux2", "Busy", 2147483647),
        standin::machine("node02", "x86_64", "Linux2", "Busy", 12),
    };
    standin::Answer a;
    a.objects = machines;
    a.machine_router = true;
    rm.answer(QueryMachinesCmd, a);
    rm.start();
    standin::Config cfg;
    cfg.port = rm.port();
    cfg.machines = {"node01", "node02"};
    Result r = runStatus(dir, cfg.write(dir), {"-L", "machine"});
    EXPECT_EQ(0, r.rc);
    // Looks for the two summary rows only and leaves the machine rows to other tests. The leading
    // newline ties the first row to the start of a line, and the clamp has to show both in the row
    // of the machine kind and in the total.
    EXPECT_NE(std::string::npos,
              r.out.find("\nx86_64/Linux2               2 machines      0  jobs  2147483647  running tasks\n"
                         "Total Machines              2 machines      0  jobs  2147483647  running tasks\n"))
        << r.out;
    rm.stop();
    standin::release(machines);
}

TEST_F(QvrstatusTest, TopologyGroupFilter) {
    standin::ResourceManager rm;
    // Held as QvMachine and not as Element, because the topology number is set through the
    // machine's own setter; the vector below takes the base pointers.
    QvMachine* a = standin::machine("node01", "x86_64", "Linux2");
    a->set_super_node(7);
    QvMachine* b = standin::machine("node02", "x86_64", "Linux2");
    b->set_super_node(3);
    std::vector<Element*> machines = {a, b};
    standin::Answer ans;
    ans.objects = machines;
    ans.machine_router = true;
    rm.answer(QueryMachinesCmd, ans);
    rm.start();
    standin::Config cfg;
    cfg.port = rm.port();
    cfg.machines = {"node01", "node02"};
    std::string master = cfg.write(dir);
    // The digits of the group name are matched with the machine's number: supernode_007 selects
    // node01, which has 7, and drops node02, which has 3.
    Result r = runStatus(dir, master, {"-T", "supernode_007"});
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("Name                      Startd Supenode\n"
              "node01                    Idle          7\n",
              r.out);
    // A well-formed group that no machine belongs to is not an error: the heading is printed alone
    // and the exit status stays 0.
    Result none = runStatus(dir, master, {"-T", "supernode_009"});
    EXPECT_EQ(0, none.rc);
    EXPECT_EQ("Name                      Startd Supenode\n", none.out);
    rm.stop();
    standin::release(machines);
}

TEST_F(QvrstatusTest, MachineGroupListing) {
    golden::Scene scene;  // outlives the stand-in, which answers with its objects
    standin::ResourceManager rm;
    golden::machineGroups(rm, scene);
    rm.start();
    standin::Config cfg;
    cfg.port = rm.port();
    cfg.machines = scene.machines;
    std::string master = cfg.write(dir);
    Result r = runStatus(dir, master, {"-L", "machine_group"});
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("GROUP_NAME                   Schedd     InQ    Act       Startd     Run    NMachs \n"
              "group_a                        1/2      17     9           1/2      3      2     \n"
              "OTHERS                         1/1      0      0           1/1      0      1     \n",
              r.out);
    std::vector<standin::Request> req = rm.requests();
    // One listing makes exactly two requests: first the machines outside every group, asked for
    // with the host word "others" in lower case, then the groups themselves. The heading of the
    // printed row is "OTHERS" in capitals.
    ASSERT_EQ(2u, req.size());
    EXPECT_EQ(QueryMachinesCmd, req[0].code);
    ASSERT_EQ(1u, req[0].hosts.size());
    EXPECT_EQ("others", req[0].hosts[0]);
    EXPECT_EQ(QueryMachineGroupCmd, req[1].code);
    EXPECT_EQ(QUERY_ALL, req[1].flag);

    // The long listing: one block per group, the state texts by count.
    Result l = runStatus(dir, master, {"-l", "-L", "machine_group"});
    EXPECT_EQ(0, l.rc);
    EXPECT_EQ(qvtest::readFile(golden::path("qvrstatus_long_group.txt")), l.out);

    // No groups, machines outside every group: only the "OTHERS" row.
    rm.answer(QueryMachineGroupCmd, standin::Answer{});
    // Only the group answer was replaced, so the machine query still finds its machine outside the
    // groups and the OTHERS row is the same as before.
    Result o = runStatus(dir, master, {"-L", "machine_group"});
    EXPECT_EQ(0, o.rc);
    EXPECT_EQ("GROUP_NAME                   Schedd     InQ    Act       Startd     Run    NMachs \n"
              "OTHERS                         1/1      0      0           1/1      0      1     \n",
              o.out);
    rm.stop();
}

TEST_F(QvrstatusTest, ClusterListing) {
    standin::ResourceManager rm;
    QvCluster* cluster = new QvCluster(string("cluster1"));
    cluster->get_ref("standin");
    cluster->set_resource_manager(string("localhost"));
    // The last argument is the machine now serving the region, and the first name in the list is
    // where its manager is defined. r1 is served from its own node01, r2 from the alternate
    // node04, and r3 by nobody. That gives 2/3 for RegionMgr, with 2 down (node03 and node05) and
    // 1 alternate.
    std::vector<Element*> regions = {standin::region("r1", {"node01", "node02"}, "node01"),
                                     standin::region("r2", {"node03", "node04"}, "node04"),
                                     standin::region("r3", {"node05"}, "None")};
    // Startd shows 2/3 because a suspended startd still counts as available and only node02 is
    // down; the 2 running tasks are those of node01. Suspend nevertheless gets its own figure in
    // the lower part of the report.
    std::vector<Element*> machines = {standin::machine("node01", "x86_64", "Linux2", "Busy", 2),
                                      standin::machine("node02", "x86_64", "Linux2", "Down"),
                                      standin::machine("node03", "x86_64", "Linux2", "Suspend")};
    // State 7 is printed as "Down", which takes node02 out of the schedd count and gives 2/3.
    static_cast<QvMachine*>(machines[1])->set_schedd_state(7);
    standin::Answer ra;
    ra.objects = regions;
    rm.answer(QueryRegionsCmd, ra);
    standin::Answer ca;
    ca.objects = {cluster};
    rm.answer(QueryClustersCmd, ca);
    standin::Answer ma;
    ma.objects = machines;
    ma.machine_router = true;
    rm.answer(QueryMachinesCmd, ma);
    rm.start();
    standin::Config cfg;
    cfg.port = rm.port();
    // The manager's host, localhost, is counted besides these five, which makes the 6 in "Active
    // 3/6". Three machines answer, so localhost, node04 and node05 are the 3 absent ones.
    cfg.machines = {"node01", "node02", "node03", "node04", "node05"};
    std::string master = cfg.write(dir);

    // Host words given without an option do not filter the cluster listing.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"node01"}}) {
        Result r = runStatus(dir, master, args);
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ("Active            3/6\n"
                  "Schedd            2/3                  0 job steps\n"
                  "Startd            2/3                  2 running tasks\n"
                  "RegionMgr         2/3\n"
                  "The Resource Manager is defined on localhost\n"
                  "\n"
                  "\n"
                  "Absent:            3\n"
                  "Startd:         Down    Suspend\n"
                  "                   1          1\n"
                  "Schedd:         Down    Drained   Draining\n"
                  "                   1          0          0\n"
                  "RegionMgr:      Down  Alternate\n"
                  "                   2          1\n"
                  "\n",
                  r.out);
    }
    std::vector<standin::Request> req = rm.requests();
    // The two runs above leave at least three requests, and the first three are those of the first
    // run. Their order is checked here and after the block: regions, then clusters, then machines.
    ASSERT_GE(req.size(), 3u);
    EXPECT_EQ(QueryRegionsCmd, req[0].code);
    {
        // The long report: the unavailable machines ("NC" where no schedd
        // runs, a draining startd with jobs), the absent ones, the resource
        // manager and the region sentences.
        static_cast<QvMachine*>(machines[2])->set_schedd_runs_here(0);
        // The name has 40 characters: the narrow listing cuts it to 25,
        // "a-long-name-of-forty-char", and -W prints it in full and widens the column. The machine
        // is appended last and listed last although its name sorts first, so this report does not
        // sort by name. A drain state with a job still running reads "Draining".
        QvMachine* drain = standin::machine("a-long-name-of-forty-characters-node0006", "x86_64", "Linux2", "drain", 1);
        // State 2 is printed as "Draining" in the schedd column.
        drain->set_schedd_state(2);
        machines.push_back(drain);
        ma.objects = machines;
        // Registered again so that the next machine query carries the fourth machine.
        rm.answer(QueryMachinesCmd, ma);
        // Shared by both runs, since -W changes only the table above it. The regions show the
        // three cases: r1 is served where it is defined and takes one sentence, r2 adds a sentence
        // naming its alternate, and r3 has nobody serving it. The absent machines are still three,
        // because the added one did answer.
        const std::string tail =
            "3 machines are absent:\n"
            "    localhost\n"
            "    node04\n"
            "    node05\n"
            "\n"
            "The Resource Manager is defined on localhost.\n"
            "\n"
            "\n"
            "\n"
            "The Region Manager for r1 is defined on node01.\n"
            "The Region Manager for r2 is defined on node03 but is unusable.\n"
            "Alternate Region Manager is serving from node04.\n"
            "The Region Manager for r3 is defined on node05 but is unusable.\n"
            "There is no Region Manager serving r3.\n"
            "\n";
        // node01 is missing from the table because both of its daemons are available; the long
        // report lists only machines with something unavailable.
        Result l = runStatus(dir, master, {"-l"});
        EXPECT_EQ(0, l.rc);
        EXPECT_EQ("Name                      schedd   startd\n"
                  "node02                    Down     Down     \n"
                  "node03                    NC       Suspend  \n"
                  "a-long-name-of-forty-char Draining Draining \n"
                  "\n" + tail,
                  l.out);
        Result w = runStatus(dir, master, {"-l", "-W"});
        EXPECT_EQ(0, w.rc);
        EXPECT_EQ("Name                                     schedd   startd\n"
                  "node02                                   Down     Down     \n"
                  "node03                                   NC       Suspend  \n"
                  "a-long-name-of-forty-characters-node0006 Draining Draining \n"
                  "\n" + tail,
                  w.out);
        // The extra machine leaves the vector before its reference is given back, so that the
        // release at the end does not drop it a second time. No query runs until the shorter
        // answer has been registered.
        machines.pop_back();
        drain->rel_ref("standin");
        ma.objects = machines;
        rm.answer(QueryMachinesCmd, ma);
        // The returned list is not used; the checks that follow read req, taken before the long
        // reports ran.
        rm.requests();
    }
    EXPECT_EQ(QueryClustersCmd, req[1].code);
    EXPECT_EQ(QUERY_ALL, req[1].flag);
    EXPECT_EQ(QueryMachinesCmd, req[2].code);
    rm.stop();
    standin::release(regions);
    standin::release(machines);
    cluster->rel_ref("standin");
}

TEST_F(QvrstatusTest, RegionListing) {
    standin::ResourceManager rm;
    // node02 is the second machine of r1, so the row "r1: node02" shows the serving machine and
    // not the first in the list. An empty name still prints its row, with the colon and the space
    // after it.
    std::vector<Element*> regions = {standin::region("r1", {"node01", "node02"}, "node02"),
                                     standin::region("r2", {"node03"}, "")};
    standin::Answer ra;
    ra.objects = regions;
    rm.answer(QueryRegionsCmd, ra);
    rm.start();
    standin::Config cfg;
    cfg.port = rm.port();
    std::string master = cfg.write(dir);
    Result r = runStatus(dir, master, {"-d"});
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ("r1: node02\nr2: \n", r.out);
    // -T does not test -d.
    Result t = runStatus(dir, master, {"-T", "supernode_003", "-d"});
    EXPECT_EQ(0, t.rc);
    EXPECT_EQ("r1: node02\nr2: \n", t.out);

    rm.answer(QueryRegionsCmd, standin::Answer{});
    Result none = runStatus(dir, master, {"-d"});
    EXPECT_EQ(0, none.rc);
    EXPECT_EQ("qvrstatus: There is currently no region status to report.\n", none.out);
    rm.stop();
    standin::release(regions);
}

TEST_F(QvrstatusTest, OptionsWithoutTheirListingPrintNothingMore) {
    standin::ResourceManager rm;
    std::vector<Element*> machines = {standin::machine("node01", "x86_64", "Linux2")};
    standin::Answer ma;
    ma.objects = machines;
    ma.machine_router = true;
    rm.answer(QueryMachinesCmd, ma);
    QvCluster* cluster = new QvCluster(string("cluster1"));
    // The cluster sits in no list that standin::release is given, so the test takes this reference
    // itself and returns it at the end.
    cluster->get_ref("standin");
    standin::Answer ca;
    ca.objects = {cluster};
    rm.answer(QueryClustersCmd, ca);
    rm.answer(QueryRegionsCmd, standin::Answer{});
    rm.start();
    standin::Config cfg;
    cfg.port = rm.port();
    cfg.machines = {"node01"};
    std::string master = cfg.write(dir);
    // A cluster without coefficients prints one empty line.
    Result e = runStatus(dir, master, {"-e", "-W"});
    EXPECT_EQ(0, e.rc);
    EXPECT_EQ("\n", e.out);
    Result m = runStatus(dir, master, {"-M"});
    EXPECT_EQ(0, m.rc);
    EXPECT_EQ("qvrstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n", m.out);
    rm.stop();
    standin::release(machines);
    cluster->rel_ref("standin");
}

}  // namespace

namespace {

// -f, -r, -R and -M over the same machines, in the short listing's order
// (architecture, operating system, name).
TEST_F(QvrstatusTest, UserFormatsResourcesAndMcms) {
    standin::ResourceManager rm;
    // Holds the values that stretch the columns. A load of 1500.25 is over 999.99 and prints as
    // 1.50e+03, and 2147483648 is one more than an int can hold, so a swap figure cut to 32 bits
    // would show at once.
    QvMachine* big = standin::machine("node02", "x86_64", "Linux2", "Busy", 1);
    big->set_load_average(1500.25);
    big->set_swap_space(2147483648L);
    big->set_real_memory(4096);
    big->set_cpus(16);
    big->set_rset_support_type(3);  // no processor sets: ConsumableCpus shows its amounts
    QvResource* mem = new QvResource(string("ConsumableMemory"), 4096);
    // Marks the total as reported by the startd, which is why -R prints "ConsumableMemory+".
    // ConsumableCpus gets no such call and therefore no plus sign.
    mem->gotResourcesFromStartd(4096);
    big->getResourceList().add(mem);
    big->getResourceList().add(new QvResource(string("ConsumableCpus"), 16));
    // The name has 30 characters. -f cuts it to 25 unless -W is given. For -R the machine is down
    // and needs a "#" after its name: the 30-wide column then holds 28 characters, a "-" and the
    // "#", and -W widens the column to 31 so that nothing is cut.
    QvMachine* down = standin::machine("a-machine-name-of-thirty-chars", "x86_64", "Linux2", "Down");
    down->set_load_average(0.5);
    down->set_swap_space(1024);
    // A negative count shows where the two formats part: -r prints the stored -3, while -f prints
    // -1.
    down->set_cpus(-3);
    down->getResourceList().add(new QvResource(string("RDMA"), 4));
    // node01 is answered last but listed first, because ppc64 sorts before x86_64; within x86_64
    // the long name comes before node02.
    std::vector<Element*> machines = {big, down, standin::machine("node01", "ppc64", "AIX", "Idle")};
    standin::Answer a;
    a.objects = machines;
    a.machine_router = true;
    rm.answer(QueryMachinesCmd, a);
    rm.start();
    standin::Config cfg;
    cfg.port = rm.port();
    cfg.machines = {"node01", "node02", "a-machine-name-of-thirty-chars"};
    std::string master = cfg.write(dir);

    // What -f prints after its rows: the machine summary and the two sentences.
    const std::string summary =
        "x86_64/Linux2               2 machines      0  jobs      1  running tasks\n"
        "ppc64/AIX                   1 machines      0  jobs      0  running tasks\n"
        "Total Machines              3 machines      0  jobs      1  running tasks\n"
        "\n"
        "The Resource Manager is defined on localhost\n"
        "\n"
        "All machines on the machine_list are present.\n";
    // There is no field for the exit status, because every case here is expected to end with 0.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // -r prints bare values joined by "!", with no heading, padding or summary. -f prints a
    // heading, padded columns, an empty line and the summary. -R prints its own table followed by
    // the two notes that explain "+" and "#". The rows keep the same machine order in all three.
    const std::vector<Case> cases = {
        {{"-r", "%n", "%sca", "%l", "%v", "%cpu", "%sts"},
         "node01!1!0.00!0!0!Idle\n"
         "a-machine-name-of-thirty-chars!1!0.50!1024!-3!Down\n"
         "node02!1!1.50e+03!2147483648!16!Busy\n"},
        // A word without "%" ends the list.
        {{"-r", "%n", "node01"}, "node01\na-machine-name-of-thirty-chars\nnode02\n"},
        // One machine with 2^31 of swap widens the column for all; the load
        // above 999.99 turns the column wide and the value to "%.2e".
        {{"-f", "%n", "%v", "%l", "%cpu", "%sts"},
         "Name                      FreeVMemory          LdAvg       Cpus  Startd  \n"
         "node01                    0                    0.00        0     Idle    \n"
         "a-machine-name-of-thirty- 1024                 0.50        -1    Down    \n"
         "node02                    2147483648           1.50e+03    16    Busy    \n"
         "\n" +
             summary},
        {{"-W", "-f", "%n", "%m"},
         "Name                           Memory      \n"
         "node01                         0           \n"
         "a-machine-name-of-thirty-chars 0           \n"
         "node02                         4096        \n"
         "\n" +
             summary},
        {{"-R"},
         "Machine                        Consumable Resource(Total)                       \n"
         "------------------------------ -------------------------------------------------\n"
         "node01                                                                          \n"
         "a-machine-name-of-thirty-cha-# RDMA(4,4)                                        \n"
         "node02                         ConsumableMemory+(4096,4096) ConsumableCpus(16,16)\n"
         "\n"
         "Resources with \"+\" appended to their names have the Total value reported from Startd.\n"
         "Quov_startd daemons of machines with \"#\" appended to their names are down.\n"},
        {{"-R", "-W"},
         "Machine                         Consumable Resource(Total)                       \n"
         "------------------------------- -------------------------------------------------\n"
         "node01                                                                           \n"
         "a-machine-name-of-thirty-chars# RDMA(4,4)                                        \n"
         "node02                          ConsumableMemory+(4096,4096) ConsumableCpus(16,16)\n"
         "\n"
         "Resources with \"+\" appended to their names have the Total value reported from Startd.\n"
         "Quov_startd daemons of machines with \"#\" appended to their names are down.\n"},
        {{"-M"}, "qvrstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& w : c.args) shown += w + " ";
        Result r = runStatus(dir, master, c.args);
        EXPECT_EQ(0, r.rc) << shown;
        EXPECT_EQ(c.out, r.out) << shown;
    }
    rm.stop();
    standin::release(machines);
}

}  // namespace

namespace {

// The long machine listing and the adapter listing: label lines, the
// conditional lines (heartbeat of a managed region, frequencies, Mcms), the
// adapters with an aggregate's members, and a machine without adapters.
TEST_F(QvrstatusTest, LongMachineAndAdapterListings) {
    golden::Scene scene;  // outlives the stand-in, which answers with its objects
    standin::ResourceManager rm;
    golden::longMachines(rm, scene);
    rm.start();
    standin::Config cfg;
    cfg.port = rm.port();
    cfg.machines = scene.machines;
    std::string master = cfg.write(dir);

    // The time zone is fixed so that any local time in the listing matches the stored file on
    // whatever machine the test runs.
    Result l = runStatus(dir, master, {"-l", "-L", "machine"}, {"TZ=UTC"});
    EXPECT_EQ(0, l.rc);
    EXPECT_EQ(qvtest::readFile(golden::path("qvrstatus_long_machine.txt")), l.out);
    // Every "=" of a label line stands in column 21.
    std::istringstream lines(l.out);
    for (std::string line; std::getline(lines, line);) {
        // Picks out the label lines: long enough to have a character at index 20, containing "= ",
        // and starting with neither a space nor "=". The length is tested first, so reading
        // line[0] and line[20] stays within the line. The alignment is thus checked separately and
        // would still fail if the golden file were replaced by a misaligned one.
        if (line.size() > 20 && line.find("= ") != std::string::npos && line[0] != ' ' && line[0] != '=') {
            EXPECT_EQ('=', line[20]) << line;
        }
    }

    Result a = runStatus(dir, master, {"-a"});
    EXPECT_EQ(0, a.rc);
    EXPECT_EQ(qvtest::readFile(golden::path("qvrstatus_adapters.txt")), a.out);
    rm.stop();
}

}  // namespace

namespace {

// The topology tables over the machines' four numbers (one outside every
// table is skipped) and the energy coefficients of the energy query.
TEST_F(QvrstatusTest, TopologyAndEnergyListings) {
    standin::ResourceManager rm;
    // -1 leaves a machine out of that one table only. Supernode 7 has node01 and node02, of which
    // only node01 is idle: 2 and 1. Shuffle segment 1 has node01 and node03, both idle, because
    // node02 has -1 there. Sector 2 has node01 and node02, since node03 has -1. None of the
    // numbers of node04 gets a row.
    struct {
        const char* name;
        int node, segment, shuffle, sector;
        const char* startd;
    } rows[] = {{"node01", 7, 0, 1, 2, "Idle"},
                {"node02", 7, 0, -1, 2, "Busy"},
                {"node03", 3, 5, 1, -1, "Idle"},
                {"node04", 600, 6, 9, 100, "Idle"}};
    std::vector<Element*> machines;
    for (const auto& r : rows) {
        QvMachine* m = standin::machine(r.name, "x86_64", "Linux2", r.startd);
        m->set_super_node(r.node);
        m->set_super_segment(r.segment);
        m->set_shuffle_exchange_segment(r.shuffle);
        m->set_sector(r.sector);
        machines.push_back(m);
    }
    standin::Answer ma;
    ma.objects = machines;
    ma.machine_router = true;
    rm.answer(QueryMachinesCmd, ma);
    QvCoEfficients* coeffs = new QvCoEfficients;
    coeffs->get_ref("standin");
    // The first number is divided by 1000000 for display, so 2600000 reads 2.60 GHZ. The last
    // coefficient, 6.125, lies exactly halfway between two printable values and comes out as 6.12,
    // because printf rounds such a tie to the even digit.
    coeffs->add({2600000, {1, 2, 3, 4, 5, 6.125}});
    // Would read 12.00 GHZ by the same division, but the expected text is 9.00 GHZ. The -1 is
    // printed as an ordinary coefficient and does not hide the row.
    coeffs->add({12000000, {-1, 0, 0, 0, 0, 0}});
    std::vector<Element*> energy = {coeffs};
    standin::Answer ea;
    ea.objects = energy;
    // -e is served through the clusters command, so the coefficients are registered under the same
    // code that the cluster listing uses.
    rm.answer(QueryClustersCmd, ea);
    rm.answer(QueryRegionsCmd, standin::Answer{});
    rm.start();
    standin::Config cfg;
    cfg.port = rm.port();
    cfg.machines = {"node01", "node02", "node03", "node04"};
    std::string master = cfg.write(dir);

    // Each topology row counts the machines with that number and, of those, the idle ones. Rows
    // come in rising order of the number, not in the order of the answer: 3 stands before 7.
    Result s = runStatus(dir, master, {"-L", "super"});
    EXPECT_EQ(0, s.rc);
    EXPECT_EQ("Supernode            NMachs      Idle  \n"
              "supernode_003        1           1     \n"
              "supernode_007        2           1     \n",
              s.out);
    // This level prints three tables one after another, each under its own heading and with no
    // empty line between them.
    Result a = runStatus(dir, master, {"-L", "across_super"});
    EXPECT_EQ(0, a.rc);
    EXPECT_EQ("SuperSegment         NMachs      Idle  \n"
              "segment_000          2           1     \n"
              "segment_005          1           1     \n"
              "ShuffleExSegment     NMachs      Idle  \n"
              "shuffle_001          2           2     \n"
              "Sector               NMachs      Idle  \n"
              "sector_002           2           1     \n",
              a.out);
    Result e = runStatus(dir, master, {"-e"});
    EXPECT_EQ(0, e.rc);
    EXPECT_EQ("Frequency: 2.60 GHZ\n"
              "Coefficients: A = 1.00  B = 2.00  C = 3.00  D = 4.00  E = 5.00  F = 6.12\n"
              "\n"
              "Frequency: 9.00 GHZ\n"
              "Coefficients: A = -1.00  B = 0.00  C = 0.00  D = 0.00  E = 0.00  F = 0.00\n"
              "\n"
              "\n"
              "\n",
              e.out);
    // Energy awareness off: the daemon answers with the ending alone.
    rm.answer(QueryClustersCmd, standin::Answer{});
    // Only the clusters answer was emptied and the machines are still registered, so the notice
    // about machine status comes from the energy query having returned nothing.
    Result off = runStatus(dir, master, {"-e"});
    EXPECT_EQ(0, off.rc);
    EXPECT_EQ("qvrstatus: There is currently no machine status to report.\n", off.out);
    rm.stop();
    standin::release(machines);
    standin::release(energy);
}

}  // namespace

// The command qvrconfig: options and exit statuses, the display forms,
// changes read back through the database, and the master configuration
// file's rewrite and rollback. The command runs as a real program on a
// master configuration file of the test's own (QUOV_CONFIG) and an SQLite
// data source of its own (ODBCINI).
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "DbTestSupport.h"
#include "QvrConfigCmd.h"

namespace {

// Result of one finished qvrconfig run. Standard output and standard error are merged in out, so a
// test can search or compare messages without caring which stream carried them.
struct CmdRun {
    // The exit status, or 128 plus the signal number when a signal ended the program: a run ended
    // by SIGKILL (9) gives 137.
    int status;
    std::string out;
};

// Fixture that runs qvrconfig as a separate process. GoogleTest builds a new object for each test,
// so each has its own directory, data sources and database file. SetUp leaves master_ unwritten: a
// test writes the master file it needs, or relies on there being none.
class QvrconfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ini_.add("qvlite", qvtest::sqliteDataSource(dir_.file("config.db")));
        // Nothing listens in the test's directory, so a connection through qvdown fails without
        // any server having to be started or stopped.
        ini_.add("qvdown", "Driver = PostgreSQL Unicode\nServername = " + dir_.path() +
                               "\nPort = 1\nDatabase = postgres\nUsername = quov\n");
        master_ = dir_.file("Quov.cfg");
        // ADMIN_FILE ties the two files together: the tests hand -i just Quov_config, and the
        // machine stanzas reach the database through this line.
        qvtest::writeFile(dir_.file("Quov_config"), "ADMIN_FILE = " + dir_.file("Quov_admin") +
                                                        "\nMACHINE_UPDATE_INTERVAL = 7\nSPOOL = " + dir_.file("spool") +
                                                        "\n");
        // The stanzas give each outcome of a lookup a case: node01 has its own
        // power_management_policy, max_starters comes from group mg1 (3), machine_speed comes from
        // the default machine (2.5), and node02 has no power_management_policy at all.
        qvtest::writeFile(dir_.file("Quov_admin"), "qvc: type = cluster\n"
                                                   "mg1: type = machine_group\n"
                                                   "        max_starters = 3\n"
                                                   "default: type = machine\n"
                                                   "        machine_speed = 2.5\n"
                                                   "node01: type = machine\n"
                                                   "        machine_group = mg1\n"
                                                   "        power_management_policy = off\n"
                                                   "node02: type = machine\n"
                                                   "        machine_group = mg1\n");
    }
    // Runs qvrconfig with `args` (blank-separated), `input` on its standard input.
    CmdRun qvrconfig(const std::string& args, const std::string& input = "") {
        // Both files are reused by each call, and the output is read into the result before
        // returning, so a later run does not disturb an earlier CmdRun. An empty input makes the
        // program meet end of file at its first read.
        std::string in = dir_.file("stdin"), out = dir_.file("stdout");
        qvtest::writeFile(in, input);
        std::vector<std::string> argv = {std::string(QV_BUILD_DIR) + "/commands/qvrconfig"};
        size_t i = 0;
        // Splits at blanks and drops empty pieces; there is no quoting, so an argument cannot
        // contain a blank. For "-d k", i=0 and j=2 give "-d", then i=3 and j=4 give "k", and i=5
        // ends the loop. An empty string passes no arguments.
        while (i < args.size()) {
            size_t j = args.find(' ', i);
            if (j == std::string::npos) j = args.size();
            if (j > i) argv.push_back(args.substr(i, j - i));
            i = j + 1;
        }
        pid_t pid = fork();
        if (pid == 0) {
            // Set in the child, so the test process keeps its own environment. ODBCINI and
            // ODBCSYSINI are inherited from what the OdbcIni member set at construction.
            setenv("QUOV_CONFIG", master_.c_str(), 1);
            if (!freopen(in.c_str(), "r", stdin) || !freopen(out.c_str(), "w", stdout)) _exit(126);
            // Has to follow the freopen of stdout: descriptor 2 then shares the output file and
            // its offset with descriptor 1, so the two streams append after one another instead of
            // overwriting. The exit codes 126 (redirection failed) and 127 (exec failed) are
            // expected by no test, so a broken setup shows up as a failure.
            dup2(1, 2);
            std::vector<char*> a;
            for (std::string& s : argv) a.push_back(&s[0]);
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        int st = 0;
        // The output file is read after this wait; earlier it could still be incomplete.
        waitpid(pid, &st, 0);
        return CmdRun{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), qvtest::readFile(out)};
    }
    // The database initialised from the test's files (as root).
    void initialise() {
        // Callers check for root first, because -i refuses other users. The -q matters too: no
        // input is given here, and without it the end of input would count as a no and leave the
        // database uninitialised. The function returns void because ASSERT_EQ leaves the function
        // it stands in with a plain return.
        qvtest::writeFile(master_, "QuovUserid = quov\nQuovDB = qvlite\n");
        CmdRun r = qvrconfig("-i -q -f " + dir_.file("Quov_config"));
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // Must stay declared before ini_, whose initialiser uses dir_.path(). Members are destroyed in
    // reverse order, so the directory also outlives ini_.
    qvtest::TempDir dir_;
    qvtest::OdbcIni ini_{dir_.path()};
    std::string master_;
};

// Malformed command lines end with 255, which is -1 cut to the eight bits of an exit status, while
// incompatible options end with 1 and a message naming the option at fault.
TEST_F(QvrconfigTest, OptionConflictsAndExitStatuses) {
    const std::string usage = "Usage: qvrconfig -? | -H | -v | -i [-q]";
    // One command line with its expected status and a piece of text that must occur somewhere in
    // the output; the rest of the output is not compared.
    struct Case {
        const char* args;
        int status;
        std::string text;
    } cases[] = {
        {"", 255, usage},
        // Help asked for ends with 0, as the other commands' does.
        {"-?", 0, usage},
        {"--help", 0, usage},
        {"-H", 0, "-a -f stanza_file\n\n            Add the new stanzas"},
        {"-v", 0, "qvrconfig        "},
        {"-x", 255, "qvrconfig: Unknown option -x.\nqvrconfig: " + usage},
        {"-d k -lq", 255, "qvrconfig: Unknown option -l.\n"},
        {"-i -h hostA", 255, usage},
        {"-c", 255, usage},
        {"-h", 255, usage},
        {"-c -d x", 1, "2512-039 The -d option is not compatible with any of the following options: -c, -i, -f, -a, -r."},
        {"-d k -i", 1, "2512-039 The -i option is not compatible with any of the following options: -c, -d, -s, -a, -r."},
        {"-i -s", 1, "2512-039 The -s option is not compatible with any of the following options: -i, -t."},
        {"-d k -t topo", 1, "The -t option is not compatible with any of the following options: -c, -d, -s, -a, -r."},
        {"-r x -f f", 1, "The -f option is not compatible with any of the following options: -c, -d, -r."},
        {"-s -r x -a y", 1, "The -a option is not compatible with any of the following options: -c, -i, -d, -r."},
        {"-s -a -f file1 file2", 1, "the option -a -f can only accept one parameter."},
        {"-s -a", 255, usage},
        {"-d k -f f", 1, "The -f option is not compatible"},
        {"-s -c", 255, usage},
        {"-c 1 A=2", 255, usage},
        {"-c =x", 255, usage},
        {"-t topo", 255, usage},
        {"-s -h n1 -d machine", 255, usage},
        {"-i extra", 255, usage},
    };
    // The master file does not exist yet, so these rows also show that options are judged before
    // configuration is needed. EXPECT lets the remaining rows run after a failure, and the printed
    // arguments tell which row it was.
    for (const Case& c : cases) {
        CmdRun r = qvrconfig(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << c.args << "\n" << r.out;
    }
    // Without a master configuration file, or one that names no database.
    CmdRun r = qvrconfig("-d KEY");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("2539-355 Error processing configuration file. Quov.cfg"), std::string::npos) << r.out;
    // The value none counts as no database at all: the error is the missing keyword, not a failed
    // connection to a data source called none.
    qvtest::writeFile(master_, "QuovUserid = quov\nQuovDB = none\n");
    r = qvrconfig("-d KEY");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("2544-017 A value for the keyword QuovDB is not specified"), std::string::npos) << r.out;
}

TEST_F(QvrconfigTest, DatabaseDownGivesConnectionErrorsAndRestoresTheMasterFile) {
    qvtest::writeFile(master_, "QuovDB = qvdown\n");
    CmdRun r = qvrconfig("-d KEY");
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("2544-001 Cannot connect to the database defined by the DSN stanza qvdown."),
              std::string::npos)
        << r.out;
    // The display check above needs no privileges and has already run for any user; the skip
    // leaves out just the initialisation part.
    if (!qvtest::isRoot()) GTEST_SKIP() << "qvrconfig -i runs as root only";
    // The QuovConfig line is what -i comments out, so there is a real change to undo when the
    // connection fails. The percent sign would be mangled if the text were ever used as a printf
    // format.
    const std::string text = "# 100% ours\nQuovUserid = quov\nQuovDB = qvdown\nQuovConfig = " +
                             dir_.file("Quov_config") + "\n";
    qvtest::writeFile(master_, text);
    chmod(master_.c_str(), 0640);
    r = qvrconfig("-i -q");
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_NE(r.out.find("2544-001"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("The database was not initialized."), std::string::npos) << r.out;
    EXPECT_EQ(qvtest::readFile(master_), text);
    struct stat sb;
    ASSERT_EQ(stat(master_.c_str(), &sb), 0);
    // The mask removes the file type bits and keeps the permission, setuid, setgid and sticky
    // bits, so the comparison is with exactly what chmod set.
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
}

TEST_F(QvrconfigTest, InitialisationRewritesTheMasterFileAndAnswerNRollsItBack) {
    if (!qvtest::isRoot()) GTEST_SKIP() << "qvrconfig -i runs as root only";
    // The master file behind a symbolic link, with a '%' in a comment.
    const std::string real = dir_.file("real.cfg");
    // QuovConfigShmKey begins with the same letters as QuovConfig. A rewrite that matched by
    // prefix would comment out both lines, and the comparison after the y answer would fail.
    const std::string text = "# 50% of the cluster\nQuovUserid = quov\nQuovDB = qvlite\nQuovConfig = " +
                             dir_.file("Quov_config") + "\nQuovConfigShmKey = 77\n";
    qvtest::writeFile(real, text);
    chmod(real.c_str(), 0600);
    ASSERT_EQ(symlink(real.c_str(), master_.c_str()), 0);
    // Four ways to decline: either case of n, unusable answers followed by n, and end of input.
    // The passes depend on each other: -i is given no -f, so each needs the QuovConfig line that
    // the previous rollback put back.
    for (const char* answer : {"n\n", "N\n", "x\nmaybe\nn\n", ""}) {
        CmdRun r = qvrconfig("-i", answer);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Continue? (y/n): "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("The database was not initialized."), std::string::npos) << r.out;
        EXPECT_EQ(qvtest::readFile(real), text) << answer;
        struct stat sb;
        ASSERT_EQ(stat(real.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 07777, 0600u);
        // lstat looks at the link itself, stat at the file behind it. Renaming a new file onto
        // master_ instead of onto its target would leave a regular file here, with real.cfg
        // untouched.
        ASSERT_EQ(lstat(master_.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISLNK(sb.st_mode));
    }
    CmdRun r = qvrconfig("-i", "x\nn\n");
    EXPECT_NE(r.out.find("Enter y or n: "), std::string::npos) << r.out;

    r = qvrconfig("-i", "y\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("The database initialization has completed."), std::string::npos) << r.out;
    // QuovConfig is commented out, the link and the mode stay.
    EXPECT_EQ(qvtest::readFile(real), "# 50% of the cluster\nQuovUserid = quov\nQuovDB = qvlite\n#QuovConfig = " +
                                          dir_.file("Quov_config") + "\nQuovConfigShmKey = 77\n");
    struct stat sb;
    ASSERT_EQ(lstat(master_.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
    ASSERT_EQ(stat(real.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    // A second initialisation asks before it replaces the data.
    r = qvrconfig("-i -f " + dir_.file("Quov_config"), "n\n");
    // QuovConfig is commented out by now, which is why this run names its file with -f. Declining
    // the replacement is a normal end, hence status 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("already contains Quovane configuration data.\nDo you want to replace"), std::string::npos)
        << r.out;
}

// The temporaries of the master file's rewrite in the test's directory.
std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> out;
    // A directory that cannot be opened gives an empty list. rfind with start position 0 can match
    // at the beginning only, which makes it a prefix test. Names come in readdir order, unsorted,
    // so a caller expecting several would have to sort them.
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(".Quov.cfg.", 0) == 0) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// qvrconfig -i killed (SIGKILL) as soon as its temporary appears may leave
// it; the temporary carries the writer's pid, and the next run removes every
// one whose writer is gone, and keeps one whose writer runs.
TEST_F(QvrconfigTest, KilledRewriteLeavesNoTemporaryAfterTheNextRun) {
    if (!qvtest::isRoot()) GTEST_SKIP() << "qvrconfig -i runs as root only";
    const std::string text = "QuovUserid = quov\nQuovDB = qvlite\nQuovConfig = " + dir_.file("Quov_config") + "\n";
    // What a rewrite that was not killed in time leaves: the file whole, rewritten.
    const std::string rewritten = "QuovUserid = quov\nQuovDB = qvlite\n#QuovConfig = " + dir_.file("Quov_config") + "\n";
    qvtest::writeFile(master_, text);
    // This test starts the program itself instead of through qvrconfig(), which waits for the end
    // and does not give out the pid needed for the kill.
    qvtest::writeFile(dir_.file("stdin"), "n\n");
    // A temporary of a writer that runs (this test) stays.
    const std::string alive = ".Quov.cfg." + std::to_string(getpid()) + ".Ab12Cd";
    qvtest::writeFile(dir_.file(alive), "partial");
    int ino = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(ino, 0);
    // IN_CREATE reports a new name made in the directory, but not a rename, which has its own
    // event. The watch is set before the first child starts, so no creation can be missed.
    ASSERT_GE(inotify_add_watch(ino, dir_.path().c_str(), IN_CREATE), 0);
    int left = 0;
    // The kill races with the program, which may already have renamed its temporary, so up to 50
    // attempts are made and the first leftover ends them. left may stay 0; the checks after the
    // loop hold in either case.
    for (int attempt = 0; attempt < 50 && left == 0; ++attempt) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("QUOV_CONFIG", master_.c_str(), 1);
            if (!freopen(dir_.file("stdin").c_str(), "r", stdin) || !freopen("/dev/null", "w", stdout)) _exit(126);
            dup2(1, 2);
            std::string prog = std::string(QV_BUILD_DIR) + "/commands/qvrconfig";
            execl(prog.c_str(), prog.c_str(), "-i", (char*)nullptr);
            _exit(127);
        }
        // Killed at the first creation of a temporary of its rewrite.
        bool killed = false;
        int st = 0;
        bool ended = false;
        // Waits for a temporary to appear or for the child to end by itself. The child's end is
        // looked for when 100 ms pass without an event, so a run that creates nothing does not
        // block the loop.
        while (!killed && !ended) {
            struct pollfd p = {ino, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                // One read can return several records, each a header followed by a name padded to
                // len bytes. With a 16-byte header and len 32, the next record starts 48 bytes on.
                // The alignment is needed because the bytes are accessed as inotify_event; a
                // failed read gives -1 and skips the loop.
                alignas(struct inotify_event) char buf[4096];
                ssize_t n = read(ino, buf, sizeof buf);
                for (ssize_t off = 0; off < n && !killed;) {
                    const struct inotify_event* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
                    if (ev->len && std::string(ev->name).rfind(".Quov.cfg.", 0) == 0 && alive != ev->name) {
                        // SIGKILL cannot be caught, so the program gets no chance to remove its
                        // temporary or roll back the master file.
                        kill(pid, SIGKILL);
                        killed = true;
                    }
                    off += (ssize_t)sizeof(struct inotify_event) + ev->len;
                }
            } else {
                ended = waitpid(pid, &st, WNOHANG) == pid;
            }
        }
        // Reaps a killed child; one that ended by itself was already reaped by the WNOHANG call.
        // Until then the pid still exists as a zombie and could pass for a running writer in the
        // next run.
        if (!ended) waitpid(pid, &st, 0);
        for (const std::string& t : temporaries(dir_.path()))
            if (t != alive) {
                // Any leftover must belong to this attempt's child: a leftover from an earlier
                // attempt would have ended the loop.
                EXPECT_EQ(0u, t.rfind(".Quov.cfg." + std::to_string(pid) + ".", 0)) << t;
                ++left;
            }
        // The master file is whole whenever the writer was killed: the old
        // text, or the new one when the kill came after the rename.
        std::string now = qvtest::readFile(master_);
        EXPECT_TRUE(now == text || now == rewritten) << now;
    }
    close(ino);
    CmdRun r = qvrconfig("-i", "n\n");
    EXPECT_EQ(r.status, 0) << r.out;
    // One comparison checks both halves of the rule: the killed writer's file is gone and the
    // running writer's file is still there.
    EXPECT_EQ(std::vector<std::string>{alive}, temporaries(dir_.path())) << left << " temporaries were left";
    std::string last = qvtest::readFile(master_);
    // Declining puts back what this run found, which is the rewritten text if an earlier kill came
    // after the rename.
    EXPECT_TRUE(last == text || last == rewritten) << last;
}

// A kill after the rename leaves the master file already rewritten: the next
// run has nothing to change and still removes the dead writer's temporary.
TEST_F(QvrconfigTest, ADeadWritersTemporaryGoesWhenNothingIsRewritten) {
    if (!qvtest::isRoot()) GTEST_SKIP() << "qvrconfig -i runs as root only";
    const std::string rewritten = "QuovUserid = quov\nQuovDB = qvlite\n#QuovConfig = " + dir_.file("Quov_config") + "\n";
    qvtest::writeFile(master_, rewritten);
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Checked before waiting, since with -1 waitpid would wait for any child and the file name
    // below would carry no real pid.
    ASSERT_GT(gone, 0);
    // Once reaped, the pid belongs to no process, so the temporary named after it has a dead
    // writer.
    waitpid(gone, nullptr, 0);
    qvtest::writeFile(dir_.file(".Quov.cfg." + std::to_string(gone) + ".Zz09Yy"), "partial");
    CmdRun r = qvrconfig("-i", "n\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(temporaries(dir_.path()).empty());
    EXPECT_EQ(qvtest::readFile(master_), rewritten);
}

TEST_F(QvrconfigTest, DisplayFormsAndChangesReadBack) {
    if (!qvtest::isRoot()) GTEST_SKIP() << "qvrconfig -i runs as root only";
    initialise();
    // The output goes host by host, and within a host in the order the keywords were given. A
    // value from elsewhere is shown with its source, the machine group or the default, instead of
    // in the host:keyword form.
    CmdRun r = qvrconfig("-h node01 node02 -d power_management_policy machine_speed max_starters");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "node01:power_management_policy = off\n"
                     "No configured value has been set for machine_speed on node01.\n"
                     "The configured default value: 2.5 is used.\n"
                     "No configured value has been set for max_starters on node01.\n"
                     "The configured value from machine group mg1 3 is used.\n"
                     "No configured value has been set for power_management_policy on node02.\n"
                     "No configured value has been set for machine_speed on node02.\n"
                     "The configured default value: 2.5 is used.\n"
                     "No configured value has been set for max_starters on node02.\n"
                     "The configured value from machine group mg1 3 is used.\n");
    // Without -h the cluster-wide values are shown, with no host in front.
    r = qvrconfig("-d MACHINE_UPDATE_INTERVAL power_management_policy");
    EXPECT_EQ(r.out, "MACHINE_UPDATE_INTERVAL = 7\nNo configured default value has been set for power_management_policy.\n");

    r = qvrconfig("-N -c MACHINE_UPDATE_INTERVAL=30");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    r = qvrconfig("-h node02 -c power_management_policy=spare machine_speed=4");
    EXPECT_EQ(r.status, 0) << r.out;
    // Each run is a new process, so the values can have come from the database alone. node02's own
    // machine_speed of 4 now hides the default 2.5, and the interval shows the 30 stored two runs
    // before.
    r = qvrconfig("-h node02 -d power_management_policy machine_speed MACHINE_UPDATE_INTERVAL");
    EXPECT_EQ(r.out, "node02:power_management_policy = spare\nnode02:machine_speed = 4\n"
                     "No configured value has been set for MACHINE_UPDATE_INTERVAL on node02.\n"
                     "The configured default value: 30 is used.\n");
    r = qvrconfig("-h node09 -d machine_speed");
    // The program's -5 seen through an eight-bit exit status, 251: node09 has no stanza.
    EXPECT_EQ(r.status, 256 - 5) << r.out;

    // The steps on node03 build on each other: add it, add a keyword, show both keywords together,
    // remove it, and find it gone with 251.
    r = qvrconfig("-s -a machine=node03 machine_group=mg1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("The database operation has completed."), std::string::npos);
    r = qvrconfig("-s -c machine=node03 schedd_runs_here=true");
    EXPECT_EQ(r.status, 0) << r.out;
    r = qvrconfig("-s -d machine=node03");
    EXPECT_EQ(r.out, "node03: type = machine\n        machine_group = mg1\n        schedd_runs_here = true\n");
    r = qvrconfig("-s -r machine=node03");
    EXPECT_EQ(r.status, 0) << r.out;
    r = qvrconfig("-s -d machine=node03");
    EXPECT_EQ(r.status, 256 - 5);
    qvtest::writeFile(dir_.file("stanzas"), "node04: type = machine\n        machine_group = mg1\n");
    r = qvrconfig("-s -a -f " + dir_.file("stanzas"));
    EXPECT_EQ(r.status, 0) << r.out;
    r = qvrconfig("-s -d machine=node04");
    EXPECT_EQ(r.out, "node04: type = machine\n        machine_group = mg1\n");
    // A change the check refuses: a second cluster.
    r = qvrconfig("-s -a cluster=second");
    // -3 as an exit status, 253. The files already defined the cluster qvc.
    EXPECT_EQ(r.status, 256 - 3) << r.out;
    EXPECT_NE(r.out.find("2544-013"), std::string::npos) << r.out;
}

TEST_F(QvrconfigTest, ChangesTheDaemonsWouldIgnoreAreStoredWithTheLoadsWarnings) {
    if (!qvtest::isRoot()) GTEST_SKIP() << "qvrconfig -i runs as root only";
    initialise();
    struct Case {
        const char* args;
        std::string warning;  // the whole output; the status stays 0
    } cases[] = {
        {"-N -c NO_SUCH_KEYWORD=1", "qvrconfig: NO_SUCH_KEYWORD is not a configuration keyword; it is ignored.\n"},
        // Only what the change brings in: the keyword stored before is not told again.
        {"-N -c MACHINE_UPDATE_INTERVAL=30", ""},
        {"-N -s -a machine=node05 machine_group=nosuch",
         "qvrconfig: The machine \"node05\" names the machine group \"nosuch\", which is not defined; it is "
         "skipped.\n"},
        {"-N -s -c machine=node02 machine_group=other",
         "qvrconfig: The machine \"node02\" names the machine group \"other\", which is not defined; it is "
         "skipped.\n"},
    };
    // The rows share one database and their order matters: the first stores NO_SUCH_KEYWORD, and
    // the second shows that a later change does not report it again.
    for (const Case& c : cases) {
        CmdRun r = qvrconfig(c.args);
        EXPECT_EQ(r.status, 0) << c.args << "\n" << r.out;
        const std::string done = "qvrconfig: The database operation has completed.\n";
        std::string said = r.out;
        // Cuts a closing completion message so that the warnings alone are compared. The size test
        // comes first because the sizes are unsigned and the subtraction would wrap for shorter
        // output. Output that is just the message becomes empty.
        if (said.size() >= done.size() && said.compare(said.size() - done.size(), done.size(), done) == 0)
            said.resize(said.size() - done.size());
        EXPECT_EQ(c.warning, said) << c.args;
    }
    // Stored as given, all the same.
    CmdRun r = qvrconfig("-s -d machine=node05");
    EXPECT_EQ(r.out, "node05: type = machine\n        machine_group = nosuch\n");
}

TEST_F(QvrconfigTest, TopologyFileIsConvertedAndLoadedWithTheFiles) {
    if (!qvtest::isRoot()) GTEST_SKIP() << "qvrconfig -i runs as root only";
    qvtest::writeFile(master_, "QuovUserid = quov\nQuovDB = qvlite\n");
    // The topology's configuration stanza comes after the files.
    qvtest::writeFile(dir_.file("topology"), "qv-config: MACHINE_UPDATE_INTERVAL = 45\n"
                                             "other: ignored\n");
    // The master file has no QuovConfig line, so -f names the configuration. The output lists the
    // files in loading order, and the topology's 45 replaces the 7 from Quov_config because it
    // comes later.
    CmdRun r = qvrconfig("-i -q -f " + dir_.file("Quov_config") + " -t " + dir_.file("topology"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(dir_.file("Quov_config") + "\n" + dir_.file("topology") + "\n"), std::string::npos) << r.out;
    r = qvrconfig("-d MACHINE_UPDATE_INTERVAL");
    EXPECT_EQ(r.out, "MACHINE_UPDATE_INTERVAL = 45\n");
}

TEST(MasterFileTest, RewritesKeepOtherLinesAndAreAtomic) {
    // The old QuovDB line is commented out and the new one appended at the end. The input lacks a
    // final newline, so one has to be added first, or the new line would run on from QuovUserid. A
    // line that is already a comment stays as it is.
    EXPECT_EQ(master_text_set_quovdb("# QuovDB old\nQuovDB = a\nQuovUserid = quov", "b"),
              "# QuovDB old\n#QuovDB = a\nQuovUserid = quov\nQuovDB = b\n");
    EXPECT_EQ(master_text_comment_quovconfig("QuovConfig = /x\nQuovConfigShmKey = 3\n  # QuovConfig = y\n"),
              "#QuovConfig = /x\nQuovConfigShmKey = 3\n  # QuovConfig = y\n");
    qvtest::TempDir dir;
    std::string f = dir.file("m.cfg");
    qvtest::writeFile(f, "old\n");
    chmod(f.c_str(), 0604);
    // These functions are called directly, without the program, a database or root. The write
    // returns 0 on success, and the file must end up with exactly the mode passed in.
    ASSERT_EQ(master_file_write(f, "new\n", 0604), 0);
    EXPECT_EQ(qvtest::readFile(f), "new\n");
    struct stat sb;
    ASSERT_EQ(stat(f.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0604u);
    // A directory that cannot take the temporary file: the file stays as it was.
    EXPECT_NE(master_file_write(dir.file("missing/m.cfg"), "x", 0644), 0);
}

}  // namespace

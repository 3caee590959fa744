// qvracctmrg and qvrmovespool against the stand-in schedds the masters of
// three stand-in hosts run (tools/qvsim/qvsimdaemon.cpp serves the history
// request and the spool transfer, with answers a test scripts).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FileDesc.h"
#include "Job.h"
#include "MasterHost.h"
#include "QvStream.h"

namespace {

using mtest::MasterHost;
using mtest::waitFor;
using qvtest::countOf;

const std::vector<std::string> kHosts = {"hosta", "hostb", "hostc"};
const qvtest::TestUser& kAdmin = qvtest::testUser(0);  // qvuser1, named in QUOV_ADMIN
const qvtest::TestUser& kUser = qvtest::testUser(1);   // qvuser2, no administrator

// The one file of `dir` (empty when there is none or several).
std::string onlyFile(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    return names.size() == 1 ? names[0] : "";
}

// The leak checker of a sanitizer build cannot look into a set-user-id
// process; the set-user-id runs go without it (other builds ignore this).
const char* const kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0";

// Why set-user-id programs cannot work in `dir`, empty when they can.
std::string noSetuid(const std::string& dir) {
    struct statvfs vfs;
    if (::statvfs(dir.c_str(), &vfs) != 0) return "cannot stat the file system of " + dir;
    if (vfs.f_flag & ST_NOSUID) return dir + " is on a nosuid mount";
    if (qvtest::readFile("/proc/self/status").find("NoNewPrivs:\t1") != std::string::npos)
        return "the test runs with no_new_privs";
    return "";
}

class AdminCommands : public ::testing::Test {
protected:
    void SetUp() override {
        h.reset(new MasterHost(kHosts, [](qvtest::NsCluster& c) { c.bindUsers(); }));
        if (!h->ready()) GTEST_SKIP() << h->why();
        h->writeConfig("QUOV_ADMIN = root " + kAdmin.name + "\n");
    }
    void TearDown() override {
        if (h && h->ready()) h->stopAll();
    }
    void startMasters(const std::vector<std::string>& hosts) {
        for (const std::string& n : hosts) h->startMasterOn(n);
        for (const std::string& n : hosts)
            ASSERT_TRUE(waitFor([&] { return scheddLog(n).find("listening") != std::string::npos; }, 60000))
                << n << ": " << h->masterLogOn(n);
    }
    std::string scheddLog(const std::string& n) { return qvtest::readFile(h->onHost(n, "/tmp/log/ScheddLog")); }
    // A new directory for one run's file, writable by everyone.
    std::string outDir() {
        std::string d = h->file("out" + std::to_string(++dirs));
        ::mkdir(d.c_str(), 0777);
        ::chmod(d.c_str(), 0777);
        return d;
    }
    qvtest::RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        return h->host("hosta").run(argv, env, 120000);
    }
    // A set-user-id root copy of `program`, or empty (with `why`).
    std::string setuidCopy(const char* program, std::string& why) {
        std::string bin = h->file("suid");
        ::mkdir(bin.c_str(), 0755);
        why = noSetuid(bin);
        if (!why.empty()) return "";
        std::string name = std::string(program).substr(std::string(program).find_last_of('/') + 1);
        std::string copy = bin + "/" + name;
        qvtest::writeFile(copy, qvtest::readFile(program));
        if (::chown(copy.c_str(), 0, 0) != 0 || ::chmod(copy.c_str(), 04755) != 0) return "";
        return copy;
    }

    std::unique_ptr<MasterHost> h;
    int dirs = 0;
};

const char* const kAcct = QV_QVRACCTMRG_PROGRAM;

TEST_F(AdminCommands, AcctMrgCommandLines) {
    const std::string usage = "qvracctmrg: Usage: qvracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n";
    qvtest::RunResult r = run({kAcct, "extra"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(usage, r.out);
    r = run({kAcct, "-R", "-?"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(usage, r.out);
    // No directory at all.
    r = run({kAcct, "-h", "hosta"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qvracctmrg: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
              "directory.\n",
              r.out + r.err);
}

TEST_F(AdminCommands, AcctMrgCollectsReservationHistoryFromBothHosts) {
    startMasters({"hosta", "hostb"});
    qvtest::writeFile(h->onHost("hosta", "/tmp/spool/reservation_history"), std::string("A-res\0\x01\x02", 8));
    qvtest::writeFile(h->onHost("hostb", "/tmp/spool/reservation_history"), "B reservations\n");
    qvtest::writeFile(h->onHost("hosta", "/tmp/spool/history"), "job history, not asked for\n");
    std::string dir = outDir();
    h->writeConfig("QUOV_ADMIN = root " + kAdmin.name + "\nGLOBAL_HISTORY = " + dir + "\n");
    qvtest::RunResult r = run({kAcct, "-h", "hosta", "hostb", "-R"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("qvracctmrg: History transferred successfully from hosta (8 bytes)\n"
              "qvracctmrg: History transferred successfully from hostb (15 bytes)\n",
              r.out + r.err);
    std::string name = onlyFile(dir);
    EXPECT_EQ(0u, name.find("reservation_globalhist.")) << name;
    EXPECT_EQ(std::string("A-res\0\x01\x02", 8) + "B reservations\n", qvtest::readFile(dir + "/" + name));

    // A second run in the same minute overwrites nothing (or, in the next
    // minute, makes a file of its own).
    r = run({kAcct, "-h", "hosta", "-R"});
    if (r.status == 1) {
        EXPECT_NE(std::string::npos, r.out.find("cannot be made: File exists")) << r.out;
        EXPECT_EQ(std::string("A-res\0\x01\x02", 8) + "B reservations\n", qvtest::readFile(dir + "/" + name));
    }
}

TEST_F(AdminCommands, AcctMrgReportsEveryResult) {
    startMasters({"hosta"});
    const std::string bytes = "one job\ntwo jobs\n";
    struct Case {
        std::string script;  // "" none; "nofile": no history file; "empty": an empty one
        std::string line;
    } cases[] = {
        {"", "qvracctmrg: History transferred successfully from hosta (17 bytes)\n"},
        {"-1", "qvracctmrg: 2512-017 Command transmission to Quov_schedd on host hosta failed.\n"},
        {"huge", "qvracctmrg: 2512-150 Not enough available filesystem space for %F. Transfer from hosta aborted.\n"},
        {"empty", "qvracctmrg: History file has a length of 0 on host hosta.\n"},
        {"nofile", "qvracctmrg: No history file is available on host hosta.\n"},
        {"-5", "qvracctmrg: Error receiving history file from hosta.\n"},
        {"-6", "qvracctmrg: Error receiving history file from hosta.\n"},
    };
    const std::string script = h->onHost("hosta", "/tmp/spool/qvsim_history.script");
    const std::string history = h->onHost("hosta", "/tmp/spool/history");
    for (const Case& c : cases) {
        ::unlink(history.c_str());
        if (c.script != "nofile") qvtest::writeFile(history, c.script == "empty" ? "" : bytes);
        qvtest::writeFile(script, c.script == "nofile" || c.script == "empty" ? "" : c.script);
        std::string dir = outDir();
        qvtest::RunResult r = run({kAcct, "-h", "hosta", "-d", dir});
        EXPECT_EQ(0, r.status) << c.script;
        std::string name = onlyFile(dir);
        std::string line = c.line;
        if (line.find("%F") != std::string::npos)
            line.replace(line.find("%F"), 2,
                         r.out.substr(r.out.find("for ") + 4, r.out.find(". Transfer") - r.out.find("for ") - 4));
        EXPECT_EQ(line, r.out + r.err) << c.script;
        // Only a transfer leaves a file, holding the schedd's bytes exactly.
        EXPECT_EQ(c.script.empty() ? bytes : "", name.empty() ? "" : qvtest::readFile(dir + "/" + name)) << c.script;
        EXPECT_EQ(c.script.empty(), !name.empty()) << c.script;
    }
    // No schedd at all.
    qvtest::RunResult r = run({kAcct, "-h", "hostc", "-d", outDir()});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("qvracctmrg: 2512-021 Cannot connect to Quov_schedd on host hostc.\n", r.out + r.err);
}

TEST_F(AdminCommands, AcctMrgVouchesAsQvrctlDoes) {
    startMasters({"hosta"});
    qvtest::writeFile(h->onHost("hosta", "/tmp/spool/history"), "history\n");
    // A non-administrator is refused here.
    qvtest::RunResult r = h->host("hosta").run(kUser, {kAcct, "-h", "hosta", "-d", outDir()});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qvracctmrg: 2512-025 Only the Quovane administrator is permitted to issue this command.\n",
              r.out + r.err);
    // An administrator without root or the set-user-id bit vouches for nobody.
    r = h->host("hosta").run(kAdmin, {kAcct, "-h", "hosta", "-d", outDir()});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("qvracctmrg: Error receiving history file from hosta.\n", r.out + r.err);

    std::string why;
    std::string suid = setuidCopy(kAcct, why);
    if (suid.empty()) GTEST_SKIP() << why;
    r = h->host("hosta").run(kAdmin, {suid, "-h", "hosta", "-d", outDir()}, {kNoLeakCheck});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("qvracctmrg: History transferred successfully from hosta (8 bytes)\n", r.out + r.err);
    // Set-user-id, another user cannot have the administrator named.
    r = h->host("hosta").run(kUser, {suid, "-h", "hosta", "-d", outDir()},
                             {"USER=" + kAdmin.name, "LOGNAME=" + kAdmin.name, kNoLeakCheck});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("qvracctmrg: Error receiving history file from hosta.\n", r.out + r.err);
    EXPECT_NE(std::string::npos, scheddLog("hosta").find("history request (job) from " + kUser.name + ": -6"));
}

}  // namespace

namespace {

const char* const kMove = QV_QVRMOVESPOOL_PROGRAM;

// A spool record file of the job `id`, held by the schedd of `schedd`.
void writeJob(const std::string& path, const std::string& id, const std::string& schedd) {
    Job job;
    job.id(string(id.c_str()));
    job.scheddHost(string(schedd.c_str()));
    job.submitHost("hosta");
    FileDesc* fd = FileDesc::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_NE(nullptr, fd);
    QvStream s(fd, XDR_ENCODE, true);
    ASSERT_TRUE(s.route(static_cast<Element&>(job)) && s.endofrecord(1));
}

TEST_F(AdminCommands, MoveSpoolCommandLines) {
    const std::string usage = "Usage: qvrmovespool { -? | -H | -v | [ -d directory ] -h hostname }\n";
    struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {{{"-d", "/spool"}, 1}, {{}, 1}, {{"-?"}, 0}, {{"-x", "-h", "hostb"}, 1}, {{"-h", "hostb", "word"}, 1}};
    for (const auto& c : cases) {
        std::vector<std::string> argv = {kMove};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        qvtest::RunResult r = run(argv);
        EXPECT_EQ(c.status, r.status) << argv.size();
        EXPECT_EQ(usage, r.out) << argv.size();
    }
}

TEST_F(AdminCommands, MoveSpoolMovesWhatTheResourceManagerAllows) {
    startMasters({"hosta", "hostb"});
    // The resource manager knows job hosta.1 (a schedd's report), not hosta.2.
    qvtest::RunResult r;
    ASSERT_TRUE(waitFor(
        [&] {
            r = run({QV_BUILD_DIR "/tools/qvschedd", "hosta", "9618", "add", "hosta", "1", kAdmin.name, "hosta", "c1",
                     "0"});
            return r.status == 0;
        },
        60000))
        << r.out << r.err;
    std::string spool = h->file("oldspool");
    ASSERT_EQ(0, ::mkdir(spool.c_str(), 0755));
    // The schedd that held them is gone: no machine of the cluster.
    writeJob(spool + "/a.job", "hosta.1", "oldschedd");
    writeJob(spool + "/b.job", "hosta.2", "oldschedd");

    r = run({kMove, "-h", "hosta", "-d", spool, "-h", "hostb"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("The job spool records in " + spool + " are being moved to hostb.\n"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Job hosta.1 was moved to hostb.\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("The records for job hosta.2 were not transferred.\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("The transfer is complete.\n")) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("does not allow the move of job hosta.2 (answer 2)")) << r.err;
    // hosta.1 is at hostb's schedd and has left the spool; hosta.2 stays.
    EXPECT_NE(std::string::npos, scheddLog("hostb").find("spool job hosta.1 received from root")) << scheddLog("hostb");
    EXPECT_EQ("b.job", onlyFile(spool));
    EXPECT_EQ(std::string::npos, scheddLog("hosta").find("spool job"));

    // A schedd that does not confirm keeps the job in the spool.
    writeJob(spool + "/a.job", "hosta.1", "oldschedd");
    qvtest::writeFile(h->onHost("hostb", "/tmp/spool/qvsim_transfer.script"), "-2");
    r = run({kMove, "-h", "hostb", "-d", spool});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos, r.out.find("The records for job hosta.1 were not transferred.\n")) << r.out;
    struct stat st;
    EXPECT_EQ(0, ::stat((spool + "/a.job").c_str(), &st));

    // Without root the transfer vouches for nobody: the schedd refuses.
    qvtest::writeFile(h->onHost("hostb", "/tmp/spool/qvsim_transfer.script"), "");
    r = h->host("hosta").run(kAdmin, {kMove, "-h", "hostb", "-d", spool});
    EXPECT_NE(std::string::npos, r.out.find("The records for job hosta.1 were not transferred.\n")) << r.out << r.err;
    EXPECT_EQ(0, ::stat((spool + "/a.job").c_str(), &st));
}

}  // namespace

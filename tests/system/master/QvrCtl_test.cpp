// qvrctl against the masters of three stand-in hosts (each its own network
// and UTS namespace, each running a master with the stand-in daemons), with
// the remote-shell stand-in of tools/qvsim as QV_RSH_COMMAND and its daemon
// running as root on every host.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../unit/db/DbTestSupport.h"
#include "DBConnection.h"
#include "DBLibrary.h"
#include "MasterHost.h"
#include "TxObject.h"
#include "QvPaths.h"

namespace {

using mtest::MasterHost;
using mtest::waitFor;
using qvtest::countOf;

// The first host has a special part: qvrctl is run on hosta and the resource manager runs there,
// so its log is the one that shows the remote-shell calls.
const std::vector<std::string> kHosts = {"hosta", "hostb", "hostc"};
const char* const kQvrctl = QV_QVRCTL_PROGRAM;
const qvtest::TestUser& kAdmin = qvtest::testUser(0);  // qvuser1, named in QUOV_ADMIN
const qvtest::TestUser& kUser = qvtest::testUser(1);   // qvuser2, no administrator

// The stand-in configurator: appends its arguments to a file of the test.
void bindConfigurator(qvtest::NsCluster& c) {
    // Each call adds one line made of the host's name and the arguments, such as "hosta -d". All
    // hosts share the one file, so a test can tell from it which hosts ran the configurator, how
    // often and with what.
    qvtest::writeFile(c.file("configurator"),
                      "#!/bin/sh\necho \"$(hostname) $*\" >> " + c.file("configurator.calls") + "\n");
    ::chmod(c.file("configurator").c_str(), 0755);
    // The file exists before the first call and is open to every user, so the script can append to
    // it whichever user it runs as, and a test that expects no call reads an empty file.
    qvtest::writeFile(c.file("configurator.calls"), "");
    ::chmod(c.file("configurator.calls").c_str(), 0666);
    c.bind(QV_CONFIGURATOR_PATH, c.file("configurator"));
}

class QvrCtl : public ::testing::Test {
protected:
    void SetUp() override {
        h.reset(new MasterHost(kHosts, [](qvtest::NsCluster& c) {
            c.bindUsers();
            bindConfigurator(c);
            // No remote shell of the machine's own on any host.
            c.hide("/usr/bin/rsh");
        }));
        // A skip here also skips the test body, but gtest still runs TearDown, which is why
        // TearDown checks ready() again.
        if (!h->ready()) GTEST_SKIP() << h->why();
        configure("");
        for (const std::string& n : kHosts) rshd.push_back(&h->host(n).start({QV_SIM_RSHD}));
        // A started daemon need not be listening yet. Running "true" through the remote shell
        // until it succeeds proves that the host can be reached, so a later failure is not one of
        // timing.
        for (const std::string& n : kHosts)
            ASSERT_TRUE(waitFor([&] { return h->host(n).run({QV_SIM_RSH, n, "true"}).status == 0; }, 30000)) << n;
        // The probes above went through the same remote-shell program. Its log is emptied because
        // some tests compare the whole of it with the calls qvrctl made.
        qvtest::writeFile(h->onHost("hosta", "/tmp/qvsim_rsh.log"), "");
    }
    void TearDown() override {
        if (h && h->ready()) h->stopAll();
    }

    // Replaces the whole configuration, not just the keywords in `extra`. The extra text comes
    // last so that it can override the defaults: "QUOV_ADMIN =" in ConfigurationErrors leaves no
    // administrator although the line before it names two. Masters already running are not told of
    // the change.
    void configure(const std::string& extra) {
        h->writeConfig(std::string("BIN = ") +
                       QV_BUILD_DIR "/commands\n"
                                    "QV_RSH_COMMAND = " QV_SIM_RSH "\n"
                                    "QUOV_ADMIN = root " +
                       kAdmin.name + "\n" + extra);
    }

    // Starts the masters of `hosts` and waits until each one's startd runs.
    void startMasters(const std::vector<std::string>& hosts) {
        // All masters are started before the first wait, so they come up side by side and the
        // waits overlap.
        for (const std::string& n : hosts) h->startMasterOn(n);
        for (const std::string& n : hosts)
            ASSERT_TRUE(waitFor([&] { return !startdLog(n).empty(); }, 60000)) << n << ": " << h->masterLogOn(n);
    }

    // Waits until the resource manager (on hosta) has heard from every host:
    // -g names the machines it knows.
    void waitKnown() {
        std::string out;
        // With three hosts this is "3/3", the count the status output must show for the startds
        // before a test may rely on -g reaching every machine.
        const std::string all = std::to_string(kHosts.size()) + "/" + std::to_string(kHosts.size());
        ASSERT_TRUE(waitFor(
            [&] {
                out = h->host("hosta").run({QV_QVRSTATUS_PROGRAM}).out;
                return out.find("Startd            " + all) != std::string::npos;
            },
            60000))
            << out;
    }

    // Reads the host's own /tmp from outside its namespaces. An empty result is taken to mean that
    // the startd has not started yet.
    std::string startdLog(const std::string& n) { return qvtest::readFile(h->onHost(n, "/tmp/log/StartdLog")); }
    bool drained(const std::string& n) { return startdLog(n).find("received 45 DrainCmd") != std::string::npos; }
    std::string rshLog() { return qvtest::readFile(h->onHost("hosta", "/tmp/qvsim_rsh.log")); }

    // Runs qvrctl on hosta as root. Root's requests come from a reserved port, so masters on other
    // hosts accept them; use ctlAs to see how an ordinary user is treated.
    qvtest::RunResult ctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = {kQvrctl};
        argv.insert(argv.end(), args.begin(), args.end());
        return h->host("hosta").run(argv, env, 120000);
    }
    // The program is a parameter so that the same call can run either the plain qvrctl or the
    // set-user-id copy of it.
    qvtest::RunResult ctlAs(const qvtest::TestUser& u, const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        return h->host("hosta").run(u, argv, env, 120000);
    }

    std::unique_ptr<MasterHost> h;
    std::vector<qvtest::NsProcess*> rshd;
};

TEST_F(QvrCtl, CommandLines) {
    const char* const kShort = "qvrctl: Usage: qvrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";
    // The full usage goes on with tabs where the short one ends its line, so matching the
    // beginning of the output is enough to tell the two apart.
    const std::string kFull =
        std::string("qvrctl: Usage: qvrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\t\t") +
        "        \n\t-H means \"display usage\"\n";
    // The status and the kind of usage are independent and both are pinned: "-s start" ends with 1
    // and the full usage, "-z start" with 0 and only the short one.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string first;  // what the output begins with
        bool full;          // the full usage follows
    } cases[] = {
        {{"-g", "-h", "hostb", "start"},
         1,
         "qvrctl: 2512-039 The -h option is not compatible with any of the following options: -g.\n" +
             std::string(kShort),
         false},
        {{"-h", "hostb", "-g", "start"},
         1,
         "qvrctl: 2512-039 The -g option is not compatible with any of the following options: -h.\n" +
             std::string(kShort),
         false},
        {{"-s", "start"}, 1, kFull, true},
        {{"-z", "start"}, 0, kShort, false},
        {{"-"}, 1, kFull, true},
        {{"stop", "-"}, 1, kFull, true},
        {{}, 1, kFull, true},
        {{"frobnicate"}, 1, "qvrctl: 2512-182 The keyword frobnicate is not valid.\n" + kFull, true},
        {{"capture"}, 1, "qvrctl: 2512-185 No event name specified for capture. Command was not sent.\n" + kFull, true},
        {{"dumplogs", "x"},
         1,
         "qvrctl: 2512-040 Invalid input specified: \"x\" is not valid for \"dumplogs\".\n" + kFull,
         true},
        {{"start", "h\xc3\xa9"},
         1,
         "qvrctl: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
         "Exiting.\n",
         false},
    };
    for (const Case& c : cases) {
        qvtest::RunResult r = ctl(c.args);
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        EXPECT_EQ(c.status, r.status) << line;
        EXPECT_EQ(0u, r.out.find(c.first)) << line << "\n" << r.out << r.err;
        // The quoted keyword "rmshm" stands for the keyword list, which only the full usage
        // prints. Its presence must equal `full`, so an unwanted list fails the case just as a
        // missing one does.
        EXPECT_EQ(c.full, r.out.find("\"rmshm\"") != std::string::npos) << line;
    }
    qvtest::RunResult v = ctl({"-v"});
    EXPECT_EQ(0, v.status);
    EXPECT_EQ(0u, v.out.find("qvrctl ")) << v.out;
    EXPECT_NE(std::string::npos, v.out.find("  233\n")) << v.out;
    // The text sought is 6 characters long, so finding it 6 before the end shows that the output
    // stops right after it.
    EXPECT_EQ(v.out.size(), v.out.find("  233\n") + 6) << v.out;
}

// Quov.cfg points to a configuration file that does not exist, and no master runs. The command
// must still end with 0 and call the configurator exactly once, on this host, with -d.
TEST_F(QvrCtl, LocalRmshmNeedsNoConfiguration) {
    qvtest::writeFile(h->file("Quov.cfg"), "QuovConfig = /nonexistent/Quov_config\n");
    qvtest::RunResult r = ctl({"rmshm"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("hosta -d\n", qvtest::readFile(h->file("configurator.calls")));
}

TEST_F(QvrCtl, DrainGoesToEveryMasterThroughAnInterrupt) {
    startMasters(kHosts);
    waitKnown();
    // hostb's master is held: it takes the connection but does not answer.
    h->masterOn("hostb")->kill(SIGSTOP);
    // Started in the background rather than run to its end, because the test has to act while the
    // command is stuck at hostb.
    qvtest::NsProcess& p = h->host("hosta").start({kQvrctl, "-g", "drain"});
    // Once hosta is reported the command is under way, so the SIGINT below falls in the middle of
    // the work and not before it.
    ASSERT_TRUE(
        waitFor([&] { return p.output().find("Sent drain command to host hosta\n") != std::string::npos; }, 60000))
        << p.output() << p.errors();
    ASSERT_TRUE(waitFor([&] { return drained("hosta"); }, 30000));
    p.kill(SIGINT);
    // A result of -1 means the process has not ended: the interrupt did not stop it, and it still
    // waits for hostb's held master.
    EXPECT_EQ(-1, p.wait(500)) << p.output() << p.errors();
    h->masterOn("hostb")->kill(SIGCONT);
    EXPECT_EQ(0, p.wait(120000)) << p.output() << p.errors();
    for (const std::string& n : kHosts) {
        // Exactly one report for each host: the interrupt neither made the command leave out a
        // host nor send to one twice.
        EXPECT_EQ(1, countOf(p.output(), "Sent drain command to host " + n + "\n")) << p.output();
        EXPECT_TRUE(waitFor([&] { return drained(n); }, 30000)) << n << ": " << startdLog(n);
    }
}

TEST_F(QvrCtl, RefusalsAndUnreachableHosts) {
    // hostc is left without a master on purpose; it serves as the unreachable host further down.
    startMasters({"hosta", "hostb"});
    // An administrator without root: this machine's master hears the user by
    // SO_PEERCRED; the other's hears an ordinary port, which vouches for nobody.
    qvtest::RunResult r = ctlAs(kAdmin, kQvrctl, {"-q", "-h", "hostb", "drain"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qvrctl: 2512-025 Only the Quovane administrator is permitted to issue this command.\n", r.out + r.err);
    r = ctlAs(kAdmin, kQvrctl, {"drain"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("qvrctl: Sent drain command to host hosta\n", r.out);
    EXPECT_TRUE(waitFor([&] { return drained("hosta"); }, 30000));
    // Looked at only after hosta's drain has shown up in its log. It confirms that the first
    // request, refused by hostb, was not carried out there.
    EXPECT_FALSE(drained("hostb"));

    // No master on hostc.
    r = ctl({"-h", "hostc", "stop"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qvrctl: 2512-183 Error occurred sending stop command to hostc\n", r.out + r.err);

    // A non-administrator: refused here, nothing sent.
    r = ctlAs(kUser, kQvrctl, {"drain"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qvrctl: 2512-025 Only the Quovane administrator is permitted to issue this command.\n", r.out + r.err);
    // Naming an administrator in the environment passes the courtesy check
    // here; the master hears the real user and refuses.
    r = ctlAs(kUser, kQvrctl, {"-h", "hosta", "flush"}, {"USER=root", "LOGNAME=" + kAdmin.name});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qvrctl: 2512-025 Only the Quovane administrator is permitted to issue this command.\n", r.out + r.err);
    // Waiting for the master's refusal first gives the next check its meaning: by then the request
    // has been dealt with, so a missing FLUSH line is not just a late one.
    EXPECT_TRUE(waitFor([&] {
        return h->masterLogOn("hosta").find("Only the Quovane administrator is permitted to issue control commands.") !=
               std::string::npos;
    }));
    EXPECT_EQ(std::string::npos, h->masterLogOn("hosta").find("Got FLUSH command"));
}

// The leak checker of a sanitizer build cannot look into a set-user-id
// process; the set-user-id runs go without it (other builds ignore this).
const char* const kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0";

// Why set-user-id programs cannot work in `dir`, empty when they can.
std::string noSetuid(const std::string& dir) {
    // Three things are tried in turn: the file system can be examined, it is not mounted nosuid,
    // and the process does not have no_new_privs set. The last is inherited by every child, so
    // looking at the test's own status also answers for the programs it starts.
    struct statvfs vfs;
    if (::statvfs(dir.c_str(), &vfs) != 0) return "cannot stat the file system of " + dir;
    if (vfs.f_flag & ST_NOSUID) return dir + " is on a nosuid mount";
    if (qvtest::readFile("/proc/self/status").find("NoNewPrivs:\t1") != std::string::npos)
        return "the test runs with no_new_privs";
    return "";
}

TEST_F(QvrCtl, SetUserIdVouchesForTheRealUserOnly) {
    // Works on a copy, so the built program keeps its plain mode; other tests depend on it running
    // without privilege.
    std::string bin = h->file("suid");
    ASSERT_EQ(0, ::mkdir(bin.c_str(), 0755));
    std::string why = noSetuid(bin);
    if (!why.empty()) GTEST_SKIP() << why;
    std::string suid = bin + "/qvrctl";
    qvtest::writeFile(suid, qvtest::readFile(kQvrctl));
    // The owner is set before the mode because Linux clears the set-user-id bit of an executable
    // when its owner changes. In the other order the copy would run as an ordinary program.
    ASSERT_EQ(0, ::chown(suid.c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod(suid.c_str(), 04755));
    startMasters({"hosta", "hostb"});

    // A configuration of the user's own is not read: it names no administrator.
    std::string mine = h->file("mine");
    ASSERT_EQ(0, ::mkdir(mine.c_str(), 0755));
    // This configuration names only kUser as administrator, so reading it would show in both
    // requests below: kAdmin would be refused and kUser let through.
    qvtest::writeFile(mine + "/Quov.cfg", "QuovConfig = " + mine + "/Quov_config\n");
    qvtest::writeFile(mine + "/Quov_config", "QUOV_ADMIN = " + kUser.name + "\n");
    const std::string own = "QUOV_CONFIG=" + mine + "/Quov.cfg";

    // The administrator's request reaches hostb from a reserved port.
    qvtest::RunResult r = ctlAs(kAdmin, suid, {"-h", "hostb", "drain"}, {own, kNoLeakCheck});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("qvrctl: Sent drain command to host hostb\n", r.out);
    EXPECT_TRUE(waitFor([&] { return drained("hostb"); }, 30000));
    // The program runs with root's rights, yet the master must log the name of the user who called
    // it.
    EXPECT_NE(std::string::npos, h->masterLogOn("hostb").find("Got DRAIN command from \"" + kAdmin.name + "\""));

    // Another user cannot have an administrator named, neither by the
    // environment nor by a configuration of the user's own.
    r = ctlAs(kUser, suid, {"-h", "hostb", "suspend"},
              {own, "USER=" + kAdmin.name, "LOGNAME=" + kAdmin.name, kNoLeakCheck});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qvrctl: 2512-025 Only the Quovane administrator is permitted to issue this command.\n", r.out + r.err);
    // Neither the master nor its startd may show a trace of the request.
    EXPECT_EQ(std::string::npos, h->masterLogOn("hostb").find("Got SUSPEND command"));
    EXPECT_EQ(std::string::npos, startdLog("hostb").find("received 48"));
}

TEST_F(QvrCtl, StartOneHost) {
    // This machine: the master is run drained, and comes up.
    qvtest::RunResult r = ctl({"start", "drained"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(0u, r.out.find("qvrctl: Attempting to start Quovane on host hosta\n")) << r.out;
    ASSERT_TRUE(waitFor([&] { return !startdLog("hosta").empty(); }, 60000)) << h->masterLogOn("hosta");
    // Shows that the "drained" argument got past the master: it is the startd that logs it.
    EXPECT_TRUE(waitFor([&] { return startdLog("hosta").find("started drained") != std::string::npos; }));

    // Another machine through the remote shell, which runs qvrctl there.
    r = ctl({"-h", "hostb", "-q", "start"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("Attempting")) << r.out;
    // The whole log is compared, so there was exactly one remote call. The remote qvrctl gets -q
    // and the keyword but not "-h hostb", and so starts the machine it runs on.
    EXPECT_EQ("uid 0 argv [" QV_SIM_RSH "] [hostb] [-n] ['" QV_BUILD_DIR
              "/commands/qvrctl'] ['-q'] ['start'] fds: none\n",
              rshLog());
    EXPECT_TRUE(waitFor([&] { return !startdLog("hostb").empty(); }, 60000)) << h->masterLogOn("hostb");

    // With machine authentication a host off the machine list is skipped.
    configure("MACHINE_AUTHENTICATE = true\n");
    // Skipping the host is no error: the status stays 0 and only the two messages tell of it.
    r = ctl({"-h", "nosuchhost", "start"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("qvrctl: Host name nosuchhost not in machine list.\nqvrctl: Not starting Quovane on nosuchhost.\n",
              r.out + r.err);
}

TEST_F(QvrCtl, StartStoppedCluster) {
    // The grouped form loses -g, and nothing else.
    qvtest::RunResult r = ctl({"-qg", "start"});
    EXPECT_EQ(0, r.status) << r.out << r.err << rshLog();
    for (const std::string& n : kHosts)
        EXPECT_TRUE(waitFor([&] { return !startdLog(n).empty(); }, 60000)) << n << ": " << h->masterLogOn(n);
    for (const char* n : {"hostb", "hostc"})
        EXPECT_EQ(1, countOf(rshLog(), std::string("[") + n +
                                           "] [-n] ['" QV_BUILD_DIR "/commands/qvrctl'] ['-q'] ['start'] fds: none\n"))
            << rshLog();
}

TEST_F(QvrCtl, VersionAndCheckRunTheMaster) {
    // A master stand-in that records its arguments and LANG on its host.
    qvtest::writeFile(h->file("master"),
                      "#!/bin/sh\nprintf 'LANG=[%s] args=[%s]\\n' \"$LANG\" \"$*\" >> /tmp/master.calls\n");
    ::chmod(h->file("master").c_str(), 0755);
    // The script lies in a directory that all hosts see, while /tmp belongs to each host, so
    // master.calls shows on which host the master was run.
    configure("MASTER = " + h->file("master") + "\n");
    // The value holds a single quote and a second command. If it reached the remote shell without
    // proper quoting, the quote would end the string early and `touch` would create /tmp/owned on
    // hostb.
    const std::string lang = "LANG=en x'; touch /tmp/owned";
    qvtest::RunResult r = ctl({"-h", "hostb", "version"}, {lang});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("LANG=[en x'; touch /tmp/owned] args=[-E]\n", qvtest::readFile(h->onHost("hostb", "/tmp/master.calls")));
    struct stat st;
    EXPECT_NE(0, ::stat(h->onHost("hostb", "/tmp/owned").c_str(), &st));
    EXPECT_NE(std::string::npos, rshLog().find(" fds: none\n"));

    // The message rejects -g, yet the status is 0 and the check is still made, on this host only:
    // hosta records one call with -c, and hostb's file keeps just the line from the version
    // command.
    r = ctl({"-g", "ckconfig"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("qvrctl: 2512-040 Invalid input specified: \"ckconfig\" is not valid for \"-g\".\n", r.out + r.err);
    EXPECT_EQ("LANG=[] args=[-c]\n", qvtest::readFile(h->onHost("hosta", "/tmp/master.calls")));
    EXPECT_EQ(1, countOf(qvtest::readFile(h->onHost("hostb", "/tmp/master.calls")), "\n"));
}

// The second half writes the configuration directly, since configure() would set QV_RSH_COMMAND
// again and the unset keyword could not be tried.
TEST_F(QvrCtl, RemoteShellKeyword) {
    // A missing remote shell is reported before any host is contacted.
    configure("QV_RSH_COMMAND = /nonexistent/rsh\n");
    qvtest::RunResult r = ctl({"-h", "hostb", "start"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qvrctl: 2512-629 The configuration keyword QV_RSH_COMMAND is set to \"/nonexistent/rsh\".  However, "
              "\"/nonexistent/rsh\" is not found on the system.  Please verify that the full path name of the "
              "executable is specified.\n",
              r.out + r.err);
    // An empty log shows that no other remote shell was used in place of the missing one.
    EXPECT_EQ("", rshLog());

    // Unset, the keyword is "default": a local stop needs no remote shell.
    h->writeConfig("QUOV_ADMIN = root\n");
    startMasters({"hosta"});
    r = ctl({"stop"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("qvrctl: Sent stop command to host hosta\n", r.out);
    // "Sent" only says that the master took the request; its exit with 0 shows that it really
    // stopped.
    EXPECT_EQ(0, h->masterOn("hosta")->wait(60000));
}

}  // namespace

namespace {

TEST_F(QvrCtl, QuietStopReportsOnlyTheRefusals) {
    startMasters(kHosts);
    waitKnown();
    // An administrator without root: this machine's master takes it (the
    // Unix-domain socket names the user), the others hear an ordinary port.
    qvtest::RunResult r = ctlAs(kAdmin, kQvrctl, {"-q", "-g", "stop"});
    EXPECT_EQ(1, r.status);
    // The two refusals are those of hostb and hostc. One of them is enough to make the status 1,
    // although hosta's master accepted the stop.
    EXPECT_EQ(2, countOf(r.out + r.err, "qvrctl: 2512-025 Only the Quovane administrator is permitted to issue this "
                                        "command.\n"))
        << r.out << r.err;
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("Sent"));
    EXPECT_EQ(0, h->masterOn("hosta")->wait(60000));
    EXPECT_TRUE(h->masterOn("hostb")->running());
}

TEST_F(QvrCtl, ConfigurationErrors) {
    startMasters({"hosta", "hostb"});
    struct Case {
        std::string extra;
        std::string out;
    } cases[] = {
        {"SEC_MECHANISM = brask\n",
         "qvrctl: 2512-191 BRASK is enabled for this Quovane cluster. The SEC_ADMIN_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        {"SEC_MECHANISM = BRASK\nSEC_ADMIN_GROUP = qvadmins\n",
         "qvrctl: 2512-191 BRASK is enabled for this Quovane cluster. The SEC_SERVICES_GROUP keyword of the "
         "configuration file must be assigned a value.\n"},
        // The running masters keep their configuration: hostb refuses an
        // ordinary port, in the words of the mechanism.
        {"SEC_MECHANISM = BRASK\nSEC_ADMIN_GROUP = qvadmins\nSEC_SERVICES_GROUP = qvservices\n",
         "qvrctl: 2512-193 BRASK is enabled for this Quovane cluster. Only members of the UNIX group qvadmins are "
         "permitted to issue this command.\n"},
        {"QUOV_ADMIN =\n",
         "qvrctl: 2512-007 QUOV_ADMIN not specified in configuration file!\nNo administrator commands are permitted.\n"},
    };
    for (const Case& c : cases) {
        // Written after the masters have started, so only qvrctl meets the new text. The first two
        // cases and the last one fail in qvrctl itself; the third passes its checks and is refused
        // by hostb.
        configure(c.extra);
        qvtest::RunResult r = ctlAs(kAdmin, kQvrctl, {"-h", "hostb", "drain"});
        EXPECT_EQ(1, r.status) << c.extra;
        EXPECT_EQ(c.out, r.out + r.err) << c.extra;
    }
    // Two different failures follow. With QUOV_CONFIG naming a missing file, the first file is not
    // found. Without the variable this Quov.cfg is found, but the configuration it points to is
    // missing.
    qvtest::writeFile(h->file("Quov.cfg"), "QuovConfig = /nonexistent/Quov_config\n");
    qvtest::RunResult r = ctl({"drain"}, {"QUOV_CONFIG=/nonexistent/Quov.cfg"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qvrctl: 2512-034 File /nonexistent/Quov.cfg not found.\n", r.out + r.err);
    r = ctl({"drain"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.out.find("qvrctl: 2512-023 Could not obtain configuration data.\n")) << r.out;
}

}  // namespace

namespace {

// The test process's own data sources, one per test.
struct Odbc {
    // Must stay declared before `ini`, which is built from its path; members are initialised in
    // the order of their declaration and destroyed in reverse.
    qvtest::TempDir dir;
    qvtest::OdbcIni ini{dir.path()};
};
Odbc& odbc() {
    // Built on first use and kept until the process ends, so the paths put into the test process's
    // environment stay valid from one test to the next.
    static Odbc o;
    return o;
}
// Numbers the data sources: the first test uses qvctldb1, the next qvctldb2. The process's
// odbc.ini gathers the entries of all tests, so a name must not come up twice with different
// databases.
int serial = 0;

// The same hosts with the configuration in an SQLite database.
class QvrCtlDb : public QvrCtl {
protected:
    // Takes the place of the base SetUp instead of calling it, because the data source has to be
    // bound while the hosts are being made. Changes to the base version that these tests need must
    // be repeated here.
    void SetUp() override {
        // Set before the hosts are made, as the lambda below writes this name into their odbc.ini.
        dsn = "qvctldb" + std::to_string(++serial);
        h.reset(new MasterHost(kHosts, [&](qvtest::NsCluster& c) {
            c.bindUsers();
            bindConfigurator(c);
            c.hide("/usr/bin/rsh");
            qvtest::writeFile(c.file("host-odbc.ini"), "[" + dsn + "]\n" + qvtest::sqliteDataSource(c.file("config.db")));
            c.bind("/etc/odbc.ini", c.file("host-odbc.ini"));
        }));
        if (!h->ready()) GTEST_SKIP() << h->why();
        ASSERT_TRUE(DBLibrary::init("libodbc.so"));
        ini.reset(new qvtest::OdbcIni(h->cluster().dir()));
        // The same database is entered under the same name in two more files: this one is handed
        // to commands through `env`, and the next serves the test process itself, which connects
        // in registerHosts.
        ini->add(dsn, qvtest::sqliteDataSource(h->file("config.db")));
        odbc().ini.add(dsn, qvtest::sqliteDataSource(h->file("config.db")));
        setenv("ODBCINI", odbc().ini.path().c_str(), 1);
        setenv("ODBCSYSINI", odbc().dir.path().c_str(), 1);
        env = {"ODBCINI=" + ini->path(), "ODBCSYSINI=" + h->cluster().dir()};
        configure("");
        // The database name has to be in Quov.cfg before qvrconfig runs below, and the text file
        // named beside it was written by configure() just above.
        qvtest::writeFile(h->file("Quov.cfg"),
                          "QuovUserid = root\nQuovDB = " + dsn + "\nQuovConfig = " + h->file("Quov_config") + "\n");
        qvtest::RunResult r = h->host("hosta").run({QV_BUILD_DIR "/commands/qvrconfig", "-i", "-q"}, env, 60000);
        ASSERT_EQ(0, r.status) << r.out << r.err;
        for (const std::string& n : kHosts) rshd.push_back(&h->host(n).start({QV_SIM_RSHD}));
        for (const std::string& n : kHosts)
            ASSERT_TRUE(waitFor([&] { return h->host(n).run({QV_SIM_RSH, n, "true"}).status == 0; }, 30000)) << n;
        qvtest::writeFile(h->onHost("hosta", "/tmp/qvsim_rsh.log"), "");
    }
    // Registers all the hosts in one transaction: a call that fails returns before the commit. It
    // can be called again later to add a host to those already registered.
    void registerHosts(const std::vector<std::string>& hosts) {
        DBConnection c;
        ASSERT_GE(c.connect(dsn.c_str(), "", "", ""), 0);
        TxObject tx(&c);
        for (const std::string& n : hosts)
            ASSERT_EQ(0, tx.call("SPQVR_RegisterHost", {DBValue::text(n.c_str()), DBValue::text("hosta")})) << n;
        ASSERT_EQ(0, tx.commit());
    }
    std::string calls() { return qvtest::readFile(h->file("configurator.calls")); }

    std::string dsn;
    std::unique_ptr<qvtest::OdbcIni> ini;
    std::vector<std::string> env;
};

// No master is started here: with the configuration in a database, reconfig and recycle run the
// configurator on the hosts instead of sending a request to a master.
TEST_F(QvrCtlDb, ReconfigRunsTheConfiguratorOfEveryRegisteredHost) {
    registerHosts(kHosts);
    qvtest::RunResult r = ctl({"-g", "reconfig"}, env);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    for (const std::string& n : kHosts) {
        EXPECT_EQ(1, countOf(r.out, "qvrctl: Sent reconfig command to host " + n + "\n")) << r.out;
        EXPECT_EQ(1, countOf(calls(), n + " -u reconfig\n")) << calls();
    }
    EXPECT_EQ(1, countOf(rshLog(), "[hostb] [-n] ['" QV_CONFIGURATOR_PATH "'] ['-u'] ['reconfig'] fds: none\n"))
        << rshLog();

    // One host: this one, directly.
    qvtest::writeFile(h->file("configurator.calls"), "");
    // Without -g only this host is addressed, and -q leaves a successful run with no output at
    // all.
    r = ctl({"-q", "recycle"}, env);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out + r.err);
    EXPECT_EQ("hosta -u recycle\n", calls());

    // A registered host the remote shell cannot reach.
    registerHosts({"nosuchhost"});
    qvtest::writeFile(h->file("configurator.calls"), "");
    r = ctl({"-g", "reconfig"}, env);
    // The host that cannot be reached decides the status, but the others are still served, as
    // hostc's call shows.
    EXPECT_EQ(255, r.status);
    EXPECT_NE(std::string::npos, r.out.find("qvrctl: Unable to reach host nosuchhost.\n")) << r.out;
    EXPECT_EQ(1, countOf(calls(), "hostc -u reconfig\n")) << calls();
}

TEST_F(QvrCtlDb, AChangeOfTheDatabaseReconfiguresTheClusterUnlessAskedNot) {
    registerHosts(kHosts);
    const std::string qvrconfig = QV_BUILD_DIR "/commands/qvrconfig";
    // -N stores the change without touching the cluster, so no configurator is called. The second
    // run sets a different value, 40 instead of 30, and leaves -N out; now every registered host
    // is reconfigured exactly once.
    qvtest::RunResult r = h->host("hosta").run({qvrconfig, "-N", "-c", "MACHINE_UPDATE_INTERVAL=30"}, env, 60000);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", calls());
    r = h->host("hosta").run({qvrconfig, "-c", "MACHINE_UPDATE_INTERVAL=40"}, env, 60000);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    for (const std::string& n : kHosts) EXPECT_EQ(1, countOf(calls(), n + " -u reconfig\n")) << calls();
}

}  // namespace

// qvuserproxy as a schedd runs it: as root on a stand-in host with the test
// users, driven by the stand-in schedd (qvproxyschedd) over two pipes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "ConfigText.h"
#include "NsHarness.h"
#include "TestSupport.h"

namespace {

// The test user whose credential goes into nearly every script. The expected job line of the parse
// test spells the owner out as qvuser1, so a change to test user 0 needs a change there too.
const qvtest::TestUser& kUser = qvtest::testUser(0);
// Needed for one case, in which a proxy already running as kUser is handed this user's credential
// and has to refuse it.
const qvtest::TestUser& kOther = qvtest::testUser(1);

// Cuts the program name and the slash before it from the path of the built proxy. The result is
// the default BIN, the directory from which the proxy's second instance is executed.
std::string binDir() {
    std::string p = QV_USERPROXY_BIN;
    return p.substr(0, p.rfind('/'));
}

// A newline at the end of the text adds no empty element: "ready 1\nexit 0\n" gives two lines.
// play() relies on this when it looks for the exit line at the back.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream is(text);
    std::string l;
    while (std::getline(is, l)) out.push_back(l);
    return out;
}

// Names are sorted because readdir promises no order, and the tests compare whole lists. A
// directory that cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (struct dirent* e = ::readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// True if some line begins with `line` and has `part` anywhere in it. It serves where the position
// of the line in the transcript is not fixed, as with "flag 1" after the inspect output.
bool contains(const std::vector<std::string>& got, const std::string& line, const std::string& part) {
    for (const std::string& g : got)
        if (g.compare(0, line.size(), line) == 0 && g.find(part) != std::string::npos) return true;
    return false;
}

// Each test gets its own cluster with one host, node01. Most files have two paths, one for the
// test process and one for the host, and mixing them up is the easiest mistake here: scripts and
// the proxy's options take host paths, while the checks of the results take test paths.
class UserProxyHost : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // The skip returns from SetUp at once, so cluster and host stay null, and gtest then does
        // not run the test body.
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
        cluster = std::make_unique<qvtest::NsCluster>();
        // The scripts and what the stand-in stores, at /qvproxy on the host
        // (its /tmp is its own), readable by the test users.
        work = cluster->file("proxy");
        ::mkdir(work.c_str(), 0755);
        cluster->bind("/qvproxy", work);
        cluster->bindConfiguration();
        cluster->bindUsers();
        configure("");
        qvtest::writeFile(cluster->file("Quov_admin"), "testcluster: type = cluster\nmg1: type = machine_group\n"
                                                       "node01: type = machine\n        machine_group = mg1\n");
        host = &cluster->addHost("node01");
        home = cluster->file("home/" + kUser.name);
    }

    // Rewrites the whole configuration file, so a setting from an earlier call does not linger.
    // Tests call it again while the host is up, between two plays; an empty command_debug leaves
    // COMMAND_DEBUG as hostConfiguration() has it.
    void configure(const std::string& command_debug, const std::string& bin = binDir()) {
        qvtest::ConfigText c = qvtest::hostConfiguration().set("BIN", bin);
        if (!command_debug.empty()) c.set("COMMAND_DEBUG", command_debug);
        c.write(cluster->file("Quov_config"));
    }

    // Where the test finds the file `name` of the user's home.
    std::string mine(const std::string& name) const { return home + "/" + name; }
    // The same file as the host sees it.
    std::string there(const std::string& name) const { return kUser.home + "/" + name; }

    // `name` may include a subdirectory of the home, which must already exist. A failed ASSERT
    // leaves only this helper, and the calling test goes on.
    void userFile(const std::string& name, const std::string& content, mode_t mode = 0644) {
        qvtest::writeFile(mine(name), content);
        // The owner is set before the mode because Linux clears the set-ID bits of an executable
        // on chown. In the other order a file asked for with 07750 would lose its 06000 bits.
        ASSERT_EQ(0, ::chown(mine(name).c_str(), kUser.uid, kUser.gid));
        ASSERT_EQ(0, ::chmod(mine(name).c_str(), mode));
    }

    // Runs the script (directives of qvsim::ProxySchedd) on the host, as
    // root or as `as`; the lines received and the proxy's exit status.
    std::vector<std::string> play(const std::string& script, int& status, const qvtest::TestUser* as = nullptr) {
        // A new number for each call keeps the earlier scripts of the test in place under `work`.
        std::string name = "script" + std::to_string(++scripts);
        qvtest::writeFile(work + "/" + name, script);
        ::chmod((work + "/" + name).c_str(), 0644);
        std::string path = "/qvproxy/" + name;
        qvtest::RunResult r = as ? host->run(*as, {QV_PROXYSCHEDD_BIN, path}, {}, 120000)
                                 : host->run({QV_PROXYSCHEDD_BIN, path}, {}, 120000);
        EXPECT_EQ(0, r.status) << r.err;
        std::vector<std::string> got = lines(r.out);
        // Stays -1 if the output has no closing exit line, a value none of the tests expects.
        status = -1;
        // A last line "exit 14" sets status to 14 and is removed, so callers compare only the
        // lines that came from the exchange with the proxy.
        if (!got.empty() && got.back().compare(0, 5, "exit ") == 0) {
            status = std::stoi(got.back().substr(5));
            got.pop_back();
        }
        // Overwritten by each call, so a failure text that prints last_err must be evaluated
        // before the next play.
        last_err = r.err;
        return got;
    }

    // The script of a root instance for the test user with `options`.
    std::string asUser(const std::string& options, const qvtest::TestUser& u = kUser) {
        std::string s = "arg " QV_USERPROXY_BIN "\narg -i\n";
        if (!options.empty()) s += "arg " + options + "\n";
        s += "init\ncredential " + u.name + " " + std::to_string(u.uid) + " " + u.group + " " + std::to_string(u.gid) +
             "\n";
        return s;
    }

    std::unique_ptr<qvtest::NsCluster> cluster;
    // Points to the host that addHost returned by reference; the fixture does not delete it.
    qvtest::NsHost* host = nullptr;
    // The home of kUser as the test process sees it; on the host the same directory is kUser.home.
    std::string home;
    std::string work;
    // Standard error of the latest play, added to failure texts because the transcript alone
    // seldom shows the cause.
    std::string last_err;
    int scripts = 0;
};

// ---------------------------------------------------------------- the switch to the user

TEST_F(UserProxyHost, TheUserInstanceIsTheUserAloneWithTheOptionsInOneArgument) {
    userFile("job.cmd", "step = one\nexecutable = /bin/true\nstep = two\nexecutable = /bin/true\n");
    for (const std::string debug : {"", "D_FULLDEBUG"}) {
        configure(debug);
        int status = -1;
        std::vector<std::string> got =
            play(asUser("-p /home/t 12 hostA 2 a.out 5 -rw") + "inspect\nparse " + there("job.cmd") + "\nmode -rw\n",
                 status);
        std::string uid = std::to_string(kUser.uid), gid = std::to_string(kUser.gid);
        // Seven lines are compared, or fewer if the transcript is shorter. The min keeps the range
        // inside `got`, and the vector comparison then reports what is absent.
        std::vector<std::string> head(got.begin(), got.begin() + std::min<size_t>(got.size(), 7));
        // Uid and Gid list the real, effective, saved and filesystem id, and all four must be the
        // user's, or the process could switch back. Groups must hold the primary and the one
        // supplementary group and nothing kept from root.
        std::vector<std::string> want = {
            "ready 1",
            "Uid: " + uid + " " + uid + " " + uid + " " + uid,
            "Gid: " + gid + " " + gid + " " + gid + " " + gid,
            "Groups: " + gid + " " + std::to_string(kUser.supplementary[0].second),
            "leader yes",
            debug.empty() ? "env none" : "env QV_COMMAND_DEBUG=" + debug,
            "cmdline [" QV_USERPROXY_BIN "] [-f] [-p /home/t 12 hostA 2 a.out 5 -rw]",
        };
        EXPECT_EQ(want, head) << last_err;
        // Guards the back() below, which is undefined on an empty vector.
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(contains(got, "flag", "1"));
        EXPECT_EQ("final 1", got.back());
        EXPECT_EQ(0, status) << last_err;
    }
}

// Two instances take part in the first run, so a single "ready 1" shows that one of them stays
// silent. The second run starts -f directly as the user, without init or credential, and must look
// the same from outside.
TEST_F(UserProxyHost, OnlyTheInstanceSendsTheReadyIntAndEnds) {
    int status = -1;
    EXPECT_EQ(std::vector<std::string>{"ready 1"}, play(asUser(""), status));
    EXPECT_EQ(0, status);
    EXPECT_EQ(std::vector<std::string>{"ready 1"}, play("arg " QV_USERPROXY_BIN "\narg -f\n", status, &kUser));
    EXPECT_EQ(0, status);
}

// Each case ends with exactly two lines, "ready 0" and a message, and exit status 1. The cases
// differ in who runs the proxy, which credential it gets and what BIN holds.
TEST_F(UserProxyHost, CredentialFailuresSendZeroAndTheMessage) {
    struct Case {
        std::string name, script, bin;
        const qvtest::TestUser* as;
        std::string message;
    };
    ::mkdir((work + "/emptybin").c_str(), 0755);
    // The host's path of the directory just made under `work`. It holds no qvuserproxy, so the
    // credential is accepted and only the exec that follows fails, with errno 2.
    const std::string emptyBin = "/qvproxy/emptybin";
    const Case cases[] = {
        {"not a credential", "arg " QV_USERPROXY_BIN "\narg -i\ninit\nforeign\n", binDir(), nullptr,
         "message qvuserproxy: 2539-870 Cannot read the user credentials from the Schedd."},
        {"unknown user", "arg " QV_USERPROXY_BIN "\narg -i\ninit\ncredential nosuchuser 4444 nosuch 4444\n", binDir(),
         nullptr, "message qvuserproxy: 2539-871 Cannot set the uid for the specified user on node01."},
        {"uid of another user", "arg " QV_USERPROXY_BIN "\narg -i\ninit\ncredential qvuser1 2351 qvgroup1 2345\n",
         binDir(), nullptr, "message qvuserproxy: 2539-871 "},
        {"root", "arg " QV_USERPROXY_BIN "\narg -i\ninit\ncredential root 0 root 0\n", binDir(), nullptr,
         "message qvuserproxy: 2539-871 "},
        {"one user for the other", asUser("", kOther), binDir(), &kUser, "message qvuserproxy: 2539-871 "},
        {"no program in BIN", asUser(""), emptyBin, nullptr,
         "message qvuserproxy: 2539-875 The exec of " + emptyBin + "/qvuserproxy failed, errno = 2 ("},
    };
    for (const Case& c : cases) {
        // Done for each case so that the BIN of one does not carry over to another. The first
        // instance is started by its full path and does not depend on BIN.
        configure("", c.bin);
        int status = -1;
        std::vector<std::string> got = play(c.script, status, c.as);
        ASSERT_EQ(2u, got.size()) << c.name << "\n" << last_err;
        EXPECT_EQ("ready 0", got[0]) << c.name;
        // The expected text must stand at the very start but may be shorter than the message, so
        // the cases can stop at the message number or before the system's error text.
        EXPECT_EQ(0u, got[1].find(c.message)) << c.name << ": " << got[1];
        EXPECT_EQ(1, status) << c.name;
    }
}

// ---------------------------------------------------------------- -r

TEST_F(UserProxyHost, ReadSendsFilesByteExactAndStopsAtAnUnreadableOne) {
    std::string big(5 << 20, '\0');
    // i * 7 alone repeats every 256 bytes, so swapped or doubled blocks would go unnoticed. The
    // second term shifts the pattern every 4099 bytes: byte 3 is 21, while byte 4099, at the same
    // place in the next 4096-byte block, is 22.
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 7 + i / 4099);
    userFile("empty", "");
    userFile("big", big);
    qvtest::writeFile(mine("rootonly"), "secret");
    ::chmod(mine("rootonly").c_str(), 0600);
    std::string recv = work + "/recv";
    ::mkdir(recv.c_str(), 0700);
    int status = -1;
    std::vector<std::string> got =
        play(asUser("-r") + "mode -r\nsource " + there("empty") + "\nsource " + there("big") + "\nsource " +
                 there("rootonly") + "\nsource " + there("big") + "\nreceive /qvproxy/recv\n",
             status);
    // One ready line, two lines for each of the two files sent, then the refusal, the final and
    // the message make eight.
    ASSERT_EQ(8u, got.size()) << last_err;
    std::vector<std::string> head(got.begin(), got.begin() + 7);
    EXPECT_EQ((std::vector<std::string>{"ready 1", "ready-to-send 1", "body 0", "ready-to-send 1",
                                        "body " + std::to_string(big.size()), "ready-to-send 0", "final 0"}),
              head);
    EXPECT_EQ("message qvuserproxy: 2539-868 Cannot open the input file " + there("rootonly") +
                  ", errno = 13 (Permission denied).",
              got[7]);
    EXPECT_EQ(12, status);
    EXPECT_EQ("", qvtest::readFile(recv + "/0"));
    // Compared as a bool so that a mismatch does not print five megabytes twice.
    EXPECT_TRUE(qvtest::readFile(recv + "/1") == big);

    // With no sources the transfer succeeds at once: just the ready and "final 1".
    got = play(asUser("-r") + "mode -r\n", status);
    EXPECT_EQ((std::vector<std::string>{"ready 1", "final 1"}), got);
    EXPECT_EQ(0, status);
}

// ---------------------------------------------------------------- -w

TEST_F(UserProxyHost, WriteStopsAtAMissingDirectoryAfterTheFirstFile) {
    userFile("content", "first file\n");
    int status = -1;
    std::vector<std::string> got =
        play(asUser("-w") + "mode -w\ndest " + there("a") + "\ndest " + there("missing/b") + "\ndest " + there("c") +
                 "\nbody " + there("content") + "\nbody " + there("content") + "\n",
             status);
    ASSERT_EQ(7u, got.size()) << last_err;
    std::vector<std::string> head(got.begin(), got.begin() + 6);
    EXPECT_EQ(
        (std::vector<std::string>{"ready 1", "ready-to-receive 1", "ack 1", "ready-to-receive 0", "ack 1", "final 0"}),
        head);
    EXPECT_NE(std::string::npos, got[6].find("2539-866 Cannot open output file " + there("missing"))) << got[6];
    // The blank after the 2 keeps an errno such as 20 from matching.
    EXPECT_NE(std::string::npos, got[6].find("errno = 2 ")) << got[6];
    EXPECT_EQ(14, status);
    struct stat st;
    ASSERT_EQ(0, ::stat(mine("a").c_str(), &st));
    EXPECT_EQ(kUser.uid, st.st_uid);
    EXPECT_EQ(kUser.gid, st.st_gid);
    // The new file gets 0700, not the 0644 of the file its content came from. The mask takes in
    // the set-ID and sticky bits, so none of them may be set either.
    EXPECT_EQ(0700u, st.st_mode & 07777);
    EXPECT_EQ("first file\n", qvtest::readFile(mine("a")));
    EXPECT_NE(0, ::access(mine("c").c_str(), F_OK));

    // A directory only root may write to.
    std::string locked = mine("locked");
    ::mkdir(locked.c_str(), 0700);
    // `locked` belongs to the test process with mode 0700, so the user gets errno 13 where the
    // missing directory gave 2. The refusal comes for the first file, hence five lines instead of
    // seven.
    got = play(asUser("-w") + "mode -w\ndest " + there("locked/x") + "\n", status);
    ASSERT_EQ(5u, got.size()) << last_err;
    EXPECT_EQ("ready-to-receive 0", got[1]);
    EXPECT_NE(std::string::npos, got[4].find("2539-866")) << got[4];
    EXPECT_NE(std::string::npos, got[4].find("errno = 13 ")) << got[4];
    EXPECT_EQ(14, status);
}

// The body is cut at 100000 of 300000 bytes, after which either the script ends or SIGTERM is
// sent. In both cases the old destination must survive whole, so new content may not go straight
// into it.
TEST_F(UserProxyHost, ABodyCutShortOrSigtermLeavesTheOldFileAndNoTemporary) {
    userFile("content", std::string(300000, 'n'));
    struct Case {
        std::string name, ending;
        int status;
    };
    const Case cases[] = {{"pipe closed", "", 14}, {"SIGTERM", "term\n", 15}};
    for (const Case& c : cases) {
        // Gives wpipe and wSIGT, one directory per case, so that the listing below shows only what
        // this case left.
        std::string dir = mine("w" + c.name.substr(0, 4));
        ::mkdir(dir.c_str(), 0755);
        // The user must be able to create files here; otherwise the write would fail before any
        // body was sent, and the test would check nothing about the cut.
        ASSERT_EQ(0, ::chown(dir.c_str(), kUser.uid, kUser.gid));
        std::string dest = "w" + c.name.substr(0, 4) + "/dest";
        userFile(dest, "old content\n");
        int status = -1;
        std::vector<std::string> got = play(
            asUser("-w") + "mode -w\ndest " + there(dest) + "\nbody " + there("content") + "\ncut 100000\n" + c.ending,
            status);
        EXPECT_EQ(c.status, status) << c.name << "\n" << last_err;
        EXPECT_EQ("old content\n", qvtest::readFile(mine(dest))) << c.name;
        // Comparing the full listing finds a leftover file under any name.
        EXPECT_EQ(std::vector<std::string>{"dest"}, listDir(dir)) << c.name;
        if (c.status == 14) {
            ASSERT_FALSE(got.empty()) << c.name;
            EXPECT_EQ("final -1", got.back()) << c.name;
        }
    }
}

// ---------------------------------------------------------------- -rw

TEST_F(UserProxyHost, LocalCopyRollsBackUpToTheLastFailure) {
    for (bool existed : {true, false}) {
        // Prefixes the names of a round, so files from the first round cannot affect the second.
        std::string tag = existed ? "e" : "n";
        userFile(tag + "s1", "one\n");
        userFile(tag + "same", "untouched\n");
        qvtest::writeFile(mine(tag + "s2"), "root's\n");
        ::chmod(mine(tag + "s2").c_str(), 0600);
        userFile(tag + "s3", "three\n");
        if (existed) userFile(tag + "d1", "previous\n");
        int status = -1;
        std::string s = asUser("-rw") + "mode -rw\n";
        // Sources and destinations are paired by position, so the two lists must keep the same
        // order.
        for (const char* p : {"same", "s1", "s2", "s3"}) s += "source " + there(tag + p) + "\n";
        for (const char* p : {"same", "d1", "d2", "d3"}) s += "dest " + there(tag + p) + "\n";
        std::vector<std::string> got = play(s, status);
        ASSERT_EQ(3u, got.size()) << last_err;
        EXPECT_EQ("final 0", got[1]);
        EXPECT_NE(std::string::npos, got[2].find("unable to open input file " + there(tag + "s2"))) << got[2];
        EXPECT_EQ(10, status);
        if (existed)
            EXPECT_EQ("previous\n", qvtest::readFile(mine(tag + "d1")));
        else
            EXPECT_NE(0, ::access(mine(tag + "d1").c_str(), F_OK));
        EXPECT_NE(0, ::access(mine(tag + "d2").c_str(), F_OK));
        EXPECT_EQ("three\n", qvtest::readFile(mine(tag + "d3")));
        // This pair also comes before the failure, yet copying a file onto itself and rolling back
        // must neither empty nor remove it.
        EXPECT_EQ("untouched\n", qvtest::readFile(mine(tag + "same")));
        // Any dot in a name counts as a leftover, so the files this test creates must have names
        // without one.
        for (const std::string& e : listDir(home)) EXPECT_EQ(std::string::npos, e.find(".")) << "left behind: " << e;
    }
}

// 07750 becomes 06750: set-user-ID and set-group-ID are kept, and the sticky bit 01000 is dropped.
TEST_F(UserProxyHost, LocalCopyKeepsSetIdBitsDropsStickyAndChecksTheLists) {
    userFile("prog", "#!/bin/sh\n", 07750);
    int status = -1;
    std::vector<std::string> got =
        play(asUser("-rw") + "mode -rw\nsource " + there("prog") + "\ndest " + there("copy") + "\n", status);
    EXPECT_EQ((std::vector<std::string>{"ready 1", "final 1"}), got) << last_err;
    EXPECT_EQ(0, status);
    struct stat st;
    ASSERT_EQ(0, ::stat(mine("copy").c_str(), &st));
    EXPECT_EQ(06750u, st.st_mode & 07777);
    EXPECT_EQ(kUser.uid, st.st_uid);

    got = play(asUser("-rw") + "mode -rw\nsource " + there("prog") + "\nsource " + there("prog") + "\ndest " +
                   there("x1") + "\ndest " + there("x2") + "\ndest " + there("x3") + "\n",
               status);
    EXPECT_EQ((std::vector<std::string>{"ready 1", "final 0",
                                        "message 2539-864 The number of source files 2 does not match the number "
                                        "of destination files 3."}),
              got);
    EXPECT_EQ(10, status);
    // Two sources would have been enough for x1 and x2, but the lengths are compared before
    // anything is copied, so not even those exist.
    for (const char* x : {"x1", "x2", "x3"}) EXPECT_NE(0, ::access(mine(x).c_str(), F_OK)) << x;
}

// ---------------------------------------------------------------- -d

TEST_F(UserProxyHost, DeleteGoesOnPastAMissingFile) {
    userFile("d1", "1");
    userFile("d3", "3");
    int status = -1;
    std::vector<std::string> got = play(
        asUser("-d") + "mode -d\ndelete " + there("d1") + "\ndelete " + there("d2") + "\ndelete " + there("d3") + "\n",
        status);
    EXPECT_EQ((std::vector<std::string>{"ready 1", "final 0",
                                        "message 2539-865 The unlink of file " + there("d2") +
                                            " failed, errno=2 [No such file or directory]."}),
              got);
    EXPECT_EQ(16, status);
    EXPECT_NE(0, ::access(mine("d1").c_str(), F_OK));
    EXPECT_NE(0, ::access(mine("d3").c_str(), F_OK));
}

// ---------------------------------------------------------------- -p and the lists

TEST_F(UserProxyHost, ParseSendsTheFlagAndTheJobOrTheParserResult) {
    userFile("two.cmd", "# two steps\njob_name = pair\nstep = first\nexecutable = /bin/echo\narguments = a b\n"
                        "step = second\nexecutable = bin/run\nclass = small\n");
    userFile("bad.cmd", "step = one\nexecutable = /bin/true\nwalltime = 5\n");
    struct Case {
        std::string name, file;
        int steps;
        std::vector<std::string> got;
        int status;
    };
    // Steps count from 0 below the id hostA.12, built from the -p values. The relative bin/run is
    // resolved against /home/t, and the step that names no class shows No_Class.
    const std::string job = "job route 0x82000063 id hostA.12 steps 2 owner qvuser1 2345"
                            " | hostA.12.0 first class No_Class iwd /home/t exe /bin/echo args [a b]"
                            " | hostA.12.1 second class small iwd /home/t exe /home/t/bin/run args []";
    const Case cases[] = {
        {"two steps", "two.cmd", 2, {"ready 1", "jcf-ready 1", "flag 1", "jcf-left 0", job}, 0},
        {"step count differs", "two.cmd", 3, {"ready 1", "jcf-ready 1", "flag 3", "jcf-left 0"}, 255},
        {"syntax error", "bad.cmd", 1, {"ready 1", "jcf-ready 1", "flag 2", "jcf-left 0"}, 251},
    };
    for (const Case& c : cases) {
        int status = -1;
        // Only the step count varies between the cases. For two.cmd, 2 matches its two step lines,
        // while 3 gives the mismatch.
        std::vector<std::string> got = play(
            asUser("-p /home/t 12 hostA " + std::to_string(c.steps) + " a.out 99") + "parse " + there(c.file) + "\n",
            status);
        EXPECT_EQ(c.got, got) << c.name << "\n" << last_err;
        EXPECT_EQ(c.status, status) << c.name;
    }
}

// The lists fail before any file is handled, so no ready-to-send line appears between the ready
// and the final. Status 8 sets this apart from the 12 of an unreadable source.
TEST_F(UserProxyHost, UndecodableListsGiveTheFinalZeroWithTheMessage) {
    int status = -1;
    std::vector<std::string> got = play(asUser("-r") + "mode -r\nbadlists\nsource x\n", status);
    EXPECT_EQ((std::vector<std::string>{"ready 1", "final 0",
                                        "message qvuserproxy: 2539-863 Cannot read vector of filenames from the "
                                        "Schedd."}),
              got);
    EXPECT_EQ(8, status);
}

}  // namespace

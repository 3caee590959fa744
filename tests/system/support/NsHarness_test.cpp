// The namespace harness itself: named hosts with their own names,
// addresses, /tmp and fixed paths, that reach each other by name, and
// nothing of them left once the cluster is gone.
#include <gtest/gtest.h>

#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

#include "NsHarness.h"

namespace {

// What the server on `address`:7000 answers, retried while it starts.
std::string ask(const std::string& address) {
    for (int i = 0; i < 200; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(7000);
        ::inet_pton(AF_INET, address.c_str(), &sin.sin_addr);
        if (::connect(fd, (sockaddr*)&sin, sizeof sin) == 0) {
            std::string got;
            char buf[128];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, (size_t)n);
            ::close(fd);
            return got;
        }
        ::close(fd);
        ::usleep(50000);
    }
    return "no answer";
}

// What a host's private /tmp lists after it wrote /tmp/mine: that file, and
// the way to the source and build trees when they lie under /tmp (the hosts
// reach the programs and files of the test where they are).
std::string expectedTmp() {
    std::set<std::string> names{"mine"};
    for (std::string dir : {std::string(QV_SOURCE_DIR), std::string(QV_BUILD_DIR)}) {
        if (dir.compare(0, 5, "/tmp/") == 0) names.insert(dir.substr(5, dir.find('/', 5) - 5));
    }
    std::string out;
    for (const std::string& n : names) out += n + "\n";
    return out;
}

// What the machine itself shows at `path`: nothing, a directory, or a
// file with its text.
std::string machineView(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "absent";
    if (S_ISDIR(st.st_mode)) return "directory";
    return "file: " + qvtest::readFile(path);
}

class NsHarnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
        // The machine may have the product installed: the test compares
        // with what was there before it bound its own files.
        etcBefore = machineView("/etc/Quov.cfg");
        optBefore = machineView("/opt/qvtest");
        cluster = std::make_unique<qvtest::NsCluster>();
        qvtest::writeFile(cluster->file("Quov.cfg"), "QuovConfig = /etc/Quov_config\n");
        cluster->bind("/etc/Quov.cfg", cluster->file("Quov.cfg"));
        cluster->bind("/opt/qvtest/bin/tool", QV_SOURCE_DIR "/tests/system/support/NsHarness_test.cpp");
        cluster->addHosts({"node01", "node02"});
    }
    std::unique_ptr<qvtest::NsCluster> cluster;
    std::string etcBefore, optBefore;
};

TEST_F(NsHarnessTest, HostsHaveTheirOwnNamesAddressesAndFiles) {
    for (std::string name : {"node01", "node02"}) {
        qvtest::NsHost& h = cluster->host(name);
        qvtest::RunResult r = h.run({"hostname"});
        EXPECT_EQ(0, r.status) << r.err;
        EXPECT_EQ(name + "\n", r.out);
        r = h.run({"getent", "hosts", name});
        EXPECT_EQ(0u, r.out.find(h.address() + " ")) << r.out << r.err;
        r = h.run({"cat", "/etc/Quov.cfg"});
        EXPECT_EQ("QuovConfig = /etc/Quov_config\n", r.out) << r.err;
        r = h.run({"sh", "-c", "echo " + name + " > /tmp/mine; LC_ALL=C ls /tmp; head -c 9 /opt/qvtest/bin/tool"});
        EXPECT_EQ(expectedTmp() + "// The na", r.out) << r.err;
        EXPECT_EQ(name + "\n", qvtest::readFile(h.path("/tmp/mine")));
        // Its own PID namespace: the first process is the host's.
        r = h.run({"sh", "-c", "echo $$; cat /proc/1/cmdline | tr '\\0' ' '"});
        EXPECT_NE(std::string::npos, r.out.find("qvnshost")) << r.out;
    }
    // A file bound by the test is read where it is: rewritten, the hosts see it.
    qvtest::writeFile(cluster->file("Quov.cfg"), "QuovConfig = /etc/other\n");
    EXPECT_EQ("QuovConfig = /etc/other\n", cluster->host("node02").run({"cat", "/etc/Quov.cfg"}).out);
    // The machine's own files are untouched.
    EXPECT_EQ(etcBefore, machineView("/etc/Quov.cfg"));
    EXPECT_EQ(optBefore, machineView("/opt/qvtest"));
}

TEST_F(NsHarnessTest, HostsReachEachOtherByNameOnTheSamePort) {
    // Each host answers on port 7000 with its name and the caller's address.
    const std::string server =
        "import socket\n"
        "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "s.bind(('', 7000)); s.listen()\n"
        "c, a = s.accept(); c.sendall((socket.gethostname() + ' ' + a[0]).encode()); c.close()\n";
    const std::string client =
        "import socket, sys, time\n"
        "for i in range(200):\n"
        "    try:\n"
        "        c = socket.create_connection((sys.argv[1], 7000)); print(c.recv(100).decode()); break\n"
        "    except OSError: time.sleep(0.05)\n";
    qvtest::NsHost& a = cluster->host("node01");
    qvtest::NsHost& b = cluster->host("node02");
    qvtest::NsProcess& sa = a.start({"python3", "-c", server});
    qvtest::NsProcess& sb = b.start({"python3", "-c", server});
    qvtest::RunResult r = b.run({"python3", "-c", client, "node01"});
    EXPECT_EQ("node01 " + b.address() + "\n", r.out) << r.err;
    r = a.run({"python3", "-c", client, "node02"});
    EXPECT_EQ("node02 " + a.address() + "\n", r.out) << r.err;
    EXPECT_EQ(0, sa.wait(10000)) << sa.errors();
    EXPECT_EQ(0, sb.wait(10000)) << sb.errors();
    // The test reaches a host from its own address, and a stand-in in the
    // test speaks from a host's address.
    qvtest::NsProcess& s1 = a.start({"python3", "-c", server});
    EXPECT_EQ("node01 " + cluster->testAddress(), ask(a.address()));
    EXPECT_EQ(0, s1.wait(10000));
    qvtest::NsProcess& s2 = a.start({"python3", "-c", server});
    std::string fromB;
    b.inNetwork([&] { fromB = ask(a.address()); });
    EXPECT_EQ("node01 " + b.address(), fromB);
    EXPECT_EQ(0, s2.wait(10000));
}

TEST_F(NsHarnessTest, ProgramsEndWithTheirHostAndReportTheirStatus) {
    qvtest::NsHost& a = cluster->host("node01");
    EXPECT_EQ(3, a.run({"sh", "-c", "exit 3"}).status);
    EXPECT_EQ(127, a.run({"/no/such/program"}).status);
    qvtest::NsProcess& p = a.start({"sleep", "600"});
    // A daemon's child that leaves its parent stays on the host.
    qvtest::NsProcess& d = a.start({"sh", "-c", "sleep 600 & echo started"});
    EXPECT_EQ(0, d.wait(10000));
    EXPECT_EQ("started\n", d.output());
    EXPECT_EQ(-1, p.wait(100));
    pid_t pid = p.pid();
    p.kill(SIGTERM);
    EXPECT_EQ(128 + SIGTERM, p.wait(10000));
    qvtest::NsProcess& q = a.start({"sleep", "600"});
    pid = q.pid();
    cluster->stopHost("node01");
    EXPECT_EQ(128 + SIGKILL, q.wait(0));
    EXPECT_NE(0, ::kill(pid, 0));
}

}  // namespace

namespace {

// The test users on every host: their ids and groups, their own home
// directory, and the machine's own users beside them.
TEST(NsHarnessUsers, ProgramsRunAsTheTestUsersWithTheirGroupsAndHomes) {
    std::string why;
    if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
    qvtest::NsCluster cluster;
    cluster.bindUsers();
    cluster.addHosts({"node01", "node02"});
    const std::string script =
        "id -u; id -g; id -G; id -nG; pwd; echo $HOME $USER $LOGNAME; touch $HOME/made.$(hostname)";
    const struct {
        int user;
        std::string out;
    } cases[] = {
        {0, "2345\n2345\n2345 2346\nqvgroup1 qvshared\n/home/qvuser1\n/home/qvuser1 qvuser1 qvuser1\n"},
        {1, "2351\n2351\n2351\nqvgroup2\n/home/qvuser2\n/home/qvuser2 qvuser2 qvuser2\n"},
    };
    for (const auto& c : cases) {
        const qvtest::TestUser& u = qvtest::testUser(c.user);
        for (std::string host : {"node01", "node02"}) {
            qvtest::RunResult r = cluster.host(host).run(u, {"sh", "-c", script});
            EXPECT_EQ(0, r.status) << u.name << " on " << host << ": " << r.err;
            EXPECT_EQ(c.out, r.out) << u.name << " on " << host << ": " << r.err;
            // One home on every host, the test's file("home/<name>").
            struct stat st;
            ASSERT_EQ(0, ::stat(cluster.file("home/" + u.name + "/made." + host).c_str(), &st)) << u.name;
            EXPECT_EQ(u.uid, st.st_uid);
            EXPECT_EQ(u.gid, st.st_gid);
        }
    }
    qvtest::NsHost& h = cluster.host("node01");
    // A user cannot write another's home; root's programs stay root's.
    EXPECT_NE(0, h.run(qvtest::testUser(0), {"touch", "/home/qvuser2/intruder"}).status);
    EXPECT_EQ("0\n", h.run({"id", "-u"}).out);
    // A given directory and environment win over the user's.
    qvtest::NsProcess& p = h.start(qvtest::testUser(1), {"sh", "-c", "pwd; echo $HOME; id -u"}, {"HOME=/tmp"}, "/");
    EXPECT_EQ(0, p.wait(30000)) << p.errors();
    EXPECT_EQ("/\n/tmp\n2351\n", p.output());
    EXPECT_EQ(0, h.run({"getent", "passwd", "root"}).status) << "the machine's own users are kept";
}

}  // namespace

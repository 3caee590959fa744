// Follows docs/installing.md, "After installing", for one host, with the
// files and commands as the page writes them: the build tree is installed
// (cmake --install, into a staging directory that the stand-in host sees at
// the installed paths), the product's user is added to the host's own
// /etc/passwd and /etc/group, the page's directory commands run on the host,
// its three files are written, and the master starts as the page's systemd
// unit starts it. The host's /etc/hosts is a single machine's: its name on
// 127.0.1.1. The master must start the resource manager, the commands
// must answer, and no log may hold a refusal.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NsHarness.h"
#include "TestSupport.h"

namespace {

// The blocks of a section of the page: each code block with the text of the
// last non-empty line before it (which names the file it is, if any).
struct Block {
    std::string caption, text;
};

std::vector<Block> sectionBlocks(const std::string& page, const std::string& heading) {
    std::vector<Block> out;
    std::istringstream in(page);
    std::string line, last;
    bool inside = false, code = false;
    Block b;
    while (std::getline(in, line)) {
        if (code) {
            if (line.compare(0, 3, "```") == 0) {
                code = false;
                out.push_back(b);
            } else {
                b.text += line + "\n";
            }
            continue;
        }
        if (line.compare(0, 3, "## ") == 0 || line.compare(0, 4, "### ") == 0) {
            inside = line == heading;
            continue;
        }
        if (!inside) continue;
        if (line.compare(0, 3, "```") == 0) {
            code = true;
            b = Block{last, ""};
        } else if (!line.empty()) {
            last = line;
        }
    }
    return out;
}

// The absolute path a caption such as "`/var/quov/Quov_config`:" names.
std::string captionPath(const std::string& caption) {
    if (caption.size() < 4 || caption[0] != '`' || caption[1] != '/') return "";
    size_t end = caption.find('`', 1);
    if (end == std::string::npos || caption.back() != ':') return "";
    return caption.substr(1, end - 1);
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> w;
    std::istringstream in(text);
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// The lines of a file that are neither comments nor empty.
std::string settings(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') out += line + "\n";
    return out;
}

bool waitFor(const std::function<bool()>& cond, int ms) {
    for (int waited = 0; waited < ms; waited += 100) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return cond();
}

// A uid and gid that neither /etc/passwd nor /etc/group of this machine uses.
int freeId(const std::string& passwd, const std::string& group) {
    for (int id = 990; id > 100; --id) {
        std::string field = ":" + std::to_string(id) + ":";
        if (passwd.find(":x" + field) == std::string::npos && group.find(":x" + field) == std::string::npos &&
            passwd.find(field) == std::string::npos && group.find(field) == std::string::npos)
            return id;
    }
    return -1;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The steps every host shares: the page's parts, the installation, the
// user. Each host then gets its own /var/quov (the page's home directory).
class AfterInstalling : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
        page = qvtest::readFile(QV_SOURCE_DIR "/docs/installing.md");
        user = sectionBlocks(page, "### The product's user and its directories");
        ASSERT_EQ(2u, user.size()) << "the useradd line and the directory commands";
        std::vector<Block> unit = sectionBlocks(page, "### A systemd unit");
        ASSERT_FALSE(unit.empty());

        // The user: `useradd ... --home-dir HOME ... NAME`.
        std::vector<std::string> ua = words(user[0].text);
        ASSERT_GE(ua.size(), 2u);
        ASSERT_EQ("useradd", ua[0]);
        name = ua.back();
        for (size_t i = 0; i + 1 < ua.size(); ++i)
            if (ua[i] == "--home-dir") home = ua[i + 1];
        ASSERT_FALSE(home.empty());
        ASSERT_EQ('/', home[0]) << user[0].text;

        // ExecStart= of the unit.
        std::istringstream in(unit[0].text);
        for (std::string l; std::getline(in, l);)
            if (l.compare(0, 10, "ExecStart=") == 0) start = words(l.substr(10));
        ASSERT_FALSE(start.empty()) << unit[0].text;
        bin = start[0].substr(0, start[0].rfind('/'));
        prefix = bin.substr(0, bin.rfind('/'));

        cluster = std::make_unique<qvtest::NsCluster>();
        stage = cluster->file("stage");
        // cmake --install, into the staging directory at the page's prefix.
        ASSERT_EQ(0, qvtest::runHere({"/usr/bin/env", "DESTDIR=" + stage, QV_CMAKE_COMMAND, "--install",
                                      QV_BUILD_DIR, "--prefix", prefix}))
            << "cmake --install";
        ASSERT_EQ(0, ::access((stage + start[0]).c_str(), X_OK)) << start[0] << " is not installed";

        // The hosts see the installed tree where it was installed to: the
        // prefix as a whole, and every other installed path at the
        // shallowest level that this machine does not have (or file by file).
        cluster->bind(prefix, stage + prefix);
        bindStaged("");

        // useradd: the user and its group in the hosts' own /etc/passwd and /etc/group.
        std::string passwd = qvtest::readFile("/etc/passwd"), group = qvtest::readFile("/etc/group");
        int id = freeId(passwd, group);
        ASSERT_GT(id, 0);
        qvtest::writeFile(cluster->file("passwd"), passwd + name + ":x:" + std::to_string(id) + ":" +
                                                       std::to_string(id) + "::" + home + ":/usr/sbin/nologin\n");
        qvtest::writeFile(cluster->file("group"), group + name + ":x:" + std::to_string(id) + ":\n");
        cluster->bind("/etc/passwd", cluster->file("passwd"));
        cluster->bind("/etc/group", cluster->file("group"));
        // The master mails its administrators (the file-system monitor, an
        // obituary): a stand-in for the mailer takes the mails.
        qvtest::writeFile(cluster->file("sendmail"), "#!/bin/sh\ncat > /dev/null\n");
        ::chmod(cluster->file("sendmail").c_str(), 0755);
        cluster->bind("/usr/sbin/sendmail", cluster->file("sendmail"));
    }

    void bindStaged(const std::string& rel) {
        DIR* d = ::opendir((stage + rel).c_str());
        ASSERT_NE(nullptr, d) << stage + rel;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            std::string target = rel + "/" + n;
            if (target == prefix) continue;
            struct stat here {}, staged {};
            ::stat((stage + target).c_str(), &staged);
            bool under_prefix = prefix.compare(0, target.size() + 1, target + "/") == 0;
            if (!under_prefix && (::stat(target.c_str(), &here) != 0 || !S_ISDIR(staged.st_mode))) {
                cluster->bind(target, stage + target);
            } else if (S_ISDIR(staged.st_mode)) {
                bindStaged(target);
            }
        }
        ::closedir(d);
    }

    // The files of a section of the page by path, and the lines of its
    // code blocks that name no file (the commands to run).
    void sectionFiles(const std::string& heading, std::map<std::string, std::string>& files,
                      std::vector<std::string>& commands) {
        for (const Block& b : sectionBlocks(page, heading)) {
            std::string path = captionPath(b.caption);
            if (path.empty()) {
                std::istringstream in(b.text);
                for (std::string l; std::getline(in, l);)
                    if (!l.empty()) commands.push_back(l);
            } else {
                files[path] = b.text;
            }
        }
    }

    // Where the test finds `path` of host `host` (under its own home).
    std::string homeOf(const std::string& host) { return cluster->file("home." + host); }
    std::string inHome(const std::string& host, const std::string& path) {
        return homeOf(host) + path.substr(home.size());
    }

    // Adds a host with its own home directory, makes the page's directories
    // there and writes the page's files.
    qvtest::NsHost& addHost(const std::string& host, const std::map<std::string, std::string>& files) {
        ::mkdir(homeOf(host).c_str(), 0755);
        cluster->bind(home, homeOf(host));
        qvtest::NsHost& h = cluster->addHost(host);
        qvtest::RunResult dirs = h.run({"/bin/sh", "-ec", user[1].text});
        EXPECT_EQ(0, dirs.status) << dirs.out << dirs.err;
        for (const auto& f : files) {
            if (f.first.compare(0, home.size() + 1, home + "/") == 0)
                qvtest::writeFile(inHome(host, f.first), f.second);
            else
                qvtest::writeFile(h.path(f.first), f.second);
        }
        return h;
    }

    static std::string setting(const std::string& file, const std::string& key) {
        std::istringstream in(file);
        for (std::string l; std::getline(in, l);)
            if (l.compare(0, key.size() + 3, key + " = ") == 0) return l.substr(key.size() + 3);
        return "";
    }

    // Starts the master as the unit does, and waits for the resource
    // manager's socket in COMM of `host`.
    qvtest::NsProcess& startMaster(qvtest::NsHost& h, const std::string& comm, bool with_rm) {
        qvtest::NsProcess& m = h.start(start);
        if (with_rm) {
            std::string socket = inHome(h.name(), comm) + "/Quov_resource_mgr_stream";
            bool up = waitFor([&] { return ::access(socket.c_str(), F_OK) == 0 || !m.running(); }, 120000);
            EXPECT_TRUE(up && m.running()) << "the resource manager did not start on " << h.name() << "\n"
                                           << m.output() << m.errors();
        }
        return m;
    }

    // Stops a master as the unit does (SIGTERM) and collects its output and
    // every log of its host.
    std::string stopMaster(qvtest::NsProcess& m, const std::string& host) {
        m.kill(SIGTERM);
        EXPECT_EQ(0, m.wait(60000)) << host << "\n" << m.output() << m.errors();
        std::string all = m.output() + m.errors();
        std::string logdir = homeOf(host) + "/log";
        if (DIR* l = ::opendir(logdir.c_str())) {
            while (dirent* e = ::readdir(l)) {
                if (e->d_name[0] == '.') continue;
                all += qvtest::readFile(logdir + "/" + e->d_name);
            }
            ::closedir(l);
        }
        return all;
    }

    static void expectNoRefusal(const std::string& host, const std::string& all) {
        EXPECT_NE(std::string::npos, all.find("Quov_master")) << host << ": no log of the master";
        std::istringstream in(all);
        for (std::string l; std::getline(in, l);)
            EXPECT_EQ(std::string::npos, lower(l).find("refused")) << host << ": " << l;
    }

    // Runs a command line of the page on `h` until it ends with 0 (within a
    // minute): the last run.
    qvtest::RunResult runCommand(qvtest::NsHost& h, const std::string& line) {
        std::vector<std::string> argv = words(line);
        argv[0] = bin + "/" + argv[0];
        qvtest::RunResult r;
        waitFor(
            [&] {
                r = h.run(argv);
                return r.status == 0;
            },
            60000);
        return r;
    }

    std::unique_ptr<qvtest::NsCluster> cluster;
    std::string page, name, home, bin, prefix, stage;
    std::vector<Block> user;
    std::vector<std::string> start;
};

TEST_F(AfterInstalling, OneHost) {
    std::map<std::string, std::string> files;
    std::vector<std::string> checks;
    sectionFiles("### One host", files, checks);
    ASSERT_EQ(3u, files.size()) << "/etc/Quov.cfg, the configuration and administration files";
    ASSERT_EQ(1u, files.count("/etc/Quov.cfg"));
    ASSERT_FALSE(checks.empty()) << "the commands that show the host answers";
    EXPECT_EQ(settings(files["/etc/Quov.cfg"]), settings(qvtest::readFile(stage + "/etc/Quov.cfg")))
        << "the page's /etc/Quov.cfg is not the one the installation writes";
    std::string comm = setting(files[home + "/Quov_config"], "COMM");
    ASSERT_EQ(0u, comm.compare(0, home.size() + 1, home + "/")) << "COMM is not under " << home;

    // A single machine's /etc/hosts as the system's installer writes it:
    // the host's own name on a loopback address.
    qvtest::writeFile(cluster->file("hosts.node01"), "127.0.0.1\tlocalhost\n127.0.1.1\tnode01\n");
    cluster->bind("/etc/hosts", cluster->file("hosts.node01"));
    qvtest::NsHost& host = addHost("node01", files);
    qvtest::NsProcess& master = startMaster(host, comm, true);
    ASSERT_TRUE(master.running());

    // The commands answer: the page's checks, each as the page writes it.
    for (const std::string& c : checks) {
        qvtest::RunResult r = runCommand(host, c);
        EXPECT_EQ(0, r.status) << c << "\n" << r.out << r.err;
        if (words(c)[0] == "qvrstatus") {
            EXPECT_NE(std::string::npos, r.out.find("defined on node01")) << r.out;
        } else if (words(c)[0] == "qvrq") {
            EXPECT_NE(std::string::npos, r.out.find("no job status")) << r.out;
        }
    }
    expectNoRefusal("node01", stopMaster(master, "node01"));
}

// The three hosts of the page, each with its own address on the test's
// bridge, the page's files, and the stand-in startd installed as the page
// installs it: every master starts, node01's resource manager hears the
// three startds, and no log holds a refusal.
TEST_F(AfterInstalling, ThreeHosts) {
    std::map<std::string, std::string> files, one;
    std::vector<std::string> commands, unused;
    sectionFiles("### Three hosts", files, unused);
    sectionFiles("### One host", one, unused);
    ASSERT_EQ(2u, files.size()) << "the configuration and administration files";
    files["/etc/Quov.cfg"] = one["/etc/Quov.cfg"];
    std::string comm = setting(files[home + "/Quov_config"], "COMM");
    ASSERT_FALSE(comm.empty());

    // The stand-ins, copied as the page copies them from the build tree.
    std::vector<Block> sims = sectionBlocks(page, "### The scheduling daemons and the stand-ins");
    ASSERT_EQ(1u, sims.size());
    std::string copy = sims[0].text;
    for (size_t at = copy.find(" build/"); at != std::string::npos; at = copy.find(" build/", at + 1))
        copy.replace(at + 1, 5, QV_BUILD_DIR);
    std::vector<qvtest::NsHost*> hosts;
    for (const char* n : {"node01", "node02", "node03"}) hosts.push_back(&addHost(n, files));
    qvtest::RunResult installed = hosts[0]->run({"/bin/sh", "-ec", copy});
    ASSERT_EQ(0, installed.status) << copy << installed.out << installed.err;

    std::vector<qvtest::NsProcess*> masters;
    for (qvtest::NsHost* h : hosts) masters.push_back(&startMaster(*h, comm, h == hosts[0]));
    qvtest::RunResult r;
    bool all_up = waitFor(
        [&] {
            r = hosts[1]->run({bin + "/qvrstatus", "-L", "machine"});
            if (r.status != 0) return false;
            int idle = 0;
            for (size_t p = r.out.find("node0"); p != std::string::npos; p = r.out.find("node0", p + 1)) {
                size_t eol = r.out.find('\n', p);
                std::vector<std::string> w = words(r.out.substr(p, eol - p));
                if (w.size() > 4 && w[4] != "Down") ++idle;
            }
            return idle == 3;
        },
        120000);
    EXPECT_TRUE(all_up) << r.out << r.err;
    for (size_t i = 0; i < hosts.size(); ++i)
        expectNoRefusal(hosts[i]->name(), stopMaster(*masters[i], hosts[i]->name()));
}

}  // namespace

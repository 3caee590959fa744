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

TEST(AfterInstalling, OneHost) {
    std::string why;
    if (!qvtest::NsCluster::available(&why)) GTEST_SKIP() << why;
    std::string page = qvtest::readFile(QV_SOURCE_DIR "/docs/installing.md");
    std::vector<Block> user = sectionBlocks(page, "### The product's user and its directories");
    std::vector<Block> one = sectionBlocks(page, "### One host");
    std::vector<Block> unit = sectionBlocks(page, "### A systemd unit");
    ASSERT_EQ(2u, user.size()) << "the useradd line and the directory commands";
    ASSERT_FALSE(unit.empty());

    // The files of one host, by path.
    std::map<std::string, std::string> files;
    std::vector<std::string> checks;
    for (const Block& b : one) {
        std::string path = captionPath(b.caption);
        if (path.empty()) {
            std::istringstream in(b.text);
            for (std::string l; std::getline(in, l);)
                if (!l.empty()) checks.push_back(l);
        } else {
            files[path] = b.text;
        }
    }
    ASSERT_EQ(3u, files.size()) << "/etc/Quov.cfg, the configuration and administration files";
    ASSERT_EQ(1u, files.count("/etc/Quov.cfg"));
    ASSERT_FALSE(checks.empty()) << "the commands that show the host answers";

    // The user: `useradd ... --home-dir HOME ... NAME`.
    std::vector<std::string> ua = words(user[0].text);
    ASSERT_GE(ua.size(), 2u);
    ASSERT_EQ("useradd", ua[0]);
    std::string name = ua.back(), home;
    for (size_t i = 0; i + 1 < ua.size(); ++i)
        if (ua[i] == "--home-dir") home = ua[i + 1];
    ASSERT_EQ('/', home[0]) << user[0].text;

    // ExecStart= of the unit.
    std::vector<std::string> start;
    {
        std::istringstream in(unit[0].text);
        for (std::string l; std::getline(in, l);)
            if (l.compare(0, 10, "ExecStart=") == 0) start = words(l.substr(10));
    }
    ASSERT_FALSE(start.empty()) << unit[0].text;

    auto cluster = std::make_unique<qvtest::NsCluster>();
    std::string stage = cluster->file("stage");

    // cmake --install, into the staging directory at the page's prefix.
    std::string bin = start[0].substr(0, start[0].rfind('/'));
    std::string prefix = bin.substr(0, bin.rfind('/'));
    ASSERT_EQ(0, qvtest::runHere({"/usr/bin/env", "DESTDIR=" + stage, QV_CMAKE_COMMAND, "--install", QV_BUILD_DIR,
                                  "--prefix", prefix}))
        << "cmake --install";
    ASSERT_EQ(0, ::access((stage + start[0]).c_str(), X_OK)) << start[0] << " is not installed";
    EXPECT_EQ(settings(files["/etc/Quov.cfg"]), settings(qvtest::readFile(stage + "/etc/Quov.cfg")))
        << "the page's /etc/Quov.cfg is not the one the installation writes";

    // The host sees the installed tree where it was installed to: the
    // prefix as a whole, and every other installed path at the shallowest
    // level that this machine does not have (or file by file).
    cluster->bind(prefix, stage + prefix);
    std::function<void(const std::string&)> bindStaged = [&](const std::string& rel) {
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
    };
    bindStaged("");

    // useradd: the user and its group in the host's own /etc/passwd and /etc/group.
    std::string passwd = qvtest::readFile("/etc/passwd"), group = qvtest::readFile("/etc/group");
    int id = freeId(passwd, group);
    ASSERT_GT(id, 0);
    qvtest::writeFile(cluster->file("passwd"),
                      passwd + name + ":x:" + std::to_string(id) + ":" + std::to_string(id) + "::" + home +
                          ":/usr/sbin/nologin\n");
    qvtest::writeFile(cluster->file("group"), group + name + ":x:" + std::to_string(id) + ":\n");
    cluster->bind("/etc/passwd", cluster->file("passwd"));
    cluster->bind("/etc/group", cluster->file("group"));
    ::mkdir(cluster->file("home").c_str(), 0755);
    cluster->bind(home, cluster->file("home"));
    // The master mails its administrators (the file-system monitor, an
    // obituary): a stand-in for the mailer files them in the test's directory.
    qvtest::writeFile(cluster->file("sendmail"), "#!/bin/sh\ncat > /dev/null\n");
    ::chmod(cluster->file("sendmail").c_str(), 0755);
    cluster->bind("/usr/sbin/sendmail", cluster->file("sendmail"));

    // A single machine's /etc/hosts as the system's installer writes it:
    // the host's own name on a loopback address.
    qvtest::writeFile(cluster->file("hosts.node01"), "127.0.0.1\tlocalhost\n127.0.1.1\tnode01\n");
    cluster->bind("/etc/hosts", cluster->file("hosts.node01"));

    qvtest::NsHost& host = cluster->addHost("node01");

    // The directories, as the page creates them.
    qvtest::RunResult dirs = host.run({"/bin/sh", "-ec", user[1].text});
    ASSERT_EQ(0, dirs.status) << dirs.out << dirs.err;
    // The files.
    for (const auto& f : files) {
        std::string where = host.path(f.first);
        if (f.first.compare(0, home.size() + 1, home + "/") == 0)
            where = cluster->file("home") + f.first.substr(home.size());
        qvtest::writeFile(where, f.second);
    }

    qvtest::NsProcess& master = host.start(start);
    std::string comm;
    {
        std::istringstream in(files[home + "/Quov_config"]);
        for (std::string l; std::getline(in, l);)
            if (l.compare(0, 7, "COMM = ") == 0) comm = l.substr(7);
    }
    ASSERT_EQ(0u, comm.compare(0, home.size(), home)) << "COMM is not under " << home;
    std::string socket = cluster->file("home") + comm.substr(home.size()) + "/Quov_resource_mgr_stream";
    bool up = waitFor([&] { return ::access(socket.c_str(), F_OK) == 0 || !master.running(); }, 120000);
    ASSERT_TRUE(up && master.running()) << "the resource manager did not start\n"
                                        << master.output() << master.errors();

    // The commands answer: the page's checks, each as the page writes it.
    for (const std::string& c : checks) {
        std::vector<std::string> argv = words(c);
        argv[0] = bin + "/" + argv[0];
        qvtest::RunResult r;
        waitFor(
            [&] {
                r = host.run(argv);
                return r.status == 0;
            },
            60000);
        EXPECT_EQ(0, r.status) << c << "\n" << r.out << r.err;
        if (words(c)[0] == "qvrstatus") {
            EXPECT_NE(std::string::npos, r.out.find("defined on node01")) << r.out;
        } else if (words(c)[0] == "qvrq") {
            EXPECT_NE(std::string::npos, r.out.find("no job status")) << r.out;
        }
    }

    master.kill(SIGTERM);
    EXPECT_EQ(0, master.wait(60000)) << master.output() << master.errors();

    // No refusal anywhere: the master's output and every log.
    std::string all = master.output() + master.errors();
    std::string logdir = cluster->file("home") + "/log";
    if (DIR* l = ::opendir(logdir.c_str())) {
        while (dirent* e = ::readdir(l)) {
            if (e->d_name[0] == '.') continue;
            all += qvtest::readFile(logdir + "/" + e->d_name);
        }
        ::closedir(l);
    }
    EXPECT_NE(std::string::npos, all.find("Quov_resource_mgr")) << "no log of the master";
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);)
        EXPECT_EQ(std::string::npos, lower(l).find("refused")) << l;
}

}  // namespace

// One simulated host for the master's system tests (root only): a holder
// process in its own mount, UTS and network namespace, with the host name
// "host1", loopback up, and the fixed system paths bound to the test's
// files through overlays: /etc (Quov.cfg, hosts), /usr/sbin (a mail
// stand-in "sendmail" that files each mail in mail/) and, when asked, /opt
// (the version files). Programs run inside the namespaces with run() and
// start(); the configuration files, logs and mails live in the test's
// temporary directory, so the test reads them directly.
//
// The configuration: this host is the resource manager and the central
// manager, runs a startd, a schedd and the keyboard daemon, all of them the
// stand-ins of tools/qvsim, with QUOV_ADMIN root.
#ifndef QV_TEST_MASTER_HOST_H
#define QV_TEST_MASTER_HOST_H

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace mtest {

inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

inline bool waitFor(const std::function<bool()>& cond, int ms = 20000) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

class MasterHost {
public:
    explicit MasterHost(const std::string& version_rm = "", const std::string& version_sched = "")
        : holder_(-1) {
        for (const char* d : {"log", "spool", "comm", "execute", "mail", "etc_up", "etc_wk", "sbin_up", "sbin_wk",
                              "opt_up", "opt_wk"})
            ::mkdir(dir.file(d).c_str(), 0755);
        ::chmod(dir.path().c_str(), 0755);
        ::chmod(dir.file("comm").c_str(), 0777);
        qvtest::writeFile(dir.file("etc_up/Quov.cfg"),
                          "QuovConfig = " + dir.file("Quov_config") + "\nQuovUserid = root\n");
        std::string hosts = qvtest::readFile("/etc/hosts");
        qvtest::writeFile(dir.file("etc_up/hosts"), "10.77.0.1 host1\n" + hosts);
        std::string mailer = dir.file("sbin_up/sendmail");
        qvtest::writeFile(mailer, "#!/bin/sh\nf=" + dir.file("mail") + "/mail.$$\ncat > $f.part && mv $f.part $f\n");
        ::chmod(mailer.c_str(), 0755);
        if (!version_rm.empty()) {
            std::string base = dir.file("opt_up/zorqv/Quov");
            for (std::string d : {dir.file("opt_up/zorqv"), base, base + "/resmgr", base + "/scheduler"})
                ::mkdir(d.c_str(), 0755);
            qvtest::writeFile(base + "/resmgr/vrmfFile", version_rm);
            qvtest::writeFile(base + "/scheduler/vrmfFile", version_sched);
        }
        writeConfig("");
        startHolder();
    }

    ~MasterHost() {
        stopAll();
        if (holder_ > 0) {
            ::kill(holder_, SIGKILL);
            int st;
            ::waitpid(holder_, &st, 0);
        }
    }

    // The configuration file; `extra` lines are appended (a later value wins).
    void writeConfig(const std::string& extra, const std::string& admin_extra = "") {
        std::string c = "TOP = " + dir.path() + "\n"
                        "ADMIN_FILE = $(TOP)/Quov_admin\n"
                        "LOG = $(TOP)/log\n"
                        "SPOOL = $(TOP)/spool\n"
                        "EXECUTE = $(TOP)/execute\n"
                        "COMM = $(TOP)/comm\n"
                        "MASTER = " QV_MASTER_PROGRAM "\n"
                        "MASTER_LOG = $(LOG)/MasterLog\n"
                        "MASTER_DEBUG = D_FULLDEBUG\n"
                        "RESOURCE_MGR = " QV_RESMGR_PROGRAM "\n"
                        "NEGOTIATOR = " QV_SIM_NEGOTIATOR "\n"
                        "SCHEDD = " QV_SIM_SCHEDD "\n"
                        "STARTD = " QV_SIM_STARTD "\n"
                        "STARTER = " QV_SIM_STARTER "\n"
                        "KBDD = " QV_SIM_KBDD "\n"
                        "KBDD_RUNS_HERE = true\n"
                        "QUOV_ADMIN = root\n"
                        "RESOURCE_MGR_LIST = host1\n"
                        "CENTRAL_MANAGER_LIST = host1\n" +
                        extra;
        qvtest::writeFile(dir.file("Quov_config"), c);
        qvtest::writeFile(dir.file("Quov_admin"), "c1: type = cluster\n"
                                                  "mg1: type = machine_group\n"
                                                  "host1: type = machine\n"
                                                  "        machine_group = mg1\n"
                                                  "        schedd_runs_here = true\n" +
                                                      admin_extra);
    }

    // Starts `argv` inside the host's namespaces; its pid. Output goes to
    // `out` (a file) when given.
    pid_t start(const std::vector<std::string>& argv, const std::string& out = "",
                const std::vector<std::string>& env = {}) {
        pid_t pid = ::fork();
        if (pid == 0) {
            enter();
            if (!out.empty()) {
                int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (fd >= 0) {
                    ::dup2(fd, 1);
                    ::dup2(fd, 2);
                    ::close(fd);
                }
            }
            for (const std::string& e : env) ::putenv(::strdup(e.c_str()));
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        return pid;
    }

    // Runs `argv` inside the host and waits: its exit status (-1 when it
    // died of a signal or ran past `timeout_s`); its output in `output`.
    int run(const std::vector<std::string>& argv, std::string* output = nullptr, int timeout_s = 60,
            const std::vector<std::string>& env = {}) {
        std::string out = dir.file("run.out");
        pid_t pid = start(argv, out, env);
        int st = 0;
        bool done = waitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, timeout_s * 1000);
        if (!done) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
        }
        if (output) *output = qvtest::readFile(out);
        if (!done || !WIFEXITED(st)) return -1;
        return WEXITSTATUS(st);
    }

    // Starts a master in the foreground with `options` after -f.
    pid_t startMaster(const std::vector<std::string>& options = {}, const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = {QV_MASTER_PROGRAM, "-f"};
        argv.insert(argv.end(), options.begin(), options.end());
        master_ = start(argv, dir.file("master.out"), env);
        return master_;
    }

    // Waits for the master to end: its exit status, -1 after `timeout_s`.
    int waitMaster(int timeout_s = 60) {
        int st = 0;
        if (master_ <= 0) return -1;
        bool done = waitFor([&] { return ::waitpid(master_, &st, WNOHANG) == master_; }, timeout_s * 1000);
        if (!done) return -1;
        master_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::string log(const std::string& name) { return qvtest::readFile(dir.file("log/" + name)); }
    std::string masterLog() { return log("MasterLog"); }
    std::string masterOut() { return qvtest::readFile(dir.file("master.out")); }
    std::string comm() { return dir.file("comm"); }

    std::vector<std::string> mails() {
        std::vector<std::string> out;
        std::vector<std::string> names;
        DIR* d = ::opendir(dir.file("mail").c_str());
        if (!d) return out;
        while (struct dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("mail.", 0) == 0 && n.find(".part") == std::string::npos) names.push_back(n);
        }
        ::closedir(d);
        for (const std::string& n : names) out.push_back(qvtest::readFile(dir.file("mail/" + n)));
        return out;
    }

    // The pids of the daemons the master reports started.
    std::vector<int> daemonPids() {
        std::vector<int> pids;
        std::string text = masterLog() + masterOut();
        for (size_t p = text.find("started, pid = "); p != std::string::npos; p = text.find("started, pid = ", p + 1))
            pids.push_back(std::atoi(text.c_str() + p + 15));
        return pids;
    }

    static bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

    // Ends the master (SIGTERM, then SIGKILL) and whatever it started.
    void stopAll() {
        if (master_ > 0) {
            ::kill(master_, SIGTERM);
            if (waitMaster(30) == -1 && master_ > 0) {
                ::kill(master_, SIGKILL);
                int st;
                ::waitpid(master_, &st, 0);
                master_ = -1;
            }
        }
        for (int p : daemonPids())
            if (alive(p)) ::kill(p, SIGKILL);
    }

    qvtest::TempDir dir;

private:
    void enter() {
        for (const char* ns : {"net", "uts", "mnt"}) {
            std::string path = "/proc/" + std::to_string(holder_) + "/ns/" + ns;
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, 0) != 0) ::_exit(126);
            ::close(fd);
        }
    }

    void startHolder() {
        int ready[2];
        if (::pipe(ready) != 0) return;
        holder_ = ::fork();
        if (holder_ == 0) {
            ::close(ready[0]);
            char ok = '0';
            if (::unshare(CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWNET) != 0) ok = '1';
            if (ok == '0' && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ok = '2';
            auto overlay = [&](const char* target, const std::string& up, const std::string& wk) {
                std::string opts = std::string("lowerdir=") + target + ",upperdir=" + up + ",workdir=" + wk;
                return ::mount("overlay", target, "overlay", 0, opts.c_str()) == 0;
            };
            if (ok == '0' && !overlay("/etc", dir.file("etc_up"), dir.file("etc_wk"))) ok = '3';
            if (ok == '0' && !overlay("/usr/sbin", dir.file("sbin_up"), dir.file("sbin_wk"))) ok = '4';
            if (ok == '0' && !overlay("/opt", dir.file("opt_up"), dir.file("opt_wk"))) ok = '5';
            if (ok == '0' && ::sethostname("host1", 5) != 0) ok = '6';
            if (ok == '0' && ::system("ip link set lo up && ip addr add 10.77.0.1/32 dev lo") != 0) ok = '7';
            ssize_t n = ::write(ready[1], &ok, 1);
            (void)n;
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char c = 'x';
        ssize_t n = ::read(ready[0], &c, 1);
        ::close(ready[0]);
        ready_ = n == 1 && c == '0';
        setup_error_ = c;
    }

public:
    bool ready() const { return ready_; }
    char setupError() const { return setup_error_; }

private:
    pid_t holder_;
    pid_t master_ = -1;
    bool ready_ = false;
    char setup_error_ = 0;
};

}  // namespace mtest

#endif

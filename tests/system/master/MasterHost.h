// One simulated host for the master's system tests, "host1", on the
// namespace harness (tests/support/NsHarness.h): its own mount, UTS, IPC,
// network and PID namespaces, with the fixed system paths bound to the
// test's files: /etc/Quov.cfg, /usr/sbin/sendmail (a mail stand-in that
// files each mail in mail/) and, when asked, the version files under
// /opt/zorqv. The configuration, logs, communication directory and mails
// live in the test's directory, which the host sees at the same path.
//
// The configuration: this host is the resource manager and the central
// manager, runs a startd, a schedd and the keyboard daemon, all of them the
// stand-ins of tools/qvsim, with QUOV_ADMIN root. Pids in the daemons' logs
// are the host's own; alive() asks the host.
//
// Several hosts (the constructor with a list of names): each its own
// network and UTS namespace on the harness's bridge, all of them machines
// of the configuration, the first the resource manager and the central
// manager. Each host keeps its logs, spool, communication and execute
// directories in its own /tmp (onHost() finds them); the members without a
// host name act on the first host.
#ifndef QV_TEST_MASTER_HOST_H
#define QV_TEST_MASTER_HOST_H

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConfigText.h"
#include "NsHarness.h"
#include "TestSupport.h"

namespace mtest {

using qvtest::countOf;

inline bool waitFor(const std::function<bool()>& cond, int ms = 20000) {
    for (int waited = 0; waited < ms; waited += 50) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

class MasterHost {
public:
    // `before_host` may bind more fixed paths before the host is made;
    // `name` is the host's name (and the configured machine's).
    explicit MasterHost(const std::string& version_rm = "", const std::string& version_sched = "",
                        const std::function<void(qvtest::NsCluster&)>& before_host = nullptr,
                        const std::string& name = "host1")
        : name_(name) {
        if (!qvtest::NsCluster::available(&why_)) return;
        cluster_.reset(new qvtest::NsCluster());
        if (before_host) before_host(*cluster_);
        for (const char* d : {"log", "spool", "comm", "execute"}) ::mkdir(file(d).c_str(), 0755);
        ::chmod(cluster_->dir().c_str(), 0755);
        ::chmod(file("comm").c_str(), 0777);
        qvtest::writeFile(file("Quov.cfg"), "QuovConfig = " + file("Quov_config") + "\nQuovUserid = root\n");
        cluster_->bind("/etc/Quov.cfg", file("Quov.cfg"));
        cluster_->bindMail();
        if (!version_rm.empty()) {
            qvtest::writeFile(file("vrmf_rm"), version_rm);
            qvtest::writeFile(file("vrmf_sched"), version_sched);
            cluster_->bind("/opt/zorqv/Quov/resmgr/vrmfFile", file("vrmf_rm"));
            cluster_->bind("/opt/zorqv/Quov/scheduler/vrmfFile", file("vrmf_sched"));
        }
        writeConfig("");
        // The host sees the test's directory at its own path.
        cluster_->bind(cluster_->dir(), cluster_->dir());
        host_ = &cluster_->addHost(name_);
    }

    // Several hosts, `names` in order (see the header).
    explicit MasterHost(const std::vector<std::string>& names,
                        const std::function<void(qvtest::NsCluster&)>& before_hosts = nullptr)
        : name_(names.at(0)), names_(names) {
        if (!qvtest::NsCluster::available(&why_)) return;
        cluster_.reset(new qvtest::NsCluster());
        if (before_hosts) before_hosts(*cluster_);
        ::chmod(cluster_->dir().c_str(), 0755);
        qvtest::writeFile(file("Quov.cfg"), "QuovConfig = " + file("Quov_config") + "\nQuovUserid = root\n");
        cluster_->bind("/etc/Quov.cfg", file("Quov.cfg"));
        cluster_->bindMail();
        writeConfig("");
        cluster_->bind(cluster_->dir(), cluster_->dir());
        for (const std::string& n : names) {
            qvtest::NsHost& h = cluster_->addHost(n);
            for (const char* d : {"/tmp/log", "/tmp/spool", "/tmp/comm", "/tmp/execute"})
                ::mkdir(h.path(d).c_str(), 0755);
            ::chmod(h.path("/tmp/comm").c_str(), 0777);
            hosts_.push_back(&h);
            masters_.push_back(nullptr);
        }
        host_ = hosts_[0];
    }

    bool ready() const { return host_ != nullptr; }
    qvtest::NsHost& host() { return *host_; }
    qvtest::NsHost& host(const std::string& name) { return cluster_->host(name); }
    const std::vector<std::string>& names() const { return names_; }
    // Where the test finds the file `inHost` of host `name` (its /tmp/log/StartdLog, ...).
    std::string onHost(const std::string& name, const std::string& inHost) { return host(name).path(inHost); }

    // Starts a master in the foreground on host `name`; its pid as the test sees it.
    pid_t startMasterOn(const std::string& name, const std::vector<std::string>& options = {},
                        const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = {QV_MASTER_PROGRAM, "-f"};
        argv.insert(argv.end(), options.begin(), options.end());
        qvtest::NsProcess& p = host(name).start(argv, env);
        masters_.at(index(name)) = &p;
        if (index(name) == 0) master_ = &p;
        return p.pid();
    }
    // The master started on host `name` (null before startMasterOn).
    qvtest::NsProcess* masterOn(const std::string& name) { return masters_.at(index(name)); }
    std::string masterLogOn(const std::string& name) { return qvtest::readFile(onHost(name, "/tmp/log/MasterLog")); }
    qvtest::NsCluster& cluster() { return *cluster_; }
    const std::string& why() const { return why_; }
    std::string file(const std::string& name) const { return cluster_->file(name); }

    // The configuration file; `extra` lines are appended (a later value wins).
    void writeConfig(const std::string& extra, const std::string& admin_extra = "") {
        // Several hosts keep their directories in their own /tmp.
        const std::string dirs = names_.size() > 1 ? "/tmp" : "$(TOP)";
        std::string c = "TOP = " + cluster_->dir() +
                        "\n"
                        "ADMIN_FILE = $(TOP)/Quov_admin\n"
                        "LOG = " +
                        dirs +
                        "/log\n"
                        "SPOOL = " +
                        dirs +
                        "/spool\n"
                        "EXECUTE = " +
                        dirs +
                        "/execute\n"
                        "COMM = " +
                        dirs +
                        "/comm\n"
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
                        "RESOURCE_MGR_LIST = " +
                        name_ +
                        "\n"
                        "CENTRAL_MANAGER_LIST = " +
                        name_ +
                        "\n"
                        // No file-system monitor unless a test asks for one:
                        // the machine's free space must not send mails.
                        "FS_INTERVAL = 0\n" +
                        extra;
        qvtest::writeFile(file("Quov_config"), c);
        std::string machines;
        for (const std::string& n : names_.empty() ? std::vector<std::string>{name_} : names_)
            machines += n + ": type = machine\n"
                            "        machine_group = mg1\n"
                            "        schedd_runs_here = true\n";
        qvtest::writeFile(file("Quov_admin"), "c1: type = cluster\n"
                                              "mg1: type = machine_group\n" +
                                                  machines + admin_extra);
    }

    // Starts `argv` on the host.
    qvtest::NsProcess& start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
        return host_->start(argv, env);
    }

    // Runs `argv` on the host and waits: its exit status (-1 when it ran
    // past `timeout_s`, 128+n after signal n); its output and errors in `output`.
    int run(const std::vector<std::string>& argv, std::string* output = nullptr, int timeout_s = 60,
            const std::vector<std::string>& env = {}) {
        qvtest::RunResult r = host_->run(argv, env, timeout_s * 1000);
        if (output) *output = r.out + r.err;
        return r.status;
    }

    // Starts a master in the foreground with `options` after -f; its pid
    // as the test sees it.
    pid_t startMaster(const std::vector<std::string>& options = {}, const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv = {QV_MASTER_PROGRAM, "-f"};
        argv.insert(argv.end(), options.begin(), options.end());
        master_ = &start(argv, env);
        return master_->pid();
    }

    // Waits for the master to end: its exit status, -1 after `timeout_s`.
    int waitMaster(int timeout_s = 60) { return master_ ? master_->wait(timeout_s * 1000) : -1; }

    std::string log(const std::string& name) { return qvtest::readFile(file("log/" + name)); }
    std::string masterLog() { return log("MasterLog"); }
    std::string masterOut() { return master_ ? master_->output() + master_->errors() : std::string(); }
    std::string comm() { return file("comm"); }

    std::vector<std::string> mails() {
        std::vector<std::string> out;
        DIR* d = ::opendir(file("mail").c_str());
        if (!d) return out;
        std::vector<std::string> names;
        while (struct dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("mail.", 0) == 0 && n.find(".part") == std::string::npos) names.push_back(n);
        }
        ::closedir(d);
        for (const std::string& n : names) out.push_back(qvtest::readFile(file("mail/" + n)));
        return out;
    }

    // The host's pids of the processes the master log reports started (the
    // master's own included).
    std::vector<int> daemonPids() {
        std::vector<int> pids;
        std::string text = masterLog();
        for (size_t p = text.find("started, pid = "); p != std::string::npos; p = text.find("started, pid = ", p + 1))
            pids.push_back(std::atoi(text.c_str() + p + 15));
        return pids;
    }

    // Whether the host's process `pid` runs (a zombie counts as ended).
    bool alive(int pid) {
        if (pid <= 1) return false;
        return run({"/bin/sh", "-c", "s=$(cut -d' ' -f3 /proc/" + std::to_string(pid) + "/stat 2>/dev/null); [ -n \"$s\" ] && [ \"$s\" != Z ]"},
                   nullptr, 10) == 0;
    }

    bool masterRunning() { return master_ && master_->running(); }
    // Sends `sig` to the host's process `pid`.
    void signalInHost(int pid, int sig) { run({"/bin/kill", "-" + std::to_string(sig), std::to_string(pid)}, nullptr, 10); }

    // Ends the masters with SIGTERM and waits for them.
    void stopAll() {
        if (master_ && master_->running()) {
            master_->kill(SIGTERM);
            master_->wait(30000);
        }
        for (qvtest::NsProcess* m : masters_)
            if (m && m != master_ && m->running()) {
                m->kill(SIGTERM);
                m->wait(30000);
            }
    }

private:
    size_t index(const std::string& name) const {
        for (size_t i = 0; i < names_.size(); ++i)
            if (names_[i] == name) return i;
        return 0;
    }

    std::string name_;
    std::vector<std::string> names_;
    std::vector<qvtest::NsHost*> hosts_;
    std::vector<qvtest::NsProcess*> masters_;
    std::string why_;
    std::unique_ptr<qvtest::NsCluster> cluster_;
    qvtest::NsHost* host_ = nullptr;
    qvtest::NsProcess* master_ = nullptr;
};

// Several masters of one cluster for the failover tests, each host on the
// namespace harness with its own network: the configuration and the
// administration file are the test's (bound on every host), each host's
// log, spool, communication, execute and RAS directories are in its own
// /tmp, the mails of every host go to one directory. The daemons are the
// stand-ins of tools/qvsim and the real resource manager; QUOV_ADMIN root.
class MasterCluster {
public:
    // `config` and `admin` follow the cluster's common lines.
    MasterCluster(const std::vector<std::string>& names, const std::string& config, const std::string& admin) {
        if (!qvtest::NsCluster::available(&why_)) return;
        cluster_.reset(new qvtest::NsCluster());
        cluster_->bindConfiguration();
        qvtest::writeFile(cluster_->file("Quov.cfg"), "QuovConfig = /etc/Quov_config\nQuovUserid = root\n");
        cluster_->bindMail();
        qvtest::writeFile(cluster_->file("Quov_config"), qvtest::hostConfiguration().str() +
                                                             "MASTER = " QV_MASTER_PROGRAM "\n"
                                                             "MASTER_LOG = $(LOG)/MasterLog\n"
                                                             "MASTER_DEBUG = D_FULLDEBUG\n"
                                                             "RESOURCE_MGR = " QV_RESMGR_PROGRAM "\n"
                                                             "NEGOTIATOR = " QV_SIM_NEGOTIATOR "\n"
                                                             "SCHEDD = " QV_SIM_SCHEDD "\n"
                                                             "STARTD = " QV_SIM_STARTD "\n"
                                                             "STARTER = " QV_SIM_STARTER "\n"
                                                             "QUOV_ADMIN = root\n"
                                                             "FS_INTERVAL = 0\n" +
                                                             config);
        qvtest::writeFile(cluster_->file("Quov_admin"), "c1: type = cluster\n" + admin);
        for (const std::string& n : names) {
            qvtest::NsHost& h = cluster_->addHost(n);
            h.run({"/bin/sh", "-c",
                   "mkdir -p /tmp/log /tmp/spool /tmp/execute /tmp/ras /tmp/comm && chmod 1777 /tmp/comm"});
        }
    }

    bool ready() const { return cluster_ != nullptr; }
    const std::string& why() const { return why_; }
    qvtest::NsCluster& cluster() { return *cluster_; }
    qvtest::NsHost& host(const std::string& name) { return cluster_->host(name); }

    // Starts the master of `name` in the foreground.
    void startMaster(const std::string& name, const std::vector<std::string>& env = {}) {
        host(name).start({QV_MASTER_PROGRAM, "-f"}, env);
    }
    // A file of the host's /tmp, as the test reads it.
    std::string file(const std::string& name, const std::string& in_tmp) {
        return qvtest::readFile(host(name).path("/tmp/" + in_tmp));
    }
    std::string log(const std::string& name, const std::string& log_name) { return file(name, "log/" + log_name); }
    std::string masterLog(const std::string& name) { return log(name, "MasterLog"); }
    bool logHas(const std::string& name, const std::string& log_name, const std::string& text, int ms = 60000) {
        return waitFor([&] { return log(name, log_name).find(text) != std::string::npos; }, ms);
    }
    // SIGKILL to every process of the host (its first process stays).
    void killEverything(const std::string& name) { host(name).run({"/bin/kill", "-9", "-1"}); }

    // The mails of every host that contain `text`.
    int mailsWith(const std::string& text) { return (int)mailsText(text).size(); }
    std::vector<std::string> mailsText(const std::string& text) {
        std::vector<std::string> out;
        DIR* d = ::opendir(cluster_->file("mail").c_str());
        if (!d) return out;
        while (struct dirent* e = ::readdir(d)) {
            std::string m = e->d_name;
            if (m.rfind("mail.", 0) != 0 || m.find(".part") != std::string::npos) continue;
            std::string body = qvtest::readFile(cluster_->file("mail/" + m));
            if (body.find(text) != std::string::npos) out.push_back(body);
        }
        ::closedir(d);
        return out;
    }

private:
    std::string why_;
    std::unique_ptr<qvtest::NsCluster> cluster_;
};

}  // namespace mtest

#endif

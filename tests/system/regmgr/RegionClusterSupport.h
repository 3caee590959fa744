// A cluster of regions for the system tests: a resource manager, region
// managers and stand-in peers, each a host of its own on loopback. Every
// daemon runs in a UTS namespace of its own whose host name is its address
// (127.0.0.x), so that each knows itself as its machine of the configuration
// and its peers know it by the address it connects from. Each daemon has its
// own configuration file (its own log, communication and RAS directories,
// and, for the region managers, its own stream port, since all of them share
// the loopback interface), over one administration file.
//
// Hosts: the resource manager 127.0.0.1, region manager i 127.0.0.(2 + i),
// the central manager 127.0.0.5, a schedd 127.0.0.6, startd j 127.0.0.(10 + j).
// Region i is "r<i+1>" with machine group "mg<i+1>"; startds are spread over
// the regions in order (`per_region` each).
//
// Needs root (namespaces); the tests skip otherwise.
#ifndef QV_TEST_REGIONCLUSTER_SUPPORT_H
#define QV_TEST_REGIONCLUSTER_SUPPORT_H

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ConfigText.h"
#include "PeerSim.h"
#include "QvSim.h"
#include "TestSupport.h"

namespace rgtest {

using qvtest::countOf;

inline std::string regmgrAddress(int i) { return "127.0.0." + std::to_string(2 + i); }
inline std::string startdAddress(int j) { return "127.0.0." + std::to_string(10 + j); }
const char* const kResmgrAddress = "127.0.0.1";
const char* const kCmAddress = "127.0.0.5";
const char* const kScheddAddress = "127.0.0.6";
const char* const kCm2Address = "127.0.0.7";

// One daemon process: its directory, configuration and process.
struct Daemon {
    std::string name;      // a directory name
    std::string host;      // its host name and address
    std::string program;   // path of the executable
    std::string logName;   // its log file in its log directory
    std::string rasName;   // its RAS file
    int port = 0;          // its own stream port
    pid_t pid = -1;
    int starts = 0;
};

class RegionCluster {
public:
    RegionCluster(int regions, int per_region) : regions_(regions), per_region_(per_region) {
        rm_port = qvtest::freePort();
        master_port = qvtest::freePort();
        startd_port = qvtest::freePort();
        cm_port = qvtest::freePort();
        schedd_port = qvtest::freePort();
        hb_port = qvtest::freePort();
        resmgr.name = "resmgr";
        resmgr.host = kResmgrAddress;
        resmgr.program = std::string(QV_BUILD_DIR) + "/resmgr/Quov_resource_mgr";
        resmgr.logName = "ResourceMgrLog";
        resmgr.rasName = "RM.RAS";
        resmgr.port = rm_port;
        for (int i = 0; i < regions; ++i) {
            Daemon d;
            d.name = "regmgr" + std::to_string(i + 1);
            d.host = regmgrAddress(i);
            d.program = std::string(QV_BUILD_DIR) + "/regmgr/Quov_region_mgr";
            d.logName = "RegionMgrLog";
            d.rasName = "RegionMgr.RAS";
            d.port = qvtest::freePort();
            regmgrs.push_back(d);
        }
    }
    ~RegionCluster() {
        kill(resmgr, SIGKILL);
        for (Daemon& d : regmgrs) kill(d, SIGKILL);
    }

    int startdCount() const { return regions_ * per_region_; }
    int regionOf(int startd) const { return startd / per_region_; }

    // The administration file and one configuration per daemon. `extra`
    // is added to every configuration.
    void writeConfig(const std::string& extra = "") {
        qvtest::ConfigText admin;
        admin.stanza("testcluster", "cluster");
        for (int i = 0; i < regions_; ++i) {
            std::string r = "r" + std::to_string(i + 1);
            admin.stanza(r, "region", {{"region_mgr_list", regmgrAddress(i)}}).add(region_extra);
            admin.stanza("mg" + std::to_string(i + 1), "machine_group", {{"region", r}});
        }
        auto machine = [&](const std::string& host, int region, const qvtest::ConfigText::Keywords& more = {}) {
            qvtest::ConfigText::Keywords k = {{"machine_group", "mg" + std::to_string(region + 1)}};
            k.insert(k.end(), more.begin(), more.end());
            admin.stanza(host, "machine", k);
        };
        machine(kResmgrAddress, 0);
        machine(kCmAddress, 0);
        machine(kCm2Address, 0);
        machine(kScheddAddress, 0, {{"schedd_runs_here", "true"}});
        for (int i = 0; i < regions_; ++i) machine(regmgrAddress(i), i);
        for (int j = 0; j < startdCount(); ++j) {
            machine(startdAddress(j), regionOf(j));
            if (startd_extra) admin.add(startd_extra(j));
        }
        admin.add(admin_extra).write(dir.file("Quov_admin"));
        write(resmgr, extra);
        for (Daemon& d : regmgrs) write(d, extra);
    }

    // Starts the daemon in a UTS namespace named after its host.
    void start(Daemon& d) {
        std::string comm = dir.file(d.name + "/comm");
        std::string cfg = "QUOV_CONFIG=" + dir.file(d.name + "/Quov.cfg");
        std::string out = dir.file(d.name + "/daemon.out." + std::to_string(++d.starts));
        std::string prog = d.program;
        std::string host = d.host;
        d.pid = fork();
        if (d.pid == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host.c_str(), host.size()) != 0) ::_exit(126);
            std::vector<std::string> e = {cfg, "PATH=/usr/bin:/bin"};
            std::vector<char*> envp;
            for (std::string& x : e) envp.push_back(&x[0]);
            envp.push_back(nullptr);
            char* argv[] = {&prog[0], const_cast<char*>("-f"), const_cast<char*>("-c"), &comm[0], nullptr};
            ::execve(prog.c_str(), argv, envp.data());
            ::_exit(127);
        }
    }

    void kill(Daemon& d, int sig) {
        if (d.pid <= 0) return;
        ::kill(d.pid, sig);
        if (sig == SIGKILL) {
            int st;
            ::waitpid(d.pid, &st, 0);
            d.pid = -1;
        }
    }

    // Exit status within the time; -1 when it did not end.
    int waitExit(Daemon& d, int timeout_ms) {
        for (int waited = 0; waited <= timeout_ms; waited += 20) {
            int st = 0;
            if (d.pid > 0 && ::waitpid(d.pid, &st, WNOHANG) == d.pid) {
                d.pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    std::string log(const Daemon& d) const { return qvtest::readFile(dir.file(d.name + "/log/" + d.logName)); }
    std::string ras(const Daemon& d) const { return qvtest::readFile(dir.file(d.name + "/ras/" + d.rasName)); }

    bool waitLog(const Daemon& d, const std::function<bool(const std::string&)>& pred,
                 int timeout_ms = 20000) const {
        for (int waited = 0; waited <= timeout_ms; waited += 25) {
            if (pred(log(d))) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
    bool waitFor(const Daemon& d, const std::string& text, int times = 1, int timeout_ms = 20000) const {
        return waitLog(d, [&](const std::string& l) { return countOf(l, text) >= times; }, timeout_ms);
    }
    bool waitRas(const Daemon& d, const std::string& text, int timeout_ms = 20000) const {
        for (int waited = 0; waited <= timeout_ms; waited += 50) {
            if (ras(d).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Stand-in masters on every daemon host (the master port).
    bool startMasters() {
        masters.clear();
        std::vector<std::string> hosts = {kResmgrAddress};
        for (int i = 0; i < regions_; ++i) hosts.push_back(regmgrAddress(i));
        for (const std::string& h : hosts) {
            masters.emplace_back(new qvsim::PeerSim());
            if (!masters.back()->start(h, master_port)) return false;
        }
        return true;
    }

    // Runs `qvrstatus` with the resource manager's configuration; its output.
    std::string qvrstatus(const std::vector<std::string>& args) {
        std::string out = dir.file("qvrstatus.out");
        std::string prog = std::string(QV_BUILD_DIR) + "/commands/qvrstatus";
        std::string cfg = "QUOV_CONFIG=" + dir.file("resmgr/Quov.cfg");
        pid_t p = fork();
        if (p == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            std::vector<std::string> e = {cfg, "PATH=/usr/bin:/bin"};
            std::vector<char*> envp;
            for (std::string& x : e) envp.push_back(&x[0]);
            envp.push_back(nullptr);
            std::vector<std::string> a = {prog};
            for (const std::string& x : args) a.push_back(x);
            std::vector<char*> argv;
            for (std::string& x : a) argv.push_back(&x[0]);
            argv.push_back(nullptr);
            ::execve(prog.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        int st = 0;
        ::waitpid(p, &st, 0);
        return qvtest::readFile(out);
    }

    // Polls `qvrstatus args` until `pred(output)` holds; the last output.
    std::string statusUntil(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& pred,
                            int timeout_ms = 20000) {
        std::string out;
        for (int waited = 0; waited <= timeout_ms; waited += 250) {
            out = qvrstatus(args);
            if (pred(out)) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return out;
    }

    qvtest::TempDir dir;
    int rm_port, master_port, startd_port, cm_port, schedd_port;
    int hb_port;  // the heartbeat port of every region (ADAPTER_HEARTBEAT_PORT)
    // Keywords added to the stanza of startd j (none when empty).
    std::function<std::string(int)> startd_extra;
    int machine_update_interval = 300;
    int region_mgr_update_interval = 60;
    std::string region_extra;
    // Stanzas added at the end of the administration file.
    std::string admin_extra;
    Daemon resmgr;
    std::vector<Daemon> regmgrs;
    std::vector<std::unique_ptr<qvsim::PeerSim>> masters;

private:
    void write(Daemon& d, const std::string& extra) {
        std::string top = dir.file(d.name);
        ::mkdir(top.c_str(), 0755);
        for (const char* sub : {"log", "spool", "comm", "ras", "execute"}) ::mkdir((top + "/" + sub).c_str(), 0755);
        qvtest::writeFile(top + "/Quov.cfg", "QuovConfig = " + top + "/Quov_config\n");
        qvtest::writeFile(top + "/Quov_config",
                          "TOP = " + top + "\n"
                          "ADMIN_FILE = " + dir.file("Quov_admin") + "\n"
                          "LOG = $(TOP)/log\n"
                          "SPOOL = $(TOP)/spool\n"
                          "EXECUTE = $(TOP)/execute\n"
                          "COMM = $(TOP)/comm\n"
                          "RAS_DIR = $(TOP)/ras\n"
                          "RESOURCE_MGR_LIST = " + std::string(kResmgrAddress) + "\n"
                          "RESOURCE_MGR_PORT = " + std::to_string(rm_port) + "\n"
                          "CENTRAL_MANAGER_LIST = " + std::string(kCmAddress) + " " + kCm2Address + "\n"
                          "COLLECTOR_STREAM_PORT = " + std::to_string(cm_port) + "\n"
                          "STARTD_STREAM_PORT = " + std::to_string(startd_port) + "\n"
                          "SCHEDD_STREAM_PORT = " + std::to_string(schedd_port) + "\n"
                          "MASTER_STREAM_PORT = " + std::to_string(master_port) + "\n"
                          "ADAPTER_HEARTBEAT_PORT = " + std::to_string(hb_port) + "\n"
                          "REGION_MGR_PORT = " + std::to_string(d.name == "resmgr" ? regmgrs[0].port : d.port) + "\n"
                          "MACHINE_UPDATE_INTERVAL = " + std::to_string(machine_update_interval) + "\n"
                          "REGION_MGR_UPDATE_INTERVAL = " + std::to_string(region_mgr_update_interval) + "\n"
                          "RESOURCE_MGR_DEBUG = D_FULLDEBUG\n"
                          "REGION_MGR_DEBUG = D_FULLDEBUG\n" + extra);
    }

    int regions_;
    int per_region_;
};

}  // namespace rgtest

#endif

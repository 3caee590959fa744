// A resource manager daemon for the system tests: its configuration files in
// a private directory (free ports, its own log, spool, communication and RAS
// directories), the daemon process started as the master starts it
// ("Quov_resource_mgr -f -c <dir>", QUOV_CONFIG naming the master
// configuration file), a stand-in master on the master port, and helpers to
// read the daemon's log and RAS file.
//
// The daemon's own machine is this host (its name as the resolver gives it);
// the stand-in startds are machines named by their addresses (127.0.0.x),
// so that the daemon knows each of them by the address it connects from.
#ifndef QV_TEST_RESMGR_SUPPORT_H
#define QV_TEST_RESMGR_SUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ConfigText.h"
#include "QvSim.h"
#include "TestSupport.h"

namespace rmtest {

inline std::string hostName() {
    char buf[256] = "";
    if (gethostname(buf, sizeof buf) != 0) return "localhost";
    buf[sizeof buf - 1] = '\0';
    return buf;
}

// The IPv4 address this host's name resolves to ("" when none).
inline std::string hostAddress() {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(hostName().c_str(), nullptr, &hints, &res) != 0 || !res) return "";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
}

// Address of stand-in startd i: 127.0.0.(10 + i).
inline std::string startdAddress(int i) { return "127.0.0." + std::to_string(10 + i); }

using qvtest::countOf;

class ResMgrDaemon {
public:
    ResMgrDaemon() : rm_port(qvtest::freePort()), master_port(qvtest::freePort()), interval(300), pid(-1) {
        while (master_port == rm_port) master_port = qvtest::freePort();
        for (const char* d : {"log", "spool", "comm", "ras", "execute"}) ::mkdir(dir.file(d).c_str(), 0755);
    }
    ~ResMgrDaemon() { kill(SIGKILL); }

    // The configuration: this host and the given machines in one machine
    // group `mg1` of a cluster without regions.
    void writeConfig(const std::vector<std::string>& machines, const std::string& extra = "") {
        qvtest::writeFile(dir.file("Quov.cfg"), "QuovConfig = " + dir.file("Quov_config") + "\n");
        qvtest::ConfigText()
            .set("TOP", dir.path())
            .set("ADMIN_FILE", "$(TOP)/Quov_admin")
            .set("LOG", "$(TOP)/log")
            .set("SPOOL", "$(TOP)/spool")
            .set("EXECUTE", "$(TOP)/execute")
            .set("COMM", "$(TOP)/comm")
            .set("RAS_DIR", "$(TOP)/ras")
            .set("RESOURCE_MGR_LIST", hostName())
            .set("RESOURCE_MGR_PORT", rm_port)
            .set("MASTER_STREAM_PORT", master_port)
            .set("MACHINE_UPDATE_INTERVAL", interval)
            .set("RESOURCE_MGR_DEBUG", "D_FULLDEBUG")
            .add(extra)
            .write(dir.file("Quov_config"));
        qvtest::ConfigText admin;
        admin.stanza("testcluster", "cluster").stanza("mg1", "machine_group");
        admin.stanza(hostName(), "machine", {{"machine_group", "mg1"}});
        for (const std::string& m : machines) admin.stanza(m, "machine", {{"machine_group", "mg1"}});
        admin.write(dir.file("Quov_admin"));
    }

    // Starts the daemon; `env` adds NAME=VALUE entries to its environment.
    void start(const std::vector<std::string>& env = {}) {
        std::string prog = std::string(QV_BUILD_DIR) + "/resmgr/Quov_resource_mgr";
        std::string comm = dir.file("comm");
        std::string cfg = "QUOV_CONFIG=" + dir.file("Quov.cfg");
        std::string out = dir.file("daemon.out." + std::to_string(++starts));
        pid = fork();
        if (pid == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            std::vector<std::string> e = {cfg, "PATH=/usr/bin:/bin"};
            for (const std::string& x : env) e.push_back(x);
            std::vector<char*> envp;
            for (std::string& x : e) envp.push_back(&x[0]);
            envp.push_back(nullptr);
            char* argv[] = {&prog[0], const_cast<char*>("-f"), const_cast<char*>("-c"), &comm[0], nullptr};
            ::execve(prog.c_str(), argv, envp.data());
            ::_exit(127);
        }
    }

    // Starts another daemon process on the same configuration; its pid.
    pid_t startSecond() {
        pid_t first = pid;
        start();
        pid_t second = pid;
        pid = first;
        return second;
    }

    void kill(int sig) {
        if (pid > 0) {
            ::kill(pid, sig);
            if (sig == SIGKILL) {
                int st;
                ::waitpid(pid, &st, 0);
                pid = -1;
            }
        }
    }

    // The exit status of process `p` (the daemon when -1) within the time;
    // -1 when it did not end, 128+n when it ended on signal n.
    int waitExit(int timeout_ms, pid_t p = -1) {
        pid_t who = p > 0 ? p : pid;
        for (int waited = 0; waited <= timeout_ms; waited += 20) {
            int st = 0;
            pid_t r = ::waitpid(who, &st, WNOHANG);
            if (r == who) {
                if (who == pid) pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    std::string logPath() const { return dir.file("log") + "/ResourceMgrLog"; }
    std::string log() const { return qvtest::readFile(logPath()); }
    std::string ras() const { return qvtest::readFile(dir.file("ras") + "/RM.RAS"); }
    std::string unixPath() const { return dir.file("comm") + "/Quov_resource_mgr_stream"; }

    // Waits until `pred(log)` holds.
    bool waitLog(const std::function<bool(const std::string&)>& pred, int timeout_ms = 15000) const {
        for (int waited = 0; waited <= timeout_ms; waited += 20) {
            if (pred(log())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool waitFor(const std::string& text, int times = 1, int timeout_ms = 15000) const {
        return waitLog([&](const std::string& l) { return countOf(l, text) >= times; }, timeout_ms);
    }

    // Whether the daemon answers on its stream port and its Unix-domain socket.
    bool streamAnswers() const {
        qvsim::Connection c;
        return c.connectTcp("127.0.0.1", rm_port, "", 2000);
    }
    bool unixAnswers() const {
        qvsim::Connection c;
        return c.connectUnix(unixPath());
    }

    qvtest::TempDir dir;
    int rm_port;
    int master_port;
    int interval;
    pid_t pid;
    int starts = 0;
};

// Runs qvrstatus with `args` against the daemon's configuration: its exit
// status and output.
inline int runStatus(rmtest::ResMgrDaemon& rm, const std::vector<std::string>& args, std::string& out) {
    qvtest::ProgramRun run = qvtest::runProgram(QV_BUILD_DIR "/commands/qvrstatus", args,
                                                {"QUOV_CONFIG=" + rm.dir.file("Quov.cfg"), "PATH=/usr/bin:/bin"},
                                                rm.dir.file("status.out"));
    out = run.out;
    return run.rc;
}

}  // namespace rmtest

#endif

// The task side of the stand-in startd (qvsim_startd -t): answers the task
// start (240) and the sshd start (241) of qvspawn for the steps a test names,
// as a startd does for the tasks of a parallel job (docs/wire.md).
//
//   qvsim_startd -t -p <port> [-j <step>=<owner>@<host>[,<host>...]]... [-a <step>=<code>]...
//                   [-P <sshd port>] [-l <log>]
//
// -j names a step, its owner and the machines on which it has a task; -a
// makes every request for that step answered with <code> (-9, -8, -7). A
// request is served only for a step that has a task on the sender's machine
// (the sender's address, looked up by the resolver): any other is refused
// with -8 and logged. A task runs as the step's owner, never as a user the
// sender names: /bin/sh -c <command text> with QUOV_STEP_ID, PATH, HOME,
// USER and LOGNAME set, standard input /dev/null, standard output (and with
// stdio flag 0 standard error) the connection; with stdio flag 1 its
// standard error is the stand-in's own. 241 is answered with the -P port
// (default 2222). Every request, refusal and task end is a line of <log>
// (standard error without -l). It ends on SIGTERM or SIGINT with 0.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QvSim.h"

namespace {

struct Step {
    std::string owner;
    std::vector<std::string> hosts;
    int answer = 0;
};

std::mutex log_mtx;
std::string log_file;

void note(const std::string& line) {
    std::lock_guard<std::mutex> g(log_mtx);
    if (log_file.empty()) {
        std::fprintf(stderr, "%s\n", line.c_str());
        return;
    }
    std::ofstream(log_file, std::ios::app) << line << "\n" << std::flush;
}

std::string shortName(const std::string& name) { return name.substr(0, name.find('.')); }

// The sender's host name as the resolver gives it for its address.
std::string senderHost(int fd) {
    struct sockaddr_storage a;
    socklen_t len = sizeof a;
    char host[NI_MAXHOST] = "";
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0 ||
        getnameinfo(reinterpret_cast<struct sockaddr*>(&a), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
        return "";
    return host;
}

bool hasTaskOn(const Step& s, const std::string& host) {
    for (const std::string& h : s.hosts)
        if (!host.empty() && strcasecmp(shortName(h).c_str(), shortName(host).c_str()) == 0) return true;
    return false;
}

void answer(qvsim::Connection& c, int32_t code) {
    qvsim::XdrWriter w;
    w.putInt(code);
    c.sendRecord(w.bytes());
}

// Starts the task as the owner with the connection as its output; the
// owner's entry and groups are looked up before the fork.
pid_t startTask(int conn, const std::string& step, const std::string& owner, const std::string& text, int stdio,
                std::string& why) {
    struct passwd* pw = getpwnam(owner.c_str());
    if (!pw) {
        why = "the owner " + owner + " has no entry";
        return -1;
    }
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    std::string home = pw->pw_dir;
    std::vector<gid_t> groups(64);
    int n = (int)groups.size();
    if (getgrouplist(owner.c_str(), gid, groups.data(), &n) < 0) n = 0;
    groups.resize(n);
    if (geteuid() != 0 && geteuid() != uid) {
        why = "this stand-in cannot act as " + owner;
        return -1;
    }
    std::vector<std::string> envText = {"QUOV_STEP_ID=" + step, "PATH=/usr/bin:/bin", "HOME=" + home, "USER=" + owner,
                                        "LOGNAME=" + owner};
    std::vector<char*> env;
    for (std::string& e : envText) env.push_back(&e[0]);
    env.push_back(nullptr);
    std::string sh = "/bin/sh", dashC = "-c", cmd = text;
    char* argv[] = {&sh[0], &dashC[0], &cmd[0], nullptr};
    pid_t pid = fork();
    if (pid != 0) return pid;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(conn, 1) < 0 || (stdio == 0 && dup2(conn, 2) < 0)) _exit(126);
    // Nothing else of the stand-in's reaches the task: a connection kept open
    // by a task would hold back another caller's end of file.
    for (int fd = 3; fd < 4096; ++fd) close(fd);
    if (geteuid() == 0 && (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
        _exit(126);
    if (chdir(home.c_str()) != 0 && chdir("/") != 0) _exit(126);
    execve(argv[0], argv, env.data());
    _exit(127);
}

void serve(std::unique_ptr<qvsim::Connection> c, const std::map<std::string, Step>& steps, int sshd_port) {
    qvsim::Transaction t;
    if (!c->readTransaction(t, 30000)) return;
    std::string host = senderHost(c->fd());
    qvsim::XdrReader r(t.body);
    std::string step, text;
    int32_t stdio = -1;
    bool task = t.code() == 240;
    if ((!task && t.code() != 241) || !r.getString(step) || (task && (!r.getString(text) || !r.getInt(stdio)))) {
        note("unreadable transaction " + std::to_string(t.code()) + " from " + host);
        return;
    }
    std::string what = std::string(task ? "task start" : "sshd start") + " from " + host + " for step " + step;
    if (task) what += ", stdio " + std::to_string(stdio) + ": [" + text + "]";
    auto found = steps.find(step);
    if (found == steps.end() || !hasTaskOn(found->second, host)) {
        note("refused " + what + (found == steps.end() ? " (no such step)" : " (no task of the step there)"));
        answer(*c, -8);
        return;
    }
    const Step& s = found->second;
    if (s.answer != 0) {
        note(what + " answered " + std::to_string(s.answer));
        answer(*c, s.answer);
        return;
    }
    if (!task) {
        note(what + ": port " + std::to_string(sshd_port));
        answer(*c, sshd_port);
        return;
    }
    std::string why;
    struct passwd* pw = getpwnam(s.owner.c_str());
    if (!pw || (geteuid() != 0 && geteuid() != pw->pw_uid)) {
        note("refused " + what + " (this stand-in cannot act as " + s.owner + ")");
        answer(*c, -8);
        return;
    }
    answer(*c, 0);
    pid_t pid = startTask(c->fd(), step, s.owner, text, stdio, why);
    if (pid < 0) {
        note("task of " + what + " not started (" + why + ")");
        return;
    }
    note(what + " started as " + s.owner);
    c->close();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    note("task of step " + step + " ended with status " +
         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
}

}  // namespace

int serveTasks(int argc, char** argv) {
    std::map<std::string, Step> steps;
    int port = 0, sshd_port = 2222;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        size_t eq = v.find('=');
        if (a == "-p") {
            port = std::atoi(v.c_str());
        } else if (a == "-P") {
            sshd_port = std::atoi(v.c_str());
        } else if (a == "-l") {
            log_file = v;
        } else if (a == "-j" && eq != std::string::npos && v.find('@', eq) != std::string::npos) {
            size_t at = v.find('@', eq);
            Step& s = steps[v.substr(0, eq)];
            s.owner = v.substr(eq + 1, at - eq - 1);
            std::string list = v.substr(at + 1);
            for (size_t from = 0; from <= list.size();) {
                size_t comma = list.find(',', from);
                if (comma == std::string::npos) comma = list.size();
                if (comma > from) s.hosts.push_back(list.substr(from, comma - from));
                from = comma + 1;
            }
        } else if (a == "-a" && eq != std::string::npos) {
            steps[v.substr(0, eq)].answer = std::atoi(v.c_str() + eq + 1);
        } else {
            std::fprintf(
                stderr, "usage: %s -t -p PORT [-j STEP=OWNER@HOST[,HOST...]]... [-a STEP=CODE]... [-P PORT] [-l LOG]\n",
                argv[0]);
            return 2;
        }
    }
    if (port <= 0 || argc % 2 != 0) {
        std::fprintf(stderr, "%s: -t needs -p PORT and options in pairs\n", argv[0]);
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    qvsim::Listener listener;
    if (!listener.listenTcp("", port)) {
        std::fprintf(stderr, "%s: cannot listen on port %d\n", argv[0], port);
        return 1;
    }
    note("listening on port " + std::to_string(port));
    std::atomic<bool> running(true);
    std::thread acceptor([&] {
        while (running) {
            std::unique_ptr<qvsim::Connection> c(new qvsim::Connection);
            if (!listener.accept(*c, nullptr, 200)) continue;
            std::thread(serve, std::move(c), std::cref(steps), sshd_port).detach();
        }
    });
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    running = false;
    acceptor.join();
    note("ending");
    std::fflush(nullptr);
    _exit(0);
}

// A stand-in scheduling daemon, started by the master as it starts the real
// one. Built once per daemon class (QVSIM_KIND): qvsim_startd, qvsim_schedd,
// qvsim_negotiator (the central manager), qvsim_kbdd and qvsim_starter.
//
//   <name> -f -c <comm> [-C <dir>]                  (the startd: -f [-d] [-C <dir>] -c <comm>)
//   <name> -v                                        the version line
//   qvsim_starter -s <step> -c <comm> ...            a step's socket (StarterStepSim.cpp)
//   qvsim_startd -t -p <port> ...                    task and sshd starts (StartdTaskSim.cpp)
//
// It reads the cluster configuration as the daemons do (QUOV_CONFIG where the
// environment counts, else the master configuration file), writes its log
// where the configuration says (<KIND>_LOG): a line with its argument vector,
// a line per command it receives and per signal. It listens on its ports (the startd on
// STARTD_STREAM_PORT, the schedd on SCHEDD_STREAM_PORT and
// SCHEDD_STATUS_PORT, the central manager on NEGOTIATOR_STREAM_PORT and
// COLLECTOR_STREAM_PORT) and takes what a master sends: 45, 46, 48, 61, 85,
// 86, 47, 111, 112, 113, 145 (answered with 0), 170 and 229. The startd also
// reports its machine (command 20) to the resource manager every
// QV_SIM_REPORT_INTERVAL seconds (default 2); the schedd reports its state,
// running with an empty queue (command 19), at start and as often, and its
// shut-down (24) when it ends. SIGHUP re-reads the
// configuration, SIGUSR2 is logged, SIGTERM and SIGINT end it with 0.
//
// The manager notifications (67, 193, 189) are logged with the host they
// name. The central manager tells its master that it is up (an empty 67 on
// the master's Unix-domain socket) once its listeners are open.
//
// For tests: QV_SIM_EXIT="<kind>=<status>" makes that kind log a line and
// exit with the status at once. QV_SIM_TIMEOUT="<kind>=<code>:<host>" makes
// that kind send its master the time-out <code> (66, 192 or 197) naming
// <host>, once it has started and again at every SIGUSR1.
//
// The schedd also serves the administrator commands' requests (docs/wire.md):
// the history request (266) with the HISTORY or RESERVATION_HISTORY file,
// and the spool transfer (267), which files the job's body in
// <SPOOL>/received/<job id> and logs "spool job <id> received from <user>".
// Both serve only root or an administrator (QUOV_ADMIN) from a reserved
// source port: anyone else is answered -6 (history) or -1 (transfer). A
// test scripts other answers with a file in the SPOOL directory:
// qvsim_history.script holds -1 (no answer), -3, -4, -5 (the history
// breaks off), -6 or "huge" (a length no file system has room for);
// qvsim_transfer.script holds the answer to give to transfers.
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConfigKeywords.h"
#include "MasterConfigData.h"
#include "QvConfig.h"
#include "QvPaths.h"
#include "QvSim.h"
#if QVSIM_WITH_STARTD_REPORTS
#include "StartdSim.h"
#endif
#if QVSIM_WITH_SCHEDD_REPORTS
#include "ScheddSim.h"
#endif

#ifndef QVSIM_KIND
#define QVSIM_KIND "startd"
#endif

namespace {

const std::string kKind = QVSIM_KIND;
std::mutex log_mtx;
std::string log_path;
std::string my_name = "qvsim";

void logLine(const std::string& text) {
    std::lock_guard<std::mutex> g(log_mtx);
    FILE* f = log_path.empty() ? stderr : std::fopen(log_path.c_str(), "a");
    if (!f) return;
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S", &tmv);
    std::fprintf(f, "%s %s[%d]: %s\n", stamp, my_name.c_str(), (int)getpid(), text.c_str());
    if (f != stderr) std::fclose(f);
}

const char* commandName(unsigned code) {
    switch (code) {
    case 36: return "ProtocolResetCmd";
    case 169: return "SendDaemonsRunsHereCmd";
    case 45: return "DrainCmd";
    case 46: return "ResumeCmd";
    case 47: return "FlushCmd";
    case 48: return "SuspendCmd";
    case 61: return "AcctEventCmd";
    case 85: return "DrainClassCmd";
    case 86: return "ResumeClassCmd";
    case 111: return "ControlLogCmd";
    case 112: return "ControlSavelogCmd";
    case 113: return "ControlAccountingCmd";
    case 145: return "ControlReservationAccountingCmd";
    case 170: return "DumplogsCmd";
    case 229: return "DumplocksCmd";
    case 67: return "CMnotifyCmd";
    case 193: return "RESDnotifyCmd";
    case 189: return "RegMgrNotifyCmd";
    default: return "unknown";
    }
}

bool answersWithInt(unsigned code) { return code == 111 || code == 112 || code == 113 || code == 145; }

struct Settings {
    std::string log;
    std::string history, reservation_history, spool;
    std::vector<std::string> admins;
    std::vector<int> ports;
    std::string resd_host;
    int resd_port = 0;
};

bool readSettings(Settings& out) {
    QvConfig cfg;
    if (cfg.readConfiguration(MasterConfigData::fileToRead().c_str()) != 0) return false;
    const ConfigSettings& s = QvConfig::settings();
    out.ports.clear();
    if (kKind == "startd") {
        out.log = s.startd_log.c_str();
        out.ports.push_back(s.startd_stream_port);
    } else if (kKind == "schedd") {
        out.log = s.schedd_log.c_str();
        out.ports.push_back(s.schedd_stream_port);
        out.ports.push_back(s.schedd_status_port);
    } else if (kKind == "negotiator") {
        out.log = s.negotiator_log.c_str();
        out.ports.push_back(s.negotiator_stream_port);
        out.ports.push_back(s.collector_stream_port);
    } else if (kKind == "kbdd") {
        out.log = s.kbdd_log.c_str();
    } else {
        out.log = s.starter_log.c_str();
    }
    out.history = s.history.c_str();
    out.reservation_history = s.reservation_history.c_str();
    out.spool = s.spool.c_str();
    out.admins.clear();
    for (int i = 0; i < s.quov_admin.size(); ++i)
        out.admins.push_back(const_cast<Vector<string>&>(s.quov_admin)[i].c_str());
    if (s.resource_mgr_list.size() > 0) out.resd_host = const_cast<Vector<string>&>(s.resource_mgr_list)[0].c_str();
    out.resd_port = s.resource_mgr_port;
    return true;
}

std::mutex settings_mtx;
Settings current;

std::string fileText(const std::string& path, bool* exists = nullptr) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (exists) *exists = f != nullptr;
    std::string out;
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Whether the peer of `fd` may name `user`: a reserved source port, and the
// user root or an administrator.
bool vouchedAdministrator(int fd, const std::string& user, const Settings& st) {
    struct sockaddr_storage a;
    socklen_t len = sizeof a;
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET) return false;
    int port = ntohs(reinterpret_cast<struct sockaddr_in*>(&a)->sin_port);
    if (port <= 0 || port >= 1024) return false;
    if (user == "root") return true;
    for (const std::string& admin : st.admins)
        if (admin == user) return true;
    return false;
}

void serveHistory(qvsim::Connection& c, qvsim::XdrReader& r, const Settings& st) {
    std::string user;
    int32_t kind = 0;
    if (!r.getString(user) || !r.getInt(kind)) return;
    std::string script = fileText(st.spool + "/qvsim_history.script");
    while (!script.empty() && (script.back() == '\n' || script.back() == ' ')) script.pop_back();
    bool exists = false;
    std::string text = fileText(kind ? st.reservation_history : st.history, &exists);
    int32_t result = 1;
    if (!vouchedAdministrator(c.fd(), user, st))
        result = -6;
    else if (!script.empty() && script != "huge")
        result = std::atoi(script.c_str());
    else if (!exists)
        result = -4;
    else if (text.empty())
        result = -3;
    logLine("history request (" + std::string(kind ? "reservation" : "job") + ") from " + user + ": " +
            std::to_string(result));
    if (result == -1) return;
    qvsim::XdrWriter w;
    if (result == -5) {
        // The length, then less than it says.
        w.putInt(1).putHyper((int64_t)text.size() + 100).putOpaque(text.substr(0, text.size() / 2));
        c.sendRecord(w.bytes());
        return;
    }
    w.putInt(result);
    if (result == 1) {
        w.putHyper(script == "huge" ? (int64_t)1 << 60 : (int64_t)text.size());
        for (size_t at = 0; at < text.size() && script != "huge"; at += 65536) w.putOpaque(text.substr(at, 65536));
    }
    c.sendRecord(w.bytes());
}

void serveTransfer(qvsim::Connection& c, qvsim::XdrReader& r, const std::string& body, const Settings& st) {
    std::string user, from, id;
    if (!r.getString(user) || !r.getString(from) || !r.getString(id)) return;
    int32_t answer = 0;
    std::string script = fileText(st.spool + "/qvsim_transfer.script");
    if (!vouchedAdministrator(c.fd(), user, st))
        answer = -1;
    else if (!script.empty())
        answer = std::atoi(script.c_str());
    bool safe = !id.empty() && id.find('/') == std::string::npos && id[0] != '.';
    if (answer == 0 && safe) {
        std::string dir = st.spool + "/received";
        ::mkdir(dir.c_str(), 0755);
        FILE* f = std::fopen((dir + "/" + id).c_str(), "wb");
        if (f) {
            std::fwrite(body.data(), 1, body.size(), f);
            std::fclose(f);
        }
        logLine("spool job " + id + " received from " + user + " of " + from);
    } else {
        logLine("spool job " + id + " refused for " + user + ": " + std::to_string(answer));
        if (answer == 0) answer = -2;
    }
    qvsim::XdrWriter w;
    w.putInt(answer);
    c.sendRecord(w.bytes());
}

void serve(qvsim::Connection* conn, std::string peer) {
    std::unique_ptr<qvsim::Connection> owned(conn);
    qvsim::Connection& c = *conn;
    qvsim::Transaction t;
    while (c.readTransaction(t, 10000)) {
        unsigned code = t.code();
        logLine("received " + std::to_string(code) + " " + commandName(code) + " from " + peer + ", " +
                std::to_string(t.body.size()) + " body bytes");
        // The bodies the tests look into.
        qvsim::XdrReader r(t.body);
        if (code == 36) {
            std::string name;
            int32_t version = 0;
            if (r.getString(name) && r.getInt(version))
                logLine("protocol reset: " + name + " version " + std::to_string(version));
        } else if (code == 67 || code == 193 || code == 189) {
            std::string name;
            if (r.getString(name)) logLine("notification " + std::to_string(code) + ": " + name);
        } else if (code == 169) {
            int32_t startd = -1, schedd = -1;
            if (r.getInt(startd) && r.getInt(schedd))
                logLine("daemons run here: startd " + std::to_string(startd) + " schedd " + std::to_string(schedd));
        }
        if (kKind == "schedd" && (code == 266 || code == 267)) {
            Settings st;
            {
                std::lock_guard<std::mutex> g(settings_mtx);
                st = current;
            }
            if (code == 266)
                serveHistory(c, r, st);
            else
                serveTransfer(c, r, t.body, st);
            if (code == 266) return;
            continue;
        }
        if (answersWithInt(code)) {
            qvsim::XdrWriter w;
            w.putInt(0);
            c.sendRecord(w.bytes());
        }
    }
}

void listenOn(qvsim::Listener* l) {
    for (;;) {
        qvsim::Connection* c = new qvsim::Connection;
        std::string peer;
        if (!l->accept(*c, &peer, 1000)) {
            delete c;
            continue;
        }
        std::thread(serve, c, peer).detach();
    }
}

#if QVSIM_WITH_STARTD_REPORTS || QVSIM_WITH_SCHEDD_REPORTS
std::string myAddress(const std::string& host) {
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(res);
    return text;
}
#endif

// The route word's origin kind of this stand-in.
unsigned originKind() {
    if (kKind == "startd") return 4;
    if (kKind == "schedd") return 2;
    if (kKind == "negotiator") return 3;
    return 0;
}

// One empty-bodied or one-string transaction to the master on its
// Unix-domain socket in `comm`.
void tellMaster(const std::string& comm, unsigned code, const std::string* name) {
    qvsim::Connection c;
    qvsim::XdrWriter w;
    if (name) w.putString(*name);
    bool ok = c.connectUnix(comm + "/Quov_master_stream") &&
              c.sendTransaction(qvsim::routeWord(originKind(), 9, code), w.bytes());
    logLine(std::string(ok ? "sent " : "cannot send ") + std::to_string(code) + " to the master" +
            (name ? " naming " + *name : std::string()));
}

// The time-out QV_SIM_TIMEOUT asks of this kind, if any.
void sendTimeout(const std::string& comm) {
    const char* t = getenv("QV_SIM_TIMEOUT");
    std::string prefix = kKind + "=";
    if (!t || std::strncmp(t, prefix.c_str(), prefix.size()) != 0) return;
    std::string spec = t + prefix.size();
    size_t colon = spec.find(':');
    if (colon == std::string::npos) return;
    unsigned code = (unsigned)std::atoi(spec.substr(0, colon).c_str());
    std::string host = spec.substr(colon + 1);
    if (code != 66 && code != 192 && code != 197) return;
    tellMaster(comm, code, &host);
}

int usage() {
    std::fprintf(stderr, "usage: %s -f [-d] -c COMM [-C DIR] | -v\n", my_name.c_str());
    return 2;
}

}  // namespace

#if QVSIM_WITH_STEP_ENV
int serveStepEnvironment(int argc, char** argv);  // StarterStepSim.cpp
#endif
#if QVSIM_WITH_TASKS
int serveTasks(int argc, char** argv);  // StartdTaskSim.cpp
#endif

int main(int argc, char** argv) {
    my_name = argc > 0 && argv[0] ? argv[0] : "qvsim";
#if QVSIM_WITH_STEP_ENV
    // The step's socket of a starter (StarterStepSim.cpp).
    if (argc > 1 && std::strcmp(argv[1], "-s") == 0) return serveStepEnvironment(argc, argv);
#endif
#if QVSIM_WITH_TASKS
    // The task and sshd starts of a startd (StartdTaskSim.cpp).
    if (argc > 1 && std::strcmp(argv[1], "-t") == 0) return serveTasks(argc, argv);
#endif
    bool fg = false, drained = false;
    std::string comm, core;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-v") {
            std::printf("%-16s %s  %s  %s  %s  %d\n", my_name.c_str(), QV_RELEASE, QV_BUILD_LEVEL, QV_BUILD_DATE,
                        QV_BUILD_PLATFORM, QV_PROTOCOL_VERSION);
            return 0;
        } else if (a == "-f") {
            fg = true;
        } else if (a == "-d") {
            drained = true;
        } else if ((a == "-c" || a == "-C") && i + 1 < argc) {
            (a == "-c" ? comm : core) = argv[++i];
        } else {
            return usage();
        }
    }
    if (!fg || comm.empty()) return usage();

    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGHUP, SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    Settings st;
    if (!readSettings(st)) {
        std::fprintf(stderr, "%s: the configuration cannot be read\n", my_name.c_str());
        return 1;
    }
    log_path = st.log;
    {
        std::lock_guard<std::mutex> g(settings_mtx);
        current = st;
    }
    std::string line = "argv:";
    for (int i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
    logLine(line);
    if (drained) logLine("started drained");

    const char* ex = getenv("QV_SIM_EXIT");
    if (ex && std::strncmp(ex, (kKind + "=").c_str(), kKind.size() + 1) == 0) {
        int status = std::atoi(ex + kKind.size() + 1);
        logLine("exiting at once with status " + std::to_string(status));
        std::fflush(nullptr);
        _exit(status);
    }

    std::vector<std::unique_ptr<qvsim::Listener>> listeners;
    for (int port : st.ports) {
        std::unique_ptr<qvsim::Listener> l(new qvsim::Listener);
        if (!l->listenTcp("", port)) {
            logLine("cannot listen on port " + std::to_string(port));
            return 1;
        }
        logLine("listening on port " + std::to_string(port));
        std::thread(listenOn, l.get()).detach();
        listeners.push_back(std::move(l));
    }

    if (kKind == "negotiator") tellMaster(comm, 67, nullptr);
    sendTimeout(comm);

    std::atomic<bool> running(true);
    std::thread reporter;
#if QVSIM_WITH_STARTD_REPORTS
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string address = myAddress(host);
    const char* iv = getenv("QV_SIM_REPORT_INTERVAL");
    int interval = iv ? std::atoi(iv) : 2;
    if (!st.resd_host.empty() && st.resd_port > 0 && !address.empty() && interval > 0) {
        std::string resd_host = st.resd_host;
        int resd_port = st.resd_port;
        reporter = std::thread([&running, resd_host, resd_port, host, address, interval] {
            qvsim::StartdSim sim(resd_host, resd_port);
            sim.add(host, address);
            while (running) {
                sim.sendStartdInfo(0);
                for (int i = 0; i < interval * 10 && running; ++i) usleep(100000);
            }
            sim.sendShutdown(0);
        });
    }
#endif
#if QVSIM_WITH_SCHEDD_REPORTS
    // The schedd reports its machine (19) in state running with an empty
    // queue at start and then at every interval, and its shut-down (24)
    // at the end.
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    std::string address = myAddress(host);
    const char* iv = getenv("QV_SIM_REPORT_INTERVAL");
    int interval = iv ? std::atoi(iv) : 2;
    if (!st.resd_host.empty() && st.resd_port > 0 && !address.empty() && interval > 0) {
        std::string resd_host = st.resd_host;
        int resd_port = st.resd_port;
        std::string name = host;
        reporter = std::thread([&running, resd_host, resd_port, name, address, interval] {
            qvsim::ScheddSim sim(resd_host, resd_port, address);
            bool reported = false;
            while (running) {
                bool ok = sim.report(0, name);
                if (ok != reported) logLine(ok ? "reported the schedd's state to the resource manager"
                                               : "cannot report to the resource manager: " + sim.lastError());
                reported = ok;
                for (int i = 0; i < interval * 10 && running; ++i) usleep(100000);
            }
            sim.shutdown();
        });
    }
#endif

    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGHUP) {
            logLine("SIGHUP received; rereading the configuration");
            readSettings(st);
        } else if (sig == SIGUSR2) {
            logLine("SIGUSR2 received");
        } else if (sig == SIGUSR1) {
            logLine("SIGUSR1 received");
            sendTimeout(comm);
        } else {
            logLine(std::string(sig == SIGTERM ? "SIGTERM" : "SIGINT") + " received; exiting");
            break;
        }
    }
    running = false;
    if (reporter.joinable()) reporter.join();
    std::fflush(nullptr);
    _exit(0);
}

// Real databases for the tests: an SQLite file, and a PostgreSQL server
// started in a temporary directory (initdb and pg_ctl, as an unprivileged
// user when the test runs as root), each reachable through an ODBC data
// source of its own in a private odbc.ini (ODBCINI).
#ifndef QV_DB_TEST_SUPPORT_H
#define QV_DB_TEST_SUPPORT_H

#include <glob.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace qvtest {

// Runs a program with an argument vector (as `uid` when not -1); its exit status.
inline int runProgram(const std::vector<std::string>& argv, uid_t uid = (uid_t)-1, gid_t gid = (gid_t)-1,
                      const std::string& out = "/dev/null") {
    // What this process has buffered is written once, by this process.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (gid != (gid_t)-1 && setgid(gid) != 0) _exit(126);
        if (uid != (uid_t)-1 && setuid(uid) != 0) _exit(126);
        FILE* f = freopen(out.c_str(), "a", stdout);
        (void)f;
        f = freopen(out.c_str(), "a", stderr);
        (void)f;
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The directory of the PostgreSQL server programs, empty when none is installed.
inline std::string postgresBinDir() {
    glob_t g;
    std::string found;
    if (glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
        std::string p = g.gl_pathv[g.gl_pathc - 1];
        found = p.substr(0, p.rfind('/'));
    }
    globfree(&g);
    return found;
}

// The odbc.ini of a test: one data source per database.
class OdbcIni {
public:
    explicit OdbcIni(const std::string& dir) : path_(dir + "/odbc.ini") {
        writeFile(path_, "");
        writeFile(processDir() + "/odbc.ini", "");
        setenv("ODBCINI", (processDir() + "/odbc.ini").c_str(), 1);
        // The drivers as the system defines them, with their own logs off:
        // the system's odbcinst.ini may turn on the PostgreSQL driver's
        // communication log, which it writes to /tmp.
        std::string drivers, line;
        std::string sys = readFile("/etc/odbcinst.ini");
        for (size_t p = 0; p < sys.size();) {
            size_t e = sys.find('\n', p);
            line = sys.substr(p, e == std::string::npos ? std::string::npos : e - p);
            p = e == std::string::npos ? sys.size() : e + 1;
            std::string key = line.substr(0, line.find('='));
            while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
            if (key == "CommLog" || key == "Debug") continue;
            drivers += line + "\n";
            if (!line.empty() && line[0] == '[') drivers += "CommLog=0\nDebug=0\n";
        }
        writeFile(dir + "/odbcinst.ini", drivers);
        writeFile(processDir() + "/odbcinst.ini", drivers);
        setenv("ODBCSYSINI", processDir().c_str(), 1);
    }
    // Every data source has the driver's own logs off: the system's
    // odbcinst.ini may turn on the PostgreSQL driver's communication log,
    // which it writes to /tmp.
    void add(const std::string& dsn, const std::string& body) {
        std::string b = body.empty() || body.back() == '\n' ? body : body + "\n";
        text_ += "[" + dsn + "]\n" + b + "CommLog = 0\nDebug = 0\n\n";
        writeFile(path_, text_);
        writeFile(processDir() + "/odbc.ini", text_);
    }
    // The file for programs the test starts (ODBCINI); this process reads a copy.
    const std::string& path() const { return path_; }

private:
    // The driver manager settles where odbc.ini and odbcinst.ini are the
    // first time it looks, for the life of the process: this process's own
    // connections read copies kept in one directory for the whole process,
    // rewritten by each test, so a second test does not read the first one's
    // (removed) files.
    static const std::string& processDir() {
        static TempDir d;
        return d.path();
    }

    std::string path_;
    std::string text_;
};

// A PostgreSQL server of the test's own, on a Unix-domain socket in its directory.
class PostgresServer {
public:
    PostgresServer() {}
    ~PostgresServer() { stop(); }

    // Starts the server; false with `why` when it cannot (why names the reason).
    bool start(const std::string& dir, std::string& why) {
        bin_ = postgresBinDir();
        if (bin_.empty()) {
            why = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/pg_ctl)";
            return false;
        }
        dir_ = dir + "/pg";
        mkdir(dir_.c_str(), 0755);
        uid_t uid = (uid_t)-1;
        gid_t gid = (gid_t)-1;
        if (geteuid() == 0) {
            // initdb refuses root: the server runs as nobody.
            struct passwd* pw = getpwnam("nobody");
            if (!pw) {
                why = "no unprivileged user \"nobody\" to run PostgreSQL as";
                return false;
            }
            uid = pw->pw_uid;
            gid = pw->pw_gid;
            chmod(dir.c_str(), 0755);
            if (chown(dir_.c_str(), uid, gid) != 0) {
                why = "cannot give the server directory to nobody";
                return false;
            }
        }
        port_ = freePort();
        std::string log = dir_ + "/log";
        if (runProgram({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "quov", "-A", "trust", "-E", "UTF8",
                        "--no-sync"},
                       uid, gid, log) != 0) {
            why = "initdb failed: " + readFile(log);
            return false;
        }
        std::string opts = "-k " + dir_ + " -c listen_addresses= -p " + std::to_string(port_) + " -c fsync=off";
        if (runProgram({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-o", opts, "-l", dir_ + "/server.log", "-w", "-t",
                        "60", "start"},
                       uid, gid, log) != 0) {
            why = "pg_ctl start failed: " + readFile(log) + readFile(dir_ + "/server.log");
            return false;
        }
        uid_ = uid;
        gid_ = gid;
        running_ = true;
        return true;
    }
    void stop() {
        if (!running_) return;
        runProgram({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "-t", "60", "stop"}, uid_, gid_);
        running_ = false;
    }
    // The body of an odbc.ini data source for the database "postgres" as user
    // quov, through the socket directory (`socket_dir` where a program sees it elsewhere).
    std::string dataSource(const std::string& socket_dir = "") const {
        return "Driver = PostgreSQL Unicode\nServername = " + (socket_dir.empty() ? dir_ : socket_dir) +
               "\nPort = " + std::to_string(port_) + "\nDatabase = postgres\nUsername = quov\nCommLog = 0\nDebug = 0\n";
    }
    // The directory of the server's socket (and its data).
    const std::string& socketDir() const { return dir_; }
    bool running() const { return running_; }

private:
    std::string bin_, dir_;
    int port_ = 0;
    uid_t uid_ = (uid_t)-1;
    gid_t gid_ = (gid_t)-1;
    bool running_ = false;
};

inline std::string sqliteDataSource(const std::string& file) {
    return "Driver = SQLite3\nDatabase = " + file + "\nTimeout = 10000\n";
}

}  // namespace qvtest

#endif

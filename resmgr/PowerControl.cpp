/*
 * Suspends and wakes nodes by running an external power command, and keeps the power state of each
 * machine in step with the result. A mode request (258) goes through ChangeModePass into
 * PowerPass::run, which marks the chosen nodes as pending, runs one command for them and sorts its
 * answer into successes and errors. A wake ends later and elsewhere: the woken node reports back
 * (257), that handler sets PowerWorking, and chk_wakeup_timeout polls for the change. Power states
 * are guarded by the machine locks and the set of pending node names by a mutex of its own.
 */
#include "PowerControl.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Clock.h"
#include "CommandRoles.h"
#include "ConnectionStream.h"
#include "Dprintf.h"
#include "LockHold.h"
#include "Machine.h"
#include "NetProcess.h"
#include "PowerHost.h"
#include "PowerPolicy.h"
#include "QvCluster.h"
#include "QvMachine.h"
#include "QvRegion.h"
#include "QvStream.h"
#include "QvTextUtil.h"
#include "RefHold.h"
#include "Thread.h"

// Key under which the whole output is stored when the command failed for no particular host. It
// shares the map with host names, so code that walks the results of a state query has to pass over
// it, as SetPowerStates does.
const char* const kTrundixFailed = "trundix_failed";

namespace {

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace((unsigned char)s[b])) ++b;
    while (e > b && isspace((unsigned char)s[e - 1])) --e;
    return s.substr(b, e - b);
}

// "n1.a.b" gives "n1"; a name without a dot comes back unchanged.
std::string shortName(const std::string& name) {
    size_t dot = name.find('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// The machine of a host name, with a reference (empty when not in the table).
RefHold<Machine> lookUp(const string& name, const char* who) {
    return RefHold<Machine>::adopt(Machine::find_machine(name, 1), who);
}

// The pointer is borrowed from the holder, so the caller keeps the holder in scope while using it.
// Null stands both for an empty holder and for a machine that is not a QvMachine.
QvMachine* qvm(RefHold<Machine>& m) { return m ? dynamic_cast<QvMachine*>(m.get()) : nullptr; }

// Guards the set of pending names. It is taken while a machine lock is held, so no machine lock
// may be requested under it, or the two orders could deadlock.
std::mutex pending_mtx;
std::set<std::string>& pendingNodes() {
    // Allocated once and not deleted, so that a thread still running at process exit does not meet
    // a destroyed set.
    static std::set<std::string>* s = new std::set<std::string>;
    return *s;
}

void startThread(void (*fn)(void*), void* arg, const char* name, const char* who) {
    Thread::logStart(Thread::start(Thread::default_attrs, fn, arg, 0, name), who);
}

}  // namespace

// ---------------------------------------------------------------- table and texts

int checkNodeState(int op, int state) {
    // Returns 0 when the operation may go ahead, else a reason number that getReason turns into
    // text. A suspend of a node in PowerManualS3 gives 3, a wake of a working node gives 7, and a
    // node already in transition is refused for both operations (4 or 5). An operation that is
    // neither of the two gives 0 without a look at the state.
    if (op != POWER_SUSPEND && op != POWER_WAKE) return 0;
    const bool suspend = op == POWER_SUSPEND;
    switch (state) {
    case PowerWorking: return suspend ? 0 : 7;
    case PowerAutoS3: return suspend ? 2 : 0;
    case PowerManualS3: return suspend ? 3 : 0;
    case PowerStateW2S: return 4;
    case PowerStateS2W: return 5;
    case PowerError: return 8;
    case PowerOff: return 10;
    default: return 6;
    }
}

// Reasons 1 and 9 do not come from checkNodeState: the pass's filter gives 1 and PowerPass::run
// gives 9. Number 6 has no case here and takes the default text. So would 0, which is why callers
// ask for a text only when the reason is above 0.
void getReason(int code, string& text) {
    switch (code) {
    case 1: text = "has running jobs"; break;
    case 2: text = "in the standby state (by policy)"; break;
    case 3: text = "in the standby state (by command)"; break;
    case 4: text = "in the pending state (working to standby)"; break;
    case 5: text = "in the pending state (standby to working)"; break;
    case 7: text = "in the working state"; break;
    case 8: text = "in the error state (need to reboot)"; break;
    case 9: text = "Quov_startd is down"; break;
    case 10: text = "in the power off state"; break;
    default: text = "in the unknown state"; break;
    }
}

// {"n1.a", "n2.a"} gives "n1,n2", and an empty list gives an empty text. parseFailedCmdResult
// searches this list with commas as the borders of a name, so no blanks may be added.
void stripNodeName(const SimpleVector<string>& hosts, string& out) {
    std::string list;
    for (int i = 0; i < hosts.size(); ++i) {
        if (i) list += ",";
        list += shortName(hosts[i].c_str());
    }
    out = list.c_str();
}

// For the log: the command itself is started from the separate arguments, so nothing is quoted
// here.
string cmdText(const SimpleVector<string>& line) {
    std::string t;
    for (int i = 0; i < line.size(); ++i) {
        if (i) t += " ";
        t += line[i].c_str();
    }
    return string(t.c_str());
}

// Reads "host: value" lines into the map. For "n1: on\nn2: off\n" the first colon is at 2 and the
// newline at 6, so n1 gets "on" and the search resumes at 7; after n2 it resumes at 15, the end,
// finds no colon and returns 0. Entries already in the map stay unless the same host is named
// again.
int parseCmdResult(const string& output, PowerResults& results) {
    const std::string out(output.c_str());
    size_t pos = 0;
    for (;;) {
        size_t colon = out.find(':', pos);
        if (colon == std::string::npos) return 0;
        std::string host = trim(out.substr(pos, colon - pos));
        // The value runs to the end of the line, so further colons belong to it: "n1: Error:
        // timeout" stores "Error: timeout". A last line without a newline is taken to the end of
        // the text, and the position is then the size, which ends the loop.
        size_t nl = out.find('\n', colon + 1);
        std::string value = trim(out.substr(colon + 1, nl == std::string::npos ? std::string::npos : nl - colon - 1));
        pos = nl == std::string::npos ? out.size() : nl + 1;
        // The host as the cluster names it (its fully qualified name).
        string full = adjustHostName(host.c_str());
        // A host named twice keeps its last value.
        results[full.c_str()] = value;
        dprintfx(D_FULLDEBUG, "[EA]: %s: %s\n", full.c_str(), value.c_str());
    }
}

// Tells a failure of single hosts (0, with the host lines parsed) from a failure of the whole
// command (-1, with the results untouched). It relies on the host list being argument 1 of the
// line, where composeCmdStr and stateCmdStr put it.
int parseFailedCmdResult(const SimpleVector<string>& line, const string& output, PowerResults& results) {
    const std::string out(output.c_str());
    size_t colon = out.find(':');
    if (colon == std::string::npos) return -1;
    // The output is host lines only when it begins with a host of the
    // command's list: "trundix: cannot connect" is a failure of the whole.
    const std::string first = trim(out.substr(0, colon));
    if (first.empty() || line.size() < 2) return -1;
    // Commas are put around both the list and the name so that whole names are compared:
    // ",n10,n2," does not contain ",n1,".
    const std::string list = std::string(",") + line[1].c_str() + ",";
    if (list.find("," + first + ",") == std::string::npos) return -1;
    parseCmdResult(output, results);
    return 0;
}

// The text is a number of minutes from 1 to 10, returned as seconds: "3" gives 180. Null, empty,
// "0", "11" and "5x" give the default of 60; a number too big for strtol comes back as its limit
// and so fails the range test too.
int suspendWaitSeconds(const char* text) {
    if (!text || !*text) return 60;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > 10) return 60;
    return (int)v * 60;
}

// ---------------------------------------------------------------- running commands

int qvRunCommand(const SimpleVector<string>& argv, string& output, bool discard_stderr, int limit_s) {
    static const char* const who = "int ResMgrDaemon::ForkProcRunCmd(PowerCmdLine&, string&)";
    // The program must be an absolute path because execve does not search PATH. The result is -1
    // when nothing could be started, or else the raw wait status rather than the exit code: a
    // child that ends with _exit(1) after a failed execve gives 256. Callers therefore compare
    // with 0.
    if (argv.size() < 1 || argv[0].c_str()[0] != '/') return -1;
    const std::string path(argv[0].c_str());
    // Everything the child needs is made before the fork: after it only
    // async-signal-safe calls are made.
    std::vector<char*> args;
    // The pointers are borrowed from argv, which the caller keeps unchanged during the call. The
    // cast is there because execve takes non-const pointers; it does not write through them.
    for (int i = 0; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);
    // The child gets this one variable and nothing of the daemon's own environment.
    static char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path_env, nullptr};

    int fds[2];
    // The close-on-exec flag is set in the same call that makes the pipe. Otherwise a program
    // started by another thread at this moment could inherit the write end and hold back the end
    // of file the read loop waits for. The copies made by dup2 in the child do not carry the flag,
    // so they survive the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: can't create pipe. %d\n", errno);
        return -1;
    }
    int devnull = discard_stderr ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        if (devnull >= 0) ::close(devnull);
        output = "ERROR: fork error in ResMgrDaemon::ForkProcRunCmd.";
        dprintfx(D_ALWAYS, "ENERGY: ERROR: fork error.\n");
        dprintfx(D_ALWAYS, "ENERGY: %s rc = %d\n", who, -1);
        return -1;
    }
    if (pid == 0) {
        // The child alone becomes root: the daemon's threads keep their
        // identity. The raw system call changes this (only) thread.
        ::syscall(SYS_setresgid, 0, 0, 0);
        ::syscall(SYS_setresuid, 0, 0, 0);
        // Its own process group, so that a command past its time limit is
        // killed with whatever it started.
        ::setpgid(0, 0);
        // The framework blocks its signals in every thread and ignores
        // SIGPIPE; the program gets the default dispositions.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(fds[1], 1);
        // devnull is also -1 when /dev/null could not be opened; the error output then goes into
        // the pipe with the rest.
        if (devnull >= 0)
            ::dup2(devnull, 2);
        else
            ::dup2(fds[1], 2);
        // If descriptor 0 was closed, open returns 0 itself and no copy is needed. It is opened
        // without close-on-exec so that it stays open in the program in that case.
        int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0 && in != 0) ::dup2(in, 0);
        ::execve(path.c_str(), args.data(), envp);
        ::_exit(1);
    }
    ::setpgid(pid, pid);
    ::close(fds[1]);
    if (devnull >= 0) ::close(devnull);
    // The limit is of the real clock: it bounds a child process.
    const long long deadline = limit_s > 0 ? Clock::real().nowMs() + (long long)limit_s * 1000LL : 0;
    bool killed = false;
    char buf[1024];
    for (;;) {
        int wait_ms = -1;
        // A deadline of 0 means no limit, and poll then waits until there is output or the pipe is
        // closed.
        if (deadline) {
            long long left = deadline - Clock::real().nowMs();
            // A negative pid addresses the process group. setpgid is called on both sides of the
            // fork, so the group exists whichever process ran first; the second kill reaches the
            // child itself should the group be missing.
            if (left <= 0) {
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
                killed = true;
                break;
            }
            // Waits at most a second at a time and then looks at the clock again: with 2500 ms
            // left it waits 1000, with 300 left it waits 300.
            wait_ms = left > 1000 ? 1000 : (int)left;
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        int r = ::poll(&p, 1, wait_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) continue;
        // One byte is kept back for the terminator, since the piece is logged and appended as a C
        // string.
        ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
        if (n < 0 && errno == EINTR) continue;
        // End of file comes when the last copy of the write end is closed. The parent closed its
        // own after the fork; had it not, this loop would wait on itself after the child had gone.
        if (n <= 0) break;
        buf[n] = '\0';
        dprintfx(D_FULLDEBUG, "parent: %s\n", buf);
        output += buf;
    }
    ::close(fds[0]);
    int status = 0;
    // The child is collected after a kill too, so no zombie remains. A wait interrupted by a
    // signal is repeated; another error gives -1, so that an unknown outcome does not pass for
    // success.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = -1;
            break;
        }
    }
    dprintfx(D_FULLDEBUG, "ENERGY: Pravik pid = %u, status = %d.\n", (unsigned)pid, status);
    // The notice goes into the output as well as the log, because the output is what callers keep
    // as the text of the failure. A newline is put before it when the child's last line was cut
    // off, so that it stands on a line of its own.
    if (killed) {
        char line[160];
        snprintf(line, sizeof line, "%s was killed after %d seconds.", path.c_str(), limit_s);
        dprintfx(D_ALWAYS, "ENERGY: %s\n", line);
        if (output.length() > 0 && output.c_str()[output.length() - 1] != '\n') output += "\n";
        output += line;
        status = -1;
    }
    dprintfx(D_FULLDEBUG, "ENERGY: %s rc = %d\n", who, status);
    return status;
}

// Accepts version 2.7.1 and later. "trundix 2.7.0" is refused by the last comparison, 2.7.1 passes
// it, and 2.8.0 and 3.0.0 are settled earlier by minor and major.
bool trundixVersionAccepted(const char* line) {
    if (!line) return false;
    int major = 0, minor = 0, fix = 0;
    char suffix[100] = "";
    // The first word is skipped and not counted, so three conversions mean that all three numbers
    // were read; "trundix 2.7" gives two and is refused. The suffix is optional, and its width of
    // 99 leaves room for the terminator in the buffer.
    if (std::sscanf(line, "%*[^ ] %d.%d.%d%99[^ ]", &major, &minor, &fix, suffix) < 3) return false;
    if (major != 2) return major > 2;
    if (minor != 7) return minor > 7;
    return fix > 0;
}

// Walks the process directory and counts the entries whose status file shows this name and real
// user 0. A directory that cannot be opened counts as none. The kernel cuts a program's name to 15
// characters there, so a longer name would not match.
int countRootProcessesNamed(const char* name, const char* proc_dir) {
    DIR* d = ::opendir(proc_dir);
    if (!d) return 0;
    const pid_t self = ::getpid();
    int count = 0;
    while (struct dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        bool digits = *n != '\0';
        for (const char* p = n; *p; ++p)
            if (!isdigit((unsigned char)*p)) digits = false;
        // Process entries have names made of digits alone; the rest of the directory is something
        // else. The calling process does not count itself.
        if (!digits || atol(n) == (long)self) continue;
        // The status file: "Name:" is the executable's name (what a command
        // line mentions does not count), "Uid:" the real user first.
        std::string path = std::string(proc_dir) + "/" + n + "/status";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A process may end between the listing and the open; it is then simply not counted.
        if (fd < 0) continue;
        char buf[2048];
        ssize_t len = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (len <= 0) continue;
        buf[len] = '\0';
        std::string status(buf);
        std::string pname, uid;
        size_t at = status.find("Name:");
        if (at != std::string::npos) {
            size_t nl = status.find('\n', at);
            pname = trim(status.substr(at + 5, nl == std::string::npos ? std::string::npos : nl - at - 5));
        }
        // The newline in the pattern ties it to the start of a line. Its length is 5, the offset
        // used to step past it.
        at = status.find("\nUid:");
        if (at != std::string::npos) {
            size_t b = at + 5;
            while (b < status.size() && isspace((unsigned char)status[b])) ++b;
            // Stops at the first character that is not a digit, so "0\t0\t0\t0" gives "0", the
            // real user, and the other ids on the line are not looked at.
            size_t e2 = b;
            while (e2 < status.size() && isdigit((unsigned char)status[e2])) ++e2;
            uid = status.substr(b, e2 - b);
        }
        if (pname == name && uid == "0") ++count;
    }
    ::closedir(d);
    return count;
}

// ---------------------------------------------------------------- PowerControl

PowerControl::PowerControl(PowerHost& host, const string& program, int limit_s)
    : host_(host), program_(program), limit_s_(limit_s) {}

// With S3TEST in the environment the answer is 1 without a look at the processes.
int PowerControl::check_pravikd(const char* proc_dir) {
    if (getenv("S3TEST")) return 1;
    return countRootProcessesNamed("pravikd", proc_dir) > 0 ? 1 : 0;
}

// Gives 1 when the program is a regular file, runs with -v successfully and prints an accepted
// version on its first line. With S3TEST set, the failing paths give 1 as well, though the program
// is still run if it is there.
int PowerControl::check_trundix() {
    const bool test = getenv("S3TEST") != nullptr;
    // Only the fixed path: without that file support stays off.
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(program_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return test ? 1 : 0;
    SimpleVector<string> argv(0, 5);
    argv.insert(program_);
    argv.insert(string("-v"));
    string out;
    // Error output is dropped here so that a warning cannot take the place of the version line.
    int status = qvRunCommand(argv, out, true, limit_s_);
    if (status != 0) return test ? 1 : 0;
    std::string first(out.c_str());
    size_t nl = first.find('\n');
    if (nl != std::string::npos) first.resize(nl);
    if (first.size() > 99) first.resize(99);
    if (trundixVersionAccepted(first.c_str())) return 1;
    return test ? 1 : 0;
}

// Decides whether a node may be suspended at all. It must run a startd and no schedd, and must not
// be a central manager, resource manager or region manager, main or alternate, because the others
// need those nodes awake. The checks on the machine are passed over when the name is not in the
// table; the manager lists still apply. Without a cluster object there are no lists to consult and
// the node is capable.
bool PowerControl::S3Capable(const string& name, QvMachine* machine) {
    static const char* const who = "bool ResMgrDaemon::S3Capable(string, QvMachine*)";
    if (getenv("S3TEST")) return true;
    if (!host_.s3Support()) return false;
    if (machine) {
        if (!machine->get_startd_runs_here() || machine->get_schedd_runs_here()) return false;
    } else {
        RefHold<Machine> m = lookUp(name, who);
        if (QvMachine* q = qvm(m)) {
            // Both flags are copied out first so that the reference can be dropped before the
            // cluster is asked.
            int startd = q->get_startd_runs_here();
            int schedd = q->get_schedd_runs_here();
            m.reset();
            if (!startd || schedd) return false;
        }
    }
    QvCluster* c = host_.powerCluster();
    if (!c) return true;
    // Machines, not texts: a short name in a list names the node's full name.
    const Vector<string>& cms = c->get_central_managers();
    const Vector<string> rms = host_.resourceManagerList();
    // The first entry of each list is tested apart from the loops below, which log a match as an
    // alternate.
    if (cms.size() > 0 && Machine::nameCompare(cms[0], name) == 0) return false;
    if (rms.size() > 0 && Machine::nameCompare(rms[0], name) == 0) return false;
    for (int i = 0; i < cms.size(); ++i)
        if (Machine::nameCompare(cms[i], name) == 0) {
            dprintfx(D_FULLDEBUG, "%s: %s is alternate CM, disable S3\n", who, name.c_str());
            return false;
        }
    for (int i = 0; i < rms.size(); ++i)
        if (Machine::nameCompare(rms[i], name) == 0) {
            dprintfx(D_FULLDEBUG, "%s: %s is alternate resmgr, disable S3\n", who, name.c_str());
            return false;
        }
    const string sname(shortName(name.c_str()).c_str());
    std::vector<QvRegion*> found;
    c->getRegions(found);
    // The references are adopted before the first check, so that they are released on leaving even
    // for regions after the one that settles the answer.
    std::vector<RefHold<QvRegion>> regions;  // each with the reference getRegions took
    for (QvRegion* r : found) regions.push_back(RefHold<QvRegion>::adopt(r, who));
    bool capable = true;
    for (RefHold<QvRegion>& held : regions) {
        QvRegion* r = held.get();
        if (!r || !capable) continue;
        dprintfx(D_FULLDEBUG, "region = %p\n", (void*)r);
        Vector<string> mgrs(0, 5);
        r->get_region_mgr_list(mgrs);
        for (int k = 0; capable && k < mgrs.size(); ++k) {
            dprintfx(D_FULLDEBUG, "%s: [%d] regmgr_name = %s\n", who, k, mgrs[k].c_str());
            dprintfx(D_FULLDEBUG, "sname = %s, cdr = %s\n", sname.c_str(), mgrs[k].c_str());
            // A manager may be listed by its short or its full name, so both forms of the node's
            // name are compared.
            if (Machine::nameCompare(mgrs[k], name) == 0 || Machine::nameCompare(mgrs[k], sname) == 0) {
                dprintfx(D_FULLDEBUG, "%s: %s is regmgr, disable S3\n", who, name.c_str());
                capable = false;
            }
        }
    }
    return capable;
}

// Builds the arguments for one operation on a comma-separated host list. With the action
// "shutdown", a suspend of n1 and n2 becomes: program, "n1,n2", "suspend", "-w", "120", "-o".
// Whatever is not POWER_SUSPEND is written as a wake, so the caller has to check the operation
// first. The host list must stay at index 1, where parseFailedCmdResult reads it.
void PowerControl::composeCmdStr(int op, const string& hostlist, SimpleVector<string>& line) {
    static const char* const who = "void ResMgrDaemon::composeCmdStr(PowerOperation, string&, PowerCmdLine&)";
    line.clear();
    line.insert(program_);
    line.insert(hostlist);
    if (op == POWER_SUSPEND) {
        line.insert(string("suspend"));
        dprintfx(D_FULLDEBUG, "The nodes will enter S3: %s\n", hostlist.c_str());
    } else {
        line.insert(string("wake"));
        dprintfx(D_FULLDEBUG, "The nodes will be resumed from S3: %s\n", hostlist.c_str());
    }
    line.insert(string("-w"));
    line.insert(string("120"));
    // The option for the configured action is added to a wake as well as to a suspend; an action
    // with another name adds nothing.
    const string action = host_.suspendAction();
    if (action == "shutdown") line.insert(string("-o"));
    if (action == "reset") line.insert(string("-r"));
    dprintfx(D_FULLDEBUG, "%s: Energy: command line is %s\n", who, cmdText(line).c_str());
}

// Same layout as composeCmdStr, with the host list at index 1, but asking for the state and
// without the action's option.
void PowerControl::stateCmdStr(const string& hostlist, SimpleVector<string>& line) {
    line.clear();
    line.insert(program_);
    line.insert(hostlist);
    line.insert(string("state"));
    line.insert(string("-w"));
    line.insert(string("120"));
}

// Error output is kept together with the normal output, so a failure's message is at hand for the
// parsers and for the reply.
int PowerControl::ForkProcRunCmd(const SimpleVector<string>& line, string& output) {
    dprintfx(D_FULLDEBUG, "%s: Enter\n", "int ResMgrDaemon::ForkProcRunCmd(PowerCmdLine&, string&)");
    return qvRunCommand(line, output, false, limit_s_);
}

// After a failed command the result is still 0 if the output was host lines; the map then holds
// what each host answered. With -1 the whole output is under kTrundixFailed.
int PowerControl::GetPowerState(const SimpleVector<string>& line, PowerResults& results) {
    static const char* const who = "int ResMgrDaemon::GetPowerState(PowerCmdLine&, PowerResults&)";
    dprintfx(D_FULLDEBUG, "%s: Enter\n", who);
    string out;
    int rc = 0;
    if (ForkProcRunCmd(line, out) == 0) {
        parseCmdResult(out, results);
    } else {
        rc = parseFailedCmdResult(line, out, results);
        if (rc != 0) results[kTrundixFailed] = out.c_str();
    }
    dprintfx(D_FULLDEBUG, "%s: Leave\n", who);
    return rc;
}

// On success the results stay empty: an empty map with 0 means that no host reported an error.
// After a partial failure just the hosts in error are stored, so "n1: suspend\nn2: Error: timeout"
// leaves n2 alone. With -1 the whole output is under kTrundixFailed.
int PowerControl::ChangePowerState(const SimpleVector<string>& line, int op, PowerResults& results) {
    static const char* const who = "int ResMgrDaemon::ChangePowerState(PowerCmdLine&, PowerOperation, PowerResults&)";
    dprintfx(D_FULLDEBUG, "%s: Enter(%d)\n", who, op);
    string out;
    int rc = 0;
    if (ForkProcRunCmd(line, out) != 0) {
        // Parsed into a map of its own because PowerPass::run takes each entry of the results as a
        // failed host.
        PowerResults tmp;
        rc = parseFailedCmdResult(line, out, tmp);
        if (rc != 0) {
            results[kTrundixFailed] = out.c_str();
        } else {
            for (auto& e : tmp) {
                if (e.second.find("Error") == std::string::npos) continue;
                results[e.first] = e.second;
                dprintfx(D_FULLDEBUG, "%s: %s: %s.\n", who, e.first.c_str(), e.second.c_str());
            }
        }
    }
    dprintfx(D_FULLDEBUG, "%s: Leave(%d)\n", who, op);
    return rc;
}

// Brings the recorded states in line with the answers of a state query. Hosts missing from the
// machine table are logged and otherwise left out. hosts and states are filled side by side, so
// entry i of one belongs to entry i of the other, and they are reported once after the loop, with
// no machine lock held.
void PowerControl::SetPowerStates(const PowerResults& results) {
    static const char* const who = "void ResMgrDaemon::SetPowerStates(PowerResults&)";
    dprintfx(D_FULLDEBUG, "%s: Energy: begins.\n", who);
    Vector<string> hosts(0, 5);
    Vector<int> states(0, 5);
    bool suspended = false;
    for (const auto& e : results) {
        if (e.first == kTrundixFailed) continue;
        const string host(e.first.c_str());
        RefHold<Machine> m = lookUp(host, who);
        if (QvMachine* q = qvm(m)) {
            // Stays in force for an answer that is none of the three known words, such as an error
            // text.
            int state = PowerError;
            WRITE_LOCK_HOLD(hold, q->machineLock(), q->lockName());
            if (e.second == "suspend") {
                // The answer does not tell a suspend by policy from one by command; it is recorded
                // as PowerManualS3.
                state = PowerManualS3;
                q->set_startd_state(string("Idle"));
                q->setFlags(0x1204);
                suspended = true;
            } else if (e.second == "on") {
                state = PowerWorking;
            } else if (e.second == "off") {
                state = PowerOff;
            }
            q->set_power_state(state);
            hold.release();
            hosts.insert(host);
            states.insert(state);
        }
        dprintfx(D_FULLDEBUG, "%s: %s: %s.\n", who, host.c_str(), e.second.c_str());
    }
    if (hosts.size() > 0) {
        dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' latest power states.\n", who);
        reportPowerStates(hosts, states);
    }
    if (suspended) {
        host_.needMachineUpdate();
        dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", 1);
    }
    dprintfx(D_FULLDEBUG, "%s: Energy: ends.\n", who);
}

// Sets one state on the listed nodes; names not in the table are passed over. The pending mark
// follows the state: set for the two transitions, cleared for the rest. Both change under the
// machine lock, so they agree for whoever holds it.
void PowerControl::chg_power_state(const Vector<string>& nodes, int state) {
    static const char* const who = "void ResMgrDaemon::chg_power_state(Vector<string>&, PowerStates)";
    for (int i = 0; i < nodes.size(); ++i) {
        RefHold<Machine> m = lookUp(nodes[i], who);
        QvMachine* q = qvm(m);
        if (!q) continue;
        WRITE_LOCK_HOLD(hold, q->machineLock(), q->lockName());
        q->set_power_state(state);
        setPending(nodes[i], state == PowerStateW2S || state == PowerStateS2W);
        dprintfx(D_FULLDEBUG, "%s: succ nodes: [%d] %s, %p\n", who, i, nodes[i].c_str(), (void*)q);
    }
}

// Waits until the nodes are in PowerWorking or the time is up. It returns those that are not back
// and also removes them from the caller's list, which then serves as the list of successes. The
// change it waits for is made by another thread under the machine's exclusive lock, so the caller
// must hold none of these locks. An empty list returns at once.
Vector<string> PowerControl::chk_wakeup_timeout(Vector<string>& nodes) {
    static const char* const who = "Vector<string> ResMgrDaemon::chk_wakeup_timeout(Vector<string>&)";
    Vector<string> left(0, 5);
    // With a poll of 5 seconds the budget goes 115, 110 and so on to -5: 25 checks with 24 sleeps
    // between them, 120 seconds in all. The last check is followed by a break and not by another
    // sleep.
    for (int budget = 120; budget > -5;) {
        // Emptied each round, so that in the end it holds what the last check found and not nodes
        // that came back in between.
        left.clear();
        budget -= kWakePollSeconds;
        dprintfx(D_FULLDEBUG, "[EA]: check if the nodes were waken up after trundix succeeded every 5s\n");
        if (nodes.size() == 0) break;
        int back = 0;
        for (int i = 0; i < nodes.size(); ++i) {
            RefHold<Machine> m = lookUp(nodes[i], who);
            QvMachine* q = qvm(m);
            if (!q) continue;
            dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", who, nodes[i].c_str());
            int state;
            {
                // Shared and held just for the read: a lock kept through the sleep would shut out
                // the handler that records the node's return.
                READ_LOCK_HOLD(hold, q->machineLock(), q->lockName());
                dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", who, nodes[i].c_str());
                state = q->get_power_state();
            }
            dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", who, nodes[i].c_str());
            if (state == PowerWorking)
                ++back;
            else
                left.insert(nodes[i]);
        }
        if (back >= nodes.size()) break;
        if (budget <= -5) break;
        Clock::power().sleep(kWakePollSeconds);
    }
    for (int i = 0; i < left.size(); ++i) {
        dprintfx(D_FULLDEBUG, "[EA]: node %s was not recovered after 120s.\n", left[i].c_str());
        int at = nodes.locate(left[i]);
        if (at >= 0) nodes.remove(at);
    }
    if (left.size() == 0) dprintfx(D_FULLDEBUG, "[EA]: All node were recovered.\n");
    return left;
}

bool PowerControl::pending(const string& node) {
    std::lock_guard<std::mutex> lk(pending_mtx);
    return pendingNodes().count(node.c_str()) != 0;
}

// Setting a mark twice or clearing a missing one changes nothing. The callers here hold the
// machine's exclusive lock, which keeps the mark and the state together.
void PowerControl::setPending(const string& node, bool on) {
    std::lock_guard<std::mutex> lk(pending_mtx);
    if (on)
        pendingNodes().insert(node.c_str());
    else
        pendingNodes().erase(node.c_str());
}

// ---------------------------------------------------------------- the pass

void PowerPass::refused(const string& name, int, const string& text) {
    // Default for a pass that keeps no record of refusals; ChangeModePass replaces it to fill the
    // reply.
    dprintfx(D_FULLDEBUG, "[EA]: Can not change power state on %s: %s\n", name.c_str(), text.c_str());
}

void PowerPass::failed(const string& text) { dprintfx(D_ALWAYS, "[EA]: Failed to call trundix: %s.\n", text.c_str()); }

// Takes a list of nodes through one suspend or wake and returns how many were accepted, also when
// the command then failed; 0 means none was accepted or the pass was abandoned. accepted, previous
// and states run in parallel and are not cleared at the start, so a pass object serves for one
// run. `suspended` is the state given to nodes that were suspended; a wake leaves its nodes in
// PowerStateS2W for the caller to wait for.
int PowerPass::run(PowerControl& pc, const Vector<string>& nodes, int op, int suspended) {
    static const char* const who = "void ResMgrDaemon::powerPass(Vector<string>&, PowerOperation)";
    const int pending_state = op == POWER_SUSPEND ? PowerStateW2S : PowerStateS2W;
    // 1. Selection and marks.
    for (int i = 0; i < nodes.size(); ++i) {
        RefHold<Machine> m = lookUp(nodes[i], who);
        QvMachine* q = qvm(m);
        if (!q) continue;
        int reason = 0;
        {
            // Held from the reading of the state to the marking, so two passes cannot both accept
            // a node: the second finds the pending state and is refused. The same happens to the
            // second mention of a name within one list.
            WRITE_LOCK_HOLD(hold, q->machineLock(), q->lockName());
            const int state = q->get_power_state();
            // Called with the machine's exclusive lock held, so an override must not take that
            // lock again. A negative answer drops the node without a call of refused.
            reason = filter(q, nodes[i], op);
            if (reason < 0) continue;
            // A stopped startd is a reason just for a node recorded as working. A node in standby
            // may well have its startd Down and must still be open to a wake.
            if (reason == 0 && q->get_startd_state() == "Down" && state == PowerWorking) reason = 9;
            if (reason == 0) {
                dprintfx(D_FULLDEBUG, "%s: %s is in %d state\n", who, nodes[i].c_str(), state);
                reason = checkNodeState(op, state);
            }
            if (reason == 0) {
                accepted.insert(nodes[i]);
                // Kept for the two ways back, a pass given up and a command failed as a whole.
                previous.insert(state);
                states.insert(pending_state);
                PowerControl::setPending(nodes[i], true);
                q->set_power_state(pending_state);
            }
        }
        if (reason > 0) {
            string text;
            getReason(reason, text);
            refused(nodes[i], reason, text);
        }
    }
    // 2.
    if (accepted.size() == 0) return 0;
    // Asked once all nodes are sorted, since an override may decide by the refusals collected so
    // far. Clearing the lists afterwards makes an abandoned pass look like one with nothing
    // accepted; the abandoned flag tells them apart.
    if (!proceed()) {
        abandoned = true;
        for (int i = 0; i < accepted.size(); ++i) {
            RefHold<Machine> m = lookUp(accepted[i], who);
            QvMachine* q = qvm(m);
            if (!q) continue;
            WRITE_LOCK_HOLD(hold, q->machineLock(), q->lockName());
            PowerControl::setPending(accepted[i], false);
            q->set_power_state(previous[i]);
        }
        accepted.clear();
        previous.clear();
        states.clear();
        return 0;
    }
    // 3. The pending marks.
    dprintfx(D_FULLDEBUG, pendingMessage(), who, pending_state);
    // Told before the command is started, because the command can take long and the nodes are
    // already marked.
    reportPowerState(accepted, pending_state);
    // 4. One command for all.
    string list;
    // The command gets short names, but its answers are stored under full ones. That is why step 6
    // compares names as machines and not as texts.
    stripNodeName(accepted, list);
    SimpleVector<string> line(0, 5);
    pc.composeCmdStr(op, list, line);
    // Runs with no machine lock held; the pending state is what keeps other passes off these nodes
    // meanwhile.
    int rc = pc.ChangePowerState(line, op, results);
    if (rc != 0) {
        // 5. Failed as a whole: every node back to its state before.
        command_failed = true;
        // ChangePowerState has stored the text under this key whenever its result is not 0.
        failure_text = results[kTrundixFailed].c_str();
        failed(failure_text);
        for (int i = 0; i < accepted.size(); ++i) {
            RefHold<Machine> m = lookUp(accepted[i], who);
            QvMachine* q = qvm(m);
            if (!q) continue;
            WRITE_LOCK_HOLD(hold, q->machineLock(), q->lockName());
            PowerControl::setPending(accepted[i], false);
            q->set_power_state(previous[i]);
        }
        dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' previous state as calling trundix failed.\n", who);
        reportPowerStates(accepted, previous);
        // accepted stays filled and success stays empty, so the caller can tell which nodes were
        // meant and that none succeeded.
        return accepted.size();
    }
    // 6. Hosts reported with an error, matched to the accepted names as
    // machines; a host that was not accepted is logged and ignored.
    success = accepted;
    for (const auto& e : results) {
        const string host(e.first.c_str());
        int at = -1;
        for (int i = 0; at < 0 && i < accepted.size(); ++i)
            if (Machine::nameCompare(accepted[i], host) == 0) at = i;
        if (at < 0) {
            dprintfx(D_ALWAYS, "%s: %s is reported by the power command but was not in its host list: ignored.\n", who,
                     host.c_str());
            continue;
        }
        dprintfx(D_FULLDEBUG, "%s: can't change power state due to %s\n", host.c_str(), e.second.c_str());
        // Absent if an earlier entry already named the same machine; the rest of the step can then
        // be repeated without harm to the lists.
        int s = success.locate(accepted[at]);
        if (s >= 0) success.remove(s);
        RefHold<Machine> m = lookUp(accepted[at], who);
        if (QvMachine* q = qvm(m)) {
            WRITE_LOCK_HOLD(hold, q->machineLock(), q->lockName());
            PowerControl::setPending(accepted[at], false);
            q->set_power_state(PowerError);
        }
        states[at] = PowerError;
        errors.insert(accepted[at]);
        hostError(accepted[at], string(e.second.c_str()));
    }
    // 7. A suspend's outcome.
    if (op == POWER_SUSPEND) {
        // The final state is no transition, so this also clears the pending marks. Nodes of a wake
        // are skipped here: they keep both until they report back or their wait runs out, and
        // their errors are left for the caller to report.
        pc.chg_power_state(success, suspended);
        for (int i = 0; i < accepted.size(); ++i)
            if (success.locate(accepted[i]) >= 0) states[i] = suspended;
        dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' latest power states suspend/error.\n", who);
        reportPowerStates(accepted, states);
    }
    return accepted.size();
}

// nodes[i] goes with states[i], so the lists must have the same length and order. Without a
// network process nothing is built or sent.
void reportPowerStates(const Vector<string>& nodes, const Vector<int>& states) {
    if (NetProcess::theNetProcess)
        NetProcess::theNetProcess->queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(nodes, states));
}

void reportPowerState(const Vector<string>& nodes, int state) {
    if (NetProcess::theNetProcess)
        NetProcess::theNetProcess->queueNegotiator(new ChgPowerStateRetCodeOutboundTransaction(nodes, state));
}

// Thread body that owns the list it is given: it copies the list, frees it and then sleeps, so the
// starter must pass a heap object and not touch it again. Null is taken as an empty list.
void AddPowerChkList(void* hosts) {
    static const char* const who = "void ResMgrDaemon::AddPowerChkList(void*)";
    Vector<string> list(0, 5);
    if (hosts) {
        list = *static_cast<Vector<string>*>(hosts);
        delete static_cast<Vector<string>*>(hosts);
    }
    dprintfx(D_FULLDEBUG, "%s: [EA]: begins.\n", who);
    const int wait = suspendWaitSeconds(getenv("SUSPEND_WAIT"));
    Clock::power().sleep(wait);
    // Fetched after the sleep and not before, since the host object may have changed in the
    // meantime. If there is none, the nodes are dropped.
    PowerHost* h = PowerHost::current();
    for (int i = 0; h && i < list.size(); ++i) {
        dprintfx(D_FULLDEBUG, "%s: [EA]: add %s into policy check list %d s later.\n", who, list[i].c_str(), wait);
        h->policyCheckListAdd(list[i]);
    }
    dprintfx(D_FULLDEBUG, "%s: [EA]: ends.\n", who);
}

// ---------------------------------------------------------------- 257

void SendPowerModeCmdInboundTransaction::do_command() {
    // Records that a woken node is back. It turns PowerStateS2W into PowerWorking, which is what
    // chk_wakeup_timeout polls for. A sender below version 230 is ignored. ok_flag is cleared when
    // the host name cannot be read; a refused report leaves it as it is.
    static const char* const who = "virtual void SendPowerModeCmdInboundTransaction::do_command()";
    dprintfx(D_FULLDEBUG, "SendPowerModeCmdInboundTransaction: recv power state from %s.\n",
             machine->getName().c_str());
    if (remoteVersion() >= 230) {
        PowerHost* h = PowerHost::current();
        stream->decode();
        if (!h || !h->s3Support()) {
            dprintfx(D_FULLDEBUG, "SendPowerModeCmdInboundTransaction: S3 function is disabled.\n");
            stream->skiprecord();
            return;
        }
        string host;
        if (!stream->route(host)) {
            dprintfx(D_ALWAYS, "SendPowerModeCmdInboundTransaction: Cannot receive power state from %s\n",
                     machine->getName().c_str());
            ok_flag = 0;
            return;
        }
        stream->skiprecord();
        // Declared outside the block below because it holds the reference that keeps q valid to
        // the end of the method.
        RefHold<Machine> found;
        // Without regions the sender's own machine is the one meant. A report naming another host
        // then fails the test for its own machine, and the relay test too, as that asks for
        // regions.
        Machine* node = machine;
        if (h->regionsConfigured()) {
            found = lookUp(host, who);
            node = found.get();
        }
        QvMachine* q = node ? dynamic_cast<QvMachine*>(node) : nullptr;
        if (!q) {
            dprintfx(D_ALWAYS, "SendPowerModeCmdInboundTransaction: Failed to find startd machine %s\n", host.c_str());
            return;
        }
        // The node's own machine may say it is back; for another machine
        // only the active region manager of the node's region, from a
        // privileged process of its machine (its relay).
        bool own = Machine::nameCompare(machine->getName(), host) == 0 &&
                   Machine::nameCompare(machine->getName(), q->getName()) == 0;
        if (!own) {
            NetProcess* np = NetProcess::theNetProcess;
            const ConnectionStream* cs = dynamic_cast<const ConnectionStream*>(stream);
            QvMachine* sender = dynamic_cast<QvMachine*>(machine);
            // The order matters: the null tests on np and sender come before their use further
            // along.
            bool relay = np && sender && h->regionsConfigured() && q != machine &&
                         np->senderInRole(ROLE_ACTIVE_REGION_MGR, cs, machine) &&
                         np->privilegedProcessOf(cs, machine, machine) && sender->getMyRegion() == q->getMyRegion();
            if (!relay) {
                dprintfx(D_ALWAYS,
                         "SendPowerModeCmdInboundTransaction: %s may not report for %s: the power state is not "
                         "changed.\n",
                         machine->getName().c_str(), host.c_str());
                return;
            }
        }
        bool changed = false;
        int state = 0;
        {
            WRITE_LOCK_HOLD(hold, q->machineLock(), q->lockName());
            state = q->get_power_state();
            // Just a node in the middle of a wake is changed. A second report finds PowerWorking
            // and does nothing, and a node set to PowerError because its wait ran out keeps that
            // state.
            if (state == PowerStateS2W) {
                q->set_power_state(PowerWorking);
                PowerControl::setPending(q->getName(), false);
                changed = true;
            }
        }
        if (changed) {
            dprintfx(D_FULLDEBUG,
                     "SendPowerModeCmdInboundTransaction: Update CM to change %s's power state from suspend to "
                     "working.\n",
                     q->getName().c_str());
            Vector<string> one(0, 5);
            one.insert(q->getName());
            reportPowerState(one, PowerWorking);
        } else {
            dprintfx(D_FULLDEBUG,
                     "SendPowerModeCmdInboundTransaction: Keep the current power state %d for %s as it is not in S3 "
                     "state.\n",
                     state, q->getName().c_str());
        }
    }
    dprintfx(D_FULLDEBUG, "SendPowerModeCmdInboundTransaction: leave.\n");
}

// ---------------------------------------------------------------- 258

namespace {

const char* const k258 = "virtual void ChangePowerModeCmdInboundTransaction::do_command()";

// The reply texts of an administrator's request and the failed list of a
// schedd's, filled by the pass.
struct ChangeModePass : PowerPass {
    // The host list is held by reference and must outlive the pass. texts gets one empty entry per
    // host, so both share their indexes, and an entry still empty at the end means there is
    // nothing to say about that host.
    ChangeModePass(PowerHost& h, int from_, int mode_, const Vector<string>& hosts_)
        : host(h), from(from_), mode(mode_), hosts(hosts_) {
        for (int i = 0; i < hosts.size(); ++i) texts.insert(string());
    }
    int filter(QvMachine* m, const string& name, int op) override {
        dprintfx(D_FULLDEBUG, "%s: [%d] name = %s, %p, phase = %d\n", k258, hosts.locate(name), name.c_str(), (void*)m,
                 op);
        // Jobs stop a suspend but not a wake. The count is taken under the machine lock that
        // PowerPass::run holds.
        int jobs = host.runningJobsOn(m);
        dprintfx(D_FULLDEBUG, "%s: job count = %d\n", k258, jobs);
        if (jobs && op == POWER_SUSPEND) return 1;
        // Remembered for refused, which run calls for the same node before going on to the next.
        // When jobs stop the node this line is not reached, and the field may still describe an
        // earlier node; refused leaves at reason 1 before reading it.
        state_now = m->get_power_state();
        return 0;
    }
    void refused(const string& name, int reason, const string& text) override {
        setText(name, text);
        if (reason == 1 || reason == 9) return;
        dprintfx(D_FULLDEBUG, "[EA]: Can not change power state on %s: %s\n", name.c_str(), text.c_str());
        // For a schedd a node that already works is no failure. One that someone else is waking
        // (PowerStateS2W) is waited for, and one in another state, such as PowerOff, is reported
        // as failed.
        if (from == QV_XactSchedd && state_now != PowerWorking) {
            if (state_now == PowerStateS2W)
                pending_wake.insert(name);
            else
                failed_list.insert(name);
        }
    }
    void hostError(const string& name, const string& text) override {
        failed_list.insert(name);
        setText(name, text);
    }
    void setText(const string& name, const string& text) {
        // Goes on after a match, so a host listed twice gets its text in both places.
        for (int i = 0; i < hosts.size(); ++i)
            if (hosts[i] == name) texts[i] = text;
    }

    bool proceed() override {
        // An administrator's request goes on with whatever nodes it can have; a schedd's needs
        // them all.
        if (from != QV_XactSchedd || failed_list.size() == 0) return true;
        // The job cannot have all its nodes: nothing is woken for it, and
        // the nodes marked go back to their states before (the central
        // manager was told nothing of them).
        dprintfx(D_FULLDEBUG,
                 "[EA]: QV will not wake up the nodes to run the job because some nodes are in error state.\n");
        pending_wake.clear();
        return false;
    }

    PowerHost& host;
    int from;
    int mode;
    const Vector<string>& hosts;
    int state_now = PowerWorking;
    Vector<string> texts{0, 5};
    Vector<string> failed_list{0, 5};
    Vector<string> pending_wake{0, 5};
};

// Steps 3 to 7 of 258 on a requester allowed and suspend support on.
void runChangeMode(PowerControl& pc, ChangeModePass& pass, Vector<string>& reply) {
    // Runs the pass, waits for a wake to finish and fills the reply. An administrator gets one
    // text per host in the order asked. A schedd gets the hosts it cannot use, and an empty list
    // means the job may run.
    static const char* const who = k258;
    const bool schedd = pass.from == QV_XactSchedd;
    pass.run(pc, pass.hosts, pass.mode, pass.from == QV_XactAPI ? PowerManualS3 : PowerAutoS3);
    // PowerPass::run does not ask proceed when nothing was accepted, so the same rule is applied
    // here: with a failed node there is no point in waiting for the pending ones.
    if (schedd && pass.failed_list.size() > 0 && !pass.abandoned && pass.accepted.size() == 0) {
        dprintfx(D_FULLDEBUG,
                 "[EA]: QV will not wake up the nodes to run the job because some nodes are in error state.\n");
        pass.pending_wake.clear();
    }
    Vector<string> woken(0, 5);
    if (pass.accepted.size() > 0) {
        if (pass.command_failed) {
            for (int i = 0; i < pass.accepted.size(); ++i) pass.setText(pass.accepted[i], pass.failure_text);
            // The job cannot have the nodes the command did not wake.
            if (schedd) pass.failed_list.insert(pass.accepted);
        }
        if (pass.mode == POWER_WAKE) {
            // A copy, because chk_wakeup_timeout takes the missing nodes out of the list it is
            // given.
            Vector<string> success = pass.success;
            if (schedd && pass.pending_wake.size() > 0) {
                dprintfx(D_FULLDEBUG, "%s: [EA]: %d nodes are in pending state, need to check here.\n", who,
                         pass.pending_wake.size());
                // Nodes that another request is waking join the list, so a single wait covers both
                // kinds.
                success.insert(pass.pending_wake);
            }
            Vector<string> not_back = pc.chk_wakeup_timeout(success);
            if (schedd) {
                // Comes before the loop, which thins out not_back: the schedd must hear of the
                // missing nodes that another request is waking too.
                pass.failed_list.insert(not_back);
                // Nodes being woken by another request leave both lists. Their state is not this
                // request's to set to PowerError, and they do not count as woken by it.
                for (int i = 0; i < pass.pending_wake.size(); ++i) {
                    const string& p = pass.pending_wake[i];
                    int at = not_back.locate(p);
                    if (at >= 0) {
                        dprintfx(D_FULLDEBUG,
                                 "%s: [EA]: Remove %s from failed node list as these nodes' power state has been set "
                                 "already.\n",
                                 who, p.c_str());
                        not_back.remove(at);
                    }
                    at = success.locate(p);
                    if (at >= 0) {
                        dprintfx(D_FULLDEBUG,
                                 "%s: [EA]: Remove %s from success node list as these nodes' power state has been "
                                 "set already.\n",
                                 who, p.c_str());
                        success.remove(at);
                    }
                }
                woken = success;
            }
            pc.chg_power_state(not_back, PowerError);
            // The pass has set these nodes to PowerError but does not report them for a wake, so
            // they go out here together with the ones that timed out.
            Vector<string> errors = pass.errors;
            for (int i = 0; i < not_back.size(); ++i) {
                errors.insert(not_back[i]);
                pass.setText(not_back[i], string("Failed to resume."));
            }
            if (errors.size() > 0) {
                dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' latest power states PowerError.\n", who);
                reportPowerState(errors, PowerError);
            }
        }
    } else if (schedd) {
        if (pass.pending_wake.size() > 0) {
            dprintfx(D_FULLDEBUG,
                     "%s: [EA]: %d nodes needed for the job are already in pending state, wait here to check if the "
                     "nodes' power state can be changed to PowerWorking.\n",
                     who, pass.pending_wake.size());
            // Nothing is lost by the assignment: had there been a failed node, pending_wake would
            // have been cleared above or in proceed. A node that does not come back is named in
            // the reply, but its state is left alone.
            pass.failed_list = pc.chk_wakeup_timeout(pass.pending_wake);
        }
        if (pass.failed_list.size() == 0)
            dprintfx(D_FULLDEBUG, "%s: [EA]: All nodes needed for the job are already in working state, run the job.\n",
                     who);
    }
    if (pass.from == QV_XactAPI) {
        reply = pass.texts;
    } else if (schedd) {
        reply = pass.failed_list;
        // The job will not run, so the nodes woken for it would stay awake unused; they are
        // offered to the policy again after a delay.
        if (pass.failed_list.size() > 0 && woken.size() > 0) {
            dprintfx(D_FULLDEBUG, "%s: [EA]: Add %d nodes into policy check list as %d nodes failed to wake up.\n", who,
                     woken.size(), pass.failed_list.size());
            // On the heap because the thread outlives this call; AddPowerChkList frees it.
            startThread(&AddPowerChkList, new Vector<string>(woken), "AddPowerChkList", who);
        }
    }
}

}  // namespace

// Reads the requester's kind, the mode and a counted host list, then answers with a counted list
// of texts. The reply is sent after the whole pass, so a wake may keep the requester waiting for
// minutes. A sender below version 230 gets no reply.
void ChangePowerModeCmdInboundTransaction::do_command() {
    static const char* const who = k258;
    dprintfx(D_FULLDEBUG, "ChangePowerModeCmdInboundTransaction: begin.\n");
    if (remoteVersion() < 230) {
        dprintfx(D_FULLDEBUG, "ChangePowerModeCmdInboundTransaction: end.\n");
        return;
    }
    stream->decode();
    int from = 0, mode = 0, n = 0;
    if (!stream->route(from) || !stream->route(mode)) {
        dprintfx(D_ALWAYS, "%s: Error receiving power mode. \n", who);
        stream->skiprecord();
        ok_flag = 0;
        return;
    }
    // The count is bounded (at most 1048576) before it drives the loop below.
    if (!stream->route(n) || n < 0 || n > (1 << 20)) {
        dprintfx(D_ALWAYS, "%s: Error receiving host list size. \n", who);
        stream->skiprecord();
        ok_flag = 0;
        return;
    }
    Vector<string> hosts(0, 5);
    for (int i = 0; i < n; ++i) {
        string h;
        if (!stream->route(h)) {
            dprintfx(D_ALWAYS, "%s: Error receiving host list. \n", who);
            stream->skiprecord();
            ok_flag = 0;
            return;
        }
        hosts.insert(h);
    }
    stream->skiprecord();
    dprintfx(D_FULLDEBUG, "ChangePowerModeCmdInboundTransaction: from = %d.\n", from);

    PowerHost* host = PowerHost::current();
    NetProcess* np = NetProcess::theNetProcess;
    const ConnectionStream* cs = dynamic_cast<const ConnectionStream*>(stream);
    // The requester's kind must be the sender's: a schedd's (2) from a
    // configured schedd machine, a command's (8) from an administrator (over
    // TCP a privileged process of a configured machine, that is root there).
    bool allowed = false;
    // The kind in the request is a mere claim until the sender is found in the matching role. A
    // kind that is neither of these two stays refused and is answered with an empty list.
    if (np && from == QV_XactSchedd) allowed = np->senderInRole(ROLE_SCHEDD_MACHINE, cs, machine);
    if (np && from == QV_XactAPI) allowed = np->senderInRole(ROLE_ADMINISTRATOR, cs, machine);

    if (allowed && mode != POWER_SUSPEND && mode != POWER_WAKE) {
        // Neither a suspend nor a wake: nothing is asked of any node.
        dprintfx(D_ALWAYS, "%s: the power mode %d is neither suspend (0) nor wake (1).\n", who, mode);
        allowed = false;
    }
    Vector<string> reply(0, 5);
    if (!allowed || !host) {
        dprintfx(D_ALWAYS, "%s: a change of power mode of kind %d from %s is refused: no node is changed.\n", who, from,
                 machine->getName().c_str());
        // A refusal has the same shape as a real answer: a text per host for an administrator, the
        // whole list as failed for a schedd, so that it does not start the job.
        if (from == QV_XactAPI)
            for (int i = 0; i < hosts.size(); ++i) reply.insert(string("Not allowed to change the power mode."));
        if (from == QV_XactSchedd) reply = hosts;
    } else if (!host->s3Support()) {
        // Support switched off is answered in the same two shapes.
        for (int i = 0; i < hosts.size(); ++i) {
            if (from == QV_XactAPI) reply.insert(string("S3 function is disabled."));
            if (from == QV_XactSchedd) reply.insert(hosts[i]);
        }
    } else {
        PowerControl pc(*host, host->powerCommand(), host->powerCommandLimit());
        ChangeModePass pass(*host, from, mode, hosts);
        runChangeMode(pc, pass, reply);
    }

    for (int i = 0; i < reply.size(); ++i) dprintfx(D_FULLDEBUG, "[EA]: sendlist: %s\n", reply[i].c_str());
    stream->encode();
    int m = reply.size();
    if (!stream->route(m)) {
        dprintfx(D_ALWAYS, "%s: Error sending state code list size. \n", who);
        ok_flag = 0;
    }
    // The first failed write clears ok_flag, which ends the loop and also skips the end of the
    // record.
    for (int i = 0; ok_flag && i < m; ++i) {
        if (!stream->route(reply[i])) {
            dprintfx(D_ALWAYS, "%s: Error sending state code. \n", who);
            ok_flag = 0;
        }
    }
    if (ok_flag && !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Error sending end of record flag. \n", who);
        ok_flag = 0;
    }
    dprintfx(D_FULLDEBUG, "ChangePowerModeCmdInboundTransaction: end.\n");
}

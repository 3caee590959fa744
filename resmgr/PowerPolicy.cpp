#include "PowerPolicy.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Dprintf.h"
#include "LockHold.h"
#include "Machine.h"
#include "QvCluster.h"
#include "QvMachine.h"
#include "QvPaths.h"
#include "QvRegion.h"
#include "QvStream.h"
#include "RegistryWalk.h"
#include "ResMgrDaemon.h"

#include "EnergyCmd.h"

string ResMgrDaemon::TRUNDIX("trundix");

namespace {

// The power command may only be looked for where the system keeps programs:
// the daemon's own environment does not choose it.
const char* const kSearchPath[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};

string resolveProgram(const string& program) {
    if (std::strchr(program.c_str(), '/')) return program;
    for (const char* dir : kSearchPath) {
        string p = string(dir) + "/" + program;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return string();
}

}  // namespace

int qvRunCommand(const SimpleVector<string>& argv, string& output, bool discard_stderr) {
    if (argv.size() < 1) return -1;
    string path = resolveProgram(argv[0]);
    if (path.empty()) {
        dprintfx(D_FULLDEBUG, "%s: %s is not found.\n", __PRETTY_FUNCTION__, argv[0].c_str());
        return -1;
    }
    // Everything the child needs is made before the fork: after it only
    // async-signal-safe calls are made.
    std::vector<char*> args;
    for (int i = 0; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);
    static char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {path_env, nullptr};

    int fds[2];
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
        return -1;
    }
    if (pid == 0) {
        // The framework blocks its signals in every thread and ignores
        // SIGPIPE; the program gets the default dispositions.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(fds[1], 1);
        if (devnull >= 0)
            ::dup2(devnull, 2);
        else
            ::dup2(fds[1], 2);
        int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0 && in != 0) ::dup2(in, 0);
        ::execve(path.c_str(), args.data(), envp);
        ::_exit(1);
    }
    ::close(fds[1]);
    if (devnull >= 0) ::close(devnull);
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf[n] = '\0';
        output += buf;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            status = -1;
            break;
        }
    }
    return status;
}

bool trundixVersionAccepted(const char* line) {
    if (!line) return false;
    int major = 0, minor = 0, fix = 0;
    char suffix[100] = "";
    if (std::sscanf(line, "%*[^ ] %d.%d.%d%99[^ ]", &major, &minor, &fix, suffix) < 3) return false;
    if (major != 2) return major > 2;
    if (minor != 7) return minor > 7;
    return fix > 0;
}

int countProcessesNamed(const char* name, const char* proc_dir) {
    DIR* d = ::opendir(proc_dir);
    if (!d) return 0;
    std::string needle(name);
    for (char& c : needle) c = (char)std::tolower((unsigned char)c);
    pid_t self = ::getpid();
    int count = 0;
    while (struct dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (!*n || !std::isdigit((unsigned char)*n)) continue;
        bool digits = true;
        for (const char* p = n; *p; ++p)
            if (!std::isdigit((unsigned char)*p)) digits = false;
        if (!digits || std::atol(n) == (long)self) continue;
        std::string path = std::string(proc_dir) + "/" + n + "/cmdline";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[4096];
        ssize_t len = ::read(fd, buf, sizeof buf);
        ::close(fd);
        if (len <= 0) continue;
        std::string cmd(buf, (size_t)len);
        for (char& c : cmd) c = c == '\0' ? ' ' : (char)std::tolower((unsigned char)c);
        if (cmd.find(needle) != std::string::npos) ++count;
    }
    ::closedir(d);
    return count;
}

// ---------------------------------------------------------------- managers

PowerPolicyManager::PowerPolicyManager(const string& policy)
    : _lock(1, 0, SEM_DEFAULT),
      power_policy(policy),
      power_management_start_time(0),
      power_management_duration(0),
      power_flag(0),
      hasPendingStates(false),
      node_list(0, 5) {}

PowerPolicyManager::~PowerPolicyManager() {}

int PowerPolicyManager::removeNode(const string& node) {
    int i = node_list.locate(node);
    if (i < 0) return -1;
    node_list.remove(i);
    return 0;
}

void PowerPolicyManager::printPowerPolicyManager() {
    const DebugFlags f = 0x20002ULL;
    dprintfx(f, "=== Begin Dump the power policy manager object ===\n");
    dprintfx(f, "Power policy: %s\n", power_policy.c_str());
    dprintfx(f, "start time: %d, duration = %d\n", (int)power_management_start_time, power_management_duration);
    dprintfx(f, "\nTotal %d nodes in the object:\n", node_list.size());
    dprintfx(f, "----------------------------------\n");
    for (int i = 0; i < node_list.size(); ++i) dprintfx(f, "[%d] %s\n", i, node_list[i].c_str());
    dprintfx(f, "=== End dump policy manager object ===\n");
}

int PowerPolicyManagerList::count() {
    _policy_table_lock.pr();
    int n = _power_policies.size();
    _policy_table_lock.v();
    return n;
}

void PowerPolicyManagerList::printPolicyManagerList() {
    const DebugFlags f = 0x20002ULL;
    _policy_table_lock.pr();
    dprintfx(f, "\n=== Begin dump the power policy list ===\n");
    for (int i = 0; i < _power_policies.size(); ++i) {
        dprintfx(f, "\nPower policy %d, address %p:\n", i, (void*)_power_policies[i]);
        if (_power_policies[i]) _power_policies[i]->printPowerPolicyManager();
    }
    dprintfx(f, "=== End dump the power policy list ===\n\n");
    _policy_table_lock.v();
}

void PowerPolicyManagerList::clearPowerPolicyManagerList() {
    _policy_table_lock.p();
    for (int i = 0; i < _power_policies.size(); ++i) {
        if (_power_policies[i]) _power_policies[i]->rel_ref(__PRETTY_FUNCTION__);
        _power_policies[i] = nullptr;
    }
    _power_policies.clear();
    _policy_table_lock.v();
}

// ---------------------------------------------------------------- 259, 246

ChgPowerStateRetCodeOutboundTransaction::ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes,
                                                                                 int state)
    : OutboundTransAction(SendChgPowerStateRetCodeCmd, SockStream), _nodelist(nodes), _statelist(0, 5), _retries(3) {
    for (int i = 0; i < _nodelist.size(); ++i) _statelist.insert(state);
}

ChgPowerStateRetCodeOutboundTransaction::ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes,
                                                                                 const Vector<int>& states)
    : OutboundTransAction(SendChgPowerStateRetCodeCmd, SockStream), _nodelist(nodes), _statelist(states),
      _retries(3) {}

int ChgPowerStateRetCodeOutboundTransaction::reInit(int) { return --_retries > 0 ? RETRY : DEQUEUE; }

namespace {

// Both ends must speak 230 or above: the stream's peer and, when known, the
// central manager.
bool powerGate(QvStream* s) {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    Machine* cm = d ? d->getCmMachine() : nullptr;
    if (!cm || !s) return false;
    return cm->getLastKnownVersion() >= 230 && s->peerVersion() >= 230;
}

}  // namespace

void ChgPowerStateRetCodeOutboundTransaction::do_command() {
    static const char* const who = "virtual void ChgPowerStateRetCodeOutboundTransaction::do_command()";
    dprintfx(D_FULLDEBUG, "%s: begin.\n", who);
    if (powerGate(stream)) {
        dprintfx(D_FULLDEBUG, "%s: Forwarding power state change to CM.\n", who);
        stream->setRouteFlag(makeRouteWord(QV_XactResd, QV_XactCM, SendChgPowerStateRetCodeCmd));
        int n = _nodelist.size();
        if (!stream->route(n)) {
            dprintfx(D_ALWAYS, "%s: Error sending host list size. \n", who);
            ok_flag = 0;
        }
        for (int i = 0; ok_flag && i < n; ++i) {
            dprintfx(D_FULLDEBUG, "[EA]: node = %s, state = %d\n", _nodelist[i].c_str(),
                     i < _statelist.size() ? _statelist[i] : 0);
            if (!stream->route(_nodelist[i])) {
                dprintfx(D_ALWAYS, "%s: Error sending host list. \n", who);
                ok_flag = 0;
            }
        }
        for (int i = 0; ok_flag && i < n; ++i) {
            int st = i < _statelist.size() ? _statelist[i] : 0;
            if (!stream->route(st)) {
                dprintfx(D_ALWAYS, "%s: Error sending power state. \n", who);
                ok_flag = 0;
            }
        }
        if (ok_flag && !stream->endofrecord(TRUE)) ok_flag = 0;
    }
    dprintfx(D_FULLDEBUG, "%s: end.\n", who);
}

SendEnergyAwareInfoOutboundTransaction::SendEnergyAwareInfoOutboundTransaction(QvCluster* cluster)
    : OutboundTransAction(SendEnergyAwareInfoTransaction, SockStream), _cluster(cluster), _retries(3) {}

int SendEnergyAwareInfoOutboundTransaction::reInit(int) { return --_retries > 0 ? RETRY : DEQUEUE; }

void SendEnergyAwareInfoOutboundTransaction::do_command() {
    static const char* const who = "virtual void SendEnergyAwareInfoOutboundTransaction::do_command()";
    if (!powerGate(stream)) return;
    dprintfx(D_FULLDEBUG, "%s: Forwarding energy aware info to CM\n", who);
    stream->setRouteFlag(makeRouteWord(QV_XactResd, QV_XactCM, SendEnergyAwareInfoTransaction));
    if (!_cluster || !routeClusterEnergyCoeffs(*stream)) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to send cluster energy aware info to CM.\n", who);
        ok_flag = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to send endofrecord.\n", who);
        ok_flag = 0;
    }
}

// ---------------------------------------------------------------- 257, 258

void SendPowerModeCmdInboundTransaction::do_command() {
    dprintfx(D_FULLDEBUG, "SendPowerModeCmdInboundTransaction: recv power state from %s.\n",
             machine->getName().c_str());
    if (remoteVersion() >= 230) {
        ResMgrDaemon* d = ResMgrDaemon::theResMgr;
        stream->decode();
        if (!d || !d->_s3_support) {
            dprintfx(D_FULLDEBUG, "SendPowerModeCmdInboundTransaction: S3 function is disabled.\n");
            stream->skiprecord();
            return;
        }
        // Nodes are woken by the suspend and wake passes, which this build
        // does not run: no node is waiting to come back.
        stream->skiprecord();
    }
    dprintfx(D_FULLDEBUG, "SendPowerModeCmdInboundTransaction: leave.\n");
}

void ChangePowerModeCmdInboundTransaction::do_command() {
    static const char* const who = "virtual void ChangePowerModeCmdInboundTransaction::do_command()";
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
    dprintfx(D_FULLDEBUG, "ChangePowerModeCmdInboundTransaction: from = %d.\n", from);
    // Suspend and wake passes are not run by this build: every host is
    // answered as with suspend support off.
    Vector<string> reply(0, 5);
    if (from == QV_XactAPI) {
        for (int i = 0; i < hosts.size(); ++i) reply.insert(string("S3 function is disabled."));
    } else if (from == QV_XactSchedd) {
        reply = hosts;
    }
    for (int i = 0; i < reply.size(); ++i) dprintfx(D_FULLDEBUG, "[EA]: sendlist: %s\n", reply[i].c_str());
    stream->encode();
    int m = reply.size();
    if (!stream->route(m)) {
        dprintfx(D_ALWAYS, "%s: Error sending state code list size. \n", who);
        ok_flag = 0;
    }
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

// ---------------------------------------------------------------- daemon members

int ResMgrDaemon::check_pravikd() {
    if (getenv("S3TEST")) return 1;
    return countProcessesNamed("pravikd") > 0 ? 1 : 0;
}

int ResMgrDaemon::check_trundix() {
    bool test = getenv("S3TEST") != nullptr;
    struct stat st;
    if (::stat(QV_TRUNDIX_PATH, &st) == 0) TRUNDIX = QV_TRUNDIX_PATH;
    SimpleVector<string> argv(0, 5);
    argv.insert(TRUNDIX);
    argv.insert(string("-v"));
    string out;
    int status = qvRunCommand(argv, out, true);
    if (status != 0) return test ? 1 : 0;
    string first = out;
    const char* nl = std::strchr(out.c_str(), '\n');
    if (nl) first = string(out.c_str(), (int)(nl - out.c_str()));
    if (first.length() > 99) first = string(first.c_str(), 99);
    if (trundixVersionAccepted(first.c_str())) return 1;
    return test ? 1 : 0;
}

void ResMgrDaemon::clear_coefficients(Vector<datum>& v) {
    for (int i = 0; i < v.size(); ++i) {
        if (v[i].dsize > 0) std::free(v[i].dptr);
        v[i].dptr = nullptr;
        v[i].dsize = 0;
    }
    v.clear();
}

void ResMgrDaemon::set_machines_energy_aware(int enabled) {
    forEachMachineOf<QvMachine>([&](QvMachine* q) {
        WRITE_LOCK_HOLD(machine_hold, q->machineLock(), q->lockName());
        handle_mach_energy_aware(q, enabled);
    });
}

void ResMgrDaemon::handle_mach_energy_aware(QvMachine* machine, int enabled) {
    if (!machine || !machine->isCurrent() || !machine->get_startd_runs_here()) return;
    if (machine->getName() == "default") return;
    if (machine->get_energy_aware_enabled() == enabled) return;
    machine->set_energy_aware_enabled(enabled);
}

void ResMgrDaemon::forwardEnergyAwareInfo() {
    static const char* const who = "void ResMgrDaemon::forwardEnergyAwareInfo()";
    dprintfx(D_FULLDEBUG, "Enter %s\n", who);
    dprintfx(D_FULLDEBUG, "%s: Forwarding energy aware info to central manager daemon.\n", who);
    queueCollector(new SendEnergyAwareInfoOutboundTransaction(cluster()));
    dprintfx(D_FULLDEBUG, "Leave %s\n", who);
}

int ResMgrDaemon::loopMachineGroups() {
    logOnce(1, "power policies");
    return 0;
}

int ResMgrDaemon::powerReconfig() {
    logOnce(1, "power policies");
    return 0;
}

void ResMgrDaemon::powerInitThread() {
    ResMgrDaemon* d = theResMgr;
    if (!d) return;
    d->logOnce(2, "power state start-up");
}

void switchPowerState(void* hosts) {
    delete static_cast<Vector<string>*>(hosts);
    if (ResMgrDaemon::theResMgr) ResMgrDaemon::theResMgr->logOnce(1, "power policies");
}

bool ResMgrDaemon::S3Capable(string name, QvMachine* machine) {
    static const char* const who = "bool ResMgrDaemon::S3Capable(string, QvMachine*)";
    if (getenv("S3TEST")) return true;
    if (!_s3_support) return false;
    if (machine) {
        if (!machine->get_startd_runs_here() || machine->get_schedd_runs_here()) return false;
    } else {
        Machine* m = Machine::find_machine(name, 1);
        QvMachine* q = dynamic_cast<QvMachine*>(m);
        if (q) {
            int startd = q->get_startd_runs_here();
            int schedd = q->get_schedd_runs_here();
            m->rel_ref(who);
            if (!startd || schedd) return false;
        } else if (m) {
            m->rel_ref(who);
        }
    }
    QvCluster* c = cluster();
    if (!c) return true;
    const Vector<string>& cms = c->get_central_managers();
    const Vector<string>& rms = settings.resource_mgr_list;
    if (cms.size() > 0 && cms[0] == name) return false;
    if (rms.size() > 0 && rms[0] == name) return false;
    for (int i = 0; i < cms.size(); ++i)
        if (cms[i] == name) {
            dprintfx(D_FULLDEBUG, "%s: %s is alternate CM, disable S3\n", who, name.c_str());
            return false;
        }
    for (int i = 0; i < rms.size(); ++i)
        if (rms[i] == name) {
            dprintfx(D_FULLDEBUG, "%s: %s is alternate resmgr, disable S3\n", who, name.c_str());
            return false;
        }
    string shortname = name;
    const char* dot = std::strchr(name.c_str(), '.');
    if (dot) shortname = string(name.c_str(), (int)(dot - name.c_str()));
    std::vector<QvRegion*> regions;
    c->getRegions(regions);
    bool capable = true;
    for (QvRegion* r : regions) {
        if (!r) continue;
        dprintfx(D_FULLDEBUG, "region = %p\n", (void*)r);
        Vector<string> mgrs(0, 5);
        r->get_region_mgr_list(mgrs);
        for (int k = 0; capable && k < mgrs.size(); ++k) {
            dprintfx(D_FULLDEBUG, "%s: [%d] regmgr_name = %s\n", who, k, mgrs[k].c_str());
            dprintfx(D_FULLDEBUG, "sname = %s, cdr = %s\n", shortname.c_str(), mgrs[k].c_str());
            if (mgrs[k] == name || mgrs[k] == shortname) {
                dprintfx(D_FULLDEBUG, "%s: %s is regmgr, disable S3\n", who, name.c_str());
                capable = false;
            }
        }
    }
    for (QvRegion* r : regions)
        if (r) r->rel_ref(who);
    return capable;
}

void ResMgrDaemon::addNodePolicyChkList(const string& node) {
    WRITE_LOCK(power_lock, "power_lock");
    if (policy_chk_nodes.locate(node) < 0) policy_chk_nodes.insert(node);
    RELEASE_LOCK(power_lock, "power_lock");
}

void ResMgrDaemon::check_power_policy() {
    WRITE_LOCK(power_lock, "power_lock");
    int n = policy_chk_nodes.size();
    policy_chk_nodes.clear();
    RELEASE_LOCK(power_lock, "power_lock");
    if (n > 0) logOnce(1, "power policies");
}

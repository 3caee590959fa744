// QvConfig's side of the machine's configuration segment and of the
// configurator: reading a published segment, the up-to-date test of a
// reader, and running the configurator.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ConfigLoader.h"
#include "ConfigPlan.h"
#include "Dprintf.h"
#include "FileDesc.h"
#include "MasterConfigData.h"
#include "NetProcess.h"
#include "NetRecordStream.h"
#include "QvConfig.h"
#include "QvConfigStats.h"
#include "QvPaths.h"
#include "QvShmConfig.h"
#include "RawConfigBuffers.h"
#include "RefHold.h"
#include "ShmKey.h"
#include "TrustedEnv.h"

extern char** environ;

namespace {

// The configurator started with `args` (after its name); its standard
// output on `*out_fd` when asked (else inherited), its standard error on
// `*err_fd`. The pid, -1 when it cannot be started.
pid_t startConfigurator(const std::vector<std::string>& args, int* out_fd, int* err_fd) {
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (out_fd && pipe2(out, O_CLOEXEC) != 0) return -1;
    if (pipe2(err, O_CLOEXEC) != 0) {
        if (out_fd) {
            close(out[0]);
            close(out[1]);
        }
        return -1;
    }
    std::vector<std::string> words;
    words.push_back("Quov_configurator");
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const bool strip = !TrustedEnv::counts();
    pid_t pid = fork();
    if (pid == 0) {
        // A privileged parent hands the configurator none of the settings
        // that choose what it reads.
        if (strip) TrustedEnv::strip(environ);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        if (out_fd) dup2(out[1], 1);
        dup2(err[1], 2);
        execv(QV_CONFIGURATOR_PATH, argv.data());
        _exit(127);
    }
    if (out_fd) close(out[1]);
    close(err[1]);
    if (pid < 0) {
        if (out_fd) close(out[0]);
        close(err[0]);
        return -1;
    }
    if (out_fd) *out_fd = out[0];
    *err_fd = err[0];
    return pid;
}

// Everything left on `fd` (closed), read while `more` is being done: the
// descriptor is drained by poll so that a full pipe never stops the child.
void drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        into.append(buf, (size_t)n);
    }
    close(fd);
}

int waitFor(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
}

void logLines(const std::string& text, DebugFlags flags = D_ALWAYS) {
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (!line.empty()) dprintfx(flags, "%s: Quov_configurator: %s\n", dprintf_command(), line.c_str());
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
}

// Runs the configurator, logs its standard error; its exit status.
int runAndLog(const std::vector<std::string>& args, DebugFlags flags = D_ALWAYS) {
    int err = -1;
    pid_t pid = startConfigurator(args, nullptr, &err);
    if (pid < 0) return -1;
    std::string text;
    drain(err, text);
    logLines(text, flags);
    return waitFor(pid);
}

// Reads the count and the buffers of the pipe `fd` while its standard
// error `err` is kept drained. True with eight buffers.
bool readPipe(int fd, int err, std::vector<datum>& buffers, std::string& err_text, string& why) {
    // Standard error on a thread of its own would make this process run
    // one; poll both until the buffers are in, then drain the rest.
    std::string data;
    char buf[65536];
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        struct pollfd p[2] = {{out_open ? fd : -1, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0}};
        int n = poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = read(p[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                (i == 0 ? out_open : err_open) = false;
                continue;
            }
            (i == 0 ? data : err_text).append(buf, (size_t)got);
        }
    }
    close(fd);
    close(err);
    // The records as they came, decoded from memory.
    datum d;
    d.dptr = data.empty() ? nullptr : &data[0];
    d.dsize = (int)data.size();
    string r;
    if (!RawConfigBuffers::decodeSet(d, buffers, r)) {
        why = string("the configurator's pipe: ") + r;
        return false;
    }
    return true;
}

}  // namespace

bool QvConfig::configuratorInstalled() {
    struct stat sb;
    return stat(QV_CONFIGURATOR_PATH, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == 0 && (sb.st_mode & S_ISUID);
}

bool QvConfig::readsThroughConfigurator() const {
    return master_config && strcmp(master_config->master_config_file.c_str(), QV_MASTER_CONFIG_FILE) == 0 &&
           configuratorInstalled();
}

QvShmConfig* QvConfig::getShm(DebugFlags trace) {
    if (!master_config) return nullptr;
    // The configurator's key rule: QUOV_SHM_KEY only for a real user root.
    key_t key = ShmKey::firstShmKey(*master_config, getuid() == 0);
    for (int seed = ShmKey::FIRST_RETRY_SEED; key != -1 && seed <= ShmKey::LAST_SEED + 1;
         key = ShmKey::generateShmKey(*master_config, seed++)) {
        std::unique_ptr<QvShmConfig> seg(new QvShmConfig(key, SHM_READ));
        QvShmConfig::OpenResult r = seg->open();
        if (r == QvShmConfig::OPEN_EXISTING && seg->attachShm() && seg->isPublished()) return seg.release();
        if (trace)
            dprintfx(trace, "%s: No published configuration segment at 0x%08x: %s.\n", dprintf_command(), (unsigned)key,
                     seg->why().c_str());
        // A later key is in use only when this one holds something.
        if (r != QvShmConfig::OPEN_FOREIGN || (shmget(key, 0, 0) < 0 && errno == ENOENT)) break;
    }
    return nullptr;
}

int QvConfig::readFromShm(QvShmConfig* segment, ConfigFile& config, AdminFile& admin) {
    if (!segment) return 0;
    std::vector<datum> buffers;
    QvShmSource stamp;
    if (!segment->readBuffers(buffers, stamp)) return 0;
    ConfigFile c;
    AdminFile a;
    bool ok = RawConfigBuffers::rebuild(buffers, c, a);
    RawConfigBuffers::release(buffers);
    if (!ok) return 0;
    config = c;
    admin = a;
    return 1;
}

void QvConfig::releaseShm(QvShmConfig* segment) { delete segment; }

int QvConfig::isUptoDate() {
    std::unique_ptr<QvShmConfig> seg(getShm());
    if (!seg) return 0;
    std::vector<datum> buffers;
    QvShmSource stamp;
    bool ok = seg->readBuffers(buffers, stamp);
    RawConfigBuffers::release(buffers);
    int source = master_config->_flags & (SOURCE_IS_DB | SOURCE_IS_FILES | SOURCE_IS_SERVER);
    return ok && stamp.source_flags == source && !stamp.files.empty() &&
                   stamp.files[0].path == master_config->master_config_file && stamp.filesUnchanged()
               ? 1
               : 0;
}

int QvConfig::processMuster(QvShmConfig* segment, QvCluster*) {
    std::unique_ptr<QvShmConfig> own;
    if (!segment) {
        own.reset(getShm());
        segment = own.get();
    }
    if (!segment) return -1;
    std::vector<datum> buffers;
    QvShmSource stamp;
    if (!segment->readBuffers(buffers, stamp)) return -1;
    std::vector<QvRawStanza*> list;
    bool ok = RawConfigBuffers::readStanzas(QV_MClusterType, buffers[MCLUSTERLIST_BUFFER_INDEX], list);
    RawConfigBuffers::release(buffers);
    int n = (int)list.size();
    for (QvRawStanza* st : list) RefHold<QvRawStanza>::adopt(st, "RawConfigBuffers::readStanzas");
    return ok ? n : -1;
}

int QvConfig::runPlainConfigurator(DebugFlags log_flags) {
    if (!configuratorInstalled()) return -1;
    return runAndLog({}, log_flags);
}

int QvConfig::deleteShm(int, int*, int*) {
    if (!configuratorInstalled()) return -1;
    return runAndLog({"-d"}) == 0 ? 0 : -1;
}

int QvConfig::displayConfStanza(QV_Type type) {
    const char* kind = nullptr;
    switch ((int)type) {
    case QV_ClassType: kind = "class"; break;
    case QV_UserType: kind = "user"; break;
    case QV_GroupType: kind = "group"; break;
    case QV_MachineGroupType: kind = "mach_group"; break;
    case QV_ClusterType: kind = "cluster"; break;
    default: return -1;
    }
    if (!configuratorInstalled()) return -1;
    return runAndLog({"-D", kind}) == 0 ? 0 : -1;
}

int QvConfig::runConfigurator(string& why) {
    if (!master_config) {
        why = "no master configuration data";
        return -1;
    }
    if (!configuratorInstalled()) {
        why = string(QV_CONFIGURATOR_PATH) + " is not installed set-user-id root";
        return -1;
    }
    std::vector<std::string> args = {"-r"};
    // The master registers its host with a database source.
    NetProcess* p = NetProcess::theNetProcess;
    if (p && strcmp(p->myName(), "Quov_master") == 0) args.push_back("-s");
    int out = -1, err = -1;
    pid_t pid = startConfigurator(args, &out, &err);
    if (pid < 0) {
        why = string("the configurator cannot be started: ") + strerror(errno);
        return -1;
    }
    std::vector<datum> buffers;
    std::string err_text;
    bool got = readPipe(out, err, buffers, err_text, why);
    int status = waitFor(pid);
    logLines(err_text);
    if (!got || status != 0) {
        if (got) why = string("the configurator ended with status ") + string(status);
        RawConfigBuffers::release(buffers);
        return -1;
    }
    ConfigPlan* plan = new ConfigPlan;
    bool ok = RawConfigBuffers::rebuild(buffers, plan->config, plan->admin);
    RawConfigBuffers::release(buffers);
    if (!ok) {
        delete plan;
        why = "the raw configuration buffers of the configurator cannot be read";
        return -1;
    }
    ConfigDiagnostics diag;
    string source = string("the configurator's buffers of ") + master_config->master_config_file;
    if (!ConfigLoader::loadPlan(plan, source, diag, this)) {
        why = "the configuration of the configurator's buffers is refused";
        return -1;
    }
    // What the configuration was made from, for the comparisons with the
    // database: the stamp of the segment the configurator has just made
    // current.
    if (master_config->_flags & SOURCE_IS_DB) {
        std::unique_ptr<QvShmConfig> seg(getShm());
        std::vector<datum> ignored;
        QvShmSource stamp;
        if (seg && seg->readBuffers(ignored, stamp) && !stamp.files.empty()) {
            QvConfigStats* st = new QvConfigStats;
            st->master_config_file = stamp.files[0].path;
            st->master_file_mtime = (time_t)(stamp.files[0].mtime_ns / 1000000000LL);
            st->cluster_id = stamp.cluster_id;
            st->db_config_time = stamp.db_config_time;
            delete config_stats;
            config_stats = st;
        }
        RawConfigBuffers::release(ignored);
    }
    return 0;
}

/*
 * Brings the machine's shared configuration segment in line with its source, removes such
 * segments, or signals the running master. read is the main path: it finds and locks a segment,
 * compares its stamp with the source and, when they differ or the flags or a display ask for it,
 * loads the source into plan_, encodes it into datum_list, checks a copy and publishes the blocks
 * with a new stamp. Flags of master_config choose between database, files and server, so it must
 * be set first. raise throws, and the unique_ptr holding the segment then gives up the lock.
 */
#include "QvConfigToShm.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>

#include "ConfigServerClient.h"
#include "Dprintf.h"
#include "IpcTables.h"
#include "MasterConfigData.h"
#include "MasterFileWrite.h"
#include "Printer.h"
#include "PrinterToFile.h"
#include "QvConfigStats.h"
#include "QvError.h"
#include "QvPaths.h"
#include "RawConfigBuffers.h"
#include "RefHold.h"
#include "ShmKey.h"
#include "StdIO.h"
#include "TrustedEnv.h"

namespace {

const DebugFlags kTrace = 0x80000ULL;

[[noreturn]] void raise(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Does not return, and callers count on that: the code after a raise takes the tested condition as
// met. Text beyond 2047 characters is cut.
void raise(const char* format, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    throw QvError(2, buf);
}

// The standard-output printer of the update and delete actions, for the
// lifetime of the object; the printer before it comes back afterwards.
class StdoutPrinter {
public:
    // The old printer is held before the new one is set, so that it is still there for the
    // destructor to put back.
    StdoutPrinter() : previous_(RefHold<Printer>::adopt(Printer::holdDefPrinter(), "StdoutPrinter")) {
        Printer::setDefPrinter(new Printer(new PrinterToStdout(), D_ALWAYS | kTrace));
    }
    ~StdoutPrinter() { Printer::setDefPrinter(previous_.get()); }

private:
    RefHold<Printer> previous_;
};

const char* kindName(QV_Type t) {
    switch ((int)t) {
    case QV_ClassType: return "class";
    case QV_UserType: return "user";
    case QV_GroupType: return "group";
    case QV_MachineGroupType: return "machine_group";
    case QV_ClusterType: return "cluster";
    default: return nullptr;
    }
}

// Covers the same five kinds as kindName. displayConfStanza stops at a -1 from here, so it does
// not append the null that kindName gives for other kinds.
int adminTypeOf(QV_Type t) {
    switch ((int)t) {
    case QV_ClassType: return ADMIN_CLASS;
    case QV_UserType: return ADMIN_USER;
    case QV_GroupType: return ADMIN_GROUP;
    case QV_MachineGroupType: return ADMIN_MACHINE_GROUP;
    case QV_ClusterType: return ADMIN_CLUSTER;
    default: return -1;
    }
}

// On Linux the caller has to declare the union for semctl's fourth argument. The result is &ds or
// null, so that a call can stand inside a condition.
struct semid_ds* semStat(int id, struct semid_ds& ds) {
    union {
        int val;
        struct semid_ds* buf;
    } arg;
    arg.buf = &ds;
    return semctl(id, 0, IPC_STAT, arg) == 0 ? &ds : nullptr;
}

}  // namespace

// pipe_ stays null until setPipe is called, and without it sendRawConfigBuffs sends nothing.
QvConfigToShm::QvConfigToShm(const char* program, int flags)
    : program_(program), flags_(flags), pipe_(nullptr), have_server_stats_(false) {}

QvConfigToShm::~QvConfigToShm() { RawConfigBuffers::release(datum_list); }

std::string QvConfigToShm::localHost() const {
    char name[1024];
    if (gethostname(name, sizeof name) != 0) return "";
    // gethostname need not terminate a name that was cut to fit, so the last byte is set by hand.
    name[sizeof name - 1] = '\0';
    return name;
}

std::vector<std::string> QvConfigToShm::serverHosts() const {
    std::vector<std::string> out;
    if (master_config)
        for (int i = 0; i < master_config->server_hosts.size(); ++i)
            out.push_back(master_config->server_hosts[i].c_str());
    return out;
}

// Dereferences master_config, so callers test it first: read raises without one and readPublished
// returns false.
key_t QvConfigToShm::firstKey(bool* from_seed) {
    // QUOV_SHM_KEY counts only where the environment does (real uid 0).
    return ShmKey::firstShmKey(*master_config, TrustedEnv::counts(), from_seed);
}

// ---------------------------------------------------------------- refresh

std::unique_ptr<QvShmConfig> QvConfigToShm::attachSegment(key_t& key, bool& changed) {
    static const char* const who = "int QvConfigToShm::read(QV_Type)";
    // The search starts with the key the configuration gives and goes on with keys generated from
    // rising seeds, until a segment opens, locks, attaches and verifies. key and changed tell read
    // which key won and whether it has to be saved.
    key = firstKey(nullptr);
    changed = false;
    int seed = ShmKey::FIRST_RETRY_SEED;
    for (;;) {
        // A key of -1 is no usable key and leads straight to the next seed.
        if (key != -1) {
            std::unique_ptr<QvShmConfig> seg(new QvShmConfig(key, SHM_WRITE));
            QvShmConfig::OpenResult r = seg->open();
            if (r == QvShmConfig::OPEN_FAILED) {
                dprintfx(D_ALWAYS, "%s: The configuration segment 0x%08x cannot be opened: %s.\n", program_.c_str(),
                         (unsigned)key, seg->why().c_str());
            } else if (r != QvShmConfig::OPEN_FOREIGN) {
                // Locked before it is attached and verified, so that the content is not judged
                // while another configurator is writing it.
                if (!seg->lock() || !seg->attachShm()) {
                    dprintfx(D_ALWAYS, "%s: The configuration segment 0x%08x cannot be used: %s.\n", program_.c_str(),
                             (unsigned)key, seg->why().c_str());
                } else if (seg->verifyShm()) {
                    // Handed over locked and attached; read keeps it so until it has published or
                    // found nothing to do.
                    return seg;
                }
            }
            dprintfx(kTrace, "%s: The key 0x%08x holds no configuration segment of ours: %s.\n", who, (unsigned)key,
                     seg->why().c_str());
            // A semaphore set made here for a key that turned out foreign goes again.
            if (seg->createdSem()) {
                seg->unlock();
                seg->removeSem();
            }
        }
        // The last seed is still tried. With seeds from 1 to 3, the first key and three generated
        // ones may fail, and the search gives up after the fourth failure.
        if (seed > ShmKey::LAST_SEED) {
            fputs("Reach the max retry count of generate shm key!\n", stderr);
            raise("%s: Reach the max retry count of generate shm key!", who);
        }
        key = ShmKey::generateShmKey(*master_config, seed++);
        changed = true;
    }
}

// True only when the stamp in the segment still describes the source: same kind, same master file,
// and then the test that suits the kind. Doubt, such as a server that does not answer, gives
// false, which costs a rebuild but does not leave old data in place.
bool QvConfigToShm::isUpToDate(QvShmConfig& segment) {
    std::vector<datum> buffers;
    QvShmSource stamp;
    // The blocks are read only to see that they can be; the stamp is what counts, so they are
    // released at once.
    bool ok = segment.isPublished() && segment.readBuffers(buffers, stamp);
    RawConfigBuffers::release(buffers);
    if (!ok) return false;
    int source = master_config->_flags & (SOURCE_IS_DB | SOURCE_IS_FILES | SOURCE_IS_SERVER);
    // sourceStamp puts the master configuration file first, so files[0] is that file. Its path is
    // compared as well as its state, because a switch to another file is a change even when
    // neither file was touched. The test for an empty list has to come before the index.
    if (stamp.source_flags != source || stamp.files.empty() ||
        stamp.files[0].path != string(master_config->master_config_file.c_str()) || !stamp.filesUnchanged())
        return false;
    if (source & SOURCE_IS_DB) {
        // The database's configuration time of the cluster the segment holds.
        delete config_stats;
        // getDBTimes takes no argument, so the file and the cluster to ask about are handed over
        // in this member. It is cleared afterwards, because sourceStamp would copy whatever is
        // left in it.
        config_stats = new QvConfigStats;
        config_stats->master_config_file = master_config->master_config_file;
        config_stats->cluster_id = stamp.cluster_id;
        std::unique_ptr<QvConfigStats> now(getDBTimes());
        delete config_stats;
        config_stats = nullptr;
        // Asking for a cluster id of 0 or more keeps two unknown clusters, both negative, from
        // passing as equal.
        return now && now->cluster_id == stamp.cluster_id && now->cluster_id >= 0 &&
               now->db_config_time == stamp.db_config_time;
    }
    // filesUnchanged has already covered the configuration and administration files, which
    // sourceStamp adds for this source.
    if (source & SOURCE_IS_FILES) return true;
    // A configuration server: what its master's configuration is made of now.
    ConfigServerClient client(serverHosts(), (flags_ & CFG_REGISTER) ? 5 : 3);
    QvConfigStats now;
    if (!client.configStats(now)) return false;
    // These are the four values sourceStamp took from the server's statistics. A change in one of
    // them, such as a newer time on the server's master file, asks for a rebuild.
    return now.cluster_id == stamp.cluster_id && now.db_config_time == stamp.db_config_time &&
           (long long)now.master_file_mtime == stamp.server_master_mtime &&
           string(now.master_config_file.c_str()) == stamp.server_master_file;
}

// The order is fixed: the configuration files are read in the order listed, the settings are taken
// from them, and only the settings name the administration file.
void QvConfigToShm::readFiles() {
    ConfigDiagnostics diag;
    if (master_config->config_files.size() == 0)
        raise("%s: The master configuration file names no configuration file.\n", program_.c_str());
    for (int i = 0; i < master_config->config_files.size(); ++i)
        if (!plan_->config.read(master_config->config_files[i], diag))
            raise("%s: The configuration file %s cannot be read.\n", program_.c_str(),
                  master_config->config_files[i].c_str());
    plan_->config.settings(plan_->settings, diag);
    if (plan_->settings.admin_file.empty()) raise("%s: ADMIN_FILE names no administration file.\n", program_.c_str());
    if (!plan_->admin.read(plan_->settings.admin_file, plan_->config, diag))
        raise("%s: The administration file %s cannot be read.\n", program_.c_str(), plan_->settings.admin_file.c_str());
}

void QvConfigToShm::readDatabase() {
    ConfigDiagnostics diag;
    // Asked before the read but reported after it, so a failing read gives its own message, while
    // an old schema still stops the run even when the data could be read.
    bool current = QvConfig::verifyDBVersion() >= 0;
    if (getRawConfigFromDB(plan_->config, plan_->admin, diag) != 0)
        raise("%s: The configuration cannot be read from the database %s.\n", program_.c_str(),
              master_config->odbc_stanza.c_str());
    if (!current)
        throw QvError(2, 61, 19,
                      "%1$s: 2544-019 The Quovane database schema is not current. Run the qvdbupdate command to "
                      "install the current schema.\n",
                      program_.c_str());
}

void QvConfigToShm::getRawConfigFromServer() {
    // A registering run has five attempts, others three. fetchRawBuffers goes around the list
    // again, so a single server may be asked five times, whereas configStats below asks it once.
    ConfigServerClient client(serverHosts(), (flags_ & CFG_REGISTER) ? 5 : 3);
    std::vector<datum> buffers;
    int rc = client.fetchRawBuffers(buffers);
    if (rc < 0)
        raise("%1$s: No Quovane daemon is available on the configuration hosts to provide configuration data for "
              "this node.\n",
              program_.c_str());
    // Decoded into scratch objects: the plan takes them only when all eight hold.
    std::unique_ptr<ConfigPlan> scratch(new ConfigPlan);
    // An rc of 1, from a server that answered without usable blocks, skips the decoding and ends
    // in the same message as blocks that do not decode.
    bool ok = rc == 0 && RawConfigBuffers::rebuild(buffers, scratch->config, scratch->admin);
    // Released before the raise, which would otherwise skip it.
    RawConfigBuffers::release(buffers);
    if (!ok) raise("%1$s: Failed to read configuration data from raw configuration buffers.\n", program_.c_str());
    plan_.swap(scratch);
    // A second exchange, made after the blocks have arrived. Its failure is no error: sourceStamp
    // then marks the segment so that the next run rebuilds it.
    have_server_stats_ = client.configStats(server_stats_);
}

// When several source flags are set, the database goes before files and files before a server.
// sourceStamp and isUpToDate test in the same order and have to stay in step with this one.
void QvConfigToShm::readSource() {
    static const char* const who = "void QvConfigToShm::readSource()";
    plan_.reset(new ConfigPlan);
    if (master_config->_flags & SOURCE_IS_DB)
        readDatabase();
    else if (master_config->_flags & SOURCE_IS_FILES)
        readFiles();
    else if (master_config->_flags & SOURCE_IS_SERVER)
        getRawConfigFromServer();
    else
        raise("%s: Wrong source type.\n", who);
}

// Records what isUpToDate will compare in a later run. Call it after readSource, since the file
// names come from plan_ and the server's values from members filled there.
QvShmSource QvConfigToShm::sourceStamp() {
    QvShmSource s;
    s.source_flags = master_config->_flags & (SOURCE_IS_DB | SOURCE_IS_FILES | SOURCE_IS_SERVER);
    s.files.push_back(QvShmFileStamp::of(master_config->master_config_file));
    if (s.source_flags & SOURCE_IS_DB) {
        if (config_stats) {
            s.cluster_id = config_stats->cluster_id;
            s.db_config_time = config_stats->db_config_time;
        }
    } else if (s.source_flags & SOURCE_IS_FILES) {
        for (const string& f : plan_->config.files) s.files.push_back(QvShmFileStamp::of(f));
        s.files.push_back(QvShmFileStamp::of(plan_->settings.admin_file));
    } else if (have_server_stats_) {
        s.cluster_id = server_stats_.cluster_id;
        s.db_config_time = server_stats_.db_config_time;
        s.server_master_mtime = (long long)server_stats_.master_file_mtime;
        s.server_master_file = server_stats_.master_config_file;
    } else {
        // Statistics the server would not give: never taken as up to date.
        s.cluster_id = -2;
    }
    return s;
}

// Returns false with nothing sent when there is no pipe; a failed write throws instead. The count
// travels in a record of its own, and all the blocks follow in a second one.
bool QvConfigToShm::sendRawConfigBuffs(const std::vector<datum>& buffers) {
    static const char* const who = "void Configurator::sendRawConfigBuffs(SimpleVector<datum>&)";
    if (!pipe_ || !pipe_->output) return false;
    NetRecordStream& out = *pipe_->output;
    dprintfx(D_FULLDEBUG, "Writing count of raw buffers to parent.\n");
    int count = (int)buffers.size();
    if (!out.route(count) || !out.endofrecord(TRUE)) {
        throw QvError(2, (std::string(who) + ": Unable to send count of raw buffers to parent.\n").c_str());
    }
    for (const datum& d : buffers) {
        // route takes an object it may modify, so the const element goes by way of a copy.
        datum copy = d;
        if (!out.route(&copy))
            throw QvError(2, (std::string(who) +
                              ": Error occurred during transmission of raw config buffer to the parent process.\n")
                                 .c_str());
    }
    if (!out.endofrecord(TRUE))
        throw QvError(
            2, (std::string(who) + ": Error occurred during transmission of raw config buffer to the parent process.\n")
                   .c_str());
    return true;
}

// A display kind other than QV_MaxType prints stanzas instead of publishing, but it too holds the
// locked segment while it works.
int QvConfigToShm::read(QV_Type display) {
    if (!master_config) raise("%s: Unable to obtain master configuration data.\n", program_.c_str());
    key_t key;
    bool key_changed;
    // The one holder of the segment: detached and unlocked when it goes,
    // on every path out of here.
    std::unique_ptr<QvShmConfig> segment = attachSegment(key, key_changed);

    struct ipc_perm perm;
    // Mode 0700 is the mark deleteShm puts on a segment before removing it, so finding it here
    // means a removal that did not finish. The other segments of ours are then removed, with this
    // key kept. An error in that is ignored, as the refresh does not depend on it.
    if (segment->getShmPerm(perm) == 0 && (perm.mode & 0777) == 0700 && !TrustedEnv::get("QUOV_CONFIG")) {
        try {
            deleteShm((int)key, nullptr, nullptr);
        } catch (QvError&) {
        }
    }
    if (master_config->_flags & SOURCE_IS_DB) {
        if (!QvConfig::initDBConnectionPool(master_config->odbc_stanza, 5, 10)) {
            dprintfx(D_ALWAYS, "%s: The database connection pool for %s cannot be opened.\n", program_.c_str(),
                     master_config->odbc_stanza.c_str());
            ::exit(1);
        }
    }
    // A display skips the comparison, since it needs the source in plan_ even when the segment is
    // current.
    if (display == QV_MaxType && isUpToDate(*segment)) {
        dprintfx(kTrace, "%s: The configuration segment 0x%08x is up to date.\n", program_.c_str(), (unsigned)key);
        // A null segment means from here on that there is nothing to publish. The lock is given up
        // before the source is read again, which -r needs for the parent's blocks and -p for the
        // checks.
        segment.reset();
        if (!(flags_ & (CFG_RAW | CFG_REFINE))) return 0;
    }

    readSource();
    if (RawConfigBuffers::prepare(plan_->config, plan_->admin, datum_list) != 0)
        raise("%s: The configuration cannot be written into raw configuration buffers.\n", program_.c_str());
    // Sent before the checks, so the parent receives the blocks even when the configuration is
    // refused below.
    if (flags_ & CFG_RAW) sendRawConfigBuffs(datum_list);
    if (!segment && !(flags_ & CFG_REFINE)) return 0;

    // The checks every program makes of the configuration; a refused one is
    // not published.
    ConfigPlan check;
    // A copy is checked, so plan_ stays as it was read for the display at the end.
    check.config = plan_->config;
    check.admin = plan_->admin;
    ConfigDiagnostics diag;
    if (!check.buildFrom(diag))
        raise("%s: The configuration is refused; the configuration segment is not changed.\n", program_.c_str());
    // A host that cannot be registered is reported, and the configuration is published all the
    // same.
    if ((master_config->_flags & SOURCE_IS_DB) && (flags_ & CFG_REGISTER)) {
        std::string host = localHost();
        int rc = QvConfig::registerHost(host.c_str(), host.c_str());
        if (rc != 0)
            dprintfx(D_ALWAYS, "%s: The host %s cannot be registered: SQL status %d.\n", program_.c_str(), host.c_str(),
                     rc);
    }
    if (!segment) return 0;

    // Only a generated key is saved, and only once the checks have passed, so a refused
    // configuration leaves the master file as it was.
    if (key_changed) saveShmKey(key, master_config->master_config_file.c_str());
    if (display == QV_MaxType) {
        if (!segment->publish(datum_list, sourceStamp()))
            raise("%s: The configuration cannot be published in the segment 0x%08x: %s.\n", program_.c_str(),
                  (unsigned)key, segment->why().c_str());
    } else {
        displayConfStanza(display);
    }
    return 0;
}

// The edit is given as a function from the old text to the new one. A failure is reported but not
// returned, so read goes on to publish.
int QvConfigToShm::saveShmKey(key_t key, const std::string& file) {
    int rc = master_file_edit(file, [&](const std::string& text) { return master_text_set_shmkey(text, (int)key); });
    if (rc < 0) dprintfx(D_ALWAYS, "The key line of %s cannot be written: %s.\n", file.c_str(), strerror(errno));
    return 0;
}

// Prints the defaults stanza first and the others by name, as "small: type = class" with the
// keywords indented below. plan_ must be loaded; without it nothing is printed.
int QvConfigToShm::displayConfStanza(QV_Type type) {
    int admin_type = adminTypeOf(type);
    if (admin_type < 0 || !plan_) return 0;
    StdoutPrinter out;
    // Points into plan_, which must not change while the list is in use. The defaults stanza is
    // left out while collecting and put in front after the sort, so it appears once.
    std::vector<const AdminStanza*> list;
    const AdminStanza* def = plan_->admin.defaults((AdminStanzaType)admin_type);
    for (const AdminStanza& a : plan_->admin.stanzas)
        if (a.type == admin_type && &a != def) list.push_back(&a);
    std::sort(list.begin(), list.end(),
              [](const AdminStanza* a, const AdminStanza* b) { return strcmp(a->name.c_str(), b->name.c_str()) < 0; });
    if (def) list.insert(list.begin(), def);
    std::string text;
    for (const AdminStanza* a : list) {
        text += std::string(a->name.c_str()) + ": type = " + kindName(type) + "\n";
        for (const ConfigEntry& e : a->keys)
            text += std::string("        ") + e.keyword.c_str() + " = " + e.value.c_str() + "\n";
    }
    // Passed through "%s", because a value may itself hold percent signs.
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", text.c_str());
    return 0;
}

// ---------------------------------------------------------------- delete

int QvConfigToShm::deleteShm(int kept, int* semaphores, int* segments) {
    static const char* const who = "virtual int QvConfigToShm::deleteShm(int, int*, int*)";
    // Only an unreadable table throws. A segment that fails one of the steps below is passed over
    // and the rest are still handled. kept is a key, not a segment id.
    std::vector<ShmEntry> list;
    if (!IpcTables::listSegments(list)) raise("%s: The shared-memory segments of the machine cannot be listed.\n", who);
    if (semaphores) *semaphores = 0;
    if (segments) *segments = 0;
    for (const ShmEntry& e : list) {
        // Key 0 is IPC_PRIVATE: unrelated segments share it, and semget would make a new set for
        // it instead of finding one.
        if (e.key == 0 || e.key == (key_t)0xffffffff || e.key == (key_t)kept) continue;
        struct shmid_ds ds;
        if (shmctl(e.shmid, IPC_STAT, &ds) != 0) {
            dprintfx(kTrace, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", who, errno, strerror(errno));
            continue;
        }
        // With zero for count and flags this looks a set up without creating one. ENOENT means
        // that the key has no set, and the segment is then handled without a lock.
        int sem_id = semget(e.key, 0, 0);
        if (sem_id < 0 && errno != EINVAL && errno != ENOENT) {
            dprintfx(kTrace, "%s: Error occurs while invoking semget! errno = %d [%s].\n", who, errno, strerror(errno));
            continue;
        }
        dprintfx(kTrace, "key: 0x%08x, sem_id = %d, shm_id = %d\n", (unsigned)e.key, sem_id, e.shmid);
        struct semid_ds sds;
        // Ownership is tested before the content is mapped. A set that exists but cannot be
        // examined makes the segment count as not ours.
        bool ours = QvShmConfig::rootOwned(ds.shm_perm) &&
                    (sem_id < 0 || (semStat(sem_id, sds) && QvShmConfig::rootOwned(sds.sem_perm)));
        if (ours) {
            // Attached only for the header check and detached at once, since an attachment of our
            // own would count in the shm_nattch tested below.
            void* p = shmat(e.shmid, nullptr, SHM_RDONLY);
            ours = p != (void*)-1 && QvShmConfig::headerVerifies(p, ds.shm_segsz);
            if (p != (void*)-1) shmdt(p);
        }
        if (!ours) {
            dprintfx(kTrace, "The shm %d/0x%08x is not belong to QV, ignor it.\n", e.shmid, (unsigned)e.key);
            continue;
        }
        // The segment's lock, so that no configurator is writing it; it goes
        // with the removed set (SEM_UNDO keeps nothing of a removed set).
        if (sem_id >= 0) {
            // The two operations take effect as one: wait until the value is 0, then raise it to
            // 1. Done apart, two processes could both see the 0. A signal during the wait only
            // repeats the call.
            struct sembuf ops[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
            while (semop(sem_id, ops, 2) != 0 && errno == EINTR) {
            }
        }
        // Turns 0644 into 0700 and keeps the bits above. Users other than the owner and root can
        // no longer attach, and read knows the mode as the mark of a removal under way.
        ds.shm_perm.mode = (unsigned short)((ds.shm_perm.mode & ~0777) | 0700);
        if (shmctl(e.shmid, IPC_SET, &ds) != 0 || shmctl(e.shmid, IPC_STAT, &ds) != 0) {
            dprintfx(kTrace, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", who, errno, strerror(errno));
            continue;
        }
        if (ds.shm_nattch > 0) {
            dprintfx(kTrace, "Waiting for the shm %d(0x%08x)...\n", e.shmid, (unsigned)e.key);
            // Processes still attached get one pause of five seconds. The segment is removed even
            // if they stay, and Linux keeps the memory for them until the last one detaches.
            sleep(5);
            if (shmctl(e.shmid, IPC_STAT, &ds) == 0 && ds.shm_nattch > 0)
                dprintfx(kTrace, "WARNING: The shm %d(0x%08x) is still been attached with bad behave process.\n",
                         e.shmid, (unsigned)e.key);
        }
        if (shmctl(e.shmid, IPC_RMID, nullptr) != 0) {
            dprintfx(kTrace, "%s: Error occurs while invoking shmctl! errno = %d [%s].\n", who, errno, strerror(errno));
            continue;
        }
        if (segments) ++*segments;
        if (sem_id >= 0) {
            if (semctl(sem_id, 0, IPC_RMID) == 0) {
                if (semaphores) ++*semaphores;
            } else {
                dprintfx(kTrace, "%s: Error occurs while invoking semctl! errno = %d [%s].\n", who, errno,
                         strerror(errno));
            }
        }
    }
    return 0;
}

// Follows the same keys as attachSegment but takes no lock and opens for reading. On true the
// buffers are the caller's to release.
bool QvConfigToShm::readPublished(std::vector<datum>& buffers) {
    if (!master_config) return false;
    key_t key = firstKey(nullptr);
    for (int seed = ShmKey::FIRST_RETRY_SEED; key != -1; key = ShmKey::generateShmKey(*master_config, seed++)) {
        QvShmConfig seg(key, SHM_READ);
        QvShmConfig::OpenResult r = seg.open();
        if (r == QvShmConfig::OPEN_EXISTING && seg.attachShm()) {
            QvShmSource stamp;
            if (seg.readBuffers(buffers, stamp)) return true;
        }
        // Only a foreign segment leads on to the next seed, as it does when publishing. One that
        // is missing or cannot be read ends the search.
        if (r != QvShmConfig::OPEN_FOREIGN || seed > ShmKey::LAST_SEED) break;
        if (shmget(key, 0, 0) < 0 && semget(key, 0, 0) < 0) break;
    }
    return false;
}

void QvConfigToShm::deregisterLocalHost() {
    std::vector<datum> buffers;
    // Reading the segment serves only as proof that this machine has a published configuration;
    // without one there is nothing to deregister.
    if (!readPublished(buffers)) return;
    RawConfigBuffers::release(buffers);
    std::string host = localHost();
    if (master_config->_flags & SOURCE_IS_DB) {
        if (!QvConfig::initDBConnectionPool(master_config->odbc_stanza, 1, 2)) {
            dprintfx(D_ALWAYS, "%s: The database connection pool for %s cannot be opened.\n", program_.c_str(),
                     master_config->odbc_stanza.c_str());
            ::exit(1);
        }
        dprintfx(kTrace, "Deregistering host %s\n", host.c_str());
        int rc = QvConfig::deregisterHost(host.c_str());
        if (rc != 0)
            dprintfx(D_ALWAYS, "%s: The host %s cannot be deregistered: SQL status %d.\n", program_.c_str(),
                     host.c_str(), rc);
    } else if (master_config->_flags & SOURCE_IS_SERVER) {
        dprintfx(kTrace, "Sending deregister transaction to config host\n");
        // One attempt, so a server that is down does not hold up the removal that follows.
        ConfigServerClient client(serverHosts(), 1);
        client.deregister();
        dprintfx(kTrace, "Deregister transaction rc=%d\n", 1);
    }
}

// The published segment is preferred because it needs no access to the source. Without it only a
// files source is read; for a database or a server the list is empty, and checkPermission then
// lets just root and the product's user through.
std::vector<std::string> QvConfigToShm::administrators() {
    std::vector<std::string> out;
    if (!master_config) return out;
    ConfigFile config;
    std::vector<datum> buffers;
    if (readPublished(buffers)) {
        AdminFile admin;
        bool ok = RawConfigBuffers::rebuild(buffers, config, admin);
        RawConfigBuffers::release(buffers);
        if (!ok) return out;
    } else if (master_config->_flags & SOURCE_IS_FILES && !(master_config->_flags & SOURCE_IS_DB)) {
        ConfigDiagnostics diag;
        diag.quiet = 1;
        for (int i = 0; i < master_config->config_files.size(); ++i) config.read(master_config->config_files[i], diag);
    } else {
        return out;
    }
    ConfigSettings settings;
    ConfigDiagnostics diag;
    diag.quiet = 1;
    config.settings(settings, diag);
    for (int i = 0; i < settings.quov_admin.size(); ++i) out.push_back(settings.quov_admin[i].c_str());
    return out;
}

// ---------------------------------------------------------------- update

int QvConfigToShm::update(int option) {
    pid_t pid = IpcTables::findRootProcess(QV_MASTER_PATH);
    StdoutPrinter out;
    // Must come before the kill below: pid 0 there would signal this process's own group. With no
    // master to signal, the segments are removed instead.
    if (pid < 1) {
        dprintfx(kTrace, "Deleting shared memory\n");
        deleteShm(0, nullptr, nullptr);
        return 0;
    }
    // The options are the numbers set for -u: 1 for stop, 2 for recycle, 3 for reconfig. A value
    // of -1 matches no row, so no signal is sent and the result is 0.
    struct {
        int option;
        int sig;
        const char* sending;
        const char* failed;
    } const kSignals[] = {
        {2, SIGINT, "Sending SIGINT(recycle) to Quov_master(%d) and other daemons\n",
         "SIGINT to Quov_master pid %d failed. errno=%d\n"},
        {3, SIGHUP, "Sending SIGHUP(reconfig) to Quov_master(%d)\n", "SIGHUP to Quov_master pid %d failed. errno=%d\n"},
        {1, SIGTERM, "Sending SIGTERM(shutdown) to Quov_master(%d)\n",
         "SIGTERM to Quov_master pid %d failed. errno=%d\n"},
    };
    for (const auto& s : kSignals) {
        if (s.option != option) continue;
        dprintfx(kTrace, s.sending, (int)pid);
        if (kill(pid, s.sig) != 0) {
            dprintfx(D_ALWAYS, s.failed, (int)pid, errno);
            return -1;
        }
        return 0;
    }
    return 0;
}

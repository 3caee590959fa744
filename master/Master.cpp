/*
 * Runs the master daemon of one machine: it parses the options, loads the configuration, works out
 * which manager roles the machine holds, checks that a start is possible, opens the listeners and
 * has the daemons started and stopped. init_params builds the state from the settings, both at the
 * start and again from reconfigCmd, which holds the configuration write lock meanwhile; its steps
 * must therefore bear being repeated. The three manager roles follow one pattern, with a state (0
 * none, 1 alternate, 2 serving), an entry list, a timer and bits in MachineType. sigShutdown, exit
 * and restart_master share the flag shutting_down, and the first to set it goes on while the
 * others return or end the process.
 */
#include "Master.h"

#include "FileSystemMonitor.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "ConfigFile.h"
#include "ConfigKeywords.h"
#include "DBConnectionPool.h"
#include "DaemonKit.h"
#include "Dprintf.h"
#include "FileDesc.h"
#include "LocalMailer.h"
#include "LockHold.h"
#include "Machine.h"
#include "MachineQueue.h"
#include "ManagerRecords.h"
#include "MasterConfigData.h"
#include "MasterFileLoad.h"
#include "PasswdLookup.h"
#include "Printer.h"
#include "PrinterToFile.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvMachine.h"
#include "QvPaths.h"
#include "QvRegion.h"
#include "RefHold.h"
#include "TarnosErrorLog.h"
#include "Thread.h"
#include "VersionLine.h"

extern char** environ;

// Set by -q; it keeps write_to_stderr from printing the version line and the resource manager's
// name.
int quietmode = 0;

Master* Master::theMaster = nullptr;
int Master::background = 1;
QvConfig* Master::theConfig = nullptr;
// The descriptor on which the waiting parent is told that the start went well; -1 when there is
// none or when the parent has been told.
int Master::release_fd = -1;

namespace {

const char* const kConfigLock = "Configuration";
const char* const kProblem = "Quovane Problem\n";
const char* const kMasterName = "Quov_master";

// The environment a master keeps when its real user is not root: no variable
// that names a program, a file or a library path survives, none of those
// TrustedEnv lists among them, so the daemons it starts get none either.
const char* const kAllowedEnv[] = {"LANG", "QRYHELPER_ENABLED", "QV_ENABLE_TCP_REUSE", "MALLOCTYPE", "LDR_CNTRL"};

// Compares the whole name, up to the equals sign. "LANG=C" passes, while "LANGUAGE=de" does not,
// because the character after the first four is not '='.
bool allowedVariable(const char* entry) {
    for (const char* name : kAllowedEnv) {
        size_t n = strlen(name);
        if (strncmp(entry, name, n) == 0 && entry[n] == '=') return true;
    }
    return false;
}

// Nonzero when every user may read, write and search `dir`; errno tells why not.
int accessibleToAll(const char* dir) {
    struct stat st;
    if (stat(dir, &st) != 0) return 0;
    // Only the permission bits for others are looked at. Mode 1777 passes; mode 0775 passes the
    // read test, fails the write test and leaves EACCES in errno, which commDirectory puts into
    // its message.
    const mode_t need[] = {S_IROTH, S_IWOTH, S_IXOTH};
    for (mode_t m : need) {
        if (!(st.st_mode & m)) {
            errno = EACCES;
            return 0;
        }
    }
    return 1;
}

// First line of a file (at most 8191 bytes, line end kept); false when unreadable.
bool firstLine(const char* path, std::string& line) {
    FILE* f = fopen(path, "r");
    if (!f) return false;
    char buf[8192];
    // An empty file yields no line and counts as unreadable; `line` then keeps its former value.
    bool ok = fgets(buf, sizeof buf, f) != nullptr;
    fclose(f);
    if (ok) line = buf;
    return ok;
}

// Runs `path` with "-v" (no shell) and waits for it.
void runVersion(const string& path) {
    if (path.empty()) return;
    pid_t pid = fork();
    if (pid == 0) {
        execl(path.c_str(), path.c_str(), "-v", (char*)nullptr);
        // Reached only when the exec failed. exit would flush the child's copy of the parent's
        // stdio buffers and print their text twice, so _exit is used.
        _exit(127);
    }
    if (pid > 0) {
        int st;
        // A signal can interrupt the wait. It is taken up again so that the child is reaped and
        // its output is complete before the next program runs.
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- life

Master::Master(int daemon_flag)
    : QvNetProcess(daemon_flag),
      CM_state(0),
      CM_timeout(0),
      CM_heartbeat(0),
      reconfig_count(0),
      time_of_CM_state(0),
      RESD_state(0),
      RESD_timeout(0),
      RESD_heartbeat(0),
      time_of_RESD_state(0),
      RegMgr_state(0),
      RegMgr_timeout(0),
      RegMgr_heartbeat(0),
      time_of_RegMgr_state(0),
      user_process_list_lock(1, 0, SEM_DEFAULT),
      daemon_processes(7, 1),
      daemon_list_lock(1, 0, SEM_DEFAULT),
      oldest_RESD_version_lock(1, 0, SEM_DEFAULT),
      oldest_RESD_version(-1),
      cmr_list(nullptr),
      resdr_list(nullptr),
      regmgrr_list(nullptr),
      cmrInterval(0),
      resdrInterval(0),
      regmgrrInterval(0),
      RestartInterval(0),
      MachineType(0),
      Machine_Authenticate(0),
      FullVersion(0),
      TermLog(0),
      NotFlag(0),
      CentralManager_runs_here(0),
      ResourceManager_runs_here(0),
      RegMgr_runs_here(0),
      PublishObituaries(0),
      RestartsPerHour(0),
      drain_startd(0),
      Lines(0),
      StartupError(0),
      MyCMentry_index(0),
      ActiveCMentry_index(0),
      cmr_count(0),
      MyRESDentry_index(0),
      ActiveRESDentry_index(0),
      resdr_count(0),
      MyRegMgrentry_index(0),
      ActiveRegMgrentry_index(0),
      regmgrr_count(0),
      Master_Recycle(0),
      showMessageSaveDir(1),
      shutting_down_lock(1, 0, SEM_DEFAULT),
      shutting_down(SHUTDOWN_NOT_ACTIVE),
      shutdown_rc(0),
      dynamic_adapters(0),
      tcp_reuse_env_var_set(false),
      tcp_reuse_setting_modified(false),
      stream_acceptors(
          8, 1000,
          [this](int fd, const struct sockaddr_storage& addr, socklen_t len) { servePooledConnection(fd, addr, len); },
          [this](int fd, const struct sockaddr_storage& addr, socklen_t len) {
              startConnectionThread(fd, addr, len, CONN_TCP);
          }),
      stderr_printer(nullptr),
      stdout_printer(nullptr),
      real_root(getuid() == 0),
      config_lock_held(0),
      logs_off(0) {
    theMaster = this;
    DaemonSupervisor::current = this;
    ScheddListHost::current = this;
    // The service gets the address of the static pointer, not its value. The configuration object
    // is created later, in readMasterConfiguration or for -c, and the service then finds it
    // through this address.
    config_service.config = &theConfig;
    config_service.reconfigure = [this] { reconfigCmd(); };
    for (int i = 0; i < MAX_DAEMON_COUNT; ++i) daemon_processes[i] = nullptr;
}

Master::~Master() {
    theScheddHostTimer.destroy();
    theCMRTimer.destroy();
    theRESDRTimer.destroy();
    theRegMgrRTimer.destroy();
    releaseActiveSchedds();
    {
        WRITE_LOCK_HOLD(daemon_list_hold, daemon_list_lock, "daemon_list_lock");
        for (int i = 0; i < MAX_DAEMON_COUNT; ++i) {
            // The list's reference is given back as the slot is emptied.
            RefHold<DaemonProcess> d = RefHold<DaemonProcess>::adopt(daemon_processes[i], __PRETTY_FUNCTION__);
            daemon_processes[i] = nullptr;
        }
    }
    free_cmr_list();
    free_resdr_list();
    free_regmgrr_list();
    // Each global pointer is cleared only while it still names this object, so that the end of one
    // master does not unhook another that has registered since.
    if (theMaster == this) theMaster = nullptr;
    if (DaemonSupervisor::current == this) DaemonSupervisor::current = nullptr;
    if (ScheddListHost::current == this) ScheddListHost::current = nullptr;
}

// Sends the waiting parent one byte and closes the descriptor. Since release_fd becomes -1, a
// second call does nothing, and the different start-up paths may each call this.
void Master::releaseParent() {
    if (release_fd < 0) return;
    char ok = '0';
    ssize_t n = ::write(release_fd, &ok, 1);
    (void)n;
    ::close(release_fd);
    release_fd = -1;
}

// ---------------------------------------------------------------- entry

int Master::main(int argc, char** argv) {
    // One root id is enough. A user who starts the program through the set-user-id bit has a real
    // id other than root and an effective id of root, passes here and has the environment reduced
    // below.
    if (getuid() != 0 && geteuid() != 0) {
        dprintfx(3, "The %s binary must be owned by root and have its set-user-id bit set.\n", myName());
        TARNOS_ERROR_LOG(0x7E329831, "%s owner must be root, and set-user-id bit set. Exiting.", argv[0]);
        ::exit(1);
    }
    if (!real_root) {
        // Run by a user through the set-user-id bit: nothing in the
        // environment may choose a program or library for a root process.
        std::vector<char*> kept;
        // The entries to keep are collected before clearenv drops the list. putenv puts these same
        // strings back instead of copying them, so they must not be freed or changed afterwards.
        for (char** e = environ; e && *e; ++e)
            if (allowedVariable(*e)) kept.push_back(*e);
        clearenv();
        for (char* e : kept) putenv(e);
        // PATH is not among the allowed variables and is gone by now. Programs that are looked up
        // by name are therefore searched for in these system directories only.
        setenv("PATH", "/bin:/usr/bin:/usr/sbin:/sbin", 1);
    }
    NetProcess::main(argc, argv);
    // Only when the shut-down thread has not ended the process by now.
    int rc;
    {
        READ_LOCK_HOLD(shutting_down_hold, shutting_down_lock, "shutting_down_lock");
        rc = shutdown_rc;
    }
    // _exit skips the stdio flush and the exit handlers, so buffered output has to be written out
    // first.
    std::fflush(nullptr);
    ::_exit(rc);
}

void Master::usage() {
    dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 23, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", myName());
    // The options the line above leaves out, under it.
    int indent = (int)strlen("Usage: ") + (int)strlen(myName()) + 1;
    // Pads the second line so that its options stand under those of the first. A program name of
    // 11 characters gives 7 + 11 + 1 = 19 blanks.
    dprintfx(D_ALWAYS | D_NOHEADER, "%*s[-E] [-c] [-C core_directory]\n", indent, "");
    // Inside the class, a plain exit is Master::exit, which goes through shutdown(). The forms
    // ::exit and ::_exit are the C library's and bypass it, so the prefix matters wherever the
    // process is ended.
    exit(1);
}

void Master::unknownOption(const char* word) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: Unknown option %s.\n", myName(), word);
    usage();
}

int Master::initialize(int argc, char** argv) {
    dprintfx(D_FULLDEBUG, "Entering Master::initialize\n");
    Printer* def = Printer::getDefPrinter();
    if (def) def->catalog("quov.cat", "Quovane");
    // argc includes the program's own name, so at most five words may follow it, and the directory
    // given after -C is one of them.
    if (argc > 6) usage();
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        // unknownOption does not return, because usage ends the process. That keeps a null word
        // from being read below. A lone "-" has no option letter and is refused as well.
        if (!a || a[0] != '-' || !a[1]) unknownOption(a ? a : "");
        // Only the first letter after the dash counts, so options cannot be joined: "-fn" is taken
        // as -f.
        switch (a[1]) {
        case 'f': ++foreground; break;
        case 'n': ++NotFlag; break;
        case 't': ++TermLog; break;
        case 'd': drain_startd = 1; break;
        case 'q': quietmode = 1; break;
        // Answered while the options are still being parsed, so later words are not looked at. No
        // daemon has been started yet, and the process ends without the steps of Master::exit.
        case 'v': {
            Printer* p = new QvPrinter(new PrinterToStdout(stdout, nullptr, 1), D_ALWAYS);
            Printer::setDefPrinter(p);
            printVersionLine(kMasterName);
            std::fflush(stdout);
            ::_exit(0);
        }
        case 'V': FullVersion = 1; break;
        case 'E': FullVersion = 2; break;
        case 'C':
            if (i + 1 >= argc || !argv[i + 1]) usage();
            // The index moves past the directory, or the next turn of the loop would take it for
            // an option.
            core_directory = argv[++i];
            break;
        // Reads the configuration once, with dynamic adapters switched on for the length of the
        // read, and ends with 0 whatever the read returned.
        case 'c': {
            if (QvConfig::currentConfigCount() == 0) {
                theConfig = new QvConfig();
            }
            set_dynamic_adapters();
            int rc = theConfig ? theConfig->readConfiguration(MasterConfigData::fileToRead().c_str()) : -1;
            clear_dynamic_adapters();
            (void)rc;
            ::_exit(0);
        }
        // This is the option restart_master passes to the new image. A nonzero Master_Recycle
        // makes write_to_stderr skip the checks of a first start.
        case 'r': ++Master_Recycle; break;
        default: unknownOption(a);
        }
    }
    initCommandTable();
    registerMasterCommands(this);
    CtlParms::registerType();
    dprintfx(D_FULLDEBUG, "Leaving Master::initialize\n");
    return 0;
}

// ---------------------------------------------------------------- accessors

const ConfigSettings& Master::settings() { return QvConfig::settings(); }

// Until a configuration has set this_cluster, the built-in default is returned, so the port can be
// asked for before anything has been read. netprocessDgramPort follows the same rule.
int Master::netprocessStreamPort() {
    return QvConfig::this_cluster ? settings().master_stream_port : config_defaults().master_stream_port;
}

int Master::netprocessDgramPort() {
    return QvConfig::this_cluster ? settings().master_dgram_port : config_defaults().master_dgram_port;
}

void Master::form_logfilename(string& name) { name = settings().master_log; }

const string& Master::get_debugflags() { return settings().master_debug; }

long Master::get_max_log_size() { return (long)settings().max_master_log; }

long Master::get_max_logbuffer_size() { return (long)settings().master_log_buffer_size; }

int Master::get_trunc_on_open() { return settings().trunc_master_log_on_open; }

// The directory is tested until it first passes; from then on the remembered path is returned
// without another look. A failed test is logged, mailed to the administrators and ends the
// process, so a caller that gets a result has a usable directory.
string& Master::commDirectory() {
    if (!comm_directory.empty()) return comm_directory;
    string comm = settings().comm;
    if (accessibleToAll(comm.c_str())) {
        comm_directory = comm;
        return comm_directory;
    }
    // Saved at once, because the logging and host name calls that follow may change errno before
    // it is printed.
    int err = errno;
    string text;
    char line[2048];
    snprintf(line, sizeof line,
             "Access is not permitted for all users to the communication directory %s specified by the COMM "
             "configuration keyword. errno=%d [%s]\n",
             comm.c_str(), err, strerror(err));
    dprintfx(D_ALWAYS, "%s", line);
    // Each line is logged and also collected here, so that the mail carries the same explanation
    // as the log.
    text += line;
    text += "\n";
    snprintf(line, sizeof line,
             "Quovane daemons cannot run on %s with this communication directory access problem.\n",
             myHostName().c_str());
    dprintfx(D_ALWAYS, "%s", line);
    text += line;
    text += "\n";
    snprintf(line, sizeof line, "The \"COMM\" keyword in the configuration file must be changed on %s\n",
             myHostName().c_str());
    dprintfx(D_ALWAYS, "%s", line);
    text += line;
    // What the directory needs: the daemons and every user's commands meet there.
    snprintf(line, sizeof line,
             "Every user must be able to read, write and search the communication directory: give it mode 1777 "
             "(chmod 1777 %s).\n",
             comm.c_str());
    dprintfx(D_ALWAYS, "%s", line);
    text += line;
    dprintfx(D_ALWAYS, "Reporting communication directory access problem to administrators.\n");
    mail_to_admin(kProblem, text.c_str(), 0);
    exit(1);
    return comm_directory;
}

int Master::isLocalMachine(Machine* m) {
    if (!m) return 0;
    // The name is compared first. The second test compares the machine records themselves, so a
    // record whose own name is spelled differently still matches if it is the one found for this
    // host.
    return Machine::nameCompare(m->getName(), myHostName()) == 0 ||
           m == Machine::get_machine(myHostName());
}

int Master::isAdministrator(const string& user) {
    if (user.empty()) return 0;
    const Vector<string>& admins = settings().quov_admin;
    for (int i = 0; i < admins.size(); ++i) {
        const string& a = const_cast<Vector<string>&>(admins)[i];
        // The first empty entry ends the list, as it does in adminRecipients and checkThisMachine;
        // names after it have no administrator rights. The match is exact, including upper and
        // lower case.
        if (a.empty()) break;
        if (strcmp(a.c_str(), user.c_str()) == 0) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- configuration

int Master::config() {
    dprintfx(D_FULLDEBUG, "Entering Master::config\n");
    init_environ();
    init_params();
    // Set after init_params, so these two flags do not affect the read it has just done; they
    // apply to later ones.
    QvConfig::Terse = 1;
    QvConfig::Silent = 1;
    dprintfx(D_FULLDEBUG, "Leaving Master::config\n");
    return 0;
}

void Master::init_environ() {
    bool has_path = false;
    for (char** e = environ; e && *e; ++e)
        if (strncmp(*e, "PATH", 4) == 0) has_path = true;
    if (!has_path) setenv("PATH", "/bin:/usr/bin:/usr/ucb:/etc:/usr/etc", 1);
    dprintfx(D_FULLDEBUG, "New environment\n");
    for (char** e = environ; e && *e; ++e) dprintfx(D_FULLDEBUG, "%s\n", *e);
}

// Logs the reason and starts the shut-down, but returns to its caller. The shut-down runs in its
// own thread, so the remaining start-up checks still run and may log further reasons, while the
// exit code stays that of the first refusal. A null line starts the shut-down without a message.
void Master::startupRefusal(const char* line) {
    if (line) dprintfx(D_ALWAYS, "%s", line);
    sigShutdown(1);
}

// The order of the steps matters. The checks and the roles read what readMasterConfiguration has
// loaded, initManagerRoles must know the roles before timers and managers are set, and
// initServices needs the answer of checkThisMachine.
int Master::init_params() {
    checkStartEnvironment();
    readMasterConfiguration();
    // Taken only after the load, since a load may put another set of settings in force, and a
    // reference fetched earlier could refer to the old one.
    const ConfigSettings& s = settings();
    checkSecurityAndUser(s);
    checkMasterFiles(s);
    bool known = checkThisMachine(s);
    initRestartSettings(s);
    initManagerRoles();
    initServices(s, known);
    dprintfx(D_FULLDEBUG, "Leaving Master::init_params\n");
    return 0;
}

// Environment settings the daemons cannot run with end the start.
void Master::checkStartEnvironment() {
    // The variable is accepted when QV_MALLOCTYPE repeats its value exactly: MALLOCTYPE=debug
    // needs QV_MALLOCTYPE=debug. The version reports of -V and -E, which start no daemons, skip
    // this test.
    const char* mt = getenv("MALLOCTYPE");
    if (!FullVersion && mt && *mt) {
        const char* qmt = getenv("QV_MALLOCTYPE");
        if (!qmt || strcmp(qmt, mt) != 0) {
            dprintfx(D_ALWAYS, "MALLOCTYPE = %s\n", mt);
            startupRefusal("Quovane daemons cannot be run with environment variable MALLOCTYPE set. Quovane has NOT "
                           "been started.\n");
        }
    }
    const char* ldr = getenv("LDR_CNTRL");
    if (!FullVersion && ldr && (strcasecmp(ldr, "large_page_data=y") == 0 || strcasecmp(ldr, "large_page_data=m") == 0)) {
        dprintfx(D_ALWAYS, "LDR_CNTRL = %s\n", ldr);
        startupRefusal("Quovane daemons cannot be run with large pages enabled.\n You must disable large pages in your "
                       "environment before starting Quovane.  Quovane has NOT been started.\n");
    }
    // Only the wish is noted here. The kernel setting itself is touched by modifyTCPreuse when
    // daemons are about to be terminated.
    const char* reuse = getenv("QV_ENABLE_TCP_REUSE");
    if (reuse && strcasecmp(reuse, "yes") == 0) tcp_reuse_env_var_set = true;
}

// The configuration: the master configuration file, then what it names;
// the machines by address and the daemons' ports.
void Master::readMasterConfiguration() {
    static const char* const who = "virtual int Master::init_params()";
    // Needed only for a first start that is not a restart by -r. The extra reference keeps this
    // printer alive while write_to_stderr makes another one the default and later switches back to
    // it.
    if (reconfig_count == 0 && Master_Recycle == 0 && !stderr_printer) {
        stderr_printer = new Printer(new PrinterToStderr(stderr, nullptr, 1), D_ALWAYS | D_SEVERE);
        stderr_printer->catalog("quov.cat", myName());
        stderr_printer->get_ref(who);
        Printer::setDefPrinter(stderr_printer);
    }

    // Read the configuration: the master configuration file (QUOV_CONFIG
    // only for a master whose real user is root), then what it names.
    if (!theConfig) theConfig = new QvConfig();
    // Marks the very first load only. The flag is cleared right after the load, so
    // reconfigurations run without it.
    if (QvConfig::currentConfigCount() == 0) QvConfig::configurator_startup = 1;
    string master_file;
    const bool read_ok = MasterFileLoad::run(*theConfig, myName(), &master_file) == MasterFileLoad::IN_FORCE;
    QvConfig::configurator_startup = 0;
    // A failed load is fatal only while no configuration is in force. When a reconfiguration
    // fails, the master goes on with the configuration it already has.
    if (!read_ok && QvConfig::currentConfigCount() == 0) {
        MasterFileLoad::reportRefused(myName(), master_file);
        dprintfx(D_ALWAYS, "Quovane will be terminated.\n");
        exit(1);
    }
    // The configured machines are known by their addresses, as in every
    // daemon: a peer is identified by its address before its reverse name.
    Machine::indexMemberAddresses();
    const ConfigSettings& s = settings();
    setDaemonPort(QUEUE_MASTER_STREAM, SockStream, s.master_stream_port);
    setDaemonPort(QUEUE_MASTER_DGRAM, SockDgram, s.master_dgram_port);
    setDaemonPort(QUEUE_RESD, SockStream, s.resource_mgr_port);
    setDaemonPort(QUEUE_REGMGR, SockStream, s.region_mgr_port);
    setDaemonPort(QUEUE_STARTD, SockStream, s.startd_stream_port);
    setDaemonPort(QUEUE_SCHEDD, SockStream, s.schedd_stream_port);
    setDaemonPort(QUEUE_NEGOTIATOR, SockStream, s.negotiator_stream_port);
    setDaemonPort(QUEUE_COLLECTOR, SockStream, s.collector_stream_port);
}

// Security mechanisms this release does not have, and the product's user.
void Master::checkSecurityAndUser(const ConfigSettings& s) {
    // DCE can be asked for in two ways, by its enablement setting or as the security mechanism,
    // and either one refuses the start.
    if (s.dce_enablement || strcasecmp(s.sec_mechanism.c_str(), "DCE") == 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 1, 78, "%1$s: 2512-047 Version %2$s of Quovane for Linux does not support %3$s security.\n",
                 myName(), QV_RELEASE, "DCE");
        startupRefusal("Quovane will be terminated.\n");
    }
    if (strcasecmp(s.sec_mechanism.c_str(), "BRASK") == 0) {
        dprintfx(D_ALWAYS | D_CATALOG, 1, 78, "%1$s: 2512-047 Version %2$s of Quovane for Linux does not support %3$s security.\n",
                 myName(), QV_RELEASE, "BRASK");
        startupRefusal("Quovane will be terminated.\n");
    }
    // Without master configuration data the user falls back to "quov". run_quovrc uses the same
    // fallback, and the two must agree, or the start-up file would run as a different user from
    // the one checked here.
    string user = theConfig->masterConfigData() ? theConfig->masterConfigData()->quov_userid : string("quov");
    // The product's user: its processes on the Unix-domain socket are this
    // machine's daemons.
    {
        struct passwd pw;
        std::vector<char> buf;
        // -1 stands for a user that was not found. The value is passed as a long, so that -1 stays
        // apart from real user ids where long is wider than uid_t.
        setProductUid(getpwnam_qv(user.c_str(), &pw, buf) == 0 ? (long)pw.pw_uid : -1);
    }
    if (!getpwnam(user.c_str())) {
        dprintfx(D_ALWAYS | D_CATALOG, 1, 153,
                 "%1$s: 2512-712 Quovane daemons cannot be run while QuovUserid \"%2$s\" is not in /etc/passwd file.\n",
                 myName(), user.c_str());
        startupRefusal("Quovane will be terminated.\n");
    }
}

// The master's own program and log.
void Master::checkMasterFiles(const ConfigSettings& s) {
    MasterExec = s.master;
    if (MasterExec.empty()) {
        TARNOS_ERROR_LOG(0x7E329831, "MASTER not specified in config file. Exiting");
        dprintfx(D_ALWAYS, "MASTER not specified in config file.\n");
        startupRefusal("Quovane will be terminated\n");
    } else {
        dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_executable = %s\n", MasterExec.c_str());
        // The path has to be absolute because restart_master runs it with execl, which does not
        // search PATH; a relative name would depend on the working directory at that moment.
        if (MasterExec.c_str()[0] != '/' || access(MasterExec.c_str(), X_OK) != 0) {
            // A relative path never reaches access, so errno would hold some earlier error; ENOENT
            // is reported in its place.
            int err = MasterExec.c_str()[0] != '/' ? ENOENT : errno;
            TARNOS_ERROR_LOG(0x7E329831, "MASTER=%s: cannot execute. Exiting", MasterExec.c_str());
            dprintfx(D_ALWAYS, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n", MasterExec.c_str(), -1, err);
            startupRefusal("Quovane will be terminated\n");
        }
    }
    MasterLog = s.master_log;
    if (MasterLog.empty()) {
        TARNOS_ERROR_LOG(0x7E329831, "MASTER_LOG not specified in config file. Exiting.");
        dprintfx(D_ALWAYS, "MASTER_LOG not specified in config file.\n");
        startupRefusal("Quovane will be terminated\n");
    } else {
        dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_log = %s\n", MasterLog.c_str());
    }
}

// Machine authentication, this machine on the machine list, the
// administrators and the binary directory; whether this machine is known.
bool Master::checkThisMachine(const ConfigSettings& s) {
    static const char* const who = "virtual int Master::init_params()";
    Machine_Authenticate = s.machine_authenticate;
    setMachineAuthentication(Machine_Authenticate);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Machine_Authenticate = %d\n", Machine_Authenticate);
    bool known, listed;
    {
        // `known` means that a record exists for this host, `listed` that the record is also a
        // member of the cluster. Only a missing `listed` can refuse the start, and only with
        // machine authentication on, whereas `known` is handed back for initServices.
        RefHold<Machine> me = RefHold<Machine>::adopt(Machine::find_machine(myHostName(), 1), who);
        known = static_cast<bool>(me);
        listed = me && me->isClusterMember();
        if (listed) dprintfx(D_FULLDEBUG, "%s is on the cluster machine list\n", myHostName().c_str());
    }
    if (!listed && Machine_Authenticate) {
        TARNOS_ERROR_LOG(0x7E329831, "This machine is not in machine list. Exiting");
        startupRefusal("Quovane cannot continue; this host not in machine list\n");
    }

    const Vector<string>& admins = s.quov_admin;
    // Looking at the first entry is enough: if it is empty, the loops that read the list stop
    // there and find no administrator.
    if (admins.size() == 0 || const_cast<Vector<string>&>(admins)[0].empty()) {
        TARNOS_ERROR_LOG(0x7E329831, "QUOV_ADMIN not specified in config file. Exiting");
        dprintfx(D_ALWAYS, "QUOV_ADMIN not specified in config file\n");
        startupRefusal("Quovane will be terminated\n");
    } else {
        for (int i = 0; i < admins.size(); ++i) {
            const string& a = const_cast<Vector<string>&>(admins)[i];
            if (a.empty()) break;
            dprintfx(D_FULLDEBUG, "%s is a Quovane administrator \n", a.c_str());
        }
    }

    QuovBin = s.bin;
    // Only a warning, unlike a missing MASTER or MASTER_LOG, which refuse the start.
    if (QuovBin.empty())
        dprintfx(D_ALWAYS, "BIN not specified in config file; function may be lost.\n");
    else
        dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - QuovBin = %s\n", QuovBin.c_str());
    return known;
}

// Obituaries, restarts per hour and the policies the master checks.
void Master::initRestartSettings(const ConfigSettings& s) {
    PublishObituaries = s.publish_obituaries;
    Lines = s.obituary_log_length;
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - PublishObituaries = %d\n", PublishObituaries);
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Lines = %d\n", Lines);

    RestartsPerHour = s.restarts_per_hour;
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - RestartsPerHour = %d\n", RestartsPerHour);
    // The cap keeps the interval computed below from falling under 3600000 / 120 = 30000
    // milliseconds.
    if (RestartsPerHour > 120) {
        RestartsPerHour = 120;
        dprintfx(D_FULLDEBUG, "Reduced RESTARTS_PER_HOUR to %d\n", RestartsPerHour);
    }
    // Spreads the permitted restarts evenly over an hour of 3600000 milliseconds: 12 an hour give
    // 300000. Zero or a negative number cannot be used as the divisor and takes a fixed interval.
    RestartInterval = RestartsPerHour > 0 ? 3600000 / RestartsPerHour : 32767;
    theRestartTimer.update_interval(RestartInterval);

    if (s.job_limit_policy < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n", s.job_limit_policy);
        dprintfx(D_ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
        dprintfx(D_ALWAYS, "%8s will be used\n\n", " ");
    }
    if (s.job_acct_q_policy < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n", s.job_acct_q_policy);
        dprintfx(D_ALWAYS, "%8s Default value (%d) will be used\n\n", " ", 300);
    }
}

// The manager roles with their failover settings, the managers this
// master sends to, the RAS file and the schedd host timer.
void Master::initManagerRoles() {
    // Cleared first because the role initialisers only add bits. Otherwise a role that the new
    // configuration takes away from this machine would survive a reconfiguration.
    MachineType = 0;
    cmr_init();
    // setRoleSettings looks at whether the role runs here and at the alternate bit, so it has to
    // follow the initialiser of the same role. setManagers comes after all three because it uses
    // the manager names they record.
    setRoleSettings(0);
    resdr_init();
    setRoleSettings(1);
    regmgrr_init();
    setRoleSettings(2);
    setManagers();

    // One role of any kind is enough. shutdown uses the same condition to decide whether to
    // finalize the RAS module, so the two must be changed together.
    if (CM_state || RESD_state || RegMgr_state) installRasModule(settings().ras_dir, settings().log, "MASTER.RAS");
    // The active schedds are fetched where the active resource manager runs.
    theScheddHostTimer.arm(ResourceManager_runs_here);
}

// Accounting, the file-system monitor, the start-up file, the central
// manager's word about this machine's daemons and the configuration
// service.
void Master::initServices(const ConfigSettings& s, bool known) {
    static const char* const who = "virtual int Master::init_params()";
    // Rebuilt from zero, so that a flag dropped from the configuration disappears. The words are
    // independent: A_ON together with A_RES sets both bits, and words other than these two are
    // passed over.
    acct_flags = 0;
    for (int i = 0; i < s.acct.size(); ++i) {
        const string& a = const_cast<Vector<string>&>(s.acct)[i];
        if (strcasecmp(a.c_str(), "A_ON") == 0) acct_flags |= A_ON;
        if (strcasecmp(a.c_str(), "A_RES") == 0) acct_flags |= A_RES;
    }
    start_fs_monitor();
    run_quovrc();

    if (known) {
        // Looked up again because checkThisMachine gave its reference back. The hold keeps the
        // record in place until the transaction has been built from it.
        RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(myHostName(), 1), who);
        QvMachine* q = m ? dynamic_cast<QvMachine*>(m.get()) : nullptr;
        if (q && !q->get_startd_runs_here() && !q->get_schedd_runs_here()) {
            dprintfx(D_FULLDEBUG, "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
            queueNegotiator(new SendCMDaemonsRunsHereOutboundTransaction(q->get_startd_runs_here(),
                                                                         q->get_schedd_runs_here()));
        }
    }
    // A pool that is already open is kept when the configuration is read again; only its absence
    // leads to opening one.
    if (theConfig->isDBConfigured()) {
        // The configuration service: the pool the registrations use, and
        // the buffers served to the configurators.
        const string& dsn = theConfig->masterConfigData()->odbc_stanza;
        // A master configured from the database cannot serve without its
        // pool: it ends rather than answer configurators it cannot register.
        if (!DBConnectionPool::Instance() && !QvConfig::initDBConnectionPool(dsn, 1, 5)) {
            dprintfx(D_ALWAYS, "%s: The database connection pool for %s cannot be opened.\n", myName(), dsn.c_str());
            exit(1);
        }
        config_service.registration.setServerName(myHostName());
        config_service.prepareRawBuffers();
    }
}

// The managers this master sends to: the central manager, the resource
// manager and this machine's region manager, as the roles name them.
void Master::setManagers() {
    static const char* const who = "void Master::setManagers()";
    // Pairs the last known name of each role with the setter that takes its machine, so that one
    // loop serves all three. The names are references and are read when the loop runs. An empty
    // name hands the setter a null pointer.
    struct {
        const string& name;
        void (NetProcess::*set)(Machine*);
    } managers[] = {{Last_known_CM, &NetProcess::setCmMachine},
                    {Last_known_RESD, &NetProcess::setResdMachine},
                    {Last_known_RegMgr, &NetProcess::setRegMgrMachine}};
    for (auto& mgr : managers) {
        RefHold<Machine> m =
            RefHold<Machine>::adopt(mgr.name.empty() ? nullptr : Machine::find_or_add(mgr.name, 0), who);
        (this->*mgr.set)(m.get());
    }
}

void Master::setRoleSettings(int which) {
    static const char* const names[3][4] = {
        {"CM_heartbeat", "CM_timeout", "CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "CENTRAL_MANAGER_TIMEOUT"},
        {"RESD_heartbeat", "RESD_timeout", "RESOURCE_MANAGER_HEARTBEAT_INTERVAL", "RESOURCE_MANAGER_TIMEOUT"},
        {"REGMGR_heartbeat", "REGMGR_timeout", "FAILOVER_HEARTBEAT_INTERVAL", "FAILOVER_HEARTBEAT_RETRIES"}};
    const ConfigSettings& s = settings();
    RoleRefs r = role(which);
    // The central manager and the resource manager have keywords of their
    // own, which default to the shared ones.
    const int hbs[3] = {s.central_manager_heartbeat_interval, s.resource_manager_heartbeat_interval,
                        s.failover_heartbeat_interval};
    // Despite their names, the timeout settings are numbers of heartbeats, not seconds; they are
    // multiplied by the heartbeat below.
    const int counts[3] = {s.central_manager_timeout, s.resource_manager_timeout, s.failover_heartbeat_retries};
    int hb = hbs[which];
    int count = counts[which];
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - %s = %d\n", names[which][0], hb);
    // The heartbeat is put right before the timeout is derived from it. A heartbeat of 0 becomes
    // 300, and a count of 0 then gives a timeout of 6 * 300 = 1800.
    if (hb < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for %s\n", names[which][2]);
        dprintfx(D_ALWAYS, "%8s (%d) is invalid. Default value (%d) will be used.\n\n", " ", hb, 300);
        hb = 300;
    }
    r.heartbeat = hb;
    dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - %s = %d\n", names[which][1], count);
    if (count < 1) {
        dprintfx(D_ALWAYS, "WARNING: Value specified for %s (%d) \n", names[which][3], count);
        dprintfx(D_ALWAYS, "%8s is invalid. Default value (%d) will be used.\n\n", " ", 6 * hb);
        r.timeout = 6 * hb;
    } else {
        r.timeout = count * hb;
    }
    // The machine that serves the role ticks at the heartbeat, an alternate at the longer timeout.
    // With a heartbeat of 60 and a count of 5, the timer gets 60000 milliseconds on the former and
    // 300000 on the latter. A machine with neither part keeps the interval it had.
    if (r.runs_here)
        r.interval = r.heartbeat;
    else if (MachineType & r.alt_bit)
        r.interval = r.timeout;
    r.timer.update_interval(r.interval * 1000);
}

// Runs .qvrc from the product user's home directory and waits for it to end. An unknown user, a
// missing home directory or a missing file is passed over in silence, and the script's exit status
// is not used.
void Master::run_quovrc() {
    string user = theConfig && theConfig->masterConfigData() ? theConfig->masterConfigData()->quov_userid : string("quov");
    struct passwd pwbuf;
    std::vector<char> buf;
    if (getpwnam_qv(user.c_str(), &pwbuf, buf) != 0 || !pwbuf.pw_dir) return;
    std::string path = std::string(pwbuf.pw_dir) + "/.qvrc";
    if (access(path.c_str(), F_OK) != 0) return;
    uid_t uid = pwbuf.pw_uid;
    gid_t gid = pwbuf.pw_gid;
    std::string name = pwbuf.pw_name;
    // The start-up file is the administrative user's: it runs as that user,
    // never as root.
    pid_t pid = fork();
    if (pid == 0) {
        // The order is essential: groups and group id can be changed only while the process is
        // still root, so setuid comes last. If one step fails, the child ends with 126 and runs
        // nothing.
        if (initgroups(name.c_str(), gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
        // Proves that the drop is final by trying to become root again. Should that work, for
        // instance through a saved user id, the script is not run. A product user who is root has
        // nothing to drop and is exempt.
        if (uid != 0 && (setuid(0) == 0 || getuid() == 0 || geteuid() == 0)) _exit(126);
        int fd = ::open("/dev/null", O_RDWR);
        if (fd >= 0) {
            dup2(fd, 0);
            // A descriptor from 0 to 2 is itself a standard stream here and has to stay open for
            // the script.
            if (fd > 2) ::close(fd);
        }
        execl(path.c_str(), path.c_str(), (char*)nullptr);
        _exit(127);
    }
    if (pid > 0) {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
}

// ---------------------------------------------------------------- start-up checks

int Master::daemon_running(int port) {
    // A port that is not configured counts as free.
    if (port <= 0) return 0;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // Lets the bind succeed despite old connections in TIME_WAIT, which a master that has just
    // ended may leave behind. On Linux a socket that still listens makes the bind fail all the
    // same.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons((unsigned short)port);
    // Only "address in use" means that a daemon is there. Other bind errors leave the port counted
    // as free.
    int busy = ::bind(fd, reinterpret_cast<struct sockaddr*>(&sin), sizeof sin) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return busy;
}

void Master::give_startup_errors(const char* service, int port) {
    static int first = 1;
    // The heading is printed once in the life of the process, ahead of the first port that is in
    // use.
    if (first) {
        first = 0;
        dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 23, 5,
                 "Quovane daemons are already running on this machine or the ports they require are already in "
                 "use.\n");
        dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 23, 6,
                 "The following daemons must be killed, or the corresponding ports made available, before startup "
                 "can continue:\n");
    }
    // The service name "final" is a marker and not a daemon: it closes the list and ends the
    // process.
    if (strcmp(service, "final") == 0) {
        dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 23, 7, "Quovane not started.\n");
        exit(1);
        return;
    }
    dprintfx(D_ALWAYS | D_NOHEADER, "\t%s, port %d\n", service, port);
}

void Master::checkStartupPorts() {
    const ConfigSettings& s = settings();
    struct {
        const char* name;
        int port;
    } ports[] = {{"Quov_startd", s.startd_stream_port},
                 {"Quov_negotiator", s.negotiator_stream_port},
                 {"Quov_negotiator_collector", s.collector_stream_port},
                 {"Quov_schedd", s.schedd_stream_port},
                 {"Quov_schedd_status", s.schedd_status_port},
                 {"Quov_master", s.master_stream_port},
                 {"Quov_resource_mgr", s.resource_mgr_port},
                 {"Quov_region_mgr", s.region_mgr_port}};
    // All ports are tried before the start is given up, so that one run shows the complete list of
    // what is in the way.
    StartupError = 0;
    for (auto& p : ports) {
        if (daemon_running(p.port)) {
            StartupError = 1;
            give_startup_errors(p.name, p.port);
        }
    }
    if (StartupError) give_startup_errors("final", 0);
}

void Master::versionReport() {
    const ConfigSettings& s = settings();
    dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 23, 2, "***********************************************\n");
    dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 23, 3, "%s\n", myHostName().c_str());
    printVersionLine(kMasterName);
    // The programs started below write to the same output. Text still buffered here would
    // otherwise appear after theirs.
    std::fflush(stdout);
    if (!s.bin.empty()) runVersion(s.bin + "/Quov_region_mgr");
    for (const string* p : {&s.resource_mgr, &s.schedd, &s.startd, &s.starter, &s.kbdd}) runVersion(*p);
    // -V sets 1 and ends within this branch; -E sets 2 and goes on to the resource manager's
    // programs. Either way the report ends the process, and write_to_stderr does not continue
    // after it.
    if (FullVersion == 1) {
        runVersion(s.negotiator);
        if (s.bin.empty()) {
            // stdout is the default printer during the report, so an error has to be turned back
            // to stderr explicitly.
            Printer::setDefPrinter(stderr_printer);
            dprintfx(D_ALWAYS | D_NOHEADER, "BIN not specified in config file; version option cannot complete.\n");
            exit(1);
        }
        for (const char* c : {"qvcheckpriv", "qvspawn", "qvspawn.stdio", "qvuserproxy"}) runVersion(s.bin + "/" + c);
        exit(0);
    }
    struct stat st;
    if (stat(QV_RESMGR_FULL_BIN, &st) != 0) {
        Printer::setDefPrinter(stderr_printer);
        dprintfx(D_ALWAYS | D_NOHEADER, "%s does not exist; version option cannot complete.\n", QV_RESMGR_FULL_BIN);
        exit(1);
    }
    for (const char* c : {"qvracctmrg", "qvrclusterauth", "qvrconfig", "qvrctl", "qvrmovespool", "qvrq", "qvrstatus"})
        runVersion(string(QV_RESMGR_FULL_BIN) + "/" + c);
    exit(0);
}

void Master::write_to_stderr() {
    // A restarted master skips the checks below, so a parent that waits for it is released at
    // once.
    if (Master_Recycle && background) releaseParent();
    // The rest belongs to a first start only. A reconfigured or restarted master, or one started
    // with -n, prints no banner and does not test the ports, which its own listeners may already
    // hold.
    if (reconfig_count != 0 || Master_Recycle != 0 || NotFlag != 0) {
        // Nothing is checked: a master started with -n has nothing to wait for.
        if (NotFlag && reconfig_count == 0 && !shuttingDown()) releaseParent();
        return;
    }
    const Vector<string>& rl = settings().resource_mgr_list;
    string primary = rl.size() > 0 ? const_cast<Vector<string>&>(rl)[0] : string();
    if (primary.empty()) {
        dprintfx(D_ALWAYS | D_NOHEADER, "Cannot get name of Primary Resource Manager. Cannot continue.\n");
        sigShutdown(1);
    }
    if (!stdout_printer) {
        stdout_printer = new QvPrinter(new PrinterToStdout(stdout, nullptr, 1), D_ALWAYS);
        stdout_printer->get_ref("write_to_stderr");
    }
    if (!stderr_printer) {
        stderr_printer = new QvPrinter(new PrinterToStderr(stderr, nullptr, 1), D_ALWAYS);
        stderr_printer->get_ref("write_to_stderr");
    }
    // The default printer decides where messages go: stdout for the version report and the banner,
    // stderr for the checks. It is switched several times here and is left on stderr at the end.
    Printer::setDefPrinter(stdout_printer);
    if (FullVersion) versionReport();
    Printer::setDefPrinter(stderr_printer);

    std::string rm_line, sched_line;
    // The versions are compared only if both files can be read, so a machine with just one of the
    // packages passes. Both strings keep their line ends, which is why the message has none of its
    // own at the end.
    if (firstLine(QV_RESMGR_VRMF_FILE, rm_line) && firstLine(QV_SCHEDULER_VRMF_FILE, sched_line) &&
        rm_line != sched_line) {
        dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 1, 8,
                 "Quovane cannot start because different versions of the scheduler and resource manager are "
                 "installed on this machine:\n\tScheduler version = %1$s\tResource manager version = %2$s",
                 sched_line.c_str(), rm_line.c_str());
        sigShutdown(1);
        return;
    }
    SimpleVector<int> flags(7, 1);
    if (validateRunnableDaemons(flags) < 0) {
        dprintfx(D_ALWAYS | D_NOHEADER, "Quovane will be terminated.\n");
        sigShutdown(1);
        return;
    }
    checkStartupPorts();

    Printer::setDefPrinter(stdout_printer);
    if (!quietmode) {
        printVersionLine(kMasterName);
        dprintfx(D_ALWAYS | D_NOHEADER, "ResourceManager = %s\n", primary.c_str());
    }
    std::fflush(stdout);
    Printer::setDefPrinter(stderr_printer);

    // open returns the lowest free descriptor. A result of 0 means that stdin was closed and
    // /dev/null now stands in its place, so there is nothing to copy and it must not be closed.
    // The same holds for 1 below.
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) {
        fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n", errno);
    } else if (in != 0) {
        dup2(in, 0);
        ::close(in);
    }
    int out = ::open("/dev/null", O_RDWR);
    if (out < 0) {
        fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n", errno);
    } else if (out != 1) {
        dup2(out, 1);
        ::close(out);
    }
    if (!settings().start_daemons) {
        TARNOS_ERROR_LOG(0xAF2764D6, "START_DAEMONS flag was set to False. Exiting.");
        dprintfx(D_ALWAYS | D_NOHEADER, "START_DAEMONS flag was set to False.  Exiting.\n");
        exit(1);
    }
    // Released only after every check, and only when nothing refused the
    // start meanwhile: the waiting parent then ends with 0.
    if (!shuttingDown()) releaseParent();
}

// The checks run first, while stderr can still show their result to the user. With -t the output
// stays where it is. The argument is ignored, and the base class is given a fixed value.
void Master::init_printer(int) {
    write_to_stderr();
    if (TermLog) return;
    NetProcess::init_printer(4);
    // Only a first start has to detach stderr; a reconfiguration finds that already done.
    if (reconfig_count == 0) {
        int fd = ::open("/dev/null", O_RDWR);
        if (fd >= 0 && fd != 2) {
            dup2(fd, 2);
            ::close(fd);
        }
    }
}

// ---------------------------------------------------------------- listeners

void Master::startThreads() {
    // A start refused meanwhile opens nothing: the shut-down ends the process.
    if (shuttingDown()) return;
    // A master configured from the database also serves the configuration.
    bool serve_config = theConfig && theConfig->isDBConfigured();
    // The number of listeners started below: stream, datagram and Unix-domain socket, plus the
    // configuration service's stream. It must equal the number of open results reported, or the
    // wait below would end early or not at all.
    int n = serve_config ? 4 : 3;
    // Armed before the first listener starts, because a quick thread may report its result
    // immediately.
    listen_rendezvous.arm(n);
    masterStreamListenInfo.port = netprocessStreamPort();
    masterStreamListenInfo.setService(netprocessService());
    startStreamConnectionThread(&masterStreamListenInfo);
    masterDgramListenInfo.port = netprocessDgramPort();
    startDgramConnectionThread(&masterDgramListenInfo);
    masterUnixListenInfo.path = string(settings().comm) + "/Quov_master_stream";
    startUnixConnectionThread(&masterUnixListenInfo);
    if (serve_config) {
        config_service.listenInfo.port = settings().master_config_port;
        config_service.listenInfo.setService("MasterConfigService");
        startStreamConnectionThread(&config_service.listenInfo);
        config_service.startGetConfigFromDBThread();
    }

    listen_rendezvous.wait();
    // A shut-down that began while the sockets were being opened may have sent its wake-up before
    // they existed, so it is sent again now that all have reported.
    if (shuttingDown()) wakeUpListenSockets();
    // handleOpenReturn has already started the shut-down for a listener that failed; what is left
    // is to start no daemons.
    if (listen_rendezvous.failure()) return;
    dprintfx(D_ALWAYS, "%s started, pid = %d\n", myName(), (int)getpid());
    if (RESD_state == 2) theScheddHostTimer.arm(1);
    moveDaemons();
    Thread::synchronize();
    // Where the active resource manager runs, the active schedds are asked
    // for as soon as the daemons are started, then at the doubling interval.
    if (RESD_state == 2) theScheddHostTimer.askNow();
}

int Master::acceptStreamConnection(InetListenInfo* li) {
    if (!li->socket || li->socket->fd() < 0) return -1;
    // The acceptor threads serve the master's own port; the configuration
    // service takes a thread per connection (configurators ask rarely).
    if (li == &config_service.listenInfo) return QvNetProcess::acceptStreamConnection(li);
    // The wake pipe's read end goes along with the listening socket, so that a thread waiting for
    // a connection can also be roused to stop.
    return stream_acceptors.run(li->socket->fd(), li->wake_pipe[0]);
}

// Takes the result of opening a listener. It is reported before the shut-down is started, because
// startThreads waits for one report from each listener, good or bad.
void Master::handleOpenReturn(int rc) {
    listen_rendezvous.report(rc);
    if (rc != 0) sigShutdown(1);
}

void Master::wakeUpListenSockets() { NetProcess::wakeUpListenSockets(); }

void Master::waitForListenSockets() { NetProcess::waitForListenSockets(); }

// ---------------------------------------------------------------- reconfiguration

void Master::reconfigCmd() {
    // Raised before init_params runs: a nonzero count marks this as a repeated configuration, so
    // the start-up printer and the first-start checks are left out.
    ++reconfig_count;
    showMessageSaveDir = 1;
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
             __PRETTY_FUNCTION__, config_lock.state());
    // Control is given up while waiting for the lock. A thread that holds the configuration may
    // need control before it can finish, and waiting with control held could then block both for
    // good.
    Thread::loseControl();
    {
        WRITE_LOCK_HOLD(config_hold, config_lock, kConfigLock);
        dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", __PRETTY_FUNCTION__,
                 config_lock.state());
        // An active alternate hands its role back to the primary first: the
        // configuration builds every role anew.
        retireActiveAlternates();
        init_params();
    }
    // Taken back only after the block has released the write lock, for the same reason; the
    // daemons are dealt with after that, outside the lock.
    Thread::gainControl();
    moveDaemons();
}

// ---------------------------------------------------------------- manager roles

void Master::freeList(CM_ENTRY*& list, int& count) {
    if (list) {
        // The names come from strdup and need free, the array comes from new[] and needs delete[].
        // With pointer and count reset afterwards, freeing a list twice does no harm.
        for (int i = 0; i < count; ++i) free(list[i].name);
        delete[] list;
    }
    list = nullptr;
    count = 0;
}

void Master::free_cmr_list() { freeList(cmr_list, cmr_count); }
void Master::free_resdr_list() { freeList(resdr_list, resdr_count); }
void Master::free_regmgrr_list() { freeList(regmgrr_list, regmgrr_count); }

// Replaces the list as a whole. An empty set of names leaves a null list with a count of 0, which
// the loops over it and freeList accept.
void Master::addToList(CM_ENTRY*& list, int& count, const Vector<string>& names, const char* label) {
    freeList(list, count);
    int n = names.size();
    if (n <= 0) return;
    list = new CM_ENTRY[n];
    // One time for all entries, so each manager starts as if just heard from and none looks
    // overdue right after a configuration.
    time_t now = time(nullptr);
    for (int i = 0; i < n; ++i) {
        const string& name = const_cast<Vector<string>&>(names)[i];
        list[i].name = strdup(name.c_str());
        list[i].time_of_last_heartbeat = now;
        list[i].state = 1;
        dprintfx(D_FULLDEBUG, "Adding machine %s to %s\n", name.c_str(), label);
    }
    // Set only when the array is filled, since the count is what readers and freeList go by.
    count = n;
}

// which: 0 central manager, 1 resource manager.
void Master::initRole(int which) {
    const ConfigSettings& s = settings();
    const Vector<string>& names = which == 0 ? s.central_manager_list : s.resource_mgr_list;
    // The references pick the members of one role, so that one body serves two. A field added for
    // one role needs its partner for the other here. The region manager has its own function,
    // because it takes its list from the region and compares machine records instead of names.
    int& state = which == 0 ? CM_state : RESD_state;
    int& active = which == 0 ? ActiveCMentry_index : ActiveRESDentry_index;
    int& mine = which == 0 ? MyCMentry_index : MyRESDentry_index;
    int& runs = which == 0 ? CentralManager_runs_here : ResourceManager_runs_here;
    time_t& when = which == 0 ? time_of_CM_state : time_of_RESD_state;
    string& last = which == 0 ? Last_known_CM : Last_known_RESD;
    int primary_bit = which == 0 ? 0x01 : 0x800;
    int alt_bit = which == 0 ? 0x40 : 0x1000;
    const char* tag = which == 0 ? "CM" : "RESD";

    // Index 0 is the primary, which is taken for the active manager until something else becomes
    // known.
    state = active = mine = 0;
    string primary = names.size() > 0 ? const_cast<Vector<string>&>(names)[0] : string();
    last = primary;
    dprintfx(D_ALWAYS, which == 0 ? "CentralManager = %s\n" : "ResourceManager = %s\n", primary.c_str());
    // Has to be set before the old record is removed, as that is the directory it is looked for
    // in.
    LogDir = s.log;
    if (which == 0)
        remove_cm_rec(LogDir);
    else
        remove_resd_rec(LogDir);
    time_t now = time(nullptr);
    runs = 0;
    const string& me = myHostName();
    // The primary takes up its role without the validation that an alternate has to pass below.
    if (!primary.empty() && Machine::nameCompare(me, primary) == 0) {
        MachineType |= primary_bit;
        state = 2;
        runs = 1;
        when = now;
        dprintfx(D_FULLDEBUG, "Primary %s machine is %s\n", tag, primary.c_str());
    } else {
        for (int i = 0; i < names.size(); ++i) {
            if (Machine::nameCompare(me, const_cast<Vector<string>&>(names)[i]) == 0) {
                MachineType |= alt_bit;
                dprintfx(D_FULLDEBUG, "%s is an alternate %s machine \n", me.c_str(), tag);
                break;
            }
        }
        // Relies on initManagerRoles having cleared MachineType. A bit left from an earlier pass
        // would bring a machine that is no longer on the list into this branch.
        if (MachineType & alt_bit) {
            int rc;
            {
                // A daemon object made only to learn whether the manager could run here; the hold
                // gives it up at the end of the block, before any mail is sent.
                RefHold<DaemonProcess> d(DaemonProcess::allocateDaemonProcess(which == 0 ? CM : RESD),
                                         __PRETTY_FUNCTION__);
                rc = d->validate();
            }
            if (rc < 0) {
                const char* role = which == 0 ? "central manager" : "resource manager";
                const char* Role = which == 0 ? "Central Manager" : "Resource Manager";
                dprintfx(D_ALWAYS, "%s is unable to serve as alternate %s\n", me.c_str(), role);
                TARNOS_ERROR_LOG(which == 0 ? 4015537178u : 3770926839u, "%s is unable to serve as alternate %s",
                                 me.c_str(), Role);
                string text = string("Machine is unable to serve as an alternate ") + role;
                mail_to_admin(kProblem, text.c_str(), 5);
                // Without the bit, setRoleSettings no longer treats this machine as an alternate.
                // State 0 has the same meaning for the code that goes by the state.
                MachineType &= ~alt_bit;
                state = 0;
            } else {
                state = 1;
                when = now;
            }
        }
    }
    CM_ENTRY*& list = which == 0 ? cmr_list : resdr_list;
    int& count = which == 0 ? cmr_count : resdr_count;
    addToList(list, count, names, which == 0 ? "cmr_list" : "resdr_list");
    // A machine that is not on the list keeps index 0, the same as the primary; only the state
    // tells them apart. If a name occurs twice, the later index is kept.
    for (int i = 0; i < count; ++i)
        if (Machine::nameCompare(me, list[i].name) == 0) mine = i;
}

void Master::cmr_init() { initRole(0); }

void Master::resdr_init() { initRole(1); }

void Master::regmgrr_init() {
    static const char* const who = "void Master::regmgrr_init()";
    RegMgr_state = ActiveRegMgrentry_index = MyRegMgrentry_index = 0;
    RegMgr_runs_here = 0;
    RefHold<Machine> me_m = RefHold<Machine>::adopt(Machine::find_machine(myHostName(), 1), who);
    QvMachine* me = me_m ? dynamic_cast<QvMachine*>(me_m.get()) : nullptr;
    RefHold<QvRegion> region;
    if (me && QvConfig::this_cluster && !me->getMyRegion().empty())
        region = RefHold<QvRegion>::adopt(QvConfig::this_cluster->getRegion(me->getMyRegion()), who);
    if (!region) {
        dprintfx(D_ALWAYS, "No region definition.\n");
        return;
    }
    dprintfx(D_ALWAYS, "This machine is in region %s.\n", me->getMyRegion().c_str());
    Vector<string> names(0, 5);
    region->get_region_mgr_list(names);
    // The names have been fetched, so the region is given back before the slower work of looking
    // up machines and validating a daemon.
    region.reset();
    string primary = names.size() > 0 ? names[0] : string();
    Last_known_RegMgr = primary;
    dprintfx(D_ALWAYS, "Primary region manager machine is %s\n", primary.c_str());
    LogDir = settings().log;
    remove_regmgr_rec(LogDir);
    time_t now = time(nullptr);
    RefHold<Machine> p = RefHold<Machine>::adopt(primary.empty() ? nullptr : Machine::find_machine(primary, 1), who);
    // The two records are compared, not their names, so a primary that is listed under another
    // name of this host is still recognised.
    if (p && p.get() == me_m.get()) {
        // The bits 0x200 here and 0x400 for the alternate share MachineType with 0x01, 0x40, 0x800
        // and 0x1000 from initRole, and must stay different from them.
        MachineType |= 0x200;
        RegMgr_state = 2;
        RegMgr_runs_here = 1;
        time_of_RegMgr_state = now;
        dprintfx(D_FULLDEBUG, "Primary Region Manager machine is %s\n", primary.c_str());
    } else {
        for (int i = 0; i < names.size(); ++i) {
            bool same;
            {
                RefHold<Machine> c = RefHold<Machine>::adopt(Machine::find_machine(names[i], 1), who);
                // A name without a machine record is logged and passed over, and the search goes
                // on, so one wrong entry does not cost this machine its place further down the
                // list.
                if (!c) {
                    dprintfx(D_ALWAYS, "%s: %s of the region manager list is not a known machine.\n", who,
                             names[i].c_str());
                    continue;
                }
                same = c.get() == me_m.get();
            }
            if (same) {
                MachineType |= 0x400;
                dprintfx(D_FULLDEBUG, "%s is an Alternate Region Manager machine \n", myHostName().c_str());
                break;
            }
        }
        if (MachineType & 0x400) {
            int rc;
            {
                RefHold<DaemonProcess> d(DaemonProcess::allocateDaemonProcess(REGMGR), who);
                rc = d->validate();
            }
            if (rc < 0) {
                dprintfx(D_ALWAYS, "%s is unable to serve as alternate region manager\n", myHostName().c_str());
                TARNOS_ERROR_LOG(987100478u, "%s is unable to serve as alternate Region Manager", myHostName().c_str());
                mail_to_admin(kProblem, "Machine is unable to serve as an alternate region manager", 5);
                // As in initRole, an alternate that cannot run the daemon is treated as if it were
                // not on the list; the state stays 0.
                MachineType &= ~0x400;
            } else {
                RegMgr_state = 1;
                time_of_RegMgr_state = now;
            }
        }
    }
    p.reset();
    addToList(regmgrr_list, regmgrr_count, names, "regmgrr_list");
    for (int i = 0; i < regmgrr_count; ++i) {
        RefHold<Machine> c = RefHold<Machine>::adopt(Machine::find_machine(regmgrr_list[i].name, 1), who);
        if (c && c.get() == me_m.get()) MyRegMgrentry_index = i;
    }
}

int Master::oldestRESDVersion() {
    READ_LOCK_HOLD(version_hold, oldest_RESD_version_lock, "oldest_RESD_version_lock");
    return oldest_RESD_version;
}

void Master::oldestRESDVersion(int v) {
    // -1 means that no version is known and never overwrites one that is. The smallest version
    // seen is kept: after 5, 3 and 4 the value is 3.
    if (v == -1) return;
    WRITE_LOCK_HOLD(version_hold, oldest_RESD_version_lock, "oldest_RESD_version_lock");
    if (oldest_RESD_version == -1 || oldest_RESD_version > v) oldest_RESD_version = v;
}

// ---------------------------------------------------------------- mail

string Master::adminRecipients() {
    // Without a configuration or an administrator the result is empty, and the mail functions take
    // that as a sign to send nothing. Otherwise each name is followed by a blank, so a and b give
    // "a b ".
    if (!QvConfig::this_cluster) return string();
    const Vector<string>& admins = settings().quov_admin;
    if (admins.size() == 0 || const_cast<Vector<string>&>(admins)[0].empty()) return string();
    string to;
    for (int i = 0; i < admins.size(); ++i) {
        const string& a = const_cast<Vector<string>&>(admins)[i];
        if (a.empty()) break;
        to += a;
        to += " ";
    }
    return to;
}

int Master::logTail(const string& path, int lines, string& out) {
    // Asking for no lines succeeds without opening the file; 0 is returned only for a file that
    // cannot be opened.
    if (lines <= 0) return 1;
    std::ifstream in(path.c_str());
    if (!in) return 0;
    std::deque<std::string> last;
    std::string line;
    while (std::getline(in, line)) {
        last.push_back(line);
        // Keeps no more than the wanted lines in memory, whatever the size of the log: each line
        // too many pushes out the oldest. With 2 lines wanted, a file of a, b and c leaves b and
        // c.
        if ((int)last.size() > lines) last.pop_front();
    }
    for (const std::string& l : last) {
        out += l.c_str();
        out += "\n";
    }
    return 1;
}

void Master::obituary(int status, const string& name, const string& executable, const string& log) {
    dprintfx(D_FULLDEBUG, "Entering Master::obituary\n");
    string to = adminRecipients();
    // Sent only when obituaries are switched on and somebody is there to receive them. A log that
    // cannot be read does not hold the mail back; a line saying so takes its place.
    if (PublishObituaries && !to.empty()) {
        dprintfx(D_FULLDEBUG, "Sending obituary to %s\n", to.c_str());
        LocalMailer mail;
        mail.initialize(to, string(), string(kProblem));
        char line[4096];
        // `status` is a wait status, not an exit code, so the kind of ending must be settled
        // before a number is taken from it. On Linux a value of 9 reads as signal 9, and 256 as
        // exit status 1.
        if (WIFSIGNALED(status))
            snprintf(line, sizeof line, "\"%s\" on \"%s\" died due to signal %d\n\n", name.c_str(),
                     myHostName().c_str(), WTERMSIG(status));
        else
            snprintf(line, sizeof line, "\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n", name.c_str(),
                     executable.c_str(), myHostName().c_str(), WEXITSTATUS(status));
        // The finished text is passed as an argument and not as the format, because names and log
        // lines may contain percent signs.
        mail.append_line("%s", line);
        mail.append_line("***** The last %d lines of the \"%s\" logfile follow: *****\n\n", Lines, name.c_str());
        string tail;
        if (!logTail(log, Lines, tail)) {
            dprintfx(D_ALWAYS, "Can't open %s\n", log.c_str());
            mail.append_line("Can't open %s\n", log.c_str());
        }
        mail.append_line("%s", tail.c_str());
        mail.append_line("\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n", Lines, name.c_str());
        mail.send();
    }
    dprintfx(D_FULLDEBUG, "Leaving Master::obituary\n");
}

// `lines` is the number of lines of the master's own log to append. With 0, as commDirectory
// passes, the mail holds the text alone; the role initialisers ask for 5.
void Master::mail_to_admin(const char* subject, const char* text, int lines) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_to_admin\n");
    string to = adminRecipients();
    if (!to.empty()) {
        dprintfx(D_FULLDEBUG, "Sending mail to %s\n", to.c_str());
        LocalMailer mail;
        mail.initialize(to, string(), string(subject));
        mail.append_line("%s\n\n", text);
        if (lines > 0) {
            mail.append_line("***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines, MasterLog.c_str());
            string tail;
            if (!logTail(MasterLog, lines, tail)) {
                dprintfx(D_ALWAYS, "Can't open %s\n", MasterLog.c_str());
                mail.append_line("Can't open %s\n", MasterLog.c_str());
            }
            mail.append_line("%s", tail.c_str());
            mail.append_line("\n ***** End of the last %d lines of the \"%s\"  *****\n\n", lines, MasterLog.c_str());
        }
        mail.send();
    }
    dprintfx(D_FULLDEBUG, "Leaving Master::mail_to_admin\n");
}

// Tells the administrators and the log that the limit was passed, but stops nothing itself; ending
// the daemons is left to the caller.
void Master::mail_exceeded_restarts_per_hour(const string& name) {
    dprintfx(D_FULLDEBUG, "Entering Master::mail_exceeded_restarts_per_hour\n");
    string to = adminRecipients();
    if (!to.empty()) {
        dprintfx(D_FULLDEBUG, "Sending mail to %s\n", to.c_str());
        LocalMailer mail;
        mail.initialize(to, string(), string(kProblem));
        mail.append_line("%s", "HELP!\n\n");
        mail.append_line("The Quov_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n",
                         myHostName().c_str(), RestartsPerHour, name.c_str());
        mail.append_line("%s", "Quovane will be terminated.\n");
        mail.send();
        dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name.c_str());
        dprintfx(D_ALWAYS, "Quovane will be terminated.\n");
    }
    dprintfx(D_FULLDEBUG, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}

// ---------------------------------------------------------------- signals

void Master::set_sigs() { registerDaemonSignals(); }

void Master::handleSighup() {
    dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
    // reconfigCmd gives control up and takes it back, so it has to be held when that function is
    // entered.
    Thread::gainControl();
    reconfigCmd();
    Thread::loseControl();
}

void Master::handleSigint() {
    dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
    int rc = Thread::start(Thread::default_attrs, &Master::sigintShutdownRestart, this, CONFIG_LOCK_AT_STARTUP_URGENT,
                           "shutdown-restart");
    // START_NOTHING is negative as well, but is not treated as a failure. With another negative
    // code nobody would carry out the request, so the process ends.
    if (rc < 0 && rc != Thread::START_NOTHING) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
        ::_exit(1);
    }
}

void Master::sigintShutdownRestart(void* arg) {
    Master* m = static_cast<Master*>(arg);
    // The TCP setting is changed only around the termination of the daemons. User processes are
    // ended after the daemons, and both are finished before moveDaemons starts new ones.
    m->modifyTCPreuse();
    m->terminateDaemons();
    m->restoreTCPreuse();
    m->terminateUserProcesses();
    m->moveDaemons();
    // The restart starts the primaries' daemons; an active alternate's is
    // started here, under the thread's configuration hold, so that no
    // retirement comes in between.
    m->startActiveRoleDaemons();
}

void Master::handleSigterm() {
    dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
    sigShutdown(0);
}

void Master::handleSigquit() {
    dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
    sigShutdown(0);
}

void Master::handleSigusr2() {
    NetProcess::handleSigusr2();
    sendSigToDaemons(SIGUSR2);
}

// ---------------------------------------------------------------- shut-down

bool Master::shuttingDown() {
    READ_LOCK_HOLD(shutting_down_hold, shutting_down_lock, "shutting_down_lock");
    return shutting_down == SHUTDOWN_ACTIVE;
}

void Master::sigShutdown(int rc) {
    bool already;
    {
        WRITE_LOCK_HOLD(shutting_down_hold, shutting_down_lock, "shutting_down_lock");
        // Test and change happen under one write lock, so of several callers exactly one sees the
        // flag clear. Its exit code is kept; a later call, whatever its code, changes nothing.
        already = shutting_down == SHUTDOWN_ACTIVE;
        if (!already) {
            shutdown_rc = rc;
            shutting_down = SHUTDOWN_ACTIVE;
        }
    }
    if (already) return;
    // The thread is started after the lock has been released, because shutdown takes the same lock
    // to read the exit code.
    int trc = Thread::start(Thread::default_attrs, &Master::startShutdown, this, CONFIG_LOCK_AT_STARTUP_URGENT,
                            "shutdown");
    // The flag is already set, so later calls would return at once and nobody would ever do the
    // work. Without the thread, the process therefore has to end here.
    if (trc < 0 && trc != Thread::START_NOTHING) {
        dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", trc);
        ::_exit(1);
    }
}

void Master::startShutdown(void* arg) {
    Master* m = static_cast<Master*>(arg);
    // The timers go first, so that none acts on the daemons or the roles while these are being
    // taken down. This function does not return, as shutdown ends the process.
    m->stopTimers();
    m->modifyTCPreuse();
    m->terminateDaemons();
    m->terminateUserProcesses();
    m->shutdown();
}

void Master::shutdown() {
    int rc = 0;
    // The order of the steps lies in DaemonShutdown; the functions set here add what is particular
    // to the master. They refer to the local rc and may be called only while this function is
    // running.
    DaemonShutdown steps;
    steps.afterWake = [this] { restoreTCPreuse(); };
    // The RAS module is the master's only where it installed one.
    steps.finalizeRas = CM_state || RESD_state || RegMgr_state;
    // The exit code is read once the listeners have ended; a failure also
    // dumps the buffered logs.
    steps.afterListeners = [this, &rc] {
        {
            READ_LOCK_HOLD(shutting_down_hold, shutting_down_lock, "shutting_down_lock");
            rc = shutdown_rc;
        }
        if (rc) dprintfx(D_ALWAYS, "%s: Shutting down with exit code %d.\n", myName(), rc);
    };
    steps.dumpLogs = [&rc] { return rc != 0; };
    steps.run(*this);
    std::fflush(nullptr);
    ::_exit(rc);
}

void Master::exit(int rc) {
    {
        // The direct counterpart of sigShutdown: it runs shutdown in the calling thread and does
        // not return. The calls that stop the timers and terminate daemons and user processes
        // belong to startShutdown and are not made here.
        WRITE_LOCK_HOLD(shutting_down_hold, shutting_down_lock, "shutting_down_lock");
        // Another thread is already shutting down. Going through the steps a second time would
        // interfere with it, so the process ends immediately, with code 1 in place of the one
        // passed.
        if (shutting_down == SHUTDOWN_ACTIVE) {
            // _exit runs no destructor: the hold is given back first.
            shutting_down_hold.release();
            dprintfx(D_ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
            std::fflush(nullptr);
            ::_exit(1);
        }
        shutting_down = SHUTDOWN_ACTIVE;
        shutdown_rc = rc;
    }
    shutdown();
}

void Master::restart_master() {
    {
        WRITE_LOCK_HOLD(shutting_down_hold, shutting_down_lock, "shutting_down_lock");
        // A shut-down that is already under way takes precedence, and the restart is dropped.
        if (shutting_down == SHUTDOWN_ACTIVE) return;
        // From here on sigShutdown and a second restart return without effect, so nothing else
        // starts to take the daemons down at the same time.
        shutting_down = SHUTDOWN_ACTIVE;
    }
    QvNetProcess::shutdown();
    modifyTCPreuse();
    terminateDaemons();
    restoreTCPreuse();
    terminateUserProcesses();
    // main refuses to run unless the real or the effective user is root, so the effective id is
    // set back before the new image is started.
    if (seteuid(0) != 0) {
    }
    // exec replaces the memory of the process, and buffered output would be lost with it.
    std::fflush(nullptr);
    // The listening sockets are closed on exec; the new image starts anew.
    execl(MasterExec.c_str(), myName(), "-r", (char*)nullptr);
    // Reached only when the exec failed; a successful one does not come back.
    dprintfx(D_ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Quovane will be terminated.\n", myName(),
             myHostName().c_str(), errno);
    {
        WRITE_LOCK_HOLD(shutting_down_hold, shutting_down_lock, "shutting_down_lock");
        // Has to be cleared first: sigShutdown would otherwise find a shut-down in progress and
        // return, leaving a master that has stopped its daemons but never ends.
        shutting_down = SHUTDOWN_NOT_ACTIVE;
    }
    sigShutdown(0);
}

void Master::modifyTCPreuse() {
    if (!tcp_reuse_env_var_set) return;
    int fd = ::open("/proc/sys/net/ipv4/tcp_tw_recycle", O_RDWR | O_CLOEXEC);
    // A kernel without this setting has no such file; the open fails and nothing is changed.
    if (fd < 0) return;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Changes the setting only from 0 to 1 and remembers having done so. The seek goes back to the
    // start because the read has moved the position. A 1 that was there before is not recorded, so
    // restoreTCPreuse leaves it alone.
    if (n > 0 && buf[0] == '0' && lseek(fd, 0, SEEK_SET) == 0 && ::write(fd, "1", 1) == 1) tcp_reuse_setting_modified = true;
    ::close(fd);
}

void Master::restoreTCPreuse() {
    // Undoes only what modifyTCPreuse did in this process; a second call finds the mark cleared
    // and returns.
    if (!tcp_reuse_env_var_set || !tcp_reuse_setting_modified) return;
    int fd = ::open("/proc/sys/net/ipv4/tcp_tw_recycle", O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Writes only if the value is still 1. The mark is cleared only after a successful write, so a
    // failed attempt can be repeated by a later call.
    if (n > 0 && buf[0] == '1' && lseek(fd, 0, SEEK_SET) == 0 && ::write(fd, "0", 1) == 1) tcp_reuse_setting_modified = false;
    ::close(fd);
}

void Master::stopTimers() {
    theRestartTimer.update_interval(0);
    theScheddHostTimer.update_interval(0);
    theCMRTimer.update_interval(0);
    theRESDRTimer.update_interval(0);
    theRegMgrRTimer.update_interval(0);
    // The file-system timer may not exist, and its pointer is guarded by its own mutex, so it is
    // tested and stopped under that lock.
    std::lock_guard<std::mutex> g(fs_timer_mtx);
    if (fs_timer) fs_timer->stop();
}

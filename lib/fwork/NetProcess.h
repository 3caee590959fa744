// The daemon framework. A program creates one process object (a class derived
// from QvNetProcess, or QvSingleNetProcess for single-connection programs) and
// calls its main(argc, argv), which runs the object's virtual operations in
// this order:
//
//   initialize(argc, argv)   the framework's own set-up (options -f, -c dir,
//                            -C dir, the command table), then the program's
//   config()                 the program's configuration; ends in init_params()
//   init_printer(0)          the log printer from form_logfilename() and
//                            get_debugflags()
//   set_sigs()               registerSignal() for the signals the program takes
//   startThreads()           the listeners (startListeners() or the
//                            start*ConnectionThread calls); each listener
//                            reports its open through handleOpenReturn(rc)
//   ...                      serving: listener and connection threads, timers,
//                            and the signal thread, which hands each signal to
//                            its handleSig* operation in normal thread context
//   shutdown()               from a handler, which then calls exit(); main
//                            returns only when nobody does (after 10 s)
//
// Signals are blocked in every thread from the start of main and taken by one
// signal thread with sigwait. A signal the program registered goes to its
// handleSig* operation; one registered with Thread::register_signal_handler
// to that handler. Of the others, SIGTERM, SIGINT and SIGQUIT shut the
// process down and end it with 0, SIGHUP goes to handleSighup (the
// reconfiguration hook), SIGUSR1 and SIGUSR2 to their handlers, SIGTSTP stops
// the process and the rest are ignored.
//
// Configuration lock: config_lock is the lock of thread control. main holds
// it for reading while it initialises and configures; an inbound transaction
// runs with it held for reading (unless its command's row gives thread
// control up, CommandTable.h);
// signal handlers run without it.
//
// Peers (see docs/wire.md): a stream or datagram peer is identified by its
// address through the machine registry and the resolver; with machine
// authentication on, a peer that is not a machine of the cluster is refused
// before anything is read from it. A Unix-domain peer is the local machine,
// and its uid and user name come from SO_PEERCRED.
#ifndef QV_NETPROCESS_H
#define QV_NETPROCESS_H

#include <sys/socket.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CommandTable.h"
#include "ConnectionLimits.h"
#include "ConnectionStream.h"
#include "Hashtable.h"
#include "ListenInfo.h"
#include "LogThrottle.h"
#include "Machine.h"
#include "PeerCache.h"
#include "QvString.h"
#include "RefHold.h"
#include "Semaphore.h"
#include "TransAction.h"

class QvMCluster;
class QvStream;
class QvSwitchAdapter;
class Step;

typedef RefcountedHashtable<string, string, hashfunction<string>, std::equal_to<string>> HostTable;

class NetProcess {
public:
    NetProcess();
    virtual ~NetProcess();

    // The running process object and the configuration lock.
    static NetProcess* theNetProcess;
    static SemaphoreConfig config_lock;

    virtual int main(int argc, char** argv);
    // One accepted connection each: 0 to go on listening, -1 to stop.
    virtual int acceptStreamConnection(InetListenInfo* li);
    virtual int acceptUnixConnection(UnixListenInfo* li);
    virtual void startThreads() {}
    virtual void listen() {}
    // Ends the process with `code`: stdio flushed, the leak check of the
    // sanitizer builds run, but no destructor of a static object (other
    // threads may still use them; they are not unwound).
    virtual void exit(int code);
    // 0 to go on; anything else ends the process with that status.
    virtual int initialize(int argc, char** argv);
    virtual int config();
    virtual void set_sigs() {}
    virtual void usage();
    // The options a daemon takes from its master: -f, -c <dir> and -C <dir>
    // (initialize reads them). -v prints the version line on standard output
    // and ends the process with 0. Anything else names the word, prints
    // usage() and answers 2, which initialize returns to end the process; 0
    // to go on.
    int checkDaemonOptions(int argc, char** argv);
    // Why the process does not start: logged, and once the log is a file
    // written to standard error as well, so that whoever started the daemon
    // sees it there and not only in a log another daemon may share.
    void startRefused(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual const char* netprocessService() { return nullptr; }
    virtual int netprocessStreamPort() { return 0; }
    virtual int netprocessDgramPort() { return 0; }
    virtual const char* netprocessUnixPath() { return nullptr; }
    virtual const char* netprocessUnixDgramPath() { return nullptr; }
    // Makes every listener thread stop; waits until they have.
    virtual void wakeUpListenSockets();
    virtual void waitForListenSockets();
    virtual const char* myName() { return "QvNetProcess"; }
    virtual void setMyEffectiveUid(unsigned uid) { effective_uid = effective_uid_saved = uid; }
    virtual void handleOpenReturn(int) {}
    virtual void initCommandTable();
    virtual void init_printer(int reconfig);
    virtual void init_lockdumper() {}
    virtual void form_logfilename(string& name) { name = log_file_name; }
    virtual const string& get_debugflags() { return debug_flags; }
    virtual long get_max_log_size() { return 65536; }
    virtual long get_max_logbuffer_size() { return 0; }
    virtual int get_trunc_on_open() { return 0; }
    virtual int init_spool() { return 0; }
    virtual int init_cm() { return 0; }
    virtual int init_resd() { return 0; }
    virtual int init_params() { return 0; }
    virtual int init_queues() { return 0; }
    virtual void set_daemon_port_numbers() {}
    virtual void reset_regional_manager_queues(Machine* m) { setRegMgrMachine(m); }
    virtual int queueRegionalManager(OutboundTransAction* t);
    virtual void regmgrRecovery(string, int) {}
    virtual int queueNegotiator(OutboundTransAction* t);
    virtual int queueCollector(OutboundTransAction* t);
    virtual int queueResourceManager(OutboundTransAction* t);
    virtual void drainNegotiator();
    // The origin kind of the route words this process sends.
    virtual int transactionOrigin() { return QV_XactIgnore; }
    virtual void cmRecovery(string, int) {}
    virtual void resdRecovery(string, int) {}
    virtual void check_orphan() {}
    virtual int statusUpdateAck(int rc, Step*) { return rc; }
    virtual string& getProcessUidName() { return process_uid_name; }
    virtual const char* myDCEName() { return "QvNetProcess_DCE"; }
    // The communication directory; when empty it is first taken from the
    // cluster configuration (clusterCommDirectory) and kept.
    virtual string& commDirectory();
    virtual string clusterCommDirectory() { return string(); }
    virtual void adapterFailure(QvSwitchAdapter*) {}
    virtual void adapterRecovery(QvSwitchAdapter*) {}
    virtual void set_reconfig_adapters() {}
    virtual void clear_reconfig_adapters() {}
    virtual void set_dynamic_adapters() {}
    virtual void clear_dynamic_adapters() {}
    virtual void set_reconfig_adapters_ioctl_only(bool) {}
    virtual int get_reconfig_adapters() { return 0; }
    virtual int get_dynamic_adapters() { return 0; }
    virtual int switchTableIndex() { return 0; }
    virtual bool get_reconfig_adapters_ioctl_only() { return false; }
    virtual void sendRemoteMail(string&, string&, string&, string&, string*) {}
    virtual void sendLocalMailAdmin(string&, string&, string&, string&, string&) {}
    virtual void startClusterDownThread(QvMCluster*) {}
    virtual void startClusterUpThread(QvMCluster*) {}
    // A daemon ends on these: the log says "Killed by <signal>" and
    // shutdown() follows (reached only for the signals set_sigs registers).
    virtual void handleSigquit() { endOnSignal("SIGQUIT"); }
    virtual void handleSigint() { endOnSignal("SIGINT"); }
    virtual void handleSigterm() { endOnSignal("SIGTERM"); }
    virtual void handleSighup() {}
    virtual void handleSigtstp() {}
    virtual void handleSigusr1() {}
    // Writes the lock log to the process log.
    virtual void handleSigusr2();
    virtual void handleSigcont() {}
    virtual void handleSigpipe() {}
    virtual void reset_cm_queues(Machine* m) { setCmMachine(m); }
    virtual void reset_resd_queues(Machine* m) { setResdMachine(m); }

    // ---- the framework's own clean-up (no exit): queues stop, listeners
    // stop, Unix socket files go. Later calls do nothing.
    virtual void shutdown();

    // ---- signals
    // Routes `sig` to its handleSig* operation (set_sigs calls it).
    int registerSignal(int sig);
    // What a daemon's set_sigs registers: SIGINT, SIGHUP, SIGTERM, SIGQUIT
    // and SIGUSR2; SIGPIPE is ignored (a peer gone shows as a failed write).
    void registerDaemonSignals();
    void endOnSignal(const char* name);
    int signalRegistered(int sig);

    // ---- listeners
    // Start a listener thread for the endpoint (not owned); the thread ids,
    // or a negative number when no thread could be started.
    int startStreamConnectionThread(InetListenInfo* li);
    int startDgramConnectionThread(InetListenInfo* li);
    int startUnixConnectionThread(UnixListenInfo* li);
    // Opens the listeners the process asks for (netprocessStreamPort,
    // netprocessDgramPort, netprocessUnixPath) and waits until each has
    // reported its open. 0 when all are open; a failed open ends the process
    // before this returns.
    int startListeners();
    // Waits until every listener started so far has reported its open.
    void waitForListenersOpened();
    // The port a listener of the process actually listens on (after a bind to
    // port 0 the system's choice); 0 when there is none.
    int listeningPort(SocketType type);

    // ---- command table (see CommandTable.h for the rows, CommandRoles.h
    // for who may send a command)
    int registerCommand(int code, const char* name, CommandRunFn run, unsigned roles, void* parm = nullptr,
                        ThreadControlPolicy control = TAKE_CONTROL) {
        return commandTable.set(code, name, run, roles, parm, control);
    }
    template <int N>
    void registerCommands(const CommandRow (&rows)[N]) {
        for (const CommandRow& r : rows) commandTable.set(r);
    }

    // ---- who may send what
    // The filter step of every inbound transaction: 0 when the sender is in
    // one of the roles of the command's row (or the row leaves the answer to
    // the handler) and, for a row with ROLE_PRIVILEGED_PROCESS, is a
    // privileged process of its machine; else 1 after a log line; beyond the first five refusals
    // of a peer in ten seconds InboundTransAction::FILTERED_QUIETLY, and
    // neither this line nor the driver's is logged. A transaction run
    // outside the command table is not checked.
    int senderRefused(InboundTransAction& t);
    // Whether the sender of `t` is in one of `roles` (the modifier bits are
    // ignored).
    bool senderHasRole(unsigned roles, InboundTransAction& t);
    // One role: the framework answers ROLE_ANY_USER, ROLE_CONFIGURED_MACHINE,
    // ROLE_LOCAL_DAEMON, ROLE_CENTRAL_MANAGER and ROLE_ADMINISTRATOR (the
    // latter through isAdministrator); a daemon answers the others.
    virtual bool senderInRole(CommandRole role, const ConnectionStream* s, Machine* peer);
    // Whether `user` is an administrator of the cluster (none by default).
    virtual int isAdministrator(const string& user) {
        (void)user;
        return 0;
    }
    // Whether `peer` is a configured machine of the cluster.
    virtual bool isConfiguredMachine(Machine* peer) { return peer && peer->isClusterMember(); }
    // The user a connection vouches for: over the Unix-domain socket the
    // peer's user by SO_PEERCRED; over TCP the name the request carries
    // (`claimed`), but only from a configured machine and a reserved source
    // port (below 1024), which only a privileged process can bind; empty
    // otherwise.
    string vouchedUser(const ConnectionStream* s, Machine* peer, const string& claimed);
    // Whether `uid` is root, the product's user or the user this process
    // runs as: a Unix-domain peer with such a uid is one of this machine's
    // daemons (or a command run by root).
    bool isLocalDaemonUid(long uid);
    // Whether the peer of `s`, identified as machine `peer`, is a privileged
    // process of machine `of`: over TCP or UDP `peer` is `of` and the
    // source port is reserved (below 1024), which only a privileged process
    // can bind; over the Unix-domain socket `of` is this machine and the
    // peer's uid (SO_PEERCRED) is one of isLocalDaemonUid's. Without a
    // stream (a local transaction) false.
    bool privilegedProcessOf(const ConnectionStream* s, Machine* peer, Machine* of);
    // The same for this machine: one of its daemons, or a command run by root
    // on it.
    bool privilegedProcessOfThisMachine(const ConnectionStream* s, Machine* peer) {
        return privilegedProcessOf(s, peer, getmyMachine());
    }
    // The product's user (QuovUserid), -1 when it is not known.
    void setProductUid(long uid) { product_uid = uid; }
    long productUid() const { return product_uid; }
    // Runs the command of the stream's route word for `peer`; the driver's
    // result, 0 for a command the table does not have.
    int dispatch(QvStream& stream, Machine* peer);

    // ---- peers
    // The machine of a connection's peer, with a reference; null when the
    // peer is refused. Fills the stream's peer fields. The peer's name is
    // found first (the address index, then the resolver); membership and
    // machine authentication are then read under a configuration hold.
    virtual Machine* identifyPeer(ConnectionStream& s, const struct sockaddr* addr, socklen_t len);
    // Under the configuration hold a transaction runs with, before its role
    // check: when another configuration came in force since the peer of
    // `s` was identified, the peer is judged again by the one in force
    // (`peer` and s.peer then hold the new record, the old reference is
    // released), so that a connection is never let in by one membership
    // and judged by another. False when the configuration in force refuses
    // the peer: the connection is to be closed.
    bool confirmPeer(ConnectionStream& s, RefHold<Machine>& peer);
    virtual int machineAuthentication() { return machine_authenticate; }
    void setMachineAuthentication(int on) { machine_authenticate = on; }
    // The local machine (registered, not referenced for the caller).
    Machine* getmyMachine();
    const string& myHostName();

    // ---- the managers this process talks to (each held with a reference)
    void setCmMachine(Machine* m);
    void setResdMachine(Machine* m);
    void setRegMgrMachine(Machine* m);
    Machine* getCmMachine();
    Machine* getResdMachine();
    Machine* getRegMgrMachine();

    // ---- ports of the peers' daemons, by queue kind and transport
    virtual int daemonPort(MachineQueueKind kind, SocketType type);
    void setDaemonPort(MachineQueueKind kind, SocketType type, int port);

    // Blocks until shutdown() has run; main() returns then.
    void waitForShutdown();
    int shutdownStarted();

    CommandTable commandTable;
    unsigned effective_uid;
    unsigned effective_uid_saved;
    string debug_flags;
    string process_uid_name;
    string comm_directory;
    string core_directory;
    string log_file_name;
    int log_on_file = 0;  // init_printer set up the log file printer
    int foreground;
    int machine_authenticate;
    int max_connections;  // concurrent inbound connections; more are refused
    // Bounds of the inbound connections in all and per peer (see
    // ConnectionLimits.h); the total follows max_connections.
    ConnectionLimits connection_limits;
    // Seconds a new connection may take to deliver its first whole record
    // before it is closed.
    int first_record_timeout;
    // Seconds a peer that is not privileged may take, once a transaction's
    // connection header is in, to send what the daemon reads before it
    // answers; then the connection is closed.
    int stall_timeout;
    // The records of peers that are not machines of the cluster.
    PeerCache peer_cache;
    // Numeric address outbound connections are made from (empty: the
    // system's choice); a simulated host on loopback sets its own.
    string source_address;
    long product_uid;

protected:
    // Whether a refusal line about `peer` is due (the first five of a peer
    // in ten seconds, then a count of those left out).
    bool refusalLogDue(const string& peer);
    // One listener thread's life: open, report, serve, stop.
    void runListener(ListenInfo* li);
    int openListener(ListenInfo* li);
    void listenerOpened(ListenInfo* li, int rc);
    void serveDatagrams(InetListenInfo* li);
    // The identification of the peer of `s` (whose peer_address and
    // peer_host are set) by the configuration in force; the caller holds
    // the configuration lock for reading.
    Machine* judgePeer(ConnectionStream& s);
    // confirmPeer under a configuration hold, then dispatch (which gives the
    // hold up); 0 when the peer is refused now.
    int dispatchConfirmed(ConnectionStream& s, RefHold<Machine>& peer);
    // `privileged`: the peer's class (see ConnectionLimits.h) is the
    // privileged one; other peers must send each transaction's body before
    // stall_timeout runs out, and the next header within
    // first_record_timeout.
    void serveConnection(int fd, const struct sockaddr_storage& addr, socklen_t len, ConnectionKind kind,
                         bool privileged);
    // Takes a connection slot for an accepted connection and serves it on a
    // thread of its own; a connection over its peer's bound or the total is
    // closed at once (logged). The thread id, or a negative number.
    int startConnectionThread(int fd, const struct sockaddr_storage& addr, socklen_t len, ConnectionKind kind);
    // For a pooled acceptor thread: takes a slot, and serves the connection
    // on the calling thread when its first bytes are already there; an idle
    // one goes to a thread of its own, so idle peers never hold the pool.
    void servePooledConnection(int fd, const struct sockaddr_storage& addr, socklen_t len);

    // A taken connection slot.
    struct ConnectionSlot {
        std::string key;
        bool privileged = false;
        ConnectionLimits::PeerClass cls = ConnectionLimits::OUTSIDE;
        bool held = false;
    };
    // Whether the peer of a new connection is privileged: a configured
    // machine (TCP), or root, the product's user or an administrator
    // (Unix-domain). Runs before anything is read from the peer.
    virtual bool privilegedPeer(ConnectionKind kind, const string& numeric, long uid, const string& user);
    // Takes a slot (1), or closes `fd` and logs the refusal (0).
    int admitConnection(int fd, const struct sockaddr_storage& addr, socklen_t len, ConnectionKind kind,
                        ConnectionSlot& slot);
    void releaseConnection(ConnectionSlot& slot);
    int startAdmittedThread(int fd, const struct sockaddr_storage& addr, socklen_t len, ConnectionKind kind,
                            ConnectionSlot& slot);
    int startListenerThread(ListenInfo* li);

private:
    struct ListenerStart;
    struct ConnectionStart;
    static void listenerBody(void* arg);
    static void connectionBody(void* arg);
    static void signalBody(void* arg);
    void startSignalThread();
    void handleSignal(int sig);
    Machine* swapManager(Machine*& slot, Machine* m);

    // The lines any peer outside the cluster can trigger with a datagram or
    // a connection (an unknown command, a datagram without a header, a
    // refused stranger): rate-limited per source and in all.
    LogThrottle outsider_log{"connections and datagrams from peers outside the cluster"};
    // All refusal lines together, whatever their peers: a flood from many
    // addresses is logged only so often.
    LogThrottle refusal_total{"refused connections and commands", LogThrottle::Settings{1 << 30, 100, 10, 1}};
    std::mutex refusal_mtx;
    // Per peer: the start of its current ten-second window and the
    // refusals in it (the first few of a window are logged).
    std::unordered_map<std::string, std::pair<long, int>> refusal_log_times;

    std::mutex state_mtx;
    std::condition_variable state_cv;
    std::vector<ListenInfo*> listeners;   // every endpoint started (not owned)
    std::vector<ListenInfo*> owned_listeners;
    int listeners_opened;
    int connections;
    int shutdown_started;
    int shutdown_done;
    unsigned long registered_signals;
    Machine* cm_machine;
    Machine* resd_machine;
    Machine* regmgr_machine;
    Machine* local_machine;
    string host_name;
    int ports[QUEUE_KIND_COUNT][2];

    NetProcess(const NetProcess&) = delete;
    NetProcess& operator=(const NetProcess&) = delete;
};

// The base of the daemons.
class QvNetProcess : public NetProcess {
public:
    QvNetProcess();
    explicit QvNetProcess(int);
    ~QvNetProcess() override;

    static QvNetProcess* theQvNetProcess;

    virtual const char* myDebugName() { return "qvnetprocess_debug"; }
    virtual void addStartdToVerify(string&) {}
    // A process that does not verify startds: logs and returns -1.
    virtual int addStartdListToVerify(HostTable* table, string& from);
};

// The base of the single-connection programs.
class QvSingleNetProcess : public QvNetProcess {
public:
    QvSingleNetProcess() {}
    ~QvSingleNetProcess() override {}
    virtual void sigQuit() { handleSigquit(); }
    virtual void sigInt() { handleSigint(); }
    virtual void sigTerm() { handleSigterm(); }
    virtual void sigHup() { handleSighup(); }
    virtual void sigTstp() { handleSigtstp(); }
    virtual void sigUsr1() { handleSigusr1(); }
    virtual void sigUsr2() { handleSigusr2(); }
    virtual void sigCont() { handleSigcont(); }
    virtual void sigPipe() { handleSigpipe(); }
};

#endif

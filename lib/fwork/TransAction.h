// Transactions: the numbered requests the programs send one another.
//
// TransAction is the reference-counted base. An inbound transaction is made by
// the command table's driver for one received command and runs on the
// connection's thread; an outbound transaction is made by its sender and
// handed to a queue (MachineQueue), which takes it over: it connects, writes
// the connection header, runs do_command and, after a failed attempt, asks
// reInit whether to retry, dequeue or remove it, and frees it at the end.
//
// Route word (ahead of every transaction's body):
//   bits 28-31 origin daemon kind, bits 24-27 destination kind, bits 0-23 code.
#ifndef QV_TRANSACTION_H
#define QV_TRANSACTION_H

#include <sys/types.h>

#include "QvString.h"
#include "Semaphore.h"

class Element;
class Machine;
class MachineQueue;
class QvStream;
template <class T> class Vector;

// Daemon kinds of the route word.
enum QV_RouteDaemon {
    QV_XactIgnore = 0,
    QV_XactCommand = 1,
    QV_XactSchedd = 2,
    QV_XactCM = 3,
    QV_XactStartd = 4,
    QV_XactStarter = 5,
    QV_XactQueue = 6,
    QV_XactHistory = 7,
    QV_XactAPI = 8,
    QV_XactMaster = 9,
    QV_XactBuf = 10,
    QV_XactRegMgr = 11,
    QV_XactResd = 12,
    QV_XactConfigurator = 13
};

// What a failed outbound transaction asks of its queue.
typedef enum _reinit_rc { DEQUEUE = 0, RETRY = 1, REMOVE = 2 } ReInitRC_t;

// How an outbound transaction reaches its peer.
enum SocketType { SockStream = 1, SockDgram = 2 };

// The route word of (origin, destination, command): only the low four bits of
// the kinds and the low 24 bits of the code survive.
inline unsigned int makeRouteWord(unsigned origin, unsigned destination, unsigned command) {
    return (unsigned int)(origin << 28) | ((destination << 24) & 0x0F000000u) | (command & 0x00FFFFFFu);
}
inline int routeCommand(unsigned int word) { return (int)(word & 0x00FFFFFFu); }
inline unsigned routeOrigin(unsigned int word) { return word >> 28; }
inline unsigned routeDestination(unsigned int word) { return (word >> 24) & 0xFu; }

class TransAction {
public:
    TransAction();
    virtual ~TransAction();

    // Whether an element is routed by this transaction (every one by default).
    virtual int enableRoute(Element*) { return 1; }
    // The peer's protocol version; -1 when there is none.
    virtual int remoteVersion() { return -1; }
    // Run before the work: takes thread control. An inbound transaction
    // applies its command row's policy instead (InboundTransAction); a local
    // or outbound class that must not hold the configuration lock while it
    // runs gives it up in its own override.
    virtual void set_thread_control();
    virtual Vector<int>* specificationVector() { return nullptr; }
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref() { return ref_count; }
    virtual unsigned int routeFlag() { return 0; }
    // The work of the transaction; a failure sets ok_flag to 0.
    virtual void do_command() = 0;
    virtual void log_trans_start() {}
    virtual void log_trans_end() {}

    // Runs the transaction's steps (thread control, start, do_command, end)
    // with the transaction as the thread's current one; nonzero once the
    // transaction is finished.
    int reExecute();

    Semaphore ref_lock;
    int ref_count;
    int exec_state;  // 1 until reExecute has finished the transaction, then 0
    int exec_step;   // steps run by reExecute
    int ok_flag;

private:
    TransAction(const TransAction&) = delete;
    TransAction& operator=(const TransAction&) = delete;
};

// A received command: the connection's stream and the peer's machine record
// (both not owned) and the command-table entry's parameter.
class InboundTransAction : public TransAction {
public:
    InboundTransAction(QvStream& s, Machine* m);
    ~InboundTransAction() override {}

    int enableRoute(Element*) override { return 1; }
    // The stream's version from the connection header; -1 without a stream.
    int remoteVersion() override;
    // The route word that came with the command.
    unsigned int routeFlag() override;
    // Applies the thread-control policy of the command's row in the
    // process's command table (CommandTable.h); a transaction run outside
    // the table keeps the TransAction default.
    void set_thread_control() override;
    // The filter's answer when the refusal is not to be logged again.
    enum { FILTERED_QUIETLY = 2 };
    // Nonzero keeps the transaction from running (FILTERED_QUIETLY: without
    // the driver's log line). The default refuses a
    // sender outside the roles of the command's row in the process's
    // command table (NetProcess::senderRefused); a class that adds its own
    // filter calls this one first.
    virtual int commandFilter();
    virtual int validateFailure() {
        ok_flag = 1;
        return 1;
    }

    void setParm(void* p) { parm = p; }
    void* getParm() const { return parm; }

    // Writes one int and, when that worked, ends the record with flush; the
    // end-of-record result, or the failed write's result with the record open.
    int send_ack(int value);

    // The user the connection vouches for: a Unix-domain peer's uid and its
    // name; empty (and -1) when the connection cannot vouch for one.
    const string& peerUser() const;
    long peerUid() const;

    QvStream* stream;
    Machine* machine;
    void* parm;
};

// Inbound transactions sent by startds and region managers: running one marks
// the sending machine as heard from (except for a remote schedd reset, 180).
class InboundColTransAction : public InboundTransAction {
public:
    InboundColTransAction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~InboundColTransAction() override {}
    void log_trans_start() override;
};

// A command a user (or a program acting for one) sent.
class QvUserCommand : public InboundTransAction {
public:
    QvUserCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    ~QvUserCommand() override {}
    string CmdUser;
};

class OutboundTransAction : public TransAction {
public:
    // The origin kind is the running process's transactionOrigin(); the
    // destination is left to the sender or, when it stays 0, to the queue.
    OutboundTransAction(int command, SocketType type);
    ~OutboundTransAction() override {}

    int enableRoute(Element*) override { return 1; }
    // The version of the stream the transaction runs on, else the target
    // machine's last known version; -1 when there is neither.
    int remoteVersion() override;
    unsigned int routeFlag() override { return makeRouteWord(_origin, _destination, (unsigned)command); }

    // One attempt on a connected (or memory) stream: writes the connection
    // header, then runs the transaction. Nonzero when the attempt worked.
    virtual int executeCommand(QvStream* s);
    virtual void enqueued(MachineQueue* q) { queue = q; }
    virtual void dequeued() { queue = nullptr; }
    virtual void requeue() {}
    virtual void start() {}
    virtual void purge() {}
    virtual void cancel() {}
    // Asked after a failed attempt (`failures` attempts have failed so far).
    virtual int reInit(int failures);

    void origin(unsigned o) { _origin = o; }
    void destination(unsigned d) { _destination = d; }
    unsigned getOrigin() const { return _origin; }
    unsigned getDestination() const { return _destination; }
    int getCommand() const { return command; }
    SocketType socketType() const { return socket_type; }
    // A transaction whose receiver hears it only from a privileged process
    // (ROLE_PRIVILEGED_PROCESS) asks its queue to connect (or send its
    // datagram) from a reserved source port; a queue to a Unix-domain
    // socket needs none, the receiver knows the sender by its uid.
    void fromReservedPort(bool on = true) { reserved_port = on; }
    bool wantsReservedPort() const { return reserved_port; }

    int command;
    unsigned _origin;
    unsigned _destination;
    SocketType socket_type;
    bool reserved_port = false;
    QvStream* stream;       // during an attempt
    Machine* machine;       // the peer of the queue the transaction is on
    MachineQueue* queue;    // the queue that owns it
};

#endif

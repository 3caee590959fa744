// MachineQueue: an outbound queue to one peer (a daemon of a machine, an
// explicit Unix-domain socket or an explicit address). The queue owns the
// transactions handed to it and sends them in order on its own thread, which
// runs only while the queue has work:
//
//   for each transaction: connect (stream) or build one datagram, write the
//   connection header, run do_command; after a failed attempt ask reInit:
//     RETRY   try the same transaction again after a back-off that doubles
//             from the first delay up to the longest;
//     DEQUEUE give the transaction up (logged) and go on with the next;
//     REMOVE  give it up and drop every transaction still waiting (logged).
//   The queue frees (rel_ref) each transaction once, whatever its end.
//
// A queue holds at most maxLength() waiting transactions; one handed to a
// full queue is dropped at once and logged.
#ifndef QV_MACHINEQUEUE_H
#define QV_MACHINEQUEUE_H

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "Datum.h"
#include "EOTCmd.h"
#include "Machine.h"
#include "QvString.h"
#include "RefHold.h"
#include "TransAction.h"

class FileDesc;

class MachineQueue {
public:
    // The queue of one of a machine's daemons (the machine owns the queue).
    MachineQueue(Machine* m, MachineQueueKind kind);
    // A queue to a Unix-domain stream socket; `destination` is the route
    // word's destination kind stamped on transactions that have none.
    MachineQueue(const string& unix_path, unsigned destination);
    // A queue to an explicit host (name or numeric address) and port.
    MachineQueue(const string& host, int port, unsigned destination);
    // Drops what waits and waits until the queue's thread has stopped.
    virtual ~MachineQueue();

    // Takes `t` over. 1 queued; 0 dropped (queue full or stopped), in which
    // case `t` has already been released.
    int enqueue(OutboundTransAction* t);
    // Waits until every transaction queued so far has been sent or given up.
    void drain();
    // Drops every waiting transaction (not the one being attempted).
    int purge();
    // Waiting transactions, the one being attempted included.
    int length();

    // The queue's end-of-transmission command (it holds a reference).
    EOTCmd* eotCmd() const { return eot.get(); }
    // Whether a stream connection is ended with the end-of-transmission
    // command after its transaction worked (off unless the peer asks for it).
    void endConnectionsWithEot(bool on) { end_with_eot = on; }

    void setBackoff(int first_ms, int longest_ms);
    void setMaxLength(int n);
    int maxLength();
    static void setDefaultBackoff(int first_ms, int longest_ms);
    static void setDefaultMaxLength(int n);
    // Process shut-down: every queue stops retrying and drops what waits;
    // later transactions are dropped at once.
    static void stopAll();
    static int stopped();

    const string& describe() const { return description; }
    Machine* getMachine() const { return machine; }
    MachineQueueKind getKind() const { return kind; }
    // The route word's destination kind of a queue kind.
    static unsigned destinationOf(MachineQueueKind kind);
    static const char* kindName(MachineQueueKind kind);

protected:
    // One connection to the peer for an attempt; null when it cannot be made.
    // With `reserved_port` a TCP connection is made from a reserved source
    // port when the process may bind one (else from a port of the system's
    // choice, which such a receiver refuses).
    virtual FileDesc* connectStream(bool reserved_port = false);
    // Sends a finished record as one datagram: 1 sent, 0 not; from a
    // reserved source port as connectStream.
    virtual int sendRecordDatagram(const datum& record, bool reserved_port = false);
    // The peer's port for the transport; 0 when unknown.
    virtual int peerPort(SocketType type);

private:
    static void body(void* queue);
    void run();
    int attempt(OutboundTransAction* t);
    void release(OutboundTransAction* t);
    void startWorker();
    int backoffFor(int failures);
    int resolve(SocketType type, int port, struct sockaddr_storage* out, socklen_t* outlen, int maxOut);

    Machine* machine;        // not referenced: the machine owns the queue
    MachineQueueKind kind;
    unsigned destination;
    string unix_path;
    string host;
    int explicit_port;
    string description;

    std::mutex mtx;
    std::condition_variable cv;
    std::deque<OutboundTransAction*> waiting;
    OutboundTransAction* current;
    bool running;
    bool stopping;
    int first_backoff_ms;
    int longest_backoff_ms;
    int max_length;
    RefHold<EOTCmd> eot;
    bool end_with_eot = false;

    MachineQueue(const MachineQueue&) = delete;
    MachineQueue& operator=(const MachineQueue&) = delete;
};

#endif

// The resource manager's collector-side transactions: what startds, schedds,
// region managers and the central manager send it.
//
// Startd intake (commands 20, 27, 120): the inbound handler reads the body
// raw on the connection's thread and queues a local transaction of the same
// code on the sending machine's local queue, where the body is applied; so
// one machine's reports are applied in arrival order and never in parallel.
// A startd report (20) that finds its machine's queue idle is applied at once
// on the connection's thread rather than handed to the pool: with many
// machines reporting, the hand-off cost about a third of the intake. The
// two guarantees hold all the same, since the report runs as the queue's
// item (see Machine::queueLocal).
// The bodies are read without the configuration lock; they are applied with
// it held for reading.
// Only a configured machine of the cluster is heard: the command table
// refuses every other sender before its body is read. A body is read only up
// to what its legitimate form can need (kMachineReportBound for one
// machine's report; a region's forward grows with the region's machines).
#ifndef QV_RESMGR_COLLECTORCMD_H
#define QV_RESMGR_COLLECTORCMD_H

#include <atomic>

#include "Datum.h"
#include "PeerBodyBound.h"
#include "Thread.h"
#include "TransAction.h"
#include "UnservedRequest.h"

class ResMgrMachine;
class QvStream;

// The most one machine's report (a startd report, its adapter list, a
// schedd report) may take on the wire.
const unsigned kMachineReportBound = 1u << 20;

// Reads the rest of the record into `body` (see NetStream::readRecordBody),
// refusing a body above `bound` bytes: 1, or 0 (nothing kept).
int readBoundedBody(QvStream& s, datum& body, unsigned bound);

// The bytes of bodies one peer may have in flight (being read, or read and
// waiting on the peer's local queue) at once; one body of the largest size
// its command allows passes even when that is more.
const size_t kPeerBodyBound = (size_t)64 << 20;

// readBoundedBody, for a body that is kept until its local transaction is
// done: first charges `peer` with up to `bound` bytes, waiting unread while
// that would pass the peer's bound (see PeerBodyBound.h), then reads; the
// charge keeps what the body took. 1, or 0 (nothing kept, nothing charged).
int readChargedBody(QvStream& s, datum& body, unsigned bound, Machine* peer, PeerBodyBound::Charge& charge);

// ---- command 20: startd information
class StartdInfoInboundTransaction : public InboundColTransAction {
public:
    StartdInfoInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

class StartdInfoLocalTransaction : public OutboundTransAction {
public:
    // `counted`: the body holds one of the daemon's intake slots, given
    // back when the transaction is freed.
    StartdInfoLocalTransaction(ResMgrMachine* m, datum* body, bool counted = false);
    ~StartdInfoLocalTransaction() override;
    void set_thread_control() override;
    void do_command() override;

    ResMgrMachine* resmgr_machine;
    datum* data;
    bool counted;
    PeerBodyBound::Charge charge;  // the body's part of its peer's bound

    // A test's hook: called with +1 as a report of the machine begins to be
    // applied and with -1 when it is, so that a test can see two reports of
    // one machine applied at once. Null in the daemon.
    typedef void (*ApplyHook)(ResMgrMachine* m, int delta);
    static std::atomic<ApplyHook> applyHook;
};

// ---- command 27: startd shut-down
class StartdShutdownCommand : public InboundColTransAction {
public:
    StartdShutdownCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

class StartdShutdownLocalTransaction : public OutboundTransAction {
public:
    explicit StartdShutdownLocalTransaction(ResMgrMachine* m);
    void set_thread_control() override;
    void do_command() override;

    ResMgrMachine* startd_machine;
};

// ---- command 120: the startd's whole adapter list
class SendAllAdaptersInboundTransaction : public InboundColTransAction {
public:
    SendAllAdaptersInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

class SendAllAdaptersLocalTransaction : public OutboundTransAction {
public:
    // `body` null: no adapter list to decode, only the event.
    SendAllAdaptersLocalTransaction(ResMgrMachine* m, datum* body, bool counted = false);
    ~SendAllAdaptersLocalTransaction() override;
    void set_thread_control() override;
    void do_command() override;

    ResMgrMachine* resmgr_machine;
    datum* data;
    bool counted;
    PeerBodyBound::Charge charge;  // the body's part of its peer's bound
};

// ---- a command not served yet: it reads and drops the request (see
// UnservedRequest.h).
#define QV_RESMGR_PLACEHOLDER QV_UNSERVED_REQUEST


#endif

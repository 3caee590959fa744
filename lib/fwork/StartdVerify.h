// Startd verification: a startd asks to be verified by the schedds (263),
// region managers gather such requests and pass them to the resource manager
// in batches, the resource manager passes the merged names to every active
// schedd, and the acknowledgements (264) go back to the startds.
//
// Wire forms (docs/wire.md, "Startd verification"):
//   263 StartdVerifyNeeded   int count, then count host names (strings); no
//                            reply. From a startd the count is 0: the startd
//                            asks for itself, and the receiver takes the
//                            host from the connection. From a region manager
//                            (route origin 11) the names are its region's
//                            batch; the receiver derives the region from the
//                            sender. To a schedd (origin 12) the names are
//                            the merged batch.
//   264 StartdVerifyAck      int count, then count host names (0 when the
//                            acknowledgement is for the receiving startd
//                            itself); the receiver answers int 1.
#ifndef QV_STARTDVERIFY_H
#define QV_STARTDVERIFY_H

#include "NetProcess.h"
#include "Thread.h"
#include "TransAction.h"

// Writes the table's names (count, then each name) on `s`; an empty count
// for a null table. Nonzero on success.
int routeHostTable(QvStream& s, HostTable* table);
// Reads count and names into `table` (created when null, with one reference
// for the caller). Names beyond `limit` fail the read. Nonzero on success.
int readHostTable(QvStream& s, HostTable*& table, int limit = 1 << 20);

// 263 received: a startd asks for itself (the process's addStartdToVerify
// with the sender's name), or a region manager hands its batch over
// (addStartdListToVerify with the table and the sender's name).
class StartdVerifyNeededInboundTransaction : public InboundColTransAction {
public:
    StartdVerifyNeededInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

// 263 sent: a batch of host names (the transaction holds a reference on the
// table). To the resource manager from a region manager, or to a schedd.
class ForwardStartdVerifyOutboundTransaction : public OutboundTransAction {
public:
    explicit ForwardStartdVerifyOutboundTransaction(HostTable* hosts);
    ~ForwardStartdVerifyOutboundTransaction() override;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    int reInit(int failures) override;

    HostTable* hosts;
    int _retries;
};

// 264 sent: to a startd (no table: the startd itself) or to a region
// manager (the names of its batch). At most `tries` attempts.
class StartdVerifyAckOutboundTransaction : public OutboundTransAction {
public:
    StartdVerifyAckOutboundTransaction(HostTable* hosts, int tries);
    ~StartdVerifyAckOutboundTransaction() override;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    int reInit(int failures) override;

    HostTable* hosts;
    int _retries;
};

#endif

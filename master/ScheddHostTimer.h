// The active schedds of the cluster, as the master of the machine that runs
// the active resource manager keeps them for clients (15 GetScheddListTx).
//
// ScheddHostTimer asks the resource manager (14 GetActiveScheddsCmd) at
// 5 s after it is armed, then at twice the previous interval up to 10
// minutes. At the master's start on the machine of the active resource
// manager the first request goes out at once (askNow). A non-empty answer replaces the stored list (the machines are
// held with a reference while stored); an empty one keeps it.
#ifndef QV_MASTER_SCHEDD_HOST_TIMER_H
#define QV_MASTER_SCHEDD_HOST_TIMER_H

#include <vector>

#include "AllCommands.h"
#include "IntervalTimer.h"
#include "TransAction.h"

class QvMachine;
template <class T>
class SimpleVector;
template <class T>
class Vector;

// What the timer and the transactions below ask of the master that keeps
// the list (the master registers itself as current).
class ScheddListHost {
public:
    virtual ~ScheddListHost() {}
    static ScheddListHost* current;
    // Queues `t` to the resource manager (the queue takes it over).
    virtual void askResourceManager(OutboundTransAction* t) = 0;
    virtual void setActiveSchedds(SimpleVector<QvMachine*>& list) = 0;
    // The public active schedds in round-robin order (the caller owns it).
    virtual Vector<string>* getActivePublicSchedds() = 0;
    // Passes a protocol reset on to this machine's daemons.
    virtual void reset_protocol(string& name, int correct_protocol_version) = 0;
};

class ScheddHostTimer : public IntervalTimer {
public:
    enum { FIRST_INTERVAL = 5000, MAX_INTERVAL = 600000 };
    ~ScheddHostTimer() override { destroy(); }
    int lock_needed() override { return 1; }
    void IntervalAction() override;
    // Arms the timer at the first interval (on) or stops it.
    void arm(int on) { update_interval(on ? FIRST_INTERVAL : 0); }
    // Armed at the first interval, with the first request due now.
    void askNow() {
        arm(1);
        wakeup();
    }
    // The interval that follows `current`.
    static int nextInterval(int current) {
        if (current >= MAX_INTERVAL) return current;
        return current * 2 < MAX_INTERVAL ? current * 2 : MAX_INTERVAL;
    }
};

// The round-robin order of the public entries of a list of n = public_flags
// size: `cursor` (-1 at first) moves one on, the search for a public entry
// starts there and wraps; the indexes from the first one found on, wrapping,
// go to `order`. No public entry: `cursor` becomes -1 and `order` is empty.
void roundRobinOrder(const std::vector<bool>& public_flags, int& cursor, std::vector<int>& order);

// ---- 14, to the resource manager; a failure is dropped, not retried.
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
public:
    GetActiveScheddsOutboundTransaction() : OutboundTransAction(GetActiveScheddsCmd, SockStream) {}
    void do_command() override;
    int reInit(int) override { return DEQUEUE; }
};

// ---- 15, from any client of the cluster.
class GetScheddListInboundTransaction : public InboundTransAction {
public:
    GetScheddListInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// ---- 36, from a machine of the cluster, passed on to this machine's daemons.
class MasterProtocolResetCommand : public InboundTransAction {
public:
    MasterProtocolResetCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class OutProtocolResetCommand : public OutboundTransAction {
public:
    OutProtocolResetCommand(const string& name, int version)
        : OutboundTransAction(ProtocolResetCmd, SockStream), _name(name), _version(version) {}
    void do_command() override;
    string _name;
    int _version;
};

// ---- 169, to the central manager: neither a startd nor a schedd runs here.
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
public:
    SendCMDaemonsRunsHereOutboundTransaction(int startd, int schedd)
        : OutboundTransAction(SendDaemonsRunsHereCmd, SockStream), startd_runs(startd), schedd_runs(schedd) {}
    void do_command() override;
    int startd_runs;
    int schedd_runs;
};

#endif

// The resource manager's side of the region managers: the take-over notice
// of a region's active region manager (189), its sign of life (208), the
// region's forwarded startd reports (228) and the heartbeat status of the
// region's machines (206).
//
// Who may send what: 189 and 208 only from a region manager candidate of
// its own configured region (189 names that region); 228 and 206 only from
// the region's active region manager, applied only to the groups and
// machines of its region. A name that matches no configured machine or
// group is logged and skipped.
//
// A forwarded report is applied group by group: each group is first decoded
// into scratch objects, and applied only when it decodes whole, each machine
// under its lock. What was applied before a failure stays applied.
#ifndef QV_RESMGR_REGIONINTAKE_H
#define QV_RESMGR_REGIONINTAKE_H

#include "Datum.h"
#include "PeerBodyBound.h"
#include "QvAdapter.h"
#include "QvAdapterManager.h"
#include "QvMachine.h"
#include "QvString.h"
#include "Thread.h"
#include "TransAction.h"

class ResMgrMachine;
class QvStream;

// Calls `fn` for every adapter of `m` that carries heartbeats: each plain
// adapter, and for an aggregate adapter each of its managed (member)
// adapters instead of the aggregate. The caller holds m's lock.
template <typename Fn>
void forEachHeartbeatAdapter(QvMachine* m, Fn fn) {
    LOCK_HELD_SHARED(m->machineLock());
    QvMachine::AdapterCursor ac = nullptr;
    for (QvAdapter* a = m->getFirstAdapter(ac); a; a = m->getNextAdapter(ac)) {
        QvAdapterManager* mgr = a->isKindOf(QV_AggregateAdapterType) ? a->adapterManager() : nullptr;
        if (!mgr) {
            fn(a);
            continue;
        }
        QvAdapterManager::cursor_t mc = nullptr;
        for (QvSwitchAdapter* x = mgr->getFirstManagedAdapter(mc); x; x = mgr->getNextManagedAdapter(mc)) fn(x);
    }
}

// ---- 189
class RegMgrNotifyCommand : public InboundColTransAction {
public:
    RegMgrNotifyCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
    string region;
};

// ---- 208
class RegMgrInfoInboundTransaction : public InboundColTransAction {
public:
    RegMgrInfoInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

// ---- 228
class ForwardStartdInfoInboundTransaction : public InboundColTransAction {
public:
    ForwardStartdInfoInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

class ForwardStartdInfoLocalTransaction : public OutboundTransAction {
public:
    ForwardStartdInfoLocalTransaction(ResMgrMachine* m, datum* body);
    ~ForwardStartdInfoLocalTransaction() override;
    // Applied under the configuration lock held for reading.
    void set_thread_control() override { Thread::gainControl(); }
    void do_command() override;

    ResMgrMachine* resmgr_machine;
    datum* data;
    PeerBodyBound::Charge charge;  // the body's part of its peer's bound
};

// ---- 206
class HeartbeatStatusInboundTransaction : public InboundColTransAction {
public:
    HeartbeatStatusInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

class HeartbeatStatusLocalTransaction : public OutboundTransAction {
public:
    HeartbeatStatusLocalTransaction(ResMgrMachine* m, datum* body);
    ~HeartbeatStatusLocalTransaction() override;
    void set_thread_control() override { Thread::gainControl(); }
    void do_command() override;

    ResMgrMachine* originMachine;
    datum* data;
    PeerBodyBound::Charge charge;  // the body's part of its peer's bound

private:
    bool applyEntry(QvStream& probe, QvStream& apply, int i, int count, const string& region);
};

// Decodes a 228 body (two decoding streams over the same bytes, side by
// side: `probe` checks a group in scratch objects, `apply` applies it) into
// the machine table for the region `region`. Nonzero when it reached "END".
int forwardedstartdInfo(QvStream& probe, QvStream& apply, const string& region);

#endif

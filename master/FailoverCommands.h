// The master's failover and notification transactions.
//
// Inbound (the master's command table; sender roles in registerMasterCommands):
//   66, 192, 197   CMtimeoutCommand, RESDtimeoutCommand, RegMgrtimeoutCommand
//                  a daemon of this machine cannot reach its manager;
//                  string: the manager host it used
//   68, 194, 198   ...heartbeatCommandIn   empty (datagram or stream)
//   69, 195, 199   ...requestCommandIn     empty
//   70, 196, 200   ...retiringCommandIn    empty
//   67, 193, 189   CMnotifyCommandIn, RESDnotifyCommandIn, RegMgrnotifyCommandIn
//                  from this machine's manager: empty (it is up); from
//                  another master: string, the manager's host, answered by a
//                  record holding a connection header of this master (its
//                  protocol version), which a version-collecting sender reads
//
// Outbound, from master to master, each from a reserved source port:
// heartbeats (datagram; a failed datagram is sent once more as a stream),
// requests (never retried), retiring (the queue's default retries) and the
// notifications (one retry, none while the master shuts down). The
// notifications to this machine's daemons are the same classes.
#ifndef QV_MASTER_FAILOVER_COMMANDS_H
#define QV_MASTER_FAILOVER_COMMANDS_H

#include <condition_variable>
#include <memory>
#include <mutex>

#include "AllCommands.h"
#include "QvRegion.h"
#include "RefHold.h"
#include "TransAction.h"

// A heartbeat of one role (68, 194, 198).
class HeartbeatCommandOut : public OutboundTransAction {
public:
    HeartbeatCommandOut(int code, SocketType type);
    void do_command() override;
    // A failed datagram is queued once more as a stream; the stream copy is
    // dropped when it fails too.
    int reInit(int failures) override;
};

// A request (69, 195, 199; never retried) or a retiring transaction
// (70, 196, 200): empty bodies.
class EmptyFailoverCommandOut : public OutboundTransAction {
public:
    EmptyFailoverCommandOut(int code, bool no_retry);
    void do_command() override;
    int reInit(int failures) override;
    bool no_retry;
};

// The holds of one fan-out's version-collecting notifications: each adds
// one before it is queued and gives it back when it is destroyed (sent,
// failed for good, or refused by its queue). The waiting sender and every
// notification share the object, so it lives until the last of them lets
// go. The wait gives up the thread's configuration hold meanwhile, so a
// writer waiting for that lock never waits on the notifications.
class VersionSync {
public:
    explicit VersionSync(const char* name) : name(name) {}
    void add();
    void done();
    // Waits until every notification has let go.
    void wait();
    int outstanding();
    const char* name;  // "resd_version_sync_lock", "regmgr_version_sync_lock"

private:
    std::mutex mtx;
    std::condition_variable cv;
    int count = 0;
};

// A notification (67, 193, 189) carrying the manager's host.
class NotifyStreamCommandOut : public OutboundTransAction {
public:
    NotifyStreamCommandOut(int code, const string& manager);
    // The plain notification of role `which` (Master::manager_role).
    static NotifyStreamCommandOut* make(int which, const string& manager);
    // The queue threads never take the configuration lock for it.
    void set_thread_control() override;
    void do_command() override;
    int reInit(int failures) override;
    // After a send: reads the receiving master's answer and gives its
    // protocol version (also recorded as the machine's), -1 without one.
    int readReceiverVersion();

    int retries_left;
    string manager;
};

class CMnotifyStreamCommandOut : public NotifyStreamCommandOut {
public:
    explicit CMnotifyStreamCommandOut(const string& m) : NotifyStreamCommandOut(CMnotifyCmd, m) {}
};
class RESDnotifyStreamCommandOut : public NotifyStreamCommandOut {
public:
    explicit RESDnotifyStreamCommandOut(const string& m) : NotifyStreamCommandOut(RESDnotifyCmd, m) {}
};
class RegMgrnotifyStreamCommandOut : public NotifyStreamCommandOut {
public:
    explicit RegMgrnotifyStreamCommandOut(const string& m) : NotifyStreamCommandOut(RegMgrNotifyCmd, m) {}
};

// 67 to a resource manager candidate's master: collects its version into
// the master's oldest resource manager version.
class CMnotifyRESDOut : public CMnotifyStreamCommandOut {
public:
    CMnotifyRESDOut(const string& m, const std::shared_ptr<VersionSync>& sync);
    ~CMnotifyRESDOut() override;
    void do_command() override;
    std::shared_ptr<VersionSync> resd_version_sync;
};

// 67 or 193 to a region manager candidate's master: collects its version
// into the region's oldest region manager version.
class RegionNotifyOut : public NotifyStreamCommandOut {
public:
    RegionNotifyOut(int code, const string& m, QvRegion* region, const std::shared_ptr<VersionSync>& sync);
    ~RegionNotifyOut() override;
    void do_command() override;
    RefHold<QvRegion> region;
    std::shared_ptr<VersionSync> regmgr_version_sync;
};
class CMnotifyRegMgrOut : public RegionNotifyOut {
public:
    CMnotifyRegMgrOut(const string& m, QvRegion* r, const std::shared_ptr<VersionSync>& s)
        : RegionNotifyOut(CMnotifyCmd, m, r, s) {}
};
class RESDnotifyRegMgrOut : public RegionNotifyOut {
public:
    RESDnotifyRegMgrOut(const string& m, QvRegion* r, const std::shared_ptr<VersionSync>& s)
        : RegionNotifyOut(RESDnotifyCmd, m, r, s) {}
};

// ---------------------------------------------------------------- inbound

class FailoverCommandIn : public InboundTransAction {
public:
    FailoverCommandIn(QvStream& s, Machine* m, int which, const char* cls)
        : InboundTransAction(s, m), which(which), cls(cls) {}

protected:
    // The receipt's trace lines.
    void trace();
    // Whether the sender is this machine's daemon or master.
    bool fromThisMachine();
    // A refusal the handler makes once the body or the role list is known
    // (rate-limited per peer).
    void refuse(const char* why);
    int which;
    const char* cls;
};

class TimeoutCommandIn : public FailoverCommandIn {
public:
    using FailoverCommandIn::FailoverCommandIn;
    void do_command() override;
};
class HeartbeatCommandIn : public FailoverCommandIn {
public:
    using FailoverCommandIn::FailoverCommandIn;
    void do_command() override;
};
class RequestCommandIn : public FailoverCommandIn {
public:
    using FailoverCommandIn::FailoverCommandIn;
    void do_command() override;
};
class RetiringCommandIn : public FailoverCommandIn {
public:
    using FailoverCommandIn::FailoverCommandIn;
    void do_command() override;
};
class NotifyCommandIn : public FailoverCommandIn {
public:
    using FailoverCommandIn::FailoverCommandIn;
    void do_command() override;

private:
    void fromLocalManager();
    void answerVersion();
};

#define QV_FAILOVER_IN(Name, Base, Which)                           \
    class Name : public Base {                                      \
    public:                                                         \
        Name(QvStream& s, Machine* m) : Base(s, m, Which, #Name) {} \
    };
QV_FAILOVER_IN(CMtimeoutCommand, TimeoutCommandIn, 0)
QV_FAILOVER_IN(RESDtimeoutCommand, TimeoutCommandIn, 1)
QV_FAILOVER_IN(RegMgrtimeoutCommand, TimeoutCommandIn, 2)
QV_FAILOVER_IN(CMheartbeatCommandIn, HeartbeatCommandIn, 0)
QV_FAILOVER_IN(RESDheartbeatCommandIn, HeartbeatCommandIn, 1)
QV_FAILOVER_IN(RegMgrheartbeatCommandIn, HeartbeatCommandIn, 2)
QV_FAILOVER_IN(CMrequestCommandIn, RequestCommandIn, 0)
QV_FAILOVER_IN(RESDrequestCommandIn, RequestCommandIn, 1)
QV_FAILOVER_IN(RegMgrrequestCommandIn, RequestCommandIn, 2)
QV_FAILOVER_IN(CMretiringCommandIn, RetiringCommandIn, 0)
QV_FAILOVER_IN(RESDretiringCommandIn, RetiringCommandIn, 1)
QV_FAILOVER_IN(RegMgrretiringCommandIn, RetiringCommandIn, 2)
QV_FAILOVER_IN(CMnotifyCommandIn, NotifyCommandIn, 0)
QV_FAILOVER_IN(RESDnotifyCommandIn, NotifyCommandIn, 1)
QV_FAILOVER_IN(RegMgrnotifyCommandIn, NotifyCommandIn, 2)
#undef QV_FAILOVER_IN

#endif

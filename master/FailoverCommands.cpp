/*
 * Carries the master's failover traffic in both directions: the transactions it queues to other
 * masters and the handlers for those that arrive. An outbound object writes its body in
 * do_command, records the result in ok_flag, and its reInit decides between another try and being
 * dropped. An inbound handler traces the receipt, checks the sender or the named host where the
 * role calls for it, and hands the event to Master::theMaster, which keeps the role state.
 * Handlers gain thread control only after reading the stream. Notifications that collect versions
 * share a VersionSync, on which the sender of a fan-out can wait until the last of them is
 * destroyed.
 */
#include "FailoverCommands.h"

#include "ConnectionStream.h"
#include "Dprintf.h"
#include "LockHold.h"
#include "Machine.h"
#include "Master.h"
#include "QvRegion.h"
#include "QvStream.h"
#include "Thread.h"
#include "ThreadControlHold.h"

namespace {

// Indexed by roleOfNotify, so the order must stay central manager, resource manager, region
// manager.
const char* const kSendFailure[] = {"MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n",
                                    "MasterResdnotifyStreamCommandOut: Cannot send Resource Manager Name.\n",
                                    "MasterRegMgrnotifyStreamCommandOut: Cannot send Region Manager Name.\n"};

// Goes by the command and not by the receiver: a CMnotifyCmd sent to a region manager candidate
// still gives 0. A code other than the first two gives 2.
int roleOfNotify(int code) { return code == CMnotifyCmd ? 0 : code == RESDnotifyCmd ? 1 : 2; }

}  // namespace

// ---------------------------------------------------------------- heartbeats, requests, retiring

HeartbeatCommandOut::HeartbeatCommandOut(int code, SocketType type) : OutboundTransAction(code, type) {
    fromReservedPort();
}

// The body is empty, so ending the record is the whole message. Without a stream ok_flag becomes 0
// and the send counts as failed.
void HeartbeatCommandOut::do_command() {
    dprintfx(D_FULLDEBUG, "Sending heartbeat to %s.\n", machine ? machine->getName().c_str() : "");
    ok_flag = stream && stream->endofrecord(TRUE) ? 1 : 0;
}

// The stream copy has socket_type SockStream, so its own failure skips the requeue; a heartbeat
// therefore goes out at most twice. This object is dequeued in either case, because the copy
// replaces it.
int HeartbeatCommandOut::reInit(int) {
    if (socket_type == SockDgram && machine) machine->queueStreamMaster(new HeartbeatCommandOut(command, SockStream));
    return DEQUEUE;
}

EmptyFailoverCommandOut::EmptyFailoverCommandOut(int code, bool no_retry)
    : OutboundTransAction(code, SockStream), no_retry(no_retry) {
    fromReservedPort();
}

void EmptyFailoverCommandOut::do_command() { ok_flag = stream && stream->endofrecord(TRUE) ? 1 : 0; }

// With no_retry set the first failure ends the transaction, whatever the failure count; otherwise
// the base class decides.
int EmptyFailoverCommandOut::reInit(int failures) {
    if (no_retry) return DEQUEUE;
    return OutboundTransAction::reInit(failures);
}

// ---------------------------------------------------------------- version sync

void VersionSync::add() {
    std::lock_guard<std::mutex> g(mtx);
    ++count;
}

// The count drops and the waiters are woken under one lock, so a waiter cannot miss the change
// between its test and its sleep. After three add calls, the third done brings the count to 0 and
// wakes them.
void VersionSync::done() {
    std::lock_guard<std::mutex> g(mtx);
    if (--count <= 0) cv.notify_all();
}

int VersionSync::outstanding() {
    std::lock_guard<std::mutex> g(mtx);
    return count;
}

void VersionSync::wait() {
    // outstanding() takes and releases mtx itself, so it must be called before this function locks
    // the same non-recursive mutex. The number logged is only a snapshot.
    dprintfx(D_LOCKING, "%s: Waiting for %s (%d notifications).\n", __PRETTY_FUNCTION__, name, outstanding());
    ThreadControlHold lose(ThreadControlHold::LOSE);
    std::unique_lock<std::mutex> g(mtx);
    // The predicate covers spurious wakeups and also returns at once when nothing was added or all
    // holds are already back.
    cv.wait(g, [this] { return count <= 0; });
    // mtx is released before thread control is regained. Keeping it while waiting for that control
    // would block done() in the threads that destroy notifications.
    g.unlock();
    lose.restore();
    dprintfx(D_LOCKING, "%s: Got %s.\n", __PRETTY_FUNCTION__, name);
}

// ---------------------------------------------------------------- notifications

NotifyStreamCommandOut::NotifyStreamCommandOut(int code, const string& m)
    : OutboundTransAction(code, SockStream), retries_left(1), manager(m) {
    fromReservedPort();
}

// Returns a new object that the caller must queue or delete. A value other than CM_ROLE or
// RESD_ROLE gives the region manager's notification.
NotifyStreamCommandOut* NotifyStreamCommandOut::make(int which, const string& m) {
    switch (which) {
    case Master::CM_ROLE: return new CMnotifyStreamCommandOut(m);
    case Master::RESD_ROLE: return new RESDnotifyStreamCommandOut(m);
    default: return new RegMgrnotifyStreamCommandOut(m);
    }
}

void NotifyStreamCommandOut::set_thread_control() { Thread::loseControl(); }

void NotifyStreamCommandOut::do_command() {
    // Cleared first so that both early returns leave a failure behind; readReceiverVersion relies
    // on this to avoid waiting for an answer to a message that was not sent.
    ok_flag = 0;
    if (!stream) return;
    stream->encode();
    if (!stream->route(manager)) {
        dprintfx(D_ALWAYS, "%s", kSendFailure[roleOfNotify(command)]);
        return;
    }
    ok_flag = stream->endofrecord(TRUE) ? 1 : 0;
}

// The failure count passed in is ignored in favour of retries_left. It starts at 1: the first
// failure tests 1 > 0 and retries, the second tests 0 > 0 and dequeues. The shutdown test comes
// first, so no retry is started once the master is going down.
int NotifyStreamCommandOut::reInit(int) {
    Master* m = Master::theMaster;
    if (m && m->shuttingDown()) {
        dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n", __PRETTY_FUNCTION__);
        return DEQUEUE;
    }
    return retries_left-- > 0 ? RETRY : DEQUEUE;
}

// Must follow the send on the same stream, which is turned from encoding to decoding here. A
// missing answer leaves ok_flag as the send set it, so an unknown version alone does not turn a
// delivered notification into a failed one.
int NotifyStreamCommandOut::readReceiverVersion() {
    if (!ok_flag || !stream) return -1;
    stream->decode();
    if (!stream->routeHeader()) {
        dprintfx(D_FULLDEBUG, "%s: %s did not answer with its protocol version.\n", __PRETTY_FUNCTION__,
                 machine ? machine->getName().c_str() : "");
        return -1;
    }
    int v = stream->peerVersion();
    if (machine) machine->setLastKnownVersion(v);
    return v;
}

CMnotifyRESDOut::CMnotifyRESDOut(const string& m, const std::shared_ptr<VersionSync>& sync)
    : CMnotifyStreamCommandOut(m), resd_version_sync(sync) {
    // Counted at construction, before the object can be queued, so a waiter cannot see 0 while
    // this notification is still on its way. A null sync is allowed and makes this a plain
    // notification.
    if (resd_version_sync) resd_version_sync->add();
}

// The hold is given back here and not in do_command, because a retry may run do_command again and
// would then release it twice.
CMnotifyRESDOut::~CMnotifyRESDOut() {
    if (resd_version_sync) resd_version_sync->done();
}

void CMnotifyRESDOut::do_command() {
    NotifyStreamCommandOut::do_command();
    if (!resd_version_sync) return;
    int v = readReceiverVersion();
    // -1 means that no version was read, and it must not be recorded as the oldest one.
    if (v != -1 && Master::theMaster) Master::theMaster->oldestRESDVersion(v);
}

RegionNotifyOut::RegionNotifyOut(int code, const string& m, QvRegion* r, const std::shared_ptr<VersionSync>& sync)
    : NotifyStreamCommandOut(code, m), region(r, __PRETTY_FUNCTION__), regmgr_version_sync(sync) {
    if (regmgr_version_sync) regmgr_version_sync->add();
}

RegionNotifyOut::~RegionNotifyOut() {
    if (regmgr_version_sync) regmgr_version_sync->done();
}

// Needs both the sync and the region to collect a version; if either is missing, the notification
// is still sent but no answer is read.
void RegionNotifyOut::do_command() {
    NotifyStreamCommandOut::do_command();
    if (!regmgr_version_sync || !region) return;
    int v = readReceiverVersion();
    if (v != -1) region->oldestRegMgrVersion(v);
}

// ---------------------------------------------------------------- inbound

void FailoverCommandIn::trace() {
    const char* from = machine ? machine->getName().c_str() : "an unknown peer";
    dprintfx(D_FULLDEBUG, "%s: command %d from %s.\n", cls, routeCommand(routeFlag()), from);
    dprintfx(D_TRANSACTION, "@@@ %d %s\n", routeCommand(routeFlag()), from);
}

// False without a master or when the stream is not a ConnectionStream. A true result therefore
// also tells the caller that Master::theMaster and stream are not null.
bool FailoverCommandIn::fromThisMachine() {
    Master* m = Master::theMaster;
    ConnectionStream* cs = dynamic_cast<ConnectionStream*>(stream);
    return m && cs && m->privilegedProcessOfThisMachine(cs, machine);
}

void FailoverCommandIn::refuse(const char* why) {
    Master* m = Master::theMaster;
    ConnectionStream* cs = dynamic_cast<ConnectionStream*>(stream);
    string who = machine ? machine->getName() : string("an unknown peer");
    // The peer address is preferred as the key that limits repeated log lines; the machine name
    // serves only when no address is known. Nothing is sent back to the peer.
    string key = cs && !cs->peer_address.empty() ? cs->peer_address : who;
    if (m && m->failoverRefusalDue(key))
        dprintfx(D_ALWAYS, "%s: %s (command %d) from %s is ignored: %s.\n", m->myName(), cls, routeCommand(routeFlag()),
                 who.c_str(), why);
}

void TimeoutCommandIn::do_command() {
    static const char* const unreadable[] = {"CM_TIMEOUT: Cannot receive central manager name.\n",
                                             "RESD_TIMEOUT: Cannot receive resource manager name.\n",
                                             "RegMgr_TIMEOUT: Cannot receive region manager name.\n"};
    static const char* const received[] = {"CM_TIMEOUT: Received timeout on central manager \"%s\"\n",
                                           "RESD_TIMEOUT: Received timeout on resource manager \"%s\"\n",
                                           "RegMgr_TIMEOUT: Received timeout on region manager \"%s\"\n"};
    trace();
    // Checked before the body is decoded, so a refused sender's string is never read. Passing it
    // also covers the use of Master::theMaster below without a null test.
    if (!fromThisMachine()) {
        refuse("only this machine's daemons report a time-out");
        return;
    }
    string name;
    stream->decode();
    if (!stream->route(name)) {
        dprintfx(D_ALWAYS, "%s", unreadable[which]);
        return;
    }
    dprintfx(D_FULLDEBUG, received[which], name.c_str());
    ThreadControlHold hold(ThreadControlHold::GAIN);
    Master::theMaster->roleTimeout(which, name);
}

void HeartbeatCommandIn::do_command() {
    trace();
    Master* m = Master::theMaster;
    if (!m || !machine) return;
    ThreadControlHold hold(ThreadControlHold::GAIN);
    // Only the region manager role has this extra test, made on the sending host itself. The
    // candidate list is consulted afterwards for all three roles.
    if (which == Master::REGMGR_ROLE && !m->checkRegionManager(machine->getName())) {
        dprintfx(D_ALWAYS,
                 "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine %s, which cannot be the region "
                 "manager for local machine. So I will ignore this message\n",
                 machine->getName().c_str());
        return;
    }
    if (m->roleEntryOf(which, machine) < 0) {
        refuse("the sender is no candidate of the role");
        return;
    }
    m->heartbeatHeard(which, machine);
}

// The body is empty, so the sender's machine is the only information; without it the request is
// dropped.
void RequestCommandIn::do_command() {
    trace();
    Master* m = Master::theMaster;
    if (!m || !machine) return;
    ThreadControlHold hold(ThreadControlHold::GAIN);
    m->roleRequest(which, machine);
}

void RetiringCommandIn::do_command() {
    trace();
    Master* m = Master::theMaster;
    if (!m || !machine) return;
    ThreadControlHold hold(ThreadControlHold::GAIN);
    int i = m->roleEntryOf(which, machine);
    // Entries are compared by position in the role's list. With mine at 1, a sender at entry 0 or
    // 1 is refused and one at 2 is accepted. A negative entry, meaning no candidate, fails the
    // same test when mine is 0 or more.
    if (i <= m->role(which).mine) {
        refuse("only a later candidate of the role retires to this machine");
        return;
    }
    m->roleRetiring(which, machine);
}

// The local manager sends no host name, so none is read here. For the region manager, this
// machine's own host name must pass checkRegionManager before the cluster is told.
void NotifyCommandIn::fromLocalManager() {
    Master* m = Master::theMaster;
    ThreadControlHold hold(ThreadControlHold::GAIN);
    switch (which) {
    case Master::CM_ROLE:
        dprintfx(D_FULLDEBUG, "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding "
                              "notifications to the cluster.\n");
        m->sendCMnotifications();
        break;
    case Master::RESD_ROLE:
        dprintfx(D_FULLDEBUG, "RESDnotifyCommandIn::do_command: Notification received from local RESD. Forwarding "
                              "notifications to the cluster.\n");
        m->sendRESDnotifications();
        break;
    default:
        if (m->checkRegionManager(m->myHostName())) {
            dprintfx(D_ALWAYS, "REGMGR_NOTIFY: Notification received from local RegMgr. Forwarding notifications to "
                               "the cluster.\n");
            m->sendRegMgrnotifications();
        } else {
            dprintfx(D_ALWAYS, "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local RegMgr.But local "
                               "machine cannot be the region manager for local machine. So I will ginore this "
                               "notification.\n");
        }
    }
}

void NotifyCommandIn::answerVersion() {
    stream->encode();
    // The answer repeats the origin and command of the received route word, with the transaction
    // marked for a master.
    stream->setRouteFlag(makeRouteWord(QV_XactMaster, routeOrigin(routeFlag()), (unsigned)routeCommand(routeFlag())));
    if (!stream->routeHeader() || !stream->endofrecord(TRUE))
        dprintfx(D_FULLDEBUG, "%s: the protocol version cannot be answered to %s.\n", cls,
                 machine ? machine->getName().c_str() : "");
}

void NotifyCommandIn::do_command() {
    static const char* const unreadable[] = {"CM_NOTIFY: Cannot receive central manager name.\n",
                                             "RESD_NOTIFY: Cannot receive resource manager name.\n",
                                             "REGMGR_NOTIFY: Cannot receive region manager name.\n"};
    static const char* const received[] = {"CM_NOTIFY: Received new central manager: %s\n",
                                           "RESD_NOTIFY: Received new resource manager: %s\n",
                                           "REGMGR_NOTIFY: Received new region manager: %s\n"};
    trace();
    Master* m = Master::theMaster;
    if (!m) return;
    if (fromThisMachine()) {
        fromLocalManager();
        return;
    }
    string name;
    stream->decode();
    if (!stream->route(name)) {
        dprintfx(D_ALWAYS, "%s", unreadable[which]);
        return;
    }
    // Answered before the checks below and before thread control is gained, so the sender's wait
    // for a version does not depend on either. A notification that is then refused has still been
    // answered, and a failed answer does not stop the notification from being applied.
    answerVersion();
    ThreadControlHold hold(ThreadControlHold::GAIN);
    // Tests the host named in the body, unlike the heartbeat, which tests its sender. The sender
    // is judged separately by notifySenderOf, and the named host must also be a candidate before
    // applyNotify changes the role.
    if (which == Master::REGMGR_ROLE && !m->checkRegionManager(name)) {
        dprintfx(D_ALWAYS,
                 "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine %s, which cannot be the region "
                 "manager for local machine. So I will ignore this notification.\n",
                 name.c_str());
        return;
    }
    if (!m->notifySenderOf(which, machine)) {
        refuse("the sender's master does not pass on this manager's notifications");
        return;
    }
    if (!m->roleCandidate(which, name)) {
        refuse("the named host is no candidate of the role");
        return;
    }
    dprintfx(D_ALWAYS, received[which], name.c_str());
    m->applyNotify(which, name);
}

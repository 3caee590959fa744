/*
 * Batches startd reports and sends them on, and answers two commands about who needs that news.
 * The tick works on flags kept in the daemon object: when a forward is due, the schedds are told
 * first, then a transaction for the central manager is queued, which builds its body only when it
 * runs. A failed send marks every machine as changed before the next attempt, while a ready body
 * is resent as it is. The command handlers read their request whole before they touch daemon
 * state.
 */
#include "Forwarding.h"

#include <stdlib.h>
#include <time.h>

#include "AllCommands.h"
#include "Dprintf.h"
#include "LockHold.h"
#include "Machine.h"
#include "QvCluster.h"
#include "QvMachineGroup.h"
#include "QvStream.h"
#include "RawBody.h"
#include "RefHold.h"
#include "RegistryWalk.h"
#include "ResMgrDaemon.h"
#include "ResMgrMachine.h"
#include "StartdInfoBody.h"
#include "Vector.h"

namespace {

const unsigned kCmRouteWord = 0xC30000E4u;

// Machine names match by the registry's own comparison rather than by equal text; an empty list
// matches nothing.
bool listNames(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (Machine::nameCompare(list.rep[i], name) == 0) return true;
    return false;
}

// Whether the central manager this process talks to takes machine updates.
bool cmTakesUpdates() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    Machine* cm = d ? d->getCmMachine() : nullptr;
    return cm && cm->getLastKnownVersion() >= 220;
}

// Monotonic, so setting the wall clock neither shortens nor stretches a hold. 12 s and 345678901
// ns give 12345.
long long steadyMillis() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// ---------------------------------------------------------------- daemon

void ResMgrDaemon::forwardTick() {
    check_orphan();
    // Reports that keep coming within a tick of each other clear
    // _can_update again and again; a forward held back that long goes out.
    bool overdue = false;
    // Zero in _forward_held_since_ms means that no hold is being timed. The first blocked tick
    // stores the time, and later blocked ticks compare against it without moving it, so the limit
    // counts from the start of the hold.
    if (_need_update && !_can_update) {
        const long long now = steadyMillis();
        long long since = _forward_held_since_ms.load();
        if (since == 0)
            _forward_held_since_ms = now;
        else
            overdue = now - since >= kForwardMaxHoldMs;
    }
    // Usual course: an update leaves _need_update set and _can_update clear, the first tick falls
    // to the last branch and sets _can_update, and the next tick forwards unless another update
    // cleared it in between.
    if (_need_update && (_can_update || overdue)) {
        _forward_held_since_ms = 0;
        // Cleared before the forward starts, so an update that arrives while it runs sets the flag
        // again and gets a later forward of its own.
        _need_update = 0;
        dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", 0);
        forwardStartdUpdateInfo();
        forwardStartdVerificationRequests();
    } else if (!_need_update && _can_update == 1) {
        forwardStartdVerificationRequests();
    } else {
        _can_update = 1;
        dprintfx(D_FULLDEBUG, "can_update flag is set to %d.\n", 1);
        forwardStartdVerificationRequests();
    }
}

void ResMgrDaemon::forwardStartdUpdateInfo() {
    static const char* const who = "void ResMgrDaemon::forwardStartdUpdateInfo()";
    dprintfx(D_FULLDEBUG, "Enter %s\n", who);
    dprintfx(D_FULLDEBUG, "%s: Forwarding startd version to schedd daemons.\n", who);
    Vector<ResMgrMachine*> none(0, 5);
    // The empty list names no particular schedd; the answer to a version query passes the one
    // machine that asked, and 0.
    forwardStartdUpdateInfoToSchedd(none, 1);
    dprintfx(D_FULLDEBUG, "%s: Forwarding startd update info to central manager daemon.\n", who);
    queueCollector(new SendStartdInfoOutboundTransaction());
    dprintfx(D_FULLDEBUG, "Leave %s\n", who);
}

void ResMgrDaemon::refreshStartdInfo() {
    // Lock order is the group list first, then one group's members at a time. The outer lock stays
    // held for the whole walk, so the set of groups cannot change under it.
    WRITE_LOCK_HOLD(hold, QvMachineGroup::QvMachineGroupSync, "QvMachineGroupSync");
    forEachMachineGroupLocked([](QvMachineGroup* g) {
        WRITE_LOCK_HOLD(member_hold, g->memberMachinesLock, g->get_name());
        g->setAllMachineChangeBits();
    });
}

void ResMgrDaemon::cmChange(const string& name) {
    // The hold takes over the reference that find_or_add returned and drops it on return. Without
    // a machine object the present central manager stays.
    RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_or_add(name, 1), __PRETTY_FUNCTION__);
    if (!m) return;
    if (m->getAddresses().size() == 0) m->resolveAddresses();
    setCmMachine(m.get());
}

// ---------------------------------------------------------------- 228 to the central manager

SendStartdInfoOutboundTransaction::SendStartdInfoOutboundTransaction()
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream), _retries(3) {
    origin(QV_XactResd);
    destination(QV_XactCM);
}

SendStartdInfoOutboundTransaction::~SendStartdInfoOutboundTransaction() { RawBody::freeBytes(&data); }

// Can run several times on one object, because reInit may ask for a retry; each run builds a new
// body from the machines' state at that moment.
void SendStartdInfoOutboundTransaction::do_command() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    Thread* self = Thread::getThread();
    Machine* previous = self->remoteMachine;
    Machine* cm = d ? d->getCmMachine() : nullptr;
    if (!cm || cm->getLastKnownVersion() < 220) return;
    // The central manager is the thread's remote machine only while the body is built. The former
    // value is put back before the result is tested, so no later exit leaves it changed.
    self->remoteMachine = cm;
    dprintfx(D_ALWAYS, "Forwarding startd info to CM\n");
    // Releases the bytes of an earlier attempt, which building over them would lose.
    RawBody::freeBytes(&data);
    // Control is given back only if this call gained it, so a caller that already held it keeps
    // it.
    int gained = Thread::gainControl();
    const int built = buildStartdInfoBody(&data, kCmRouteWord, cm->getLastKnownVersion(), nullptr);
    if (gained) Thread::loseControl();
    self->remoteMachine = previous;
    // With no body built nothing is written and ok_flag stays as it was.
    if (!built) return;
    stream->encode();
    if (!stream->writeRecordBody(data)) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send datum.\n");
        ok_flag = 0;
    } else if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send endofrecord.\n");
        ok_flag = 0;
    }
}

// _retries goes 3, 2, 1, 0: the first two failures return RETRY and the third DEQUEUE. The change
// bits are set on the last failure too, so the next forward still covers what this one did not
// deliver.
int SendStartdInfoOutboundTransaction::reInit(int) {
    --_retries;
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d) d->refreshStartdInfo();
    return _retries > 0 ? RETRY : DEQUEUE;
}

ForwardStartdInfoOutboundTransaction::ForwardStartdInfoOutboundTransaction(datum* body)
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream), data(body) {
    origin(QV_XactResd);
    destination(QV_XactCM);
}

// The body belongs to this object from construction on, sent or not.
ForwardStartdInfoOutboundTransaction::~ForwardStartdInfoOutboundTransaction() { RawBody::destroy(data); }

// The body is not consumed by sending, so a retry writes the same bytes. If the central manager
// takes no updates, the body is dropped without an error.
void ForwardStartdInfoOutboundTransaction::do_command() {
    if (data && cmTakesUpdates()) {
        dprintfx(D_ALWAYS, "Forwarding startd info to CM\n");
        stream->encode();
        if (!stream->writeRecordBody(*data)) {
            dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send datum.\n");
            ok_flag = 0;
        } else if (!stream->endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "FORWARD_STARTD_INFO: Failed to send endofrecord.\n");
            ok_flag = 0;
        }
    }
}

// ---------------------------------------------------------------- 67

void CMnotifyCommand::do_command() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    stream->decode();
    if (!stream->route(central_manager)) {
        dprintfx(D_ALWAYS, "CM_NOTIFY: Can't receive CM name from master.\n");
        ok_flag = 0;
    } else {
        stream->skiprecord();
        dprintfx(D_TRANSACTION, "@@@ CMnotifyResd cm %s\n", central_manager.c_str());
        dprintfx(D_ALWAYS, "CM_NOTIFY: Received new central manager %s.\n", central_manager.c_str());
        // Control covers the reading of the settings and the cluster's list. It is released before
        // the configuration lock is requested below, so this thread does not wait for that lock
        // while holding control.
        Thread::gainControl();
        // The master of this machine, or of a resource manager candidate,
        // naming a configured central manager candidate.
        bool from_master = d && (machine == d->getmyMachine() || listNames(d->settings.resource_mgr_list,
                                                                            machine->getName()));
        QvCluster* c = d ? d->cluster() : nullptr;
        bool candidate = c && listNames(c->get_central_manager_list(), central_manager);
        Thread::loseControl();
        if (!from_master) {
            dprintfx(D_ALWAYS, "CM_NOTIFY: The notice from %s is ignored: it is not the master of a resource manager.\n",
                     machine->getName().c_str());
        } else if (!candidate) {
            dprintfx(D_ALWAYS, "CM_NOTIFY: %s is not a configured central manager; the notice is ignored.\n",
                     central_manager.c_str());
        } else if (d) {
            // The central manager is replaced under the configuration write lock, so holders of
            // that lock never see the change half done.
            WRITE_LOCK_HOLD(config_hold, QvNetProcess::config_lock, "Configuration Lock");
            d->cmChange(central_manager);
        }
    }
    // Reached on every path, also when the name could not be read or the notice was ignored.
    if (d) d->forwardEnergyAwareInfo();
}

// ---------------------------------------------------------------- 234

void QueryMachineVersionCommand::do_command() {
    static const char* const who = "virtual void QueryMachineVersionCommand::do_command()";
    const char* from = machine ? machine->getName().c_str() : "unknown";
    dprintfx(D_FULLDEBUG, "Got QueryMachineVersion command from %s\n", from);
    stream->decode();
    // The request has no fields; only the end of its record is read, and a failure there ends the
    // command.
    ok_flag = stream->skiprecord() ? 1 : 0;
    if (!ok_flag) {
        dprintfx(D_ALWAYS, "%s: Error route endofrecord from schedd daemon on %s.\n", who, from);
        return;
    }
    // The cast also gives null for a null sender. Such a request ends without an answer, though
    // ok_flag stays 1.
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(machine);
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (!m || !d) return;
    dprintfx(D_FULLDEBUG, "calling forwardStartdUpdateInfoToSchedd to %s\n", from);
    // The sender gets the versions of every startd that is up.
    Vector<ResMgrMachine*> one(0, 5);
    one.insert(m);
    d->forwardStartdUpdateInfoToSchedd(one, 0);
}

/*
 * Applies startd reports to the region manager's machine objects and decides which machines take
 * part in the relay to the resource manager. A report is decoded over the live object under its
 * exclusive lock, with Kept saving the flags, time stamp, group and region beforehand and
 * restoring them afterwards. startdInfo then sets a new stamp and flags and asks the daemon for a
 * forward; enableRoute later reads the change marks and flags when the relay encodes the machine.
 * heardFrom and startdInfo take the machine lock themselves, while receiveMachineObject,
 * receive_machine_group_instance and startd_down expect the caller to hold it.
 */
#include "RegMgrMachine.h"

#include <time.h>

#include "Dprintf.h"
#include "QvMachineGroup.h"
#include "QvMachineGroupInstance.h"
#include "QvSpecification.h"
#include "QvStream.h"
#include "RASModule.h"
#include "RASMsg.h"
#include "RefHold.h"
#include "RegMgrDaemon.h"
#include "StartdRelay.h"
#include "Thread.h"
#include "TransAction.h"

namespace {

// Same layout as the route word built in SendHeartbeatStatus: origin, destination, then command.
// The low part, 0xE4, is 228, the batched machine group relay.
const unsigned kRelayRouteWord = 0xBC0000E4u;

// Gives 0 when the thread has no current transaction. That never equals the relay word, so
// enableRoute then applies no relay filter.
unsigned currentRouteWord() {
    Thread* t = Thread::getThread();
    TransAction* x = t ? t->currentTransaction() : nullptr;
    return x ? x->routeFlag() : 0;
}

string localHostName() {
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    if (!d) return string();
    Machine* m = d->getmyMachine();
    return m ? m->getName() : d->myHostName();
}

// What a startd report may not change: this daemon's bookkeeping and the
// machine's configured placement.
struct Kept {
    // Must be constructed before decoding starts, since it copies the values the report may
    // overwrite.
    explicit Kept(QvMachine& m)
        : flags(m.getFlags()),
          stamp(m.get_time_stamp()),
          group(m.get_machine_group_name()),
          region(m.getMyRegion()),
          group_marked(m.isChanged(QV_VarMachineMachineGroup)),
          region_marked(m.isChanged(QV_VarMachineRegion)) {}
    void restore(QvMachine& m) {
        m.setFlagWord(flags);
        m.set_time_stamp(stamp);
        m.set_machine_group_name(group);
        m.setMyRegion(region);
        // Cleared after the setters, so marks left by the decode or by the setters both go. A mark
        // that was there before the report stays, so a configured group or region change still
        // pending is not lost.
        if (!group_marked) m.resetChangeBit(QV_VarMachineMachineGroup);
        if (!region_marked) m.resetChangeBit(QV_VarMachineRegion);
    }
    unsigned flags;
    int stamp;
    string group;
    string region;
    bool group_marked;
    bool region_marked;
};

}  // namespace

// ---------------------------------------------------------------- locks

void RegMgrMachine::heardFrom() {
    MachineWriteHold hold(*this, __PRETTY_FUNCTION__);
    setFlags(QVM_HEARD_FROM);
}

// ---------------------------------------------------------------- routing

int RegMgrMachine::enableRoute() {
    // The extra conditions hold just for the relay: an unchanged machine, or one failing the flag
    // test, is turned down with 0. For other transactions the base class decides alone.
    if (currentRouteWord() == kRelayRouteWord) {
        if (!isChanged()) return 0;
        if (!testFlags(QVM_HEARD_FROM | QVM_STARTD_UPDATE_SEEN)) return 0;
    }
    return QvMachine::enableRoute();
}

// ---------------------------------------------------------------- startd reports

bool RegMgrMachine::reportDecodes(datum* body) {
    static const char* const who = "bool RegMgrMachine::reportDecodes(datum*)";
    if (!body || !body->dptr) return false;
    QvStream s(body, XDR_DECODE);
    s.decode();
    int ok;
    {
        RefHold<QvMachineGroupInstance> probe(new QvMachineGroupInstance(), who);
        Element* e = probe.get();
        // The pointer comparison insists that the data was decoded into the probe and not into
        // some other object.
        ok = s.route(e) && e == probe.get();
    }
    if (!ok) return false;
    RefHold<QvMachine> scratch(new QvMachine(_name), who);
    QvMachine* target = scratch.get();
    bool found = false;
    ok = QvMachine::decodeNamed(s, target, false, found);
    // decodeNamed may change target, and it leaves a reference on it that must be dropped
    // separately from the one scratch holds.
    RefHold<QvMachine> decoded = RefHold<QvMachine>::adopt(target, who);
    return ok && found;
}

bool RegMgrMachine::receiveMachineObject(datum* body) {
    static const char* const who = "bool RegMgrMachine::receiveMachineObject(datum*)";
    LOCK_HELD_EXCLUSIVE(machineLock());
    if (!body || !body->dptr) return false;
    {
        // The body is decoded twice: first into a scratch machine, so that a damaged body is
        // refused before the live object changes, then from the start again into this machine.
        QvStream probe(body, XDR_DECODE);
        probe.decode();
        RefHold<QvMachine> scratch(new QvMachine(_name), who);
        QvMachine* target = scratch.get();
        bool found = false;
        int ok = QvMachine::decodeNamed(probe, target, false, found);
        RefHold<QvMachine>::adopt(target, who).reset();
        if (!ok || !found) return false;
    }
    QvStream s(body, XDR_DECODE);
    s.decode();
    Kept kept(*this);
    QvMachine* target = this;
    bool found = false;
    int ok = QvMachine::decodeNamed(s, target, false, found);
    RefHold<QvMachine>::adopt(target, who).reset();
    // Restored whatever the result, so even a failed decode cannot leave the report's group,
    // region or flags behind.
    kept.restore(*this);
    scrubAdapterList();
    return ok && found;
}

int RegMgrMachine::receive_machine_group_instance(QvStream& stream) {
    LOCK_HELD_EXCLUSIVE(machineLock());
    return receiveMachineGroupInstance(stream, "int RegMgrMachine::receive_machine_group_instance(QvStream&)",
                                       __FILE__, __LINE__);
}

int RegMgrMachine::startdInfo(QvStream& stream) {
    static const char* const who = "int RegMgrMachine::startdInfo(QvStream&)";
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    dprintfx(D_FULLDEBUG, "STARTD update for \"%s\"\n", _name.c_str());
    MachineWriteHold hold(*this, who);
    int rc = receive_machine_group_instance(stream);
    RefHold<QvMachineGroupInstance> mgi = RefHold<QvMachineGroupInstance>::adopt(get_machine_group_instance(), who);
    if (!mgi) return 0;
    if (rc) {
        Kept kept(*this);
        QvMachine* target = this;
        bool found = false;
        rc = QvMachine::decodeNamed(stream, target, false, found);
        RefHold<QvMachine>::adopt(target, who).reset();
        kept.restore(*this);
        // A decode that succeeds without finding the machine is treated as a failed report.
        if (!found) rc = 0;
        if (rc) {
            const bool full_adapters = refreshAdapterList() != 0;
            // The stamp and the flags below must be set after restore, which would otherwise put
            // the old values back.
            set_time_stamp((int)time(nullptr));
            scrubAdapterList();
            if (!(getFlags() & QVM_STARTD_UP)) {
                setFlags(QVM_STARTD_UP);
                dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", _name.c_str());
            }
            setFlags(QVM_HEARD_FROM | QVM_STARTD_UPDATE_SEEN);
            if (get_full_instance()) {
                mgi->setChangeBits();
            }
            if (d) {
                // Asks for a forward but withdraws the go-ahead for now, so that reports arriving
                // close together can share a batch.
                d->_need_update = 1;
                dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", 1);
                d->setCanUpdate(0);
            }
            if (full_adapters) {
                setChangeBit(QV_VarAdapterList);
                dprintfx(D_FULLDEBUG, "This is startd update with full adapter list.\n");
                if (d) {
                    // A full adapter list does not wait for the timers' next intervals: both are
                    // woken at once.
                    d->monitor_thread.wakeup();
                    d->forward_startd_update_thread.wakeup();
                }
                queueLocal(new SendAllAdaptersLocalTransaction(this));
            }
        }
    }
    // This path decodes straight into the live object without a trial, so a failed report may
    // already have changed it; a forward is requested here too.
    if (!rc) {
        dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", _name.c_str());
        if (d) {
            d->_need_update = 1;
            dprintfx(D_FULLDEBUG, "need_update flag is set to %d.\n", 1);
            d->setCanUpdate(0);
        }
    }
    return rc;
}

void RegMgrMachine::startd_down() {
    LOCK_HELD_EXCLUSIVE(machineLock());
    // The stamp is renewed on every call, while the state change and its log line happen only on
    // the step from up to down.
    set_time_stamp((int)time(nullptr));
    if (getFlags() & QVM_STARTD_UP) {
        clearFlags(QVM_STARTD_UP);
        set_startd_state("Down");
        dprintfx(D_ALWAYS, "Startd on machine %s is down\n", _name.c_str());
    }
    RASModule* ras = RASModule::getDefRASModule();
    // The event below depends on RAS being enabled, not on the up flag, so a call for a startd
    // already down raises it as well.
    if (!ras || !ras->isEnvEnabled()) return;
    RASMsg* msg = new RASMsg(RAS_ERROR);
    msg->setEventId("QV001001");
    msg->setMsg("Quov_startd on machine %s is down.\n", _name.c_str());
    msg->setSubject("Quov_startd");
    msg->setNode(_name.c_str());
    string me = localHostName();
    msg->setReporter("%s:%s", me.c_str(), "Quov_region_mgr");
    ras->printZYLTMsg(msg);
    delete msg;
}

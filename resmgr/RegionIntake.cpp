#include "RegionIntake.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

#include "AllCommands.h"
#include "CollectorCmd.h"
#include "Dprintf.h"
#include "Forwarding.h"
#include "LockHold.h"
#include "Machine.h"
#include "QvAdapter.h"
#include "QvCluster.h"
#include "QvMachineGroup.h"
#include "QvRegion.h"
#include "QvStream.h"
#include "RawBody.h"
#include "RegistryWalk.h"
#include "ResMgrDaemon.h"
#include "ResMgrMachine.h"
#include "RmEvent.h"
#include "Vector.h"

namespace {

const unsigned kRelayRouteWord = 0xBC0000E4u;

bool listNames(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (Machine::nameCompare(list.rep[i], name) == 0) return true;
    return false;
}

// The configured region of the sender (null, logged, when it has none);
// with a reference.
QvRegion* senderRegion(ResMgrMachine* m, const char* who) {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    QvCluster* c = d ? d->cluster() : nullptr;
    m->readLock(who);
    string name = m->getMyRegion();
    m->unlock(who);
    QvRegion* r = c && !name.empty() ? c->getRegion(name) : nullptr;
    if (!r)
        dprintfx(D_ALWAYS, "%s: Machine %s is in no configured region ('%s'); its request is ignored.\n", who,
                 m->getName().c_str(), name.c_str());
    return r;
}

// Every heartbeat adapter of `m` (aggregates: their members) with an address
// and a netmask of the cluster's family gets heartbeat status `status`.
// Caller holds m's lock.
void setAdapterStatus(ResMgrMachine* m, SocketFamily family, HeartbeatStatus_t status) {
    forEachHeartbeatAdapter(m, [&](QvAdapter* a) {
        if (a->interfaceAddress(family).empty() || a->interfaceNetmask(family).empty()) return;
        a->setAdapterHeartbeatStatusValue(status);
        a->evaluateAdapterConnectionStatus();
    });
}

}  // namespace

// ---------------------------------------------------------------- 189

void RegMgrNotifyCommand::do_command() {
    static const char* const who = "virtual void RegMgrNotifyCommand::do_command()";
    dprintfx(D_TRANSACTION, "@@@ RegMgrNotifyCommand\n");
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    ResMgrMachine* sender = dynamic_cast<ResMgrMachine*>(machine);
    Element* e = nullptr;
    stream->decode();
    ok_flag = stream->route(e);
    stream->skiprecord();
    QvRegion* decoded = dynamic_cast<QvRegion*>(e);
    if (!ok_flag || !decoded || !sender || !d) {
        dprintfx(D_ALWAYS, "REGION_MGR_NOTIFY: Failed to received region object from machine %s.\n",
                 machine->getName().c_str());
        Element::release_decoded(e);
        ok_flag = 0;
        return;
    }
    const string name = decoded->get_name();
    region = name;
    dprintfx(D_FULLDEBUG, "REGION_MGR_NOTIFY: Received new region manager %s for region %s.\n",
             sender->getName().c_str(), name.c_str());
    const int interval = decoded->get_adapterHeartbeatInterval();
    const int retries = decoded->get_adapterHeartbeatRetries();
    Element::release_decoded(e);

    Thread::gainControl();
    QvCluster* c = d->cluster();
    WRITE_LOCK(d->region_config_lock, "region_config_lock");
    QvRegion* r = c ? c->getRegion(name) : nullptr;
    if (!r) {
        dprintfx(D_ALWAYS,
                 "REGION_MGR_NOTIFY: bad state! Receive REGION_MGR_NOTIFY from machine %s, but there is no region "
                 "definition for %s on Resource Manager machine.\n",
                 sender->getName().c_str(), name.c_str());
        RELEASE_LOCK(d->region_config_lock, "region_config_lock");
        Thread::loseControl();
        return;
    }
    Vector<string> candidates(0, 5);
    r->get_region_mgr_list(candidates);
    sender->readLock(who);
    const bool own_region = sender->getMyRegion() == name;
    sender->unlock(who);
    if (!own_region || !listNames(candidates, sender->getName())) {
        // Only a candidate of the region, in that region, takes it over.
        dprintfx(D_ALWAYS,
                 "REGION_MGR_NOTIFY: %s is not a region manager candidate of region %s; the notice is ignored.\n",
                 sender->getName().c_str(), name.c_str());
        r->rel_ref(who);
        RELEASE_LOCK(d->region_config_lock, "region_config_lock");
        Thread::loseControl();
        return;
    }
    const int use_interval = interval < 1 ? 30 : interval;
    const int use_retries = retries < 1 ? 2 : retries;
    dprintfx(D_FULLDEBUG,
             "REGION_MGR_NOTIFY: region %s : adapter_heartbeat_interval is %d, adapter_heartbeat_retries is %d.\n",
             name.c_str(), use_interval, use_retries);
    if (r->get_adapterHeartbeatInterval() != use_interval) r->set_adapterHeartbeatInterval(use_interval);
    if (r->get_adapterHeartbeatRetries() != use_retries) r->set_adapterHeartbeatRetries(use_retries);
    r->set_activeRegMgr(sender->getName());

    string active;
    r->get_activeRegMgr(active);
    string first = candidates.size() > 0 ? candidates.rep[0] : string();
    Machine* pm = first.empty() ? nullptr : Machine::find_machine(first, 1);
    ResMgrMachine* primary = dynamic_cast<ResMgrMachine*>(pm);
    bool primary_up = false;
    if (primary) {
        primary->readLock(who);
        primary_up = (primary->getFlags() & QVM_ACTIVE_REGION_MGR) != 0;
        primary->unlock(who);
    }
    dprintfx(D_FULLDEBUG,
             "REGION_MGR_NOTIFY: qvregion(%s:%p) active region mgr(%s), primary region mgr(%s), primary status is %s\n",
             name.c_str(), (void*)r, active.c_str(), first.c_str(), primary_up ? "UP" : "DOWN");
    if (Machine::nameCompare(active, first) == 0 && primary_up) {
        dprintfx(D_FULLDEBUG,
                 "REGION_MGR_NOTIFY: region %s: Spurious notification received from %s while active region manager "
                 "%s is UP.\n",
                 name.c_str(), sender->getName().c_str(), active.c_str());
    } else {
        sender->writeLock(who);
        sender->setFlags(QVM_ACTIVE_REGION_MGR);
        sender->set_regmgr_time_stamp((int)time(nullptr));
        sender->unlock(who);
        r->set_activeRegMgr(sender->getName());
        dprintfx(D_FULLDEBUG,
                 "REGION_MGR_NOTIFY: region (%s:%p) adapter_heartbeat_interval is %d, adapter_heartbeat_retries is "
                 "%d, active region manager %s is now UP.\n",
                 name.c_str(), (void*)r, use_interval, use_retries, sender->getName().c_str());
    }
    RELEASE_LOCK(d->region_config_lock, "region_config_lock");
    r->rel_ref(who);
    if (pm) pm->rel_ref(who);

    // The new region manager starts the heartbeat picture of its region afresh.
    const SocketFamily family = c->get_daemon_socket_family();
    std::vector<ResMgrMachine*> members;
    forEachMachineOf<ResMgrMachine>([&](ResMgrMachine* m) {
        if (!m->isCurrent()) return;
        m->readLock(who);
        bool in = m->getMyRegion() == name;
        m->unlock(who);
        if (!in) return;
        ObjectWriteHold<ResMgrMachine> machine_hold(*m, who);
        setAdapterStatus(m, family, HB_UNKNOWN);
    });
    Thread::loseControl();
}

// ---------------------------------------------------------------- 208

void RegMgrInfoInboundTransaction::do_command() {
    static const char* const who = "virtual void RegMgrInfoInboundTransaction::do_command()";
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    ResMgrMachine* sender = dynamic_cast<ResMgrMachine*>(machine);
    dprintfx(D_TRANSACTION, "@@@ RegMgrInfo machine %s\n", machine->getName().c_str());
    stream->decode();
    stream->skiprecord();
    int ack = -1;
    if (sender && d) {
        Thread::gainControl();
        WRITE_LOCK(d->region_config_lock, "region_config_lock");
        sender->writeLock(who);
        string region = sender->getMyRegion();
        bool marked_down = false;
        if (sender->getFlags() & QVM_ACTIVE_REGION_MGR) {
            dprintfx(D_FULLDEBUG, "REGION_MGR_UPDATE: update timestamp for region manager machine %s\n",
                     sender->getName().c_str());
            sender->set_regmgr_time_stamp((int)time(nullptr));
        } else {
            dprintfx(D_ALWAYS,
                     "REGION_MGR_UPDATE: bad state! the machine %s was marked DOWN. Will send negative ack to "
                     "recover.\n",
                     sender->getName().c_str());
            marked_down = true;
        }
        sender->unlock(who);
        QvCluster* c = d->cluster();
        QvRegion* r = c && !region.empty() ? c->getRegion(region) : nullptr;
        string active;
        if (r) {
            r->get_activeRegMgr(active);
            r->rel_ref(who);
        } else {
            dprintfx(D_ALWAYS, "%s: Machine %s is in no configured region ('%s').\n", who,
                     sender->getName().c_str(), region.c_str());
        }
        RELEASE_LOCK(d->region_config_lock, "region_config_lock");
        Thread::loseControl();
        if (!r) {
            ack = -1;
        } else if (Machine::nameCompare(active, sender->getName()) != 0) {
            dprintfx(D_ALWAYS, "%s: Received transaction from %s, but %s is the active region manager for region %s.\n",
                     who, sender->getName().c_str(), active.c_str(), region.c_str());
            ack = -1;
        } else if (marked_down) {
            dprintfx(D_ALWAYS,
                     "%s: Received transaction from %s for region %s, but the region manager is marked down on that "
                     "machine.\n",
                     who, sender->getName().c_str(), region.c_str());
            ack = -1;
        } else {
            ack = 1;
        }
    }
    int v = machine->getLastKnownVersion();
    if ((v >= 223 && v <= 229) || v > 231) {
        stream->encode();
        ok_flag = stream->route(ack) && stream->endofrecord(TRUE) ? 1 : 0;
        if (!ok_flag)
            dprintfx(D_ALWAYS, "%s: Could not send acknowledgement to region manager on %s, errno=%d.\n", who,
                     machine->getName().c_str(), errno);
    }
}

// ---------------------------------------------------------------- 228

void ResMgrDaemon::region_manager_update(ResMgrMachine* m) {
    static const char* const who = "void ResMgrDaemon::region_manager_update(ResMgrMachine*)";
    WRITE_LOCK(active_region_manager_list_lock, who);
    UiList<ResMgrMachine>::cursor_t cur = nullptr;
    bool listed = false;
    for (ResMgrMachine* x = active_region_manager_list.next(cur); x && !listed;
         x = active_region_manager_list.next(cur))
        listed = x == m;
    if (!listed) active_region_manager_list.insert_last(m);
    RELEASE_LOCK(active_region_manager_list_lock, who);
}

void ForwardStartdInfoInboundTransaction::do_command() {
    RawBody body;
    PeerBodyBound::Charge charge;
    stream->decode();
    // Only the active region manager gets here (the command table); its
    // record is read up to what the region's machines can need.
    ResMgrMachine* from = dynamic_cast<ResMgrMachine*>(machine);
    ResMgrDaemon* rm = ResMgrDaemon::theResMgr;
    unsigned bound = from && rm ? rm->regionReportBound(from->getMyRegion()) : kMachineReportBound;
    if (!readChargedBody(*stream, *body, bound, machine, charge)) {
        dprintfx(D_ALWAYS, "Cannot receive context buffer from region at %s\n", machine->getName().c_str());
        ok_flag = 0;
        return;
    }
    ResMgrMachine* sender = dynamic_cast<ResMgrMachine*>(machine);
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (!sender || !d) return;
    dprintfx(D_TRANSACTION, "@@@ ForwardStartdInfo machine %s\n", machine->getName().c_str());
    d->region_manager_update(sender);
    ForwardStartdInfoLocalTransaction* t = new ForwardStartdInfoLocalTransaction(sender, body.release());
    t->charge = std::move(charge);
    sender->queueLocal(t);
}

ForwardStartdInfoLocalTransaction::ForwardStartdInfoLocalTransaction(ResMgrMachine* m, datum* body)
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream), resmgr_machine(m), data(body) {
    origin(QV_XactRegMgr);
    destination(QV_XactResd);
}

ForwardStartdInfoLocalTransaction::~ForwardStartdInfoLocalTransaction() { RawBody::destroy(data); }

int forwardedstartdInfo(QvStream& probe, QvStream& apply, const string& region) {
    static const char* const who = "int forwardedstartdInfo(QvStream&, QvStream&, const string&)";
    string name, again;
    if (!probe.route(name) || !apply.route(again)) {
        dprintfx(D_ALWAYS, "Unable to decode machine group name.\n");
        return 0;
    }
    while (name != "END") {
        QvMachineGroup* g = QvMachineGroup::find_machine_group(name);
        dprintfx(0x10000ULL, "Receiving machine group %s.\n", name.c_str());
        const bool ours = g && g->get_region() == region;
        if (g && !ours)
            dprintfx(D_ALWAYS, "ForwardStartdInfo: machine group %s is not in region %s; it is skipped.\n",
                     name.c_str(), region.c_str());
        else if (!g)
            dprintfx(D_ALWAYS, "ForwardStartdInfo: machine group %s not found.\n", name.c_str());
        // The group decodes whole into scratch objects first.
        int probed;
        {
            QvMachine::DecodeModeHold scratch(QvMachine::DECODE_SCRATCH);
            QvMachineGroup* sg = QvMachineGroup::_allocFcn ? QvMachineGroup::_allocFcn() : new QvMachineGroup(name);
            sg->get_ref(who);
            Element* e = sg;
            probed = probe.route(e) && e == sg;
            sg->rel_ref(who);
        }
        if (!probed) {
            dprintfx(D_ALWAYS, "Unable to decode machine group %s.\n", name.c_str());
            if (g) g->rel_ref(who);
            return 0;
        }
        int applied;
        if (ours) {
            WRITE_LOCK(g->memberMachinesLock, g->get_name().c_str());
            {
                QvMachine::DecodeModeHold locked(QvMachine::DECODE_LOCKED);
                Element* e = g;
                applied = apply.route(e) && e == g;
            }
            RELEASE_LOCK(g->memberMachinesLock, g->get_name().c_str());
        } else {
            QvMachine::DecodeModeHold scratch(QvMachine::DECODE_SCRATCH);
            QvMachineGroup* sg = new QvMachineGroup(name);
            sg->get_ref(who);
            Element* e = sg;
            applied = apply.route(e) && e == sg;
            sg->rel_ref(who);
        }
        if (g) g->rel_ref(who);
        if (!applied) {
            dprintfx(D_ALWAYS, "Unable to decode machine group %s.\n", name.c_str());
            return 0;
        }
        if (!probe.route(name) || !apply.route(again)) {
            dprintfx(D_ALWAYS, "Unable to decode machine group name.\n");
            return 0;
        }
    }
    return 1;
}

void ForwardStartdInfoLocalTransaction::do_command() {
    static const char* const who = "virtual void ForwardStartdInfoLocalTransaction::do_command()";
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    Thread::getThread()->remoteMachine = resmgr_machine;
    machine = resmgr_machine;
    QvRegion* r = senderRegion(resmgr_machine, who);
    if (!r) return;
    string region = r->get_name();
    string active;
    r->get_activeRegMgr(active);
    r->rel_ref(who);
    if (Machine::nameCompare(active, resmgr_machine->getName()) != 0) {
        dprintfx(D_ALWAYS, "%s: %s is not the active region manager of region %s; its reports are dropped.\n", who,
                 resmgr_machine->getName().c_str(), region.c_str());
        return;
    }
    {
        QvStream probe(data, XDR_DECODE);
        QvStream apply(data, XDR_DECODE);
        probe.setRouteFlag(kRelayRouteWord);
        apply.setRouteFlag(kRelayRouteWord);
        probe.decode();
        apply.decode();
        ok_flag = forwardedstartdInfo(probe, apply, region);
    }
    // The startds that came up with this report go to the active schedds.
    dprintfx(D_FULLDEBUG, "%s: Forwarding startd version to schedd daemons.\n", who);
    if (d) {
        Vector<ResMgrMachine*> none(0, 5);
        d->forwardStartdUpdateInfoToSchedd(none, 1);
    }
    dprintfx(D_FULLDEBUG, "%s: Forwarding startd update info to central manager daemon.\n", who);
    if (d && d->getCmMachine()) {
        d->queueCollector(new ForwardStartdInfoOutboundTransaction(data));
        data = nullptr;
    }
}

// ---------------------------------------------------------------- 206

void HeartbeatStatusInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ Heartbeat status from regional manager %s\n", machine->getName().c_str());
    RawBody body;
    PeerBodyBound::Charge charge;
    stream->decode();
    ResMgrMachine* from = dynamic_cast<ResMgrMachine*>(machine);
    ResMgrDaemon* rm = ResMgrDaemon::theResMgr;
    unsigned bound = from && rm ? rm->regionReportBound(from->getMyRegion()) : kMachineReportBound;
    if (!readChargedBody(*stream, *body, bound, machine, charge)) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional manager at "
                 "%s\n",
                 machine->getName().c_str());
        ok_flag = 0;
        return;
    }
    if (!send_ack(1)) {
        dprintfx(D_ALWAYS, "Could not send ack after receiving heartbeat status data, errno=%d.\n", errno);
        ok_flag = 0;
        return;
    }
    ResMgrMachine* sender = dynamic_cast<ResMgrMachine*>(machine);
    if (!sender) return;
    HeartbeatStatusLocalTransaction* t = new HeartbeatStatusLocalTransaction(sender, body.release());
    t->charge = std::move(charge);
    sender->queueLocal(t);
}

HeartbeatStatusLocalTransaction::HeartbeatStatusLocalTransaction(ResMgrMachine* m, datum* body)
    : OutboundTransAction(SendHeartbeatStatusCmd, SockStream), originMachine(m), data(body) {}

HeartbeatStatusLocalTransaction::~HeartbeatStatusLocalTransaction() { RawBody::destroy(data); }

void HeartbeatStatusLocalTransaction::do_command() {
    static const char* const who = "virtual void HeartbeatStatusLocalTransaction::do_command()";
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    dprintfx(D_TRANSACTION, "@@@ Heartbeat status local transaction %s\n", originMachine->getName().c_str());
    QvRegion* r = senderRegion(originMachine, who);
    if (!r) return;
    string region = r->get_name();
    r->rel_ref(who);
    QvStream probe(data, XDR_DECODE);
    QvStream apply(data, XDR_DECODE);
    probe.decode();
    apply.decode();
    int count = 0, again = 0;
    if (!probe.route(count) || !apply.route(again) || count < 0) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusInboundTransaction: Failed to decode number of machines from regional manager at "
                 "%s.\n",
                 originMachine->getName().c_str());
        return;
    }
    dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager at %s.\n",
             count, originMachine->getName().c_str());
    for (int i = 0; i < count; ++i) {
        string name, name2;
        if (!probe.route(name) || !apply.route(name2)) {
            dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Failed to extract machine name(%d) from buffer.\n", i);
            return;
        }
        Machine* found = Machine::find_machine(name, 1);
        ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(found);
        bool ours = false;
        if (m) {
            m->readLock(who);
            ours = m->isCurrent() && m->getMyRegion() == region;
            m->unlock(who);
        }
        dprintfx(D_TRANSACTION, "@@@ Heartbeat status for machine %s\n", name.c_str());
        // The machine's object decodes whole into a scratch machine first.
        int probed;
        {
            QvMachine::DecodeModeHold scratch(QvMachine::DECODE_SCRATCH);
            QvMachine* target = nullptr;
            bool f = false;
            probed = QvMachine::decodeNamed(probe, target, false, f);
            if (target) target->rel_ref(who);
        }
        if (!probed) {
            dprintfx(D_ALWAYS,
                     "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional manager %s. "
                     "Number of machines %d\n",
                     i, originMachine->getName().c_str(), count);
            if (found) found->rel_ref(who);
            return;
        }
        if (!ours) {
            dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Machine %s is not a machine of region %s; skipped.\n",
                     name.c_str(), region.c_str());
            QvMachine::DecodeModeHold scratch(QvMachine::DECODE_SCRATCH);
            QvMachine* target = nullptr;
            bool f = false;
            QvMachine::decodeNamed(apply, target, false, f);
            if (target) target->rel_ref(who);
            if (found) found->rel_ref(who);
            continue;
        }
        m->writeLock(who);
        ResMgrMachine::Owned owned(*m);
        QvMachine* target = m;
        bool f = false;
        int ok = QvMachine::decodeNamed(apply, target, false, f);
        if (target) target->rel_ref(who);
        owned.restore(*m);
        if (ok) {
            dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n", name.c_str());
            if (m->get_startd_state() != "Down") {
                dprintfx(D_FULLDEBUG,
                         "Send QVR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
                         name.c_str());
                MachineUpdateAdapterRmEvent* e = new MachineUpdateAdapterRmEvent();
                e->machine(m);
                if (d)
                    d->queueEvent(e);
                else
                    e->rel_ref(who);
            } else {
                int p = m->get_power_state();
                bool saving = p == PowerAutoS3 || p == PowerManualS3 || p == PowerStateW2S || p == PowerStateS2W;
                if (saving && (m->getFlags() & QVM_STARTD_UP)) {
                    dprintfx(D_FULLDEBUG, "Energy: %s: leave %s status as STARTD_UP with power state %d.\n", who,
                             name.c_str(), p);
                    m->set_startd_state("Idle");
                } else if (!saving) {
                    m->startd_down();
                }
            }
        }
        m->unlock(who);
        m->rel_ref(who);
        if (!ok) return;
    }
}

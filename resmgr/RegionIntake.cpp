/*
 * Takes in the messages region managers send and applies them to regions, machine groups and
 * machines. The take-over notice and the sign of life are handled at once, with locks taken in the
 * order thread control, region_config_lock, then a machine's own lock. The two bulk reports work
 * in two stages: the inbound transaction reads the raw body within a bound and queues a local
 * transaction on the sending machine, which later decodes that body and owns it meanwhile. Bulk
 * decoding runs two streams over the same bytes: one tries an item in scratch objects, the other
 * then applies it, so both must consume the same fields in step.
 */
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
#include "RefHold.h"
#include "RegistryWalk.h"
#include "ResMgrDaemon.h"
#include "ResMgrMachine.h"
#include "RmEvent.h"
#include "ThreadControlHold.h"
#include "Vector.h"

namespace {

// Both decoding streams of a forwarded report get this same route word before they decode. With
// different words the two could read different fields from the same bytes and fall out of step.
const unsigned kRelayRouteWord = 0xBC0000E4u;

// Compares through Machine::nameCompare, not string equality, so a name matches here by the same
// rule the other checks in these handlers use. An empty list gives false.
bool listNames(const Vector<string>& list, const string& name) {
    for (int i = 0; i < list.size(); ++i)
        if (Machine::nameCompare(list.rep[i], name) == 0) return true;
    return false;
}

// The configured region of the sender (empty, logged, when it has none).
RefHold<QvRegion> senderRegion(ResMgrMachine* m, const char* who) {
    // Without a daemon the cluster pointer stays null, the lookup below is skipped and the result
    // is an empty hold.
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    QvCluster* c = d ? d->cluster() : nullptr;
    string name;
    {
        // The region name is copied inside a short read hold, so the machine's lock is already
        // free when the cluster is searched and the log line is written.
        ObjectReadHold<ResMgrMachine> hold(*m, who);
        name = m->getMyRegion();
    }
    // The reference that comes with the region passes into the hold and moves on to the caller,
    // who must test the hold before using it.
    RefHold<QvRegion> r = RefHold<QvRegion>::adopt(c && !name.empty() ? c->getRegion(name) : nullptr, who);
    if (!r)
        dprintfx(D_ALWAYS, "%s: Machine %s is in no configured region ('%s'); its request is ignored.\n", who,
                 m->getName().c_str(), name.c_str());
    return r;
}

// Every heartbeat adapter of `m` (aggregates: their members) with an address
// and a netmask of the cluster's family gets heartbeat status `status`.
// Caller holds m's lock.
void setAdapterStatus(ResMgrMachine* m, SocketFamily family, HeartbeatStatus_t status) {
    // Exclusive, not shared, because the adapters' status values are written below.
    LOCK_HELD_EXCLUSIVE(m->machineLock());
    forEachHeartbeatAdapter(m, [&](QvAdapter* a) {
        // This return leaves the lambda for one adapter only; the walk goes on with the next one.
        if (a->interfaceAddress(family).empty() || a->interfaceNetmask(family).empty()) return;
        // The new status must be in place before the connection status is evaluated, otherwise the
        // evaluation would run on the old heartbeat value.
        a->setAdapterHeartbeatStatusValue(status);
        a->evaluateAdapterConnectionStatus();
    });
}

}  // namespace

// ---------------------------------------------------------------- 189

namespace {

// What a take-over notice carries.
struct Notice {
    // Copied out of the decoded region object, so the notice outlives that object.
    string region;
    // Interval and retries are kept as received, even zero or negative; takeOver replaces values
    // below 1 by its defaults.
    int interval = 0;
    int retries = 0;
};

// Decodes the notice's region object (the transaction's result); false,
// logged, when there is none.
bool decodeNotice(QvStream& stream, int& ok_flag, Machine* from, Notice& out) {
    Element* e = nullptr;
    stream.decode();
    ok_flag = stream.route(e);
    stream.skiprecord();
    // The cast gives null both when nothing was decoded and when the object is of another type, so
    // one test covers both cases.
    QvRegion* decoded = dynamic_cast<QvRegion*>(e);
    if (!ok_flag || !decoded) {
        dprintfx(D_ALWAYS, "REGION_MGR_NOTIFY: Failed to received region object from machine %s.\n",
                 from->getName().c_str());
        // Releases e, not the cast pointer: an object of the wrong type leaves the cast null but
        // still has to be given back.
        Element::release_decoded(e);
        // Routing may have succeeded with an object of the wrong type, so the flag is cleared here
        // to make the transaction count as failed in that case too.
        ok_flag = 0;
        return false;
    }
    // The values must be copied before release_decoded, after which the region object may no
    // longer be used.
    out.region = decoded->get_name();
    out.interval = decoded->get_adapterHeartbeatInterval();
    out.retries = decoded->get_adapterHeartbeatRetries();
    Element::release_decoded(e);
    return true;
}

// Only a candidate of the region, in that region, takes it over.
bool isCandidateOf(ResMgrMachine* sender, const Vector<string>& candidates, const string& region, const char* who) {
    bool own_region;
    {
        ObjectReadHold<ResMgrMachine> hold(*sender, who);
        own_region = sender->getMyRegion() == region;
    }
    // Both conditions must hold: a machine on the candidate list whose own region is another one
    // is refused, and so is a machine of this region that is not on the list.
    if (own_region && listNames(candidates, sender->getName())) return true;
    dprintfx(D_ALWAYS, "REGION_MGR_NOTIFY: %s is not a region manager candidate of region %s; the notice is ignored.\n",
             sender->getName().c_str(), region.c_str());
    return false;
}

// Whether `m` is marked the active region manager (bit 0x10); false without one.
bool markedActive(ResMgrMachine* m, const char* who) {
    // Lets the caller pass the result of a failed lookup or cast directly; such a machine counts
    // as not up.
    if (!m) return false;
    ObjectReadHold<ResMgrMachine> hold(*m, who);
    return (m->getFlags() & QVM_ACTIVE_REGION_MGR) != 0;
}

// The sender's machine becomes the active region manager, heard from now.
void markActiveRegionManager(ResMgrMachine* sender, const char* who) {
    // Flag and time stamp change under one write hold, so a reader holding the machine's lock does
    // not find the machine marked active with the stamp of an earlier period.
    ObjectWriteHold<ResMgrMachine> hold(*sender, who);
    sender->setFlags(QVM_ACTIVE_REGION_MGR);
    sender->set_regmgr_time_stamp((int)time(nullptr));
}

// The region's take-over by the sender, under region_config_lock: the
// heartbeat settings of the notice, then the active region manager, unless
// the notice is a spurious one while the primary is up.
void takeOver(QvRegion* r, ResMgrMachine* sender, const Notice& n, const Vector<string>& candidates, const char* who) {
    const string& name = n.region;
    // Values below 1 fall back to 30 for the interval and 2 for the retries: a notice with
    // interval 0 and retries 5 gives 30 and 5, one with 10 and -1 gives 10 and 2.
    const int use_interval = n.interval < 1 ? 30 : n.interval;
    const int use_retries = n.retries < 1 ? 2 : n.retries;
    dprintfx(D_FULLDEBUG,
             "REGION_MGR_NOTIFY: region %s : adapter_heartbeat_interval is %d, adapter_heartbeat_retries is %d.\n",
             name.c_str(), use_interval, use_retries);
    // The setters are called only on a real change; a repeated notice with the same settings
    // leaves them alone.
    if (r->get_adapterHeartbeatInterval() != use_interval) r->set_adapterHeartbeatInterval(use_interval);
    if (r->get_adapterHeartbeatRetries() != use_retries) r->set_adapterHeartbeatRetries(use_retries);
    // Set before the name is read back below, so the comparison with the primary is in effect a
    // comparison of the sender with the primary.
    r->set_activeRegMgr(sender->getName());

    string active;
    r->get_activeRegMgr(active);
    // The first entry of the candidate list is the primary. An empty list gives an empty name, no
    // machine and so a primary that counts as down.
    string first = candidates.size() > 0 ? candidates.rep[0] : string();
    RefHold<Machine> pm = RefHold<Machine>::adopt(first.empty() ? nullptr : Machine::find_machine(first, 1), who);
    const bool primary_up = markedActive(dynamic_cast<ResMgrMachine*>(pm.get()), who);
    dprintfx(D_FULLDEBUG,
             "REGION_MGR_NOTIFY: qvregion(%s:%p) active region mgr(%s), primary region mgr(%s), primary status is %s\n",
             name.c_str(), (void*)r, active.c_str(), first.c_str(), primary_up ? "UP" : "DOWN");
    // With candidates A and B, a notice from B never stops here, since the active name is then B.
    // A notice from A stops here if A already carries the active mark, and its time stamp is left
    // as it was; if A is not marked, it goes on and is marked below.
    if (Machine::nameCompare(active, first) == 0 && primary_up) {
        dprintfx(D_FULLDEBUG,
                 "REGION_MGR_NOTIFY: region %s: Spurious notification received from %s while active region manager "
                 "%s is UP.\n",
                 name.c_str(), sender->getName().c_str(), active.c_str());
        return;
    }
    markActiveRegionManager(sender, who);
    r->set_activeRegMgr(sender->getName());
    dprintfx(D_FULLDEBUG,
             "REGION_MGR_NOTIFY: region (%s:%p) adapter_heartbeat_interval is %d, adapter_heartbeat_retries is "
             "%d, active region manager %s is now UP.\n",
             name.c_str(), (void*)r, use_interval, use_retries, sender->getName().c_str());
}

// The new region manager starts the heartbeat picture of its region afresh:
// each current machine of the region, under its write hold.
void resetRegionHeartbeats(const string& region, SocketFamily family, const char* who) {
    // Runs after region_config_lock has ended and locks one machine at a time, so no two machine
    // locks are held together here.
    forEachMachineOf<ResMgrMachine>([&](ResMgrMachine* m) {
        if (!m->isCurrent()) return;
        bool in;
        {
            // The region is compared under a read hold that ends with this block, before the write
            // hold below is taken on the same machine. Machines of other regions are thus never
            // locked for writing.
            ObjectReadHold<ResMgrMachine> hold(*m, who);
            in = m->getMyRegion() == region;
        }
        if (!in) return;
        ObjectWriteHold<ResMgrMachine> machine_hold(*m, who);
        setAdapterStatus(m, family, HB_UNKNOWN);
    });
}

}  // namespace

// Decodes the notice before it looks at the sender, so the record is consumed even when the notice
// is then refused. The region's settings change under region_config_lock; the adapters of its
// machines are reset after that lock has ended.
void RegMgrNotifyCommand::do_command() {
    static const char* const who = "virtual void RegMgrNotifyCommand::do_command()";
    dprintfx(D_TRANSACTION, "@@@ RegMgrNotifyCommand\n");
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    // Null when the sending machine is of another class; this is tested after the decoding.
    ResMgrMachine* sender = dynamic_cast<ResMgrMachine*>(machine);
    Notice n;
    if (!decodeNotice(*stream, ok_flag, machine, n)) return;
    if (!sender || !d) {
        dprintfx(D_ALWAYS, "REGION_MGR_NOTIFY: Failed to received region object from machine %s.\n",
                 machine->getName().c_str());
        ok_flag = 0;
        return;
    }
    region = n.region;
    dprintfx(D_FULLDEBUG, "REGION_MGR_NOTIFY: Received new region manager %s for region %s.\n",
             sender->getName().c_str(), n.region.c_str());

    // Held to the end of the method, so it also covers the heartbeat reset that follows the region
    // block.
    ThreadControlHold control(ThreadControlHold::GAIN);
    QvCluster* c = d->cluster();
    {
        // Declared before the lock hold on purpose: locals are destroyed in reverse order, so the
        // lock ends first and the region's reference is given back after it. Swapping the two
        // lines would release the reference under the lock.
        RefHold<QvRegion> r;
        WRITE_LOCK_HOLD(region_hold, d->region_config_lock, "region_config_lock");
        r = RefHold<QvRegion>::adopt(c ? c->getRegion(n.region) : nullptr, who);
        if (!r) {
            dprintfx(D_ALWAYS,
                     "REGION_MGR_NOTIFY: bad state! Receive REGION_MGR_NOTIFY from machine %s, but there is no "
                     "region definition for %s on Resource Manager machine.\n",
                     sender->getName().c_str(), n.region.c_str());
            // Returns with ok_flag as the decoding left it: the transfer itself went well, only
            // the request has no effect.
            return;
        }
        Vector<string> candidates(0, 5);
        r->get_region_mgr_list(candidates);
        // Must come before takeOver, which changes the region's settings without any check of its
        // own on the sender.
        if (!isCandidateOf(sender, candidates, n.region, who)) return;
        takeOver(r.get(), sender, n, candidates, who);
    }
    // The cluster pointer cannot be null here: without a cluster there is no region, and the block
    // above has already returned.
    resetRegionHeartbeats(n.region, c->get_daemon_socket_family(), who);
}

// ---------------------------------------------------------------- 208

namespace {

// What a sign of life finds, under region_config_lock: the sender's region,
// the region's active region manager, and whether the sender was marked
// down (else its region manager time stamp is now).
struct SignOfLife {
    // Strings are copies, so signOfLifeAck can work on them after the locks have ended.
    string region;
    string active;
    // Starts false, so a sender without a configured region gets the negative acknowledgement.
    bool configured = false;
    bool marked_down = false;
};

// Besides the stamp this fills in the region name and the marked-down flag, all under one write
// hold. A machine without the active mark gets no new stamp; a sign of life alone does not bring
// it back up, it takes a new take-over notice.
void stampRegionManager(ResMgrMachine* sender, SignOfLife& out, const char* who) {
    ObjectWriteHold<ResMgrMachine> hold(*sender, who);
    out.region = sender->getMyRegion();
    if (sender->getFlags() & QVM_ACTIVE_REGION_MGR) {
        dprintfx(D_FULLDEBUG, "REGION_MGR_UPDATE: update timestamp for region manager machine %s\n",
                 sender->getName().c_str());
        sender->set_regmgr_time_stamp((int)time(nullptr));
    } else {
        dprintfx(D_ALWAYS,
                 "REGION_MGR_UPDATE: bad state! the machine %s was marked DOWN. Will send negative ack to "
                 "recover.\n",
                 sender->getName().c_str());
        out.marked_down = true;
    }
}

// The acknowledgement: 1 only for the region's active region manager, not
// marked down.
int signOfLifeAck(const SignOfLife& s, ResMgrMachine* sender, const char* who) {
    // The order matters: without a configured region the active name was never filled in, so
    // comparing it would say nothing. For example, a sender B in a region whose active manager is
    // A gets -1, and A itself gets 1 only while it carries the active mark.
    if (!s.configured) return -1;
    if (Machine::nameCompare(s.active, sender->getName()) != 0) {
        dprintfx(D_ALWAYS, "%s: Received transaction from %s, but %s is the active region manager for region %s.\n",
                 who, sender->getName().c_str(), s.active.c_str(), s.region.c_str());
        return -1;
    }
    if (s.marked_down) {
        dprintfx(D_ALWAYS,
                 "%s: Received transaction from %s for region %s, but the region manager is marked down on that "
                 "machine.\n",
                 who, sender->getName().c_str(), s.region.c_str());
        return -1;
    }
    return 1;
}

}  // namespace

// Gathers the facts under the locks, then decides and answers without them, so a slow peer cannot
// hold up other users of region_config_lock.
void RegMgrInfoInboundTransaction::do_command() {
    static const char* const who = "virtual void RegMgrInfoInboundTransaction::do_command()";
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    ResMgrMachine* sender = dynamic_cast<ResMgrMachine*>(machine);
    dprintfx(D_TRANSACTION, "@@@ RegMgrInfo machine %s\n", machine->getName().c_str());
    // No field is read from the message: its arrival is the sign of life, and the record is
    // skipped to leave the stream ready for the answer.
    stream->decode();
    stream->skiprecord();
    // Starts negative, so a sender of another class, or a missing daemon, is still answered with
    // -1.
    int ack = -1;
    if (sender && d) {
        SignOfLife life;
        {
            ThreadControlHold control(ThreadControlHold::GAIN);
            WRITE_LOCK_HOLD(region_hold, d->region_config_lock, "region_config_lock");
            // Comes first because it supplies the region name that the lookup below needs.
            stampRegionManager(sender, life, who);
            QvCluster* c = d->cluster();
            RefHold<QvRegion> r =
                RefHold<QvRegion>::adopt(c && !life.region.empty() ? c->getRegion(life.region) : nullptr, who);
            life.configured = (bool)r;
            if (r)
                r->get_activeRegMgr(life.active);
            else
                dprintfx(D_ALWAYS, "%s: Machine %s is in no configured region ('%s').\n", who,
                         sender->getName().c_str(), life.region.c_str());
        }
        ack = signOfLifeAck(life, sender, who);
    }
    int v = machine->getLastKnownVersion();
    // Decides by the peer's version whether it is sent an acknowledgement: 223 to 229 and 232
    // upwards are, while 222, 230 and 231 are not. For those ok_flag stays as it was.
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
    // One write hold covers both the search and the insertion; otherwise two threads could each
    // miss the machine and both insert it.
    WRITE_LOCK_HOLD(hold, active_region_manager_list_lock, who);
    UiList<ResMgrMachine>::cursor_t cur = nullptr;
    bool listed = false;
    // Machines are compared by pointer, so a machine is entered once however many reports it
    // sends.
    for (ResMgrMachine* x = active_region_manager_list.next(cur); x && !listed;
         x = active_region_manager_list.next(cur))
        listed = x == m;
    if (!listed) active_region_manager_list.insert_last(m);
}

// Reads the body, registers the sender as a region manager and leaves the decoding to a local
// transaction in the sender's queue, so this transaction does not wait for the locks that applying
// needs.
void ForwardStartdInfoInboundTransaction::do_command() {
    RawBody body;
    PeerBodyBound::Charge charge;
    stream->decode();
    // Only the active region manager gets here (the command table); its
    // record is read up to what the region's machines can need.
    ResMgrMachine* from = dynamic_cast<ResMgrMachine*>(machine);
    ResMgrDaemon* rm = ResMgrDaemon::theResMgr;
    // The bound depends on the sender's region; without a sender of the right class or a daemon,
    // the bound for a single machine's report applies.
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
    // release() hands the body to the new transaction, whose destructor destroys it. The body must
    // not be used through this method's holder afterwards.
    ForwardStartdInfoLocalTransaction* t = new ForwardStartdInfoLocalTransaction(sender, body.release());
    // The charge moves along with the body, so it is kept as long as the transaction lives and not
    // dropped when this method returns.
    t->charge = std::move(charge);
    sender->queueLocal(t);
}

// Takes over ownership of body. The machine is kept as a plain pointer, with no reference taken
// here.
ForwardStartdInfoLocalTransaction::ForwardStartdInfoLocalTransaction(ResMgrMachine* m, datum* body)
    : OutboundTransAction(ForwardStartdInfoTransaction, SockStream), resmgr_machine(m), data(body) {
    origin(QV_XactRegMgr);
    destination(QV_XactResd);
}

// Destroys the body if it is still here; do_command sets data to null once it has passed the body
// on to the collector's queue.
ForwardStartdInfoLocalTransaction::~ForwardStartdInfoLocalTransaction() { RawBody::destroy(data); }

// The body is a run of pairs, a group name and then the group, closed by the name END: for
// instance g1, group, g2, group, END. If g2 fails to decode, the result is 0 and g1 stays applied.
// A body that opens with END gives 1 and changes nothing.
int forwardedstartdInfo(QvStream& probe, QvStream& apply, const string& region) {
    static const char* const who = "int forwardedstartdInfo(QvStream&, QvStream&, const string&)";
    string name, again;
    // The second copy of the name is not used; reading it keeps apply at the same position as
    // probe.
    if (!probe.route(name) || !apply.route(again)) {
        dprintfx(D_ALWAYS, "Unable to decode machine group name.\n");
        return 0;
    }
    while (name != "END") {
        RefHold<QvMachineGroup> g = RefHold<QvMachineGroup>::adopt(QvMachineGroup::find_machine_group(name), who);
        dprintfx(0x10000ULL, "Receiving machine group %s.\n", name.c_str());
        // False for an unknown group as well as for one of another region, so both take the
        // scratch path below.
        const bool ours = g && g->get_region() == region;
        if (g && !ours)
            dprintfx(D_ALWAYS, "ForwardStartdInfo: machine group %s is not in region %s; it is skipped.\n",
                     name.c_str(), region.c_str());
        else if (!g)
            dprintfx(D_ALWAYS, "ForwardStartdInfo: machine group %s not found.\n", name.c_str());
        // The group decodes whole into scratch objects first.
        int probed;
        {
            // The mode lasts for this block only, so it has ended before the real group is
            // decoded.
            QvMachine::DecodeModeHold scratch(QvMachine::DECODE_SCRATCH);
            RefHold<QvMachineGroup> sg(
                QvMachineGroup::_allocFcn ? QvMachineGroup::_allocFcn() : new QvMachineGroup(name), who);
            Element* e = sg.get();
            // Success also requires that the object is still the one passed in; a decode that put
            // another object in its place counts as failed.
            probed = probe.route(e) && e == sg.get();
        }
        if (!probed) {
            dprintfx(D_ALWAYS, "Unable to decode machine group %s.\n", name.c_str());
            // Returns before apply has touched this group, so a group that does not decode whole
            // leaves the real one unchanged.
            return 0;
        }
        int applied;
        if (ours) {
            // Write-held over the whole decode, since the group's member machines are changed by
            // it.
            WRITE_LOCK_HOLD(group_hold, g->memberMachinesLock, g->get_name());
            QvMachine::DecodeModeHold locked(QvMachine::DECODE_LOCKED);
            Element* e = g.get();
            applied = apply.route(e) && e == g.get();
        } else {
            // A skipped group must still be read from apply, into an object that is thrown away;
            // without this, apply would look for the next name in the middle of this group.
            QvMachine::DecodeModeHold scratch(QvMachine::DECODE_SCRATCH);
            RefHold<QvMachineGroup> sg(new QvMachineGroup(name), who);
            Element* e = sg.get();
            applied = apply.route(e) && e == sg.get();
        }
        g.reset();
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

// Checks the sender's region and active role again, applies the report, then passes the news to
// the schedulers and the same body on to the central manager.
void ForwardStartdInfoLocalTransaction::do_command() {
    static const char* const who = "virtual void ForwardStartdInfoLocalTransaction::do_command()";
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    // Makes the sending machine the thread's remote machine and this transaction's machine before
    // the decoding starts, so code reached from there finds the report's origin.
    Thread::getThread()->remoteMachine = resmgr_machine;
    machine = resmgr_machine;
    string region, active;
    {
        RefHold<QvRegion> r = senderRegion(resmgr_machine, who);
        if (!r) return;
        region = r->get_name();
        r->get_activeRegMgr(active);
    }
    // The report has waited in a queue since it was received, and another machine may have taken
    // the region over meanwhile. The name is therefore compared now, before anything is applied.
    if (Machine::nameCompare(active, resmgr_machine->getName()) != 0) {
        dprintfx(D_ALWAYS, "%s: %s is not the active region manager of region %s; its reports are dropped.\n", who,
                 resmgr_machine->getName().c_str(), region.c_str());
        return;
    }
    {
        // Both streams read the same bytes, each with its own position. They end with this block,
        // before the body can be handed on below.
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
    // Reached even when the decoding stopped early, so the central manager gets the whole body as
    // received. Without a central manager machine the body stays here and the destructor destroys
    // it.
    if (d && d->getCmMachine()) {
        d->queueCollector(new ForwardStartdInfoOutboundTransaction(data));
        // The outbound transaction has the body now; clearing the pointer keeps the destructor
        // from destroying it a second time.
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
    // Same choice of bound as for the forwarded startd reports: by region, or the single machine's
    // bound when sender or daemon is lacking.
    unsigned bound = from && rm ? rm->regionReportBound(from->getMyRegion()) : kMachineReportBound;
    if (!readChargedBody(*stream, *body, bound, machine, charge)) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional manager at "
                 "%s\n",
                 machine->getName().c_str());
        ok_flag = 0;
        return;
    }
    // Sent once the body has arrived and before any decoding, so it confirms receipt, not that the
    // statuses were applied. If it cannot be sent, nothing is queued and the body is dropped.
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

// Takes over ownership of body, which stays with this transaction until it is destroyed.
HeartbeatStatusLocalTransaction::HeartbeatStatusLocalTransaction(ResMgrMachine* m, datum* body)
    : OutboundTransAction(SendHeartbeatStatusCmd, SockStream), originMachine(m), data(body) {}

HeartbeatStatusLocalTransaction::~HeartbeatStatusLocalTransaction() { RawBody::destroy(data); }

namespace {

// What one machine's heartbeat status leaves for the daemon once the
// machine's write hold has ended: the event for the registered schedulers.
struct HeartbeatOutcome {
    int applied = 0;  // the machine's object decoded into it
    // Holds the event's reference until applyEntry passes it to the daemon's queue; an outcome
    // that is dropped gives the reference back by itself.
    RefHold<RmEvent> event;
};

// Decodes one machine's object from `apply` into the machine `m` of the
// sender's region, under m's write hold: what the region manager may not
// change stays, and the machine's startd state decides the rest.
void applyHeartbeatMachine(ResMgrMachine* m, QvStream& apply, const string& name, HeartbeatOutcome& out,
                           const char* who) {
    ObjectWriteHold<ResMgrMachine> hold(*m, who);
    // Must be built before the decode, because it keeps the values that restore puts back
    // afterwards.
    ResMgrMachine::Owned owned(*m);
    QvMachine* target = m;
    bool f = false;
    out.applied = QvMachine::decodeNamed(apply, target, false, f);
    // Gives back the reference left in target by the decode, whether or not it succeeded.
    RefHold<QvMachine>::adopt(target, who).reset();
    // Comes before the test of the result, so a decode that fails halfway does not leave the
    // protected values overwritten.
    owned.restore(*m);
    if (!out.applied) return;
    dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n", name.c_str());
    // A machine whose startd is not Down only yields the event; the power state below matters for
    // Down machines alone.
    if (m->get_startd_state() != "Down") {
        dprintfx(D_FULLDEBUG, "Send QVR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
                 name.c_str());
        MachineUpdateAdapterRmEvent* e = new MachineUpdateAdapterRmEvent();
        e->machine(m);
        out.event = RefHold<RmEvent>::adopt(e, who);
        return;
    }
    int p = m->get_power_state();
    // For a Down machine in one of these four states, with its startd marked up, the state becomes
    // Idle, since sleep explains the silence. If the startd is not marked up, nothing changes. In
    // any other power state startd_down() runs.
    bool saving = p == PowerAutoS3 || p == PowerManualS3 || p == PowerStateW2S || p == PowerStateS2W;
    if (saving && (m->getFlags() & QVM_STARTD_UP)) {
        dprintfx(D_FULLDEBUG, "Energy: %s: leave %s status as STARTD_UP with power state %d.\n", who, name.c_str(), p);
        m->set_startd_state("Idle");
    } else if (!saving) {
        m->startd_down();
    }
}

// Decodes (and drops) a machine's object into a scratch machine: false when
// it does not decode.
bool decodeScratchMachine(QvStream& s, const char* who) {
    QvMachine::DecodeModeHold scratch(QvMachine::DECODE_SCRATCH);
    // Starts null so that no machine of the table is offered as the target; the object the decode
    // leaves here is dropped below.
    QvMachine* target = nullptr;
    bool f = false;
    const int rc = QvMachine::decodeNamed(s, target, false, f);
    RefHold<QvMachine>::adopt(target, who).reset();
    return rc != 0;
}

}  // namespace

// One entry of the record: the name, then the machine's object, checked
// whole in `probe` before `apply` applies it. False ends the record.
bool HeartbeatStatusLocalTransaction::applyEntry(QvStream& probe, QvStream& apply, int i, int count,
                                                 const string& region) {
    // Names the calling method, so that log lines and holds from here appear under do_command.
    static const char* const who = "virtual void HeartbeatStatusLocalTransaction::do_command()";
    string name, name2;
    if (!probe.route(name) || !apply.route(name2)) {
        dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Failed to extract machine name(%d) from buffer.\n", i);
        return false;
    }
    RefHold<Machine> found = RefHold<Machine>::adopt(Machine::find_machine(name, 1), who);
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(found.get());
    bool ours = false;
    if (m) {
        ObjectReadHold<ResMgrMachine> hold(*m, who);
        // Stays false for a name that was not found, a machine that is no longer current, or one
        // of another region.
        ours = m->isCurrent() && m->getMyRegion() == region;
    }
    dprintfx(D_TRANSACTION, "@@@ Heartbeat status for machine %s\n", name.c_str());
    // The machine's object decodes whole into a scratch machine first.
    if (!decodeScratchMachine(probe, who)) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional manager %s. "
                 "Number of machines %d\n",
                 i, originMachine->getName().c_str(), count);
        // False stops the whole record: after a failed decode the position of the next entry in
        // the stream is unknown.
        return false;
    }
    if (!ours) {
        dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Machine %s is not a machine of region %s; skipped.\n",
                 name.c_str(), region.c_str());
        // Moves apply past the skipped machine's object. The result is not needed, since probe has
        // just decoded the same bytes.
        decodeScratchMachine(apply, who);
        return true;
    }
    HeartbeatOutcome out;
    applyHeartbeatMachine(m, apply, name, out, who);
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    // Queued only now, when applyHeartbeatMachine has returned and the machine's write hold has
    // ended. release() passes the event's reference to the queue.
    if (out.event && d) d->queueEvent(out.event.release());
    return out.applied != 0;
}

// The body starts with the number of machines, followed by that many entries of name and object. A
// failing entry ends the run, and machines applied before it keep their new status.
void HeartbeatStatusLocalTransaction::do_command() {
    static const char* const who = "virtual void HeartbeatStatusLocalTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ Heartbeat status local transaction %s\n", originMachine->getName().c_str());
    string region;
    {
        RefHold<QvRegion> r = senderRegion(originMachine, who);
        if (!r) return;
        region = r->get_name();
    }
    QvStream probe(data, XDR_DECODE);
    QvStream apply(data, XDR_DECODE);
    probe.decode();
    apply.decode();
    int count = 0, again = 0;
    // A negative count is refused along with an unreadable one; a count of 0 is valid and applies
    // nothing.
    if (!probe.route(count) || !apply.route(again) || count < 0) {
        dprintfx(D_ALWAYS,
                 "HeartbeatStatusInboundTransaction: Failed to decode number of machines from regional manager at "
                 "%s.\n",
                 originMachine->getName().c_str());
        return;
    }
    dprintfx(D_ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager at %s.\n",
             count, originMachine->getName().c_str());
    for (int i = 0; i < count; ++i)
        if (!applyEntry(probe, apply, i, count, region)) return;
}

/*
 * Keeps the resource manager's record of a machine in step with what its startd, schedd and region
 * manager report. A startd report either arrives directly and is decoded here under the machine's
 * write hold, or is relayed as command 228 and decoded by the caller, with beforeLockedDecode,
 * verify_content and afterLockedDecode around it. Both roads meet in applyStartdReport, which
 * settles power state, flags and consumable limits and leaves the resulting event and power report
 * in a StartdOutcome for later delivery. The down methods queue their event and write a RAS record
 * themselves. Where both locks are needed, a region manager's list comes before a machine's lock.
 */
#include "ResMgrMachine.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <optional>
#include <vector>

#include "CollectorCmd.h"
#include "Dprintf.h"
#include "LockHold.h"
#include "LogThrottle.h"
#include "NetRecordStream.h"
#include "PeerCache.h"
#include "QvAdapter.h"
#include "QvCluster.h"
#include "QvExcept.h"
#include "QvMachineGroup.h"
#include "QvMachineGroupInstance.h"
#include "QvResource.h"
#include "QvStream.h"
#include "RASModule.h"
#include "RASMsg.h"
#include "RefHold.h"
#include "ResMgrMachineHost.h"
#include "RmEvent.h"
#include "StartdOutcome.h"
#include "StartdPower.h"
#include "Thread.h"
#include "TransAction.h"

namespace {

// Shared by all machine records and read from several threads, hence atomic. It is null before
// setHost and after clearHost, so users of host() test the result first.
std::atomic<ResMgrMachineHost*> the_host{nullptr};

ResMgrMachineHost* host() { return the_host.load(); }

// The command code of the transaction the calling thread runs; 0 when none.
int currentCommand() {
    Thread* t = Thread::getThread();
    TransAction* x = t ? t->currentTransaction() : nullptr;
    return x ? routeCommand(x->routeFlag()) : 0;
}

// The route word of the transaction the calling thread runs; 0 when none.
unsigned currentRouteWord() {
    Thread* t = Thread::getThread();
    TransAction* x = t ? t->currentTransaction() : nullptr;
    return x ? x->routeFlag() : 0;
}

// The peer machine of the transaction the calling thread runs.
Machine* currentPeer() {
    Thread* t = Thread::getThread();
    TransAction* x = t ? t->currentTransaction() : nullptr;
    if (!x) return t ? t->remoteMachine : nullptr;
    // An inbound transaction's machine is returned as it is, even when null. An outbound one
    // counts only when it names a machine; otherwise the thread's own remoteMachine is the answer.
    InboundTransAction* in = dynamic_cast<InboundTransAction*>(x);
    if (in) return in->machine;
    OutboundTransAction* out = dynamic_cast<OutboundTransAction*>(x);
    if (out && out->machine) return out->machine;
    return t->remoteMachine;
}

// In these power states a startd that reports "Down" is expected, so applyStartdReport uses this
// test to avoid treating the machine as failed.
bool isSuspendedOrChanging(int power) {
    return power == PowerAutoS3 || power == PowerManualS3 || power == PowerStateW2S || power == PowerStateS2W;
}

// The reporter text of the RAS records: "<own host>:Quov_resource_mgr".
string localHostName() {
    ResMgrMachineHost* h = host();
    return h ? h->reporterHost() : string();
}

void writeDownRecord(const char* event_id, const char* subject, const string& node) {
    RASModule* ras = RASModule::getDefRASModule();
    // Without a RAS module, or with RAS switched off in the environment, no record is made. The
    // message object belongs to this function and is deleted after printing.
    if (!ras || !ras->isEnvEnabled()) return;
    RASMsg* msg = new RASMsg(RAS_INFO);
    msg->setMsgType(RAS_ERROR);
    msg->setEventId(event_id);
    msg->setMsg("%s on machine %s is down.\n", subject, node.c_str());
    msg->setSubject(subject);
    msg->setNode(node.c_str());
    string me = localHostName();
    msg->setReporter("%s:%s", me.c_str(), "Quov_resource_mgr");
    ras->printZYLTMsg(msg);
    delete msg;
}

}  // namespace

// What a report from the machine's own daemons may not change: this daemon's
// bookkeeping and the machine's configured placement and policy.
ResMgrMachine::Owned::Owned(QvMachine& m)
    : flags(m.getFlags()),
      stamp(m.get_time_stamp()),
      group(m.get_machine_group_name()),
      region(m.getMyRegion()),
      policy(m.get_power_management_policy()),
      group_marked(m.isChanged(QV_VarMachineMachineGroup)),
      region_marked(m.isChanged(QV_VarMachineRegion)),
      policy_marked(m.isChanged(QV_VarMachinePowerPolicy)) {}

void ResMgrMachine::Owned::restore(QvMachine& m) {
    // The whole flag word is put back, so a bit that the decode set or cleared is undone along
    // with the rest.
    m.setFlagWord(flags);
    m.set_time_stamp(stamp);
    m.set_machine_group_name(group);
    m.setMyRegion(region);
    m.set_power_management_policy(policy);
    // A change mark is cleared only if it was absent when the snapshot was taken. A change that
    // was already waiting to be sent therefore keeps its mark, while one caused by the report or
    // by the setters above disappears.
    if (!group_marked) m.resetChangeBit(QV_VarMachineMachineGroup);
    if (!region_marked) m.resetChangeBit(QV_VarMachineRegion);
    if (!policy_marked) m.resetChangeBit(QV_VarMachinePowerPolicy);
}

// ---------------------------------------------------------------- life

ResMgrMachine::ResMgrMachine()
    : start_time_stamp(0),
      admin_consumable_cpu(0),
      my_region_manager(nullptr),
      region_list_(nullptr),
      kept_(nullptr),
      pending_region_manager_(nullptr) {
    // A new record starts as fully down: no flags, schedd state 7 as schedd_down leaves it, and
    // startd state "Down". The first good report then counts as a transition to up.
    setFlagWord(0);
    set_schedd_state(7);
    set_startd_state("Down");
    // Only into the daemon's log: before it is open the line waits for it.
    // A record of a peer outside the cluster (the peer cache's) is made for
    // any connection from anywhere: its lines are rate-limited in all (the
    // name is not set yet, so no source is told apart).
    static LogThrottle* outside = new LogThrottle("machine records of peers outside the cluster",
                                                  LogThrottle::Settings{20, 20, 10, 1});
    ResMgrMachineHost* h = host();
    if (h && h->logOpen()) {
        if (!PeerCache::making() || outside->due(std::string()))
            dprintfx(D_ALWAYS, "ResMgrMachine constructor \n");
    } else if (h)
        h->countUnloggedMachine();
}

void ResMgrMachine::setHost(ResMgrMachineHost* h) { the_host.store(h); }

void ResMgrMachine::clearHost(ResMgrMachineHost* h) {
    // Clears the pointer only while it still names `h`. A host that goes away after another has
    // been installed leaves the newer one in place.
    ResMgrMachineHost* expected = h;
    the_host.compare_exchange_strong(expected, nullptr);
}

ResMgrMachine::~ResMgrMachine() {
    // Still set only if a decode was begun and afterLockedDecode never ran.
    delete kept_;
    RegionList* r = region_list_.exchange(nullptr);
    if (r) {
        UiList<ResMgrMachine>::cursor_t cur = nullptr;
        r->machines.destroy(cur);
        delete r;
    }
}

int ResMgrMachine::init(const string& name) {
    int rc = QvMachine::init(name);
    // Must follow the base init, because the figure is read from the ConsumableCpus resource of
    // the machine. It is taken whatever init returned.
    setAdminConsumableCpu();
    return rc;
}

void ResMgrMachine::setAdminConsumableCpu() {
    // The configured count is remembered apart from the resource because consumableFixups uses it
    // as the ceiling for later startd reports. A machine without the resource gets 0.
    QvResource* r = getResource("ConsumableCpus", 0);
    admin_consumable_cpu = r ? (unsigned int)r->initial() : 0;
}

void ResMgrMachine::resdInit(string name) {
    dprintfx(D_FULLDEBUG, "Machine adapter list size is %d\n", adapterCount());
    AdapterCursor cur = nullptr;
    for (QvAdapter* a = getFirstAdapter(cur); a; a = getNextAdapter(cur))
        dprintfx(D_FULLDEBUG, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n",
                 a->adapterName().c_str(), name.c_str(), a->networkType().c_str(), a->isCurrentGeneration() ? 1 : 0);
    setAdminConsumableCpu();
}

void ResMgrMachine::set_connected(int value) {
    // The caller must already hold the machine's lock exclusively; heardFrom, by contrast, takes
    // the lock itself.
    LOCK_HELD_EXCLUSIVE(machineLock());
    if (value)
        setFlags(QVM_CONNECTED);
    else
        clearFlags(QVM_CONNECTED);
}

// ---------------------------------------------------------------- lock

void ResMgrMachine::heardFrom() {
    writeLock(__PRETTY_FUNCTION__);
    setFlags(QVM_HEARD_FROM);
    unlock(__PRETTY_FUNCTION__);
}

// ---------------------------------------------------------------- region list

ResMgrMachine::RegionList* ResMgrMachine::regionList() {
    // The list is made on first use, without a lock. The acquire load pairs with the release in
    // the exchange below, so a thread that sees the pointer also sees a fully built list.
    RegionList* r = region_list_.load(std::memory_order_acquire);
    if (r) return r;
    RegionList* made = new RegionList;
    // If two threads get here together, one exchange succeeds. The other fails and loads the
    // winner's pointer into `r`, so both return the same list.
    if (region_list_.compare_exchange_strong(r, made, std::memory_order_acq_rel)) return made;
    // Another thread made it first: `r` is theirs.
    delete made;
    return r;
}

void ResMgrMachine::add_to_machine_list_of_this_region(ResMgrMachine* m) {
    dprintfx(D_ALWAYS, "%s: Adding machine %s to region manager %s\n", __PRETTY_FUNCTION__, m->getName().c_str(),
             _name.c_str());
    RegionList* r = regionList();
    WRITE_LOCK_HOLD(hold, r->lock, "machine_list_of_this_region_lock");
    // Nothing here looks for a duplicate. The callers compare the sender with my_region_manager
    // first, which keeps a machine from being entered twice in the same list.
    r->machines.insert_last(m);
}

void ResMgrMachine::remove_from_machine_list_of_this_region(ResMgrMachine* m) {
    dprintfx(D_ALWAYS, "%s: Removing machine %s from region manager %s\n", __PRETTY_FUNCTION__,
             m->getName().c_str(), _name.c_str());
    // Loads the pointer directly rather than through regionList(), so that removing from a region
    // manager that never had a list does not create one.
    RegionList* r = region_list_.load(std::memory_order_acquire);
    if (!r) return;
    WRITE_LOCK_HOLD(hold, r->lock, "machine_list_of_this_region_lock");
    r->machines.delete_elem(m);
}

// ---------------------------------------------------------------- routing

int ResMgrMachine::enableRoute() {
    // For this route word alone the machine is left out, by returning 0, when nothing in it has
    // changed or the flag test fails. Everything else is decided by the base class.
    if (currentRouteWord() == 0xC30000E4u) {
        if (!isChanged()) return 0;
        if (!testFlags(QVM_HEARD_FROM | QVM_STARTD_UPDATE_SEEN)) return 0;
    }
    return QvMachine::enableRoute();
}

void ResMgrMachine::beforeLockedDecode() {
    // Only a relayed startd report needs the snapshot. It has to be taken before the decode
    // overwrites the fields, since verify_content restores from it afterwards; a leftover from an
    // earlier decode is dropped first.
    if (currentCommand() != 228) return;
    delete kept_;
    kept_ = new Kept(*this);
}

void ResMgrMachine::afterLockedDecode() {
    delete kept_;
    kept_ = nullptr;
    // Both members are emptied before any return, so a region manager noted for this decode cannot
    // be applied after a later one.
    ResMgrMachine* sender = pending_region_manager_;
    pending_region_manager_ = nullptr;
    if (!sender) return;
    // The region manager lists are taken after the machine's lock is given
    // back: the region manager's failure takes its list, then each machine.
    ResMgrMachine* old = my_region_manager;
    // Compared again because the machine may have come under this sender since verify_content
    // noted it.
    if (old == sender) return;
    // Leaving the old list before joining the new one keeps the machine from standing in both,
    // where the failure of the old region manager would take it down wrongly.
    if (old) old->remove_from_machine_list_of_this_region(this);
    dprintfx(D_ALWAYS, "Machine %s is now under region manager %s.\n", _name.c_str(), sender->getName().c_str());
    my_region_manager = sender;
    sender->add_to_machine_list_of_this_region(this);
}

int ResMgrMachine::verify_content() {
    int rc = QvMachine::verify_content();
    // A failed check, or any command other than the relayed report, ends here with the base
    // class's result; the steps below would otherwise treat an ordinary decode as news from a
    // startd.
    if (!rc || currentCommand() != 228) return rc;
    // A region manager relays what the startd reported: this daemon's
    // bookkeeping and the configured placement stay as they were.
    if (kept_) {
        // Bookkeeping is restored first, then the reported values are checked against those saved
        // before the decode. The flags set further down must come after this, or the restore would
        // wipe them out.
        kept_->owned.restore(*this);
        refuseOutOfRange(kept_->values);
    }

    if (refreshAdapterList() && isChanged(QV_VarRefreshAdapterList)) {
        dprintfx(D_ALWAYS, "Receive forward startd transaction with full adapter info for startd %s.\n",
                 _name.c_str());
        queueLocal(new SendAllAdaptersLocalTransaction(this, nullptr));
    }
    // The cast gives null when there is no peer or the peer is not a ResMgrMachine. The report is
    // still taken then, but the machine stays under its present region manager.
    ResMgrMachine* sender = dynamic_cast<ResMgrMachine*>(currentPeer());
    dprintfx(D_FULLDEBUG, "Receive forward startd transaction from %s for startd %s.\n",
             sender ? sender->getName().c_str() : "unknown", _name.c_str());
    setFlags(QVM_HEARD_FROM);
    {
        // Nothing is read from it: the machine has just been decoded.
        QvStream empty;
        int taken = startdInfo(empty);
        if (ResMgrMachineHost* h = host()) h->countStartdReport(taken != 0);
    }
    if (sender && sender != my_region_manager) {
        // A snapshot means afterLockedDecode will follow, so the move is only noted here and done
        // once the machine's lock is free. Without one nobody would pick up the note, and the move
        // is made at once.
        if (kept_) {
            pending_region_manager_ = sender;
        } else {
            if (my_region_manager) my_region_manager->remove_from_machine_list_of_this_region(this);
            dprintfx(D_ALWAYS, "Machine %s is now under region manager %s.\n", _name.c_str(),
                     sender->getName().c_str());
            my_region_manager = sender;
            sender->add_to_machine_list_of_this_region(this);
        }
    }
    return rc;
}

// ---------------------------------------------------------------- startd

int ResMgrMachine::receive_machine_group_instance(QvStream& stream) {
    return receiveMachineGroupInstance(stream, "int ResMgrMachine::receive_machine_group_instance(QvStream&)",
                                       "ResMgrMachine", 739);
}

void ResMgrMachine::consumableFixups(StartdIntakeHost* host) {
    QvResource* cpus = getResource("ConsumableCpus", 0);
    // With ALL configured, the startd's CPU count becomes both the resource value and the
    // remembered ceiling, so the comparison further down finds nothing to lower.
    if (get_all_cpus() && cpus && cpus->hasFlag(QVRES_FLAG_GET_RESOURCES_FROM_STARTD)) {
        dprintfx(D_FULLDEBUG,
                 "ZRC(startdInfo): The ALL reserved word was specified. Setting initial resource value for "
                 "ConsumableCpus to %d.\n",
                 0);
        dprintfx(D_FULLDEBUG, "ZRC(startdInfo): ConsumableCpus(ALL) initial value= %d , Startd Reported value =%d \n",
                 0, get_cpus());
        cpus->gotResourcesFromStartd(get_cpus());
        admin_consumable_cpu = (unsigned int)get_cpus();
    }
    QvCluster* c = host ? host->cluster() : nullptr;
    // Limits are adjusted only if the cluster is known, enforces at least one resource, and this
    // machine takes part in enforcement. The ALL handling above applies regardless.
    if (!c || c->get_enforced_resources().size() == 0 || !get_enforce_resources()) return;

    if (cpus && c->enforcesResource("ConsumableCpus")) {
        // The value follows the smaller of the configured and the reported count. With 16
        // configured and 12 reported it becomes 12; if the startd later reports 16 it returns to
        // 16, because admin_consumable_cpu was not lowered.
        unsigned int want = admin_consumable_cpu;
        if ((unsigned int)get_cpus() < want) want = (unsigned int)get_cpus();
        if (cpus->value() != (int64_t)want) {
            dprintfx(D_FULLDEBUG,
                     "ZRC(startdInfo): ConsumableCpus current value %d is different with the actual available value "
                     "Startd reported. Resetting to %d.\n",
                     (int)cpus->value(), (int)want);
            cpus->gotResourcesFromStartd((int64_t)want);
        }
    }
    QvResource* mem = getResource("ConsumableMemory", 0);
    if (mem && c->enforcesResource("ConsumableMemory")) {
        long long limit = c->get_use_total_real_memory() ? get_total_real_memory() : get_real_memory();
        // Memory is only ever lowered here. The initial value itself is overwritten, so unlike the
        // CPU count it does not rise again when a later report shows more.
        if (limit < mem->initial()) {
            dprintfx(D_FULLDEBUG,
                     "ZRC(startdInfo): ConsumableMemory initial value %lld is greater than Startd reported value. "
                     "Resetting to %lld.\n",
                     (long long)mem->initial(), limit);
            mem->initial(limit);
            mem->setFlag(QVRES_FLAG_RESOURCES_FROM_STARTD);
        }
    }
    QvResource* vmem = getResource("ConsumableVirtualMemory", 0);
    if (vmem && c->enforcesResource("ConsumableVirtualMemory")) {
        long long total = get_total_real_memory();
        long long limit = total;
        if (get_swap_space() < 1) {
            dprintfx(D_FULLDEBUG, "ZRC(startdInfo): total real memory+large page(%lld)\n", total);
        } else {
            // Swap space is divided by 1024 before it is added. A total of 8192 with swap 2097152
            // gives 8192 + 2048 = 10240; swap below 1 leaves the total alone as the limit.
            limit = total + get_swap_space() / 1024;
            dprintfx(D_FULLDEBUG, "ZRC(startdInfo): total real memory+large page(%lld) swap space(%lld) \n", total,
                     (long long)get_swap_space());
        }
        dprintfx(D_FULLDEBUG,
                 "ZRC(startdInfo): ConsumableVirtualMemory initial_vmemory=%lld, max consumable vmem=%lld \n",
                 (long long)vmem->initial(), limit);
        if (limit < vmem->initial()) {
            dprintfx(D_FULLDEBUG,
                     "ZRC(startdInfo): ConsumableVirtualMemory initial value %lld is greater than Startd reported "
                     "value.  Resetting to %lld.\n",
                     (long long)vmem->initial(), limit);
            vmem->initial(limit);
            vmem->setFlag(QVRES_FLAG_RESOURCES_FROM_STARTD);
        }
    }
    QvResource* lp = getResource("ConsumableLargePageMemory", 0);
    if (lp && c->enforcesResource("ConsumableLargePageMemory")) {
        // The factors are widened before multiplying because the product can exceed 32 bits. For
        // example, 512 pages of size 16777216 make 8589934592, and the shift by 20 gives 8192.
        long long limit = ((long long)get_large_page_count() * (long long)get_large_page_size()) >> 20;
        dprintfx(D_FULLDEBUG,
                 "ZRC(startdInfo): ConsumableLargePageMemory initial lpmemory=%lld, max consumable lpmem=%lld \n",
                 (long long)lp->initial(), limit);
        if (limit < lp->initial()) {
            dprintfx(D_FULLDEBUG,
                     "ZRC(startdInfo): ConsumableLargePageMemory initial value %lld is greater than Startd reported "
                     "value.  Resetting to %lld.\n",
                     (long long)lp->initial(), limit);
            lp->initial(limit);
            lp->setFlag(QVRES_FLAG_RESOURCES_FROM_STARTD);
        }
    }
}

namespace {

const char* const kStartdInfo = "int ResMgrMachine::startdInfo(QvStream&)";

// What follows a startd report once the machine's hold has ended: the event
// goes to the registered schedulers, the power state to the central manager.
void actOnStartdOutcome(StartdOutcome& out, ResMgrMachineHost* h, const string& name) {
    // Without a host nothing is sent; the event stays with `out` and its reference is dropped
    // along with it.
    if (!h) return;
    if (out.event) h->queueEvent(out.event.release());
    if (out.report_power) {
        dprintfx(D_FULLDEBUG, "%s: Update CM with %s latest power state %d.\n", kStartdInfo, name.c_str(),
                 out.cm_state);
        h->reportPowerState(name, out.cm_state);
    }
}

}  // namespace

int ResMgrMachine::startdInfo(QvStream& stream) {
    ResMgrMachineHost* h = host();
    StartdOutcome out;
    // The write hold taken for a direct report lives inside this call, so the host is called below
    // without it. On the 228 road the lock is the caller's and outlasts this method.
    applyStartdReport(stream, h ? h->startdIntake() : nullptr, out);
    actOnStartdOutcome(out, h, _name);
    return out.taken;
}

void ResMgrMachine::applyStartdPower(StartdIntakeHost* host, StartdOutcome& out) {
    LOCK_HELD_EXCLUSIVE(machineLock());
    const int up = get_startd_up_time();
    PowerBefore before;
    // The old state is collected before anything is changed. QVM_STARTD_UPDATE_SEEN is set further
    // down, and reading it after that would make every report look like a repeat.
    before.first_report = !(getFlags() & QVM_STARTD_UPDATE_SEEN);
    before.start_time = start_time_stamp;
    before.power_state = get_power_state();
    before.policy = get_power_management_policy();
    PowerView view;
    view.capable = host ? host->S3Capable(_name, this) : false;
    view.seconds_since_start = 0;
    view.powerinit_minutes = 0;
    // view.capable can be true only when there is a host, which is why `host` is used here without
    // a test of its own.
    if (before.first_report && view.capable) {
        view.powerinit_minutes = powerInitMinutes(getenv("POWERINIT"));
        view.seconds_since_start = host->secondsSinceStart();
    }
    // All power decisions are made in one go from the old values, the reported start time and the
    // view; the rest of the method only carries them out.
    const PowerSteps steps = startdPowerSteps(before, up, view);

    if (before.first_report) {
        start_time_stamp = up;
        dprintfx(D_FULLDEBUG, "Energy: set startd start time %d.\n", up);
        if (steps.first_to_working) {
            set_power_state(PowerWorking);
            dprintfx(D_FULLDEBUG, "Energy: set startd power state to working at the first update, update cm later.\n");
        }
        if (steps.first_policy_check) {
            host->addNodePolicyChkList(_name);
            dprintfx(D_FULLDEBUG, "Energy: add %s into policy check list after %d seconds.\n", _name.c_str(),
                     steps.policy_delay);
        }
    }
    dprintfx(D_FULLDEBUG, "Energy: recv startd start time %d, pre-start time %d\n", up, start_time_stamp);
    setFlags(QVM_STARTD_UPDATE_SEEN);
    set_time_stamp((int)time(nullptr));
    scrubAdapterList();
    if (steps.unknown_to_working) {
        set_power_state(PowerWorking);
        dprintfx(D_FULLDEBUG,
                 "Energy: set startd power state from unknown to working as this node is S3 capable now.\n");
    }
    if (steps.policy_all_check) {
        host->addNodePolicyChkList(_name);
        dprintfx(D_FULLDEBUG, "Energy: add %s with policy all into policy check list.\n", _name.c_str());
    }
    // The caller looks at the startd state after this method, so setting "Down" here sends the
    // report into its down branch, and no up event is made.
    if (steps.error_startd_down) {
        set_startd_state("Down");
        dprintfx(D_FULLDEBUG, "%s: Energy: Set startd down as the power state is error, flag=%d\n", _name.c_str(),
                 (int)(getFlags() & QVM_STARTD_UP));
    }
    if (steps.error_to_working) {
        set_power_state(PowerWorking);
        dprintfx(D_FULLDEBUG, "%s: Energy: Set power state from error to working, flag=%d, update CM later.\n",
                 _name.c_str(), (int)(getFlags() & QVM_STARTD_UP));
        dprintfx(D_FULLDEBUG, "Energy: add %s into policy check list.\n", _name.c_str());
        host->addNodePolicyChkList(_name);
    }
    if (steps.to_unknown) {
        set_power_state(PowerUnknown);
        dprintfx(D_FULLDEBUG, "Energy: set startd power state to init state(unknown), update cm later.\n");
    }
    // Kept for the next report, whose start time is weighed against this one.
    start_time_stamp = up;
    // Only recorded here, because the machine is still locked; actOnStartdOutcome passes it on.
    out.report_power = steps.report;
    out.cm_state = steps.cm_state;
}

void ResMgrMachine::applyStartdReport(QvStream& stream, StartdIntakeHost* host, StartdOutcome& out) {
    const char* const who = kStartdInfo;
    dprintfx(D_FULLDEBUG, "STARTD update for \"%s\"\n", _name.c_str());

    // On the forwarded road (228) the caller decoded the machine under its
    // lock, which it still holds; otherwise the report is read here under
    // the machine's write hold.
    std::optional<ObjectWriteHold<QvMachine>> hold;
    int remembered_configtime = 0;
    if (currentCommand() == 228) {
        attach_machine_group_instance();
        remembered_configtime = get_startd_configtime();
        out.taken = 1;
    } else {
        hold.emplace(*this, who);
        // This return and the one after a failed decode leave out.taken as it was, and the power
        // state, flags and time stamp are not touched.
        if (!receive_machine_group_instance(stream)) return;
        // The lookup serves only to prove that an instance is attached; its reference is given
        // back before decoding, and a missing instance raises an exception.
        RefHold<QvMachineGroupInstance> mgi = RefHold<QvMachineGroupInstance>::adopt(get_machine_group_instance(), who);
        if (!mgi) {
            string text;
            dprintfToBuf(text, D_ALWAYS, "QvMachineGroupInstance for %s is NULL.\n", _name.c_str());
            qvexcept(text.c_str(), "ResMgrMachine", 388);
        }
        mgi.reset();
        // Read before the decode, so that a changed configuration time in the report can be
        // recognised below.
        remembered_configtime = get_startd_configtime();

        // A startd speaks for its own machine only: the report must name this
        // machine, and it sets neither this daemon's bookkeeping nor what the
        // configuration says of the machine.
        Owned owned(*this);
        const Reported before = reported();
        QvMachine* target = this;
        bool found = false;
        const int rc = QvMachine::decodeNamed(stream, target, false, found);
        // Gives back the reference the decode left on `target`, on success and failure alike.
        RefHold<QvMachine>::adopt(target, who).reset();
        // Done even when the decode failed, since it may have stopped after overwriting some of
        // the fields. The range check that follows makes sense only for a report that was decoded
        // and named this machine.
        owned.restore(*this);
        if (rc && found) refuseOutOfRange(before);
        if (!rc || !found) {
            dprintfx(D_ALWAYS, "Cannot receive update info from startd at %s\n", _name.c_str());
            return;
        }
        out.taken = rc;
    }

    // Must come before the startd state is examined, because the power steps may change that state
    // and the power state read in the down branch.
    applyStartdPower(host, out);

    // ---- startd state of the report
    if (get_startd_state() != "Down") {
        bool config_event = true;
        if (getFlags() & QVM_STARTD_UP) {
            // A startd that was down always causes a config event. One already up causes it only
            // when its configuration time differs from the remembered one, for example 1000 before
            // and 1200 now; with 1000 both times an update event goes out.
            config_event = get_startd_configtime() != remembered_configtime;
        } else {
            setFlags(QVM_STARTD_UP);
            if (host) host->add_startd_node(this);
            dprintfx(D_ALWAYS, "Marking startd available in machine object for %s\n", _name.c_str());
        }
        if (config_event) {
            dprintfx(D_FULLDEBUG, "Send QVR_MACHINE_CONFIG_EVENT for machine %s to all registered processes.\n",
                     _name.c_str());
            MachineConfigRmEvent* e = new MachineConfigRmEvent();
            e->machine(this);
            // Takes over the reference from `new`. The event waits in `out` and is queued only
            // after this method has returned.
            out.event = RefHold<RmEvent>::adopt(e, kStartdInfo);
        } else {
            dprintfx(D_FULLDEBUG, "Send QVR_MACHINE_UPDATE_EVENT for machine %s to all registered processes.\n",
                     _name.c_str());
            MachineUpdateRmEvent* e = new MachineUpdateRmEvent();
            e->machine(this);
            out.event = RefHold<RmEvent>::adopt(e, kStartdInfo);
        }
        if (get_full_instance()) {
            RefHold<QvMachineGroupInstance> mgi =
                RefHold<QvMachineGroupInstance>::adopt(get_machine_group_instance(), who);
            if (mgi) mgi->setChangeBits();
        }
        consumableFixups(host);
    } else {
        int p = get_power_state();
        // For a suspended or changing machine the up flag is kept and the state becomes "Idle", so
        // no down event or RAS record is produced. If the startd was not up, nothing is altered.
        if (isSuspendedOrChanging(p)) {
            if (getFlags() & QVM_STARTD_UP) {
                dprintfx(D_FULLDEBUG, "Energy: %s: leave %s status as STARTD_UP with power state %d.\n", who,
                         _name.c_str(), p);
                set_startd_state("Idle");
            }
        } else {
            startd_down();
        }
    }
}

namespace {
// Names the machine in `e` and hands the event to the registration manager,
// which takes it over.
void queueMachineEvent(MachineNameRmEvent* e, const string& name) {
    // Holds the event until it is handed over; with no host it is released when the function ends.
    RefHold<MachineNameRmEvent> event = RefHold<MachineNameRmEvent>::adopt(e, __PRETTY_FUNCTION__);
    string n = name;
    e->machineName(n);
    if (ResMgrMachineHost* h = host()) h->queueEvent(event.release());
}
}  // namespace

void ResMgrMachine::startd_down() {
    LOCK_HELD_EXCLUSIVE(machineLock());
    // Only the step from up to down gets past this test. Repeated calls, such as further "Down"
    // reports or a region manager failure afterwards, produce no second event or record.
    if (!(getFlags() & QVM_STARTD_UP)) return;
    clearFlags(QVM_STARTD_UP);
    set_startd_state("Down");
    dprintfx(D_ALWAYS, "Startd on machine %s is down\n", _name.c_str());
    dprintfx(D_FULLDEBUG, "Send QVR_MACHINE_DOWN_EVENT for machine %s to all registered processes.\n",
             _name.c_str());
    queueMachineEvent(new MachineDownRmEvent(), _name);
    writeDownRecord("QV001001", "Quov_startd", _name);
}

// ---------------------------------------------------------------- schedd

void ResMgrMachine::schedd_down() {
    LOCK_HELD_EXCLUSIVE(machineLock());
    // As with the startd, the flag limits the event and the RAS record to one for each time the
    // schedd goes down.
    if (!(getFlags() & QVM_SCHEDD_UP)) return;
    dprintfx(D_ALWAYS, "Schedd on machine %s is down\n", _name.c_str());
    // A full list still pending is of no use any more.
    clearFlags(QVM_SCHEDD_UP | QVM_SEND_ALL);
    // Needs the same exclusive lock this method demands of its caller, so it can be called
    // directly.
    set_connected(0);
    set_schedd_state(7);
    set_time_stamp((int)time(nullptr));
    dprintfx(D_FULLDEBUG, "Send QVR_JOB_MGR_DOWN_EVENT to all registered processes.\n");
    queueMachineEvent(new JobMgrDownRmEvent(), _name);
    writeDownRecord("QV001000", "Quov_schedd", _name);
}

// The machines reported through this region manager go down with it. The
// list is taken before each machine's lock (nobody takes a machine's lock and
// then a region manager list).
void ResMgrMachine::this_region_manager_down() {
    static const char* const who = "void ResMgrMachine::this_region_manager_down()";
    dprintfx(D_ALWAYS, "Region manager %s is down, mark all the machines reported by this region manager as down.\n",
             _name.c_str());
    RASModule* ras = RASModule::getDefRASModule();
    // Builds its own record because the wording differs from that of writeDownRecord. It is
    // written even if no machine was ever listed here.
    if (ras && ras->isEnvEnabled()) {
        RASMsg* msg = new RASMsg(RAS_INFO);
        msg->setMsgType(RAS_ERROR);
        msg->setEventId("QV001003");
        msg->setMsg("Region manager %s is down, marking all the machines reported by this region manager as down.\n",
                    _name.c_str());
        msg->setSubject("Quov_region_mgr");
        msg->setNode(_name.c_str());
        string me = localHostName();
        msg->setReporter("%s:%s", me.c_str(), "Quov_resource_mgr");
        ras->printZYLTMsg(msg);
        delete msg;
    }
    RegionList* r = region_list_.load(std::memory_order_acquire);
    if (!r) return;
    // Held for the whole walk so that no machine can join or leave the list while the cursor is in
    // use.
    WRITE_LOCK_HOLD(hold, r->lock, "machine_list_of_this_region_lock");
    UiList<ResMgrMachine>::cursor_t cur = nullptr;
    for (ResMgrMachine* m = r->machines.next(cur); m; m = r->machines.next(cur)) {
        // startd_down requires the machine's exclusive lock. The hold ends with each pass, so one
        // machine at a time is locked; machines stay in the list, and those already down are
        // passed over by startd_down itself.
        ObjectWriteHold<ResMgrMachine> machine_hold(*m, who);
        m->startd_down();
    }
}

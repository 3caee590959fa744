// The resource manager's part of power and energy management: what the
// power code reaches through PowerHost, and the daemon's own power and
// energy members. The power code itself (PowerControl.cpp, PowerPolicy.cpp)
// does not see the daemon.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Clock.h"
#include "LockHold.h"
#include "PowerControl.h"
#include "PowerPolicy.h"
#include "QvCluster.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvPaths.h"
#include "QvStream.h"
#include "RefHold.h"
#include "RegistryWalk.h"
#include "ResMgrDaemon.h"
#include "Thread.h"
#include "TimerQueues.h"

// Turns the power policies of the machine groups' nodes into timer entries and runs the passes
// that suspend and wake nodes. loopMachineGroups sorts the nodes by policy; powerInit asks for
// their power states, waits, and has init_power_management queue each schedule's first entry.
// powerReconfig compares the policies with the ones in force and applies the differences; the
// wakes it calls for are only marked there, and startReconfigWake runs the command later. Passes
// run on their own threads and own the list they are handed. Where locks nest, the order is policy
// table, then a manager's _lock, then its list_mtx.
PowerHost* PowerHost::current() { return ResMgrDaemon::theResMgr; }

// The cast yields null both for no machine and for one that is not a QvMachine; either way the
// answer is false.
bool ResMgrDaemon::regionsConfigured() {
    QvMachine* me = dynamic_cast<QvMachine*>(getmyMachine());
    return me && !me->getMyRegion().empty();
}

// The power command is only ever the fixed path: nothing is searched for.
string ResMgrDaemon::powerCommand() { return string(QV_TRUNDIX_PATH); }

int ResMgrDaemon::powerCommandLimit() { return kPowerCommandLimit; }

int ResMgrDaemon::check_pravikd() { return PowerControl::check_pravikd(); }

// The PowerControl exists for this one call, with the command and limit read afresh.
int ResMgrDaemon::check_trundix() { return PowerControl(*this, powerCommand(), powerCommandLimit()).check_trundix(); }

bool ResMgrDaemon::S3Capable(string name, QvMachine* machine) {
    return PowerControl(*this, powerCommand(), powerCommandLimit()).S3Capable(name, machine);
}

// A name is kept once, however often it is added; powerCheckThread relies on this, since it takes
// out a single occurrence per name.
void ResMgrDaemon::addNodePolicyChkList(const string& node) {
    WRITE_LOCK_HOLD(hold, power_lock, "power_lock");
    if (policy_chk_nodes.locate(node) < 0) policy_chk_nodes.insert(node);
}

// Hands a snapshot of policy_chk_nodes to a pass on another thread. Once that thread has started,
// it owns the snapshot and is the one to clear power_check_running, so this method must touch
// neither afterwards.
void ResMgrDaemon::check_power_policy() {
    static const char* const who = "void ResMgrDaemon::check_power_policy()";
    dprintfx(D_FULLDEBUG, "%s begins.\n", who);
    {
        // One check at a time: the timer thread never waits for a pass.
        std::lock_guard<std::mutex> lk(power_check_mtx);
        if (power_check_running) {
            dprintfx(D_FULLDEBUG, "%s: Energy: the previous check still runs; this one is skipped.\n", who);
            dprintfx(D_FULLDEBUG, "%s ends.\n", who);
            return;
        }
        // The flag, not the mutex, carries the claim: the mutex is released at the end of this
        // block, while the flag stays set until the pass ends, possibly long after this method has
        // returned.
        power_check_running = true;
    }
    auto* copy = new Vector<string>(0, 5);
    {
        // The lock is held just for the copy, so addNodePolicyChkList never waits for a running
        // pass.
        WRITE_LOCK_HOLD(hold, power_lock, "power_lock");
        *copy = policy_chk_nodes;
    }
    dprintfx(D_FULLDEBUG, "%s: Energy: try to suspend node list with size = %d.\n", who, copy->size());
    int rc = Thread::START_NOTHING;
    if (copy->size() > 0) {
        rc = startPowerPass(&ResMgrDaemon::powerCheckThread, this, copy, "check_power_policy");
        Thread::logStart(rc, who);
    }
    // A negative rc means no thread took over the copy, so it is freed here and the claim given
    // back. Without the reset, every later check would be skipped as still running.
    if (rc < 0) {
        delete copy;
        std::lock_guard<std::mutex> lk(power_check_mtx);
        power_check_running = false;
        power_check_cond.notify_all();
    }
    dprintfx(D_FULLDEBUG, "%s ends.\n", who);
}

// Owns `names` and deletes it at the end. switchPowerState gets a copy of its own because the list
// is needed again afterwards, to take the handled names out of policy_chk_nodes.
void ResMgrDaemon::powerCheckThread(void* daemon, void* names) {
    PowerPassEnd counted;
    ResMgrDaemon* d = static_cast<ResMgrDaemon*>(daemon);
    Vector<string>* list = static_cast<Vector<string>*>(names);
    switchPowerState(new Vector<string>(*list));
    {
        // Names added while the pass ran stay for the next check.
        WRITE_LOCK_HOLD(hold, d->power_lock, "power_lock");
        // Each name is located anew because positions shift as entries are removed and may have
        // changed since the snapshot was taken.
        for (int i = 0; i < list->size(); ++i) {
            int at = d->policy_chk_nodes.locate((*list)[i]);
            if (at >= 0) d->policy_chk_nodes.remove(at);
        }
    }
    delete list;
    std::lock_guard<std::mutex> lk(d->power_check_mtx);
    d->power_check_running = false;
    d->power_check_cond.notify_all();
}

// Each dptr with a dsize above 0 must come from malloc, as it goes to free. An entry of size 0 is
// taken to own no buffer, and its pointer is just dropped.
void ResMgrDaemon::clear_coefficients(Vector<datum>& v) {
    for (int i = 0; i < v.size(); ++i) {
        if (v[i].dsize > 0) std::free(v[i].dptr);
        v[i].dptr = nullptr;
        v[i].dsize = 0;
    }
    v.clear();
}

// The write lock of each machine is taken here because handle_mach_energy_aware takes none itself.
void ResMgrDaemon::set_machines_energy_aware(int enabled) {
    forEachMachineOf<QvMachine>([&](QvMachine* q) {
        WRITE_LOCK_HOLD(machine_hold, q->machineLock(), q->lockName());
        handle_mach_energy_aware(q, enabled);
    });
}

// The caller holds the machine's write lock. Machines that are not current or run no startd, and
// the one named "default", keep their setting; an equal value returns before the setter is called.
void ResMgrDaemon::handle_mach_energy_aware(QvMachine* machine, int enabled) {
    if (!machine || !machine->isCurrent() || !machine->get_startd_runs_here()) return;
    if (machine->getName() == "default") return;
    if (machine->get_energy_aware_enabled() == enabled) return;
    machine->set_energy_aware_enabled(enabled);
}

void ResMgrDaemon::forwardEnergyAwareInfo() {
    static const char* const who = "void ResMgrDaemon::forwardEnergyAwareInfo()";
    dprintfx(D_FULLDEBUG, "Enter %s\n", who);
    dprintfx(D_FULLDEBUG, "%s: Forwarding energy aware info to central manager daemon.\n", who);
    queueCollector(new SendEnergyAwareInfoOutboundTransaction(cluster()));
    dprintfx(D_FULLDEBUG, "Leave %s\n", who);
}

namespace {

// The member names of every machine group, in the order of the group index;
// taken first, so that no machine is looked up under the group registry lock.
std::vector<std::pair<QvMachineGroup*, std::vector<string>>> groupMembers(std::vector<string>& group_names) {
    // group_names and the result grow in step, so one index means the same group in both. The
    // group pointers are raw; the callers only print them and work from the copied member names.
    std::vector<std::pair<QvMachineGroup*, std::vector<string>>> out;
    forEachMachineGroup([&](QvMachineGroup* g) {
        std::vector<string> names;
        auto collect = [&names](const string& n) { names.push_back(n); };
        g->traverseMemberMachineNames(collect);
        group_names.push_back(g->get_name());
        out.emplace_back(g, std::move(names));
    });
    return out;
}

}  // namespace

// The first sorting of the nodes: "all" goes to policy_all_nodes, "off" goes nowhere, and any
// other text goes to power_policies as a schedule. No timer is queued here; init_power_management
// does that later.
int ResMgrDaemon::loopMachineGroups() {
    static const char* const who = "int ResMgrDaemon::loopMachineGroups()";
    dprintfx(D_FULLDEBUG, "%s: Enter.\n", who);
    std::vector<string> group_names;
    const auto groups = groupMembers(group_names);
    for (size_t gi = 0; gi < groups.size(); ++gi) {
        dprintfx(D_FULLDEBUG, "%s: mg name = %s, mg = %p\n", who, group_names[gi].c_str(), (void*)groups[gi].first);
        for (const string& name : groups[gi].second) {
            dprintfx(D_FULLDEBUG, "%s: node = %s\n", who, name.c_str());
            // adopt takes over the reference find_machine returns, so the machine is released when
            // `found` is reset or leaves scope, on the `continue` path too.
            RefHold<Machine> found = RefHold<Machine>::adopt(Machine::find_machine(name, 1), who);
            QvMachine* q = found ? dynamic_cast<QvMachine*>(found.get()) : nullptr;
            if (!q || !S3Capable(name, q)) {
                dprintfx(D_FULLDEBUG,
                         "%s: S3 can't be enabled when cm, resmgr, schedd or region daemon is set, disable S3 for %s\n",
                         who, name.c_str());
                continue;
            }
            const string policy = q->get_power_management_policy();
            // The policy was copied out first, because q must not be used once this reference is
            // gone.
            found.reset();
            if (policy == "all") {
                policy_all_nodes.insert(name);
                dprintfx(D_FULLDEBUG, "%s: [EA]: %s with policy all.\n", who, name.c_str());
            } else if (policy != "off") {
                // No table lock is held here and the flags are 0. powerReconfig makes the same
                // call with the lock held and POWER_BY_RECONFIG, the flag by which
                // initTimerForReconfig picks its managers.
                int rc = power_policies.addNode(name, policy, false, 0);
                dprintfx(D_FULLDEBUG, "%s: add %s into the list, return %d\n", who, name.c_str(), rc);
            }
        }
        dprintfx(D_FULLDEBUG, "%s: list size = %d\n", who, (int)groups[gi].second.size());
    }
    dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", who, 0);
    return 0;
}

namespace {

// POWER_LAST_CHECK: the least time, in seconds, an open window must have
// left at start-up to be acted on; a whole number from 1 to 3600, else 600.
int lastCheckSeconds() {
    const char* text = getenv("POWER_LAST_CHECK");
    if (!text || !*text) return 600;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // strtol must have consumed the whole text: "90" gives 90, but "90s" leaves `*end` at the s
    // and gives 600, as do "0" and "4000". A number too large for long comes back clamped to a
    // limit and fails the range test.
    if (*end || v < 1 || v > 3600) return 600;
    return (int)v;
}

// ctime_r needs at least 26 bytes, which the callers' 32 cover, and its text ends in a newline.
// The fallback is therefore a bare newline, which keeps the log line ended.
const char* timeText(time_t t, char* buf) { return ctime_r(&t, buf) ? buf : "\n"; }

}  // namespace

// Gives every manager with nodes and a schedule that parsed its place in the timer queue. A window
// already open gets a start and an end entry of its own when enough of it is left; the recurring
// chain then begins at the following window.
void ResMgrDaemon::init_power_management() {
    static const char* const who = "void ResMgrDaemon::init_power_management()";
    const time_t now = Clock::power().now();
    char text[32];
    // From here on a manager that gains nodes and has no chain gets one.
    policy_timers_started = true;
    for (int i = 0; i < power_policies.count(); ++i) {
        // The table lock is held only to fetch one entry, so the index is checked again under it:
        // the table may have shrunk since count(). The reference keeps the manager alive after
        // that lock is released and while its own lock is taken.
        RefHold<PowerPolicyManager> pm;
        {
            READ_LOCK_HOLD(table, power_policies._policy_table_lock, "_policy_table_lock");
            if (i < power_policies._power_policies.size())
                pm = RefHold<PowerPolicyManager>(power_policies._power_policies[i], who);
        }
        if (!pm) continue;
        WRITE_LOCK_HOLD(hold, pm->_lock, "PowerPolicyManager::_lock");
        if (!pm->power_mgmt_crontab_time || pm->nodes().size() == 0) continue;
        // The configured duration is in minutes and the times here are in seconds.
        const int duration = pm->power_management_duration * 60;
        const time_t wstart = check_curr_timerange(pm->power_mgmt_crontab_time, duration, now);
        RecurringSchedule& schedule = pm->power_recurring;
        time_t last = -1;  // -1: no open window; 0: one too close to its end; else its end
        time_t wend = 0;
        // An example: a window starting at 36000 with a duration of 120 minutes ends at 43200. At
        // now = 37800, 5400 seconds remain, more than the default 600, so the window is acted on.
        // At now = 42900 only 300 remain, `last` becomes 0 and the rest of the window is passed
        // over.
        if (wstart >= 1) {
            wend = wstart + duration;
            const time_t remain = wend - now;
            dprintfx(D_FULLDEBUG, "%s: gap_time = %d, remain_time = %d\n", who, (int)(now - wstart), (int)remain);
            dprintfx(D_FULLDEBUG, "%s: last_end_time = %u, %s", who, (unsigned)wend, timeText(wend, text));
            const int chk = lastCheckSeconds();
            dprintfx(D_FULLDEBUG, "%s: remain_time=%u,chk_time=%u,last_end_time=%u,curr_first_time = %u\n", who,
                     (unsigned)remain, (unsigned)chk, (unsigned)wend, (unsigned)schedule.first_occurrence);
            // The second test requires the open window to close before the schedule's first
            // occurrence, so that its end entry cannot land inside the next window.
            if (chk < remain && wend < schedule.first_occurrence) {
                last = wend;
                schedule.reanchor(wstart);
            } else {
                last = 0;
            }
        }
        const time_t st = schedule.first_occurrence;
        // The next start after the open window (its start is the first
        // occurrence once re-anchored); without one, the first occurrence.
        const time_t next = schedule.nextOccurrence((wstart >= 1 ? wstart : st) + 60);
        pm->power_management_start_time = st;
        if (last >= 1) {
            auto* ls = new PowerPolicyObject(pm.get(), wstart, POWER_POLICY_LAST_START);
            int rc = policy_queue.enqueuePolicy(ls);
            dprintfx(D_FULLDEBUG, "%s: [%d][%p] laststrpobj = %p, rc = %d, last st_time = %s\n", who, i,
                     (void*)pm.get(), (void*)ls, rc, timeText(wstart, text));
            auto* le = new PowerPolicyObject(pm.get(), wend, POWER_POLICY_LAST_END);
            rc = policy_queue.enqueuePolicy(le);
            dprintfx(D_FULLDEBUG, "%s: [%d][%p] lastobj = %p, rc = %d, last st_time = %s\n", who, i, (void*)pm.get(),
                     (void*)le, rc, timeText(wend, text));
        }
        // Only a `last` of -1, with no window open, starts the chain at the first occurrence. For
        // 0 and for a real end time the open window has been dealt with, so the chain starts at
        // the next one.
        const time_t due = last == -1 ? st : next;
        // chain_queued is tested and the entry queued under one hold of list_mtx, so two callers
        // cannot both start a chain for the same manager.
        std::lock_guard<std::mutex> list_hold(pm->list_mtx);
        // A manager a reconfiguration already gave its first entry keeps it.
        if (pm->chain_queued) continue;
        PowerPolicyObject* obj = nullptr;
        int rc = policy_queue.enqueueChain(pm.get(), due, &obj);
        dprintfx(D_FULLDEBUG, "%s:[%d][%p] obj = %p, rc = %d, st_time = %s\n", who, i, (void*)pm.get(), (void*)obj, rc,
                 timeText(due, text));
    }
    dprintfx(D_FULLDEBUG, "%s: queue size = %d\n", who, policy_queue.count());
    policy_queue.scan(&printqueue, nullptr, nullptr);
}

namespace {

const char* const kReconfig = "int ResMgrDaemon::powerReconfig()";

// The test is by exclusion, so a text that is no valid schedule also counts; that shows later as a
// manager without a power_mgmt_crontab_time, which gets no timer.
bool isSchedule(const string& policy) { return policy != "all" && policy != "off"; }

}  // namespace

// Works in two steps. The first compares each node's new policy with its old one and only collects
// the changes, so machine lookups happen without the table lock; the second applies them all under
// one write hold of the table. The return value is 0 in every case.
int ResMgrDaemon::powerReconfig() {
    static const char* const who = kReconfig;
    dprintfx(D_FULLDEBUG, "%s: Enter.\n", who);
    std::vector<std::pair<string, PowerPolicyManager*>> to_add, to_delete;
    std::vector<std::pair<string, string>> to_create;
    Vector<string> to_wake(0, 5);
    Vector<string> all_nodes(0, 5);
    // The new schedule of a node goes to a manager that has it, or to one
    // made for it.
    auto placeUnder = [&](const string& name, const string& policy) {
        PowerPolicyManager* m = nullptr;
        {
            READ_LOCK_HOLD(table, power_policies._policy_table_lock, "_policy_table_lock");
            m = power_policies.getMatchedPolicyManager(policy);
        }
        if (m) {
            to_add.emplace_back(name, m);
            dprintfx(D_FULLDEBUG, "%s(%d): add %s to %p\n", who, __LINE__, name.c_str(), (void*)m);
        } else {
            to_create.emplace_back(name, policy);
            dprintfx(D_FULLDEBUG, "%s(%d): new power object for %s\n", who, __LINE__, name.c_str());
        }
    };
    std::vector<string> group_names;
    const auto groups = groupMembers(group_names);
    for (size_t gi = 0; gi < groups.size(); ++gi) {
        dprintfx(D_FULLDEBUG, "%s: mg name = %s, mg = %p\n", who, group_names[gi].c_str(), (void*)groups[gi].first);
        for (const string& name : groups[gi].second) {
            RefHold<Machine> found = RefHold<Machine>::adopt(Machine::find_machine(name, 1), who);
            QvMachine* q = found ? dynamic_cast<QvMachine*>(found.get()) : nullptr;
            dprintfx(D_FULLDEBUG, "%s: node = %s, lm_mach = %p\n", who, name.c_str(), (void*)q);
            if (!q) {
                dprintfx(D_FULLDEBUG, "%s: Error: can't find the %s!\n", who, name.c_str());
                continue;
            }
            // Null means the node follows no schedule now, so its old policy was "all" or "off";
            // policy_all_nodes, still unchanged at this point, tells the two apart further down.
            PowerPolicyManager* old = power_policies.findMachinePMO(name);
            dprintfx(D_FULLDEBUG, "%s: pmo = %p\n", who, (void*)old);
            const string policy = q->get_power_management_policy();
            const bool capable = S3Capable(name, q);
            found.reset();
            if (!capable) {
                // A node that lost S3 leaves its manager and is woken, since no policy would do so
                // any more. One under "all" is woken too, and drops out of that list by not
                // entering all_nodes.
                if (old) {
                    to_delete.emplace_back(name, old);
                    to_wake.insert(name);
                } else if (policy_all_nodes.locate(name) >= 0) {
                    to_wake.insert(name);
                }
                dprintfx(D_FULLDEBUG, "%s: %s can't use S3 function, pmo = %p\n", who, name.c_str(), (void*)old);
                continue;
            }
            // all_nodes is built afresh and replaces the old list at the end; the locate keeps out
            // a node that is in several groups. There is no `continue`, so a node moving from a
            // schedule to "all" goes on to the next branch and leaves its old manager, without
            // being woken or placed.
            if (policy == "all") {
                if (all_nodes.locate(name) < 0) all_nodes.insert(name);
                dprintfx(D_FULLDEBUG, "%s(%d): add to all for %s\n", who, __LINE__, name.c_str());
            }
            if (old) {
                dprintfx(D_FULLDEBUG, "%s: orignal policy = %s, now policy = %s\n", who, old->power_policy.c_str(),
                         policy.c_str());
                if (old->power_policy == policy) {
                    dprintfx(D_FULLDEBUG, "%s(%d): %s policy is not changed!\n", who, __LINE__, name.c_str());
                    continue;
                }
                to_delete.emplace_back(name, old);
                if (policy == "off") {
                    to_wake.insert(name);
                    dprintfx(D_FULLDEBUG, "%s(%d): The S3 function is set to off for %s\n", who, __LINE__,
                             name.c_str());
                } else if (isSchedule(policy)) {
                    placeUnder(name, policy);
                }
                continue;
            }
            if (policy_all_nodes.locate(name) >= 0) {
                dprintfx(D_FULLDEBUG, "%s: %s: original power policy is set '*****'\n", who, name.c_str());
                // Only the change from "all" to "off" wakes a node here. A change from "all" to a
                // schedule leaves its power state alone and just places it under a manager.
                if (policy == "off") to_wake.insert(name);
            } else {
                dprintfx(D_FULLDEBUG, "%s: %s: original power policy is set off\n", who, name.c_str());
            }
            if (isSchedule(policy)) placeUnder(name, policy);
        }
        dprintfx(D_FULLDEBUG, "%s: list size = %d\n", who, (int)groups[gi].second.size());
    }

    dprintfx(D_FULLDEBUG, "%s: handle the reconfig result\n", who);
    {
        WRITE_LOCK_HOLD(table, power_policies._policy_table_lock, "_policy_table_lock");
        dprintfx(D_FULLDEBUG, "%s: add the following nodes into the exist power objects.\n", who);
        // Additions come before removals, so a manager that swaps nodes is not empty in between:
        // with B leaving and A joining, its list goes from B to A and B, then to A. The nodeInList
        // test absorbs a node listed through two groups.
        for (auto& e : to_add) {
            if (!e.second->nodeInList(e.first)) e.second->addNode(e.first);
            dprintfx(D_FULLDEBUG, "%s: add node %s to %p(%d)\n", who, e.first.c_str(), (void*)e.second,
                     e.second->nodes().size());
        }
        dprintfx(D_FULLDEBUG, "%s: delete the following nodes from the exist power objects.\n", who);
        for (auto& e : to_delete) {
            e.second->removeNode(e.first);
            dprintfx(D_FULLDEBUG, "%s: del node %s from %p(%d)\n", who, e.first.c_str(), (void*)e.second,
                     e.second->nodes().size());
        }
        dprintfx(D_FULLDEBUG, "%s: add the following nodes into the new power objects.\n", who);
        for (auto& e : to_create) {
            power_policies.addNode(e.first, e.second, true, POWER_BY_RECONFIG);
            dprintfx(D_FULLDEBUG, "%s: add node %s, policy %s\n", who, e.first.c_str(), e.second.c_str());
        }
        // New managers get their first entry before rearmPolicyChains looks for chains that are
        // missing, so it finds just the older ones. The wake step takes machine locks under the
        // table lock, which fixes that order.
        initTimerForReconfig();
        rearmPolicyChains();
        wakeUpNodesForReconfig(to_wake);
        policy_all_nodes = all_nodes;
    }
    dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", who, 0);
    return 0;
}

// The caller holds the table lock, hence countLocked. Returns the result of the last enqueueChain,
// or 0 when no manager needed an entry.
int ResMgrDaemon::initTimerForReconfig() {
    static const char* const who = "int ResMgrDaemon::initTimerForReconfig()";
    dprintfx(D_FULLDEBUG, "%s: Enter.\n", who);
    int rc = 0;
    char text[32];
    // The caller holds the table lock.
    for (int i = 0; i < power_policies.countLocked(); ++i) {
        PowerPolicyManager* pm = power_policies._power_policies[i];
        // The flags change only under the table lock, which the caller holds;
        // a manager still without its first entry has no pass that holds its
        // lock, so only those are locked.
        if (!pm || !(pm->power_flag & POWER_BY_RECONFIG) || (pm->power_flag & POWER_CRT_TIMER)) continue;
        WRITE_LOCK_HOLD(hold, pm->_lock, "PowerPolicyManager::_lock");
        if (!pm->power_mgmt_crontab_time) continue;  // a text that does not parse has no windows
        const time_t st = pm->power_recurring.first_occurrence;
        std::lock_guard<std::mutex> list_hold(pm->list_mtx);
        PowerPolicyObject* obj = nullptr;
        rc = policy_queue.enqueueChain(pm, st, &obj);
        pm->power_management_start_time = st;
        dprintfx(D_FULLDEBUG, "%s: create the timer for %p, %p, time = %d, %s\n", who, (void*)pm, (void*)obj, (int)st,
                 timeText(st, text));
        // Set after the entry is queued, so the next reconfiguration passes this manager by. One
        // whose schedule did not parse never reaches this line and is looked at again each time.
        pm->power_flag |= POWER_CRT_TIMER;
    }
    dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", who, rc);
    return rc;
}

// Restarts the chain of a manager that has nodes but no queued entry, such as one that gained
// nodes after CleanupTimerQueue cleared its chain_queued. The caller holds the table lock.
void ResMgrDaemon::rearmPolicyChains() {
    static const char* const who = "void ResMgrDaemon::rearmPolicyChains()";
    if (!policy_timers_started) return;  // init_power_management gives every chain its start
    const time_t now = Clock::power().now();
    char text[32];
    // The caller holds the table lock.
    for (int i = 0; i < power_policies.countLocked(); ++i) {
        PowerPolicyManager* pm = power_policies._power_policies[i];
        if (!pm || !pm->power_mgmt_crontab_time) continue;
        std::lock_guard<std::mutex> list_hold(pm->list_mtx);
        if (pm->chain_queued || pm->node_list.size() == 0) continue;
        // Counted from now rather than from first_occurrence, which may lie in the past for a
        // manager that has been running. A result of 0 or less means there is no further
        // occurrence.
        const time_t next = pm->power_recurring.nextOccurrence(now);
        if (next <= 0) continue;
        int rc = policy_queue.enqueueChain(pm, next);
        dprintfx(D_FULLDEBUG, "%s: the chain of %p starts again at %d, rc = %d, %s", who, (void*)pm, (int)next, rc,
                 timeText(next, text));
    }
}

// Collects the entries in one scan and then takes them out one at a time. The casts require
// everything in policy_queue to be a PowerPolicyObject.
void ResMgrDaemon::CleanupTimerQueue() {
    static const char* const who = "void ResMgrDaemon::CleanupTimerQueue()";
    std::vector<Context*> entries;
    policy_queue.scan(&CollectTimerQueueObjs, &entries, nullptr);
    for (Context* e : entries) {
        dprintfx(D_FULLDEBUG, "%s: CleanupTimerQueue(): (%p, %p)\n", who, (void*)e,
                 (void*)static_cast<PowerPolicyObject*>(e)->power_mgm);
        // A nonzero result means the entry was not taken out by this call, so its reference is not
        // this loop's to release.
        if (policy_queue.dequeue(e) != 0) continue;
        PowerPolicyManager* pm = static_cast<PowerPolicyObject*>(e)->power_mgm;
        if (pm) {
            std::lock_guard<std::mutex> list_hold(pm->list_mtx);
            // Cleared so that a new chain can be queued for the manager; left set, it would make
            // every later attempt skip it.
            pm->chain_queued = false;
        }
        // The temporary is destroyed at the end of this statement and drops the reference, so `e`
        // must not be used afterwards; pm was read from it earlier for that reason.
        RefHold<Context>::adopt(e, who);  // the queue's reference
    }
    dprintfx(D_FULLDEBUG, "%s: queue size = %d\n", who, policy_queue.count());
    policy_queue.scan(&printqueue, nullptr, nullptr);
}

// Only marks the nodes: the caller holds the policy table lock, and the power command would keep
// it held for as long as it runs. Names without a QvMachine are skipped.
void ResMgrDaemon::wakeUpNodesForReconfig(Vector<string>& nodes) {
    static const char* const who = "void ResMgrDaemon::wakeUpNodesForReconfig(Vector<string>&)";
    dprintfx(D_FULLDEBUG, "%s: Enter(%d).\n", who, nodes.size());
    std::vector<std::pair<string, int>> marked;
    for (int i = 0; i < nodes.size(); ++i) {
        RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(nodes[i], 1), who);
        QvMachine* q = m ? dynamic_cast<QvMachine*>(m.get()) : nullptr;
        if (!q) continue;
        int state = 0;
        {
            WRITE_LOCK_HOLD(hold, q->machineLock(), q->lockName());
            state = q->get_power_state();
            // Only nodes in one of the two S3 states need a wake. The old state is kept for a
            // possible restore. A name given twice is marked once, because its second visit
            // already finds PowerUnknown.
            if (state == PowerManualS3 || state == PowerAutoS3) {
                marked.emplace_back(nodes[i], state);
                q->set_power_state(PowerUnknown);
                PowerControl::setPending(nodes[i], false);
            }
        }
        dprintfx(D_FULLDEBUG, "%s: [%d] node = %s, state = %d\n", who, i, nodes[i].c_str(), state);
    }
    if (!marked.empty()) {
        // Their command runs after the configuration step (startReconfigWake).
        std::lock_guard<std::mutex> lk(reconfig_wake_mtx);
        // Appended rather than assigned, since nodes marked by an earlier configuration may still
        // be waiting for startReconfigWake.
        reconfig_wake.insert(reconfig_wake.end(), marked.begin(), marked.end());
    }
    dprintfx(D_FULLDEBUG, "%s: Leave.\n", who);
}

void ResMgrDaemon::startReconfigWake() {
    static const char* const who = "void ResMgrDaemon::startReconfigWake()";
    auto* marked = new std::vector<std::pair<string, int>>;
    {
        std::lock_guard<std::mutex> lk(reconfig_wake_mtx);
        // The swap empties the shared list under its lock, so each marked node goes to exactly one
        // pass.
        marked->swap(reconfig_wake);
    }
    if (marked->empty()) {
        delete marked;
        return;
    }
    int rc = startPowerPass(&ResMgrDaemon::reconfigWakeThread, this, marked, "wakeUpNodesForReconfig");
    Thread::logStart(rc, who);
    // With no thread started, the list is still this method's to pass on. Calling reconfigWake
    // with a null daemon skips the command and takes its restore path, which also frees the list.
    if (rc < 0) {
        // Without the wake the nodes are what they were.
        reconfigWake(nullptr, marked);
    }
}

void ResMgrDaemon::reconfigWakeThread(void* daemon, void* marked_nodes) {
    PowerPassEnd counted;
    reconfigWake(static_cast<ResMgrDaemon*>(daemon), marked_nodes);
}

// Takes ownership of the list at once, so it is freed on every path. A null `d` means that no
// command can be run.
void ResMgrDaemon::reconfigWake(ResMgrDaemon* d, void* marked_nodes) {
    static const char* const who = "void ResMgrDaemon::wakeUpNodesForReconfig(Vector<string>&)";
    std::unique_ptr<std::vector<std::pair<string, int>>> marked(
        static_cast<std::vector<std::pair<string, int>>*>(marked_nodes));
    Vector<string> names(0, 5);
    for (const auto& e : *marked) names.insert(e.first);
    PowerResults results;
    // Starts as a failure, so a null daemon or missing S3 support ends in the same restore branch
    // as a command that failed.
    int rc = -1;
    if (d && d->s3Support()) {
        PowerControl pc(*d, d->powerCommand(), d->powerCommandLimit());
        string list;
        stripNodeName(names, list);
        SimpleVector<string> line(0, 5);
        pc.composeCmdStr(POWER_WAKE, list, line);
        rc = pc.ChangePowerState(line, POWER_WAKE, results);
    }
    Vector<string> hosts(0, 5);
    Vector<int> states(0, 5);
    if (rc != 0) {
        // Failed as a whole (or not run): each node back to its state before.
        dprintfx(D_ALWAYS, "[EA]: Failed to call trundix: %s.\n", results[kTrundixFailed].c_str());
        for (const auto& e : *marked) {
            RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(e.first, 1), who);
            QvMachine* q = m ? dynamic_cast<QvMachine*>(m.get()) : nullptr;
            if (!q) continue;
            WRITE_LOCK_HOLD(hold, q->machineLock(), q->lockName());
            // PowerUnknown is the mark wakeUpNodesForReconfig left. A different value is newer
            // than the saved one, so it is kept, and the node is left out of the report as well.
            if (q->get_power_state() != PowerUnknown) continue;  // its startd has spoken since
            q->set_power_state(e.second);
            PowerControl::setPending(e.first, false);
            hosts.insert(e.first);
            states.insert(e.second);
        }
        dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' previous state as calling trundix failed.\n", who);
    } else {
        // The command succeeded as a whole, but `results` may still name single nodes that failed.
        // Those become PowerError; the others stay PowerUnknown and are reported so. A node whose
        // machine has gone is reported too, unlike in the branch above.
        for (const auto& e : *marked) {
            int state = PowerUnknown;
            for (const auto& r : results)
                if (Machine::nameCompare(e.first, string(r.first.c_str())) == 0) {
                    dprintfx(D_FULLDEBUG, "%s: can't change power state due to %s\n", e.first.c_str(),
                             r.second.c_str());
                    state = PowerError;
                }
            if (state == PowerError) {
                RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(e.first, 1), who);
                if (QvMachine* q = m ? dynamic_cast<QvMachine*>(m.get()) : nullptr) {
                    WRITE_LOCK_HOLD(hold, q->machineLock(), q->lockName());
                    q->set_power_state(PowerError);
                    PowerControl::setPending(e.first, false);
                }
            }
            hosts.insert(e.first);
            states.insert(state);
        }
        dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' latest power states PowerUnknown.\n", who);
    }
    // Reported after the loops, when no machine lock is held any more.
    if (hosts.size() > 0) reportPowerStates(hosts, states);
    dprintfx(D_FULLDEBUG, "%s: Leave.\n", who);
}

namespace {

// POWERINIT: the start-up delay in whole minutes; unset, negative or not a
// number: none.
int powerInitDelaySeconds() {
    const char* text = getenv("POWERINIT");
    if (!text || !*text) return 0;
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // The upper limit also keeps the product within int: 525600 minutes are 31536000 seconds. A
    // larger value gives no delay rather than a shortened one; "5" gives 300.
    if (*end || v < 0 || v > 525600) return 0;
    return (int)v * 60;
}

}  // namespace

void ResMgrDaemon::powerInitThread() {
    PowerPassEnd counted;
    // The thread gets no argument and finds the daemon through theResMgr; when that is null, it
    // ends without doing anything.
    if (ResMgrDaemon* d = theResMgr) d->powerInit();
}

// Runs in a fixed order: gather every node under a schedule or "all", ask for their power states
// with a single command, wait for the configured delay, then start the timers.
void ResMgrDaemon::powerInit() {
    static const char* const who = "static void ResMgrDaemon::powerInitThread()";
    const int delay = powerInitDelaySeconds();
    Vector<string> nodes(0, 5);
    for (int i = 0; i < power_policies.count(); ++i) {
        RefHold<PowerPolicyManager> pm;
        {
            READ_LOCK_HOLD(table, power_policies._policy_table_lock, "_policy_table_lock");
            if (i < power_policies._power_policies.size())
                pm = RefHold<PowerPolicyManager>(power_policies._power_policies[i], who);
        }
        if (!pm) continue;
        // A copy of the list, so the names are gathered without holding the table lock.
        const SimpleVector<string> list = pm->nodes();
        for (int k = 0; k < list.size(); ++k) nodes.insert(list[k]);
    }
    {
        READ_LOCK_HOLD(table, power_policies._policy_table_lock, "_policy_table_lock");
        nodes.insert(policy_all_nodes);
    }
    if (nodes.size() > 0) {
        static const char* const step = "void ResMgrDaemon::initPowerStates()";
        dprintfx(D_FULLDEBUG, "%s: Energy: begins.\n", step);
        PowerControl pc(*this, powerCommand(), powerCommandLimit());
        string list;
        stripNodeName(nodes, list);
        SimpleVector<string> line(0, 5);
        pc.stateCmdStr(list, line);
        dprintfx(D_FULLDEBUG, "%s: Energy: command line = %s.\n", step, cmdText(line).c_str());
        PowerResults results;
        if (pc.GetPowerState(line, results) != 0) {
            dprintfx(D_ALWAYS, "%s: Energy: Failed to get power states from compute nodes due to %s.\n", step,
                     results[kTrundixFailed].c_str());
            dprintfx(D_ALWAYS, "%s: Energy: Disable S3 function on this cluster.\n", step);
            // A failed query turns S3 support off for the daemon rather than for single nodes,
            // because the one command covered them all.
            _s3_support = false;
        } else {
            pc.SetPowerStates(results);
        }
        dprintfx(D_FULLDEBUG, "%s: Energy: ends.\n", step);
    }
    // The delay comes before init_power_management, which reads the clock itself, so open windows
    // are judged by the time after the wait.
    Clock::power().sleep(delay);
    init_power_management();
    _pm_chk_timer.update_interval(60000);
}

// The resource manager's part of power and energy management: what the
// power code reaches through PowerHost, and the daemon's own power and
// energy members. The power code itself (PowerControl.cpp, PowerPolicy.cpp)
// does not see the daemon.
#include <stdlib.h>
#include <string.h>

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
#include "TimerQueues.h"

PowerHost* PowerHost::current() { return ResMgrDaemon::theResMgr; }

bool ResMgrDaemon::regionsConfigured() {
    QvMachine* me = dynamic_cast<QvMachine*>(getmyMachine());
    return me && !me->getMyRegion().empty();
}

// The power command is only ever the fixed path: nothing is searched for.
string ResMgrDaemon::powerCommand() { return string(QV_TRUNDIX_PATH); }

int ResMgrDaemon::powerCommandLimit() { return kPowerCommandLimit; }

int ResMgrDaemon::check_pravikd() { return PowerControl::check_pravikd(); }

int ResMgrDaemon::check_trundix() { return PowerControl(*this, powerCommand(), powerCommandLimit()).check_trundix(); }

bool ResMgrDaemon::S3Capable(string name, QvMachine* machine) {
    return PowerControl(*this, powerCommand(), powerCommandLimit()).S3Capable(name, machine);
}

void ResMgrDaemon::addNodePolicyChkList(const string& node) {
    WRITE_LOCK_HOLD(hold, power_lock, "power_lock");
    if (policy_chk_nodes.locate(node) < 0) policy_chk_nodes.insert(node);
}

void ResMgrDaemon::check_power_policy() {
    int n = 0;
    {
        WRITE_LOCK_HOLD(hold, power_lock, "power_lock");
        n = policy_chk_nodes.size();
        policy_chk_nodes.clear();
    }
    if (n > 0) logOnce(1, "power policies");
}

void ResMgrDaemon::clear_coefficients(Vector<datum>& v) {
    for (int i = 0; i < v.size(); ++i) {
        if (v[i].dsize > 0) std::free(v[i].dptr);
        v[i].dptr = nullptr;
        v[i].dsize = 0;
    }
    v.clear();
}

void ResMgrDaemon::set_machines_energy_aware(int enabled) {
    forEachMachineOf<QvMachine>([&](QvMachine* q) {
        WRITE_LOCK_HOLD(machine_hold, q->machineLock(), q->lockName());
        handle_mach_energy_aware(q, enabled);
    });
}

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

int ResMgrDaemon::loopMachineGroups() {
    static const char* const who = "int ResMgrDaemon::loopMachineGroups()";
    dprintfx(D_FULLDEBUG, "%s: Enter.\n", who);
    std::vector<string> group_names;
    const auto groups = groupMembers(group_names);
    for (size_t gi = 0; gi < groups.size(); ++gi) {
        dprintfx(D_FULLDEBUG, "%s: mg name = %s, mg = %p\n", who, group_names[gi].c_str(), (void*)groups[gi].first);
        for (const string& name : groups[gi].second) {
            dprintfx(D_FULLDEBUG, "%s: node = %s\n", who, name.c_str());
            RefHold<Machine> found = RefHold<Machine>::adopt(Machine::find_machine(name, 1), who);
            QvMachine* q = found ? dynamic_cast<QvMachine*>(found.get()) : nullptr;
            if (!q || !S3Capable(name, q)) {
                dprintfx(D_FULLDEBUG,
                         "%s: S3 can't be enabled when cm, resmgr, schedd or region daemon is set, disable S3 for %s\n",
                         who, name.c_str());
                continue;
            }
            const string policy = q->get_power_management_policy();
            found.reset();
            if (policy == "all") {
                policy_all_nodes.insert(name);
                dprintfx(D_FULLDEBUG, "%s: [EA]: %s with policy all.\n", who, name.c_str());
            } else if (policy != "off") {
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
    if (*end || v < 1 || v > 3600) return 600;
    return (int)v;
}

const char* timeText(time_t t, char* buf) { return ctime_r(&t, buf) ? buf : "\n"; }

}  // namespace

void ResMgrDaemon::init_power_management() {
    static const char* const who = "void ResMgrDaemon::init_power_management()";
    const time_t now = Clock::power().now();
    char text[32];
    for (int i = 0; i < power_policies.count(); ++i) {
        RefHold<PowerPolicyManager> pm;
        {
            READ_LOCK_HOLD(table, power_policies._policy_table_lock, "_policy_table_lock");
            if (i < power_policies._power_policies.size())
                pm = RefHold<PowerPolicyManager>(power_policies._power_policies[i], who);
        }
        if (!pm) continue;
        WRITE_LOCK_HOLD(hold, pm->_lock, "PowerPolicyManager::_lock");
        if (!pm->power_mgmt_crontab_time || pm->node_list.size() == 0) continue;
        const int duration = pm->power_management_duration * 60;
        const time_t wstart = check_curr_timerange(pm->power_mgmt_crontab_time, duration, now);
        RecurringSchedule& schedule = pm->power_recurring;
        time_t last = -1;  // -1: no open window; 0: one too close to its end; else its end
        time_t wend = 0;
        if (wstart >= 1) {
            wend = wstart + duration;
            const time_t remain = wend - now;
            dprintfx(D_FULLDEBUG, "%s: gap_time = %d, remain_time = %d\n", who, (int)(now - wstart), (int)remain);
            dprintfx(D_FULLDEBUG, "%s: last_end_time = %u, %s", who, (unsigned)wend, timeText(wend, text));
            const int chk = lastCheckSeconds();
            dprintfx(D_FULLDEBUG, "%s: remain_time=%u,chk_time=%u,last_end_time=%u,curr_first_time = %u\n", who,
                     (unsigned)remain, (unsigned)chk, (unsigned)wend, (unsigned)schedule.first_occurrence);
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
        const time_t due = last == -1 ? st : next;
        auto* obj = new PowerPolicyObject(pm.get(), due, POWER_POLICY_START);
        int rc = policy_queue.enqueuePolicy(obj);
        dprintfx(D_FULLDEBUG, "%s:[%d][%p] obj = %p, rc = %d, st_time = %s\n", who, i, (void*)pm.get(), (void*)obj, rc,
                 timeText(due, text));
    }
    dprintfx(D_FULLDEBUG, "%s: queue size = %d\n", who, policy_queue.count());
}

int ResMgrDaemon::powerReconfig() {
    logOnce(1, "power policies");
    return 0;
}

void ResMgrDaemon::powerInitThread() {
    ResMgrDaemon* d = theResMgr;
    if (!d) return;
    d->logOnce(2, "power state start-up");
}

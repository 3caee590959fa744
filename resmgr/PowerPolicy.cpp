/*
 * Groups nodes by power-management schedule and runs the background passes that suspend or wake
 * them. Nodes whose parsed schedules are equal share one manager, which is later found by node
 * name when a window is tested. PowerPolicyThread works through one manager's nodes under that
 * manager's write lock; switchPowerState takes a plain host list and first tests each node's
 * window. Both drive PowerControl through a PowerPass subclass, and both are counted in one shared
 * book that a caller can wait on until it is empty. Two outbound transactions carry power states
 * and energy coefficients to the central manager, if both ends are recent enough.
 */
#include "PowerPolicy.h"

#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "Clock.h"
#include "Dprintf.h"
#include "LockHold.h"
#include "Machine.h"
#include "NetProcess.h"
#include "PowerControl.h"
#include "PowerHost.h"
#include "QvCluster.h"
#include "QvMachine.h"
#include "QvStream.h"
#include "RefHold.h"
#include "RegistryWalk.h"
#include "Thread.h"
#include "TimerQueues.h"

#include "EnergyCmd.h"

// ---------------------------------------------------------------- managers

PowerPolicyManager::PowerPolicyManager(const string& policy)
    : _lock(1, 0, SEM_DEFAULT),
      power_mgmt_crontab_time(nullptr),
      power_policy(policy),
      power_management_start_time(0),
      power_management_duration(0),
      power_flag(0),
      hasPendingStates(false),
      node_list(0, 5),
      chain_queued(false) {
    // The result is not looked at: a text that does not parse still gives a manager object, one
    // that no parsed schedule is meant to match.
    initialize();
}

PowerPolicyManager::~PowerPolicyManager() { free(power_mgmt_crontab_time); }

int PowerPolicyManager::initialize() {
    // The old record goes first, so a repeated call does not lose it. The constructor sets the
    // pointer to null before its own call, so nothing stale is released there.
    free_crontab(power_mgmt_crontab_time);
    power_mgmt_crontab_time = nullptr;
    power_management_duration = 0;
    int rc = parsePowerManagementPolicy(power_policy.c_str(), &power_mgmt_crontab_time, &power_management_duration);
    // Built only from a record that parsed; after a failure power_recurring stays as it was.
    if (rc == 0) power_recurring.initialize(power_mgmt_crontab_time);
    dprintfx(D_FULLDEBUG, "%s: policy = %s, cron = %p, dur = %d, rc = %d\n", __PRETTY_FUNCTION__, power_policy.c_str(),
             (void*)power_mgmt_crontab_time, power_management_duration, rc);
    return rc;
}

bool PowerPolicyManager::matches(QV_crontab_time* cron, int duration) {
    dprintfx(D_FULLDEBUG, "%s: Enter(%p, %d)\n", __PRETTY_FUNCTION__, (void*)cron, duration);
    bool same;
    // Without a record on one side there are no lists to compare, so the answer is only whether
    // both are missing; the duration is then ignored.
    if (!cron || !power_mgmt_crontab_time)
        same = !cron && !power_mgmt_crontab_time;
    else
        same = duration == power_management_duration && crontabEqual(cron, power_mgmt_crontab_time);
    dprintfx(D_FULLDEBUG, "%s: Leave(%d).\n", __PRETTY_FUNCTION__, same ? 1 : 0);
    return same;
}

int PowerPolicyManager::matches(const string& policy) {
    QV_crontab_time* cron = nullptr;
    int duration = 0;
    // Returning here keeps a failed parse from being compared as a null record, which would match
    // a manager that has none.
    if (parsePowerManagementPolicy(policy.c_str(), &cron, &duration) != 0) return 0;
    int same = matches(cron, duration) ? 1 : 0;
    free_crontab(cron);
    return same;
}

// Hands out a copy made under list_mtx, so callers can walk it for as long as they like while
// other threads add or remove nodes.
SimpleVector<string> PowerPolicyManager::nodes() {
    std::lock_guard<std::mutex> lk(list_mtx);
    return node_list;
}

// Search and removal share one hold of list_mtx, since the index would be worthless if the list
// changed in between. The result is -1 when the node is not there.
int PowerPolicyManager::removeNode(const string& node) {
    std::lock_guard<std::mutex> lk(list_mtx);
    int i = node_list.locate(node);
    if (i < 0) return -1;
    node_list.remove(i);
    return 0;
}

int PowerPolicyManager::printCrontabTime() {
    const DebugFlags f = 0x20002ULL;
    dprintfx(f, "Dump crontab:\n");
    QV_crontab_time* c = power_mgmt_crontab_time;
    if (!c) return 1;
    // A null list stands for "*", so five null lists mean there is nothing to print.
    if (!c->minutes && !c->hours && !c->dom && !c->months && !c->dow) return 2;
    const struct {
        const int* list;
        const char* format;
    } fields[] = {{c->minutes, "cron: minutes[%d] = %d\n"},
                  {c->hours, "cron: hours[%d] = %d\n"},
                  {c->dom, "cron: dom[%d] = %d\n"},
                  {c->months, "cron: months[%d] = %d\n"},
                  {c->dow, "cron: dow[%d] = %d\n"}};
    // A null list is skipped, and a negative entry ends a list: {0, 30, -1} prints entries 0 and
    // 1.
    for (const auto& field : fields)
        for (int i = 0; field.list && field.list[i] >= 0; ++i) dprintfx(f, field.format, i, field.list[i]);
    return 0;
}

void PowerPolicyManager::printPowerPolicyManager() {
    const DebugFlags f = 0x20002ULL;
    dprintfx(f, "=== Begin Dump the power policy manager object ===\n");
    dprintfx(f, "Power policy: %s\n", power_policy.c_str());
    dprintfx(f, "start time: %d, duration = %d\n", (int)power_management_start_time, power_management_duration);
    printCrontabTime();
    // Works on a copy, so list_mtx is not held during the logging.
    const SimpleVector<string> list = nodes();
    dprintfx(f, "\nTotal %d nodes in the object:\n", list.size());
    dprintfx(f, "----------------------------------\n");
    for (int i = 0; i < list.size(); ++i) dprintfx(f, "[%d] %s\n", i, list[i].c_str());
    dprintfx(f, "=== End dump policy manager object ===\n");
}

// The lock is let go on return, so the number may already be out of date when the caller uses it;
// an index derived from it has to be checked again under the lock.
int PowerPolicyManagerList::count() {
    READ_LOCK_HOLD(hold, _policy_table_lock, "_policy_table_lock");
    return _power_policies.size();
}

void PowerPolicyManagerList::printPolicyManagerList() {
    READ_LOCK_HOLD(hold, _policy_table_lock, "_policy_table_lock");
    printPolicyManagerListLocked();
}

void PowerPolicyManagerList::printPolicyManagerListLocked() {
    const DebugFlags f = 0x20002ULL;
    dprintfx(f, "\n=== Begin dump the power policy list ===\n");
    for (int i = 0; i < _power_policies.size(); ++i) {
        dprintfx(f, "\nPower policy %d, address %p:\n", i, (void*)_power_policies[i]);
        if (_power_policies[i]) _power_policies[i]->printPowerPolicyManager();
    }
    dprintfx(f, "=== End dump the power policy list ===\n\n");
}

// Search and insertion happen under one hold of the table lock, ours or the caller's; otherwise
// two callers could each miss the other's manager and create two for the same schedule. The flag
// is stored only in a newly made manager; an existing one keeps its own.
int PowerPolicyManagerList::addNode(const string& node, const string& policy, bool locked, int flag) {
    dprintfx(D_FULLDEBUG, "%s: Enter(%s, %s)\n", __PRETTY_FUNCTION__, node.c_str(), policy.c_str());
    std::optional<SemWriteHold> table;
    // The optional outlives this line, so the lock is held until the method returns. With `locked`
    // set it stays empty, as the caller already holds the lock.
    if (!locked) table.emplace(&_policy_table_lock, "_policy_table_lock", __PRETTY_FUNCTION__, __LINE__);
    int rc = 0;
    PowerPolicyManager* pm = getMatchedPolicyManager(policy);
    if (pm) {
        WRITE_LOCK_HOLD(hold, pm->_lock, "PowerPolicyManager::_lock");
        // Keeps a node from being listed twice under the same manager; the caller learns of it
        // through the result 1.
        if (pm->nodeInList(node))
            rc = 1;
        else
            pm->addNode(node);
    } else {
        pm = new PowerPolicyManager(policy);
        {
            WRITE_LOCK_HOLD(hold, pm->_lock, "PowerPolicyManager::_lock");
            pm->addNode(node);
            pm->power_flag = flag;
        }
        // Taken before the pointer enters the list; clearPowerPolicyManagerList gives it back.
        pm->get_ref(__PRETTY_FUNCTION__);  // the list's reference
        _power_policies.insert(pm);
    }
    dprintfx(D_FULLDEBUG, "%s: Leave(%d, %p).\n", __PRETTY_FUNCTION__, rc, (void*)pm);
    return rc;
}

// Compares parsed schedules, not texts, so two differently written policies with equal lists and
// duration find the same manager. The record parsed here serves only the comparison and is freed
// before returning.
PowerPolicyManager* PowerPolicyManagerList::getMatchedPolicyManager(const string& policy) {
    dprintfx(D_FULLDEBUG, "%s: Enter(%s).\n", __PRETTY_FUNCTION__, policy.c_str());
    PowerPolicyManager* found = nullptr;
    QV_crontab_time* cron = nullptr;
    int duration = 0;
    if (parsePowerManagementPolicy(policy.c_str(), &cron, &duration) == 0) {
        found = getMatchedPolicyManager(cron, duration);
        free_crontab(cron);
    }
    dprintfx(D_FULLDEBUG, "%s: Leave(%p).\n", __PRETTY_FUNCTION__, (void*)found);
    return found;
}

PowerPolicyManager* PowerPolicyManagerList::getMatchedPolicyManager(QV_crontab_time* cron, int duration) {
    // Empty slots are passed over. No lock is taken here: addNode calls this while the table is
    // already write-locked.
    for (int i = 0; i < _power_policies.size(); ++i)
        if (_power_policies[i] && _power_policies[i]->matches(cron, duration)) return _power_policies[i];
    return nullptr;
}

// Takes the table lock briefly for each step and lets it go before asking the manager, whose node
// list has its own mutex.
PowerPolicyManager* PowerPolicyManagerList::findMachinePMO(const string& node) {
    for (int i = 0; i < count(); ++i) {
        PowerPolicyManager* pm = nullptr;
        {
            READ_LOCK_HOLD(hold, _policy_table_lock, "_policy_table_lock");
            // The list may have shrunk since count() gave up the lock, so the index is tested
            // again; pm then stays null and the loop goes on.
            if (i < _power_policies.size()) pm = _power_policies[i];
        }
        dprintfx(D_FULLDEBUG, "Power policy %d, address %p:\n", i, (void*)pm);
        if (pm && pm->nodeInList(node)) return pm;
    }
    return nullptr;
}

// Holds the table's write lock throughout, so no reader sees a slot whose reference has been
// released. The list's destructor comes through here too.
void PowerPolicyManagerList::clearPowerPolicyManagerList() {
    _policy_table_lock.p();
    for (int i = 0; i < _power_policies.size(); ++i) {
        if (_power_policies[i]) _power_policies[i]->rel_ref(__PRETTY_FUNCTION__);
        _power_policies[i] = nullptr;
    }
    _power_policies.clear();
    _policy_table_lock.v();
}

// ---------------------------------------------------------------- windows

time_t check_curr_timerange(const QV_crontab_time* cron, int duration_seconds, time_t t) {
    static const char* const who = "int ResMgrDaemon::check_curr_timerange(QV_crontab_time*, int, time_t)";
    dprintfx(D_FULLDEBUG, "%s:(%p, %d, %u)\n", who, (const void*)cron, duration_seconds, (unsigned)t);
    if (!cron) return -1;
    // A schedule of its own, so that moving its anchor below touches no manager's schedule.
    RecurringSchedule schedule;
    schedule.initialize(cron);
    // 31536000 seconds are 365 days. Anchoring that far before t gives the search below earlier
    // starts to find.
    const time_t back = t - 31536000;
    schedule.reanchor(back);
    char text[32];
    // The format has no newline because ctime_r ends its text with one; the buffer must hold at
    // least 26 characters.
    dprintfx(D_FULLDEBUG, "%s: back_time = %d, %s", who, (int)back, ctime_r(&back, text));
    const int id = schedule.getLastInterruptID(t, 0x7fffffff, 0);
    dprintfx(D_FULLDEBUG, "%s: id = %d\n", who, id);
    if (id == -1) {
        dprintfx(D_ALWAYS, "%s: ERROR: can't get the last interrupt id!\n", who);
        return -1;
    }
    const time_t start = schedule.timeAtIndex(id);
    dprintfx(D_FULLDEBUG, "%s: id_st_time = %u,%s", who, (unsigned)start, ctime_r(&start, text));
    // The last second still counts. With start 1000 and duration 600, t = 1600 returns 1000 and t
    // = 1601 returns 0. The duration is in seconds here, while a manager keeps minutes.
    const time_t rc = start + duration_seconds < t ? 0 : start;
    dprintfx(D_FULLDEBUG, "%s: rc = %d\n", who, (int)rc);
    return rc;
}

int check_in_time_range(PowerPolicyManagerList& list, const string& node, time_t t, int margin_seconds, int locked) {
    static const char* const who = "int ResMgrDaemon::check_in_time_range(QvMachine*, time_t, int, int)";
    PowerPolicyManager* pm = list.findMachinePMO(node);
    if (!pm) {
        dprintfx(D_ALWAYS, "%s: Energy: No policy manager found for %s\n", who, node.c_str());
        return -1;
    }
    std::optional<SemReadHold> hold;
    // The read hold waits for a policy pass on this manager, which keeps the write lock to its
    // end. A caller that already has the lock must pass `locked`, so that it is not requested a
    // second time.
    if (!locked) hold.emplace(&pm->_lock, "PowerPolicyManager::_lock", __PRETTY_FUNCTION__, __LINE__);
    const RecurringSchedule& schedule = pm->power_recurring;
    const int id = schedule.getLastInterruptID(t, 0x7fffffff, 0);
    dprintfx(D_FULLDEBUG, "%s: id = %d, in_time = %d\n", who, id, (int)t);
    if (id == -1) {
        // No start was found at or before t. That is normal while the first occurrence is still
        // ahead (0), but contradictory when the first occurrence already lies before t (-1).
        if (schedule.first_occurrence < t) {
            dprintfx(D_ALWAYS, "S3: ERROR: Check time range error! %s: %u\n", who, (unsigned)t);
            return -1;
        }
        return 0;
    }
    const time_t start = schedule.timeAtIndex(id);
    dprintfx(D_FULLDEBUG, "S3: %s: id_st_time = %u\n", who, (unsigned)start);
    if (start < 1) return -1;
    const int duration = pm->power_management_duration;
    dprintfx(D_FULLDEBUG, "S3: %s: in_time=%d, id_st_time=%d, duration=%d, dec_time=%d.\n", who, (int)t, (int)start,
             duration, margin_seconds);
    // Minutes become seconds, and the margin is taken off the end. With start 10000, duration 60
    // and margin 600 the limit is 10000 + 3600 - 600 = 13000: t = 13000 gives 1, t = 13001 gives
    // 0.
    return start + (time_t)duration * 60 - margin_seconds >= t ? 1 : 0;
}

// ---------------------------------------------------------------- 259, 246

ChgPowerStateRetCodeOutboundTransaction::ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes,
                                                                                 int state)
    : OutboundTransAction(SendChgPowerStateRetCodeCmd, SockStream), _nodelist(nodes), _statelist(0, 5), _retries(3) {
    // The one state is repeated for each node, so the two lists line up by index as do_command
    // expects.
    for (int i = 0; i < _nodelist.size(); ++i) _statelist.insert(state);
}

ChgPowerStateRetCodeOutboundTransaction::ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes,
                                                                                 const Vector<int>& states)
    : OutboundTransAction(SendChgPowerStateRetCodeCmd, SockStream), _nodelist(nodes), _statelist(states),
      _retries(3) {}

// The argument is not used; the object counts for itself. Starting from 3, the first two calls
// return RETRY and the third returns DEQUEUE.
int ChgPowerStateRetCodeOutboundTransaction::reInit(int) { return --_retries > 0 ? RETRY : DEQUEUE; }

namespace {

// Both ends must speak 230 or above: the stream's peer and, when known, the
// central manager.
bool powerGate(QvStream* s) {
    NetProcess* np = NetProcess::theNetProcess;
    Machine* cm = np ? np->getCmMachine() : nullptr;
    // With no central manager machine or no stream there is no version to test, and the gate stays
    // closed. It also stays closed when only one side is new enough, such as 230 against 229.
    if (!cm || !s) return false;
    return cm->getLastKnownVersion() >= 230 && s->peerVersion() >= 230;
}

}  // namespace

// Sends the number of nodes, then all names, then all states, then the end of the record; the
// receiver has to read in that order. The first failure clears ok_flag, which stops the later
// steps. A closed gate sends nothing and leaves ok_flag untouched.
void ChgPowerStateRetCodeOutboundTransaction::do_command() {
    static const char* const who = "virtual void ChgPowerStateRetCodeOutboundTransaction::do_command()";
    dprintfx(D_FULLDEBUG, "%s: begin.\n", who);
    if (powerGate(stream)) {
        dprintfx(D_FULLDEBUG, "%s: Forwarding power state change to CM.\n", who);
        stream->setRouteFlag(makeRouteWord(QV_XactResd, QV_XactCM, SendChgPowerStateRetCodeCmd));
        int n = _nodelist.size();
        if (!stream->route(n)) {
            dprintfx(D_ALWAYS, "%s: Error sending host list size. \n", who);
            ok_flag = 0;
        }
        for (int i = 0; ok_flag && i < n; ++i) {
            dprintfx(D_FULLDEBUG, "[EA]: node = %s, state = %d\n", _nodelist[i].c_str(),
                     i < _statelist.size() ? _statelist[i] : 0);
            if (!stream->route(_nodelist[i])) {
                dprintfx(D_ALWAYS, "%s: Error sending host list. \n", who);
                ok_flag = 0;
            }
        }
        for (int i = 0; ok_flag && i < n; ++i) {
            // A short state list is filled up with 0, so the receiver still gets as many states as
            // names: three names with states {1, 1} send 1, 1, 0.
            int st = i < _statelist.size() ? _statelist[i] : 0;
            if (!stream->route(st)) {
                dprintfx(D_ALWAYS, "%s: Error sending power state. \n", who);
                ok_flag = 0;
            }
        }
        if (ok_flag && !stream->endofrecord(TRUE)) ok_flag = 0;
    }
    dprintfx(D_FULLDEBUG, "%s: end.\n", who);
}

SendEnergyAwareInfoOutboundTransaction::SendEnergyAwareInfoOutboundTransaction(QvCluster* cluster)
    : OutboundTransAction(SendEnergyAwareInfoTransaction, SockStream), _cluster(cluster), _retries(3) {}

// Counts like the power state transaction: two retries, then off the queue.
int SendEnergyAwareInfoOutboundTransaction::reInit(int) { return --_retries > 0 ? RETRY : DEQUEUE; }

void SendEnergyAwareInfoOutboundTransaction::do_command() {
    static const char* const who = "virtual void SendEnergyAwareInfoOutboundTransaction::do_command()";
    // A closed gate is not a failure: ok_flag keeps its value and nothing is written.
    if (!powerGate(stream)) return;
    dprintfx(D_FULLDEBUG, "%s: Forwarding energy aware info to CM\n", who);
    stream->setRouteFlag(makeRouteWord(QV_XactResd, QV_XactCM, SendEnergyAwareInfoTransaction));
    // The cluster pointer is only tested for null here; the coefficients are routed by a call that
    // gets just the stream.
    if (!_cluster || !routeClusterEnergyCoeffs(*stream)) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to send cluster energy aware info to CM.\n", who);
        ok_flag = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "Error: %s: Failed to send endofrecord.\n", who);
        ok_flag = 0;
    }
}

// ---------------------------------------------------------------- passes

namespace {

// The count of passes; never destroyed, as a pass may still end while the
// process exits.
struct PassBook {
    // Guards `running`; `cond` is signalled when the count falls to 0.
    std::mutex mtx;
    std::condition_variable cond;
    int running = 0;
};
PassBook& passes() {
    static PassBook* book = new PassBook;
    return *book;
}

Vector<string> toVector(const SimpleVector<string>& v) {
    Vector<string> out(0, 5);
    for (int i = 0; i < v.size(); ++i) out.insert(v[i]);
    return out;
}

const char* const kPolicyThread = "void ResMgrDaemon::PowerPolicyThread(void*, void*)";
const char* const kSwitch = "void ResMgrDaemon::switchPowerState(void*)";

// A window's pass: a suspend refuses the nodes that run a step.
struct PolicyPass : PowerPass {
    PolicyPass(PowerHost& h, PowerPolicyManager& m, const Vector<string>& n, int ph)
        : host(h), pm(m), nodes(n), phase(ph) {}
    // Only a suspend looks at the job count; a wake lets the node through even when steps are
    // assigned to it. The count is logged in both cases.
    int filter(QvMachine* m, const string& name, int op) override {
        dprintfx(D_FULLDEBUG, "%s: [%d] name = %s, %p, phase = %d\n", kPolicyThread, nodes.locate(name), name.c_str(),
                 (void*)m, phase);
        const int jobs = host.runningJobsOn(m);
        dprintfx(D_FULLDEBUG, "%s: job count = %d\n", kPolicyThread, jobs);
        return op == POWER_SUSPEND && jobs ? 1 : 0;
    }
    bool proceed() override {
        // PowerPolicyThread lowers this flag after the pass and broadcasts pending_cond, so both
        // changes are made under pending_mtx.
        pm.pending_mtx.lock();
        pm.hasPendingStates = true;
        pm.pending_mtx.unlock();
        return true;
    }
    PowerHost& host;
    PowerPolicyManager& pm;
    const Vector<string>& nodes;
    int phase;
};

// The suspend pass of the policy check and of a job's end: the idle nodes
// inside their window (tested before the pass, without a machine lock).
struct SwitchPass : PowerPass {
    SwitchPass(PowerHost& h, const Vector<string>& n, const std::vector<int>& r) : host(h), nodes(n), in_range(r) {}
    int filter(QvMachine* m, const string& name, int) override {
        // in_range runs parallel to nodes, so a name's position there finds its window result. A
        // name that is not in the list counts as outside its window.
        const int at = nodes.locate(name);
        const int in = at >= 0 ? in_range[at] : 0;
        dprintfx(D_FULLDEBUG, "%s: [%d] name = %s, %p.\n", kSwitch, at, name.c_str(), (void*)m);
        dprintfx(D_FULLDEBUG, "%s: job count = %d, in_range = %d\n", kSwitch, 0, in);
        // Asked now and not together with the window test, so a step that started in the meantime
        // still keeps its node up.
        const int jobs = host.runningJobsOn(m);
        if (jobs) {
            dprintfx(D_FULLDEBUG, "%s: %d jobs are running on node %s.\n", kSwitch, jobs, name.c_str());
            return -1;
        }
        if (in < 1) {
            dprintfx(D_FULLDEBUG, "%s: node %s is out of the time range.\n", kSwitch, name.c_str());
            return -1;
        }
        dprintfx(D_FULLDEBUG, "%s: node %s with %d state is in the time range.\n", kSwitch, name.c_str(),
                 m->get_power_state());
        return 0;
    }
    void refused(const string& name, int, const string& text) override {
        dprintfx(D_FULLDEBUG, "%s: node %s can not be suspended due to %s.\n", kSwitch, name.c_str(), text.c_str());
    }
    const char* pendingMessage() override {
        // This is a format with one %s, so whoever logs it has to supply a string.
        return "%s: Update CM with the nodes' latest power state pending(PowerStateW2S).\n";
    }
    void failed(const string&) override {
        dprintfx(D_FULLDEBUG, "%s: [EA]: Failed to call trundix commands: \n", kSwitch);
    }
    PowerHost& host;
    const Vector<string>& nodes;
    // A reference, like the two above: the vectors belong to switchPowerState and must outlive the
    // pass.
    const std::vector<int>& in_range;
};

// The window test: "all" always, "off" never, a schedule when its window
// runs at least 10 more minutes.
int inWindow(PowerHost& h, const string& name, time_t now) {
    // The lookup's reference is adopted, so each return below releases it.
    RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(name, 1), kSwitch);
    QvMachine* q = m ? dynamic_cast<QvMachine*>(m.get()) : nullptr;
    if (!q) return 0;
    string policy;
    {
        READ_LOCK_HOLD(hold, q->machineLock(), q->lockName());
        // The text is copied so the machine lock can be dropped before the window test, which may
        // wait for a whole policy pass on the manager's lock.
        policy = q->get_power_management_policy();
    }
    m.reset();
    if (policy == "off") return 0;
    if (policy == "all") return 1;
    // 600 seconds are the 10 minutes. An error (-1) counts as outside the window, so a node
    // without a manager is not suspended.
    return check_in_time_range(h.policyManagers(), name, now, 600, 0) >= 1 ? 1 : 0;
}

}  // namespace

namespace {

void passBegins() {
    std::lock_guard<std::mutex> lk(passes().mtx);
    ++passes().running;
}

void passEnds() {
    std::lock_guard<std::mutex> lk(passes().mtx);
    // Notifies under the mutex and only at zero; each passBegins needs exactly one passEnds, or
    // waiters would wake too early or not at all.
    if (--passes().running == 0) passes().cond.notify_all();
}

}  // namespace

int startPowerPass(void (*fn)(void*, void*), void* a1, void* a2, const char* name) {
    // Counted before the thread exists; otherwise a waiter could see zero between the start and
    // the first line of the body.
    passBegins();
    int rc = Thread::start(Thread::default_attrs, fn, a1, a2, NO_CONFIG_LOCK_AT_STARTUP, name);
    // No body will run to end the count, so it is taken back here. What a1 and a2 point to then
    // still belongs to the caller.
    if (rc < 0) passEnds();
    return rc;
}

int startPowerPass(void (*fn)(), const char* name) {
    passBegins();
    int rc = Thread::start(Thread::default_attrs, fn, NO_CONFIG_LOCK_AT_STARTUP, name);
    if (rc < 0) passEnds();
    return rc;
}

PowerPassEnd::~PowerPassEnd() { passEnds(); }

PowerPassHold::PowerPassHold() { passBegins(); }

PowerPassHold::~PowerPassHold() { passEnds(); }

int powerPassesRunning() {
    std::lock_guard<std::mutex> lk(passes().mtx);
    return passes().running;
}

// Returns at once when nothing is counted. A counted pass must not call this, since its own count
// would keep it waiting forever. It does not stop new passes from beginning afterwards.
void waitForPowerPasses() {
    std::unique_lock<std::mutex> lk(passes().mtx);
    passes().cond.wait(lk, [] { return passes().running == 0; });
}

void switchPowerStateThread(void* hosts, void*) {
    // Declared first in the body, so its destructor runs after all other work here is done.
    PowerPassEnd counted;
    switchPowerState(hosts);
}

void switchPowerState(void* hosts) {
    Vector<string> list(0, 5);
    if (hosts) {
        // The list is taken over and freed before any test, so the paths that do nothing do not
        // leak it.
        list = *static_cast<Vector<string>*>(hosts);
        delete static_cast<Vector<string>*>(hosts);
    }
    dprintfx(D_FULLDEBUG, "%s: [EA]: begins.\n", kSwitch);
    PowerHost* h = PowerHost::current();
    if (h && !h->s3Support()) {
        dprintfx(D_FULLDEBUG, "%s: Energy: S3 function is disabled: no node is suspended.\n", kSwitch);
    } else if (h && list.size() > 0) {
        // Read once, so all nodes are judged against the same moment however long the tests take.
        const time_t now = Clock::power().now();
        std::vector<int> in_range;
        // One result per name in list order, as SwitchPass looks them up by position.
        for (int i = 0; i < list.size(); ++i) in_range.push_back(inWindow(*h, list[i], now));
        PowerControl pc(*h, h->powerCommand(), h->powerCommandLimit());
        SwitchPass pass(*h, list, in_range);
        pass.run(pc, list, POWER_SUSPEND);
    }
    dprintfx(D_FULLDEBUG, "%s: [EA]: ends.\n", kSwitch);
}

void PowerPolicyThread(void* manager, void* phase) {
    static const char* const who = kPolicyThread;
    PowerPassEnd counted;
    dprintfx(D_FULLDEBUG, "%s: Enter.\n", who);
    // The heap int is read and freed before the manager is tested, so the early return leaves
    // nothing behind. A null phase means a window start, and deleting null does nothing.
    const int ph = phase ? *static_cast<int*>(phase) : POWER_POLICY_START;
    delete static_cast<int*>(phase);
    if (!manager) {
        dprintfx(D_FULLDEBUG, "%s: Leave.\n", who);
        return;
    }
    // Takes over the reference that came with the pointer instead of adding one.
    RefHold<PowerPolicyManager> pm = RefHold<PowerPolicyManager>::adopt(static_cast<PowerPolicyManager*>(manager), who);
    // The two start phases suspend; any other phase wakes.
    const int op = ph == POWER_POLICY_START || ph == POWER_POLICY_LAST_START ? POWER_SUSPEND : POWER_WAKE;
    PowerHost* h = PowerHost::current();
    {
        // The whole pass under the manager's lock: the window test of a
        // suspend pass on these nodes waits for it.
        WRITE_LOCK_HOLD(hold, pm->_lock, "PowerPolicyManager::_lock");
        // Fixes the set of nodes for this pass. A node added or removed while it runs changes the
        // manager's list but not this one.
        const Vector<string> nodes = toVector(pm->nodes());
        if (h && !h->s3Support()) {
            dprintfx(D_FULLDEBUG, "%s: Energy: S3 function is disabled: no power state is changed.\n", who);
        } else if (h && nodes.size() > 0) {
            PowerControl pc(*h, h->powerCommand(), h->powerCommandLimit());
            PolicyPass pass(*h, *pm, nodes, ph);
            pass.run(pc, nodes, op);
            // Waiting for nodes to return makes sense only if some were accepted and the command
            // itself did not fail.
            if (op == POWER_WAKE && pass.accepted.size() > 0 && !pass.command_failed) {
                // The wake's ending: the nodes that did not come back are errors.
                Vector<string> not_back = pc.chk_wakeup_timeout(pass.success);
                pc.chg_power_state(not_back, PowerError);
                // Nodes that failed during the pass and nodes that did not return go out in one
                // report: errors {a} and not_back {b} send a and b as PowerError.
                Vector<string> errors = pass.errors;
                errors.insert(not_back);
                if (errors.size() > 0) {
                    dprintfx(D_FULLDEBUG, "%s: Update CM with the nodes' latest power states PowerError.\n", who);
                    reportPowerState(errors, PowerError);
                }
            }
            // The flag is lowered however the pass ended, and the broadcast wakes all threads
            // waiting on it.
            pm->pending_mtx.lock();
            pm->hasPendingStates = false;
            pm->pending_cond.broadcast();
            pm->pending_mtx.unlock();
        }
    }
    // Released only after the block above has let go of _lock: the lock is a member of the
    // manager, which may disappear with its last reference.
    pm.reset();
    dprintfx(D_FULLDEBUG, "%s: Leave.\n", who);
}

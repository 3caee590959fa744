// Power and energy management as the rest of the resource manager reaches
// it: the policy managers and their list, the transactions that carry power
// states (259) and energy data (246) to the central manager, and the inbound
// power transactions (257, 258); the energy transactions 248 and 249 are in
// EnergyCmd.h.
//
// The power command, the passes and the 257 and 258 handlers are in
// PowerControl.cpp; the daemon is reached through PowerHost.
#ifndef QV_RESMGR_POWERPOLICY_H
#define QV_RESMGR_POWERPOLICY_H

#include <time.h>

#include <mutex>

#include "Condition.h"
#include "Context.h"
#include "Mutex.h"
#include "PowerHost.h"
#include "PowerStates.h"
#include "QvString.h"
#include "RecurringSchedule.h"
#include "Semaphore.h"
#include "SimpleVector.h"
#include "TransAction.h"
#include "Vector.h"

class QvCluster;

// The operation of a suspend or wake (also the power mode of command 258).
enum PowerOperation { POWER_SUSPEND = 0, POWER_WAKE = 1 };

enum PowerPolicyFlag { POWER_BY_RECONFIG = 1, POWER_CRT_TIMER = 2 };

// One power-management schedule and the nodes under it.
class PowerPolicyManager : public Context {
public:
    explicit PowerPolicyManager(const string& policy);
    ~PowerPolicyManager() override;

    // Writes nothing: a manager never travels.
    int encode(QvStream&) override { return 1; }

    // Parses power_policy into the record and the duration and, when it
    // parses, builds the recurring schedule from it; the parser's result.
    int initialize();
    // Whether this manager's schedule is the given one: every list and the
    // duration equal. A null record matches only a manager without one.
    bool matches(QV_crontab_time* cron, int duration);
    // The same for a policy text; a text that does not parse matches nothing.
    int matches(const string& policy);

    // The node list is kept under list_mtx, which these take: a running
    // pass holds the manager's lock for minutes, and neither the queue nor a
    // reconfiguration waits for it to change or read the list.
    void addNode(const string& node) {
        std::lock_guard<std::mutex> lk(list_mtx);
        node_list.insert(node);
    }
    int removeNode(const string& node);
    SimpleVector<string> nodes();
    int nodeInList(const string& node) { return nodeIdxInList(node) >= 0 ? 1 : 0; }
    int nodeIdxInList(const string& node) {
        std::lock_guard<std::mutex> lk(list_mtx);
        return node_list.locate(node);
    }

    void readLock() { _lock.pr(); }
    void writeLock() { _lock.p(); }
    void unLock() { _lock.v(); }

    // 1 without a record, 2 when every field is "*", else 0.
    int printCrontabTime();
    void printPowerPolicyManager();

    Semaphore _lock;
    QV_crontab_time* power_mgmt_crontab_time;  // owned; null: the text did not parse
    string power_policy;
    time_t power_management_start_time;
    int power_management_duration;  // minutes
    int power_flag;                 // PowerPolicyFlag bits
    RecurringSchedule power_recurring;
    bool hasPendingStates;
    Mutex pending_mtx;
    Condition pending_cond;
    SimpleVector<string> node_list;
    // Whether a START or END entry of this manager's chain is queued (under
    // list_mtx): a chain ends when its entry finds no nodes, and is armed
    // again when the manager gains nodes.
    bool chain_queued;
    std::mutex list_mtx;
};

// The daemon's policy managers (member power_policies).
class PowerPolicyManagerList {
public:
    PowerPolicyManagerList() : _policy_table_lock(1, 0, SEM_DEFAULT), _is_used(false), _power_policies(0, 5) {}
    ~PowerPolicyManagerList() { clearPowerPolicyManagerList(); }

    void writeLock() { _policy_table_lock.p(); }
    void unLock() { _policy_table_lock.v(); }
    int count();
    // The count for a caller that holds the table lock.
    int countLocked() const { return _power_policies.size(); }
    // Logs every manager under the list's read lock.
    void printPolicyManagerList();
    // The same for a caller that holds the table lock.
    void printPolicyManagerListLocked();

    // Puts the node under the manager of `policy`, made (with `flag`) when
    // no manager has that schedule. `locked`: the caller holds the table
    // lock. 0, or 1 when that manager already had the node.
    int addNode(const string& node, const string& policy, bool locked, int flag);
    // The first manager whose schedule is the policy's (or the record's);
    // null when none. The caller holds the table lock or is its only user.
    PowerPolicyManager* getMatchedPolicyManager(const string& policy);
    PowerPolicyManager* getMatchedPolicyManager(QV_crontab_time* cron, int duration);
    // The first manager holding the node, or null. Reads the count under the
    // table's read lock: not for a caller holding the table's write lock.
    PowerPolicyManager* findMachinePMO(const string& node);
    // Releases the list's reference on every manager and empties the list.
    void clearPowerPolicyManagerList();

    Semaphore _policy_table_lock;
    bool _is_used;
    SimpleVector<PowerPolicyManager*> _power_policies;

private:
    PowerPolicyManagerList(const PowerPolicyManagerList&) = delete;
    PowerPolicyManagerList& operator=(const PowerPolicyManagerList&) = delete;
};

// Command 259: host names and their new power states, to the central manager.
class ChgPowerStateRetCodeOutboundTransaction : public OutboundTransAction {
public:
    ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes, int state);
    ChgPowerStateRetCodeOutboundTransaction(const Vector<string>& nodes, const Vector<int>& states);
    ~ChgPowerStateRetCodeOutboundTransaction() override {}
    void do_command() override;
    int reInit(int failures) override;

    Vector<string> _nodelist;
    Vector<int> _statelist;
    int _retries;
};

// Command 246: the cluster's energy coefficients, to the central manager.
class SendEnergyAwareInfoOutboundTransaction : public OutboundTransAction {
public:
    explicit SendEnergyAwareInfoOutboundTransaction(QvCluster* cluster);
    ~SendEnergyAwareInfoOutboundTransaction() override {}
    void do_command() override;
    int reInit(int failures) override;

    QvCluster* _cluster;  // not owned
    int _retries;
};

// Command 257: a woken node's startd reports that it is back.
class SendPowerModeCmdInboundTransaction : public InboundTransAction {
public:
    SendPowerModeCmdInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// Command 258: suspend or wake a list of nodes.
class ChangePowerModeCmdInboundTransaction : public InboundTransAction {
public:
    ChangePowerModeCmdInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// The start of the window of `cron` (duration in seconds) that holds t,
// 0 when t is in no window, -1 on error.
time_t check_curr_timerange(const QV_crontab_time* cron, int duration_seconds, time_t t);

// 1 when the window of the node's manager that began last at or before t
// has at least `margin_seconds` to run, 0 when not or when none has begun,
// -1 on error or when no manager holds the node. `locked`: the caller holds
// that manager's lock.
int check_in_time_range(PowerPolicyManagerList& list, const string& node, time_t t, int margin_seconds, int locked);

// Thread body of a suspend pass over a heap Vector<string> of host names,
// which it takes over: the idle nodes inside their policy window.
void switchPowerState(void* hosts);

// Thread body of a window's pass: `manager` carries a reference the thread
// releases, `phase` a heap int (a PowerPolicyPhase) the thread frees. Holds
// the manager's write lock for the whole pass.
void PowerPolicyThread(void* manager, void* phase);

// Power passes on threads of their own (policy threads, suspend passes, the
// policy check, the reconfiguration wake, the start-up query) are counted
// from before their thread starts until their body ends, and the daemon
// waits for them before it goes away. startPowerPass starts fn on a thread
// without thread control (a power command never holds up a
// reconfiguration); its result is Thread::start's. The body ends its count
// with a PowerPassEnd.
int startPowerPass(void (*fn)(void*, void*), void* a1, void* a2, const char* name);
int startPowerPass(void (*fn)(), const char* name);
struct PowerPassEnd {
    PowerPassEnd() = default;
    ~PowerPassEnd();
    PowerPassEnd(const PowerPassEnd&) = delete;
    PowerPassEnd& operator=(const PowerPassEnd&) = delete;
};
// Counts as a pass while it lives (the queue's handling of an entry, so
// that no moment between its dequeue and its thread's start counts none).
struct PowerPassHold {
    PowerPassHold();
    ~PowerPassHold();
    PowerPassHold(const PowerPassHold&) = delete;
    PowerPassHold& operator=(const PowerPassHold&) = delete;
};
int powerPassesRunning();
void waitForPowerPasses();

// switchPowerState as a body of startPowerPass (the second argument unused).
void switchPowerStateThread(void* hosts, void* unused);

// Runs `argv` (argv[0] the program, an absolute path: nothing is searched
// for) as a child process without a shell; its standard output, and its
// standard error unless `discard_stderr`, are appended to `output`. The
// child alone becomes root (real, effective and saved user), after the
// fork. A child still running after `limit_s` seconds (0: no limit) is
// killed with its process group, and the result is -1 with a line saying
// so appended to `output`. Returns the wait status, or -1 when no child
// could be made.
int qvRunCommand(const SimpleVector<string>& argv, string& output, bool discard_stderr, int limit_s = 0);

// The version check of the power command: true for a first output line whose
// second word is a version above 2.7.0 ("trundix 2.7.1", "v 3.0.0-rc").
bool trundixVersionAccepted(const char* line);

// The number of running processes, other than this one, owned by root (real
// user 0) whose executable name is `name`, read from `proc_dir` ("/proc").
int countRootProcessesNamed(const char* name, const char* proc_dir = "/proc");

#endif

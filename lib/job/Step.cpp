/*
 * Keeps the state of a job step with its nodes, requirements and network usages, and routes them
 * between processes. Plain members go through the table in attrs, which encode, decode and fetch
 * share; the usage and the nested object lists have code of their own. The step holds a reference
 * on each object in its lists and gives it back when the list is cleared. The machine list is not
 * sent but derived from the nodes, so it must be rebuilt after they change; route does this at the
 * end of decoding. The lock methods trace around the context lock and leave it to the caller to
 * pair lock with unlock.
 */
#include "Step.h"

#include "AdapterReq.h"
#include "Dprintf.h"
#include "NetworkUsage.h"
#include "QvAttrRoute.h"
#include "QvMachine.h"
#include "QvStream.h"
#include "RefHold.h"
#include "ResourceReq.h"
#include "StepVars.h"
#include "Task.h"

#include <strings.h>
#include "Printer.h"

namespace {
const char* const NODE_REF = "Step node";
const char* const MACHINE_REF = "Step machine";
const char* const REQ_REF = "Step requirement";
const char* const USAGE_REF = "Step network usage";
}  // namespace

#define STEP_FIELD(member) [](Step* p) -> void* { return &p->member; }

// The fields come back as untyped addresses, so each kind must fit its member's real type: a
// K_LONG entry on an int member would read and write past it. A member added here is encoded,
// decoded and fetched without further code. The table is built on the first call and shared by all
// steps; n receives its length.
const qv_job::Attr<Step>* Step::attrs(int& n) {
    using namespace qv_job;
    static const Attr<Step> table[] = {
        {QV_VarStepState, K_INT, STEP_FIELD(_state)},
        {QV_VarStepPrevState, K_INT, STEP_FIELD(_prev_state)},
        {QV_VarStepStateChangeTime, K_LONG, STEP_FIELD(_state_change_time)},
        {QV_VarStepEligibleTime, K_LONG, STEP_FIELD(_eligible_time)},
        {QV_VarStepDispatchTime, K_LONG, STEP_FIELD(_dispatch_time)},
        {QV_VarStepStartTime, K_LONG, STEP_FIELD(_start_time)},
        {QV_VarStepCompletionDate, K_LONG, STEP_FIELD(_completion_date)},
        {QV_VarStepCompletionCode, K_INT, STEP_FIELD(_completion_code)},
        {QV_VarStepFlags, K_INT, STEP_FIELD(_flags)},
        {QV_VarStepDstgExitCode, K_INT, STEP_FIELD(_dstg_exit_code)},
        {QV_VarStepMode, K_INT, STEP_FIELD(_mode)},
        {QV_VarStepType, K_INT, STEP_FIELD(_step_type)},
        {QV_VarStepHoldUntil, K_LONG, STEP_FIELD(_hold_until)},
        {QV_VarStepTracker, K_STRING, STEP_FIELD(_tracker)},
        {QV_VarStepTrackerArgs, K_STRING, STEP_FIELD(_tracker_args)},
        {QV_VarStepStartCount, K_INT, STEP_FIELD(_start_count)},
        {QV_VarStepUmask, K_STRING, STEP_FIELD(_umask)},
        {QV_VarStepSharing, K_INT, STEP_FIELD(_sharing)},
        {QV_VarStepDependency, K_STRING, STEP_FIELD(_dependency)},
        {QV_VarStepTaskGeometry, K_STRING, STEP_FIELD(_task_geometry)},
        {QV_VarStepPreemptable, K_INT, STEP_FIELD(_preemptable)},
        {QV_VarStepPreemptWaitList, K_STRINGS, STEP_FIELD(_preempt_wait_list)},
        {QV_VarStepRsetKind, K_INT, STEP_FIELD(_rset_kind)},
        {QV_VarStepRsetName, K_STRING, STEP_FIELD(_rset_name)},
        {QV_VarStepMcmAffinity, K_INTS, STEP_FIELD(_mcm_affinity)},
        {QV_VarStepPCoreType, K_INT, STEP_FIELD(_pcore_type)},
        {QV_VarStepPCoreCount, K_INT, STEP_FIELD(_pcore_count)},
        {QV_VarStepCpusPerCore, K_INT, STEP_FIELD(_cpus_per_core)},
        {QV_VarStepParallelThreads, K_INT, STEP_FIELD(_parallel_threads)},
        {QV_VarStepPreemptingStep, K_STRING, STEP_FIELD(_psid)},
        {QV_VarStepCkptJobId, K_STRING, STEP_FIELD(_ckpt_job_id)},
        {QV_VarStepFanOut, K_INT, STEP_FIELD(_fan_out)},
        {QV_VarStepTrace, K_INT, STEP_FIELD(_trace)},
        {QV_VarStepTopologyGroup, K_STRING, STEP_FIELD(_topology_group)},
        {QV_VarStepTopologyRequire, K_STRING, STEP_FIELD(_topology_require)},
        {QV_VarStepIslandCounts, K_INTS, STEP_FIELD(_island_counts)},
        {QV_VarStepEnergyFlags, K_INT, STEP_FIELD(_energy_flags)},
        {QV_VarStepEnergyTag, K_STRING, STEP_FIELD(_energy_tag)},
        {QV_VarStepPowerCpuFreq, K_INT, STEP_FIELD(_power_cpu_freq)},
        {QV_VarStepPowerPerMachine, K_DOUBLE, STEP_FIELD(_power_per_machine)},
        {QV_VarStepEstimatedTime, K_INT, STEP_FIELD(_estimated_time)},
        {QV_VarStepPerfDegradation, K_INT, STEP_FIELD(_perf_degradation)},
        {QV_VarStepEnergySavingPct, K_INT, STEP_FIELD(_energy_saving_pct)},
        {QV_VarStepCheckpointing, K_INT, STEP_FIELD(_checkpointing)},
        {QV_VarStepMachineStateNames, K_STRINGS, STEP_FIELD(_machine_state_names)},
        {QV_VarStepMachineStates, K_INTS, STEP_FIELD(_machine_states)},
    };
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef STEP_FIELD

// The data staging exit code starts at -1, which tells a step that has none from one that ended
// with code 0.
Step::Step()
    : _state(STATE_IDLE),
      _prev_state(STATE_IDLE),
      _state_change_time(0),
      _eligible_time(0),
      _dispatch_time(0),
      _start_time(0),
      _completion_date(0),
      _completion_code(0),
      _flags(0),
      _dstg_exit_code(-1),
      _usage() {}

// Each list gives its references back under the same tag the add methods took them with.
Step::~Step() {
    clearMachineList();
    clearNodes();
    qv_job::clearObjectList(_adapter_reqs, REQ_REF);
    qv_job::clearObjectList(_resource_reqs, REQ_REF);
    qv_job::clearObjectList(_network_usages, USAGE_REF);
}

// ---------------------------------------------------------------- requirements

string Step::rsetName() const {
    // Indexed by _rset_kind, so the order must follow the enumerators. A user-defined set answers
    // with its own name instead, and a kind outside 0 to 3 with an empty text.
    static const char* const kinds[] = {"RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS", "RSET_USER_DEFINED", "RSET_NONE"};
    if (_rset_kind == RSET_USER_DEFINED) return _rset_name;
    return _rset_kind >= 0 && _rset_kind <= 3 ? string(kinds[_rset_kind]) : string();
}

string Step::mcmAffinityText() const {
    static const char* const options[] = {"MCM_MEM_REQ", "MCM_MEM_PREF", "MCM_MEM_NONE",   "MCM_SNI_REQ",
                                          "MCM_SNI_PREF", "MCM_SNI_NONE", "MCM_DISTRIBUTE", "MCM_ACCUMULATE"};
    string t;
    for (int i = 0; i < _mcm_affinity.size(); ++i) {
        int o = _mcm_affinity[i];
        // Values without a name are skipped. The space is added only once there is text before it,
        // so the list 0, 9, 6 gives "MCM_MEM_REQ MCM_DISTRIBUTE" with a single space.
        if (o < 0 || o > 7) continue;
        if (t.length() > 0) t += " ";
        t += options[o];
    }
    return t;
}

string Step::pcoreReqText() const {
    // An unset or unknown type gives an empty text; PCORE_CPU with a count of 4 gives "cpu(4)".
    if (_pcore_type != PCORE_CORE && _pcore_type != PCORE_CPU) return string();
    std::string t = (_pcore_type == PCORE_CORE ? "core(" : "cpu(") + std::to_string(_pcore_count) + ")";
    return string(t.c_str());
}

void Step::machineState(const string& machine, int state) {
    // Names and states are two lists paired by index. They are routed as separate attributes and
    // could arrive with different lengths, so the search stops at the end of the shorter one.
    for (int i = 0; i < _machine_state_names.size() && i < _machine_states.size(); ++i)
        if (Machine::nameCompare(_machine_state_names[i], machine) == 0) {
            _machine_states[i] = state;
            return;
        }
    // A machine not seen before is added to both lists, which keeps the pairs aligned.
    _machine_state_names.insert(machine);
    _machine_states.insert(state);
}

int Step::machineState(const string& machine) const {
    for (int i = 0; i < _machine_state_names.size() && i < _machine_states.size(); ++i)
        if (Machine::nameCompare(_machine_state_names[i], machine) == 0) return _machine_states[i];
    // -1 means that no state is recorded for the machine.
    return -1;
}

// The step takes its own reference, so the caller keeps and must still release the one it has.
// Null is ignored, here and in the two methods that follow.
void Step::addAdapterReq(AdapterReq* r) {
    if (!r) return;
    r->get_ref(REQ_REF);
    _adapter_reqs.insert_last(r);
}

void Step::addResourceReq(ResourceReq* r) {
    if (!r) return;
    r->get_ref(REQ_REF);
    _resource_reqs.insert_last(r);
}

void Step::addNetworkUsage(NetworkUsage* u) {
    if (!u) return;
    u->get_ref(USAGE_REF);
    _network_usages.insert_last(u);
}

// Looks through the tasks of all nodes for the first with parallel type 1. A node link without an
// element yields no task, so the loop ends before the element is used.
Task* Step::masterTask() {
    for (UiLink<Node>* nl = _nodes.listFirst; nl; nl = nl->next) {
        Node::TaskCursor tc = nullptr;
        for (Task* t = nl->elem ? nl->elem->getFirstTask(tc) : nullptr; t; t = nl->elem->getNextTask(tc))
            if (t->parallelType() == 1) return t;
    }
    // The one task of a step that is not parallel is its master.
    if (_mode == 1) return nullptr;
    // Reached only when no task is marked as master and the mode is not 1: the first task of the
    // first node stands in, or null when there is no node or task.
    Node::TaskCursor tc = nullptr;
    UiLink<Node>* first = _nodes.listFirst;
    return first && first->elem ? first->elem->getFirstTask(tc) : nullptr;
}

// Unlike masterTask there is no fallback by mode, so in a step whose single task is unmarked both
// methods return that same task.
Task* Step::getAnyNonMasterTask() {
    for (UiLink<Node>* nl = _nodes.listFirst; nl; nl = nl->next) {
        Node::TaskCursor tc = nullptr;
        for (Task* t = nl->elem ? nl->elem->getFirstTask(tc) : nullptr; t; t = nl->elem->getNextTask(tc))
            if (t->parallelType() != 1) return t;
    }
    return nullptr;
}

// Adds up, over all tasks of all nodes, the amount of the named resource times the task's instance
// count; names are compared without regard to case. A task with 4 instances asking for 2 and one
// with a single instance asking for 3 give 2*4 + 3*1 = 11. The amount is widened before the
// multiplication so that the product does not overflow an int.
long long Step::accountingTotalConsumableUsed(const char* resource) {
    long long total = 0;
    for (UiLink<Node>* nl = _nodes.listFirst; nl; nl = nl->next) {
        Node::TaskCursor tc = nullptr;
        for (Task* t = nl->elem ? nl->elem->getFirstTask(tc) : nullptr; t; t = nl->elem->getNextTask(tc)) {
            Task::ResourceReqCursor rc = nullptr;
            for (ResourceReq* r = t->getFirstResourceReq(rc); r; r = t->getNextResourceReq(rc))
                if (strcasecmp(r->name().c_str(), resource) == 0)
                    total += (long long)r->amount() * t->taskInstanceCount();
        }
    }
    return total;
}

// ---------------------------------------------------------------- state

void Step::state(int s) {
    // The old state must be saved before it is overwritten. Setting the same state again is not
    // filtered out: it makes the previous state equal to the current one and renews the change
    // time.
    _prev_state = _state;
    _state = s;
    _state_change_time = (long)::time(nullptr);
}

// Besides starting and running, the listed pending states count as running; any state not named
// here does not, so a new state must be added if it should.
bool Step::isRunningLike() const {
    switch (_state) {
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_COMPLETE_PENDING:
    case STATE_REJECT_PENDING:
    case STATE_REMOVE_PENDING:
    case STATE_VACATE_PENDING:
    case STATE_PREEMPT_PENDING:
    case STATE_RESUME_PENDING: return true;
    default: return false;
    }
}

void Step::setExitCodeForDstgSteps() {
    const StepVars& v = stepVars();
    // A completion date of 0 means the step has not completed, and its code is not yet meaningful;
    // the exit code then keeps its value. Call this after both completion members are set.
    if ((v.dstginStep() || v.dstgoutStep()) && _completion_date != 0) _dstg_exit_code = _completion_code;
}

// ---------------------------------------------------------------- nodes and machines

void Step::addNode(Node* n) {
    // Only the node list changes here; the machine list shows the new node's machines after the
    // next refreshMachineList.
    if (!n) return;
    n->get_ref(NODE_REF);
    _nodes.insert_last(n);
}

void Step::clearNodes() {
    while (Node* n = _nodes.delete_first()) n->rel_ref(NODE_REF);
}

void Step::clearMachineList() {
    while (QvMachine* m = _machines.delete_first()) m->rel_ref(MACHINE_REF);
}

// Rebuilds the list from the nodes, with each machine once and in the order first met: nodes on A,
// B and on B, C give A, B, C. The old references are dropped first, so a pointer taken from the
// list earlier must not be relied on unless its user holds a reference.
void Step::refreshMachineList() {
    clearMachineList();
    for (UiLink<Node>* nl = _nodes.listFirst; nl; nl = nl->next) {
        Node* n = nl->elem;
        if (!n) continue;
        // The node's machines must be resolved before the cursor walks them.
        n->resolveMachines();
        Node::MachineCursor mc = nullptr;
        for (QvMachine* m = n->getFirstMachine(mc); m; m = n->getNextMachine(mc)) {
            bool known = false;
            // The same machine can appear as two objects, so a name that compares equal counts as
            // known too; the object met first stays in the list.
            for (UiLink<QvMachine>* ml = _machines.listFirst; ml && !known; ml = ml->next)
                known = ml->elem == m || Machine::nameCompare(ml->elem->getName(), m->getName()) == 0;
            if (known) continue;
            m->get_ref(MACHINE_REF);
            _machines.insert_last(m);
        }
    }
}

// ---------------------------------------------------------------- lock

// Whether the lock traces print: asked before their values are gathered, as
// every lock of a job or step of a listing passes here.
static bool lockTrace() { return (Printer::defFlags() & D_LOCKING) != 0; }

string Step::lockName() const {
    string n("Lock for Step ");
    n += id();
    return n;
}

int Step::lockValue() const {
    // Without a semaphore the value reads 0, so a traced 0 does not prove that one exists.
    SemInternal* s = context_lock.sem();
    return s ? s->getValue() : 0;
}

// Nonzero exclusive takes the write lock, 0 the read lock. The first value traced is read before
// the lock is held, so it may have changed by the time the lock is granted.
void Step::lock(int exclusive, const char* who, int line) {
    string name = lockName();
    if (exclusive) {
        if (lockTrace())
            dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", who, line, id().c_str(),
                     lockValue());
        WRITE_LOCK(context_lock, name);
        if (lockTrace()) dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", who, lockValue());
    } else {
        if (lockTrace())
            dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", who, line, id().c_str(),
                     lockValue());
        READ_LOCK(context_lock, name);
        if (lockTrace()) dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", who, lockValue());
    }
}

void Step::unlock(const char* who, int line) {
    // Traced before the release, while the caller still holds the lock. The same call ends a read
    // or a write lock.
    if (lockTrace())
        dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", who, line, id().c_str(), lockValue());
    RELEASE_LOCK(context_lock, lockName());
}

// The stream plays no part in these three: the context hooks lock the step itself, for write here
// and for read in contextReadLock.
void Step::contextLock(QvStream*) { lock(1); }

void Step::contextReadLock(QvStream*) { lock(0); }

void Step::contextUnLock(QvStream*) { unlock(); }

// ---------------------------------------------------------------- routing

int Step::route(QvStream& s) {
    int rc = Context::route(s);
    // Only a complete decode is checked; after a failed one the nodes may be partial, and the
    // machine list is left as it was.
    if (rc && s.isDecoding()) rc = verify_content();
    return rc;
}

int Step::verify_content() {
    // The machine list does not travel with the step, so the receiver derives it from the decoded
    // nodes. No content is refused here.
    refreshMachineList();
    return 1;
}

// Writes the JobStep part, the table's attributes, the usage and the object lists, and the Context
// part last. Parts that are not wanted are left out without an error, while the first failed write
// returns 0 with the earlier parts already in the stream.
int Step::encode(QvStream& s) {
    if (!JobStep::encode(s)) return 0;
    int n = 0;
    const qv_job::Attr<Step>* t = attrs(n);
    if (!qv_job::encodeAttrs(s, this, t, n)) return 0;
    using qv_job::wanted;
    if (wanted(QV_VarStepUsage) && !qv_job::putUsage(s, QV_VarStepUsage, _usage)) return 0;
    if (wanted(QV_VarStepNodes)) {
        // The header announces how many objects follow, and decode reads exactly that many, so the
        // loop must write one for each link.
        if (!qv_attr::putObjectArrayHeader(s, QV_VarStepNodes, _nodes.size())) return 0;
        for (UiLink<Node>* l = _nodes.listFirst; l; l = l->next)
            if (!qv_job::putObject(s, l->elem)) return 0;
    }
    if (wanted(QV_VarStepAdapterReqs) && !qv_job::putObjectList(s, QV_VarStepAdapterReqs, _adapter_reqs)) return 0;
    if (wanted(QV_VarStepResourceReqs) && !qv_job::putObjectList(s, QV_VarStepResourceReqs, _resource_reqs)) return 0;
    if (wanted(QV_VarStepNetworkUsages) && !qv_job::putObjectList(s, QV_VarStepNetworkUsages, _network_usages))
        return 0;
    return Context::encode(s);
}

// Attributes with nested data are handled in the switch, plain members through the table, and any
// other id goes to JobStep.
int Step::decode(QV_Specification id, QvStream& s) {
    static const char* const who = "virtual int Step::decode(QV_Specification, QvStream&)";
    switch ((int)id) {
    case QV_VarStepUsage: return qv_job::getUsage(s, id, _usage);
    case QV_VarStepAdapterReqs:
        return qv_job::getObjectList<AdapterReq>(s, id, QV_AdapterReqType, AdapterReq::make, _adapter_reqs, REQ_REF);
    case QV_VarStepResourceReqs:
        return qv_job::getObjectList<ResourceReq>(s, id, QV_ResourceReqType, ResourceReq::make, _resource_reqs,
                                                  REQ_REF);
    case QV_VarStepNetworkUsages:
        return qv_job::getObjectList<NetworkUsage>(s, id, QV_NetworkUsageType, NetworkUsage::make,
                                                   _network_usages, USAGE_REF);
    case QV_VarStepNodes: {
        int count = 0;
        if (!qv_attr::getObjectArrayHeader(s, id, count)) return 0;
        // The old nodes are replaced, not added to, and only once the header has been read. A
        // failure further on keeps the nodes decoded so far: if the third of 3 fails, two remain
        // and the result is 0.
        clearNodes();
        for (int i = 0; i < count; ++i) {
            Node* n = nullptr;
            if (!qv_job::decodeNew<Node>(s, id, QV_NodeType, Node::make, n, who)) return 0;
            // Holds the decoded node for this pass of the loop; addNode takes the step's own
            // reference, which keeps the node once the hold ends.
            RefHold<Node> decoded = RefHold<Node>::adopt(n, who);
            if (!n) {
                dprintfx(D_ALWAYS, "%s: Step %s: a node arrived as a null object.\n", dprintf_command(),
                         this->id().c_str());
                return 0;
            }
            addNode(n);
        }
        return 1;
    }
    default: break;
    }
    int n = 0;
    const qv_job::Attr<Step>* t = attrs(n);
    const qv_job::Attr<Step>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::getAttr(s, id, a->kind, a->field(this));
    return JobStep::decode(id, s);
}

// The fast path uses the attribute form too. Encoding calls encode directly and so must write the
// end mark itself; decoding goes through route, which also rebuilds the machine list. A stream in
// neither mode succeeds with nothing done.
int Step::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return route(s);
    return 1;
}

// Only the table's members are found here; the usage and the object lists are not in it, so their
// ids go on to JobStep.
Element* Step::fetch(QV_Specification id) {
    int n = 0;
    const qv_job::Attr<Step>* t = attrs(n);
    const qv_job::Attr<Step>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return JobStep::fetch(id);
}

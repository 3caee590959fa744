#include "Step.h"

#include "Dprintf.h"
#include "QvAttrRoute.h"
#include "QvMachine.h"
#include "QvStream.h"
#include "StepVars.h"

namespace {
const char* const NODE_REF = "Step node";
const char* const MACHINE_REF = "Step machine";
}  // namespace

#define STEP_FIELD(member) [](Step* p) -> void* { return &p->member; }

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
    };
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef STEP_FIELD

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

Step::~Step() {
    clearMachineList();
    clearNodes();
}

// ---------------------------------------------------------------- state

void Step::state(int s) {
    _prev_state = _state;
    _state = s;
    _state_change_time = (long)::time(nullptr);
}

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
    if ((v.dstginStep() || v.dstgoutStep()) && _completion_date != 0) _dstg_exit_code = _completion_code;
}

// ---------------------------------------------------------------- nodes and machines

void Step::addNode(Node* n) {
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

void Step::refreshMachineList() {
    clearMachineList();
    for (UiLink<Node>* nl = _nodes.listFirst; nl; nl = nl->next) {
        Node* n = nl->elem;
        if (!n) continue;
        n->resolveMachines();
        Node::MachineCursor mc = nullptr;
        for (QvMachine* m = n->getFirstMachine(mc); m; m = n->getNextMachine(mc)) {
            bool known = false;
            for (UiLink<QvMachine>* ml = _machines.listFirst; ml && !known; ml = ml->next)
                known = ml->elem == m || Machine::nameCompare(ml->elem->getName(), m->getName()) == 0;
            if (known) continue;
            m->get_ref(MACHINE_REF);
            _machines.insert_last(m);
        }
    }
}

// ---------------------------------------------------------------- lock

string Step::lockName() const {
    string n("Lock for Step ");
    n += id();
    return n;
}

int Step::lockValue() const {
    SemInternal* s = context_lock.sem();
    return s ? s->getValue() : 0;
}

void Step::lock(int exclusive, const char* who, int line) {
    string name = lockName();
    if (exclusive) {
        dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for write, value = %d\n", who, line, id().c_str(),
                 lockValue());
        WRITE_LOCK(context_lock, name);
        dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", who, lockValue());
    } else {
        dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read, value = %d\n", who, line, id().c_str(),
                 lockValue());
        READ_LOCK(context_lock, name);
        dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", who, lockValue());
    }
}

void Step::unlock(const char* who, int line) {
    dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", who, line, id().c_str(), lockValue());
    RELEASE_LOCK(context_lock, lockName());
}

void Step::contextLock(QvStream*) { lock(1); }

void Step::contextReadLock(QvStream*) { lock(0); }

void Step::contextUnLock(QvStream*) { unlock(); }

// ---------------------------------------------------------------- routing

int Step::route(QvStream& s) {
    int rc = Context::route(s);
    if (rc && s.isDecoding()) rc = verify_content();
    return rc;
}

int Step::verify_content() {
    refreshMachineList();
    return 1;
}

int Step::encode(QvStream& s) {
    if (!JobStep::encode(s)) return 0;
    int n = 0;
    const qv_job::Attr<Step>* t = attrs(n);
    if (!qv_job::encodeAttrs(s, this, t, n)) return 0;
    if (!qv_job::putUsage(s, QV_VarStepUsage, _usage)) return 0;
    if (!qv_attr::putObjectArrayHeader(s, QV_VarStepNodes, _nodes.size())) return 0;
    for (UiLink<Node>* l = _nodes.listFirst; l; l = l->next)
        if (!qv_job::putObject(s, l->elem)) return 0;
    return Context::encode(s);
}

int Step::decode(QV_Specification id, QvStream& s) {
    static const char* const who = "virtual int Step::decode(QV_Specification, QvStream&)";
    switch ((int)id) {
    case QV_VarStepUsage: return qv_job::getUsage(s, id, _usage);
    case QV_VarStepNodes: {
        int count = 0;
        if (!qv_attr::getObjectArrayHeader(s, id, count)) return 0;
        clearNodes();
        for (int i = 0; i < count; ++i) {
            Node* n = nullptr;
            if (!qv_job::decodeNew<Node>(s, id, QV_NodeType, Node::make, n, who)) return 0;
            if (!n) {
                dprintfx(D_ALWAYS, "%s: Step %s: a node arrived as a null object.\n", dprintf_command(),
                         this->id().c_str());
                return 0;
            }
            addNode(n);
            n->rel_ref(who);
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

int Step::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return route(s);
    return 1;
}

Element* Step::fetch(QV_Specification id) {
    int n = 0;
    const qv_job::Attr<Step>* t = attrs(n);
    const qv_job::Attr<Step>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return JobStep::fetch(id);
}

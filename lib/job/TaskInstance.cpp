/*
 * Routes a task instance through a table of its four fields, which encode, decode and fetch share;
 * an id with no row goes on to Context. The two text methods at the end derive readable forms from
 * the same fields and store nothing.
 */
#include "TaskInstance.h"

#include "QvStream.h"
#include "Status.h"

#define F(member) [](TaskInstance* p) -> void* { return &p->member; }

const qv_job::Attr<TaskInstance>* TaskInstance::attrs(int& n) {
    using namespace qv_job;
    // Each kind must agree with its member's type, since the address is passed on as void*: _cpus
    // is a vector of int and so takes K_INTS, while _id takes K_INT.
    static const Attr<TaskInstance> table[] = {
        {QV_VarTaskInstanceId, K_INT, F(_id)},
        {QV_VarTaskInstanceState, K_INT, F(_state)},
        {QV_VarTaskInstanceMachine, K_STRING, F(_machine_name)},
        {QV_VarTaskInstanceCpus, K_INTS, F(_cpus)},
    };
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef F

TaskInstance::TaskInstance() {}

TaskInstance::~TaskInstance() {
}

int TaskInstance::encode(QvStream& s) {
    int n = 0;
    const qv_job::Attr<TaskInstance>* t = attrs(n);
    if (!qv_job::encodeAttrs(s, this, t, n)) return 0;
    return Context::encode(s);
}

int TaskInstance::decode(QV_Specification id, QvStream& s) {
    int n = 0;
    const qv_job::Attr<TaskInstance>* t = attrs(n);
    const qv_job::Attr<TaskInstance>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::getAttr(s, id, a->kind, a->field(this));
    return Context::decode(id, s);
}

int TaskInstance::routeFastPath(QvStream& s) {
    // The end id is sent only if encode succeeded, so a failed body is not closed as if it were
    // whole.
    if (s.isEncoding()) {
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return route(s);
    return 1;
}

Element* TaskInstance::fetch(QV_Specification id) {
    int n = 0;
    const qv_job::Attr<TaskInstance>* t = attrs(n);
    const qv_job::Attr<TaskInstance>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return Context::fetch(id);
}


const char* TaskInstance::stateName() const { return Status::stateName(_state); }

// Built from _cpus on each call, so it follows the latest decode or setter call.
string TaskInstance::cpuUsageText() const { return qv_job::cpuRangesText(_cpus); }


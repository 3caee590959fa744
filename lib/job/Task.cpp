/*
 * Moves a task to and from a stream by means of one table that pairs each plain field's id with
 * its value kind and address. Encoding, decoding and fetching all read that table, so a row added
 * there reaches all three. The two object lists have no row: encode and decode handle them by id,
 * and fetch passes their ids to Context.
 */
#include "Task.h"

#include "QvStream.h"
#include "ResourceReq.h"
#include "TaskInstance.h"

// The address comes back untyped, so the kind beside it in the table must fit the member's real
// type: K_LONG for the long _exec_size, K_INT for the int _parallel_type.
#define F(member) [](Task* p) -> void* { return &p->member; }

const qv_job::Attr<Task>* Task::attrs(int& n) {
    using namespace qv_job;
    static const Attr<Task> table[] = {
        {QV_VarTaskName, K_STRING, F(_name)},
        {QV_VarTaskParallelType, K_INT, F(_parallel_type)},
        {QV_VarTaskExecutable, K_STRING, F(_executable)},
        {QV_VarTaskExecArgs, K_STRING, F(_exec_args)},
        {QV_VarTaskExecBase, K_STRING, F(_exec_base)},
        {QV_VarTaskExecPath, K_STRING, F(_exec_path)},
        {QV_VarTaskExecSize, K_LONG, F(_exec_size)},
    };
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef F

Task::Task() {}

Task::~Task() {
    qv_job::clearObjectList(_resource_reqs, "Task resource requirement");
    qv_job::clearObjectList(_instances, "Task instance");
}

void Task::addResourceReq(ResourceReq* o) {
    if (!o) return;
    // The reference is taken before the object is listed. Duplicates are not checked: adding the
    // same object twice takes two references.
    o->get_ref("Task resource requirement");
    _resource_reqs.insert_last(o);
}

void Task::addTaskInstance(TaskInstance* o) {
    if (!o) return;
    o->get_ref("Task instance");
    _instances.insert_last(o);
}

int Task::encode(QvStream& s) {
    int n = 0;
    const qv_job::Attr<Task>* t = attrs(n);
    if (!qv_job::encodeAttrs(s, this, t, n)) return 0;
    if (!qv_job::putObjectList(s, QV_VarTaskResourceReqs, _resource_reqs)) return 0;
    if (!qv_job::putObjectList(s, QV_VarTaskInstances, _instances)) return 0;
    return Context::encode(s);
}

int Task::decode(QV_Specification id, QvStream& s) {
    // The list ids are caught before the table lookup, which would not find them and would hand
    // them to Context::decode.
    switch ((int)id) {
        case QV_VarTaskResourceReqs:
            return qv_job::getObjectList<ResourceReq>(s, id, QV_ResourceReqType, ResourceReq::make, _resource_reqs,
                                                      "Task resource requirement");
        case QV_VarTaskInstances:
            return qv_job::getObjectList<TaskInstance>(s, id, QV_TaskInstanceType, TaskInstance::make, _instances,
                                                       "Task instance");
        default:
            break;
    }
    int n = 0;
    const qv_job::Attr<Task>* t = attrs(n);
    const qv_job::Attr<Task>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::getAttr(s, id, a->kind, a->field(this));
    return Context::decode(id, s);
}

int Task::routeFastPath(QvStream& s) {
    // Encoding closes the attribute body with QV_EndOfContext; a stream in neither mode succeeds
    // with nothing routed.
    if (s.isEncoding()) {
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return route(s);
    return 1;
}

Element* Task::fetch(QV_Specification id) {
    int n = 0;
    const qv_job::Attr<Task>* t = attrs(n);
    const qv_job::Attr<Task>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return Context::fetch(id);
}


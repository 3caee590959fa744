/*
 * Turns the common part of a step into attributes and back, and hands out the step's job.
 * Encoding, decoding and fetching share one table for the scalar fields and treat the variables
 * apart, as a nested object. Ids that neither covers go on to Context when decoding or fetching.
 * One mutex serves the job links of all steps.
 */
#include "JobStep.h"

#include "Job.h"
#include "StepVars.h"
#include "Thread.h"
#include "TransAction.h"

namespace {
const char* const VARS_REF = "JobStep variables";
}

#define JOBSTEP_FIELD(member) [](JobStep* j) -> void* { return &j->member; }

const qv_job::Attr<JobStep>* JobStep::attrs(int& n) {
    using namespace qv_job;
    // The field is passed on as void*, so the kind must fit the member's real type.
    static const Attr<JobStep> table[] = {
        {QV_VarStepId, K_STRING, JOBSTEP_FIELD(_id)},
        {QV_VarStepName, K_STRING, JOBSTEP_FIELD(_name)},
        {QV_VarStepNumber, K_INT, JOBSTEP_FIELD(_number)},
    };
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef JOBSTEP_FIELD

JobStep::JobStep() : _number(0), _vars(new StepVars), _job(nullptr) { _vars->get_ref(VARS_REF); }

JobStep::~JobStep() { _vars->rel_ref(VARS_REF); }

std::mutex& JobStep::linkMutex() {
    static std::mutex m;
    return m;
}

// The mutex is not recursive: a caller must not already hold linkMutex().
Job* JobStep::getJobRef(const char* label) {
    std::lock_guard<std::mutex> hold(linkMutex());
    Job* j = _job.load();
    // A job whose last reference is being given back has already cleared
    // the links under this mutex, so a job seen here is alive.
    if (j) j->get_ref(label);
    return j;
}

int JobStep::matches(Element* k) {
    string text;
    return k && k->to_string(text) == _id;
}

int JobStep::enableRoute() {
    Thread* t = Thread::getThread();
    TransAction* x = t ? t->currentTransaction() : nullptr;
    return x ? x->enableRoute(this) : 1;
}

int JobStep::encode(QvStream& s) {
    int n = 0;
    const qv_job::Attr<JobStep>* t = attrs(n);
    // The protected constructor makes defaultsOf() null for this class, so even an empty name or a
    // number 0 is written.
    if (!qv_job::encodeAttrs(s, this, t, n)) return 0;
    int id = QV_VarStepVars;
    // Variables outside the selection are skipped as a success, not a failure.
    if (!qv_job::wanted(id)) return 1;
    return s.route(id) && qv_job::putObject(s, _vars);
}

int JobStep::decode(QV_Specification id, QvStream& s) {
    // Decoding in place keeps the _vars pointer, and the references on it, valid.
    if (id == QV_VarStepVars) return qv_job::decodeInto(s, id, QV_StepVarsType, *_vars);
    int n = 0;
    const qv_job::Attr<JobStep>* t = attrs(n);
    const qv_job::Attr<JobStep>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::getAttr(s, id, a->kind, a->field(this));
    return Context::decode(id, s);
}

Element* JobStep::fetch(QV_Specification id) {
    if (id == QV_VarStepVars) return _vars;
    int n = 0;
    const qv_job::Attr<JobStep>* t = attrs(n);
    const qv_job::Attr<JobStep>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return Context::fetch(id);
}

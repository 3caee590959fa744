#include "StepVars.h"

#include "QvStream.h"

#define VARS_FIELD(member) [](StepVars* v) -> void* { return &v->member; }

const qv_job::Attr<StepVars>* StepVars::attrs(int& n) {
    using namespace qv_job;
    static const Attr<StepVars> table[] = {
        {QV_VarStepVarsJobClass, K_STRING, VARS_FIELD(_job_class)},
        {QV_VarStepVarsGroup, K_STRING, VARS_FIELD(_group)},
        {QV_VarStepVarsAccount, K_STRING, VARS_FIELD(_account)},
        {QV_VarStepVarsFlags, K_INT, VARS_FIELD(_flags)},
        {QV_VarStepVarsImageSize, K_LONG, VARS_FIELD(_image_size)},
        {QV_VarStepVarsComment, K_STRING, VARS_FIELD(_comment)},
        {QV_VarStepVarsIwd, K_STRING, VARS_FIELD(_iwd)},
        {QV_VarStepVarsInput, K_STRING, VARS_FIELD(_input)},
        {QV_VarStepVarsOutput, K_STRING, VARS_FIELD(_output)},
        {QV_VarStepVarsError, K_STRING, VARS_FIELD(_error)},
        {QV_VarStepVarsShell, K_STRING, VARS_FIELD(_shell)},
        {QV_VarStepVarsNotifyUser, K_STRING, VARS_FIELD(_notify_user)},
        {QV_VarStepVarsNotification, K_INT, VARS_FIELD(_notification)},
        {QV_VarStepVarsCheckpoint, K_INT, VARS_FIELD(_checkpoint)},
    };
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef VARS_FIELD

StepVars::StepVars() : _flags(0), _image_size(0) {}

StepVars::~StepVars() {}

int StepVars::encode(QvStream& s) {
    int n = 0;
    const qv_job::Attr<StepVars>* t = attrs(n);
    return qv_job::encodeAttrs(s, this, t, n) && Context::encode(s);
}

int StepVars::decode(QV_Specification id, QvStream& s) {
    int n = 0;
    const qv_job::Attr<StepVars>* t = attrs(n);
    const qv_job::Attr<StepVars>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::getAttr(s, id, a->kind, a->field(this));
    return Context::decode(id, s);
}

int StepVars::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return route(s);
    return 1;
}

Element* StepVars::fetch(QV_Specification id) {
    int n = 0;
    const qv_job::Attr<StepVars>* t = attrs(n);
    const qv_job::Attr<StepVars>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return Context::fetch(id);
}

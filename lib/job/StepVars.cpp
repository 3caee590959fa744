/*
 * Moves the variables of a job step to and from a stream and hands out single ones by id, all
 * driven by one static table. Each row of the table ties an attribute id to a value kind and to a
 * function that finds the field in a given object. Encoding walks the whole table, while decoding
 * and fetching look up one row by id and pass an id without a row on to Context. A field therefore
 * takes part in all three through its one row, and the routing entry point picks the direction
 * from the stream.
 */
#include "StepVars.h"

#include "QvStream.h"

// Expands to a lambda without captures, so a row holds no object and the address is worked out for
// whichever StepVars is passed in. The void* drops the member's type: the compiler cannot notice a
// row whose kind does not fit its member, so the two must be changed together.
#define VARS_FIELD(member) [](StepVars* v) -> void* { return &v->member; }

// Hands back the shared table and puts its row count in n. The table is static and const, so the
// pointer stays valid after the return and serves every object.
const qv_job::Attr<StepVars>* StepVars::attrs(int& n) {
    using namespace qv_job;
    // Limits take two rows each, with index 0 for the hard value and 1 for the soft one:
    // QV_VarStepVarsCpuSoftLimit leads to _limits[LIMIT_CPU][1]. Swapping the indexes would still
    // compile, but would exchange the two values.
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
        {QV_VarStepVarsLargePage, K_INT, VARS_FIELD(_large_page)},
        {QV_VarStepVarsCkptDir, K_STRING, VARS_FIELD(_ckpt_dir)},
        {QV_VarStepVarsCkptFile, K_STRING, VARS_FIELD(_ckpt_file)},
        {QV_VarStepVarsCkptExecuteDir, K_STRING, VARS_FIELD(_ckpt_execute_dir)},
        {QV_VarStepVarsCkptInterval, K_INT, VARS_FIELD(_ckpt_interval)},
        {QV_VarStepVarsSmtRequired, K_INT, VARS_FIELD(_smt_required)},
        {QV_VarStepVarsBlockingKind, K_INT, VARS_FIELD(_blocking_kind)},
        {QV_VarStepVarsBlockingValue, K_INT, VARS_FIELD(_blocking_value)},
        {QV_VarStepVarsDstgDependency, K_STRING, VARS_FIELD(_dstg_dependency)},
        {QV_VarStepVarsEnv, K_STRINGS, VARS_FIELD(_env)},
        {QV_VarStepVarsParallelPath, K_STRING, VARS_FIELD(_parallel_path)},
        {QV_VarStepVarsHold, K_INT, VARS_FIELD(_hold)},
        {QV_VarStepVarsStartDate, K_LONG, VARS_FIELD(_start_date)},
        {QV_VarStepVarsClusterOption, K_STRING, VARS_FIELD(_cluster_option)},
        {QV_VarStepVarsCpuHardLimit, K_LONG, VARS_FIELD(_limits[LIMIT_CPU][0])},
        {QV_VarStepVarsCpuSoftLimit, K_LONG, VARS_FIELD(_limits[LIMIT_CPU][1])},
        {QV_VarStepVarsDataHardLimit, K_LONG, VARS_FIELD(_limits[LIMIT_DATA][0])},
        {QV_VarStepVarsDataSoftLimit, K_LONG, VARS_FIELD(_limits[LIMIT_DATA][1])},
        {QV_VarStepVarsCoreHardLimit, K_LONG, VARS_FIELD(_limits[LIMIT_CORE][0])},
        {QV_VarStepVarsCoreSoftLimit, K_LONG, VARS_FIELD(_limits[LIMIT_CORE][1])},
        {QV_VarStepVarsFileHardLimit, K_LONG, VARS_FIELD(_limits[LIMIT_FILE][0])},
        {QV_VarStepVarsFileSoftLimit, K_LONG, VARS_FIELD(_limits[LIMIT_FILE][1])},
        {QV_VarStepVarsRssHardLimit, K_LONG, VARS_FIELD(_limits[LIMIT_RSS][0])},
        {QV_VarStepVarsRssSoftLimit, K_LONG, VARS_FIELD(_limits[LIMIT_RSS][1])},
        {QV_VarStepVarsStackHardLimit, K_LONG, VARS_FIELD(_limits[LIMIT_STACK][0])},
        {QV_VarStepVarsStackSoftLimit, K_LONG, VARS_FIELD(_limits[LIMIT_STACK][1])},
        {QV_VarStepVarsStepCpuHardLimit, K_LONG, VARS_FIELD(_limits[LIMIT_STEP_CPU][0])},
        {QV_VarStepVarsStepCpuSoftLimit, K_LONG, VARS_FIELD(_limits[LIMIT_STEP_CPU][1])},
        {QV_VarStepVarsWallClockHardLimit, K_LONG, VARS_FIELD(_limits[LIMIT_WALL_CLOCK][0])},
        {QV_VarStepVarsWallClockSoftLimit, K_LONG, VARS_FIELD(_limits[LIMIT_WALL_CLOCK][1])},
        {QV_VarStepVarsCkptTimeHardLimit, K_LONG, VARS_FIELD(_limits[LIMIT_CKPT_TIME][0])},
        {QV_VarStepVarsCkptTimeSoftLimit, K_LONG, VARS_FIELD(_limits[LIMIT_CKPT_TIME][1])},
        {QV_VarStepVarsAsHardLimit, K_LONG, VARS_FIELD(_limits[LIMIT_AS][0])},
        {QV_VarStepVarsAsSoftLimit, K_LONG, VARS_FIELD(_limits[LIMIT_AS][1])},
        {QV_VarStepVarsNprocHardLimit, K_LONG, VARS_FIELD(_limits[LIMIT_NPROC][0])},
        {QV_VarStepVarsNprocSoftLimit, K_LONG, VARS_FIELD(_limits[LIMIT_NPROC][1])},
        {QV_VarStepVarsMemlockHardLimit, K_LONG, VARS_FIELD(_limits[LIMIT_MEMLOCK][0])},
        {QV_VarStepVarsMemlockSoftLimit, K_LONG, VARS_FIELD(_limits[LIMIT_MEMLOCK][1])},
        {QV_VarStepVarsLocksHardLimit, K_LONG, VARS_FIELD(_limits[LIMIT_LOCKS][0])},
        {QV_VarStepVarsLocksSoftLimit, K_LONG, VARS_FIELD(_limits[LIMIT_LOCKS][1])},
        {QV_VarStepVarsNofileHardLimit, K_LONG, VARS_FIELD(_limits[LIMIT_NOFILE][0])},
        {QV_VarStepVarsNofileSoftLimit, K_LONG, VARS_FIELD(_limits[LIMIT_NOFILE][1])},
    };
    // Derived from the array itself, so an added or removed row needs no separate count to be kept
    // in step.
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef VARS_FIELD

StepVars::StepVars() : _flags(0), _image_size(0) {}

StepVars::~StepVars() {}

int StepVars::encode(QvStream& s) {
    int n = 0;
    const qv_job::Attr<StepVars>* t = attrs(n);
    // The table's attributes go first; if they fail, the && skips the Context part and the result
    // is 0.
    return qv_job::encodeAttrs(s, this, t, n) && Context::encode(s);
}

// Handles one attribute per call and picks its field by id, so nothing here depends on the order
// in which the attributes arrive.
int StepVars::decode(QV_Specification id, QvStream& s) {
    int n = 0;
    const qv_job::Attr<StepVars>* t = attrs(n);
    const qv_job::Attr<StepVars>* a = qv_job::findAttr(t, n, id);
    // The row's kind tells getAttr how to treat the untyped address, which points into this very
    // object.
    if (a) return qv_job::getAttr(s, id, a->kind, a->field(this));
    return Context::decode(id, s);
}

// When encoding, writes the attributes and then the end mark; when decoding, leaves the work to
// route().
int StepVars::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        int end = QV_EndOfContext;
        // The mark follows only a successful encode, so a failure returns 0 without closing the
        // context on the stream.
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return route(s);
    // A stream that is neither encoding nor decoding moves nothing and counts as success.
    return 1;
}

// Uses the same lookup as decode(), but builds the result from the field's present value instead
// of reading a stream.
Element* StepVars::fetch(QV_Specification id) {
    int n = 0;
    const qv_job::Attr<StepVars>* t = attrs(n);
    const qv_job::Attr<StepVars>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return Context::fetch(id);
}

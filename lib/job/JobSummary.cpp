/*
 * Carries a named set of step counters over a stream in two forms. The attribute form is driven by
 * one table, which encode, decode and fetch share, and leaves out values equal to those of a new
 * summary. The fast path sends the bare values in a fixed order.
 */
#include "JobSummary.h"

#include "QvStream.h"

#define SUMMARY_FIELD(member) [](JobSummary* j) -> void* { return &j->member; }

const qv_job::Attr<JobSummary>* JobSummary::attrs(int& n) {
    using namespace qv_job;
    // Encoding follows the order of these lines, while decoding looks each id up and so accepts
    // them in another order.
    static const Attr<JobSummary> table[] = {
        {QV_VarJobSummaryName, K_STRING, SUMMARY_FIELD(_name)},
        {QV_VarJobSummaryRunningCount, K_INT, SUMMARY_FIELD(_running)},
        {QV_VarJobSummaryPendingCount, K_INT, SUMMARY_FIELD(_pending)},
        {QV_VarJobSummaryWaitingCount, K_INT, SUMMARY_FIELD(_waiting)},
        {QV_VarJobSummaryHeldCount, K_INT, SUMMARY_FIELD(_held)},
        {QV_VarJobSummaryPreemptedCount, K_INT, SUMMARY_FIELD(_preempted)},
    };
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef SUMMARY_FIELD

// The zeros matter to the attribute form: a receiver never gets a counter that is 0 and relies on
// its new object holding 0 already.
JobSummary::JobSummary() : _running(0), _pending(0), _waiting(0), _held(0), _preempted(0) {}

JobSummary::JobSummary(const string& name) : JobSummary() { _name = name; }

JobSummary::~JobSummary() {}

int JobSummary::matches(Element* k) {
    string text;
    return k && k->to_string(text) == _name;
}

int JobSummary::encode(QvStream& s) {
    int n = 0;
    const qv_job::Attr<JobSummary>* t = attrs(n);
    // With the name "a", 3 running and the rest 0, only the name and the running count are written
    // before Context adds its part.
    return qv_job::encodeAttrs(s, this, t, n) && Context::encode(s);
}

int JobSummary::decode(QV_Specification id, QvStream& s) {
    int n = 0;
    const qv_job::Attr<JobSummary>* t = attrs(n);
    const qv_job::Attr<JobSummary>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::getAttr(s, id, a->kind, a->field(this));
    return Context::decode(id, s);
}

// No ids are sent, so zeros go out too and both sides must agree on this order. The chain stops at
// the first value that fails.
int JobSummary::routeFastPath(QvStream& s) {
    return s.route(_name) && s.route(_running) && s.route(_pending) && s.route(_waiting) && s.route(_held) &&
           s.route(_preempted);
}

Element* JobSummary::fetch(QV_Specification id) {
    int n = 0;
    const qv_job::Attr<JobSummary>* t = attrs(n);
    const qv_job::Attr<JobSummary>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return Context::fetch(id);
}

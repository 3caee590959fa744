/*
 * Routes, fetches and matches a scheduler's registration. One table links each routed attribute to
 * its kind and member; encode, decode and fetch work from it before they turn to Context.
 * routeFastPath names the members itself, so a new routed member must be added in both places.
 */
#include "SchedulerRegistration.h"

#include "QvStream.h"

// Yields the member's address as an untyped pointer, so the kind beside it in the table must fit
// the member's real type.
#define REG_FIELD(member) [](SchedulerRegistration* r) -> void* { return &r->member; }

const qv_job::Attr<SchedulerRegistration>* SchedulerRegistration::attrs(int& n) {
    using namespace qv_job;
    static const Attr<SchedulerRegistration> table[] = {
        {QV_VarSchedulerRegistration_scheduler_id, K_STRING, REG_FIELD(_scheduler_id)},
        {QV_VarSchedulerRegistration_scheduler_hostname, K_STRING, REG_FIELD(_hostname)},
        {QV_VarSchedulerRegistration_scheduler_port, K_INT, REG_FIELD(_port)},
        {QV_VarSchedulerRegistration_registration_time, K_LONG, REG_FIELD(_registration_time)},
    };
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef REG_FIELD

SchedulerRegistration::SchedulerRegistration() : _port(0), _registration_time(0) {}

SchedulerRegistration::~SchedulerRegistration() {}

int SchedulerRegistration::matches(Element* k) {
    string text;
    // A null key matches nothing.
    return k && k->to_string(text) == _scheduler_id;
}

int SchedulerRegistration::encode(QvStream& s) {
    int n = 0;
    const qv_job::Attr<SchedulerRegistration>* t = attrs(n);
    return qv_job::encodeAttrs(s, this, t, n) && Context::encode(s);
}

int SchedulerRegistration::decode(QV_Specification id, QvStream& s) {
    int n = 0;
    const qv_job::Attr<SchedulerRegistration>* t = attrs(n);
    const qv_job::Attr<SchedulerRegistration>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::getAttr(s, id, a->kind, a->field(this));
    return Context::decode(id, s);
}

int SchedulerRegistration::routeFastPath(QvStream& s) {
    // No ids go with the values, so both ends must keep this order; the first failure stops the
    // routing.
    return s.route(_scheduler_id) && s.route(_hostname) && s.route(_port) && s.route(_registration_time);
}

Element* SchedulerRegistration::fetch(QV_Specification id) {
    int n = 0;
    const qv_job::Attr<SchedulerRegistration>* t = attrs(n);
    const qv_job::Attr<SchedulerRegistration>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return Context::fetch(id);
}

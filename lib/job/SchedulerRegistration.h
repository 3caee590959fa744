// SchedulerRegistration: an external scheduler's registration with the
// resource manager: its id, the host and port at which it listens for
// events, and when it registered. Routed as its attributes; the fast path is
// the id, the host name, the port and the time in that order.
#ifndef QV_SCHEDULERREGISTRATION_H
#define QV_SCHEDULERREGISTRATION_H

#include "Context.h"
#include "JobRoute.h"
#include "QvString.h"

class SchedulerRegistration : public Context {
public:
    SchedulerRegistration();
    ~SchedulerRegistration() override;

    QV_Type sub_type() override { return QV_SchedulerRegistrationType; }
    const char* type_name() const override { return "SchedulerRegistration"; }

    const string& schedulerId() const { return _scheduler_id; }
    // For the registering side, which names itself.
    void schedulerId(const string& v) { _scheduler_id = v; }
    const string& schedulerHostname() const { return _hostname; }
    void schedulerHostname(const string& v) { _hostname = v; }
    int schedulerPort() const { return _port; }
    void schedulerPort(int v) { _port = v; }
    long registrationTime() const { return _registration_time; }
    void registrationTime(long v) { _registration_time = v; }
    // Whether events are queued for the scheduler (not routed: a new or
    // reloaded registration has its queue enabled).
    int queueEnabled() const { return _queue_enabled; }
    void queueEnabled(int v) { _queue_enabled = v; }

    virtual Element* key() { return Element::allocate_string(_scheduler_id); }
    virtual int matches(Element* k);
    virtual int enableRoute() { return 1; }

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    using Context::fetch;
    Element* fetch(QV_Specification id) override;

    static Context* createNew() { return new SchedulerRegistration; }

private:
    static const qv_job::Attr<SchedulerRegistration>* attrs(int& n);

    string _scheduler_id;
    string _hostname;
    int _port;
    long _registration_time;
    int _queue_enabled = 1;
};

#endif

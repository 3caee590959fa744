// RmEvent: what the resource manager tells registered schedulers (jobs added
// and deleted, step changes, machines configured, updated or down, job
// managers and the resource manager up or down), and what job managers tell
// the resource manager about their jobs. One class per event kind; each has
// its object type (sub_type) and a factory (createNew) to register with the
// context factory under that type.
//
// Routing. Attribute form (route): the kind as QV_VarResourceManagerEvent_
// event_type, then the class's members as their QV_VarResourceManagerEvent_*
// attributes. Fast path: int kind, then the members in a fixed order, nested
// jobs, steps and machines as whole objects. A decoder refuses a kind that is
// not its class's, and an event that lacks what its kind needs (a job to add,
// a step to update, a machine of a machine event, a known step state). The
// scheduler id says which scheduler an event is meant for; it stays with the
// sender and is not routed.
//
// convertToEvent() turns the event into its client record (RmEventData.h),
// released with freeEventData; the record holds references or copies of its
// own, so it and the event may be freed in either order.
#ifndef QV_RMEVENT_H
#define QV_RMEVENT_H

#include <time.h>

#include "Context.h"
#include "ContextFactory.h"
#include "JobTypes.h"
#include "MachineRouter.h"
#include "QvString.h"
#include "RmEventData.h"
#include "SimpleVector.h"
#include "Vector.h"

class Job;
class QvMachine;
class Step;

class RmEvent : public Context {
public:
    ~RmEvent() override;

    const char* type_name() const override { return "RmEvent"; }
    qvr_event_type eventType() const { return _event_type; }
    const string& schedulerId() const { return _scheduler_id; }
    void schedulerId(const string& id) { _scheduler_id = id; }

    // Decoding ends with verify_content().
    int route(QvStream& s) override;
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    using Context::fetch;
    Element* fetch(QV_Specification id) override;

    // ---- list element: events are never merged, each one received is new ----
    virtual Element* key() { return Element::allocate_int((int)_event_type); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }

    // ---- event operations ----
    // A new client record of the event (free it with freeEventData), null
    // when memory runs out.
    virtual qvr_event* convertToEvent();
    // The event's name for the logs (the kind's name).
    virtual const char* eventName() const { return event_type_name(_event_type); }

protected:
    explicit RmEvent(qvr_event_type kind);

    // The members of a class: attribute form, one received attribute, fast path.
    virtual int encodeMembers(QvStream&) { return 1; }
    virtual int decodeMember(QV_Specification id, QvStream& s) { return Context::decode(id, s); }
    virtual int routeMembersFast(QvStream&) { return 1; }
    // The record's data for the kind: 1 with `data` set (null for none), 0 when memory runs out.
    virtual int makeEventData(void*& data) {
        data = nullptr;
        return 1;
    }

private:
    int checkKind(int received);

    qvr_event_type _event_type;
    string _scheduler_id;
};

// ---------------------------------------------------------------- jobs

class AddJobRmEvent : public RmEvent {
public:
    AddJobRmEvent();
    ~AddJobRmEvent() override;
    QV_Type sub_type() override { return QV_ResourceManagerAddJobEventType; }
    const char* type_name() const override { return "AddJobRmEvent"; }
    static Context* createNew() { return new AddJobRmEvent; }

    Job* job() const { return _job; }
    // The job to add (the event takes a reference).
    void job(Job* j);
    int verify_content() override;

protected:
    int encodeMembers(QvStream& s) override;
    int decodeMember(QV_Specification id, QvStream& s) override;
    int routeMembersFast(QvStream& s) override;
    int makeEventData(void*& data) override;

private:
    Job* _job;
};

class DeleteJobRmEvent : public RmEvent {
public:
    DeleteJobRmEvent() : RmEvent(QVR_JOB_DELETE_EVENT) {}
    ~DeleteJobRmEvent() override {}
    QV_Type sub_type() override { return QV_ResourceManagerDeleteJobEventType; }
    const char* type_name() const override { return "DeleteJobRmEvent"; }
    static Context* createNew() { return new DeleteJobRmEvent; }

    const string& jobId() const { return _job_id; }
    void jobId(const string& id) { _job_id = id; }

protected:
    int encodeMembers(QvStream& s) override;
    int decodeMember(QV_Specification id, QvStream& s) override;
    int routeMembersFast(QvStream& s) override;
    int makeEventData(void*& data) override;

private:
    string _job_id;
};

class JobStateChangeRmEvent : public RmEvent {
public:
    JobStateChangeRmEvent();
    ~JobStateChangeRmEvent() override {}
    QV_Type sub_type() override { return QV_ResourceManagerJobStateChangeEventType; }
    const char* type_name() const override { return "JobStateChangeRmEvent"; }
    static Context* createNew() { return new JobStateChangeRmEvent; }

    const string& stepId() const { return _step_id; }
    void stepId(const string& v) { _step_id = v; }
    qvr_step_state newState() const { return (qvr_step_state)_new_state; }
    void newState(qvr_step_state s) { _new_state = (int)s; }
    unsigned int stateFlags() const { return _state_flags; }
    void stateFlags(unsigned int f) { _state_flags = f; }
    const string& rejectingMachine() const { return _rejecting_machine; }
    void rejectingMachine(const string& v) { _rejecting_machine = v; }
    // The usage of the step, null when the event carries none.
    const rusage64* usage() const { return _has_usage ? &_usage : nullptr; }
    void usage(const rusage64* u);
    time_t completionDate() const { return (time_t)_completion_date; }
    void completionDate(time_t t) { _completion_date = (long)t; }
    int completionCode() const { return _completion_code; }
    void completionCode(int c) { _completion_code = c; }
    int verify_content() override;

protected:
    int encodeMembers(QvStream& s) override;
    int decodeMember(QV_Specification id, QvStream& s) override;
    int routeMembersFast(QvStream& s) override;
    int makeEventData(void*& data) override;

private:
    string _step_id;
    int _new_state;
    unsigned int _state_flags;
    string _rejecting_machine;
    int _has_usage;
    rusage64 _usage;
    long _completion_date;
    int _completion_code;
};

class AllJobsRmEvent : public RmEvent {
public:
    AllJobsRmEvent();
    ~AllJobsRmEvent() override;
    QV_Type sub_type() override { return QV_ResourceManagerAllJobsEventType; }
    const char* type_name() const override { return "AllJobsRmEvent"; }
    static Context* createNew() { return new AllJobsRmEvent; }

    // Appends a job (the event takes a reference; null is ignored).
    void addJob(Job* j);
    int jobCount() const { return _jobs.size(); }
    Job* job(int i) const { return i >= 0 && i < _jobs.count ? _jobs.rep[i] : nullptr; }

protected:
    int encodeMembers(QvStream& s) override;
    int decodeMember(QV_Specification id, QvStream& s) override;
    int routeMembersFast(QvStream& s) override;
    int makeEventData(void*& data) override;

private:
    void clearJobs();
    int decodeJobs(QvStream& s, int id, int count);

    SimpleVector<Job*> _jobs;
};

class UpdateStepRmEvent : public RmEvent {
public:
    UpdateStepRmEvent();
    ~UpdateStepRmEvent() override;
    QV_Type sub_type() override { return QV_ResourceManagerUpdateStepEventType; }
    const char* type_name() const override { return "UpdateStepRmEvent"; }
    static Context* createNew() { return new UpdateStepRmEvent; }

    Step* step() const { return _step; }
    // The new step (the event takes a reference).
    void step(Step* s);
    int verify_content() override;

protected:
    int encodeMembers(QvStream& s) override;
    int decodeMember(QV_Specification id, QvStream& s) override;
    int routeMembersFast(QvStream& s) override;
    int makeEventData(void*& data) override;

private:
    Step* _step;
};

class JobIdChangedRmEvent : public RmEvent {
public:
    JobIdChangedRmEvent() : RmEvent(QVR_JOB_ID_CHANGE_EVENT), _old_step_list(0, 5), _new_step_list(0, 5) {}
    ~JobIdChangedRmEvent() override {}
    QV_Type sub_type() override { return QV_ResourceManagerJobIdChangeEventType; }
    const char* type_name() const override { return "JobIdChangedRmEvent"; }
    static Context* createNew() { return new JobIdChangedRmEvent; }

    const string& oldJobId() const { return _old_job_id; }
    void oldJobId(const string& v) { _old_job_id = v; }
    const string& newJobId() const { return _new_job_id; }
    void newJobId(const string& v) { _new_job_id = v; }
    const string& newJobMgr() const { return _new_job_mgr; }
    void newJobMgr(const string& v) { _new_job_mgr = v; }
    Vector<string>& oldStepList() { return _old_step_list; }
    Vector<string>& newStepList() { return _new_step_list; }

protected:
    int encodeMembers(QvStream& s) override;
    int decodeMember(QV_Specification id, QvStream& s) override;
    int routeMembersFast(QvStream& s) override;
    int makeEventData(void*& data) override;

private:
    string _old_job_id;
    string _new_job_id;
    string _new_job_mgr;
    Vector<string> _old_step_list;
    Vector<string> _new_step_list;
};

// ---------------------------------------------------------------- machines

// The events that carry a machine object (configured, updated, adapters updated);
// a received one must carry at least one machine, the first is the event's.
class MachineRmEvent : public RmEvent {
public:
    ~MachineRmEvent() override {}
    QvMachine* machine() const { return _hosts.host(0); }
    // The machine of the event (replacing any earlier one; the event takes a reference).
    void machine(QvMachine* m);
    MachineRouter& hosts() { return _hosts; }
    int verify_content() override;

protected:
    explicit MachineRmEvent(qvr_event_type kind) : RmEvent(kind) {}
    int encodeMembers(QvStream& s) override;
    int decodeMember(QV_Specification id, QvStream& s) override;
    int routeMembersFast(QvStream& s) override;
    int makeEventData(void*& data) override;

private:
    MachineRouter _hosts;
};

class MachineConfigRmEvent : public MachineRmEvent {
public:
    MachineConfigRmEvent() : MachineRmEvent(QVR_MACHINE_CONFIG_EVENT) {}
    QV_Type sub_type() override { return QV_ResourceManagerMachineConfigEventType; }
    const char* type_name() const override { return "MachineConfigRmEvent"; }
    static Context* createNew() { return new MachineConfigRmEvent; }
};

class MachineUpdateRmEvent : public MachineRmEvent {
public:
    MachineUpdateRmEvent() : MachineRmEvent(QVR_MACHINE_UPDATE_EVENT) {}
    QV_Type sub_type() override { return QV_ResourceManagerMachineUpdateEventType; }
    const char* type_name() const override { return "MachineUpdateRmEvent"; }
    static Context* createNew() { return new MachineUpdateRmEvent; }
};

class MachineUpdateAdapterRmEvent : public MachineRmEvent {
public:
    MachineUpdateAdapterRmEvent() : MachineRmEvent(QVR_MACHINE_UPDATE_ADAPTER_EVENT) {}
    QV_Type sub_type() override { return QV_ResourceManagerUpdateAdapterEventType; }
    const char* type_name() const override { return "MachineUpdateAdapterRmEvent"; }
    static Context* createNew() { return new MachineUpdateAdapterRmEvent; }
};

class AllMachinesRmEvent : public RmEvent {
public:
    AllMachinesRmEvent() : RmEvent(QVR_ALL_MACHINES_EVENT) {}
    ~AllMachinesRmEvent() override {}
    QV_Type sub_type() override { return QV_ResourceManagerAllMachinesEventType; }
    const char* type_name() const override { return "AllMachinesRmEvent"; }
    static Context* createNew() { return new AllMachinesRmEvent; }

    // Appends a machine (the event takes a reference; null is ignored).
    void addMachine(QvMachine* m) { _hosts.addHost(m); }
    MachineRouter& hosts() { return _hosts; }

protected:
    int encodeMembers(QvStream& s) override;
    int decodeMember(QV_Specification id, QvStream& s) override;
    int routeMembersFast(QvStream& s) override;
    int makeEventData(void*& data) override;

private:
    MachineRouter _hosts;
};

// The events that carry a machine's name (a machine down, a job manager up or down).
class MachineNameRmEvent : public RmEvent {
public:
    ~MachineNameRmEvent() override {}
    const string& machineName() const { return _machine_name; }
    void machineName(const string& name) { _machine_name = name; }

protected:
    explicit MachineNameRmEvent(qvr_event_type kind) : RmEvent(kind) {}
    int encodeMembers(QvStream& s) override;
    int decodeMember(QV_Specification id, QvStream& s) override;
    int routeMembersFast(QvStream& s) override;
    int makeEventData(void*& data) override;

private:
    string _machine_name;
};

class MachineDownRmEvent : public MachineNameRmEvent {
public:
    MachineDownRmEvent() : MachineNameRmEvent(QVR_MACHINE_DOWN_EVENT) {}
    QV_Type sub_type() override { return QV_ResourceManagerMachineDownEventType; }
    const char* type_name() const override { return "MachineDownRmEvent"; }
    static Context* createNew() { return new MachineDownRmEvent; }
};

class JobMgrUpRmEvent : public MachineNameRmEvent {
public:
    JobMgrUpRmEvent() : MachineNameRmEvent(QVR_JOB_MGR_UP_EVENT) {}
    QV_Type sub_type() override { return QV_ResourceManagerJobMgrUpEventType; }
    const char* type_name() const override { return "JobMgrUpRmEvent"; }
    static Context* createNew() { return new JobMgrUpRmEvent; }
};

class JobMgrDownRmEvent : public MachineNameRmEvent {
public:
    JobMgrDownRmEvent() : MachineNameRmEvent(QVR_JOB_MGR_DOWN_EVENT) {}
    QV_Type sub_type() override { return QV_ResourceManagerJobMgrDownEventType; }
    const char* type_name() const override { return "JobMgrDownRmEvent"; }
    static Context* createNew() { return new JobMgrDownRmEvent; }
};

// ---------------------------------------------------------------- the resource manager

class ResourceManagerUpRmEvent : public RmEvent {
public:
    ResourceManagerUpRmEvent() : RmEvent(QVR_RESOURCE_MGR_UP_EVENT) {}
    QV_Type sub_type() override { return QV_ResourceManagerUpEventType; }
    const char* type_name() const override { return "ResourceManagerUpRmEvent"; }
    static Context* createNew() { return new ResourceManagerUpRmEvent; }
};

class ResourceManagerDownRmEvent : public RmEvent {
public:
    ResourceManagerDownRmEvent() : RmEvent(QVR_RESOURCE_MGR_DOWN_EVENT) {}
    QV_Type sub_type() override { return QV_ResourceManagerDownEventType; }
    const char* type_name() const override { return "ResourceManagerDownRmEvent"; }
    static Context* createNew() { return new ResourceManagerDownRmEvent; }
};

// ---------------------------------------------------------------- factories

// One event class: its object type, its kind and its factory.
struct RmEventFactory {
    QV_Type type;
    qvr_event_type kind;
    ContextFactory::Allocator create;
};

// The fifteen event classes, for the process that registers them with the
// context factory (ContextFactory::add_context_allocator(type, create)).
const RmEventFactory* rmEventFactories(int& n);

#endif

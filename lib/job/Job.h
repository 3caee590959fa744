// Job: a job as its job manager (schedd) holds it: its id ("host.number"),
// name and number, the schedd that holds it, the host it was submitted
// from, its queue and completion dates, its owner's credential and its steps
// in order (StepList).
//
// Routing: the id first, then the attributes, the credential and the step
// list as nested objects; the fast path is the same attribute body without
// the type id. Every job model class is registered with the context factory
// when this library is linked in (registerJobModelTypes), so a process can
// decode jobs without registering anything itself.
//
// The job's lock ("Lock for Job <id>") guards changes; take it before the
// lock of any of its steps.
#ifndef QV_JOB_H
#define QV_JOB_H

#include <time.h>

#include "Context.h"
#include "JobRoute.h"
#include "QvString.h"
#include "Semaphore.h"
#include "StepList.h"

class Credential;

class Job : public Context {
public:
    typedef StepList::cursor_t StepCursor;

    Job();
    ~Job() override;

    QV_Type sub_type() override { return QV_JobType; }
    const char* type_name() const override { return "Job"; }

    const string& id() const { return _id; }
    void id(const string& v) { _id = v; }
    const string& name() const { return _name; }
    void name(const string& v) { _name = v; }
    int number() const { return _number; }
    void number(int v) { _number = v; }
    // The host name of the schedd that holds the job (its job manager).
    const string& scheddHost() const { return _schedd_host; }
    void scheddHost(const string& v) { _schedd_host = v; }
    const string& submitHost() const { return _submit_host; }
    void submitHost(const string& v) { _submit_host = v; }
    time_t queueDate() const { return (time_t)_queue_date; }
    void queueDate(time_t t) { _queue_date = (long)t; }
    time_t completionDate() const { return (time_t)_completion_date; }
    void completionDate(time_t t) { _completion_date = (long)t; }
    int apiPort() const { return _api_port; }
    void apiPort(int v) { _api_port = v; }
    int queueKey() const { return _queue_key; }
    void queueKey(int v) { _queue_key = v; }
    const string& schedulerId() const { return _scheduler_id; }
    void schedulerId(const string& v) { _scheduler_id = v; }

    // The owner (no reference for the caller), null when the job has none.
    Credential* credential() const { return _credential; }
    // Replaces the credential, taking a reference on the new one.
    void credential(Credential* c);

    // ---- steps ----
    StepList& stepList() { return _steps; }
    int stepCount() const { return _steps.size(); }
    JobStep* getFirstJobStep(StepCursor& cur) { return _steps.first(cur); }
    JobStep* getNextJobStep(StepCursor& cur) { return _steps.next(cur); }
    // Appends a step; it belongs to this job from then on.
    void addStep(JobStep* s) { _steps.addStep(s); }

    // ---- lock ----
    void lock(int exclusive, const char* who = __builtin_FUNCTION());
    void unlock(const char* who = __builtin_FUNCTION());
    // The job's lock is its context lock (a context's own lock, unused otherwise).
    Semaphore& jobLock() { return context_lock; }
    string lockName() const;
    void contextLock(QvStream*) override;
    void contextReadLock(QvStream*) override;
    void contextUnLock(QvStream*) override;

    // The last reference also clears the job link of its steps before the
    // job goes, so JobStep::getJobRef never hands out a dying job.
    int rel_ref(const char* label) override;

    // ---- list element ----
    virtual Element* key() { return Element::allocate_string(_id); }
    virtual int matches(Element* k);
    virtual int enableRoute() { return 1; }

    // ---- routing ----
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    using Context::fetch;
    Element* fetch(QV_Specification id) override;

    static Context* createNew() { return new Job; }
    static Job* make() { return new Job; }

private:
    static const qv_job::Attr<Job>* attrs(int& n);
    int lockValue() const;

    string _id;
    string _name;
    int _number;
    string _schedd_host;
    string _submit_host;
    long _queue_date;
    long _completion_date;
    int _api_port;
    int _queue_key;
    string _scheduler_id;
    Credential* _credential;  // referenced
    StepList _steps;
};

// Registers the job model classes (jobs, steps, step lists, step variables,
// nodes, credentials, job summaries) with the context factory. Runs once when
// the library is loaded; calling it again does no harm.
void registerJobModelTypes();

#endif

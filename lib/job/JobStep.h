// JobStep: what every step of a job has: its id ("host.job.step"), name and
// number, its variables (StepVars, always present) and the job it belongs to.
// Step derives from it and adds the state, the usage, the nodes and machines.
//
// The job is a back link, not a reference: the job's step list holds the
// step. A step that outlives its job (held by somebody after the job went)
// has no job; getJobRef() hands out the job with a reference so that it stays
// valid while the caller uses it.
//
// In lists a step is keyed by its id; whether it is routed is the current
// transaction's choice (TransAction::enableRoute), every step when none runs.
#ifndef QV_JOBSTEP_H
#define QV_JOBSTEP_H

#include <atomic>
#include <mutex>

#include "Context.h"
#include "JobRoute.h"
#include "QvString.h"

class Job;
class StepVars;

class JobStep : public Context {
public:
    ~JobStep() override;

    const string& id() const { return _id; }
    void id(const string& v) { _id = v; }
    const string& name() const { return _name; }
    void name(const string& v) { _name = v; }
    int number() const { return _number; }
    void number(int v) { _number = v; }
    StepVars& stepVars() { return *_vars; }
    const StepVars& stepVars() const { return *_vars; }

    // The job of the step (no reference), null when it has none.
    Job* getJob() const { return _job.load(); }
    // The job with a reference taken with `label`, null when it has none.
    Job* getJobRef(const char* label);

    // ---- list element ----
    virtual Element* key() { return Element::allocate_string(_id); }
    virtual int matches(Element* k);
    virtual int enableRoute();

    // ---- routing: id, name, number, variables ----
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    using Context::fetch;
    Element* fetch(QV_Specification id) override;

    // Guards the links between jobs and their steps.
    static std::mutex& linkMutex();

protected:
    JobStep();

private:
    friend class Job;
    friend class StepList;
    static const qv_job::Attr<JobStep>* attrs(int& n);
    // Under linkMutex().
    void setJob(Job* j) { _job.store(j); }

    string _id;
    string _name;
    int _number;
    StepVars* _vars;  // referenced
    std::atomic<Job*> _job;
};

#endif

// StepList: the steps of a job in the job's order, a ContextList of JobStep
// that holds one reference on each step and never deletes one itself (the
// last reference does). A step linked into the list of a job belongs to that
// job (JobStep::getJob) until it is taken out again.
#ifndef QV_STEPLIST_H
#define QV_STEPLIST_H

#include "ContextList.h"
#include "JobStep.h"

class Job;

class StepList : public ContextList<JobStep> {
public:
    explicit StepList(Job* owner = nullptr);
    ~StepList() override;

    QV_Type sub_type() override { return QV_StepListType; }
    const char* type_name() const override { return "StepList"; }

    Job* job() const { return _owner; }

    // Appends a step (taking a reference); null is ignored.
    void addStep(JobStep* s);
    // Takes a step out and gives back the list's reference: 1, or 0 when
    // the step is not in the list.
    int removeStep(JobStep* s);
    // The step of that id (no reference), null when none.
    JobStep* findStep(const string& id);

    void actionOnInsert(JobStep* s) override;
    void actionOnDelete(JobStep* s) override;

    static Context* createNew() { return new StepList; }

private:
    friend class Job;
    // Clears the job link of every step that still names the owner.
    void detachSteps();

    Job* _owner;
};

#endif

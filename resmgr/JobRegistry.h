// JobRegistry: the jobs and job steps the schedds hold, as they report them
// (command 203), kept in two locked indexes of the daemon: the steps by step
// id and the jobs by job id. Every step of a registered job is also in the
// step index under its own id (unless another job's step of that id was
// there first).
//
// Locks: each index has its own (the step index lock is traced as
// "steppath.lock"); changes to one job or step are made under that object's
// own lock, the job's before the step's. No index lock is held while an
// object lock is waited for, except in deleteJob, which holds the step index
// exclusively from its first step check to its last removal and takes the job
// index only after releasing it. Lookups hand out references, so an object
// stays valid after it has left the index until its last holder lets go.
//
// Walks of an index under its shared lock each use a cursor of their own, so
// queries and hasRunningJob may walk at the same time.
//
// Removal by id takes a step out of the step index only when the indexed
// object is the very step of the job being removed: a step of another job
// that has the same id stays indexed.
#ifndef QV_RESMGR_JOBREGISTRY_H
#define QV_RESMGR_JOBREGISTRY_H

#include <time.h>

#include <vector>

#include "BTreeManager.h"
#include "QvString.h"
#include "Vector.h"

class Job;
class JobPowerHost;
class QvMachine;
class Step;
class UserCommand;
struct qvr_state_change_event_data;

class JobRegistry {
public:
    // `power` (none: no power management) is asked which nodes a removed
    // job leaves to be switched.
    JobRegistry(BTreeManager<Step, string>& steps, BTreeManager<Job, string>& jobs, JobPowerHost* power = nullptr);

    // 0 when added, -1 when a job of that id is registered (nothing changes).
    int addJob(Job* job);
    // Replaces the registered job of that id (or adds it); addJob's result.
    int updateJob(Job* job);
    // Replaces the registered step of that id in the index and in its job's
    // step list: 0, or -1 when no such step is registered.
    int updateStep(Step* step);
    // 0 when removed, -1 when not registered, -2 when refused because a step
    // is running-like (the job and its steps stay).
    int deleteJob(string& job_id);
    // Sets the job's job manager: 0, or -1 when the job is not registered.
    int changeJobMgr(string& job_id, string& new_jobmgr);
    // 0, or -1 when the step is not registered.
    int changeStepState(qvr_state_change_event_data* data);
    // Sets a step's eligibility time: 0, or -1 when the step is not registered.
    int setEligible(const string& step_id, time_t when);

    // Appends the job's steps that the command's check_step accepts, each
    // with a reference for the caller.
    void scan_steps(Vector<Step*>* list, string* job_id, UserCommand* cmd);
    // Whether the step holds or is about to hold machines (idle included).
    static bool isRunningLike(Step* step);
    // 1 when a running-like step uses the machine (the same object or a
    // machine of the same name), else 0.
    int hasRunningJob(QvMachine* m);

    // Every registered step (in step-id order), each with a reference taken
    // under the step index lock held shared.
    void collectSteps(std::vector<Step*>& out, const char* label);
    // The object of that id with a reference, or null.
    Step* findStep(const string& id);
    Job* findJob(const string& id);

    BTreeManager<Step, string>& global_steppath;
    BTreeManager<Job, string>& jobpath;

private:
    JobPowerHost* power_;
    // Removes the job's steps from the step index (caller holds it
    // exclusively), each only when the indexed object is that step.
    void removeStepsOf(Job* job, bool log);
};

// The cut of an id at its first at-sign ("h.1@x" -> "h.1").
string cutAtSign(const string& id);

#endif

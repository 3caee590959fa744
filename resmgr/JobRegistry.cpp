/*
 * Registers jobs and their steps in two indexes keyed by id, and replaces, changes, removes and
 * searches them there. Lookups with find() hand the caller a reference, which RefHold or an
 * explicit rel_ref() gives back; the do_ calls run under an index lock that the method has already
 * taken. The locks of the two indexes are taken one after the other and not held together. Before
 * an entry is removed it is compared with the object meant, because another thread may have put a
 * different one under the same id.
 */
#include "JobRegistry.h"

#include <string.h>

#include "Dprintf.h"
#include "Job.h"
#include "JobPowerHost.h"
#include "LockHold.h"
#include "Machine.h"
#include "QueryCmd.h"
#include "QvMachine.h"
#include "RefHold.h"
#include "RmEventData.h"
#include "Step.h"
#include "Thread.h"

namespace {

// Null for a job step that is not a Step; stepsOf() leaves such entries out.
Step* asStep(JobStep* s) { return dynamic_cast<Step*>(s); }

// The steps of a job in its order, each with a reference (the job's list may
// change once its lock is released).
void stepsOf(Job* job, std::vector<Step*>& out, const char* label) {
    job->lock(0, label);
    Job::StepCursor cur;
    for (JobStep* js = job->getFirstJobStep(cur); js; js = job->getNextJobStep(cur)) {
        Step* s = asStep(js);
        if (!s) continue;
        s->get_ref(label);
        out.push_back(s);
    }
    job->unlock(label);
}

void releaseAll(std::vector<Step*>& v, const char* label) {
    for (Step* s : v) s->rel_ref(label);
    v.clear();
}

}  // namespace

// Cuts at the first '@': "s.3.0@h" becomes "s.3.0". An id without the sign comes back unchanged,
// and one that begins with it becomes empty.
string cutAtSign(const string& id) {
    const char* t = id.c_str();
    const char* at = strchr(t, '@');
    return at ? string(t, (int)(at - t)) : id;
}

JobRegistry::JobRegistry(BTreeManager<Step, string>& steps, BTreeManager<Job, string>& jobs, JobPowerHost* power)
    : global_steppath(steps), jobpath(jobs), power_(power) {}

// The step comes with a reference the caller must release; null when the id is not registered. The
// copy is there because find() is given a pointer to a string that is not const.
Step* JobRegistry::findStep(const string& id) {
    string key(id);
    return global_steppath.find(&key);
}

Job* JobRegistry::findJob(const string& id) {
    string key(id);
    return jobpath.find(&key);
}

void JobRegistry::collectSteps(std::vector<Step*>& out, const char* label) {
    // Each reference is taken while the shared lock still keeps the step in the index, so the
    // steps stay valid after the lock is gone even if they are removed. The steps are appended to
    // `out`, and the caller releases every one.
    READ_LOCK_HOLD(hold, global_steppath.lock, "steppath.lock");
    out.reserve(out.size() + (size_t)global_steppath.do_count());
    BTreeManager<Step, string>::Cursor_t cursor;
    for (Step* s = global_steppath.first(cursor); s; s = global_steppath.next(cursor)) {
        s->get_ref(label);
        out.push_back(s);
    }
}

// ---------------------------------------------------------------- add, replace

int JobRegistry::addJob(Job* job) {
    // The job index comes first and acts as the gate: a duplicate job id returns -1 before any
    // step is touched. A duplicate step id is only logged, and the result is still 0. Between the
    // two locks the job can already be found while its steps cannot.
    static const char* const who = "int ResMgrDaemon::addJob(Job*)";
    if (!job) return -1;
    string key(job->id());
    int added;
    {
        WRITE_LOCK_HOLD(hold, jobpath.lock, "jobpath");
        added = jobpath.do_enqueue(job, &key);
    }
    if (!added) {
        dprintfx(D_ALWAYS, "%s: Job %s already exists in jobpath\n", who, key.c_str());
        return -1;
    }
    dprintfx(D_FULLDEBUG, "%s: Job %s added to jobpath\n", who, key.c_str());

    std::vector<Step*> steps;
    stepsOf(job, steps, who);
    {
        WRITE_LOCK_HOLD(hold, global_steppath.lock, "steppath.lock");
        for (Step* s : steps) {
            string sid(s->id());
            if (global_steppath.do_enqueue(s, &sid))
                dprintfx(D_FULLDEBUG, "%s: Step %s added to steppath\n", who, sid.c_str());
            else
                dprintfx(D_ALWAYS, "%s: Step %s already exists in steppath\n", who, sid.c_str());
        }
    }
    releaseAll(steps, who);
    return 0;
}

// The caller holds the step index lock exclusively, and the lock check below insists on it. `log`
// is false when a job is being replaced, which keeps the removal out of the log.
void JobRegistry::removeStepsOf(Job* job, bool log) {
    LOCK_HELD_EXCLUSIVE(global_steppath.lock);
    static const char* const who = "int ResMgrDaemon::deleteJob(string&)";
    std::vector<Step*> steps;
    stepsOf(job, steps, who);
    for (Step* s : steps) {
        string sid(s->id());
        // Only this job's own step leaves the index: another job's step of
        // the same id stays where it is.
        if (global_steppath.do_get(&sid) != s) continue;
        global_steppath.do_dequeue(&sid);
        if (log) dprintfx(D_FULLDEBUG, "%s: Step %s removed from steppath\n", who, sid.c_str());
    }
    releaseAll(steps, who);
}

int JobRegistry::updateJob(Job* job) {
    // Replaces by removing the old job, then its steps, and then adding the new job; an unknown id
    // is simply added. For a moment the id is in neither index, and if another thread registers it
    // in that gap, addJob() returns -1.
    static const char* const who = "int ResMgrDaemon::updateJob(Job*)";
    if (!job) return -1;
    string key(job->id());
    // This reference keeps the old job alive after it leaves the index, since removeStepsOf()
    // still has to walk its steps.
    RefHold<Job> old = RefHold<Job>::adopt(jobpath.find(&key), who);
    if (old) {
        {
            WRITE_LOCK_HOLD(hold, jobpath.lock, "jobpath");
            // Only the object found leaves the index (it may have been replaced meanwhile).
            if (jobpath.do_get(&key) == old.get()) jobpath.do_dequeue(&key);
        }
        {
            WRITE_LOCK_HOLD(hold, global_steppath.lock, "steppath.lock");
            removeStepsOf(old.get(), false);
        }
        old.reset();
    } else {
        dprintfx(D_FULLDEBUG, "%s: Job %s does not exists in jobpath, job will be added\n", who, key.c_str());
    }
    return addJob(job);
}

int JobRegistry::updateStep(Step* step) {
    // Unlike updateJob(), this does not add what is missing: an unknown step id returns -1 and
    // changes nothing.
    static const char* const who = "int ResMgrDaemon::updateStep(Step*)";
    if (!step) return -1;
    string key(step->id());
    RefHold<Step> old = RefHold<Step>::adopt(global_steppath.find(&key), who);
    if (!old) {
        dprintfx(D_FULLDEBUG, "%s: Step %s not found, step can not be updated\n", who, key.c_str());
        return -1;
    }
    RefHold<Job> job = RefHold<Job>::adopt(old->getJobRef(who), who);
    // The job stays locked exclusively for the whole exchange, so a reader that takes the job's
    // lock, as stepsOf() does, cannot see its step list between removeStep() and addStep(). The
    // step's lock is taken after the job's and released before it.
    if (job)
        job->lock(1, who);
    else
        dprintfx(D_LOCKING, "%s: Attempt to lock null Job exclusive at line %d\n", who, __LINE__);
    old->lock(1, who, __LINE__);

    {
        WRITE_LOCK_HOLD(hold, global_steppath.lock, "steppath.lock");
        if (global_steppath.do_get(&key) == old.get()) global_steppath.do_dequeue(&key);
    }
    if (job) {
        job->stepList().removeStep(old.get());
        job->stepList().addStep(step);
    }
    // Done before the new step enters the index, so whoever finds it there gets it with its
    // machine list refreshed.
    step->refreshMachineList();
    {
        WRITE_LOCK_HOLD(hold, global_steppath.lock, "steppath.lock");
        if (!global_steppath.do_enqueue(step, &key))
            dprintfx(D_ALWAYS, "%s: Step %s already exists in steppath\n", who, key.c_str());
    }

    // Both locks are released before the references, because either reference may be the last one
    // and take the locked object with it.
    old->unlock(who, __LINE__);
    if (job) job->unlock(who);
    job.reset();
    old.reset();
    return 0;
}

// ---------------------------------------------------------------- delete

int JobRegistry::deleteJob(string& job_id) {
    // Returns 0 when the job is removed, -1 when the id is unknown and -2 when a step still runs;
    // in the last case both indexes keep their entries.
    static const char* const who = "int ResMgrDaemon::deleteJob(string&)";
    RefHold<Job> job = RefHold<Job>::adopt(jobpath.find(&job_id), who);
    if (!job) {
        dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", who, job_id.c_str());
        return -1;
    }
    const bool s3 = power_ && power_->s3Support();
    Vector<string>* nodes = new Vector<string>(0, 5);
    bool running = false;

    std::vector<Step*> steps;
    stepsOf(job.get(), steps, who);
    // Held from the running check to the last removal, so the index entries that were checked
    // cannot be exchanged before they are taken out.
    WRITE_LOCK_HOLD(steps_hold, global_steppath.lock, "steppath.lock");
    for (Step* js : steps) {
        string sid(js->id());
        RefHold<Step> s = RefHold<Step>::adopt(global_steppath.do_find(&sid), who);
        // Another job's step of that id is not this job's.
        if (!s || s.get() != js) continue;
        if (s3) {
            Step::MachineCursor mc;
            for (QvMachine* m = s->getFirstMachine(mc); m; m = s->getNextMachine(mc)) {
                dprintfx(D_FULLDEBUG, "%s: name = %s, pstate = %d\n", who, m->getName().c_str(), m->get_power_state());
                // A node shared by several steps is entered once: steps on n1, n2 and on n2, n3
                // give n1, n2, n3 if all are capable. Nodes that are not capable are left out.
                bool listed = false;
                for (int i = 0; i < nodes->size() && !listed; ++i) listed = (*nodes)[i] == m->getName();
                if (!listed && power_->nodeS3Capable(m->getName())) nodes->insert(m->getName());
            }
        }
        // This is the step's own test, not JobRegistry::isRunningLike(). One such step is enough
        // to keep the job, so the loop stops here.
        if (s->isRunningLike()) {
            dprintfx(D_ALWAYS, "%s: Job %s not deleted because step %s in %s state\n'", who, job_id.c_str(),
                     sid.c_str(), s->stateName());
            running = true;
            break;
        }
    }

    // `nodes` has one owner at a time: a started thread takes it over, and otherwise it is deleted
    // here, whether the start failed or there was nothing to switch. It must not be touched after
    // a successful start. A failure is a negated error number, so -12 logs the text of error 12.
    if (s3 && nodes->size() > 0) {
        int rc = power_->startPowerSwitch(nodes);
        if (rc < 0) {
            dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", who,
                     Thread::active_thread_count(), strerror(-rc));
            delete nodes;
        } else {
            dprintfx(D_THREAD, "%s: Allocated new thread, running thread count = %d\n", who,
                     Thread::active_thread_count());
        }
    } else {
        delete nodes;
    }

    if (running) {
        // The index lock goes before the references, so a step whose last reference is dropped
        // here is not destroyed while the index is locked.
        steps_hold.release();
        releaseAll(steps, who);
        return -2;
    }
    for (Step* s : steps) {
        string sid(s->id());
        if (global_steppath.do_get(&sid) != s) continue;
        global_steppath.do_dequeue(&sid);
        dprintfx(D_FULLDEBUG, "%s: Step %s removed from steppath\n", who, sid.c_str());
    }
    steps_hold.release();
    releaseAll(steps, who);
    {
        WRITE_LOCK_HOLD(jobs_hold, jobpath.lock, "jobpath");
        // The job leaves its index after its steps, and only if the id still leads to the object
        // found at the start; a job registered under that id meanwhile stays.
        if (jobpath.do_get(&job_id) == job.get()) jobpath.do_dequeue(&job_id);
    }
    job.reset();
    dprintfx(D_FULLDEBUG, "%s: Job %s removed from jobpath\n", who, job_id.c_str());
    return 0;
}

// ---------------------------------------------------------------- changes

int JobRegistry::changeJobMgr(string& job_id, string& new_jobmgr) {
    static const char* const who = "int ResMgrDaemon::changeJobMgr(string&, string&)";
    RefHold<Job> job = RefHold<Job>::adopt(jobpath.find(&job_id), who);
    if (!job) {
        dprintfx(D_ALWAYS, "%s: Job %s not in jobpath Btree\n", who, job_id.c_str());
        return -1;
    }
    // The index is keyed by the job id, which does not change, so the job's own exclusive lock is
    // enough here.
    job->lock(1, who);
    job->scheddHost(new_jobmgr);
    job->unlock(who);
    return 0;
}

int JobRegistry::changeStepState(qvr_state_change_event_data* data) {
    static const char* const who = "int ResMgrDaemon::changeStepState(qvr_state_change_event_data*)";
    if (!data) return -1;
    // The event's id may carry an '@' suffix, which the index keys lack. A null id is taken as an
    // empty one, so no string is built from a null pointer.
    string sid = cutAtSign(string(data->job_step_id ? data->job_step_id : ""));
    int state = state_to_rm_step_state(data->job_step_state);
    RefHold<Step> s = RefHold<Step>::adopt(global_steppath.find(&sid), who);
    if (!s) {
        dprintfx(D_ALWAYS, "%s: Step %s not found\n", who, sid.c_str());
        return -1;
    }
    s->lock(1, who, __LINE__);
    // A negative value leaves the state as it is, and so does an unchanged one. The completion
    // date, the completion code and any usage are still stored in both cases.
    if (state >= 0 && state != s->state()) {
        dprintfx(D_FULLDEBUG, "QV: Step %s: state change %s(old)->%s(cur)->%s(new)\n", sid.c_str(),
                 step_state_name(s->prevState()), s->stateName(), step_state_name(state));
        s->state(state);
    }
    s->completed(data->completion_date);
    s->rc(data->completion_code);
    s->setExitCodeForDstgSteps();
    if (data->job_step_usage) s->stepUsage() = *data->job_step_usage;
    s->unlock(who, __LINE__);
    return 0;
}

int JobRegistry::setEligible(const string& step_id, time_t when) {
    static const char* const who = "void ResMgrDaemon::jobEligibleCommand(QvStream&)";
    RefHold<Step> s = RefHold<Step>::adopt(findStep(step_id), who);
    if (!s) {
        dprintfx(D_ALWAYS, "%s: Step %s not found\n", who, step_id.c_str());
        return -1;
    }
    s->lock(1, who, __LINE__);
    s->eligible(when);
    s->unlock(who, __LINE__);
    return 0;
}

// ---------------------------------------------------------------- reading

void JobRegistry::scan_steps(Vector<Step*>* list, string* job_id, UserCommand* cmd) {
    // A null list or an unknown job leaves everything unchanged; scan_cmdjoblist() notices this
    // because check_step() was not called. A null cmd accepts every step.
    static const char* const who = "void ResMgrDaemon::scan_steps(Vector<Step*>*, string*, UserCommand*)";
    if (!list || !job_id) return;
    RefHold<Job> job = RefHold<Job>::adopt(jobpath.find(job_id), who);
    if (!job) return;
    std::vector<Step*> steps;
    stepsOf(job.get(), steps, who);
    for (Step* js : steps) {
        string sid(js->id());
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", who);
        // Each step is looked up again by its id, so a step that has left the index is skipped,
        // and one that was replaced is returned as the object now registered.
        RefHold<Step> s = RefHold<Step>::adopt(global_steppath.find(&sid), who);
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", who);
        if (!s) continue;
        // The list keeps the reference of a step it takes.
        if (!cmd || cmd->check_step(s.get())) list->insert(s.release());
    }
    releaseAll(steps, who);
    job.reset();
}

bool JobRegistry::isRunningLike(Step* step) {
    static const char* const who = "bool ResMgrDaemon::isRunningLike(Step*)";
    if (!step) return false;
    dprintfx(D_FULLDEBUG, "%s: step id %s. \n", who, step->id().c_str());
    int state = step->state();
    bool yes;
    // The states not named here, among them hold, deferred and preempted, give false.
    switch (state) {
    case STATE_IDLE:
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_COMPLETE_PENDING:
    case STATE_REJECT_PENDING:
    case STATE_REMOVE_PENDING:
    case STATE_VACATE_PENDING:
    case STATE_PREEMPT_PENDING:
    case STATE_RESUME_PENDING: yes = true; break;
    default: yes = false; break;
    }
    dprintfx(D_FULLDEBUG, "%s: step %p state %d, rc %d\n", who, (void*)step, state, yes ? 1 : 0);
    return yes;
}

// Returns 1 when a step that isRunningLike() accepts has the machine on one of its nodes,
// otherwise 0. Once a match is found the remaining steps are passed over, but all references are
// still released at the end.
int JobRegistry::hasRunningJob(QvMachine* m) {
    static const char* const who = "int ResMgrDaemon::hasRunningJob(QvMachine*)";
    std::vector<Step*> steps;
    collectSteps(steps, who);
    int rc = 0;
    for (Step* s : steps) {
        if (rc || !isRunningLike(s)) continue;
        // The step's nodes and their machines are walked under its shared lock, so a holder of the
        // exclusive lock cannot change them meanwhile.
        s->lock(0, who, __LINE__);
        Step::NodeCursor nc;
        for (Node* n = s->getFirstNode(nc); n && !rc; n = s->getNextNode(nc)) {
            Node::MachineCursor mc;
            for (QvMachine* lm = n->getFirstMachine(mc); lm && !rc; lm = n->getNextMachine(mc)) {
                dprintfx(D_FULLDEBUG, "%s: lm = %p, name = %s, ma = %p, name = %s\n", who, (void*)lm,
                         lm->getName().c_str(), (void*)m, m ? m->getName().c_str() : "");
                // Names are compared as well as addresses, so two objects that stand for the same
                // machine match. A null machine matches nothing and gives 0.
                if (m && (lm == m || Machine::nameCompare(lm->getName(), m->getName()) == 0)) rc = 1;
            }
        }
        s->unlock(who, __LINE__);
    }
    releaseAll(steps, who);
    dprintfx(D_FULLDEBUG, "%s: rc = %d\n", who, rc);
    return rc;
}

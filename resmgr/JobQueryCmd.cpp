/*
 * Answers three client queries: whole jobs, counts of steps by state, and energy tags. Each
 * do_command() receives the request into QObjPtr, copies the lists and the flag word CmdT out of
 * it, routes its answer after encode() and closes with the ending integer. Steps and jobs come
 * from the daemon's JobRegistry with references that the query has to release once it no longer
 * reads them. The UserCommand scans turn listed step and job ids into steps and call back
 * check_step() to accept each one. The route flag is set for the reply and put back to 0 at the
 * end.
 */
#include "JobQueryCmd.h"

#include <pwd.h>

#include <cerrno>
#include <vector>

#include "AllCommands.h"
#include "Credential.h"
#include "Dprintf.h"
#include "Job.h"
#include "JobSummary.h"
#include "LockHold.h"
#include "Machine.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvStream.h"
#include "RefHold.h"
#include "ResMgrDaemon.h"
#include "Step.h"
#include "StepVars.h"
#include "Thread.h"

#include "EnergyDB.h"
#include "EnergyHost.h"
#include "QvEnergyTag.h"

namespace {

// Null while no daemon object exists; the callers test for it and then answer as if no step were
// registered.
JobRegistry* registry() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    return d ? &d->job_registry : nullptr;
}

const char* peerName(Machine* m) { return m ? m->getName().c_str() : "unknown"; }

bool inList(const Vector<string>& list, const string& value) {
    for (int i = 0; i < list.size(); ++i)
        if (list[i] == value) return true;
    return false;
}

// The job's owner and job manager, read under the job's lock.
void jobNames(Job* j, string& owner, string& manager) {
    // Both values are copied out while the lock is held, so the caller may use them after the
    // unlock. A job without a credential gives an empty owner.
    static const char* const who = "void jobNames(Job*, string&, string&)";
    j->lock(0, who);
    Credential* c = j->credential();
    owner = c ? c->userName() : string();
    manager = j->scheddHost();
    j->unlock(who);
}

// The user check of job queries (CM_CHECK_USERID): the name and uid of the
// request must name the same user on this machine. True when the check is
// off or passes.
bool userChecked(const QueryParms* p) {
    // With the check on, a request without a name or with a negative uid is refused before the
    // user database is asked.
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (!d || !d->settings.cm_check_userid) return true;
    if (!p || p->name.empty() || p->uid < 0) return false;
    std::vector<char> buf(1024);
    for (;;) {
        struct passwd pw;
        struct passwd* found = nullptr;
        int rc = getpwnam_r(p->name.c_str(), &pw, buf.data(), buf.size(), &found);
        // ERANGE means the buffer was too small for the entry, so it doubles and the lookup
        // repeats. From 1024 bytes, ten doublings reach 1048576 (1 << 20); an ERANGE at that size
        // falls through to the return and fails the check, which bounds the loop.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // getpwnam_r returns 0 with a null result for an unknown name, so rc alone does not prove
        // that the user exists.
        return rc == 0 && found && (int)found->pw_uid == p->uid;
    }
}

void releaseSteps(std::vector<Step*>& v, const char* label) {
    for (Step* s : v) s->rel_ref(label);
    v.clear();
}

}  // namespace

// The caller owns the returned parameters. Null comes back only when check_user is set and the
// check fails, and by then the ending integer has been sent, so the caller must return without
// writing anything more.
QueryParms* UserCommand::receiveJobQueryParms(const char* name, bool check_user) {
    QueryParms* parms = receiveQueryParms();
    if (!parms) {
        // Nothing usable arrived: an empty request, so the reply is the
        // ending integer alone.
        if (unreadRequestLogDue()) dprintfx(D_ALWAYS, "%s cannot receive QueryParms.\n", name);
        parms = new QueryParms;
    }
    if (check_user && !userChecked(parms)) {
        dprintfx(D_ALWAYS, "Error found processing Query command\n");
        stream->encode();
        send_ending_integer();
        delete parms;
        return nullptr;
    }
    return parms;
}

// ---------------------------------------------------------------- UserCommand scans

void UserCommand::scan_cmdsteplist(Vector<Step*>* list) {
    static const char* const who = "void UserCommand::scan_cmdsteplist(Vector<Step*>*)";
    if (CmdStepList.size() == 0) {
        dprintfx(D_ALWAYS, "No steps in the steplist\n");
        return;
    }
    // A null registry makes every listed id count as not existing, and the list stays empty.
    JobRegistry* r = registry();
    for (int i = 0; i < CmdStepList.size(); ++i) {
        dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath", who);
        // The lookup hands over a reference, which adopt() takes without adding another. A step
        // that check_step() turns down loses it at the end of this pass.
        RefHold<Step> s = RefHold<Step>::adopt(r ? r->findStep(CmdStepList[i]) : nullptr, who);
        dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath", who);
        if (!s) {
            dprintfx(D_ALWAYS, "Step %s does not exist\n", CmdStepList[i].c_str());
            continue;
        }
        // The list keeps the reference of a step it takes.
        if (check_step(s.get())) list->insert(s.release());
    }
}

void UserCommand::scan_cmdjoblist(Vector<Step*>* list) {
    if (CmdJobList.size() == 0) {
        dprintfx(D_ALWAYS, "No jobs in the joblist\n");
        return;
    }
    JobRegistry* r = registry();
    for (int i = 0; i < CmdJobList.size(); ++i) {
        // Cleared for each job because check_step(), called back from scan_steps() through `this`,
        // is what sets it. It stays 0 for an unknown job and also for a job none of whose steps is
        // found in the index, so both give the message below.
        CmdStepFound = 0;
        string id(CmdJobList[i]);
        if (r) r->scan_steps(list, &id, this);
        if (!CmdStepFound) dprintfx(D_ALWAYS, "Job %s does not exist\n", id.c_str());
    }
}

// ---------------------------------------------------------------- 31, 147

QueryJobs::~QueryJobs() { delete QObjPtr; }

Vector<int>* QueryJobs::specificationVector() { return QObjPtr ? QObjPtr->specificationVector() : nullptr; }

// Sends the ending integer alone, the same reply that receiveJobQueryParms() gives after a failed
// user check.
int QueryJobs::validateFailure() {
    dprintfx(D_ALWAYS, "Validation check failed for Query, returning null step\n");
    stream->encode();
    send_ending_integer();
    return ok_flag;
}

// Accepts whatever step it is given; its real work is the mark that tells scan_cmdjoblist() the
// job produced a step.
int QueryJobs::check_step(Step*) {
    CmdStepFound = 1;
    return 1;
}

// The steps are gathered under the job's shared lock and checked after it is released, so
// check_step() runs without that lock. Since check_step() here accepts everything, a job without
// steps passes as well.
int QueryJobs::check_job(Job* j) {
    std::vector<Step*> steps;
    j->lock(0, "int QueryJobs::check_job(Job*)");
    Job::StepCursor cur;
    for (JobStep* js = j->getFirstJobStep(cur); js; js = j->getNextJobStep(cur))
        if (Step* s = dynamic_cast<Step*>(js)) steps.push_back(s);
    j->unlock("int QueryJobs::check_job(Job*)");
    for (Step* s : steps)
        if (!check_step(s)) return 0;
    return 1;
}

// Decides which elements travel with a job. Elements that are not steps pass, so the job around
// the chosen steps is still sent. Without QUERY_ALL a step passes only if step_ids_list names it:
// with x listed and its sibling y not, the job goes out with x alone.
int QueryJobs::enableRoute(Element* e) {
    if (!e) return 0;
    if ((CmdT & QUERY_ALL) || e->sub_type() != QV_StepType) return 1;
    Step* s = dynamic_cast<Step*>(e);
    return s && inList(step_ids_list, s->id()) ? 1 : 0;
}

// The filters are joined with AND, the values inside one list with OR: users {a, b} with class {c}
// selects steps of class c owned by a or b. A filter whose flag is off is skipped; one whose flag
// is on with an empty list matches nothing.
bool QueryJobs::passesFilters(Step* s, Job* j) {
    string owner, manager;
    // The job is locked only when the host or user filter needs its names.
    if (CmdT & (QUERY_HOST | QUERY_USER)) jobNames(j, owner, manager);
    if ((CmdT & QUERY_HOST)) {
        bool found = false;
        for (int i = 0; i < CmdHostList.size() && !found; ++i) found = CmdHostList[i] == manager;
        if (!found) return false;
    }
    if ((CmdT & QUERY_USER) && !inList(CmdUserList, owner)) return false;
    if ((CmdT & QUERY_CLASS) && !inList(CmdClassList, s->stepVars().jobClass())) return false;
    if ((CmdT & QUERY_GROUP) && !inList(CmdGroupList, s->stepVars().group())) return false;
    return true;
}

void QueryJobs::do_command() {
    static const char* const who = "virtual void QueryJobs::do_command()";
    // Read before setRouteFlag() below replaces the flag the request came with.
    const bool schedd_code = routeCommand(routeFlag()) == QueryJobScheddCmd;
    dprintfx(D_FULLDEBUG, schedd_code ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");
    dprintfx(D_TRANSACTION, "@@@ QueryJobs\n");
    QObjPtr = receiveJobQueryParms("QueryJobs", true);
    if (!QObjPtr) return;
    CmdUserList = QObjPtr->user_list;
    CmdHostList = QObjPtr->host_list;
    CmdStepList = QObjPtr->step_list;
    CmdJobList = QObjPtr->job_list;
    CmdClassList = QObjPtr->class_list;
    CmdGroupList = QObjPtr->group_list;
    CmdUser = vouchedUser(QObjPtr);
    CmdT = QObjPtr->flag;
    check_host = 0;
    dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: start\n", CmdUser.c_str(), peerName(machine));
    JobRegistry* r = registry();
    // A command's reply carries only the attributes its vector names
    // (none named: every attribute); a schedd's reply stays whole.
    qv_job::AttributeSelection selection(schedd_code ? nullptr : QObjPtr->specificationVector());
    qv_job::SelectionHold hold(&selection);

    if (CmdT & QUERY_ALL) {
        std::vector<Step*> steps;
        if (r) r->collectSteps(steps, who);
        stream->encode();
        // The low byte of the route flag is the command number: 0x93 is 147 and 0x1F is 31.
        stream->setRouteFlag(schedd_code ? 0xC1000093u : 0xC100001Fu);
        RefHold<Job> previous;
        for (Step* s : steps) {
            RefHold<Job> next = RefHold<Job>::adopt(s->getJobRef(who), who);
            // Several steps share one job, so a job equal to the one before it is skipped: steps
            // of jobs A, A, B send A and B. Only neighbours are compared, which relies on a job's
            // steps standing together in the collected order. The reference in `previous` keeps
            // the old job alive, so its address cannot be reused by a different job and be
            // mistaken for it.
            if (!next || next.get() == previous.get()) continue;
            previous = std::move(next);
            Job* j = previous.get();
            if (!check_job(j)) continue;
            dprintfx(D_FULLDEBUG, "QueryJobs: send job %s\n", j->id().c_str());
            ok_flag = stream->route(static_cast<Element* const&>(static_cast<Element*>(j)));
            // A failed route ends the loop, but the ending integer is still attempted and the
            // references are still released below.
            if (!ok_flag) {
                dprintfx(D_ALWAYS, "Cannot send job %s\n", j->id().c_str());
                stream->setRouteFlag(0);
                break;
            }
        }
        previous.reset();
        dprintfx(D_ALWAYS, "QueryJobs: All steps sent\n");
        send_ending_integer();
        releaseSteps(steps, who);
    } else {
        // Each entry of this list owns one reference, whichever branch put it there;
        // release_refs() drops them after the reply.
        Vector<Step*> list(0, 5);
        // Explicit ids take precedence: the host, user, class and group filters apply only when
        // neither steps nor jobs are listed. When both are listed, the steps of the jobs come
        // first and the single steps after them.
        if (CmdStepList.size() > 0 && CmdJobList.size() == 0) {
            scan_cmdsteplist(&list);
        } else if (CmdStepList.size() == 0 && CmdJobList.size() == 0) {
            std::vector<Step*> steps;
            if (r) r->collectSteps(steps, who);
            for (Step* s : steps) {
                RefHold<Job> j = RefHold<Job>::adopt(s->getJobRef(who), who);
                if (j && passesFilters(s, j.get()) && check_step(s)) {
                    // The reference from collectSteps() goes with releaseSteps() below, so the
                    // list needs one of its own.
                    s->get_ref(who);
                    list.insert(s);
                }
            }
            releaseSteps(steps, who);
        } else {
            scan_cmdjoblist(&list);
            if (CmdStepList.size() > 0) scan_cmdsteplist(&list);
        }
        stream->encode();
        ok_flag = route_joblist(&list, (CmdT & QUERY_MEDIUM) ? QueryJobMediumCmd : QueryJobsCmd);
        send_ending_integer();
        release_refs(&list);
    }
    stream->setRouteFlag(0);
    dprintfx(D_ALWAYS, "QueryJobs: by %s from %s: end\n", CmdUser.c_str(), peerName(machine));
    delete QObjPtr;
    // Cleared because the destructor deletes QObjPtr too.
    QObjPtr = nullptr;
}

// ---------------------------------------------------------------- 231

QueryJobQueueSummary::~QueryJobQueueSummary() { delete QObjPtr; }

Vector<int>* QueryJobQueueSummary::specificationVector() {
    return QObjPtr ? QObjPtr->specificationVector() : nullptr;
}

// Adds a step to at most one counter; a step in a state not named here is left out of the counts.
// It takes no lock of its own.
void QueryJobQueueSummary::update_job_summary(JobSummary* sum, Step* s) {
    if (!sum || !s) return;
    const int flags = s->flags();
    switch (s->state()) {
    case STATE_IDLE:
    case STATE_UNEXPANDED:
        // An idle step counts as held only when bit 0x1 is set together with the user or the
        // system hold flag; with only one of the two conditions met it counts as waiting.
        if ((flags & 0x1) && (flags & (STEP_FLAG_USER_HOLD | STEP_FLAG_SYSTEM_HOLD)))
            sum->addHeld();
        else
            sum->addWaiting();
        break;
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_PREEMPT_PENDING:
    case STATE_RESUME_PENDING: sum->addPending(); break;
    case STATE_RUNNING: sum->addRunning(); break;
    case STATE_HOLD:
    case STATE_DEFERRED:
    case STATE_NOTQUEUED: sum->addHeld(); break;
    case STATE_PREEMPTED: sum->addPreempted(); break;
    default: break;
    }
}

void QueryJobQueueSummary::do_command() {
    static const char* const who = "virtual void QueryJobQueueSummary::do_command()";
    dprintfx(D_FULLDEBUG, "Got Query job summary command\n");
    dprintfx(D_TRANSACTION, "@@@ QueryJobQueueSummary\n");
    QObjPtr = receiveJobQueryParms("QueryJobQueueSummary", true);
    if (!QObjPtr) return;
    CmdUserList = QObjPtr->user_list;
    CmdClassList = QObjPtr->class_list;
    CmdGroupList = QObjPtr->group_list;
    CmdUser = vouchedUser(QObjPtr);
    CmdT = QObjPtr->flag;
    JobRegistry* r = registry();

    if (CmdT & QUERY_ALL) {
        RefHold<JobSummary> held(new JobSummary(string("")), who);
        JobSummary* sum = held.get();
        if (r) {
            // One walk under the shared lock, without references.
            READ_LOCK_HOLD(steps_hold, r->global_steppath.lock, "steppath.lock");
            BTreeManager<Step, string>::Cursor_t cursor;
            for (Step* s = r->global_steppath.first(cursor); s; s = r->global_steppath.next(cursor))
                update_job_summary(sum, s);
        }
        // The index lock ended with the block above, so a slow client does not keep the step index
        // locked while the summary is written.
        stream->setRouteFlag(0xC10000E7u);
        stream->encode();
        ok_flag = stream->route(static_cast<Element* const&>(static_cast<Element*>(sum)));
        if (!ok_flag) {
            dprintfx(D_ALWAYS, "Cannot send job summary %s\n", sum->name().c_str());
            stream->setRouteFlag(0);
        }
        dprintfx(D_ALWAYS, "%s: job summary sent\n", who);
        send_ending_integer();
        stream->setRouteFlag(0);
        held.reset();
    } else {
        std::vector<Step*> steps;
        if (r) r->collectSteps(steps, who);
        std::vector<RefHold<JobSummary>> sums;
        for (Step* s : steps) {
            RefHold<Job> j = RefHold<Job>::adopt(s->getJobRef(who), who);
            if (!j) continue;
            bool counted = true;
            string key;
            // One flag decides the grouping, tested in the order user, class, group: with user and
            // class both set, the summaries are per user. With none set no step is counted and the
            // reply holds no summary.
            if (CmdT & QUERY_USER) {
                string manager;
                jobNames(j.get(), key, manager);
            } else if (CmdT & QUERY_CLASS) {
                key = s->stepVars().jobClass();
            } else if (CmdT & QUERY_GROUP) {
                key = s->stepVars().group();
            } else {
                counted = false;
            }
            j.reset();
            if (!counted) continue;
            JobSummary* sum = nullptr;
            // One summary per distinct key, in the order the keys first appear. Running steps of
            // users a and b followed by an idle, unheld step of a give a: one running, one
            // waiting, and b: one running.
            for (RefHold<JobSummary>& x : sums)
                if (x->name() == key) sum = x.get();
            if (!sum) {
                sums.emplace_back(new JobSummary(key), who);
                sum = sums.back().get();
            }
            update_job_summary(sum, s);
        }
        // The summaries hold the key and the counts themselves, so the steps can go before
        // anything is written.
        releaseSteps(steps, who);
        stream->setRouteFlag(0xC80000E7u);
        stream->encode();
        for (RefHold<JobSummary>& sum : sums) {
            if (!stream->route(static_cast<Element* const&>(static_cast<Element*>(sum.get()))))
                dprintfx(D_ALWAYS, "Cannot send job %s\n", sum->name().c_str());
            sum.reset();
        }
        send_ending_integer();
        stream->setRouteFlag(0);
    }
    dprintfx(D_ALWAYS, "qvq: by %s from %s: end\n", CmdUser.c_str(), peerName(machine));
    delete QObjPtr;
    QObjPtr = nullptr;
}

// ---------------------------------------------------------------- 247

QueryEnergyTags::~QueryEnergyTags() { delete QObjPtr; }

Vector<int>* QueryEnergyTags::specificationVector() { return QObjPtr ? QObjPtr->specificationVector() : nullptr; }

int QueryEnergyTags::validateFailure() {
    dprintfx(D_FULLDEBUG, "Validation check failed for Query, returning null step\n");
    stream->encode();
    send_ending_integer();
    return ok_flag;
}

void QueryEnergyTags::do_command() {
    dprintfx(D_FULLDEBUG, "@@@ QueryEnergyTags\n");
    // No null test is needed: without the user check, receiveJobQueryParms() returns parameters
    // even when nothing usable arrived.
    QObjPtr = receiveJobQueryParms("QueryEnergyTags", false);
    CmdUserList = QObjPtr->user_list;
    CmdStepList = QObjPtr->step_list;
    CmdETagList = QObjPtr->etag_list;
    CmdJobList = QObjPtr->job_list;
    // Step ids win over job ids when both are given. This is a reference to the chosen member
    // list, so that list must not change until the tags have been read.
    const Vector<string>& ids = CmdStepList.size() > 0 ? CmdStepList : CmdJobList;
    for (int i = 0; i < ids.size(); ++i)
        dprintfx(D_FULLDEBUG,
                 CmdStepList.size() > 0 ? "QueryEnergyTags: job step id = %s\n" : "QueryEnergyTags: job id = %s\n",
                 ids[i].c_str());
    for (int i = 0; i < CmdUserList.size(); ++i)
        dprintfx(D_FULLDEBUG, "QueryEnergyTags: energy tag user = %s\n", CmdUserList[i].c_str());
    for (int i = 0; i < CmdETagList.size(); ++i)
        dprintfx(D_FULLDEBUG, "QueryEnergyTags: energy tag = %s\n", CmdETagList[i].c_str());
    CmdUser = vouchedUser(QObjPtr);
    CmdT = QObjPtr->flag;
    dprintfx(D_FULLDEBUG, "QueryEnergyTags: by %s from %s: start\n", CmdUser.c_str(), peerName(machine));
    stream->setRouteFlag(0xC10000F7u);
    stream->encode();
    EnergyHost* host = EnergyHost::instance();
    if (!host || !host->energyAwareEnabled()) {
        dprintfx(D_ALWAYS, "Error: %s: Energy aware has been disabled for this cluster.\n", "QueryEnergyTags");
        // Sent in the place of the count, so a client can tell a disabled feature from a count of
        // 0.
        int disabled = -2;
        ok_flag = stream->route(disabled);
        send_ending_integer();
        stream->setRouteFlag(0);
        delete QObjPtr;
        QObjPtr = nullptr;
        return;
    }
    // QUERY_ALL ignores the user, tag and id lists.
    Vector<QvEnergyTag*> tags = (CmdT & QUERY_ALL) ? host->energyDB().readAllETagsFromDB()
                                                   : host->energyDB().readETagsFromDB(CmdUserList, CmdETagList, ids);
    int count = tags.size();
    ok_flag = stream->route(count);
    int sent = 0;
    // If the count could not be sent, no tag follows. The loop also stops at a null entry or a
    // failed send: with five tags and the third failing, sent is 2 against a count of 5 and the
    // shortfall is logged.
    for (int i = 0; ok_flag && i < tags.size() && tags[i]; ++i) {
        Element* e = tags[i];
        ok_flag = stream->route(static_cast<Element* const&>(e));
        if (!ok_flag) {
            dprintfx(D_ALWAYS, "Error: %s: Failed to send energy tag.\n", "QueryEnergyTags");
            break;
        }
        ++sent;
    }
    if (sent < count) dprintfx(D_ALWAYS, "Error: %s: Not all energy tags were sent out.\n", "QueryEnergyTags");
    send_ending_integer();
    stream->setRouteFlag(0);
    delete QObjPtr;
    QObjPtr = nullptr;
    // The tags are given up only here, after the last of them has been routed.
    EnergyDB::clear_etags(tags);
    dprintfx(D_FULLDEBUG, "QueryEnergyTags ends\n");
}

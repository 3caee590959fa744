/*
 * Takes job events and step eligibility times from schedds and applies them to the daemon's job
 * registry. Each report passes two gates: scheddPeer judges the sending machine, then, for most
 * kinds of report, mayReportOn judges that machine against the job's registered schedd. Reports
 * about jobs the registry does not hold pass the second gate, so that the registry itself deals
 * with them. References to jobs, steps and machines taken for these checks are dropped before the
 * registry is changed.
 */
#include "JobEventCmd.h"

#include "Dprintf.h"
#include "Job.h"
#include "Machine.h"
#include "QvMachine.h"
#include "QvStream.h"
#include "RefHold.h"
#include "ResMgrDaemon.h"
#include "RmEvent.h"
#include "SchedulerRegistration.h"
#include "Step.h"

namespace {

// The six event classes a job manager reports its jobs with.
bool isJobEventType(int type) {
    switch (type) {
    case QV_ResourceManagerAddJobEventType:
    case QV_ResourceManagerDeleteJobEventType:
    case QV_ResourceManagerJobStateChangeEventType:
    case QV_ResourceManagerAllJobsEventType:
    case QV_ResourceManagerUpdateStepEventType:
    case QV_ResourceManagerJobIdChangeEventType: return true;
    default: return false;
    }
}

JobRegistry* registry() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    return d ? &d->job_registry : nullptr;
}

// The registered job of a step id, with a reference; null when none.
Job* jobOfStep(JobRegistry* r, const string& step_id) {
    // Only the step's reference is dropped here; the job's goes to the caller, who must adopt or
    // release it.
    RefHold<Step> s = RefHold<Step>::adopt(r->findStep(step_id), __PRETTY_FUNCTION__);
    return s ? s->getJobRef(__PRETTY_FUNCTION__) : nullptr;
}

// The check for an event about a registered job; true when the job is not
// registered (the registry operation then reports it).
bool allowedForJob(JobRegistry* r, const string& job_id, QvMachine* peer, const char* new_mgr, const char* what) {
    RefHold<Job> j = RefHold<Job>::adopt(r->findJob(job_id), __PRETTY_FUNCTION__);
    return !j || mayReportOn(j.get(), peer, new_mgr, what);
}

}  // namespace

QvMachine* scheddPeer(Machine* peer, const char* what) {
    // A null sender, or one that is not a QvMachine, casts to null and is refused like a machine
    // that is no longer current.
    QvMachine* m = dynamic_cast<QvMachine*>(peer);
    const char* name = peer ? peer->getName().c_str() : "unknown";
    if (!m || !m->isCurrent()) {
        dprintfx(D_ALWAYS, "%s from machine %s is refused: it is not a configured machine of this cluster.\n", what,
                 name);
        return nullptr;
    }
    if (!m->get_schedd_configured()) {
        dprintfx(D_ALWAYS, "%s from machine %s is refused: the configuration runs no schedd on that machine.\n", what,
                 name);
        return nullptr;
    }
    return m;
}

bool mayReportOn(Job* job, QvMachine* peer, const char* new_mgr, const char* what) {
    static const char* const who = "bool mayReportOn(Job*, QvMachine*, const char*, const char*)";
    // The checks below run from the cheapest to the one that needs a machine lookup, and the first
    // that allows the report ends the method.
    if (!job || !peer) return false;
    // The job is locked just long enough to copy the host name, so the machine lookup below does
    // not run under the job's lock.
    job->lock(0, who);
    string host(job->scheddHost());
    job->unlock(who);
    if (Machine::nameCompare(host, peer->getName()) == 0) return true;
    // Lets a move succeed while the old schedd is still in service: for a job registered to A, a
    // change naming B is accepted from B, but not from a third machine C.
    if (new_mgr && Machine::nameCompare(string(new_mgr), peer->getName()) == 0) return true;
    // The registered schedd: fenced, or not a configured schedd machine at
    // all, lets another schedd report the job (a spool move).
    bool handover = true;
    {
        RefHold<Machine> m = RefHold<Machine>::adopt(host.empty() ? nullptr : Machine::find_machine(host, 1), who);
        QvMachine* q = dynamic_cast<QvMachine*>(m.get());
        // Only a registered schedd that is current, configured and not fenced keeps the job to
        // itself. If A meets all three, a report from B is refused; if A is fenced, or has no
        // machine object, B may report. An empty host name skips the lookup and counts as a
        // handover too.
        if (q && q->isCurrent() && q->get_schedd_configured() && !q->get_schedd_fenced()) handover = false;
    }
    if (handover) return true;
    dprintfx(D_ALWAYS, "%s about job %s from machine %s is refused: the job's schedd is %s.\n", what,
             job->id().c_str(), peer->getName().c_str(), host.c_str());
    return false;
}

void applyJobEvent(qvr_event* e, QvMachine* peer) {
    static const char* const who = "void RmdEventInboundTransaction::do_command()";
    JobRegistry* r = registry();
    // A null event or a process without the daemon object changes nothing.
    if (!e || !r) return;
    switch (e->event_type) {
    case QVR_JOB_ADD_EVENT: {
        Job* j = static_cast<Job*>(e->event_data);
        if (j) r->addJob(j);
        break;
    }
    case QVR_JOB_DELETE_EVENT: {
        const char* text = static_cast<const char*>(e->event_data);
        // A null id is turned into an empty string first, since a string must not be built from a
        // null pointer.
        string id = cutAtSign(string(text ? text : ""));
        if (allowedForJob(r, id, peer, nullptr, "A job deletion")) r->deleteJob(id);
        break;
    }
    case QVR_JOB_STEP_STATE_CHANGE_EVENT: {
        qvr_state_change_event_data* d = static_cast<qvr_state_change_event_data*>(e->event_data);
        if (!d) break;
        string sid = cutAtSign(string(d->job_step_id ? d->job_step_id : ""));
        bool ok;
        {
            // The inner block ends the hold on the job before the registry changes the step; only
            // the verdict is carried out of it.
            RefHold<Job> j = RefHold<Job>::adopt(jobOfStep(r, sid), who);
            ok = !j || mayReportOn(j.get(), peer, nullptr, "A step state change");
        }
        if (ok) r->changeStepState(d);
        break;
    }
    case QVR_ALL_JOBS_EVENT: {
        Job** jobs = static_cast<Job**>(e->event_data);
        // The array ends with a null pointer and may itself be null. Each job is judged alone, so
        // a refused one does not stop those after it.
        for (Job** p = jobs; p && *p; ++p)
            if (allowedForJob(r, (*p)->id(), peer, nullptr, "A job replacement")) r->updateJob(*p);
        break;
    }
    case QVR_JOB_STEP_UPDATE_EVENT: {
        Step* s = static_cast<Step*>(e->event_data);
        if (!s) break;
        bool ok;
        {
            // The step object came with the event, so its id is used to find the registered job,
            // and that job's schedd decides.
            RefHold<Job> j = RefHold<Job>::adopt(jobOfStep(r, s->id()), who);
            ok = !j || mayReportOn(j.get(), peer, nullptr, "A step update");
        }
        if (ok) r->updateStep(s);
        break;
    }
    case QVR_JOB_ID_CHANGE_EVENT: {
        qvr_jobid_change_event_data* d = static_cast<qvr_jobid_change_event_data*>(e->event_data);
        if (!d) break;
        string id = cutAtSign(string(d->old_job_id ? d->old_job_id : ""));
        string mgr(d->new_job_mgr ? d->new_job_mgr : "");
        // The only event that passes a new manager's name to the check; the job is looked up by
        // its old id, under which it is still registered.
        if (allowedForJob(r, id, peer, mgr.c_str(), "A job manager change")) r->changeJobMgr(id, mgr);
        break;
    }
    default: break;  // the other kinds change nothing here
    }
}

// ---------------------------------------------------------------- 203

void RmdEventInboundTransaction::do_command() {
    static const char* const who = "virtual void RmdEventInboundTransaction::do_command()";
    dprintfx(D_FULLDEBUG, "Receiving RM API event\n");
    stream->decode();
    int type = -1;
    ok_flag = stream->route(type);
    if (!ok_flag) {
        dprintfx(D_ALWAYS, "%s: unable to receive event type\n", who);
        return;
    }
    // The type number comes from the connection, so it is checked before it selects a class to
    // create; other numbers never reach the allocator.
    Context* c = isJobEventType(type) ? Context::allocate_context((QV_Type)type) : nullptr;
    RmEvent* ev = dynamic_cast<RmEvent*>(c);
    // An object that is not an RmEvent has no hold yet, so it is released by hand.
    if (c && !ev) c->deallocate();
    if (!ev) {
        dprintfx(D_ALWAYS, "%s: unable to receive event data\n", who);
        ok_flag = 0;
        return;
    }
    // Keeps the event alive to the end of the method, including the early returns and the last log
    // line.
    RefHold<RmEvent> event(ev, who);
    ok_flag = ev->routeFastPath(*stream);
    if (!ok_flag) {
        dprintfx(D_ALWAYS, "%s: unable to receive event data\n", who);
        return;
    }
    stream->encode();
    // The acknowledgement confirms reading, not acceptance: it goes out before the sender is
    // judged. If it cannot be sent, the event is not applied.
    ok_flag = send_ack(0);
    if (!ok_flag) {
        dprintfx(D_FULLDEBUG, "%s: unable to send the ack for the resource manager event data\n", who);
        return;
    }
    QvMachine* peer = scheddPeer(machine, ev->eventName());
    if (peer) {
        qvr_event* e = ev->convertToEvent();
        if (e) {
            applyJobEvent(e, peer);
            // The converted data is freed after the registry calls, whether the event was applied
            // or refused.
            freeEventData(e);
        }
    }
    dprintfx(D_FULLDEBUG, "%s: received event %s\n", who, ev->eventName());
}

// ---------------------------------------------------------------- 235

void JobEligibleInboundTransaction::do_command() {
    ResMgrDaemon* d = ResMgrDaemon::theResMgr;
    if (d && stream) d->jobEligibleCommand(*stream, machine);
}

// Both fields are read before the sender is judged, and a read failure leaves the step unchanged.
void ResMgrDaemon::jobEligibleCommand(QvStream& s, Machine* peer) {
    s.decode();
    string step_id;
    if (!s.route(step_id)) {
        dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Cannot receive stepid from schedd.\n");
        return;
    }
    dprintfx(D_TRANSACTION, "@@@ JobEligible %s\n", step_id.c_str());
    int when = 0;
    if (!s.route(when)) {
        dprintfx(D_ALWAYS, "JOB ELIGIBILITY: Step %s cannot receive eligibility time from schedd.\n", step_id.c_str());
        return;
    }
    if (!scheddPeer(peer, "A step eligibility time")) return;
    dprintfx(D_FULLDEBUG, "JOB ELIGIBILITY: Step %s new eligibility time %d.\n", step_id.c_str(), when);
    bool ok;
    {
        RefHold<Job> j = RefHold<Job>::adopt(jobOfStep(&job_registry, step_id), __PRETTY_FUNCTION__);
        // The cast cannot give null here, because scheddPeer has already made the same cast
        // successfully.
        ok = !j || mayReportOn(j.get(), dynamic_cast<QvMachine*>(peer), nullptr, "A step eligibility time");
    }
    // Also reached for a step without a registered job; the registry then has to handle the
    // unknown id.
    if (ok) job_registry.setEligible(step_id, (time_t)when);
}

// ---------------------------------------------------------------- own registration

SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration() {
    SchedulerRegistration* r = new SchedulerRegistration;
    // This reference is the caller's, who has to release it after use.
    r->get_ref("SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration()");
    r->schedulerHostname(myHostName());
    // The port is that of the collector stream listener.
    r->schedulerPort(resdCollectorStreamListenInfo.port);
    return r;
}

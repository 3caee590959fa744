/*
 * Carries resource manager events over a QvStream and turns them into plain qvr_event records.
 * RmEvent handles the event kind and the order of work, and its subclasses supply the members
 * through encodeMembers, decodeMember, routeMembersFast and makeEventData. A stream can carry
 * members tagged with ids, through encode and decode, or by position alone, through routeFastPath;
 * in both forms a received kind must equal the object's own, and verify_content runs after a
 * decode. Jobs, steps and machines are shared by counted reference, while texts are copied into
 * the record. The table at the end ties each event type to its kind and its create function.
 */
#include "RmEvent.h"

#include <cstdlib>
#include <cstring>

#include "Dprintf.h"
#include "Job.h"
#include "JobRoute.h"
#include "QvAttrRoute.h"
#include "QvMachine.h"
#include "QvStream.h"
#include "RefHold.h"
#include "Step.h"

namespace {

// Two labels keep the owners apart: the first marks references an event holds on its members, the
// second those handed over with a qvr_event record, which outlive the event.
const char* const EVENT_REF = "RmEvent member";
const char* const RECORD_REF = "qvr_event";

// A malloc'd NULL-ended copy of the texts, null when memory runs out.
char** dupTexts(const Vector<string>& v) {
    // One slot more than there are texts, zeroed by calloc, gives the closing NULL: three texts
    // take four slots, and an empty vector still yields an array holding just the NULL.
    char** out = static_cast<char**>(std::calloc((size_t)v.count + 1, sizeof(char*)));
    if (!out) return nullptr;
    for (int i = 0; i < v.count; ++i) {
        out[i] = qv_job::dupText(v.rep[i]);
        if (!out[i]) {
            // Slot i is the one that failed, so only the slots before it hold copies to free.
            for (int j = 0; j < i; ++j) std::free(out[j]);
            std::free(out);
            return nullptr;
        }
    }
    return out;
}

void freeTexts(char** texts) {
    // Null is accepted so that a caller can clean up without knowing which of its arrays were
    // built. The walk relies on the closing NULL that dupTexts leaves.
    if (!texts) return;
    for (char** p = texts; *p; ++p) std::free(*p);
    std::free(texts);
}

int putStringId(QvStream& s, int id, const string& v) { return qv_attr::putString(s, id, v); }

}  // namespace

// ================================================================ RmEvent

RmEvent::RmEvent(qvr_event_type kind) : _event_type(kind) {}

RmEvent::~RmEvent() {}

int RmEvent::checkKind(int received) {
    // The kind is fixed when the object is constructed and is never taken from the stream; a
    // received kind can only confirm it. A mismatch is logged with both numbers and names, and
    // fails the decode.
    if (received == (int)_event_type) return 1;
    dprintfx(D_ALWAYS, "%s: A %s object arrived with the event kind %d (%s) instead of %d (%s).\n", dprintf_command(),
             type_name(), received, event_type_name(received), (int)_event_type, event_type_name(_event_type));
    return 0;
}

int RmEvent::route(QvStream& s) {
    int rc = Context::route(s);
    // Content is checked only after the whole context has been read, since members arrive one by
    // one and a missing one shows only at the end.
    if (rc && s.isDecoding()) rc = verify_content();
    return rc;
}

int RmEvent::encode(QvStream& s) {
    // The kind goes first, so a receiver can refuse the wrong event before it reads any members.
    return qv_attr::putInt(s, QV_VarResourceManagerEvent_event_type, (int)_event_type) && encodeMembers(s) &&
           Context::encode(s);
}

int RmEvent::decode(QV_Specification id, QvStream& s) {
    if (id == QV_VarResourceManagerEvent_event_type) {
        // Read into a local, so that the object's own kind stays as it is whatever arrives.
        int kind = -1;
        return qv_attr::getInt(s, id, kind) && checkKind(kind);
    }
    return decodeMember(id, s);
}

int RmEvent::routeFastPath(QvStream& s) {
    // The same call writes the kind when encoding and reads it when decoding. Working on a copy
    // keeps a read from overwriting _event_type, which checkKind needs for its comparison.
    int kind = (int)_event_type;
    if (!s.route(kind)) return 0;
    if (s.isDecoding() && !checkKind(kind)) return 0;
    // Members have no ids in this form, so both sides must route them in the same order; changing
    // the order in a routeMembersFast changes the wire format.
    if (!routeMembersFast(s)) return 0;
    if (s.isDecoding()) return verify_content();
    return 1;
}

Element* RmEvent::fetch(QV_Specification id) {
    if (id == QV_VarResourceManagerEvent_event_type) return Element::allocate_int((int)_event_type);
    return Context::fetch(id);
}

qvr_event* RmEvent::convertToEvent() {
    qvr_event* e = static_cast<qvr_event*>(std::calloc(1, sizeof(qvr_event)));
    if (!e) return nullptr;
    e->event_type = _event_type;
    // On failure only the outer record is freed here, so a makeEventData that returns 0 must
    // already have freed whatever it allocated itself.
    if (!makeEventData(e->event_data)) {
        std::free(e);
        return nullptr;
    }
    return e;
}

// ================================================================ AddJobRmEvent

AddJobRmEvent::AddJobRmEvent() : RmEvent(QVR_JOB_ADD_EVENT), _job(nullptr) {}

// Setting the job to null gives back the reference the event holds.
AddJobRmEvent::~AddJobRmEvent() { job(nullptr); }

void AddJobRmEvent::job(Job* j) {
    if (j == _job) return;
    // The new reference is taken before the old one is dropped, and _job already points to the new
    // job when rel_ref runs, so a release that destroys the old job cannot leave the event
    // pointing at it.
    if (j) j->get_ref(EVENT_REF);
    Job* old = _job;
    _job = j;
    if (old) old->rel_ref(EVENT_REF);
}

int AddJobRmEvent::verify_content() {
    if (_job) return 1;
    dprintfx(D_ALWAYS, "%s: An AddJobRmEvent arrived without a job.\n", dprintf_command());
    return 0;
}

int AddJobRmEvent::encodeMembers(QvStream& s) {
    // Without a job nothing is written and the call still succeeds; it is the receiver's
    // verify_content that turns such an event down.
    if (!_job) return 1;
    int id = QV_VarResourceManagerEvent_job;
    return s.route(id) && qv_job::putObject(s, _job);
}

int AddJobRmEvent::decodeMember(QV_Specification id, QvStream& s) {
    if (id != QV_VarResourceManagerEvent_job) return RmEvent::decodeMember(id, s);
    Job* j = nullptr;
    if (!qv_job::decodeNew<Job>(s, id, QV_JobType, Job::make, j, EVENT_REF)) return 0;
    // decodeNew leaves one reference on j and job() takes a second; decoded drops the first on
    // return, so the event ends up holding exactly one.
    RefHold<Job> decoded = RefHold<Job>::adopt(j, EVENT_REF);
    job(j);
    return 1;
}

int AddJobRmEvent::routeMembersFast(QvStream& s) {
    if (s.isEncoding()) return qv_job::putObject(s, _job);
    if (!s.isDecoding()) return 1;
    // The fast form sends the job without its attribute id, so the id is supplied here to reach
    // the same decoding code.
    return decodeMember(QV_VarResourceManagerEvent_job, s);
}

int AddJobRmEvent::makeEventData(void*& data) {
    // The record gets a reference of its own, so the job stays alive after the event is gone.
    // Without a job the data is null and the conversion still succeeds.
    if (_job) _job->get_ref(RECORD_REF);
    data = _job;
    return 1;
}

// ================================================================ DeleteJobRmEvent

int DeleteJobRmEvent::encodeMembers(QvStream& s) {
    return putStringId(s, QV_VarResourceManagerEvent_job_id, _job_id);
}

int DeleteJobRmEvent::decodeMember(QV_Specification id, QvStream& s) {
    if (id == QV_VarResourceManagerEvent_job_id) return qv_attr::getString(s, id, _job_id);
    return RmEvent::decodeMember(id, s);
}

int DeleteJobRmEvent::routeMembersFast(QvStream& s) { return s.route(_job_id); }

int DeleteJobRmEvent::makeEventData(void*& data) {
    // The record gets its own copy of the id; a null copy makes convertToEvent fail.
    data = qv_job::dupText(_job_id);
    return data != nullptr;
}

// ================================================================ JobStateChangeRmEvent

JobStateChangeRmEvent::JobStateChangeRmEvent()
    : RmEvent(QVR_JOB_STEP_STATE_CHANGE_EVENT),
      _new_state(QVR_STEP_IDLE),
      _state_flags(0),
      _has_usage(0),
      _usage(),
      _completion_date(0),
      _completion_code(0) {}

void JobStateChangeRmEvent::usage(const rusage64* u) {
    // Null means no usage: the flag is cleared and the old figures are reset, so none of them
    // linger in _usage.
    _has_usage = u ? 1 : 0;
    _usage = u ? *u : rusage64();
}

int JobStateChangeRmEvent::verify_content() {
    // The state arrives as a plain int, so it is checked here before makeEventData casts it to
    // qvr_step_state.
    if (is_step_state(_new_state)) return 1;
    dprintfx(D_ALWAYS, "%s: A JobStateChangeRmEvent for step %s arrived with the unknown step state %d.\n",
             dprintf_command(), _step_id.c_str(), _new_state);
    return 0;
}

int JobStateChangeRmEvent::encodeMembers(QvStream& s) {
    using namespace qv_attr;
    // The flags are unsigned but travel as an int, and decodeMember casts them back. The bits
    // survive the trip: 0x80000001 goes out as -2147483647 and comes back as 0x80000001.
    if (!putString(s, QV_VarResourceManagerEvent_step_id, _step_id) ||
        !putInt(s, QV_VarResourceManagerEvent_new_state, _new_state) ||
        !putInt(s, QV_VarResourceManagerEvent_job_state_flag, (int)_state_flags) ||
        !putString(s, QV_VarResourceManagerEvent_rejecting_machine, _rejecting_machine))
        return 0;
    // Usage is optional, and in this form its mere presence says so: the flag itself is not sent,
    // and decodeMember sets it when the usage attribute arrives.
    if (_has_usage && !qv_job::putUsage(s, QV_VarResourceManagerEvent_usage, _usage)) return 0;
    return putInt64(s, QV_VarResourceManagerEvent_completion_date, _completion_date) &&
           putInt(s, QV_VarResourceManagerEvent_completion_code, _completion_code);
}

int JobStateChangeRmEvent::decodeMember(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    switch ((int)id) {
    case QV_VarResourceManagerEvent_step_id: return getString(s, id, _step_id);
    case QV_VarResourceManagerEvent_new_state: return getInt(s, id, _new_state);
    case QV_VarResourceManagerEvent_job_state_flag: {
        int f = 0;
        if (!getInt(s, id, f)) return 0;
        _state_flags = (unsigned int)f;
        return 1;
    }
    case QV_VarResourceManagerEvent_rejecting_machine: return getString(s, id, _rejecting_machine);
    case QV_VarResourceManagerEvent_usage:
        if (!qv_job::getUsage(s, id, _usage)) return 0;
        // Set only after the usage has been read in full, so a failed read does not mark it as
        // present.
        _has_usage = 1;
        return 1;
    case QV_VarResourceManagerEvent_completion_date: return getLong(s, id, _completion_date);
    case QV_VarResourceManagerEvent_completion_code: return getInt(s, id, _completion_code);
    default: return RmEvent::decodeMember(id, s);
    }
}

int JobStateChangeRmEvent::routeMembersFast(QvStream& s) {
    if (!s.route(_step_id) || !s.route(_new_state) || !s.route(_state_flags) || !s.route(_rejecting_machine) ||
        !s.route(_has_usage))
        return 0;
    // The flag decides whether a usage block follows, so a value such as 7 is refused here rather
    // than used to guess how the rest of the stream is laid out.
    if (s.isDecoding() && _has_usage != 0 && _has_usage != 1) {
        dprintfx(D_ALWAYS, "%s: A JobStateChangeRmEvent arrived with the usage flag %d.\n", dprintf_command(),
                 _has_usage);
        return 0;
    }
    if (_has_usage && !qv_job::routeUsage(s, _usage)) return 0;
    return s.route(_completion_date) && s.route(_completion_code);
}

int JobStateChangeRmEvent::makeEventData(void*& data) {
    // Cleared first, so that a failure leaves the caller with null data. The result is stored at
    // the end, once the record is complete.
    data = nullptr;
    qvr_state_change_event_data* d =
        static_cast<qvr_state_change_event_data*>(std::calloc(1, sizeof(qvr_state_change_event_data)));
    if (!d) return 0;
    d->job_step_state = (qvr_step_state)_new_state;
    d->job_step_state_flags = _state_flags;
    d->job_step_id = qv_job::dupText(_step_id);
    d->rejecting_machine = qv_job::dupText(_rejecting_machine);
    if (_has_usage) {
        d->job_step_usage = static_cast<rusage64*>(std::malloc(sizeof(rusage64)));
        if (d->job_step_usage) *d->job_step_usage = _usage;
    }
    d->completion_date = (time_t)_completion_date;
    d->completion_code = _completion_code;
    // All the allocations are tried first and checked once here. calloc zeroed the record, so a
    // part that was never allocated is null and free ignores it. A null usage is an error only
    // when the event has one.
    if (!d->job_step_id || !d->rejecting_machine || (_has_usage && !d->job_step_usage)) {
        std::free(d->job_step_id);
        std::free(d->rejecting_machine);
        std::free(d->job_step_usage);
        std::free(d);
        return 0;
    }
    data = d;
    return 1;
}

// ================================================================ AllJobsRmEvent

AllJobsRmEvent::AllJobsRmEvent() : RmEvent(QVR_ALL_JOBS_EVENT), _jobs(0, 5) {}

AllJobsRmEvent::~AllJobsRmEvent() { clearJobs(); }

void AllJobsRmEvent::addJob(Job* j) {
    // Leaving null out keeps the vector free of null jobs, which makeEventData relies on when it
    // takes a reference on each entry without a test.
    if (!j) return;
    j->get_ref(EVENT_REF);
    _jobs.insert(j);
}

void AllJobsRmEvent::clearJobs() {
    // The vector stores bare pointers, so clearing it alone would leave the references behind;
    // they have to be released first.
    for (int i = 0; i < _jobs.count; ++i)
        if (_jobs.rep[i]) _jobs.rep[i]->rel_ref(EVENT_REF);
    _jobs.clear();
}

int AllJobsRmEvent::encodeMembers(QvStream& s) {
    // The count goes ahead of the jobs, because decodeMember needs it to know how many to read.
    if (!qv_attr::putObjectArrayHeader(s, QV_VarResourceManagerEvent_job, _jobs.count)) return 0;
    for (int i = 0; i < _jobs.count; ++i)
        if (!qv_job::putObject(s, _jobs.rep[i])) return 0;
    return 1;
}

int AllJobsRmEvent::decodeJobs(QvStream& s, int id, int count) {
    // The jobs received replace the current ones. If a later job fails to decode, those already
    // inserted stay in the vector and are released by the next clearJobs or the destructor.
    clearJobs();
    for (int i = 0; i < count; ++i) {
        Job* j = nullptr;
        if (!qv_job::decodeNew<Job>(s, id, QV_JobType, Job::make, j, EVENT_REF)) return 0;
        // A decode can succeed and still yield no object, and a null entry would break the loops
        // that use the jobs without testing them.
        if (!j) {
            dprintfx(D_ALWAYS, "%s: An AllJobsRmEvent arrived with a null job.\n", dprintf_command());
            return 0;
        }
        _jobs.insert(j);  // the decoding's reference is the event's
    }
    return 1;
}

int AllJobsRmEvent::decodeMember(QV_Specification id, QvStream& s) {
    if (id != QV_VarResourceManagerEvent_job) return RmEvent::decodeMember(id, s);
    int count = 0;
    return qv_attr::getObjectArrayHeader(s, id, count) && decodeJobs(s, id, count);
}

int AllJobsRmEvent::routeMembersFast(QvStream& s) {
    int count = _jobs.count;
    // Writes the count when encoding and reads it into the local when decoding, so _jobs is not
    // touched until decodeJobs runs.
    if (!qv_job::routeCount(s, count, "An AllJobsRmEvent")) return 0;
    if (s.isDecoding()) return decodeJobs(s, QV_VarResourceManagerEvent_job, count);
    if (!s.isEncoding()) return 1;
    for (int i = 0; i < _jobs.count; ++i)
        if (!qv_job::putObject(s, _jobs.rep[i])) return 0;
    return 1;
}

int AllJobsRmEvent::makeEventData(void*& data) {
    data = nullptr;
    // The extra zeroed slot ends the array with NULL, so a reader needs no count: two jobs take
    // three slots. With no jobs the data is still a non-null array that holds only the NULL.
    Job** jobs = static_cast<Job**>(std::calloc((size_t)_jobs.count + 1, sizeof(Job*)));
    if (!jobs) return 0;
    for (int i = 0; i < _jobs.count; ++i) {
        jobs[i] = _jobs.rep[i];
        // Each job gains a reference for the record beside the event's own, so clearing the event
        // does not take the jobs away from the record.
        jobs[i]->get_ref(RECORD_REF);
    }
    data = jobs;
    return 1;
}

// ================================================================ UpdateStepRmEvent

UpdateStepRmEvent::UpdateStepRmEvent() : RmEvent(QVR_JOB_STEP_UPDATE_EVENT), _step(nullptr) {}

UpdateStepRmEvent::~UpdateStepRmEvent() { step(nullptr); }

void UpdateStepRmEvent::step(Step* p) {
    // Setting the same step again must change nothing. For a different step the new reference
    // comes before the release of the old one, as in AddJobRmEvent::job.
    if (p == _step) return;
    if (p) p->get_ref(EVENT_REF);
    Step* old = _step;
    _step = p;
    if (old) old->rel_ref(EVENT_REF);
}

int UpdateStepRmEvent::verify_content() {
    if (_step) return 1;
    dprintfx(D_ALWAYS, "%s: An UpdateStepRmEvent arrived without a step.\n", dprintf_command());
    return 0;
}

int UpdateStepRmEvent::encodeMembers(QvStream& s) {
    // A missing step is skipped without an error, and the receiving side reports it in
    // verify_content.
    if (!_step) return 1;
    int id = QV_VarResourceManagerEvent_step;
    return s.route(id) && qv_job::putObject(s, _step);
}

int UpdateStepRmEvent::decodeMember(QV_Specification id, QvStream& s) {
    if (id != QV_VarResourceManagerEvent_step) return RmEvent::decodeMember(id, s);
    Step* p = nullptr;
    if (!qv_job::decodeNew<Step>(s, id, QV_StepType, Step::make, p, EVENT_REF)) return 0;
    // Holds the reference that came with the decoding and drops it on return, after step() has
    // taken the event's own.
    RefHold<Step> decoded = RefHold<Step>::adopt(p, EVENT_REF);
    step(p);
    return 1;
}

int UpdateStepRmEvent::routeMembersFast(QvStream& s) {
    if (s.isEncoding()) return qv_job::putObject(s, _step);
    if (!s.isDecoding()) return 1;
    return decodeMember(QV_VarResourceManagerEvent_step, s);
}

int UpdateStepRmEvent::makeEventData(void*& data) {
    // This reference belongs to the record and is separate from the one the destructor gives back.
    if (_step) _step->get_ref(RECORD_REF);
    data = _step;
    return 1;
}

// ================================================================ JobIdChangedRmEvent

int JobIdChangedRmEvent::encodeMembers(QvStream& s) {
    using namespace qv_attr;
    return putString(s, QV_VarResourceManagerEvent_old_job_id, _old_job_id) &&
           putString(s, QV_VarResourceManagerEvent_new_job_id, _new_job_id) &&
           putString(s, QV_VarResourceManagerEvent_new_job_mgr, _new_job_mgr) &&
           putStrings(s, QV_VarResourceManagerEvent_old_step_list, _old_step_list) &&
           putStrings(s, QV_VarResourceManagerEvent_new_step_list, _new_step_list);
}

int JobIdChangedRmEvent::decodeMember(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    switch ((int)id) {
    case QV_VarResourceManagerEvent_old_job_id: return getString(s, id, _old_job_id);
    case QV_VarResourceManagerEvent_new_job_id: return getString(s, id, _new_job_id);
    case QV_VarResourceManagerEvent_new_job_mgr: return getString(s, id, _new_job_mgr);
    case QV_VarResourceManagerEvent_old_step_list: return getStrings(s, id, _old_step_list);
    case QV_VarResourceManagerEvent_new_step_list: return getStrings(s, id, _new_step_list);
    default: return RmEvent::decodeMember(id, s);
    }
}

int JobIdChangedRmEvent::routeMembersFast(QvStream& s) {
    // Three texts and then two lists, told apart by position alone; old and new have the same
    // types, so swapping them on one side would mix up the ids without any routing error.
    return s.route(_old_job_id) && s.route(_new_job_id) && s.route(_new_job_mgr) && _old_step_list.route(s) &&
           _new_step_list.route(s);
}

int JobIdChangedRmEvent::makeEventData(void*& data) {
    data = nullptr;
    qvr_jobid_change_event_data* d =
        static_cast<qvr_jobid_change_event_data*>(std::calloc(1, sizeof(qvr_jobid_change_event_data)));
    if (!d) return 0;
    // The texts and both lists are copied, so the record does not depend on the event's strings.
    // Each result may be null and is checked only after the last copy.
    d->old_job_id = qv_job::dupText(_old_job_id);
    d->new_job_id = qv_job::dupText(_new_job_id);
    d->new_job_mgr = qv_job::dupText(_new_job_mgr);
    d->oldSteplist = dupTexts(_old_step_list);
    d->newSteplist = dupTexts(_new_step_list);
    // One failed copy discards the whole record. Empty step lists are no failure, since dupTexts
    // returns a non-null array for them.
    if (!d->old_job_id || !d->new_job_id || !d->new_job_mgr || !d->oldSteplist || !d->newSteplist) {
        std::free(d->old_job_id);
        std::free(d->new_job_id);
        std::free(d->new_job_mgr);
        freeTexts(d->oldSteplist);
        freeTexts(d->newSteplist);
        std::free(d);
        return 0;
    }
    data = d;
    return 1;
}

// ================================================================ machine events

void MachineRmEvent::machine(QvMachine* m) {
    RefHold<QvMachine> keep(m, EVENT_REF);  // held across the clear, in case m is the current machine
    // Emptying the list first means this event describes one machine at most. Passing null leaves
    // it with none.
    _hosts.clear();
    if (m) _hosts.addHost(m);
}

int MachineRmEvent::verify_content() {
    // Only an empty list is refused; the message uses type_name() because the check is written for
    // the machine events in general.
    if (_hosts.count() >= 1) return 1;
    dprintfx(D_ALWAYS, "%s: A %s arrived without a machine.\n", dprintf_command(), type_name());
    return 0;
}

int MachineRmEvent::encodeMembers(QvStream& s) { return _hosts.encode(s, QV_VarResourceManagerEvent_machine); }

int MachineRmEvent::decodeMember(QV_Specification id, QvStream& s) {
    if (id == QV_VarResourceManagerEvent_machine) return _hosts.decode(s, id);
    return RmEvent::decodeMember(id, s);
}

int MachineRmEvent::routeMembersFast(QvStream& s) { return _hosts.routeFastPath(s); }

int MachineRmEvent::makeEventData(void*& data) {
    // The record takes a single machine, the first in the list, and a reference on it; if there is
    // none the data is null.
    QvMachine* m = _hosts.host(0);
    if (m) m->get_ref(RECORD_REF);
    data = m;
    return 1;
}

int AllMachinesRmEvent::encodeMembers(QvStream& s) {
    return _hosts.encode(s, QV_VarResourceManagerEvent_machine);
}

int AllMachinesRmEvent::decodeMember(QV_Specification id, QvStream& s) {
    if (id == QV_VarResourceManagerEvent_machine) return _hosts.decode(s, id);
    return RmEvent::decodeMember(id, s);
}

int AllMachinesRmEvent::routeMembersFast(QvStream& s) { return _hosts.routeFastPath(s); }

int AllMachinesRmEvent::makeEventData(void*& data) {
    data = nullptr;
    int n = _hosts.count();
    // Built like the job array: one slot beyond the machines stays NULL and marks the end, so even
    // an event with no machines gives a non-null array.
    QvMachine** machines = static_cast<QvMachine**>(std::calloc((size_t)n + 1, sizeof(QvMachine*)));
    if (!machines) return 0;
    for (int i = 0; i < n; ++i) {
        machines[i] = _hosts.host(i);
        // The reference goes with the array, so the machines stay valid for its holder after
        // _hosts is cleared.
        machines[i]->get_ref(RECORD_REF);
    }
    data = machines;
    return 1;
}

int MachineNameRmEvent::encodeMembers(QvStream& s) {
    return putStringId(s, QV_VarResourceManagerEvent_machine_name, _machine_name);
}

int MachineNameRmEvent::decodeMember(QV_Specification id, QvStream& s) {
    if (id == QV_VarResourceManagerEvent_machine_name) return qv_attr::getString(s, id, _machine_name);
    return RmEvent::decodeMember(id, s);
}

int MachineNameRmEvent::routeMembersFast(QvStream& s) { return s.route(_machine_name); }

int MachineNameRmEvent::makeEventData(void*& data) {
    // The data is a separate copy of the name, and a failed copy is reported as 0 so that no
    // record is made.
    data = qv_job::dupText(_machine_name);
    return data != nullptr;
}

// ================================================================ factories

const RmEventFactory* rmEventFactories(int& n) {
    // Each row joins a stream type, an event kind and the function that creates the object. The
    // kind must be the one the created object is constructed with, as QVR_ALL_JOBS_EVENT is for
    // AllJobsRmEvent, because checkKind compares against the object's kind.
    static const RmEventFactory table[] = {
        {QV_ResourceManagerAddJobEventType, QVR_JOB_ADD_EVENT, AddJobRmEvent::createNew},
        {QV_ResourceManagerDeleteJobEventType, QVR_JOB_DELETE_EVENT, DeleteJobRmEvent::createNew},
        {QV_ResourceManagerJobStateChangeEventType, QVR_JOB_STEP_STATE_CHANGE_EVENT,
         JobStateChangeRmEvent::createNew},
        {QV_ResourceManagerMachineConfigEventType, QVR_MACHINE_CONFIG_EVENT, MachineConfigRmEvent::createNew},
        {QV_ResourceManagerMachineUpdateEventType, QVR_MACHINE_UPDATE_EVENT, MachineUpdateRmEvent::createNew},
        {QV_ResourceManagerMachineDownEventType, QVR_MACHINE_DOWN_EVENT, MachineDownRmEvent::createNew},
        {QV_ResourceManagerUpEventType, QVR_RESOURCE_MGR_UP_EVENT, ResourceManagerUpRmEvent::createNew},
        {QV_ResourceManagerDownEventType, QVR_RESOURCE_MGR_DOWN_EVENT, ResourceManagerDownRmEvent::createNew},
        {QV_ResourceManagerJobMgrUpEventType, QVR_JOB_MGR_UP_EVENT, JobMgrUpRmEvent::createNew},
        {QV_ResourceManagerJobMgrDownEventType, QVR_JOB_MGR_DOWN_EVENT, JobMgrDownRmEvent::createNew},
        {QV_ResourceManagerAllJobsEventType, QVR_ALL_JOBS_EVENT, AllJobsRmEvent::createNew},
        {QV_ResourceManagerAllMachinesEventType, QVR_ALL_MACHINES_EVENT, AllMachinesRmEvent::createNew},
        {QV_ResourceManagerUpdateStepEventType, QVR_JOB_STEP_UPDATE_EVENT, UpdateStepRmEvent::createNew},
        {QV_ResourceManagerJobIdChangeEventType, QVR_JOB_ID_CHANGE_EVENT, JobIdChangedRmEvent::createNew},
        {QV_ResourceManagerUpdateAdapterEventType, QVR_MACHINE_UPDATE_ADAPTER_EVENT,
         MachineUpdateAdapterRmEvent::createNew},
    };
    // Taken from the table itself, so a new row is counted without further change; the present
    // rows give 15.
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

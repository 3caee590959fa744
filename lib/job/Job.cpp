/*
 * Implements a job's reference counting, locking, routing and lookup by id, and registers the job
 * model types with the context factory. One static table ties attribute ids to member addresses,
 * and encode, decode and fetch all work from it; the credential and the step list are objects of
 * their own and get separate cases. The job holds a counted reference on its credential, while the
 * step list is a member that lives and dies with it. Dropping the last reference detaches the
 * steps under the mutex shared with them before the job is deleted.
 */
#include "Job.h"

#include "AdapterReq.h"
#include "ContextFactory.h"
#include "Credential.h"
#include "Dprintf.h"
#include "MachineUsage.h"
#include "NetworkUsage.h"
#include "ResourceReq.h"
#include "Task.h"
#include "TaskInstance.h"
#include "JobSummary.h"
#include "SchedulerRegistration.h"
#include "Node.h"
#include "QvExcept.h"
#include "QvStream.h"
#include "Step.h"
#include "StepVars.h"

#include "Printer.h"

namespace {
// Label for both taking and releasing the credential reference, so that the two calls name the
// same holder.
const char* const CREDENTIAL_REF = "Job credential";
}

// Yields the member's address as an untyped pointer. The kind in the same table row must name the
// member's real type, because qv_job casts by kind without checking.
#define JOB_FIELD(member) [](Job* j) -> void* { return &j->member; }

const qv_job::Attr<Job>* Job::attrs(int& n) {
    using namespace qv_job;
    static const Attr<Job> table[] = {
        {QV_VarJobId, K_STRING, JOB_FIELD(_id)},
        {QV_VarJobName, K_STRING, JOB_FIELD(_name)},
        {QV_VarJobNumber, K_INT, JOB_FIELD(_number)},
        {QV_VarJobScheddHost, K_STRING, JOB_FIELD(_schedd_host)},
        {QV_VarJobSubmitHost, K_STRING, JOB_FIELD(_submit_host)},
        {QV_VarJobQueueDate, K_LONG, JOB_FIELD(_queue_date)},
        {QV_VarJobCompletionDate, K_LONG, JOB_FIELD(_completion_date)},
        {QV_VarJobApiPort, K_INT, JOB_FIELD(_api_port)},
        {QV_VarJobQueueKey, K_INT, JOB_FIELD(_queue_key)},
        {QV_VarJobSchedulerId, K_STRING, JOB_FIELD(_scheduler_id)},
    };
    // The count comes from the table itself, so a new row reaches encode, decode and fetch without
    // further changes.
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef JOB_FIELD

Job::Job()
    : _number(0),
      _queue_date(0),
      _completion_date(0),
      _api_port(0),
      _queue_key(0),
      _credential(nullptr),
      _steps(this) {
    // The step list is a member: a holding reference keeps any release of it
    // by a caller of fetch() from reaching 0.
    _steps.get_ref("Job::Job()");
}

// Passing null to the setter releases the job's credential reference through the same path as a
// replacement.
Job::~Job() {
    _steps.clearList();
    credential(nullptr);
}

// The new reference is taken and the member switched before the old one is released, so
// _credential never points to an object this job has let go. Setting the same pointer again
// changes no count; null just drops the present one.
void Job::credential(Credential* c) {
    if (c == _credential) return;
    if (c) c->get_ref(CREDENTIAL_REF);
    Credential* old = _credential;
    _credential = c;
    if (old) old->rel_ref(CREDENTIAL_REF);
}

// The decrement and the detaching of the steps happen under one hold of the link mutex, so code
// that takes that mutex sees either a counted job or steps without a link. With a count of 2 this
// returns 1 and the job stays; with 1 it reaches 0 and the job is deleted.
int Job::rel_ref(const char*) {
    std::unique_lock<std::mutex> hold(JobStep::linkMutex());
    int n = __atomic_sub_fetch(&ref_count, 1, __ATOMIC_ACQ_REL);  // as Context::get_ref counts
    if (n < 0) {
        hold.unlock();
        qvexcept("Job reference count below 0", __FILE__, __LINE__);
    }
    if (n == 0) {
        _steps.detachSteps();
        // The mutex is let go first, so the destructor runs without it. After the delete only the
        // local n may be used.
        hold.unlock();
        delete this;
    }
    return n;
}

// Compares the key's text with the job id; a null key matches nothing.
int Job::matches(Element* k) {
    string text;
    return k && k->to_string(text) == _id;
}

// ---------------------------------------------------------------- lock

// Whether the lock traces print: asked before their values are gathered, as
// every lock of a job or step of a listing passes here.
static bool lockTrace() { return (Printer::defFlags() & D_LOCKING) != 0; }

string Job::lockName() const {
    string n("Lock for Job ");
    n += _id;
    return n;
}

// Gives 0 when the lock has no semaphore, so a 0 in a trace does not by itself tell the lock's
// state.
int Job::lockValue() const {
    SemInternal* s = context_lock.sem();
    return s ? s->getValue() : 0;
}

// Nonzero exclusive takes the write lock, 0 the read lock. The value traced before the call is a
// snapshot that may have changed by the time the lock is granted.
void Job::lock(int exclusive, const char* who) {
    string name = lockName();
    if (exclusive) {
        if (lockTrace())
            dprintfx(D_LOCKING, "%s: Attempting to lock Job %s for write, value = %d\n", who, _id.c_str(), lockValue());
        WRITE_LOCK(context_lock, name);
        if (lockTrace()) dprintfx(D_LOCKING, "%s: Got Job write lock, value = %d\n", who, lockValue());
    } else {
        if (lockTrace())
            dprintfx(D_LOCKING, "%s: Attempting to lock Job %s for read, value = %d\n", who, _id.c_str(), lockValue());
        READ_LOCK(context_lock, name);
        if (lockTrace()) dprintfx(D_LOCKING, "%s: Got Job read lock, value = %d\n", who, lockValue());
    }
}

void Job::unlock(const char* who) {
    // Traced before the release, while the job's id and lock value are still covered by the lock.
    if (lockTrace()) dprintfx(D_LOCKING, "%s: Releasing lock on Job %s , value = %d\n", who, _id.c_str(), lockValue());
    RELEASE_LOCK(context_lock, lockName());
}

// The stream plays no part in these three. As `who` defaults to the calling function's name,
// traces show contextLock, contextReadLock or contextUnLock.
void Job::contextLock(QvStream*) { lock(1); }

void Job::contextReadLock(QvStream*) { lock(0); }

void Job::contextUnLock(QvStream*) { unlock(); }

// ---------------------------------------------------------------- routing

int Job::encode(QvStream& s) {
    int n = 0;
    const qv_job::Attr<Job>* t = attrs(n);
    if (!qv_job::encodeAttrs(s, this, t, n)) return 0;
    // A job without a credential writes nothing here, not even the id.
    if (_credential && qv_job::wanted(QV_VarJobCredential)) {
        int id = QV_VarJobCredential;
        if (!s.route(id) || !qv_job::putObject(s, _credential)) return 0;
    }
    // The id sits in a local variable because route takes its argument by reference. An empty step
    // list is still written if the selection wants it.
    int id = QV_VarJobStepList;
    if (qv_job::wanted(id) && (!s.route(id) || !qv_job::putObject(s, &_steps))) return 0;
    return Context::encode(s);
}

// The step list is filled in place, being a member, whereas a credential is built new and handed
// to the setter, which takes the job's reference. Other ids are looked up in the table, and those
// not found there go to Context.
int Job::decode(QV_Specification id, QvStream& s) {
    static const char* const who = "virtual int Job::decode(QV_Specification, QvStream&)";
    switch ((int)id) {
    case QV_VarJobCredential:
        return qv_job::decodeNewInto<Credential>(
            s, id, QV_CredentialType, [] { return new Credential; }, [this](Credential* c) { credential(c); }, who);
    case QV_VarJobStepList: return qv_job::decodeInto(s, id, QV_StepListType, _steps);
    default: break;
    }
    int n = 0;
    const qv_job::Attr<Job>* t = attrs(n);
    const qv_job::Attr<Job>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::getAttr(s, id, a->kind, a->field(this));
    return Context::decode(id, s);
}

// Encoding closes the attribute body with an end marker; decoding is left to route. A stream in
// neither mode is left alone and counts as success.
int Job::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return route(s);
    return 1;
}

// The credential and the step list are the job's own objects, and the credential may be null. A
// table attribute instead comes back as an element made from the member's present value.
Element* Job::fetch(QV_Specification id) {
    switch ((int)id) {
    case QV_VarJobCredential: return _credential;
    case QV_VarJobStepList: return &_steps;
    default: break;
    }
    int n = 0;
    const qv_job::Attr<Job>* t = attrs(n);
    const qv_job::Attr<Job>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return Context::fetch(id);
}

// ---------------------------------------------------------------- factory

void registerJobModelTypes() {
    ContextFactory::add_context_allocator(QV_JobType, Job::createNew);
    ContextFactory::add_context_allocator(QV_StepType, Step::createNew);
    ContextFactory::add_context_allocator(QV_StepListType, StepList::createNew);
    ContextFactory::add_context_allocator(QV_StepVarsType, StepVars::createNew);
    ContextFactory::add_context_allocator(QV_NodeType, Node::createNew);
    ContextFactory::add_context_allocator(QV_CredentialType, Credential::createNew);
    ContextFactory::add_context_allocator(QV_JobSummaryType, JobSummary::createNew);
    ContextFactory::add_context_allocator(QV_SchedulerRegistrationType, SchedulerRegistration::createNew);
    ContextFactory::add_context_allocator(QV_TaskType, Task::createNew);
    ContextFactory::add_context_allocator(QV_TaskInstanceType, TaskInstance::createNew);
    ContextFactory::add_context_allocator(QV_AdapterReqType, AdapterReq::createNew);
    ContextFactory::add_context_allocator(QV_ResourceReqType, ResourceReq::createNew);
    ContextFactory::add_context_allocator(QV_NetworkUsageType, NetworkUsage::createNew);
    ContextFactory::add_context_allocator(QV_MachineUsageType, MachineUsage::createNew);
}

namespace {
// Registration when the library is loaded.
struct JobModelRegistration {
    JobModelRegistration() { registerJobModelTypes(); }
};
// Its constructor runs during static initialization, so the factory must already accept
// registrations at that stage.
const JobModelRegistration job_model_registration;
}  // namespace

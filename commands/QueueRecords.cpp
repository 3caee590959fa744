// The listing records of qvrq, built from the jobs of the answer.
#include "Credential.h"
#include "Job.h"
#include "Node.h"
#include "QvMachine.h"
#include "Step.h"
#include "StepVars.h"
#include "qvrq.h"

namespace qvrq {

namespace {

const char* const JOB_LABEL = "QVQ_JOB* Create_QVQ_JOB(Job*, int)";
const char* const STEP_LABEL = "QVQ_STEP* Create_QVQ_STEP(Step*, QVQ_JOB*, int)";

std::string text(const string& s) { return std::string(s.c_str(), (size_t)s.length()); }

// The submitting host: the job's id (host.number) cut at its last dot.
std::string fromHost(const string& job_id) {
    std::string id = text(job_id);
    size_t dot = id.rfind('.');
    return dot == std::string::npos ? id : id.substr(0, dot);
}

}  // namespace

QVQ_STEP::~QVQ_STEP() {
    if (step_obj) step_obj->rel_ref("void Free_QVQ_STEP(QVQ_STEP*)");
}

QVQ_JOB::~QVQ_JOB() {
    step.clear();
    if (job_obj) job_obj->rel_ref("void Free_QVQ_JOB(QVQ_JOB*)");
}

std::unique_ptr<QVQ_STEP> Create_QVQ_STEP(Step* s, QVQ_JOB* job, int medium) {
    if (!s) return nullptr;
    std::unique_ptr<QVQ_STEP> r(new QVQ_STEP);
    s->get_ref(STEP_LABEL);
    r->step_obj = s;
    r->p_job = job;
    // The job objects of an answer belong to this single-threaded command
    // alone: they are read without their locks (whose states would
    // otherwise be made for every step just to be taken once).
    r->id.cluster = job ? job->number : 0;
    r->id.proc = s->number();
    Job* j = s->getJob();
    r->id.from_host = j ? fromHost(j->id()) : std::string();
    r->name = text(s->name());
    r->step_mode = s->stepMode();
    r->dispatch_time = s->dispatchTime();
    r->eligible_time = s->eligible();
    r->start_time = s->startTime();
    r->completion_date = s->completed();
    r->completion_code = s->rc();
    r->status = s->state();
    const StepVars& v = s->stepVars();
    r->mpich_job = (v.flags() & STEPVARS_FLAG_MPICHJOB) ? 1 : 0;
    r->account = text(v.account());
    r->jobclass = text(v.jobClass());
    r->group_name = text(v.group());
    r->comment = text(v.comment());
    r->iwd = text(v.iwd());
    r->in = text(v.input());
    r->out = text(v.output());
    r->err = text(v.error());
    r->shell = text(v.shell());
    r->notify_user = text(v.notifyUser());
    r->notification = v.notification();
    r->checkpoint = v.checkpoint();
    r->restart = v.restart() ? 1 : 0;
    r->image_size = v.imageSize() < 0 ? 0 : v.imageSize();

    r->machine_count = s->machineCount();
    r->node_count = s->nodeCount();
    if (!medium) {
        Step::MachineCursor mc;
        for (QvMachine* m = s->getFirstMachine(mc); m; m = s->getNextMachine(mc)) {
            QVQ_MACH rec;
            rec.name = text(m->getName());
            r->machine.push_back(rec);
        }
        Step::NodeCursor nc;
        for (Node* n = s->getFirstNode(nc); n; n = s->getNextNode(nc)) {
            QVQ_NODE node;
            node.name = text(n->name());
            node.machine_count = n->machineCount();
            node.p_step = r.get();
            Node::MachineCursor nmc;
            for (QvMachine* m = n->getFirstMachine(nmc); m; m = n->getNextMachine(nmc)) {
                QVQ_MACH rec;
                rec.name = text(m->getName());
                // The step keeps no machine states: every machine counts as idle.
                rec.status = "IDLE";
                node.machine.push_back(rec);
            }
            r->node.push_back(node);
        }
    }

    int flags = 0;
    flags |= r->step_type == 1 ? QVQS_INTERACTIVE : QVQS_BATCH;
    if (r->step_mode == 0) flags |= QVQS_SERIAL;
    else if (r->step_mode == 1) flags |= QVQS_PARALLEL;
    else if (r->step_mode == 2) flags |= QVQS_PVM;
    if (s->flags() & 0x10) flags |= QVQS_USER_HOLD;
    if (s->flags() & (0x8 | 0x2 | 0x8000)) flags |= QVQS_SYSTEM_HOLD;
    if (s->flags() & 0x2) flags |= QVQS_MOVE_JOB_HOLD;
    if (r->checkpoint == 3) flags |= QVQS_CHECKPOINT_YES;
    else if (r->checkpoint == 5) flags |= QVQS_CHECKPOINT_INTERVAL;
    else if (r->checkpoint == 2) flags |= QVQS_CHECKPOINT_NO;
    flags |= r->restart ? QVQS_RESTART : QVQS_NO_RESTART;
    flags |= QVQS_SHARED;
    if (v.dstginStep()) flags |= QVQS_STAGE_IN_STEP;
    else if (v.dstgoutStep()) flags |= QVQS_STAGE_OUT_STEP;
    r->flags = flags;
    return r;
}

std::unique_ptr<QVQ_JOB> Create_QVQ_JOB(Job* j, int medium) {
    if (!j) return nullptr;
    std::unique_ptr<QVQ_JOB> r(new QVQ_JOB);
    j->get_ref(JOB_LABEL);
    r->job_obj = j;
    r->number = j->number();
    r->name = text(j->name());
    r->schedd_host = text(j->scheddHost());
    r->submit_host = text(j->submitHost());
    r->q_date = j->queueDate();
    r->completion_date = j->completionDate();
    r->api_port = j->apiPort();
    r->job_queue_key = j->queueKey();
    r->scheduler_id = text(j->schedulerId());
    if (Credential* c = j->credential()) {
        r->uname = text(c->userName());
        r->uid = c->uid();
        r->gname = text(c->groupName());
        r->gid = c->gid();
    }
    std::vector<Step*> steps;
    Job::StepCursor cur;
    for (JobStep* js = j->getFirstJobStep(cur); js; js = j->getNextJobStep(cur)) steps.push_back(dynamic_cast<Step*>(js));
    r->step_count = (int)steps.size();
    int position = 0;
    for (Step* s : steps) {
        ++position;
        std::unique_ptr<QVQ_STEP> rec = Create_QVQ_STEP(s, r.get(), medium);
        if (!rec && Cmd_Debug)
            dprintfx(3, "Warning: Cannot process step number %d of Job %s\n", position, r->name.c_str());
        r->step.push_back(std::move(rec));
    }
    r->job_type = QVQJ_SERIAL;
    for (auto& s : r->step) {
        if (!s || (s->step_mode != 1 && s->step_mode != 2)) continue;
        r->job_type = s->step_mode == 1 ? QVQJ_PARALLEL : QVQJ_PVM;
        break;
    }
    return r;
}

}  // namespace qvrq

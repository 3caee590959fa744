/*
 * Plays a schedd toward the resource manager: it turns plain job descriptions into job model
 * objects, wraps them in events and sends each on a connection of its own. The calls that report
 * jobs and steps build an event, pass it to sendEvent and drop their reference once it returns.
 * sendEvent encodes through a stream on a duplicated descriptor, while sendForeignType and
 * jobEligible write the body by hand with XdrWriter. error_ keeps the text of the last failure
 * that recorded one, and a later success does not clear it.
 */
#include "ScheddSim.h"

#include <unistd.h>

#include "Credential.h"
#include "FileDesc.h"
#include "Job.h"
#include "Node.h"
#include "QvMachine.h"
#include "QvSim.h"
#include "QvStream.h"
#include "RmEvent.h"
#include "Step.h"
#include "StepVars.h"
#include "AllCommands.h"
#include "TransAction.h"

namespace qvsim {

namespace {

const char* const WHO = "qvsim::ScheddSim";

// The route word of a schedd's command to the resource manager.
unsigned scheddRoute(unsigned code) { return makeRouteWord(QV_XactSchedd, QV_XactResd, code); }

// One connection carrying one transaction through the core library's stream.
struct Session {
    // The stream starts out encoding because the request goes first; sendEvent turns it round to
    // read the answer.
    explicit Session(int fd) : stream(new FileDesc(fd), XDR_ENCODE, true) {}
    QvStream stream;
};

}  // namespace

ScheddSim::ScheddSim(const std::string& host, int port, const std::string& source)
    : host_(host), port_(port), source_(source) {}

// Gives the caller a connected descriptor of its own, or -1 with error_ set.
int ScheddSim::connect() {
    Connection c;
    if (!c.connectTcp(host_, port_, source_, 10000)) {
        error_ = "cannot connect: " + c.error();
        return -1;
    }
    // c is local, so its descriptor cannot be relied on after the return; the duplicate stays open
    // whatever becomes of it.
    int fd = ::dup(c.fd());
    if (fd < 0) error_ = "cannot duplicate the connection";
    return fd;
}

// Builds from the inside out: machines go into a node, nodes into a step, steps into the job. The
// reference held here on each machine, node and step is released once its container has it. The
// one on the job is kept, so the caller must call rel_ref.
Job* ScheddSim::makeJob(const SimJob& j) {
    Job* job = Job::make();
    job->get_ref(WHO);
    job->id(j.id().c_str());
    job->name((j.name.empty() ? j.id() : j.name).c_str());
    job->number(j.number);
    job->scheddHost(j.schedd.c_str());
    job->submitHost(j.submit_host.c_str());
    job->queueDate(j.queue_date);
    Credential* cred = new Credential(j.owner.c_str(), j.uid, j.unix_group.c_str(), j.gid);
    job->credential(cred);
    for (size_t i = 0; i < j.steps.size(); ++i) {
        const SimStep& st = j.steps[i];
        Step* s = Step::make();
        s->get_ref(WHO);
        // stepId takes the position in j.steps but puts the step's number in the text: with host
        // "h", job number 1 and a step numbered 0 it gives "h.1.0".
        s->id(j.stepId(i).c_str());
        s->name(st.name.c_str());
        s->number(st.number);
        s->state(st.state);
        s->flags(st.flags);
        s->stepMode(st.mode);
        s->dispatchTime(st.dispatch_time);
        s->completed(st.completion_date);
        s->rc(st.completion_code);
        StepVars& v = s->stepVars();
        v.jobClass(st.job_class.c_str());
        v.group(st.group.c_str());
        v.account(st.account.c_str());
        v.imageSize(st.image_size);
        v.iwd(st.iwd.c_str());
        v.input(st.input.c_str());
        v.output(st.output.c_str());
        v.error(st.error.c_str());
        v.comment(st.comment.c_str());
        v.shell(st.shell.c_str());
        for (size_t n = 0; n < st.nodes.size(); ++n) {
            Node* node = Node::make();
            node->get_ref(WHO);
            node->name(("node" + std::to_string(n)).c_str());
            node->index((int)n);
            for (const std::string& m : st.nodes[n]) {
                QvMachine* qm = Node::machineNamed(m.c_str());
                node->addMachine(qm);
                qm->rel_ref(WHO);
            }
            s->addNode(node);
            node->rel_ref(WHO);
        }
        // Runs after the fields and nodes are set, so it can override them, and before the machine
        // list is refreshed, so that the list takes in what it changed.
        if (st.fill) st.fill(*s);
        s->refreshMachineList();
        job->addStep(s);
        s->rel_ref(WHO);
    }
    return job;
}

// Sends the type and the event as one record, then waits for an int, which is the return value; -1
// stands for any failure on the way. No reference is taken or dropped here, so the caller must
// hold one throughout the call.
int ScheddSim::sendEvent(RmEvent* e) {
    int fd = connect();
    if (fd < 0) return -1;
    Session session(fd);
    QvStream& s = session.stream;
    s.setRouteFlag(scheddRoute(RmApiEventCmd));
    s.encode();
    // The type goes ahead of the event because the reader needs it to pick the object to decode
    // into; decodeEvent in SchedulerSim.cpp reads in the same order.
    int type = (int)e->sub_type();
    // The order here is the wire order, and the first failure stops the rest. The 1 sends the
    // record at once; left in the buffer, the request would not be out when the wait for the
    // answer starts.
    if (!s.routeHeader() || !s.route(type) || !e->routeFastPath(s) || !s.endofrecord(1)) {
        error_ = "the event could not be sent";
        return -1;
    }
    s.decode();
    int ack = -1;
    if (!s.route(ack)) {
        error_ = "no acknowledgement came";
        return -1;
    }
    return ack;
}

bool ScheddSim::changePowerMode(int mode, const std::vector<std::string>& hosts, std::vector<std::string>& failed,
                                int from, int timeout_ms) {
    Connection c;
    // The last argument asks for a reserved source port, which Unix systems normally grant only to
    // privileged processes.
    if (!c.connectTcp(host_, port_, source_, 10000, true)) {
        error_ = "cannot connect: " + c.error();
        return false;
    }
    // The qualifier is needed: inside the member, the plain name would find the member itself and
    // not the free function that does the exchange.
    if (!qvsim::changePowerMode(c, scheddRoute(ChangePowerModeCmd), from, mode, hosts, failed, timeout_ms)) {
        error_ = "no answer: " + c.error();
        return false;
    }
    return true;
}

// Success is the reverse of the other calls: a record that arrives is the failure, and true means
// that none could be read within 10000 ms.
bool ScheddSim::sendForeignType(int type_id) {
    Connection c;
    if (!c.connectTcp(host_, port_, source_, 10000)) {
        error_ = "cannot connect: " + c.error();
        return false;
    }
    XdrWriter w;
    // For type_id 9999 the body is the two ints 9999 and 0, eight bytes in XDR.
    w.putInt(type_id);
    w.putInt(0);
    if (!c.sendTransaction(scheddRoute(RmApiEventCmd), w.bytes())) {
        error_ = "the request could not be sent";
        return false;
    }
    std::string reply;
    if (c.readRecord(reply, 10000)) {
        error_ = "an answer came";
        return false;
    }
    return true;
}

int ScheddSim::addJob(const SimJob& j) {
    AddJobRmEvent* e = new AddJobRmEvent;
    e->get_ref(WHO);
    Job* job = makeJob(j);
    e->job(job);
    // From here the event's hold on the job is what keeps it alive until sendEvent has encoded it.
    job->rel_ref(WHO);
    int rc = sendEvent(e);
    e->rel_ref(WHO);
    return rc;
}

int ScheddSim::deleteJob(const std::string& job_id) {
    DeleteJobRmEvent* e = new DeleteJobRmEvent;
    e->get_ref(WHO);
    e->jobId(job_id.c_str());
    int rc = sendEvent(e);
    e->rel_ref(WHO);
    return rc;
}

int ScheddSim::changeState(const std::string& step_id, int state, time_t completion_date, int completion_code) {
    JobStateChangeRmEvent* e = new JobStateChangeRmEvent;
    e->get_ref(WHO);
    e->stepId(step_id.c_str());
    e->newState((qvr_step_state)state);
    e->completionDate(completion_date);
    e->completionCode(completion_code);
    int rc = sendEvent(e);
    e->rel_ref(WHO);
    return rc;
}

// Packs the jobs into a single event, so they arrive together; an empty vector still sends an
// event, with no jobs in it.
int ScheddSim::updateJobs(const std::vector<SimJob>& jobs) {
    AllJobsRmEvent* e = new AllJobsRmEvent;
    e->get_ref(WHO);
    for (const SimJob& j : jobs) {
        Job* job = makeJob(j);
        e->addJob(job);
        job->rel_ref(WHO);
    }
    int rc = sendEvent(e);
    e->rel_ref(WHO);
    return rc;
}

// Builds the whole job, since the step to be sent lives inside it, and picks the step by position,
// not by its number. A step of 2 takes the first and moves on twice. Past the end js is null, the
// cast yields null too, and the call returns -1 without connecting.
int ScheddSim::updateStep(const SimJob& j, size_t step) {
    Job* job = makeJob(j);
    Job::StepCursor cur;
    JobStep* js = job->getFirstJobStep(cur);
    for (size_t i = 0; js && i < step; ++i) js = job->getNextJobStep(cur);
    Step* s = dynamic_cast<Step*>(js);
    int rc = -1;
    if (s) {
        UpdateStepRmEvent* e = new UpdateStepRmEvent;
        e->get_ref(WHO);
        e->step(s);
        rc = sendEvent(e);
        e->rel_ref(WHO);
    } else {
        error_ = "no such step";
    }
    // Released only after the send, because the step belongs to this job.
    job->rel_ref(WHO);
    return rc;
}

int ScheddSim::changeJobMgr(const std::string& old_id, const std::string& new_id, const std::string& new_mgr) {
    JobIdChangedRmEvent* e = new JobIdChangedRmEvent;
    e->get_ref(WHO);
    e->oldJobId(old_id.c_str());
    e->newJobId(new_id.c_str());
    e->newJobMgr(new_mgr.c_str());
    int rc = sendEvent(e);
    e->rel_ref(WHO);
    return rc;
}

// No answer is read, so true says nothing about what the resource manager did with the request.
bool ScheddSim::jobEligible(const std::string& step_id, int when) {
    Connection c;
    if (!c.connectTcp(host_, port_, source_, 10000)) {
        error_ = "cannot connect: " + c.error();
        return false;
    }
    XdrWriter w;
    w.putString(step_id);
    w.putInt(when);
    return c.sendTransaction(scheddRoute(JobEligibleCmd), w.bytes());
}

}  // namespace qvsim

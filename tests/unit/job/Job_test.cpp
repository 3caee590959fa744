// The job data model: a job with its steps through a memory record in both
// forms, the links between jobs and steps, step states and locks, the
// machines of a step, job summaries, and records that must be refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "AdapterReq.h"
#include "ContextFactory.h"
#include "Credential.h"
#include "Job.h"
#include "JobSummary.h"
#include "LogCapture.h"
#include "MachineUsage.h"
#include "NetworkUsage.h"
#include "Node.h"
#include "QvMachine.h"
#include "QvStream.h"
#include "Records.h"
#include "ResourceReq.h"
#include "Step.h"
#include "StepVars.h"
#include "Task.h"
#include "TaskInstance.h"
#include "Thread.h"
#include "TransAction.h"

namespace {

// ---------------------------------------------------------------- helpers

using qvtest::Bytes;
using qvtest::decodeRecord;
using qvtest::encodeRecord;
using qvtest::putWord;

// Names the encoding used by the helpers below. A record has to be read back in the form it was
// written in, because the two start differently: the attribute form begins with the object's type,
// while the job's fast path leaves it to the reader to know what it is reading.
enum Form { ATTRIBUTES, FAST_PATH };

Bytes encodeJob(Job* j, Form form) {
    return encodeRecord([&](QvStream& s) -> int {
        // The cast turns the job into an Element pointer, so the stream routes a whole object with
        // its type in front. The fast path calls the job directly and writes no such announcement,
        // which is why decodeJob makes the Job itself in that form.
        return form == ATTRIBUTES ? s.route(static_cast<Element* const&>(j)) : j->routeFastPath(s);
    });
}

// A decoded job with one reference for the caller, null when refused.
Job* decodeJob(const Bytes& b, Form form) {
    // Set just on the two success paths. The result of decodeRecord is not looked at, so a null
    // here is how a refusal reaches the tests.
    Job* out = nullptr;
    decodeRecord(b, [&](QvStream& s) -> int {
        if (form == FAST_PATH) {
            Job* j = new Job;
            // Taken before any reading, so that the rel_ref on the failure path gives back the one
            // reference there is, together with whatever steps had already been read into the job.
            j->get_ref("test");
            if (!j->routeFastPath(s)) {
                j->rel_ref("test");
                return 0;
            }
            out = j;
            return 1;
        }
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) return 0;
        // In the attribute form the record itself says which type to make, so a well-formed record
        // can yield something other than a Job. Such an object is given back here and counts as a
        // refusal.
        out = dynamic_cast<Job*>(e);
        if (!out) {
            Element::release_decoded(e);
            return 0;
        }
        // Matches the reference taken on the fast path, so a caller ends either form with one
        // rel_ref("test").
        out->get_ref("test");
        return 1;
    });
    return out;
}

// Builds a step whose fields depend on its number, so that two steps mixed up in a record would
// not compare equal. Number 0 gets completed 1700000500, rc 9 and class "short"; number 1 gets
// completed 0, rc 0 and class "long". The step is returned without a reference of the caller's.
Step* makeStep(const char* id, int number, int state, std::vector<const char*> machines) {
    Step* s = new Step;
    s->id(id);
    s->name(string("step") + string(number));
    s->number(number);
    s->state(state);
    s->eligible(1700000100 + number);
    s->completed(number ? 0 : 1700000500);
    s->rc(number ? 0 : 9);
    s->flags(0x10);
    s->stepUsage().ru_stime.tv_usec = 250000 + number;
    // The value 2^40 does not fit in 32 bits; its low word is 0, so a counter cut to one word
    // would come back as 0 and fail the comparison.
    s->stepUsage().ru_majflt = 1LL << 40;
    s->stepVars().jobClass(number ? "long" : "short");
    s->stepVars().group("physics");
    s->stepVars().account("acct-" + string(number));
    Node* n = new Node;
    n->name("node-set");
    n->index(number);
    for (const char* m : machines) {
        QvMachine* q = Node::machineNamed(m);
        n->addMachine(q);
        // Gives back the reference that came with machineNamed. This has to follow addMachine, so
        // that the node has the machine before the helper lets go of it.
        q->rel_ref("test");
    }
    s->addNode(n);
    // The step's machine list is worked out from its nodes, so this must come after addNode;
    // called earlier it would not see the node just built.
    s->refreshMachineList();
    return s;
}

// A job of two steps: one running on two machines, one idle without machines.
Job* twoStepJob() {
    // The job comes back with one "test" reference that the caller must release. The steps get no
    // extra reference: the job's list holds them, and they go when the job does unless a test
    // takes its own.
    Job* j = new Job;
    j->get_ref("test");
    j->id("sched1.example.org.42");
    j->name("simulation");
    j->number(42);
    j->scheddHost("sched1.example.org");
    j->submitHost("login1.example.org");
    j->queueDate(1700000000);
    j->apiPort(9612);
    j->queueKey(77);
    j->schedulerId("ext-sched");
    Credential* c = new Credential("alice", 1001, "staff", 50);
    j->credential(c);
    // Three names but two machines: node01 is given twice, so the step's machine list must come
    // out as node01, node02.
    j->addStep(makeStep("sched1.example.org.42.0", 0, STATE_RUNNING, {"node01", "node02", "node01"}));
    j->addStep(makeStep("sched1.example.org.42.1", 1, STATE_IDLE, {}));
    return j;
}

// Walks the step's machines with a cursor that starts as null and is moved on by the two calls.
// The names are copied into standard strings in list order, so comparing two results checks the
// order as well as the names.
std::vector<std::string> machineNames(Step* s) {
    std::vector<std::string> out;
    Step::MachineCursor c = nullptr;
    for (QvMachine* m = s->getFirstMachine(c); m; m = s->getNextMachine(c)) out.push_back(m->getName().c_str());
    return out;
}

// Compares a decoded job b with its original a. The credential is checked against the literal
// values of twoStepJob and not against a, so this helper fits jobs made there. A failed ASSERT
// leaves just this function, and the calling test still goes on to release its jobs.
void expectSameJob(Job* a, Job* b) {
    EXPECT_EQ(b->id(), a->id());
    EXPECT_EQ(b->name(), a->name());
    EXPECT_EQ(b->number(), a->number());
    EXPECT_EQ(b->scheddHost(), a->scheddHost());
    EXPECT_EQ(b->submitHost(), a->submitHost());
    EXPECT_EQ(b->queueDate(), a->queueDate());
    EXPECT_EQ(b->apiPort(), a->apiPort());
    EXPECT_EQ(b->queueKey(), a->queueKey());
    EXPECT_EQ(b->schedulerId(), a->schedulerId());
    ASSERT_NE(b->credential(), nullptr);
    EXPECT_EQ(b->credential()->userName(), "alice");
    EXPECT_EQ(b->credential()->uid(), 1001);
    EXPECT_EQ(b->credential()->groupName(), "staff");
    EXPECT_EQ(b->credential()->gid(), 50);
    // The loop below stops at the end of the shorter list, so unequal counts must be caught here
    // or missing steps would pass unnoticed.
    ASSERT_EQ(b->stepCount(), a->stepCount());
    Job::StepCursor ca = nullptr, cb = nullptr;
    JobStep* sa = a->getFirstJobStep(ca);
    JobStep* sb = b->getFirstJobStep(cb);
    // Two cursors move in step, one for each job, which makes the order of the steps part of the
    // comparison.
    for (; sa && sb; sa = a->getNextJobStep(ca), sb = b->getNextJobStep(cb)) {
        SCOPED_TRACE(sa->id().c_str());
        Step* x = dynamic_cast<Step*>(sa);
        Step* y = dynamic_cast<Step*>(sb);
        ASSERT_NE(y, nullptr);
        // Both jobs are alive at this point, so this tells a step linked to the decoded job from
        // one still pointing at the original.
        EXPECT_EQ(y->getJob(), b);
        EXPECT_EQ(y->id(), x->id());
        EXPECT_EQ(y->name(), x->name());
        EXPECT_EQ(y->number(), x->number());
        EXPECT_EQ(y->state(), x->state());
        EXPECT_EQ(y->prevState(), x->prevState());
        // The state setter stamps the current time, so the decoded step has to bring the
        // original's stamp with it and not the time of decoding.
        EXPECT_EQ(y->stateChangeTime(), x->stateChangeTime());
        EXPECT_EQ(y->eligible(), x->eligible());
        EXPECT_EQ(y->completed(), x->completed());
        EXPECT_EQ(y->rc(), x->rc());
        EXPECT_EQ(y->flags(), x->flags());
        // A byte comparison covers the whole usage block, including the counters that makeStep
        // leaves alone.
        EXPECT_EQ(std::memcmp(&y->stepUsage(), &x->stepUsage(), sizeof(rusage64)), 0);
        EXPECT_EQ(y->stepVars().jobClass(), x->stepVars().jobClass());
        EXPECT_EQ(y->stepVars().group(), x->stepVars().group());
        EXPECT_EQ(y->stepVars().account(), x->stepVars().account());
        EXPECT_EQ(y->nodeCount(), x->nodeCount());
        EXPECT_EQ(machineNames(y), machineNames(x));
    }
}

// ---------------------------------------------------------------- round trips

TEST(Jobs, AJobWithTwoStepsKeepsItsContentsThroughARecord) {
    Job* j = twoStepJob();
    Job::StepCursor c = nullptr;
    Step* first = dynamic_cast<Step*>(j->getFirstJobStep(c));
    ASSERT_NE(first, nullptr);
    // The machines of a step are the distinct machines of its nodes.
    EXPECT_EQ(machineNames(first), (std::vector<std::string>{"node01", "node02"}));
    for (Form form : {ATTRIBUTES, FAST_PATH}) {
        SCOPED_TRACE(form == ATTRIBUTES ? "attribute form" : "fast path");
        // The same job is encoded once for each form, so writing a record must leave the job as it
        // was.
        Job* back = decodeJob(encodeJob(j, form), form);
        ASSERT_NE(back, nullptr);
        expectSameJob(j, back);
        back->rel_ref("test");
    }
    j->rel_ref("test");
}

TEST(Jobs, DecodedStepsUseTheRegisteredMachinesOfTheirNames) {
    QvMachine* known = new QvMachine(string("node02"));
    // Registration comes before the decoding, since the lookup by name happens while the nodes are
    // read. A result of 1 means the machine was added.
    ASSERT_EQ(Machine::add_machine(known), 1);
    Job* j = twoStepJob();
    Job* back = decodeJob(encodeJob(j, ATTRIBUTES), ATTRIBUTES);
    ASSERT_NE(back, nullptr);
    Job::StepCursor c = nullptr;
    Step* s = dynamic_cast<Step*>(back->getFirstJobStep(c));
    Step::MachineCursor mc = nullptr;
    QvMachine* m1 = s->getFirstMachine(mc);
    // The cursor follows the order in which makeStep named the machines, so the second one is
    // node02, the registered name.
    QvMachine* m2 = s->getNextMachine(mc);
    ASSERT_NE(m2, nullptr);
    EXPECT_NE(m1, known);  // node01 is not registered: a machine object of its own
    EXPECT_EQ(m2, known);
    back->rel_ref("test");
    j->rel_ref("test");
    // Done after both jobs are released, so that their steps and nodes have let go of the machine
    // before the registry does.
    Machine::remove_machine(known);
}

TEST(Jobs, OnlyTheStepsTheRunningTransactionLetsThroughAreSent) {
    // A transaction that routes only the idle step, as a query for one step does.
    class OneStep : public TransAction {
    public:
        int enableRoute(Element* e) override {
            JobStep* s = dynamic_cast<JobStep*>(e);
            return s && s->id() == "sched1.example.org.42.1";
        }
        void do_command() override {}
    } query;
    Job* j = twoStepJob();
    Thread* self = Thread::getThread();
    // The filter is found through the running thread. The former transaction is kept and put back
    // right after the encoding, because query lives on this stack frame and must not stay current
    // once the test returns.
    TransAction* before = self->currentTransaction();
    self->setCurrentTransaction(&query);
    Bytes b = encodeJob(j, ATTRIBUTES);
    self->setCurrentTransaction(before);
    Job* back = decodeJob(b, ATTRIBUTES);
    ASSERT_NE(back, nullptr);
    // Fatal on purpose of the next lines: with a count of 1 the first step exists and can be
    // dereferenced.
    ASSERT_EQ(back->stepCount(), 1);
    Job::StepCursor c = nullptr;
    EXPECT_EQ(back->getFirstJobStep(c)->id(), "sched1.example.org.42.1");
    back->rel_ref("test");
    j->rel_ref("test");
}

// A reply's attribute selection: only the named attributes of the job, its
// steps, their variables and nodes travel, nested objects included; no
// selection (or an empty one) sends everything.
TEST(Jobs, ASelectionSendsOnlyTheNamedAttributes) {
    Job* j = twoStepJob();
    SimpleVector<int> ids(0, 5);
    // One flat list serves all the classes. The attributes that hold nested objects (step list,
    // step variables, nodes) must be named too; without QV_VarStepNodes, for instance, the machine
    // names inside the nodes would have no node to travel in.
    for (int id : {QV_VarJobId, QV_VarJobNumber, QV_VarJobStepList, QV_VarStepNumber, QV_VarStepState, QV_VarStepVars,
                   QV_VarStepVarsJobClass, QV_VarStepNodes, QV_VarNodeMachineNames})
        ids.insert(id);
    qv_job::AttributeSelection named(&ids);
    // Encoded with no selection in force, as the yardstick for the three comparisons that follow.
    Bytes whole = encodeJob(j, ATTRIBUTES);
    Bytes cut;
    {
        // The selection applies from here until the hold leaves its block. The hold refers to
        // named, and named was built on ids, so both are declared outside and outlive it.
        qv_job::SelectionHold hold(&named);
        cut = encodeJob(j, ATTRIBUTES);
    }
    EXPECT_LT(cut.size(), whole.size());
    EXPECT_EQ(whole, encodeJob(j, ATTRIBUTES)) << "the selection ends with its hold";
    SimpleVector<int> none(0, 5);
    qv_job::AttributeSelection every(&none);
    {
        qv_job::SelectionHold hold(&every);
        EXPECT_EQ(whole, encodeJob(j, ATTRIBUTES)) << "an empty selection sends every attribute";
    }

    // No selection is in force while reading. An attribute that was not sent simply keeps the
    // value a new object starts with, which is what the "not named" checks look for.
    Job* back = decodeJob(cut, ATTRIBUTES);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string("sched1.example.org.42"), back->id().c_str());
    EXPECT_EQ(42, back->number());
    EXPECT_EQ(std::string(""), back->name().c_str()) << "not named";
    EXPECT_EQ(0, (long)back->queueDate()) << "not named";
    EXPECT_EQ(nullptr, back->credential()) << "not named";
    Job::StepCursor c = nullptr;
    Step* s = dynamic_cast<Step*>(back->getFirstJobStep(c));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(STATE_RUNNING, s->state());
    EXPECT_EQ(std::string("short"), s->stepVars().jobClass().c_str());
    EXPECT_EQ(std::string(""), s->stepVars().group().c_str()) << "not named";
    EXPECT_EQ(0, s->flags()) << "not named";
    // The original holds 2^40 here and 0x10 in flags, so zeros show that the values were left out
    // and not that they were zero to begin with.
    EXPECT_EQ(0, s->stepUsage().ru_majflt) << "not named";
    // No machine list of the step was named, just the machine names of its nodes, so the step has
    // rebuilt its list from them.
    EXPECT_EQ((std::vector<std::string>{"node01", "node02"}), machineNames(s));
    Step* idle = dynamic_cast<Step*>(back->getNextJobStep(c));
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(1, idle->number());
    back->rel_ref("test");
    j->rel_ref("test");
}

TEST(Jobs, TheJobModelIsRegisteredWithTheFactory) {
    for (QV_Type t : {QV_JobType, QV_StepType, QV_StepListType, QV_StepVarsType, QV_NodeType, QV_CredentialType,
                      QV_JobSummaryType}) {
        SCOPED_TRACE(type_to_string(t));
        // Nothing is registered in this test, unlike the event tests, so the types must already be
        // known to the factory when it runs.
        Context* c = Context::allocate_context(t);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ((int)c->sub_type(), (int)t);
        // No reference was taken on the new object, so it is deleted directly.
        delete c;
    }
}

// The five counters get the distinct values 3, 1, 2, 4 and 5, so two counters swapped in a record
// would be noticed. addPending without an argument adds 1.
TEST(Jobs, JobSummariesKeepNameAndCounters) {
    JobSummary s("alice");
    s.addRunning(3);
    s.addPending();
    s.addWaiting(2);
    s.addHeld(4);
    s.addPreempted(5);
    JobSummary fresh;
    EXPECT_TRUE(fresh.name().empty());
    EXPECT_EQ(fresh.runningCount() + fresh.pendingCount() + fresh.waitingCount() + fresh.heldCount() +
                  fresh.preemptedCount(),
              0);
    for (Form form : {ATTRIBUTES, FAST_PATH}) {
        Bytes b = encodeRecord([&](QvStream& st) -> int {
            return form == ATTRIBUTES ? st.route(static_cast<Element&>(s)) : s.routeFastPath(st);
        });
        JobSummary back;
        ASSERT_EQ(decodeRecord(b,
                               [&](QvStream& st) -> int {
                                   if (form == FAST_PATH) return back.routeFastPath(st);
                                   // route_decode gets a pointer that is already set and fills
                                   // that object in place. Given a null pointer, as in decodeJob,
                                   // it makes the object from the type in the record.
                                   Element* e = &back;
                                   return Element::route_decode(st, e);
                               }),
                  1);
        EXPECT_EQ(back.name(), "alice");
        EXPECT_EQ(back.runningCount(), 3);
        EXPECT_EQ(back.pendingCount(), 1);
        EXPECT_EQ(back.waitingCount(), 2);
        EXPECT_EQ(back.heldCount(), 4);
        EXPECT_EQ(back.preemptedCount(), 5);
    }
}

// ---------------------------------------------------------------- links, states, locks

TEST(Jobs, StepsBelongToTheJobWhoseListHoldsThem) {
    Job* j = twoStepJob();
    Job::StepCursor c = nullptr;
    JobStep* first = j->getFirstJobStep(c);
    // Keeps the step alive through the removal below, and later beyond the end of its job.
    first->get_ref("test");
    EXPECT_EQ(first->getJob(), j);
    EXPECT_EQ(j->stepList().findStep("sched1.example.org.42.0"), first);
    EXPECT_EQ(j->stepList().findStep("nope"), nullptr);

    // Taken out of the list, a step has no job; the list's reference goes with it.
    EXPECT_EQ(j->stepList().removeStep(first), 1);
    // A second removal finds nothing and reports 0, leaving the reference count alone, so the
    // count of 1 checked below is the test's own.
    EXPECT_EQ(j->stepList().removeStep(first), 0);
    EXPECT_EQ(first->getJob(), nullptr);
    EXPECT_EQ(first->display_ref(), 1);
    EXPECT_EQ(j->stepCount(), 1);

    j->addStep(first);
    EXPECT_EQ(first->getJob(), j);
    // getJobRef hands out the job with a reference under the given label, which the caller has to
    // release; getJob returns the bare pointer.
    Job* held = first->getJobRef("test");
    EXPECT_EQ(held, j);
    held->rel_ref("test");

    // A step that outlives its job is left without one.
    j->rel_ref("test");
    EXPECT_EQ(first->getJob(), nullptr);
    EXPECT_EQ(first->getJobRef("test"), nullptr);
    first->rel_ref("test");
}

TEST(Jobs, TheStateSetterKeepsThePreviousStateAndStampsTheChange) {
    Step s;
    EXPECT_EQ(s.state(), STATE_IDLE);
    // The stamp is compared with "not earlier than" because the clock may pass into the next
    // second between this call and the setter.
    time_t before = ::time(nullptr);
    s.state(STATE_STARTING);
    s.state(STATE_RUNNING);
    EXPECT_EQ(s.state(), STATE_RUNNING);
    // Two changes were made, from idle to starting to running, so the previous state is the one
    // just before and not the initial one.
    EXPECT_EQ(s.prevState(), STATE_STARTING);
    EXPECT_GE(s.stateChangeTime(), before);
    EXPECT_STREQ(s.stateName(), "Running");
    EXPECT_STREQ(step_state_name(99), "Unknown");
}

TEST(Jobs, RunningLikeStates) {
    // The full set of states that count as running. The loop goes through the numbers 0 to
    // STATE_LAST and expects false for those not listed, so a new running-like state has to be
    // added here too.
    const int running_like[] = {STATE_STARTING,       STATE_RUNNING,         STATE_COMPLETE_PENDING,
                                STATE_REJECT_PENDING, STATE_REMOVE_PENDING,  STATE_VACATE_PENDING,
                                STATE_PREEMPT_PENDING, STATE_RESUME_PENDING};
    for (int state = 0; state <= STATE_LAST; ++state) {
        Step s;
        s.state(state);
        bool expected = std::find(std::begin(running_like), std::end(running_like), state) != std::end(running_like);
        EXPECT_EQ(s.isRunningLike(), expected) << step_state_name(state);
    }
}

TEST(Jobs, ClientStepStatesConvertToStepStates) {
    EXPECT_EQ(state_to_rm_step_state(QVR_STEP_IDLE), STATE_IDLE);
    EXPECT_EQ(state_to_rm_step_state(QVR_STEP_RESUME_PENDING), STATE_RESUME_PENDING);
    EXPECT_EQ(state_to_rm_step_state(QVR_STEP_MIGRATE_TERMINATING), STATE_MIGRATE_TERMINATING);
    // Numbers without a matching step state give -1, which no state uses, so the caller can tell a
    // failed conversion from a result.
    EXPECT_EQ(state_to_rm_step_state((qvr_step_state)27), -1);
    EXPECT_EQ(state_to_rm_step_state((qvr_step_state)-1), -1);
}

TEST(Jobs, DataStagingStepsKeepTheirExitCode) {
    // The exit code is copied from rc just when the step has the staging flag and a completion
    // date. Here rc 3 leaves the code at -1 while completed is 0, and gives 3 once a date is set.
    // The plain step below has the date but not the flag, and stays at -1.
    Step staging;
    staging.stepVars().flags(STEPVARS_FLAG_DSTGIN);
    staging.rc(3);
    staging.setExitCodeForDstgSteps();
    EXPECT_EQ(staging.dstgExitCode(), -1);  // not completed yet
    staging.completed(1700000000);
    staging.setExitCodeForDstgSteps();
    EXPECT_EQ(staging.dstgExitCode(), 3);

    Step plain;
    plain.rc(3);
    plain.completed(1700000000);
    plain.setExitCodeForDstgSteps();
    EXPECT_EQ(plain.dstgExitCode(), -1);
}

TEST(Jobs, LocksTraceTheirSites) {
    // Lock tracing is written under D_LOCKING, so the capture has to ask for it along with
    // D_ALWAYS.
    qvtest::LogCapture log(D_ALWAYS | D_LOCKING);
    Job* j = twoStepJob();
    Job::StepCursor c = nullptr;
    Step* s = dynamic_cast<Step*>(j->getFirstJobStep(c));
    // The job is locked before its step and the two are released in reverse. The value in the
    // messages falls from 1 to 0 when the write lock is taken. The step's third argument is
    // appended to the site, so "updateStep" and 120 are logged as "updateStep-120".
    j->lock(1, "changeJobMgr");
    s->lock(1, "updateStep", 120);
    s->unlock("updateStep", 130);
    j->unlock("changeJobMgr");
    EXPECT_TRUE(log.contains("changeJobMgr: Attempting to lock Job sched1.example.org.42 for write, value = 1"))
        << log.text();
    EXPECT_TRUE(log.contains("changeJobMgr: Got Job write lock, value = 0"));
    EXPECT_TRUE(log.contains("updateStep-120: Attempting to lock Step sched1.example.org.42.0 for write"));
    EXPECT_TRUE(log.contains("updateStep-130: Releasing lock on Step sched1.example.org.42.0 , value = 0"));
    EXPECT_TRUE(log.contains("Lock for Job sched1.example.org.42"));
    // Every lock was given back: the job can be routed (its steps are read under their locks).
    Bytes b = encodeJob(j, FAST_PATH);
    EXPECT_FALSE(b.empty());
    j->rel_ref("test");
}

// ---------------------------------------------------------------- refused records

// A step with a task, its instance, a machine usage, requirements and a
// network usage: every nested object and the new attributes come back.
Job* richJob() {
    Job* j = Job::make();
    j->get_ref("test");
    j->id("h.3");
    Step* s = Step::make();
    // The step, like the node below, is held while it is being filled and released once its parent
    // has it. The job's reference is passed on to the caller.
    s->get_ref("test");
    s->id("h.3.0");
    s->sharing(3);
    s->rset(RSET_USER_DEFINED, "rs1");
    s->powerPerMachine(12.5);
    s->islandCounts().insert(4);
    s->machineState("node01", 3);
    // The hard limit comes first and the soft one second: 600 and 300 are read back through
    // hardLimit and softLimit.
    s->stepVars().limit(LIMIT_WALL_CLOCK, 600, 300);
    s->stepVars().ckptDir("/ckpt");
    Node* n = Node::make();
    n->get_ref("test");
    n->requirements("(Arch == \"x86_64\")");
    Task* t = Task::make();
    t->executable("/bin/a");
    TaskInstance* ti = TaskInstance::make();
    ti->id(7);
    ti->machineName("node01");
    Vector<int> cpus;
    // The numbers 0, 1 and 5 form one run and one single, which is written as "0-1 5" for the task
    // instance and for the machine usage alike.
    cpus.insert(0);
    cpus.insert(1);
    cpus.insert(5);
    ti->cpus(cpus);
    t->addTaskInstance(ti);
    ResourceReq* r = ResourceReq::make();
    r->name("ConsumableCpus");
    r->amount(3);
    t->addResourceReq(r);
    n->addTask(t);
    MachineUsage* mu = MachineUsage::make();
    mu->machineName("node01");
    mu->addCpuUsage(cpus);
    n->addMachineUsage(mu);
    s->addNode(n);
    n->rel_ref("test");
    AdapterReq* a = AdapterReq::make();
    a->name("sn0");
    // Blocks and extra are sent apart and added up when asked for: rcxtblks gives 2 + 1 = 3 on the
    // decoded side.
    a->rcxtBlocks(2);
    a->rcxtExtra(1);
    s->addAdapterReq(a);
    NetworkUsage* u = NetworkUsage::make();
    u->networkId(99);
    s->addNetworkUsage(u);
    j->addStep(s);
    s->rel_ref("test");
    return j;
}

TEST(Jobs, TasksRequirementsAndUsagesOfAStepComeBackThroughARecord) {
    Job* j = richJob();
    for (Form form : {ATTRIBUTES, FAST_PATH}) {
        SCOPED_TRACE(form == ATTRIBUTES ? "attribute form" : "fast path");
        Job* back = decodeJob(encodeJob(j, form), form);
        ASSERT_NE(back, nullptr);
        Job::StepCursor c = nullptr;
        Step* s = dynamic_cast<Step*>(back->getFirstJobStep(c));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(3, s->sharing());
        EXPECT_EQ(std::string("rs1"), s->rsetName().c_str());
        EXPECT_EQ(12.5, s->powerPerMachine());
        EXPECT_EQ(4, s->getNumIslandsNonPreferred());
        // Set under the short name "node01" and found under the full host name, so the domain does
        // not matter to the lookup. A machine without an entry gives -1.
        EXPECT_EQ(3, s->machineState("node01.example.org"));
        EXPECT_EQ(-1, s->machineState("node02"));
        EXPECT_EQ(600, s->stepVars().hardLimit(LIMIT_WALL_CLOCK));
        EXPECT_EQ(300, s->stepVars().softLimit(LIMIT_WALL_CLOCK));
        // A limit that was never set reads as -1, which keeps it apart from a limit of 0.
        EXPECT_EQ(-1, s->stepVars().hardLimit(LIMIT_CPU));
        EXPECT_EQ(std::string("/ckpt"), s->stepVars().ckptDir().c_str());
        Step::AdapterReqCursor ac = nullptr;
        AdapterReq* a = s->getFirstAdapterReq(ac);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(3, a->rcxtblks());
        Step::NetworkUsageCursor nuc = nullptr;
        ASSERT_NE(s->getFirstNetworkUsage(nuc), nullptr);
        Step::NodeCursor nc = nullptr;
        Node* n = s->getFirstNode(nc);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(std::string("(Arch == \"x86_64\")"), n->requirements().c_str());
        ASSERT_NE(n->machineUsage("node01"), nullptr);
        Vector<string> texts = n->machineUsage("node01")->cpuUsageTexts();
        ASSERT_EQ(1, texts.size());
        EXPECT_EQ(std::string("0-1 5"), texts[0].c_str());
        Task* t = s->masterTask();  // the one task of a serial step
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(std::string("/bin/a"), t->executable().c_str());
        // The task has one instance and asks for 3, so the total is 3. The name was stored as
        // "ConsumableCpus", so the lookup ignores case.
        EXPECT_EQ(3, s->accountingTotalConsumableUsed("consumablecpus"));
        Task::TaskInstanceCursor ic = nullptr;
        TaskInstance* ti = t->getFirstTaskInstance(ic);
        ASSERT_NE(ti, nullptr);
        EXPECT_EQ(7, ti->id());
        EXPECT_EQ(std::string("0-1 5"), ti->cpuUsageText().c_str());
        back->rel_ref("test");
    }
    j->rel_ref("test");
}

TEST(Jobs, ANodeWhoseTaskListHoldsAnotherTypeIsRefused) {
    Node* n = Node::make();
    n->get_ref("test");
    AdapterReq* a = AdapterReq::make();
    a->get_ref("test");
    Bytes b = encodeRecord([&](QvStream& st) -> int {
        // The header announces one object under the task attribute, and an adapter requirement
        // follows where the task should be.
        return qv_attr::putObjectArrayHeader(st, QV_VarNodeTasks, 1) && qv_job::putObject(st, a);
    });
    qvtest::LogCapture log(D_ALWAYS);
    int rc = decodeRecord(b, [&](QvStream& st) -> int {
        int id = 0;
        // The attribute id stands at the front of the header and decode expects it as an argument,
        // so it is read off the stream first.
        return st.route(id) && n->decode((QV_Specification)id, st);
    });
    EXPECT_EQ(0, rc);
    // The refused object must not have been added to the node on the way.
    EXPECT_EQ(0, n->taskCount());
    EXPECT_TRUE(log.contains("where a Task object was expected")) << log.text();
    a->rel_ref("test");
    n->rel_ref("test");
}

TEST(Jobs, ANestedObjectOfAnotherTypeIsRefused) {
    // A job whose credential attribute holds a step.
    Step* s = new Step;
    s->id("x.1.0");
    Bytes b;
    // The record is put together by hand: the job's type, one attribute id, the nested object
    // complete with its own type and end, then the end of the job.
    putWord(b, QV_JobType);
    putWord(b, QV_VarJobCredential);
    Bytes step = encodeRecord([&](QvStream& st) -> int { return st.route(static_cast<Element* const&>(s)); });
    b.insert(b.end(), step.begin(), step.end());
    putWord(b, QV_EndOfContext);
    delete s;
    qvtest::LogCapture log(D_ALWAYS);
    EXPECT_EQ(decodeJob(b, ATTRIBUTES), nullptr);
    EXPECT_TRUE(log.contains("where a Credential object was expected")) << log.text();
}

// Writes a string as it stands in a record: type, true length, then the characters filled up with
// zeros to whole words. "x.1.0" has 5 characters and takes (5 + 3) / 4 * 4 = 8 bytes, the last 3
// of them zero.
void putText(Bytes& b, const char* text) {
    putWord(b, QV_StringType);
    uint32_t n = (uint32_t)std::strlen(text);
    putWord(b, n);
    for (uint32_t i = 0; i < (n + 3) / 4 * 4; ++i) b.push_back(i < n ? (uint8_t)text[i] : 0);
}

TEST(Jobs, AStepListHoldingAnObjectOfAnotherTypeIsRefused) {
    // A job whose step list carries a credential where a step belongs.
    Credential* c = new Credential("mallory", 6, "x", 6);
    Bytes b;
    putWord(b, QV_JobType);
    putWord(b, QV_VarJobStepList);
    putWord(b, QV_StepListType);
    // The list's own attributes come ahead of its elements, each as an id followed by a typed
    // value.
    for (uint32_t id : {5004u, 5003u, 5002u}) {
        putWord(b, id);
        putWord(b, QV_IntegerType);
        putWord(b, 0);
    }
    putWord(b, 5001);
    putText(b, "x.1.0");
    Bytes cred = encodeRecord([&](QvStream& st) -> int { return st.route(static_cast<Element* const&>(c)); });
    b.insert(b.end(), cred.begin(), cred.end());
    // This text stands where the next element would begin and closes the elements. The two end
    // words after it close the list and then the job.
    putText(b, ".end of context list.");
    putWord(b, QV_EndOfContext);
    putWord(b, QV_EndOfContext);
    delete c;
    qvtest::LogCapture log(D_ALWAYS);
    EXPECT_EQ(decodeJob(b, ATTRIBUTES), nullptr);
    EXPECT_TRUE(log.contains("not the list's element type")) << log.text();
}

TEST(Jobs, UsageOfTheWrongLengthIsRefused) {
    Bytes b;
    putWord(b, QV_StepType);
    putWord(b, QV_VarStepUsage);
    putWord(b, QV_ArrayType);
    putWord(b, QV_Int64Type);
    // The array announces 2 numbers of 64 bits, which fill the 4 words below, so the record is
    // complete in itself and is refused for its length alone: a usage needs 18.
    putWord(b, 2);  // count
    putWord(b, 5);  // increment
    for (int i = 0; i < 4; ++i) putWord(b, 0);
    putWord(b, QV_EndOfContext);
    qvtest::LogCapture log(D_ALWAYS);
    int rc = decodeRecord(b, [](QvStream& s) -> int {
        Element* e = nullptr;
        // The result is saved first, because the object is given back before the lambda returns.
        int ok = Element::route_decode(s, e);
        Element::release_decoded(e);
        return ok;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(log.contains("with 2 words instead of 18")) << log.text();
}

TEST(Jobs, EveryCutOfAJobRecordFailsWithoutHarm) {
    Job* j = twoStepJob();
    qvtest::LogCapture log(D_ALWAYS);
    for (Form form : {ATTRIBUTES, FAST_PATH}) {
        Bytes whole = encodeJob(j, form);
        // Records consist of 4-byte words, so the cuts fall between words. The loop ends before
        // the full size, as the whole record would be accepted: 400 bytes would give 100 cuts,
        // from 0 to 396.
        for (size_t cut = 0; cut < whole.size(); cut += 4) {
            Bytes part(whole.begin(), whole.begin() + (long)cut);
            Job* back = decodeJob(part, form);
            EXPECT_EQ(back, nullptr) << "cut at " << cut << " of " << whole.size();
            if (back) back->rel_ref("test");
        }
    }
    j->rel_ref("test");
}

TEST(Jobs, UnknownAttributesAreKeptAndSentOn) {
    Job* j = twoStepJob();
    Bytes b = encodeJob(j, ATTRIBUTES);
    j->rel_ref("test");
    // Put an attribute this build does not know in front of the end of the job.
    Bytes extra;
    putWord(extra, 146099);
    putWord(extra, QV_IntegerType);
    putWord(extra, 31337);
    // The last 4 bytes are the word that ends the job, so the new attribute lands after the known
    // ones but still inside the job. Added behind that word it would not belong to the job at all.
    b.insert(b.end() - 4, extra.begin(), extra.end());
    Job* back = decodeJob(b, ATTRIBUTES);
    ASSERT_NE(back, nullptr);
    // The second trip is the point: the attribute must survive being read and then be written
    // again by a job that has no field for it.
    Job* again = decodeJob(encodeJob(back, ATTRIBUTES), ATTRIBUTES);
    ASSERT_NE(again, nullptr);
    Element* v = again->fetch((QV_Specification)146099);
    ASSERT_NE(v, nullptr);
    int value = 0;
    EXPECT_TRUE(v->to_int(value));
    EXPECT_EQ(value, 31337);
    // The fetched element belongs to the caller and is given back with deallocate, apart from the
    // references on the job.
    v->deallocate();
    again->rel_ref("test");
    back->rel_ref("test");
}

}  // namespace

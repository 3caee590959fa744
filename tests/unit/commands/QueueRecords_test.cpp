// qvrq's listing records built from job objects: the submitting host, the
// job type, the texts and numbers taken from the step and its variables, the
// node records (resources once, machine states) and the medium form.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "Credential.h"
#include "Job.h"
#include "MachineUsage.h"
#include "Node.h"
#include "QvMachine.h"
#include "QvStream.h"
#include "QvType.h"
#include "Records.h"
#include "ResourceReq.h"
#include "Step.h"
#include "StepVars.h"
#include "ValueElement.h"
#include "qvrq.h"

namespace {

using namespace qvrq;

// A job of the given id with one step per mode; the job holds one reference
// for the caller.
Job* jobOf(const char* id, const std::vector<int>& modes) {
    Job* j = Job::make();
    j->get_ref("test");
    j->id(id);
    j->number(42);
    for (size_t i = 0; i < modes.size(); ++i) {
        Step* s = Step::make();
        // This reference covers only the setup. Once the step is in the job's list it is given
        // back, and the job keeps the step alive.
        s->get_ref("test");
        s->number((int)i);
        s->stepMode(modes[i]);
        j->addStep(s);
        s->rel_ref("test");
    }
    return j;
}

// Returns null for a job without steps. No reference is taken, so the step may be used only while
// the caller holds the job.
Step* firstStep(Job* j) {
    Job::StepCursor c = nullptr;
    return dynamic_cast<Step*>(j->getFirstJobStep(c));
}

// The brief records read from the wire form of a job (one record: the job
// as a whole object) by the decoder the listing uses; false when it fails.
bool readBrief(const qvtest::Bytes& wire, std::deque<QVQ_BRIEF_JOB>& jobs, std::deque<QVQ_BRIEF_STEP>& steps) {
    BriefJobDecoder decoder;
    return qvtest::decodeRecord(wire, [&](QvStream& st) {
        int t = 0;
        // The record starts with the type of its object, which has to be read before the decoder
        // takes the rest. On a wrong type the decoder is not called, and both lists stay as they
        // were.
        return st.route(t) && t == QV_JobType && decoder.decode(st, jobs, steps);
    });
}

// The brief records of a job made the two ways: from the decoded job object,
// and straight from the wire.
void expectSameBrief(const qvtest::Bytes& wire) {
    Element* e = nullptr;
    // A failed ASSERT leaves only this helper, not the calling test, which goes on with its next
    // statement.
    ASSERT_TRUE(qvtest::decodeRecord(wire, [&](QvStream& st) { return Element::route_decode(st, e); }));
    Job* decoded = dynamic_cast<Job*>(e);
    ASSERT_NE(decoded, nullptr);
    decoded->get_ref("test");
    std::deque<QVQ_BRIEF_JOB> jobs, wire_jobs;
    std::deque<QVQ_BRIEF_STEP> steps, wire_steps;
    Create_QVQ_BRIEF(decoded, jobs, steps);
    // The decoded job is let go before anything is compared, so its brief records must not depend
    // on the job object still being there.
    decoded->rel_ref("test");
    ASSERT_TRUE(readBrief(wire, wire_jobs, wire_steps));
    ASSERT_EQ(1u, wire_jobs.size());
    const QVQ_BRIEF_JOB &a = jobs.front(), &b = wire_jobs.front();
    EXPECT_EQ(a.number, b.number);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.schedd_host, b.schedd_host);
    EXPECT_EQ(a.uname, b.uname);
    EXPECT_EQ(a.gname, b.gname);
    EXPECT_EQ(a.q_date, b.q_date);
    // This has to be an ASSERT, as the loop below indexes both lists with the same i.
    ASSERT_EQ(steps.size(), wire_steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        const QVQ_BRIEF_STEP &x = steps[i], &y = wire_steps[i];
        // The step must point at the record inside the caller's list, not at a copy. A deque
        // allows this, since appending to it does not move the elements it already holds.
        EXPECT_EQ(&b, y.p_job) << i;
        EXPECT_EQ(x.id.cluster, y.id.cluster) << i;
        EXPECT_EQ(x.id.proc, y.id.proc) << i;
        EXPECT_EQ(x.id.from_host, y.id.from_host) << i;
        EXPECT_EQ(x.name, y.name) << i;
        EXPECT_EQ(x.status, y.status) << i;
        EXPECT_EQ(x.flags, y.flags) << i;
        EXPECT_EQ(x.step_mode, y.step_mode) << i;
        EXPECT_EQ(x.mpich_job, y.mpich_job) << i;
        EXPECT_EQ(x.completion_code, y.completion_code) << i;
        EXPECT_EQ(x.machine_count, y.machine_count) << i;
        EXPECT_EQ(x.dispatch_time, y.dispatch_time) << i;
        EXPECT_EQ(x.completion_date, y.completion_date) << i;
        EXPECT_EQ(x.start_date, y.start_date) << i;
        EXPECT_EQ(x.image_size, y.image_size) << i;
        EXPECT_EQ(x.jobclass, y.jobclass) << i;
        EXPECT_EQ(x.group_name, y.group_name) << i;
        EXPECT_EQ(x.account, y.account) << i;
        EXPECT_EQ(x.psid, y.psid) << i;
        EXPECT_EQ(x.cluster_option, y.cluster_option) << i;
        EXPECT_EQ(x.first_machine, y.first_machine) << i;
    }
}

// The submitting host is the job id without its last part: "node1.cluster.org.42" gives
// "node1.cluster.org". The check runs over the steps, so the row without steps tests only the job
// type.
TEST(QueueRecords, SubmittingHostAndJobTypeComeFromTheJob) {
    struct Case {
        std::vector<int> modes;
        int job_type;
    };
    // One step of mode 2 is enough for PVM even when it comes last, a job with modes 1 and 2 is
    // parallel, and mode 3 counts as serial, as does a job without steps.
    const std::vector<Case> cases = {
        {{}, QVQJ_SERIAL}, {{0, 0, 2}, QVQJ_PVM}, {{1, 2}, QVQJ_PARALLEL}, {{3, 0}, QVQJ_SERIAL}};
    for (const Case& c : cases) {
        Job* j = jobOf("node1.cluster.org.42", c.modes);
        std::unique_ptr<QVQ_JOB> r = Create_QVQ_JOB(j, 0);
        EXPECT_EQ(c.job_type, r->job_type) << c.modes.size();
        for (auto& s : r->step) EXPECT_EQ("node1.cluster.org", s->id.from_host);
        r.reset();
        j->rel_ref("test");
    }
}

TEST(QueueRecords, StepFieldsFollowTheStepAndItsVariables) {
    struct Case {
        const char* ckpt_dir;
        long image_size;
        int blocking_kind;
        const char* ckpt_job_id;
        int sharing;
        const char* ckpt_dir_out;
        long long image_out;
        const char* blocking_out;
        int harlune_out;
        int sharing_bit;
    };
    // The first row has a trailing slash, which is dropped, and a negative image size, which
    // becomes 0. In the second row the slash is the whole path and stays, and "x17" is not a
    // number, so the id becomes -1. Sharing values 3, 4 and 1 each set a flag of their own.
    const std::vector<Case> cases = {
        {"/ckpt/", -5, BOUND_VALUE, "17", 3, "/ckpt", 0, "8", 17, QVQS_NOT_SHARED},
        {"/", 10, BOUND_UNLIMITED, "x17", 4, "/", 10, "UNLIMITED", -1, QVQS_SLICE_NOT_SHARED},
        {"", 0, BOUND_UNSPECIFIED, "", 1, "", 0, "UNSPECIFIED", -1, QVQS_SHARED_STEP},
    };
    for (const Case& c : cases) {
        Job* j = jobOf("h.1", {0});
        Step* s = firstStep(j);
        StepVars& v = s->stepVars();
        v.ckptDir(c.ckpt_dir);
        v.imageSize(c.image_size);
        // The value 8 is passed in each row but shows only for BOUND_VALUE; the other two kinds
        // give a word instead.
        v.blocking(c.blocking_kind, 8);
        v.flags(STEPVARS_FLAG_STAGE_IN_STEP | STEPVARS_FLAG_STAGE_OUT_STEP);
        // The hard limit comes first, then the soft one, and -1 stands for a limit that is not
        // set. Here soft 200 over hard 100 is recorded as 100.
        v.limit(LIMIT_CPU, 100, 200);  // soft above hard: the hard one
        v.limit(LIMIT_DATA, 4096, -1);  // no soft limit under a hard one: the hard one
        // A soft limit below the hard one is kept as it is, so 30 is expected.
        v.limit(LIMIT_CKPT_TIME, 60, 30);
        s->ckptJobId(c.ckpt_job_id);
        s->sharing(c.sharing);
        // Step type 1 makes the step interactive, and the record must then not carry the batch
        // flag as well.
        s->stepType(1);
        std::unique_ptr<QVQ_JOB> r = Create_QVQ_JOB(j, 0);
        QVQ_STEP* q = r->step[0].get();
        EXPECT_EQ(c.ckpt_dir_out, q->ckpt_dir);
        EXPECT_EQ(c.image_out, q->image_size);
        EXPECT_EQ(c.blocking_out, q->blocking);
        EXPECT_EQ(c.harlune_out, q->harlune_jobID);
        EXPECT_TRUE(q->flags & c.sharing_bit) << c.sharing;
        EXPECT_TRUE(q->flags & QVQS_INTERACTIVE);
        EXPECT_FALSE(q->flags & QVQS_BATCH);
        // A stage-in step is not also marked as a stage-out step.
        EXPECT_TRUE(q->flags & QVQS_STAGE_IN_STEP);
        EXPECT_FALSE(q->flags & QVQS_STAGE_OUT_STEP);
        ASSERT_TRUE(q->limits);
        EXPECT_EQ(100, q->limits->cpu_hard_limit);
        EXPECT_EQ(100, q->limits->cpu_soft_limit);
        EXPECT_EQ(4096, q->limits->data_soft_limit);
        EXPECT_EQ(30, q->limits->ckpt_time_soft_limit);
        // No limit of this kind was set above, so the record has to show it as unset rather than
        // as 0.
        EXPECT_EQ(-1, q->limits->rss_hard_limit);
        r.reset();
        j->rel_ref("test");
    }
}

TEST(QueueRecords, EnergyFieldsOnlyForAStepThatHasItsMachinesToItself) {
    struct Case {
        int sharing;
        int energy_flags;
        int energy_on;
        int estimated_time;
        double estimated_power;
    };
    // The estimated power is machines times power per machine times estimated time, here 2 * 50 *
    // 100 = 10000. A first run keeps the energy mark and the tag but has no estimates. With
    // sharing 0 the step's energy flag is ignored, and the tag and both estimates stay empty.
    const std::vector<Case> cases = {
        {3, STEP_ENERGY_ON, 1, 100, 2 * 50.0 * 100},
        {3, STEP_ENERGY_ON | STEP_ENERGY_FIRSTTIMERUN, 1, 0, 0},
        {0, STEP_ENERGY_ON, 0, 0, 0},
        {3, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Job* j = jobOf("h.1", {1});
        Step* s = firstStep(j);
        Node* n = Node::make();
        n->get_ref("test");
        for (const char* m : {"m1", "m2"}) {
            QvMachine* qm = Node::machineNamed(m);
            n->addMachine(qm);
            // machineNamed hands its caller a reference, which is given back once the node has the
            // machine.
            qm->rel_ref("static QvMachine* Node::machineNamed(const string&)");
        }
        s->addNode(n);
        n->rel_ref("test");
        // The step's machine list is drawn from its nodes, so it has to be refreshed after a node
        // is added; the power estimate depends on the number of machines.
        s->refreshMachineList();
        s->sharing(c.sharing);
        s->energyFlags(c.energy_flags);
        s->energyTag("t1");
        s->powerPerMachine(50.0);
        s->estimatedTime(100);
        std::unique_ptr<QVQ_JOB> r = Create_QVQ_JOB(j, 0);
        QVQ_STEP* q = r->step[0].get();
        EXPECT_EQ(c.energy_on, q->energy_on) << c.sharing << "/" << c.energy_flags;
        EXPECT_EQ(c.energy_on ? "t1" : "", q->power_policy_tag);
        EXPECT_EQ(c.estimated_time, q->estimated_time);
        EXPECT_DOUBLE_EQ(c.estimated_power, q->estimated_power);
        r.reset();
        j->rel_ref("test");
    }
}

TEST(QueueRecords, NodeRecordsCarryResourcesOnceAndEachMachinesStateUnlessMedium) {
    Job* j = jobOf("h.1", {1});
    Step* s = firstStep(j);
    Node* n = Node::make();
    n->get_ref("test");
    for (const char* m : {"m1", "m2", "m3"}) {
        QvMachine* qm = Node::machineNamed(m);
        n->addMachine(qm);
        qm->rel_ref("static QvMachine* Node::machineNamed(const string&)");
    }
    // The same requirement is added twice on purpose. The record must name it once with its own
    // amount, "ConsumableCpus(4)", neither repeated nor summed to 8.
    for (int i = 0; i < 2; ++i) {
        ResourceReq* r = ResourceReq::make();
        r->name("ConsumableCpus");
        r->amount(4);
        n->addResourceReq(r);
    }
    // Only m2 gets a usage record, so the CPU list and the address are expected at index 1, the
    // place of m2 in the order of adding.
    MachineUsage* u = MachineUsage::make();
    u->machineName("m2");
    u->virtualAddr("10.1.1.2");
    Vector<int> cpus;
    cpus.insert(3);
    u->addCpuUsage(cpus);
    n->addMachineUsage(u);
    s->addNode(n);
    n->rel_ref("test");
    s->refreshMachineList();
    // Only m2 is given a state. m1 has none and is expected to read "IDLE".
    s->machineState("m2", 3);
    s->stepVars().flags(STEPVARS_FLAG_HARLUNE_JOB);

    std::unique_ptr<QVQ_JOB> full = Create_QVQ_JOB(j, 0);
    QVQ_STEP* q = full->step[0].get();
    ASSERT_EQ(1u, q->node.size());
    const QVQ_NODE& node = q->node[0];
    EXPECT_EQ("ConsumableCpus(4)", node.consumable_res_req);
    ASSERT_EQ(3u, node.machine.size());
    EXPECT_EQ("IDLE", node.machine[0].status);
    EXPECT_EQ("RUNNING", node.machine[1].status);
    EXPECT_EQ(std::vector<std::string>{"3"}, node.machine[1].task_cpu);
    EXPECT_EQ("10.1.1.2", node.machine[1].virtual_addr);
    EXPECT_EQ(3u, q->machine.size());

    // The medium form keeps the counts but leaves the lists empty, so code that reads it must not
    // use a count to index a list.
    std::unique_ptr<QVQ_JOB> medium = Create_QVQ_JOB(j, 1);
    q = medium->step[0].get();
    EXPECT_EQ(3, q->machine_count);
    EXPECT_TRUE(q->machine.empty());
    EXPECT_EQ(1, q->node_count);
    EXPECT_TRUE(q->node.empty());
    full.reset();
    medium.reset();
    j->rel_ref("test");
}

// The brief records of the standard, -f and -r listings: what a job sent
// with only the attributes they name gives equals what the whole job gives,
// and each field equals the full record's.
TEST(QueueRecords, BriefRecordsNeedOnlyTheAttributesTheyName) {
    Job* j = Job::make();
    j->get_ref("test");
    j->id("submit1.example.org.7");
    j->name("sweep");
    j->number(7);
    j->scheddHost("sched1.example.org");
    j->queueDate(1767225600);
    j->credential(new Credential("alice", 1001, "staff", 50));
    struct StepCase {
        int state, flags, mode, type, sharing, checkpoint, vars_flags, checkpointing, rc;
        const char *klass, *psid, *cluster_option, *machine;
    };
    // The rows differ in the values that feed the status, the flags and the machine fields. The
    // second step has no machine, which tests the empty first machine, and the last one is in
    // state 20 with a preempting step id.
    const StepCase cases[] = {
        {STATE_RUNNING, 0, 1, 0, 3, 3, STEPVARS_FLAG_MPICHJOB, 1, 0, "long", "", "", "node01.example.org"},
        {STATE_IDLE, 0x10 | 0x8, 0, 1, 0, 5, STEPVARS_FLAG_RESTART, 0, 0, "short", "", "", nullptr},
        {8, 0, 2, 0, 4, 2, STEPVARS_FLAG_DSTGIN, 0, 9, "", "", "", "node02"},
        {20, 0x2, 0, 0, 1, 0, 0, 0, 0, "x", "sched1.example.org.3.0", "scale_across", "node03"},
    };
    int n = 0;
    for (const StepCase& c : cases) {
        Step* s = Step::make();
        s->get_ref("test");
        s->id(string("submit1.example.org.7.") + string(n));
        // The counter moves on here, between the id and the name. The first step therefore has
        // number 0 and an id ending in ".0", but is called "step-1", and its times are offset by
        // 1.
        s->number(n++);
        s->name(string("step-") + string(n));
        s->state(c.state);
        s->flags(c.flags);
        s->stepMode(c.mode);
        s->stepType(c.type);
        s->sharing(c.sharing);
        s->checkpointing(c.checkpointing);
        s->rc(c.rc);
        s->dispatchTime(1767225700 + n);
        s->completed(1767226000 + n);
        s->preemptingStep(c.psid);
        StepVars& v = s->stepVars();
        v.checkpoint(c.checkpoint);
        v.flags(c.vars_flags);
        v.jobClass(c.klass);
        v.group("physics");
        v.account("acct-7");
        // The second step gets a negative size. The others get sizes too large for 32 bits, up to
        // 4 * 123456789012 = 493827156048, so a field that is too narrow would show.
        v.imageSize(n == 2 ? -1 : 123456789012LL * n);
        v.startDate(1767229999);
        v.clusterOption(c.cluster_option);
        if (c.machine) {
            Node* node = Node::make();
            node->get_ref("test");
            QvMachine* m = Node::machineNamed(c.machine);
            node->addMachine(m);
            m->rel_ref("test");
            s->addNode(node);
            node->rel_ref("test");
            s->refreshMachineList();
        }
        j->addStep(s);
        s->rel_ref("test");
    }

    const std::vector<int> ids = BriefJobAttributes();
    SimpleVector<int> named(0, 5);
    for (int id : ids) named.insert(id);
    // The selection is given the address of the vector, and the hold below the address of the
    // selection, so both have to outlive the encoding.
    qv_job::AttributeSelection selection(&named);
    qvtest::Bytes cut;
    {
        // The selection applies only while this object lives. The block ends it, so that the
        // encoding further down sends the whole job again.
        qv_job::SelectionHold hold(&selection);
        // The cast passes the job as a pointer to its base class, the form in which the object's
        // type is written ahead of its contents. readBrief reads that type first.
        cut = qvtest::encodeRecord([&](QvStream& st) { return st.route(static_cast<Element* const&>(j)); });
    }
    // Straight from the wire, the records are those of the decoded job, for
    // the named attributes and for the whole job (whose other attributes
    // are read and dropped).
    {
        SCOPED_TRACE("named attributes, read from the wire");
        expectSameBrief(cut);
    }
    {
        SCOPED_TRACE("whole job, read from the wire");
        expectSameBrief(qvtest::encodeRecord([&](QvStream& st) { return st.route(static_cast<Element* const&>(j)); }));
    }

    Element* e = nullptr;
    ASSERT_TRUE(qvtest::decodeRecord(cut, [&](QvStream& st) { return Element::route_decode(st, e); }));
    Job* sent = dynamic_cast<Job*>(e);
    ASSERT_NE(sent, nullptr);
    sent->get_ref("test");

    std::deque<QVQ_BRIEF_JOB> jobs, sent_jobs;
    std::deque<QVQ_BRIEF_STEP> steps, sent_steps;
    // Three sets of records are compared: brief ones from the original job, brief ones from the
    // job that was sent with the named attributes only, and the full record, which serves as the
    // reference for both.
    Create_QVQ_BRIEF(j, jobs, steps);
    Create_QVQ_BRIEF(sent, sent_jobs, sent_steps);
    std::unique_ptr<QVQ_JOB> full = Create_QVQ_JOB(j, 0);
    ASSERT_EQ(4u, steps.size());
    ASSERT_EQ(steps.size(), sent_steps.size());
    ASSERT_EQ(1u, sent_jobs.size());
    // Both brief lists are held against the full record rather than against each other, so an
    // error they share is still found.
    for (const std::deque<QVQ_BRIEF_JOB>* b : {&jobs, &sent_jobs}) {
        EXPECT_EQ(full->number, b->front().number);
        EXPECT_EQ(full->name, b->front().name);
        EXPECT_EQ(full->schedd_host, b->front().schedd_host);
        EXPECT_EQ(full->uname, b->front().uname);
        EXPECT_EQ(full->gname, b->front().gname);
        EXPECT_EQ(full->q_date, b->front().q_date);
    }
    for (size_t i = 0; i < steps.size(); ++i) {
        const QVQ_STEP& f = *full->step[i];
        for (const QVQ_BRIEF_STEP* b : {&steps[i], &sent_steps[i]}) {
            // The trace names the source of the record, told apart by its address, because both
            // sources report the same step index.
            SCOPED_TRACE(b == &steps[i] ? "whole job" : "named attributes only");
            EXPECT_EQ(f.id.cluster, b->id.cluster) << i;
            EXPECT_EQ(f.id.proc, b->id.proc) << i;
            EXPECT_EQ(f.id.from_host, b->id.from_host) << i;
            EXPECT_EQ(f.name, b->name) << i;
            EXPECT_EQ(f.status, b->status) << i;
            EXPECT_EQ(f.flags, b->flags) << i;
            EXPECT_EQ(f.step_mode, b->step_mode) << i;
            EXPECT_EQ(f.mpich_job, b->mpich_job) << i;
            EXPECT_EQ(f.completion_code, b->completion_code) << i;
            EXPECT_EQ(f.machine_count, b->machine_count) << i;
            EXPECT_EQ(f.dispatch_time, b->dispatch_time) << i;
            EXPECT_EQ(f.completion_date, b->completion_date) << i;
            EXPECT_EQ(f.start_date, b->start_date) << i;
            EXPECT_EQ(f.image_size, b->image_size) << i;
            EXPECT_EQ(f.jobclass, b->jobclass) << i;
            EXPECT_EQ(f.group_name, b->group_name) << i;
            EXPECT_EQ(f.account, b->account) << i;
            EXPECT_EQ(f.psid, b->psid) << i;
            EXPECT_EQ(f.cluster_option, b->cluster_option) << i;
            // The full record lists the step's machines, while the brief one holds just the first
            // name. A step without machines must give an empty name, and front() may not be called
            // on its empty list.
            EXPECT_EQ(f.machine.empty() ? std::string() : f.machine.front().name, b->first_machine) << i;
        }
    }
    full.reset();
    sent->rel_ref("test");
    j->rel_ref("test");
}

// The wire decoder follows what a decoded job holds where that is more than
// the attribute values: a step list that merges steps by their ids, a job
// without a credential, the machines of a step named by several nodes (each
// counted once, case and domain aside) and named as this process knows them.
TEST(QueueRecords, BriefRecordsFromTheWireFollowListMergingAndMachineNames) {
    QvMachine* known = new QvMachine("node05.example.org");
    // The machine has to be registered before the steps are built and decoded. That is how the
    // short name "node05" comes out as "node05.example.org" below.
    ASSERT_TRUE(Machine::add_machine(known));
    Job* j = Job::make();
    j->get_ref("test");
    j->id("submit2.8");
    j->number(8);
    // Adds a step with one node for each inner list of names. The id is passed apart from the
    // number so that two steps can share an id; an empty outer list gives a step without machines.
    auto addStep = [&](const char* id, int number, const char* klass, std::vector<std::vector<const char*>> nodes) {
        Step* s = Step::make();
        s->get_ref("test");
        s->id(id);
        s->number(number);
        s->state(STATE_RUNNING);
        s->stepVars().jobClass(klass);
        for (const auto& names : nodes) {
            Node* node = Node::make();
            node->get_ref("test");
            for (const char* name : names) {
                QvMachine* m = Node::machineNamed(name);
                node->addMachine(m);
                m->rel_ref("test");
            }
            s->addNode(node);
            node->rel_ref("test");
        }
        s->refreshMachineList();
        j->addStep(s);
        s->rel_ref("test");
    };
    // Four names but three machines: "NODE06.example.org" is the same machine as "node06", so the
    // expected count is 3.
    addStep("submit2.8.0", 0, "a", {{"node05", "node06"}, {"NODE06.example.org", "node07"}});
    addStep("submit2.8.1", 1, "b", {});
    addStep("submit2.8.0", 2, "c", {{"node07"}});  // the id of the first step again

    // Merging: the third step updates the first; no step of a new list is
    // updated, so none is kept.
    const struct {
        int mode;
        size_t steps;
    } merges[] = {{CLEAR_LIST, 3}, {UPDATE_OR_APPEND, 2}, {UPDATE_ONLY, 0}};
    for (const auto& m : merges) {
        SCOPED_TRACE(m.mode);
        const qvtest::Bytes wire = qvtest::encodeRecord([&](QvStream& st) {
            // The mode is set on the writing stream only. The readers get nothing but the bytes,
            // so the way to merge the list has to travel in the record itself.
            st.setRefreshRoute(m.mode);
            return st.route(static_cast<Element* const&>(j));
        });
        // The decoded job serves as the reference for the merged contents; the count below makes
        // sure that both readers are not wrong in the same way.
        expectSameBrief(wire);
        std::deque<QVQ_BRIEF_JOB> jobs;
        std::deque<QVQ_BRIEF_STEP> steps;
        ASSERT_TRUE(readBrief(wire, jobs, steps));
        EXPECT_EQ(m.steps, steps.size());
    }
    std::deque<QVQ_BRIEF_JOB> jobs;
    std::deque<QVQ_BRIEF_STEP> steps;
    // No mode is set here, and the steps stay apart as with CLEAR_LIST: three are expected
    // although two share an id. So steps[0] still has its own machines and not those of the third
    // step.
    ASSERT_TRUE(readBrief(qvtest::encodeRecord([&](QvStream& st) { return st.route(static_cast<Element* const&>(j)); }),
                          jobs, steps));
    ASSERT_EQ(3u, steps.size());
    EXPECT_EQ("node05.example.org", steps[0].first_machine);
    EXPECT_EQ(3, steps[0].machine_count);
    // The job was built without a credential, which must give an empty user name and not a
    // failure.
    EXPECT_EQ("", jobs.front().uname);

    // A job whose step list holds an object of another kind is refused.
    Job* bad = Job::make();
    bad->get_ref("test");
    Credential* c = new Credential("carol", 1002, "staff", 50);
    // This record is written by hand, because it needs a step list with a Credential in it. The
    // order is the job type, the step list's id and type, the mark for its items, then a key and
    // the object. The first end mark closes the list, the second the job.
    qvtest::Bytes wire = qvtest::encodeRecord([&](QvStream& st) {
        int t = QV_JobType, list_id = QV_VarJobStepList, lt = QV_StepListType, items = QV_VarContextListItems;
        int end = QV_EndOfContext;
        StringElement key("x");
        return st.route(t) && st.route(list_id) && st.route(lt) && st.route(items) && key.route(st) &&
               st.route(static_cast<Element* const&>(static_cast<Element*>(c))) && st.route(end) && st.route(end);
    });
    // The lists still hold the records read above. They are emptied first so that the check after
    // the refused read shows that it added nothing.
    jobs.clear();
    steps.clear();
    EXPECT_FALSE(readBrief(wire, jobs, steps));
    EXPECT_TRUE(jobs.empty() && steps.empty());
    // The credential was created without a reference and belongs to no job. Taking one and giving
    // it back lets the reference count dispose of it.
    c->get_ref("test");
    c->rel_ref("test");
    bad->rel_ref("test");
    j->rel_ref("test");
    // The machine table is shared by the whole process, so the entry is taken out again; otherwise
    // later tests would see "node05" under its full name.
    Machine::remove_machine(known);
}

}  // namespace

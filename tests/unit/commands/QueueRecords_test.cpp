// qvrq's listing records built from job objects: the submitting host, the
// job type, the texts and numbers taken from the step and its variables, the
// node records (resources once, machine states) and the medium form.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Credential.h"
#include "Job.h"
#include "MachineUsage.h"
#include "Node.h"
#include "QvMachine.h"
#include "ResourceReq.h"
#include "Step.h"
#include "StepVars.h"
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
        s->get_ref("test");
        s->number((int)i);
        s->stepMode(modes[i]);
        j->addStep(s);
        s->rel_ref("test");
    }
    return j;
}

Step* firstStep(Job* j) {
    Job::StepCursor c = nullptr;
    return dynamic_cast<Step*>(j->getFirstJobStep(c));
}

TEST(QueueRecords, SubmittingHostAndJobTypeComeFromTheJob) {
    struct Case {
        std::vector<int> modes;
        int job_type;
    };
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
        v.blocking(c.blocking_kind, 8);
        v.flags(STEPVARS_FLAG_STAGE_IN_STEP | STEPVARS_FLAG_STAGE_OUT_STEP);
        v.limit(LIMIT_CPU, 100, 200);  // soft above hard: the hard one
        v.limit(LIMIT_DATA, 4096, -1);  // no soft limit under a hard one: the hard one
        v.limit(LIMIT_CKPT_TIME, 60, 30);
        s->ckptJobId(c.ckpt_job_id);
        s->sharing(c.sharing);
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
            qm->rel_ref("static QvMachine* Node::machineNamed(const string&)");
        }
        s->addNode(n);
        n->rel_ref("test");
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
    for (int i = 0; i < 2; ++i) {
        ResourceReq* r = ResourceReq::make();
        r->name("ConsumableCpus");
        r->amount(4);
        n->addResourceReq(r);
    }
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

}  // namespace

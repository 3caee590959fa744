// The job and step registry: adding, replacing and deleting jobs, step state
// changes, the running-work test and walks in parallel.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "Job.h"
#include "JobRegistry.h"
#include "QvMachine.h"
#include "RmEventData.h"
#include "ScheddSim.h"
#include "Step.h"

namespace {

// Checks the registry through the two id-ordered trees that the fixture owns and lends to it, one
// of steps and one of jobs. Jobs are built from small simulated descriptions and handed over,
// after which the test drops its own reference and looks at the trees and at steps found by id. A
// step that was found carries a reference that the test must release. The last test walks the step
// tree from four threads while a fifth keeps changing step states.
int stepCompare(void* key, void* element) {
    return std::strcmp(static_cast<string*>(key)->c_str(), static_cast<Step*>(element)->id().c_str());
}
int jobCompare(void* key, void* element) {
    return std::strcmp(static_cast<string*>(key)->c_str(), static_cast<Job*>(element)->id().c_str());
}

// Steps are numbered from 0 in the order of the states, so simJob("h", 1, {STATE_IDLE,
// STATE_RUNNING}) gives the steps h.1.0 and h.1.1. A non-empty machine list gives each step one
// node entry that holds all the names; an empty list leaves the step without nodes.
qvsim::SimJob simJob(const std::string& host, int number, std::vector<int> states,
                     std::vector<std::string> machines = {}) {
    qvsim::SimJob j;
    j.submit_host = host;
    j.number = number;
    j.schedd = "s1";
    for (size_t i = 0; i < states.size(); ++i) {
        qvsim::SimStep s;
        s.number = (int)i;
        s.state = states[i];
        if (!machines.empty()) s.nodes.push_back(machines);
        j.steps.push_back(s);
    }
    return j;
}

class JobRegistryTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so both trees exist before the registry
    // receives them. Moving reg above them would hand it trees that are not constructed yet.
    JobRegistryTest() : steps(&stepCompare), jobs(&jobCompare), reg(steps, jobs) {}
    ~JobRegistryTest() override {
        steps.destroy();
        jobs.destroy();
    }

    // Adds a job built from `j`; addJob's result.
    int add(const qvsim::SimJob& j) {
        Job* job = qvsim::ScheddSim::makeJob(j);
        int rc = reg.addJob(job);
        // The reference from makeJob is dropped on success and on refusal alike; an accepted job
        // lives on through the registry's own hold.
        job->rel_ref("test");
        return rc;
    }
    // A step that is found comes with a reference, to be given back with rel_ref("test"). A null
    // result needs no release.
    Step* stepOf(const std::string& id) { return reg.findStep(id.c_str()); }

    BTreeManager<Step, string> steps;
    BTreeManager<Job, string> jobs;
    JobRegistry reg;
};

TEST_F(JobRegistryTest, AddRefusesADuplicateAndUpdateReplacesJobAndSteps) {
    ASSERT_EQ(0, add(simJob("h", 1, {STATE_IDLE, STATE_IDLE})));
    EXPECT_EQ(2, steps.count());
    Step* before = stepOf("h.1.0");
    ASSERT_NE(nullptr, before);

    EXPECT_EQ(-1, add(simJob("h", 1, {STATE_RUNNING})));
    EXPECT_EQ(2, steps.count());
    Step* same = stepOf("h.1.0");
    // The refused job has the same step id but a running step. The same pointer, still idle, shows
    // that the refusal came before any step was touched. This second lookup took a second
    // reference, released on its own below.
    EXPECT_EQ(before, same);
    EXPECT_EQ(STATE_IDLE, same->state());
    same->rel_ref("test");

    Job* replacement = qvsim::ScheddSim::makeJob(simJob("h", 1, {STATE_RUNNING}));
    EXPECT_EQ(0, reg.updateJob(replacement));
    replacement->rel_ref("test");
    EXPECT_EQ(1, steps.count());
    EXPECT_EQ(1, jobs.count());
    Step* now = stepOf("h.1.0");
    ASSERT_NE(nullptr, now);
    // The old step is still held through the first lookup, so its address cannot have been reused
    // and a different pointer really means a different object.
    EXPECT_NE(before, now);
    EXPECT_EQ(STATE_RUNNING, now->state());
    EXPECT_EQ(nullptr, stepOf("h.1.1"));
    now->rel_ref("test");
    // The replaced step stays valid for its holder and has left its job.
    EXPECT_EQ(0, before->state());
    before->rel_ref("test");
}

TEST_F(JobRegistryTest, DeleteRefusesRunningStepsAndRemovesOnlyItsOwnSteps) {
    string missing("h.9");
    EXPECT_EQ(-1, reg.deleteJob(missing));

    ASSERT_EQ(0, add(simJob("h", 1, {STATE_IDLE, STATE_RUNNING})));
    string id("h.1");
    // -1 stands for an unknown job and -2 for one with a running step. The idle step h.1.0 must
    // survive the refusal too, hence the count of 2 below.
    EXPECT_EQ(-2, reg.deleteJob(id));
    EXPECT_EQ(1, jobs.count());
    EXPECT_EQ(2, steps.count());

    // A second job one of whose steps has the id of a step of job h.2: the
    // step index keeps the first one.
    ASSERT_EQ(0, add(simJob("h", 2, {STATE_COMPLETED})));
    Step* first = stepOf("h.2.0");
    qvsim::SimJob clash = simJob("x", 7, {STATE_COMPLETED});
    Job* other = qvsim::ScheddSim::makeJob(clash);
    Job::StepCursor cur;
    // The id is changed before addJob because the tree places a step by its id at insertion; a
    // later change would leave the index out of order.
    other->getFirstJobStep(cur)->id("h.2.0");
    ASSERT_EQ(0, reg.addJob(other));
    other->rel_ref("test");

    string x("x.7");
    EXPECT_EQ(0, reg.deleteJob(x));
    Step* still = stepOf("h.2.0");
    EXPECT_EQ(first, still);
    if (still) still->rel_ref("test");
    first->rel_ref("test");

    string h2("h.2");
    EXPECT_EQ(0, reg.deleteJob(h2));
    EXPECT_EQ(nullptr, stepOf("h.2.0"));
    // What remains are the two steps of h.1. The clashing step of x.7 did not enter the index, so
    // deleting x.7 took nothing out and deleting h.2 took out one.
    EXPECT_EQ(2, steps.count());
}

TEST_F(JobRegistryTest, StateChangeKeepsHistoryOnlyForANewState) {
    ASSERT_EQ(0, add(simJob("h", 1, {STATE_IDLE})));
    Step* s = stepOf("h.1.0");
    ASSERT_NE(nullptr, s);
    // The event appends @s1 to the step id while the registry knows the step as h.1.0, so the
    // lookup has to match without that suffix.
    char sid[] = "h.1.0@s1";
    qvr_state_change_event_data d;
    std::memset(&d, 0, sizeof d);
    d.job_step_id = sid;
    d.job_step_state = QVR_STEP_RUNNING;
    ASSERT_EQ(0, reg.changeStepState(&d));
    EXPECT_EQ(STATE_RUNNING, s->state());
    EXPECT_EQ(STATE_IDLE, s->prevState());
    time_t changed = s->stateChangeTime();
    EXPECT_GT(changed, 0);

    // The same state again: only completion date, code and usage change.
    rusage64 u;
    std::memset(&u, 0, sizeof u);
    u.ru_maxrss = 77;
    d.completion_date = 1234;
    d.completion_code = 5;
    d.job_step_usage = &u;
    ASSERT_EQ(0, reg.changeStepState(&d));
    // Had the repeated report been treated as a change, the previous state would now read
    // STATE_RUNNING.
    EXPECT_EQ(STATE_IDLE, s->prevState());
    EXPECT_EQ(changed, s->stateChangeTime());
    EXPECT_EQ(1234, s->completed());
    EXPECT_EQ(5, s->rc());
    EXPECT_EQ(77, s->stepUsage().ru_maxrss);
    s->rel_ref("test");

    char unknown[] = "h.1.9";
    d.job_step_id = unknown;
    EXPECT_EQ(-1, reg.changeStepState(&d));
}

TEST_F(JobRegistryTest, RunningWorkIsFoundByMachineNameAndIdleCountsAsRunningLike) {
    ASSERT_EQ(0, add(simJob("h", 1, {STATE_IDLE}, {"nodeA"})));
    ASSERT_EQ(0, add(simJob("h", 2, {STATE_COMPLETED}, {"nodeB"})));
    QvMachine* a = QvMachine::allocateMachine("nodeA");
    QvMachine* b = QvMachine::allocateMachine("nodeB");
    a->get_ref("test");
    b->get_ref("test");
    EXPECT_EQ(1, reg.hasRunningJob(a));
    EXPECT_EQ(0, reg.hasRunningJob(b));
    a->rel_ref("test");
    b->rel_ref("test");

    Step* s = Step::make();
    s->state(STATE_MIGRATE_PENDING);
    EXPECT_FALSE(JobRegistry::isRunningLike(s));
    EXPECT_FALSE(JobRegistry::isRunningLike(nullptr));
    s->state(STATE_PENDING);
    EXPECT_FALSE(JobRegistry::isRunningLike(s));
    delete s;
}

TEST_F(JobRegistryTest, ParallelWalksEachSeeEveryStepOnceInOrder) {
    const int kJobs = 300;
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(0, add(simJob("h", i, {STATE_IDLE, STATE_RUNNING}, {"n1"})));
    std::atomic<int> bad(0);
    std::atomic<bool> stop(false);
    std::vector<std::thread> walkers;
    for (int t = 0; t < 4; ++t)
        walkers.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                std::vector<Step*> v;
                reg.collectSteps(v, "walker");
                if ((int)v.size() != 2 * kJobs) ++bad;
                // Ids are compared as text, so h.10.0 comes before h.2.0. Strictly rising order
                // also rules out a step seen twice, which together with the count of 600 means
                // that each step was seen once.
                for (size_t i = 1; i < v.size(); ++i)
                    if (std::strcmp(v[i - 1]->id().c_str(), v[i]->id().c_str()) >= 0) ++bad;
                for (Step* s : v) s->rel_ref("walker");
                QvMachine* m = QvMachine::allocateMachine("n1");
                m->get_ref("walker");
                // The changer touches step 0 of each job and leaves step 1 running, so the answer
                // must be 1 at whatever moment the walk happens.
                if (reg.hasRunningJob(m) != 1) ++bad;
                m->rel_ref("walker");
            }
        });
    std::thread changer([&] {
        char sid[64];
        qvr_state_change_event_data d;
        std::memset(&d, 0, sizeof d);
        d.job_step_id = sid;
        for (int i = 0; !stop; i = (i + 1) % kJobs) {
            std::snprintf(sid, sizeof sid, "h.%d.0", i);
            d.job_step_state = (i & 1) ? QVR_STEP_PENDING : QVR_STEP_IDLE;
            reg.changeStepState(&d);
        }
    });
    for (std::thread& t : walkers) t.join();
    // The changer is stopped after the walkers have been joined, so state changes go on throughout
    // their rounds.
    stop = true;
    changer.join();
    EXPECT_EQ(0, bad.load());
}

}  // namespace

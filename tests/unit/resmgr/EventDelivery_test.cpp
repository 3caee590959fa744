// Event delivery to registered schedulers: every event class reaches a
// scheduler in order and decodes there; an event that names a scheduler goes
// to it alone; a disabled queue gets nothing more until the registrations
// are read again; a scheduler that is not listening yet gets its events once
// it is. The schedulers are stand-ins listening on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AllCommands.h"
#include "Job.h"
#include "JobStep.h"
#include "LockHold.h"
#include "PeerSim.h"
#include "QvMachine.h"
#include "RmEvent.h"
#include "ScheddSim.h"
#include "SchedulerEventChannel.h"
#include "SchedulerSim.h"
#include "SpoolFile.h"
#include "Step.h"
#include "TestSupport.h"
#include "rmdSchedulerRegistrationManager.h"

namespace {

const char* const WHO = "EventDelivery_test";

struct Fixture {
    explicit Fixture(const std::string& dir) {
        m._spool_directory = dir.c_str();
        WRITE_LOCK_HOLD(h, m.file_lock, "scheduler_registrations_file");
        m.loadSchedulerRegistrations();
    }
    int add(const std::string& id, int port, long time = 100) {
        SchedulerRegistration* r = new SchedulerRegistration;
        r->get_ref(WHO);
        r->schedulerId(id.c_str());
        r->schedulerHostname("127.0.0.1");
        r->schedulerPort(port);
        r->registrationTime(time);
        WRITE_LOCK_HOLD(h, m.file_lock, "scheduler_registrations_file");
        int rc = m.addSchedulerRegistration(r);
        r->rel_ref(WHO);
        return rc;
    }
    void queue(RmEvent* e) {
        WRITE_LOCK_HOLD(h, m.lock, "scheduler_registrations");
        m.queueEvent(e);
    }
    rmdSchedulerRegistrationManager m;
};

std::vector<qvsim::SimEvent> eventsOf(qvsim::PeerSim& p) {
    std::vector<qvsim::SimEvent> out;
    for (const qvsim::Received& r : p.received()) {
        qvsim::SimEvent e;
        EXPECT_TRUE(qvsim::decodeEvent(r.t.body, e)) << "type " << e.type;
        out.push_back(e);
    }
    return out;
}

// One event of every class, each with what its kind needs.
std::vector<RmEvent*> everyEvent(QvMachine* machine) {
    qvsim::SimJob sj;
    sj.submit_host = "h";
    sj.number = 1;
    sj.steps.push_back(qvsim::SimStep());
    Job* job = qvsim::ScheddSim::makeJob(sj);
    std::vector<RmEvent*> out;
    AddJobRmEvent* add = new AddJobRmEvent;
    add->job(job);
    out.push_back(add);
    DeleteJobRmEvent* del = new DeleteJobRmEvent;
    del->jobId("h.1");
    out.push_back(del);
    JobStateChangeRmEvent* state = new JobStateChangeRmEvent;
    state->stepId("h.1.0");
    state->newState((qvr_step_state)17);
    out.push_back(state);
    MachineConfigRmEvent* config = new MachineConfigRmEvent;
    config->machine(machine);
    out.push_back(config);
    MachineUpdateRmEvent* update = new MachineUpdateRmEvent;
    update->machine(machine);
    out.push_back(update);
    MachineDownRmEvent* down = new MachineDownRmEvent;
    down->machineName("m1");
    out.push_back(down);
    out.push_back(new ResourceManagerUpRmEvent);
    out.push_back(new ResourceManagerDownRmEvent);
    JobMgrUpRmEvent* jmu = new JobMgrUpRmEvent;
    jmu->machineName("s1");
    out.push_back(jmu);
    JobMgrDownRmEvent* jmd = new JobMgrDownRmEvent;
    jmd->machineName("s1");
    out.push_back(jmd);
    AllJobsRmEvent* alljobs = new AllJobsRmEvent;
    alljobs->addJob(job);
    out.push_back(alljobs);
    AllMachinesRmEvent* allm = new AllMachinesRmEvent;
    allm->addMachine(machine);
    out.push_back(allm);
    Job::StepCursor cur;
    Step* step = dynamic_cast<Step*>(job->getFirstJobStep(cur));
    UpdateStepRmEvent* us = new UpdateStepRmEvent;
    us->step(step);
    out.push_back(us);
    JobIdChangedRmEvent* idc = new JobIdChangedRmEvent;
    idc->oldJobId("h.1");
    idc->newJobId("h.2");
    idc->newJobMgr("s2");
    out.push_back(idc);
    MachineUpdateAdapterRmEvent* ad = new MachineUpdateAdapterRmEvent;
    ad->machine(machine);
    out.push_back(ad);
    job->rel_ref(WHO);
    return out;
}

TEST(EventDelivery, EveryEventClassArrivesInOrderAndDecodes) {
    qvtest::TempDir dir;
    qvsim::PeerSim a;
    ASSERT_TRUE(a.start("127.0.0.1", 0));
    Fixture f(dir.path());
    ASSERT_EQ(1, f.add("a", a.port()));
    QvMachine* machine = new QvMachine("m1");
    machine->get_ref(WHO);
    std::vector<RmEvent*> all = everyEvent(machine);
    ASSERT_EQ(15u, all.size());
    for (RmEvent* e : all) f.queue(e);
    ASSERT_TRUE(a.waitFor(RmApiEventCmd, 15, 15000));
    std::vector<qvsim::SimEvent> got = eventsOf(a);
    ASSERT_EQ(15u, got.size());
    const int kinds[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    for (int i = 0; i < 15; ++i) EXPECT_EQ(kinds[i], got[i].kind) << i;
    EXPECT_EQ("m1", got[3].machine);
    EXPECT_EQ("m1", got[5].machine);
    EXPECT_EQ("s1", got[8].machine);
    EXPECT_EQ(std::vector<std::string>{"m1"}, got[11].machines);
    machine->rel_ref(WHO);
}

TEST(EventDelivery, TargetedEventsDisabledQueuesAndLateListeners) {
    qvtest::TempDir dir;
    qvsim::PeerSim a, b;
    ASSERT_TRUE(a.start("127.0.0.1", 0));
    ASSERT_TRUE(b.start("127.0.0.1", 0));
    const int late_port = qvtest::freePort();
    Fixture f(dir.path());
    ASSERT_EQ(1, f.add("a", a.port()));
    ASSERT_EQ(1, f.add("b", b.port()));
    ASSERT_EQ(1, f.add("late", late_port));

    // Named for "b" only.
    ResourceManagerUpRmEvent* up = new ResourceManagerUpRmEvent;
    up->schedulerId("b");
    f.queue(up);
    // To everyone.
    JobMgrUpRmEvent* e = new JobMgrUpRmEvent;
    e->machineName("s1");
    f.queue(e);
    ASSERT_TRUE(a.waitFor(RmApiEventCmd, 1, 15000));
    ASSERT_TRUE(b.waitFor(RmApiEventCmd, 2, 15000));
    EXPECT_EQ(8, eventsOf(a)[0].kind);
    EXPECT_EQ(6, eventsOf(b)[0].kind);

    // "a" disabled: a broadcast passes it by; a named event still reaches it.
    {
        WRITE_LOCK_HOLD(h, f.m.lock, "scheduler_registrations");
        f.m.setQueueEnabled(f.m.getSchedulerRegistration("a"), 0);
    }
    JobMgrDownRmEvent* d = new JobMgrDownRmEvent;
    d->machineName("s1");
    f.queue(d);
    ResourceManagerUpRmEvent* only = new ResourceManagerUpRmEvent;
    only->schedulerId("a");
    f.queue(only);
    ASSERT_TRUE(b.waitFor(RmApiEventCmd, 3, 15000));
    ASSERT_TRUE(a.waitFor(RmApiEventCmd, 2, 15000));
    EXPECT_EQ(6, eventsOf(a)[1].kind);
    // A load of the file (here before a new registration) enables it again.
    qvsim::PeerSim c;
    ASSERT_TRUE(c.start("127.0.0.1", 0));
    ASSERT_EQ(1, f.add("c", c.port()));
    JobMgrDownRmEvent* d2 = new JobMgrDownRmEvent;
    d2->machineName("s2");
    f.queue(d2);
    ASSERT_TRUE(a.waitFor(RmApiEventCmd, 3, 15000));
    EXPECT_EQ(9, eventsOf(a)[2].kind);
    EXPECT_EQ(3u, eventsOf(a).size());  // the broadcast while it was disabled never came

    // The scheduler that was not listening gets its events, in order, once it is.
    qvsim::PeerSim late;
    ASSERT_TRUE(late.start("127.0.0.1", late_port));
    ASSERT_TRUE(late.waitFor(RmApiEventCmd, 3, 20000));
    std::vector<qvsim::SimEvent> l = eventsOf(late);
    EXPECT_EQ(8, l[0].kind);
    EXPECT_EQ(9, l[1].kind);
    EXPECT_EQ(9, l[2].kind);
}

// With no scheduler registered an event is counted, shown to the observer
// and released without the registrations' lock; once one is registered the
// event is left to queueEvent (and reaches it), and after its removal the
// short way serves again.
TEST(EventDelivery, WithNoSchedulerRegisteredAnEventIsReleasedAtOnce) {
    qvtest::TempDir dir;
    qvsim::PeerSim a;
    ASSERT_TRUE(a.start("127.0.0.1", 0));
    Fixture f(dir.path());
    int observed = 0;
    f.m.setObserver([&](RmEvent*) { ++observed; });
    auto event = [] {
        JobMgrUpRmEvent* e = new JobMgrUpRmEvent;
        e->machineName("s1");
        e->get_ref(WHO);  // the test's own, so that a release too many shows
        return e;
    };

    JobMgrUpRmEvent* first = event();
    EXPECT_TRUE(f.m.releaseIfNoneRegistered(first));
    EXPECT_EQ(1, f.m.eventsQueued());
    EXPECT_EQ(1, observed);
    first->rel_ref(WHO);

    ASSERT_EQ(1, f.add("a", a.port()));
    JobMgrUpRmEvent* second = event();
    EXPECT_FALSE(f.m.releaseIfNoneRegistered(second));
    EXPECT_EQ(1, f.m.eventsQueued());
    f.queue(second);
    second->rel_ref(WHO);
    ASSERT_TRUE(a.waitFor(RmApiEventCmd, 1, 15000));
    EXPECT_EQ(2, f.m.eventsQueued());

    {
        WRITE_LOCK_HOLD(h, f.m.file_lock, "scheduler_registrations_file");
        ASSERT_EQ(1, f.m.removeSchedulerRegistration("a"));
    }
    JobMgrUpRmEvent* third = event();
    EXPECT_TRUE(f.m.releaseIfNoneRegistered(third));
    EXPECT_EQ(3, f.m.eventsQueued());
    EXPECT_EQ(3, observed);
    third->rel_ref(WHO);
}

TEST(EventDelivery, AnEventThatCannotBeEncodedSendsNothing) {
    qvtest::TempDir dir;
    qvsim::PeerSim a;
    ASSERT_TRUE(a.start("127.0.0.1", 0));
    Fixture f(dir.path());
    ASSERT_EQ(1, f.add("a", a.port()));
    // A job id above the stream's text limit cannot be encoded; the events
    // around it arrive whole, and nothing of it comes in between.
    JobMgrUpRmEvent* before = new JobMgrUpRmEvent;
    before->machineName("s1");
    f.queue(before);
    DeleteJobRmEvent* bad = new DeleteJobRmEvent;
    std::string huge(9u << 20, 'x');
    bad->jobId(huge.c_str());
    f.queue(bad);
    JobMgrDownRmEvent* after = new JobMgrDownRmEvent;
    after->machineName("s1");
    f.queue(after);
    ASSERT_TRUE(a.waitFor(RmApiEventCmd, 2, 15000));
    std::vector<qvsim::SimEvent> got = eventsOf(a);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(8, got[0].kind);
    EXPECT_EQ(9, got[1].kind);
    EXPECT_EQ(a.received()[0].connection, a.received()[1].connection);
}

TEST(EventDelivery, RegistrationsAreStoredRemovedAndAFailedSaveChangesNothing) {
    qvtest::TempDir dir;
    {
        Fixture f(dir.path());
        ASSERT_EQ(1, f.add("x", 1000, 5));
        ASSERT_EQ(1, f.add("y", 1001, 6));
        ASSERT_EQ(1, f.add("x", 1002, 7));  // the same id again: replaced
        WRITE_LOCK_HOLD(h, f.m.file_lock, "scheduler_registrations_file");
        EXPECT_EQ(0, f.m.removeSchedulerRegistration("nobody"));
        EXPECT_EQ(1, f.m.removeSchedulerRegistration("y"));
    }
    Fixture again(dir.path());
    {
        READ_LOCK_HOLD(h, again.m.lock, "scheduler_registrations");
        std::vector<SchedulerRegistration*> regs;
        again.m.registrations(regs);
        ASSERT_EQ(1u, regs.size());
        EXPECT_EQ("x", std::string(regs[0]->schedulerId().c_str()));
        EXPECT_EQ(1002, regs[0]->schedulerPort());
        for (SchedulerRegistration* r : regs) r->rel_ref(WHO);
    }
    // A file that cannot be read whole: the request is refused, nothing changes.
    const std::string path = dir.file("scheduler_registrations");
    std::string whole = qvtest::readFile(path);
    // The record (its length is in the record mark) cut short; what follows
    // it in the file is the unread tail of an older, longer record.
    ASSERT_GE(whole.size(), 4u);
    size_t length = ((size_t)(uint8_t)whole[1] << 16) | ((size_t)(uint8_t)whole[2] << 8) | (uint8_t)whole[3];
    const std::string torn = whole.substr(0, 4 + length - 8);
    qvtest::writeFile(path, torn);
    EXPECT_EQ(0, again.add("z", 1003));
    EXPECT_EQ(torn, qvtest::readFile(path));
    READ_LOCK_HOLD(h, again.m.lock, "scheduler_registrations");
    EXPECT_EQ(nullptr, again.m.getSchedulerRegistration("z"));
    EXPECT_NE(nullptr, again.m.getSchedulerRegistration("x"));
}

}  // namespace

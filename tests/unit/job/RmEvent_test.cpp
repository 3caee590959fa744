// Resource manager events: every class made by the context factory under its
// object type and carried through a memory record in both forms, the setters
// and the client records, and received events that must be refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "ContextFactory.h"
#include "ContextList.h"
#include "Credential.h"
#include "Job.h"
#include "LogCapture.h"
#include "QvMachine.h"
#include "QvStream.h"
#include "Records.h"
#include "RmEvent.h"
#include "Step.h"
#include "StepVars.h"

namespace {

// ---------------------------------------------------------------- helpers

using qvtest::Bytes;
using qvtest::decodeRecord;
using qvtest::encodeRecord;
using qvtest::putWord;

// Enters the create function of each table row in the context factory under the row's type. The
// table call sets n to the number of rows. Without this, allocate_context could not make the
// events that the tests decode.
void registerEvents() {
    int n = 0;
    const RmEventFactory* t = rmEventFactories(n);
    for (int i = 0; i < n; ++i) ContextFactory::add_context_allocator(t[i].type, t[i].create);
}

// ---------------------------------------------------------------- sample contents

Job* sampleJob(const char* id, int steps) {
    // Makes a job without taking a reference. An event that is given the job takes the first one
    // and so becomes its holder; a test that keeps the job to itself takes a reference or deletes
    // it.
    Job* j = new Job;
    j->id(id);
    j->name("sample");
    j->scheddHost("sched1.example.org");
    j->credential(new Credential("alice", 1001, "staff", 50));
    for (int i = 0; i < steps; ++i) {
        Step* s = new Step;
        // Step ids are the job id with the index added, so "sched1.7" with two steps gives
        // "sched1.7.0", running, and "sched1.7.1", idle.
        s->id(string(id) + "." + string(i));
        s->number(i);
        s->state(i == 0 ? STATE_RUNNING : STATE_IDLE);
        j->addStep(s);
    }
    return j;
}

QvMachine* sampleMachine(const char* name, int cpus) {
    QvMachine* m = new QvMachine(string(name));
    m->set_cpus(cpus);
    return m;
}

// Turns a job into one line for comparison, such as "s.1 by alice at sched1.example.org [
// s.1.0=Running ]". A null job gives "no job", so a lost job shows up as a difference in text and
// not as a crash.
std::string describeJob(Job* j) {
    if (!j) return "no job";
    std::ostringstream o;
    o << j->id().c_str() << " by " << (j->credential() ? j->credential()->userName().c_str() : "-") << " at "
      << j->scheddHost().c_str() << " [";
    Job::StepCursor c = nullptr;
    for (JobStep* s = j->getFirstJobStep(c); s; s = j->getNextJobStep(c)) {
        Step* st = dynamic_cast<Step*>(s);
        // A step whose link does not lead back to this job is marked, so a decoder that filled the
        // list but missed the link would change the text.
        o << " " << s->id().c_str() << "=" << (st ? st->stateName() : "?") << (s->getJob() == j ? "" : "(unlinked)");
    }
    o << " ]";
    return o.str();
}

std::string describeMachine(QvMachine* m) {
    if (!m) return "no machine";
    return std::string(m->getName().c_str()) + "/" + std::to_string(m->get_cpus());
}

// Joins the entries in order with commas and none at the end: "sched1.7.0,sched1.7.1". An empty
// vector gives an empty string.
std::string texts(Vector<string>& v) {
    std::string s;
    for (int i = 0; i < v.count; ++i) s += std::string(i ? "," : "") + v.rep[i].c_str();
    return s;
}

// Fills an event of any kind with contents typical of its kind.
void fill(RmEvent* e) {
    // The event kind decides which class the pointer is cast to, and the casts are unchecked, so
    // each label must stand with the class that reports that kind. Several kinds share a case
    // because their classes have a common base.
    switch (e->eventType()) {
    case QVR_JOB_ADD_EVENT: {
        Job* j = sampleJob("sched1.7", 2);
        static_cast<AddJobRmEvent*>(e)->job(j);
        break;
    }
    case QVR_JOB_DELETE_EVENT: static_cast<DeleteJobRmEvent*>(e)->jobId("sched1.7@x"); break;
    case QVR_JOB_STEP_STATE_CHANGE_EVENT: {
        JobStateChangeRmEvent* c = static_cast<JobStateChangeRmEvent*>(e);
        c->stepId("sched1.7.0");
        c->newState(QVR_STEP_COMPLETED);
        c->stateFlags(0x11);
        c->rejectingMachine("node09");
        // The block is local to this case while the event is described and encoded later, so the
        // setter has to copy it. The usage holds one negative number, which shows whether signs
        // survive the record.
        rusage64 u = rusage64();
        u.ru_utime.tv_sec = 12;
        u.ru_nivcsw = -3;
        c->usage(&u);
        c->completionDate(1700000000);
        c->completionCode(256);
        break;
    }
    case QVR_MACHINE_CONFIG_EVENT:
    case QVR_MACHINE_UPDATE_EVENT:
    case QVR_MACHINE_UPDATE_ADAPTER_EVENT:
        static_cast<MachineRmEvent*>(e)->machine(sampleMachine("node03", 16));
        break;
    case QVR_MACHINE_DOWN_EVENT:
    case QVR_JOB_MGR_UP_EVENT:
    case QVR_JOB_MGR_DOWN_EVENT: static_cast<MachineNameRmEvent*>(e)->machineName("node04"); break;
    case QVR_ALL_JOBS_EVENT: {
        AllJobsRmEvent* a = static_cast<AllJobsRmEvent*>(e);
        // Two jobs with different numbers of steps, so that the end of one job and the start of
        // the next must be found correctly.
        a->addJob(sampleJob("sched1.1", 1));
        a->addJob(sampleJob("sched1.2", 2));
        break;
    }
    case QVR_ALL_MACHINES_EVENT: {
        AllMachinesRmEvent* a = static_cast<AllMachinesRmEvent*>(e);
        a->addMachine(sampleMachine("node01", 4));
        a->addMachine(sampleMachine("node02", 8));
        break;
    }
    case QVR_JOB_STEP_UPDATE_EVENT: {
        Step* s = new Step;
        s->id("sched1.7.1");
        s->state(STATE_PENDING);
        static_cast<UpdateStepRmEvent*>(e)->step(s);
        break;
    }
    case QVR_JOB_ID_CHANGE_EVENT: {
        JobIdChangedRmEvent* c = static_cast<JobIdChangedRmEvent*>(e);
        c->oldJobId("sched1.7");
        c->newJobId("sched2.3");
        c->newJobMgr("sched2");
        // Two old ids against one new id: lists of unequal length would show a reader that used
        // one count for both.
        c->oldStepList().insert("sched1.7.0");
        c->oldStepList().insert("sched1.7.1");
        c->newStepList().insert("sched2.3.0");
        break;
    }
    // Kinds without contents, such as the resource manager coming up or going down, are left as
    // they were made.
    default: break;
    }
}

// The contents of an event as text, to compare a decoded event with its original.
std::string describe(RmEvent* e) {
    // The text holds just what is written out below, so a field missing here is not compared. A
    // new field of an event needs a value in fill and a place in this function.
    std::ostringstream o;
    o << event_type_name(e->eventType()) << ": ";
    switch (e->eventType()) {
    case QVR_JOB_ADD_EVENT: o << describeJob(static_cast<AddJobRmEvent*>(e)->job()); break;
    case QVR_JOB_DELETE_EVENT: o << static_cast<DeleteJobRmEvent*>(e)->jobId().c_str(); break;
    case QVR_JOB_STEP_STATE_CHANGE_EVENT: {
        JobStateChangeRmEvent* c = static_cast<JobStateChangeRmEvent*>(e);
        o << c->stepId().c_str() << " " << c->newState() << " " << c->stateFlags() << " "
          << c->rejectingMachine().c_str() << " " << c->completionDate() << " " << c->completionCode();
        // Written only when there is a usage, so an event that lost its usage differs from one
        // whose usage is zero.
        if (c->usage()) o << " usage " << c->usage()->ru_utime.tv_sec << "/" << c->usage()->ru_nivcsw;
        break;
    }
    case QVR_MACHINE_CONFIG_EVENT:
    case QVR_MACHINE_UPDATE_EVENT:
    case QVR_MACHINE_UPDATE_ADAPTER_EVENT: {
        MachineRmEvent* m = static_cast<MachineRmEvent*>(e);
        // The host count goes in as well, so a machine that arrived twice in the event's list
        // would be noticed: one machine gives "1 node03/16".
        o << m->hosts().count() << " " << describeMachine(m->machine());
        break;
    }
    case QVR_MACHINE_DOWN_EVENT:
    case QVR_JOB_MGR_UP_EVENT:
    case QVR_JOB_MGR_DOWN_EVENT: o << static_cast<MachineNameRmEvent*>(e)->machineName().c_str(); break;
    case QVR_ALL_JOBS_EVENT: {
        AllJobsRmEvent* a = static_cast<AllJobsRmEvent*>(e);
        for (int i = 0; i < a->jobCount(); ++i) o << describeJob(a->job(i)) << "; ";
        break;
    }
    case QVR_ALL_MACHINES_EVENT: {
        AllMachinesRmEvent* a = static_cast<AllMachinesRmEvent*>(e);
        for (int i = 0; i < a->hosts().count(); ++i) o << describeMachine(a->hosts().host(i)) << "; ";
        break;
    }
    case QVR_JOB_STEP_UPDATE_EVENT: {
        Step* s = static_cast<UpdateStepRmEvent*>(e)->step();
        o << (s ? std::string(s->id().c_str()) + "=" + s->stateName() : "no step");
        break;
    }
    case QVR_JOB_ID_CHANGE_EVENT: {
        JobIdChangedRmEvent* c = static_cast<JobIdChangedRmEvent*>(e);
        o << c->oldJobId().c_str() << "->" << c->newJobId().c_str() << "@" << c->newJobMgr().c_str() << " ["
          << texts(c->oldStepList()) << "] [" << texts(c->newStepList()) << "]";
        break;
    }
    default: o << "nothing"; break;
    }
    return o.str();
}

enum Form { ATTRIBUTES, FAST_PATH };

// Writes the event as it travels: the attribute form as a whole object,
// the fast path after its type id (the body of an event command).
Bytes encodeEvent(RmEvent* e, Form form) {
    return encodeRecord([&](QvStream& s) -> int {
        if (form == ATTRIBUTES) return s.route(static_cast<Element* const&>(e));
        // The fast path of an event writes the body alone, so its type is put in front for the
        // reader to make the right class from. If that word cannot be written, the body is not
        // attempted.
        int t = e->sub_type();
        return s.route(t) && e->routeFastPath(s);
    });
}

// Reads one event written by encodeEvent; null when it is refused.
RmEvent* decodeEvent(const Bytes& b, Form form) {
    RmEvent* out = nullptr;
    decodeRecord(b, [&](QvStream& s) -> int {
        if (form == ATTRIBUTES) {
            Element* e = nullptr;
            if (!Element::route_decode(s, e)) return 0;
            out = dynamic_cast<RmEvent*>(e);
            // The object named by the record decoded properly but is no event. It is given back,
            // and out is already null from the failed cast.
            if (!out) Element::release_decoded(e);
            return out ? 1 : 0;
        }
        int t = 0;
        if (!s.route(t)) return 0;
        Context* c = Context::allocate_context((QV_Type)t);
        // The cast refuses a type that the factory knows but that is no event, and equally a type
        // for which nothing was made.
        RmEvent* ev = dynamic_cast<RmEvent*>(c);
        if (!ev) {
            Element::release_decoded(c);
            return 0;
        }
        if (!ev->routeFastPath(s)) {
            // No reference has been taken on the event, so it is deleted directly along with what
            // it had read so far.
            delete ev;
            return 0;
        }
        out = ev;
        return 1;
    });
    return out;
}

// Registers the event classes ahead of each test, so the tests do not depend on one another's
// order.
class Events : public ::testing::Test {
protected:
    void SetUp() override { registerEvents(); }
};

// ---------------------------------------------------------------- the factory

TEST_F(Events, EveryClassIsMadeByTheFactoryUnderItsTypeAndKeepsItsContentsThroughARecord) {
    int n = 0;
    const RmEventFactory* table = rmEventFactories(n);
    // Pins the size of the table, so adding or dropping an event class means changing this number,
    // and usually fill and describe with it.
    ASSERT_EQ(n, 15);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(type_to_string(table[i].type));
        Context* c = Context::allocate_context(table[i].type);
        RmEvent* e = dynamic_cast<RmEvent*>(c);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ((int)e->sub_type(), (int)table[i].type);
        EXPECT_EQ(e->eventType(), table[i].kind);
        // The factory hands out events with a count of 0, which is why they are ended with delete
        // and not with rel_ref.
        EXPECT_EQ(e->display_ref(), 0);
        EXPECT_TRUE(e->schedulerId().empty());
        fill(e);
        // Taken before the first encoding and used for both forms, so it would also show an event
        // that was altered by being written.
        std::string original = describe(e);
        for (Form form : {ATTRIBUTES, FAST_PATH}) {
            SCOPED_TRACE(form == ATTRIBUTES ? "attribute form" : "fast path");
            RmEvent* back = decodeEvent(encodeEvent(e, form), form);
            ASSERT_NE(back, nullptr);
            EXPECT_EQ((int)back->sub_type(), (int)table[i].type);
            EXPECT_EQ(describe(back), original);
            delete back;
        }
        delete e;
    }
}

TEST_F(Events, NewEventsOfTheInlineClassesAreEmpty) {
    ResourceManagerUpRmEvent* up = static_cast<ResourceManagerUpRmEvent*>(ResourceManagerUpRmEvent::createNew());
    EXPECT_EQ(up->eventType(), QVR_RESOURCE_MGR_UP_EVENT);
    EXPECT_EQ(up->display_ref(), 0);
    EXPECT_TRUE(up->schedulerId().empty());
    EXPECT_EQ(up->attr_names.count, 0);
    delete up;

    JobIdChangedRmEvent* c = static_cast<JobIdChangedRmEvent*>(JobIdChangedRmEvent::createNew());
    EXPECT_EQ(c->eventType(), QVR_JOB_ID_CHANGE_EVENT);
    EXPECT_TRUE(c->oldJobId().empty() && c->newJobId().empty() && c->newJobMgr().empty());
    EXPECT_EQ(c->oldStepList().count, 0);
    EXPECT_EQ(c->newStepList().count, 0);
    // The lists start empty, with the step by which they grow already set.
    EXPECT_EQ(c->oldStepList().increment, 5);
    delete c;
}

// ---------------------------------------------------------------- setters and records

TEST_F(Events, SettersStoreAndTheEventHoldsItsObjects) {
    MachineDownRmEvent down;
    string name("node11");
    down.machineName(name);
    down.schedulerId("sched-A");
    EXPECT_EQ(down.machineName(), "node11");
    EXPECT_EQ(down.schedulerId(), "sched-A");
    // The scheduler id addresses the event; it is not part of what is sent.
    RmEvent* back = decodeEvent(encodeEvent(&down, FAST_PATH), FAST_PATH);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->schedulerId().empty());
    delete back;

    Job* j = sampleJob("s.1", 1);
    // The test's own reference makes the count 1, so the 2 checked below is this one and the
    // event's. It also keeps the job alive after the event has gone.
    j->get_ref("test");
    {
        AddJobRmEvent add;
        add.job(j);
        EXPECT_EQ(j->display_ref(), 2);
        add.job(j);  // the same job again changes nothing
        EXPECT_EQ(j->display_ref(), 2);
    }
    EXPECT_EQ(j->display_ref(), 1);
    j->rel_ref("test");

    QvMachine* a = sampleMachine("nodeA", 1);
    QvMachine* b = sampleMachine("nodeB", 2);
    a->get_ref("test");
    b->get_ref("test");
    {
        // The event holds one machine at a time. Setting a twice leaves one host. Setting b drops
        // the event's reference on a, from 2 to 1, and takes one on b, from 1 to 2; the end of the
        // event brings b back to 1.
        MachineUpdateRmEvent update;
        update.machine(a);
        update.machine(a);
        EXPECT_EQ(update.hosts().count(), 1);
        update.machine(b);
        EXPECT_EQ(update.machine(), b);
        EXPECT_EQ(update.hosts().count(), 1);
        EXPECT_EQ(a->display_ref(), 1);
        EXPECT_EQ(b->display_ref(), 2);
    }
    EXPECT_EQ(b->display_ref(), 1);
    a->rel_ref("test");
    b->rel_ref("test");

    JobStateChangeRmEvent change;
    EXPECT_EQ(change.usage(), nullptr);
    rusage64 u = rusage64();
    u.ru_maxrss = 77;
    change.usage(&u);
    ASSERT_NE(change.usage(), nullptr);
    EXPECT_EQ(change.usage()->ru_maxrss, 77);
    // A null pointer clears the stored usage, so "no usage" is a state of its own and not a block
    // of zeros.
    change.usage(nullptr);
    EXPECT_EQ(change.usage(), nullptr);
}

TEST_F(Events, ClientRecordsHoldTheirOwnCopiesAndReferences) {
    AddJobRmEvent* add = new AddJobRmEvent;
    Job* j = sampleJob("s.2", 2);
    add->job(j);
    qvr_event* r = add->convertToEvent();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->event_type, QVR_JOB_ADD_EVENT);
    // The record points at the job itself and not at a copy, so it needs a reference of its own to
    // outlive the event.
    EXPECT_EQ(r->event_data, j);
    delete add;  // the record keeps the job alive
    EXPECT_EQ(j->display_ref(), 1);
    EXPECT_EQ(j->id(), "s.2");
    // Releases the record's contents as well as the record. The job's count was 1, so the job goes
    // here and j must not be used afterwards.
    freeEventData(r);

    JobStateChangeRmEvent change;
    fill(&change);
    r = change.convertToEvent();
    ASSERT_NE(r, nullptr);
    qvr_state_change_event_data* d = static_cast<qvr_state_change_event_data*>(r->event_data);
    EXPECT_EQ(d->job_step_state, QVR_STEP_COMPLETED);
    EXPECT_EQ(d->job_step_state_flags, 0x11u);
    EXPECT_STREQ(d->job_step_id, "sched1.7.0");
    EXPECT_STREQ(d->rejecting_machine, "node09");
    ASSERT_NE(d->job_step_usage, nullptr);
    EXPECT_EQ(d->job_step_usage->ru_utime.tv_sec, 12);
    EXPECT_EQ(d->completion_date, (time_t)1700000000);
    EXPECT_EQ(d->completion_code, 256);
    freeEventData(r);

    // With the usage cleared, the record has a null pointer in its place, which a client must test
    // before reading.
    change.usage(nullptr);
    r = change.convertToEvent();
    EXPECT_EQ(static_cast<qvr_state_change_event_data*>(r->event_data)->job_step_usage, nullptr);
    freeEventData(r);

    AllJobsRmEvent all;
    fill(&all);
    r = all.convertToEvent();
    // The jobs come as an array of pointers closed by a null, with no count beside it, so two jobs
    // take three entries.
    Job** jobs = static_cast<Job**>(r->event_data);
    ASSERT_NE(jobs[0], nullptr);
    ASSERT_NE(jobs[1], nullptr);
    EXPECT_EQ(jobs[2], nullptr);
    EXPECT_EQ(jobs[1]->id(), "sched1.2");
    freeEventData(r);

    JobIdChangedRmEvent idc;
    fill(&idc);
    r = idc.convertToEvent();
    qvr_jobid_change_event_data* c = static_cast<qvr_jobid_change_event_data*>(r->event_data);
    EXPECT_STREQ(c->old_job_id, "sched1.7");
    EXPECT_STREQ(c->new_job_mgr, "sched2");
    EXPECT_STREQ(c->oldSteplist[1], "sched1.7.1");
    // The step lists end in a null pointer in the same way, at index 2 for the two old ids.
    EXPECT_EQ(c->oldSteplist[2], nullptr);
    EXPECT_STREQ(c->newSteplist[0], "sched2.3.0");
    freeEventData(r);

    DeleteJobRmEvent del;
    del.jobId("j@k");
    r = del.convertToEvent();
    EXPECT_STREQ(static_cast<char*>(r->event_data), "j@k");
    freeEventData(r);

    ResourceManagerDownRmEvent rmdown;
    r = rmdown.convertToEvent();
    EXPECT_EQ(r->event_data, nullptr);
    EXPECT_STREQ(rmdown.eventName(), "QVR_RESOURCE_MGR_DOWN_EVENT");
    freeEventData(r);
    // A null record is accepted, so callers need no check of their own.
    freeEventData(nullptr);
}

// ---------------------------------------------------------------- refused input

// An event class whose object type no receiver knows.
class StrayEvent : public ResourceManagerUpRmEvent {
public:
    // Overrides just the type, so the event is written like any other but announces 9977, for
    // which registerEvents has no entry.
    QV_Type sub_type() override { return (QV_Type)9977; }
    static Context* createNew() { return new StrayEvent; }
};

typedef ContextList<RmEvent> EventList;

TEST_F(Events, AnUnknownTypeIdInAReceivedEventListFailsCleanly) {
    for (Form form : {FAST_PATH, ATTRIBUTES}) {
        SCOPED_TRACE(form == ATTRIBUTES ? "attribute form" : "fast path");
        Bytes b;
        {
            EventList sent;
            sent.notOwner();
            JobMgrUpRmEvent* first = new JobMgrUpRmEvent;
            first->machineName("sched1");
            sent.insert_last(first);
            // The unknown event stands between two known ones. A reader that stopped too early
            // would keep none, and one that skipped it and went on would keep two.
            sent.insert_last(new StrayEvent);
            sent.insert_last(new ResourceManagerDownRmEvent);
            b = encodeRecord([&](QvStream& s) -> int { return form == FAST_PATH ? sent.routeFastPath(s) : sent.route(s); });
        }
        qvtest::LogCapture log(D_ALWAYS);
        EventList received;
        received.notOwner();
        int rc = decodeRecord(b, [&](QvStream& s) -> int {
            if (form == FAST_PATH) return received.routeFastPath(s);
            // The list already exists, so the decoder fills it in place, and what it had read
            // before the failure can still be looked at.
            Element* e = &received;
            return Element::route_decode(s, e);
        });
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(log.contains("9977")) << log.text();
        // What came before the stray event is kept, nothing after it.
        ASSERT_EQ(received.size(), 1);
        EXPECT_EQ(received.first()->eventType(), QVR_JOB_MGR_UP_EVENT);
    }
}

TEST_F(Events, AnUnknownTypeIdAheadOfAnEventBodyMakesNoObject) {
    ResourceManagerUpRmEvent up;
    Bytes b = encodeEvent(&up, FAST_PATH);
    // Words travel with the high byte first, so index 3 is the low byte of the first word.
    b[3] = 0x55;  // the type id word becomes 0x55 (85), which names no event
    qvtest::LogCapture log(D_ALWAYS);
    EXPECT_EQ(decodeEvent(b, FAST_PATH), nullptr);
    EXPECT_TRUE(log.contains("85")) << log.text();
}

TEST_F(Events, AKindThatIsNotTheClassesIsRefused) {
    JobMgrDownRmEvent down;
    down.machineName("sched3");
    Bytes b = encodeEvent(&down, FAST_PATH);
    // The body announces the job manager down type but carries the kind of a machine down event.
    b[7] = (uint8_t)QVR_MACHINE_DOWN_EVENT;
    qvtest::LogCapture log(D_ALWAYS);
    EXPECT_EQ(decodeEvent(b, FAST_PATH), nullptr);
    EXPECT_TRUE(log.contains("event kind 5")) << log.text();
}

TEST_F(Events, EventsLackingWhatTheirKindNeedsAreRefused) {
    struct Case {
        const char* what;
        RmEvent* event;
    } cases[] = {
        {"add job without a job", new AddJobRmEvent},
        {"step update without a step", new UpdateStepRmEvent},
        {"machine event without a machine", new MachineConfigRmEvent},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (Form form : {ATTRIBUTES, FAST_PATH}) {
            qvtest::LogCapture log(D_ALWAYS);
            // Writing does not check the contents, so these records can be made; it is the reading
            // side that must notice what is missing.
            EXPECT_EQ(decodeEvent(encodeEvent(c.event, form), form), nullptr);
            EXPECT_TRUE(log.contains("arrived")) << log.text();
        }
        delete c.event;
    }

    // A state change to a state that does not exist.
    JobStateChangeRmEvent change;
    fill(&change);
    // The other contents stay as fill set them, so the state number is the one thing left to
    // refuse.
    change.newState((qvr_step_state)42);
    for (Form form : {ATTRIBUTES, FAST_PATH}) {
        qvtest::LogCapture log(D_ALWAYS);
        EXPECT_EQ(decodeEvent(encodeEvent(&change, form), form), nullptr);
        EXPECT_TRUE(log.contains("unknown step state 42")) << log.text();
    }
}

TEST_F(Events, AJobListHoldingAnotherObjectIsRefused) {
    // An all-jobs event whose second object is a step.
    Bytes b;
    putWord(b, QV_ResourceManagerAllJobsEventType);
    putWord(b, QVR_ALL_JOBS_EVENT);
    // The count of 2 matches the objects that follow, and the first is a proper job, so the
    // refusal comes at the second one, when the event already holds a job that it must give back.
    putWord(b, 2);
    Job* j = sampleJob("x.1", 1);
    Step* s = new Step;
    s->id("x.9.9");
    Bytes objects = encodeRecord([&](QvStream& st) -> int {
        return st.route(static_cast<Element* const&>(j)) && st.route(static_cast<Element* const&>(s));
    });
    b.insert(b.end(), objects.begin(), objects.end());
    // The two objects were needed just for their bytes. Nobody took a reference on them, so they
    // are deleted directly.
    delete j;
    delete s;
    qvtest::LogCapture log(D_ALWAYS);
    EXPECT_EQ(decodeEvent(b, FAST_PATH), nullptr);
    EXPECT_TRUE(log.contains("where a Job object was expected")) << log.text();
}

TEST_F(Events, EveryCutOfAnEventRecordFailsWithoutHarm) {
    int n = 0;
    const RmEventFactory* table = rmEventFactories(n);
    qvtest::LogCapture log(D_ALWAYS);  // keeps the refusals off standard error
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(type_to_string(table[i].type));
        // Made through the table's create function, without the factory; the decoding still needs
        // the registration done in SetUp.
        RmEvent* e = static_cast<RmEvent*>(table[i].create());
        fill(e);
        for (Form form : {ATTRIBUTES, FAST_PATH}) {
            Bytes whole = encodeEvent(e, form);
            // The cuts run word by word from an empty record up to one word short of the whole, so
            // even a lost end word has to be refused.
            for (size_t cut = 0; cut < whole.size(); cut += 4) {
                Bytes part(whole.begin(), whole.begin() + (long)cut);
                RmEvent* back = decodeEvent(part, form);
                EXPECT_EQ(back, nullptr) << "cut at " << cut << " of " << whole.size();
                delete back;
            }
        }
        delete e;
    }
}

TEST_F(Events, AHugeAnnouncedCountIsRefusedBeforeAnythingIsMade) {
    Bytes b;
    putWord(b, QV_ResourceManagerAllMachinesEventType);
    putWord(b, QVR_ALL_MACHINES_EVENT);
    // This is the largest signed 32-bit count, and no machine follows it. The message about the
    // announced count shows that the number itself was refused, before space was made for it or a
    // first machine was looked for.
    putWord(b, 0x7fffffff);
    qvtest::LogCapture log(D_ALWAYS);
    EXPECT_EQ(decodeEvent(b, FAST_PATH), nullptr);
    EXPECT_TRUE(log.contains("announced")) << log.text();
}

}  // namespace

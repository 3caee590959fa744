// The resource manager's intake of forwarded startd reports (228) in
// process: only the active region manager's reports are applied, only to
// the groups of its region, and a group is applied only when it decodes
// whole.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "AllCommands.h"
#include "ConfigLoader.h"
#include "QvAggregateAdapter.h"
#include "QvCluster.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "PowerStates.h"
#include "QvRegion.h"
#include "QvSim.h"
#include "QvStream.h"
#include "RegionIntake.h"
#include "ResMgrDaemon.h"
#include "ResMgrMachine.h"
#include "RmEvent.h"
#include "TestSupport.h"
#include "Hashtable.h"

namespace {

// The low byte 0xE4 is 228, the command number of the forwarded reports. body() sets the word on
// the stream before it routes any group.
const unsigned kRelay = 0xBC0000E4u;

// The strings are borrowed pointers, so the text behind them has to live until body() has encoded
// it.
struct SentMachine {
    const char* name;
    const char* state;
};
struct SentGroup {
    const char* name;
    std::vector<SentMachine> machines;
};

// Two regions with one candidate manager each: r1 holds the groups mg1 (rga, m1, m2) and mg1b
// (m4), r2 holds mg2 (rgb, m3). A test plays a region manager by encoding a record and executing
// the matching transaction directly, with no connection in between.
class RegionIntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The loaded configuration is shared by the whole process, so what an earlier test left is
        // dropped before the new files are read.
        ConfigLoader::clear();
        for (const char* d : {"spool", "comm", "ras"}) ::mkdir(dir.file(d).c_str(), 0755);
        qvtest::writeFile(dir.file("Quov.cfg"), "QuovConfig = " + dir.file("Quov_config") + "\n");
        // The files form a chain: QUOV_CONFIG leads to Quov.cfg, that to Quov_config, and its
        // ADMIN_FILE to Quov_admin. The variable and the files must be in place before
        // init_params() reads them.
        setenv("QUOV_CONFIG", dir.file("Quov.cfg").c_str(), 1);
        qvtest::writeFile(dir.file("Quov_config"), "TOP = " + dir.path() + "\nADMIN_FILE = $(TOP)/Quov_admin\n"
                                                   "LOG = $(TOP)/nolog\nSPOOL = $(TOP)/spool\nCOMM = $(TOP)/comm\n"
                                                   "RAS_DIR = $(TOP)/ras\n");
        qvtest::writeFile(dir.file("Quov_admin"),
                          "c1: type = cluster\n"
                          "r1: type = region\n        region_mgr_list = rga\n"
                          "r2: type = region\n        region_mgr_list = rgb\n"
                          "mg1: type = machine_group\n        region = r1\n"
                          "mg1b: type = machine_group\n        region = r1\n"
                          "mg2: type = machine_group\n        region = r2\n"
                          "rga: type = machine\n        machine_group = mg1\n"
                          "m1: type = machine\n        machine_group = mg1\n"
                          "m2: type = machine\n        machine_group = mg1\n"
                          "m4: type = machine\n        machine_group = mg1b\n"
                          "rgb: type = machine\n        machine_group = mg2\n"
                          "m3: type = machine\n        machine_group = mg2\n");
        daemon = new ResMgrDaemon();
        daemon->init_params();
        // Both regions start with their candidate already active. A test about an inactive sender
        // first sets the name to "None".
        setActive("r1", "rga");
        setActive("r2", "rgb");
    }
    void TearDown() override {
        delete daemon;
        ConfigLoader::clear();
        unsetenv("QUOV_CONFIG");
    }

    void setActive(const char* region, const char* host) {
        // The region comes with a reference that the caller gives back. A failed ASSERT_TRUE
        // leaves this helper only; the calling test goes on.
        QvRegion* r = daemon->cluster()->getRegion(region);
        ASSERT_TRUE(r);
        r->set_activeRegMgr(host);
        r->rel_ref("test");
    }
    static ResMgrMachine* machine(const char* name) {
        // The cast gives null for a machine that is not a ResMgrMachine. Callers use the result
        // unchecked, so they pass names that SetUp configured.
        return dynamic_cast<ResMgrMachine*>(Machine::find_machine(name, 0));
    }

    // The XDR bytes of a 228 body as a region manager sends it.
    static std::string body(const std::vector<SentGroup>& groups) {
        datum d;
        {
            QvStream s(&d, XDR_ENCODE);
            s.setRouteFlag(kRelay);
            for (const SentGroup& g : groups) {
                QvMachineGroup* sg = new QvMachineGroup(g.name);
                sg->get_ref("test");
                for (const SentMachine& m : g.machines) {
                    QvMachine* sm = new QvMachine(m.name);
                    sm->set_startd_state(m.state);
                    // Marks the fields as changed, so that the state set above is not left out of
                    // the encoding as unchanged.
                    sm->setAllChangeBits();
                    sg->add_machine(sm);
                }
                string name = g.name;
                s.route(name);
                s.route(static_cast<Element* const&>(static_cast<Element*>(sg)));
                sg->rel_ref("test");
            }
            // The list carries no count: the word "END" stands where the next group's name would
            // be.
            string end("END");
            s.route(end);
            // The flush completes the record while the stream still exists; the bytes in d are
            // read only after the block has ended the stream.
            s.xdrbuf_flush();
        }
        // One fragment: its 4-byte header, then the bytes.
        std::string bytes(d.dptr + 4, d.dptr + d.dsize);
        free(d.dptr);
        return bytes;
    }

    // Applies the body as the region manager's local queue would.
    void apply(const char* from, const std::string& bytes) {
        // Puts back a record header in place of the one body() removed. A body that a test has cut
        // short is thus still a well-formed record, and the failure comes from decoding its
        // contents, not from the framing.
        std::string framed = qvsim::frameRecord(bytes);
        datum* d = new datum;
        d->dptr = static_cast<char*>(malloc(framed.size()));
        memcpy(d->dptr, framed.data(), framed.size());
        d->dsize = (int)framed.size();
        // The datum and its malloc'ed buffer are handed to the transaction and are not freed here.
        ForwardStartdInfoLocalTransaction* t = new ForwardStartdInfoLocalTransaction(machine(from), d);
        // The reference keeps the transaction alive across reExecute(); rel_ref() below gives it
        // back.
        t->get_ref(nullptr);
        t->reExecute();
        t->rel_ref(nullptr);
    }

    // As a member, the directory lasts until the fixture is destroyed, which is after TearDown has
    // deleted the daemon that uses it.
    qvtest::TempDir dir;
    ResMgrDaemon* daemon = nullptr;
};

TEST_F(RegionIntakeTest, OnlyTheGroupsOfTheSendersRegionAreApplied) {
    apply("rga", body({{"mg1", {{"m1", "Busy"}}}, {"mg2", {{"m3", "Busy"}}}}));
    EXPECT_EQ(machine("m1")->get_startd_state(), "Busy");
    EXPECT_TRUE(machine("m1")->getFlags() & QVM_STARTD_UP);
    EXPECT_NE(machine("m3")->get_startd_state(), "Busy") << "a group of another region";
    // Applying a report also records which region manager the machine is reported by.
    EXPECT_EQ(machine("m1")->get_my_region_manager(), machine("rga"));

    // A machine of another group, named inside the sender's group, is skipped.
    apply("rga", body({{"mg1", {{"m3", "Busy"}}}}));
    EXPECT_NE(machine("m3")->get_startd_state(), "Busy");
}

TEST_F(RegionIntakeTest, OnlyTheActiveRegionManagersReportsAreApplied) {
    // rga stays in the region_mgr_list of r1, so this shows that being a candidate is not enough
    // to have reports applied.
    setActive("r1", "None");
    apply("rga", body({{"mg1", {{"m1", "Busy"}}}}));
    EXPECT_NE(machine("m1")->get_startd_state(), "Busy");
}

TEST_F(RegionIntakeTest, AGroupThatDoesNotDecodeWholeIsNotApplied) {
    std::string good = body({{"mg1", {{"m1", "Busy"}}}, {"mg1b", {{"m4", "Busy"}}}});
    std::string cut = body({{"mg1", {{"m1", "Busy"}}}, {"mg1b", {{"m4", "Busy"}}}});
    // The second group ends before its machine object does.
    cut.resize(cut.size() - 16);
    apply("rga", cut);
    EXPECT_EQ(machine("m1")->get_startd_state(), "Busy") << "the whole first group stays applied";
    EXPECT_NE(machine("m4")->get_startd_state(), "Busy") << "nothing of the broken group";
    // The same content uncut is accepted, so it was the cut that kept m4 out, and the failed
    // record does not block later ones.
    apply("rga", good);
    EXPECT_EQ(machine("m4")->get_startd_state(), "Busy");
}

// Verification requests: a region batch is taken only from the region's
// active region manager; without an active schedd the direct requests of a
// forward are given up and the regions keep their batches.
TEST_F(RegionIntakeTest, VerificationBatchesWaitForAnActiveSchedd) {
    auto batch = [](const char* host) {
        HostTable* t = new HostTable(47, 0.75f);
        // The test holds its own reference, so a table outlives the calls it is passed to and
        // from_rga can be offered a second time after its refusal.
        t->get_ref("test");
        t->insert(host, host);
        return t;
    };
    HostTable* from_other = batch("m3");
    string rgb("rgb"), m1("m1");
    // rgb is active in r2, so its batch is r2's; rga's goes to r1.
    HostTable* from_rga = batch("m1");
    string rga("rga");
    setActive("r1", "None");
    daemon->addStartdListToVerify(from_rga, rga);
    EXPECT_EQ(daemon->verify_requests_from_regmgrs, 0) << "rga is not active in r1";
    setActive("r1", "rga");
    daemon->addStartdListToVerify(from_rga, rga);
    daemon->addStartdListToVerify(from_other, rgb);
    // The refused first offer left no trace in the count: the 2 comes from the two accepted
    // batches, of one host each.
    EXPECT_EQ(daemon->verify_requests_from_regmgrs, 2);
    from_rga->rel_ref("test");
    from_other->rel_ref("test");
    // A direct request, kept in startd_hosts_to_verify apart from the batches of the regions.
    daemon->addStartdToVerify(m1);

    // The first decision only starts the clock; a later one forwards.
    daemon->forwardStartdVerificationRequests();
    ASSERT_NE(daemon->startd_hosts_to_verify, nullptr);
    // Moves the time of the last decision back instead of waiting for it to age.
    daemon->last_startd_verification_time -= 10;
    daemon->forwardStartdVerificationRequests();
    EXPECT_EQ(daemon->startd_hosts_to_verify, nullptr) << "taken, and with no schedd given up";
    EXPECT_EQ(daemon->verify_requests_from_regmgrs, 0);
    for (const char* r : {"r1", "r2"}) {
        QvRegion* region = daemon->cluster()->getRegion(r);
        QvHostTable* kept = region->getStartdsToVerify();
        EXPECT_NE(kept, nullptr) << r << " keeps its batch";
        // The table is returned with a reference to give back. EXPECT_NE does not stop the test,
        // so a null result is checked here, and the region's own reference is still released
        // below.
        if (kept) kept->rel_ref("test");
        region->rel_ref("test");
    }
}

// A take-over notice (189) makes its sender the active region manager only
// when it is a candidate of the region it names.
TEST_F(RegionIntakeTest, OnlyACandidateOfTheNamedRegionTakesItOver) {
    // With no manager active in r1, a wrongly accepted notice would show as a changed name.
    setActive("r1", "None");
    auto notice = [&](const char* from, const char* region) {
        datum d;
        {
            QvStream out(&d, XDR_ENCODE);
            QvRegion* r = new QvRegion(region);
            r->get_ref("test");
            out.route(static_cast<Element* const&>(static_cast<Element*>(r)));
            out.endofrecord(TRUE);
            r->rel_ref("test");
        }
        {
            // The command is built on the decoding stream, so the stream stays in scope until the
            // command has run and been released. The buffer is freed only after that.
            QvStream in(&d, XDR_DECODE);
            RegMgrNotifyCommand* t = new RegMgrNotifyCommand(in, machine(from));
            t->get_ref(nullptr);
            t->reExecute();
            t->rel_ref(nullptr);
        }
        free(d.dptr);
    };
    auto active = [&](const char* region) {
        QvRegion* r = daemon->cluster()->getRegion(region);
        string a;
        r->get_activeRegMgr(a);
        r->rel_ref("test");
        return std::string(a.c_str());
    };
    notice("rgb", "r1");
    EXPECT_EQ(active("r1"), "None") << "rgb is a candidate of r2 only";
    EXPECT_FALSE(machine("rgb")->getFlags() & QVM_ACTIVE_REGION_MGR);
    // rga is a valid candidate, but of r1. As the named region does not exist, only the sender's
    // flag can show that the notice was refused.
    notice("rga", "nosuchregion");
    EXPECT_FALSE(machine("rga")->getFlags() & QVM_ACTIVE_REGION_MGR);
    notice("rga", "r1");
    EXPECT_EQ(active("r1"), "rga");
    EXPECT_TRUE(machine("rga")->getFlags() & QVM_ACTIVE_REGION_MGR);
}

}  // namespace

namespace {

TEST_F(RegionIntakeTest, ForwardedValuesOutOfRangeAreRefusedAndTheRestApplied) {
    const std::string overlong(1000, 'B');
    // The overlong state and the good one travel in the same group. Unlike a group that does not
    // decode, a value out of range does not cost the other machines of the group their update.
    apply("rga", body({{"mg1", {{"m1", overlong.c_str()}, {"m2", "Busy"}}}}));
    EXPECT_NE(std::string(machine("m1")->get_startd_state().c_str()), overlong);
    EXPECT_LE(machine("m1")->get_startd_state().length(), 255);
    EXPECT_EQ(machine("m2")->get_startd_state(), "Busy");
}

}  // namespace

namespace {

// An aggregate adapter carries no heartbeats of its own: a new region
// manager's take-over (189) and a region taken out of service set the
// status of its members, and of plain adapters, never of the aggregate.
TEST_F(RegionIntakeTest, TakeOverAndRegionDownSetTheMembersOfAnAggregateAdapter) {
    ResMgrMachine* m1 = machine("m1");
    // Each adapter starts as HB_UP, so that a later change of status is visible, and so is its
    // absence on the aggregate.
    auto adapter = [](QvAdapter* a, const char* address) {
        a->setInterfaceAddressIpv4(address);
        a->setInterfaceNetmaskIpv4("255.255.255.0");
        a->setAdapterHeartbeatStatusValue(HB_UP);
        return a;
    };
    QvAggregateAdapter* agg = new QvAggregateAdapter("agg0");
    QvSwitchAdapter* members[2] = {new QvSwitchAdapter("sn0"), new QvSwitchAdapter("sn1")};
    adapter(members[0], "10.1.0.1");
    adapter(members[1], "10.1.1.1");
    for (QvSwitchAdapter* s : members) agg->addManagedAdapter(s);
    adapter(agg, "10.1.2.1");
    QvAdapter* plain = adapter(new QvAdapter("en0"), "10.1.3.1");
    m1->writeLock("test");
    // The machine is given the aggregate and the plain adapter only; the two switch adapters are
    // reached through the aggregate that manages them.
    m1->addAdapter(agg);
    m1->addAdapter(plain);
    m1->unlock("test");

    datum d;
    {
        QvStream out(&d, XDR_ENCODE);
        QvRegion* r = new QvRegion("r1");
        r->get_ref("test");
        out.route(static_cast<Element* const&>(static_cast<Element*>(r)));
        out.endofrecord(TRUE);
        r->rel_ref("test");
    }
    {
        QvStream in(&d, XDR_DECODE);
        RegMgrNotifyCommand* t = new RegMgrNotifyCommand(in, machine("rga"));
        t->get_ref(nullptr);
        t->reExecute();
        t->rel_ref(nullptr);
    }
    free(d.dptr);
    ASSERT_TRUE(machine("rga")->getFlags() & QVM_ACTIVE_REGION_MGR);
    // The members go from HB_UP to HB_UNKNOWN with the take-over.
    EXPECT_EQ(members[0]->heartbeatStatus(), HB_UNKNOWN);
    EXPECT_EQ(members[1]->heartbeatStatus(), HB_UNKNOWN);
    EXPECT_EQ(plain->heartbeatStatus(), HB_UNKNOWN);
    EXPECT_EQ(agg->heartbeatStatus(), HB_UP) << "the aggregate itself is left alone";

    // The region manager falls silent: its region goes out of service.
    for (QvAdapter* a : {static_cast<QvAdapter*>(members[0]), static_cast<QvAdapter*>(members[1]), plain})
        a->setAdapterHeartbeatStatusValue(HB_UP);
    ResMgrMachine* rga = machine("rga");
    rga->writeLock("test");
    // A silence of 1000 seconds is far beyond the 60 passed to monitor_machines(), so a single
    // pass takes the region out of service.
    rga->set_regmgr_time_stamp((int)time(nullptr) - 1000);
    rga->unlock("test");
    daemon->monitor_machines(60);
    QvRegion* r1 = daemon->cluster()->getRegion("r1");
    string active;
    r1->get_activeRegMgr(active);
    r1->rel_ref("test");
    // Stops here if the region is still in service, since the adapter checks below would then say
    // nothing about a region going down.
    ASSERT_EQ(std::string(active.c_str()), "None");
    EXPECT_EQ(members[0]->heartbeatStatus(), HB_REGION_DOWN);
    EXPECT_EQ(members[1]->heartbeatStatus(), HB_REGION_DOWN);
    EXPECT_EQ(plain->heartbeatStatus(), HB_REGION_DOWN);
    EXPECT_EQ(agg->heartbeatStatus(), HB_UP);
}

}  // namespace

namespace {

struct SentStatus {
    const char* name;
    const char* startd_state;
    int power_state;
};

// A heartbeat status record (206) from `from`, applied as the region
// manager's local queue would.
void heartbeat(ResMgrMachine* from, const std::vector<SentStatus>& entries, bool truncate_last = false) {
    datum d;
    {
        QvStream s(&d, XDR_ENCODE);
        // The two transaction types take the top two groups of four bits, at 28 and 24, and the
        // command number the low bits.
        s.setRouteFlag(((unsigned)QV_XactRegMgr << 28) | ((unsigned)QV_XactResd << 24) | SendHeartbeatStatusCmd);
        // This record starts with its number of entries and has no end marker, unlike the 228
        // body. Each entry is a name followed by a machine object.
        int count = (int)entries.size();
        s.route(count);
        for (const SentStatus& e : entries) {
            string name = e.name;
            s.route(name);
            QvMachine* sm = new QvMachine(e.name);
            sm->get_ref("test");
            sm->set_startd_state(e.startd_state);
            sm->set_power_state(e.power_state);
            sm->setAllChangeBits();
            s.route(static_cast<Element* const&>(static_cast<Element*>(sm)));
            sm->rel_ref("test");
        }
        s.xdrbuf_flush();
    }
    std::string bytes(d.dptr + 4, d.dptr + d.dsize);
    free(d.dptr);
    // Nothing follows the last entry, so the 8 bytes come off its machine object, while the count
    // at the front still includes it.
    if (truncate_last) bytes.resize(bytes.size() - 8);
    std::string framed = qvsim::frameRecord(bytes);
    datum* body = new datum;
    body->dptr = static_cast<char*>(malloc(framed.size()));
    memcpy(body->dptr, framed.data(), framed.size());
    body->dsize = (int)framed.size();
    HeartbeatStatusLocalTransaction* t = new HeartbeatStatusLocalTransaction(from, body);
    t->get_ref(nullptr);
    t->reExecute();
    t->rel_ref(nullptr);
}

// Sets the starting point of a case directly, state and flag together under the machine's write
// lock, so nothing of the case before remains.
void setStartd(ResMgrMachine* m, const char* state, bool up) {
    m->writeLock("test");
    m->set_startd_state(state);
    if (up)
        m->setFlags(QVM_STARTD_UP);
    else
        m->clearFlags(QVM_STARTD_UP);
    m->unlock("test");
}

// A machine whose heartbeat status says its startd is down stays up as
// "Idle" while it is suspended or changing power state, and is marked down
// otherwise; a startd reported up keeps its state. The registered
// schedulers hear of each change once the machine's lock is given back.
TEST_F(RegionIntakeTest, HeartbeatStatusOfADownStartdFollowsThePowerState) {
    const int none = -1;
    // Each case starts from the state "Idle". With PowerAutoS3 a "Down" report leaves a machine
    // that was up as "Idle" and up, with no event; the same report for a machine not up before
    // gives "Down", also with no event, because nothing went down. Only the change from up to down
    // under PowerWorking raises the down event.
    struct Case {
        const char* sent_state;
        int power;
        bool up_before;
        const char* state_after;
        bool up_after;
        int event;
    } cases[] = {
        {"Down", PowerAutoS3, true, "Idle", true, none},
        {"Down", PowerManualS3, true, "Idle", true, none},
        {"Down", PowerStateW2S, true, "Idle", true, none},
        {"Down", PowerStateS2W, true, "Idle", true, none},
        {"Down", PowerWorking, true, "Down", false, QVR_MACHINE_DOWN_EVENT},
        {"Down", PowerAutoS3, false, "Down", false, none},
        {"Busy", PowerWorking, true, "Busy", true, QVR_MACHINE_UPDATE_ADAPTER_EVENT},
    };
    ResMgrMachine* m1 = machine("m1");
    std::vector<int> events;
    bool update_under_lock = false;
    daemon->_scheduler_registrations.setObserver([&](RmEvent* e) {
        events.push_back((int)e->eventType());
        // Looks at the lock at the very moment the event is queued; afterwards it would be free in
        // either case. The down event is recorded but not checked for this.
        if (e->eventType() == QVR_MACHINE_UPDATE_ADAPTER_EVENT && m1->machineLock().internal_sem->lockedExclusive())
            update_under_lock = true;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sent_state) + " power " + std::to_string(c.power) + (c.up_before ? " up" : ""));
        setStartd(m1, "Idle", c.up_before);
        // Cleared after the preparation, so that only events of the heartbeat record are compared.
        events.clear();
        heartbeat(machine("rga"), {{"m1", c.sent_state, c.power}});
        EXPECT_EQ(std::string(m1->get_startd_state().c_str()), c.state_after);
        EXPECT_EQ((m1->getFlags() & QVM_STARTD_UP) != 0, c.up_after);
        // Comparing the whole list also catches an extra or repeated event, not just a missing
        // one.
        EXPECT_EQ(events, c.event == none ? std::vector<int>{} : std::vector<int>{c.event});
    }
    // The observer refers to local variables of this test and must be gone before they are.
    daemon->_scheduler_registrations.setObserver(nullptr);
    EXPECT_FALSE(update_under_lock) << "the adapter update is queued after the machine's hold";
}

// Only the machines of the sender's region are applied; an entry that does
// not decode ends the record, what came before it stays applied.
TEST_F(RegionIntakeTest, HeartbeatStatusAppliesTheSendersRegionUpToAnEntryThatDoesNotDecode) {
    setStartd(machine("m3"), "Idle", true);
    setStartd(machine("m1"), "Idle", true);
    setStartd(machine("m2"), "Idle", true);
    // m3 comes first on purpose: its entry is skipped but must still be read through for m1 behind
    // it to decode. m2 is last, so the cut falls into its entry.
    heartbeat(machine("rga"), {{"m3", "Busy", PowerWorking}, {"m1", "Busy", PowerWorking}, {"m2", "Busy", PowerWorking}},
              true);
    EXPECT_EQ(machine("m3")->get_startd_state(), "Idle") << "a machine of another region";
    EXPECT_EQ(machine("m1")->get_startd_state(), "Busy");
    EXPECT_EQ(machine("m2")->get_startd_state(), "Idle") << "its entry is cut short";
}

}  // namespace

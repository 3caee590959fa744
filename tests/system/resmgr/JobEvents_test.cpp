// Job events from stand-in schedds to the resource manager daemon (commands
// 203 and 235): the registry changes they make, who may send them, and the
// spool move of a fenced schedd's jobs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ResMgrTestSupport.h"
#include "QvrApi.h"
#include "ScheddSim.h"

using rmtest::countOf;

namespace {

const char* const kS1 = "127.0.0.30";      // schedd
const char* const kS2 = "127.0.0.31";      // schedd, fenced
const char* const kS3 = "127.0.0.32";      // schedd
const char* const kPlain = "127.0.0.33";   // no schedd

class JobEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        address = rmtest::hostAddress();
        if (address.compare(0, 4, "127.") != 0)
            GTEST_SKIP() << "this host's name resolves to " << address << ", not to a loopback address";
        ASSERT_TRUE(master.listenTcp(address, rm.master_port));
        rm.writeConfig({});
        std::string admin = "testcluster: type = cluster\n"
                            "mg1: type = machine_group\n" +
                            rmtest::hostName() + ": type = machine\n        machine_group = mg1\n";
        admin += std::string(kS1) + ": type = machine\n        machine_group = mg1\n        schedd_runs_here = true\n";
        admin += std::string(kS2) +
                 ": type = machine\n        machine_group = mg1\n        schedd_runs_here = true\n"
                 "        schedd_fenced = true\n";
        admin += std::string(kS3) + ": type = machine\n        machine_group = mg1\n        schedd_runs_here = true\n";
        admin += std::string(kPlain) + ": type = machine\n        machine_group = mg1\n";
        qvtest::writeFile(rm.dir.file("Quov_admin"), admin);
        rm.start();
        qvsim::Connection c;
        ASSERT_TRUE(master.accept(c, nullptr, 20000)) << rm.log();
        ASSERT_TRUE(rm.waitFor("Send QVR_RESOURCE_MGR_UP_EVENT to all registered processes."));
    }

    qvsim::ScheddSim schedd(const char* source) { return qvsim::ScheddSim("127.0.0.1", rm.rm_port, source); }

    static qvsim::SimJob job(const std::string& schedd_host, int number, std::vector<int> states) {
        qvsim::SimJob j;
        j.submit_host = "h";
        j.number = number;
        j.schedd = schedd_host;
        for (size_t i = 0; i < states.size(); ++i) {
            qvsim::SimStep s;
            s.number = (int)i;
            s.state = states[i];
            j.steps.push_back(s);
        }
        return j;
    }

    rmtest::ResMgrDaemon rm;
    qvsim::Listener master;
    std::string address;
};

TEST_F(JobEventsTest, AddDuplicateDeleteAndStateChangeReachTheRegistry) {
    qvsim::ScheddSim s1 = schedd(kS1);
    qvsim::SimJob j = job(kS1, 1, {0, 3});
    ASSERT_EQ(0, s1.addJob(j)) << s1.lastError();
    ASSERT_TRUE(rm.waitFor("Job h.1 added to jobpath"));
    EXPECT_TRUE(rm.waitFor("Step h.1.0 added to steppath"));
    EXPECT_TRUE(rm.waitFor("Step h.1.1 added to steppath"));

    ASSERT_EQ(0, s1.addJob(j));
    EXPECT_TRUE(rm.waitFor("Job h.1 already exists in jobpath"));

    // The delete carries a suffix after an at-sign; step h.1.1 runs.
    ASSERT_EQ(0, s1.deleteJob("h.1@" + std::string(kS1)));
    EXPECT_TRUE(rm.waitFor("Job h.1 not deleted because step h.1.1 in Running state"));

    ASSERT_EQ(0, s1.changeState("h.1.1", 8, 1700000000, 0));
    EXPECT_TRUE(rm.waitFor("QV: Step h.1.1: state change Idle(old)->Running(cur)->Completed(new)"));
    ASSERT_EQ(0, s1.changeState("h.1.0", 8, 1700000000, 0));
    // Acknowledged before it is applied: the delete waits for it.
    EXPECT_TRUE(rm.waitFor("QV: Step h.1.0: state change"));
    ASSERT_EQ(0, s1.deleteJob("h.1"));
    EXPECT_TRUE(rm.waitFor("Job h.1 removed from jobpath"));

    EXPECT_TRUE(s1.jobEligible("h.9.0", 42));
    EXPECT_TRUE(rm.waitFor("JOB ELIGIBILITY: Step h.9.0 new eligibility time 42."));
}

TEST_F(JobEventsTest, OnlyScheddMachinesAndTheJobsOwnScheddChangeAJob) {
    qvsim::ScheddSim s1 = schedd(kS1);
    qvsim::ScheddSim s3 = schedd(kS3);
    qvsim::ScheddSim plain = schedd(kPlain);
    ASSERT_EQ(0, s1.addJob(job(kS1, 5, {0})));
    ASSERT_TRUE(rm.waitFor("Job h.5 added to jobpath"));

    // A machine without a schedd is acknowledged and refused.
    ASSERT_EQ(0, plain.addJob(job(kPlain, 6, {0})));
    EXPECT_TRUE(rm.waitFor("from machine 127.0.0.33 is refused: the configuration runs no schedd"));
    // Another schedd may not touch a job whose schedd is neither fenced nor unknown.
    ASSERT_EQ(0, s3.deleteJob("h.5"));
    EXPECT_TRUE(rm.waitFor("A job deletion about job h.5 from machine 127.0.0.32 is refused"));
    ASSERT_EQ(0, s3.changeJobMgr("h.5", "h.5", kS1));
    EXPECT_TRUE(rm.waitFor("A job manager change about job h.5 from machine 127.0.0.32 is refused"));
    // A job manager change naming the sender itself moves the job to it.
    // The daemon acknowledges an event before it applies it, and the next
    // event comes on a connection of its own: the delete is sent once the
    // change is through.
    const std::string changed = "received event QVR_JOB_ID_CHANGE_EVENT";
    ASSERT_TRUE(rm.waitFor(changed, 1));
    ASSERT_EQ(0, s3.changeJobMgr("h.5", "h.5", kS3));
    ASSERT_TRUE(rm.waitFor(changed, 2));
    ASSERT_EQ(0, s3.deleteJob("h.5"));
    EXPECT_TRUE(rm.waitFor("Job h.5 removed from jobpath"));
    EXPECT_EQ(0, countOf(rm.log(), "Job h.6 added"));

    // A type id that is no job event is not read as one: no answer.
    EXPECT_TRUE(s1.sendForeignType(190)) << s1.lastError();
    EXPECT_TRUE(rm.waitFor("unable to receive event data"));
}

TEST_F(JobEventsTest, ASpoolMoveFromAFencedScheddIsAcceptedOnlyFromAScheddMachine) {
    qvsim::ScheddSim s2 = schedd(kS2);
    qvsim::ScheddSim s1 = schedd(kS1);
    qvsim::ScheddSim plain = schedd(kPlain);
    ASSERT_EQ(0, s2.addJob(job(kS2, 7, {0})));
    ASSERT_TRUE(rm.waitFor("Job h.7 added to jobpath"));

    ASSERT_EQ(0, plain.changeState("h.7.0", 17));
    EXPECT_TRUE(rm.waitFor("from machine 127.0.0.33 is refused"));
    EXPECT_EQ(0, countOf(rm.log(), "Step h.7.0: state change"));

    // The target schedd reports the job still registered to the fenced one.
    ASSERT_EQ(0, s1.changeState("h.7.0", 17));
    EXPECT_TRUE(rm.waitFor("QV: Step h.7.0: state change Idle(old)->Idle(cur)->Hold(new)"));
    ASSERT_EQ(0, s1.changeJobMgr("h.7", "h.7", kS1));
    // Acknowledged before it is applied: the delete waits for it.
    ASSERT_TRUE(rm.waitFor("received event QVR_JOB_ID_CHANGE_EVENT"));
    ASSERT_EQ(0, s1.deleteJob("h.7"));
    EXPECT_TRUE(rm.waitFor("Job h.7 removed from jobpath"));
}

}  // namespace

namespace {

// The energy tag query through the client interface: with energy awareness
// off the answer says so (-2 where the count would be) and holds no tag.
TEST_F(JobEventsTest, EnergyTagQueryAnswersThatEnergyAwarenessIsOff) {
    setenv("QUOV_CONFIG", rm.dir.file("Quov.cfg").c_str(), 1);
    QvrConnection* conn = nullptr;
    QvError* err = nullptr;
    ASSERT_EQ(QVR_API_OK, qvr_init_resmgr(QVR_API_VERSION, &conn, &err));
    QvrQuery* q = nullptr;
    ASSERT_EQ(QVR_API_OK, qvr_query_set(conn, &q, QVR_ENERGY_TAG_QUERY, 0, nullptr, &err));
    void** objs = nullptr;
    EXPECT_EQ(QVR_API_ERROR, qvr_query_get_data(conn, q, QVR_QUERY_RESOURCE_MANAGER, nullptr, &objs, &err));
    EXPECT_EQ(nullptr, objs);
    EXPECT_TRUE(rm.waitFor("Error: QueryEnergyTags: Energy aware has been disabled for this cluster."));
    delete err;
    err = nullptr;
    qvr_query_free_data(conn, &q, &err);
    qvr_free_resmgr(&conn, &err);
    delete err;
    unsetenv("QUOV_CONFIG");
}

}  // namespace

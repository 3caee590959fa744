// The client interface against a stand-in resource manager in the test
// process: connections, queries, answers, figures and failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../commands/StatusStandIn.h"
#include "QvAttrRoute.h"
#include "QvMachine.h"
#include "QvrApi.h"
#include "ResourceManagerApiProcess.h"
#include "TestSupport.h"

namespace {

class ClientApi : public ::testing::Test {
protected:
    void TearDown() override {
        QvError* err = nullptr;
        if (query) qvr_query_free_data(conn, &query, &err);
        delete err;
        // Without this reset a test that has no connection would skip the next call and delete the
        // same error twice.
        err = nullptr;
        if (conn) qvr_free_resmgr(&conn, &err);
        delete err;
        rm.stop();
        standin::release(objects);
        // The environment belongs to the whole process, so the path would otherwise carry over
        // into the next test.
        unsetenv("QUOV_CONFIG");
    }

    // Writes the configuration and opens the connection.
    void open(standin::Config cfg) {
        if (cfg.port == 0) cfg.port = rm.port();
        setenv("QUOV_CONFIG", cfg.write(dir).c_str(), 1);
        QvError* err = nullptr;
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_EQ(QVR_API_OK, qvr_init_resmgr(QVR_API_VERSION, &conn, &err));
        ASSERT_NE(nullptr, conn);
        ASSERT_NE(nullptr, ResourceManagerApiProcess::theConfig);
    }

    // Runs one query; returns its result code and fills `list`.
    int query_(int type, std::vector<qvr_query_filter> filters, void**& list) {
        QvError* err = nullptr;
        int rc = qvr_query_set(conn, &query, type, (int)filters.size(), filters.empty() ? nullptr : filters.data(),
                               &err);
        // The fetch runs only after the query was accepted; when setting it fails, list keeps the
        // value the caller gave it.
        if (rc == QVR_API_OK) rc = qvr_query_get_data(conn, query, QVR_QUERY_RESOURCE_MANAGER, nullptr, &list, &err);
        // The text is copied before the error that owns it is deleted.
        last_error = err ? std::string(err->text().c_str()) : std::string();
        delete err;
        return rc;
    }

    int getInt(void* object, int spec) {
        QvError* err = nullptr;
        // No test expects this value, so a call that reports success without writing anything
        // still shows up as a mismatch.
        int v = -12345;
        EXPECT_EQ(QVR_API_OK, qvr_get_data(conn, object, spec, &v, &err)) << spec;
        delete err;
        return v;
    }
    std::string getText(void* object, int spec) {
        QvError* err = nullptr;
        char* v = nullptr;
        EXPECT_EQ(QVR_API_OK, qvr_get_data(conn, object, spec, &v, &err)) << spec;
        delete err;
        // Null becomes "(null)", so a test that expects "" also proves that a real, empty string
        // came back.
        std::string s = v ? v : "(null)";
        // The string belongs to the caller; free accepts null, so no check is needed.
        std::free(v);
        return s;
    }

    qvtest::TempDir dir;
    standin::ResourceManager rm;
    std::vector<Element*> objects;  // the stand-in's objects, released at the end
    QvrConnection* conn = nullptr;
    QvrQuery* query = nullptr;
    std::string last_error;
};

TEST_F(ClientApi, MachinesWithAHostFilter) {
    QvMachine* a = standin::machine("node01", "x86_64", "Linux2", "Busy", 4);
    QvMachine* b = standin::machine("node02", "ppc64", "AIX", "Down");
    // State 7 makes node02's schedd read as QVR_JOB_MGR_DOWN below, while node01, left as built,
    // reads as available.
    b->set_schedd_state(7);
    objects = {a, b};
    standin::Answer ans;
    ans.objects = objects;
    ans.machine_router = true;
    // The ending value comes back to the client as the query's admin flag, checked below as 1.
    ans.ending = 1;
    rm.answer(QueryMachinesCmd, ans);
    rm.start();
    open(standin::Config{});

    char h1[] = "node01", h2[] = "node02";
    // The host filter is an array of names closed by a null pointer.
    char* hosts[] = {h1, h2, nullptr};
    void** list = nullptr;
    ASSERT_EQ(QVR_API_OK, query_(QVR_MACHINES_QUERY, {{QVR_QUERY_HOST, hosts}}, list));
    ASSERT_NE(nullptr, list);
    ASSERT_NE(nullptr, list[0]);
    ASSERT_NE(nullptr, list[1]);
    // The result list is closed by null as well: two machines fill slots 0 and 1, and slot 2 ends
    // it.
    EXPECT_EQ(nullptr, list[2]);
    EXPECT_EQ(1, qvr_query_admin_flag(query));
    EXPECT_EQ(string("localhost"), ResourceManagerApiProcess::get_resource_manager());

    QvMachine* m = static_cast<QvMachine*>(list[0]);
    EXPECT_EQ(string("node01"), m->getName());
    EXPECT_EQ("node01", getText(list[0], QVR_MachineName));
    EXPECT_EQ("Busy", getText(list[0], QVR_MachineStartdState));
    EXPECT_EQ(4, getInt(list[0], QVR_MachineStartdRunningJobs));
    EXPECT_EQ(QVR_JOB_MGR_AVAIL, getInt(list[0], QVR_MachineScheddState));
    EXPECT_EQ(QVR_JOB_MGR_DOWN, getInt(list[1], QVR_MachineScheddState));
    EXPECT_EQ("AIX", getText(list[1], QVR_MachineOperatingSystem));

    std::vector<standin::Request> req = rm.requests();
    // Both hosts travel in a single request, in the order the filter names them.
    ASSERT_EQ(1u, req.size());
    EXPECT_EQ(QueryMachinesCmd, req[0].code);
    EXPECT_EQ(QUERY_HOST, req[0].flag);
    EXPECT_EQ((std::vector<std::string>{"node01", "node02"}), req[0].hosts);
    EXPECT_EQ(makeRouteWord(QV_XactAPI, QV_XactResd, QueryMachinesCmd), req[0].route);
    EXPECT_EQ(233, req[0].version);

    // A code that does not fit the object fails and leaves the value alone.
    QvError* err = nullptr;
    int v = 77;
    EXPECT_EQ(QVR_API_ERROR, qvr_get_data(conn, list[0], QVR_ClusterScheddTotal, &v, &err));
    EXPECT_EQ(77, v);
    ASSERT_NE(nullptr, err);
    delete err;
    err = nullptr;
    // The address of a plain int is no object the library handed out, so the call must refuse it
    // instead of reading through it.
    int foreign = 0;
    EXPECT_EQ(QVR_API_ERROR, qvr_get_data(conn, &foreign, QVR_MachineName, &v, &err));
    delete err;
}

// The schedd's figures and submit-only mark, the machine group and the
// island: each code answers its own field of the machine.
TEST_F(ClientApi, MachineCodesAnswerTheScheddFiguresGroupAndIsland) {
    QvMachine* a = standin::machine("node01", "x86_64", "Linux2");
    QvMachine* b = standin::machine("node02", "x86_64", "Linux2");
    // Each count has a value of its own, so two codes that answered each other's field would be
    // caught. The total of 15 is not the sum of the others, which is 54, so it must come from its
    // own field.
    a->set_schedd_total_jobs(15);
    a->set_schedd_running(3);
    a->set_schedd_pending(4);
    a->set_schedd_starting(5);
    a->set_schedd_idle(6);
    a->set_schedd_unexpanded(7);
    a->set_schedd_held(2);
    a->set_schedd_removed(8);
    a->set_schedd_remove_pending(9);
    a->set_schedd_completed(10);
    a->set_submit_only(1);
    a->set_machine_group_name(string("mg1"));
    a->set_island(string("island7"));
    objects = {a, b};
    standin::Answer ans;
    ans.objects = objects;
    ans.machine_router = true;
    rm.answer(QueryMachinesCmd, ans);
    rm.start();
    open(standin::Config{});
    void** list = nullptr;
    ASSERT_EQ(QVR_API_OK, query_(QVR_MACHINES_QUERY, {}, list));
    ASSERT_NE(nullptr, list);
    ASSERT_NE(nullptr, list[1]);
    const struct {
        int code;
        int value;
    } ints[] = {{QVR_MachineScheddTotalJobs, 15},  {QVR_MachineScheddStepRunning, 3},
                {QVR_MachineScheddStepPending, 4}, {QVR_MachineScheddStepStarting, 5},
                {QVR_MachineScheddStepIdle, 6},    {QVR_MachineScheddStepUnexpanded, 7},
                {QVR_MachineScheddStepHeld, 2},    {QVR_MachineScheddStepRemoved, 8},
                {QVR_MachineScheddStepRemovePending, 9}, {QVR_MachineScheddStepCompleted, 10},
                {QVR_MachineSubmitOnly, 1}};
    for (const auto& c : ints) {
        EXPECT_EQ(c.value, getInt(list[0], c.code)) << c.code;
        // None of these fields is set on the second machine, so 0 shows that nothing spills over
        // from the first.
        EXPECT_EQ(0, getInt(list[1], c.code)) << c.code;
    }
    EXPECT_EQ("mg1", getText(list[0], QVR_MachineMachineGroupName));
    EXPECT_EQ("island7", getText(list[0], QVR_MachineIsland));
    // An island that was never set reads as an empty string, not as null.
    EXPECT_EQ("", getText(list[1], QVR_MachineIsland));
}

TEST_F(ClientApi, QueryNamesTheAttributesItWants) {
    QvMachine* a = standin::machine("node01", "x86_64", "Linux2", "Busy", 4);
    objects = {a};
    standin::Answer ans;
    ans.objects = objects;
    ans.machine_router = true;
    rm.answer(QueryMachinesCmd, ans);
    rm.start();
    open(standin::Config{});

    QvError* err = nullptr;
    // Set by hand and not through query_, which would set the query again and so drop the
    // attributes chosen next.
    ASSERT_EQ(QVR_API_OK, qvr_query_set(conn, &query, QVR_MACHINES_QUERY, 0, nullptr, &err));
    const int ids[] = {QV_VarStartdState, QV_VarOpSys};
    ASSERT_EQ(QVR_API_OK, qvr_query_set_attributes(query, ids, 2));
    void** list = nullptr;
    ASSERT_EQ(QVR_API_OK, qvr_query_get_data(conn, query, QVR_QUERY_RESOURCE_MANAGER, nullptr, &list, &err));
    ASSERT_NE(nullptr, list);
    // The name arrives although it is not among the two attributes asked for.
    EXPECT_EQ("node01", getText(list[0], QVR_MachineName));
    EXPECT_EQ("Busy", getText(list[0], QVR_MachineStartdState));
    EXPECT_EQ("Linux2", getText(list[0], QVR_MachineOperatingSystem));
    EXPECT_EQ("", getText(list[0], QVR_MachineArchitecture)) << "not asked for";
    EXPECT_EQ(0, getInt(list[0], QVR_MachineStartdRunningJobs)) << "not asked for";
    std::vector<standin::Request> req = rm.requests();
    ASSERT_EQ(1u, req.size());
    EXPECT_EQ((std::vector<int>{QV_VarStartdState, QV_VarOpSys}), req[0].attributes);

    // Setting the query again asks for every attribute.
    ASSERT_EQ(QVR_API_OK, query_(QVR_MACHINES_QUERY, {}, list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ("x86_64", getText(list[0], QVR_MachineArchitecture));
    // An empty attribute list in the request is how a query asks for everything.
    EXPECT_TRUE(rm.requests().back().attributes.empty());

    // Refused in turn: no query, no array for a count of 2, and a negative count.
    EXPECT_EQ(QVR_API_ERROR, qvr_query_set_attributes(nullptr, ids, 2));
    EXPECT_EQ(QVR_API_ERROR, qvr_query_set_attributes(query, nullptr, 2));
    EXPECT_EQ(QVR_API_ERROR, qvr_query_set_attributes(query, ids, -1));
    delete err;
}

// A sink of machine answers: the names in order, decoded into the
// library's machines or, with `own_row`, into a row of its own that keeps
// the name alone.
class NameSink : public QvrAnswerSink {
public:
    // Stands in for the library's machine while an answer is decoded. It stores the name and reads
    // past every other attribute, so a caller can pick out one field without building whole
    // machines.
    class Row : public Context {
    public:
        QV_Type sub_type() override { return QV_MachineType; }
        int decode(QV_Specification id, QvStream& s) override {
            if ((int)id == QV_VarMachineName) return qv_attr::getString(s, id, name);
            // An attribute the row does not keep must still be decoded, or the stream would not
            // stand at the next one. Whatever object comes out of that is released here, since
            // nothing else holds it. Returning 0 reports the record as unreadable.
            Element* v = nullptr;
            if (!Element::route_decode(s, v)) return 0;
            if (v) Element::release_decoded(v);
            return 1;
        }
        string name;
    };

    // Null leaves it to the library to make the object; otherwise the one row is lent out again
    // for each object of the answer.
    Element* decodeInto(int type) override {
        if (!own_row) return nullptr;
        EXPECT_EQ(QV_MachineType, type);
        // The row is reused, so without clearing it a machine that sent no name would show the
        // previous one's.
        row.name = "";
        return &row;
    }
    // Records the name first and decides afterwards, so a refused object is still counted in
    // names. With refuse_after at 1 the first name is stored, 1 < 1 is false, and the answer is
    // refused there.
    bool take(Element* object) override {
        if (own_row) {
            EXPECT_EQ(&row, object);
            names.push_back(row.name.c_str());
        } else {
            // Without a row the object must be a library machine; anything else is refused.
            QvMachine* m = dynamic_cast<QvMachine*>(object);
            if (!m) return false;
            names.push_back(m->getName().c_str());
        }
        return (int)names.size() < refuse_after;
    }

    bool own_row = false;
    int refuse_after = 1 << 30;
    Row row;
    std::vector<std::string> names;
};

TEST_F(ClientApi, AnswersReadObjectByObject) {
    QvMachine* a = standin::machine("node01", "x86_64", "Linux2", "Busy", 4);
    QvMachine* b = standin::machine("node02", "x86_64", "Linux2", "Idle", 0);
    objects = {a, b};
    standin::Answer ans;
    ans.objects = objects;
    rm.answer(QueryMachinesCmd, ans);
    rm.start();
    open(standin::Config{});
    QvError* err = nullptr;
    // Both ways of receiving objects must give the same names in the same order.
    for (bool own : {false, true}) {
        NameSink sink;
        sink.own_row = own;
        ASSERT_EQ(QVR_API_OK, qvr_query_set(conn, &query, QVR_MACHINES_QUERY, 0, nullptr, &err));
        EXPECT_EQ(QVR_API_OK, qvr_query_get_each(conn, query, &sink, &err)) << own;
        EXPECT_EQ((std::vector<std::string>{"node01", "node02"}), sink.names) << own;
    }
    // A sink that refuses an object fails the answer.
    NameSink refusing;
    refusing.refuse_after = 1;
    EXPECT_EQ(QVR_API_COMM_ERROR, qvr_query_get_each(conn, query, &refusing, &err));
    // The answer holds two machines, but reading stops at the refused one, so the second never
    // reaches the sink.
    EXPECT_EQ(1u, refusing.names.size());
    // Only job and machine answers are read so.
    ASSERT_EQ(QVR_API_OK, qvr_query_set(conn, &query, QVR_REGIONS_QUERY, 0, nullptr, &err));
    NameSink sink;
    EXPECT_EQ(QVR_API_ERROR, qvr_query_get_each(conn, query, &sink, &err));
    EXPECT_EQ(QVR_API_ERROR, qvr_query_get_each(conn, query, nullptr, &err));
    delete err;
}

TEST_F(ClientApi, ResultsOfEarlierQueriesStayUntilFreed) {
    objects = {standin::region("r1", {"node01"}, "node01"), standin::machine("node01", "x86_64", "Linux2")};
    standin::Answer regions;
    regions.objects = {objects[0]};
    rm.answer(QueryRegionsCmd, regions);
    standin::Answer machines;
    machines.objects = {objects[1]};
    rm.answer(QueryMachinesCmd, machines);
    rm.start();
    open(standin::Config{});
    void** r = nullptr;
    ASSERT_EQ(QVR_API_OK, query_(QVR_REGIONS_QUERY, {}, r));
    ASSERT_NE(nullptr, r);
    void** m = nullptr;
    // The same query handle is set again for machines, yet r must stay readable: earlier lists are
    // given up only when the query is freed.
    ASSERT_EQ(QVR_API_OK, query_(QVR_MACHINES_QUERY, {}, m));
    ASSERT_NE(nullptr, m);
    // The region list of the first answer is still there.
    EXPECT_EQ(string("r1"), static_cast<QvRegion*>(r[0])->get_name());
    string active;
    static_cast<QvRegion*>(r[0])->get_activeRegMgr(active);
    EXPECT_EQ(string("node01"), active);
    std::vector<standin::Request> req = rm.requests();
    ASSERT_EQ(2u, req.size());
    // A query without filters asks for everything.
    EXPECT_EQ(QUERY_ALL, req[1].flag);
}

TEST_F(ClientApi, EmptyAnswerGivesNoList) {
    rm.answer(QueryMachinesCmd, standin::Answer{});
    rm.start();
    open(standin::Config{});
    // Starts as a non-null value, its own address, so the check for null below proves that the
    // call wrote to it.
    void** list = reinterpret_cast<void**>(&list);
    // An answer without objects is a success with a null list, which sets it apart from a failed
    // query.
    EXPECT_EQ(QVR_API_OK, query_(QVR_MACHINES_QUERY, {}, list));
    EXPECT_EQ(nullptr, list);
}

TEST_F(ClientApi, NothingListeningIsACommunicationError) {
    standin::Config cfg;
    // A non-zero port is kept by open, so the client goes to a port where nothing listens.
    cfg.port = qvtest::freePort();
    open(cfg);
    void** list = nullptr;
    EXPECT_EQ(QVR_API_COMM_ERROR, query_(QVR_REGIONS_QUERY, {}, list));
    EXPECT_EQ(nullptr, list);
    // A failed query still leaves the configured resource manager as the current one.
    EXPECT_EQ(string("localhost"), ResourceManagerApiProcess::get_resource_manager());
    EXPECT_NE(std::string::npos, last_error.find("2512-301"));
}

TEST_F(ClientApi, AlternateResourceManagerServesWhenThePrimaryIsDown) {
    objects = {standin::region("r1", {"node01"}, "node01")};
    standin::Answer ans;
    ans.objects = objects;
    rm.answer(QueryRegionsCmd, ans);
    rm.start();
    standin::Config cfg;
    // The order counts: the first name is the primary, and the second is tried when the first
    // cannot be reached.
    cfg.resource_managers = {"127.0.0.2", "localhost"};  // nothing listens on 127.0.0.2
    open(cfg);
    ASSERT_EQ(2, ResourceManagerApiProcess::theApiProcess->resourceManagers().size());
    EXPECT_EQ(string("127.0.0.2"), ResourceManagerApiProcess::theApiProcess->primaryResourceManager());
    void** list = nullptr;
    ASSERT_EQ(QVR_API_OK, query_(QVR_REGIONS_QUERY, {}, list));
    ASSERT_NE(nullptr, list);
    // After the query this names the manager that answered, not the primary.
    EXPECT_EQ(string("localhost"), ResourceManagerApiProcess::get_resource_manager());
}

TEST_F(ClientApi, LocalResourceManagerThroughItsUnixSocket) {
    objects = {standin::region("r1", {"node01"}, "node01")};
    standin::Answer ans;
    ans.objects = objects;
    rm.answer(QueryRegionsCmd, ans);
    // The socket lies in the same directory as the configuration file that open writes.
    ASSERT_TRUE(rm.listenUnix(dir.file("Quov_resource_mgr_stream")));
    rm.start();
    standin::Config cfg;
    cfg.port = qvtest::freePort();  // the stream port is dead: only the socket answers
    open(cfg);
    void** list = nullptr;
    ASSERT_EQ(QVR_API_OK, query_(QVR_REGIONS_QUERY, {}, list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ((std::vector<std::string>{"unix"}), rm.transports());
}

TEST_F(ClientApi, ClusterFiguresComeFromTheMachines) {
    QvCluster* c = new QvCluster(string("cluster1"));
    // The cluster is built here directly and joins the objects that TearDown releases, so it takes
    // a reference of its own.
    c->get_ref("standin");
    c->set_resource_manager(string("localhost"));
    QvMachine* a = standin::machine("node01", "x86_64", "Linux2", "Busy", 2);
    QvMachine* b = standin::machine("node02", "x86_64", "Linux2", "Drain", 0);
    QvMachine* d = standin::machine("node03", "x86_64", "Linux2", "Down");
    d->set_schedd_state(7);
    QvMachine* s3 = standin::machine("node04", "x86_64", "Linux2", "Idle");
    s3->set_power_state(PowerAutoS3);
    objects = {c, a, b, d, s3};
    standin::Answer ca;
    ca.objects = {c};
    rm.answer(QueryClustersCmd, ca);
    standin::Answer ma;
    ma.objects = {a, b, d, s3};
    ma.machine_router = true;
    rm.answer(QueryMachinesCmd, ma);
    rm.start();
    standin::Config cfg;
    // node05 is configured, but no machine of that name is in the answer, which makes it absent.
    cfg.machines = {"node01", "node02", "node03", "node04", "node05"};
    open(cfg);

    void** list = nullptr;
    ASSERT_EQ(QVR_API_OK, query_(QVR_CLUSTER_QUERY, {}, list));
    ASSERT_NE(nullptr, list);
    void* cl = list[0];
    EXPECT_EQ("cluster1", getText(cl, QVR_ClusterName));
    EXPECT_EQ("localhost", getText(cl, QVR_ClusterResourceManager));
    EXPECT_EQ(4, getInt(cl, QVR_ClusterScheddTotal));
    // Four machines report; node03 has its schedd in state 7 and its startd Down, so 3 of 4 are
    // available on both counts. The draining node02 still counts as available here.
    EXPECT_EQ(3, getInt(cl, QVR_ClusterScheddAvailable));
    EXPECT_EQ(4, getInt(cl, QVR_ClusterStartdTotal));
    EXPECT_EQ(3, getInt(cl, QVR_ClusterStartdAvailable));
    // node01 runs 2 tasks and node02 runs 0. Only node04 has a standby power state, which gives
    // the 1 below.
    EXPECT_EQ(2, getInt(cl, QVR_ClusterTasksRunning));
    EXPECT_EQ(1, getInt(cl, QVR_ClusterStartdStandbyTotal));

    QvError* err = nullptr;
    char** absent = nullptr;
    ASSERT_EQ(QVR_API_OK, qvr_get_data(conn, cl, QVR_ClusterMachineAbsentList, &absent, &err));
    std::vector<std::string> names;
    // The list is closed by null and may itself be null. The caller frees each string and then the
    // array.
    for (char** p = absent; p && *p; ++p) {
        names.push_back(*p);
        std::free(*p);
    }
    std::free(absent);
    // localhost is missing from cfg.machines, but as the resource manager's host it is expected to
    // report too; it did not, so it is listed as absent.
    EXPECT_EQ((std::vector<std::string>{"localhost", "node05"}), names);

    // The unavailable machines: the draining and the down one.
    void* l = nullptr;
    // This call prepares the walk; the machines themselves come from the First and Next codes on
    // the cluster object, so l is not read.
    ASSERT_EQ(QVR_API_OK, qvr_get_data(conn, cl, QVR_ClusterGetUnavailableMachineList, &l, &err));
    std::vector<std::string> unavailable;
    int spec = QVR_ClusterGetFirstUnavailableMachine;
    for (;;) {
        void* m = nullptr;
        ASSERT_EQ(QVR_API_OK, qvr_get_data(conn, cl, spec, &m, &err));
        if (!m) break;
        // First is asked once and Next from then on; a null machine ends the walk.
        spec = QVR_ClusterGetNextUnavailableMachine;
        unavailable.push_back(getText(m, QVR_MachineName) + ":" + getText(m, QVR_MachineStartdState));
    }
    EXPECT_EQ((std::vector<std::string>{"node02:Drain", "node03:Down"}), unavailable);
    delete err;
    std::vector<standin::Request> req = rm.requests();
    // One cluster query sends two requests: the cluster itself, then all machines, from which the
    // figures are worked out.
    ASSERT_EQ(2u, req.size());
    EXPECT_EQ(QueryClustersCmd, req[0].code);
    EXPECT_EQ(QueryMachinesCmd, req[1].code);
    EXPECT_EQ(QUERY_ALL, req[1].flag);
}

// A configured machine is absent unless a reported machine has its name by
// the host name rule: case ignored, a short name is a full name's first label.
TEST_F(ClientApi, AbsentMachinesMatchNamesAsHostsDo) {
    QvCluster* c = new QvCluster(string("cluster1"));
    c->get_ref("standin");
    std::vector<Element*> reported;
    // localhost is among the reported machines here, which keeps the resource manager's own host
    // off the absent list.
    for (const char* name : {"node01.example.com", "node02", "NODE03", "node04.example.com", "localhost"})
        reported.push_back(standin::machine(name, "x86_64", "Linux2"));
    objects = reported;
    objects.push_back(c);
    standin::Answer ca;
    ca.objects = {c};
    rm.answer(QueryClustersCmd, ca);
    standin::Answer ma;
    ma.objects = reported;
    ma.machine_router = true;
    rm.answer(QueryMachinesCmd, ma);
    rm.start();
    standin::Config cfg;
    // node01 matches node01.example.com by its first label, Node02 matches node02 without regard
    // to case, and node03.example.com matches the short NODE03. node04.other.org and
    // node04.example.com are both full names and differ, so that one is absent, as is node05,
    // which nobody reports.
    cfg.machines = {"node01", "Node02", "node03.example.com", "node04.other.org", "node05"};
    open(cfg);

    void** list = nullptr;
    ASSERT_EQ(QVR_API_OK, query_(QVR_CLUSTER_QUERY, {}, list));
    ASSERT_NE(nullptr, list);
    QvError* err = nullptr;
    char** absent = nullptr;
    ASSERT_EQ(QVR_API_OK, qvr_get_data(conn, list[0], QVR_ClusterMachineAbsentList, &absent, &err));
    std::vector<std::string> names;
    for (char** p = absent; p && *p; ++p) {
        names.push_back(*p);
        std::free(*p);
    }
    std::free(absent);
    delete err;
    EXPECT_EQ((std::vector<std::string>{"node04.other.org", "node05"}), names);
}

TEST_F(ClientApi, MachineGroupFiguresComeFromTheMembers) {
    QvMachine* a = standin::machine("gm01", "x86_64", "Linux2", "Busy", 3);
    QvMachine* b = standin::machine("gm02", "x86_64", "Linux2", "Down");
    b->set_schedd_state(7);
    // With no startd on gm02, the group counts 2 schedds but only 1 startd. State 7 takes its
    // schedd out of the available ones, leaving 1.
    b->set_startd_runs_here(0);
    QvMachineGroup* g = new QvMachineGroup(string("group_a"));
    g->get_ref("standin");
    g->add_machine(a);
    g->add_machine(b);
    g->stampCurrent();
    objects = {g, a, b};
    standin::Answer ans;
    // Only the group is listed in the answer; its machines reach the client as members of it.
    ans.objects = {g};
    ans.machine_router = true;
    rm.answer(QueryMachineGroupCmd, ans);
    rm.start();
    open(standin::Config{});
    void** list = nullptr;
    ASSERT_EQ(QVR_API_OK, query_(QVR_MACHINE_GROUP_QUERY, {}, list));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ("group_a", getText(list[0], QVR_MachineGroupName));
    EXPECT_EQ(2, getInt(list[0], QVR_MachineGroupNumMachs));
    EXPECT_EQ(2, getInt(list[0], QVR_MachineGroupScheddTotal));
    EXPECT_EQ(1, getInt(list[0], QVR_MachineGroupScheddAvail));
    EXPECT_EQ(1, getInt(list[0], QVR_MachineGroupStartdTotal));
    EXPECT_EQ(1, getInt(list[0], QVR_MachineGroupStartdAvail));
    EXPECT_EQ(3, getInt(list[0], QVR_MachineGroupStartdTotalRunningTasks));
}

// Answers that cannot be read: everything made from them is freed again
// (the sanitizer build checks that nothing leaks or is freed twice).
struct BrokenCase {
    // Printed with a failed check, to tell which case broke.
    const char* what;
    std::vector<int> tail;  // written after two good machines
    bool region_inside;     // a region among the machines
};

TEST_F(ClientApi, AnswersThatFailToDecodeAreFreed) {
    QvMachine* a = standin::machine("node01", "x86_64", "Linux2");
    QvMachine* b = standin::machine("node02", "x86_64", "Linux2");
    QvRegion* r = standin::region("r1", {"node01"}, "node01");
    objects = {a, b, r};
    rm.start();
    open(standin::Config{});
    // Each tail follows two readable machines, so every failure comes when there are already
    // decoded objects to free. The first case breaks off where the bytes of the name should
    // follow.
    const std::vector<BrokenCase> cases = {
        {"a machine that ends inside its name", {QV_MachineType, QV_VarMachineName, QV_StringType, 1000}, false},
        {"a machine whose attribute value has an unknown type", {QV_MachineType, QV_VarMachineName, 9999}, false},
        {"an object of an unknown type", {4242}, false},
        {"no ending integer", {}, false},
        {"a region among the machines", {}, true},
    };
    for (const BrokenCase& c : cases) {
        standin::Answer ans;
        ans.objects = {a, b};
        if (c.region_inside) ans.objects.push_back(r);
        ans.raw_tail = c.tail;
        // Two cases have an empty tail; region_inside tells them apart, so only the missing ending
        // integer gets the null object.
        if (c.tail.empty() && !c.region_inside) ans.raw_tail = {QV_NullType};  // a null object, then the record ends
        rm.answer(QueryMachinesCmd, ans);
        // Non-null at the start, so the check below shows that a failed query clears the list and
        // hands out no partial one.
        void** list = reinterpret_cast<void**>(&list);
        EXPECT_EQ(QVR_API_COMM_ERROR, query_(QVR_MACHINES_QUERY, {}, list)) << c.what;
        EXPECT_EQ(nullptr, list) << c.what;
        // Read object by object, into the library's machines or a sink's row.
        for (bool own : {false, true}) {
            NameSink sink;
            sink.own_row = own;
            QvError* err = nullptr;
            // Uses the query that query_ set and could not fetch: after a failure it can be run
            // again, and fails the same way.
            EXPECT_EQ(QVR_API_COMM_ERROR, qvr_query_get_each(conn, query, &sink, &err)) << c.what << own;
            delete err;
        }
    }
    // The connection still works afterwards.
    standin::Answer good;
    good.objects = {a};
    rm.answer(QueryMachinesCmd, good);
    void** list = nullptr;
    ASSERT_EQ(QVR_API_OK, query_(QVR_MACHINES_QUERY, {}, list));
    ASSERT_NE(nullptr, list);
    // One machine and then null: nothing from the broken answers is left in the list.
    EXPECT_EQ(nullptr, list[1]);
}

TEST_F(ClientApi, BadCallsAreRefused) {
    QvError* err = nullptr;
    QvrConnection* c = nullptr;
    // An unsupported version gives no connection, but it does give an error object whose code
    // equals the returned one.
    EXPECT_EQ(QVR_API_ERROR, qvr_init_resmgr(409, &c, &err));
    EXPECT_EQ(nullptr, c);
    ASSERT_NE(nullptr, err);
    EXPECT_EQ(QVR_API_ERROR, err->code());
    delete err;
    err = nullptr;
    rm.start();
    open(standin::Config{});
    EXPECT_EQ(QVR_API_ERROR, qvr_query_set(conn, &query, 99, 0, nullptr, &err));
    qvr_query_filter unknown = {0x40000000, nullptr};
    EXPECT_EQ(QVR_API_ERROR, qvr_query_set(conn, &query, QVR_MACHINES_QUERY, 1, &unknown, &err));
    // Neither refused call made a query, so the one set further down is the first.
    EXPECT_EQ(nullptr, query);
    void** list = nullptr;
    EXPECT_EQ(QVR_API_ERROR, qvr_query_get_data(conn, nullptr, QVR_QUERY_RESOURCE_MANAGER, nullptr, &list, &err));
    ASSERT_EQ(QVR_API_OK, qvr_query_set(conn, &query, QVR_MACHINES_QUERY, 0, nullptr, &err));
    // The query is valid this time, so the source value 7 is what gets refused.
    EXPECT_EQ(QVR_API_ERROR, qvr_query_get_data(conn, query, 7, nullptr, &list, &err));
    delete err;
}

}  // namespace

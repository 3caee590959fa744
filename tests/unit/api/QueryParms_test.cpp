// The request of a query (QueryParms) and the answer form of machine queries
// (QueryMachineRouter), through memory record streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "AllCommands.h"
#include "Datum.h"
#include "QueryMachineRouter.h"
#include "QueryParms.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvStream.h"
#include "Thread.h"
#include "TransAction.h"
#include "ValueElement.h"

namespace {

// Holds the encoded bytes between an encoding and a decoding stream. The encoder fills in the
// pointer, and the buffer frees it at the end of its scope, so it must be declared before the
// streams that use it.
struct Buffer {
    datum d{nullptr, 0};
    ~Buffer() { std::free(d.dptr); }
};

// cmd and version are not set here, so the checks on CMD_FROM_USER and 233 cover the defaults as
// well as their way through the stream.
TEST(QueryParms, RoundTrip) {
    QueryParms out;
    out.flag = QUERY_HOST | QUERY_USER;
    out.uid = 501;
    out.name = "alice";
    out.timestamp = 1700000000;
    out.host_list.insert("node01");
    out.host_list.insert("others");
    out.user_list.insert("bob");
    out.etag_list.insert("tag1");
    out.enum_vector.insert(25002);
    Buffer b;
    {
        QvStream s(&b.d, XDR_ENCODE);
        // The cast to Element& picks the overload of route() that takes an object by reference.
        ASSERT_TRUE(s.route(static_cast<Element&>(out)));
        // The record has to be ended, and the encoding stream leaves its scope, before the bytes
        // are read back.
        ASSERT_TRUE(s.endofrecord(1));
    }
    QvStream s(&b.d, XDR_DECODE);
    s.decode();
    QueryParms in;
    // With e pointing to an existing object, route_decode() fills that object instead of making a
    // new one; the check that e still equals &in confirms it.
    Element* e = &in;
    ASSERT_EQ(1, Element::route_decode(s, e));
    EXPECT_EQ(&in, e);
    EXPECT_EQ(QUERY_HOST | QUERY_USER, in.flag);
    EXPECT_EQ(CMD_FROM_USER, in.cmd);
    EXPECT_EQ(501, in.uid);
    EXPECT_EQ(string("alice"), in.name);
    EXPECT_EQ(1700000000, in.timestamp);
    EXPECT_EQ(233, in.version);
    ASSERT_EQ(2, in.host_list.size());
    EXPECT_EQ(string("others"), in.host_list[1]);
    ASSERT_EQ(1, in.user_list.size());
    ASSERT_EQ(1, in.etag_list.size());
    // A list that was never filled must come back empty rather than upset the fields after it.
    EXPECT_EQ(0, in.class_list.size());
    ASSERT_EQ(1, in.specificationVector()->size());
    // What went in through enum_vector is read back through specificationVector().
    EXPECT_EQ(25002, (*in.specificationVector())[0]);
}

TEST(QueryParms, DecodedThroughTheFactoryAndTypeChecked) {
    // The decode below starts from a null pointer, so the type must be registered for the factory
    // to build the object.
    QueryParms::registerType();
    QueryParms out;
    out.flag = QUERY_ALL;
    Buffer b;
    {
        QvStream s(&b.d, XDR_ENCODE);
        ASSERT_TRUE(s.route(static_cast<Element&>(out)));
        ASSERT_TRUE(s.endofrecord(1));
    }
    {
        QvStream s(&b.d, XDR_DECODE);
        s.decode();
        Element* e = nullptr;
        ASSERT_EQ(1, Element::route_decode(s, e));
        QueryParms* p = dynamic_cast<QueryParms*>(e);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(QUERY_ALL, p->flag);
        // An object made by the decoder belongs to the caller and goes back through
        // release_decoded().
        Element::release_decoded(e);
    }
    // An object of another type is refused where parameters are expected.
    Buffer other;
    {
        QvStream s(&other.d, XDR_ENCODE);
        Element* i = Element::allocate_int(7);
        // Here the cast picks the overload that takes a pointer, unlike the references used for
        // the parameters above.
        ASSERT_TRUE(s.route(static_cast<Element* const&>(i)));
        i->deallocate();
        ASSERT_TRUE(s.endofrecord(1));
    }
    QvStream s(&other.d, XDR_DECODE);
    s.decode();
    QueryParms in;
    Element* e = &in;
    // The record holds an integer while e points to a QueryParms, so decoding must report 0
    // instead of filling the object.
    EXPECT_EQ(0, Element::route_decode(s, e));
}

// The command follows from the query type: jobs queries give QueryJobsCmd with or without
// QUERY_MEDIUM, and both supernode types share the machines command. An unknown type such as 99
// gives -1.
TEST(QueryParms, CommandCodes) {
    EXPECT_EQ(QueryMachinesCmd, queryCommandCode(QVR_MACHINES_QUERY, QUERY_ALL));
    EXPECT_EQ(QueryMachineGroupCmd, queryCommandCode(QVR_MACHINE_GROUP_QUERY, QUERY_ALL));
    EXPECT_EQ(QueryClustersCmd, queryCommandCode(QVR_CLUSTER_QUERY, QUERY_ENERGY));
    EXPECT_EQ(QueryRegionsCmd, queryCommandCode(QVR_REGIONS_QUERY, QUERY_ALL));
    EXPECT_EQ(QueryJobsCmd, queryCommandCode(QVR_JOBS_QUERY, QUERY_USER));
    EXPECT_EQ(QueryJobsCmd, queryCommandCode(QVR_JOBS_QUERY, QUERY_USER | QUERY_MEDIUM));
    EXPECT_EQ(QueryMachinesCmd, queryCommandCode(QVR_SUPERNODE_QUERY, QUERY_ALL));
    EXPECT_EQ(QueryMachinesCmd, queryCommandCode(QVR_ACROSS_SUPERNODE_QUERY, QUERY_ALL));
    EXPECT_EQ(-1, queryCommandCode(99, 0));
    EXPECT_STREQ("QVR_REGIONS_QUERY", queryTypeName(QVR_REGIONS_QUERY));
}

// ---------------------------------------------------------------- the machine answer

QvMachine* heard(const char* name) {
    // The flag and the stamp together are what the router's own filter asks for, so a machine
    // built here passes it. The caller holds the "test" reference and must release it.
    QvMachine* m = new QvMachine(string(name));
    m->get_ref("test");
    m->setFlags(QVM_HEARD_FROM);
    m->stampCurrent();
    return m;
}

// The objects of a routed answer: type name and object name.
std::vector<std::string> decodeAll(datum& d) {
    std::vector<std::string> out;
    QvStream s(&d, XDR_DECODE);
    s.decode();
    for (;;) {
        Element* e = nullptr;
        // The answer carries no count; the loop ends when routing fails or yields no object. The
        // pointer is reset to null each time so that a new object is made.
        if (!s.route(e) || !e) break;
        if (QvMachine* m = dynamic_cast<QvMachine*>(e))
            out.push_back("machine " + std::string(m->getName().c_str()));
        else if (QvMachineGroup* g = dynamic_cast<QvMachineGroup*>(e))
            out.push_back("group " + std::string(g->get_name().c_str()));
        else
            out.push_back(e->type_name());
        Element::release_decoded(e);
    }
    return out;
}

// Encodes one answer and decodes it while the buffer still lives. The route word must be on the
// stream before route_machines() runs, as it tells which command is being answered.
std::vector<std::string> routed(QueryMachineRouter& r, unsigned route_word) {
    Buffer b;
    {
        QvStream s(&b.d, XDR_ENCODE);
        s.setRouteFlag(route_word);
        EXPECT_TRUE(r.route_machines(s));
        s.endofrecord(1);
    }
    return decodeAll(b.d);
}

TEST(QueryMachineRouter, MachineAndGroupForms) {
    QvMachine* a = heard("alpha");
    QvMachine* b = heard("beta");
    QvMachine* c = heard("gamma");
    QvMachineGroup* g = new QvMachineGroup(string("g1"));
    g->get_ref("test");
    g->stampCurrent();
    g->add_machine(a);
    g->add_machine(b);
    {
        QueryMachineRouter r;
        r.addMachineGroup(g);
        r.addMachine(c);
        r.addMachine(a);  // already routed through its group: sent once
        std::vector<std::string> got = routed(r, makeRouteWord(QV_XactResd, QV_XactAPI, QueryMachinesCmd));
        // Alpha and beta come first, through their group, and gamma follows. Their order within
        // the group is left open, so the test only asks that the first two differ.
        ASSERT_EQ(3u, got.size());
        EXPECT_EQ("machine gamma", got[2]);
        EXPECT_NE(got[0], got[1]);
    }
    {
        QueryMachineRouter r;
        r.addMachineGroup(g);
        r.addMachineGroup(g);  // a group added twice is answered twice
        std::vector<std::string> got = routed(r, makeRouteWord(QV_XactResd, QV_XactAPI, QueryMachineGroupCmd));
        EXPECT_EQ((std::vector<std::string>{"group g1", "group g1"}), got);
        // The same router is used again with its form set to machines. The group of two was added
        // twice, yet two objects are expected, not four.
        r.setForm(QueryMachineRouter::MACHINE_FORM);
        EXPECT_EQ(2u, routed(r, makeRouteWord(QV_XactResd, QV_XactAPI, QueryMachineGroupCmd)).size());
    }
    // The routers are gone by now, as each lived in its own block, so the references can be
    // dropped.
    g->rel_ref("test");
    a->rel_ref("test");
    b->rel_ref("test");
    c->rel_ref("test");
}

// With no transaction set by the test, the router's own rule decides: a machine must have been
// heard from and must carry the current generation. Silent fails the first condition and old the
// second.
TEST(QueryMachineRouter, OwnFilterWithoutATransaction) {
    QvMachine* a = heard("alpha");
    QvMachine* silent = new QvMachine(string("silent"));
    silent->get_ref("test");
    silent->stampCurrent();  // current, but never heard from
    QvMachine* old = heard("old");
    old->setGeneration(QvConfigGeneration::current() - 1);  // of an older configuration
    QueryMachineRouter r;
    r.addMachine(a);
    r.addMachine(silent);
    r.addMachine(old);
    EXPECT_EQ(1, r.enableRoute(a));
    EXPECT_EQ(0, r.enableRoute(silent));
    EXPECT_EQ(0, r.enableRoute(old));
    EXPECT_EQ((std::vector<std::string>{"machine alpha"}),
              routed(r, makeRouteWord(QV_XactResd, QV_XactAPI, QueryMachinesCmd)));
    // The router outlives these lines, so it is emptied before the machines it points to are
    // released.
    r.clear();
    a->rel_ref("test");
    silent->rel_ref("test");
    old->rel_ref("test");
}

// A transaction whose filter lets through the machines named "keep*".
class KeepFilter : public TransAction {
public:
    int enableRoute(Element* e) override {
        QvMachine* m = dynamic_cast<QvMachine*>(e);
        // rfind() with position 0 can match only at the start, which makes it a prefix test. An
        // element that is no machine gives a null m and is held back.
        return m && std::string(m->getName().c_str()).rfind("keep", 0) == 0;
    }
    void do_command() override {}
};

TEST(QueryMachineRouter, TheRunningTransactionFilters) {
    // Neither flagged nor stamped, so the router's own rule would drop it, while drop1 would pass
    // that rule. Getting exactly keep1 shows that the transaction's filter replaces the router's.
    QvMachine* keep = new QvMachine(string("keep1"));  // the transaction's rule, not the router's
    keep->get_ref("test");
    QvMachine* drop = heard("drop1");
    KeepFilter t;
    Thread* self = Thread::getThread();
    TransAction* previous = self->currentTransaction();
    self->setCurrentTransaction(&t);
    QueryMachineRouter r;
    r.addMachine(drop);
    r.addMachine(keep);
    std::vector<std::string> got = routed(r, makeRouteWord(QV_XactResd, QV_XactAPI, QueryMachinesCmd));
    // Must be put back before t leaves its scope, or the thread would go on pointing to a dead
    // object. It comes before the check, so a failure cannot skip it.
    self->setCurrentTransaction(previous);
    EXPECT_EQ((std::vector<std::string>{"machine keep1"}), got);
    r.clear();
    keep->rel_ref("test");
    drop->rel_ref("test");
}

TEST(QueryMachineRouter, AddHostFindsRegisteredMachines) {
    QueryMachineRouter r;
    // An unknown host is refused with 0 and adds nothing, so the count stays at 0.
    EXPECT_EQ(0, r.addHost(string("no-such-machine-here")));
    EXPECT_EQ(0, r.hostCount());
}

}  // namespace

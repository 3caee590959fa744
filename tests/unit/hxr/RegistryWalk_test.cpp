// The registry walks and the forwarded startd information body (228).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Datum.h"
#include "Element.h"
#include "LockHold.h"
#include "Machine.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvStream.h"
#include "RegistryWalk.h"
#include "StartdInfoBody.h"

namespace {

// Keeps the group references the tests were given and one encoded body, so that TearDown can
// return them and leave both registries empty for the next test.
class Registries : public ::testing::Test {
protected:
    void TearDown() override {
        // The test's references go back while the group registry is still filled; the machines are
        // cleared last.
        for (QvMachineGroup* g : groups) g->rel_ref("test");
        QvMachineGroup::initialize();
        Machine::clearRegistry();
        std::free(body.dptr);
    }
    void group(const char* name, const char* region) {
        QvMachineGroup* g = QvMachineGroup::add_machine_group(name);
        g->set_region(region);
        groups.push_back(g);
    }
    // The strings of the body in order; each group object as "<group>".
    std::vector<std::string> decodeBody() {
        std::vector<std::string> out;
        QvStream s(&body, XDR_DECODE);
        // Fixed for both callers: the body built under 0xC30000E4 is read back under this flag
        // too.
        s.setRouteFlag(0xBC0000E4u);
        for (;;) {
            string text;
            // A failed read ends the loop with what was collected so far, so a body cut short
            // shows up as a list without "END".
            if (!s.route(text)) break;
            out.push_back(text.c_str());
            if (text == "END") break;
            Element* e = nullptr;
            if (!s.route(e) || !e) break;
            if (dynamic_cast<QvMachineGroup*>(e)) out.push_back("<group>");
            // Each decoded element belongs to this loop and is released before the next one is
            // read.
            Element::release_decoded(e);
        }
        return out;
    }

    std::vector<QvMachineGroup*> groups;
    datum body{nullptr, 0};
};

TEST_F(Registries, WalksVisitInNameOrderPassOverOtherClassesAndStopOnFalse) {
    // Added as c1, b1, a1, so the expected name order cannot come from the order of insertion.
    ASSERT_EQ(Machine::add_machine(new QvMachine(string("c1"))), 1);
    ASSERT_EQ(Machine::add_machine(new Machine(string("b1"))), 1);  // not a data-model machine
    ASSERT_EQ(Machine::add_machine(new QvMachine(string("a1"))), 1);
    std::vector<std::string> all, model, first;
    // A visitor that returns nothing sees the whole registry; the one below that returns false
    // ends the walk after a1.
    forEachMachine([&](Machine* m) { all.push_back(m->getName().c_str()); });
    forEachMachineOf<QvMachine>([&](QvMachine* m) { model.push_back(m->getName().c_str()); });
    forEachMachine([&](Machine* m) {
        first.push_back(m->getName().c_str());
        return false;
    });
    EXPECT_EQ((std::vector<std::string>{"a1", "b1", "c1"}), all);
    EXPECT_EQ((std::vector<std::string>{"a1", "c1"}), model);
    EXPECT_EQ((std::vector<std::string>{"a1"}), first);

    group("mg2", "r1");
    group("mg1", "r1");
    std::vector<std::string> names;
    {
        // A caller that holds the registry for writing walks it with the Locked form.
        WRITE_LOCK_HOLD(hold, QvMachineGroup::QvMachineGroupSync, "QvMachineGroupSync");
        forEachMachineGroupLocked([&](QvMachineGroup* g) { names.push_back(g->get_name().c_str()); });
    }
    // The write hold ended with the block above, so this form can lock for itself. Both walks
    // append to names, hence each group appears twice.
    forEachMachineGroup([&](QvMachineGroup* g) { names.push_back(g->get_name().c_str()); });
    EXPECT_EQ((std::vector<std::string>{"mg1", "mg2", "mg1", "mg2"}), names);
}

TEST_F(Registries, StartdInfoBodyCarriesTheRegionsGroupsThenEnd) {
    group("east1", "east");
    group("west1", "west");
    group("east2", "east");
    const string east("east");
    ASSERT_EQ(1, buildStartdInfoBody(&body, 0xBC0000E4u, -1, &east));
    EXPECT_EQ((std::vector<std::string>{"east1", "<group>", "east2", "<group>", "END"}), decodeBody());
    std::free(body.dptr);
    // Without the reset, TearDown or the next build would meet a pointer already freed.
    body = datum{nullptr, 0};
    // A null region selects the groups of all regions. They come in name order, east2 before
    // west1, although west1 was added earlier.
    ASSERT_EQ(1, buildStartdInfoBody(&body, 0xC30000E4u, -1, nullptr));
    EXPECT_EQ((std::vector<std::string>{"east1", "<group>", "east2", "<group>", "west1", "<group>", "END"}),
              decodeBody());
    // No group at all: the body is the ending alone.
    std::free(body.dptr);
    body = datum{nullptr, 0};
    const string none("north");
    ASSERT_EQ(1, buildStartdInfoBody(&body, 0xBC0000E4u, -1, &none));
    EXPECT_EQ((std::vector<std::string>{"END"}), decodeBody());
}

}  // namespace

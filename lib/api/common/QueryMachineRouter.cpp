/*
 * Collects machine groups and single machines under counted references and writes them to a stream
 * in one of two forms. route_machines settles the form, then either encodes each group that passes
 * the filter or flattens groups and hosts into one list and sends a machine at most once. What the
 * add methods take is held until clear, which the destructor also runs.
 */
#include "QueryMachineRouter.h"

#include <unordered_set>

#include "AllCommands.h"
#include "Dprintf.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvStream.h"
#include "Thread.h"
#include "TransAction.h"

namespace {
const char* const ROUTER = "QueryMachineRouter";
}

QueryMachineRouter::QueryMachineRouter() : all_machines(0), form(BY_ROUTE_WORD) {}

QueryMachineRouter::~QueryMachineRouter() { clear(); }

void QueryMachineRouter::clear() {
    for (QvMachineGroup* g : groups) g->rel_ref(ROUTER);
    for (QvMachine* m : hosts) m->rel_ref(ROUTER);
    groups.clear();
    hosts.clear();
}

void QueryMachineRouter::addMachineGroup(QvMachineGroup* group) {
    if (!group) return;
    group->get_ref(ROUTER);
    groups.push_back(group);
}

void QueryMachineRouter::addMachine(QvMachine* machine) {
    if (!machine) return;
    machine->get_ref(ROUTER);
    hosts.push_back(machine);
}

// The lookup's own reference is given back here, while addMachine takes a separate one, so the
// machine stays held by the router. The result is 0 for an unknown name and for a Machine that is
// not a QvMachine.
int QueryMachineRouter::addHost(const string& name) {
    Machine* found = Machine::find_machine(name, 1);
    if (!found) return 0;
    QvMachine* m = dynamic_cast<QvMachine*>(found);
    if (m) addMachine(m);
    found->rel_ref("int QueryMachineRouter::addHost(const string&)");
    return m ? 1 : 0;
}

int QueryMachineRouter::enableRoute(Element* e) {
    if (!e) return 0;
    if (QvMachine* m = dynamic_cast<QvMachine*>(e)) return m->isCurrent() && (m->getFlags() & QVM_HEARD_FROM) ? 1 : 0;
    if (QvMachineGroup* g = dynamic_cast<QvMachineGroup*>(e)) return g->isCurrent() ? 1 : 0;
    return 1;
}

// The filter of the thread's current transaction goes first; enableRoute of this class decides
// only when there is no thread or no transaction.
int QueryMachineRouter::passes(Element* e) {
    Thread* t = Thread::getThread();
    TransAction* tx = t ? t->currentTransaction() : nullptr;
    return tx ? tx->enableRoute(e) : enableRoute(e);
}

namespace {

// Collects the members of a group with a reference each.
struct MemberCollector {
    // The references keep the machines alive after the traversal returns; route_machines drops
    // them one by one in its sending loop.
    std::vector<QvMachine*> list;
    void operator()(QvMachine* m) {
        m->get_ref(ROUTER);
        list.push_back(m);
    }
};

int routeObject(QvStream& s, Element* e, const char* kind, const string& name) {
    Context* c = dynamic_cast<Context*>(e);
    if (c) c->contextReadLock(&s);
    int ok = s.route(static_cast<Element* const&>(e));
    if (c) c->contextUnLock(&s);
    if (!ok) dprintfx(D_ALWAYS, "%s: Cannot send %s %s.\n", dprintf_command(), kind, name.c_str());
    return ok;
}

}  // namespace

int QueryMachineRouter::route_machines(QvStream& s) {
    Form f = form;
    if (f == BY_ROUTE_WORD) f = routeCommand(s.routeFlag()) == QueryMachineGroupCmd ? GROUP_FORM : MACHINE_FORM;

    if (f == GROUP_FORM) {
        for (QvMachineGroup* g : groups) {
            if (!passes(g)) continue;
            // A group is encoded under its own lock held shared.
            READ_LOCK(g->memberMachinesLock, g->lockName());
            int ok = routeObject(s, g, "machine group", g->get_name());
            // The lock is released before ok is tested, so a failed send does not return with it
            // held.
            RELEASE_LOCK(g->memberMachinesLock, g->lockName());
            if (!ok) return 0;
        }
        return 1;
    }

    std::vector<QvMachine*> machines;
    for (QvMachineGroup* g : groups) {
        MemberCollector c;
        g->traverseMemberMachines(c, READ);
        machines.insert(machines.end(), c.list.begin(), c.list.end());
    }
    for (QvMachine* m : hosts) {
        m->get_ref(ROUTER);
        machines.push_back(m);
    }
    // With a group of A and B and hosts B and C, the stream gets A, B, C. Only machines that
    // passed are entered, so one refused earlier is judged again if it is listed twice.
    std::unordered_set<QvMachine*> sent;
    sent.reserve(machines.size());
    bool tracing = qv_lock_tracing() != 0;  // a lock's trace name is made only to be printed
    int ok = 1;
    // After a failed send the loop still runs to its end, because each entry's reference has to be
    // dropped.
    for (QvMachine* m : machines) {
        if (ok && !sent.count(m)) {
            // The machine is judged and encoded under its lock held shared.
            string lock = tracing ? m->lockName() : string();
            READ_LOCK(m->machineLock(), lock);
            if (passes(m)) {
                sent.insert(m);
                ok = routeObject(s, m, "machine", m->getName());
            }
            RELEASE_LOCK(m->machineLock(), lock);
        }
        m->rel_ref(ROUTER);
    }
    return ok;
}

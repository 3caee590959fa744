#include "QueryMachineRouter.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "AllCommands.h"
#include "Dprintf.h"
#include "LockHold.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvStream.h"
#include "RefHold.h"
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

int QueryMachineRouter::addHost(const string& name) {
    RefHold<Machine> found =
        RefHold<Machine>::adopt(Machine::find_machine(name, 1), "int QueryMachineRouter::addHost(const string&)");
    if (!found) return 0;
    QvMachine* m = dynamic_cast<QvMachine*>(found.get());
    if (m) addMachine(m);
    return m ? 1 : 0;
}

int QueryMachineRouter::enableRoute(Element* e) {
    if (!e) return 0;
    if (QvMachine* m = dynamic_cast<QvMachine*>(e)) return m->isCurrent() && (m->getFlags() & QVM_HEARD_FROM) ? 1 : 0;
    if (QvMachineGroup* g = dynamic_cast<QvMachineGroup*>(e)) return g->isCurrent() ? 1 : 0;
    return 1;
}

int QueryMachineRouter::passes(Element* e) {
    Thread* t = Thread::getThread();
    TransAction* tx = t ? t->currentTransaction() : nullptr;
    return tx ? tx->enableRoute(e) : enableRoute(e);
}

namespace {

// Collects the members of a group with a reference each.
struct MemberCollector {
    std::vector<QvMachine*> list;
    void operator()(QvMachine* m) {
        m->get_ref(ROUTER);
        list.push_back(m);
    }
};

// The machines already sent: an open-addressed table of pointers sized once
// for the whole answer, with no allocation per machine.
class SentSet {
public:
    explicit SentSet(size_t n) {
        size_t cap = 16;
        shift_ = 60;
        while (cap < 2 * n) {
            cap <<= 1;
            --shift_;
        }
        slots_.assign(cap, nullptr);
    }
    bool contains(const void* p) const { return slots_[find(p)] == p; }
    void insert(const void* p) { slots_[find(p)] = p; }

private:
    size_t find(const void* p) const {
        size_t mask = slots_.size() - 1;
        size_t at = (size_t)(((uint64_t)(uintptr_t)p * 0x9E3779B97F4A7C15ull) >> shift_) & mask;
        while (slots_[at] && slots_[at] != p) at = (at + 1) & mask;
        return at;
    }
    std::vector<const void*> slots_;
    int shift_;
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
            int ok;
            {
                READ_LOCK_HOLD(group_hold, g->memberMachinesLock, g->lockName());
                ok = routeObject(s, g, "machine group", g->get_name());
            }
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
    // The transaction's attribute-id vector cuts each machine to what the
    // requester asked for (none: whole machines). Without a transaction the
    // caller's own selection, if any, stays in force.
    Thread* t = Thread::getThread();
    TransAction* tx = t ? t->currentTransaction() : nullptr;
    QvMachine::AttributeSelection selection(tx ? tx->specificationVector() : nullptr);
    std::unique_ptr<QvMachine::SelectionHold> selecting;
    if (tx) selecting.reset(new QvMachine::SelectionHold(&selection));
    SentSet sent(machines.size());
    // Lock tracing is looked at once per answer: without it the machines'
    // locks are taken directly (a lock's trace name is made only to be
    // printed).
    bool tracing = qv_lock_tracing() != 0;
    int ok = 1;
    for (QvMachine* m : machines) {
        if (ok && !sent.contains(m)) {
            // The machine is judged and encoded under its lock held shared.
            string lock = tracing ? m->lockName() : string();
            if (tracing)
                READ_LOCK(m->machineLock(), lock);
            else
                m->machineLock().pr();
            if (tx ? tx->enableRoute(m) : enableRoute(m)) {
                sent.insert(m);
                // A machine is a context: its context lock is taken as routeObject takes it.
                m->contextReadLock(&s);
                ok = s.route(static_cast<Element* const&>(static_cast<Element*>(m)));
                m->contextUnLock(&s);
                if (!ok) dprintfx(D_ALWAYS, "%s: Cannot send %s %s.\n", dprintf_command(), "machine", m->getName().c_str());
            }
            if (tracing)
                RELEASE_LOCK(m->machineLock(), lock);
            else
                m->machineLock().v();
        }
        m->rel_ref(ROUTER);
    }
    return ok;
}

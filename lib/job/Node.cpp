/*
 * Keeps a node's attributes, machines and parts, and moves them over a QvStream. Plain members go
 * through the table from attrs, which encode, decode and fetch share, while machine names, tasks,
 * resource requirements and machine usages are handled under ids of their own; decode hands an id
 * it does not know to Context. Machines travel as names: machineNames collects them, and decode
 * turns them back into objects through machineNamed. The lists hold counted references, which
 * clearMachines and the destructor give back.
 */
#include "Node.h"

#include "Dprintf.h"
#include "MachineUsage.h"
#include "QvAttrRoute.h"
#include "QvMachine.h"
#include "QvStream.h"
#include "RefHold.h"
#include "ResourceReq.h"
#include "Task.h"
#include "ValueElement.h"

namespace {
const char* const NODE_REF = "Node machine";
const char* const PART_REF = "Node part";
}

#define NODE_FIELD(member) [](Node* n) -> void* { return &n->member; }

const qv_job::Attr<Node>* Node::attrs(int& n) {
    using namespace qv_job;
    // A row's kind must match the C++ type of its member, because the field function returns a
    // bare address and the kind tells how to treat it: _index is an int, so its row says K_INT.
    static const Attr<Node> table[] = {
        {QV_VarNodeName, K_STRING, NODE_FIELD(_name)},
        {QV_VarNodeIndex, K_INT, NODE_FIELD(_index)},
        {QV_VarNodeMinInstances, K_INT, NODE_FIELD(_min_instances)},
        {QV_VarNodeMaxInstances, K_INT, NODE_FIELD(_max_instances)},
        {QV_VarNodeRequirements, K_STRING, NODE_FIELD(_requirements)},
        {QV_VarNodePreferences, K_STRING, NODE_FIELD(_preferences)},
    };
    n = (int)(sizeof table / sizeof table[0]);
    return table;
}

#undef NODE_FIELD

Node::Node() : _index(0) {}

Node::~Node() {
    clearMachines();
    qv_job::clearObjectList(_tasks, PART_REF);
    qv_job::clearObjectList(_resource_reqs, PART_REF);
    qv_job::clearObjectList(_machine_usages, PART_REF);
}

void Node::addTask(Task* t) {
    if (!t) return;
    t->get_ref(PART_REF);
    _tasks.insert_last(t);
}

void Node::addResourceReq(ResourceReq* r) {
    if (!r) return;
    r->get_ref(PART_REF);
    _resource_reqs.insert_last(r);
}

void Node::addMachineUsage(MachineUsage* u) {
    if (!u) return;
    u->get_ref(PART_REF);
    _machine_usages.insert_last(u);
}

MachineUsage* Node::machineUsage(const string& machine) {
    // The first match wins. The pointer comes back without a reference of its own, so a caller
    // that keeps it beyond the life of this list must take one.
    for (UiLink<MachineUsage>* l = _machine_usages.listFirst; l; l = l->next)
        if (l->elem && Machine::nameCompare(l->elem->machineName(), machine) == 0) return l->elem;
    return nullptr;
}

void Node::addMachine(QvMachine* m) {
    if (!m) return;
    m->get_ref(NODE_REF);
    _machines.insert_last(m);
}

void Node::clearMachines() {
    while (QvMachine* m = _machines.delete_first()) m->rel_ref(NODE_REF);
}

QvMachine* Node::machineNamed(const string& name) {
    // The lookup's reference belongs to m from here on, so each way out must either pass it on
    // with release or give it back.
    RefHold<Machine> m =
        RefHold<Machine>::adopt(Machine::find_machine(name, 1), "static QvMachine* Node::machineNamed(const string&)");
    QvMachine* q = m ? dynamic_cast<QvMachine*>(m.get()) : nullptr;
    if (q) {
        m.release();  // the caller's reference
        return q;
    }
    // Reached when nothing was found or when the machine found is not a QvMachine; in the second
    // case its reference goes back before a new object takes its place.
    m.reset();
    q = new QvMachine(name);
    q->get_ref("static QvMachine* Node::machineNamed(const string&)");
    return q;
}

void Node::resolveMachines() {
    for (UiLink<QvMachine>* l = _machines.listFirst; l; l = l->next) {
        if (!l->elem) continue;
        RefHold<Machine> m =
            RefHold<Machine>::adopt(Machine::find_machine(l->elem->getName(), 1), "void Node::resolveMachines()");
        // If the lookup returns the very object already in the list, nothing is replaced and m
        // gives back the extra reference at the end of this pass.
        QvMachine* q = m ? dynamic_cast<QvMachine*>(m.get()) : nullptr;
        if (q && q != l->elem) {
            // The list keeps the lookup's reference in place of the old one.
            l->elem->rel_ref(NODE_REF);
            l->elem = q;
            m.release();
        }
    }
}

void Node::machineNames(Vector<string>& out) {
    out.clear();
    for (UiLink<QvMachine>* l = _machines.listFirst; l; l = l->next)
        if (l->elem) out.insert(l->elem->getName());
}

int Node::encode(QvStream& s) {
    int n = 0;
    const qv_job::Attr<Node>* t = attrs(n);
    if (!qv_job::encodeAttrs(s, this, t, n)) return 0;
    using qv_job::wanted;
    if (wanted(QV_VarNodeMachineNames)) {
        Vector<string> names;
        machineNames(names);
        if (!qv_attr::putStrings(s, QV_VarNodeMachineNames, names)) return 0;
    }
    return (!wanted(QV_VarNodeTasks) || qv_job::putObjectList(s, QV_VarNodeTasks, _tasks)) &&
           (!wanted(QV_VarNodeResourceReqs) || qv_job::putObjectList(s, QV_VarNodeResourceReqs, _resource_reqs)) &&
           (!wanted(QV_VarNodeMachineUsages) || qv_job::putObjectList(s, QV_VarNodeMachineUsages, _machine_usages)) &&
           Context::encode(s);
}

int Node::decode(QV_Specification id, QvStream& s) {
    if (id == QV_VarNodeMachineNames) {
        Vector<string> names;
        if (!qv_attr::getStrings(s, id, names)) return 0;
        // Cleared only once the names have been read, so a failed read leaves the current machines
        // in place. The names received replace the machines instead of adding to them.
        clearMachines();
        for (int i = 0; i < names.count; ++i) {
            // Empty names make no machine, so the names "a", "" and "b" leave two machines on the
            // node.
            if (names.rep[i].empty()) continue;
            QvMachine* m = machineNamed(names.rep[i]);
            _machines.insert_last(m);  // the lookup's reference is the node's
        }
        return 1;
    }
    switch ((int)id) {
    case QV_VarNodeTasks: return qv_job::getObjectList<Task>(s, id, QV_TaskType, Task::make, _tasks, PART_REF);
    case QV_VarNodeResourceReqs:
        return qv_job::getObjectList<ResourceReq>(s, id, QV_ResourceReqType, ResourceReq::make, _resource_reqs,
                                                  PART_REF);
    case QV_VarNodeMachineUsages:
        return qv_job::getObjectList<MachineUsage>(s, id, QV_MachineUsageType, MachineUsage::make, _machine_usages,
                                                   PART_REF);
    default: break;
    }
    int n = 0;
    const qv_job::Attr<Node>* t = attrs(n);
    const qv_job::Attr<Node>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::getAttr(s, id, a->kind, a->field(this));
    return Context::decode(id, s);
}

int Node::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        // The end id closes the attribute list and goes out only after encode has succeeded.
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return route(s);
    return 1;
}

Element* Node::fetch(QV_Specification id) {
    if (id == QV_VarNodeMachineNames) {
        Vector<string> names;
        machineNames(names);
        return new ArrayElement(names);
    }
    int n = 0;
    const qv_job::Attr<Node>* t = attrs(n);
    const qv_job::Attr<Node>* a = qv_job::findAttr(t, n, id);
    if (a) return qv_job::fetchAttr(a->kind, a->field(this));
    return Context::fetch(id);
}

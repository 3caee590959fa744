// Node: one node of a step: a name, its index in the step, and the machines
// the node was placed on (the node holds a reference on each).
//
// On the wire a node carries its machines' names; a decoded node takes the
// registered machine of each name, or a new unregistered machine object of
// that name when the process has none (a command or a scheduler).
#ifndef QV_NODE_H
#define QV_NODE_H

#include "Context.h"
#include "JobRoute.h"
#include "QvString.h"
#include "UiList.h"

class MachineUsage;
class QvMachine;
class ResourceReq;
class Task;

class Node : public Context {
public:
    typedef UiList<QvMachine>::cursor_t MachineCursor;
    typedef UiList<Task>::cursor_t TaskCursor;
    typedef UiList<ResourceReq>::cursor_t ResourceReqCursor;
    typedef UiList<MachineUsage>::cursor_t MachineUsageCursor;

    Node();
    ~Node() override;

    QV_Type sub_type() override { return QV_NodeType; }
    const char* type_name() const override { return "Node"; }

    const string& name() const { return _name; }
    void name(const string& v) { _name = v; }
    int index() const { return _index; }
    void index(int v) { _index = v; }

    // The least and most instances, the requirement and preference expressions.
    int minInstances() const { return _min_instances; }
    void minInstances(int v) { _min_instances = v; }
    int maxInstances() const { return _max_instances; }
    void maxInstances(int v) { _max_instances = v; }
    const string& requirements() const { return _requirements; }
    void requirements(const string& v) { _requirements = v; }
    const string& preferences() const { return _preferences; }
    void preferences(const string& v) { _preferences = v; }

    // ---- tasks, resource requirements, machine usages (a reference on each) ----
    void addTask(Task* t);
    int taskCount() const { return _tasks.size(); }
    Task* getFirstTask(TaskCursor& cur) { return _tasks.first(cur); }
    Task* getNextTask(TaskCursor& cur) { return _tasks.next(cur); }
    void addResourceReq(ResourceReq* r);
    ResourceReq* getFirstResourceReq(ResourceReqCursor& cur) { return _resource_reqs.first(cur); }
    ResourceReq* getNextResourceReq(ResourceReqCursor& cur) { return _resource_reqs.next(cur); }
    void addMachineUsage(MachineUsage* u);
    // The node's usage of the machine of that name (host names compared as such); null without one.
    MachineUsage* machineUsage(const string& machine);

    // ---- machines ----
    // Appends a machine, taking a reference (null is ignored).
    void addMachine(QvMachine* m);
    // Gives back every machine.
    void clearMachines();
    int machineCount() const { return _machines.size(); }
    QvMachine* getFirstMachine(MachineCursor& cur) { return _machines.first(cur); }
    QvMachine* getNextMachine(MachineCursor& cur) { return _machines.next(cur); }
    // Replaces each machine that is not the registered machine of its name by
    // the registered one, when the registry has one now.
    void resolveMachines();
    // The machine a node of this process uses for `name`: the registered
    // machine with a reference, else a new unregistered machine object of that
    // name with a reference.
    static QvMachine* machineNamed(const string& name);

    // ---- routing ----
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    using Context::fetch;
    Element* fetch(QV_Specification id) override;

    static Context* createNew() { return new Node; }
    static Node* make() { return new Node; }

private:
    static const qv_job::Attr<Node>* attrs(int& n);
    void machineNames(Vector<string>& out);

    string _name;
    int _index;
    int _min_instances = 0;
    int _max_instances = 0;
    string _requirements;
    string _preferences;
    UiList<QvMachine> _machines;
    UiList<Task> _tasks;
    UiList<ResourceReq> _resource_reqs;
    UiList<MachineUsage> _machine_usages;
};

#endif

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

class QvMachine;

class Node : public Context {
public:
    typedef UiList<QvMachine>::cursor_t MachineCursor;

    Node();
    ~Node() override;

    QV_Type sub_type() override { return QV_NodeType; }
    const char* type_name() const override { return "Node"; }

    const string& name() const { return _name; }
    void name(const string& v) { _name = v; }
    int index() const { return _index; }
    void index(int v) { _index = v; }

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
    UiList<QvMachine> _machines;
};

#endif

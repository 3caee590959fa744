// QvClusterAttribute: what one cluster reported of a job step: the cluster's
// name and the machines the step uses there, each with the step's Status on
// that machine. The commands register createNew as the factory of
// QV_LmClusterAttributeType so that step replies can be decoded.
#ifndef QV_QVCLUSTERATTRIBUTE_H
#define QV_QVCLUSTERATTRIBUTE_H

#include "AttributedSetX.h"
#include "Context.h"
#include "QvMachine.h"
#include "Status.h"

class QvClusterAttribute : public Context {
public:
    typedef AttributedSetX<QvMachine, Status> MachineSet;
    typedef MachineSet::cursor_t cursor_t;

    QvClusterAttribute() {}
    ~QvClusterAttribute() override {}

    // A new, empty cluster attribute (reference count 0).
    static Context* createNew() { return new QvClusterAttribute; }

    QV_Type sub_type() override { return QV_LmClusterAttributeType; }
    const char* type_name() override { return "QvClusterAttribute"; }
    const char* type_name() const override { return "QvClusterAttribute"; }

    const string& clusterName() const { return _cluster_name; }
    void setClusterName(const string& n) { _cluster_name = n; }

    int machineCount() const { return _machines.size(); }
    QvMachine* getFirstMachine(cursor_t& cur) { return _machines.first(cur); }
    QvMachine* getNextMachine(cursor_t& cur) { return _machines.next(cur); }
    // The step's status on `m`, null when `m` is not in the set.
    Status* machineStatus(QvMachine* m) { return m ? _machines.attribute(*m) : nullptr; }
    // Adds a machine (with a new default status); the status of the machine
    // in the set (null only when the machine has no name).
    Status* addMachine(QvMachine* m);
    MachineSet& machines() { return _machines; }

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    // Compact form: the name, then the set's own compact form.
    int routeFastPath(QvStream& s) override;

private:
    QvClusterAttribute(const QvClusterAttribute&) = delete;
    QvClusterAttribute& operator=(const QvClusterAttribute&) = delete;

    string _cluster_name;
    MachineSet _machines;
};

#endif

// MachineRouter: the machines an event carries, each held with a reference.
// Attribute form: the attribute id, then an array of machine objects; fast
// path: the count, then the machine objects. A decoded machine is a new
// machine object of its own (never one of the process's registered
// machines), freed with the router.
#ifndef QV_MACHINEROUTER_H
#define QV_MACHINEROUTER_H

#include "SimpleVector.h"

class QvMachine;
class QvStream;

class MachineRouter {
public:
    MachineRouter();
    ~MachineRouter();

    // Adds a machine, taking a reference (null is ignored).
    void addHost(QvMachine* m);
    // Gives back every machine.
    void clear();
    int count() const { return _hosts.size(); }
    // Machine i (no reference), null past the end.
    QvMachine* host(int i) const { return i >= 0 && i < _hosts.count ? _hosts.rep[i] : nullptr; }

    int encode(QvStream& s, int id);
    // Reads the value of attribute `id` (already read) and replaces the machines.
    int decode(QvStream& s, int id);
    int routeFastPath(QvStream& s);

private:
    MachineRouter(const MachineRouter&) = delete;
    MachineRouter& operator=(const MachineRouter&) = delete;
    static int encodeMachine(QvStream& s, QvMachine* m);
    int decodeMachines(QvStream& s, int id, int count);

    SimpleVector<QvMachine*> _hosts;
};

#endif

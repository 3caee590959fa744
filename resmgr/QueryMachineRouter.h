// QueryMachineRouter: what a machine or machine group query answers. The query
// adds machine groups (addMachineGroup) and single machines (addHost); then
// route_machines writes the reply objects on the stream, each as a data
// object (type id, then its value), in the order they were added:
//
//   machine form: the member machines of each group added, then each host
//                 added; a machine is written once even when added twice;
//   group form:   each group added (a group routes its own members), groups
//                 added twice are written twice.
//
// The form follows the stream's route word: command QueryMachineGroupCmd
// (230) gives the group form, any other the machine form (setForm overrides
// it). Every object passes the filter of the transaction running on the
// thread (TransAction::enableRoute), or, without one, this router's own
// enableRoute. In the machine form, the attribute-id vector of that
// transaction (specificationVector) names the attributes each machine
// carries; without one, or with an empty one, machines go out whole. The
// caller writes the ending integer afterwards
// (docs/queries.md). The router holds a reference on every object added
// until it is cleared or destroyed.
#ifndef QV_QUERYMACHINEROUTER_H
#define QV_QUERYMACHINEROUTER_H

#include <vector>

#include "QvString.h"

class Element;
class QvMachine;
class QvMachineGroup;
class QvStream;

class QueryMachineRouter {
public:
    enum Form { BY_ROUTE_WORD = 0, MACHINE_FORM = 1, GROUP_FORM = 2 };

    QueryMachineRouter();
    ~QueryMachineRouter();

    // Adds a group with its machines (a reference is taken).
    void addMachineGroup(QvMachineGroup* group);
    // Adds the registered machine of that name; 0 when there is none.
    int addHost(const string& name);
    // The same for a machine at hand (a reference is taken).
    void addMachine(QvMachine* machine);

    // Set for a query of every machine (QUERY_ALL).
    void setAllMachines(int on) { all_machines = on; }
    int allMachines() const { return all_machines; }
    void setForm(Form f) { form = f; }

    // The router's own filter: a machine is routed when it belongs to the
    // configuration in force and its resource manager has heard from it
    // (flag 0x200); a group when it belongs to the configuration in force;
    // other objects always.
    int enableRoute(Element* e);

    // Writes the objects; nonzero on success, 0 when an object could not be
    // written (logged).
    int route_machines(QvStream& s);

    // Gives back every reference and empties the router.
    void clear();
    int groupCount() const { return (int)groups.size(); }
    int hostCount() const { return (int)hosts.size(); }

private:
    QueryMachineRouter(const QueryMachineRouter&) = delete;
    QueryMachineRouter& operator=(const QueryMachineRouter&) = delete;
    int passes(Element* e);

    std::vector<QvMachineGroup*> groups;
    std::vector<QvMachine*> hosts;
    int all_machines;
    Form form;
};

#endif

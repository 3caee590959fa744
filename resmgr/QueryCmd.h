// The resource manager's query transactions: the frame they share
// (UserCommand) and the machine, machine group, cluster and region queries
// that the status command sends through the client interface.
//
// Every query follows one course: read one QueryParms object from the
// request (docs/queries.md), copy what it uses into the lists below, set the
// stream's route word for the reply, write the objects it selected, and close
// the reply with the ending integer and the end of record. The ending integer
// says whether the requester is an administrator of the cluster, judged on
// the user the connection vouches for (see vouchedUser), never on a name the
// request alone carries. The machine, machine group, cluster and region
// queries store no user: they always end with 0.
//
// A request that cannot be decoded gets no reply from the machine, machine
// group and region queries: the transaction fails and the connection is
// closed, so the requester reports a communication error. What the failed
// decoding made is freed.
//
// Locks, outermost first: the machine group registry (QvMachineGroupSync),
// one group's lock, one machine's lock. Member machines are collected with a
// reference each under the registry lock and locked one by one after it has
// been released. These queries run without thread control (the
// configuration lock; their rows give it up), the cluster query takes it
// only while it encodes the cluster; none holds a registry lock while it
// writes to the connection.
//
// Members are defined in QueryCmd.cpp; UserCommand's job query helpers in
// JobQueryCmd.cpp.
#ifndef QV_RESMGR_QUERYCMD_H
#define QV_RESMGR_QUERYCMD_H

#include "QueryMachineRouter.h"
#include "QueryParms.h"
#include "QvString.h"
#include "TransAction.h"
#include "Vector.h"

class Element;
class Machine;
class QvCluster;
class QvMachine;
class QvStream;
class Step;

class UserCommand : public QvUserCommand {
public:
    // Keeps the stream and the peer machine; every list starts empty.
    UserCommand(QvStream& stream, Machine* peer);
    ~UserCommand() override;

    // Accepts a step for a job reply; the frame accepts every step.
    virtual int check_step(Step*) { return 1; }

    // The last item of every reply: 1 when CmdUser is an administrator of
    // the cluster, else 0 (0 at once when CmdUser is empty), as an integer
    // object followed by the end of record with flush. 1 when both were
    // written.
    int send_ending_integer();
    // The administrator test of a user name against the cluster of the
    // configuration in force: 1 or 0.
    static int admin_uidcmp(const string& user);

    // The user the connection vouches for (NetProcess::vouchedUser): a
    // Unix-domain peer's user (from SO_PEERCRED), or the name the request
    // carries when it came over TCP from a configured machine and a reserved
    // source port; empty otherwise.
    string vouchedUser(const CmdParms* parms) const;

    // Reads the request: a new QueryParms, or null when it could not be
    // decoded (nothing is left behind then).
    QueryParms* receiveQueryParms();
    // Whether the line about a request that could not be read may be
    // written: always for this machine's daemons and configured machines;
    // for anyone else rate-limited per peer and in all (see LogThrottle.h),
    // as anyone can send such requests as fast as it connects.
    bool unreadRequestLogDue() const;
    // A job query's parameters: the request's, or an empty set when none
    // could be read ("<name> cannot receive QueryParms." is logged). With
    // `check_user`, a request the user check refuses gets the ending integer
    // alone and the result is null.
    QueryParms* receiveJobQueryParms(const char* name, bool check_user);

    // Gives back the reference of every step of the list, in order.
    void release_refs(Vector<Step*>* list);
    // Routes the jobs of the listed steps, each job once, in the order they
    // were first met, with the route word 0xC1000000 joined with the low 24
    // bits of `code`; while they are routed step_ids_list holds the ids of
    // the listed steps. 1, or 0 when a job could not be routed.
    int route_joblist(Vector<Step*>* list, int code);
    // Appends the registered steps of CmdStepList that check_step accepts,
    // and the steps of the jobs of CmdJobList that it accepts (CmdStepFound
    // tells whether a job had one), each with a reference for the caller.
    void scan_cmdsteplist(Vector<Step*>* list);
    void scan_cmdjoblist(Vector<Step*>* list);
    // Routes the job of each listed step under the step's read lock.
    int route_steplist(Vector<Step*>* list);

    Vector<string> CmdUserList;
    Vector<string> CmdHostList;
    Vector<string> CmdStepList;
    Vector<string> CmdJobList;
    Vector<string> CmdGroupList;
    Vector<string> CmdClassList;
    Vector<string> CmdReservationList;
    Vector<string> CmdPartitionList;
    Vector<string> CmdBasePartitionList;
    Vector<string> step_ids_list;
    Vector<string> CmdDataList;
    Vector<int> CmdOpList;
    Vector<string> CmdETagList;
    int CmdT;          // QueryFlags bits of the request
    int CmdValue;
    int CmdStepFound;  // set by check_step when a step is accepted
    int check_host;
    Vector<Element*> CmdElemList;  // the elements are not the command's

protected:
    // Sets the reply's route word (origin: this daemon; destination: the
    // client interface; the command code).
    void setReplyRoute(int code);
};

// Command 32: machines, every one (QUERY_ALL) or those the host list names
// (machine names, machine group names, "others" for the generated groups).
class QueryMachines : public UserCommand {
public:
    QueryMachines(QvStream& s, Machine* m) : UserCommand(s, m), attribute_ids_(0, 5) {}
    int enableRoute(Element* e) override;
    void do_command() override;
    // The attribute ids the request names (empty: every attribute); the
    // router cuts the machines it sends to them.
    Vector<int>* specificationVector() override { return &attribute_ids_; }

    QueryMachineRouter mrouter;

private:
    Vector<int> attribute_ids_;

    // Adds the machine when it is current and has been heard from.
    void handleMachine(QvMachine* m);
};

// Command 230: machine groups, every one that is not generated (QUERY_ALL),
// or those the host list names; a machine name stands for its group.
class QueryMachineGroup : public UserCommand {
public:
    QueryMachineGroup(QvStream& s, Machine* m) : UserCommand(s, m) {}
    int enableRoute(Element* e) override;
    void do_command() override;

    QueryMachineRouter mrouter;
};

// Command 18: the cluster object (QUERY_ALL) or its energy coefficients
// (QUERY_ENERGY).
class QueryClusters : public UserCommand {
public:
    QueryClusters(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void do_command() override;
};

// Command 207: the regions of the cluster (QUERY_ALL).
class QueryRegions : public UserCommand {
public:
    QueryRegions(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void do_command() override;
};

#endif

// The schedds' reports about their jobs.
//
// Command 203 (RmApiEventCmd): one job event object (added, deleted, all jobs
// replaced, a step's state changed, a step updated, a job moved to another
// job manager), as its type id and then its fast-path encoding. The event
// is read whole and acknowledged with the int 0 before it is applied to the
// registry; the registry's result is only logged. A type id that is not one
// of the six job event classes is not read as an event: the connection is
// closed without an acknowledgement.
//
// Command 235 (JobEligibleCmd): a step id and the step's new eligibility
// time; no reply.
//
// Who may send them: only a configured machine of the cluster whose stanza
// says a schedd runs there (the configured value, not what a report says).
// An event about a registered job is applied only when it comes from the
// job's registered schedd host, from the new job manager that a job id
// change names when that is the sender itself, or when the registered schedd
// is fenced or not a configured schedd machine (a spool move: the target
// schedd reports the jobs still registered to the old one). Names compare as
// the machine registry compares them (short and full names alike). Anything
// else is logged and changes nothing.
#ifndef QV_RESMGR_JOBEVENTCMD_H
#define QV_RESMGR_JOBEVENTCMD_H

#include "TransAction.h"

class Job;
class QvMachine;
class Machine;
struct qvr_event;

class RmdEventInboundTransaction : public InboundTransAction {
public:
    RmdEventInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class JobEligibleInboundTransaction : public InboundTransAction {
public:
    JobEligibleInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// The sending machine when it is a configured schedd machine of the
// cluster, else null (logged with `what`).
QvMachine* scheddPeer(Machine* peer, const char* what);
// Whether `peer` may report on the registered job (see above); `new_mgr`
// is the job manager a job id change names, null for other events.
bool mayReportOn(Job* job, QvMachine* peer, const char* new_mgr, const char* what);
// Applies one decoded event from `peer` to the daemon's registry.
void applyJobEvent(qvr_event* e, QvMachine* peer);

#endif

// Schedd tracking: what the schedds of the cluster tell the resource manager
// (19 report, 22 reset, 24 shut-down), which schedds are active (14), what
// the resource manager sends a schedd (210 registration lists, 228 startd
// versions), the external schedulers' registrations (202) and queue notices
// (225), and the spool move check (156).
//
// Who may send what (the command table's roles, and the handlers' checks):
//   19, 22, 24  a configured machine whose configuration runs a schedd, about
//               itself (the report is applied to the sender's machine only);
//   14          anyone;
//   202         an administrator the connection vouches for;
//   225         a configured machine that is the host of the registration;
//   156         a configured schedd machine or a vouched administrator.
#ifndef QV_RESMGR_SCHEDDTRACKING_H
#define QV_RESMGR_SCHEDDTRACKING_H

#include <vector>

#include "ContextList.h"
#include "Datum.h"
#include "QueryCmd.h"
#include "SchedulerRegistration.h"
#include "Thread.h"
#include "TransAction.h"
#include "Vector.h"

class ResMgrMachine;

// scheduler_registration_action_t: the action of command 210.
enum scheduler_registration_action_t {
    SCHEDULER_REGISTRATION_REPLACE = 0,
    SCHEDULER_REGISTRATION_ADD = 1,
    SCHEDULER_REGISTRATION_REMOVE = 2
};

// The schedd-owned attributes a schedd report (19) changes: the schedd
// state, the queue figures (total, idle, pending, starting, running,
// unexpanded, held, removed, remove pending, completed) and the submit-only
// mark. Everything else of the routed machine is the startd's, the
// configuration's or this daemon's and is left as it is.
extern const int kScheddReportAttributes[];
extern const int kScheddReportAttributeCount;

// With `schedd_host` nonzero every machine whose schedd is up (bit 0x2);
// with 0 the current public schedd hosts whose schedd state is running. In
// name order, each with a reference for the caller.
void get_active_schedds(std::vector<ResMgrMachine*>& mach_list, int schedd_host);

// ---- 19
class ScheddInfoInboundTransaction : public InboundColTransAction {
public:
    ScheddInfoInboundTransaction(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

class ScheddInfoLocalTransaction : public OutboundTransAction {
public:
    ScheddInfoLocalTransaction(ResMgrMachine* m, datum* d);
    ~ScheddInfoLocalTransaction() override;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;

    ResMgrMachine* resd_machine;
    datum* data;
};

// ---- 22, 24
class ScheddResetCommand : public InboundTransAction {
public:
    ScheddResetCommand(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class ScheddShutdownCommand : public InboundColTransAction {
public:
    ScheddShutdownCommand(QvStream& s, Machine* m) : InboundColTransAction(s, m) {}
    void do_command() override;
};

// ---- 14
class GetActiveScheddsInboundTransaction : public UserCommand {
public:
    GetActiveScheddsInboundTransaction(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void do_command() override;
};

// ---- 210 to a schedd
class SchedulerRegistrationOutboundTransaction : public OutboundTransAction {
public:
    SchedulerRegistrationOutboundTransaction();
    ~SchedulerRegistrationOutboundTransaction() override;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    // At most three attempts toward a schedd that does not answer; a full
    // list given up clears the machine's Send All bit, so that the schedd's
    // next reset sends one again.
    int reInit(int) override;
    void addSchedulerRegistration(SchedulerRegistration* r) { _scheduler_registrations.insert_last(r); }

    int _scheduler_registration_action;
    ContextList<SchedulerRegistration> _scheduler_registrations;
    int _retries = 3;
};

// ---- 228 to a schedd: the startds' names and protocol versions
class StartdVersionsOutboundTransaction : public OutboundTransAction {
public:
    StartdVersionsOutboundTransaction(const Vector<string>& names, const Vector<int>& versions);
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    int reInit(int) override { return --_retries > 0 ? RETRY : DEQUEUE; }

    Vector<string> _mach_list;
    Vector<int> _protocol_list;
    int _retries = 3;
};

// ---- 202, 225
class RmRegistrationInboundTransaction : public UserCommand {
public:
    RmRegistrationInboundTransaction(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void do_command() override;
};

class EventQueueDisabledInboundTransaction : public InboundTransAction {
public:
    EventQueueDisabledInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
    SchedulerRegistration _scheduler_registration;
};

// ---- 156
class MoveSpoolJobsInboundTransaction : public UserCommand {
public:
    MoveSpoolJobsInboundTransaction(QvStream& s, Machine* m) : UserCommand(s, m) {}
    void do_command() override;
};

#endif

// Who may send a command: each row of a daemon's command table names the
// roles whose members may send it (any one of them suffices). The command
// driver checks the sender against them in its filter step, before the
// transaction reads anything of the command's body; a sender outside every
// role is logged and refused.
//
//   ROLE_ANY_USER             anyone, from anywhere (queries)
//   ROLE_ADMINISTRATOR        a user the connection vouches for (see
//                             NetProcess::vouchedUser) who is an
//                             administrator of the cluster
//   ROLE_CONFIGURED_MACHINE   a configured machine of the cluster: over TCP
//                             or UDP by its address; over the Unix-domain
//                             socket only this machine's own daemons
//   ROLE_SCHEDD_MACHINE       a configured machine that runs a schedd
//   ROLE_CENTRAL_MANAGER      the central manager's machine (or a candidate)
//   ROLE_REGION_MGR_CANDIDATE a region manager candidate of its region
//   ROLE_ACTIVE_REGION_MGR    the active region manager of its region
//   ROLE_MASTER_CANDIDATE     a master on a manager candidate machine
//   ROLE_LOCAL_DAEMON         this machine's own daemons over the Unix-domain
//                             socket: root or the product's user (SO_PEERCRED)
//
// Modifiers:
//   ROLE_ANSWERED      the command's reply carries its own refusal (an
//                      acknowledgement code, a query's ending integer): the
//                      filter lets every sender through and the handler
//                      asks NetProcess::senderHasRole and answers.
//   ROLE_ANSWERED_TO_MACHINES  as ROLE_ANSWERED, but only for configured
//                      machines (a schedd event from a machine that runs no
//                      schedd is acknowledged and dropped by its handler);
//                      any other sender is refused at dispatch.
//   ROLE_BODY_CHECKED  part of the role depends on the body (a report about
//                      the sender itself, the host of a registration it
//                      names): the filter checks the roles given, the
//                      handler the rest once the body is read.
//   ROLE_PRIVILEGED_PROCESS  the sender must also be a privileged process
//                      of the role's machine (NetProcess::privilegedProcessOf):
//                      over TCP or UDP a reserved source port (below 1024),
//                      which only a privileged process can bind; over the
//                      Unix-domain socket root or the product's user. For
//                      commands whose handler runs a program, takes on a
//                      user the body names or writes where the body says,
//                      and for those that speak for other machines.
//
// A row registered with no role at all is refused to every sender.
#ifndef QV_COMMANDROLES_H
#define QV_COMMANDROLES_H

enum CommandRole : unsigned {
    ROLE_NONE = 0,
    ROLE_ANY_USER = 0x1,
    ROLE_ADMINISTRATOR = 0x2,
    ROLE_CONFIGURED_MACHINE = 0x4,
    ROLE_SCHEDD_MACHINE = 0x8,
    ROLE_CENTRAL_MANAGER = 0x10,
    ROLE_REGION_MGR_CANDIDATE = 0x20,
    ROLE_ACTIVE_REGION_MGR = 0x40,
    ROLE_MASTER_CANDIDATE = 0x80,
    ROLE_LOCAL_DAEMON = 0x100,
    ROLE_SENDERS = 0xFFFF,  // the sender roles above

    ROLE_ANSWERED = 0x10000,
    ROLE_BODY_CHECKED = 0x20000,
    ROLE_ANSWERED_TO_MACHINES = 0x40000,
    ROLE_PRIVILEGED_PROCESS = 0x80000
};

// "configured machine or local daemon", for readable rows.
inline unsigned operator|(CommandRole a, CommandRole b) { return (unsigned)a | (unsigned)b; }

// The text of the roles of `roles` ("a configured machine or an administrator").
const char* commandRoleText(unsigned roles, char* buf, unsigned size);

#endif

// The resource manager's transactions from commands, the client interface and
// the schedds' job side: queries, scheduler registrations, job events, spool
// job moves and registered hosts, each in the header of its kind. Only the
// machine version query (234) is not served yet: it reads and drops its
// request, logs the first one, and closes the connection (its requester
// waits for an answer).
#ifndef QV_RESMGR_USERCMD_H
#define QV_RESMGR_USERCMD_H

#include "CollectorCmd.h"
#include "JobEventCmd.h"
#include "JobQueryCmd.h"
#include "QueryCmd.h"
#include "RegisteredHostsCmd.h"

#include "Forwarding.h"
#include "ScheddTracking.h"

#endif

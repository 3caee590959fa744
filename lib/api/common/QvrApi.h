// The client interface of the commands: a connection to the resource
// manager, queries on it, and the reading of the returned objects.
//
//   qvr_init_resmgr(410, &conn, &err)        client process, configuration,
//                                             the resource manager candidates
//   qvr_query_set(conn, &q, type, n, filters, &err)
//   qvr_query_get_data(conn, q, QVR_QUERY_RESOURCE_MANAGER, NULL, &objs, &err)
//   qvr_get_data(conn, obj, QVR_..., &value, &err)
//   qvr_query_free_data(conn, &q, &err)
//   qvr_free_resmgr(&conn, &err)
//
// Every call returns QVR_API_OK (0), QVR_API_COMM_ERROR (1: the resource
// manager could not be reached or its answer could not be read) or
// QVR_API_ERROR (2: any other failure); on failure *err is a new QvError
// (the caller deletes it; an earlier one there is deleted first).
//
// The object list of qvr_query_get_data is a NULL-ended array of pointers to
// the objects of the query's kind (QvMachine*, QvMachineGroup*, QvCluster*,
// QvRegion*, as void*), NULL when the answer held none. The library owns the
// list and the objects until the query is set again or freed.
//
// qvr_get_data values: int codes write an int; double codes a double; text
// codes a heap text (free); int array codes a heap array of ints (free);
// list codes a NULL-ended heap array of heap texts (free each, then the
// array); object codes an object pointer owned by the library. A code that
// does not fit the object fails with QVR_API_ERROR and leaves the value as it
// was.
#ifndef QV_QVRAPI_H
#define QV_QVRAPI_H

#include "QueryParms.h"
#include "QvError.h"

class Element;

class QvrConnection;
class QvrQuery;

enum { QVR_API_VERSION = 410 };

enum QvrApiResult { QVR_API_OK = 0, QVR_API_COMM_ERROR = 1, QVR_API_ERROR = 2 };

// The daemon a query goes to.
// (QVR_QUERY_STARTD: the startd of the host given, for QVR_ZRCSTAT_QUERY only;
// its objects are ZrcStat records.)
enum QvrQueryDaemon { QVR_QUERY_RESOURCE_MANAGER = 1, QVR_QUERY_STARTD = 2 };

// Query filters: the QueryFlags bit each selects.
enum QvrQueryFilterType {
    QVR_QUERY_ALL = QUERY_ALL,
    QVR_QUERY_JOBID = QUERY_JOBID,
    QVR_QUERY_STEPID = QUERY_STEPID,
    QVR_QUERY_USER = QUERY_USER,
    QVR_QUERY_GROUP = QUERY_GROUP,
    QVR_QUERY_CLASS = QUERY_CLASS,
    QVR_QUERY_HOST = QUERY_HOST,
    QVR_QUERY_MEDIUM = QUERY_MEDIUM,
    QVR_QUERY_ENERGY = QUERY_ENERGY,
    QVR_QUERY_ETAGNAME = QUERY_ETAGNAME
};

// One filter: its type and a NULL-ended list of texts (or NULL).
struct qvr_query_filter {
    int filter_type;
    char** list;
};

// A schedd's state as the client interface reports it.
enum qvr_job_mgr {
    QVR_JOB_MGR_AVAIL = 0,
    QVR_JOB_MGR_DRAINED = 1,
    QVR_JOB_MGR_DRAINING = 2,
    QVR_JOB_MGR_FLUSHED = 3,
    QVR_JOB_MGR_FLUSHING = 4,
    QVR_JOB_MGR_DOWN = 5,
    QVR_JOB_MGR_UNKNOWN = 6
};

enum qvr_data_specification {
    // ---- clusters (QvCluster of a cluster query)
    QVR_ClusterName = 1000,                 // text
    QVR_ClusterMachineAbsentList,           // list: configured machines the resource manager does not report
    QVR_ClusterScheddTotal,                 // int: reported machines that run a schedd
    QVR_ClusterScheddAvailable,             // int: of them, schedds that are not down
    QVR_ClusterJobStepsInQueue,             // int: job steps in the schedd queues
    QVR_ClusterStartdTotal,                 // int: reported machines that run a startd
    QVR_ClusterStartdAvailable,             // int: of them, startds that are not down
    QVR_ClusterTasksRunning,                // int: tasks the startds run
    QVR_ClusterResourceManager,             // text: the resource manager's machine
    QVR_ClusterStartdStandbyTotal,          // int: machines suspended to standby (S3)
    QVR_ClusterGetUnavailableMachineList,   // object: the list (its walk starts over)
    QVR_ClusterGetFirstUnavailableMachine,  // object: QvMachine*, NULL at the end
    QVR_ClusterGetNextUnavailableMachine,   // object: QvMachine*, NULL at the end

    // ---- machines (QvMachine)
    QVR_MachineName = 2000,            // text
    QVR_MachineArchitecture,           // text
    QVR_MachineOperatingSystem,        // text
    QVR_MachineStartdState,            // text
    QVR_MachineStartdRunsHere,         // int
    QVR_MachineStartdRunningJobs,      // int
    QVR_MachineScheddRunsHere,         // int
    QVR_MachineScheddState,            // int: qvr_job_mgr
    QVR_MachineScheddTotalJobs,        // int
    QVR_MachineScheddStepPending,      // int
    QVR_MachineScheddStepRemovePending,// int
    QVR_MachineScheddStepStarting,     // int
    QVR_MachineScheddStepRunning,      // int
    QVR_MachineScheddStepIdle,         // int
    QVR_MachineScheddStepUnexpanded,   // int
    QVR_MachineScheddStepHeld,         // int
    QVR_MachineScheddStepRemoved,      // int
    QVR_MachineScheddStepCompleted,    // int
    QVR_MachineSubmitOnly,             // int: 1 when the schedd or the configuration marks it submit-only
    QVR_MachineMachineGroupName,       // text
    QVR_MachineIsland,                 // text: the island of the machine's group

    // ---- machine groups (QvMachineGroup): what the group's stanza says,
    // and figures over the members reported
    QVR_MachineGroupName = 3000,                // text
    QVR_MachineGroupScheddAvail,                // int
    QVR_MachineGroupScheddTotal,                // int
    QVR_MachineGroupScheddTotalJobSteps,        // int
    QVR_MachineGroupScheddStepPending,          // int
    QVR_MachineGroupScheddStepRemovePending,    // int
    QVR_MachineGroupScheddStepStarting,         // int
    QVR_MachineGroupScheddRunningJobs,          // int
    QVR_MachineGroupStartdAvail,                // int
    QVR_MachineGroupStartdTotal,                // int
    QVR_MachineGroupStartdTotalRunningTasks,    // int
    QVR_MachineGroupNumMachs,                   // int
    QVR_MachineGroupRegion,                     // text
    QVR_MachineGroupConfiguredClassList,        // list: the stanza's classes
    QVR_MachineGroupMaxStarters,                // int: the stanza's
    QVR_MachineGroupMaxDstgStarters,            // int: the stanza's
    QVR_MachineGroupPrestartedStarters,         // int: the stanza's
    QVR_MachineGroupMachineSpeed,               // double: the stanza's
    QVR_MachineGroupMachineMode,                // text: the stanza's
    QVR_MachineGroupReservationPermitted,       // int: the stanza's, 1 or 0
    QVR_MachineGroupIsland,                     // text: the stanza's
    QVR_MachineGroupExplicitlyDefinedMachines,  // list: the machines the stanza lists itself
    QVR_MachineGroupRange,                      // list: the members, in name order
    QVR_MachineGroupPoolListSize,               // int: the entries of QVR_MachineGroupPoolList
    QVR_MachineGroupPoolList,                   // int array (heap; free): each pool of the members once
    QVR_MachineGroupFeatureList,                // list: each feature of the members once
    QVR_MachineGroupScheddStepIdle,             // int
    QVR_MachineGroupScheddStepUnexpanded,       // int
    QVR_MachineGroupScheddStepHeld,             // int
    QVR_MachineGroupScheddStepRemoved,          // int
    QVR_MachineGroupScheddStepCompleted,        // int
    QVR_MachineGroupStartdDown,                 // int: members whose startd runs there and is Down
    QVR_MachineGroupStartdSuspend,              // int: ... Suspend
    QVR_MachineGroupStartdIdle,                 // int: ... Idle
    QVR_MachineGroupStartdRunning,              // int: ... Running
    QVR_MachineGroupStartdBusy,                 // int: ... Busy
    QVR_MachineGroupScheddDown,                 // int: members whose schedd runs there and is down
    QVR_MachineGroupScheddDrained,              // int: ... drained
    QVR_MachineGroupScheddDraining,             // int: ... draining
    QVR_MachineGroupScheddRunning,              // int: ... running

    // ---- job queue summaries (JobSummary of a summary query)
    QVR_JobSummaryName = 4000,      // text: the user, group or class ("" for the whole queue)
    QVR_JobSummaryRunningCount,     // int
    QVR_JobSummaryPendingCount,     // int
    QVR_JobSummaryWaitingCount,     // int
    QVR_JobSummaryHeldCount,        // int
    QVR_JobSummaryPreemptedCount    // int
};

int qvr_init_resmgr(int version, QvrConnection** connection, QvError** err);
int qvr_query_set(QvrConnection* connection, QvrQuery** query, int query_type, int filter_count,
                  qvr_query_filter* filters, QvError** err);
int qvr_query_get_data(QvrConnection* connection, QvrQuery* query, int daemon, const char* host, void*** objects,
                       QvError** err);
int qvr_get_data(QvrConnection* connection, void* object, int specification, void* value, QvError** err);
int qvr_query_free_data(QvrConnection* connection, QvrQuery** query, QvError** err);
int qvr_free_resmgr(QvrConnection** connection, QvError** err);

// The administrator flag (the ending integer) of the last answer of a query.
int qvr_query_admin_flag(QvrQuery* query);

// Names the attributes (specification ids) the objects of a query set up with
// qvr_query_set are to carry: the request's attribute-id vector. A resource
// manager answers a machine query with the name and the named attributes of
// each machine; no ids (count 0) ask for every attribute. QVR_API_ERROR when
// the query has not been set up.
int qvr_query_set_attributes(QvrQuery* query, const int* ids, int count);

// The receiver of an answer read object by object (qvr_query_get_each).
class QvrAnswerSink {
public:
    virtual ~QvrAnswerSink() = default;
    // The object an answered object of wire type `type` (a machine or a job)
    // is decoded into, kept by the sink; null: a new object of the library's
    // own class, released once take() returns (take a reference to keep it).
    virtual Element* decodeInto(int type) {
        (void)type;
        return nullptr;
    }
    // One object of the answer, decoded; false fails the answer.
    virtual bool take(Element* object) = 0;
};

// The answer of a job or machine query set up with qvr_query_set, from the
// resource manager candidates in turn, each object handed to the sink as it
// is decoded: nothing of the answer is held by the library. On a failure
// part of the answer may have reached the sink already.
int qvr_query_get_each(QvrConnection* connection, QvrQuery* query, QvrAnswerSink* sink, QvError** err);

// Schedd queue figures of a machine, as its schedd's last report (19) gave
// them (0 before any). Shared by qvr_get_data and the status listings.
int qvr_machine_schedd_total_jobs(class QvMachine* m);
int qvr_machine_schedd_idle(class QvMachine* m);
int qvr_machine_schedd_pending(class QvMachine* m);
int qvr_machine_schedd_starting(class QvMachine* m);
int qvr_machine_schedd_running(class QvMachine* m);
int qvr_machine_schedd_unexpanded(class QvMachine* m);
int qvr_machine_schedd_held(class QvMachine* m);
int qvr_machine_schedd_removed(class QvMachine* m);
int qvr_machine_schedd_remove_pending(class QvMachine* m);
int qvr_machine_schedd_completed(class QvMachine* m);
// 1 when the machine is marked submit-only (by its schedd's report or the configuration).
int qvr_machine_submit_only(class QvMachine* m);

#endif

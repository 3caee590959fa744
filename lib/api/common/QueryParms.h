// The parameters of a query request and the numbering of the queries.
//
// A client query travels to the resource manager as one transaction (see
// docs/queries.md): the connection header, then one QueryParms object routed
// as a data object (type id QV_QueryParmsType, then its attributes as
// (specification id, value object) pairs closed by QV_EndOfContext). The
// daemon makes a QueryParms and decodes into it with Element::route_decode.
//
// CmdParms carries what every command sends (who asks, when, with which
// protocol); QueryParms adds the query flags and the selection lists.
#ifndef QV_QUERYPARMS_H
#define QV_QUERYPARMS_H

#include "Context.h"
#include "QvString.h"
#include "Vector.h"

// Who built the parameters.
enum CmdType { CMD_FROM_USER = 0, CMD_FROM_CM = 1, CMD_FROM_SCHEDD = 2, CMD_FROM_STARTD = 3 };

// Attribute ids of CmdParms and QueryParms.
enum CmdParmsVar {
    QV_VarCmdParmsCmd = 36001,
    QV_VarCmdParmsUid = 36002,
    QV_VarCmdParmsFlags = 36003,
    QV_VarCmdParmsTimestamp = 36004,
    QV_VarCmdParmsEncryptionData = 36005,
    QV_VarCmdParmsName = 36006,
    QV_VarCmdParmsVersion = 36007,

    QV_VarQueryParmsFlag = 37001,
    QV_VarQueryParmsDataFilter = 37002,
    QV_VarQueryParmsClassList = 37003,
    QV_VarQueryParmsGroupList = 37004,
    QV_VarQueryParmsHostList = 37005,
    QV_VarQueryParmsJobList = 37006,
    QV_VarQueryParmsStepList = 37007,
    QV_VarQueryParmsUserList = 37008,
    QV_VarQueryParmsOptions = 37009,
    QV_VarQueryParmsEnumVector = 37010,
    QV_VarQueryParmsProcList = 37011,
    QV_VarQueryParmsReservationList = 37012,
    QV_VarQueryParmsBlockList = 37013,
    QV_VarQueryParmsMidplaneList = 37014,
    QV_VarQueryParmsETagList = 37015
};

// The selection bits of a query (QV_VarQueryParmsFlag).
enum QueryFlags {
    QUERY_ALL = 0x1,
    QUERY_JOBID = 0x2,
    QUERY_STEPID = 0x4,
    QUERY_USER = 0x8,
    QUERY_GROUP = 0x10,
    QUERY_CLASS = 0x20,
    QUERY_HOST = 0x40,
    QUERY_PERF = 0x80,
    QUERY_STARTDATE = 0x100,
    QUERY_ENDDATE = 0x200,
    QUERY_PROCID = 0x400,
    QUERY_RESERVATION_ID = 0x800,
    QUERY_LOCAL = 0x1000,
    QUERY_HX_JOB = 0x2000,
    QUERY_HX_MIDPLANE = 0x4000,
    QUERY_HX_BLOCK = 0x8000,
    QUERY_TOP_DOG = 0x10000,
    QUERY_CLUSTER = 0x20000,
    QUERY_MEDIUM = 0x40000,
    QUERY_TOPOLOGY = 0x80000,
    QUERY_ENERGY = 0x100000,
    QUERY_ETAGNAME = 0x200000,
    QUERY_HX_DRAINLIST = 0x400000,
    QUERY_STEPID_WITH_VERIFY = 0x800000
};

// The kinds of query of the client interface (qvr_query_set).
enum QueryType {
    QVR_JOBS_QUERY = 0,
    QVR_MACHINES_QUERY = 1,
    QVR_CLUSTER_QUERY = 2,
    QVR_REGIONS_QUERY = 3,
    QVR_MACHINE_GROUP_QUERY = 4,
    QVR_JOB_QUEUE_SUMMARY_QUERY = 5,
    QVR_ACROSS_SUPERNODE_QUERY = 6,
    QVR_SUPERNODE_QUERY = 7,
    QVR_ENERGY_TAG_QUERY = 8,
    QVR_ZRCSTAT_QUERY = 9,  // a startd's workload statistics of steps
    QVR_QUERY_TYPE_COUNT = 10
};

// The command code a query type travels as (AllCommands); -1 for no type.
// Job queries travel as QueryJobsCmd, with QUERY_MEDIUM too (the resource
// manager serves no request of code QueryJobMediumCmd; its reply to a medium
// query carries that code).
int queryCommandCode(int query_type, int query_flags);
// The printable name of a query type ("QVR_MACHINES_QUERY"), "" for none.
const char* queryTypeName(int query_type);

class CmdParms : public Context {
public:
    explicit CmdParms(CmdType type);
    ~CmdParms() override;

    using Context::type_name;
    const char* type_name() const override { return "CmdParms"; }
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

    int cmd;                 // CmdType
    int uid;                 // the requester's uid (-1: unknown)
    int flags;
    int timestamp;           // seconds since the epoch when the request was made
    Vector<int> encryption_data;
    string name;             // the requesting user's name
    int version;             // the requester's protocol version
    Element* owned_object;   // an object the parameters own (deleted with them)

private:
    CmdParms(const CmdParms&) = delete;
    CmdParms& operator=(const CmdParms&) = delete;
};

class QueryParms : public CmdParms {
public:
    QueryParms();
    ~QueryParms() override;

    QV_Type type() override { return QV_ContextType; }
    QV_Type sub_type() override { return QV_QueryParmsType; }
    const char* type_name() override { return "QueryParms"; }
    const char* type_name() const override { return "QueryParms"; }
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

    // The attribute ids the requester asks for (QV_VarQueryParmsEnumVector).
    Vector<int>* specificationVector() { return &enum_vector; }

    // Registers the class with the context factory (once; idempotent).
    static void registerType();

    int flag;  // QueryFlags bits
    Vector<string> class_list;
    Vector<string> group_list;
    Vector<string> host_list;
    Vector<string> job_list;
    Vector<string> step_list;
    Vector<string> user_list;
    Vector<string> etag_list;
    Vector<int> enum_vector;
};

#endif

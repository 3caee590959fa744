/*
 * Maps query types to command codes and names, and carries a request's parameters over a stream as
 * pairs of id and value. Encoding runs from the base class outward: QueryParms has CmdParms write
 * its part first and then adds its own. Decoding runs the other way: each class handles the ids it
 * knows and passes the rest to its base. registerType lets the context factory create a QueryParms
 * by its type id.
 */
#include "QueryParms.h"

#include <mutex>

#include "AllCommands.h"
#include "ContextFactory.h"
#include "QvAttrRoute.h"
#include "QvStream.h"

// The mapping cannot be reversed: types 1, 6 and 7 all yield QueryMachinesCmd, so a receiver
// cannot tell them apart by the code alone.
int queryCommandCode(int query_type, int query_flags) {
    (void)query_flags;
    switch (query_type) {
    // The medium form rides in the flags; only its reply carries QueryJobMediumCmd.
    case QVR_JOBS_QUERY: return QueryJobsCmd;
    case QVR_MACHINES_QUERY: return QueryMachinesCmd;
    case QVR_CLUSTER_QUERY: return QueryClustersCmd;
    case QVR_REGIONS_QUERY: return QueryRegionsCmd;
    case QVR_MACHINE_GROUP_QUERY: return QueryMachineGroupCmd;
    case QVR_JOB_QUEUE_SUMMARY_QUERY: return QueryJobQueueSummaryCmd;
    // The topology tables are built from the whole machine list.
    case QVR_ACROSS_SUPERNODE_QUERY:
    case QVR_SUPERNODE_QUERY: return QueryMachinesCmd;
    case QVR_ENERGY_TAG_QUERY: return QueryEnergyTagCmd;
    case QVR_ZRCSTAT_QUERY: return ZrcStatQueryCmd;
    default: return -1;
    }
}

const char* queryTypeName(int query_type) {
    // The query type is the index, so the strings must stand in the order of the QueryType values.
    // Raising QVR_QUERY_TYPE_COUNT without adding a name would leave a null pointer in the last
    // slot.
    static const char* const names[QVR_QUERY_TYPE_COUNT] = {
        "QVR_JOBS_QUERY",           "QVR_MACHINES_QUERY",         "QVR_CLUSTER_QUERY",
        "QVR_REGIONS_QUERY",        "QVR_MACHINE_GROUP_QUERY",    "QVR_JOB_QUEUE_SUMMARY_QUERY",
        "QVR_ACROSS_SUPERNODE_QUERY", "QVR_SUPERNODE_QUERY",      "QVR_ENERGY_TAG_QUERY",
        "QVR_ZRCSTAT_QUERY"};
    if (query_type < 0 || query_type >= QVR_QUERY_TYPE_COUNT) return "";
    return names[query_type];
}

// ---------------------------------------------------------------- CmdParms

CmdParms::CmdParms(CmdType type)
    : cmd(type), uid(-1), flags(0), timestamp(0), encryption_data(0, 5), version(NetStream::CURRENT_VERSION),
      owned_object(nullptr) {}

CmdParms::~CmdParms() {
    // The object is handed to release_decoded and not deleted directly. Copying is disabled in the
    // class, so two parameter objects cannot release the same one through a copy.
    if (owned_object) Element::release_decoded(owned_object);
    owned_object = nullptr;
}

int CmdParms::encode(QvStream& s) {
    using namespace qv_attr;
    // The chain stops at the first write that fails and returns 0. QueryParms adds its attributes
    // after this call, so nothing written here may close the object.
    return putInt(s, QV_VarCmdParmsCmd, cmd) && putInt(s, QV_VarCmdParmsUid, uid) &&
           putInt(s, QV_VarCmdParmsFlags, flags) && putInt(s, QV_VarCmdParmsTimestamp, timestamp) &&
           putInts(s, QV_VarCmdParmsEncryptionData, encryption_data) && putString(s, QV_VarCmdParmsName, name) &&
           putInt(s, QV_VarCmdParmsVersion, version) && Context::encode(s);
}

int CmdParms::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    // Values are matched by id, so their order on the stream does not matter. An id unknown here
    // goes on to Context.
    switch ((int)id) {
    case QV_VarCmdParmsCmd: return getInt(s, id, cmd);
    case QV_VarCmdParmsUid: return getInt(s, id, uid);
    case QV_VarCmdParmsFlags: return getInt(s, id, flags);
    case QV_VarCmdParmsTimestamp: return getInt(s, id, timestamp);
    case QV_VarCmdParmsEncryptionData: return getInts(s, id, encryption_data);
    case QV_VarCmdParmsName: return getString(s, id, name);
    case QV_VarCmdParmsVersion: return getInt(s, id, version);
    default: return Context::decode(id, s);
    }
}

// ---------------------------------------------------------------- QueryParms

QueryParms::QueryParms()
    : CmdParms(CMD_FROM_USER), flag(0), class_list(0, 5), group_list(0, 5), host_list(0, 5), job_list(0, 5),
      step_list(0, 5), user_list(0, 5), etag_list(0, 5), enum_vector(0, 5) {}

QueryParms::~QueryParms() {}

int QueryParms::encode(QvStream& s) {
    using namespace qv_attr;
    if (!CmdParms::encode(s)) return 0;
    if (!putInt(s, QV_VarQueryParmsFlag, flag)) return 0;
    // Each row ties an attribute id to its list. A new list needs a row here and a case in decode,
    // or it is lost on one of the two sides.
    struct {
        int id;
        Vector<string>* list;
    } lists[] = {{QV_VarQueryParmsClassList, &class_list}, {QV_VarQueryParmsGroupList, &group_list},
                 {QV_VarQueryParmsHostList, &host_list},   {QV_VarQueryParmsJobList, &job_list},
                 {QV_VarQueryParmsStepList, &step_list},   {QV_VarQueryParmsUserList, &user_list},
                 {QV_VarQueryParmsETagList, &etag_list}};
    // An empty list is not sent at all; a freshly made receiver then keeps the empty list from its
    // constructor. The flag word, by contrast, goes out even when it is 0.
    for (auto& l : lists)
        if (l.list->size() > 0 && !putStrings(s, l.id, *l.list)) return 0;
    if (enum_vector.size() > 0 && !putInts(s, QV_VarQueryParmsEnumVector, enum_vector)) return 0;
    return 1;
}

int QueryParms::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    switch ((int)id) {
    case QV_VarQueryParmsFlag: return getInt(s, id, flag);
    case QV_VarQueryParmsClassList: return getStrings(s, id, class_list);
    case QV_VarQueryParmsGroupList: return getStrings(s, id, group_list);
    case QV_VarQueryParmsHostList: return getStrings(s, id, host_list);
    case QV_VarQueryParmsJobList: return getStrings(s, id, job_list);
    case QV_VarQueryParmsStepList: return getStrings(s, id, step_list);
    case QV_VarQueryParmsUserList: return getStrings(s, id, user_list);
    case QV_VarQueryParmsETagList: return getStrings(s, id, etag_list);
    case QV_VarQueryParmsEnumVector: return getInts(s, id, enum_vector);
    // Sent by other clients, not used here: read and dropped.
    case QV_VarQueryParmsDataFilter:
    case QV_VarQueryParmsOptions:
    case QV_VarQueryParmsProcList:
    case QV_VarQueryParmsReservationList:
    case QV_VarQueryParmsBlockList:
    // The value must still be consumed, or the next read would start in the middle of this pair.
    case QV_VarQueryParmsMidplaneList: return skipValue(s, id);
    default: return CmdParms::decode(id, s);
    }
}

static Context* allocQueryParms() { return new QueryParms; }

void QueryParms::registerType() {
    static std::once_flag once;
    // call_once makes concurrent callers wait until the registration is finished. The test inside
    // leaves an allocator that is already registered for this type in place.
    std::call_once(once, [] {
        if (!ContextFactory::allocator(QV_QueryParmsType))
            ContextFactory::add_context_allocator(QV_QueryParmsType, allocQueryParms);
    });
}

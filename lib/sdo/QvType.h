// QV_Type: the type ids of the data objects. An object on the wire starts with
// its type id; the context factory creates objects of the context types by id.
// To add a type, add one X(name, value) line to QV_TYPE_LIST: the enumerator
// and its printable name (type_to_string) both come from that line.
#ifndef QV_QVTYPE_H
#define QV_QVTYPE_H

#define QV_TYPE_LIST(X)                                   \
    X(QV_NullType, 0)       /* no object: a null pointer */ \
    X(QV_IntegerType, 1)                                  \
    X(QV_ClassType, 2)                                    \
    X(QV_ClusterType, 3)                                  \
    X(QV_Int64Type, 4)                                    \
    X(QV_GroupType, 5)                                    \
    X(QV_MachineType, 6)                                  \
    X(QV_FloatType, 7)                                    \
    X(QV_ArrayType, 8)                                    \
    X(QV_UserType, 9)                                     \
    X(QV_ElementType, 10)   /* array slots holding whole objects */ \
    X(QV_FeatureType, 12)                                 \
    X(QV_ContextType, 17)                                 \
    X(QV_CredentialType, 18)                              \
    X(QV_QueryParmsType, 43)                              \
    X(QV_CtlParmsType, 44)                                \
    X(QV_StepType, 50)                                    \
    X(QV_StringType, 55)                                  \
    X(QV_SwitchAdapterType, 67)                           \
    X(QV_InfiniBandAdapterType, 68)                       \
    X(QV_InfiniBandAdapterPortType, 69)                   \
    X(QV_StripedAdapterType, 70)                          \
    X(QV_LmClusterAttributeType, 76)                      \
    X(QV_AggregateAdapterType, 95)                        \
    X(QV_MClusterType, 117)                               \
    X(QV_MachineGroupType, 176)                           \
    X(QV_ConfigDBStatsType, 180)                          \
    X(QV_AdapterHeartbeatType, 183)                       \
    X(QV_RmRegistrationParmsType, 185)                    \
    X(QV_SchedulerRegistrationType, 186)                  \
    X(QV_ResourceManagerAddJobEventType, 187)             \
    X(QV_ResourceManagerDeleteJobEventType, 188)          \
    X(QV_ResourceManagerJobStateChangeEventType, 189)     \
    X(QV_ResourceManagerMachineConfigEventType, 190)      \
    X(QV_ResourceManagerMachineUpdateEventType, 191)      \
    X(QV_ResourceManagerMachineDownEventType, 192)        \
    X(QV_ResourceManagerUpEventType, 193)                 \
    X(QV_ResourceManagerDownEventType, 194)               \
    X(QV_ResourceManagerJobMgrUpEventType, 195)           \
    X(QV_ResourceManagerJobMgrDownEventType, 196)         \
    X(QV_ResourceManagerAllJobsEventType, 197)            \
    X(QV_ResourceManagerAllMachinesEventType, 198)        \
    X(QV_ResourceManagerUpdateStepEventType, 203)         \
    X(QV_ResourceManagerJobIdChangeEventType, 204)        \
    X(QV_JobKeySetType, 205)                              \
    X(QV_ResourceManagerUpdateAdapterEventType, 206)      \
    X(QV_CoEfficientsType, 207)                           \
    X(QV_McmType, 208)                                    \
    X(QV_RunpolicyType, 209)                              \
    X(QV_RunclassType, 210)                               \
    X(QV_CkptUpdateDataType, 211)                         \
    X(QV_CkptParmsType, 212)                              \
    X(QV_HarluneCkptParmsType, 213)                       \
    X(QV_MigrateParmsType, 214)                           \
    X(QV_MigrateUpdateType, 216)                          \
    X(QV_EnergyTagType, 217)                              \
    X(QV_MaxType, 221)                                        \
    /* cluster data model */                                  \
    X(QV_RegionType, 171)                                     \
    X(QV_AdapterType, 172)                                    \
    X(QV_ResourceType, 173)                                   \
    X(QV_StatusType, 174)                                     \
    X(QV_RusageType, 175)                                     \
    X(QV_MachineGroupInstanceType, 177)                       \
    /* configuration buffers */                               \
    X(QV_ConfigStringContainerType, 178)                      \
    /* job data model */                                      \
    X(QV_JobType, 151)                                        \
    X(QV_StepListType, 152)                                   \
    X(QV_StepVarsType, 153)                                   \
    X(QV_NodeType, 154)                                       \
    X(QV_JobSummaryType, 155)                                 \
    X(QV_TaskType, 156)                                       \
    X(QV_TaskInstanceType, 157)                               \
    X(QV_AdapterReqType, 158)                                 \
    X(QV_ResourceReqType, 159)                                \
    X(QV_NetworkUsageType, 160)                               \
    X(QV_MachineUsageType, 161)

// Any int is a valid QV_Type value (ids read from the wire are checked, not trusted).
enum QV_Type : int {
#define QV_TYPE_ENUMERATOR(name, value) name = value,
    QV_TYPE_LIST(QV_TYPE_ENUMERATOR)
#undef QV_TYPE_ENUMERATOR
};

// Printable name of a type id: the enumerator without "QV_" and "Type"
// ("String", "Context", "SchedulerRegistration"); "Unknown" for other ids.
const char* type_to_string(int type);

#endif

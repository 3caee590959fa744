// QV_Specification: the ids of the attributes of data objects. A context is
// routed as (specification id, object) pairs closed by QV_EndOfContext. Each
// class's ids lie in a range of their own (ORIGIN .. MAX where the class keeps
// change bits). To add an id, add one X(name, value) line to the list: the
// enumerator and its printable name (specification_name) come from that line.
#ifndef QV_QVSPECIFICATION_H
#define QV_QVSPECIFICATION_H

// The list has no separators of its own: the macro passed as X supplies the comma or semicolon.
// Each line but the last ends in a backslash, and notes inside must use the block form, since a
// line comment would swallow the rest of the list. Groups are not in numeric order and one range
// can be split between blocks: 25001 and 25003 stand near the top, 25002 much further down. Search
// the whole list before choosing a value, because the enum accepts duplicates silently. Ranges can
// be full: the adapter ids use every number from 26001 to 26019, with QV_QvAdapterMAX at 26020.
#define QV_SPECIFICATION_LIST(X)                                  \
    X(QV_EndOfContext, 0)                                         \
    /* attributed sets */                                         \
    X(QV_VarAttributedListItems, 2001)                            \
    X(QV_VarAttributedListRefreshRoute, 2002)                     \
    X(QV_VarAttributedListLocate, 2003)                           \
    /* context lists */                                           \
    X(QV_VarContextListItems, 5001)                               \
    X(QV_VarContextListRefreshRoute, 5002)                        \
    X(QV_VarContextListOwner, 5003)                               \
    X(QV_VarContextListLocate, 5004)                              \
    /* machines */                                                \
    X(QV_QvMachineORIGIN, 25000)                                  \
    X(QV_VarAccountValidation, 25001)                             \
    X(QV_VarAdapterList, 25003)                                   \
    X(QV_VarArchitecture, 25006)                                  \
    X(QV_VarCustomMetric, 25012)                                  \
    X(QV_VarDisk, 25014)                                          \
    X(QV_VarFeatureList, 25016)                                   \
    X(QV_VarKeyboardIdle, 25029)                                  \
    X(QV_VarLoadAverage, 25031)                                   \
    X(QV_VarMachineTmp, 25037)                                    \
    X(QV_VarMasterNodeExclusive, 25041)                           \
    X(QV_VarOpSys, 25054)                                         \
    X(QV_VarStartdConfigTime, 25083)                              \
    X(QV_VarStartdRunning, 25086)                                 \
    X(QV_VarStartdEnteredCurrentState, 25090)                     \
    X(QV_VarStartdState, 25091)                                   \
    X(QV_VarPagesPagedIn, 25116)                                  \
    X(QV_VarPagesPagedOut, 25117)                                 \
    X(QV_VarPagesFreed, 25118)                                    \
    X(QV_VarPagesScanned, 25119)                                  \
    X(QV_VarFreeRealMemory, 25120)                                \
    X(QV_VarMachineLevelDelay, 25132)                             \
    X(QV_VarLargePageFree, 25136)                                 \
    X(QV_VarStartdMicroSecTime, 25149)                            \
    X(QV_VarRegmgrTimeStamp, 25170)                               \
    X(QV_VarSuperNode, 25174)                                     \
    X(QV_VarSuperSegment, 25175)                                  \
    X(QV_VarShuffleExchangeSegment, 25176)                        \
    X(QV_VarSector, 25177)                                        \
    X(QV_QvMachineMAX, 25195)                                     \
    /* adapter heartbeat maps */                                  \
    X(QV_VarAdapterHeartbeatTypeORIGIN, 137000)                   \
    X(QV_VarAdapterHeartbeatMap, 137001)                          \
    /* machine group instances */                                 \
    X(QV_VarMachineGroupInstanceSwapSpace, 139008)                \
    /* regions */                                                 \
    X(QV_QvRegionORIGIN, 140000)                                  \
    X(QV_VarRegionRegionMgrList, 140001)                          \
    X(QV_VarRegionActiveRegionMgr, 140002)                        \
    X(QV_QvRegionMAX, 140003)                                     \
    /* scheduler registrations */                                 \
    X(QV_VarSchedulerRegistration_scheduler_id, 141001)           \
    X(QV_VarSchedulerRegistration_scheduler_hostname, 141002)     \
    X(QV_VarSchedulerRegistration_scheduler_port, 141003)         \
    X(QV_VarSchedulerRegistration_registration_time, 141004)      \
    /* registration parameters */                                 \
    X(QV_VarRmRegistrationParmsOp, 144001)                        \
    X(QV_VarRmRegistrationParmsRegData, 144002)                   \
    /* resource manager events */                                 \
    X(QV_VarResourceManagerEventTypeORIGIN, 145000)               \
    X(QV_VarResourceManagerEvent_event_type, 145001)              \
    X(QV_VarResourceManagerEvent_job, 145002)                     \
    X(QV_VarResourceManagerEvent_job_id, 145003)                  \
    X(QV_VarResourceManagerEvent_step_id, 145004)                 \
    X(QV_VarResourceManagerEvent_new_state, 145005)               \
    X(QV_VarResourceManagerEvent_machine, 145006)                 \
    X(QV_VarResourceManagerEvent_machine_name, 145007)            \
    X(QV_VarResourceManagerEvent_rejecting_machine, 145008)       \
    X(QV_VarResourceManagerEvent_object_count, 145009)            \
    X(QV_VarResourceManagerEvent_step, 145010)                    \
    X(QV_VarResourceManagerEvent_usage, 145011)                   \
    X(QV_VarResourceManagerEvent_old_job_id, 145012)              \
    X(QV_VarResourceManagerEvent_new_job_id, 145013)              \
    X(QV_VarResourceManagerEvent_new_job_mgr, 145014)             \
    X(QV_VarResourceManagerEvent_old_step_list, 145015)           \
    X(QV_VarResourceManagerEvent_new_step_list, 145016)           \
    X(QV_VarResourceManagerEvent_job_state_flag, 145017)          \
    X(QV_VarResourceManagerEventTypeMAX, 145018)                  \
    /* job key sets */                                            \
    X(QV_VarJobKeySet_name, 150001)                               \
    X(QV_VarJobKeySet_job_key_range_start, 150002)                \
    /* energy coefficients */                                     \
    X(QV_VarCoEfficientsFrequency, 152001)                        \
    X(QV_VarCoEfficientsFactorA, 152002)                          \
    X(QV_VarCoEfficientsFactorB, 152003)                          \
    X(QV_VarCoEfficientsFactorC, 152004)                          \
    X(QV_VarCoEfficientsFactorD, 152005)                          \
    X(QV_VarCoEfficientsFactorE, 152006)                          \
    X(QV_VarCoEfficientsFactorF, 152007)                          \
    /* energy tags */                                             \
    X(QV_VarEnergyTagName, 156001)                                \
    X(QV_VarEnergyTagUserId, 156002)                              \
    X(QV_VarEnergyTagUserName, 156003)                            \
    X(QV_VarEnergyTagJobStepId, 156004)                           \
    X(QV_VarEnergyTagLastUsedTime, 156005)                        \
    X(QV_VarEnergyTagFrequency, 156006)                           \
    X(QV_VarEnergyTagEstimatedEnergy, 156007)                     \
    X(QV_VarEnergyTagEnergySavingPct, 156008)                     \
    X(QV_VarEnergyTagEstimatedExecTime, 156009)                   \
    X(QV_VarEnergyTagPerfDegradationPct, 156010)                  \
    /* MCMs of a machine */                                       \
    X(QV_VarMcmId, 153001)                                        \
    X(QV_VarMcmCpus, 153002)                                      \
    X(QV_VarMcmUsedCpus, 153003)                                  \
    X(QV_VarMcmAdapters, 153004)                                  \
    /* run policy and run classes of a machine */                 \
    X(QV_VarRunpolicyStart, 154001)                               \
    X(QV_VarRunpolicySuspend, 154002)                             \
    X(QV_VarRunpolicyContinue, 154003)                            \
    X(QV_VarRunpolicyVacate, 154004)                              \
    X(QV_VarRunpolicyKill, 154005)                                \
    X(QV_VarRunpolicyMachineMode, 154006)                         \
    X(QV_VarRunpolicyMaxTasks, 154007)                            \
    X(QV_VarRunpolicyDstgMaxTasks, 154008)                        \
    X(QV_VarRunpolicyPrestartedStarters, 154009)                  \
    X(QV_VarRunpolicyClasses, 154010)                             \
    X(QV_VarRunclassName, 154101)                                 \
    X(QV_VarRunclassMaxJobs, 154102)                              \
    X(QV_VarRunclassRunningSteps, 154103)                         \
    /* job summaries */                                           \
    X(QV_VarJobSummaryName, 151001)                               \
    X(QV_VarJobSummaryRunningCount, 151002)                       \
    X(QV_VarJobSummaryPendingCount, 151003)                       \
    X(QV_VarJobSummaryWaitingCount, 151004)                       \
    X(QV_VarJobSummaryHeldCount, 151005)                          \
    X(QV_VarJobSummaryPreemptedCount, 151006)                     \
    /* cluster data model */                                     \
    X(QV_VarMachineName, 25002)                               \
    X(QV_VarRefreshAdapterList, 25005)                        \
    X(QV_VarCpus, 25007)                                      \
    X(QV_VarMachineSpeed, 25008)                              \
    X(QV_VarPoolList, 25009)                                  \
    X(QV_VarLargePageSize, 25010)                             \
    X(QV_VarLargePageCount, 25011)                            \
    X(QV_VarLargePageRealMemory, 25013)                       \
    X(QV_VarTotalRealMemory, 25015)                           \
    X(QV_VarRealMemory, 25017)                                \
    X(QV_VarSubnet, 25018)                                    \
    X(QV_VarSwapSpace, 25019)                                 \
    X(QV_VarStepList, 25020)                                  \
    X(QV_VarReservationList, 25021)                           \
    X(QV_VarMachineMachineGroup, 25022)                       \
    X(QV_VarMachineRegion, 25023)                             \
    X(QV_VarMachineHeartbeatStatus, 25024)                    \
    X(QV_VarMachineResources, 25025)                          \
    X(QV_VarMachinePowerState, 25026)                         \
    X(QV_VarMachinePrevPowerState, 25027)                     \
    X(QV_VarMachinePowerPolicy, 25028)                        \
    X(QV_VarScheddState, 25030)                               \
    X(QV_VarScheddRunsHere, 25032)                            \
    X(QV_VarStartdRunsHere, 25033)                            \
    X(QV_VarStartdUpTime, 25034)                              \
    X(QV_VarRESDFlags, 25035)                                 \
    X(QV_VarMachineTimeStamp, 25036)                          \
    X(QV_VarMachineEnergyAwareEnabled, 25038)                 \
    X(QV_VarMachineRunpolicy, 25039)                          \
    X(QV_VarMachineFullInstance, 25040)                       \
    X(QV_VarMachineAllCpus, 25042)                            \
    X(QV_VarMachineEnforceResources, 25043)                   \
    X(QV_VarMachineMgiName, 25044)                            \
    X(QV_VarMachinePowerFrequency, 25045)                     \
    X(QV_VarMachineSupportedFreqs, 25046)                     \
    X(QV_VarMachineSmtState, 25047)                           \
    X(QV_VarMachineRSetSupportType, 25048)                    \
    X(QV_VarMachineMcmList, 25049)                            \
    X(QV_VarMachineAvailCpus, 25050)                          \
    /* a schedd's queue figures, from its report (19) */      \
    X(QV_VarScheddTotalJobs, 25060)                           \
    X(QV_VarScheddIdle, 25061)                                \
    X(QV_VarScheddPending, 25062)                             \
    X(QV_VarScheddStarting, 25063)                            \
    X(QV_VarScheddRunning, 25064)                             \
    X(QV_VarScheddUnexpanded, 25065)                          \
    X(QV_VarScheddHeld, 25066)                                \
    X(QV_VarScheddRemoved, 25067)                             \
    X(QV_VarScheddRemovePending, 25068)                       \
    X(QV_VarScheddCompleted, 25069)                           \
    X(QV_VarScheddSubmitOnly, 25070)                          \
    X(QV_VarMachineIsland, 25071)                             \
    X(QV_QvAdapterORIGIN, 26000)                              \
    X(QV_VarAdapterName, 26001)                               \
    X(QV_VarAdapterInterfaceName, 26002)                      \
    X(QV_VarAdapterInterfaceAddressIpv4, 26003)               \
    X(QV_VarAdapterInterfaceAddressIpv6, 26004)               \
    X(QV_VarAdapterInterfaceNetmaskIpv4, 26005)               \
    X(QV_VarAdapterInterfaceNetmaskIpv6, 26006)               \
    X(QV_VarAdapterNetworkType, 26007)                        \
    X(QV_VarAdapterConfigState, 26008)                        \
    X(QV_VarAdapterConnectionState, 26009)                    \
    X(QV_VarAdapterHeartbeatStatus, 26010)                    \
    X(QV_VarAdapterNodeNumber, 26011)                         \
    X(QV_VarAdapterExclusive, 26012)                          \
    X(QV_VarAdapterMembers, 26013)                            \
    X(QV_VarAdapterLogicalId, 26014)                          \
    X(QV_VarAdapterNetworkId, 26015)                          \
    X(QV_VarAdapterPortStates, 26016)                         \
    X(QV_VarAdapterDeviceName, 26017)                         \
    X(QV_VarAdapterPortNumber, 26018)                         \
    X(QV_VarAdapterStripedOver, 26019)                        \
    X(QV_QvAdapterMAX, 26020)                                 \
    X(QV_QvResourceORIGIN, 27000)                             \
    X(QV_VarResourceName, 27001)                              \
    X(QV_VarResourceInitial, 27002)                           \
    X(QV_VarResourceValue, 27003)                             \
    X(QV_VarResourceUsed, 27004)                              \
    X(QV_VarResourceFlags, 27005)                             \
    X(QV_QvResourceMAX, 27010)                                \
    X(QV_QvMachineGroupORIGIN, 138000)                        \
    X(QV_VarMachineGroupName, 138001)                         \
    X(QV_VarMachineGroupRegion, 138002)                       \
    X(QV_VarMachineGroupMembers, 138003)                      \
    X(QV_VarMachineGroupMemberNames, 138004)                  \
    X(QV_VarMachineGroupMachineCount, 138005)                 \
    X(QV_VarMachineGroupCpus, 138006)                         \
    X(QV_VarMachineGroupRealMemory, 138007)                   \
    X(QV_VarMachineGroupFreeRealMemory, 138008)               \
    X(QV_VarMachineGroupStartdUpCount, 138009)                \
    X(QV_VarMachineGroupInstances, 138010)                    \
    X(QV_VarMachineGroupClasses, 138011)                      \
    X(QV_VarMachineGroupMaxStarters, 138012)                  \
    X(QV_VarMachineGroupMaxDstgStarters, 138013)              \
    X(QV_VarMachineGroupPrestartedStarters, 138014)           \
    X(QV_VarMachineGroupMachineMode, 138015)                  \
    X(QV_VarMachineGroupReservationPermitted, 138016)         \
    X(QV_VarMachineGroupIsland, 138017)                       \
    X(QV_VarMachineGroupExplicitMachines, 138018)             \
    X(QV_VarMachineGroupMachineSpeed, 138019)                 \
    X(QV_QvMachineGroupMAX, 138020)                           \
    X(QV_QvMachineGroupInstanceORIGIN, 139000)                \
    X(QV_VarMachineGroupInstanceName, 139001)                 \
    X(QV_VarMachineGroupInstanceArchitecture, 139002)         \
    X(QV_VarMachineGroupInstanceOpSys, 139003)                \
    X(QV_VarMachineGroupInstanceCpus, 139004)                 \
    X(QV_VarMachineGroupInstanceRealMemory, 139005)           \
    X(QV_VarMachineGroupInstanceTotalRealMemory, 139006)      \
    X(QV_VarMachineGroupInstanceMachineSpeed, 139007)         \
    X(QV_VarMachineGroupInstanceLargePageSize, 139009)        \
    X(QV_VarMachineGroupInstanceLargePageCount, 139010)       \
    X(QV_VarMachineGroupInstanceFeatureList, 139011)          \
    X(QV_VarMachineGroupInstanceGroupName, 139012)            \
    X(QV_QvMachineGroupInstanceMAX, 139020)                   \
    X(QV_VarRegionName, 140101)                               \
    X(QV_VarRegionAdapterHeartbeatInterval, 140102)           \
    X(QV_VarRegionAdapterHeartbeatRetries, 140103)            \
    X(QV_VarRegionMachineGroupList, 140104)                   \
    X(QV_QvClusterORIGIN, 142000)                             \
    X(QV_VarQvClusterName, 142001)                            \
    X(QV_VarQvClusterAdministrators, 142002)                  \
    X(QV_VarQvClusterResourceManager, 142003)                 \
    X(QV_VarQvClusterSecurityMechanism, 142004)               \
    X(QV_VarQvClusterRegions, 142005)                         \
    X(QV_VarQvClusterMachineCount, 142006)                    \
    X(QV_VarQvClusterCpus, 142007)                            \
    X(QV_VarQvClusterRealMemory, 142008)                      \
    X(QV_VarQvClusterStartdUpCount, 142009)                   \
    X(QV_VarQvClusterEnforcedResources, 142010)               \
    X(QV_VarQvClusterEnergyAware, 142011)                     \
    X(QV_VarQvClusterRASDirectory, 142012)                    \
    X(QV_VarQvClusterCentralManagers, 142013)                 \
    X(QV_VarQvClusterUseTotalRealMemory, 142014)              \
    X(QV_VarQvClusterDaemonSocketFamily, 142015)              \
    X(QV_VarQvClusterResourceManagerList, 142016)             \
    X(QV_VarQvClusterEnergyCoefficients, 142017)              \
    X(QV_VarQvClusterStaleEnergyTagDays, 142018)              \
    X(QV_QvClusterMAX, 142030)                                \
    X(QV_VarStatusState, 143001)                              \
    X(QV_VarStatusPrevState, 143002)                          \
    X(QV_VarStatusFlags, 143003)                              \
    X(QV_VarStatusDispatchTime, 143004)                       \
    X(QV_VarStatusStartTime, 143005)                          \
    X(QV_VarStatusCompletionTime, 143006)                     \
    X(QV_VarStatusExitCode, 143007)                           \
    X(QV_VarStatusMessages, 143008)                           \
    X(QV_VarStatusStarterRusage, 143009)                      \
    X(QV_VarStatusStepRusage, 143010)                         \
    X(QV_VarRusageWords, 143101)                              \
    X(QV_VarClusterAttributeName, 143201)                     \
    X(QV_VarClusterAttributeMachines, 143202)                 \
    /* resource manager events, continued */                  \
    X(QV_VarResourceManagerEvent_completion_date, 145019)     \
    X(QV_VarResourceManagerEvent_completion_code, 145020)     \
    /* jobs */                                                \
    X(QV_JobORIGIN, 146000)                                   \
    X(QV_VarJobId, 146001)                                    \
    X(QV_VarJobName, 146002)                                  \
    X(QV_VarJobNumber, 146003)                                \
    X(QV_VarJobScheddHost, 146004)                            \
    X(QV_VarJobSubmitHost, 146005)                            \
    X(QV_VarJobQueueDate, 146006)                             \
    X(QV_VarJobCompletionDate, 146007)                        \
    X(QV_VarJobCredential, 146008)                            \
    X(QV_VarJobStepList, 146009)                              \
    X(QV_VarJobApiPort, 146010)                               \
    X(QV_VarJobQueueKey, 146011)                              \
    X(QV_VarJobSchedulerId, 146012)                           \
    X(QV_JobMAX, 146100)                                      \
    /* steps */                                               \
    X(QV_StepORIGIN, 147000)                                  \
    X(QV_VarStepId, 147001)                                   \
    X(QV_VarStepName, 147002)                                 \
    X(QV_VarStepNumber, 147003)                               \
    X(QV_VarStepVars, 147004)                                 \
    X(QV_VarStepState, 147005)                                \
    X(QV_VarStepPrevState, 147006)                            \
    X(QV_VarStepStateChangeTime, 147007)                      \
    X(QV_VarStepEligibleTime, 147008)                         \
    X(QV_VarStepDispatchTime, 147009)                         \
    X(QV_VarStepStartTime, 147010)                            \
    X(QV_VarStepCompletionDate, 147011)                       \
    X(QV_VarStepCompletionCode, 147012)                       \
    X(QV_VarStepFlags, 147013)                                \
    X(QV_VarStepUsage, 147014)                                \
    X(QV_VarStepNodes, 147015)                                \
    X(QV_VarStepDstgExitCode, 147016)                         \
    X(QV_VarStepMode, 147017)                                 \
    X(QV_VarStepType, 147018)                                 \
    X(QV_VarStepHoldUntil, 147019)                            \
    X(QV_VarStepTracker, 147020)                              \
    X(QV_VarStepTrackerArgs, 147021)                          \
    X(QV_VarStepStartCount, 147022)                           \
    X(QV_VarStepUmask, 147023)                                \
    X(QV_VarStepSharing, 147024)                              \
    X(QV_VarStepDependency, 147025)                           \
    X(QV_VarStepTaskGeometry, 147026)                         \
    X(QV_VarStepPreemptable, 147027)                          \
    X(QV_VarStepPreemptWaitList, 147028)                      \
    X(QV_VarStepRsetKind, 147029)                             \
    X(QV_VarStepRsetName, 147030)                             \
    X(QV_VarStepMcmAffinity, 147031)                          \
    X(QV_VarStepPCoreType, 147032)                            \
    X(QV_VarStepPCoreCount, 147033)                           \
    X(QV_VarStepCpusPerCore, 147034)                          \
    X(QV_VarStepParallelThreads, 147035)                      \
    X(QV_VarStepPreemptingStep, 147036)                       \
    X(QV_VarStepCkptJobId, 147037)                            \
    X(QV_VarStepFanOut, 147038)                               \
    X(QV_VarStepTrace, 147039)                                \
    X(QV_VarStepTopologyGroup, 147040)                        \
    X(QV_VarStepTopologyRequire, 147041)                      \
    X(QV_VarStepIslandCounts, 147042)                         \
    X(QV_VarStepEnergyFlags, 147043)                          \
    X(QV_VarStepEnergyTag, 147044)                            \
    X(QV_VarStepPowerCpuFreq, 147045)                         \
    X(QV_VarStepPowerPerMachine, 147046)                      \
    X(QV_VarStepEstimatedTime, 147047)                        \
    X(QV_VarStepPerfDegradation, 147048)                      \
    X(QV_VarStepEnergySavingPct, 147049)                      \
    X(QV_VarStepMachineStateNames, 147050)                    \
    X(QV_VarStepMachineStates, 147051)                        \
    X(QV_VarStepAdapterReqs, 147052)                          \
    X(QV_VarStepResourceReqs, 147053)                         \
    X(QV_VarStepNetworkUsages, 147054)                        \
    X(QV_VarStepCheckpointing, 147055)                        \
    X(QV_StepMAX, 147100)                                     \
    /* step variables */                                      \
    X(QV_StepVarsORIGIN, 148000)                              \
    X(QV_VarStepVarsJobClass, 148001)                         \
    X(QV_VarStepVarsGroup, 148002)                            \
    X(QV_VarStepVarsAccount, 148003)                          \
    X(QV_VarStepVarsFlags, 148004)                            \
    X(QV_VarStepVarsImageSize, 148005)                        \
    X(QV_VarStepVarsComment, 148006)                          \
    X(QV_VarStepVarsIwd, 148007)                              \
    X(QV_VarStepVarsInput, 148008)                            \
    X(QV_VarStepVarsOutput, 148009)                           \
    X(QV_VarStepVarsError, 148010)                            \
    X(QV_VarStepVarsShell, 148011)                            \
    X(QV_VarStepVarsNotifyUser, 148012)                       \
    X(QV_VarStepVarsNotification, 148013)                     \
    X(QV_VarStepVarsCheckpoint, 148014)                       \
    X(QV_VarStepVarsLargePage, 148015)                        \
    X(QV_VarStepVarsCkptDir, 148016)                          \
    X(QV_VarStepVarsCkptFile, 148017)                         \
    X(QV_VarStepVarsCkptExecuteDir, 148018)                   \
    X(QV_VarStepVarsCkptInterval, 148019)                     \
    X(QV_VarStepVarsSmtRequired, 148020)                      \
    X(QV_VarStepVarsBlockingKind, 148021)                     \
    X(QV_VarStepVarsBlockingValue, 148022)                    \
    X(QV_VarStepVarsDstgDependency, 148023)                   \
    X(QV_VarStepVarsEnv, 148024)                              \
    X(QV_VarStepVarsParallelPath, 148025)                     \
    X(QV_VarStepVarsHold, 148026)                             \
    X(QV_VarStepVarsStartDate, 148027)                        \
    X(QV_VarStepVarsClusterOption, 148028)                    \
    X(QV_VarStepVarsCpuHardLimit, 148029)                     \
    X(QV_VarStepVarsCpuSoftLimit, 148030)                     \
    X(QV_VarStepVarsDataHardLimit, 148031)                    \
    X(QV_VarStepVarsDataSoftLimit, 148032)                    \
    X(QV_VarStepVarsCoreHardLimit, 148033)                    \
    X(QV_VarStepVarsCoreSoftLimit, 148034)                    \
    X(QV_VarStepVarsFileHardLimit, 148035)                    \
    X(QV_VarStepVarsFileSoftLimit, 148036)                    \
    X(QV_VarStepVarsRssHardLimit, 148037)                     \
    X(QV_VarStepVarsRssSoftLimit, 148038)                     \
    X(QV_VarStepVarsStackHardLimit, 148039)                   \
    X(QV_VarStepVarsStackSoftLimit, 148040)                   \
    X(QV_VarStepVarsStepCpuHardLimit, 148041)                 \
    X(QV_VarStepVarsStepCpuSoftLimit, 148042)                 \
    X(QV_VarStepVarsWallClockHardLimit, 148043)               \
    X(QV_VarStepVarsWallClockSoftLimit, 148044)               \
    X(QV_VarStepVarsCkptTimeHardLimit, 148045)                \
    X(QV_VarStepVarsCkptTimeSoftLimit, 148046)                \
    X(QV_VarStepVarsAsHardLimit, 148047)                      \
    X(QV_VarStepVarsAsSoftLimit, 148048)                      \
    X(QV_VarStepVarsNprocHardLimit, 148049)                   \
    X(QV_VarStepVarsNprocSoftLimit, 148050)                   \
    X(QV_VarStepVarsMemlockHardLimit, 148051)                 \
    X(QV_VarStepVarsMemlockSoftLimit, 148052)                 \
    X(QV_VarStepVarsLocksHardLimit, 148053)                   \
    X(QV_VarStepVarsLocksSoftLimit, 148054)                   \
    X(QV_VarStepVarsNofileHardLimit, 148055)                  \
    X(QV_VarStepVarsNofileSoftLimit, 148056)                  \
    X(QV_StepVarsMAX, 148100)                                 \
    /* credentials */                                         \
    X(QV_CredentialORIGIN, 149000)                            \
    X(QV_VarCredentialUserName, 149001)                       \
    X(QV_VarCredentialGroupName, 149002)                      \
    X(QV_VarCredentialUid, 149003)                            \
    X(QV_VarCredentialGid, 149004)                            \
    X(QV_CredentialMAX, 149050)                               \
    /* nodes of a step */                                     \
    X(QV_NodeORIGIN, 149100)                                  \
    X(QV_VarNodeName, 149101)                                 \
    X(QV_VarNodeIndex, 149102)                                \
    X(QV_VarNodeMachineNames, 149103)                         \
    X(QV_VarNodeMinInstances, 149104)                         \
    X(QV_VarNodeMaxInstances, 149105)                         \
    X(QV_VarNodeRequirements, 149106)                         \
    X(QV_VarNodePreferences, 149107)                          \
    X(QV_VarNodeTasks, 149108)                                \
    X(QV_VarNodeResourceReqs, 149109)                         \
    X(QV_VarNodeMachineUsages, 149110)                        \
    X(QV_NodeMAX, 149150)                                     \
    /* configuration statistics */                            \
    X(QV_ConfigDBStatsORIGIN, 149200)                         \
    X(QV_VarConfigDBStatsMasterFile, 149201)                  \
    X(QV_VarConfigDBStatsMasterFileTime, 149202)              \
    X(QV_VarConfigDBStatsClusterId, 149203)                   \
    X(QV_VarConfigDBStatsConfigTime, 149204)                  \
    X(QV_ConfigDBStatsMAX, 149250)                            \
    /* raw configuration stanzas and keyword strings */       \
    X(QV_RawStanzaORIGIN, 149300)                             \
    X(QV_VarRawStanzaKeys, 149301)                            \
    X(QV_VarRawStanzaMemberName, 149302)                      \
    X(QV_VarRawStanzaMember, 149303)                          \
    X(QV_VarConfigStrings, 149304)                            \
    X(QV_VarRawStanzaOrder, 149305)                           \
    X(QV_RawStanzaMAX, 149350)                                \
    /* tasks of a node */                                     \
    X(QV_TaskORIGIN, 149400)                                  \
    X(QV_VarTaskName, 149401)                                 \
    X(QV_VarTaskParallelType, 149402)                         \
    X(QV_VarTaskExecutable, 149403)                           \
    X(QV_VarTaskExecArgs, 149404)                             \
    X(QV_VarTaskExecBase, 149405)                             \
    X(QV_VarTaskExecPath, 149406)                             \
    X(QV_VarTaskExecSize, 149407)                             \
    X(QV_VarTaskResourceReqs, 149408)                         \
    X(QV_VarTaskInstances, 149409)                            \
    X(QV_TaskMAX, 149449)                                     \
    /* task instances */                                      \
    X(QV_TaskInstanceORIGIN, 149450)                          \
    X(QV_VarTaskInstanceId, 149451)                           \
    X(QV_VarTaskInstanceState, 149452)                        \
    X(QV_VarTaskInstanceMachine, 149453)                      \
    X(QV_VarTaskInstanceCpus, 149454)                         \
    X(QV_TaskInstanceMAX, 149499)                             \
    /* adapter requirements of a step */                      \
    X(QV_AdapterReqORIGIN, 149500)                            \
    X(QV_VarAdapterReqName, 149501)                           \
    X(QV_VarAdapterReqProtocol, 149502)                       \
    X(QV_VarAdapterReqSubsystem, 149503)                      \
    X(QV_VarAdapterReqSharing, 149504)                        \
    X(QV_VarAdapterReqCommLevel, 149505)                      \
    X(QV_VarAdapterReqInstances, 149506)                      \
    X(QV_VarAdapterReqRcxtBlocks, 149507)                     \
    X(QV_VarAdapterReqRcxtExtra, 149508)                      \
    X(QV_AdapterReqMAX, 149549)                               \
    /* consumable resource requirements */                    \
    X(QV_ResourceReqORIGIN, 149550)                           \
    X(QV_VarResourceReqName, 149551)                          \
    X(QV_VarResourceReqAmount, 149552)                        \
    X(QV_ResourceReqMAX, 149599)                              \
    /* network usages of a step */                            \
    X(QV_NetworkUsageORIGIN, 149600)                          \
    X(QV_VarNetworkUsageNetworkId, 149601)                    \
    X(QV_VarNetworkUsageInstances, 149602)                    \
    X(QV_VarNetworkUsageProtocols, 149603)                    \
    X(QV_VarNetworkUsageUS, 149604)                           \
    X(QV_VarNetworkUsageWindows, 149605)                      \
    X(QV_VarNetworkUsageAdapterMemory, 149606)                \
    X(QV_VarNetworkUsageImmSendBuffers, 149607)               \
    X(QV_VarNetworkUsageCollectiveGroups, 149608)             \
    X(QV_VarNetworkUsageEndPoints, 149609)                    \
    X(QV_NetworkUsageMAX, 149649)                             \
    /* a node's usage of a machine */                         \
    X(QV_MachineUsageORIGIN, 149650)                          \
    X(QV_VarMachineUsageMachine, 149651)                      \
    X(QV_VarMachineUsageVirtualAddr, 149652)                  \
    X(QV_VarMachineUsageCpus, 149653)                         \
    X(QV_VarMachineUsageCpuCounts, 149654)                    \
    X(QV_MachineUsageMAX, 149699)

// Any int is a valid QV_Specification value (ids from the wire are checked, not trusted).
enum QV_Specification : int {
// Makes one enumerator per list line, with the comma included: X(QV_VarDisk, 25014) becomes
// QV_VarDisk = 25014. The comma after the last enumerator is allowed. Since each value is written
// out, moving a line in the list does not change an id, whereas changing its number changes what
// is routed for that attribute.
#define QV_SPECIFICATION_ENUMERATOR(name, value) name = value,
    // The helper macro is undefined right after this expansion, but the list macro stays defined
    // for files that include this header. The name table in QvSpecification.cpp expands it a
    // second time, so both must be rebuilt together after a change to the list.
    QV_SPECIFICATION_LIST(QV_SPECIFICATION_ENUMERATOR)
#undef QV_SPECIFICATION_ENUMERATOR
};

// Printable name of a specification id (the enumerator, "QV_VarContextListOwner");
// "UNKNOWN_SPECIFICATION" for other ids. Messages print the number beside it.
const char* specification_name(int id);
// The id of a specification name ("QV_VarContextListOwner"), -1 when unknown.
int specification_id(const char* name);

#endif

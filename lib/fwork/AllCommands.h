// AllCommands: the wire command codes shared by every program. A code means the
// same command in every program; it travels in the low 24 bits of the route
// word and indexes the receiving daemon's command table.
//
// QV_ALL_COMMANDS is the one catalogue of the codes: X(code, Enum, "Name")
// gives each code its enumerator of AllCommands and the name a command table
// row gets unless the row names it otherwise (CommandTable.h).
#ifndef QV_ALLCOMMANDS_H
#define QV_ALLCOMMANDS_H

// clang-format off
#define QV_ALL_COMMANDS(X) \
    X(13, ConfigStatsCmd, "ConfigStats")                                    \
    X(14, GetActiveScheddsCmd, "GetActiveScheddsCmd")                       \
    X(15, GetScheddListTx, "GetScheddListTx")                               \
    X(18, QueryClustersCmd, "QueryClusters")                                \
    X(19, ScheddInfoTransaction, "ScheddInfo")                              \
    X(20, StartdInfoTransaction, "StartdInfo")                              \
    X(22, ScheddResetCmd, "ScheddReset")                                    \
    X(24, ScheddShutdownCmd, "ScheddShutdown")                              \
    X(27, StartdShutdownCmd, "StartdShutdown")                              \
    X(31, QueryJobsCmd, "QueryJobs")                                        \
    X(32, QueryMachinesCmd, "QueryMachines")                                \
    X(36, ProtocolResetCmd, "ProtocolReset")                                \
    X(45, DrainCmd, "Drain")                                                \
    X(46, ResumeCmd, "Resume")                                              \
    X(47, FlushCmd, "Flush")                                                \
    X(48, SuspendCmd, "Suspend")                                            \
    X(61, AcctEventCmd, "AcctEvent")                                        \
    X(66, CMtimeoutCmd, "CMtimeout")                                        \
    X(67, CMnotifyCmd, "CMnotify")                                          \
    X(68, CMheartbeatCmd, "CMheartbeat")                                    \
    X(69, CMrequestCmd, "CMrequest")                                        \
    X(70, CMretiringCmd, "CMretiring")                                      \
    X(71, ControlCmd, "Control")                                            \
    X(79, RawCfgCmd, "RawCfgCmd")                                           \
    X(85, DrainClassCmd, "DrainClass")                                      \
    X(86, ResumeClassCmd, "ResumeClass")                                    \
    X(93, CkptUpdateCmd, "CkptUpdate")                                      \
    X(94, CkptOrderCmd, "CkptOrder")                                        \
    X(102, HierarchicalFailureCmd, "HierarchicalFailure")                   \
    X(103, HierarchicalMessageCmd, "HierarchicalMessage")                   \
    X(111, ControlLogCmd, "ControlLog")                                     \
    X(112, ControlSavelogCmd, "ControlSavelog")                             \
    X(113, ControlAccountingCmd, "ControlAccounting")                       \
    X(115, ShmCmd, "Shm")                                                   \
    X(120, SendAllAdapters, "SendAllAdapters")                              \
    X(121, DisableSavelogCmd, "DisableSavelog")                             \
    X(145, ControlReservationAccountingCmd, "ControlReservationAccounting") \
    X(147, QueryJobScheddCmd, "QueryJobSchedd")                             \
    X(156, MoveSpoolJobsCmd, "MoveSpoolJobs")                               \
    X(169, SendDaemonsRunsHereCmd, "SendDaemonsRunsHere")                   \
    X(170, DumplogsCmd, "Dumplogs")                                         \
    X(180, RemoteScheddResetCmd, "RemoteScheddReset")                       \
    X(189, RegMgrNotifyCmd, "RegMgrNotify")                                 \
    X(190, AdapterHeartbeatCmd, "AdapterHeartbeat")                         \
    X(191, AdapterStatusCmd, "AdapterStatus")                               \
    X(192, RESDtimeoutCmd, "RESDtimeout")                                   \
    X(193, RESDnotifyCmd, "RESDnotify")                                     \
    X(194, RESDheartbeatCmd, "RESDheartbeat")                               \
    X(195, RESDrequestCmd, "RESDrequest")                                   \
    X(196, RESDretiringCmd, "RESDretiring")                                 \
    X(197, RegMgrTimeoutCmd, "RegMgrTimeout")                               \
    X(198, RegMgrHeartbeatCmd, "RegMgrHeartbeat")                           \
    X(199, RegMgrRequestCmd, "RegMgrRequest")                               \
    X(200, RegMgrRetiringCmd, "RegMgrRetiring")                             \
    X(201, RemoveStartdMonitoringCmd, "RemoveStartdMonitoring")             \
    X(202, RmRegisterCmd, "RegisterScheduler")                              \
    X(203, RmApiEventCmd, "RmApiEvent")                                     \
    X(206, SendHeartbeatStatusCmd, "HeartbeatStatus")                       \
    X(207, QueryRegionsCmd, "QueryRegions")                                 \
    X(208, RegmgrInfoTransaction, "RegionMgrInfo")                          \
    X(210, SchedulerRegistrationCmd, "SchedulerRegistration")               \
    X(223, QueryRegisteredHostsCmd, "QueryRegisteredHosts")                 \
    X(224, DeregisterHostCmd, "DeregisterHostCmd")                          \
    X(225, EventQueueDisabledCmd, "EventQueueDisabled")                     \
    X(228, ForwardStartdInfoTransaction, "ForwardStartdInfo")               \
    X(229, DumplocksCmd, "Dumplocks")                                       \
    X(230, QueryMachineGroupCmd, "QueryMachineGroup")                       \
    X(231, QueryJobQueueSummaryCmd, "QueryJobQueueSummary")                 \
    X(232, QueryJobMediumCmd, "QueryJobMedium")                             \
    X(234, QueryMachineVersionCmd, "QueryMachineVersion")                   \
    X(235, JobEligibleCmd, "JobEligible")                                   \
    X(238, MigrateOrderCmd, "MigrateOrder")                                 \
    X(239, MigrateUpdateCmd, "MigrateUpdate")                               \
    /* A task of a step started through a startd (docs/wire.md). */         \
    X(240, SpawnTaskCmd, "SpawnTask")                                       \
    X(241, SpawnSSHDCmd, "SpawnSSHD")                                       \
    X(242, QueryUserEnvCmd, "QueryUserEnv")                                 \
    X(246, SendEnergyAwareInfoTransaction, "SendEnergyAwareInfo")           \
    X(247, QueryEnergyTagCmd, "QueryEnergyTag")                             \
    X(248, DeleteEnergyTagCmd, "DeleteEnergyTag")                           \
    X(249, GetEnergyCoEfficientsCmd, "GetNodeCoEfficients")                 \
    X(257, SendPowerModeCmd, "SendPowerModeCmd")                            \
    X(258, ChangePowerModeCmd, "ChangePowerModeCmd")                        \
    X(259, SendChgPowerStateRetCodeCmd, "SendChgPowerStateRetCode")         \
    X(263, StartdVerifyNeededCmd, "StartdVerifyNeeded")                     \
    X(264, StartdVerifyAckCmd, "StartdVerifyAck")                           \
    /* Workload statistics of a step, asked of a startd (docs/wire.md). */  \
    X(265, ZrcStatQueryCmd, "ZrcStatQuery")                                 \
    X(266, ScheddHistoryCmd, "ScheddHistory")                               \
    X(267, SpoolJobTransferCmd, "SpoolJobTransfer")

// clang-format on

enum AllCommands {
// Turns one catalogue row into one enumerator and drops the name: X(79, RawCfgCmd, "RawCfgCmd")
// becomes RawCfgCmd = 79. The comma belongs to the macro because the rows are joined by nothing
// but white space.
#define QV_COMMAND_ENUMERATOR(code, Enum, Name) Enum = code,
    // Each value is written out, so rows may be reordered or have gaps between them without
    // changing a code on the wire. A repeated enumerator name fails to compile here, but a
    // repeated code does not, since an enum may give two names the same value; codesFitAndDiffer
    // below catches that case.
    QV_ALL_COMMANDS(QV_COMMAND_ENUMERATOR)
#undef QV_COMMAND_ENUMERATOR

    // Number of entries of a command table: codes 0 to 267.
    CommandTableSize = 268
};

namespace qv_all_commands {

// Keeps just the number of a row, so the catalogue expands to a list such as 13, 14, 15, 18. The
// comma left after the last row is legal in a braced initializer.
#define QV_COMMAND_CODE(code, Enum, Name) code,
// The array takes its length from the rows, so a new command is checked without a count to
// maintain. It has to be constexpr for the static_assert below to read it during compilation, and
// being constexpr at namespace scope it has internal linkage, so several sources can include this
// header without clashing definitions.
constexpr int kCodes[] = {QV_ALL_COMMANDS(QV_COMMAND_CODE)};
#undef QV_COMMAND_CODE

// Whether every code of the catalogue indexes a command table and no code
// is listed twice.
constexpr bool codesFitAndDiffer() {
    // The row count comes from the array's size in bytes divided by that of one element; the cast
    // keeps the loop comparisons between signed integers.
    const int n = (int)(sizeof kCodes / sizeof kCodes[0]);
    // Compares every code with the ones after it. The quadratic cost is paid by the compiler and
    // not by a running daemon, as long as the function is used only in constant expressions like
    // the assertion below.
    for (int i = 0; i < n; ++i) {
        // The upper bound is exclusive because codes are used as table indexes: with a size of
        // 268, code 267 passes and 268 is rejected. A command added above 267 therefore needs
        // CommandTableSize raised in the same change.
        if (kCodes[i] < 0 || kCodes[i] >= CommandTableSize) return false;
        // Starting at i + 1 visits each pair once and never compares a code with itself. Were a
        // second row given code 79, i would stop at the first 79, j would reach the other, and the
        // result would be false.
        for (int j = i + 1; j < n; ++j)
            if (kCodes[i] == kCodes[j]) return false;
    }
    // Reached only after every code has passed the range test and no pair was equal.
    return true;
}

}  // namespace qv_all_commands

// Evaluated in each source that includes this header, so a bad row stops the build instead of
// making two commands share one table slot or index past the table's end. It stands ahead of the
// switch below, where a repeated code would also be rejected, as a duplicate case label.
static_assert(qv_all_commands::codesFitAndDiffer(),
              "AllCommands: a command code lies outside the command table or is listed twice");

// The catalogue's name of `code`; "" for a code the catalogue does not list.
constexpr const char* defaultCommandName(int code) {
    // Takes a plain int, so a code read from elsewhere can be passed without a range check first.
    // Being constexpr, the lookup also works in constant expressions.
    switch (code) {
// Inside the macro, code is the row's number and not the function's parameter: row 202 becomes
// case 202 returning "RegisterScheduler". As that row shows, the name can differ from the
// enumerator, here RmRegisterCmd, so neither should be derived from the other.
#define QV_COMMAND_NAME(code, Enum, Name) \
    case code:                            \
        return Name;
        // Each generated case returns at once, so none falls into the next. The results are string
        // literals: they live as long as the program, and a caller may keep the pointer but must
        // not free or modify it.
        QV_ALL_COMMANDS(QV_COMMAND_NAME)
#undef QV_COMMAND_NAME
    }
    // Codes in the gaps, such as 16, and codes outside the table, such as -1 or 268, end here. The
    // result is still a valid pointer, so callers can print or compare it without a null test.
    return "";
}

#endif

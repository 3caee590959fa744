// The parameters of a migration order (command 238 from a job's schedd to
// the master of the machine that runs the step): start, abort or resume a
// migration. Routed as a data object of type QV_MigrateParmsType: the
// CmdParms attributes, then the step, the type, the helper's job id, the
// step's schedd machine, the message option, the "from" and "to" host lists
// and the job's credential.
#ifndef QV_MIGRATEPARMS_H
#define QV_MIGRATEPARMS_H

#include "QueryParms.h"

class Credential;

enum MigrateType { MIGRATE_START = 0, MIGRATE_ABORT = 1, MIGRATE_RESUME = 2 };
enum MigrateMessageOption { MIGRATE_MESSAGE_NONE = 0, MIGRATE_MESSAGE_VERBOSE = 1 };

enum MigrateParmsVar {
    QV_VarMigrateParmsStepId = 39101,
    QV_VarMigrateParmsType = 39102,
    QV_VarMigrateParmsJobId = 39103,
    QV_VarMigrateParmsJobManager = 39104,
    QV_VarMigrateParmsMessageOption = 39105,
    QV_VarMigrateParmsFromHosts = 39106,
    QV_VarMigrateParmsToHosts = 39107,
    QV_VarMigrateParmsCredential = 39108
};

class MigrateParms : public CmdParms {
public:
    MigrateParms();
    ~MigrateParms() override;

    QV_Type type() override { return QV_ContextType; }
    QV_Type sub_type() override { return QV_MigrateParmsType; }
    const char* type_name() override { return "MigrateParms"; }
    const char* type_name() const override { return "MigrateParms"; }
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

    Credential* credential() const { return _credential; }
    void credential(Credential* c);  // takes a reference

    // "MIGRATE_START", "MIGRATE_ABORT", "MIGRATE_RESUME", "UNKNOWN".
    static const char* migrateTypeName(int type);
    static void registerType();

    string step_id;
    int migrate_type;            // MigrateType
    string harlune_job_id;
    string job_manager;          // the host of the step's schedd
    int migate_message_option;   // MigrateMessageOption
    Vector<string> from_hosts;   // passed after "-F"
    Vector<string> to_hosts;     // passed after "-T"

private:
    Credential* _credential;
};

#endif

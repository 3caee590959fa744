// What a migration update (command 239) carries: the step, the event, the
// return code, one int per "from" host of the migration, a message and the
// sending process. Routed as a data object of type QV_MigrateUpdateType.
// processData() calls the handler of the event; the handlers here do
// nothing, and a receiver overrides the ones it serves.
#ifndef QV_MIGRATEUPDATEDATA_H
#define QV_MIGRATEUPDATEDATA_H

#include "Context.h"
#include "QvString.h"
#include "Vector.h"

class Step;

enum MigrateEvent { MIGRATE_READY = 0, MIGRATE_PAUSED = 1, MIGRATE_END = 2, MIGRATE_MESSAGE = 3, MIGRATE_VERIFY = 4 };
enum MigrateRetCode { MIGRATE_OK = 0, MIGRATE_FAILED = 1, MIGRATE_FAILED_VACATE_JOB = 2 };
enum UpdateOrigin { UPDATE_FROM_CM = 0, UPDATE_FROM_STARTD = 1, UPDATE_FROM_SCHEDD = 2, UPDATE_FROM_MASTER = 3 };

enum MigrateUpdateDataVar {
    QV_VarMigrateUpdateStepId = 39301,
    QV_VarMigrateUpdateEvent = 39302,
    QV_VarMigrateUpdateReturnCode = 39303,
    QV_VarMigrateUpdateHostValues = 39304,
    QV_VarMigrateUpdateMessage = 39305,
    QV_VarMigrateUpdateOrigin = 39306
};

class MigrateUpdateData : public Context {
public:
    MigrateUpdateData();
    ~MigrateUpdateData() override;

    QV_Type sub_type() override { return QV_MigrateUpdateType; }
    const char* type_name() override { return "MigrateUpdateData"; }
    const char* type_name() const override { return "MigrateUpdateData"; }
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

    // Calls the handler of the event with `step` (null when the receiver
    // keeps no steps); its result, 0 for an unknown event.
    int processData(Step* step = nullptr);
    virtual int processMigrateReady(Step*) { return 0; }
    virtual int processMigratePaused(Step*) { return 0; }
    virtual int processMigrateEnd(Step*) { return 0; }
    virtual int processMigrateMessage(Step*) { return 0; }
    virtual int processMigrateVerify(Step*) { return 0; }
    virtual void abortMigration() {}

    // Appends to the message.
    void migrateMsg(const string& text) { message += text; }
    // "MIGRATE_PAUSED" and the like, "UNKNOWN".
    static const char* eventName(int event);
    static void registerType();

    string step_id;
    int event;                 // MigrateEvent
    int migrate_ret_code;      // MigrateRetCode
    Vector<int> host_values;   // one per "from" host, in the order of that list
    string message;
    int update_origin;         // UpdateOrigin
};

#endif

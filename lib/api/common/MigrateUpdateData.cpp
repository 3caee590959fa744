/*
 * Holds one migration update, routes it as numbered attributes and dispatches it by event. A
 * receiver decodes the attributes one by one and then calls processData, which picks the virtual
 * handler from the event field, so the event must be set before that call. encode stops at the
 * first attribute that fails and returns 0.
 */
#include "MigrateUpdateData.h"

#include <mutex>

#include "ContextFactory.h"
#include "QvAttrRoute.h"
#include "QvStream.h"

MigrateUpdateData::MigrateUpdateData()
    : event(MIGRATE_READY), migrate_ret_code(MIGRATE_OK), host_values(0, 5), update_origin(UPDATE_FROM_SCHEDD) {}

MigrateUpdateData::~MigrateUpdateData() {}

const char* MigrateUpdateData::eventName(int e) {
    // Indexed by the event number, so the order must follow MigrateEvent. Numbers outside 0 to 4
    // are caught below: 5 gives "UNKNOWN".
    static const char* const names[] = {"MIGRATE_READY", "MIGRATE_PAUSED", "MIGRATE_END", "MIGRATE_MESSAGE",
                                        "MIGRATE_VERIFY"};
    return e >= 0 && e <= MIGRATE_VERIFY ? names[e] : "UNKNOWN";
}

int MigrateUpdateData::processData(Step* step) {
    switch (event) {
    case MIGRATE_READY: return processMigrateReady(step);
    case MIGRATE_PAUSED: return processMigratePaused(step);
    case MIGRATE_END: return processMigrateEnd(step);
    case MIGRATE_MESSAGE: return processMigrateMessage(step);
    case MIGRATE_VERIFY: return processMigrateVerify(step);
    // The event comes from the stream as a plain int, so a number without a handler can arrive; it
    // is ignored with result 0.
    default: return 0;
    }
}

int MigrateUpdateData::encode(QvStream& s) {
    using namespace qv_attr;
    return putString(s, QV_VarMigrateUpdateStepId, step_id) && putInt(s, QV_VarMigrateUpdateEvent, event) &&
           putInt(s, QV_VarMigrateUpdateReturnCode, migrate_ret_code) &&
           putInts(s, QV_VarMigrateUpdateHostValues, host_values) && putString(s, QV_VarMigrateUpdateMessage, message) &&
           putInt(s, QV_VarMigrateUpdateOrigin, update_origin) && Context::encode(s);
}

int MigrateUpdateData::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    switch ((int)id) {
    case QV_VarMigrateUpdateStepId: return getString(s, id, step_id);
    case QV_VarMigrateUpdateEvent: return getInt(s, id, event);
    case QV_VarMigrateUpdateReturnCode: return getInt(s, id, migrate_ret_code);
    case QV_VarMigrateUpdateHostValues: return getInts(s, id, host_values);
    case QV_VarMigrateUpdateMessage: return getString(s, id, message);
    case QV_VarMigrateUpdateOrigin: return getInt(s, id, update_origin);
    // Ids not listed here go to the base class, whose own attributes encode writes last.
    default: return Context::decode(id, s);
    }
}

static Context* allocMigrateUpdateData() { return new MigrateUpdateData; }

void MigrateUpdateData::registerType() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Checks for an existing allocator first, so an earlier registration for this type is
        // kept.
        if (!ContextFactory::allocator(QV_MigrateUpdateType))
            ContextFactory::add_context_allocator(QV_MigrateUpdateType, allocMigrateUpdateData);
    });
}

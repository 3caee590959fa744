/*
 * Carries one checkpoint event as attribute ids with values, written in one go by encode() and
 * read back one id at a time by decode(). Ids that are not its own go to Context, whose attributes
 * are written last. registerType() gives the context factory the allocator for this type.
 */
#include "CkptUpdateData.h"

#include <mutex>

#include "ContextFactory.h"
#include "QvAttrRoute.h"
#include "QvStream.h"

CkptUpdateData::CkptUpdateData() : event(CKPT_START), start_time(0), end_time(0), rc(0) {}

CkptUpdateData::~CkptUpdateData() {}

const char* CkptUpdateData::eventName(int e) {
    static const char* const names[] = {"CKPT_REQUEST", "CKPT_START",      "CKPT_END",
                                        "CKPT_STATUS",  "CKPT_START_FAIL", "CKPT_REMOTE"};
    // The range is tested before the table is read, as the event may have come from a stream: 5
    // gives "CKPT_REMOTE", 6 or -1 gives "UNKNOWN".
    return e >= 0 && e <= CKPT_REMOTE ? names[e] : "UNKNOWN";
}

int CkptUpdateData::encode(QvStream& s) {
    using namespace qv_attr;
    // The times travel as 64-bit integers whatever the width of time_t. The chain stops at the
    // first put that fails and then returns 0.
    return putString(s, QV_VarCkptUpdateStepId, step_id) && putInt(s, QV_VarCkptUpdateEvent, event) &&
           putInt64(s, QV_VarCkptUpdateStartTime, (long long)start_time) &&
           putInt64(s, QV_VarCkptUpdateEndTime, (long long)end_time) && putInt(s, QV_VarCkptUpdateReturnCode, rc) &&
           putString(s, QV_VarCkptUpdateErrorText, error_text) && Context::encode(s);
}

int CkptUpdateData::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    long long t = 0;
    switch ((int)id) {
    case QV_VarCkptUpdateStepId: return getString(s, id, step_id);
    case QV_VarCkptUpdateEvent: return getInt(s, id, event);
    case QV_VarCkptUpdateStartTime:
        // Reading into a local leaves start_time as it was when the read fails.
        if (!getInt64(s, id, t)) return 0;
        start_time = (time_t)t;
        return 1;
    case QV_VarCkptUpdateEndTime:
        if (!getInt64(s, id, t)) return 0;
        end_time = (time_t)t;
        return 1;
    case QV_VarCkptUpdateReturnCode: return getInt(s, id, rc);
    case QV_VarCkptUpdateErrorText: return getString(s, id, error_text);
    default: return Context::decode(id, s);
    }
}

static Context* allocCkptUpdateData() { return new CkptUpdateData; }

void CkptUpdateData::registerType() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!ContextFactory::allocator(QV_CkptUpdateDataType))
            ContextFactory::add_context_allocator(QV_CkptUpdateDataType, allocCkptUpdateData);
    });
}

/*
 * Keeps a step's state on one machine and routes it as a series of attributes, with the messages
 * as a string array and the two usage records as nested objects. Encode writes the attributes one
 * by one and stops at the first failure; decode handles one attribute per call, chosen by id.
 */
#include "Status.h"

#include "QvAttrRoute.h"
#include "QvStream.h"

namespace {
// The index is the state number, so the order must stay: 0 is IDLE and 3 is RUNNING.
const char* const STATE_NAMES[] = {
    "IDLE",           "PENDING",         "STARTING",     "RUNNING",          "COMPLETE_PENDING", "REJECT_PENDING",
    "REMOVE_PENDING", "VACATE_PENDING",  "COMPLETED",    "REJECTED",         "REMOVED",          "VACATED",
    "CANCELED",       "NOTRUN",          "TERMINATED",   "UNEXPANDED",       "SUBMISSION_ERR",   "HOLD",
    "DEFERRED",       "NOTQUEUED",       "PREEMPTED",    "PREEMPT_PENDING",  "RESUME_PENDING",   "MIGRATE_PENDING",
    "MIGRATE_RUNNING", "MIGRATE_PAUSED", "MIGRATE_TERMINATING",
};
// Taken from the table's size, so it follows added names; with 27 names, states 0 to 26 have a
// text.
const int STATE_COUNT = sizeof STATE_NAMES / sizeof STATE_NAMES[0];
}  // namespace

Status::Status()
    : _state(0), _prev_state(0), _flags(0), _dispatch_time(0), _start_time(0), _completion_time(0), _exit_code(0) {}

Status::~Status() { clearMessages(); }

const char* Status::stateName(int state) {
    if (state < 0 || state >= STATE_COUNT) return "UNKNOWN";
    return STATE_NAMES[state];
}

// Going from 1 to 3 leaves 1 as the previous state; setting 3 again makes the previous state 3
// too.
void Status::setState(int s) {
    _prev_state = _state;
    _state = s;
}

void Status::clearMessages() {
    while (string* m = _messages.delete_first()) delete m;
}

int Status::encode(QvStream& s) {
    using namespace qv_attr;
    // The texts are copied into a vector for putStrings, and null entries are left out.
    Vector<string> msgs;
    for (string* m : _messages)
        if (m) msgs.insert(*m);
    return putInt(s, QV_VarStatusState, _state) && putInt(s, QV_VarStatusPrevState, _prev_state) &&
           putInt(s, QV_VarStatusFlags, _flags) && putInt64(s, QV_VarStatusDispatchTime, _dispatch_time) &&
           putInt64(s, QV_VarStatusStartTime, _start_time) &&
           putInt64(s, QV_VarStatusCompletionTime, _completion_time) && putInt(s, QV_VarStatusExitCode, _exit_code) &&
           putStrings(s, QV_VarStatusMessages, msgs) && putObject(s, QV_VarStatusStarterRusage, &_starter_usage) &&
           putObject(s, QV_VarStatusStepRusage, &_step_usage) && Context::encode(s);
}

int Status::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    long long t = 0;
    switch ((int)id) {
    // Stored directly and not through setState, which would overwrite the previous state; that one
    // arrives as its own attribute.
    case QV_VarStatusState: return getInt(s, id, _state);
    case QV_VarStatusPrevState: return getInt(s, id, _prev_state);
    case QV_VarStatusFlags: return getInt(s, id, _flags);
    case QV_VarStatusDispatchTime:
        // Read into a local first, so a failed read leaves the stored time as it was.
        if (!getInt64(s, id, t)) return 0;
        _dispatch_time = t;
        return 1;
    case QV_VarStatusStartTime:
        if (!getInt64(s, id, t)) return 0;
        _start_time = t;
        return 1;
    case QV_VarStatusCompletionTime:
        if (!getInt64(s, id, t)) return 0;
        _completion_time = t;
        return 1;
    case QV_VarStatusExitCode: return getInt(s, id, _exit_code);
    case QV_VarStatusMessages: {
        Vector<string> msgs;
        if (!getStrings(s, id, msgs)) return 0;
        // The old messages go only after the new list has been read whole; the received ones
        // replace them and are not appended.
        clearMessages();
        for (int i = 0; i < msgs.size(); ++i) addMessage(msgs.rep[i]);
        return 1;
    }
    // Routed into the member itself, so references from starterUsage() stay valid.
    case QV_VarStatusStarterRusage: return s.route(static_cast<Element&>(_starter_usage));
    case QV_VarStatusStepRusage: return s.route(static_cast<Element&>(_step_usage));
    default: return Context::decode(id, s);
    }
}

int Status::routeFastPath(QvStream& s) {
    if (s.isEncoding()) {
        int end = QV_EndOfContext;
        return encode(s) && s.route(end);
    }
    if (s.isDecoding()) return Context::route(s);
    return 1;
}

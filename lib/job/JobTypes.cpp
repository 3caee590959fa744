/*
 * Converts usage records to and from plain words, and checks and names step states. The state
 * functions share one range test, so a number outside it gives -1 or "Unknown" instead of an index
 * past the names.
 */
#include "JobTypes.h"

#include <cstring>

// A plain copy works because the record is 18 64-bit integers without padding: words[0] is
// ru_utime.tv_sec and words[4] is ru_maxrss. The caller provides room for all 18.
void rusage64_to_words(const rusage64& u, int64_t words[RUSAGE64_WORDS]) {
    std::memcpy(words, &u, sizeof u);
}

void rusage64_from_words(rusage64& u, const int64_t words[RUSAGE64_WORDS]) {
    std::memcpy(&u, words, sizeof u);
}

int is_step_state(int s) { return s >= 0 && s <= STATE_LAST; }

int state_to_rm_step_state(qvr_step_state s) {
    int v = (int)s;
    return is_step_state(v) ? v : -1;
}

const char* step_state_name(int s) {
    // Indexed by StepState, so the order must match: 20 gives "Preempted". A state added without a
    // name would leave a null pointer here.
    static const char* const names[STATE_LAST + 1] = {
        "Idle",           "Pending",         "Starting",        "Running",          "Complete Pending",
        "Reject Pending", "Remove Pending",  "Vacate Pending",  "Completed",        "Rejected",
        "Removed",        "Vacated",         "Canceled",        "Not Run",          "Terminated",
        "Unexpanded",     "Submission Error", "Hold",           "Deferred",         "Not Queued",
        "Preempted",      "Preempt Pending", "Resume Pending",  "Migrate Pending",  "Migrate Running",
        "Migrate Paused", "Migrate Terminating"};
    return is_step_state(s) ? names[s] : "Unknown";
}

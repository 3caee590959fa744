// Plain types of the job data model: the step states (state_code), the
// 64-bit resource usage record of a step, the client interface's step states
// and the conversions between them.
#ifndef QV_JOBTYPES_H
#define QV_JOBTYPES_H

#include <cstdint>

// The state of a step (its state_code).
enum StepState {
    STATE_IDLE = 0,
    STATE_PENDING = 1,
    STATE_STARTING = 2,
    STATE_RUNNING = 3,
    STATE_COMPLETE_PENDING = 4,
    STATE_REJECT_PENDING = 5,
    STATE_REMOVE_PENDING = 6,
    STATE_VACATE_PENDING = 7,
    STATE_COMPLETED = 8,
    STATE_REJECTED = 9,
    STATE_REMOVED = 10,
    STATE_VACATED = 11,
    STATE_CANCELED = 12,
    STATE_NOTRUN = 13,
    STATE_TERMINATED = 14,
    STATE_UNEXPANDED = 15,
    STATE_SUBMISSION_ERR = 16,
    STATE_HOLD = 17,
    STATE_DEFERRED = 18,
    STATE_NOTQUEUED = 19,
    STATE_PREEMPTED = 20,
    STATE_PREEMPT_PENDING = 21,
    STATE_RESUME_PENDING = 22,
    STATE_MIGRATE_PENDING = 23,
    STATE_MIGRATE_RUNNING = 24,
    STATE_MIGRATE_PAUSED = 25,
    STATE_MIGRATE_TERMINATING = 26
};

// The highest step state there is.
const int STATE_LAST = STATE_MIGRATE_TERMINATING;

// A step's state as the client interface names it (same numbering as StepState).
// Fixed to int: an event's new state is passed on as the peer sent it.
enum qvr_step_state : int {
    QVR_STEP_IDLE = 0,
    QVR_STEP_PENDING,
    QVR_STEP_STARTING,
    QVR_STEP_RUNNING,
    QVR_STEP_COMPLETE_PENDING,
    QVR_STEP_REJECT_PENDING,
    QVR_STEP_REMOVE_PENDING,
    QVR_STEP_VACATE_PENDING,
    QVR_STEP_COMPLETED,
    QVR_STEP_REJECTED,
    QVR_STEP_REMOVED,
    QVR_STEP_VACATED,
    QVR_STEP_CANCELED,
    QVR_STEP_NOTRUN,
    QVR_STEP_TERMINATED,
    QVR_STEP_UNEXPANDED,
    QVR_STEP_SUBMISSION_ERR,
    QVR_STEP_HOLD,
    QVR_STEP_DEFERRED,
    QVR_STEP_NOTQUEUED,
    QVR_STEP_PREEMPTED,
    QVR_STEP_PREEMPT_PENDING,
    QVR_STEP_RESUME_PENDING,
    QVR_STEP_MIGRATE_PENDING,
    QVR_STEP_MIGRATE_RUNNING,
    QVR_STEP_MIGRATE_PAUSED,
    QVR_STEP_MIGRATE_TERMINATING
};

// A time of the usage record: seconds and microseconds, 64 bits each.
struct timeval64 {
    int64_t tv_sec;
    int64_t tv_usec;
};

// Resource usage of a step: two times and fourteen counters, 18 64-bit words.
struct rusage64 {
    timeval64 ru_utime;
    timeval64 ru_stime;
    int64_t ru_maxrss;
    int64_t ru_ixrss;
    int64_t ru_idrss;
    int64_t ru_isrss;
    int64_t ru_minflt;
    int64_t ru_majflt;
    int64_t ru_nswap;
    int64_t ru_inblock;
    int64_t ru_oublock;
    int64_t ru_msgsnd;
    int64_t ru_msgrcv;
    int64_t ru_nsignals;
    int64_t ru_nvcsw;
    int64_t ru_nivcsw;
};

const int RUSAGE64_WORDS = 18;
static_assert(sizeof(rusage64) == RUSAGE64_WORDS * sizeof(int64_t), "rusage64 is 18 words");

// The words of a usage record in order, and back.
void rusage64_to_words(const rusage64& u, int64_t words[RUSAGE64_WORDS]);
void rusage64_from_words(rusage64& u, const int64_t words[RUSAGE64_WORDS]);

// The state_code of a client step state; -1 for a value that names no state.
int state_to_rm_step_state(qvr_step_state s);
// 1 when `s` is a step state (0 to STATE_LAST).
int is_step_state(int s);
// Printable name of a step state ("Running", "Complete Pending"); "Unknown" otherwise.
const char* step_state_name(int s);

#endif

// The client records of the resource manager's events: what an event object
// turns into (RmEvent::convertToEvent) for the code that acts on it, and
// freeEventData, which releases such a record with everything it holds.
//
// event_data by kind (texts are malloc'd copies; objects carry a reference
// of the record's own; arrays are malloc'd and NULL-ended):
//   QVR_JOB_ADD_EVENT                 Job*
//   QVR_JOB_DELETE_EVENT              char* (the job id)
//   QVR_JOB_STEP_STATE_CHANGE_EVENT   qvr_state_change_event_data*
//   QVR_MACHINE_CONFIG_EVENT, QVR_MACHINE_UPDATE_EVENT,
//   QVR_MACHINE_UPDATE_ADAPTER_EVENT  QvMachine*
//   QVR_MACHINE_DOWN_EVENT, QVR_JOB_MGR_UP_EVENT,
//   QVR_JOB_MGR_DOWN_EVENT            char* (the machine name)
//   QVR_RESOURCE_MGR_UP_EVENT, QVR_RESOURCE_MGR_DOWN_EVENT   NULL
//   QVR_ALL_JOBS_EVENT                Job**
//   QVR_ALL_MACHINES_EVENT            QvMachine**
//   QVR_JOB_STEP_UPDATE_EVENT         Step*
//   QVR_JOB_ID_CHANGE_EVENT           qvr_jobid_change_event_data*
#ifndef QV_RMEVENTDATA_H
#define QV_RMEVENTDATA_H

#include <time.h>

#include "JobTypes.h"

// The kind of an event.
enum qvr_event_type {
    QVR_JOB_ADD_EVENT = 0,
    QVR_JOB_DELETE_EVENT = 1,
    QVR_JOB_STEP_STATE_CHANGE_EVENT = 2,
    QVR_MACHINE_CONFIG_EVENT = 3,
    QVR_MACHINE_UPDATE_EVENT = 4,
    QVR_MACHINE_DOWN_EVENT = 5,
    QVR_RESOURCE_MGR_UP_EVENT = 6,
    QVR_RESOURCE_MGR_DOWN_EVENT = 7,
    QVR_JOB_MGR_UP_EVENT = 8,
    QVR_JOB_MGR_DOWN_EVENT = 9,
    QVR_ALL_JOBS_EVENT = 10,
    QVR_ALL_MACHINES_EVENT = 11,
    QVR_JOB_STEP_UPDATE_EVENT = 12,
    QVR_JOB_ID_CHANGE_EVENT = 13,
    QVR_MACHINE_UPDATE_ADAPTER_EVENT = 14
};

struct qvr_event {
    qvr_event_type event_type;
    void* event_data;
};

struct qvr_state_change_event_data {
    qvr_step_state job_step_state;
    unsigned int job_step_state_flags;
    char* job_step_id;
    char* rejecting_machine;
    rusage64* job_step_usage;  // NULL when the event carries no usage
    time_t completion_date;
    int completion_code;
};

struct qvr_jobid_change_event_data {
    char* old_job_id;
    char* new_job_id;
    char* new_job_mgr;
    char** oldSteplist;
    char** newSteplist;
};

// Releases a record made by RmEvent::convertToEvent and what it holds; null is ignored.
void freeEventData(qvr_event* e);

// The enumerator name of an event kind ("QVR_JOB_ADD_EVENT"); "QVR_UNKNOWN_EVENT" otherwise.
const char* event_type_name(int kind);

#endif

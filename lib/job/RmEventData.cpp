/*
 * Releases a client event record with what it holds and gives the printable name of an event kind.
 * The event_type alone tells freeEventData how to read the untyped event_data: a text is freed, an
 * object gives back one reference, and a structure or array has its contents released before its
 * own memory. The record itself goes last, so it must be passed in only once and not used
 * afterwards. A new kind needs a case in the switch if it carries data, and a name in the table.
 */
#include "RmEventData.h"

#include <cstdlib>

#include "Job.h"
#include "QvMachine.h"
#include "Step.h"

namespace {

const char* const RECORD_REF = "qvr_event";

// The null entry ends the walk, so an array without one would be read past its end.
void freeTexts(char** texts) {
    if (!texts) return;
    for (char** p = texts; *p; ++p) std::free(*p);
    std::free(texts);
}

}  // namespace

void freeEventData(qvr_event* e) {
    if (!e) return;
    void* d = e->event_data;
    switch (e->event_type) {
    case QVR_JOB_ADD_EVENT:
        if (d) static_cast<Job*>(d)->rel_ref(RECORD_REF);
        break;
    case QVR_JOB_DELETE_EVENT:
    case QVR_MACHINE_DOWN_EVENT:
    case QVR_JOB_MGR_UP_EVENT:
    case QVR_JOB_MGR_DOWN_EVENT: std::free(d); break;
    case QVR_JOB_STEP_STATE_CHANGE_EVENT:
        if (d) {
            qvr_state_change_event_data* s = static_cast<qvr_state_change_event_data*>(d);
            // Texts and usage may be null, which free ignores; they must go before the structure
            // that points to them.
            std::free(s->job_step_id);
            std::free(s->rejecting_machine);
            std::free(s->job_step_usage);
            std::free(s);
        }
        break;
    case QVR_MACHINE_CONFIG_EVENT:
    case QVR_MACHINE_UPDATE_EVENT:
    case QVR_MACHINE_UPDATE_ADAPTER_EVENT:
        if (d) static_cast<QvMachine*>(d)->rel_ref(RECORD_REF);
        break;
    case QVR_ALL_JOBS_EVENT:
        if (d) {
            // An empty list is an array with just the null end: the loop releases nothing and the
            // array is still freed.
            Job** jobs = static_cast<Job**>(d);
            for (Job** p = jobs; *p; ++p) (*p)->rel_ref(RECORD_REF);
            std::free(jobs);
        }
        break;
    case QVR_ALL_MACHINES_EVENT:
        if (d) {
            QvMachine** machines = static_cast<QvMachine**>(d);
            for (QvMachine** p = machines; *p; ++p) (*p)->rel_ref(RECORD_REF);
            std::free(machines);
        }
        break;
    case QVR_JOB_STEP_UPDATE_EVENT:
        if (d) static_cast<Step*>(d)->rel_ref(RECORD_REF);
        break;
    case QVR_JOB_ID_CHANGE_EVENT:
        if (d) {
            qvr_jobid_change_event_data* c = static_cast<qvr_jobid_change_event_data*>(d);
            std::free(c->old_job_id);
            std::free(c->new_job_id);
            std::free(c->new_job_mgr);
            freeTexts(c->oldSteplist);
            freeTexts(c->newSteplist);
            std::free(c);
        }
        break;
    case QVR_RESOURCE_MGR_UP_EVENT:
    case QVR_RESOURCE_MGR_DOWN_EVENT:
    default: break;
    }
    std::free(e);
}

const char* event_type_name(int kind) {
    // Indexed by kind, so the order must follow the enumerators: 13 gives QVR_JOB_ID_CHANGE_EVENT.
    // With fifteen names, -1 and 15 both give the unknown name.
    static const char* const names[] = {"QVR_JOB_ADD_EVENT",
                                        "QVR_JOB_DELETE_EVENT",
                                        "QVR_JOB_STEP_STATE_CHANGE_EVENT",
                                        "QVR_MACHINE_CONFIG_EVENT",
                                        "QVR_MACHINE_UPDATE_EVENT",
                                        "QVR_MACHINE_DOWN_EVENT",
                                        "QVR_RESOURCE_MGR_UP_EVENT",
                                        "QVR_RESOURCE_MGR_DOWN_EVENT",
                                        "QVR_JOB_MGR_UP_EVENT",
                                        "QVR_JOB_MGR_DOWN_EVENT",
                                        "QVR_ALL_JOBS_EVENT",
                                        "QVR_ALL_MACHINES_EVENT",
                                        "QVR_JOB_STEP_UPDATE_EVENT",
                                        "QVR_JOB_ID_CHANGE_EVENT",
                                        "QVR_MACHINE_UPDATE_ADAPTER_EVENT"};
    if (kind < 0 || kind >= (int)(sizeof names / sizeof names[0])) return "QVR_UNKNOWN_EVENT";
    return names[kind];
}

// The long machine group listing of qvrstatus (-l at machine group level).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Dprintf.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvrApi.h"
#include "qvrstatus.h"

namespace {

void setText(char*& field, const std::string& text) {
    std::free(field);
    field = strdupx(text.c_str());
    if (!field) OutOfMemory();
}

int intOf(QvrConnection* conn, void* object, int spec) {
    QvError* err = nullptr;
    int v = 0;
    if (qvr_get_data(conn, object, spec, &v, &err) != QVR_API_OK) v = 0;
    delete err;
    return v;
}

std::string textOf(QvrConnection* conn, void* object, int spec) {
    QvError* err = nullptr;
    char* v = nullptr;
    std::string out;
    if (qvr_get_data(conn, object, spec, &v, &err) == QVR_API_OK && v) out = v;
    std::free(v);
    delete err;
    return out;
}

// The words of a list value, each followed by one blank.
std::string wordsOf(QvrConnection* conn, void* object, int spec) {
    QvError* err = nullptr;
    char** list = nullptr;
    std::string out;
    if (qvr_get_data(conn, object, spec, &list, &err) == QVR_API_OK && list) {
        for (char** w = list; *w; ++w) {
            out += *w;
            out += " ";
            std::free(*w);
        }
        std::free(list);
    }
    delete err;
    return out;
}

// "Word(count)" for each count above 0; `last_blank` 0 leaves the blank off the last word.
void addCount(std::string& text, const char* word, int count, bool blank) {
    if (count <= 0) return;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s(%d)%s", word, count, blank ? " " : "");
    text += buf;
}

void labelLine(std::string& out, const char* label, const char* value) {
    char head[32];
    std::snprintf(head, sizeof head, "%-20s= ", label);
    out += head;
    out += value ? value : "";
    out += "\n";
}

void labelNumber(std::string& out, const char* label, int v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%d", v);
    labelLine(out, label, buf);
}

}  // namespace

void FreeMachineGroupStatusLong(MACHINE_GROUP_STATUS_LONG* r) {
    if (!r) return;
    char** texts[] = {&r->name,   &r->machine_list, &r->configured_classes, &r->pool,         &r->feature,
                      &r->machine_mode, &r->region, &r->explicitly_defined, &r->state,  &r->schedd_state,
                      &r->island};
    for (char** t : texts) {
        std::free(*t);
        *t = nullptr;
    }
}

void CreateMachineGroupStatusLong(QvMachineGroup* group, MACHINE_GROUP_STATUS_LONG* r, QvrConnection* conn) {
    if (!group || !r) return;
    setText(r->name, textOf(conn, group, QVR_MachineGroupName));
    setText(r->machine_list, wordsOf(conn, group, QVR_MachineGroupRange));
    r->number_of_machines = intOf(conn, group, QVR_MachineGroupNumMachs);
    setText(r->configured_classes, wordsOf(conn, group, QVR_MachineGroupConfiguredClassList));
    std::string pools;
    int pool_count = intOf(conn, group, QVR_MachineGroupPoolListSize);
    if (pool_count > 0) {
        QvError* err = nullptr;
        int* list = nullptr;
        if (qvr_get_data(conn, group, QVR_MachineGroupPoolList, &list, &err) == QVR_API_OK && list)
            for (int i = 0; i < pool_count; ++i) pools += std::to_string(list[i]) + " ";
        std::free(list);
        delete err;
    }
    setText(r->pool, pools);
    setText(r->feature, wordsOf(conn, group, QVR_MachineGroupFeatureList));
    r->max_starters = intOf(conn, group, QVR_MachineGroupMaxStarters);
    r->max_dstg_starters = intOf(conn, group, QVR_MachineGroupMaxDstgStarters);
    r->prestarted_starters = intOf(conn, group, QVR_MachineGroupPrestartedStarters);
    {
        QvError* err = nullptr;
        double speed = 0.0;
        if (qvr_get_data(conn, group, QVR_MachineGroupMachineSpeed, &speed, &err) == QVR_API_OK) r->speed = speed;
        delete err;
    }
    setText(r->machine_mode, textOf(conn, group, QVR_MachineGroupMachineMode));
    r->reservation_permitted = intOf(conn, group, QVR_MachineGroupReservationPermitted);
    setText(r->region, textOf(conn, group, QVR_MachineGroupRegion));
    setText(r->explicitly_defined, wordsOf(conn, group, QVR_MachineGroupExplicitlyDefinedMachines));
    r->startd_avail = intOf(conn, group, QVR_MachineGroupStartdAvail);
    std::string state;
    addCount(state, "Down", intOf(conn, group, QVR_MachineGroupStartdDown), true);
    addCount(state, "Suspend", intOf(conn, group, QVR_MachineGroupStartdSuspend), true);
    addCount(state, "Idle", intOf(conn, group, QVR_MachineGroupStartdIdle), true);
    addCount(state, "Running", intOf(conn, group, QVR_MachineGroupStartdRunning), true);
    addCount(state, "Busy", intOf(conn, group, QVR_MachineGroupStartdBusy), false);
    setText(r->state, state);
    r->running_tasks = intOf(conn, group, QVR_MachineGroupStartdTotalRunningTasks);
    r->schedd_avail = intOf(conn, group, QVR_MachineGroupScheddAvail);
    std::string sstate;
    addCount(sstate, "Down", intOf(conn, group, QVR_MachineGroupScheddDown), true);
    addCount(sstate, "Drained", intOf(conn, group, QVR_MachineGroupScheddDrained), true);
    addCount(sstate, "Draining", intOf(conn, group, QVR_MachineGroupScheddDraining), true);
    addCount(sstate, "Running", intOf(conn, group, QVR_MachineGroupScheddRunning), true);
    setText(r->schedd_state, sstate);
    r->schedd_running = intOf(conn, group, QVR_MachineGroupScheddRunningJobs);
    r->pending = intOf(conn, group, QVR_MachineGroupScheddStepPending);
    r->starting = intOf(conn, group, QVR_MachineGroupScheddStepStarting);
    r->idle = intOf(conn, group, QVR_MachineGroupScheddStepIdle);
    r->unexpanded = intOf(conn, group, QVR_MachineGroupScheddStepUnexpanded);
    r->held = intOf(conn, group, QVR_MachineGroupScheddStepHeld);
    r->removed = intOf(conn, group, QVR_MachineGroupScheddStepRemoved);
    r->remove_pending = intOf(conn, group, QVR_MachineGroupScheddStepRemovePending);
    r->completed = intOf(conn, group, QVR_MachineGroupScheddStepCompleted);
    r->total_jobs = intOf(conn, group, QVR_MachineGroupScheddTotalJobSteps);
    r->running_steps = intOf(conn, group, QVR_MachineGroupScheddRunningJobs);
    setText(r->island, textOf(conn, group, QVR_MachineGroupIsland));
}

void DisplayMachineGroupLongFormat(MACHINE_GROUP_STATUS_LONG* r) {
    if (!r) {
        dprintfx(0x83, 17, 74, "===============================================================================\n");
        return;
    }
    std::string t;
    char buf[64];
    labelLine(t, "Name", r->name);
    labelLine(t, "Machine List", r->machine_list);
    labelNumber(t, "Number of Machines", r->number_of_machines);
    labelLine(t, "ConfiguredClasses", r->configured_classes);
    labelLine(t, "Pool", r->pool);
    labelLine(t, "Feature", r->feature);
    labelNumber(t, "Max_Starters", r->max_starters);
    labelNumber(t, "Max_Dstg_Starters", r->max_dstg_starters);
    labelNumber(t, "Prestarted_Starters", r->prestarted_starters);
    labelLine(t, "Machine Mode", r->machine_mode);
    std::snprintf(buf, sizeof buf, "%f", r->speed);
    labelLine(t, "Speed", buf);
    t += "ReservationPermitted= ";
    t += r->reservation_permitted ? "T" : "F";
    t += "\n";
    labelLine(t, "Region", r->region);
    labelLine(t, "Island", r->island);
    labelLine(t, "Explicitly Defined", r->explicitly_defined);
    labelNumber(t, "StartdAvail", r->startd_avail);
    labelLine(t, "State", r->state);
    labelNumber(t, "Running Tasks", r->running_tasks);
    labelNumber(t, "ScheddAvail", r->schedd_avail);
    labelLine(t, "ScheddState", r->schedd_state);
    labelNumber(t, "ScheddRunning", r->schedd_running);
    labelNumber(t, "Pending", r->pending);
    labelNumber(t, "Starting", r->starting);
    labelNumber(t, "Idle", r->idle);
    labelNumber(t, "Unexpanded", r->unexpanded);
    labelNumber(t, "Held", r->held);
    labelNumber(t, "Removed", r->removed);
    labelNumber(t, "RemovePending", r->remove_pending);
    labelNumber(t, "Completed", r->completed);
    labelNumber(t, "TotalJobs", r->total_jobs);
    dprintfx(3, "%s", t.c_str());
}

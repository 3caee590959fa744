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

struct Members {
    std::vector<QvMachine*> list;
    void operator()(QvMachine* m) {
        if (m) list.push_back(m);
    }
};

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
    Members members;
    group->traverseMemberMachines(members, READ);
    std::sort(members.list.begin(), members.list.end(),
              [](QvMachine* a, QvMachine* b) { return strcmpx(a->getName().c_str(), b->getName().c_str()) < 0; });
    std::string names, pools, features;
    std::vector<int> pool_seen;
    std::vector<std::string> feature_seen;
    int down = 0, suspend = 0, idle = 0, running = 0, busy = 0;
    int s_down = 0, s_drained = 0, s_draining = 0, s_running = 0;
    for (QvMachine* m : members.list) {
        names += m->getName().c_str();
        names += " ";
        const Vector<int>& pl = m->get_pool_list();
        for (int i = 0; i < pl.size(); ++i)
            if (std::find(pool_seen.begin(), pool_seen.end(), pl[i]) == pool_seen.end()) {
                pool_seen.push_back(pl[i]);
                pools += std::to_string(pl[i]) + " ";
            }
        const Vector<string>& fl = m->get_feature_list();
        for (int i = 0; i < fl.size(); ++i) {
            std::string f = fl[i].c_str();
            if (std::find(feature_seen.begin(), feature_seen.end(), f) == feature_seen.end()) {
                feature_seen.push_back(f);
                features += f + " ";
            }
        }
        if (m->get_startd_runs_here()) {
            const char* st = m->get_startd_state().c_str();
            if (stricmp(st, "Down") == 0) ++down;
            else if (stricmp(st, "Suspend") == 0) ++suspend;
            else if (stricmp(st, "Idle") == 0) ++idle;
            else if (stricmp(st, "Running") == 0) ++running;
            else if (stricmp(st, "Busy") == 0) ++busy;
        }
        if (m->get_schedd_runs_here()) {
            switch (m->get_schedd_state()) {
            case scheddDown: ++s_down; break;
            case scheddDrained: ++s_drained; break;
            case scheddDraining: ++s_draining; break;
            case scheddRunning: ++s_running; break;
            default: break;
            }
        }
    }
    setText(r->machine_list, names);
    r->number_of_machines = intOf(conn, group, QVR_MachineGroupNumMachs);
    setText(r->configured_classes, "");
    setText(r->pool, pools);
    setText(r->feature, features);
    // The data model carries no run policy: the starter limits and the machine mode stay unset.
    r->max_starters = r->max_dstg_starters = r->prestarted_starters = 0;
    setText(r->machine_mode, "");
    r->speed = members.list.empty() ? 0.0 : members.list[0]->get_machine_speed();
    r->reservation_permitted = 0;
    setText(r->region, textOf(conn, group, QVR_MachineGroupRegion));
    setText(r->explicitly_defined, names);
    r->startd_avail = intOf(conn, group, QVR_MachineGroupStartdAvail);
    std::string state;
    addCount(state, "Down", down, true);
    addCount(state, "Suspend", suspend, true);
    addCount(state, "Idle", idle, true);
    addCount(state, "Running", running, true);
    addCount(state, "Busy", busy, false);
    setText(r->state, state);
    r->running_tasks = intOf(conn, group, QVR_MachineGroupStartdTotalRunningTasks);
    r->schedd_avail = intOf(conn, group, QVR_MachineGroupScheddAvail);
    std::string sstate;
    addCount(sstate, "Down", s_down, true);
    addCount(sstate, "Drained", s_drained, true);
    addCount(sstate, "Draining", s_draining, true);
    addCount(sstate, "Running", s_running, true);
    setText(r->schedd_state, sstate);
    r->schedd_running = intOf(conn, group, QVR_MachineGroupScheddRunningJobs);
    r->pending = intOf(conn, group, QVR_MachineGroupScheddStepPending);
    r->starting = intOf(conn, group, QVR_MachineGroupScheddStepStarting);
    r->remove_pending = intOf(conn, group, QVR_MachineGroupScheddStepRemovePending);
    r->idle = r->unexpanded = r->held = r->removed = r->completed = 0;
    r->total_jobs = intOf(conn, group, QVR_MachineGroupScheddTotalJobSteps);
    r->running_steps = r->schedd_running;
    setText(r->island, "");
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

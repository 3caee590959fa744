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

// Reads one machine group through the client data interface into a record of heap strings and
// numbers, then prints that record as a single block. The small query helpers turn a failed call
// into 0 or an empty string, so one missing value does not stop the listing. String fields are
// replaced by freeing the old pointer, so a record must be zeroed before its first fill and
// released with the free function afterwards. The display step works from the record alone and
// needs no connection.
void setText(char*& field, const std::string& text) {
    std::free(field);
    field = strdupx(text.c_str());
    if (!field) OutOfMemory();
}

// The value is set back to 0 on failure, in case the call wrote to it before failing. The error
// object is deleted without being reported, so a caller cannot tell a failed query from a real 0.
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
    // The returned string belongs to the caller, so it is freed once its text is copied; freeing a
    // null pointer does nothing.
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
        // A null pointer ends the list. Each word is freed as soon as it is copied, and the array
        // itself after the loop. The words "a" and "b" give "a b ", with the trailing blank kept.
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
    // Zero and negative counts add nothing, so a state that no machine is in does not show up in
    // the text.
    if (count <= 0) return;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s(%d)%s", word, count, blank ? " " : "");
    text += buf;
}

// Guards the %s arguments below against null fields, which then print as blank values.
const char* text(const char* value) { return value ? value : ""; }

}  // namespace

// Frees the strings and nulls their pointers, so a second call is harmless. The numbers keep their
// values and the record itself stays with the caller. A new string field must be added to this
// table, or its text leaks.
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

// Queries the group one value at a time and overwrites the record. A null group or record is
// ignored, leaving an existing record as it was.
void CreateMachineGroupStatusLong(QvMachineGroup* group, MACHINE_GROUP_STATUS_LONG* r, QvrConnection* conn) {
    if (!group || !r) return;
    setText(r->name, textOf(conn, group, QVR_MachineGroupName));
    setText(r->machine_list, wordsOf(conn, group, QVR_MachineGroupRange));
    r->number_of_machines = intOf(conn, group, QVR_MachineGroupNumMachs);
    setText(r->configured_classes, wordsOf(conn, group, QVR_MachineGroupConfiguredClassList));
    std::string pools;
    // The size is fetched separately because the pool list is an array of plain integers with no
    // end marker; the loop relies on this count for its bound. With pools 1 and 4 the text becomes
    // "1 4 ".
    int pool_count = intOf(conn, group, QVR_MachineGroupPoolListSize);
    if (pool_count > 0) {
        QvError* err = nullptr;
        int* list = nullptr;
        if (qvr_get_data(conn, group, QVR_MachineGroupPoolList, &list, &err) == QVR_API_OK && list)
            for (int i = 0; i < pool_count; ++i) pools += std::to_string(list[i]) + " ";
        // The array is one block, unlike the word lists, so a single free releases it, also when
        // the loop did not run.
        std::free(list);
        delete err;
    }
    // Stored even when there are no pools, so the field becomes an empty string and an earlier
    // list does not survive.
    setText(r->pool, pools);
    setText(r->feature, wordsOf(conn, group, QVR_MachineGroupFeatureList));
    r->max_starters = intOf(conn, group, QVR_MachineGroupMaxStarters);
    r->max_dstg_starters = intOf(conn, group, QVR_MachineGroupMaxDstgStarters);
    r->prestarted_starters = intOf(conn, group, QVR_MachineGroupPrestartedStarters);
    {
        QvError* err = nullptr;
        double speed = 0.0;
        // Speed is a double and so cannot go through the integer helper. On failure the record
        // keeps its previous speed instead of being set to 0.
        if (qvr_get_data(conn, group, QVR_MachineGroupMachineSpeed, &speed, &err) == QVR_API_OK) r->speed = speed;
        delete err;
    }
    setText(r->machine_mode, textOf(conn, group, QVR_MachineGroupMachineMode));
    r->reservation_permitted = intOf(conn, group, QVR_MachineGroupReservationPermitted);
    setText(r->region, textOf(conn, group, QVR_MachineGroupRegion));
    setText(r->explicitly_defined, wordsOf(conn, group, QVR_MachineGroupExplicitlyDefinedMachines));
    r->startd_avail = intOf(conn, group, QVR_MachineGroupStartdAvail);
    std::string state;
    // Builds a summary in a fixed order of states. With 2 down, 3 running and 1 busy the text is
    // "Down(2) Running(3) Busy(1)". Busy comes last and so takes no trailing blank.
    addCount(state, "Down", intOf(conn, group, QVR_MachineGroupStartdDown), true);
    addCount(state, "Suspend", intOf(conn, group, QVR_MachineGroupStartdSuspend), true);
    addCount(state, "Idle", intOf(conn, group, QVR_MachineGroupStartdIdle), true);
    addCount(state, "Running", intOf(conn, group, QVR_MachineGroupStartdRunning), true);
    addCount(state, "Busy", intOf(conn, group, QVR_MachineGroupStartdBusy), false);
    setText(r->state, state);
    r->running_tasks = intOf(conn, group, QVR_MachineGroupStartdTotalRunningTasks);
    r->schedd_avail = intOf(conn, group, QVR_MachineGroupScheddAvail);
    // The schedd summary is built the same way from its own counts, here with a blank after each
    // word including the last. If each count is 0, the field is an empty string.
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

// Prints the record in a fixed order, each line with its label padded so that the equals signs
// line up. A null record prints a separator line instead, which lets the caller end a listing with
// the same function.
void DisplayMachineGroupLongFormat(MACHINE_GROUP_STATUS_LONG* r) {
    if (!r) {
        dprintfx(0x83, 17, 74, "===============================================================================\n");
        return;
    }
    // Each line is a catalogue message; the lines are gathered and printed as one text.
    string t, l;
    // The label text here is the default for the catalogue message, and the argument is numbered
    // in the format. A changed argument type must match both the default text and the catalogue
    // entry.
    dprintfToBuf(l, 0x83, 17, 8, "Name                = %1$s\n", text(r->name));
    t += l;
    dprintfToBuf(l, 0x83, 17, 265, "Machine List        = %1$s\n", text(r->machine_list));
    t += l;
    dprintfToBuf(l, 0x83, 17, 266, "Number of Machines  = %1$d\n", r->number_of_machines);
    t += l;
    dprintfToBuf(l, 0x83, 17, 267, "ConfiguredClasses   = %1$s\n", text(r->configured_classes));
    t += l;
    dprintfToBuf(l, 0x83, 17, 268, "Pool                = %1$s\n", text(r->pool));
    t += l;
    dprintfToBuf(l, 0x83, 17, 269, "Feature             = %1$s\n", text(r->feature));
    t += l;
    dprintfToBuf(l, 0x83, 17, 270, "Max_Starters        = %1$d\n", r->max_starters);
    t += l;
    dprintfToBuf(l, 0x83, 17, 271, "Max_Dstg_Starters   = %1$d\n", r->max_dstg_starters);
    t += l;
    dprintfToBuf(l, 0x83, 17, 272, "Prestarted_Starters = %1$d\n", r->prestarted_starters);
    t += l;
    dprintfToBuf(l, 0x83, 17, 292, "Machine Mode        = %1$s\n", text(r->machine_mode));
    t += l;
    dprintfToBuf(l, 0x83, 17, 273, "Speed               = %1$f\n", r->speed);
    t += l;
    // The stored integer is shown as a flag: any nonzero value prints T and 0 prints F.
    dprintfToBuf(l, 0x83, 17, 274, "ReservationPermitted= %1$s\n", r->reservation_permitted ? "T" : "F");
    t += l;
    dprintfToBuf(l, 0x83, 17, 275, "Region              = %1$s\n", text(r->region));
    t += l;
    dprintfToBuf(l, 0x83, 17, 305, "Island              = %1$s\n", text(r->island));
    t += l;
    dprintfToBuf(l, 0x83, 17, 276, "Explicitly Defined  = %1$s\n", text(r->explicitly_defined));
    t += l;
    dprintfToBuf(l, 0x83, 17, 277, "StartdAvail         = %1$d\n", r->startd_avail);
    t += l;
    dprintfToBuf(l, 0x83, 17, 278, "State               = %1$s\n", text(r->state));
    t += l;
    dprintfToBuf(l, 0x83, 17, 279, "Running Tasks       = %1$d\n", r->running_tasks);
    t += l;
    dprintfToBuf(l, 0x83, 17, 280, "ScheddAvail         = %1$d\n", r->schedd_avail);
    t += l;
    dprintfToBuf(l, 0x83, 17, 281, "ScheddState         = %1$s\n", text(r->schedd_state));
    t += l;
    dprintfToBuf(l, 0x83, 17, 282, "ScheddRunning       = %1$d\n", r->schedd_running);
    t += l;
    dprintfToBuf(l, 0x83, 17, 283, "Pending             = %1$d\n", r->pending);
    t += l;
    dprintfToBuf(l, 0x83, 17, 284, "Starting            = %1$d\n", r->starting);
    t += l;
    dprintfToBuf(l, 0x83, 17, 285, "Idle                = %1$d\n", r->idle);
    t += l;
    dprintfToBuf(l, 0x83, 17, 286, "Unexpanded          = %1$d\n", r->unexpanded);
    t += l;
    dprintfToBuf(l, 0x83, 17, 287, "Held                = %1$d\n", r->held);
    t += l;
    dprintfToBuf(l, 0x83, 17, 288, "Removed             = %1$d\n", r->removed);
    t += l;
    dprintfToBuf(l, 0x83, 17, 289, "RemovePending       = %1$d\n", r->remove_pending);
    t += l;
    dprintfToBuf(l, 0x83, 17, 290, "Completed           = %1$d\n", r->completed);
    t += l;
    dprintfToBuf(l, 0x83, 17, 291, "TotalJobs           = %1$d\n", r->total_jobs);
    t += l;
    // The gathered text is passed as an argument, not as the format, so a percent sign in a class
    // or feature name is printed as it stands.
    dprintfx(3, "%s", t.c_str());
}

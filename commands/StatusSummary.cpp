// The aggregate views of qvrstatus: the cluster block, the machine group
// rows with the "OTHERS" row, the topology group tables, the machine summary
// under the short machine listing, and the region lines.
#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <utility>
#include <cstdlib>
#include <cstring>

#include "Dprintf.h"
#include "QvCluster.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvRegion.h"
#include "QvrApi.h"
#include "RefHold.h"
#include "ResourceManagerApiProcess.h"
#include "qvrstatus.h"

// Gathers counts about the cluster, machine groups, topology and machines into plain records, then
// prints the summary parts of the status output. The cluster and group records are cleared and
// filled through qvr_get_data before a display function reads them. The machine summary needs an
// order: build the table, update it for each reporting machine, display it, then free it. The
// architecture totals keep their length, capacity and first-call flag in the globals here, so one
// such table can be in progress at a time.
int cur_len = 0;
int max_len = 128;
// While this is 1, the next append starts a new table and ignores the pointer the caller passes
// in. Freeing the table sets it back to 1.
int arch_first_call = 1;

namespace {

int clamp9(int v) { return p_imax(v, 999999999); }

char* copyOrDie(const char* s) {
    char* c = strdupx(s ? s : "");
    if (!c) OutOfMemory();
    return c;
}

// qvr_get_data for an int; the value stays as it was when the call fails.
void getInt(QvrConnection* conn, void* object, int spec, int& out) {
    QvError* err = nullptr;
    // The call works on a local, so whatever it writes before failing does not reach out. Callers
    // rely on this by presetting a default, usually 0.
    int v = out;
    if (qvr_get_data(conn, object, spec, &v, &err) == QVR_API_OK) out = v;
    delete err;
}

// qvr_get_data for a text: a heap copy (the caller frees it), NULL when the call fails.
char* getText(QvrConnection* conn, void* object, int spec) {
    QvError* err = nullptr;
    char* v = nullptr;
    // A pointer left by a failed call is dropped, so callers may free the result in either case;
    // free does nothing with NULL.
    if (qvr_get_data(conn, object, spec, &v, &err) != QVR_API_OK) v = nullptr;
    delete err;
    return v;
}

}  // namespace

// An empty answer keeps the last known name. Otherwise the old string is freed, so a pointer taken
// from activeResd before this call must not be used after it.
void RefreshActiveResd() {
    string reached = ResourceManagerApiProcess::get_resource_manager();
    if (reached.empty()) return;
    char* copy = copyOrDie(reached.c_str());
    std::free(activeResd);
    activeResd = copy;
}

// ---------------------------------------------------------------- cluster

void CreateClusterStatusShort(QvCluster* cluster, CLUSTER_STATUS_SHORT* rec, string, QvRegion** regions,
                              QvrConnection* conn) {
    if (!rec) return;
    // The old text is freed before the memset wipes its pointer. The record must therefore arrive
    // zeroed or filled by an earlier call, never uninitialised.
    std::free(rec->resource_manager);
    std::memset(rec, 0, sizeof *rec);
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::theApiProcess;
    // Submit-only machines are taken off the total: 100 configured and 4 submit-only give 96.
    // Without an API process the total stays 0.
    if (p) rec->total_machine = p->configuredMachines().size() - p->submitOnlyMachines().size();

    if (cluster) {
        QvError* err = nullptr;
        char** absent = nullptr;
        if (qvr_get_data(conn, cluster, QVR_ClusterMachineAbsentList, &absent, &err) == QVR_API_OK && absent) {
            int n = 0;
            // The list ends with NULL and is owned here: each name is freed while it is counted,
            // then the array itself.
            for (char** a = absent; *a; ++a, ++n) std::free(*a);
            std::free(absent);
            rec->absent_machine = n;
        }
        delete err;
        getInt(conn, cluster, QVR_ClusterScheddTotal, rec->schedd_total);
        getInt(conn, cluster, QVR_ClusterScheddAvailable, rec->schedd_avail);
        getInt(conn, cluster, QVR_ClusterJobStepsInQueue, rec->job_steps_in_queue);
        getInt(conn, cluster, QVR_ClusterStartdTotal, rec->startd_total);
        getInt(conn, cluster, QVR_ClusterStartdAvailable, rec->startd_avail);
        getInt(conn, cluster, QVR_ClusterTasksRunning, rec->tasks_running);
        rec->resource_manager = getText(conn, cluster, QVR_ClusterResourceManager);
        getInt(conn, cluster, QVR_ClusterStartdStandbyTotal, rec->startd_standby);

        void* list = nullptr;
        err = nullptr;
        if (qvr_get_data(conn, cluster, QVR_ClusterGetUnavailableMachineList, &list, &err) == QVR_API_OK) {
            void* m = nullptr;
            int spec = QVR_ClusterGetFirstUnavailableMachine;
            // The error object is deleted at the top of each turn because the next call may set a
            // new one. The call that ends the loop leaves its error to the delete after the block,
            // which also covers a failed list call.
            for (;;) {
                delete err;
                err = nullptr;
                m = nullptr;
                if (qvr_get_data(conn, cluster, spec, &m, &err) != QVR_API_OK || !m) break;
                spec = QVR_ClusterGetNextUnavailableMachine;
                // Each daemon is tested on its own, so one machine can count once for its startd
                // and once for its schedd. A failed read leaves 0, which skips that daemon.
                int runs = 0;
                getInt(conn, m, QVR_MachineStartdRunsHere, runs);
                if (runs) {
                    char* state = getText(conn, m, QVR_MachineStartdState);
                    int running = 0;
                    getInt(conn, m, QVR_MachineStartdRunningJobs, running);
                    // A startd in state Drain is split by its running jobs: 0 counts as drained, 2
                    // as draining. State names not tested here add to no counter.
                    if (stricmp(state, "Down") == 0)
                        ++rec->startd_down;
                    else if (stricmp(state, "Drain") == 0 && running == 0)
                        ++rec->startd_drained;
                    else if (stricmp(state, "Drain") == 0)
                        ++rec->startd_draining;
                    else if (stricmp(state, "Suspend") == 0)
                        ++rec->startd_suspend;
                    std::free(state);
                }
                runs = 0;
                getInt(conn, m, QVR_MachineScheddRunsHere, runs);
                if (runs) {
                    int state = -1;
                    getInt(conn, m, QVR_MachineScheddState, state);
                    if (state == QVR_JOB_MGR_DRAINING)
                        ++rec->schedd_draining;
                    else if (state == QVR_JOB_MGR_DOWN)
                        ++rec->schedd_down;
                    else if (state == QVR_JOB_MGR_DRAINED)
                        ++rec->schedd_drained;
                }
            }
        }
        delete err;
    }

    for (QvRegion** r = regions; r && *r; ++r) {
        Vector<string> managers(0, 5);
        string active;
        (*r)->get_region_mgr_list(managers);
        (*r)->get_activeRegMgr(active);
        bool set = !active.empty() && active != "None";
        bool listEmpty = managers.size() == 0;
        // The empty test comes first so that managers[0] is not read from an empty list. With
        // managers a and b, active a adds to neither counter below, active b adds to both down and
        // alternate, and no active manager adds to down alone.
        bool notFirst = listEmpty || !(active == managers[0]);
        if (!set || listEmpty || notFirst) ++rec->region_manager_down;
        if (set && !listEmpty && notFirst) ++rec->region_manager_alternate;
        ++rec->region_total;
        if (set) ++rec->active_region_manager;
    }
}

void DisplayClusterShortFormat(int show, CLUSTER_STATUS_SHORT* rec) {
    if (show != SHOW_INFO || !rec) return;
    DISPLAY_RECORD* d = dispRecs;
    DISPLAY_RECORD* col1 = &d[DSP_CLUSTER_COL1];
    DISPLAY_RECORD* col2 = &d[DSP_CLUSTER_COL2];
    string t;
    char buf[512];

    t += "Active   ";
    append_number(t, col1, clamp9(rec->total_machine - rec->absent_machine), RIGHT_ADJUSTED);
    std::snprintf(buf, sizeof buf, "/%d\n", clamp9(rec->total_machine));
    t += buf;

    t += "Schedd   ";
    append_number(t, col1, clamp9(rec->schedd_avail), RIGHT_ADJUSTED);
    t += "/";
    append_number(t, col1, clamp9(rec->schedd_total), LEFT_ADJUSTED);
    append_number(t, col2, clamp9(rec->job_steps_in_queue), RIGHT_ADJUSTED);
    t += " job steps\n";

    t += "Startd   ";
    append_number(t, col1, clamp9(rec->startd_avail), RIGHT_ADJUSTED);
    t += "/";
    append_number(t, col1, clamp9(rec->startd_total), LEFT_ADJUSTED);
    append_number(t, col2, clamp9(rec->tasks_running), RIGHT_ADJUSTED);
    t += " running tasks\n";

    t += "RegionMgr";
    append_number(t, col1, clamp9(rec->active_region_manager), RIGHT_ADJUSTED);
    std::snprintf(buf, sizeof buf, "/%d\n", clamp9(rec->region_total));
    t += buf;

    if (rec->startd_standby > 0) {
        std::snprintf(buf, sizeof buf, "\nTotal Computing nodes in Standby (S3) state    %d machines\n\n",
                      rec->startd_standby);
        t += buf;
    }

    // Refreshing first makes the comparison use the latest known manager. Equal names get the
    // one-line message, different names the two-line message that gives both.
    RefreshActiveResd();
    string rm;
    if (strcmpx(activeResd, ResourceManager.c_str()) != 0)
        dprintfToBuf(rm, 3, "The Resource Manager is defined on %s, but is unusable\nAlternate Resource Manager is serving from %s\n",
                     ResourceManager.c_str(), activeResd ? activeResd : "");
    else
        dprintfToBuf(rm, 3, "The Resource Manager is defined on %s\n", activeResd ? activeResd : "");
    t += rm;

    DISPLAY_RECORD* down = &d[DSP_CLUSTER_STATE_DOWN];
    DISPLAY_RECORD* suspend = &d[DSP_CLUSTER_STATE_SUSPEND];
    DISPLAY_RECORD* drained = &d[DSP_CLUSTER_STATE_DRAINED];
    DISPLAY_RECORD* draining = &d[DSP_CLUSTER_STATE_DRAINING];
    DISPLAY_RECORD* alternate = &d[DSP_CLUSTER_STATE_ALTERNATE];
    // Ten blanks, as wide as each label, so that the counts start under their titles.
    const char* blanks = "          ";

    t += "\n\nAbsent:   ";
    append_number(t, down, clamp9(rec->absent_machine), RIGHT_ADJUSTED);
    t += "\n";

    // One block per daemon: its label and the column titles, then the counts
    // under them.
    auto block = [&](const char* label, std::initializer_list<std::pair<DISPLAY_RECORD*, int>> columns) {
        t += label;
        // The separator is empty before the first column and a blank from then on. Both loops
        // follow this rule, which keeps titles and counts aligned.
        const char* sep = "";
        for (const auto& c : columns) {
            t += sep;
            append_title(t, c.first, RIGHT_ADJUSTED);
            sep = " ";
        }
        t += "\n";
        t += blanks;
        sep = "";
        for (const auto& c : columns) {
            t += sep;
            append_number(t, c.first, clamp9(c.second), RIGHT_ADJUSTED);
            sep = " ";
        }
        t += "\n";
    };
    block("Startd:   ", {{down, rec->startd_down}, {suspend, rec->startd_suspend}});
    block("Schedd:   ", {{down, rec->schedd_down}, {drained, rec->schedd_drained}, {draining, rec->schedd_draining}});
    block("RegionMgr:", {{down, rec->region_manager_down}, {alternate, rec->region_manager_alternate}});

    print_line(t.c_str());
}

// ---------------------------------------------------------------- machine groups

void CreateMachineGroupStatusShort(QvMachineGroup* group, MACHINE_GROUP_STATUS_SHORT* rec, QvrConnection* conn) {
    if (!rec) return;
    // As with the cluster record, the previous name must be null or heap memory. With a null group
    // the record is left all zero.
    std::free(rec->machine_group_name);
    std::memset(rec, 0, sizeof *rec);
    if (!group) return;
    rec->machine_group_name = getText(conn, group, QVR_MachineGroupName);
    getInt(conn, group, QVR_MachineGroupScheddAvail, rec->schedd_avail);
    getInt(conn, group, QVR_MachineGroupScheddTotal, rec->schedd_total);
    getInt(conn, group, QVR_MachineGroupScheddTotalJobSteps, rec->schedd_total_job_steps);
    int pending = 0, remove_pending = 0, starting = 0, running = 0;
    getInt(conn, group, QVR_MachineGroupScheddStepPending, pending);
    getInt(conn, group, QVR_MachineGroupScheddStepRemovePending, remove_pending);
    getInt(conn, group, QVR_MachineGroupScheddStepStarting, starting);
    getInt(conn, group, QVR_MachineGroupScheddRunningJobs, running);
    // Four step states are read apart and added up, so 2 pending, 1 starting and 5 running give 8.
    // A state that cannot be read adds 0.
    rec->jobs_scheduled = pending + remove_pending + starting + running;
    getInt(conn, group, QVR_MachineGroupStartdAvail, rec->startd_avail);
    getInt(conn, group, QVR_MachineGroupStartdTotal, rec->startd_total);
    getInt(conn, group, QVR_MachineGroupStartdTotalRunningTasks, rec->startd_total_running_tasks);
    getInt(conn, group, QVR_MachineGroupNumMachs, rec->number_of_machines);
}

void CreateMachineGroupStatusShort(Vector<QvMachine*> machines, MACHINE_GROUP_STATUS_SHORT* rec,
                                   QvrConnection* conn) {
    if (!rec) return;
    std::free(rec->machine_group_name);
    std::memset(rec, 0, sizeof *rec);
    rec->machine_group_name = copyOrDie("OTHERS");
    for (int i = 0; i < machines.size(); ++i) {
        void* m = machines[i];
        if (!m) continue;
        int v = -1;
        getInt(conn, m, QVR_MachineScheddState, v);
        if (v != QVR_JOB_MGR_DOWN) ++rec->schedd_avail;
        // v is set back before each read because getInt keeps the old value on failure. Without
        // the reset, a failed read would add the previous figure to the wrong counter, such as the
        // job total to the scheduled steps.
        v = 0;
        getInt(conn, m, QVR_MachineScheddRunsHere, v);
        if (v) ++rec->schedd_total;
        v = 0;
        getInt(conn, m, QVR_MachineScheddTotalJobs, v);
        rec->schedd_total_job_steps += v;
        int specs[] = {QVR_MachineScheddStepPending, QVR_MachineScheddStepRemovePending,
                       QVR_MachineScheddStepStarting, QVR_MachineScheddStepRunning};
        for (int s : specs) {
            v = 0;
            getInt(conn, m, s, v);
            rec->jobs_scheduled += v;
        }
        char* state = getText(conn, m, QVR_MachineStartdState);
        if (stricmp(state, "Down") != 0) ++rec->startd_avail;
        std::free(state);
        v = 0;
        getInt(conn, m, QVR_MachineStartdRunsHere, v);
        if (v) ++rec->startd_total;
        v = 0;
        getInt(conn, m, QVR_MachineStartdRunningJobs, v);
        rec->startd_total_running_tasks += v;
    }
    rec->number_of_machines = machines.size();
}

void DisplayMachineGroupShortFormat(int show, MACHINE_GROUP_STATUS_SHORT* rec) {
    DISPLAY_RECORD* d = dispRecs;
    string line;
    switch (show) {
    case SHOW_SIZING:
        resize_disp_rec(&d[DSP_MACHINE_GROUP_NAME], rec && rec->machine_group_name ? rec->machine_group_name : "");
        return;
    case SHOW_HEADER: {
        // Schedd and Startd have a single title each, while the info row fills each of them with
        // two cells joined by "/".
        int cols[] = {DSP_MACHINE_GROUP_NAME, DSP_MACHINE_GROUP_SCHEDD, DSP_MACHINE_GROUP_INQ,
                      DSP_MACHINE_GROUP_ACT,  DSP_MACHINE_GROUP_STARTD, DSP_MACHINE_GROUP_RUN,
                      DSP_MACHINE_GROUP_NUMBER_OF_MACHINES};
        for (int c : cols) {
            append_title(line, &d[c], LEFT_ADJUSTED);
            line += " ";
        }
        break;
    }
    case SHOW_INFO: {
        if (!rec) return;
        append_cell(line, &d[DSP_MACHINE_GROUP_NAME], rec->machine_group_name, LEFT_ADJUSTED);
        line += " ";
        // The available count is right-adjusted and the total left-adjusted, so both sit close to
        // the slash between them.
        append_number(line, &d[DSP_MACHINE_GROUP_COL1], p_imax(rec->schedd_avail, 999999), RIGHT_ADJUSTED);
        line += "/";
        append_number(line, &d[DSP_MACHINE_GROUP_COL2], p_imax(rec->schedd_total, 999999), LEFT_ADJUSTED);
        line += " ";
        append_number(line, &d[DSP_MACHINE_GROUP_INQ], p_imax(rec->schedd_total_job_steps, 999999), LEFT_ADJUSTED);
        line += " ";
        append_number(line, &d[DSP_MACHINE_GROUP_ACT], p_imax(rec->jobs_scheduled, 999999), LEFT_ADJUSTED);
        line += " ";
        append_number(line, &d[DSP_MACHINE_GROUP_COL3], p_imax(rec->startd_avail, 999999), RIGHT_ADJUSTED);
        line += "/";
        append_number(line, &d[DSP_MACHINE_GROUP_COL4], p_imax(rec->startd_total, 999999), LEFT_ADJUSTED);
        line += " ";
        append_number(line, &d[DSP_MACHINE_GROUP_RUN], p_imax(rec->startd_total_running_tasks, 999999),
                      LEFT_ADJUSTED);
        line += " ";
        append_number(line, &d[DSP_MACHINE_GROUP_NUMBER_OF_MACHINES], p_imax(rec->number_of_machines, 999999),
                      LEFT_ADJUSTED);
        break;
    }
    default: return;
    }
    print_line(line.c_str());
}

// ---------------------------------------------------------------- topology tables

namespace {

// Counts the machine into slot `number` of a row of `size` slots. Numbers
// outside the row (negative, -1 for none, or past its end) have no slot.
void countInto(SUPER_STATUS* row, int size, int number, const char* prefix, QvMachine* m) {
    if (number < 0 || number >= size) return;
    SUPER_STATUS& s = row[number];
    // A null group marks an unused slot. The first machine names it and zeroes its counters, so
    // number 7 with prefix segment_ becomes segment_007; later machines find the name and just add
    // to the counts.
    if (!s.group) {
        char name[64];
        std::snprintf(name, sizeof name, "%s%03d", prefix, number);
        s.group = copyOrDie(name);
        s.machs_num = 0;
        s.idle_machs = 0;
    }
    ++s.machs_num;
    if (m->get_startd_state() == "Idle") ++s.idle_machs;
}

}  // namespace

// The three rows are independent: a number without a slot in one row does not keep the machine out
// of the others.
void AddToAcrossSuperTable(SUPER_TABLES* t, QvMachine* m) {
    if (!t || !m) return;
    countInto(t->across[0], ACROSS_SUPER_SLOTS, m->get_super_segment(), "segment_", m);
    countInto(t->across[1], ACROSS_SUPER_SLOTS, m->get_shuffle_exchange_segment(), "shuffle_", m);
    countInto(t->across[2], ACROSS_SUPER_SLOTS, m->get_sector(), "sector_", m);
}

void AddToSuperTable(SUPER_TABLES* t, QvMachine* m) {
    if (!t || !m) return;
    countInto(t->supernode, SUPER_NODE_SLOTS, m->get_super_node(), "supernode_", m);
}

// Frees the slot names but not the tables themselves. Setting the names to null allows a second
// call and makes countInto restart the counters when a slot is used again.
void FreeSuperTables(SUPER_TABLES* t) {
    if (!t) return;
    for (auto& row : t->across)
        for (SUPER_STATUS& s : row) {
            std::free(s.group);
            s.group = nullptr;
        }
    for (SUPER_STATUS& s : t->supernode) {
        std::free(s.group);
        s.group = nullptr;
    }
}

// ---------------------------------------------------------------- machine summary

namespace {

// Room for one more entry in a NULL-ended table of `capacity` entries
// (capacity + 1 slots): grows by 32 entries, the new slots zeroed.
template <class T>
void roomFor(T**& table, int count, int& capacity) {
    if (count < capacity) return;
    // A full table of 128 entries grows to 161 slots: 160 entries and the closing NULL. The
    // caller's pointer is replaced only after the check, as realloc returns NULL on failure and
    // keeps the old block.
    T** bigger = static_cast<T**>(std::realloc(table, (size_t)(capacity + 33) * sizeof(T*)));
    if (!bigger) OutOfMemory();
    // realloc leaves the added memory unset. Zeroing from count onwards keeps a NULL behind the
    // next entry stored, which the loops over these tables need to stop.
    std::memset(static_cast<void*>(bigger + count), 0, (size_t)(capacity + 33 - count) * sizeof(T*));
    table = bigger;
    capacity += 32;
}

}  // namespace

// Makes one record per configured machine, in list order, with the report fields zero until
// UpdateMachStatusSummary fills them. Without an API process the result is an empty table, not
// NULL, and still has to be freed.
MACH_STATUS_SUMMARY** CreateMachStatusSummary(QvCluster*) {
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::theApiProcess;
    // Room for every configured machine at once: growing by a few slots at
    // a time copies the table over and over at 100,000 machines.
    int capacity = p ? std::max(128, p->configuredMachines().size()) : 128;
    MACH_STATUS_SUMMARY** table = static_cast<MACH_STATUS_SUMMARY**>(std::calloc(capacity + 1, sizeof(void*)));
    if (!table) OutOfMemory();
    if (!p) return table;
    const Vector<string>& names = p->configuredMachines();
    int count = 0;
    for (int i = 0; i < names.size(); ++i) {
        roomFor(table, count, capacity);
        MACH_STATUS_SUMMARY* rec = static_cast<MACH_STATUS_SUMMARY*>(std::calloc(1, sizeof *rec));
        if (!rec) OutOfMemory();
        RefHold<Machine> found = RefHold<Machine>::adopt(Machine::find_machine(names[i], 1),
                                                         "MACH_STATUS_SUMMARY** CreateMachStatusSummary(QvCluster*)");
        // The cast gives null both when nothing was found and when the object is not a QvMachine;
        // either way the record is built from the list entry.
        QvMachine* m = dynamic_cast<QvMachine*>(found.get());
        if (m) {
            rec->name = copyOrDie(m->getName().c_str());
            rec->submit_only = qvr_machine_submit_only(m) ? 1 : 0;
        } else {
            // A machine the registry does not know is named as the list names it.
            rec->name = copyOrDie(names[i].c_str());
            rec->submit_only = p->isSubmitOnly(names[i]) ? 1 : 0;
        }
        table[count++] = rec;
    }
    return table;
}

// Each name is stored with its position in records_, so it is added before the record is pushed.
// The records are borrowed: the index must not be used once the table has been freed.
MachStatusSummaryIndex::MachStatusSummaryIndex(MACH_STATUS_SUMMARY** summary) {
    for (MACH_STATUS_SUMMARY** s = summary; s && *s; ++s) {
        names_.add((*s)->name, records_.size());
        records_.push_back(*s);
    }
}

MACH_STATUS_SUMMARY* MachStatusSummaryIndex::find(const char* name) const {
    long at = names_.find(name);
    return at < 0 ? nullptr : records_[(size_t)at];
}

// Marks a reporting machine as present and copies its counts; one that is not found goes to
// not_listed, if given. With an index the summary argument is not read, so the index must come
// from the same table. Without one, each call scans the table and takes the first match.
void UpdateMachStatusSummary(MACH_STATUS_SHORT* rec, MACH_STATUS_SUMMARY** summary, Vector<string>* not_listed,
                             const MachStatusSummaryIndex* index) {
    if (!rec) return;
    MACH_STATUS_SUMMARY* found = nullptr;
    if (index) {
        found = index->find(rec->name);
    } else {
        for (MACH_STATUS_SUMMARY** s = summary; s && *s && !found; ++s)
            if (Machine::nameCompare((*s)->name, rec->name) == 0) found = *s;
    }
    if (found) {
        found->resd_present = 1;
        found->schedd_avail = rec->schedd_avail;
        found->startd_avail = rec->startd_avail;
        found->schedd_jobq = rec->schedd_jobq;
        return;
    }
    if (not_listed) not_listed->insert(string(rec->name ? rec->name : ""));
}

namespace {

// Adds one machine to the totals of its architecture and operating system pair, creating the entry
// when the pair is new. It is a template because both row types offer the same getters.
template <class M>
int archOpsysSummary(const M* m, ARCH_OPSYS_SUMMARY*** tablep) {
    if (!tablep || !m) return 0;
    // This refers to the caller's own pointer, so the first allocation and later moves by realloc
    // reach the caller.
    ARCH_OPSYS_SUMMARY**& table = *tablep;
    if (arch_first_call || !table) {
        max_len = 128;
        table = static_cast<ARCH_OPSYS_SUMMARY**>(std::calloc(max_len + 1, sizeof(void*)));
        if (!table) OutOfMemory();
        ARCH_OPSYS_SUMMARY* unknown = static_cast<ARCH_OPSYS_SUMMARY*>(std::calloc(1, sizeof *unknown));
        if (!unknown) OutOfMemory();
        unknown->arch_opsys = copyOrDie("Unknown Arch");
        // Slot 0 is reserved for machines with neither architecture nor operating system, so they
        // need no search and DisplaySummary knows where to look for an unused entry.
        table[0] = unknown;
        cur_len = 1;
        arch_first_call = 0;
    }
    ARCH_OPSYS_SUMMARY* entry = nullptr;
    // Both parts must be empty to land in slot 0. With architecture "A" and no operating system
    // the key is "A/", which gets an entry of its own.
    if (m->get_architecture().empty() && m->get_opsys().empty()) {
        entry = table[0];
    } else {
        string key = m->get_architecture() + "/" + m->get_opsys();
        for (int i = 0; i < cur_len && !entry; ++i)
            if (strcmpx(table[i]->arch_opsys, key.c_str()) == 0) entry = table[i];
        if (!entry) {
            roomFor(table, cur_len, max_len);
            entry = static_cast<ARCH_OPSYS_SUMMARY*>(std::calloc(1, sizeof *entry));
            if (!entry) OutOfMemory();
            entry->arch_opsys = copyOrDie(key.c_str());
            table[cur_len++] = entry;
        }
    }
    ++entry->machine_total;
    entry->schedd_jobq_total += m->get_schedd_total_jobs();
    entry->startd_jobs_running_total += m->get_startd_running();
    return 0;
}

}  // namespace

int AppendToArchOpsysSummary(QvMachine* m, ARCH_OPSYS_SUMMARY*** tablep) { return archOpsysSummary(m, tablep); }
int AppendToArchOpsysSummary(const MachineRow* m, ARCH_OPSYS_SUMMARY*** tablep) { return archOpsysSummary(m, tablep); }

// Run this after all updates: a machine not yet marked present is listed as absent. The tables are
// only read here, and freeing them is left to the caller.
void DisplaySummary(MACH_STATUS_SUMMARY** summary, ARCH_OPSYS_SUMMARY** arch, Vector<string>* not_listed, string,
                    QvCluster*) {
    // 64-bit sums of 32-bit counts cannot overflow; each printed total is
    // clamped into the int range the line shows.
    auto shown = [](int64_t v) {
        return (int)std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, v));
    };
    int64_t machines = 0, jobs = 0, tasks = 0;
    for (ARCH_OPSYS_SUMMARY** a = arch; a && *a; ++a) {
        ARCH_OPSYS_SUMMARY* e = *a;
        // Slot 0 exists from the first append even if no machine needs it, so it is hidden while
        // it is empty.
        if (a == arch && e->machine_total == 0 && strcmpx(e->arch_opsys, "Unknown Arch") == 0) continue;
        dprintfx(0x83, 17, 234, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running tasks\n", e->arch_opsys,
                 shown(e->machine_total), shown(e->schedd_jobq_total), shown(e->startd_jobs_running_total));
        machines += e->machine_total;
        jobs += e->schedd_jobq_total;
        tasks += e->startd_jobs_running_total;
    }
    dprintfx(0x83, 17, 235, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running tasks\n",
             shown(machines), shown(jobs), shown(tasks));
    NewLine();

    RefreshActiveResd();
    // Taken after the refresh, which may free the older string. The absent tests below use it too.
    const char* active = activeResd ? activeResd : "";
    if (strcmpx(activeResd, ResourceManager.c_str()) != 0) {
        dprintfx(3, "The Resource Manager is defined on %1$s, but is unusable\n", ResourceManager.c_str());
        dprintfx(3, "Alternate Resource Manager is serving from %s\n", active);
        NewLine();
    } else {
        dprintfx(3, "The Resource Manager is defined on %1$s\n\n", active);
    }

    int submit_only = 0, absent = 0;
    for (MACH_STATUS_SUMMARY** s = summary; s && *s; ++s) {
        // submit_only is tested first, so such a machine is not counted as absent. The active
        // resource manager is left out as well, even without a report. This pass only counts, to
        // choose the wording of the messages.
        if ((*s)->submit_only == 1)
            ++submit_only;
        else if (!(*s)->resd_present && Machine::nameCompare((*s)->name, active) != 0)
            ++absent;
    }
    if (submit_only > 0) {
        if (submit_only == 1)
            dprintfx(0x83, 17, 78, "The following machine is marked SUBMIT_ONLY\n");
        else
            dprintfx(0x83, 17, 79, "The following machines are marked SUBMIT_ONLY\n");
        for (MACH_STATUS_SUMMARY** s = summary; s && *s; ++s)
            if ((*s)->submit_only == 1) print_line((*s)->name);
        NewLine();
    }
    if (absent > 0) {
        if (absent == 1)
            dprintfx(0x83, 17, 80, "The following machine is absent\n");
        else
            dprintfx(0x83, 17, 81, "The following %1$d machines are marked absent\n", absent);
        // This test must stay equal to the counting one above, or the number announced would
        // differ from the names printed.
        for (MACH_STATUS_SUMMARY** s = summary; s && *s; ++s)
            if ((*s)->submit_only != 1 && !(*s)->resd_present && Machine::nameCompare((*s)->name, active) != 0)
                print_line((*s)->name);
        NewLine();
    } else {
        dprintfx(0x83, 17, 2, "All machines on the machine_list are present.\n");
    }

    // A null list and an empty one are treated alike: the section is left out.
    if (not_listed && not_listed->size() > 0) {
        NewLine();
        if (not_listed->size() == 1)
            dprintfx(0x83, 17, 83, "The following machine is present, but not on the machine_list.\n");
        else
            dprintfx(0x83, 17, 84, "The following %1$d machines are present, but not on the machine_list.\n",
                     not_listed->size());
        for (int i = 0; i < not_listed->size(); ++i) print_line((*not_listed)[i].c_str());
    }
}

// Frees the names, the records and the table, up to the closing NULL. The caller's pointer is left
// dangling, and so are the records held by an index.
void FreeMachStatusSummary(MACH_STATUS_SUMMARY** summary) {
    if (!summary) return;
    for (MACH_STATUS_SUMMARY** s = summary; *s; ++s) {
        std::free((*s)->name);
        std::free(*s);
    }
    std::free(summary);
}

void FreeArchOpsysSummary(ARCH_OPSYS_SUMMARY** table) {
    if (table) {
        for (ARCH_OPSYS_SUMMARY** a = table; *a; ++a) {
            std::free((*a)->arch_opsys);
            std::free(*a);
        }
        std::free(table);
    }
    // The reset runs even for a null table. Without it, the next append through a pointer the
    // caller had kept would write into the freed table.
    cur_len = 0;
    max_len = 128;
    arch_first_call = 1;
}

// ---------------------------------------------------------------- regions

void DisplayRegionFormat(REGION_STATUS* status) {
    // A null status asks for the dividing line. In a real record, missing texts print as empty.
    if (!status) {
        dprintfx(0x83, 17, 74,
                 "===============================================================================\n");
        return;
    }
    dprintfx(3, "%s: %s\n", status->name ? status->name : "", status->active_region_mgr ? status->active_region_mgr : "");
}

// The long cluster report of qvrstatus (-l at cluster level): the machines
// that are not available, the absent machines, which resource manager serves
// and which region manager serves each region.
#include <cstdlib>
#include <cstring>

#include "Dprintf.h"
#include "Machine.h"
#include "QvCluster.h"
#include "QvRegion.h"
#include "QvrApi.h"
#include "ResourceManagerApiProcess.h"
#include "qvrstatus.h"

namespace {

// Null becomes an empty string, so the result can always be printed. It is released with
// std::free, by freeList or FreeClusterStatusLong.
char* copyText(const char* s) {
    char* c = strdupx(s ? s : "");
    if (!c) OutOfMemory();
    return c;
}

// The extra zeroed slot ends the list. Since the others start as null too, a list that is only
// partly filled can still be walked and freed.
char** newList(int n) {
    char** l = static_cast<char**>(std::calloc((size_t)n + 1, sizeof(char*)));
    if (!l) OutOfMemory();
    return l;
}

// Takes the pointer by reference and clears it, so freeing the same list again does nothing.
void freeList(char**& list) {
    for (char** p = list; p && *p; ++p) std::free(*p);
    std::free(list);
    list = nullptr;
}

// A failed query counts as 0, and its error is deleted without being printed.
int intOf(QvrConnection* conn, void* object, int spec) {
    QvError* err = nullptr;
    int v = 0;
    if (qvr_get_data(conn, object, spec, &v, &err) != QVR_API_OK) v = 0;
    delete err;
    return v;
}

// The text belongs to the caller, who frees it or stores it in the record; null means that the
// query failed.
char* textOf(QvrConnection* conn, void* object, int spec) {
    QvError* err = nullptr;
    char* v = nullptr;
    if (qvr_get_data(conn, object, spec, &v, &err) != QVR_API_OK) v = nullptr;
    delete err;
    return v;
}

// Walks the cluster's unavailable machines; `each` gets every one.
template <class F>
void walkUnavailable(QvrConnection* conn, QvCluster* cluster, F each) {
    QvError* err = nullptr;
    void* list = nullptr;
    int rc = qvr_get_data(conn, cluster, QVR_ClusterGetUnavailableMachineList, &list, &err);
    delete err;
    if (rc != QVR_API_OK) return;
    // The first request starts the walk and the later ones move it on. A failure or a null machine
    // ends it.
    int spec = QVR_ClusterGetFirstUnavailableMachine;
    for (;;) {
        void* m = nullptr;
        err = nullptr;
        rc = qvr_get_data(conn, cluster, spec, &m, &err);
        delete err;
        if (rc != QVR_API_OK || !m) return;
        spec = QVR_ClusterGetNextUnavailableMachine;
        each(m);
    }
}

const char* scheddText(int state) {
    switch (state) {
    case QVR_JOB_MGR_AVAIL: return "Avail";
    case QVR_JOB_MGR_DRAINED: return "Drained";
    case QVR_JOB_MGR_DRAINING: return "Draining";
    case QVR_JOB_MGR_DOWN: return "Down";
    default: return "Unknown";
    }
}

}  // namespace

void FreeClusterStatusLong(CLUSTER_STATUS_LONG* rec) {
    if (!rec) return;
    freeList(rec->unavailable_machine_names);
    freeList(rec->unavailable_machine_schedd_states);
    freeList(rec->unavailable_machine_startd_states);
    freeList(rec->absent_machine_names);
    std::free(rec->central_manager);
    std::free(rec->resource_manager);
    std::free(rec->cluster_name);
    // Cleared like the lists, so that the record can be filled or freed again.
    rec->central_manager = rec->resource_manager = rec->cluster_name = nullptr;
}

void CreateClusterStatusLong(QvCluster* cluster, CLUSTER_STATUS_LONG* rec, string cluster_name, QvrConnection* conn) {
    if (!rec) return;
    // The old contents are freed first, so a new record must be zeroed before its first use; stray
    // pointers in it would be passed to free.
    FreeClusterStatusLong(rec);
    rec->cluster_name = copyText(cluster_name.c_str());
    // Without a cluster only the name is set. The lists stay null, which the display takes as
    // empty.
    if (!cluster) return;

    QvError* err = nullptr;
    char** absent = nullptr;
    if (qvr_get_data(conn, cluster, QVR_ClusterMachineAbsentList, &absent, &err) != QVR_API_OK) {
        if (err) err->explain(1);
        std::exit(1);
    }
    delete err;
    // The record takes over this list and later frees each string and the array.
    rec->absent_machine_names = absent;
    rec->resource_manager = textOf(conn, cluster, QVR_ClusterResourceManager);

    int n = 0;
    // The machines are walked twice: this pass counts them to size the three lists, the next one
    // fills them.
    walkUnavailable(conn, cluster, [&n](void*) { ++n; });
    rec->unavailable_machine_names = newList(n);
    rec->unavailable_machine_schedd_states = newList(n);
    rec->unavailable_machine_startd_states = newList(n);
    int i = 0;
    walkUnavailable(conn, cluster, [&](void* m) {
        if (i >= n) return;  // the walk is the same list both times
        char* name = textOf(conn, m, QVR_MachineName);
        // Every slot needs a string, even an empty one: the display and freeList stop at the first
        // null, so a gap would hide the rows after it and leave their strings unfreed.
        rec->unavailable_machine_names[i] = name ? name : copyText("");
        if (!intOf(conn, m, QVR_MachineScheddRunsHere))
            rec->unavailable_machine_schedd_states[i] = copyText("NC");
        else
            rec->unavailable_machine_schedd_states[i] = copyText(scheddText(intOf(conn, m, QVR_MachineScheddState)));
        if (!intOf(conn, m, QVR_MachineStartdRunsHere)) {
            rec->unavailable_machine_startd_states[i] = copyText("NC");
        } else {
            char* state = textOf(conn, m, QVR_MachineStartdState);
            // "Drain" is split by the number of running jobs: 2 give "Draining", 0 gives
            // "Drained". A failed count reads as 0 and so also gives "Drained".
            if (state && stricmp(state, "Drain") == 0) {
                std::free(state);
                state = copyText(intOf(conn, m, QVR_MachineStartdRunningJobs) != 0 ? "Draining" : "Drained");
            }
            rec->unavailable_machine_startd_states[i] = state ? state : copyText("");
        }
        ++i;
    });
}

void DisplayClusterLongFormat(int show, CLUSTER_STATUS_LONG* rec, QvRegion** regions) {
    if (!rec) return;
    DISPLAY_RECORD* name_col = &dispRecs[DSP_CLUSTER_MACHINE_NAME];
    DISPLAY_RECORD* schedd_col = &dispRecs[DSP_CLUSTER_SCHEDD_STATE];
    DISPLAY_RECORD* startd_col = &dispRecs[DSP_CLUSTER_STARTD_STATE];
    // The sizing pass prints nothing and widens only the name column. It has to come before the
    // SHOW_INFO pass for the longest name to fit.
    if (show == SHOW_SIZING) {
        for (char** p = rec->unavailable_machine_names; p && *p; ++p) resize_disp_rec(name_col, *p);
        return;
    }
    if (show != SHOW_INFO) return;

    string t;
    char** names = rec->unavailable_machine_names;
    if (names && names[0]) {
        append_title(t, name_col, LEFT_ADJUSTED);
        t += " schedd   startd\n";
        for (int i = 0; names[i]; ++i) {
            append_cell(t, name_col, names[i], LEFT_ADJUSTED);
            t += " ";
            append_cell(t, schedd_col, rec->unavailable_machine_schedd_states[i], LEFT_ADJUSTED);
            t += " ";
            append_cell(t, startd_col, rec->unavailable_machine_startd_states[i], LEFT_ADJUSTED);
            t += " \n";
        }
        t += "\n";
    }

    int absent = 0;
    for (char** p = rec->absent_machine_names; p && *p; ++p) ++absent;
    if (absent) {
        string line;
        dprintfToBuf(line, 0x83, 17, 400, "%1$d machines are absent:\n", absent);
        t += line;
        for (char** p = rec->absent_machine_names; *p; ++p) {
            t += "    ";
            t += *p;
            t += "\n";
        }
        t += "\n";
    }

    // Done before activeResd is read, as the next lines compare it with the configured manager to
    // choose the message.
    RefreshActiveResd();
    string rm;
    if (strcmpx(activeResd, ResourceManager.c_str()) != 0)
        dprintfToBuf(rm, 0x83, 17, 401,
                     "The Resource Manager is defined on %1$s, but is unusable\nAlternate Resource Manager is serving "
                     "from %2$s.\n",
                     ResourceManager.c_str(), activeResd ? activeResd : "");
    else
        dprintfToBuf(rm, 0x83, 17, 402, "The Resource Manager is defined on %1$s.\n\n", activeResd ? activeResd : "");
    t += rm;
    t += "\n\n";

    for (QvRegion** r = regions; r && *r; ++r) {
        Vector<string> managers(0, 5);
        string active;
        (*r)->get_region_mgr_list(managers);
        (*r)->get_activeRegMgr(active);
        string name = (*r)->get_name();
        string first = managers.size() > 0 ? managers[0] : string("");
        // The name "None" counts as no active manager, just like an empty one.
        bool set = !active.empty() && active != "None";
        bool same = managers.size() > 0 && Machine::nameCompare(active, first) == 0;
        string line;
        // With managers A and B and B active, the output says that A is defined but unusable, then
        // that B is serving as the alternate. With "None" active, the second line says that no
        // manager serves the region.
        if (set && same)
            dprintfToBuf(line, 0x83, 17, 403, "The Region Manager for %1$s is defined on %2$s.\n", name.c_str(),
                         active.c_str());
        else
            dprintfToBuf(line, 0x83, 17, 404, "The Region Manager for %1$s is defined on %2$s but is unusable.\n",
                         name.c_str(), first.c_str());
        t += line;
        if (!set) {
            dprintfToBuf(line, 0x83, 17, 405, "There is no Region Manager serving %1$s.\n", name.c_str());
            t += line;
        } else if (managers.size() > 0 && !same) {
            dprintfToBuf(line, 0x83, 17, 406, "Alternate Region Manager is serving from %1$s.\n", active.c_str());
            t += line;
        }
    }
    // The report has been collected in t and is printed in one call.
    print_line(t.c_str());
}

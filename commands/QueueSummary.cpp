// The job queue summary (-S) and the workload statistics (-w) of qvrq.
#include <cstdlib>
#include <cstring>

#include "Dprintf.h"
#include "Job.h"
#include "QvMachine.h"
#include "QvrApi.h"
#include "Step.h"
#include "ZrcStat.h"
#include "qvrq.h"

namespace qvrq {

namespace {

void noStatus() { dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName); }

// Prints one machine's figures and returns 0, or returns -1 and prints nothing when there is no
// object. The casts to long long match the %lld in the texts; the other figures are passed as they
// are to %d.
int DisplayZrcStatInfo(const char* host, ZrcStat* z) {
    if (!z) return -1;
    dprintfx(0x83, 14, 410, "%1$s", host);
    dprintfx(3, ":\n");
    dprintfx(0x83, 14, 447, "\tResource: CPU\n");
    dprintfx(0x83, 14, 448, "\t\tsnapshot: %1$d\n", z->cpu_snapshot);
    dprintfx(0x83, 14, 449, "\t\ttotal: %1$lld\n", (long long)z->cpu_total);
    dprintfx(0x83, 14, 450, "\tResource: Real Memory\n");
    dprintfx(0x83, 14, 448, "\t\tsnapshot: %1$d\n", z->real_snapshot);
    dprintfx(0x83, 14, 451, "\t\thigh water: %1$lld\n", (long long)z->real_high_water);
    dprintfx(0x83, 14, 805, "\tResource: Virtual Memory\n");
    dprintfx(0x83, 14, 806, "\t\tsnapshot: %1$lld\n", (long long)z->virtual_snapshot);
    dprintfx(0x83, 14, 451, "\t\thigh water: %1$lld\n", (long long)z->virtual_high_water);
    dprintfx(0x83, 14, 808, "\tResource: Large Page Memory\n");
    dprintfx(0x83, 14, 448, "\t\tsnapshot: %1$d\n", z->large_page_snapshot);
    return 0;
}

// 2512-301 for the startd on `host`, then the cause the error object names.
void startdDown(const char* host, QvError* err) {
    dprintfx(0x83, 17, 113, "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName, "Quov_startd", host);
    // The cause is optional: with no error object, or an empty cause, the first message stands
    // alone.
    if (err && !err->cause().empty()) dprintfx(3, "%s.\n", err->cause().c_str());
}

}  // namespace

void DisplayJobSummaryInfo(QvrConnection* conn, void** objs, int count, int minor) {
    // A missing array ends the whole command with status 1, whereas an array without entries is
    // reported as no job status.
    if (!objs) std::exit(1);
    int sw = 0, sp = 0, sr = 0, sh = 0, se = 0, grand = 0;
    // Stops at count or at the first null entry, whichever comes first.
    for (int i = 0; i < count && objs[i]; ++i) {
        // The counts start from zero for each object, so no figure is carried over from the one
        // before.
        int waiting = 0, running = 0, pending = 0, held = 0, preempted = 0;
        char* name = nullptr;
        QvError* err = nullptr;
        qvr_get_data(conn, objs[i], QVR_JobSummaryWaitingCount, &waiting, &err);
        qvr_get_data(conn, objs[i], QVR_JobSummaryRunningCount, &running, &err);
        qvr_get_data(conn, objs[i], QVR_JobSummaryPendingCount, &pending, &err);
        qvr_get_data(conn, objs[i], QVR_JobSummaryHeldCount, &held, &err);
        qvr_get_data(conn, objs[i], QVR_JobSummaryPreemptedCount, &preempted, &err);
        qvr_get_data(conn, objs[i], QVR_JobSummaryName, &name, &err);
        delete err;
        // The queue length is the sum of the five states: 3 waiting, 1 pending and 2 running give
        // 6.
        int total = waiting + pending + running + held + preempted;
        // For QRY_TOTAL the lines of the single objects are left out, but their counts still go
        // into the total.
        if (minor != QRY_TOTAL)
            dprintfx(0x83, 14, 836,
                     "%1$s: %2$d job steps in queue, %3$d waiting, %4$d pending, %5$d running, %6$d held, %7$d "
                     "preempted.\n",
                     name ? name : "", total, waiting, pending, running, held, preempted);
        // The name belongs to this loop and is released only after the line that prints it.
        std::free(name);
        sw += waiting;
        sp += pending;
        sr += running;
        sh += held;
        se += preempted;
        grand += total;
    }
    // Tests the sum and not the number of objects, so objects whose counts are all zero also end
    // in the message that there is nothing to report.
    if (grand != 0)
        dprintfx(0x83, 14, 836,
                 "%1$s: %2$d job steps in queue, %3$d waiting, %4$d pending, %5$d running, %6$d held, %7$d "
                 "preempted.\n",
                 "Total", grand, sw, sp, sr, sh, se);
    else
        noStatus();
}

// Asks the startd of the first host only, and the heading names the first step only, while the
// filter is given the whole list. The return value is 0 even after a failure, which is passed on
// through set_rc(1).
int ProcessZrcStat(QvrConnection* conn, char** hosts, char** steps) {
    const char* host = hosts && hosts[0] ? hosts[0] : "";
    QvrQuery* q = nullptr;
    QvError* err = nullptr;
    qvr_query_filter f;
    f.filter_type = QVR_QUERY_STEPID;
    f.list = steps;
    int rc = qvr_query_set(conn, &q, QVR_ZRCSTAT_QUERY, steps ? 1 : 0, &f, &err);
    void** objs = nullptr;
    // The data is asked for only when the filter was accepted, so both calls share the error
    // branch below.
    if (rc == QVR_API_OK) rc = qvr_query_get_data(conn, q, QVR_QUERY_STARTD, host, &objs, &err);
    if (rc != QVR_API_OK) {
        if (rc == QVR_API_COMM_ERROR) startdDown(host, err);
        else if (err) err->explain(1);
        set_rc(1);
    } else if (objs && objs[0]) {
        // Step hostA.12.0 on host nodeB is headed hostA.12.0@nodeB.
        std::string id = std::string(steps && steps[0] ? steps[0] : "") + "@" + host;
        dprintfx(0x83, 14, 446, "=============== Job Step %1$s ===============\n", id.c_str());
        DisplayZrcStatInfo(host, static_cast<ZrcStat*>(objs[0]));
    } else {
        noStatus();
    }
    delete err;
    // The error is released and cleared before the clean-up call, which gets an empty slot of its
    // own to fill.
    err = nullptr;
    if (q) qvr_query_free_data(conn, &q, &err);
    delete err;
    return 0;
}

int ProcessJobsForZrcStat(QvrConnection* conn, Job** jobs) {
    // Tells a list without running steps, which gets one closing message, from running steps that
    // merely returned no data, which are reported machine by machine.
    bool found = false;
    // One query object serves every step and is released once at the end; each running step sets
    // its own filter on it.
    QvrQuery* q = nullptr;
    for (int i = 0; jobs && jobs[i]; ++i) {
        Job* j = jobs[i];
        Job::StepCursor cur;
        for (JobStep* js = j->getFirstJobStep(cur); js; js = j->getNextJobStep(cur)) {
            Step* s = dynamic_cast<Step*>(js);
            if (!s || s->state() != STATE_RUNNING) continue;
            found = true;
            dprintfx(0x83, 14, 446, "=============== Job Step %1$s ===============\n", s->id().c_str());
            // The filter takes a list of writable strings, so the id is copied. The copy is
            // released only after the machine loop, because the filter's list points to it during
            // the queries.
            char* id = strdupx(s->id().c_str());
            char* list[2] = {id, nullptr};
            qvr_query_filter f;
            f.filter_type = QVR_QUERY_STEPID;
            f.list = list;
            QvError* err = nullptr;
            if (qvr_query_set(conn, &q, QVR_ZRCSTAT_QUERY, 1, &f, &err) != QVR_API_OK) {
                if (err) err->explain(1);
                delete err;
                std::free(id);
                set_rc(1);
                return -1;
            }
            Step::MachineCursor mc;
            for (QvMachine* m = s->getFirstMachine(mc); m; m = s->getNextMachine(mc)) {
                // Drops the error of the previous machine, so each query starts with none. The one
                // left by the last machine is released after the loop.
                delete err;
                err = nullptr;
                void** objs = nullptr;
                string host = m->getName();
                // A failure on one machine is reported and sets the command's status, but the loop
                // goes on to the remaining machines.
                int rc = qvr_query_get_data(conn, q, QVR_QUERY_STARTD, host.c_str(), &objs, &err);
                if (rc == QVR_API_COMM_ERROR) {
                    startdDown(host.c_str(), err);
                    set_rc(1);
                } else if (rc != QVR_API_OK) {
                    if (err) err->explain(1);
                    set_rc(1);
                } else if (objs && objs[0]) {
                    DisplayZrcStatInfo(host.c_str(), static_cast<ZrcStat*>(objs[0]));
                } else {
                    noStatus();
                }
            }
            delete err;
            std::free(id);
        }
    }
    if (!found) noStatus();
    if (q) {
        QvError* err = nullptr;
        qvr_query_free_data(conn, &q, &err);
        delete err;
    }
    return 0;
}

}  // namespace qvrq

/*
 * Runs the schedule of the power policies as a chain of queued entries in which a START or END
 * entry makes its successor. enqueueChain puts in a START; when it falls due, process takes it
 * out, starts a pass on another thread and queues the END, which in turn queues the next START.
 * The manager's chain_queued mark tells whether such a chain is alive and belongs under list_mtx,
 * as does node_list. Entries are reference counted: the queue owns one reference on an entry, and
 * the entry owns one on its manager.
 */
#include "TimerQueues.h"

#include <string.h>

#include <mutex>
#include <new>
#include <vector>

#include "Clock.h"
#include "Dprintf.h"
#include "PowerPolicy.h"
#include "RefHold.h"
#include "Thread.h"

PowerPolicyObject::PowerPolicyObject(PowerPolicyManager* manager, time_t when, int phase)
    : power_mgm(manager), power_management_start_time(when), power_management_phase(phase) {
    if (power_mgm) power_mgm->get_ref(__PRETTY_FUNCTION__);
}

PowerPolicyObject::~PowerPolicyObject() {
    if (power_mgm) power_mgm->rel_ref(__PRETTY_FUNCTION__);
}

int PowerPolicyStartTimeCompare(Context* a, Context* b) {
    PowerPolicyObject* x = static_cast<PowerPolicyObject*>(a);
    PowerPolicyObject* y = static_cast<PowerPolicyObject*>(b);
    if (x->power_management_start_time != y->power_management_start_time)
        return x->power_management_start_time < y->power_management_start_time ? -1 : 1;
    // An entry without a manager counts as duration 0. Of two entries due at 5000 with durations
    // 30 and 60, dx is 30 and dy is 60, which gives -1.
    int dx = x->power_mgm ? x->power_mgm->power_management_duration : 0;
    int dy = y->power_mgm ? y->power_mgm->power_management_duration : 0;
    return dx < dy ? -1 : (dx > dy ? 1 : 0);
}

time_t PowerPolicyQueue::get_timestamp(Context* entry) {
    return static_cast<PowerPolicyObject*>(entry)->power_management_start_time;
}

void PowerPolicyQueue::releaseEntries() {
    std::vector<Context*> entries;
    // The entries are gathered first and dequeued afterwards, so the queue does not change under
    // the scan. Only a successful dequeue yields the reference; the temporary adopted hold
    // releases it at once.
    scan(&CollectTimerQueueObjs, &entries, nullptr);
    for (Context* e : entries)
        if (dequeue(e) == 0) RefHold<Context>::adopt(e, __PRETTY_FUNCTION__);
}

int PowerPolicyQueue::enqueuePolicy(PowerPolicyObject* entry) {
    entry->get_ref(__PRETTY_FUNCTION__);
    int rc = enqueue(entry);
    if (rc != 0) RefHold<Context>::adopt(entry, __PRETTY_FUNCTION__);  // not queued: the reference goes
    return rc;
}

int PowerPolicyQueue::process(Context* entry) {
    static const char* const who = "virtual int PowerPolicyQueue::process(Context*)";
    PowerPassHold handling;
    if (dequeue(entry) != 0) {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: Can't dequeue %p from the power policy queue\n", (void*)entry);
        return 0;
    }
    // The queue's reference on the entry ends here.
    RefHold<Context> held = RefHold<Context>::adopt(entry, __PRETTY_FUNCTION__);
    // `held` keeps the entry, and through it the manager, until the return. It is declared before
    // `list_hold`, so the mutex is unlocked before what may be the manager's last reference goes.
    PowerPolicyObject* p = static_cast<PowerPolicyObject*>(entry);
    PowerPolicyManager* pm = p->power_mgm;
    if (!pm) return 0;
    const time_t now = Clock::power().now();
    const int phase = p->power_management_phase;
    const int duration = pm->power_management_duration;
    const bool chain = phase == POWER_POLICY_START || phase == POWER_POLICY_END;
    char text[32];
    // The node list and the chain's mark under the list's own mutex, not the
    // manager's lock: a running pass of this manager holds that lock, and
    // the queue does not wait for it.
    std::lock_guard<std::mutex> list_hold(pm->list_mtx);
    if (pm->node_list.size() == 0) {
        // LAST entries stand outside the chain and leave the mark alone.
        if (chain) pm->chain_queued = false;
        dprintfx(D_FULLDEBUG, "%p: No machine need to change power state.\n", (void*)pm);
        return 0;
    }
    dprintfx(D_FULLDEBUG, "%s: total %d nodes in the list\n", who, pm->node_list.size());
    for (int i = 0; i < pm->node_list.size(); ++i) dprintfx(D_FULLDEBUG, "[%d] %s\n", i, pm->node_list[i].c_str());

    // The phase goes to the heap because the thread may run on after this call; once the start
    // succeeds, nothing here touches it again.
    int* arg = new (std::nothrow) int(phase);
    if (!arg) {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: %s: no memory space~\n", who);
    } else {
        // Taken before the start, so the manager is held from the thread's first moment. After a
        // failed start the hold's destructor drops it.
        RefHold<PowerPolicyManager> thread_ref(pm, who);  // the thread's, released when it ends
        int rc = startPowerPass(&PowerPolicyThread, pm, arg, "PowerPolicyThread");
        Thread::logStart(rc, who);
        if (rc < 0) {
            dprintfx(D_ALWAYS, "ENERGY: ERROR: Can't spawn new thread for the policy timer!\n");
            delete arg;
        } else {
            thread_ref.release();
        }
    }

    // The follow-up, whether or not the pass could start: the schedule goes on.
    if (phase == POWER_POLICY_START) {
        // Counted from now, not from the entry's due time: processed at 1000 with a duration of
        // 30, the END falls due at 1000 + 1800 = 2800.
        const time_t end = now + (time_t)duration * 60;
        int rc = enqueuePolicy(new PowerPolicyObject(pm, end, POWER_POLICY_END));
        if (rc != 0) pm->chain_queued = false;
        dprintfx(D_FULLDEBUG, "%s: enqueue the duration end object, now = %d, dur = %d, dur_end = %d, %s", who,
                 (int)now, duration, (int)end, ctime_r(&end, text) ? text : "\n");
    } else if (phase == POWER_POLICY_END) {
        const time_t next = pm->power_recurring.nextOccurrence(now);
        // No next occurrence (0 or less) counts as a failed enqueue, so the mark does not claim a
        // chain that has ended.
        int rc = next > 0 ? enqueuePolicy(new PowerPolicyObject(pm, next, POWER_POLICY_START)) : -1;
        if (rc != 0) pm->chain_queued = false;
        dprintfx(D_FULLDEBUG, "%s: enqueue the duration next time object, now = %d, next_time = %d, %s", who, (int)now,
                 (int)next, ctime_r(&next, text) ? text : "\n");
    } else if (phase == POWER_POLICY_LAST_START) {
        dprintfx(D_FULLDEBUG, "%s: is the POWER_POLICY_LAST_START phase\n", who);
    } else if (phase == POWER_POLICY_LAST_END) {
        dprintfx(D_FULLDEBUG, "%s: is the POWER_POLICY_LAST_END phase\n", who);
    }
    dprintfx(D_FULLDEBUG, "%s: dur = %d, phase = %d, now = %s", who, duration, phase,
             ctime_r(&now, text) ? text : "\n");
    return 0;
}

int PowerPolicyQueue::enqueueChain(PowerPolicyManager* pm, time_t when, PowerPolicyObject** made) {
    if (!pm) return -1;
    PowerPolicyObject* obj = new PowerPolicyObject(pm, when, POWER_POLICY_START);
    if (made) *made = obj;
    int rc = enqueuePolicy(obj);
    // Set only after success; on failure the mark keeps its earlier value.
    if (rc == 0) pm->chain_queued = true;
    return rc;
}

int printqueue(Context* entry, void* a1, void* a2) {
    PowerPolicyObject* p = static_cast<PowerPolicyObject*>(entry);
    const time_t t = p->power_management_start_time;
    char text[32];
    dprintfx(D_FULLDEBUG, "ENERGY: printqueue(): (%p, %p, %p) %d, %d, %u, %s", (void*)entry, a1, a2,
             p->power_mgm ? p->power_mgm->power_management_duration : 0, p->power_management_phase, (unsigned)t,
             ctime_r(&t, text) ? text : "\n");
    return 0;
}

int CollectTimerQueueObjs(Context* entry, void* out, void*) {
    static_cast<std::vector<Context*>*>(out)->push_back(entry);
    return 0;
}

#include "TimerQueues.h"

#include <vector>

#include "Dprintf.h"
#include "PowerPolicy.h"
#include "RefHold.h"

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
    int dx = x->power_mgm ? x->power_mgm->power_management_duration : 0;
    int dy = y->power_mgm ? y->power_mgm->power_management_duration : 0;
    return dx < dy ? -1 : (dx > dy ? 1 : 0);
}

time_t PowerPolicyQueue::get_timestamp(Context* entry) {
    return static_cast<PowerPolicyObject*>(entry)->power_management_start_time;
}

namespace {

int collectEntry(Context* entry, void* out, void*) {
    static_cast<std::vector<Context*>*>(out)->push_back(entry);
    return 0;
}

}  // namespace

void PowerPolicyQueue::releaseEntries() {
    std::vector<Context*> entries;
    scan(&collectEntry, &entries, nullptr);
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
    if (dequeue(entry) != 0) {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: Can't dequeue %p from the power policy queue\n", (void*)entry);
        return 0;
    }
    // The queue's reference on the entry ends here.
    RefHold<Context> held = RefHold<Context>::adopt(entry, __PRETTY_FUNCTION__);
    PowerPolicyObject* p = static_cast<PowerPolicyObject*>(entry);
    dprintfx(D_FULLDEBUG, "%s: power policy entry %p (phase %d) fell due; power policy passes are not run.\n",
             __PRETTY_FUNCTION__, (void*)entry, p->power_management_phase);
    return 0;
}

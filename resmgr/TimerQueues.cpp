#include "TimerQueues.h"

#include "Dprintf.h"
#include "PowerPolicy.h"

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

int PowerPolicyQueue::process(Context* entry) {
    if (dequeue(entry) != 0) {
        dprintfx(D_ALWAYS, "ENERGY: ERROR: Can't dequeue %p from the power policy queue\n", (void*)entry);
        return 0;
    }
    PowerPolicyObject* p = static_cast<PowerPolicyObject*>(entry);
    dprintfx(D_FULLDEBUG, "%s: power policy entry %p (phase %d) fell due; power policy passes are not run.\n",
             __PRETTY_FUNCTION__, (void*)entry, p->power_management_phase);
    return 0;
}

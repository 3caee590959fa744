// The power policy queue: a time-ordered queue of window starts and ends of
// the power policies (PowerPolicyObject entries), processed on the timer
// thread when they fall due on the power clock (Clock.h). Lock order inside
// process: a manager's list_mtx, then the queue's lock.
#ifndef QV_RESMGR_TIMERQUEUES_H
#define QV_RESMGR_TIMERQUEUES_H

#include <time.h>

#include "Context.h"
#include "TimeDelayQueue.h"

class PowerPolicyManager;

enum PowerPolicyPhase {
    POWER_POLICY_START = 0,
    POWER_POLICY_END = 1,
    POWER_POLICY_LAST_START = 2,
    POWER_POLICY_LAST_END = 3
};

// One entry: a manager (referenced), when it falls due and what happens then.
// The queue holds one reference on each entry it holds (enqueuePolicy).
class PowerPolicyObject : public Context {
public:
    PowerPolicyObject(PowerPolicyManager* manager, time_t when, int phase);
    ~PowerPolicyObject() override;
    int encode(QvStream&) override { return 1; }

    PowerPolicyManager* power_mgm;
    time_t power_management_start_time;
    int power_management_phase;
};

// Earlier start first; at equal times the shorter duration first.
int PowerPolicyStartTimeCompare(Context* a, Context* b);

class PowerPolicyQueue : public TimeDelayQueue {
public:
    PowerPolicyQueue() : TimeDelayQueue(&PowerPolicyStartTimeCompare) { followPowerClock(); }
    ~PowerPolicyQueue() override {
        destroy();
        releaseEntries();
    }
    // Removes every entry and releases the queue's reference on it.
    void releaseEntries();

    // Enqueues an entry with the queue's reference on it; the enqueue result.
    int enqueuePolicy(PowerPolicyObject* entry);
    // Enqueues the START entry of a manager's chain due at `when` and marks
    // the chain queued; the caller holds the manager's list_mtx.
    int enqueueChain(PowerPolicyManager* pm, time_t when, PowerPolicyObject** made = nullptr);

    void set_timestamp(Context*) override {}
    time_t get_timestamp(Context* entry) override;
    // An entry fell due: dequeued, its window's pass started on a thread of
    // its own (PowerPolicyThread) and the chain's next entry made: a START
    // makes the END at now plus the window's length, an END the next START.
    // A manager without nodes ends its chain; the LAST pair makes nothing.
    int process(Context* entry) override;
};

// scan functions: logs one entry; appends the entry to a std::vector<Context*>.
int printqueue(Context* entry, void* a1, void* a2);
int CollectTimerQueueObjs(Context* entry, void* out, void* unused);

#endif

// rmdSchedulerRegistrationManager: the keeper of the external schedulers'
// registrations and the one entry point through which every part of the
// daemon hands an event to them (queueEvent). Callers hold `lock` for
// writing around queueEvent (traced as "scheduler_registrations"; it is the
// innermost lock of the daemon).
//
// In this build no scheduler can register yet: queueEvent logs the event
// (its kind and, for machine events, the machine) and releases it, and the
// registrations file is not read.
#ifndef QV_RESMGR_RMDSCHEDULERREGISTRATIONMANAGER_H
#define QV_RESMGR_RMDSCHEDULERREGISTRATIONMANAGER_H

#include <atomic>
#include <functional>
#include <mutex>

#include "QvString.h"
#include "Semaphore.h"

class RmEvent;

class rmdSchedulerRegistrationManager {
public:
    rmdSchedulerRegistrationManager();
    ~rmdSchedulerRegistrationManager();

    // Takes the event over. Caller holds `lock` for writing.
    void queueEvent(RmEvent* event);
    // Reads the registrations file of the spool directory; 0.
    int loadSchedulerRegistrations();

    // Events handed over so far (all kinds).
    long eventsQueued() const { return events_queued.load(); }
    // Called with every event before it is released (tests, benchmarks).
    void setObserver(std::function<void(RmEvent*)> fn);

    Semaphore lock;
    string _spool_directory;
    string _filename;

private:
    std::atomic<long> events_queued;
    std::atomic<int> load_logged;
    std::mutex observer_mtx;
    std::function<void(RmEvent*)> observer;
};

#endif

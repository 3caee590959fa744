#include "rmdSchedulerRegistrationManager.h"

#include "Dprintf.h"
#include "RmEvent.h"


rmdSchedulerRegistrationManager::rmdSchedulerRegistrationManager()
    : lock(1, 0, SEM_DEFAULT), _spool_directory("/tmp/spool"), _filename("scheduler_registrations"),
      events_queued(0), load_logged(0) {}

rmdSchedulerRegistrationManager::~rmdSchedulerRegistrationManager() {}

void rmdSchedulerRegistrationManager::setObserver(std::function<void(RmEvent*)> fn) {
    std::lock_guard<std::mutex> g(observer_mtx);
    observer = fn;
}

void rmdSchedulerRegistrationManager::queueEvent(RmEvent* event) {
    LOCK_HELD_EXCLUSIVE(lock);
    if (!event) return;
    static const char* const who = "void rmdSchedulerRegistrationManager::queueEvent(RmEvent*)";
    events_queued.fetch_add(1);
    int kind = (int)event->eventType();
    dprintfx(D_FULLDEBUG, "%s: %s (%d): no scheduler is registered; the event is released.\n", who,
             event->eventName(), kind);
    {
        std::lock_guard<std::mutex> g(observer_mtx);
        if (observer) observer(event);
    }
    event->get_ref(who);
    event->rel_ref(who);
}

int rmdSchedulerRegistrationManager::loadSchedulerRegistrations() {
    if (load_logged.fetch_add(1) == 0)
        dprintfx(D_FULLDEBUG, "%s: Scheduler registrations are not kept by this resource manager; %s/%s is not read.\n",
                 __PRETTY_FUNCTION__, _spool_directory.c_str(), _filename.c_str());
    return 0;
}

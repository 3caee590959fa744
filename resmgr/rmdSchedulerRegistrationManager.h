// rmdSchedulerRegistrationManager: the keeper of the external schedulers'
// registrations (in memory and in the spool file "scheduler_registrations")
// and the one entry point through which every part of the daemon hands an
// event to them (queueEvent).
//
// Two locks:
// - `file_lock` (traced "scheduler_registrations_file") serialises the
//   load-modify-save cycles of the file (a registration, a removal, the load
//   at configuration), so two requests never interleave. The file I/O (up to
//   five seconds waiting for the file's record lock) runs under it alone. It
//   is taken before, and never under, a machine lock or `lock`.
// - `lock` (traced "scheduler_registrations") guards the in-memory list and
//   the event queues; it is the innermost lock of the daemon and is held
//   only for memory work. Callers hold it for writing around queueEvent;
//   releaseIfNoneRegistered first lets an event that no scheduler can get
//   go without it.
//
// Events: an event that names a scheduler (RmEvent::schedulerId) goes to that
// scheduler only, whatever its queue flag; any other event goes to every
// scheduler whose queue is enabled when it is queued. Each scheduler has its
// own channel (SchedulerEventChannel.h) that delivers them in order.
#ifndef QV_RESMGR_RMDSCHEDULERREGISTRATIONMANAGER_H
#define QV_RESMGR_RMDSCHEDULERREGISTRATIONMANAGER_H

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ContextList.h"
#include "QvString.h"
#include "SchedulerRegistration.h"
#include "Semaphore.h"
#include "SpoolFile.h"

class RmEvent;
class SchedulerEventChannel;

class rmdSchedulerRegistrationManager {
public:
    rmdSchedulerRegistrationManager();
    virtual ~rmdSchedulerRegistrationManager();

    // ---- the file cycles; the caller holds file_lock for writing ----
    // Loads the file, then adds `r` (a reference is taken) and saves. 1 when
    // stored; 0 when the file could not be opened, locked, loaded whole or
    // saved (memory then stays as the file was).
    virtual int addSchedulerRegistration(SchedulerRegistration* r);
    // Loads the file, removes the registration of `id` and saves. 1 removed,
    // 0 not registered, -1 the file could not be opened, locked, loaded
    // whole or saved (nothing removed).
    virtual int removeSchedulerRegistration(const string& id);
    // At configuration: loads the file into memory (queues enabled again).
    int loadSchedulerRegistrations();

    // ---- memory; the caller holds `lock` ----
    // The registration of `id` or null (no reference taken).
    SchedulerRegistration* getSchedulerRegistration(const string& id);
    // Every registration in list order, each with a reference for the caller.
    void registrations(std::vector<SchedulerRegistration*>& out);
    // Takes the event over (see above).
    void queueEvent(RmEvent* event);
    // Without `lock`: when no scheduler is registered, does what queueEvent
    // does with an event that has nowhere to go (counts it, shows it to the
    // observer, releases it) and returns true; false, doing nothing, when
    // some scheduler is registered (queueEvent under `lock` then). A
    // registration made meanwhile is as if made just after the event.
    bool releaseIfNoneRegistered(RmEvent* event);
    // Hands `event` to the one scheduler of `r`, whatever its queue flag
    // (the caller keeps its own reference, if any).
    void queueEventTo(SchedulerRegistration* r, RmEvent* event);
    // Sets the queue flag; a disabled queue also loses the events waiting.
    void setQueueEnabled(SchedulerRegistration* r, int enabled);

    void printSchedulerRegistrations(ContextList<SchedulerRegistration>& l);

    // Events handed over so far (all kinds), and delivered to schedulers.
    long eventsQueued() const { return events_queued.load(); }
    long eventsDelivered();
    // Called with every event before it is queued (tests, benchmarks).
    void setObserver(std::function<void(RmEvent*)> fn);

    Semaphore lock;
    Semaphore file_lock;
    string _spool_directory;
    string _filename;

private:
    // Loads the file into memory (caller holds file_lock; takes `lock`); the
    // file stays open and locked on success.
    bool openAndLoad(const char* what);
    void replaceLocked(ContextList<SchedulerRegistration>& l);
    bool saveLocked();
    SchedulerEventChannel* channelFor(SchedulerRegistration* r);
    void syncChannels();

    SpoolFile _file;
    ContextList<SchedulerRegistration> _scheduler_registrations;
    std::map<std::string, std::unique_ptr<SchedulerEventChannel>> channels_;
    std::vector<std::unique_ptr<SchedulerEventChannel>> retired_;
    std::atomic<long> events_queued;
    std::atomic<size_t> channel_count{0};  // channels_.size(), set under `lock`
    std::mutex observer_mtx;
    std::function<void(RmEvent*)> observer;
};

#endif

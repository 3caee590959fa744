/*
 * Keeps the scheduler registrations in memory and in a spool file, and passes events to the
 * schedulers through one channel per registered id. A change runs as a file cycle under file_lock:
 * openAndLoad rereads the file into memory, the list is changed under `lock`, syncChannels adapts
 * the channels, saveLocked writes the list, and a failed save undoes the change in memory. Where
 * both locks are needed, file_lock comes before `lock`. Channels that are no longer wanted wait in
 * retired_ until `lock` is free and the cycle ends.
 */
#include "rmdSchedulerRegistrationManager.h"

#include <mutex>

#include "ContextFactory.h"
#include "Dprintf.h"
#include "LockHold.h"
#include "RefHold.h"
#include "RmEvent.h"
#include "SchedulerEventChannel.h"

namespace {
const char* const kWho = "rmdSchedulerRegistrationManager";

void registerRegistrationType() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The type is added at most once per process, however many managers are constructed, and
        // not at all where an allocator is already there.
        if (!ContextFactory::allocator(QV_SchedulerRegistrationType))
            ContextFactory::add_context_allocator(QV_SchedulerRegistrationType, SchedulerRegistration::createNew);
    });
}

void freshList(ContextList<SchedulerRegistration>& l) {
    l.notOwner();
    l.donotLocate();
}
}  // namespace

rmdSchedulerRegistrationManager::rmdSchedulerRegistrationManager()
    : lock(1, 0, SEM_DEFAULT),
      file_lock(1, 0, SEM_DEFAULT),
      _spool_directory("/tmp/spool"),
      _filename("scheduler_registrations"),
      _file(kWho, "scheduler registrations",
            "Scheduler registration file is new and will be initialized to contain no registrations.\n"),
      events_queued(0) {
    registerRegistrationType();
    freshList(_scheduler_registrations);
}

rmdSchedulerRegistrationManager::~rmdSchedulerRegistrationManager() {
    channels_.clear();
    retired_.clear();
    _scheduler_registrations.clearList();
}

void rmdSchedulerRegistrationManager::setObserver(std::function<void(RmEvent*)> fn) {
    // queueEvent and releaseIfNoneRegistered call the observer with this mutex held. A replacement
    // therefore waits for a running call to finish, and an observer must not call setObserver
    // itself.
    std::lock_guard<std::mutex> g(observer_mtx);
    observer = fn;
}

long rmdSchedulerRegistrationManager::eventsDelivered() {
    READ_LOCK_HOLD(hold, lock, "scheduler_registrations");
    // Only current channels count: when a channel is replaced or removed, its deliveries leave the
    // sum, so the result can fall.
    long n = 0;
    for (auto& c : channels_) n += c.second->delivered();
    return n;
}

void rmdSchedulerRegistrationManager::printSchedulerRegistrations(ContextList<SchedulerRegistration>& l) {
    ContextList<SchedulerRegistration>::cursor_t cur = nullptr;
    for (SchedulerRegistration* r = l.first(cur); r; r = l.next(cur))
        dprintfx(D_FULLDEBUG, "Scheduler <id=\"%s\", hostname=\"%s\", port=%d>\n", r->schedulerId().c_str(),
                 r->schedulerHostname().c_str(), r->schedulerPort());
}

// ---------------------------------------------------------------- memory

SchedulerRegistration* rmdSchedulerRegistrationManager::getSchedulerRegistration(const string& id) {
    // The result is borrowed: no reference is taken, so it may be used only while the caller holds
    // `lock`.
    LOCK_HELD_SHARED(lock);
    ContextList<SchedulerRegistration>::cursor_t cur = nullptr;
    for (SchedulerRegistration* r = _scheduler_registrations.first(cur); r; r = _scheduler_registrations.next(cur))
        if (r->schedulerId() == id) return r;
    return nullptr;
}

void rmdSchedulerRegistrationManager::registrations(std::vector<SchedulerRegistration*>& out) {
    LOCK_HELD_SHARED(lock);
    ContextList<SchedulerRegistration>::cursor_t cur = nullptr;
    for (SchedulerRegistration* r = _scheduler_registrations.first(cur); r; r = _scheduler_registrations.next(cur)) {
        // The caller gets a reference with every entry and must release it; the entries stay
        // usable after `lock` is let go.
        r->get_ref(__PRETTY_FUNCTION__);
        out.push_back(r);
    }
}

SchedulerEventChannel* rmdSchedulerRegistrationManager::channelFor(SchedulerRegistration* r) {
    auto it = channels_.find(std::string(r->schedulerId().c_str()));
    return it == channels_.end() ? nullptr : it->second.get();
}

// The channels follow the list: one per registration, made anew when the
// registration's host or port changed. Removed channels are stopped after
// `lock` is released (their thread may wait for a machine's lock).
void rmdSchedulerRegistrationManager::syncChannels() {
    std::map<std::string, std::unique_ptr<SchedulerEventChannel>> next;
    ContextList<SchedulerRegistration>::cursor_t cur = nullptr;
    for (SchedulerRegistration* r = _scheduler_registrations.first(cur); r; r = _scheduler_registrations.next(cur)) {
        const std::string id = r->schedulerId().c_str();
        const std::string host = r->schedulerHostname().c_str();
        if (next.count(id)) continue;
        auto it = channels_.find(id);
        if (it != channels_.end() && it->second->host() == host &&
            it->second->port() == r->schedulerPort()) {
            next[id] = std::move(it->second);
            channels_.erase(it);
        } else {
            next[id].reset(new SchedulerEventChannel(id, host, r->schedulerPort()));
        }
    }
    // What the walk left in channels_ has gone from the list or changed its address. With channels
    // a:5000 and b:5001 and a list of a:5000 and b:6000, a's channel is moved over with its
    // pending events, b gets a new one and the old b retires.
    for (auto& c : channels_) retired_.push_back(std::move(c.second));
    channels_.swap(next);
    // Published last, for releaseIfNoneRegistered, which reads it without `lock`.
    channel_count.store(channels_.size(), std::memory_order_release);
}

void rmdSchedulerRegistrationManager::queueEventTo(SchedulerRegistration* r, RmEvent* event) {
    LOCK_HELD_EXCLUSIVE(lock);
    if (!r || !event) return;
    if (SchedulerEventChannel* c = channelFor(r)) c->push(event);
}

void rmdSchedulerRegistrationManager::setQueueEnabled(SchedulerRegistration* r, int enabled) {
    LOCK_HELD_EXCLUSIVE(lock);
    if (!r) return;
    r->queueEnabled(enabled);
    if (!enabled)
        if (SchedulerEventChannel* c = channelFor(r)) c->dropPending();
}

// A shortcut that needs no `lock`. False means the event was not touched and still belongs to the
// caller; true means it was counted, shown to the observer if there is one, and released, so the
// caller must not use it again.
bool rmdSchedulerRegistrationManager::releaseIfNoneRegistered(RmEvent* event) {
    // A channel per registration: none means no scheduler is registered.
    if (!event || channel_count.load(std::memory_order_acquire) != 0) return false;
    events_queued.fetch_add(1);
    {
        std::lock_guard<std::mutex> g(observer_mtx);
        if (observer) observer(event);
    }
    // The same log line as queueEvent's.
    static const char* const who = "void rmdSchedulerRegistrationManager::queueEvent(RmEvent*)";
    RefHold<RmEvent> held(event, who);
    dprintfx(D_FULLDEBUG, "%s: %s (%d): no scheduler is registered; the event is released.\n", who, event->eventName(),
             (int)event->eventType());
    return true;
}

void rmdSchedulerRegistrationManager::queueEvent(RmEvent* event) {
    LOCK_HELD_EXCLUSIVE(lock);
    if (!event) return;
    events_queued.fetch_add(1);
    {
        std::lock_guard<std::mutex> g(observer_mtx);
        if (observer) observer(event);
    }
    // The event is taken over: it goes when the last channel has sent it.
    RefHold<RmEvent> held(event, __PRETTY_FUNCTION__);
    // `target` refers into the event. `held` keeps both valid during the walk, as a channel may be
    // done with the event before the loop ends.
    const string& target = event->schedulerId();
    ContextList<SchedulerRegistration>::cursor_t cur = nullptr;
    int queued = 0;
    for (SchedulerRegistration* r = _scheduler_registrations.first(cur); r; r = _scheduler_registrations.next(cur)) {
        // An event that names a scheduler goes to it even when its queue is disabled; one with an
        // empty id goes to the enabled ones. With a enabled and b disabled, an event for b reaches
        // b, and an unaddressed one reaches a only.
        if (!target.empty() ? r->schedulerId() != target : !r->queueEnabled()) continue;
        if (SchedulerEventChannel* c = channelFor(r)) {
            c->push(event);
            ++queued;
        }
        if (!target.empty()) break;
    }
    if (_scheduler_registrations.size() == 0)
        dprintfx(D_FULLDEBUG, "%s: %s (%d): no scheduler is registered; the event is released.\n", __PRETTY_FUNCTION__,
                 event->eventName(), (int)event->eventType());
    else
        dprintfx(D_FULLDEBUG, "%s: %s (%d) queued for %d schedulers.\n", __PRETTY_FUNCTION__, event->eventName(),
                 (int)event->eventType(), queued);
}

// ---------------------------------------------------------------- file cycles

void rmdSchedulerRegistrationManager::replaceLocked(ContextList<SchedulerRegistration>& l) {
    LOCK_HELD_EXCLUSIVE(lock);
    // List and channels change within one hold of `lock`, so queueEvent does not meet a
    // registration that still lacks its channel.
    _scheduler_registrations.clearList();
    _scheduler_registrations.transfer(l);
    syncChannels();
}

// On success the file stays open and the caller must close it after its save; on failure it is
// closed here or was never opened.
bool rmdSchedulerRegistrationManager::openAndLoad(const char* what) {
    LOCK_HELD_EXCLUSIVE(file_lock);
    bool fresh = false;
    if (!_file.open(_spool_directory, _filename, &fresh)) {
        dprintfx(D_ALWAYS, "%s ERROR - Stream is not available.\n", what);
        return false;
    }
    ContextList<SchedulerRegistration> loaded;
    freshList(loaded);
    if (fresh) {
        // A file that is empty under the lock gets a valid empty list.
        if (!_file.save(loaded, "doSaveSchedulerRegistrations")) {
            _file.close();
            return false;
        }
    } else if (!_file.load(loaded, "doLoadSchedulerRegistrations")) {
        dprintfx(D_ALWAYS, "%s ERROR - %s did not load whole; the registrations are left as they were.\n", what,
                 _file.path().c_str());
        _file.close();
        return false;
    }
    WRITE_LOCK_HOLD(hold, lock, "scheduler_registrations");
    replaceLocked(loaded);
    return true;
}

// Needs file_lock held but `lock` free, since it takes the read hold itself; callers end their
// write hold first. The copy keeps event queueing from waiting for the disk.
bool rmdSchedulerRegistrationManager::saveLocked() {
    // The list is copied under `lock`, written without it.
    ContextList<SchedulerRegistration> copy;
    freshList(copy);
    {
        READ_LOCK_HOLD(hold, lock, "scheduler_registrations");
        ContextList<SchedulerRegistration>::cursor_t cur = nullptr;
        for (SchedulerRegistration* r = _scheduler_registrations.first(cur); r;
             r = _scheduler_registrations.next(cur))
            copy.insert_last(r);
    }
    return _file.save(copy, "doSaveSchedulerRegistrations");
}

int rmdSchedulerRegistrationManager::addSchedulerRegistration(SchedulerRegistration* r) {
    LOCK_HELD_EXCLUSIVE(file_lock);
    if (!openAndLoad("addSchedulerRegistration()")) {
        retired_.clear();
        return 0;
    }
    // Holds the list as just loaded, for the way back after a failed save.
    ContextList<SchedulerRegistration> before;
    freshList(before);
    {
        WRITE_LOCK_HOLD(hold, lock, "scheduler_registrations");
        ContextList<SchedulerRegistration>::cursor_t cur = nullptr;
        for (SchedulerRegistration* x = _scheduler_registrations.first(cur); x; x = _scheduler_registrations.next(cur))
            before.insert_last(x);
        // A registration of the same id is replaced by the new one.
        ContextList<SchedulerRegistration> kept;
        freshList(kept);
        // The old list is emptied and rebuilt: with a, b, c stored, a new b gives a, c, b. `taken`
        // keeps each element alive for the comparison and drops the old list's reference
        // afterwards, which lets the replaced one go.
        while (SchedulerRegistration* x = _scheduler_registrations.delete_first()) {
            RefHold<SchedulerRegistration> taken = RefHold<SchedulerRegistration>::adopt(x, __PRETTY_FUNCTION__);
            if (x->schedulerId() != r->schedulerId()) kept.insert_last(x);
        }
        kept.insert_last(r);
        replaceLocked(kept);
    }
    int ok = saveLocked() ? 1 : 0;
    if (!ok) {
        // Not stored: memory goes back to what the file holds.
        WRITE_LOCK_HOLD(hold, lock, "scheduler_registrations");
        replaceLocked(before);
    }
    _file.close();
    retired_.clear();
    return ok;
}

// Returns 1 when removed and stored, 0 when the id is unknown, -1 when the file could not be read
// or written.
int rmdSchedulerRegistrationManager::removeSchedulerRegistration(const string& id) {
    LOCK_HELD_EXCLUSIVE(file_lock);
    if (!openAndLoad("removeSchedulerRegistration()")) {
        retired_.clear();
        return -1;
    }
    RefHold<SchedulerRegistration> gone;
    {
        WRITE_LOCK_HOLD(hold, lock, "scheduler_registrations");
        ContextList<SchedulerRegistration>::cursor_t cur = nullptr;
        for (SchedulerRegistration* x = _scheduler_registrations.first(cur); x; x = _scheduler_registrations.next(cur))
            if (x->schedulerId() == id) {
                gone =
                    RefHold<SchedulerRegistration>::adopt(_scheduler_registrations.delete_elem(x), __PRETTY_FUNCTION__);
                break;
            }
        if (gone) syncChannels();
    }
    int rc = 0;
    if (gone) {
        rc = saveLocked() ? 1 : -1;
        if (rc < 0) {
            WRITE_LOCK_HOLD(hold, lock, "scheduler_registrations");
            // The restored registration goes to the end of the list and gets a new channel; the
            // one retired by the removal, with its pending events, does not come back.
            _scheduler_registrations.insert_last(gone.get());
            syncChannels();
        }
        gone.reset();
    }
    _file.close();
    retired_.clear();
    return rc;
}

// Unlike add and remove, this cycle changes nothing after the load. The result is 1 when the file
// was loaded whole, or was empty and got its initial list, and 0 when memory was left as it was.
int rmdSchedulerRegistrationManager::loadSchedulerRegistrations() {
    LOCK_HELD_EXCLUSIVE(file_lock);
    if (!openAndLoad("loadSchedulerRegistration()")) {
        retired_.clear();
        return 0;
    }
    {
        READ_LOCK_HOLD(hold, lock, "scheduler_registrations");
        printSchedulerRegistrations(_scheduler_registrations);
    }
    _file.close();
    retired_.clear();
    return 1;
}

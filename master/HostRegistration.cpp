/*
 * Registers and deregisters hosts in the database from a background thread, so that callers merely
 * queue a request and return. Queuing starts the thread if none is running; it borrows a pooled
 * connection, runs one stored procedure per request in its own transaction, and ends when the
 * queue is empty or a call fails. _registration_lock guards the queue, the server name and the
 * thread state, and is not held during database calls. Before ending, the thread looks at the
 * queue once more and starts a successor if requests are waiting.
 */
#include "HostRegistration.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DBConnection.h"
#include "DBConnectionPool.h"
#include "DBSchema.h"
#include "Dprintf.h"
#include "Thread.h"
#include "TxObject.h"

namespace {

const DebugFlags kConfigTrace = 0x80000ULL;

}  // namespace

HostRegistration::~HostRegistration() {
    // A thread still at work finishes its call first.
    waitIdle(70000);
    // Requests still queued when the wait ends are deleted without being sent.
    std::lock_guard<std::mutex> g(_registration_lock);
    deleteAll(_reg_request_queue);
}

// A running thread has already copied the name, so a change takes effect with the next thread.
void HostRegistration::setServerName(const string& name) {
    std::lock_guard<std::mutex> g(_registration_lock);
    server_name_ = name;
}

void HostRegistration::requestHostRegistration(const char* host) {
    queueRegistrationRequest(new RegRequest(QV_REGISTER_HOST, host));
}

void HostRegistration::requestHostDeregistration(const char* host) {
    queueRegistrationRequest(new RegRequest(QV_DEREGISTER_HOST, host));
}

// Takes ownership of the request. While a thread runs, adding to the queue is enough, because that
// thread looks again before it ends.
void HostRegistration::queueRegistrationRequest(RegRequest* request) {
    if (!request) return;
    std::lock_guard<std::mutex> g(_registration_lock);
    _reg_request_queue.insert_last(request);
    if (_registration_threadId < 0 && !thread_running_) startHostRegistrationThread();
}

// The caller must hold _registration_lock. The new thread clears the id under the same lock, so it
// cannot do so before the id is stored here.
void HostRegistration::startHostRegistrationThread() {
    thread_running_ = true;
    int rc = Thread::start(Thread::default_attrs, &HostRegistration::runHostRegistrationThread, this, 0,
                           "Host registration thread");
    _registration_threadId = rc;
    if (rc < 0) {
        // The requests stay queued: the next one tries again.
        thread_running_ = false;
        dprintfx(D_ALWAYS, "%s: Cannot start host registration thread. rc = %ld\n",
                 "void Master::startHostRegistrationThread()", (long)rc);
        idle_cnd_.notify_all();
        return;
    }
    ++threads_started_;
}

void HostRegistration::runHostRegistrationThread(void* self) {
    static_cast<HostRegistration*>(self)->hostRegistrationThread();
}

// The caller must hold _registration_lock; own is empty at both calls.
void HostRegistration::takeQueued(UiList<RegRequest>& own) { own.transfer(_reg_request_queue); }

void HostRegistration::deleteAll(UiList<RegRequest>& list) {
    while (RegRequest* r = list.delete_first()) delete r;
}

void HostRegistration::hostRegistrationThread() {
    static const char* const who = "void Master::hostRegistrationThread()";
    // The thread works without the configuration lock: it touches nothing
    // of the configuration, and must not hold up a reconfiguration.
    Thread::loseControl();
    string server;
    {
        std::lock_guard<std::mutex> g(_registration_lock);
        server = server_name_;
    }
    DBConnectionPool* pool = DBConnectionPool::Instance();
    DBConnection* conn = nullptr;
    // A missing pool skips the loop and is handled like a failed checkout. There is no pause after
    // the last attempt.
    for (int attempt = 1; pool && attempt <= checkout_attempts; ++attempt) {
        conn = pool->checkout();
        if (conn) break;
        if (attempt < checkout_attempts) std::this_thread::sleep_for(std::chrono::milliseconds(checkout_delay_ms));
    }
    if (!conn) {
        dprintfx(D_ALWAYS | D_CATALOG, 61, 2, "%1$s: 2544-002 Cannot get a connection from the database connection pool.\n",
                 who);
        std::lock_guard<std::mutex> g(_registration_lock);
        // Without a connection the waiting requests are dropped, not kept for a later try.
        deleteAll(_reg_request_queue);
    } else {
        bool discarded = false;
        {
            // The transaction object goes before the connection it runs on.
            std::unique_ptr<TxObject> tx(new TxObject(conn));
            // With automatic commit off, the commit or rollback below covers exactly one request.
            tx->setAutoCommit(false);
            UiList<RegRequest> own;
            {
                std::lock_guard<std::mutex> g(_registration_lock);
                takeQueued(own);
            }
            // A request of neither type leaves proc null and status 0, so it is deleted without a
            // database call.
            while (RegRequest* r = own.delete_first()) {
                const char* proc = nullptr;
                std::vector<DBValue> params;
                if (r->_reg_type == QV_REGISTER_HOST) {
                    proc = "SPQVR_RegisterHost";
                    params = {DBValue::text(r->_reg_host.c_str()), DBValue::text(server.c_str())};
                } else if (r->_reg_type == QV_DEREGISTER_HOST) {
                    proc = "SPQVR_DeregisterHost";
                    params = {DBValue::text(r->_reg_host.c_str())};
                }
                int status = 0;
                if (proc) {
                    // This text serves the trace and error lines; the call itself gets the
                    // procedure name and parameters separately.
                    std::string text = DBSchema::callText(proc, params);
                    dprintfx(kConfigTrace,
                             r->_reg_type == QV_REGISTER_HOST ? "%s: Registering host with \"%s\"\n"
                                                             : "%s: Deregistering host with \"%s\"\n",
                             who, text.c_str());
                    status = tx->call(proc, params);
                    if (status != 0)
                        dprintfx(D_ALWAYS,
                                 "%s: Call to database stored procedure, \"%s\", was not successful. SQL STATUS=%d.\n",
                                 who, text.c_str(), status);
                    if (status != 0 && !tx->lastError().empty())
                        dprintfx(D_ALWAYS, "%s: %s\n", who, tx->lastError().c_str());
                }
                // Deleted before the status is examined, so a failed request is not repeated and
                // cannot hold up those behind it.
                delete r;
                if (status != 0) {
                    tx->rollback();
                    {
                        std::lock_guard<std::mutex> g(_registration_lock);
                        // The unprocessed rest goes in front of requests that arrived meanwhile,
                        // which keeps the original order for the next thread.
                        _reg_request_queue.insert_first(own);
                        own.destroy();
                    }
                    // Released early because the connection it uses is given up on the next line.
                    tx.reset();
                    pool->discard(conn);
                    discarded = true;
                    break;
                }
                tx->commit();
                // Refilling here lets requests that arrived during the work use the same
                // connection and thread.
                if (own.size() == 0) {
                    std::lock_guard<std::mutex> g(_registration_lock);
                    takeQueued(own);
                }
            }
        }
        if (!discarded) pool->checkin(conn);
    }
    // Clearing the state and checking the queue happen under one lock. Otherwise a request queued
    // in between would see a running thread and be left with nobody to process it.
    std::lock_guard<std::mutex> g(_registration_lock);
    _registration_threadId = -1;
    thread_running_ = false;
    if (_reg_request_queue.size() > 0) startHostRegistrationThread();
    idle_cnd_.notify_all();
}

// Returns false if the time runs out first. The wait releases the lock, which the thread needs in
// order to finish.
bool HostRegistration::waitIdle(int ms) {
    std::unique_lock<std::mutex> g(_registration_lock);
    return idle_cnd_.wait_for(g, std::chrono::milliseconds(ms),
                              [this] { return !thread_running_ && _reg_request_queue.size() == 0; });
}

int HostRegistration::threadsStarted() {
    std::lock_guard<std::mutex> g(_registration_lock);
    return threads_started_;
}

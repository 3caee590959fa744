// HostRegistration: the master's record, in the configuration database, of
// the hosts that take their configuration from it. The configuration
// service queues one request per configurator that asked (79) or said
// good-bye (224); a registration thread, started by the first request that
// finds none running, calls the stored procedures SPQVR_RegisterHost (the
// host, then this master's host name) and SPQVR_DeregisterHost (the host) on
// a connection of the process's pool, one committed unit of work per
// request, drains the queue and ends.
//
// A failing procedure is rolled back and its request dropped; the requests
// still waiting go back to the front of the queue and a new thread takes
// them on a new connection (the failed one is discarded). Without a pool, or
// without a connection after five attempts one second apart, 2544-002 is
// logged and every waiting request is dropped. The queue lock is never held
// across a database call.
#ifndef QV_MASTER_HOSTREGISTRATION_H
#define QV_MASTER_HOSTREGISTRATION_H

#include <condition_variable>
#include <mutex>

#include "QvString.h"
#include "UiList.h"

enum QvRegistrationType_t { QV_REGISTER_HOST = 0, QV_DEREGISTER_HOST = 1 };

struct RegRequest {
    RegRequest(QvRegistrationType_t type, const char* host) : _reg_type(type), _reg_host(host ? host : "") {}
    QvRegistrationType_t _reg_type;
    string _reg_host;
};

class HostRegistration {
public:
    HostRegistration() {}
    ~HostRegistration();
    HostRegistration(const HostRegistration&) = delete;
    HostRegistration& operator=(const HostRegistration&) = delete;

    // The configuration server named in registrations (this master's host).
    void setServerName(const string& name);

    void requestHostRegistration(const char* host);
    void requestHostDeregistration(const char* host);
    // Takes ownership of the request.
    void queueRegistrationRequest(RegRequest* request);

    // Waits up to `ms` milliseconds until no registration thread runs and
    // nothing is queued; true when that is so.
    bool waitIdle(int ms);
    // Registration threads started so far.
    int threadsStarted();

    // Connection attempts and the pause between them.
    int checkout_attempts = 5;
    int checkout_delay_ms = 1000;

private:
    static void runHostRegistrationThread(void* self);
    // Called with _registration_lock held.
    void startHostRegistrationThread();
    void hostRegistrationThread();
    // Moves every queued request to the end of `own` (lock held).
    void takeQueued(UiList<RegRequest>& own);
    static void deleteAll(UiList<RegRequest>& list);

    UiList<RegRequest> _reg_request_queue;
    std::mutex _registration_lock;
    std::condition_variable idle_cnd_;
    int _registration_threadId = -1;
    bool thread_running_ = false;
    int threads_started_ = 0;
    string server_name_;
};

#endif

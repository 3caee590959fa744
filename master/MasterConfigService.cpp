/*
 * Answers peers' requests about the database configuration and watches that database for changes.
 * Three inbound transactions reach the service through MasterConfigService::current: one sends raw
 * buffers and registers the sender, one deregisters a host, one sends the configuration
 * statistics. prepareRawBuffers fills the buffers and rawBuffers hands out copies, both under
 * buffers_mtx_. A single background thread, started by startGetConfigFromDBThread, compares stored
 * times with the database once a request wakes it and calls reconfigure on a change. Requesters
 * and the thread share counters and flags under get_db_conf_mtx, and requests get false until the
 * thread has been started.
 */
#include "MasterConfigService.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>

#include "AdminFile.h"
#include "CommandRoles.h"
#include "ConfigFile.h"
#include "ConfigReadHold.h"
#include "Dprintf.h"
#include "Machine.h"
#include "NetProcess.h"
#include "QvConfig.h"
#include "QvConfigDBStats.h"
#include "QvConfigStats.h"
#include "QvStream.h"
#include "RawConfigBuffers.h"
#include "RefHold.h"
#include "Thread.h"

namespace {

const DebugFlags kConfigTrace = 0x80000ULL;

const char* peerName(Machine* m) { return m ? m->getName().c_str() : "an unknown peer"; }

// Reads the pointer behind config anew at each call, so code that has given up the configuration
// lock must call again instead of keeping an earlier result. Null means no service or no
// configuration.
QvConfig* processConfig() {
    MasterConfigService* c = MasterConfigService::current;
    return c && c->config ? *c->config : nullptr;
}

bool dbConfigured() { return processConfig() && processConfig()->isDBConfigured(); }

}  // namespace

// ---------------------------------------------------------------- 79

void InboundRawConfiguratorTransAction::do_command() {
    static const char* const who = "virtual void InboundRawConfiguratorTransAction::do_command()";
    MasterConfigService* service = MasterConfigService::current;
    const char* from = peerName(machine);
    dprintfx(D_TRANSACTION, "@@@ %s\n", "RawCfgCmd");
    dprintfx(kConfigTrace, "%s: inbound raw trans action from machine %s.\n", who, from);

    // Only the configurators of the cluster's machines (a privileged process:
    // a reserved source port) are served and registered.
    NetProcess* p = NetProcess::theNetProcess;
    // Without a NetProcess both tests come out false and the request is refused with -1. The port
    // is examined only for a sender that has passed the role test.
    bool member = p && p->senderHasRole(ROLE_CONFIGURED_MACHINE | ROLE_LOCAL_DAEMON, *this);
    bool privileged = member && p->privilegedProcessOf(dynamic_cast<const ConnectionStream*>(stream), machine, machine);
    std::vector<datum> buffers;
    int ack = 0;
    if (!member) {
        dprintfx(D_ALWAYS, "%s: %s is not a machine of this cluster; it gets no configuration and is not registered.\n",
                 who, from);
        ack = -1;
    } else if (!privileged) {
        dprintfx(D_ALWAYS,
                 "%s: %s asks from an unreserved port, not as a privileged process; it gets no configuration and is "
                 "not registered.\n",
                 who, from);
        // Clearing member also keeps register_sender false below; the -1 alone would not.
        member = false;
        ack = -1;
    } else if (!dbConfigured() || !service) {
        dprintfx(D_ALWAYS, "%s: Quovane is not configured to use a database.\n", who);
        ack = -1;
    } else {
        // These are private copies, so the slow sending below runs without buffers_mtx_ and
        // prepareRawBuffers may replace the originals meanwhile.
        buffers = service->rawBuffers();
    }
    int count = (int)buffers.size();

    stream->encode();
    int ok = stream->route(ack);
    if (!ok) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", who, from);
    // A member is registered even when it gets -1 for want of a database, provided a service
    // exists.
    bool register_sender = member;
    bool end_record = true;
    if (ack == 0) {
        // With three buffers the record is 0, 3, the three buffers, end of record; any other
        // acknowledgment travels alone.
        dprintfx(kConfigTrace, "%s: Writing count of raw buffers to configurator.\n", who);
        if (!ok || !stream->route(count)) {
            dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", who, from);
            register_sender = false;
            end_record = false;
            ok = 0;
        }
        // A failure in this loop ends the sending but, unlike one on the acknowledgment or count,
        // leaves the registration in place.
        for (int i = 0; ok && i < count; ++i) {
            if (!stream->route(&buffers[i])) {
                dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", who, from);
                end_record = false;
                ok = 0;
            }
        }
    } else if (!ok) {
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", who, from);
        end_record = false;
    }
    // The record is closed only if everything before it was sent.
    if (end_record && !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", who, from);
        ok = 0;
    }
    // Reached on each path, since the copies belong to this method; after a refusal the vector is
    // empty.
    RawConfigBuffers::release(buffers);
    // Tells whether the reply was delivered, not whether it was favourable: a -1 that got through
    // still gives 1.
    ok_flag = ok ? 1 : 0;
    if (register_sender && service) service->registration.requestHostRegistration(from);
}

// ---------------------------------------------------------------- 224

void DeregisterHostCommandIn::do_command() {
    const char* from = peerName(machine);
    dprintfx(D_TRANSACTION | kConfigTrace, "@@@ %s from %s\n", "DeregisterHostCmd", from);
    MasterConfigService* service = MasterConfigService::current;
    // peerName turns a null machine into a printable text, so machine is tested here to keep that
    // text from being taken for a host name. No reply is sent.
    if (service && machine) service->registration.requestHostDeregistration(from);
}

// ---------------------------------------------------------------- 13

void QvConfigStatsInboundTx::do_command() {
    static const char* const who = "virtual void QvConfigStatsInboundTx::do_command()";
    MasterConfigService* service = MasterConfigService::current;
    const char* from = peerName(machine);
    dprintfx(kConfigTrace, "%s: Received ConfigStats request from machine = %s\n", who, from);
    dprintfx(D_TRANSACTION, "@@@ %s\n", "ConfigStats");
    int ack = 0;
    QvConfigStats* stats = nullptr;
    if (!dbConfigured() || !service) {
        dprintfx(D_ALWAYS, "%s: Quovane is not configured to use a database.\n", who);
        ack = -1;
    } else {
        // The comparison runs on the database configuration thread, which
        // may reconfigure: the configuration lock is given up meanwhile.
        int had_control = Thread::loseControl();
        bool done = service->requestDBComparison(service->stats_wait_ms);
        // Taken back only if it was held before, so the thread leaves with the same lock state it
        // came with.
        if (had_control) Thread::gainControl();
        if (!done) {
            dprintfx(D_ALWAYS, "%s: The database configuration thread did not compare the configuration in time.\n",
                     who);
            dprintfx(D_ALWAYS, "%s: Unable to get QvConfigDBStats object.\n", who);
            ack = -2;
        } else if (!dbConfigured()) {
            // Asked a second time because a reconfiguration during the wait may have changed the
            // answer.
            dprintfx(D_ALWAYS, "%s: Quovane is not configured to use a database.\n", who);
            ack = -1;
        } else if (!(stats = processConfig()->getConfigStats())) {
            dprintfx(D_ALWAYS, "%s: Unable to get QvConfigDBStats object.\n", who);
            ack = -2;
        }
    }
    stream->encode();
    int ok = stream->route(ack);
    if (!ok) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", who, from);
    if (ok && ack == 0) {
        dprintfx(D_ALWAYS, "Routing QvConfigDBStats.\n");
        stream->setRouteFlag(0xD900000Du);
        RefHold<QvConfigDBStats> obj(new QvConfigDBStats(*stats), who);
        Element* e = obj.get();
        ok = stream->route(static_cast<Element* const&>(e));
    }
    // getConfigStats gives the caller an object to delete; on the paths that never got one this
    // deletes null, which does nothing.
    delete stats;
    if (!ok || !stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", who, from);
        ok = 0;
    }
    ok_flag = ok ? 1 : 0;
}

// ---------------------------------------------------------------- the service

MasterConfigService* MasterConfigService::current = nullptr;

// Clearing current first keeps later transactions from finding this object. The wait lasts as long
// as a running pass, reconfigure included, so the caller must not hold a lock that pass needs. If
// no thread was started, thread_alive_ is false and the wait ends at once.
MasterConfigService::~MasterConfigService() {
    if (current == this) current = nullptr;
    {
        // The database configuration thread ends after the pass it runs.
        std::unique_lock<std::mutex> l(get_db_conf_mtx);
        stopping_ = true;
        start_get_db_conf_cnd.notify_all();
        fin_get_db_conf_cnd.wait(l, [&] { return !thread_alive_; });
    }
    std::lock_guard<std::mutex> g(buffers_mtx_);
    RawConfigBuffers::release(buffers_);
}

// Builds the new set completely before touching buffers_, so after a -1 the previous set is still
// served.
int MasterConfigService::prepareRawBuffers() {
    QvConfig* cfg = processConfig();
    if (!cfg) return -1;
    ConfigFile config;
    AdminFile admin;
    ConfigDiagnostics diag;
    diag.quiet = 1;
    // Reading the rows again renews the statistics; those of the
    // configuration in force are kept, so that a change made in between
    // still shows at the next comparison.
    QvConfigStats* kept = cfg->getConfigStats();
    int rc = cfg->getRawConfigFromDB(config, admin, diag);
    // Done before rc is looked at, so a failed read restores the statistics as well.
    delete cfg->config_stats;
    cfg->config_stats = kept;
    std::vector<datum> fresh;
    if (rc != 0 || RawConfigBuffers::prepare(config, admin, fresh) != 0) {
        dprintfx(D_ALWAYS, "%s: The raw configuration buffers cannot be made from the database.\n",
                 "int MasterConfigService::prepareRawBuffers()");
        return -1;
    }
    std::lock_guard<std::mutex> g(buffers_mtx_);
    // After the swap fresh holds the old set, which the next line frees; readers are unaffected
    // because they have copies.
    buffers_.swap(fresh);
    RawConfigBuffers::release(fresh);
    return 0;
}

std::vector<datum> MasterConfigService::rawBuffers() {
    std::lock_guard<std::mutex> g(buffers_mtx_);
    std::vector<datum> copy(buffers_.size());
    for (size_t i = 0; i < buffers_.size(); ++i) {
        copy[i].dsize = buffers_[i].dsize;
        // An empty buffer still gets one byte, as malloc(0) may return null; its dsize stays 0.
        copy[i].dptr = (char*)malloc(buffers_[i].dsize > 0 ? buffers_[i].dsize : 1);
        if (buffers_[i].dsize > 0) memcpy(copy[i].dptr, buffers_[i].dptr, buffers_[i].dsize);
    }
    return copy;
}

// Returns 0 if the thread was already started, otherwise the result of Thread::start. The flags
// are set before the start so that a second caller cannot start another thread, and are cleared on
// failure so that a later call can try again.
int MasterConfigService::startGetConfigFromDBThread() {
    {
        std::lock_guard<std::mutex> g(get_db_conf_mtx);
        if (thread_started_) return 0;
        thread_started_ = true;
        thread_alive_ = true;
    }
    int rc = Thread::start(Thread::default_attrs, &MasterConfigService::getConfigFromDBThread, this,
                           NO_CONFIG_LOCK_AT_STARTUP, "Get configuration from DB");
    if (rc < 0) {
        std::lock_guard<std::mutex> g(get_db_conf_mtx);
        thread_started_ = false;
        thread_alive_ = false;
        if (rc != Thread::START_NOTHING)
            dprintfx(D_ALWAYS, "Cannot start new thread to get configuration from database. rc = %d\n", rc);
    }
    return rc;
}

// With 5 passes done and none running, want is 6. With one running it is 7: that pass brings the
// count to 6, and the one this request causes brings it to 7.
bool MasterConfigService::requestDBComparison(int ms) {
    std::unique_lock<std::mutex> l(get_db_conf_mtx);
    if (!thread_started_) return false;
    // A pass already running may have read the times before this request:
    // the answer waits for the pass after it.
    long want = passes_done_ + (pass_running_ ? 2 : 1);
    // The loop zeroes this when a pass begins, so requests waiting together share one pass, and
    // one made during a pass starts the next without a sleep.
    ++db_conf_req_count;
    start_get_db_conf_cnd.notify_one();
    // On a timeout the result is false, but the request stays counted and its pass still runs.
    return fin_get_db_conf_cnd.wait_for(l, std::chrono::milliseconds(ms), [&] { return passes_done_ >= want; });
}

void MasterConfigService::getConfigFromDBThread(void* self) { static_cast<MasterConfigService*>(self)->dbConfigLoop(); }

void MasterConfigService::dbConfigLoop() {
    static const char* const who = "static void Master::getConfigFromDBThread(void*)";
    for (;;) {
        {
            std::unique_lock<std::mutex> l(get_db_conf_mtx);
            start_get_db_conf_cnd.wait(l, [&] { return db_conf_req_count > 0 || stopping_; });
            // Stopping wins over pending requests. Setting thread_alive_ to false releases the
            // destructor, so the object must not be used after this.
            if (stopping_) {
                thread_alive_ = false;
                fin_get_db_conf_cnd.notify_all();
                return;
            }
            // Cleared under the same lock that sets pass_running_, so requestDBComparison never
            // sees a request taken without its pass marked as running.
            db_conf_req_count = 0;
            pass_running_ = true;
        }
        {
            // This block ends before passes_done_ rises, so a woken requester finds the read hold
            // already given up.
            ConfigReadHold hold;
            QvConfig* cfg = processConfig();
            // Null when there is no configuration or it has no statistics; the pass then compares
            // nothing but still counts as done.
            std::unique_ptr<QvConfigStats> stored(cfg ? cfg->getConfigStats() : nullptr);
            std::unique_ptr<QvConfigStats> now(stored ? cfg->getDBTimes() : nullptr);
            if (stored && !now)
                dprintfx(D_ALWAYS, "%s: The configuration times cannot be read from the database.\n", who);
            // Times that could not be read do not count as a change; a changed master file does,
            // even then.
            bool changed = stored && (stored->isMasterFileChanged() || (now && *stored != *now));
            if (changed && reconfigure) {
                dprintfx(D_ALWAYS, "%s: The configuration in the database has changed; reconfiguring.\n", who);
                // Gives up the read hold for the write lock and takes it back.
                reconfigure();
            }
        }
        std::lock_guard<std::mutex> g(get_db_conf_mtx);
        pass_running_ = false;
        // Raised whatever the outcome, so a true from requestDBComparison means that a pass ended,
        // not that the times were read.
        ++passes_done_;
        fin_get_db_conf_cnd.notify_all();
    }
}

// The master's configuration service, for a master whose configuration
// comes from the database: it answers the configurators of other machines
// with the raw configuration buffers (79, on the configuration service
// port), records which hosts take their configuration from it (79, and 224
// when a host leaves) through the registration queue, and keeps its own
// configuration in step with the database: the database configuration
// thread compares the database's configuration times with those of the
// configuration in force whenever a configuration client asks for the
// statistics (13), and reconfigures the master first when they differ.
//
// Inbound:
//   79  InboundRawConfiguratorTransAction  reply int ack (0, or -1 when the
//       configuration does not come from the database); with 0 the int count
//       8 and the eight buffers as counted byte blocks. Only configured
//       machines are served and registered; any other peer gets -1.
//   224 DeregisterHostCommandIn            no body, no reply
//   13  QvConfigStatsInboundTx             reply int ack (0, -1 not from the
//       database, -2 no statistics, also when the database configuration
//       thread does not answer in time); with 0 the QvConfigDBStats object
#ifndef QV_MASTER_MASTERCONFIGSERVICE_H
#define QV_MASTER_MASTERCONFIGSERVICE_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "Datum.h"
#include "HostRegistration.h"
#include "ListenInfo.h"
#include "TransAction.h"

class QvConfig;

class InboundRawConfiguratorTransAction : public InboundTransAction {
public:
    InboundRawConfiguratorTransAction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class DeregisterHostCommandIn : public InboundTransAction {
public:
    DeregisterHostCommandIn(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class QvConfigStatsInboundTx : public InboundTransAction {
public:
    QvConfigStatsInboundTx(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class MasterConfigService {
public:
    // The process's service (the master's, one per process); its handlers
    // reach it here.
    static MasterConfigService* current;
    MasterConfigService() { current = this; }
    ~MasterConfigService();

    // The process's configuration object (where the master keeps it) and
    // the reconfiguration the database thread asks for when the database
    // changed; both set by the master.
    QvConfig** config = nullptr;
    std::function<void()> reconfigure;

    HostRegistration registration;

    // The raw configuration buffers of the configuration in force, made anew
    // after each configuration read from the database. 0, or -1 (logged;
    // the previous buffers stay).
    int prepareRawBuffers();
    // A copy of the buffers (the caller frees it with RawConfigBuffers::release).
    std::vector<datum> rawBuffers();

    // Starts the database configuration thread once; the thread start's
    // result (-99 when nothing was started).
    int startGetConfigFromDBThread();
    // Asks the thread for one fresh comparison and waits for it at most
    // `ms` milliseconds: true when it was done in time.
    bool requestDBComparison(int ms);
    // How long a statistics request waits for the comparison.
    int stats_wait_ms = 60000;

    // The configuration service listener.
    InetListenInfo listenInfo;

private:
    static void getConfigFromDBThread(void* self);
    void dbConfigLoop();

    std::mutex buffers_mtx_;
    std::vector<datum> buffers_;

    // The hand-shake with the statistics requests.
    std::mutex get_db_conf_mtx;
    std::condition_variable start_get_db_conf_cnd;
    std::condition_variable fin_get_db_conf_cnd;
    int db_conf_req_count = 0;
    long passes_done_ = 0;
    bool pass_running_ = false;
    bool thread_started_ = false;
    bool thread_alive_ = false;
    bool stopping_ = false;
};

#endif

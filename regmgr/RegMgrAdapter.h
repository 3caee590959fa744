// RegMgrAdapter: a region machine's adapter watched through its heartbeat
// datagrams, and RegMgrHeartbeat: the region manager's heartbeat picture.
//
// The adapter status path is an ordered index of the watched adapters keyed
// by their address text; the subnet map counts each subnet's interfaces by
// heartbeat status. A startd's full adapter list (120, or a startd report that
// carries it) replaces the machine's adapters in the path; each adapter is
// paired with the region manager's own interfaces on its subnet and the pairs
// go to the startd as its heartbeat map (190). Heartbeat datagrams ("QV_HB\n"
// on the heartbeat port) are queued by the listener and applied by the update
// thread; the status timer ages every adapter each heartbeat interval and
// marks it HB_DOWN after the configured retries; a machine whose adapters are
// all down has its startd marked down.
//
// Lock order, outermost first: a machine's lock; statusChangeQueueLock; the
// status path lock; one adapter's lock; _mapSubnetsLock. hbStatusQueueLock
// is taken alone. Machine locks are never taken while the status path lock is
// held.
//
// Members are defined in RegMgrAdapter.cpp; what heartbeat watching reports
// (206, the mails, 120 and 191) in RegMgrHeartbeatReport.cpp.
#ifndef QV_REGMGR_REGMGRADAPTER_H
#define QV_REGMGR_REGMGRADAPTER_H

#include <netinet/in.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "IntervalTimer.h"
#include "QvAdapter.h"
#include "QvString.h"
#include "RefHold.h"
#include "Semaphore.h"
#include "SocketFamily.h"
#include "Datum.h"
#include "Thread.h"
#include "TransAction.h"

class Machine;
class QvAdapterHeartbeat;
class RegMgrMachine;

class RegMgrAdapter : public QvAdapter {
public:
    explicit RegMgrAdapter(const QvAdapter& a);
    ~RegMgrAdapter() override;

    // 1 inserted, 0 refused (the address is in the path already, or has no
    // computable subnet counted); the caller's reference is untouched.
    int addAdapterToStatusPath();
    // Caller holds the status path lock exclusively. 1 removed, 0 not there.
    static int removeAdapterFromStatusPath(const char* ipAddress, SocketFamily family);
    static void removeAllAdaptersOfMachine(Machine* machine);
    // A heartbeat from `ipAddress` at `t`: true (and the machine's name) when
    // the adapter has just come up and its machine was updated.
    static bool setAdapterHeartbeatReceived(const char* ipAddress, time_t t, string& machineName);
    // A new resource manager: every adapter starts again from HB_UNKNOWN.
    static void resetAllAdaptersHeartbeatStatus();

    Semaphore lock;
    time_t _lastHeartbeatTime;
    int _missedCount;
};

// Ages the adapters every heartbeat interval.
class StatusManagementTimer : public IntervalTimer {
public:
    StatusManagementTimer() : IntervalTimer(true) {}
    ~StatusManagementTimer() override { destroy(); }
    void IntervalAction() override;
};

// 190: the heartbeat map to one startd.
class AdapterHeartbeatMap : public OutboundTransAction {
public:
    explicit AdapterHeartbeatMap(QvAdapterHeartbeat* map);
    ~AdapterHeartbeatMap() override;
    void do_command() override;
    RefHold<QvAdapterHeartbeat> adapterHeartbeat;
};

// 206: the machines whose adapters changed, to the central manager (3) or
// the resource manager (12). The body is encoded at construction.
class SendHeartbeatStatus : public OutboundTransAction {
public:
    SendHeartbeatStatus(const std::vector<std::pair<string, string>>& pairs, int destination);
    ~SendHeartbeatStatus() override;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    // Whether the body was encoded whole (a partial body is never sent).
    bool encoded() const { return encoded_; }
    int machineCount() const { return (int)_machinesToRoute.size(); }

    std::vector<string> _machinesToRoute;
    datum _data;
    int _retries;
    string _destinationStr;

private:
    bool encoded_;
};

// 191: a startd refreshes its machine object.
class AdapterStatusInboundTransaction : public InboundTransAction {
public:
    AdapterStatusInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

// 120: a startd's full adapter list.
class SendAllAdaptersInboundTransaction : public InboundTransAction {
public:
    SendAllAdaptersInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class RegMgrHeartbeat {
public:
    struct SubnetTracker {
        string _subnetId;
        int _totalInterfaces = 0;
        int _unknownInterfaces = 0;
        int _upInterfaces = 0;
        int _downInterfaces = 0;
        bool _subnetUP = true;
    };

    static RegMgrHeartbeat& instance();

    // The cluster's address family, interval and retries in force.
    void configure(SocketFamily family, int interval, int retries, int port);
    SocketFamily family() const { return family_; }

    // The full adapter list of `m` was received: replace its adapters in the
    // path, reset its heartbeat status, send its heartbeat map. Caller holds
    // the machine's write lock.
    void processAllAdapters(RegMgrMachine* m);
    int generateHeartbeatMap(RegMgrMachine* m);
    int insertMatchedHeartbeatPairs(QvAdapterHeartbeat* map, const string& sendIpAddress, const in6_addr* subnet,
                                    UiList<QvAdapter>& own);

    // Counting (callers hold no _mapSubnetsLock).
    void addInterfaceToSubnet(const string& subnet);
    void interfaceStatusChangeOnSubnet(const in6_addr* subnet, HeartbeatStatus_t oldStatus,
                                       HeartbeatStatus_t newStatus);
    int removeInterfaceFromSubnet(const string& subnet, int hbStatus);
    // Rebuilds the down-subnet list; returns the subnets that are down.
    std::vector<string> updateDownSubnetList();

    // One status tick at `now` (the timer calls it with the current time).
    void statusTick(time_t now);

    // The listener, the update and the send threads; the heartbeat port must
    // be set. `opened` (when given) hears the result of the listener's first
    // open, 0 or -1, as a daemon's listener reports it; a listener whose first
    // open fails ends. stopThreads stops and joins all three.
    void startThreads(std::function<void(int)> opened = nullptr);
    void stopThreads();
    // A heartbeat as the listener queues it: the sender's address (an IPv4
    // one in the first four bytes) and the time it was received.
    struct Arrival {
        in6_addr addr;
        time_t t;
        uint8_t family;  // AF_INET, AF_INET6, or 0 (no address)
    };
    // One datagram received from `sender` (the listener's work, exposed for tests).
    void heartbeatDatagram(const char* data, int len, const string& sender, time_t t);
    // Applies everything queued (the update thread's pass).
    void applyQueuedHeartbeats();

    // The send thread's pass: takes the status changes over, looks at the own
    // interfaces (at most once an interval) and queues the 206 reports.
    void sendAdapterStatusPass(time_t now);
    // Posts the status change event.
    void postStatusChange();
    void mailToAdminAdapterDown(const string& interfaceName, const string& ipAddress, const in6_addr* subnet);
    void mailToAdminSubnetDown(const string& subnet);
    // Mails sent so far (for the tests' log checks).
    int mailsSent() const { return mails_; }

    void dumpAdapterStatusPath();
    void dumpSubnets();
    void dumpRegionMachineNames();

    // Datagrams taken by the listener as heartbeats, and heartbeats applied
    // to an adapter of the path (a benchmark's accounting).
    long datagramsReceived() const { return received_.load(); }
    long heartbeatsApplied() const { return applied_.load(); }
    std::atomic<long> applied_{0};

    // For tests and dumps.
    std::map<string, SubnetTracker> subnets();
    std::vector<std::pair<string, HeartbeatStatus_t>> adapters();
    std::vector<std::pair<string, string>> statusChanges();

    // The status path (key: address text); the path holds one reference.
    Semaphore statusPathLock;
    std::map<std::string, RegMgrAdapter*> statusPath;
    Semaphore _mapSubnetsLock;
    std::map<std::string, SubnetTracker> _mapSubnets;
    std::vector<string> _regionDownSubnetList;
    Semaphore statusChangeQueueLock;
    std::vector<std::pair<string, string>> statusChangeQueue;
    StatusManagementTimer statusMgtTimer;

private:
    RegMgrHeartbeat();
    void listen();
    void updateLoop();
    // Queues `n` heartbeats in one round of the queue lock.
    void queueArrivals(const Arrival* a, size_t n);
    // The log line of a datagram that is not a heartbeat (rate-limited).
    void unknownString(const char* data, int len, const char* sender);
    void sendLoop();
    std::mutex statusChangeEventLock;
    std::condition_variable statusChangeEvent;
    bool statusChangePosted_ = false;
    std::mutex local_down_adapters_lock;
    std::vector<string> local_down_adapters;
    time_t local_down_adapters_check = 0;
    std::thread sender_;
    std::atomic<int> mails_{0};
    std::atomic<long> received_{0};
    std::mutex hbStatusQueueLock;
    std::condition_variable hbStatusEvent;
    std::vector<Arrival> hbStatusQueue;
    SocketFamily family_;
    int interval_;
    int retries_;
    int port_;
    std::atomic<bool> stopping_;
    std::function<void(int)> opened_;
    std::thread listener_;
    std::thread updater_;
};

#endif

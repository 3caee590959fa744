// SchedulerEventChannel: the events queued for one registered scheduler and
// the thread that delivers them to the host and port of its registration.
//
// Delivery (docs/wire.md, "Events to a registered scheduler"): one TCP
// connection, kept open while events flow; each event is one record of
// command 203 (route word origin 12, destination 8): the connection header,
// then the int type id of the event and the event in
// its fast-path form, then the end of the record. The scheduler sends
// nothing back. Events leave in the order they were queued. When the
// connection cannot be made or a write fails, the event is kept and sent
// again on a new connection after a pause (one second, doubling up to 30).
// An event that cannot be encoded is logged and dropped before any of it is
// written.
// At most `limit` events wait; beyond it the oldest is dropped with a log
// line (a scheduler that fell that far behind resynchronises on the next
// resource-manager-up or all-machines event).
//
// The event objects are routed by the delivery thread, which holds no lock
// of the daemon; routing a machine event takes that machine's read lock.
#ifndef QV_RESMGR_SCHEDULEREVENTCHANNEL_H
#define QV_RESMGR_SCHEDULEREVENTCHANNEL_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class RmEvent;

class SchedulerEventChannel {
public:
    SchedulerEventChannel(const std::string& id, const std::string& host, int port);
    // Stops the thread; events not yet sent are released.
    ~SchedulerEventChannel();

    // Takes a reference on the event.
    void push(RmEvent* e);
    // Releases the events that wait (a queue the scheduler disabled).
    void dropPending();

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    long delivered() const { return delivered_.load(); }
    size_t pending();

    static size_t limit;

private:
    void run();
    int connectPeer();
    enum { SENT, FAILED, DROPPED };
    // SENT, FAILED (sent again on a new connection) or DROPPED (the event
    // cannot be encoded; nothing of it was written).
    int sendOne(RmEvent* e);
    void closePeer();

    std::string id_, host_;
    int port_;
    std::mutex mtx_;
    std::condition_variable cv_;
    std::deque<RmEvent*> queue_;
    bool stop_ = false;
    std::atomic<long> delivered_{0};
    int fd_ = -1;
    class QvStream* stream_ = nullptr;
    class FileDesc* file_ = nullptr;
    bool header_sent_ = false;
    std::thread thread_;
};

#endif

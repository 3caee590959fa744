/*
 * Keeps track of which machines of the region are alive from the UDP heartbeats of their adapters.
 * A listener thread queues datagrams, an update thread matches them by sender address to entries
 * of the status path and marks those up, and the periodic status tick marks silent ones down and
 * derives the state of their machines. Counters per subnet follow the entries, and changed
 * adapters go to a queue for the send thread. Where locks nest, the order is status change queue,
 * machine, status path, adapter, subnets; taking them otherwise can deadlock.
 */
#include "RegMgrAdapter.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "Dprintf.h"
#include "LockHold.h"
#include "LogThrottle.h"
#include "Machine.h"
#include "QvAdapterConfig.h"
#include "QvAdapterHeartbeat.h"
#include "QvAggregateAdapter.h"
#include "QvSwitchAdapter.h"
#include "Printer.h"
#include "RegMgrDaemon.h"
#include "RegMgrMachine.h"
#include "RefHold.h"

namespace {

const unsigned long long D_HB = 0x100000ULL;
const unsigned long long D_HB_DETAIL = 0x20000ULL;
const char kHeartbeatString[] = "QV_HB\n";
const int kHeartbeatStringLength = 6;
const int kMaxDatagram = 128;

bool detail() {
    return (Printer::defFlags() & D_HB_DETAIL) != 0;
}

bool eligible(QvAdapter* a, SocketFamily f) {
    string addr = a->interfaceAddress(f), mask = a->interfaceNetmask(f);
    return !addr.empty() && addr != "0.0.0.0" && !mask.empty() && mask != "0.0.0.0";
}

// Calls `fn` for each adapter of the list that carries heartbeats: the plain
// adapters, and the members of aggregates instead of the aggregates.
template <class F>
void eachHeartbeatAdapter(UiList<QvAdapter>& list, F fn) {
    for (QvAdapter* a : list) {
        if (!a) continue;
        // An aggregate that has no manager goes to fn itself, like a plain adapter. An early
        // return from fn just moves on to the next adapter; the walk cannot be stopped from
        // inside.
        QvAdapterManager* mgr = a->isKindOf(QV_AggregateAdapterType) ? a->adapterManager() : nullptr;
        if (mgr) {
            QvAdapterManager::cursor_t cur;
            for (QvSwitchAdapter* s = mgr->getFirstManagedAdapter(cur); s; s = mgr->getNextManagedAdapter(cur))
                fn(static_cast<QvAdapter*>(s));
        } else {
            fn(a);
        }
    }
}

// Sets `s` on the machine's own adapters (and aggregate members) with that address.
void setMachineAdapterStatus(QvMachine* m, const string& address, HeartbeatStatus_t s, SocketFamily f) {
    // These are the machine's own adapters, separate objects from the copies in the status path,
    // so a change has to be made in both places. The callers hold the machine's write lock.
    eachHeartbeatAdapter(m->adapterList(), [&](QvAdapter* a) {
        if (a->interfaceAddress(f) == address) a->setAdapterHeartbeatStatusValue(s);
    });
}

RegMgrMachine* findRegionMachine(const string& name) {
    // The caller must adopt the reference returned. An unknown name, or a machine that is not a
    // RegMgrMachine, gives null; in the second case m gives the reference back here.
    RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(name, 1), __PRETTY_FUNCTION__);
    RegMgrMachine* r = dynamic_cast<RegMgrMachine*>(m.get());
    // A region machine's reference goes to the caller.
    if (r) m.release();
    return r;
}

// The received text made printable: control and non-ASCII bytes as \xNN.
std::string escaped(const char* data, int len) {
    std::string out;
    char b[8];
    for (int i = 0; i < len; ++i) {
        // Unsigned, so that bytes from 0x80 up compare as large values and not as negative ones. A
        // quote becomes \x22 and a byte of 1 becomes \x01, which keeps the text on one log line
        // inside its quotes.
        unsigned char c = (unsigned char)data[i];
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += (char)c;
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- RegMgrAdapter

RegMgrAdapter::RegMgrAdapter(const QvAdapter& a)
    : QvAdapter(a), lock(1, 0, SEM_DEFAULT), _lastHeartbeatTime(time(nullptr)), _missedCount(0) {
    // The last heartbeat time starts at the moment of the copy, so a new entry has its full
    // allowance before the status tick counts a miss.
    setMachine(a.getMachine());
}

RegMgrAdapter::~RegMgrAdapter() {}

// Enters this adapter under its address and returns 1, or returns 0 when the address is taken. The
// path takes a reference of its own, which removeAdapterFromStatusPath gives back.
int RegMgrAdapter::addAdapterToStatusPath() {
    RegMgrHeartbeat& hb = RegMgrHeartbeat::instance();
    const SocketFamily f = hb.family();
    const std::string address = interfaceAddress(f).c_str();
    in6_addr subnet;
    int rc = QvAdapterHeartbeat::getSubnet(interfaceAddress(f), interfaceNetmask(f), &subnet, f);
    // The status must be HB_UNKNOWN before the entry is counted, because addInterfaceToSubnet
    // counts a newcomer as unknown and later changes are taken from the counter of the old status.
    setAdapterHeartbeatStatusValue(HB_UNKNOWN);
    string text = rc > 0 ? QvAdapterHeartbeat::subnetText(&subnet, f) : string();
    // The presence test and the counting happen under the status path lock,
    // so that a refused duplicate is never counted in its subnet.
    WRITE_LOCK_HOLD(path_hold, hb.statusPathLock, "Adapter Status Path");
    if (hb.statusPath.count(address)) {
        path_hold.release();
        dprintfx(D_HB, "HB: %s: %s is in the adapter status path already; this copy is ignored\n",
                 __PRETTY_FUNCTION__, address.c_str());
        return 0;
    }
    // An adapter whose subnet cannot be derived still enters the path and is watched; it is merely
    // left out of the subnet counters.
    if (!text.empty() && text != "0.0.0.0") hb.addInterfaceToSubnet(text);
    if (detail())
        dprintfx(D_HB,
                 "HB: %s: %s added to subnet; Config state is %s; Heartbeat status is %s; Enqueuing to adapter "
                 "status path\n",
                 __PRETTY_FUNCTION__, address.c_str(), adapterStateName(configState()),
                 heartbeatStatusName(heartbeatStatus()));
    hb.statusPath[address] = this;
    get_ref(nullptr);
    return 1;
}

// The caller holds the status path lock for writing. Returns 0 when the address has no entry;
// otherwise the adapter leaves its subnet's counters and the path, and dropping the path's
// reference may delete it.
int RegMgrAdapter::removeAdapterFromStatusPath(const char* ipAddress, SocketFamily family) {
    RegMgrHeartbeat& hb = RegMgrHeartbeat::instance();
    LOCK_HELD_EXCLUSIVE(hb.statusPathLock);
    auto it = hb.statusPath.find(ipAddress);
    if (it == hb.statusPath.end()) return 0;
    RegMgrAdapter* a = it->second;
    in6_addr subnet;
    HeartbeatStatus_t s;
    {
        WRITE_LOCK_HOLD(adapter_hold, a->lock, "RegMgrAdapter");
        // Removal has to lower the counter the adapter is in now, so the status is read under the
        // adapter's lock. With the path locked for writing, no heartbeat or tick can change it
        // afterwards.
        s = a->heartbeatStatus();
    }
    if (QvAdapterHeartbeat::getSubnet(a->interfaceAddress(family), a->interfaceNetmask(family), &subnet, family) > 0) {
        string text = QvAdapterHeartbeat::subnetText(&subnet, family);
        if (!text.empty()) hb.removeInterfaceFromSubnet(text, s);
    }
    if (detail())
        dprintfx(D_HB,
                 "HB: %s: %s removed from subnet; Config state is %s; Heartbeat status is %s; Dequeuing from "
                 "adapter status path\n",
                 __PRETTY_FUNCTION__, ipAddress, adapterStateName(a->configState()), heartbeatStatusName(s));
    // The path's reference goes with the entry.
    RefHold<RegMgrAdapter> path_ref = RefHold<RegMgrAdapter>::adopt(a, __PRETTY_FUNCTION__);
    hb.statusPath.erase(it);
    return 1;
}

void RegMgrAdapter::removeAllAdaptersOfMachine(Machine* machine) {
    RegMgrHeartbeat& hb = RegMgrHeartbeat::instance();
    WRITE_LOCK_HOLD(path_hold, hb.statusPathLock, "Adapter Status Path");
    // The addresses are gathered first, since erasing an entry inside the loop over the map would
    // invalidate the loop's iterator.
    std::vector<std::string> mine;
    for (auto& e : hb.statusPath)
        if (e.second->getMachine() == static_cast<QvMachine*>(dynamic_cast<RegMgrMachine*>(machine)))
            mine.push_back(e.first);
    for (const std::string& a : mine) removeAdapterFromStatusPath(a.c_str(), hb.family());
}

namespace {

// The lines about heartbeat datagrams that match no adapter of the region:
// anyone can send them, so they are rate-limited per sender and in all.
LogThrottle& strayHeartbeatLog() {
    // Allocated once and not deleted, so that threads still logging while the process ends do not
    // meet a destroyed object.
    static LogThrottle* t = new LogThrottle("heartbeat datagrams that match no adapter");
    return *t;
}

}  // namespace

namespace {

// What happened to one heartbeat under the status path lock.
enum BeatOutcome { BeatUnknownInterface, BeatNoMachine, BeatRefreshed, BeatCameUp };

// One heartbeat from `ipAddress` at `t`; the caller holds the status path
// lock for reading. `machineName` is set when the adapter has just come up.
BeatOutcome beatLocked(RegMgrHeartbeat& hb, const std::string& ipAddress, time_t t, SocketFamily f,
                       string& machineName) {
    // A beat matches by address text alone, so the text made from the sender has to be spelled as
    // the adapter's interfaceAddress gives it.
    auto it = hb.statusPath.find(ipAddress);
    if (it == hb.statusPath.end()) return BeatUnknownInterface;
    RegMgrAdapter* a = it->second;
    hb.applied_.fetch_add(1, std::memory_order_relaxed);
    bool cameUp = false, machine;
    {
        WRITE_LOCK_HOLD(adapter_hold, a->lock, "RegMgrAdapter");
        // Time and count are reset together, because the tick works out the next due time from
        // both: a new time with an old count of 2 would allow three intervals instead of one.
        a->_lastHeartbeatTime = t;
        a->_missedCount = 0;
        machine = a->getMachine() != nullptr;
        // The subnet counters are moved before the status is overwritten, since they need the old
        // value: from HB_DOWN, the down count falls by one and the up count rises by one.
        if (a->heartbeatStatus() != HB_UP) {
            in6_addr subnet;
            if (QvAdapterHeartbeat::getSubnet(a->interfaceAddress(f), a->interfaceNetmask(f), &subnet, f) > 0)
                hb.interfaceStatusChangeOnSubnet(&subnet, a->heartbeatStatus(), HB_UP);
            a->setAdapterHeartbeatStatusValue(HB_UP);
            cameUp = true;
            // The name is copied while the entry is locked; beatAfter looks the machine up by it
            // later, when the entry may already be gone.
            if (machine) machineName = a->getMachine()->getName();
        }
    }
    if (detail()) dprintfx(D_HB, "HB: Updated %s: hb time is %ld, missed count is %d\n", ipAddress.c_str(), (long)t, 0);
    // A missing machine takes precedence over cameUp: the entry is marked up, but there is no
    // machine to update or report.
    if (!machine) return BeatNoMachine;
    return cameUp ? BeatCameUp : BeatRefreshed;
}

// The logs and the machine update of a heartbeat, once the status path lock
// is given back (machine locks are never taken under it): true when the
// adapter came up and its machine was updated.
bool beatAfter(BeatOutcome o, const char* ipAddress, time_t t, SocketFamily f, const string& machineName,
               const char* who) {
    if (o == BeatUnknownInterface) {
        if (strayHeartbeatLog().due(ipAddress))
            dprintfx(D_ALWAYS, "HB: %s: unknown interface %s at %ld\n", who, ipAddress, (long)t);
        return false;
    }
    if (o == BeatNoMachine) {
        if (strayHeartbeatLog().due(ipAddress))
            dprintfx(D_ALWAYS, "HB: %s: Machine not found for the interface %s\n", who, ipAddress);
        return false;
    }
    if (o != BeatCameUp) return false;
    // The machine may have left the region since the name was copied; then nothing is updated, and
    // false tells the caller not to queue a change.
    RefHold<RegMgrMachine> m = RefHold<RegMgrMachine>::adopt(findRegionMachine(machineName), who);
    if (!m) return false;
    MachineWriteHold machine_hold(*m, who);
    setMachineAdapterStatus(m.get(), ipAddress, HB_UP, f);
    m->setMachineHeartbeatStatusValue(HB_UP);
    return true;
}

const char* const kBeatWho = "static bool RegMgrAdapter::setAdapterHeartbeatReceived(const char*, time_t, string&)";

}  // namespace

// Applies a single heartbeat: the entry changes under the path lock, and logging and the machine
// update follow once it is released. machineName is written when the adapter was not up and has a
// machine. This method does not queue the status change itself.
bool RegMgrAdapter::setAdapterHeartbeatReceived(const char* ipAddress, time_t t, string& machineName) {
    RegMgrHeartbeat& hb = RegMgrHeartbeat::instance();
    const SocketFamily f = hb.family();
    BeatOutcome o;
    {
        READ_LOCK_HOLD(path_hold, hb.statusPathLock, "Adapter Status Path");
        o = beatLocked(hb, std::string(ipAddress), t, f, machineName);
    }
    return beatAfter(o, ipAddress, t, f, machineName, kBeatWho);
}

// A read lock on the path is enough, as no entry is added or removed; each status changes under
// its adapter's own lock. The machines' own adapters and states are not touched here.
void RegMgrAdapter::resetAllAdaptersHeartbeatStatus() {
    RegMgrHeartbeat& hb = RegMgrHeartbeat::instance();
    const SocketFamily f = hb.family();
    READ_LOCK_HOLD(path_hold, hb.statusPathLock, "Adapter Status Path");
    for (auto& e : hb.statusPath) {
        RegMgrAdapter* a = e.second;
        WRITE_LOCK_HOLD(adapter_hold, a->lock, "RegMgrAdapter");
        // The subnet counters follow, so that the adapter's next change is
        // counted from where it is now.
        if (a->heartbeatStatus() != HB_UNKNOWN) {
            in6_addr subnet;
            if (QvAdapterHeartbeat::getSubnet(a->interfaceAddress(f), a->interfaceNetmask(f), &subnet, f) > 0)
                hb.interfaceStatusChangeOnSubnet(&subnet, a->heartbeatStatus(), HB_UNKNOWN);
            a->setAdapterHeartbeatStatusValue(HB_UNKNOWN);
        }
    }
}

// ---------------------------------------------------------------- 190

AdapterHeartbeatMap::AdapterHeartbeatMap(QvAdapterHeartbeat* map)
    : OutboundTransAction(AdapterHeartbeatCmd, SockStream),
      adapterHeartbeat(map, "AdapterHeartbeatMap OutboundTransaction") {
    origin(QV_XactRegMgr);
    destination(QV_XactStartd);
}

AdapterHeartbeatMap::~AdapterHeartbeatMap() {}

void AdapterHeartbeatMap::do_command() {
    dprintfx(0x20000000000ULL, "AdapterHeartbeatMap OutboundTransaction\n");
    stream->encode();
    ok_flag = adapterHeartbeat->routeFastPath(*stream);
    if (!ok_flag) {
        dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to send heartbeat map to startd.\n");
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to send endofrecord to startd.\n");
        ok_flag = 0;
        return;
    }
    stream->decode();
    int ack = -1;
    // The map counts as sent once its end of record is out: a missing acknowledgement is logged
    // but leaves ok_flag set, and the value of ack is not looked at.
    if (!stream->route(ack) || !stream->skiprecord())
        dprintfx(D_ALWAYS, "AdapterHeartbeatMap: Failed to receive acknowledgement.\n");
}

// ---------------------------------------------------------------- the picture

RegMgrHeartbeat& RegMgrHeartbeat::instance() {
    static RegMgrHeartbeat* hb = new RegMgrHeartbeat();
    return *hb;
}

RegMgrHeartbeat::RegMgrHeartbeat()
    : statusPathLock(1, 0, SEM_DEFAULT),
      _mapSubnetsLock(1, 0, SEM_DEFAULT),
      statusChangeQueueLock(1, 0, SEM_DEFAULT),
      family_(AfInet),
      interval_(30),
      retries_(2),
      port_(0),
      stopping_(false) {}

// Out-of-range values fall back to the constructor's defaults: an interval of 0 becomes 30 and
// retries of -1 become 2, while 0 retries is accepted. The listener reads family and port when it
// opens its socket, so a later change does not move an open one.
void RegMgrHeartbeat::configure(SocketFamily family, int interval, int retries, int port) {
    family_ = family;
    interval_ = interval < 1 ? 30 : interval;
    retries_ = retries < 0 ? 2 : retries;
    port_ = port;
}

// Replaces the machine's entries in the status path with copies of its present adapters and queues
// a new heartbeat map to its startd. The caller holds the machine's lock for writing.
void RegMgrHeartbeat::processAllAdapters(RegMgrMachine* m) {
    LOCK_HELD_EXCLUSIVE(m->machineLock());
    // The old entries go first; otherwise the fresh copies would be refused as duplicates of the
    // same addresses.
    RegMgrAdapter::removeAllAdaptersOfMachine(m);
    const bool d = detail();
    eachHeartbeatAdapter(m->adapterList(), [&](QvAdapter* a) {
        if (d)
            dprintfx(D_HB,
                     "HB: Received adapter from %s:\n\t name(%s)\n\t address(%s)\n\t netmask (%s)\n\t config "
                     "state(%s)\n",
                     m->getName().c_str(), a->interfaceName().c_str(), a->interfaceAddress(family_).c_str(),
                     a->interfaceNetmask(family_).c_str(), QvAdapter::adapterStateName(a->configState()));
        if (!eligible(a, family_)) {
            if (d) dprintfx(D_HB, "HB: Ignoring this adapter due to invalid IPv4 address or netmask\n");
            return;
        }
        RegMgrAdapter* fresh = new RegMgrAdapter(*a);
        fresh->setMachine(m);
        // The path keeps its own reference; a refused copy goes with this one.
        RefHold<RegMgrAdapter> copy(fresh, __PRETTY_FUNCTION__);
        copy->addAdapterToStatusPath();
    });
    dprintfx(D_HB, "HB: (%s) Set initial machine heartbeat status to UNKNOWN\n", m->getName().c_str());
    // The machine starts over like its adapters; the first heartbeat that brings one of them up
    // sets it to HB_UP.
    m->setMachineHeartbeatStatusValue(HB_UNKNOWN);
    // Runs after the entries are made, because it takes out again those for which no heartbeat
    // pair is found.
    generateHeartbeatMap(m);
    RegMgrDaemon* daemon = RegMgrDaemon::theRegMgr;
    if (daemon) daemon->addRegionMachine(m->getName());
    if (d) {
        dumpAdapterStatusPath();
        dumpSubnets();
        dumpRegionMachineNames();
    }
}

// Builds the address pairs for the machine's startd and queues them. The result is -1 when the
// subnet of an adapter could not be derived, but the map goes out with the remaining pairs all the
// same.
int RegMgrHeartbeat::generateHeartbeatMap(RegMgrMachine* m) {
    RefHold<QvAdapterHeartbeat> map(new QvAdapterHeartbeat(), __PRETTY_FUNCTION__);
    int result = 0;
    // The region manager's own interfaces, as they are now.
    UiList<QvAdapter> own;
    if (QvAdapterConfig::buildLocalAdapters(own, family_) < 0)
        dprintfx(D_ALWAYS, "HB: %s: the local interfaces could not be read: %s\n", __PRETTY_FUNCTION__,
                 strerror(errno));
    eachHeartbeatAdapter(m->adapterList(), [&](QvAdapter* a) {
        if (!eligible(a, family_)) return;
        const string address = a->interfaceAddress(family_);
        in6_addr subnet;
        if (QvAdapterHeartbeat::getSubnet(address, a->interfaceNetmask(family_), &subnet, family_) <= 0) {
            if (detail())
                dprintfx(0x2000000ULL, "HB: getSubnet() failed. Unable to determine subnet id for %s.\n",
                         address.c_str());
            result = -1;
            return;
        }
        int rc = insertMatchedHeartbeatPairs(map.get(), address, &subnet, own);
        // Without a local interface on its subnet the adapter gets no pair, so no heartbeat is
        // expected from it and the tick would report it down; the entry is therefore removed. A
        // result of -1 leaves it in place.
        if (rc == 0) {
            WRITE_LOCK_HOLD(path_hold, statusPathLock, "Adapter Status Path");
            RegMgrAdapter::removeAdapterFromStatusPath(address.c_str(), family_);
        }
    });
    releaseAdapterList(own);
    map->setPort(port_);
    map->setInterval(interval_);
    dprintfx(D_HB_DETAIL, "HB: Setting adapter heartbeat port to %d\n", port_);
    dprintfx(D_HB_DETAIL, "HB: Setting adapter heartbeat interval to %d\n", interval_);
    map->dump(D_HB);
    m->queueStartd(new AdapterHeartbeatMap(map.get()));
    return result;
}

// Adds a pair for each local interface on the sender's subnet, so one address can get several.
// Returns 1 when at least one was added, 0 for none, and -1 when a local subnet could not be
// derived; pairs added before that stay in the map.
int RegMgrHeartbeat::insertMatchedHeartbeatPairs(QvAdapterHeartbeat* map, const string& sendIpAddress,
                                                 const in6_addr* sendSubnet, UiList<QvAdapter>& own) {
    RegMgrDaemon* daemon = RegMgrDaemon::theRegMgr;
    Machine* me = daemon ? daemon->getmyMachine() : nullptr;
    dprintfx(D_HB, "%s for recvMachine %s. Adapter list size=%d\n", __PRETTY_FUNCTION__,
             me ? me->getName().c_str() : "", own.size());
    bool paired = false;
    bool failed = false;
    eachHeartbeatAdapter(own, [&](QvAdapter* a) {
        if (failed || !eligible(a, family_)) return;
        in6_addr subnet;
        // A result of 0 or below is a failure, as for the startd's adapters.
        if (QvAdapterHeartbeat::getSubnet(a->interfaceAddress(family_), a->interfaceNetmask(family_), &subnet,
                                          family_) <= 0) {
            dprintfx(D_ALWAYS, "HB: %s: getSubnet() failed. Unable to evaluate subnet for %s; netmask %s\n",
                     __PRETTY_FUNCTION__, a->interfaceAddress(family_).c_str(), a->interfaceNetmask(family_).c_str());
            failed = true;
            return;
        }
        if (QvAdapterHeartbeat::matchSubnet(sendSubnet, &subnet, family_) > 0) {
            if (detail())
                dprintfx(0x2000000ULL, "HB: %s: matchSubnet(%s, %s) success. inserting %s and %s.\n",
                         __PRETTY_FUNCTION__, QvAdapterHeartbeat::subnetText(sendSubnet, family_).c_str(),
                         QvAdapterHeartbeat::subnetText(&subnet, family_).c_str(), sendIpAddress.c_str(),
                         a->interfaceAddress(family_).c_str());
            map->insertHeartbeatPair(sendIpAddress, a->interfaceAddress(family_));
            paired = true;
        }
    });
    if (failed) return -1;
    return paired ? 1 : 0;
}

// ---------------------------------------------------------------- counting

void RegMgrHeartbeat::addInterfaceToSubnet(const string& subnet) {
    WRITE_LOCK_HOLD(subnets_hold, _mapSubnetsLock, "addInterfaceToSubnet");
    // The index creates the tracker for the first interface of a subnet. A newcomer raises the
    // unknown count and the total together, which keeps the total equal to unknown, up and down
    // added up.
    SubnetTracker& t = _mapSubnets[subnet.c_str()];
    if (t._subnetId.empty()) t._subnetId = subnet;
    ++t._unknownInterfaces;
    ++t._totalInterfaces;
}

namespace {
// Takes one interface out of the counter for status s; the total is left alone, for the caller to
// lower when the interface leaves the subnet.
void take(RegMgrHeartbeat::SubnetTracker& t, int s) {
    if (s == HB_UP) --t._upInterfaces;
    else if (s == HB_DOWN) --t._downInterfaces;
    else if (s == HB_UNKNOWN) --t._unknownInterfaces;
}
}  // namespace

// Moves one interface from the old status's counter to the new one's; the total does not change.
// Callers hold the adapter's lock, so the old status cannot change in between.
void RegMgrHeartbeat::interfaceStatusChangeOnSubnet(const in6_addr* subnet, HeartbeatStatus_t oldStatus,
                                                    HeartbeatStatus_t newStatus) {
    string text = QvAdapterHeartbeat::subnetText(subnet, family_);
    if (text.empty() || text == "0.0.0.0") return;
    if (detail())
        dprintfx(D_HB, "%s Adapter Status Change subnet(%s); old=%s; new=%s\n", __PRETTY_FUNCTION__, text.c_str(),
                 heartbeatStatusName(oldStatus), heartbeatStatusName(newStatus));
    WRITE_LOCK_HOLD(subnets_hold, _mapSubnetsLock, "interfaceStatusChangeOnSubnet");
    auto it = _mapSubnets.find(text.c_str());
    if (it == _mapSubnets.end()) {
        dprintfx(D_ALWAYS, "HB: interfaceStatusChangeOnSubnet(): Subnet %s was not found in subnet map\n",
                 text.c_str());
    } else {
        SubnetTracker& t = it->second;
        take(t, oldStatus);
        if (newStatus == HB_UP) {
            ++t._upInterfaces;
            t._subnetUP = true;
        } else if (newStatus == HB_DOWN) {
            ++t._downInterfaces;
            // The flag is cleared when the last interface goes down: with 3 in total, the second
            // one down changes nothing and the third clears it. A single one up sets it again.
            if (t._downInterfaces == t._totalInterfaces) t._subnetUP = false;
        } else if (newStatus == HB_UNKNOWN) {
            ++t._unknownInterfaces;
        }
    }
}

int RegMgrHeartbeat::removeInterfaceFromSubnet(const string& subnet, int hbStatus) {
    if (subnet.empty() || subnet == "0.0.0.0") return -1;
    WRITE_LOCK_HOLD(subnets_hold, _mapSubnetsLock, "removeInterfaceFromSubnet");
    auto it = _mapSubnets.find(subnet.c_str());
    if (it == _mapSubnets.end()) {
        dprintfx(D_ALWAYS, "HB: Subnet %s was not found in subnet map\n", subnet.c_str());
    } else {
        take(it->second, hbStatus);
        // The tracker goes with its last interface, so the subnet is no longer listed as up or
        // down.
        if (--it->second._totalInterfaces <= 0) _mapSubnets.erase(it);
    }
    return 1;
}

std::vector<string> RegMgrHeartbeat::updateDownSubnetList() {
    WRITE_LOCK_HOLD(subnets_hold, _mapSubnetsLock, "updateDownSubnetList");
    _regionDownSubnetList.clear();
    for (auto& e : _mapSubnets)
        if (!e.second._subnetUP) _regionDownSubnetList.push_back(e.second._subnetId);
    std::vector<string> down = _regionDownSubnetList;
    return down;
}

// ---------------------------------------------------------------- the status tick

void StatusManagementTimer::IntervalAction() { RegMgrHeartbeat::instance().statusTick(time(nullptr)); }

// One pass over the entries: count misses, mark silent adapters down, copy that to their machines,
// then work out the machines' states from the queued changes. The queue lock is held nearly
// throughout, so the update thread cannot add a change halfway.
void RegMgrHeartbeat::statusTick(time_t now) {
    static const char* const who = "RegMgrHeartbeat::statusTick";
    const long long I = interval_;
    const int R = retries_;
    const bool d = detail();
    std::vector<std::pair<string, string>> down;
    WRITE_LOCK_HOLD(queue_hold, statusChangeQueueLock, "Status Change Queue Lock");
    READ_LOCK_HOLD(path_hold, statusPathLock, "Adapter Status Path");
    for (auto& e : statusPath) {
        RegMgrAdapter* a = e.second;
        WRITE_LOCK_HOLD(adapter_hold, a->lock, "RegMgrAdapter");
        if (a->heartbeatStatus() != HB_DOWN) {
            int m = a->_missedCount;
            long long L = a->_lastHeartbeatTime;
            // With an interval of 30, 2 retries and a last heartbeat at 1000, a tick at 1031
            // counts the first miss; the next due time is then 1060, and a tick at 1061 counts the
            // second and marks the adapter down. At exactly 1030 nothing is missed yet.
            long long next = L + (m + 1) * I;
            if (d)
                dprintfx(D_HB, "HB: Checking status of %s. last %lld; next  %lld; current %ld\n", e.first.c_str(), L,
                         next, (long)now);
            if (next < now) {
                // A tick counts one miss at most for an adapter, however late it runs, and the
                // count stops growing at R + 1.
                if (m <= R) a->_missedCount = ++m;
                if (d) dprintfx(D_HB, "HB: %s missed heartbeat; missed %d; max %d\n", e.first.c_str(), m, R);
                if (m >= R) {
                    in6_addr subnet;
                    if (QvAdapterHeartbeat::getSubnet(a->interfaceAddress(family_), a->interfaceNetmask(family_),
                                                      &subnet, family_) > 0)
                        interfaceStatusChangeOnSubnet(&subnet, a->heartbeatStatus(), HB_DOWN);
                    a->setAdapterHeartbeatStatusValue(HB_DOWN);
                    string owner = a->getMachine() ? a->getMachine()->getName() : string();
                    // Goes to both lists: the queue drives the machine filter below and the send
                    // thread, while down serves to update the machine's own adapters once the path
                    // is unlocked.
                    statusChangeQueue.emplace_back(owner, string(e.first.c_str()));
                    down.emplace_back(owner, string(e.first.c_str()));
                }
            }
        }
    }
    // Given back before a machine lock is taken: processAllAdapters takes the path lock while it
    // holds a machine's lock, so the opposite order here could deadlock.
    path_hold.release();
    for (auto& p : down) {
        RefHold<RegMgrMachine> m = RefHold<RegMgrMachine>::adopt(findRegionMachine(p.first), who);
        if (!m) {
            dprintfx(D_ALWAYS, "HB: Machine was not found for hostname %s\n", p.first.c_str());
            continue;
        }
        MachineWriteHold machine_hold(*m, who);
        // The filter below reads the status from the machine's own adapters, so they must have it
        // before that loop runs.
        setMachineAdapterStatus(m.get(), p.second, HB_DOWN, family_);
    }
    std::vector<string> downSubnets = updateDownSubnetList();
    // Without changes there is nothing to filter or send, yet the subnets that are down are still
    // reported, on each tick.
    if (statusChangeQueue.empty()) {
        queue_hold.release();
        for (const string& s : downSubnets) mailToAdminSubnetDown(s);
        return;
    }
    RegMgrDaemon* daemon = RegMgrDaemon::theRegMgr;
    bool forward = false;
    for (size_t i = 0; i < statusChangeQueue.size(); ++i) {
        const auto& p = statusChangeQueue[i];
        if (d)
            dprintfx(D_HB, "HB:%s:: Status change queue entry[%d]: machine=%s ipaddr=%s\n", who, (int)i,
                     p.first.c_str(), p.second.c_str());
    }
    for (const auto& p : statusChangeQueue) {
        if (d)
            dprintfx(D_HB, "HB:%s:: Filtering status change queue; machine = %s ipaddr = %s\n", who, p.first.c_str(),
                     p.second.c_str());
        RefHold<RegMgrMachine> m = RefHold<RegMgrMachine>::adopt(findRegionMachine(p.first), who);
        if (!m) continue;
        MachineWriteHold machine_hold(*m, who);
        bool up = false;
        eachHeartbeatAdapter(m->adapterList(), [&](QvAdapter* a) {
            // One eligible adapter that is up keeps the whole machine up; once it is found, the
            // others are skipped.
            if (up || !eligible(a, family_)) return;
            if (d) dprintfx(D_HB, "HB: checking status of %s\n", a->interfaceAddress(family_).c_str());
            if (a->heartbeatStatus() == HB_UP) {
                dprintfx(D_HB, "HB: Machine (%s) is HB_UP since Interface(%s) is HB_UP\n", m->getName().c_str(),
                         a->interfaceName().c_str());
                up = true;
            }
        });
        HeartbeatStatus_t ms = m->machineHeartbeatStatusValue();
        // A machine goes down here only from HB_UP; one still at HB_UNKNOWN keeps that state when
        // its adapters fall silent. startd_down runs under the machine's write lock.
        if (ms == HB_UP && !up) {
            dprintfx(D_HB, "HB: Setting machine %s to HB_DOWN state\n", m->getName().c_str());
            m->setMachineHeartbeatStatusValue(HB_DOWN);
            m->startd_down();
            forward = true;
        } else if (ms != HB_UP && up) {
            if (d) dprintfx(D_HB, "HB: Setting machine %s to HB_UP state\n", m->getName().c_str());
            m->setMachineHeartbeatStatusValue(HB_UP);
        }
    }
    if (forward && daemon) daemon->requestForward(true);
    // The send thread takes the queue over; entries it has not taken yet are
    // filtered again at the next tick.
    postStatusChange();
    dumpAdapterStatusPath();
    dumpSubnets();
    dumpRegionMachineNames();
    queue_hold.release();
    // Mailed once the tick's locks are given back.
    for (const string& s : downSubnets) mailToAdminSubnetDown(s);
}

// ---------------------------------------------------------------- reception

// The listener takes datagrams in batches (recvmmsg) and queues each
// batch's heartbeats under one round of the queue lock; the update thread
// applies a pass's heartbeats in chunks, each chunk under one round of the
// status path lock, with the address text made from the sender there rather
// than in the listener. One datagram per receive with a lock round and trace
// for each could not keep up with a busy region (about 200,000 datagrams a
// second), so the listener no longer works datagram by datagram; what each
// datagram gets is unchanged: its check for the heartbeat text (and the log
// line when it is not), its place in arrival order with its sender and time,
// and its application to its adapter.

namespace {

// Heartbeats applied under one round of the status path lock: a chunk long
// enough to spread the lock's cost, short enough to keep a status tick or
// a path change from waiting long.
const size_t kApplyChunk = 256;
// Datagrams taken by one receive.
const int kReceiveBatch = 64;

// Tests the start of the datagram, so a longer one passes if it begins with the text. The length
// comes first: QV_HB without its newline has 5 bytes and is refused before memcmp could read a
// sixth.
bool isHeartbeatText(const char* data, int len) {
    return len >= kHeartbeatStringLength && memcmp(data, kHeartbeatString, kHeartbeatStringLength) == 0;
}

// The address text of the status path: what inet_ntop makes of the sender.
void arrivalText(const RegMgrHeartbeat::Arrival& a, char* text, size_t room) {
    text[0] = '\0';
    if (a.family == AF_INET)
        inet_ntop(AF_INET, &a.addr, text, (socklen_t)room);
    else if (a.family == AF_INET6)
        inet_ntop(AF_INET6, &a.addr, text, (socklen_t)room);
}

// The sender of a received datagram; false for a sender of neither family
// (whose text the listener left empty).
void arrivalFrom(const sockaddr_storage& from, time_t t, RegMgrHeartbeat::Arrival& a) {
    a.t = t;
    a.family = (uint8_t)from.ss_family;
    // Cleared because listen passes an Arrival it has not initialised and an IPv4 address fills
    // just the first four bytes; arrivalText reads them back from the same place.
    memset(&a.addr, 0, sizeof a.addr);
    if (from.ss_family == AF_INET)
        memcpy(&a.addr, &((const sockaddr_in*)&from)->sin_addr, sizeof(in_addr));
    else if (from.ss_family == AF_INET6)
        a.addr = ((const sockaddr_in6*)&from)->sin6_addr;
}

}  // namespace

// Logs a datagram that is not a heartbeat, as far as the throttle allows for its sender. The text
// goes through escaped because it can hold any bytes, and a negative length is taken as 0.
void RegMgrHeartbeat::unknownString(const char* data, int len, const char* sender) {
    if (!strayHeartbeatLog().due(std::string(sender))) return;
    dprintfx(D_ALWAYS, "HB: %s:: Unknown string \"%s\" from %s\n",
             "void RegMgrHeartbeat::heartbeatDatagram(const char*, int, const string&, time_t)",
             escaped(data, len < 0 ? 0 : len).c_str(), sender);
}

// Hands a batch to the update thread under one lock round. An empty batch returns at once, so
// listen can call this without checking and wakes nobody.
void RegMgrHeartbeat::queueArrivals(const Arrival* a, size_t n) {
    if (n == 0) return;
    std::lock_guard<std::mutex> g(hbStatusQueueLock);
    received_.fetch_add((long)n, std::memory_order_relaxed);
    hbStatusQueue.insert(hbStatusQueue.end(), a, a + n);
    hbStatusEvent.notify_one();
}

void RegMgrHeartbeat::heartbeatDatagram(const char* data, int len, const string& sender, time_t t) {
    if (!isHeartbeatText(data, len)) {
        unknownString(data, len, sender.c_str());
        return;
    }
    Arrival a{};
    a.t = t;
    if (inet_pton(AF_INET, sender.c_str(), &a.addr) == 1)
        a.family = AF_INET;
    else if (inet_pton(AF_INET6, sender.c_str(), &a.addr) == 1)
        a.family = AF_INET6;
    queueArrivals(&a, 1);
}

void RegMgrHeartbeat::applyQueuedHeartbeats() {
    static const char* const who = "void RegMgrHeartbeat::applyQueuedHeartbeats()";
    std::vector<Arrival> local;
    {
        std::lock_guard<std::mutex> g(hbStatusQueueLock);
        // The swap empties the shared queue in one short step, so the listener can go on queuing
        // while this pass works on its own list.
        local.swap(hbStatusQueue);
    }
    if (detail()) dprintfx(D_HB, "HB: %s:: Heartbeat queue size is %d\n", who, (int)local.size());
    const SocketFamily f = family();
    struct Done {
        BeatOutcome outcome;
        size_t index;
        string machine;
    };
    std::vector<Done> after;  // what needs work once the path lock is given back
    std::string key;
    char text[INET6_ADDRSTRLEN + 1];
    bool queued = false;
    // With 600 heartbeats queued the chunks are 0 to 255, 256 to 511 and 512 to 599, and other
    // users of the path lock can get in between them.
    for (size_t start = 0; start < local.size(); start += kApplyChunk) {
        const size_t end = std::min(local.size(), start + kApplyChunk);
        after.clear();
        {
            READ_LOCK_HOLD(path_hold, statusPathLock, "Adapter Status Path");
            string name;
            for (size_t i = start; i < end; ++i) {
                arrivalText(local[i], text, sizeof text);
                key.assign(text);
                BeatOutcome o = beatLocked(*this, key, local[i].t, f, name);
                if (o == BeatRefreshed) continue;
                after.push_back(Done{o, i, name});
                // beatLocked writes the name only when an adapter comes up; without the reset a
                // later outcome would carry the machine of an earlier one.
                name = string();
            }
        }
        for (Done& d : after) {
            const Arrival& e = local[d.index];
            arrivalText(e, text, sizeof text);
            if (!beatAfter(d.outcome, text, e.t, f, d.machine, kBeatWho)) continue;
            dprintfx(D_HB, "HB: %s:: Queuing machine %s, ip addr %s, hb time %ld to status change queue\n", who,
                     d.machine.c_str(), text, (long)e.t);
            {
                // Taken with neither the path nor a machine lock held: statusTick takes the queue
                // lock before those, so the opposite order could deadlock.
                WRITE_LOCK_HOLD(queue_hold, statusChangeQueueLock, "Status Change Queue Lock");
                statusChangeQueue.emplace_back(d.machine, string(text));
            }
            queued = true;
        }
    }
    if (queued) {
        dprintfx(D_HB, "HB: %s: Posting status change event\n", who);
        postStatusChange();
    }
}

void RegMgrHeartbeat::updateLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> g(hbStatusQueueLock);
            // The condition is tested under the lock, so a heartbeat queued just before the wait
            // is not missed. On a stop, heartbeats still queued are dropped.
            hbStatusEvent.wait(g, [this] { return stopping_ || !hbStatusQueue.empty(); });
            if (stopping_) return;
        }
        // One pass handles a whole burst.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        applyQueuedHeartbeats();
    }
}

namespace {

// A UDP socket bound to `port` on every address of family `af`: the
// descriptor, or -1 with errno set.
int openHeartbeatSocket(int af, int port) {
    int fd = socket(af, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int ok;
    if (af == AF_INET) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        ok = bind(fd, (sockaddr*)&sa, sizeof sa) == 0;
    } else {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons((uint16_t)port);
        sa.sin6_addr = in6addr_any;
        ok = bind(fd, (sockaddr*)&sa, sizeof sa) == 0;
    }
    if (ok) return fd;
    // close may set errno itself, and listen prints the reason of the failed bind.
    int e = errno;
    close(fd);
    errno = e;
    return -1;
}

// The receive buffers of one recvmmsg: each datagram is read up to
// `Size` bytes (a longer one is cut there, as a single receive into the
// same buffer would cut it).
template <size_t Size>
struct ReceiveBatch {
    struct Slot {
        char buf[Size];
        sockaddr_storage from;
    };
    explicit ReceiveBatch(int n) : slots(n), msgs(n), iov(n) {}
    // Ready for the next receive.
    void arm() {
        for (size_t i = 0; i < slots.size(); ++i) {
            iov[i].iov_base = slots[i].buf;
            iov[i].iov_len = sizeof slots[i].buf;
            // recvmmsg writes into these headers, for instance the length of the sender's address,
            // so each receive needs them set anew.
            msgs[i].msg_hdr = msghdr{};
            msgs[i].msg_hdr.msg_name = &slots[i].from;
            msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_len = 0;
            // Marks the sender as unset, so that an address from the previous receive is not taken
            // for this one's.
            slots[i].from.ss_family = AF_UNSPEC;
        }
    }
    std::vector<Slot> slots;
    std::vector<mmsghdr> msgs;
    std::vector<iovec> iov;
};

}  // namespace

// Body of the listener thread. The outer loop opens the socket, again after a receive error; the
// inner one takes batches until a stop or an error. The stop flag is tested in both, and the poll
// limit of 500 ms bounds how long a quiet socket delays it.
void RegMgrHeartbeat::listen() {
    dprintfx(D_HB, "HB: Heartbeat listen thread is listening on %d\n", port_);
    int backoff_ms = 100;
    const char* who = __PRETTY_FUNCTION__;
    auto leaving = [who] {
        dprintfx(D_ALWAYS, "HB: %s:: Returning because Regional manager is shutting down\n", who);
    };
    ReceiveBatch<kMaxDatagram> rx(kReceiveBatch);
    std::vector<Arrival> batch;
    batch.reserve(kReceiveBatch);
    while (true) {
        if (stopping_) {
            leaving();
            return;
        }
        const int af = family_ == AfInet6 ? AF_INET6 : AF_INET;
        int fd = openHeartbeatSocket(af, port_);
        const bool ok = fd >= 0;
        if (!ok) {
            dprintfx(D_ALWAYS, "HB: %s:: cannot open the heartbeat socket on port %d: %s\n", __PRETTY_FUNCTION__, port_,
                     strerror(errno));
            // The first open is the start's: its failure is reported and
            // the daemon's start ends, as for its other listeners.
            if (opened_) {
                std::function<void(int)> report;
                // The swap empties opened_ before the call, so the result of the start is reported
                // once; later opens find it empty and skip this.
                report.swap(opened_);
                report(-1);
                return;
            }
            // A short back-off, so that a lasting failure does not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
            // The waits run 100, 200, 400, 800, 1600, 3200 and then 5000 ms, until an open
            // succeeds and sets it back to 100.
            backoff_ms = backoff_ms * 2 > 5000 ? 5000 : backoff_ms * 2;
            continue;
        }
        backoff_ms = 100;
        if (opened_) {
            std::function<void(int)> report;
            report.swap(opened_);
            report(0);
        }
        // A full batch means more may be waiting: the next receive goes
        // without waiting in poll first.
        bool more = false;
        for (;;) {
            if (stopping_) {
                close(fd);
                leaving();
                return;
            }
            int n = 1;
            if (!more) {
                pollfd p{fd, POLLIN, 0};
                n = poll(&p, 1, 500);
                if (n == 0 || (n < 0 && errno == EINTR)) continue;
            }
            rx.arm();
            // MSG_DONTWAIT matters when poll was skipped: if the full batch was the last one,
            // EAGAIN comes back at once and sends the loop to poll. A failed poll goes to the same
            // error branch as -1, with poll's errno.
            int got = n > 0 ? recvmmsg(fd, rx.msgs.data(), kReceiveBatch, MSG_DONTWAIT, nullptr) : -1;
            if (got < 0) {
                more = false;
                if (errno == EINTR || errno == EAGAIN) continue;
                dprintfx(D_ALWAYS, "HB: %s:: recvfrom() on %d returned error. errno=%d\n", __PRETTY_FUNCTION__,
                         port_, errno);
                close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
                break;
            }
            more = got == kReceiveBatch;
            struct timeval tv;
            // One time stands for the whole batch; heartbeats are kept in whole seconds, so the
            // difference within a batch hardly matters.
            gettimeofday(&tv, nullptr);
            batch.clear();
            for (int i = 0; i < got; ++i) {
                const char* data = rx.slots[i].buf;
                int len = (int)rx.msgs[i].msg_len;
                Arrival a;
                arrivalFrom(rx.slots[i].from, tv.tv_sec, a);
                if (isHeartbeatText(data, len)) {
                    batch.push_back(a);
                    continue;
                }
                // Queued so far first, so that the log line keeps its place.
                queueArrivals(batch.data(), batch.size());
                batch.clear();
                char text[128];
                arrivalText(a, text, sizeof text);
                unknownString(data, len, text);
            }
            queueArrivals(batch.data(), batch.size());
        }
    }
}

void RegMgrHeartbeat::startThreads(std::function<void(int)> opened) {
    // A second call while the listener is there changes nothing, and its callback is not called.
    if (listener_.joinable()) return;
    // Stored before the listener starts, since that thread reads and empties it without a lock.
    opened_ = std::move(opened);
    listener_ = std::thread(&RegMgrHeartbeat::listen, this);
    updater_ = std::thread(&RegMgrHeartbeat::updateLoop, this);
    sender_ = std::thread(&RegMgrHeartbeat::sendLoop, this);
}

void RegMgrHeartbeat::stopThreads() {
    {
        std::lock_guard<std::mutex> g(hbStatusQueueLock);
        // Set under the lock that updateLoop holds while it tests the flag; set outside, the
        // wake-up could fall between its test and its wait and be lost.
        stopping_ = true;
        hbStatusEvent.notify_all();
    }
    {
        std::lock_guard<std::mutex> g(statusChangeEventLock);
        statusChangeEvent.notify_all();
    }
    // A thread never joins itself (a shut-down reached from one of them).
    for (std::thread* t : {&sender_, &listener_, &updater_}) {
        // Skips threads that were not started or were joined before, so a repeated stop does
        // nothing more to them.
        if (!t->joinable()) continue;
        if (t->get_id() == std::this_thread::get_id())
            t->detach();
        else
            t->join();
    }
}

// ---------------------------------------------------------------- dumps

void RegMgrHeartbeat::dumpAdapterStatusPath() {
    dprintfx(D_HB, "HB:dump :=================================\n");
    dprintfx(D_HB, "HB:dump: ADAPTER STATUS TREE DUMP\n");
    dprintfx(D_HB, "HB:dump: =================================\n");
    READ_LOCK_HOLD(path_hold, statusPathLock, "Adapter Status Path");
    if (statusPath.empty()) dprintfx(D_HB, "HB:dump: No adapters were found in the status path at this time\n");
    for (auto& e : statusPath) {
        RegMgrAdapter* a = e.second;
        READ_LOCK_HOLD(adapter_hold, a->lock, "RegMgrAdapter");
        QvMachine* m = a->getMachine();
        char when[64];
        time_t t = a->_lastHeartbeatTime;
        ctime_r(&t, when);
        dprintfx(D_HB, "HB:dump: >>>>>>>>>>>>>>>>>>>>>>>>>>\n");
        dprintfx(D_HB, "HB:dump: \tAdapter name      : %s\n", a->adapterName().c_str());
        dprintfx(D_HB, "HB:dump: \tInterface name    : %s\n", a->interfaceName().c_str());
        dprintfx(D_HB, "HB:dump: \tIP Address        : %s\n", a->interfaceAddressIpv4().c_str());
        dprintfx(D_HB, "HB:dump: \tNetmask           : %s\n", a->interfaceNetmaskIpv4().c_str());
        dprintfx(D_HB, "HB:dump: \tIPv6 Address      : %s\n", a->interfaceAddressIpv6().c_str());
        dprintfx(D_HB, "HB:dump: \tNetmask v6        : %s\n", a->interfaceNetmaskIpv6().c_str());
        dprintfx(D_HB, "HB:dump: \tConfig State      : %s\n", QvAdapter::adapterStateName(a->configState()));
        dprintfx(D_HB, "HB:dump: \tConnection State  : %s\n", QvAdapter::adapterStateName(a->connectionState()));
        dprintfx(D_HB, "HB:dump: \tHeartbeat Status  : %s\n", heartbeatStatusName(a->heartbeatStatus()));
        // ctime_r ends its text with a newline, so the format has none.
        dprintfx(D_HB, "HB:dump: \tLast Heartbeat at : %s", when);
        dprintfx(D_HB, "HB:dump: \tMissed count      : %d\n", a->_missedCount);
        dprintfx(D_HB, "HB:dump: \tMachine           : %s\n", m ? m->getName().c_str() : "");
        const HeartbeatStatus_t ms = m ? m->machineHeartbeatStatusValue() : HB_UNKNOWN;
        dprintfx(D_HB, "HB:dump: \tMachine Status    : %s\n",
                 ms == HB_UP ? "HB_UP" : ms == HB_DOWN ? "HB_DOWN" : "HB_UNKNOWN");
        dprintfx(D_HB, "HB:dump: <<<<<<<<<<<<<<<<<<<<<<<<<<\n");
    }
    path_hold.release();
    dprintfx(D_HB, "HB:dump: =================================\n");
}

void RegMgrHeartbeat::dumpSubnets() {
    dprintfx(D_HB, "HB:dump: ==========================================================\n");
    dprintfx(D_HB, "HB:dump:     SUBNET       | UNKNOWN |    UP   |  DOWN   |    TOTAL \n");
    dprintfx(D_HB, "HB:dump: ==========================================================\n");
    // Guards the down list as well as the map. That list is the one made by the last
    // updateDownSubnetList, so it can be older than the counters above it.
    READ_LOCK_HOLD(subnets_hold, _mapSubnetsLock, "dumpSubnets");
    for (auto& e : _mapSubnets)
        dprintfx(D_HB, "HB:dump: %15s    %6d    %6d    %6d    %6d\n", e.second._subnetId.c_str(),
                 e.second._unknownInterfaces, e.second._upInterfaces, e.second._downInterfaces,
                 e.second._totalInterfaces);
    dprintfx(D_HB, "HB:dump: ===========================================================\n");
    if (_regionDownSubnetList.empty()) {
        dprintfx(D_HB, "HB:dump: All subnets of this region are UP\n");
    } else {
        dprintfx(D_HB, "HB:dump: Following subnets of this region are DOWN:\n");
        for (const string& s : _regionDownSubnetList) dprintfx(D_HB, "HB:dump: %s\n", s.c_str());
    }
}

void RegMgrHeartbeat::dumpRegionMachineNames() {
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    dprintfx(D_HB, "HB:dump: >>>>> Region machines >>>>>\n");
    if (d) {
        SimpleVector<string> names = d->regionMachineNames();
        for (int i = 0; i < names.size(); ++i) dprintfx(D_HB, "HB:dump: machine[%d]=%s\n", i, names[i].c_str());
    }
    dprintfx(D_HB, "HB:dump: <<<<< Region Machines <<<<<\n");
}

std::map<string, RegMgrHeartbeat::SubnetTracker> RegMgrHeartbeat::subnets() {
    std::map<string, SubnetTracker> out;
    // Hands out a copy, with the keys turned from std::string to string, so callers can walk it
    // without the lock.
    READ_LOCK_HOLD(subnets_hold, _mapSubnetsLock, "subnets");
    for (auto& e : _mapSubnets) out[string(e.first.c_str())] = e.second;
    return out;
}

std::vector<std::pair<string, HeartbeatStatus_t>> RegMgrHeartbeat::adapters() {
    std::vector<std::pair<string, HeartbeatStatus_t>> out;
    READ_LOCK_HOLD(path_hold, statusPathLock, "Adapter Status Path");
    for (auto& e : statusPath) out.emplace_back(string(e.first.c_str()), e.second->heartbeatStatus());
    return out;
}

std::vector<std::pair<string, string>> RegMgrHeartbeat::statusChanges() {
    WRITE_LOCK_HOLD(queue_hold, statusChangeQueueLock, "Status Change Queue Lock");
    // A snapshot: the queue keeps its entries for the send thread.
    std::vector<std::pair<string, string>> out = statusChangeQueue;
    return out;
}

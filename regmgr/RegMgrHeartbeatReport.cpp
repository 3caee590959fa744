// What heartbeat watching reports: the 206 status reports to the central
// manager and the resource manager, the checks of the region manager's own
// interfaces, the administrator mails, and the machine refreshes (120, 191)
// that startds send.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "AllCommands.h"
#include "Dprintf.h"
#include "LockHold.h"
#include "LocalMailer.h"
#include "Machine.h"
#include "QvAdapterConfig.h"
#include "QvAdapterHeartbeat.h"
#include "QvStream.h"
#include "RefHold.h"
#include "RegMgrAdapter.h"
#include "RegMgrCommands.h"
#include "RegMgrDaemon.h"
#include "RegMgrMachine.h"
#include "StartdRelay.h"

namespace {

const unsigned long long D_HB = 0x100000ULL;

// Safe to repeat and to call with null: the pointer and size are cleared after the free, so a
// second call frees nothing. Just the bytes go; the datum itself stays with the caller, which
// deletes it separately when it came from new.
void freeBody(datum* d) {
    if (!d) return;
    std::free(d->dptr);
    d->dptr = nullptr;
    d->dsize = 0;
}

// Every change goes back on the queue for the next pass.
void requeue(const std::vector<std::pair<string, string>>& pairs) {
    // The changes go in at the front, ahead of those queued while the pass was running, so the
    // oldest are still reported first. No event is posted here: the retry waits for the next
    // postStatusChange, which keeps sendLoop from spinning on a body that repeatedly fails to
    // encode.
    RegMgrHeartbeat& hb = RegMgrHeartbeat::instance();
    WRITE_LOCK_HOLD(queue_hold, hb.statusChangeQueueLock, "Status Change Queue");
    hb.statusChangeQueue.insert(hb.statusChangeQueue.begin(), pairs.begin(), pairs.end());
}

// Joins the configured administrators with a space after each name and skips empty entries:
// "root", "" and "ops" give "root ops ". The result is empty when there is no daemon object or no
// administrator is configured.
string adminRecipients() {
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    string to;
    if (!d) return to;
    for (int i = 0; i < d->settings.quov_admin.size(); ++i) {
        const string& a = d->settings.quov_admin[i];
        if (a.empty()) continue;
        to += a;
        to += " ";
    }
    return to;
}

// Uses the machine object's name when the local machine has one, else the host name the process
// knows, so a mail can name its sender even before a machine object exists.
string ownName() {
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    if (!d) return string();
    Machine* m = d->getmyMachine();
    return m ? m->getName() : d->myHostName();
}

}  // namespace

// ---------------------------------------------------------------- 206

SendHeartbeatStatus::SendHeartbeatStatus(const std::vector<std::pair<string, string>>& pairs, int to)
    : OutboundTransAction(SendHeartbeatStatusCmd, SockStream), _retries(3), encoded_(false) {
    // The whole body is encoded here, on the thread that builds the transaction, so do_command
    // later needs no machine locks and sends the state as it was at this moment. The caller must
    // look at encoded() before queueing, because a constructor that failed half way leaves a
    // partial body in _data.
    static const char* const who = "SendHeartbeatStatus";
    _data.dptr = nullptr;
    _data.dsize = 0;
    dprintfx(D_HB, "SendHeartbeatStatus: Constructor.\n");
    origin(QV_XactRegMgr);
    // The resource manager hears it only from a privileged process.
    fromReservedPort();
    unsigned dest = 0;
    if (to == QV_XactCM) {
        dest = QV_XactCM;
        _destinationStr = "central manager";
    } else if (to == QV_XactResd) {
        dest = QV_XactResd;
        _destinationStr = "resource manager";
    } else {
        _destinationStr = "invalid daemon name";
    }
    destination(dest);
    std::vector<RefHold<RegMgrMachine>> machines;
    // Several changes may name the same machine, but its object is sent once: pairs naming a, a
    // and b give a count of 2. Names that find no RegMgrMachine are passed over before they are
    // recorded, so the count routed below matches the machines that follow it.
    for (const auto& p : pairs) {
        if (std::find(_machinesToRoute.begin(), _machinesToRoute.end(), p.first) != _machinesToRoute.end()) continue;
        RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(p.first, 1), who);
        RegMgrMachine* r = dynamic_cast<RegMgrMachine*>(m.get());
        if (!r) continue;
        _machinesToRoute.push_back(p.first);
        // The reference obtained by find_machine moves into the vector. The second hold adopts it
        // without counting again, so m must release it, or the same reference would be dropped
        // twice.
        machines.push_back(RefHold<RegMgrMachine>::adopt(r, who));
        m.release();
    }
    bool ok = true;
    {
        QvStream buf(&_data, XDR_ENCODE);
        // The route word carries the origin in its top four bits, the destination in the next four
        // and the command number below. Because the destination is part of it, the central manager
        // and the resource manager each need a body encoded for them.
        buf.setRouteFlag(((unsigned)QV_XactRegMgr << 28) | (dest << 24) | SendHeartbeatStatusCmd);
        // Body layout: the machine count, then for each machine its name followed by its object.
        // The receiver relies on the count to know how many to read, so a failure at any point has
        // to fail the whole body.
        int n = (int)machines.size();
        if (!buf.route(n)) {
            dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer number of machines %d.\n", n);
            ok = false;
        }
        for (RefHold<RegMgrMachine>& held : machines) {
            if (!ok) break;
            RegMgrMachine* m = held.get();
            // The name and the object are encoded under one hold, so they describe the same state.
            // The hold ends with each turn of the loop, so no two machine locks are held together
            // here.
            MachineReadHold machine_hold(*m, who);
            string name = m->getName();
            if (!buf.route(name)) {
                dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer machine name %s.\n", name.c_str());
                ok = false;
            } else {
                dprintfx(D_HB, "SendHeartbeatStatus: Routed machine name %s into data buffer.\n", name.c_str());
                // The inner cast converts to the base pointer, and the outer one binds that
                // temporary to a const reference, so routing cannot replace the pointer held in
                // the vector.
                if (!buf.route(static_cast<Element* const&>(static_cast<Element*>(m)))) {
                    dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to buffer machine %s.\n", name.c_str());
                    ok = false;
                } else {
                    dprintfx(D_HB, "SendHeartbeatStatus: Routed machine 0x%p into data buffer.\n", (void*)m);
                }
            }
        }
        if (ok) {
            dprintfx(D_HB, "SendHeartbeatStatus: Routed %d machine(s) into data buffer.\n", n);
            // The flush is part of encoding: data still buffered in the stream must reach _data
            // before the stream goes out of scope, so a failed flush counts as a failed encode.
            ok = buf.xdrbuf_flush() != 0;
        }
        buf.setRouteFlag(0);
    }
    machines.clear();
    encoded_ = ok;
}

// The body belongs to the transaction and is released here whether it was sent, failed or was
// never queued.
SendHeartbeatStatus::~SendHeartbeatStatus() { freeBody(&_data); }

// Sends the prepared body as one record, then turns the stream round to read an integer
// acknowledgement. Each failure clears ok_flag. The acknowledgement counts by arriving; its value
// is not examined.
void SendHeartbeatStatus::do_command() {
    dprintfx(0x20000000000ULL, "SendHeartbeatStatus OutboundTransaction\n");
    stream->encode();
    if (!stream->writeRecordBody(_data)) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to send adapter heartbeat status to %s.\n",
                 _destinationStr.c_str());
        ok_flag = 0;
        return;
    }
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to send endofrecord to %s.\n", _destinationStr.c_str());
        ok_flag = 0;
        return;
    }
    stream->decode();
    int ack = -1;
    if (!stream->route(ack) || !stream->skiprecord()) {
        dprintfx(D_ALWAYS, "SendHeartbeatStatus: Failed to receive acknowledgement from %s.\n",
                 _destinationStr.c_str());
        ok_flag = 0;
    }
}

// ---------------------------------------------------------------- the send pass

void RegMgrHeartbeat::postStatusChange() {
    // Queue the change before calling this: a post that came first could be used up by a pass that
    // finds the queue empty. The flag is set under the event lock so that a waiter cannot miss it
    // between testing and sleeping. Several posts before a pass merge into one.
    std::lock_guard<std::mutex> g(statusChangeEventLock);
    statusChangePosted_ = true;
    statusChangeEvent.notify_all();
}

void RegMgrHeartbeat::sendLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> g(statusChangeEventLock);
            // The predicate covers spurious wakeups and also posts made while the previous pass
            // was running, whose notification found nobody waiting. Stopping wins over a pending
            // post, so changes still queued at that point are not sent.
            statusChangeEvent.wait(g, [this] { return statusChangePosted_ || stopping_; });
            if (stopping_) return;
        }
        dprintfx(D_HB, "HB: %s: status change event was received\n", __PRETTY_FUNCTION__);
        // Runs with the event lock released, because the pass takes that lock itself, inside the
        // queue lock. Keeping it here would deadlock this thread.
        sendAdapterStatusPass(time(nullptr));
    }
}

void RegMgrHeartbeat::sendAdapterStatusPass(time_t now) {
    std::vector<std::pair<string, string>> local;
    {
        // Taking the queue and clearing the flag happen as one step under the queue lock.
        // Otherwise a change could be queued and posted between the two, and clearing the flag
        // would erase its post. A post that arrives late for a change already taken merely causes
        // one more pass with an empty queue.
        WRITE_LOCK_HOLD(queue_hold, statusChangeQueueLock, "Status Change Queue");
        local.swap(statusChangeQueue);
        std::lock_guard<std::mutex> g(statusChangeEventLock);
        statusChangePosted_ = false;
    }
    dprintfx(D_HB, "HB: %s:: Status change queue size is %d\n", __PRETTY_FUNCTION__, (int)local.size());

    // The own interfaces, at most once an interval. Mails go out after the
    // lock is given back.
    struct Mail {
        string name, address;
        in6_addr subnet;
    };
    std::vector<Mail> mails;
    {
        std::lock_guard<std::mutex> g(local_down_adapters_lock);
        // With an interval of 30 and a check at 100, a pass at 120 skips this and one at 130
        // checks again. The time is recorded before the query, so a failed query also waits out
        // the interval.
        if (now - local_down_adapters_check >= interval_) {
            local_down_adapters_check = now;
            std::vector<QvDownInterface> down;
            int n = QvAdapterConfig::getListOfDownInterfaces(down, family_);
            if (n < 0) {
                dprintfx(D_ALWAYS, "HB: getListOfDownInterfaces() failed.\n");
            } else if (n > 0) {
                // local_down_adapters remembers what has already been mailed, giving one mail per
                // outage instead of one per check. With en0 and en1 remembered and en1 and en2 now
                // down, en0 is forgotten, en1 stays silent and en2 is added and mailed. Forgetting
                // en0 lets its next failure be mailed again.
                for (auto it = local_down_adapters.begin(); it != local_down_adapters.end();) {
                    bool still = false;
                    for (const QvDownInterface& e : down) still = still || e.name == *it;
                    if (still) {
                        ++it;
                    } else {
                        dprintfx(D_HB, "Region manager adapter %s has been UP now.\n", it->c_str());
                        it = local_down_adapters.erase(it);
                    }
                }
                for (const QvDownInterface& e : down) {
                    Mail m;
                    QvAdapterHeartbeat::getSubnet(e.address, e.netmask, &m.subnet, family_);
                    if (std::find(local_down_adapters.begin(), local_down_adapters.end(), e.name) !=
                        local_down_adapters.end())
                        continue;
                    local_down_adapters.push_back(e.name);
                    m.name = e.name;
                    m.address = e.address;
                    mails.push_back(m);
                }
            } else {
                for (const string& a : local_down_adapters)
                    dprintfx(D_HB, "Region manager adapter %s has been Up now.\n", a.c_str());
                // Reached with a count of zero, when no interface is down. A negative count leaves
                // the list alone, so a failed query neither reports recoveries nor causes repeated
                // mails later.
                local_down_adapters.clear();
            }
        }
    }
    for (const Mail& m : mails) mailToAdminAdapterDown(m.name, m.address, &m.subnet);

    // Tested only now, so a pass without changes still checks the own interfaces.
    if (local.empty()) return;
    for (const auto& p : local) dprintfx(D_HB, "HB: Sending status for %s:%s.\n", p.first.c_str(), p.second.c_str());
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    // Both transactions are built before either is queued, so an encoding failure for one
    // destination holds back both, and requeueing cannot make the other receive the same changes
    // twice.
    SendHeartbeatStatus* cm = new SendHeartbeatStatus(local, QV_XactCM);
    SendHeartbeatStatus* rm = new SendHeartbeatStatus(local, QV_XactResd);
    if (!cm->encoded() || !rm->encoded()) {
        // A partial body would be acknowledged and applied in part: nothing
        // is sent, and the changes wait for the next pass.
        dprintfx(D_ALWAYS, "HB: %s: the heartbeat status of %d change(s) could not be encoded; kept for the next pass.\n",
                 __PRETTY_FUNCTION__, (int)local.size());
        // Neither was queued, so both are still owned here.
        delete cm;
        delete rm;
        requeue(local);
        return;
    }
    dprintfx(D_HB, "HB: SendHeartbeatStatus to central manager.\n");
    if (d)
        d->queueCollector(cm);
    else
        delete cm;
    dprintfx(D_HB, "HB: SendHeartbeatStatus to resource manager.\n");
    if (d)
        d->queueResourceManager(rm);
    else
        delete rm;
}

// ---------------------------------------------------------------- mails

void RegMgrHeartbeat::mailToAdminAdapterDown(const string& interfaceName, const string& ipAddress,
                                             const in6_addr* subnet) {
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    const char* prog = d ? d->myName() : "Quov_region_mgr";
    LocalMailer mail;
    mail.initialize(adminRecipients(), string(), string("Quov Region Notification"));
    dprintfx(D_HB, "Sending region manager adapter failure mail notification to administrators.\n");
    // The text is formatted into strings first because the second line goes both into the mail and
    // into the log.
    string first, second;
    dprintfToBuf(first, D_ALWAYS, 22, 69, "%1$s: Failure report from region manager daemon on machine: %2$s\n", prog,
                 ownName().c_str());
    string net = QvAdapterHeartbeat::subnetText(subnet, family_);
    dprintfToBuf(second, D_ALWAYS, 22, 70,
                 "%1$s: The region manager interface %2$s with IP address %3$s connected to subnet %4$s is down.\n",
                 prog, interfaceName.c_str(), ipAddress.c_str(), net.c_str());
    // The finished text is passed as an argument, not as the format, so a percent sign in a host
    // or interface name is not taken for a conversion.
    mail.append_line("%s", first.c_str());
    mail.append_line("%s", second.c_str());
    dprintfx(D_ALWAYS, "%s", second.c_str());
    mail.send();
    ++mails_;
}

// Unlike the adapter mail, this takes the subnet already as text and names no interface. It keeps
// no record of earlier mails, so avoiding repeats is up to the caller.
void RegMgrHeartbeat::mailToAdminSubnetDown(const string& subnet) {
    RegMgrDaemon* d = RegMgrDaemon::theRegMgr;
    const char* prog = d ? d->myName() : "Quov_region_mgr";
    LocalMailer mail;
    mail.initialize(adminRecipients(), string(), string("Quov Region Notification"));
    dprintfx(D_HB, "Sending region manager subnet failure mail notification to administrators.\n");
    string first, second;
    dprintfToBuf(first, D_ALWAYS, 22, 69, "%1$s: Failure report from region manager daemon on machine: %2$s\n", prog,
                 ownName().c_str());
    dprintfToBuf(second, D_ALWAYS, 22, 71, "%1$s: The subnet %2$s is down.\n", prog, subnet.c_str());
    mail.append_line("%s", first.c_str());
    mail.append_line("%s", second.c_str());
    dprintfx(D_ALWAYS, "%s", second.c_str());
    mail.send();
    ++mails_;
}

// ---------------------------------------------------------------- 120 and 191

void SendAllAdaptersInboundTransaction::do_command() {
    dprintfx(0x20000000000ULL, "SendAllAdaptersInboundTransaction from %s\n", machine->getName().c_str());
    // The datum is on the heap because it outlives this transaction: the local transaction queued
    // below works on it later.
    datum* body = new datum;
    stream->decode();
    if (!stream->readRecordBody(*body)) {
        dprintfx(D_ALWAYS, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
                 machine->getName().c_str());
        delete body;
        ok_flag = 0;
        return;
    }
    // Without a region peer the report is dropped and its buffer freed here, but ok_flag is left
    // alone, so the transaction is not marked as failed.
    RegMgrMachine* m = regionPeer(machine, "Adapter list");
    if (!m) {
        freeBody(body);
        delete body;
        return;
    }
    // The body passes to the local transaction, so it must not be freed or used here afterwards.
    m->queueLocal(new SendAllAdaptersLocalTransaction(m, body));
}

void AdapterStatusInboundTransaction::do_command() {
    static const char* const who = "virtual void AdapterStatusInboundTransaction::do_command()";
    dprintfx(0x20000000000ULL, "AdapterStatusInboundTransaction from %s\n", machine->getName().c_str());
    // Handled in place instead of through a queued local transaction, so a datum on the stack is
    // enough.
    datum body;
    body.dptr = nullptr;
    body.dsize = 0;
    stream->decode();
    if (!stream->readRecordBody(body)) {
        dprintfx(D_ALWAYS, "AdapterStatusInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
                 machine->getName().c_str());
        ok_flag = 0;
        return;
    }
    RegMgrMachine* m = regionPeer(machine, "Adapter status");
    if (m) {
        // Control is taken before the machine lock and given back after that lock is released. The
        // result is kept so that control is returned only if this call obtained it, not when the
        // thread already had it.
        int gained = Thread::gainControl();
        {
            // receiveMachineObject requires the exclusive lock. A body it rejects is logged, and
            // ok_flag stays as it was.
            MachineWriteHold machine_hold(*m, who);
            if (!m->receiveMachineObject(&body))
                dprintfx(D_ALWAYS,
                         "AdapterStatusInboundTransaction::do_command: Error receiving machine context from Startd "
                         "at %s\n",
                         m->getName().c_str());
        }
        if (gained) Thread::loseControl();
    }
    freeBody(&body);
}

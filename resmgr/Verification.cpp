// Startd verification requests: startds that ask the resource manager
// directly, and the batches of the region managers, are gathered and passed
// to every active schedd at most every 4 seconds, merged into one set of
// names; each request is acknowledged (264) to its startd, or to its region's
// active region manager with the region's names.
#include <time.h>

#include <utility>
#include <vector>

#include "Dprintf.h"
#include "LockHold.h"
#include "Machine.h"
#include "QvCluster.h"
#include "QvRegion.h"
#include "RefHold.h"
#include "RegistryWalk.h"
#include "ResMgrDaemon.h"
#include "ResMgrMachine.h"
#include "StartdVerify.h"

namespace {

typedef std::vector<std::pair<RefHold<QvRegion>, RefHold<HostTable>>> RegionBatches;

// Each request forwarded is acknowledged (264): to its startd, or to its
// region's active region manager with the region's names.
void acknowledge(std::vector<RefHold<Machine>>& startds, RegionBatches& regions, const char* who) {
    // Every hold is reset as soon as its acknowledgment is queued, so the references fall away one
    // by one rather than with the caller's vectors.
    for (RefHold<Machine>& m : startds) {
        dprintfx(D_FULLDEBUG, "%s: Queuing verification acknowledgment to startd on machine %s.\n", who,
                 m->getName().c_str());
        m->queueStartd(new StartdVerifyAckOutboundTransaction(nullptr, 3));
        m.reset();
    }
    for (auto& ra : regions) {
        string name = ra.first->get_name();
        dprintfx(D_FULLDEBUG, "%s: Queuing verification acknowledgment to region manager for region %s.\n", who,
                 name.c_str());
        StartdVerifyAckOutboundTransaction* t = new StartdVerifyAckOutboundTransaction(ra.second.get(), 3);
        t->origin(QV_XactResd);
        t->destination(QV_XactRegMgr);
        ra.first->queueRegMgr(t);
        ra.second.reset();
        ra.first.reset();
    }
}

}  // namespace

void ResMgrDaemon::addStartdToVerify(string& startd_name) {
    static const char* const who = "virtual void ResMgrDaemon::addStartdToVerify(string&)";
    dprintfx(D_FULLDEBUG, "%s: Adding startd host, %s, to list requesting verification.\n", who,
             startd_name.c_str());
    WRITE_LOCK_HOLD(hold, startd_verify_lock, who);
    // A null table means that no startd has asked directly since the last forward. The reference
    // taken here is the one that forwardStartdVerificationRequests later adopts.
    if (!startd_hosts_to_verify) {
        startd_hosts_to_verify = new HostTable(47, 0.75f);
        startd_hosts_to_verify->get_ref(who);
    }
    startd_hosts_to_verify->insert(startd_name, startd_name);
}

// `from` is the region manager that sent the batch: the batch belongs to its
// region, and is taken only from the region's active region manager.
int ResMgrDaemon::addStartdListToVerify(HostTable* hosts_to_verify, string& from) {
    static const char* const who = "virtual int ResMgrDaemon::addStartdListToVerify(HostTable*, string&)";
    // Every path returns 1, dropped batches included: the result does not tell the caller whether
    // the batch was kept.
    if (!hosts_to_verify) return 1;
    string region_name;
    {
        // The region name is copied out in a scope of its own, so the machine's read hold and
        // reference end before the cluster and the region are used. An unknown sender leaves the
        // name empty and ends at the `!r` test.
        RefHold<Machine> found = RefHold<Machine>::adopt(Machine::find_machine(from, 1), who);
        if (ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(found.get())) {
            ObjectReadHold<ResMgrMachine> hold(*m, who);
            region_name = m->getMyRegion();
        }
    }
    QvCluster* c = cluster();
    RefHold<QvRegion> r =
        RefHold<QvRegion>::adopt(c && !region_name.empty() ? c->getRegion(region_name) : nullptr, who);
    if (!r) {
        dprintfx(D_ALWAYS, "%s: No region object found for region %s.\n", who, region_name.c_str());
        return 1;
    }
    string active;
    r->get_activeRegMgr(active);
    if (Machine::nameCompare(active, from) != 0) {
        dprintfx(D_ALWAYS, "%s: %s is not the active region manager of region %s; its requests are dropped.\n", who,
                 from.c_str(), region_name.c_str());
        return 1;
    }
    dprintfx(D_FULLDEBUG, "%s: Region %s requested startd verifications.\n", who, region_name.c_str());
    r->addStartdListToVerify(hosts_to_verify);
    r.reset();
    WRITE_LOCK_HOLD(hold, startd_verify_lock, who);
    // Counted after the region has the batch: a forward that sees the count then finds the batch,
    // whereas counting first would let a forward reset the count to 0 too early.
    ++verify_requests_from_regmgrs;
    return 1;
}

// Appends each machine whose schedd-up flag is set, with a reference that the caller must release.
// The flag is read under the machine's hold but may change once that ends.
void ResMgrDaemon::get_active_schedds(std::vector<ResMgrMachine*>& out) {
    static const char* const who = __PRETTY_FUNCTION__;
    forEachMachineOf<ResMgrMachine>([&out](ResMgrMachine* m) {
        bool up;
        {
            ObjectReadHold<ResMgrMachine> hold(*m, who);
            up = (m->getFlags() & QVM_SCHEDD_UP) != 0;
        }
        if (up) {
            m->get_ref(who);
            out.push_back(m);
        }
    });
}

void ResMgrDaemon::forwardStartdVerificationRequests() {
    static const char* const who = "void ResMgrDaemon::forwardStartdVerificationRequests()";
    RefHold<HostTable> direct;
    bool forward = false;
    const int now = (int)time(nullptr);
    {
        WRITE_LOCK_HOLD(hold, startd_verify_lock, who);
        if (startd_hosts_to_verify || verify_requests_from_regmgrs > 0) {
            // At -1 no wait has begun yet, and the first call that finds requests only starts it.
            // With that call at 100, one at 104 still waits (4 is not more than 4) and one at 105
            // forwards. Calls that find no requests leave the time unchanged.
            if (last_startd_verification_time == -1) {
                dprintfx(D_FULLDEBUG,
                         "%s: Wait for threshhold to be  met before forwarding first startd verification requests "
                         "to schedds.\n",
                         who);
                last_startd_verification_time = now;
            } else if (now - last_startd_verification_time > 4) {
                dprintfx(D_FULLDEBUG, "%s: Threshhold met for forwarding startd verification requests to schedds.\n",
                         who);
                last_startd_verification_time = now;
                // The table's reference goes with it.
                direct = RefHold<HostTable>::adopt(startd_hosts_to_verify, who);
                // The table is detached and the count cleared in the same hold, so a direct
                // request arriving later starts a fresh table and belongs to a later forward.
                startd_hosts_to_verify = nullptr;
                verify_requests_from_regmgrs = 0;
                forward = true;
            } else {
                dprintfx(D_FULLDEBUG,
                         "%s: Threshhold not met for forwarding startd verification requests to schedds.\n", who);
            }
        }
    }
    if (!forward) return;

    std::vector<RefHold<ResMgrMachine>> schedds;
    {
        std::vector<ResMgrMachine*> up;
        get_active_schedds(up);
        // Takes over the references get_active_schedds took, so they are released on every way
        // out.
        for (ResMgrMachine* s : up) schedds.push_back(RefHold<ResMgrMachine>::adopt(s, who));
    }
    if (schedds.empty()) {
        // Nobody to verify them: the direct requests of this forward are
        // given up, the regions keep their batches for a later forward.
        dprintfx(D_FULLDEBUG, "%s: No active schedd; the startd verification requests wait or are dropped.\n", who);
        return;
    }

    RefHold<HostTable> merged = std::move(direct);
    std::vector<RefHold<Machine>> startd_acks;
    if (merged) {
        // The direct startds are collected before any region's names are merged in; done later,
        // this walk would also acknowledge region startds, whose acknowledgment goes through their
        // region manager. An unknown host is skipped only here: its name stays in `merged` and is
        // still forwarded.
        for (auto it = merged->begin(); it != merged->end(); ++it) {
            RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(it->_key, 1), who);
            if (!m) {
                dprintfx(D_ALWAYS, "%s: Startd host %s is not known; it is not acknowledged.\n", who,
                         it->_key.c_str());
                continue;
            }
            startd_acks.push_back(std::move(m));
        }
    } else {
        // Only region managers asked, so there is no direct table to merge into.
        merged = RefHold<HostTable>(new HostTable(47, 0.75f), who);
    }
    RegionBatches region_acks;
    QvCluster* c = cluster();
    std::vector<QvRegion*> regions;
    if (c) c->getRegions(regions);
    for (QvRegion* region : regions) {
        RefHold<QvRegion> r = RefHold<QvRegion>::adopt(region, who);
        RefHold<HostTable> batch = RefHold<HostTable>::adopt(r->getStartdsToVerify(), who);
        // A region without a batch gets no acknowledgment; a batch that is present gets one even
        // if it adds no name.
        if (!batch) continue;
        for (auto it = batch->begin(); it != batch->end(); ++it) merged->insert(it->_key, it->_value);
        region_acks.emplace_back(std::move(r), std::move(batch));
    }
    // From here on `merged` is only read, since the transactions for all schedds are built from
    // this one table. Without names nothing is sent to the schedds, yet the acknowledgments below
    // still go out.
    if (merged->size() > 0) {
        for (RefHold<ResMgrMachine>& s : schedds) {
            dprintfx(D_FULLDEBUG, "%s: Forwarding startd verification requests to schedd on machine %s.\n", who,
                     s->getName().c_str());
            ForwardStartdVerifyOutboundTransaction* t = new ForwardStartdVerifyOutboundTransaction(merged.get());
            t->origin(QV_XactResd);
            t->destination(QV_XactSchedd);
            s->queueSchedd(t);
        }
    }
    merged.reset();
    schedds.clear();
    acknowledge(startd_acks, region_acks, who);
}

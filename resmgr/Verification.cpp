// Startd verification requests: startds that ask the resource manager
// directly, and the batches of the region managers, are gathered and passed
// to every active schedd at most every 4 seconds, merged into one set of
// names; each request is acknowledged (264) to its startd, or to its region's
// active region manager with the region's names.
#include <time.h>

#include <vector>

#include "Dprintf.h"
#include "Machine.h"
#include "QvCluster.h"
#include "QvRegion.h"
#include "RegistryWalk.h"
#include "ResMgrDaemon.h"
#include "ResMgrMachine.h"
#include "StartdVerify.h"

void ResMgrDaemon::addStartdToVerify(string& startd_name) {
    static const char* const who = "virtual void ResMgrDaemon::addStartdToVerify(string&)";
    dprintfx(D_FULLDEBUG, "%s: Adding startd host, %s, to list requesting verification.\n", who,
             startd_name.c_str());
    WRITE_LOCK(startd_verify_lock, who);
    if (!startd_hosts_to_verify) {
        startd_hosts_to_verify = new HostTable(47, 0.75f);
        startd_hosts_to_verify->get_ref(who);
    }
    startd_hosts_to_verify->insert(startd_name, startd_name);
    RELEASE_LOCK(startd_verify_lock, who);
}

// `from` is the region manager that sent the batch: the batch belongs to its
// region, and is taken only from the region's active region manager.
int ResMgrDaemon::addStartdListToVerify(HostTable* hosts_to_verify, string& from) {
    static const char* const who = "virtual int ResMgrDaemon::addStartdListToVerify(HostTable*, string&)";
    if (!hosts_to_verify) return 1;
    Machine* found = Machine::find_machine(from, 1);
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(found);
    string region_name;
    if (m) {
        m->readLock(who);
        region_name = m->getMyRegion();
        m->unlock(who);
    }
    if (found) found->rel_ref(who);
    QvCluster* c = cluster();
    QvRegion* r = c && !region_name.empty() ? c->getRegion(region_name) : nullptr;
    if (!r) {
        dprintfx(D_ALWAYS, "%s: No region object found for region %s.\n", who, region_name.c_str());
        return 1;
    }
    string active;
    r->get_activeRegMgr(active);
    if (Machine::nameCompare(active, from) != 0) {
        dprintfx(D_ALWAYS, "%s: %s is not the active region manager of region %s; its requests are dropped.\n", who,
                 from.c_str(), region_name.c_str());
        r->rel_ref(who);
        return 1;
    }
    dprintfx(D_FULLDEBUG, "%s: Region %s requested startd verifications.\n", who, region_name.c_str());
    r->addStartdListToVerify(hosts_to_verify);
    r->rel_ref(who);
    WRITE_LOCK(startd_verify_lock, who);
    ++verify_requests_from_regmgrs;
    RELEASE_LOCK(startd_verify_lock, who);
    return 1;
}

void ResMgrDaemon::get_active_schedds(std::vector<ResMgrMachine*>& out) {
    static const char* const who = __PRETTY_FUNCTION__;
    forEachMachineOf<ResMgrMachine>([&out](ResMgrMachine* m) {
        m->readLock(who);
        bool up = (m->getFlags() & QVM_SCHEDD_UP) != 0;
        m->unlock(who);
        if (up) {
            m->get_ref(who);
            out.push_back(m);
        }
    });
}

void ResMgrDaemon::forwardStartdVerificationRequests() {
    static const char* const who = "void ResMgrDaemon::forwardStartdVerificationRequests()";
    HostTable* direct = nullptr;
    bool forward = false;
    const int now = (int)time(nullptr);
    WRITE_LOCK(startd_verify_lock, who);
    if (startd_hosts_to_verify || verify_requests_from_regmgrs > 0) {
        if (last_startd_verification_time == -1) {
            dprintfx(D_FULLDEBUG,
                     "%s: Wait for threshhold to be  met before forwarding first startd verification requests to "
                     "schedds.\n",
                     who);
            last_startd_verification_time = now;
        } else if (now - last_startd_verification_time > 4) {
            dprintfx(D_FULLDEBUG, "%s: Threshhold met for forwarding startd verification requests to schedds.\n",
                     who);
            last_startd_verification_time = now;
            direct = startd_hosts_to_verify;
            startd_hosts_to_verify = nullptr;
            verify_requests_from_regmgrs = 0;
            forward = true;
        } else {
            dprintfx(D_FULLDEBUG, "%s: Threshhold not met for forwarding startd verification requests to schedds.\n",
                     who);
        }
    }
    RELEASE_LOCK(startd_verify_lock, who);
    if (!forward) return;

    std::vector<ResMgrMachine*> schedds;
    get_active_schedds(schedds);
    if (schedds.empty()) {
        // Nobody to verify them: the direct requests of this forward are
        // given up, the regions keep their batches for a later forward.
        dprintfx(D_FULLDEBUG, "%s: No active schedd; the startd verification requests wait or are dropped.\n", who);
        if (direct) direct->rel_ref(who);
        return;
    }

    HostTable* merged = direct;
    std::vector<Machine*> startd_acks;
    if (merged) {
        for (auto it = merged->begin(); it != merged->end(); ++it) {
            Machine* m = Machine::find_machine(it->_key, 1);
            if (!m) {
                dprintfx(D_ALWAYS, "%s: Startd host %s is not known; it is not acknowledged.\n", who,
                         it->_key.c_str());
                continue;
            }
            startd_acks.push_back(m);
        }
    } else {
        merged = new HostTable(47, 0.75f);
        merged->get_ref(who);
    }
    std::vector<std::pair<QvRegion*, HostTable*>> region_acks;
    QvCluster* c = cluster();
    std::vector<QvRegion*> regions;
    if (c) c->getRegions(regions);
    for (QvRegion* r : regions) {
        HostTable* batch = r->getStartdsToVerify();
        if (!batch) {
            r->rel_ref(who);
            continue;
        }
        for (auto it = batch->begin(); it != batch->end(); ++it) merged->insert(it->_key, it->_value);
        region_acks.push_back(std::make_pair(r, batch));
    }
    if (merged->size() > 0) {
        for (ResMgrMachine* s : schedds) {
            dprintfx(D_FULLDEBUG, "%s: Forwarding startd verification requests to schedd on machine %s.\n", who,
                     s->getName().c_str());
            ForwardStartdVerifyOutboundTransaction* t = new ForwardStartdVerifyOutboundTransaction(merged);
            t->origin(QV_XactResd);
            t->destination(QV_XactSchedd);
            s->queueSchedd(t);
        }
    }
    merged->rel_ref(who);
    for (ResMgrMachine* s : schedds) s->rel_ref(who);
    for (Machine* m : startd_acks) {
        dprintfx(D_FULLDEBUG, "%s: Queuing verification acknowledgment to startd on machine %s.\n", who,
                 m->getName().c_str());
        m->queueStartd(new StartdVerifyAckOutboundTransaction(nullptr, 3));
        m->rel_ref(who);
    }
    for (auto& ra : region_acks) {
        string name = ra.first->get_name();
        dprintfx(D_FULLDEBUG, "%s: Queuing verification acknowledgment to region manager for region %s.\n", who,
                 name.c_str());
        StartdVerifyAckOutboundTransaction* t = new StartdVerifyAckOutboundTransaction(ra.second, 3);
        t->origin(QV_XactResd);
        t->destination(QV_XactRegMgr);
        ra.first->queueRegMgr(t);
        ra.second->rel_ref(who);
        ra.first->rel_ref(who);
    }
}

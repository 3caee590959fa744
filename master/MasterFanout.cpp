// The fan-out of manager notifications across the cluster: a tree of
// masters, so that no master has to reach every machine. The central
// manager's master tells the resource manager candidates and the later
// central manager candidates; the active resource manager's master tells
// each region's region manager candidates (a thread per region); an active
// region manager's master tells its region's machines. The version-
// collecting notifications learn the forwarding points' protocol versions:
// a forwarding point below 220 has the machines behind it told directly.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ConfigKeywords.h"
#include "Dprintf.h"
#include "FailoverCommands.h"
#include "LockHold.h"
#include "Machine.h"
#include "Master.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvMachine.h"
#include "QvRegion.h"
#include "RefHold.h"
#include "RegistryWalk.h"
#include "Thread.h"

namespace {

const int kBrinmoor = 220;
// Recorded as the oldest version when there is no other candidate to ask. Being above kBrinmoor,
// it makes the version checks choose forwarding.
const int kOwnVersion = 233;

bool simulator() {
    const char* s = getenv("QV_SIMULATOR");
    return s && strcmp(s, "1") == 0;
}

// A node set: sorted, each machine once (the vector that collected them
// holds the references).
std::vector<QvMachine*> setOf(std::vector<QvMachine*> v) {
    // Sorted by address: std::unique needs equal pointers side by side, and inSet needs a sorted
    // range. The pointers carry no references, so the holds they came from must outlive the set.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// The inputs need not be sorted, since the joined vector goes through setOf: {a, c} and {c, b}
// give a, b and c once each. sendCMnotifications relies on this when it passes its raw X.
std::vector<QvMachine*> unionOf(const std::vector<QvMachine*>& a, const std::vector<QvMachine*>& b) {
    std::vector<QvMachine*> u(a);
    u.insert(u.end(), b.begin(), b.end());
    return setOf(u);
}

// A binary search, so `set` must come from setOf or unionOf, or be a subset that kept their order,
// as R in sendCMnotifications is. In an unsorted vector it could miss a machine that is there.
bool inSet(const std::vector<QvMachine*>& set, QvMachine* m) { return std::binary_search(set.begin(), set.end(), m); }

// The machine of `name` when it is a configured machine, with a reference.
RefHold<QvMachine> lookUp(const string& name) {
    RefHold<Machine> m = RefHold<Machine>::adopt(Machine::find_machine(name, 1), __PRETTY_FUNCTION__);
    QvMachine* q = dynamic_cast<QvMachine*>(m.get());
    if (!q) return RefHold<QvMachine>();
    // The one reference moves from the Machine hold to the QvMachine hold. Without the release
    // both holds would drop it. On the early return above, m still owns the reference and gives it
    // back.
    m.release();
    return RefHold<QvMachine>::adopt(q, __PRETTY_FUNCTION__);
}

// The machines of `names` (those that are configured machines).
void collectNames(const Vector<string>& names, Master::NodeHolds& out) {
    for (int i = 0; i < names.size(); ++i) {
        const string& n = const_cast<Vector<string>&>(names)[i];
        if (n.empty()) continue;
        RefHold<QvMachine> q = lookUp(n);
        if (q) out.push_back(std::move(q));
    }
}

// The set of the machines held.
std::vector<QvMachine*> setOf(const Master::NodeHolds& held) {
    std::vector<QvMachine*> v;
    for (const RefHold<QvMachine>& h : held) v.push_back(h.get());
    return setOf(v);
}

// This machine's region, with a reference; null when it has none.
QvRegion* myRegion(Master* master) {
    RefHold<Machine> me = RefHold<Machine>::adopt(Machine::find_machine(master->myHostName(), 1), __PRETTY_FUNCTION__);
    QvMachine* q = dynamic_cast<QvMachine*>(me.get());
    if (!q || q->getMyRegion().empty() || !QvConfig::this_cluster) return nullptr;
    return QvConfig::this_cluster->getRegion(q->getMyRegion());
}

string myRegionName(Master* master) {
    RefHold<Machine> me = RefHold<Machine>::adopt(Machine::find_machine(master->myHostName(), 1), __PRETTY_FUNCTION__);
    QvMachine* q = dynamic_cast<QvMachine*>(me.get());
    return q ? q->getMyRegion() : string();
}

void tell(QvMachine* m, NotifyStreamCommandOut* t, const char* format, const string& manager) {
    dprintfx(D_FULLDEBUG, format, m->getName().c_str(), manager.c_str());
    m->queueStreamMaster(t);
}

}  // namespace

// ---------------------------------------------------------------- node sets

void Master::collectResdNodes(NodeHolds& out) { collectNames(settings().resource_mgr_list, out); }

void Master::collectCMNodes(NodeHolds& out) { collectNames(settings().central_manager_list, out); }

void Master::collectRegMgrNodes(QvRegion* region, NodeHolds& out) {
    if (!region) return;
    Vector<string> names(0, 5);
    region->get_region_mgr_list(names);
    collectNames(names, out);
}

void Master::clusterMachines(NodeHolds& out) {
    // Each hold takes a reference of its own, so the machines stay valid after the walk has ended
    // and while the caller sends to them.
    forEachMachineOf<QvMachine>([&](QvMachine* q) {
        if (q->isCurrent() && q->isClusterMember()) out.push_back(RefHold<QvMachine>(q, __PRETTY_FUNCTION__));
    });
}

// ---------------------------------------------------------------- central manager

void Master::sendCMnotifications() {
    // The resource manager candidates are told first, then the later central manager candidates,
    // then this machine's daemons. The oldest version learned from the first group decides whether
    // the rest of the cluster is reached by forwarding or told from here. `held` keeps the
    // machines in R, L and X referenced until the end.
    static const char* const who = "void Master::sendCMnotifications()";
    RefHold<Machine> me = RefHold<Machine>::adopt(Machine::find_machine(myHostName(), 1), who);
    NodeHolds held;
    collectResdNodes(held);
    std::vector<QvMachine*> R;
    for (QvMachine* m : setOf(held))
        if (m != me.get()) R.push_back(m);
    std::shared_ptr<VersionSync> sync;
    // -1 means that no version has been learned yet. With candidates to ask, the sync travels in
    // their notifications; with none, the own version is recorded, since there is no answer to
    // wait for. Once a version is known, no sync is made and nobody waits.
    if (oldestRESDVersion() == -1) {
        if (R.empty())
            oldestRESDVersion(kOwnVersion);
        else
            sync = std::make_shared<VersionSync>("resd_version_sync_lock");
    }
    for (QvMachine* m : R)
        tell(m, new CMnotifyRESDOut(Last_known_CM, sync), "Notifying %s, that central manager is %s\n", Last_known_CM);
    std::vector<QvMachine*> L, X;
    // Entries after this machine's own go to L and are told; the own entry and those before it go
    // to X and are only remembered for the exclusion. With MyCMentry_index 1 and four entries, 2
    // and 3 land in L, 0 and 1 in X.
    for (int i = 0; i < cmr_count; ++i) {
        RefHold<QvMachine> h = lookUp(cmr_list[i].name);
        QvMachine* q = h.get();
        if (!q) continue;
        held.push_back(std::move(h));
        if (inSet(R, q)) continue;
        (i > MyCMentry_index ? L : X).push_back(q);
    }
    L = setOf(L);
    for (QvMachine* m : L)
        tell(m, new CMnotifyStreamCommandOut(Last_known_CM), "Notifying %s, that central manager is %s\n",
             Last_known_CM);
    sendLocalCMnotifications();
    if (!simulator()) {
        // The notifications above hold the lock until they are destroyed;
        // with the simulator nobody waits and the last of them frees it.
        if (sync) sync->wait();
        sync.reset();
        int v = oldestRESDVersion();
        // 220 and above forward, and so does -1, where no version was learned. 219 takes the other
        // branch, which tells the cluster machines outside X, R and L one by one.
        if (v == -1 || v > kBrinmoor - 1) {
            forwardCMnotifications();
        } else {
            dprintfx(D_ALWAYS, "%s: oldest resd version, %d, is less than brinmoor, %d.\n", who, v, kBrinmoor);
            std::vector<QvMachine*> exclude = unionOf(unionOf(X, R), L);
            sendCMnotifyToRegionNodes(exclude, nullptr);
        }
    }
}

// A master can hold both roles and then takes both steps: as resource manager it serves all
// regions, as region manager its own region. State 2 is the one in which a role forwards.
void Master::forwardCMnotifications() {
    if (RESD_state == 2) forwardCMnotifyToAllRegions();
    if (RegMgr_state != 2) return;
    RefHold<QvRegion> region = RefHold<QvRegion>::adopt(myRegion(this), __PRETTY_FUNCTION__);
    if (!region) return;
    NodeHolds held;
    collectRegMgrNodes(region.get(), held);
    collectResdNodes(held);
    collectCMNodes(held);
    std::vector<QvMachine*> exclude = setOf(held);
    sendCMnotifyToRegionNodes(exclude, region.get());
}

void Master::forwardCMnotifyToAllRegions() {
    static const char* const who = "void Master::forwardCMnotifyToAllRegions()";
    // Without a region of its own or a cluster object, this master tells the machines directly;
    // the null region switches off the region filter in forEachRegionNode.
    if (myRegionName(this).empty() || !QvConfig::this_cluster) {
        NodeHolds held;
        collectResdNodes(held);
        collectCMNodes(held);
        std::vector<QvMachine*> exclude = setOf(held);
        sendCMnotifyToRegionNodes(exclude, nullptr);
        return;
    }
    std::vector<QvRegion*> regions;
    QvConfig::this_cluster->getRegions(regions);
    for (QvRegion* got : regions) {
        RefHold<QvRegion> r = RefHold<QvRegion>::adopt(got, who);
        // The raw pointer given to the thread carries the reference, which
        // startFwdCMNotifytoRegion adopts. If the start fails, r still owns the reference and
        // drops it. START_NOTHING is negative but does not count as a failure.
        int rc = Thread::start(Thread::default_attrs, &Master::startFwdCMNotifytoRegion, this, r.get(),
                               CONFIG_LOCK_AT_STARTUP, "Master::startFwdCMNotifytoRegion");
        if (rc < 0 && rc != Thread::START_NOTHING)
            dprintfx(D_ALWAYS, "%s: Cannot start thread to forward CM notifications to region %s.  rc = %d\n", who,
                     r->get_name().c_str(), rc);
        else
            r.release();  // the thread's now
    }
}

void Master::startFwdCMNotifytoRegion(void* master, void* region) {
    RefHold<QvRegion> r = RefHold<QvRegion>::adopt(static_cast<QvRegion*>(region), __PRETTY_FUNCTION__);
    static_cast<Master*>(master)->forwardCMnotifyToRegion(r.get());
}

// Runs in a thread of its own for each region, so that waiting for one region's answers does not
// hold up the others. Candidates in Ex are skipped, as they belong to the groups that
// sendCMnotifications deals with.
void Master::forwardCMnotifyToRegion(QvRegion* region) {
    static const char* const who = "void Master::forwardCMnotifyToRegion(QvRegion*)";
    NodeHolds mheld, exheld;
    collectRegMgrNodes(region, mheld);
    std::vector<QvMachine*> M = setOf(mheld);
    collectResdNodes(exheld);
    collectCMNodes(exheld);
    std::vector<QvMachine*> Ex = setOf(exheld);
    std::shared_ptr<VersionSync> sync;
    if (region->oldestRegMgrVersion() == -1) sync = std::make_shared<VersionSync>("regmgr_version_sync_lock");
    for (QvMachine* m : M)
        if (!inSet(Ex, m))
            tell(m, new CMnotifyRegMgrOut(Last_known_CM, region, sync), "Notifying %s, that central manager is %s\n",
                 Last_known_CM);
    if (sync) sync->wait();
    sync.reset();
    int v = region->oldestRegMgrVersion();
    // Only a learned version below 220 brings the direct notifications: 219 has the region's
    // machines outside Ex and M told from here, 220 leaves them to the region manager's master.
    if (v != -1 && v < kBrinmoor) {
        dprintfx(D_ALWAYS, "%s: oldest regmgr version, %d, is less than brinmoor, %d.\n", who, v, kBrinmoor);
        std::vector<QvMachine*> exclude = unionOf(Ex, M);
        sendCMnotifyToRegionNodes(exclude, region);
    }
}

// Calls `act` for the cluster's current machines that are in `region` and not in `exclude`; a null
// region lets machines of all regions through. `exclude` must be sorted. The machines are held
// only during the walk, so `act` must not keep the pointer without a reference.
void Master::forEachRegionNode(const std::vector<QvMachine*>& exclude, QvRegion* region,
                               const std::function<void(QvMachine*)>& act) {
    string name = region ? region->get_name() : string();
    NodeHolds all;
    clusterMachines(all);
    for (const RefHold<QvMachine>& h : all) {
        QvMachine* m = h.get();
        if (region && strcmp(m->getMyRegion().c_str(), name.c_str()) != 0) continue;
        if (inSet(exclude, m)) continue;
        act(m);
    }
}

void Master::sendCMnotifyToRegionNodes(std::vector<QvMachine*>& exclude, QvRegion* region) {
    forEachRegionNode(exclude, region, [this](QvMachine* m) {
        tell(m, new CMnotifyStreamCommandOut(Last_known_CM), "Notifying %s, that central manager is %s\n",
             Last_known_CM);
    });
}

// ---------------------------------------------------------------- resource manager

void Master::sendRESDnotifications() {
    // The candidates after this machine's entry are told first, then the local daemons, then the
    // regions or the rest of the cluster. The region threads run on independently, so the closing
    // log line does not mean that the regions have been told.
    static const char* const who = "void Master::sendRESDnotifications()";
    NodeHolds held;
    std::vector<QvMachine*> L, X;
    for (int i = 0; i < resdr_count; ++i) {
        RefHold<QvMachine> h = lookUp(resdr_list[i].name);
        QvMachine* q = h.get();
        if (!q) continue;
        held.push_back(std::move(h));
        (i > MyRESDentry_index ? L : X).push_back(q);
    }
    L = setOf(L);
    X = setOf(X);
    for (QvMachine* m : L)
        tell(m, new RESDnotifyStreamCommandOut(Last_known_RESD), " Notifying %s, resource manager is %s\n",
             Last_known_RESD);
    sendLocalRESDnotifications();
    if (simulator()) {
        return;
    }
    if (!myRegionName(this).empty() && QvConfig::this_cluster) {
        std::vector<QvRegion*> regions;
        QvConfig::this_cluster->getRegions(regions);
        for (QvRegion* got : regions) {
            RefHold<QvRegion> r = RefHold<QvRegion>::adopt(got, who);
            int rc = Thread::start(Thread::default_attrs, &Master::startSendRESDNotifytoRegion, this, r.get(),
                                   CONFIG_LOCK_AT_STARTUP, "Master::startSendRESDNotifytoRegion");
            if (rc < 0 && rc != Thread::START_NOTHING)
                dprintfx(D_ALWAYS,
                         "%s: Cannot start thread to forward resource manager notifications to region %s.  rc = %d\n",
                         who, r->get_name().c_str(), rc);
            else
                r.release();  // the thread's now
        }
        // When this master is also the active region manager, it does the region manager's part of
        // the forwarding here itself.
        forwardRESDnotifications();
    } else {
        std::vector<QvMachine*> exclude = unionOf(X, L);
        sendRESDNotifyToRegionNodes(exclude, nullptr);
    }
    dprintfx(D_FULLDEBUG, "sendRESDnotifications end\n");
}

// Unlike in forwardCMnotifications, the exclusion does not hold the central manager candidates:
// sendRESDnotifications does not tell them as such, so here they count like other machines of the
// region.
void Master::forwardRESDnotifications() {
    if (RegMgr_state != 2) return;
    RefHold<QvRegion> region = RefHold<QvRegion>::adopt(myRegion(this), __PRETTY_FUNCTION__);
    if (!region) return;
    NodeHolds held;
    collectRegMgrNodes(region.get(), held);
    collectResdNodes(held);
    std::vector<QvMachine*> exclude = setOf(held);
    sendRESDNotifyToRegionNodes(exclude, region.get());
}

void Master::startSendRESDNotifytoRegion(void* master, void* region) {
    RefHold<QvRegion> r = RefHold<QvRegion>::adopt(static_cast<QvRegion*>(region), __PRETTY_FUNCTION__);
    static_cast<Master*>(master)->sendRESDNotifyToRegion(r.get());
}

void Master::sendRESDNotifyToRegion(QvRegion* region) {
    static const char* const who = "void Master::sendRESDNotifyToRegion(QvRegion*)";
    NodeHolds mheld, exheld;
    collectRegMgrNodes(region, mheld);
    std::vector<QvMachine*> M = setOf(mheld);
    collectResdNodes(exheld);
    std::vector<QvMachine*> Ex = setOf(exheld);
    std::shared_ptr<VersionSync> sync;
    if (region->oldestRegMgrVersion() == -1) sync = std::make_shared<VersionSync>("regmgr_version_sync_lock");
    // Counts the notifications that carry the sync. With none sent no answer can come, so instead
    // of waiting the own version, 233, is recorded, and the check below then sends nothing more.
    int told = 0;
    for (QvMachine* m : M) {
        if (inSet(Ex, m)) continue;
        tell(m, new RESDnotifyRegMgrOut(Last_known_RESD, region, sync), "Notifying %s, that resource manager is %s\n",
             Last_known_RESD);
        ++told;
    }
    if (sync) {
        if (told > 0)
            sync->wait();
        else
            region->oldestRegMgrVersion(kOwnVersion);
        sync.reset();
    }
    int v = region->oldestRegMgrVersion();
    if (v != -1 && v < kBrinmoor) {
        dprintfx(D_ALWAYS, "%s: oldest regmgr version, %d, is less than brinmoor, %d.\n", who, v, kBrinmoor);
        std::vector<QvMachine*> exclude = unionOf(Ex, M);
        sendRESDNotifyToRegionNodes(exclude, region);
    }
}

void Master::sendRESDNotifyToRegionNodes(std::vector<QvMachine*>& exclude, QvRegion* region) {
    forEachRegionNode(exclude, region, [this](QvMachine* m) {
        tell(m, new RESDnotifyStreamCommandOut(Last_known_RESD), "Notifying %s, that resource manager is %s\n",
             Last_known_RESD);
    });
}

// ---------------------------------------------------------------- region manager

void Master::sendRegMgrnotifications() {
    // No versions are exchanged here: this master tells the later candidates, then its own
    // daemons, then the region's machines that are no candidates. With the simulator the last step
    // is left out.
    static const char* const who = "void Master::sendRegMgrnotifications()";
    RefHold<QvRegion> region = RefHold<QvRegion>::adopt(myRegion(this), who);
    if (!region) {
        dprintfx(D_ALWAYS, "%s: This machine is in no region; no region manager notification is sent.\n", who);
        return;
    }
    Vector<string> names(0, 5);
    region->get_region_mgr_list(names);
    string region_name = region->get_name();
    region.reset();
    string list_text;
    for (int i = 0; i < names.size(); ++i) {
        if (i) list_text += ",";
        list_text += names[i];
    }
    string told = list_text;
    NodeHolds candidates;
    for (int i = 0; i < names.size(); ++i) {
        RefHold<QvMachine> h = lookUp(names[i]);
        QvMachine* q = h.get();
        if (!q) continue;
        candidates.push_back(std::move(h));
        if (i > MyRegMgrentry_index)
            tell(q, new RegMgrnotifyStreamCommandOut(Last_known_RegMgr), "Notifying %s, region manager is %s\n",
                 Last_known_RegMgr);
    }
    sendLocalRegMgrnotifications();
    if (!simulator()) {
        // Holds the earlier candidates too, so the sweep below tells neither those nor the later
        // ones a second time.
        std::vector<QvMachine*> set = setOf(candidates);
        NodeHolds all;
        clusterMachines(all);
        for (const RefHold<QvMachine>& h : all) {
            QvMachine* m = h.get();
            if (strcmp(m->getMyRegion().c_str(), region_name.c_str()) != 0 || inSet(set, m)) continue;
            m->queueStreamMaster(new RegMgrnotifyStreamCommandOut(Last_known_RegMgr));
            told += ",";
            told += m->getName();
        }
        dprintfx(D_FULLDEBUG, "REGION: region=%s,active_region_manager=%s,region_manager_list=[%s],machine_list=[%s]\n",
                 region_name.c_str(), Last_known_RegMgr.c_str(), list_text.c_str(), told.c_str());
    }
}

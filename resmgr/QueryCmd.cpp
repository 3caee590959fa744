/*
 * Answers client queries for machines, machine groups, the cluster object and regions, and
 * supplies the frame and job-routing helpers such queries share. A do_command decodes the request,
 * selects objects, routes them and closes the reply through send_ending_integer. The machine and
 * group queries only gather references in their mrouter; its route_machines does the sending and
 * calls back into the command's enableRoute for the last decision. The stream must be switched
 * from decode to encode and given its route word before anything is written. References keep
 * objects alive across the slow writes, while locks are kept to short scopes.
 */
#include "QueryCmd.h"

#include <strings.h>

#include <memory>
#include <mutex>
#include <vector>

#include "AllCommands.h"
#include "BT_Path.h"
#include "ConfigReadHold.h"
#include "ConnectionStream.h"
#include "Dprintf.h"
#include "Job.h"
#include "LockHold.h"
#include "LogThrottle.h"
#include "Machine.h"
#include "NetProcess.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvRegion.h"
#include "QvStream.h"
#include "RawBody.h"
#include "RefHold.h"
#include "RegistryWalk.h"
#include "Step.h"

namespace {


// The cluster of the configuration in force, with a reference for the
// caller; null before the first configuration. The configuration lock is
// held (for reading) only while the reference is taken, so that a
// reconfiguration cannot free the object under a query that runs without
// thread control.
RefHold<QvCluster> holdCluster(const char* who) {
    ConfigReadHold control;
    // The return value is built before control is destroyed, so the reference is counted while the
    // configuration lock is still held.
    return RefHold<QvCluster>(QvConfig::this_cluster, who);
}

// A machine's lock held shared for a scope (while its flags are read),
// traced as the resource manager's machines trace it.
class MachineReadHold {
public:
    // Takes no reference, so the caller must keep the machine alive until the hold has gone. The
    // destructor still uses the machine to unlock and to print its name.
    MachineReadHold(QvMachine* m, const char* who) : m_(m), who_(who) {
        dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", who_, m_->getName().c_str());
        m_->machineLock().pr();
        dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", who_, m_->getName().c_str());
    }
    ~MachineReadHold() {
        m_->machineLock().v();
        dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", who_, m_->getName().c_str());
    }
    MachineReadHold(const MachineReadHold&) = delete;
    MachineReadHold& operator=(const MachineReadHold&) = delete;

private:
    QvMachine* m_;
    const char* who_;
};

// A step's lock held shared for a scope, traced with the line that took it.
class StepReadHold {
public:
    // The step is borrowed and must outlive the hold. The same who and line go to lock and unlock,
    // so both calls name the place that took the lock.
    StepReadHold(Step* s, const char* who, int line) : s_(s), who_(who), line_(line) { s_->lock(0, who_, line_); }
    ~StepReadHold() { s_->unlock(who_, line_); }
    StepReadHold(const StepReadHold&) = delete;
    StepReadHold& operator=(const StepReadHold&) = delete;

private:
    Step* s_;
    const char* who_;
    int line_;
};

// Whether a machine is answered: it belongs to the configuration in force
// and this daemon has heard from it. The caller holds the machine's lock.
bool answerable(QvMachine* m) {
    LOCK_HELD_SHARED(m->machineLock());
    return m->isCurrent() && (m->getFlags() & QVM_HEARD_FROM);
}

// Label for references that the functor has already taken during the traversal; collectMembers
// adopts them and does not count them again.
const char* const MEMBER_REF = "void MachineListFunctor::operator()(QvMachine*)";

// The members of a group, each with a reference, under the group's lock
// held shared.
void collectMembers(QvMachineGroup* g, std::vector<RefHold<QvMachine>>& out) {
    MachineListFunctor f;
    g->traverseMemberMachines(f, READ);
    // The functor's list holds the members in reverse table order.
    std::vector<QvMachine*> reversed;
    while (QvMachine* m = f.machine_list.delete_first()) reversed.push_back(m);
    // Walking backwards restores table order: if the table is A, B, C, the functor's list yields
    // C, B, A, and this loop puts A, B, C into out. Members are appended, so one vector can gather
    // several groups.
    for (auto it = reversed.rbegin(); it != reversed.rend(); ++it)
        out.push_back(RefHold<QvMachine>::adopt(*it, MEMBER_REF));
}

// Like MEMBER_REF, this and the next label name the method that counted a reference which the code
// here adopts.
const char* const GROUP_REF = "QvMachineGroup* QvMachine::get_machine_group()";
const char* const REGION_REF = "void QvCluster::getRegions(std::vector<QvRegion*>&)";

// Serialises the cluster query's update of the cluster object and its
// encoding: two queries would otherwise write the same fields at once.
std::mutex& clusterReplyMutex() {
    // A function-local static is built on the first call, and the language makes that safe when
    // two queries arrive together.
    static std::mutex m;
    return m;
}

}  // namespace

// ---------------------------------------------------------------- UserCommand

UserCommand::UserCommand(QvStream& stream, Machine* peer)
    : QvUserCommand(stream, peer),
      CmdUserList(0, 5),
      CmdHostList(0, 5),
      CmdStepList(0, 5),
      CmdJobList(0, 5),
      CmdGroupList(0, 5),
      CmdClassList(0, 5),
      CmdReservationList(0, 5),
      CmdPartitionList(0, 5),
      CmdBasePartitionList(0, 5),
      step_ids_list(0, 5),
      CmdDataList(0, 5),
      CmdOpList(0, 5),
      CmdETagList(0, 5),
      CmdT(0),
      CmdValue(0),
      CmdStepFound(0),
      check_host(0),
      CmdElemList(0, 5) {}

UserCommand::~UserCommand() {}

// The word stays on the stream until it is set again, so it also covers the ending integer; the
// commands put it back to 0 afterwards. It must be set before route_machines, which by default
// reads the command code from it to choose between sending groups and sending machines.
void UserCommand::setReplyRoute(int code) {
    stream->setRouteFlag(makeRouteWord(QV_XactResd, QV_XactAPI, (unsigned)code));
}

string UserCommand::vouchedUser(const CmdParms* parms) const {
    // Only a connection stream has a peer to vouch for. With another kind of stream, or before the
    // process object exists, the result is the empty name, which send_ending_integer treats as no
    // administrator.
    ConnectionStream* cs = dynamic_cast<ConnectionStream*>(stream);
    NetProcess* p = NetProcess::theNetProcess;
    if (!cs || !p) return string();
    return p->vouchedUser(cs, machine, parms ? parms->name : string());
}

// The caller owns the result. The unique_ptr keeps ownership until decoding has succeeded, so the
// early return frees a half-filled object.
QueryParms* UserCommand::receiveQueryParms() {
    std::unique_ptr<QueryParms> parms(new QueryParms);
    stream->decode();
    Element* e = parms.get();
    if (!Element::route_decode(*stream, e)) return nullptr;
    return parms.release();
}

bool UserCommand::unreadRequestLogDue() const {
    // One throttle serves all the transactions, since a fresh one per request would have no memory
    // of earlier lines. It is allocated once and not deleted.
    static LogThrottle* throttle = new LogThrottle("requests that could not be read");
    ConnectionStream* cs = dynamic_cast<ConnectionStream*>(stream);
    NetProcess* p = NetProcess::theNetProcess;
    if (!cs || !p) return true;
    if (cs->kind == CONN_UNIX) {
        if (p->isLocalDaemonUid(cs->peer_uid)) return true;
        // The key is the user and not the connection, so reconnecting does not start a new
        // allowance: two connections of uid 1001 share the key "uid 1001".
        return throttle->due("uid " + std::to_string(cs->peer_uid));
    }
    if (machine && machine->isClusterMember()) return true;
    return throttle->due(std::string(cs->peer_address.c_str()));
}

// Answers 0 when no configuration is in force. The cluster is held by reference for the whole
// test, but the configuration lock is already released when the administrator list is consulted.
int UserCommand::admin_uidcmp(const string& user) {
    static const char* const who = "static int UserCommand::admin_uidcmp(const string&)";
    RefHold<QvCluster> c = holdCluster(who);
    if (!c) return 0;
    int admin = 0;
    // The mechanism name is compared without regard to case. When it matches, admin keeps its 0
    // and the administrator list is not consulted.
    if (strcasecmp(c->get_security_mechanism().c_str(), "BRASK") == 0) {
        // Only the mechanism's security administrators group would count,
        // and no connection of this daemon carries such a credential.
        dprintfx(D_FULLDEBUG, "%s: the security mechanism BRASK vouches for no administrator of %s.\n", who,
                 user.c_str());
    } else {
        admin = c->isAdministrator(user) ? 1 : 0;
    }
    return admin;
}

// Switches the stream to encode itself but leaves the route word alone, so the integer travels
// under whatever word the caller set. An empty CmdUser skips the cluster lookup altogether.
int UserCommand::send_ending_integer() {
    int value = CmdUser.empty() ? 0 : admin_uidcmp(CmdUser);
    stream->encode();
    Element* e = Element::allocate_int(value);
    int rc = stream->route(static_cast<Element* const&>(e));
    e->deallocate();
    if (!rc) dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    // The end of record is attempted even if the integer could not be routed; failure of either
    // makes the result 0.
    if (!stream->endofrecord(1)) {
        dprintfx(D_ALWAYS, "Cannot send end of record\n");
        rc = 0;
    }
    return rc;
}

// Null entries are skipped. The list is not emptied, so its pointers must not be used afterwards
// unless the caller holds other references.
void UserCommand::release_refs(Vector<Step*>* list) {
    if (!list) return;
    for (int i = 0; i < list->size(); ++i) {
        Step* s = (*list)[i];
        if (s) s->rel_ref("void UserCommand::release_refs(Vector<Step*>*)");
    }
}

// Works in two passes, so that step_ids_list is complete before the first job is encoded. For
// steps a.0, a.1 and b.0 with jobs a and b, the list holds three ids while two jobs are sent. Null
// steps are skipped, and a null list counts as empty and gives 1.
int UserCommand::route_joblist(Vector<Step*>* list, int code) {
    static const char* const who = "int UserCommand::route_joblist(Vector<Step*>*, int)";
    std::vector<RefHold<Job>> jobs;
    const int n = list ? list->size() : 0;
    for (int i = 0; i < n; ++i) {
        Step* s = (*list)[i];
        if (!s) continue;
        // The id is recorded before the job is looked up, so a step without a job is still listed.
        step_ids_list.insert(s->id());
        // The job is held while it is routed: a deletion meanwhile would
        // otherwise free it under the reply.
        RefHold<Job> j = RefHold<Job>::adopt(s->getJobRef(who), who);
        if (!j) continue;
        bool seen = false;
        for (RefHold<Job>& k : jobs)
            if (k.get() == j.get()) seen = true;
        // A repeated job is not stored; its extra reference goes when j leaves the scope. The
        // search is linear, so the cost grows with steps times distinct jobs.
        if (!seen) jobs.push_back(std::move(j));
    }
    int rc = 1;
    for (RefHold<Job>& held : jobs) {
        Job* j = held.get();
        if (rc) {
            // The mask keeps the code out of the top byte: code 32 (0x20) gives 0xC1000020. The
            // word is set back to 0 after each job, whether or not the job was sent.
            stream->setRouteFlag(0xC1000000u | ((unsigned)code & 0x00FFFFFFu));
            int ok = stream->route(static_cast<Element* const&>(static_cast<Element*>(j)));
            stream->setRouteFlag(0);
            if (!ok) {
                dprintfx(D_ALWAYS, "Cannot send job %s\n", j->id().c_str());
                rc = 0;
            }
        }
        // Runs for unsent jobs too: after a failure the loop goes on only to give back the
        // remaining references.
        held.reset();
    }
    step_ids_list.clear();
    return rc;
}

// Unlike route_joblist, this does not merge jobs: two steps of one job send that job twice. It
// stops at the first failure, with the earlier jobs already routed.
int UserCommand::route_steplist(Vector<Step*>* list) {
    static const char* const who = "int UserCommand::route_steplist(Vector<Step*>*)";
    const int n = list ? list->size() : 0;
    for (int i = 0; i < n; ++i) {
        Step* s = (*list)[i];
        if (!s) {
            dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n", who, __LINE__);
            continue;
        }
        StepReadHold hold(s, who, __LINE__);
        stream->setRouteFlag(0);
        Job* j = s->getJob();
        // A step without a job counts as sent, so it does not end the loop.
        int ok = j ? stream->route(static_cast<Element* const&>(static_cast<Element*>(j))) : 1;
        if (!ok) {
            dprintfx(D_ALWAYS, "Cannot send step %s\n", s->id().c_str());
            return 0;
        }
    }
    return 1;
}

// ---------------------------------------------------------------- machines

int QueryMachines::enableRoute(Element* e) {
    // The router asks this for a machine while holding that machine's lock shared, which
    // answerable relies on. Other selections go to mrouter.enableRoute directly; going through the
    // router's passes would lead back here.
    if (!e) return 0;
    if (CmdT == QUERY_ALL) {
        if (e->sub_type() != QV_MachineType) return 1;
        QvMachine* m = dynamic_cast<QvMachine*>(e);
        return m && answerable(m) ? 1 : 0;
    }
    return mrouter.enableRoute(e);
}

void QueryMachines::handleMachine(QvMachine* m) {
    static const char* const who = "void QueryMachines::handleMachine(QvMachine*)";
    bool add;
    {
        // The lock covers only the test, so the answer can be out of date by the time the machine
        // is sent. The router therefore asks enableRoute again under the lock just before
        // encoding.
        MachineReadHold hold(m, who);
        add = answerable(m);
    }
    // The router takes its own reference; no registry lock is taken under
    // the machine's lock.
    if (add) mrouter.addMachine(m);
}

void QueryMachines::do_command() {
    static const char* const who = "virtual void QueryMachines::do_command()";
    dprintfx(D_FULLDEBUG, "Got Query machines command\n");
    dprintfx(D_TRANSACTION, "@@@ QueryMachines\n");

    std::unique_ptr<QueryParms> parms(receiveQueryParms());
    if (!parms) {
        if (unreadRequestLogDue()) dprintfx(D_ALWAYS, "QueryMachines cannot receive QueryParms.\n");
        // Nothing has been written at this point and the stream is still decoding, so the
        // transaction fails with no ending integer.
        ok_flag = 0;
        return;
    }
    CmdHostList = parms->host_list;
    CmdT = parms->flag;
    // Must be filled before route_machines, which reads it through specificationVector to build
    // the attribute selection.
    attribute_ids_ = parms->enum_vector;
    // No user is stored: the reply ends with 0.
    setReplyRoute(QueryMachinesCmd);
    stream->encode();

    // QUERY_ALL is tested first, so it wins when both bits are set and the host list is then
    // ignored. Only groups are added here; route_machines expands them into their members.
    if (CmdT & QUERY_ALL) {
        mrouter.setAllMachines(1);
        forEachMachineGroup([this](QvMachineGroup* g) { mrouter.addMachineGroup(g); });
    } else if (CmdT & QUERY_HOST) {
        // A name is tried as "others", then as a group, then as a machine. A name that matches
        // nothing adds nothing and raises no error. Overlapping names are harmless: if a group and
        // one of its members are both listed, the router holds that machine twice but sends it
        // once.
        for (int i = 0; i < CmdHostList.size(); ++i) {
            const string& name = CmdHostList[i];
            std::vector<RefHold<QvMachine>> members;
            if (strcasecmp(name.c_str(), "others") == 0) {
                // The machines of the generated groups.
                forEachMachineGroup([&members](QvMachineGroup* g) {
                    if (g->is_generated_machine_group()) collectMembers(g, members);
                });
            } else {
                RefHold<QvMachineGroup> g = RefHold<QvMachineGroup>::adopt(QvMachineGroup::find_machine_group(name), who);
                // A generated group's name does not select its members; it falls through to the
                // machine lookup, so a machine of the same name can still be found.
                if (g && !g->is_generated_machine_group()) {
                    collectMembers(g.get(), members);
                } else {
                    g.reset();
                    // The found object is held until handleMachine has returned, by which time the
                    // router has its own reference if the machine was added. A Machine that is not
                    // a QvMachine is passed over.
                    RefHold<Machine> found = RefHold<Machine>::adopt(Machine::find_machine(name, 1), who);
                    QvMachine* m = dynamic_cast<QvMachine*>(found.get());
                    if (m) handleMachine(m);
                }
            }
            // Members are judged one at a time after the traversal has ended; the references in
            // members keep them alive until then.
            for (RefHold<QvMachine>& m : members) handleMachine(m.get());
        }
    } else {
        dprintfx(D_ALWAYS, "Unknown query machines command type\n");
    }

    // An empty selection succeeds, so an unknown flag or unmatched names still lead to the ending
    // integer. After a failure no ending integer is sent, because the reply is already broken.
    if (!mrouter.route_machines(*stream)) {
        dprintfx(D_ALWAYS, "QueryMachines cannot send machine data.\n");
        stream->setRouteFlag(0);
        mrouter.clear();
        ok_flag = 0;
        return;
    }
    // The references are given back before the final write, so they are not held while that write
    // waits for the peer.
    mrouter.clear();
    send_ending_integer();
    stream->setRouteFlag(0);
}

// ---------------------------------------------------------------- machine groups

int QueryMachineGroup::enableRoute(Element* e) {
    if (!e) return 0;
    if (CmdT == QUERY_ALL) {
        // A machine need only be current here; unlike in QueryMachines, whether it has been heard
        // from is not asked.
        if (QvMachineGroup* g = dynamic_cast<QvMachineGroup*>(e)) return g->isCurrent() ? 1 : 0;
        if (QvMachine* m = dynamic_cast<QvMachine*>(e)) return m->isCurrent() ? 1 : 0;
        return 1;
    }
    return mrouter.enableRoute(e);
}

void QueryMachineGroup::do_command() {
    static const char* const who = "virtual void QueryMachineGroup::do_command()";
    dprintfx(D_FULLDEBUG, "Got Query machine group command\n");
    dprintfx(D_TRANSACTION, "@@@ QueryMachineGroup\n");

    std::unique_ptr<QueryParms> parms(receiveQueryParms());
    if (!parms) {
        if (unreadRequestLogDue()) dprintfx(D_ALWAYS, "QueryMachineGroup cannot receive QueryParms.\n");
        ok_flag = 0;
        return;
    }
    CmdHostList = parms->host_list;
    CmdT = parms->flag;
    // No user is stored: the reply ends with 0.
    setReplyRoute(QueryMachineGroupCmd);
    stream->encode();

    // Recomputes a group's figures under its own lock and adds it.
    auto consolidateAndAdd = [this](QvMachineGroup* g, bool only_current) {
        // The write lock is needed because consolidating changes the group. It is released when
        // the lambda returns, before route_machines takes the same lock shared to encode the
        // group.
        WRITE_LOCK_HOLD(hold, g->memberMachinesLock, g->lockName());
        if (!only_current || g->isCurrent()) {
            g->consolidate_machine_info();
            mrouter.addMachineGroup(g);
        }
    };

    if (CmdT & QUERY_ALL) {
        mrouter.setAllMachines(1);
        forEachMachineGroup([&](QvMachineGroup* g) {
            // Groups that are not current are added as well, since enableRoute turns them away
            // when the reply is sent.
            if (!g->is_generated_machine_group()) consolidateAndAdd(g, false);
        });
    } else if (CmdT & QUERY_HOST) {
        for (int i = 0; i < CmdHostList.size(); ++i) {
            const string& name = CmdHostList[i];
            RefHold<QvMachineGroup> g = RefHold<QvMachineGroup>::adopt(QvMachineGroup::find_machine_group(name), who);
            if (g) {
                // A generated group is never answered by name.
                if (!g->is_generated_machine_group()) consolidateAndAdd(g.get(), true);
                // A name that belongs to a group is settled here, even if the group was generated
                // or not current; it is not tried as a machine name.
                continue;
            }
            // Declared outside the inner block so that the group outlives the machine's lock.
            // consolidateAndAdd takes the group's lock, which ranks before a machine's, so calling
            // it inside the block would reverse the lock order.
            RefHold<QvMachineGroup> group;
            {
                RefHold<Machine> found = RefHold<Machine>::adopt(Machine::find_machine(name, 1), who);
                QvMachine* m = dynamic_cast<QvMachine*>(found.get());
                if (m) {
                    MachineReadHold hold(m, who);
                    // The reference is adopted while the machine is still locked. A machine that
                    // is not answerable leaves group empty, and the name then adds nothing.
                    if (answerable(m)) group = RefHold<QvMachineGroup>::adopt(m->get_machine_group(), GROUP_REF);
                }
            }
            if (group && !group->is_generated_machine_group()) consolidateAndAdd(group.get(), true);
        }
    } else {
        dprintfx(D_ALWAYS, "Unknown query machine group command type\n");
    }

    int ok = mrouter.route_machines(*stream);
    mrouter.clear();
    if (!ok) {
        dprintfx(D_ALWAYS, "QueryMachineGroup cannot send machine data.\n");
        ok_flag = 0;
    } else {
        send_ending_integer();
    }
    stream->setRouteFlag(0);
}

// ---------------------------------------------------------------- clusters

// The request and the reply may each wait for the peer up to the socket
// time-out: thread control is taken only while the cluster object is
// refreshed and its reply encoded, never across the connection's I/O.
void QueryClusters::do_command() {
    static const char* const who = "virtual void QueryClusters::do_command()";
    dprintfx(D_FULLDEBUG, "Got Query clusters command\n");
    dprintfx(D_TRANSACTION, "@@@ QueryClusters\n");

    // A request that cannot be read is answered from the flag word decoded
    // so far; its user name is not believed.
    std::unique_ptr<QueryParms> parms(new QueryParms);
    stream->decode();
    Element* pe = parms.get();
    int decoded = Element::route_decode(*stream, pe);
    if (!decoded) dprintfx(D_FULLDEBUG, "QueryClusters cannot receive QueryParms.\n");
    // After a failed decode this is whatever flag word the object holds by then, so the request
    // may still select a reply.
    CmdT = parms->flag;
    // No user is stored: the reply ends with 0.

    const unsigned route_word = makeRouteWord(QV_XactResd, QV_XactAPI, QueryClustersCmd);
    // Remembers past the locked block what was encoded. NOTHING covers no configuration, an
    // unknown flag and energy awareness switched off; in these cases the ending integer is the
    // whole reply.
    enum { NOTHING, CLUSTER, ENERGY } kind = NOTHING;
    RawBody body;
    int encoded = 1;
    {
        // holdCluster would not do here, because it releases the configuration lock on return and
        // this block needs it until encoding is complete. The reply mutex is taken second, and
        // both are free before the connection is written.
        ConfigReadHold control;
        RefHold<QvCluster> c(QvConfig::this_cluster, who);
        if (c) {
            std::lock_guard<std::mutex> serial(clusterReplyMutex());
            NetProcess* p = NetProcess::theNetProcess;
            Machine* me = p ? p->getmyMachine() : nullptr;
            if (me) c->set_resource_manager(me->getName());
            c->consolidate_machine_info();

            QvStream mem(body.get(), XDR_ENCODE);
            mem.setRouteFlag(route_word);
            // The memory stream has no peer of its own, so it is given the connection's version
            // and route word; the body is then encoded for the peer that will receive it.
            mem.setPeerVersion(stream->peerVersion());
            if (CmdT & QUERY_ALL) {
                kind = CLUSTER;
                encoded = mem.route(static_cast<Element* const&>(static_cast<Element*>(c.get())));
            } else if (CmdT & QUERY_ENERGY) {
                if (c->get_energy_aware_enabled()) {
                    kind = ENERGY;
                    encoded = c->route_energy_coeffs(mem);
                }
            }
            // Pushes what the encoder still buffers into body; without it the record could lack
            // its tail. A failed flush counts as a failed encoding.
            if (kind != NOTHING && encoded) encoded = mem.xdrbuf_flush();
        }
    }
    if (!(CmdT & (QUERY_ALL | QUERY_ENERGY))) dprintfx(D_ALWAYS, "Unknown query machines command type\n");

    stream->setRouteFlag(route_word);
    stream->encode();
    int sent = 1;
    // When encoding failed, the && keeps a partial body from being written.
    if (kind != NOTHING) sent = encoded && stream->writeRecordBody(*body);
    body.reset();

    // A failed cluster object ends the transaction without an ending integer. Failed energy
    // coefficients are only logged, and the ending integer still follows.
    if (!sent && kind == CLUSTER) {
        dprintfx(D_ALWAYS, "Cannot send cluster\n");
        stream->setRouteFlag(0);
        ok_flag = 0;
        return;
    }
    if (!sent) dprintfx(D_ALWAYS, "Cannot send cluster energy coefficients status.\n");
    send_ending_integer();
    stream->setRouteFlag(0);
}

// ---------------------------------------------------------------- regions

void QueryRegions::do_command() {
    static const char* const who = "virtual void QueryRegions::do_command()";
    dprintfx(D_FULLDEBUG, "Got Query regions command\n");
    dprintfx(D_TRANSACTION, "@@@ QueryRegions\n");

    std::unique_ptr<QueryParms> parms(receiveQueryParms());
    if (!parms) {
        if (unreadRequestLogDue()) dprintfx(D_ALWAYS, "QueryRegions cannot receive QueryParms.\n");
        ok_flag = 0;
        return;
    }
    CmdT = parms->flag;
    // No user is stored: the reply ends with 0.
    setReplyRoute(QueryRegionsCmd);
    stream->encode();

    if (CmdT & QUERY_ALL) {
        std::vector<RefHold<QvRegion>> regions;
        {
            // getRegions hands out plain pointers that already carry a reference. They are adopted
            // at once, and the cluster itself is let go at the end of this block, before any
            // region is sent.
            std::vector<QvRegion*> got;
            RefHold<QvCluster> c = holdCluster(who);
            if (c) c->getRegions(got);
            for (QvRegion* r : got) regions.push_back(RefHold<QvRegion>::adopt(r, REGION_REF));
        }
        for (RefHold<QvRegion>& r : regions) {
            // The name is copied because the region may be freed by the reset below, while the
            // failure message still needs it.
            string name = r->get_name();
            dprintfx(D_FULLDEBUG, "qvrstatus: send region %s\n", name.c_str());
            ok_flag = stream->route(static_cast<Element* const&>(static_cast<Element*>(r.get())));
            // Each region is given back once sent.
            r.reset();
            if (!ok_flag) {
                dprintfx(D_ALWAYS, "Cannot send region %s\n", name.c_str());
                stream->setRouteFlag(0);
                // Regions not yet sent are given back when the vector goes out of scope.
                break;
            }
        }
        dprintfx(D_ALWAYS, "qvrstatus: All regions sent\n");
    } else {
        dprintfx(D_ALWAYS, "Unknown query regions command type\n");
    }

    send_ending_integer();
    stream->setRouteFlag(0);
}

#include "QueryCmd.h"

#include <strings.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "AllCommands.h"
#include "BT_Path.h"
#include "ConnectionStream.h"
#include "Datum.h"
#include "Dprintf.h"
#include "Job.h"
#include "Machine.h"
#include "NetProcess.h"
#include "QvCluster.h"
#include "QvConfig.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvRegion.h"
#include "QvStream.h"
#include "Step.h"
#include "Thread.h"

namespace {

const char* const MG_SYNC = "QvMachineGroupSync";

// The cluster of the configuration in force, with a reference for the
// caller; null before the first configuration. The configuration lock is
// held (for reading) only while the reference is taken, so that a
// reconfiguration cannot free the object under a query that runs without
// thread control.
QvCluster* holdCluster(const char* who) {
    int gained = Thread::gainControl();
    QvCluster* c = QvConfig::this_cluster;
    if (c) c->get_ref(who);
    if (gained) Thread::loseControl();
    return c;
}

// A machine's lock held shared while its flags are read, traced as the
// resource manager's machines trace it.
void readLockMachine(QvMachine* m, const char* who) {
    dprintfx(D_LOCKING, "%s: Requesting shared lock for machine %s.\n", who, m->getName().c_str());
    m->machineLock().pr();
    dprintfx(D_LOCKING, "%s: Acquired shared lock for machine %s.\n", who, m->getName().c_str());
}

void unlockMachine(QvMachine* m, const char* who) {
    m->machineLock().v();
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", who, m->getName().c_str());
}

// Whether a machine is answered: it belongs to the configuration in force
// and this daemon has heard from it. The caller holds the machine's lock.
bool answerable(QvMachine* m) { return m->isCurrent() && (m->getFlags() & QVM_HEARD_FROM); }

// The members of a group, each with a reference, under the group's lock
// held shared.
void collectMembers(QvMachineGroup* g, std::vector<QvMachine*>& out) {
    MachineListFunctor f;
    g->traverseMemberMachines(f, READ);
    // The functor's list holds the members in reverse table order.
    std::vector<QvMachine*> reversed;
    while (QvMachine* m = f.machine_list.delete_first()) reversed.push_back(m);
    out.insert(out.end(), reversed.rbegin(), reversed.rend());
}

const char* const MEMBER_REF = "void MachineListFunctor::operator()(QvMachine*)";

// Calls f(group) for every registered group in name order under the
// registry lock held shared. f must not take the registry lock.
template <class F>
void forEachMachineGroup(F f) {
    READ_LOCK(QvMachineGroup::QvMachineGroupSync, MG_SYNC);
    BT_Path::Cursor_t cursor;
    for (void* e = QvMachineGroup::machinegroupNamePath.locate_first(cursor); e;
         e = QvMachineGroup::machinegroupNamePath.locate_next(cursor))
        f(static_cast<QvMachineGroup*>(e));
    RELEASE_LOCK(QvMachineGroup::QvMachineGroupSync, MG_SYNC);
}

// Serialises the cluster query's update of the cluster object and its
// encoding: two queries would otherwise write the same fields at once.
std::mutex& clusterReplyMutex() {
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

void UserCommand::setReplyRoute(int code) {
    stream->setRouteFlag(makeRouteWord(QV_XactResd, QV_XactAPI, (unsigned)code));
}

string UserCommand::vouchedUser(const CmdParms* parms) const {
    ConnectionStream* cs = dynamic_cast<ConnectionStream*>(stream);
    if (!cs) return string();
    if (cs->kind == CONN_UNIX) return cs->peer_uid >= 0 ? cs->peer_user : string();
    // A configured machine of the cluster answers for the users it sends.
    if (cs->kind == CONN_TCP && parms && machine && machine->isClusterMember()) return parms->name;
    return string();
}

QueryParms* UserCommand::receiveQueryParms() {
    QueryParms* parms = new QueryParms;
    stream->decode();
    Element* e = parms;
    if (!Element::route_decode(*stream, e)) {
        delete parms;
        return nullptr;
    }
    return parms;
}

int UserCommand::admin_uidcmp(const string& user) {
    static const char* const who = "static int UserCommand::admin_uidcmp(const string&)";
    QvCluster* c = holdCluster(who);
    if (!c) return 0;
    int admin = 0;
    if (strcasecmp(c->get_security_mechanism().c_str(), "BRASK") == 0) {
        // Only the mechanism's security administrators group would count,
        // and no connection of this daemon carries such a credential.
        dprintfx(D_FULLDEBUG, "%s: the security mechanism BRASK vouches for no administrator of %s.\n", who,
                 user.c_str());
    } else {
        admin = c->isAdministrator(user) ? 1 : 0;
    }
    c->rel_ref(who);
    return admin;
}

int UserCommand::send_ending_integer() {
    int value = CmdUser.empty() ? 0 : admin_uidcmp(CmdUser);
    stream->encode();
    Element* e = Element::allocate_int(value);
    int rc = stream->route(static_cast<Element* const&>(e));
    e->deallocate();
    if (!rc) dprintfx(D_ALWAYS, "Cannot send ending integer indicator\n");
    if (!stream->endofrecord(1)) {
        dprintfx(D_ALWAYS, "Cannot send end of record\n");
        rc = 0;
    }
    return rc;
}

void UserCommand::release_refs(Vector<Step*>* list) {
    if (!list) return;
    for (int i = 0; i < list->size(); ++i) {
        Step* s = (*list)[i];
        if (s) s->rel_ref("void UserCommand::release_refs(Vector<Step*>*)");
    }
}

int UserCommand::route_joblist(Vector<Step*>* list, int code) {
    static const char* const who = "int UserCommand::route_joblist(Vector<Step*>*, int)";
    std::vector<Job*> jobs;
    const int n = list ? list->size() : 0;
    for (int i = 0; i < n; ++i) {
        Step* s = (*list)[i];
        if (!s) continue;
        step_ids_list.insert(s->id());
        // The job is held while it is routed: a deletion meanwhile would
        // otherwise free it under the reply.
        Job* j = s->getJobRef(who);
        if (!j) continue;
        bool seen = false;
        for (Job* k : jobs)
            if (k == j) seen = true;
        if (seen)
            j->rel_ref(who);
        else
            jobs.push_back(j);
    }
    int rc = 1;
    for (Job* j : jobs) {
        if (rc) {
            stream->setRouteFlag(0xC1000000u | ((unsigned)code & 0x00FFFFFFu));
            int ok = stream->route(static_cast<Element* const&>(static_cast<Element*>(j)));
            stream->setRouteFlag(0);
            if (!ok) {
                dprintfx(D_ALWAYS, "Cannot send job %s\n", j->id().c_str());
                rc = 0;
            }
        }
        j->rel_ref(who);
    }
    step_ids_list.clear();
    return rc;
}

int UserCommand::route_steplist(Vector<Step*>* list) {
    static const char* const who = "int UserCommand::route_steplist(Vector<Step*>*)";
    const int n = list ? list->size() : 0;
    for (int i = 0; i < n; ++i) {
        Step* s = (*list)[i];
        if (!s) {
            dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n", who, __LINE__);
            continue;
        }
        s->lock(0, who, __LINE__);
        stream->setRouteFlag(0);
        Job* j = s->getJob();
        int ok = j ? stream->route(static_cast<Element* const&>(static_cast<Element*>(j))) : 1;
        if (!ok) {
            dprintfx(D_ALWAYS, "Cannot send step %s\n", s->id().c_str());
            s->unlock(who, __LINE__);
            return 0;
        }
        s->unlock(who, __LINE__);
    }
    return 1;
}

// ---------------------------------------------------------------- machines

void QueryMachines::set_thread_control() { Thread::loseControl(); }

int QueryMachines::enableRoute(Element* e) {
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
    readLockMachine(m, who);
    bool add = answerable(m);
    unlockMachine(m, who);
    // The router takes its own reference; no registry lock is taken under
    // the machine's lock.
    if (add) mrouter.addMachine(m);
}

void QueryMachines::do_command() {
    static const char* const who = "virtual void QueryMachines::do_command()";
    dprintfx(D_FULLDEBUG, "Got Query machines command\n");
    dprintfx(D_TRANSACTION, "@@@ QueryMachines\n");

    QueryParms* parms = receiveQueryParms();
    if (!parms) {
        dprintfx(D_ALWAYS, "QueryMachines cannot receive QueryParms.\n");
        ok_flag = 0;
        return;
    }
    CmdHostList = parms->host_list;
    CmdT = parms->flag;
    CmdUser = vouchedUser(parms);
    setReplyRoute(QueryMachinesCmd);
    stream->encode();

    if (CmdT & QUERY_ALL) {
        mrouter.setAllMachines(1);
        forEachMachineGroup([this](QvMachineGroup* g) { mrouter.addMachineGroup(g); });
    } else if (CmdT & QUERY_HOST) {
        for (int i = 0; i < CmdHostList.size(); ++i) {
            const string& name = CmdHostList[i];
            std::vector<QvMachine*> members;
            if (strcasecmp(name.c_str(), "others") == 0) {
                // The machines of the generated groups.
                forEachMachineGroup([&members](QvMachineGroup* g) {
                    if (g->is_generated_machine_group()) collectMembers(g, members);
                });
            } else {
                QvMachineGroup* g = QvMachineGroup::find_machine_group(name);
                if (g && !g->is_generated_machine_group()) {
                    collectMembers(g, members);
                    g->rel_ref(who);
                } else {
                    if (g) g->rel_ref(who);
                    Machine* found = Machine::find_machine(name, 1);
                    if (found) {
                        QvMachine* m = dynamic_cast<QvMachine*>(found);
                        if (m) handleMachine(m);
                        found->rel_ref(who);
                    }
                }
            }
            for (QvMachine* m : members) {
                handleMachine(m);
                m->rel_ref(MEMBER_REF);
            }
        }
    } else {
        dprintfx(D_ALWAYS, "Unknown query machines command type\n");
    }

    if (!mrouter.route_machines(*stream)) {
        dprintfx(D_ALWAYS, "QueryMachines cannot send machine data.\n");
        stream->setRouteFlag(0);
        mrouter.clear();
        delete parms;
        ok_flag = 0;
        return;
    }
    mrouter.clear();
    send_ending_integer();
    stream->setRouteFlag(0);
    delete parms;
}

// ---------------------------------------------------------------- machine groups

void QueryMachineGroup::set_thread_control() { Thread::loseControl(); }

int QueryMachineGroup::enableRoute(Element* e) {
    if (!e) return 0;
    if (CmdT == QUERY_ALL) {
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

    QueryParms* parms = receiveQueryParms();
    if (!parms) {
        dprintfx(D_ALWAYS, "QueryMachineGroup cannot receive QueryParms.\n");
        ok_flag = 0;
        return;
    }
    CmdHostList = parms->host_list;
    CmdT = parms->flag;
    CmdUser = vouchedUser(parms);
    setReplyRoute(QueryMachineGroupCmd);
    stream->encode();

    // Recomputes a group's figures under its own lock and adds it.
    auto consolidateAndAdd = [this](QvMachineGroup* g, bool only_current) {
        WRITE_LOCK(g->memberMachinesLock, g->lockName());
        if (!only_current || g->isCurrent()) {
            g->consolidate_machine_info();
            mrouter.addMachineGroup(g);
        }
        RELEASE_LOCK(g->memberMachinesLock, g->lockName());
    };

    if (CmdT & QUERY_ALL) {
        mrouter.setAllMachines(1);
        forEachMachineGroup([&](QvMachineGroup* g) {
            if (!g->is_generated_machine_group()) consolidateAndAdd(g, false);
        });
    } else if (CmdT & QUERY_HOST) {
        for (int i = 0; i < CmdHostList.size(); ++i) {
            const string& name = CmdHostList[i];
            QvMachineGroup* g = QvMachineGroup::find_machine_group(name);
            if (g) {
                // A generated group is never answered by name.
                if (!g->is_generated_machine_group()) consolidateAndAdd(g, true);
                g->rel_ref(who);
                continue;
            }
            Machine* found = Machine::find_machine(name, 1);
            if (!found) continue;
            QvMachine* m = dynamic_cast<QvMachine*>(found);
            QvMachineGroup* group = nullptr;
            if (m) {
                readLockMachine(m, who);
                if (answerable(m)) group = m->get_machine_group();
                unlockMachine(m, who);
            }
            found->rel_ref(who);
            if (group) {
                if (!group->is_generated_machine_group()) consolidateAndAdd(group, true);
                group->rel_ref("QvMachineGroup* QvMachine::get_machine_group()");
            }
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
    delete parms;
}

// ---------------------------------------------------------------- clusters

// The request and the reply may each wait for the peer up to the socket
// time-out: thread control is taken only while the cluster object is
// refreshed and its reply encoded, never across the connection's I/O.
void QueryClusters::set_thread_control() { Thread::loseControl(); }

void QueryClusters::do_command() {
    static const char* const who = "virtual void QueryClusters::do_command()";
    dprintfx(D_FULLDEBUG, "Got Query clusters command\n");
    dprintfx(D_TRANSACTION, "@@@ QueryClusters\n");

    // A request that cannot be read is answered from the flag word decoded
    // so far; its user name is not believed.
    QueryParms* parms = new QueryParms;
    stream->decode();
    Element* pe = parms;
    int decoded = Element::route_decode(*stream, pe);
    if (!decoded) dprintfx(D_FULLDEBUG, "QueryClusters cannot receive QueryParms.\n");
    CmdT = parms->flag;
    CmdUser = decoded ? vouchedUser(parms) : string();

    const unsigned route_word = makeRouteWord(QV_XactResd, QV_XactAPI, QueryClustersCmd);
    enum { NOTHING, CLUSTER, ENERGY } kind = NOTHING;
    datum body;
    int encoded = 1;
    {
        int gained = Thread::gainControl();
        QvCluster* c = QvConfig::this_cluster;
        if (c) c->get_ref(who);
        if (c) {
            std::lock_guard<std::mutex> serial(clusterReplyMutex());
            NetProcess* p = NetProcess::theNetProcess;
            Machine* me = p ? p->getmyMachine() : nullptr;
            if (me) c->set_resource_manager(me->getName());
            c->consolidate_machine_info();

            QvStream mem(&body, XDR_ENCODE);
            mem.setRouteFlag(route_word);
            mem.setPeerVersion(stream->peerVersion());
            if (CmdT & QUERY_ALL) {
                kind = CLUSTER;
                encoded = mem.route(static_cast<Element* const&>(static_cast<Element*>(c)));
            } else if (CmdT & QUERY_ENERGY) {
                if (c->get_energy_aware_enabled()) {
                    kind = ENERGY;
                    encoded = c->route_energy_coeffs(mem);
                }
            }
            if (kind != NOTHING && encoded) encoded = mem.xdrbuf_flush();
        }
        if (c) c->rel_ref(who);
        if (gained) Thread::loseControl();
    }
    if (!(CmdT & (QUERY_ALL | QUERY_ENERGY))) dprintfx(D_ALWAYS, "Unknown query machines command type\n");

    stream->setRouteFlag(route_word);
    stream->encode();
    int sent = 1;
    if (kind != NOTHING) sent = encoded && stream->writeRecordBody(body);
    std::free(body.dptr);
    body.dptr = nullptr;

    if (!sent && kind == CLUSTER) {
        dprintfx(D_ALWAYS, "Cannot send cluster\n");
        stream->setRouteFlag(0);
        delete parms;
        ok_flag = 0;
        return;
    }
    if (!sent) dprintfx(D_ALWAYS, "Cannot send cluster energy coefficients status.\n");
    send_ending_integer();
    stream->setRouteFlag(0);
    delete parms;
}

// ---------------------------------------------------------------- regions

void QueryRegions::set_thread_control() { Thread::loseControl(); }

void QueryRegions::do_command() {
    static const char* const who = "virtual void QueryRegions::do_command()";
    dprintfx(D_FULLDEBUG, "Got Query regions command\n");
    dprintfx(D_TRANSACTION, "@@@ QueryRegions\n");

    QueryParms* parms = receiveQueryParms();
    if (!parms) {
        dprintfx(D_ALWAYS, "QueryRegions cannot receive QueryParms.\n");
        ok_flag = 0;
        return;
    }
    CmdT = parms->flag;
    CmdUser = vouchedUser(parms);
    setReplyRoute(QueryRegionsCmd);
    stream->encode();

    if (CmdT & QUERY_ALL) {
        std::vector<QvRegion*> regions;
        QvCluster* c = holdCluster(who);
        if (c) {
            c->getRegions(regions);
            c->rel_ref(who);
        }
        size_t i = 0;
        for (; i < regions.size(); ++i) {
            QvRegion* r = regions[i];
            string name = r->get_name();
            dprintfx(D_FULLDEBUG, "qvrstatus: send region %s\n", name.c_str());
            ok_flag = stream->route(static_cast<Element* const&>(static_cast<Element*>(r)));
            r->rel_ref("void QvCluster::getRegions(std::vector<QvRegion*>&)");
            if (!ok_flag) {
                dprintfx(D_ALWAYS, "Cannot send region %s\n", name.c_str());
                stream->setRouteFlag(0);
                ++i;
                break;
            }
        }
        for (; i < regions.size(); ++i) regions[i]->rel_ref("void QvCluster::getRegions(std::vector<QvRegion*>&)");
        dprintfx(D_ALWAYS, "qvrstatus: All regions sent\n");
    } else {
        dprintfx(D_ALWAYS, "Unknown query regions command type\n");
    }

    send_ending_integer();
    stream->setRouteFlag(0);
    delete parms;
}

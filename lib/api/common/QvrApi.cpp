/*
 * Turns a client's query into one request to the resource manager or to a startd, decodes the
 * objects that come back and answers questions about them by data code. A connection is opened
 * first, a query is set up on it, then its data is fetched; each answer belongs to its query and
 * each query to its connection, so freeing one ends the pointers taken from it. The connection
 * maps the address of an object handed out to its kind and answer, and a lookup goes through that
 * map before the pointer is used. Decoding may add machines to the process-wide registry, so the
 * registry is recorded before an exchange and the additions are taken out again with the answer.
 */
#include "QvrApi.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_map>
#include <mutex>
#include <set>
#include <vector>

#include "AllCommands.h"
#include "ContextFactory.h"
#include "Dprintf.h"
#include "FileDesc.h"
#include "HostNameIndex.h"
#include "Job.h"
#include "JobSummary.h"
#include "PasswdLookup.h"
#include "PowerStates.h"
#include "QvCluster.h"
#include "QvMachine.h"
#include "QvMachineGroup.h"
#include "QvRegion.h"
#include "QvStream.h"
#include "QvTextUtil.h"
#include "RefHold.h"
#include "RegistryWalk.h"
#include "ResourceManagerApiProcess.h"
#include "TransAction.h"
#include "ValueElement.h"
#include "ZrcStat.h"

namespace {

// The same label goes with the references taken and given back here, so that the two sides match.
const char* const HOLDER = "qvr client interface";
// Upper bound of the objects one answer may hold.
const int MAX_REPLY_OBJECTS = 1 << 20;
// A schedd state of the data model (QvMachine::get_schedd_state).
const int SCHEDD_RUNNING = 0;
// The one state the figures count as not available: a drained or draining schedd still adds to the
// available ones.
const int SCHEDD_DOWN = 7;

// Recorded with each address handed out, because a void pointer alone does not tell qvr_get_data
// which type to cast it back to.
enum ObjectKind { KIND_MACHINE, KIND_GROUP, KIND_CLUSTER, KIND_REGION, KIND_SUMMARY, KIND_OTHER };

// Keeps a negative count out of a sum: 5, -1 and 3 add up to 8, not 7.
int nonNegative(int v) { return v < 0 ? 0 : v; }

// Translates the data model's state numbers to the interface's codes. States 5 and 6 share the
// codes of 2 and 4, so a caller cannot tell a shutdown under way from plain draining or flushing;
// a number outside 0 to 7 gives the unknown code.
int jobMgrState(int schedd_state) {
    switch (schedd_state) {
    case 0: return QVR_JOB_MGR_AVAIL;
    case 1: return QVR_JOB_MGR_DRAINED;
    case 2: return QVR_JOB_MGR_DRAINING;
    case 3: return QVR_JOB_MGR_FLUSHED;
    case 4: return QVR_JOB_MGR_FLUSHING;
    case 5: return QVR_JOB_MGR_DRAINING;  // shuts down when drained
    case 6: return QVR_JOB_MGR_FLUSHING;  // shuts down when flushed
    case SCHEDD_DOWN: return QVR_JOB_MGR_DOWN;
    default: return QVR_JOB_MGR_UNKNOWN;
    }
}

// Looks at the state text only. Callers first check that a startd runs on the machine.
bool startdDown(QvMachine* m) { return stricmp(m->get_startd_state().c_str(), "Down") == 0; }

// Compares beginnings for three of the states, so that "Drain", "Drained" and "Draining" all match
// on their first five letters. A machine without a startd is not unavailable on that account.
bool startdUnavailable(QvMachine* m) {
    if (!m->get_startd_runs_here()) return false;
    const char* s = m->get_startd_state().c_str();
    return stricmp(s, "Down") == 0 || strncasecmp(s, "Drain", 5) == 0 || strncasecmp(s, "Suspend", 7) == 0 ||
           strncasecmp(s, "Flush", 5) == 0;
}

// Stricter than the available count of the figures: any state but running qualifies. A draining
// schedd is therefore counted as available and listed as unavailable at once.
bool scheddUnavailable(QvMachine* m) {
    return m->get_schedd_runs_here() && m->get_schedd_state() != SCHEDD_RUNNING;
}

// Only a Context carries a reference count; for another element this does nothing, and its holder
// simply owns it.
void holdObject(Element* e) {
    if (Context* c = dynamic_cast<Context*>(e)) c->get_ref(HOLDER);
}

// Counterpart of holdObject: a Context gives its reference back, another element is deallocated
// outright. Null is accepted.
void releaseObject(Element* e) {
    if (!e) return;
    if (Context* c = dynamic_cast<Context*>(e))
        c->rel_ref(HOLDER);
    else
        e->deallocate();
}

// Returns the address as the concrete type, not as Element, since the two can differ under
// multiple inheritance. qvr_get_data casts the void pointer straight back to that type, which
// works only with exactly this address. An object of no listed kind keeps its Element address, and
// a caller must cast it back through Element.
void* objectAddress(Element* e, ObjectKind& kind) {
    if (QvMachine* m = dynamic_cast<QvMachine*>(e)) {
        kind = KIND_MACHINE;
        return m;
    }
    if (QvMachineGroup* g = dynamic_cast<QvMachineGroup*>(e)) {
        kind = KIND_GROUP;
        return g;
    }
    if (QvCluster* c = dynamic_cast<QvCluster*>(e)) {
        kind = KIND_CLUSTER;
        return c;
    }
    if (QvRegion* r = dynamic_cast<QvRegion*>(e)) {
        kind = KIND_REGION;
        return r;
    }
    if (JobSummary* j = dynamic_cast<JobSummary*>(e)) {
        kind = KIND_SUMMARY;
        return j;
    }
    kind = KIND_OTHER;
    return e;
}

// Takes over `e` in both cases: it is stored for the caller, or deleted when the caller wants no
// message.
void setError(QvError** err, QvError* e) {
    if (err) {
        // The message of an earlier call is replaced, so the variable must hold null or a live
        // object on entry; an uninitialised pointer would be deleted here.
        delete *err;
        *err = e;
    } else {
        // Without a place to store it, the message would leak.
        delete e;
    }
}

// The copy comes from malloc, so whoever receives it uses free; null means memory ran out.
char* copyText(const string& s) { return strdupx(s.c_str()); }

// Makes a NULL-ended array with a heap copy of each text. Three names take four pointers, the last
// left null by calloc. An empty vector gives an array holding only the ending null, so a null
// result means nothing but lack of memory.
char** copyList(const std::vector<string>& v) {
    char** out = static_cast<char**>(std::calloc(v.size() + 1, sizeof(char*)));
    if (!out) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) {
        out[i] = copyText(v[i]);
        if (!out[i]) {
            // Entry i could not be copied: the entries before it are freed, then the array, so
            // that no partial list gets out.
            for (size_t j = 0; j < i; ++j) std::free(out[j]);
            std::free(out);
            return nullptr;
        }
    }
    return out;
}

// These allocators serve ContextFactory: decodeAnswerObject picks one by the type id it has read
// and then lets the new object read its own value from the stream.
Context* allocMachine() { return QvMachine::allocateMachine(string()); }
Context* allocGroup() { return new QvMachineGroup; }
Context* allocCluster() { return new QvCluster; }
Context* allocRegion() { return new QvRegion; }

// Must run before an answer is decoded, since an object whose type has no allocator makes the
// whole answer fail. The registration itself happens once per process, however many connections
// are opened.
void registerClientTypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A type that already has an allocator keeps it, so a program that registered its own
        // beforehand is not overruled.
        if (!ContextFactory::allocator(QV_MachineType)) ContextFactory::add_context_allocator(QV_MachineType, allocMachine);
        if (!ContextFactory::allocator(QV_MachineGroupType))
            ContextFactory::add_context_allocator(QV_MachineGroupType, allocGroup);
        if (!ContextFactory::allocator(QV_ClusterType)) ContextFactory::add_context_allocator(QV_ClusterType, allocCluster);
        if (!ContextFactory::allocator(QV_RegionType)) ContextFactory::add_context_allocator(QV_RegionType, allocRegion);
        QueryParms::registerType();
        // The job model, which answers of job queries hold (its own
        // registration runs only when a program happens to link it in).
        registerJobModelTypes();
    });
    // The client holds no configuration of the groups' machines: members
    // that arrive are made here.
    QvMachineGroup::create_unknown_members = 1;
}

// Visitor for traverseMemberMachines. The reference taken on each machine keeps it alive after the
// traversal ends; whoever uses the list has to give it back, as groupFigures does, or pass it on,
// as keepAnswer does.
struct MemberCollector {
    std::vector<QvMachine*> list;
    void operator()(QvMachine* m) {
        m->get_ref(HOLDER);
        list.push_back(m);
    }
};

// The machines of the process's registry. Decoding a group registers the
// members it makes; the client takes them out again with the answer.
std::set<Machine*> registeredMachines() {
    // The set holds bare pointers without references. It serves to tell machines apart by address,
    // not to reach them later.
    std::set<Machine*> out;
    forEachMachine([&out](Machine* m) { out.insert(m); });
    return out;
}

// The machines registered since `before`, each with a reference.
std::vector<Machine*> registeredSince(const std::set<Machine*>& before) {
    // Compares the registry of now with the earlier snapshot: with A and B before and A, B and C
    // now, the result is C alone. The references let the caller remove the machines from the
    // registry while they are still alive.
    std::vector<Machine*> made;
    for (Machine* m : registeredMachines())
        if (!before.count(m)) {
            m->get_ref(HOLDER);
            made.push_back(m);
        }
    return made;
}

void unregister(std::vector<Machine*>& made) {
    // The order matters: the machine leaves the registry while our reference still keeps it alive,
    // and only then is the reference dropped.
    for (Machine* m : made) {
        Machine::remove_machine(m);
        m->rel_ref(HOLDER);
    }
    // Leaves nothing behind to be released a second time.
    made.clear();
}

}  // namespace

// ---------------------------------------------------------------- shared figures

int qvr_machine_schedd_total_jobs(QvMachine* m) { return m ? m->get_schedd_total_jobs() : 0; }
// These getters pass on the machine's count as it stands, negative values included; the sums over
// several machines clamp it with nonNegative. A null machine gives 0.
int qvr_machine_schedd_idle(QvMachine* m) { return m ? m->get_schedd_idle() : 0; }
int qvr_machine_schedd_pending(QvMachine* m) { return m ? m->get_schedd_pending() : 0; }
int qvr_machine_schedd_starting(QvMachine* m) { return m ? m->get_schedd_starting() : 0; }
int qvr_machine_schedd_running(QvMachine* m) { return m ? m->get_schedd_running() : 0; }
int qvr_machine_schedd_unexpanded(QvMachine* m) { return m ? m->get_schedd_unexpanded() : 0; }
int qvr_machine_schedd_held(QvMachine* m) { return m ? m->get_schedd_held() : 0; }
int qvr_machine_schedd_removed(QvMachine* m) { return m ? m->get_schedd_removed() : 0; }
int qvr_machine_schedd_remove_pending(QvMachine* m) { return m ? m->get_schedd_remove_pending() : 0; }
int qvr_machine_schedd_completed(QvMachine* m) { return m ? m->get_schedd_completed() : 0; }

// The machine's own flag decides when it is set; otherwise the client process is asked by name,
// which covers a machine that does not report the flag itself. Without a client process the answer
// is 0.
int qvr_machine_submit_only(QvMachine* m) {
    if (!m) return 0;
    if (m->get_submit_only()) return 1;
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::theApiProcess;
    return p ? p->isSubmitOnly(m->getName()) : 0;
}

// ---------------------------------------------------------------- handles

// The figures of one cluster answer, computed from the machines the resource
// manager reported and from the configured machine list.
struct ClusterFigures {
    // These references also keep the pointers in `unavailable` valid.
    std::vector<Element*> machines;  // held
    // Points into `machines` without references of its own, so it must not outlive them.
    std::vector<QvMachine*> unavailable;
    // Index of the machine the next call for an unavailable machine returns. It belongs to the
    // answer, so two walks over the same answer disturb each other.
    size_t cursor = 0;
    // Names, not machines: the resource manager reported no object for them.
    std::vector<string> absent;
    // `schedd_avail` leaves out only schedds that are down, while `job_steps` includes the steps
    // of those as well.
    int schedd_total = 0, schedd_avail = 0, job_steps = 0;
    int startd_total = 0, startd_avail = 0, tasks_running = 0, standby = 0;
};

// The objects of one answer.
struct QvrAnswer {
    // Gives back each kind of reference in the way it was taken. The entries of `list` are not
    // released, since they are only addresses of objects held in the other members.
    ~QvrAnswer() {
        for (Element* e : owned) releaseObject(e);
        for (QvMachine* m : members) m->rel_ref(HOLDER);
        for (ZrcStat* z : stats) delete z;
        if (figures) {
            for (Element* e : figures->machines) releaseObject(e);
            delete figures;
        }
        // The machines in `made` carry a reference of their own, so they are still alive here
        // after the objects above have gone.
        unregister(made);
    }
    std::vector<Machine*> made;       // machines the decoding registered, held
    std::vector<Element*> owned;      // decoded objects, held
    // Its data() is what the caller receives, so nothing may be added after the ending null:
    // growing could move the array under the caller.
    std::vector<void*> list;          // the list handed out (NULL-ended)
    std::vector<QvMachine*> members;  // members of the groups answered, held
    std::vector<ZrcStat*> stats;      // a startd's statistics, owned
    ClusterFigures* figures = nullptr;
};

// A query. Its answers stay until the query is freed, so that the objects a
// caller keeps from one answer survive the next query on the same handle.
class QvrQuery {
public:
    // The type stays -1 until qvr_query_set fills in the query.
    QvrQuery() : type(-1), flags(0), parms(nullptr), admin_flag(0) {}
    ~QvrQuery() {
        // Ends the life of each object and list obtained through this query, not just those of the
        // latest answer.
        for (QvrAnswer* a : answers) delete a;
        delete parms;
    }

    int type;
    // The flags as they were when the query was set up, after the defaults were added.
    int flags;
    // Owned; replaced as a whole when the query is set up again.
    QueryParms* parms;
    // The value of the integer that ended the latest successful answer of the resource manager.
    int admin_flag;
    std::vector<QvrAnswer*> answers;
};

// The connections open; the client process goes with the last one.
namespace {
int open_connections = 0;
}  // namespace

class QvrConnection {
public:
    // Each connection counts itself here, so that the destructor can tell when the last one goes.
    explicit QvrConnection(ResourceManagerApiProcess* p) : process(p) { ++open_connections; }
    // Deletes the remaining queries first, which releases their objects and clears the registry of
    // their machines, and only then the client process. The process goes only if it is still the
    // current one.
    ~QvrConnection() {
        for (QvrQuery* q : queries) delete q;
        if (--open_connections == 0 && ResourceManagerApiProcess::theApiProcess == process) delete process;
    }

    // What the connection knows of one address: `kind` selects the cast, `answer` leads to the
    // cluster figures, and `query` lets forget find the entries to drop.
    struct Known {
        Element* element;
        ObjectKind kind;
        QvrQuery* query;
        QvrAnswer* answer;
    };

    // Has to run before the query is deleted, because the entries point to the query and its
    // answers. It walks the whole map, so its cost grows with all objects the connection knows.
    // erase returns the following entry, which is why the loop header does not advance.
    void forget(QvrQuery* q) {
        for (auto it = known.begin(); it != known.end();)
            it = it->second.query == q ? known.erase(it) : std::next(it);
    }
    // An address already known is overwritten, so the entry refers to the newest answer that holds
    // the object.
    void learn(void* address, Element* e, ObjectKind kind, QvrQuery* q, QvrAnswer* a) {
        known[address] = Known{e, kind, q, a};
    }
    // The pointer leads into the map. It survives later insertions but not the removal of its
    // entry.
    Known* find(void* address) {
        auto it = known.find(address);
        return it == known.end() ? nullptr : &it->second;
    }

    ResourceManagerApiProcess* process;
    std::set<QvrQuery*> queries;
    std::unordered_map<void*, Known> known;  // every object handed out, by its address
};

// ---------------------------------------------------------------- exchange

namespace {

// The two failures are treated differently: without a connection the next candidate host is tried,
// while a failure after connecting ends the search.
enum ExchangeResult { EXCHANGE_OK, EXCHANGE_NO_CONNECTION, EXCHANGE_FAILED };

// Guards the casts made later by query type. A cluster query for energy accepts any object,
// because its answer need not hold a cluster.
bool expectedType(int query_type, int flags, Element* e) {
    switch (query_type) {
    case QVR_MACHINES_QUERY:
    case QVR_ACROSS_SUPERNODE_QUERY:
    case QVR_SUPERNODE_QUERY: return dynamic_cast<QvMachine*>(e) != nullptr;
    case QVR_MACHINE_GROUP_QUERY: return dynamic_cast<QvMachineGroup*>(e) != nullptr;
    case QVR_CLUSTER_QUERY: return (flags & QUERY_ENERGY) || dynamic_cast<QvCluster*>(e) != nullptr;
    case QVR_REGIONS_QUERY: return dynamic_cast<QvRegion*>(e) != nullptr;
    case QVR_JOBS_QUERY: return dynamic_cast<Job*>(e) != nullptr;
    case QVR_JOB_QUEUE_SUMMARY_QUERY: return dynamic_cast<JobSummary*>(e) != nullptr;
    default: return true;  // energy tags: the caller takes what it knows
    }
}

// What one exchange does with each object of the answer: keeps it in `out`
// (the whole answer, held), or hands it to a sink as it is decoded.
struct AnswerReader {
    // A caller sets either `out` or `sink`, which decides who has the objects in the end.
    std::vector<Element*>* out = nullptr;
    QvrAnswerSink* sink = nullptr;
    int expected_type = -1;  // the wire type id the sink may decode into its own objects
    // Counts the objects of the current exchange against the upper bound; a reader used for
    // several hosts must be reset in between.
    int taken = 0;
};

// The wire type id of the objects a query's answer holds, -1 where a sink
// is not offered its own objects.
int answerTypeId(int query_type) {
    // Covers just the two query types that qvr_query_get_each lets through.
    switch (query_type) {
    case QVR_MACHINES_QUERY: return QV_MachineType;
    case QVR_JOBS_QUERY: return QV_JobType;
    default: return -1;
    }
}

// One object of an answer: a sink's own object for the answer's type, else
// a new object of the type id read, as any decoder makes it. Null with
// `failed` false for a null object.
Element* decodeAnswerObject(QvStream& s, AnswerReader& r, bool& own, bool& failed) {
    own = false;
    // Failure is assumed from the start, so each early return reports it without further code;
    // only a null object and a fully decoded one clear it.
    failed = true;
    int t = 0;
    if (!s.route(t)) return nullptr;
    if (t == QV_NullType) {
        failed = false;
        return nullptr;
    }
    Element* obj = nullptr;
    // The sink may decline by returning null, in which case the object is made the ordinary way
    // below.
    if (r.sink && t == r.expected_type) obj = r.sink->decodeInto(t);
    if (obj) {
        // Marks the object as the sink's: nothing here may release it, not even after a failed
        // decoding.
        own = true;
    } else if (t == QV_IntegerType) {
        // Plain integers have no allocator in ContextFactory. One of them closes the answer, so
        // they must be decodable here.
        obj = Element::allocate_int(0);
    } else {
        ContextFactory::Allocator make = ContextFactory::allocator((QV_Type)t);
        obj = make ? make() : nullptr;
        if (!obj) {
            // The answer cannot be read past an object nobody can decode, so the unknown id is
            // logged and the exchange fails.
            dprintfx(D_ALWAYS, "%s: The answer held an object of the unknown type %d.\n", dprintf_command(), t);
            return nullptr;
        }
    }
    // The type id has been read: the object reads its value.
    if (!obj->route(s)) {
        // A half-read object made here is released; the sink's own stays with the sink.
        if (!own) Element::release_decoded(obj);
        return nullptr;
    }
    failed = false;
    return obj;
}

// One transaction with the resource manager on `host`: the request, then the
// answer's objects up to the ending integer. On failure nothing is kept
// (objects already handed to a sink stay the sink's).
ExchangeResult exchangeOnce(ResourceManagerApiProcess* p, const string& host, int query_type, QueryParms& parms,
                            AnswerReader& reader, int& admin, string& why, int* tag_count) {
    // clear drops pointers without releasing them, so the vector must hold no references when the
    // exchange starts.
    if (reader.out) reader.out->clear();
    FileDesc* fd = p->connectResourceManager(host, why);
    if (!fd) return EXCHANGE_NO_CONNECTION;
    // One stream serves both directions: it encodes the request and is switched to decoding for
    // the answer.
    QvStream s(fd, XDR_ENCODE, true);
    int code = queryCommandCode(query_type, parms.flag);
    // The route word carries the command code, which depends on the flags as well as on the query
    // type. It has to be set before the header is sent.
    s.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactResd, (unsigned)code));
    s.encode();
    // The parts go out in this order, and the first failure skips the rest; the parameters are
    // sent as an Element so that they write themselves like any object.
    if (!s.routeHeader() || !s.route(static_cast<Element&>(parms)) || !s.endofrecord(1)) {
        why = "the request could not be sent";
        return EXCHANGE_FAILED;
    }
    s.decode();
    if (query_type == QVR_ENERGY_TAG_QUERY) {
        // The energy tag answer announces its tags (-2: energy awareness is off).
        int count = 0;
        // Accepts -2 up to the object limit. The number is only passed on: the objects are still
        // read until the ending integer, not by this count.
        if (!s.route(count) || count < -2 || count > MAX_REPLY_OBJECTS) {
            why = "the answer could not be read";
            return EXCHANGE_FAILED;
        }
        if (tag_count) *tag_count = count;
    }
    // With a sink there is no caller's vector, and this empty one takes its place, so that the
    // clean-up after the loop needs no special case.
    std::vector<Element*> kept;
    std::vector<Element*>& out = reader.out ? *reader.out : kept;
    // The only way out with success is the ending integer; each break leads to the failure path
    // below the loop.
    for (;;) {
        bool own = false, failed = false;
        Element* e = decodeAnswerObject(s, reader, own, failed);
        if (failed) {
            why = "the answer could not be read";
            break;
        }
        // A null object is no error: it is skipped and does not count against the limit.
        if (!e) continue;
        // An integer closes the answer and its value is the admin figure. For example, two
        // machines followed by the integer 1 leave two objects in `out` and set `admin` to 1.
        if (!own && e->type() == QV_IntegerType) {
            e->to_int(admin);
            e->deallocate();
            s.skiprecord();
            return EXCHANGE_OK;
        }
        // The limit is 1048576 objects, so the answer fails at the 1048577th. It keeps a broken
        // answer from filling the memory without end.
        if (++reader.taken > MAX_REPLY_OBJECTS) {
            if (!own) releaseObject(e);
            why = "the answer held too many objects";
            break;
        }
        // The sink's own object gets no reference and no type check: the sink was asked for it
        // only after the type id matched.
        if (own) {
            if (!reader.sink->take(e)) {
                why = "the answer held an object that cannot be listed";
                break;
            }
            continue;
        }
        // The reference comes before the type check, so that releaseObject on each path below has
        // one to give back.
        holdObject(e);
        if (!expectedType(query_type, parms.flag, e)) {
            // The text is built first because it asks the object for its type, which is no longer
            // possible once it is released.
            why = string("the answer held an object of type ") + type_to_string(e->sub_type());
            releaseObject(e);
            break;
        }
        // An object made here is only lent to the sink for the call of take; a sink that wants it
        // longer needs a reference of its own.
        if (reader.sink) {
            bool ok = reader.sink->take(e);
            releaseObject(e);
            if (!ok) {
                why = "the answer held an object that cannot be listed";
                break;
            }
            continue;
        }
        out.push_back(e);
    }
    // Failure path: what was kept so far is released, so the caller gets either a whole answer or
    // an empty vector.
    for (Element* e : out) releaseObject(e);
    out.clear();
    return EXCHANGE_FAILED;
}

// Adapter for callers that want the whole answer in a vector: it sets up a reader without a sink,
// so each object passes the type check.
ExchangeResult exchangeOnce(ResourceManagerApiProcess* p, const string& host, int query_type, QueryParms& parms,
                            std::vector<Element*>& out, int& admin, string& why, int* tag_count) {
    AnswerReader reader;
    reader.out = &out;
    return exchangeOnce(p, host, query_type, parms, reader, admin, why, tag_count);
}

// The same; a failure after the connection was made names where it led.
ExchangeResult exchange(ResourceManagerApiProcess* p, const string& host, int query_type, QueryParms& parms,
                        AnswerReader& reader, int& admin, string& why) {
    ExchangeResult rc = exchangeOnce(p, host, query_type, parms, reader, admin, why, nullptr);
    // Only a failure after connecting gets the endpoint in front; the text of a failed connection
    // stays as connectResourceManager wrote it.
    if (rc == EXCHANGE_FAILED) why = p->lastEndpoint() + ": " + why;
    return rc;
}

// The vector form, which can also pass on the tag count of an energy tag query.
ExchangeResult exchange(ResourceManagerApiProcess* p, const string& host, int query_type, QueryParms& parms,
                        std::vector<Element*>& out, int& admin, string& why, int* tag_count = nullptr) {
    ExchangeResult rc = exchangeOnce(p, host, query_type, parms, out, admin, why, tag_count);
    if (rc == EXCHANGE_FAILED) why = p->lastEndpoint() + ": " + why;
    return rc;
}

// Works in two passes: the first adds up the reported machines, the second looks for configured
// names that nobody reported. It adds to `f` without resetting it, so the figures must be fresh
// apart from `machines`.
void computeFigures(ResourceManagerApiProcess* p, ClusterFigures& f) {
    for (Element* e : f.machines) {
        QvMachine* m = dynamic_cast<QvMachine*>(e);
        if (!m) continue;
        if (m->get_schedd_runs_here()) {
            ++f.schedd_total;
            // A draining schedd (state 2) passes this test and counts as available, yet lands in
            // `unavailable` further down.
            if (m->get_schedd_state() != SCHEDD_DOWN) ++f.schedd_avail;
            f.job_steps += nonNegative(qvr_machine_schedd_total_jobs(m));
        }
        if (m->get_startd_runs_here()) {
            ++f.startd_total;
            if (!startdDown(m)) ++f.startd_avail;
            f.tasks_running += nonNegative(m->get_startd_running());
        }
        // Either of the two power bits is enough, and it does not matter which daemons run on the
        // machine.
        if (m->get_power_state() & (PowerAutoS3 | PowerManualS3)) ++f.standby;
        // A single test for both daemons, so that a machine with two unavailable ones is listed
        // once.
        if (startdUnavailable(m) || scheddUnavailable(m)) f.unavailable.push_back(m);
    }
    // A configured machine is absent when no reported machine (nor
    // submit-only one) has its name by Machine::nameCompare: one index of
    // each, so that the walk is linear in the machines, not quadratic.
    HostNameIndex reported, submit_only;
    reported.reserve(f.machines.size());
    for (size_t i = 0; i < f.machines.size(); ++i)
        if (QvMachine* m = dynamic_cast<QvMachine*>(f.machines[i])) reported.add(m->getName().c_str(), i);
    const Vector<string>& submit = p->submitOnlyMachines();
    submit_only.reserve(submit.size());
    for (int i = 0; i < submit.size(); ++i) submit_only.add(submit[i].c_str(), i);
    const Vector<string>& configured = p->configuredMachines();
    // With a, b and c configured, b submit-only and only a reported, just c is absent.
    for (int i = 0; i < configured.size(); ++i) {
        const string& name = configured[i];
        // find returns the index given to add, so 0 is a hit and only a negative result means the
        // name was not found.
        if (submit_only.find(name.c_str()) >= 0) continue;
        if (reported.find(name.c_str()) < 0) f.absent.push_back(name);
    }
}

// The figures of a machine group over its members (the machines of the
// answer), the members in name order.
struct GroupFigures {
    // The schedd counts cover members where a schedd runs; the job counts are summed over all
    // members.
    int schedd_avail = 0, schedd_total = 0, total_jobs = 0, idle = 0, pending = 0, starting = 0, running = 0,
        unexpanded = 0, held = 0, removed = 0, remove_pending = 0, completed = 0;
    int startd_avail = 0, startd_total = 0, running_tasks = 0, machines = 0;
    // Members by startd state (of those whose startd runs there) and by schedd state.
    int startd_down = 0, startd_suspend = 0, startd_idle = 0, startd_running = 0, startd_busy = 0;
    // States 3 to 6 have no counter here, so these four can add up to less than `schedd_total`.
    int schedd_down = 0, schedd_drained = 0, schedd_draining = 0, schedd_running = 0;
    std::vector<string> names;     // the members
    std::vector<int> pools;        // each pool of the members once, in first-seen order
    std::vector<string> features;  // each feature of the members once, in first-seen order
};

// Walks the members anew on each call and stores nothing, so the figures follow the machines'
// current state, at the price of a full walk for each value asked.
GroupFigures groupFigures(QvMachineGroup* g) {
    GroupFigures f;
    MemberCollector c;
    g->traverseMemberMachines(c, READ);
    // Sorting by name fixes the order of `names` and with it the first-seen order of pools and
    // features, whatever order the traversal had.
    std::sort(c.list.begin(), c.list.end(),
              [](QvMachine* a, QvMachine* b) { return strcmpx(a->getName().c_str(), b->getName().c_str()) < 0; });
    for (QvMachine* m : c.list) {
        RefHold<QvMachine> held = RefHold<QvMachine>::adopt(m, HOLDER);  // the collector's reference
        ++f.machines;
        f.names.push_back(m->getName());
        const Vector<int>& pl = m->get_pool_list();
        // Pools 1 and 2 on the first member and 2 and 3 on the second give 1, 2, 3.
        for (int i = 0; i < pl.size(); ++i)
            if (std::find(f.pools.begin(), f.pools.end(), pl[i]) == f.pools.end()) f.pools.push_back(pl[i]);
        const Vector<string>& fl = m->get_feature_list();
        for (int i = 0; i < fl.size(); ++i)
            if (std::find(f.features.begin(), f.features.end(), fl[i]) == f.features.end())
                f.features.push_back(fl[i]);
        if (m->get_schedd_runs_here()) {
            ++f.schedd_total;
            if (m->get_schedd_state() != SCHEDD_DOWN) ++f.schedd_avail;
            switch (m->get_schedd_state()) {
            case SCHEDD_DOWN: ++f.schedd_down; break;
            case 1: ++f.schedd_drained; break;
            case 2: ++f.schedd_draining; break;
            case SCHEDD_RUNNING: ++f.schedd_running; break;
            default: break;
            }
        }
        // Added for each member, whether or not a schedd runs there; computeFigures, by contrast,
        // sums only machines with a schedd.
        f.total_jobs += nonNegative(m->get_schedd_total_jobs());
        f.idle += nonNegative(m->get_schedd_idle());
        f.pending += nonNegative(m->get_schedd_pending());
        f.starting += nonNegative(m->get_schedd_starting());
        f.running += nonNegative(m->get_schedd_running());
        f.unexpanded += nonNegative(m->get_schedd_unexpanded());
        f.held += nonNegative(m->get_schedd_held());
        f.removed += nonNegative(m->get_schedd_removed());
        f.remove_pending += nonNegative(m->get_schedd_remove_pending());
        f.completed += nonNegative(m->get_schedd_completed());
        if (m->get_startd_runs_here()) {
            ++f.startd_total;
            if (!startdDown(m)) ++f.startd_avail;
            // Whole words are compared here, unlike in startdUnavailable: a startd that is
            // "Drained" counts in the total and as available but in none of the state counters.
            const char* st = m->get_startd_state().c_str();
            if (stricmp(st, "Down") == 0)
                ++f.startd_down;
            else if (stricmp(st, "Suspend") == 0)
                ++f.startd_suspend;
            else if (stricmp(st, "Idle") == 0)
                ++f.startd_idle;
            else if (stricmp(st, "Running") == 0)
                ++f.startd_running;
            else if (stricmp(st, "Busy") == 0)
                ++f.startd_busy;
        }
        f.running_tasks += nonNegative(m->get_startd_running());
    }
    return f;
}

// Upper bound of the statistics records one startd answer may hold.
const int MAX_STAT_RECORDS = 4096;

// The workload statistics of the parameters' steps from the startd on `host`.
ExchangeResult startdExchange(ResourceManagerApiProcess* p, const string& host, QueryParms& parms,
                              std::vector<ZrcStat*>& out, string& why) {
    // Mirrors exchangeOnce with a simpler layout: the request is a count followed by the step ids,
    // the answer a count followed by that many records, with no ending integer.
    FileDesc* fd = p->connectStartd(host, why);
    if (!fd) return EXCHANGE_NO_CONNECTION;
    QvStream s(fd, XDR_ENCODE, true);
    s.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactStartd, (unsigned)ZrcStatQueryCmd));
    s.encode();
    int n = parms.step_list.size();
    bool sent = s.routeHeader() && s.route(n);
    // `sent` is part of the loop condition, so the first step that cannot be sent stops the loop.
    for (int i = 0; sent && i < n; ++i) sent = s.route(parms.step_list[i]);
    if (!sent || !s.endofrecord(1)) {
        why = "the request could not be sent";
        return EXCHANGE_FAILED;
    }
    s.decode();
    int count = 0;
    // The count is checked before a record is made; 0 is valid and leaves `out` empty.
    if (!s.route(count) || count < 0 || count > MAX_STAT_RECORDS) {
        why = "the answer could not be read";
        return EXCHANGE_FAILED;
    }
    for (int i = 0; i < count; ++i) {
        ZrcStat* z = new ZrcStat;
        if (!z->route(s)) {
            // The record that failed is not in `out` yet and is deleted on its own, then those
            // already read. `out` has to be empty on entry, because everything in it is deleted
            // here.
            delete z;
            for (ZrcStat* x : out) delete x;
            out.clear();
            why = "the answer could not be read";
            return EXCHANGE_FAILED;
        }
        out.push_back(z);
    }
    s.skiprecord();
    return EXCHANGE_OK;
}

// The user's message names daemon and host, while the technical reason goes along as the cause and
// into the debug trace. It returns the code, so that a caller can report and return in one
// statement.
int startdCommError(QvError** err, const string& host, const string& why) {
    QvError* e = new QvError(QVR_API_COMM_ERROR, 17, 113,
                             "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host "
                             "%3$s.\n",
                             dprintf_command(), "Quov_startd", host.c_str());
    e->setCause(why);
    setError(err, e);
    dprintfx(D_FULLDEBUG, "%s: The startd on %s: %s.\n", dprintf_command(), host.c_str(), why.c_str());
    return QVR_API_COMM_ERROR;
}

// The resource manager's counterpart of startdCommError, used both when no connection was made and
// when the answer broke off.
int commError(QvError** err, const string& host, const string& why) {
    QvError* e = new QvError(QVR_API_COMM_ERROR, 17, 113,
                             "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host "
                             "%3$s.\n",
                             dprintf_command(), resdName, host.c_str());
    e->setCause(why);
    setError(err, e);
    dprintfx(D_FULLDEBUG, "%s: The resource manager on %s: %s.\n", dprintf_command(), host.c_str(), why.c_str());
    return QVR_API_COMM_ERROR;
}

// For calls refused because of their arguments or state, and for lack of memory. It stores the
// message and returns the code to pass on.
int otherError(QvError** err, const char* what) {
    string text;
    dprintfToBuf(text, 3, "%s: The client interface refused the call: %s.\n", dprintf_command(), what);
    setError(err, new QvError(QVR_API_ERROR, text.c_str()));
    return QVR_API_ERROR;
}

}  // namespace

// ---------------------------------------------------------------- the calls

int qvr_init_resmgr(int version, QvrConnection** connection, QvError** err) {
    if (!connection) return otherError(err, "no connection handle was given");
    *connection = nullptr;
    // Only the exact version is served. The handle is already null at this point, so a refused
    // caller holds no stale pointer.
    if (version != QVR_API_VERSION) {
        string text;
        dprintfToBuf(text, 3, "%s: Version %d of the client interface is not supported; this library serves version %d.\n",
                     dprintf_command(), version, (int)QVR_API_VERSION);
        setError(err, new QvError(QVR_API_ERROR, text.c_str()));
        return QVR_API_ERROR;
    }
    // Done before a connection exists, so that no answer can arrive for a type without an
    // allocator.
    registerClientTypes();
    ResourceManagerApiProcess* p = ResourceManagerApiProcess::theApiProcess;
    // Connections share one client process: a present one is used as it is, and the configuration
    // is loaded only for one made here.
    if (!p) {
        p = new ResourceManagerApiProcess;
        p->loadConfiguration();
    }
    *connection = new QvrConnection(p);
    return QVR_API_OK;
}

int qvr_query_set(QvrConnection* connection, QvrQuery** query, int query_type, int filter_count,
                  qvr_query_filter* filters, QvError** err) {
    if (!connection || !query) return otherError(err, "no connection or query handle was given");
    if (query_type < 0 || query_type >= QVR_QUERY_TYPE_COUNT) return otherError(err, "the query type is not known");
    if (filter_count < 0 || (filter_count > 0 && !filters)) return otherError(err, "the query filters are not valid");

    // The new parameters are completed before the query is touched, so a refused filter leaves an
    // existing query as it was.
    QueryParms* parms = new QueryParms;
    for (int i = 0; i < filter_count; ++i) {
        const qvr_query_filter& f = filters[i];
        Vector<string>* list = nullptr;
        switch (f.filter_type) {
        // These filters are only a flag; a list given with them is ignored.
        case QVR_QUERY_ALL:
        case QVR_QUERY_MEDIUM:
        case QVR_QUERY_ENERGY: break;
        case QVR_QUERY_HOST: list = &parms->host_list; break;
        case QVR_QUERY_USER: list = &parms->user_list; break;
        case QVR_QUERY_GROUP: list = &parms->group_list; break;
        case QVR_QUERY_CLASS: list = &parms->class_list; break;
        case QVR_QUERY_JOBID: list = &parms->job_list; break;
        case QVR_QUERY_STEPID: list = &parms->step_list; break;
        case QVR_QUERY_ETAGNAME: list = &parms->etag_list; break;
        default:
            delete parms;
            return otherError(err, "a query filter is not known");
        }
        // Filters add up: each one sets its flag, and several of the same kind append to the same
        // list.
        parms->flag |= f.filter_type;
        // The list is NULL-ended and may be missing altogether. The words are copied, so the
        // caller can free its array after the call.
        if (list && f.list)
            for (char** w = f.list; *w; ++w) list->insert(string(*w));
    }
    // These two query types ask for everything, whatever filter flags were given.
    if (query_type == QVR_ACROSS_SUPERNODE_QUERY || query_type == QVR_SUPERNODE_QUERY) parms->flag = QUERY_ALL;
    // No restricting filter means everything: no flag at all becomes "all", the medium flag alone
    // gets "all" added, and a host filter stays as it is.
    if (parms->flag == 0 || parms->flag == QUERY_MEDIUM) parms->flag |= QUERY_ALL;

    parms->uid = (int)getuid();
    parms->timestamp = (int)time(nullptr);
    struct passwd pw;
    std::vector<char> buf;
    // The name points into `buf`, which therefore has to live until the copy is made. If the
    // lookup fails the name stays unset and the request still carries the uid.
    if (getpwuid_qv(getuid(), &pw, buf) == 0 && pw.pw_name) parms->name = pw.pw_name;

    QvrQuery* q = *query;
    // *query is input and output: a handle this connection knows is set up anew, another value is
    // replaced by a new query. The pointer is only compared until it is known.
    if (q && connection->queries.count(q)) {
        // Only the parameters are replaced; the answers already fetched stay with the query.
        delete q->parms;
    } else {
        q = new QvrQuery;
        connection->queries.insert(q);
    }
    q->type = query_type;
    q->flags = parms->flag;
    q->parms = parms;
    *query = q;
    return QVR_API_OK;
}

namespace {

// Takes out of the registry the machines that decoding an answer made
// since `before` (an answer that is not kept).
void unregisterSince(const std::set<Machine*>& before) {
    std::vector<Machine*> made = registeredSince(before);
    unregister(made);
}

// A statistics query of one startd.
int queryStartd(QvrConnection* connection, QvrQuery* query, const char* host, void*** objects, QvError** err) {
    // A startd serves this one query type, just as qvr_query_get_data refuses it for the resource
    // manager.
    if (query->type != QVR_ZRCSTAT_QUERY) return otherError(err, "only workload statistics are asked of a startd");
    if (!host || !*host) return otherError(err, "no startd host was given");
    std::vector<ZrcStat*> stats;
    string why;
    ExchangeResult rc = startdExchange(connection->process, string(host), *query->parms, stats, why);
    if (rc != EXCHANGE_OK) return startdCommError(err, string(host), why);
    QvrAnswer* a = new QvrAnswer;
    // From here on the answer owns the records and deletes them with the query.
    query->answers.push_back(a);
    a->stats = stats;
    // The records are not made known to the connection, so qvr_get_data refuses them; the caller
    // reads them as ZrcStat objects.
    for (ZrcStat* z : stats) a->list.push_back(z);
    // No records is a success with *objects left null, so callers must test the pointer as well as
    // the code.
    if (a->list.empty()) return QVR_API_OK;
    a->list.push_back(nullptr);
    *objects = a->list.data();
    return QVR_API_OK;
}

// The answer of the resource manager, with the figures of a cluster query,
// kept with the query; the connection learns each object handed out.
QvrAnswer* keepAnswer(QvrConnection* connection, QvrQuery* query, const std::vector<Element*>& answer,
                      ClusterFigures* figures, const std::set<Machine*>& before) {
    QvrAnswer* a = new QvrAnswer;
    query->answers.push_back(a);
    // Compares with the snapshot taken before the exchange, so machines that were registered
    // earlier are left alone.
    a->made = registeredSince(before);
    // Takes over the references the caller holds; the caller must not release the objects after
    // this.
    a->owned = answer;
    a->figures = figures;
    // Makes room in one step, so that a large answer does not rehash the map again and again.
    connection->known.reserve(connection->known.size() + answer.size() + (figures ? figures->machines.size() : 0));
    for (Element* e : answer) {
        ObjectKind kind;
        void* address = objectAddress(e, kind);
        connection->learn(address, e, kind, query, a);
        a->list.push_back(address);
        // The members of a group are made known too, so that the caller can ask for data of a
        // machine reached through its group.
        if (QvMachineGroup* g = dynamic_cast<QvMachineGroup*>(e)) {
            MemberCollector c;
            g->traverseMemberMachines(c, READ);
            for (QvMachine* m : c.list) {
                // The collector's reference passes to the answer, which gives it back in its
                // destructor.
                a->members.push_back(m);
                connection->learn(m, m, KIND_MACHINE, query, a);
            }
        }
    }
    // Lets the caller ask for data of the machines it gets from the list of unavailable ones.
    if (figures)
        for (Element* e : figures->machines)
            if (QvMachine* m = dynamic_cast<QvMachine*>(e)) connection->learn(m, m, KIND_MACHINE, query, a);
    return a;
}

}  // namespace

// Asks one startd, or the first resource manager that can be reached, and keeps the answer with
// the query. A cluster query makes a second exchange for the machines behind its figures. An empty
// answer succeeds with *objects null.
int qvr_query_get_data(QvrConnection* connection, QvrQuery* query, int daemon, const char* host, void*** objects,
                       QvError** err) {
    // Cleared before the checks, so that the caller finds null after a failure too.
    if (objects) *objects = nullptr;
    if (!connection || !query || !objects || !connection->queries.count(query) || !query->parms)
        return otherError(err, "the query has not been set up");
    ResourceManagerApiProcess* p = connection->process;
    if (daemon == QVR_QUERY_STARTD) return queryStartd(connection, query, host, objects, err);
    if (daemon != QVR_QUERY_RESOURCE_MANAGER) return otherError(err, "the daemon to ask is not known");
    if (query->type == QVR_ZRCSTAT_QUERY) return otherError(err, "workload statistics are asked of a startd");

    std::vector<string> candidates;
    // A host given by the caller is the only candidate; otherwise the configured resource managers
    // are tried in their order.
    if (host && *host) {
        candidates.push_back(string(host));
    } else {
        for (int i = 0; i < p->resourceManagers().size(); ++i) candidates.push_back(p->resourceManagers()[i]);
    }
    if (candidates.empty()) {
        setError(err, new QvError(QVR_API_ERROR,
                                  "The resource manager is not defined in the Quovane configuration file.\n"));
        return QVR_API_ERROR;
    }

    string why, reached, tried;
    std::vector<Element*> answer;
    int admin = 0;
    // Has to come before the first exchange, since decoding is what registers new machines.
    std::set<Machine*> before = registeredMachines();
    ExchangeResult rc = EXCHANGE_NO_CONNECTION;
    int tag_count = 0;
    // Only a failed connection moves on to the next host. If the first of two refuses and the
    // second breaks off in its answer, the loop ends and the error names the second.
    for (const string& h : candidates) {
        rc = exchange(p, h, query->type, *query->parms, answer, admin, why, &tag_count);
        if (rc == EXCHANGE_NO_CONNECTION) {
            dprintfx(D_FULLDEBUG, "%s: Cannot connect to the resource manager on %s: %s.\n", dprintf_command(),
                     h.c_str(), why.c_str());
            // Every candidate tried is named.
            tried = tried.empty() ? why : tried + "; " + why;
            continue;
        }
        reached = h;
        break;
    }
    if (rc == EXCHANGE_NO_CONNECTION) {
        // With no host reached, the first candidate is recorded and named in the message, and the
        // reasons of all those tried go along as the cause.
        p->set_resource_manager(candidates.front());
        return commError(err, candidates.front(), tried);
    }
    p->set_resource_manager(reached);
    if (rc != EXCHANGE_OK) {
        // The exchange has already released its objects, but the machines it registered are still
        // in the registry.
        unregisterSince(before);
        return commError(err, reached, why);
    }

    // The exchange itself succeeded here, so the objects have to be released by hand before the
    // call is refused.
    if (query->type == QVR_ENERGY_TAG_QUERY && tag_count == -2) {
        for (Element* e : answer) releaseObject(e);
        unregisterSince(before);
        return otherError(err, "energy awareness has been disabled for this cluster");
    }

    // The figures of a cluster come from the machines the resource manager reports.
    ClusterFigures* figures = nullptr;
    // An energy query gets no figures, and neither does an empty answer, as there is no cluster to
    // attach them to.
    if (query->type == QVR_CLUSTER_QUERY && !(query->flags & QUERY_ENERGY) && !answer.empty()) {
        QueryParms all;
        // The second request carries the same caller's identity but asks for all machines, since a
        // filter would make the totals too small.
        all.flag = QUERY_ALL;
        all.uid = query->parms->uid;
        all.name = query->parms->name;
        all.timestamp = query->parms->timestamp;
        figures = new ClusterFigures;
        int ignored = 0;
        // Goes to the host that answered the first request, so that the cluster and its figures
        // have the same source.
        if (exchange(p, reached, QVR_MACHINES_QUERY, all, figures->machines, ignored, why) != EXCHANGE_OK) {
            // A failed exchange leaves `machines` empty, so no references are lost with the
            // figures.
            delete figures;
            for (Element* e : answer) releaseObject(e);
            unregisterSince(before);
            return commError(err, reached, why);
        }
        computeFigures(p, *figures);
    }

    // Taken from the first exchange; the value that ends the machine answer is dropped.
    query->admin_flag = admin;
    QvrAnswer* a = keepAnswer(connection, query, answer, figures, before);
    if (a->list.empty()) return QVR_API_OK;
    // The ending null is added before data() is taken, because adding it may move the array.
    a->list.push_back(nullptr);
    *objects = a->list.data();
    return QVR_API_OK;
}

// Hands each object to the sink as it is decoded, so that a large answer need not be in memory at
// once. Nothing is kept with the query, and qvr_get_data does not know the objects. The sink may
// have received part of an answer when the call fails.
int qvr_query_get_each(QvrConnection* connection, QvrQuery* query, QvrAnswerSink* sink, QvError** err) {
    if (!connection || !query || !sink || !connection->queries.count(query) || !query->parms)
        return otherError(err, "the query has not been set up");
    if (query->type != QVR_JOBS_QUERY && query->type != QVR_MACHINES_QUERY)
        return otherError(err, "only job and machine answers are read object by object");
    ResourceManagerApiProcess* p = connection->process;
    std::vector<string> candidates;
    for (int i = 0; i < p->resourceManagers().size(); ++i) candidates.push_back(p->resourceManagers()[i]);
    if (candidates.empty()) {
        setError(err, new QvError(QVR_API_ERROR,
                                  "The resource manager is not defined in the Quovane configuration file.\n"));
        return QVR_API_ERROR;
    }
    string why, reached, tried;
    int admin = 0;
    std::set<Machine*> before = registeredMachines();
    ExchangeResult rc = EXCHANGE_NO_CONNECTION;
    AnswerReader reader;
    reader.sink = sink;
    // Tells the decoder which type id it may offer to the sink for decoding into its own object.
    reader.expected_type = answerTypeId(query->type);
    for (const string& h : candidates) {
        // The limit applies to each exchange, so the count starts afresh for each host.
        reader.taken = 0;
        rc = exchange(p, h, query->type, *query->parms, reader, admin, why);
        if (rc == EXCHANGE_NO_CONNECTION) {
            dprintfx(D_FULLDEBUG, "%s: Cannot connect to the resource manager on %s: %s.\n", dprintf_command(),
                     h.c_str(), why.c_str());
            tried = tried.empty() ? why : tried + "; " + why;
            continue;
        }
        reached = h;
        break;
    }
    // The machines that decoding registered (those of the steps' nodes)
    // belong to no answer that is kept.
    unregisterSince(before);
    if (rc == EXCHANGE_NO_CONNECTION) {
        p->set_resource_manager(candidates.front());
        return commError(err, candidates.front(), tried);
    }
    p->set_resource_manager(reached);
    if (rc != EXCHANGE_OK) return commError(err, reached, why);
    // Reached only on success; a failed call leaves the value of the previous answer in place.
    query->admin_flag = admin;
    return QVR_API_OK;
}

namespace {

// `value` is untyped: the caller must pass the address of an int for the codes that end here.
int putInt(void* value, int v) {
    *static_cast<int*>(value) = v;
    return QVR_API_OK;
}

// Stores a heap copy that the caller frees, so the text outlives the object it came from. On
// failure *value is left untouched.
int putText(void* value, const string& s, QvError** err) {
    char* t = copyText(s);
    if (!t) return otherError(err, "out of memory");
    *static_cast<char**>(value) = t;
    return QVR_API_OK;
}

// The data code decides what `value` must point to: an int for the counts and flags, a char
// pointer for the texts. The counts are passed on unclamped and may be negative.
int machineData(QvMachine* m, int spec, void* value, QvError** err) {
    switch (spec) {
    case QVR_MachineName: return putText(value, m->getName(), err);
    case QVR_MachineArchitecture: return putText(value, m->get_architecture(), err);
    case QVR_MachineOperatingSystem: return putText(value, m->get_opsys(), err);
    case QVR_MachineStartdState: return putText(value, m->get_startd_state(), err);
    case QVR_MachineStartdRunsHere: return putInt(value, m->get_startd_runs_here());
    case QVR_MachineStartdRunningJobs: return putInt(value, m->get_startd_running());
    case QVR_MachineScheddRunsHere: return putInt(value, m->get_schedd_runs_here());
    // Translated, because the data model's numbers are not the interface's codes.
    case QVR_MachineScheddState: return putInt(value, jobMgrState(m->get_schedd_state()));
    case QVR_MachineScheddTotalJobs: return putInt(value, qvr_machine_schedd_total_jobs(m));
    case QVR_MachineScheddStepPending: return putInt(value, qvr_machine_schedd_pending(m));
    case QVR_MachineScheddStepRemovePending: return putInt(value, qvr_machine_schedd_remove_pending(m));
    case QVR_MachineScheddStepStarting: return putInt(value, qvr_machine_schedd_starting(m));
    case QVR_MachineScheddStepRunning: return putInt(value, qvr_machine_schedd_running(m));
    case QVR_MachineScheddStepIdle: return putInt(value, qvr_machine_schedd_idle(m));
    case QVR_MachineScheddStepUnexpanded: return putInt(value, qvr_machine_schedd_unexpanded(m));
    case QVR_MachineScheddStepHeld: return putInt(value, qvr_machine_schedd_held(m));
    case QVR_MachineScheddStepRemoved: return putInt(value, qvr_machine_schedd_removed(m));
    case QVR_MachineScheddStepCompleted: return putInt(value, qvr_machine_schedd_completed(m));
    case QVR_MachineSubmitOnly: return putInt(value, qvr_machine_submit_only(m));
    case QVR_MachineMachineGroupName: return putText(value, m->get_machine_group_name(), err);
    case QVR_MachineIsland: return putText(value, m->get_island(), err);
    default: return otherError(err, "the data code does not fit a machine");
    }
}

// The array and each text in it are separate heap blocks, all for the caller to free.
int putList(void* value, const std::vector<string>& v, QvError** err) {
    char** l = copyList(v);
    if (!l) return otherError(err, "out of memory");
    *static_cast<char***>(value) = l;
    return QVR_API_OK;
}

// Brings the library's list into the form copyList takes, so that one routine makes all the lists.
std::vector<string> toList(const Vector<string>& v) {
    std::vector<string> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

// Answers in two stages: codes for configured values return from the first switch, and only the
// others pay for the walk over the members.
int groupData(QvMachineGroup* g, int spec, void* value, QvError** err) {
    // What the group's stanza says.
    switch (spec) {
    case QVR_MachineGroupName: return putText(value, g->get_name(), err);
    case QVR_MachineGroupRegion: return putText(value, g->get_region(), err);
    case QVR_MachineGroupConfiguredClassList: return putList(value, toList(g->get_classes()), err);
    case QVR_MachineGroupMaxStarters: return putInt(value, g->get_max_starters());
    case QVR_MachineGroupMaxDstgStarters: return putInt(value, g->get_max_dstg_starters());
    case QVR_MachineGroupPrestartedStarters: return putInt(value, g->get_prestarted_starters());
    case QVR_MachineGroupMachineMode: return putText(value, g->get_machine_mode(), err);
    case QVR_MachineGroupReservationPermitted: return putInt(value, g->get_reservation_permitted());
    case QVR_MachineGroupIsland: return putText(value, g->get_island(), err);
    case QVR_MachineGroupExplicitlyDefinedMachines: return putList(value, toList(g->get_explicit_machines()), err);
    // The one code here that writes a double, so `value` must point to one.
    case QVR_MachineGroupMachineSpeed:
        *static_cast<double*>(value) = g->get_machine_speed();
        return QVR_API_OK;
    // Not yet an error: the code may be one of the member figures. An unknown code is refused only
    // by the second switch.
    default: break;
    }
    // What its members report.
    GroupFigures f = groupFigures(g);
    switch (spec) {
    case QVR_MachineGroupScheddAvail: return putInt(value, f.schedd_avail);
    case QVR_MachineGroupScheddTotal: return putInt(value, f.schedd_total);
    case QVR_MachineGroupScheddTotalJobSteps: return putInt(value, f.total_jobs);
    case QVR_MachineGroupScheddStepPending: return putInt(value, f.pending);
    case QVR_MachineGroupScheddStepRemovePending: return putInt(value, f.remove_pending);
    case QVR_MachineGroupScheddStepStarting: return putInt(value, f.starting);
    case QVR_MachineGroupScheddRunningJobs: return putInt(value, f.running);
    case QVR_MachineGroupScheddStepIdle: return putInt(value, f.idle);
    case QVR_MachineGroupScheddStepUnexpanded: return putInt(value, f.unexpanded);
    case QVR_MachineGroupScheddStepHeld: return putInt(value, f.held);
    case QVR_MachineGroupScheddStepRemoved: return putInt(value, f.removed);
    case QVR_MachineGroupScheddStepCompleted: return putInt(value, f.completed);
    case QVR_MachineGroupStartdAvail: return putInt(value, f.startd_avail);
    case QVR_MachineGroupStartdTotal: return putInt(value, f.startd_total);
    case QVR_MachineGroupStartdTotalRunningTasks: return putInt(value, f.running_tasks);
    case QVR_MachineGroupNumMachs: return putInt(value, f.machines);
    case QVR_MachineGroupStartdDown: return putInt(value, f.startd_down);
    case QVR_MachineGroupStartdSuspend: return putInt(value, f.startd_suspend);
    case QVR_MachineGroupStartdIdle: return putInt(value, f.startd_idle);
    case QVR_MachineGroupStartdRunning: return putInt(value, f.startd_running);
    case QVR_MachineGroupStartdBusy: return putInt(value, f.startd_busy);
    case QVR_MachineGroupScheddDown: return putInt(value, f.schedd_down);
    case QVR_MachineGroupScheddDrained: return putInt(value, f.schedd_drained);
    case QVR_MachineGroupScheddDraining: return putInt(value, f.schedd_draining);
    case QVR_MachineGroupScheddRunning: return putInt(value, f.schedd_running);
    case QVR_MachineGroupRange: return putList(value, f.names, err);
    case QVR_MachineGroupFeatureList: return putList(value, f.features, err);
    case QVR_MachineGroupPoolListSize: return putInt(value, (int)f.pools.size());
    case QVR_MachineGroupPoolList: {
        // One extra entry means the request is for more than zero bytes even without pools, so
        // null can only mean lack of memory. The length comes from the list size code, not from a
        // closing mark.
        int* pools = static_cast<int*>(std::calloc(f.pools.size() + 1, sizeof(int)));
        if (!pools) return otherError(err, "out of memory");
        for (size_t i = 0; i < f.pools.size(); ++i) pools[i] = f.pools[i];
        *static_cast<int**>(value) = pools;
        return QVR_API_OK;
    }
    default: return otherError(err, "the data code does not fit a machine group");
    }
}

int clusterData(QvCluster* c, ClusterFigures* f, int spec, void* value, QvError** err) {
    // Stands in when the answer has no figures: the counts then read 0 and the absent list is
    // empty. It is shared by all calls and stays unchanged, because the codes that move the cursor
    // refuse it first.
    static ClusterFigures none;
    if (!f) f = &none;
    switch (spec) {
    case QVR_ClusterName: return putText(value, c->get_name(), err);
    case QVR_ClusterResourceManager: return putText(value, c->get_resource_manager(), err);
    case QVR_ClusterMachineAbsentList: {
        char** l = copyList(f->absent);
        if (!l) return otherError(err, "out of memory");
        *static_cast<char***>(value) = l;
        return QVR_API_OK;
    }
    case QVR_ClusterScheddTotal: return putInt(value, f->schedd_total);
    case QVR_ClusterScheddAvailable: return putInt(value, f->schedd_avail);
    case QVR_ClusterJobStepsInQueue: return putInt(value, f->job_steps);
    case QVR_ClusterStartdTotal: return putInt(value, f->startd_total);
    case QVR_ClusterStartdAvailable: return putInt(value, f->startd_avail);
    case QVR_ClusterTasksRunning: return putInt(value, f->tasks_running);
    case QVR_ClusterStartdStandbyTotal: return putInt(value, f->standby);
    case QVR_ClusterGetUnavailableMachineList:
        if (f == &none) return otherError(err, "the cluster has no machine figures");
        // Rewinds the walk, so that a following call for the next machine starts at the first one.
        // What is handed out is the address of the list itself, not a copy, and it lasts only as
        // long as the answer.
        f->cursor = 0;
        *static_cast<void**>(value) = &f->unavailable;
        return QVR_API_OK;
    case QVR_ClusterGetFirstUnavailableMachine:
    case QVR_ClusterGetNextUnavailableMachine: {
        if (f == &none) return otherError(err, "the cluster has no machine figures");
        // First and next differ only in this reset. With a and b unavailable, first gives a, next
        // gives b, and a further next gives null.
        if (spec == QVR_ClusterGetFirstUnavailableMachine) f->cursor = 0;
        void* m = nullptr;
        // The cursor stops at the end of the list, so repeated calls there keep returning null
        // with a success code.
        if (f->cursor < f->unavailable.size()) m = f->unavailable[f->cursor++];
        *static_cast<void**>(value) = m;
        return QVR_API_OK;
    }
    default: return otherError(err, "the data code does not fit a cluster");
    }
}

}  // namespace

// Looks the address up before using it, so an object of another connection or of a freed query is
// refused without being read.
int qvr_get_data(QvrConnection* connection, void* object, int specification, void* value, QvError** err) {
    if (!connection || !object || !value) return otherError(err, "no connection, object or value was given");
    QvrConnection::Known* k = connection->find(object);
    if (!k) return otherError(err, "the object is not one of this connection");
    switch (k->kind) {
    // The cast fits because the map holds the address exactly as objectAddress produced it for
    // this kind.
    case KIND_MACHINE: return machineData(static_cast<QvMachine*>(object), specification, value, err);
    case KIND_GROUP: return groupData(static_cast<QvMachineGroup*>(object), specification, value, err);
    case KIND_CLUSTER:
        // The figures belong to the answer, not to the cluster object, and are therefore fetched
        // through the map entry.
        return clusterData(static_cast<QvCluster*>(object), k->answer ? k->answer->figures : nullptr, specification,
                           value, err);
    case KIND_SUMMARY: {
        JobSummary* j = static_cast<JobSummary*>(object);
        switch (specification) {
        case QVR_JobSummaryName: return putText(value, j->name(), err);
        case QVR_JobSummaryRunningCount: return putInt(value, j->runningCount());
        case QVR_JobSummaryPendingCount: return putInt(value, j->pendingCount());
        case QVR_JobSummaryWaitingCount: return putInt(value, j->waitingCount());
        case QVR_JobSummaryHeldCount: return putInt(value, j->heldCount());
        case QVR_JobSummaryPreemptedCount: return putInt(value, j->preemptedCount());
        default: return otherError(err, "the data code does not fit a job summary");
        }
    }
    // Regions and the objects of no listed kind end here: they can be handed out but have no data
    // codes.
    default: return otherError(err, "the object carries no data of this kind");
    }
}

// Ends all answers of the query, with their lists and objects. Texts and lists copied out by
// qvr_get_data are the caller's and stay valid.
int qvr_query_free_data(QvrConnection* connection, QvrQuery** query, QvError** err) {
    if (!connection || !query || !*query) return otherError(err, "no query was given");
    QvrQuery* q = *query;
    if (!connection->queries.count(q)) return otherError(err, "the query is not one of this connection");
    // Comes before the deletion, so that the map holds no entry pointing to a query or answer that
    // is gone.
    connection->forget(q);
    connection->queries.erase(q);
    delete q;
    *query = nullptr;
    return QVR_API_OK;
}

int qvr_free_resmgr(QvrConnection** connection, QvError** err) {
    if (!connection || !*connection) return otherError(err, "no connection was given");
    // Also deletes the queries still open, so they need not be freed one by one; their handles are
    // invalid afterwards.
    delete *connection;
    *connection = nullptr;
    return QVR_API_OK;
}

int qvr_query_admin_flag(QvrQuery* query) { return query ? query->admin_flag : 0; }

// Needs a query that has been set up, since the ids are stored in its parameters. Setting the
// query up again replaces those parameters, so the ids must then be given anew. Errors come back
// as a code without a message.
int qvr_query_set_attributes(QvrQuery* query, const int* ids, int count) {
    if (!query || !query->parms || count < 0 || (count > 0 && !ids)) return QVR_API_ERROR;
    Vector<int>& v = query->parms->enum_vector;
    // A new call replaces the earlier ids, and a count of 0 just empties the list.
    v.clear();
    for (int i = 0; i < count; ++i) v.insert(ids[i]);
    return QVR_API_OK;
}

/*
 * Plays an external scheduler toward the resource manager: it registers and unregisters itself,
 * and collects the events sent back to a listener of its own. The constructor starts that
 * listener, and registration announces its address and port, so events can arrive once a
 * registration is accepted. Received bodies are decoded only when events() is called, and count
 * and waitFor are built on it. The free decode functions work on a body already in memory and need
 * no connection.
 */
#include "SchedulerSim.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "AllCommands.h"
#include "ContextList.h"
#include "Datum.h"
#include "FileDesc.h"
#include "QvMachine.h"
#include "QvStream.h"
#include "RmEvent.h"
#include "RmRegistrationParms.h"
#include "SchedulerRegistration.h"
#include "TransAction.h"
#include "VectorRoute.h"

namespace qvsim {

namespace {

const char* const WHO = "qvsim::SchedulerSim";

// A decoding stream over `body` framed as one record; the datum owns a copy.
struct MemoryRecord {
    // The body is framed again because the stream expects record marks, which a received body no
    // longer has.
    explicit MemoryRecord(const std::string& body) {
        std::string framed = frameRecord(body);
        d.dsize = (int)framed.size();
        // Asks for at least one byte, since malloc(0) may return null.
        d.dptr = (char*)malloc(framed.size() ? framed.size() : 1);
        memcpy(d.dptr, framed.data(), framed.size());
        stream.reset(new QvStream(&d, XDR_DECODE));
    }
    ~MemoryRecord() {
        // The stream reads from the buffer, so it has to go first.
        stream.reset();
        free(d.dptr);
    }
    datum d;
    std::unique_ptr<QvStream> stream;
};

// Looks the type up in the factory table and returns a new object, or null when the table has no
// such type.
Context* makeEvent(int type) {
    int n = 0;
    const RmEventFactory* f = rmEventFactories(n);
    for (int i = 0; i < n; ++i)
        if ((int)f[i].type == type) return f[i].create();
    return nullptr;
}

// Does its work once per process. Each type is checked first, so an allocator that is already
// registered is left in place.
void registerTypes() {
    static bool done = false;
    if (done) return;
    done = true;
    if (!ContextFactory::allocator(QV_SchedulerRegistrationType))
        ContextFactory::add_context_allocator(QV_SchedulerRegistrationType, SchedulerRegistration::createNew);
    int n = 0;
    const RmEventFactory* f = rmEventFactories(n);
    for (int i = 0; i < n; ++i)
        if (!ContextFactory::allocator(f[i].type)) ContextFactory::add_context_allocator(f[i].type, f[i].create);
}

}  // namespace

// Reads the body twice: first as plain ints for the type and kind, then through a stream for the
// whole event. The first pass lets an event of unknown type still be reported: if its first ints
// are 900 and 3 and the table lacks 900, out gets type 900, kind 3 and the result is true.
bool decodeEvent(const std::string& body, SimEvent& out) {
    registerTypes();
    XdrReader r(body);
    int32_t type = 0, kind = -1;
    if (!r.getInt(type)) return false;
    out.type = type;
    if (r.getInt(kind)) out.kind = kind;
    MemoryRecord m(body);
    int t = 0;
    if (!m.stream->route(t)) return false;
    Context* c = makeEvent(t);
    RmEvent* e = dynamic_cast<RmEvent*>(c);
    if (!e) {
        // c is null for an unknown type, which delete accepts, or an object that is no RmEvent and
        // would otherwise leak.
        delete c;
        return out.kind >= 0;
    }
    e->get_ref(WHO);
    bool ok = e->routeFastPath(*m.stream) != 0;
    if (ok) {
        // The decoded event's own kind replaces the one from the first pass.
        out.kind = (int)e->eventType();
        if (MachineNameRmEvent* n = dynamic_cast<MachineNameRmEvent*>(e)) out.machine = n->machineName().c_str();
        if (MachineRmEvent* me = dynamic_cast<MachineRmEvent*>(e))
            if (me->machine()) out.machine = me->machine()->getName().c_str();
        if (AllMachinesRmEvent* a = dynamic_cast<AllMachinesRmEvent*>(e))
            for (int i = 0; i < a->hosts().count(); ++i) out.machines.push_back(a->hosts().host(i)->getName().c_str());
    }
    e->rel_ref(WHO);
    // An event whose body failed to decode still counts if its kind is known; the machine fields
    // are then not filled in.
    return ok || out.kind >= 0;
}

// Reads the list and then the action int that follows it. ids and hosts grow in step, so equal
// positions describe the same scheduler. They are filled before action is read and may hold
// entries even when the result is false.
bool decodeRegistrationList(const std::string& body, std::vector<std::string>& ids, std::vector<std::string>& hosts,
                            int& action) {
    registerTypes();
    MemoryRecord m(body);
    ContextList<SchedulerRegistration> l;
    l.notOwner();
    if (!l.routeFastPath(*m.stream)) return false;
    ContextList<SchedulerRegistration>::cursor_t cur = nullptr;
    for (SchedulerRegistration* r = l.first(cur); r; r = l.next(cur)) {
        ids.push_back(r->schedulerId().c_str());
        hosts.push_back(r->schedulerHostname().c_str());
    }
    return m.stream->route(action) != 0;
}

bool decodeStartdVersions(const std::string& body, std::vector<std::string>& names, std::vector<int>& versions) {
    MemoryRecord m(body);
    Vector<string> n(0, 5);
    Vector<int> v(0, 5);
    // Both vectors must decode before anything is copied out, so a failure leaves names and
    // versions as they were. Their lengths are not compared.
    if (!n.route(*m.stream) || !v.route(*m.stream)) return false;
    for (int i = 0; i < n.size(); ++i) names.push_back(n[i].c_str());
    for (int i = 0; i < v.size(); ++i) versions.push_back(v[i]);
    return true;
}

SchedulerSim::SchedulerSim(const std::string& rm_host, int rm_port, const std::string& unix_path,
                           const std::string& address)
    : rm_host_(rm_host), rm_port_(rm_port), unix_path_(unix_path), address_(address) {
    // Comes before the listener starts, so the types are known by the time events can arrive.
    registerTypes();
    // Port 0 leaves the choice to the system; port() is what registration announces.
    events_.start(address, 0);
}

// Carries both register and unregister, told apart by op. An empty tcp_source selects the Unix
// socket. A port above 0 is announced as given, so 7000 is sent as 7000, while 0 or less falls
// back to the listener's port. Returns the int answered, or -1 on failure.
int SchedulerSim::registration(int op, const std::string& id, const std::string& user, const std::string& tcp_source,
                               int port) {
    Connection c;
    bool up = tcp_source.empty() ? c.connectUnix(unix_path_) : c.connectTcp(rm_host_, rm_port_, tcp_source, 10000);
    if (!up) {
        error_ = "cannot connect: " + c.error();
        return -1;
    }
    int fd = ::dup(c.fd());
    if (fd < 0) return -1;
    QvStream s(new FileDesc(fd), XDR_ENCODE, true);
    s.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactResd, RmRegisterCmd));
    RmRegistrationParms parms;
    parms.op = op;
    parms.name = user.c_str();
    // The uid is that of the running process, while the name is whatever the caller passed, so the
    // two need not match.
    parms.uid = (int)getuid();
    parms.timestamp = (int)time(nullptr);
    SchedulerRegistration* reg = new SchedulerRegistration;
    reg->get_ref(WHO);
    reg->schedulerId(id.c_str());
    reg->schedulerHostname(address_.c_str());
    reg->schedulerPort(port > 0 ? port : this->port());
    Element* e = &parms;
    // The parameters go before the registration, and all of it forms one record.
    bool sent = s.routeHeader() && s.route(static_cast<Element* const&>(e)) && reg->routeFastPath(s) &&
                s.endofrecord(TRUE);
    // Released before the result is tested, so both outcomes drop the reference.
    reg->rel_ref(WHO);
    if (!sent) {
        error_ = "the request could not be sent";
        return -1;
    }
    s.decode();
    int ack = -1;
    if (!s.route(ack)) {
        error_ = "no acknowledgement came";
        return -1;
    }
    return ack;
}

int SchedulerSim::registerScheduler(const std::string& id, const std::string& user, const std::string& tcp_source) {
    return registration(REGISTER, id, user, tcp_source);
}

// The empty source means this always goes over the Unix socket; only the announced port differs.
int SchedulerSim::registerSchedulerAt(const std::string& id, const std::string& user, int port) {
    return registration(REGISTER, id, user, "", port);
}

int SchedulerSim::unregisterScheduler(const std::string& id, const std::string& user, const std::string& tcp_source) {
    return registration(UNREGISTER, id, user, tcp_source);
}

// Identifies the registration by id, address, port and registration time. No answer is read: true
// means the record was written.
bool SchedulerSim::queueDisabled(const std::string& id, long time, const std::string& source) {
    Connection c;
    if (!c.connectTcp(rm_host_, rm_port_, source, 10000)) {
        error_ = "cannot connect: " + c.error();
        return false;
    }
    int fd = ::dup(c.fd());
    if (fd < 0) return false;
    QvStream s(new FileDesc(fd), XDR_ENCODE, true);
    s.setRouteFlag(makeRouteWord(QV_XactAPI, QV_XactResd, EventQueueDisabledCmd));
    SchedulerRegistration* reg = new SchedulerRegistration;
    reg->get_ref(WHO);
    reg->schedulerId(id.c_str());
    reg->schedulerHostname(address_.c_str());
    reg->schedulerPort(port());
    reg->registrationTime(time);
    bool sent = s.routeHeader() && reg->routeFastPath(s) && s.endofrecord(TRUE);
    reg->rel_ref(WHO);
    return sent;
}

// Decodes the received transactions anew on each call, skipping other commands and bodies that
// decodeEvent rejects.
std::vector<SimEvent> SchedulerSim::events() {
    std::vector<SimEvent> out;
    for (const Received& r : events_.received()) {
        if (r.t.code() != RmApiEventCmd) continue;
        SimEvent e;
        if (decodeEvent(r.t.body, e)) out.push_back(e);
    }
    return out;
}

int SchedulerSim::count(int kind) {
    int n = 0;
    for (const SimEvent& e : events())
        if (e.kind == kind) ++n;
    return n;
}

// n is a total, not a number of new arrivals, so events already received count. With timeout_ms
// 100 it checks at 0, 50 and 100 and sleeps after each failed check; with 0 it still checks once.
// Time spent decoding is not counted, so the real wait can be longer.
bool SchedulerSim::waitFor(int kind, int n, int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 50) {
        if (count(kind) >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace qvsim

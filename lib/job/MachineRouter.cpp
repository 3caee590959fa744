/*
 * Sends and receives a list of machines, holding one reference on each under a single label. Both
 * wire forms differ only in how the count travels: the machines themselves go through
 * encodeMachine and decodeMachines. Decoding replaces the list, and no null gets into it, which
 * the encoding loops rely on.
 */
#include "MachineRouter.h"

#include "Dprintf.h"
#include "JobRoute.h"
#include "QvAttrRoute.h"
#include "QvMachine.h"
#include "QvStream.h"

namespace {
const char* const HOST_REF = "MachineRouter host";
QvMachine* newMachine() { return new QvMachine; }
}  // namespace

MachineRouter::MachineRouter() : _hosts(0, 5) {}

MachineRouter::~MachineRouter() { clear(); }

// A machine added twice is listed twice and holds two references, which clear() gives back one by
// one.
void MachineRouter::addHost(QvMachine* m) {
    if (!m) return;
    m->get_ref(HOST_REF);
    _hosts.insert(m);
}

void MachineRouter::clear() {
    for (int i = 0; i < _hosts.count; ++i)
        if (_hosts.rep[i]) _hosts.rep[i]->rel_ref(HOST_REF);
    _hosts.clear();
}

// The read lock is held while the machine is written, and the result is kept in rc so that the
// lock is released after a failure too.
int MachineRouter::encodeMachine(QvStream& s, QvMachine* m) {
    m->contextReadLock(&s);
    int rc = qv_job::putObject(s, m);
    m->contextUnLock(&s);
    return rc;
}

int MachineRouter::encode(QvStream& s, int id) {
    if (!qv_attr::putObjectArrayHeader(s, id, _hosts.count)) return 0;
    for (int i = 0; i < _hosts.count; ++i)
        if (!encodeMachine(s, _hosts.rep[i])) return 0;
    return 1;
}

// The old machines go first, so after a failure the list holds just the machines read before it.
int MachineRouter::decodeMachines(QvStream& s, int id, int count) {
    clear();
    for (int i = 0; i < count; ++i) {
        QvMachine* m = nullptr;
        // The label must be HOST_REF, since clear() releases the reference under that name.
        if (!qv_job::decodeNew<QvMachine>(s, id, QV_MachineType, newMachine, m, HOST_REF)) return 0;
        if (!m) {
            dprintfx(D_ALWAYS, "%s: %s (%d): a machine arrived as a null object.\n", dprintf_command(),
                     specification_name(id), id);
            return 0;
        }
        _hosts.insert(m);  // the decoding's reference is the router's
    }
    return 1;
}

int MachineRouter::decode(QvStream& s, int id) {
    int count = 0;
    if (!qv_attr::getObjectArrayHeader(s, id, count)) return 0;
    return decodeMachines(s, id, count);
}

int MachineRouter::routeFastPath(QvStream& s) {
    // A copy, because decoding overwrites it with the received count while _hosts still has its
    // old size.
    int count = _hosts.count;
    if (!qv_job::routeCount(s, count, "A machine list")) return 0;
    // The fast path carries no attribute id; this one just names the list in log lines.
    if (s.isDecoding()) return decodeMachines(s, QV_VarResourceManagerEvent_machine, count);
    if (!s.isEncoding()) return 1;
    for (int i = 0; i < _hosts.count; ++i)
        if (!encodeMachine(s, _hosts.rep[i])) return 0;
    return 1;
}

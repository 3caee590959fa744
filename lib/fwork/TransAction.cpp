/*
 * Runs each transaction through the same steps in reExecute: thread control, start hook,
 * do_command, end hook. An inbound transaction takes its thread policy and its sender check from
 * the process's command table. An outbound one gets its stream in executeCommand, writes the route
 * header and then runs those steps. Success or failure travels in ok_flag, not in the result of
 * reExecute.
 */
#include "TransAction.h"

#include <cstdlib>

#include "ConnectionStream.h"
#include "Dprintf.h"
#include "Machine.h"
#include "NetProcess.h"
#include "QvExcept.h"
#include "QvStream.h"
#include "Thread.h"

// ---------------------------------------------------------------- TransAction

TransAction::TransAction() : ref_lock(1, 0, SEM_DEFAULT), ref_count(0), exec_state(1), exec_step(0), ok_flag(1) {}

TransAction::~TransAction() {}

void TransAction::set_thread_control() { Thread::gainControl(); }

int TransAction::get_ref(const char*) {
    ref_lock.p();
    int n = ++ref_count;
    ref_lock.v();
    return n;
}

int TransAction::rel_ref(const char*) {
    ref_lock.p();
    int n = --ref_count;
    ref_lock.v();
    if (n < 0) qvexcept("TransAction reference count below 0", __FILE__, __LINE__);
    // Done after v(), because ref_lock is part of the object. The local n is tested and returned,
    // since the object itself may be gone by then.
    if (n == 0) delete this;
    return n;
}

int TransAction::reExecute() {
    Thread* self = Thread::getThread();
    // Put back at the end, so that a transaction run from within another leaves the outer one
    // current.
    TransAction* previous = self->currentTransaction();
    self->setCurrentTransaction(this);
    exec_step = 0;
    set_thread_control();
    // The step count is 1 after thread control, 2 after the start hook and 3 after do_command.
    ++exec_step;
    log_trans_start();
    ++exec_step;
    do_command();
    ++exec_step;
    log_trans_end();
    exec_state = 0;
    self->setCurrentTransaction(previous);
    return 1;
}

// ---------------------------------------------------------------- inbound

InboundTransAction::InboundTransAction(QvStream& s, Machine* m) : stream(&s), machine(m), parm(nullptr) {}

int InboundTransAction::remoteVersion() { return stream ? stream->peerVersion() : -1; }

unsigned int InboundTransAction::routeFlag() { return stream ? stream->routeFlag() : 0; }

void InboundTransAction::set_thread_control() {
    NetProcess* p = NetProcess::theNetProcess;
    const CommandTableEntry* e = p && stream ? p->commandTable.lookup(routeCommand(routeFlag())) : nullptr;
    if (e && e->control == GIVE_UP_CONTROL)
        Thread::loseControl();
    else
        TransAction::set_thread_control();
}

int InboundTransAction::send_ack(int value) {
    if (!stream) return 0;
    // The stream was decoding the request until now, so it is turned round before the answer is
    // written.
    stream->encode();
    int rc = stream->route(value);
    if (rc > 0) return stream->endofrecord(1);
    return rc;
}

int InboundTransAction::commandFilter() {
    NetProcess* p = NetProcess::theNetProcess;
    return p ? p->senderRefused(*this) : 0;
}

const string& InboundTransAction::peerUser() const {
    static const string none;
    // The cast gives null for another kind of stream and for no stream; the shared empty string
    // then makes a reference that stays valid.
    ConnectionStream* cs = dynamic_cast<ConnectionStream*>(stream);
    return cs ? cs->peer_user : none;
}

long InboundTransAction::peerUid() const {
    ConnectionStream* cs = dynamic_cast<ConnectionStream*>(stream);
    return cs ? cs->peer_uid : -1;
}

void InboundColTransAction::log_trans_start() {
    TransAction::log_trans_start();
    if (!machine) qvexcept("InboundColTransAction created with qvmachine NULL.", __FILE__, __LINE__);
    if (routeCommand(routeFlag()) != 180) machine->heardFrom();
}

// ---------------------------------------------------------------- outbound

OutboundTransAction::OutboundTransAction(int cmd, SocketType type)
    : command(cmd),
      _origin(NetProcess::theNetProcess ? (unsigned)NetProcess::theNetProcess->transactionOrigin() : 0u),
      _destination(QV_XactIgnore),
      socket_type(type),
      stream(nullptr),
      machine(nullptr),
      queue(nullptr) {}

int OutboundTransAction::remoteVersion() {
    if (machine) return machine->getLastKnownVersion();
    return -1;
}

// Retries without limit by default; a class that wants to give up overrides this.
int OutboundTransAction::reInit(int) { return RETRY; }

int OutboundTransAction::executeCommand(QvStream* s) {
    // A retry runs the same object again, so the state of the last attempt is reset first.
    stream = s;
    ok_flag = 1;
    exec_state = 1;
    if (!s) {
        ok_flag = 0;
        return 0;
    }
    s->encode();
    // From a startd (4) to a schedd (2), command 263 gives the route word 0x42000107.
    s->setRouteFlag(routeFlag());
    if (!s->routeHeader()) {
        dprintfx(D_ALWAYS, "%s: Unable to write the header of transaction %d (route word 0x%08X).\n",
                 dprintf_command(), command, routeFlag());
        ok_flag = 0;
        stream = nullptr;
        return 0;
    }
    // reExecute returns 1, so this makes a single pass.
    while (!reExecute()) {
    }
    int rc = ok_flag != 0;
    // The stream is the caller's and is kept only for the attempt.
    stream = nullptr;
    return rc;
}

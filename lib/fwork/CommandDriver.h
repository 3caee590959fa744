// CommandDriver<T>: the command-table entry of the inbound transaction class
// T. run() makes one T for a received command on the connection's stream and
// the peer's machine record, counts it on the machine, applies the command
// filter, runs it to completion and releases it. The result is 1 when the
// transaction did not fail and the stream still holds its connection.
#ifndef QV_COMMANDDRIVER_H
#define QV_COMMANDDRIVER_H

#include "Dprintf.h"
#include "Machine.h"
#include "QvStream.h"
#include "RefHold.h"
#include "Thread.h"
#include "TransAction.h"
#include "TransActionCounter.h"

template <class T>
class CommandDriver {
public:
    // `machine` must not be null: the transaction is counted on it.
    static int run(QvStream& stream, Machine* machine, void* parm);
};

template <class T>
int CommandDriver<T>::run(QvStream& stream, Machine* machine, void* parm) {
    RefHold<T> held(new T(stream, machine), nullptr);
    T* trans = held.get();
    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count incremented to %d\n", __PRETTY_FUNCTION__,
             (void*)trans, trans->display_ref());
    trans->setParm(parm);
    machine->getTransActionCounter().incrData(TOTAL_IN_TRANSACTIONS);

    if (int filtered = trans->commandFilter()) {
        // FILTERED_QUIETLY: a peer's flood of refused commands is logged
        // only so often (NetProcess::senderRefused).
        if (filtered != InboundTransAction::FILTERED_QUIETLY)
            dprintfx(0x88, 30, 1, "%1$s: Filter prevented transaction from executing.\n", dprintf_command());
    } else {
        while (!trans->reExecute()) {
        }
        Thread::loseControl();
    }

    if (trans->ok_flag == 0) machine->getTransActionCounter().incrData(FAILED_IN_TRANSACTIONS);
    int result = (trans->ok_flag != 0 && stream.fileDesc() != nullptr) ? 1 : 0;

    dprintfx(D_REFCOUNT, "%s: Transaction[%p] reference count decremented to %d\n", __PRETTY_FUNCTION__,
             (void*)trans, trans->display_ref() - 1);
    held.reset();
    return result;
}

#endif

/*
 * Ties the answered-object exchange to the checkpoint update command, and logs which update was
 * lost once the attempts are used up.
 */
#include "CkptUpdateOutboundTransaction.h"

#include "AllCommands.h"
#include "CkptUpdateData.h"
#include "Dprintf.h"
#include "Machine.h"

CkptUpdateOutboundTransaction::CkptUpdateOutboundTransaction(CkptUpdateData* d)
    : AnsweredObjectOutboundTransaction(CkptUpdateCmd, d), data_(d) {}

void CkptUpdateOutboundTransaction::givenUp() {
    // The body and the machine may both be null here; an empty string then stands in for each %s.
    dprintfx(D_ALWAYS, "CKPT: CkptUpdate(%s) for step %s to %s given up.\n", data_ ? data_->eventName() : "",
             data_ ? data_->step_id.c_str() : "", machine ? machine->getName().c_str() : "");
}

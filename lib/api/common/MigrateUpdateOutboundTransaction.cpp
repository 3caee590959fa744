/*
 * Sends a migration update as the body of its command, keeping a typed pointer to it so that
 * givenUp can log event and step; a null body or machine logs as empty text.
 */
#include "MigrateUpdateOutboundTransaction.h"

#include "AllCommands.h"
#include "Dprintf.h"
#include "Machine.h"
#include "MigrateUpdateData.h"

MigrateUpdateOutboundTransaction::MigrateUpdateOutboundTransaction(MigrateUpdateData* d)
    : AnsweredObjectOutboundTransaction(MigrateUpdateCmd, d), data_(d) {}

void MigrateUpdateOutboundTransaction::givenUp() {
    dprintfx(D_ALWAYS, "MigrateUpdate(%s) for step %s to %s given up.\n",
             data_ ? MigrateUpdateData::eventName(data_->event) : "", data_ ? data_->step_id.c_str() : "",
             machine ? machine->getName().c_str() : "");
}

/*
 * Records that a peer's schedd is alive: the report's record is skipped, and the machine's flags
 * and time stamp change under its write lock; a peer that is no ResMgrMachine changes nothing.
 */
#include "ScheddPresence.h"

#include <time.h>

#include "Dprintf.h"
#include "QvStream.h"
#include "ResMgrMachine.h"

void ScheddInfoInboundTransaction::do_command() {
    static const char* const who = "virtual void ScheddInfoInboundTransaction::do_command()";
    stream->decode();
    stream->skiprecord();
    ResMgrMachine* m = dynamic_cast<ResMgrMachine*>(machine);
    if (!m) return;
    m->writeLock(who);
    if (!(m->getFlags() & QVM_SCHEDD_UP))
        dprintfx(D_ALWAYS, "Marking schedd available in machine object for %s\n", m->getName().c_str());
    m->setFlags(QVM_SCHEDD_UP | QVM_CONNECTED);
    m->set_time_stamp((int)time(nullptr));
    m->unlock(who);
}

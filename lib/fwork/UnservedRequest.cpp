/*
 * Consumes a request that has no handler here: it logs the request, skips its record and, where a
 * reply was expected, clears the transaction's ok_flag.
 */
#include "UnservedRequest.h"

#include "Dprintf.h"
#include "Machine.h"
#include "NetProcess.h"
#include "QvStream.h"

void dropUnservedRequest(InboundTransAction* t, const char* name, std::atomic<int>& logged, bool expects_reply) {
    const char* peer = t->machine ? t->machine->getName().c_str() : "unknown";
    const char* self = NetProcess::theNetProcess ? NetProcess::theNetProcess->myName() : dprintf_command();
    int code = routeCommand(t->routeFlag());
    // fetch_add() returns the old count, so when several threads arrive together only one sees 0.
    if (logged.fetch_add(1) == 0)
        dprintfx(D_ALWAYS, "%s (command %d) from %s is not served by %s; the request is dropped.\n", name, code, peer,
                 self);
    else
        dprintfx(D_FULLDEBUG, "%s (command %d) from %s is dropped.\n", name, code, peer);
    if (t->stream) {
        t->stream->decode();
        t->stream->skiprecord();
    }
    if (expects_reply) t->ok_flag = 0;
}

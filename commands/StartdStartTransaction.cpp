/*
 * Decides what follows a failed attempt: delivery rules out a retry first, then the count does, so
 * a limit of 0 allows one attempt.
 */
#include "StartdStartTransaction.h"

#include "Dprintf.h"

int StartdStartTransaction::reInitFor(const char* who) {
    ++retryCount;
    if (delivered_) {
        dprintfx(D_FULLDEBUG, "%s: The request reached the startd but no answer came; giving up.\n", who);
        return DEQUEUE;
    }
    dprintfx(D_FULLDEBUG, "%s: Transaction failed %d times.%s\n", who, retryCount,
             retryCount <= retryMax ? " Retrying." : " Giving up.");
    return retryCount <= retryMax ? RETRY : DEQUEUE;
}

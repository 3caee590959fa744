/*
 * Logs the fatal message, then aborts; null strings print as empty.
 */
#include "QvExcept.h"

#include <cstdlib>

#include "Dprintf.h"

void qvexcept(const char* text, const char* file, int line) {
    dprintfx(D_ALWAYS, "%s, file %s, line %d\n", text ? text : "", file ? file : "", line);
    std::abort();
}

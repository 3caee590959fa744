/*
 * Prints the build's identity as one catalogue message, without the usual log header.
 */
#include "VersionLine.h"

#include "Dprintf.h"
#include "QvPaths.h"

void printVersionLine(const char* program) {
    dprintfx(D_ALWAYS | D_NOHEADER | D_CATALOG, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program, QV_RELEASE,
             QV_BUILD_LEVEL, QV_BUILD_DATE, QV_BUILD_PLATFORM, QV_PROTOCOL_VERSION);
}

// The version line every program prints for -v: its name, the release, the
// build level, the build date, the build platform and the protocol version,
// all fixed when the product is built (QvPaths.h).
#ifndef QV_VERSIONLINE_H
#define QV_VERSIONLINE_H

// Prints the line (catalogue set 1, number 1) through the default printer.
void printVersionLine(const char* program);

#endif

// TarnosErrorLog: entries of the system error log (an event id, the source
// position and the release with the text). The entry is written to the
// program's log at level D_ALWAYS as
//   "<program>: ERRLOG <id in hex> <file>:<line> <release>: <text>".
#ifndef QV_TARNOS_ERROR_LOG_H
#define QV_TARNOS_ERROR_LOG_H

#include <cstdarg>

class TarnosErrorLog {
public:
    // Writes one entry; the count of characters of its text.
    static int write(unsigned int id, const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    static int vwrite(unsigned int id, const char* file, int line, const char* format, va_list ap);
};

// An entry from the calling source line.
#define TARNOS_ERROR_LOG(id, ...) TarnosErrorLog::write((id), __FILE__, __LINE__, __VA_ARGS__)

#endif

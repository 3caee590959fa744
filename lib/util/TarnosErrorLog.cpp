/*
 * Formats one error log entry and sends it to the program's log; write() only wraps its arguments
 * for vwrite().
 */
#include "TarnosErrorLog.h"

#include <cstring>

#include "Dprintf.h"
#include "QvPaths.h"
#include "QvString.h"

int TarnosErrorLog::vwrite(unsigned int id, const char* file, int line, const char* format, va_list ap) {
    string text;
    vformat_to_string(text, format, ap);
    text.strip();
    // Keeps what follows the last slash, so "a/b.cpp" gives "b.cpp"; a null file gives an empty
    // name.
    const char* base = file ? std::strrchr(file, '/') : 0;
    base = base ? base + 1 : (file ? file : "");
    dprintfx(D_ALWAYS, "%s: ERRLOG %08X %s:%d %s: %s\n", dprintf_command(), id, base, line, QV_RELEASE, text.c_str());
    return text.length();
}

int TarnosErrorLog::write(unsigned int id, const char* file, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vwrite(id, file, line, format, ap);
    va_end(ap);
    return n;
}

// qvexcept: a fatal internal state. Logs the text with the source file and
// line (D_ALWAYS) and aborts the process.
#ifndef QV_QVEXCEPT_H
#define QV_QVEXCEPT_H

[[noreturn]] void qvexcept(const char* text, const char* file, int line);

#endif

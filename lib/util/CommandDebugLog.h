// The debug log of a launch helper run with QV_COMMAND_DEBUG set:
// "/tmp/<name>.<pid>", opened for appending, created with mode 0600, never
// through a symbolic link, and used only when it is a regular file of the
// caller's with one link and no group or other access.
#ifndef QV_COMMANDDEBUGLOG_H
#define QV_COMMANDDEBUGLOG_H

#include <string>

// The descriptor of the log at `path`, or -1 with the reason in `why` (the
// file is then left as it was found).
int openCommandDebugLog(const std::string& path, std::string& why);

// Makes the default printer: without QV_COMMAND_DEBUG standard error with
// the severe flag; with it the debug log of `name` for this process, which
// gets every message (standard error, with a line saying why, when the log
// cannot be used). The catalogue "quov.cat" either way.
void installCommandPrinter(const char* name);

#endif

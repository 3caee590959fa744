// The checks of qvcheckpriv: whether a job step's standard files open, as
// the step's user, before the step starts.
#ifndef QV_CHECKPRIV_H
#define QV_CHECKPRIV_H

#include <sys/types.h>

// The exit statuses of qvcheckpriv.
enum {
    CHECKPRIV_OK = 0,
    CHECKPRIV_STDIN = -1,   // 255: the standard input file does not open for reading
    CHECKPRIV_STDOUT = -2,  // 254: the standard output file does not open for writing
    CHECKPRIV_STDERR = -3,  // 253: the standard error file does not open for writing
};

// How many times a file is tried while it fails with a passing error.
constexpr int kCheckPrivTries = 30;

// 0 when `path` may be opened for writing as far as its directory goes: the
// file exists (the open itself decides then; a device such as /dev/null
// passes), or its directory exists and the caller may write and search it.
// Else the error number (ENOENT for a missing directory, EACCES, ...).
// `mode` is the mode the file would be created with (not used for the check).
int checkParentDirectory(const char* path, mode_t mode);

// Opens `file` (relative names under `cwd`) with `flags` and `mode` and
// closes it again: 1 when it opened. An EINTR, EIO or ETIMEDOUT failure
// waits a second and is tried again, up to `tries` attempts; any other
// failure ends at once. On failure the message "<name>: <text> (<number>)"
// goes to the default printer and 0 is returned. A full name longer than
// the 4096 bytes a path may have fails with ENAMETOOLONG.
int open_file(const char* cwd, const char* file, int flags, mode_t mode, int tries);

// The whole program: its exit status (the statuses above, or 1 for a
// command line with fewer than four arguments after the name).
int checkPrivMain(int argc, char** argv);

#endif

// qvsetpenv: the last step of starting a program as a user: the user's ids
// (unless the process is that user already), then the program by its path
// with an environment built from a list, never through a shell.
#ifndef QV_SETPENV_H
#define QV_SETPENV_H

#include <pwd.h>

enum {
    QV_SETPENV_IDS = 1,   // set the groups and ids of `entry` unless they are the process's already
    QV_SETPENV_EXEC = 8,  // execute argv[0] with the environment of `list`
};

// `user` and `entry` name the user (entry's uid, gid and home are used);
// `flags` is a sum of the bits above (9: both). `list` is null-ended; its
// entries "NAME=VALUE" go into the program's environment as they are, and
// entries without "=" are ignored but for "USRENVIRON:", which adds the user's login basics (HOME, USER,
// LOGNAME, SHELL, PATH=/usr/bin:/bin) and the caller's QV_XDR_RECV_BLOCKSIZE
// and QV_XDR_SEND_BLOCKSIZE where the caller's environment counts
// (TrustedEnv). Nothing else of the caller's environment passes: without
// "USRENVIRON:" the environment is exactly the list. The program starts
// with every signal at its default disposition and an empty signal mask.
// Returns only on failure: -1 with errno set (a failed exec, a failed id
// change, EINVAL for a missing argument); 0 when the flags ask for no exec
// and the ids were set.
int qvsetpenv(const char* user, const struct passwd* entry, int flags, const char* const* list, char* const* argv);

#endif

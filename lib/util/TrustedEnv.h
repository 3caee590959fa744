// Whether this process's environment may choose what it reads, writes or
// runs. A variable of that kind (the master configuration file, the block
// sizes of the record streams, the catalogue search path, a helper program,
// ...; kVariables lists them) counts unless the process holds a privilege
// its real user lacks:
//   - it was started set-user-id or set-group-id (the kernel's secure
//     execution flag, the one secure_getenv tests), or
//   - its effective or saved user id differs from its real user id, or its
//     effective or saved group id from its real group id.
// A process whose real user is root lacks nothing, so its environment
// always counts (also while it works under another effective user). A
// command a user runs keeps honouring QUOV_CONFIG; a set-user-id program,
// or a daemon with effective uid 0 and another real uid, ignores it.
//
// This sits in the lowest layer because the message catalogue (NLSPATH)
// asks it too.
#ifndef QV_TRUSTEDENV_H
#define QV_TRUSTEDENV_H

#include <sys/types.h>

class TrustedEnv {
public:
    // A process's ids and its secure-execution flag.
    struct Ids {
        uid_t ruid, euid, suid;
        gid_t rgid, egid, sgid;
        bool secure_exec;
    };

    // The variables that choose a file, a directory, a program or what a
    // stream trusts; null-ended. docs/trust.md lists the same.
    static const char* const kVariables[];

    // The ids of the calling process now.
    static Ids current();
    // Whether the environment counts for a process with `ids`.
    static bool counts(const Ids& ids);
    // Whether the environment counts for the calling process now.
    static bool counts() { return counts(current()); }
    // Whether the process was started set-user-id or set-group-id.
    static bool secureExec();

    // getenv(name) when the environment counts, else null.
    static const char* get(const char* name);

    // Removes every variable of kVariables from the null-ended array `env`
    // in place (the order of the others is kept). Async-signal-safe: for a
    // child between fork and exec.
    static void strip(char** env);
};

#endif

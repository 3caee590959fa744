#include "TrustedEnv.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>

const char* const TrustedEnv::kVariables[] = {
    "QUOV_CONFIG",           // the master configuration file
    "QUOV_SHM_KEY",          // the shared-memory configuration segment
    "QV_XDR_RECV_BLOCKSIZE", // the record streams' receive block size
    "QV_XDR_SEND_BLOCKSIZE", // the record streams' send block size
    "NLSPATH",               // where the message catalogue is looked for
    "QV_VQSN_LOG",           // the checkpoint helpers' trace file
    "QRYHELPER",             // the query helper program the master starts
    nullptr,
};

TrustedEnv::Ids TrustedEnv::current() {
    Ids ids;
    // getresuid cannot fail on a valid address; should it, an unknown saved
    // id makes the environment count only for a real user root.
    if (getresuid(&ids.ruid, &ids.euid, &ids.suid) != 0) {
        ids.ruid = getuid();
        ids.euid = geteuid();
        ids.suid = (uid_t)-1;
    }
    if (getresgid(&ids.rgid, &ids.egid, &ids.sgid) != 0) {
        ids.rgid = getgid();
        ids.egid = getegid();
        ids.sgid = (gid_t)-1;
    }
    ids.secure_exec = secureExec();
    return ids;
}

bool TrustedEnv::counts(const Ids& ids) {
    if (ids.ruid == 0) return true;
    if (ids.secure_exec) return false;
    if (ids.euid != ids.ruid || ids.suid != ids.ruid) return false;
    if (ids.egid != ids.rgid || ids.sgid != ids.rgid) return false;
    return true;
}

bool TrustedEnv::secureExec() { return getauxval(AT_SECURE) != 0; }

const char* TrustedEnv::get(const char* name) { return counts() ? std::getenv(name) : nullptr; }

namespace {
bool isListed(const char* entry) {
    for (const char* const* v = TrustedEnv::kVariables; *v; ++v) {
        const char* n = *v;
        const char* e = entry;
        while (*n && *e == *n) ++n, ++e;
        if (!*n && *e == '=') return true;
    }
    return false;
}
}  // namespace

void TrustedEnv::strip(char** env) {
    if (!env) return;
    char** out = env;
    for (char** in = env; *in; ++in)
        if (!isListed(*in)) *out++ = *in;
    *out = nullptr;
}

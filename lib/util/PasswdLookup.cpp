/*
 * Both entry points wrap a reentrant passwd call in a lambda of one shape and share a retry loop
 * that grows the caller's buffer.
 */
#include "PasswdLookup.h"

#include <errno.h>

namespace {

const size_t kMaxBuffer = 1u << 20;

template <typename Lookup>
int lookup(Lookup call, struct passwd* pw, std::vector<char>& buf, size_t initial) {
    buf.resize(initial > 0 ? initial : 128);
    for (;;) {
        struct passwd* found = nullptr;
        int rc = call(pw, buf.data(), buf.size(), &found);
        // The size is tested before doubling: from 128 it goes 256, 512 and on to 1048576, where
        // ERANGE is returned to the caller.
        if (rc == ERANGE && buf.size() < kMaxBuffer) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0) return rc;
        // An unknown user is a successful call with a null result.
        return found ? 0 : ENOENT;
    }
}

}  // namespace

int getpwnam_qv(const char* name, struct passwd* pw, std::vector<char>& buf, size_t initial) {
    if (!name || !*name) return ENOENT;
    return lookup([name](struct passwd* p, char* b, size_t n, struct passwd** r) { return getpwnam_r(name, p, b, n, r); },
                  pw, buf, initial);
}

int getpwuid_qv(uid_t uid, struct passwd* pw, std::vector<char>& buf, size_t initial) {
    return lookup([uid](struct passwd* p, char* b, size_t n, struct passwd** r) { return getpwuid_r(uid, p, b, n, r); },
                  pw, buf, initial);
}

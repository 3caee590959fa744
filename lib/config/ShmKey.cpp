/*
 * Derives shared-memory keys by handing a path and a seed to ftok, and picks the first key from
 * the configuration, the environment or seed 1. A failed ftok comes back unchanged as -1, even
 * when from_seed is set to true.
 */
#include "ShmKey.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ipc.h>

#include "MasterConfigData.h"

namespace ShmKey {

key_t generateShmKey(const string& path, int seed) { return ftok(path.c_str(), seed & 0xff); }

key_t generateShmKey(const MasterConfigData& master, int seed) {
    const string& path = master.shmkey_pathname.empty() ? master.master_config_file : master.shmkey_pathname;
    return generateShmKey(path, seed);
}

key_t firstShmKey(const MasterConfigData& master, bool env_counts, bool* from_seed) {
    if (from_seed) *from_seed = false;
    if (master._flags & SHM_KEY_IS_CONFIGURED) {
        if (master.configured_shmkey != 0) return (key_t)master.configured_shmkey;
        const char* v = env_counts ? getenv("QUOV_SHM_KEY") : nullptr;
        if (v && *v) {
            char* end = nullptr;
            errno = 0;
            long long k = strtoll(v, &end, 10);
            // The range admits signed and unsigned spellings of a 32-bit key: "-1" and
            // "4294967295" give the same key_t. Trailing text, overflow or 0 falls through to seed
            // 1.
            if (errno == 0 && end && *end == '\0' && k != 0 && k >= INT32_MIN && k <= UINT32_MAX) return (key_t)k;
        }
    }
    if (from_seed) *from_seed = true;
    return generateShmKey(master, 1);
}

}  // namespace ShmKey

// The keys of the shared-memory configuration segment.
//
// The first key tried: QuovConfigShmKey when the master configuration file
// sets it to a value other than 0; else, when the file has the line at all
// (the value 0) and the environment counts for the configurator (its real
// user is root), QUOV_SHM_KEY when it is a decimal other than 0; else the
// key of seed 1. The key of a seed is ftok(3) of the file the master
// configuration data name for it (shmkey_pathname, the master configuration
// file) with the seed as the project byte; further keys come from the seeds
// 2, 3, ... up to 254.
#ifndef QV_SHMKEY_H
#define QV_SHMKEY_H

#include <sys/types.h>

#include "QvString.h"

struct MasterConfigData;

namespace ShmKey {

const int FIRST_RETRY_SEED = 2;
const int LAST_SEED = 254;

// ftok(path, seed); -1 when the file cannot be found.
key_t generateShmKey(const string& path, int seed);
key_t generateShmKey(const MasterConfigData& master, int seed);

// The first key (see above). `env_counts`: whether QUOV_SHM_KEY may count
// (real uid 0). `from_seed` is set when the key is the one of seed 1.
key_t firstShmKey(const MasterConfigData& master, bool env_counts, bool* from_seed = nullptr);

}  // namespace ShmKey

#endif

#include "JobKeySets.h"

#include "Dprintf.h"

int JobKeySetManager::loadJobKeySets() {
    dprintfx(D_FULLDEBUG, "%s: Job key sets are not kept by this resource manager; %s/%s is not read.\n",
             __PRETTY_FUNCTION__, _spool_directory.c_str(), _filename.c_str());
    return 0;
}

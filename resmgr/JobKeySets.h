// JobKeySetManager: the keeper of the schedds' job key ranges and of the
// spool file "keys". In this build the ranges are not handed out yet: the
// manager only records its spool directory and does not read the file.
#ifndef QV_RESMGR_JOBKEYSETS_H
#define QV_RESMGR_JOBKEYSETS_H

#include "QvString.h"
#include "Semaphore.h"

class JobKeySetManager {
public:
    JobKeySetManager() : _lock(1, 0, SEM_DEFAULT), _spool_directory("/tmp/spool"), _filename("keys") {}

    // Reads the key sets of the spool directory's "keys" file; 0.
    int loadJobKeySets();

    Semaphore _lock;  // traced as "job_key_set_manager"
    string _spool_directory;
    string _filename;
};

#endif

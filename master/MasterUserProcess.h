// MasterUserProcess: a child process the master runs as a user (the helper
// programs of checkpoint and migration orders). In the child, before the
// program: its own process group, QV_VQSN_LOG for checkpoint helpers when
// the checkpoint trace is on (one from the master's environment only where
// that counts, see TrustedEnv.h), then the user's groups and ids. A child that
// cannot become the user writes why to its standard error and ends with 1.
//
// Reference counted: the master's user-process list and the thread that
// runs the helper each hold one; the object is deleted when both are gone.
#ifndef QV_MASTER_MASTERUSERPROCESS_H
#define QV_MASTER_MASTERUSERPROCESS_H

#include <atomic>

#include "Process.h"
#include "QvString.h"
#include "Semaphore.h"

class Credential;

enum process_type { GENERAL = 0, VQSN_CHECKPOINT = 1 };

class MasterUserProcess : public Process {
public:
    // Takes a reference on `cred`.
    MasterUserProcess(Credential* cred, const string& cmd, const string& id);
    ~MasterUserProcess() override;

    void initialize() override;
    void exec_failure() override;

    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref();
    virtual int type() { return GENERAL; }

    Credential* _credential;
    string cmdName;
    string _id;
    Semaphore ref_lock;
    int ref_count;
    // The log directory for QV_VQSN_LOG ("" leaves it out); read in the child.
    string vqsn_log_dir;
};

class MasterUserVqsnCheckpointProcess : public MasterUserProcess {
public:
    MasterUserVqsnCheckpointProcess(Credential* cred, const string& cmd, const string& id)
        : MasterUserProcess(cred, cmd, id), soft_limit_exceeded(false) {}
    int type() override { return VQSN_CHECKPOINT; }
    // Set by an abort for the soft time limit while the helper runs.
    std::atomic<bool> soft_limit_exceeded;
};

#endif

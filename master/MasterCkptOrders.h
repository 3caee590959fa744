// Checkpoint and migration orders of a step's schedd to the master of the
// machine that runs the step.
//
//   94  CkptOrder      HarluneCkptParms; no reply. A checkpoint runs the
//                      checkpoint helper as the job's user: CKPT_START (93) to
//                      the step's startd, then CKPT_STATUS (93) with the return
//                      code and times to the step's schedd. CKPT_ABORT
//                      interrupts the step's running helper (SIGINT).
//   238 MigrateOrder   MigrateParms; no reply. A start runs the migrate
//                      helper, a resume the resume helper, as the job's user;
//                      the outcome goes to the step's schedd as 239. An abort
//                      interrupts the step's running helper.
//   239 MigrateUpdate  MigrateUpdateData; reply int ack. MIGRATE_VERIFY is
//                      answered 1 while the step's migration helper (or its
//                      final update, until it was delivered or given up) is
//                      held here, else 0.
//
// Orders are taken only from configured schedd machines (the command
// table's role), and only for a job user whose uid is at least
// CKPT_MIN_UID, in a group other than root's: an order for root, a system
// account or the root group is refused (94 with
// CKPT_START_FAIL to the step's startd, 238 with a log line).
//
// The order's values that go into a helper's argument vector are checked
// first: the helper's job id, the checkpoint directory and the migration's
// host names must have their syntax and never begin with "-", so that none
// can pass for an option. A 94 that fails gets CKPT_START_FAIL with the
// 2512-753 text; a 238 is dropped (nothing is reported) with a log line
// naming the field. The tag of the checkpoint directory (which of its two
// files is newer) is looked up as the job's user, in a short-lived child.
//
// Each helper runs on a thread of its own, which holds a reference on its
// order; the helpers are kept in Master::user_process_list so that aborts
// and verification questions find them.
#ifndef QV_MASTER_MASTERCKPTORDERS_H
#define QV_MASTER_MASTERCKPTORDERS_H

#include <time.h>

#include "CkptParms.h"
#include "MigrateParms.h"
#include "MigrateUpdateData.h"
#include "MigrateUpdateOutboundTransaction.h"
#include "TransAction.h"

class CkptUpdateData;
class Credential;
class MasterUserProcess;

class MasterCkptOrderInboundTransaction : public QvUserCommand {
public:
    MasterCkptOrderInboundTransaction(QvStream& s, Machine* m);
    ~MasterCkptOrderInboundTransaction() override;
    void do_command() override;
    // The steps of do_command: why the order read (when `read`) is refused,
    // null when it is not (`line` the check's line, `why` holds a reason
    // made for it); the order carried out; the refusal reported.
    const char* orderRefusal(bool read, string& why, int& line);
    void startOrder(CkptUpdateData* update);
    void refuseOrder(CkptUpdateData* update, bool read, const char* reason, int line);
    void runCkptProcess();
    static void ckptProcessThread(void* self);

    string _step_id;
    time_t _ckpt_start_time;
    Machine* _startd_machine;  // referenced
    Machine* _schedd_machine;  // referenced
    HarluneCkptParms _ckpt_parms;
    // Taken from the configuration when the order arrives.
    string helper_dir_;
    string vqsn_log_dir_;
};

class MasterMigrateOrderInboundTransaction : public QvUserCommand {
public:
    MasterMigrateOrderInboundTransaction(QvStream& s, Machine* m);
    ~MasterMigrateOrderInboundTransaction() override {}
    void do_command() override;
    void runMigrateProcess();
    static void migrateProcessThread(void* self);
    void sendMigrateUpdate(MigrateUpdateData* data);

    MigrateParms migrate_parms;
    string helper_dir_;
    string vqsn_log_dir_;
};

class MasterMigrateUpdateInboundTransaction : public InboundTransAction {
public:
    MasterMigrateUpdateInboundTransaction(QvStream& s, Machine* m) : InboundTransAction(s, m) {}
    void do_command() override;
};

class MasterMigrateUpdateData : public MigrateUpdateData {
public:
    int processMigrateVerify(Step* step) override;
    int ack = 1;
};

// 239 to the step's schedd. When one whose event is MIGRATE_END or
// MIGRATE_PAUSED is destroyed (sent or given up), the step's migration
// helper leaves the user-process list.
class MasterMigrateUpdateOutboundTransaction : public MigrateUpdateOutboundTransaction {
public:
    explicit MasterMigrateUpdateOutboundTransaction(MigrateUpdateData* data);
    ~MasterMigrateUpdateOutboundTransaction() override;
};

// The user-process list of the master.
// Adds `p` with a reference of the list's.
void addUserProcess(MasterUserProcess* p);
// Takes `p` out (when there) and releases the list's reference.
void removeUserProcess(MasterUserProcess* p);
// Takes out the first checkpoint helper of `step` and releases the list's reference.
void removeUserProcessOfStep(const string& step);
// Sends `sig` to the first checkpoint helper of `step`: its pid, -1 when
// there is none. `soft_limit` marks the helper's soft limit as exceeded.
int signalUserProcessOfStep(const string& step, int sig, bool soft_limit);
// Whether a checkpoint helper of `step` is held.
bool holdsUserProcessOfStep(const string& step);

// Whether an order for `cred` may run: a credential with a uid of at least
// `min_uid` and a group other than root's (root, the system accounts and
// the root group are refused). `why` says why not.
bool orderCredentialAllowed(const Credential* cred, int min_uid, string& why);

// The syntax of the order values that become helper arguments. None accepts
// a value beginning with "-".
// A job or step id: 1 to 255 letters, digits and ". _ - + : @ #".
bool orderJobIdValid(const string& id);
// A host name (labels of letters, digits, "-" and "_" separated by ".", no
// label beginning with "-", at most 255 characters) or a numeric address.
bool orderHostNameValid(const string& host);
// An absolute directory: begins with "/", shorter than PATH_MAX, no control
// characters.
bool orderDirectoryValid(const string& dir);

// getHarluneCkptTag(dir) as the user of `cred`: in a child that has taken on
// the user's groups and ids, so that the master never looks into a directory
// the user could not. 0 when the child cannot become the user or cannot be
// made.
int ckptTagAsUser(Credential* cred, const string& dir);

#endif

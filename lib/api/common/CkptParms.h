// The parameters of a checkpoint order (command 94 from a job's schedd to the
// master of the machine that runs the step). Routed as a data object:
// CkptParms (type QV_CkptParmsType) carries the CmdParms attributes, the step,
// the machine of the step's startd, the checkpoint type and a time limit;
// HarluneCkptParms (type QV_HarluneCkptParmsType) adds what the checkpoint
// helper programs need: the helper's job id, the checkpoint directory, the
// step's schedd machine, the soft-limit flag, the limit the helper runs under
// and the job's credential.
#ifndef QV_CKPTPARMS_H
#define QV_CKPTPARMS_H

#include "QueryParms.h"

class Credential;

enum CkptType {
    CKPT_NONE = 0,
    CKPT_AND_CONTINUE = 1,
    CKPT_AND_TERMINATE = 2,
    CKPT_AND_HOLD = 3,
    CKPT_AND_VACATE = 4,
    CKPT_AND_FLUSH = 5,
    CKPT_ABORT = 6
};

enum LimitType { LIMIT_CKPT_TIME = 19 };

// A resource limit: its kind, label (for messages) and its soft and hard
// values (-1: none).
struct QvLimit {
    explicit QvLimit(int type = LIMIT_CKPT_TIME);
    int type;
    string label;
    long long soft;
    long long hard;
};

enum CkptParmsVar {
    QV_VarCkptParmsStepId = 39001,
    QV_VarCkptParmsRequestingMachine = 39002,
    QV_VarCkptParmsType = 39003,
    QV_VarCkptParmsLimitSoft = 39004,
    QV_VarCkptParmsLimitHard = 39005,
    QV_VarHarluneCkptParmsJobId = 39021,
    QV_VarHarluneCkptParmsCkptDir = 39022,
    QV_VarHarluneCkptParmsJobManager = 39023,
    QV_VarHarluneCkptParmsSoftLimit = 39024,
    QV_VarHarluneCkptParmsLimitSoft = 39025,
    QV_VarHarluneCkptParmsLimitHard = 39026,
    QV_VarHarluneCkptParmsCredential = 39027
};

class CkptParms : public CmdParms {
public:
    CkptParms();
    ~CkptParms() override;

    QV_Type type() override { return QV_ContextType; }
    QV_Type sub_type() override { return QV_CkptParmsType; }
    const char* type_name() override { return "CkptParms"; }
    const char* type_name() const override { return "CkptParms"; }
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

    // The printable name of a checkpoint type ("CKPT_AND_VACATE"), "UNKNOWN".
    static const char* ckptTypeName(int type);

    string step_id;
    string requesting_machine;  // the host of the step's startd
    int ckpt_type;              // CkptType
    QvLimit limit;
};

class HarluneCkptParms : public CkptParms {
public:
    HarluneCkptParms();
    ~HarluneCkptParms() override;

    QV_Type sub_type() override { return QV_HarluneCkptParmsType; }
    const char* type_name() override { return "HarluneCkptParms"; }
    const char* type_name() const override { return "HarluneCkptParms"; }
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

    // The credential (null when none came); set takes a reference.
    Credential* credential() const { return _credential; }
    void credential(Credential* c);

    // Registers CkptParms and HarluneCkptParms with the context factory.
    static void registerType();

    string harlune_job_id;
    string ckpt_dir;
    string job_manager;       // the host of the step's schedd
    int soft_limit;           // the abort is due to the soft time limit
    QvLimit ckpt_time_limit;  // the limit the helper runs under

private:
    Credential* _credential;
};

// The tag of the newest checkpoint file in `dir`: 1 when "<dir>/ckpt_1" is
// there and newer than "<dir>/ckpt_0", else 0. A checkpoint writes the
// other file, so the two alternate and the last good one is kept.
int getHarluneCkptTag(const string& dir);
// The same rule for the two files' paths ("<dir>/ckpt_0", "<dir>/ckpt_1"):
// only stat calls, so a child may run it between fork and exit.
int harluneCkptTagOf(const char* file0, const char* file1);

#endif

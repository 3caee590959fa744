// StepVars: the variables a step was submitted with (class, group, account,
// flags, image size, files, checkpointing, limits, ...). Routed as its attributes; the fast path is the same
// attribute body without the type id.
#ifndef QV_STEPVARS_H
#define QV_STEPVARS_H

#include <time.h>

#include "Context.h"
#include "JobRoute.h"
#include "QvString.h"
#include "Vector.h"

// Bits of the step variables' flag word.
enum {
    STEPVARS_FLAG_RESTART = 0x1,                // the step may be restarted
    STEPVARS_FLAG_RESTART_FROM_CKPT = 0x2,      // it restarts from its checkpoint
    STEPVARS_FLAG_RESTART_ON_SAME_NODES = 0x4,  // it restarts on the nodes it had
    STEPVARS_FLAG_COSCHEDULE = 0x20,
    STEPVARS_FLAG_MPICHJOB = 0x40,
    STEPVARS_FLAG_HARLUNE_JOB = 0x100,          // checkpointed by the HarLune product
    STEPVARS_FLAG_SCALE_ACROSS = 0x200,         // the step spans clusters
    STEPVARS_FLAG_STAGE_IN_STEP = 0x800,        // the step stages data in for its job
    STEPVARS_FLAG_STAGE_OUT_STEP = 0x1000,      // the step stages data out
    STEPVARS_FLAG_DSTGIN = STEPVARS_FLAG_STAGE_IN_STEP,
    STEPVARS_FLAG_DSTGOUT = STEPVARS_FLAG_STAGE_OUT_STEP
};

// A step's resource limits, hard and soft, in the order of the limits
// record; byte limits in bytes, time limits in seconds, the others counts.
// A negative value is no limit.
enum StepLimit {
    LIMIT_CPU,
    LIMIT_DATA,
    LIMIT_CORE,
    LIMIT_FILE,
    LIMIT_RSS,
    LIMIT_STACK,
    LIMIT_STEP_CPU,
    LIMIT_WALL_CLOCK,
    LIMIT_CKPT_TIME,
    LIMIT_AS,
    LIMIT_NPROC,
    LIMIT_MEMLOCK,
    LIMIT_LOCKS,
    LIMIT_NOFILE,
    LIMIT_COUNT
};

// The kinds of a blocking bound.
enum { BOUND_UNSPECIFIED = 0, BOUND_UNLIMITED = 1, BOUND_VALUE = 2 };

class StepVars : public Context {
public:
    StepVars();
    ~StepVars() override;

    QV_Type sub_type() override { return QV_StepVarsType; }
    const char* type_name() const override { return "StepVars"; }

    const string& jobClass() const { return _job_class; }
    void jobClass(const string& v) { _job_class = v; }
    const string& group() const { return _group; }
    void group(const string& v) { _group = v; }
    const string& account() const { return _account; }
    void account(const string& v) { _account = v; }
    int flags() const { return _flags; }
    void flags(int v) { _flags = v; }
    long imageSize() const { return _image_size; }
    void imageSize(long v) { _image_size = v; }
    // Texts of the submission: comment, initial working directory, the
    // standard files, the shell and the user to notify; the notification
    // setting (0 always, 1 error, 2 start, 3 never, 4 complete) and the
    // checkpoint setting (2 no, 3 yes, 5 interval).
    const string& comment() const { return _comment; }
    void comment(const string& v) { _comment = v; }
    const string& iwd() const { return _iwd; }
    void iwd(const string& v) { _iwd = v; }
    const string& input() const { return _input; }
    void input(const string& v) { _input = v; }
    const string& output() const { return _output; }
    void output(const string& v) { _output = v; }
    const string& error() const { return _error; }
    void error(const string& v) { _error = v; }
    const string& shell() const { return _shell; }
    void shell(const string& v) { _shell = v; }
    const string& notifyUser() const { return _notify_user; }
    void notifyUser(const string& v) { _notify_user = v; }
    int notification() const { return _notification; }
    void notification(int v) { _notification = v; }
    int checkpoint() const { return _checkpoint; }
    void checkpoint(int v) { _checkpoint = v; }
    // Large pages (0 none, 1 advisory, 2 mandatory), the checkpoint
    // directory, file, execution directory and interval (seconds), the SMT
    // setting (0 off, 1 on, 2 as is), the blocking bound (kind, factor), the
    // data-staging dependency, the environment, the parallel path, the hold
    // setting, the date the step is held until (start date), and the cluster
    // option ("scale_across", ...).
    int largePage() const { return _large_page; }
    void largePage(int v) { _large_page = v; }
    const string& ckptDir() const { return _ckpt_dir; }
    void ckptDir(const string& v) { _ckpt_dir = v; }
    const string& ckptFile() const { return _ckpt_file; }
    void ckptFile(const string& v) { _ckpt_file = v; }
    const string& ckptExecuteDir() const { return _ckpt_execute_dir; }
    void ckptExecuteDir(const string& v) { _ckpt_execute_dir = v; }
    int ckptInterval() const { return _ckpt_interval; }
    void ckptInterval(int v) { _ckpt_interval = v; }
    int smtRequired() const { return _smt_required; }
    void smtRequired(int v) { _smt_required = v; }
    int blockingKind() const { return _blocking_kind; }
    int blockingValue() const { return _blocking_value; }
    void blocking(int kind, int value) {
        _blocking_kind = kind;
        _blocking_value = value;
    }
    const string& dstgDependency() const { return _dstg_dependency; }
    void dstgDependency(const string& v) { _dstg_dependency = v; }
    const Vector<string>& env() const { return _env; }
    void env(const Vector<string>& v) { _env = v; }
    const string& parallelPath() const { return _parallel_path; }
    void parallelPath(const string& v) { _parallel_path = v; }
    int hold() const { return _hold; }
    void hold(int v) { _hold = v; }
    time_t startDate() const { return (time_t)_start_date; }
    void startDate(time_t t) { _start_date = (long)t; }
    const string& clusterOption() const { return _cluster_option; }
    void clusterOption(const string& v) { _cluster_option = v; }
    // A limit (StepLimit), hard or soft.
    long hardLimit(int which) const { return which >= 0 && which < LIMIT_COUNT ? _limits[which][0] : -1; }
    long softLimit(int which) const { return which >= 0 && which < LIMIT_COUNT ? _limits[which][1] : -1; }
    void limit(int which, long hard, long soft) {
        if (which < 0 || which >= LIMIT_COUNT) return;
        _limits[which][0] = hard;
        _limits[which][1] = soft;
    }

    bool dstginStep() const { return (_flags & STEPVARS_FLAG_DSTGIN) != 0; }
    bool dstgoutStep() const { return (_flags & STEPVARS_FLAG_DSTGOUT) != 0; }
    bool restart() const { return (_flags & STEPVARS_FLAG_RESTART) != 0; }

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    using Context::fetch;
    Element* fetch(QV_Specification id) override;

    static Context* createNew() { return new StepVars; }
    static StepVars* make() { return new StepVars; }

private:
    static const qv_job::Attr<StepVars>* attrs(int& n);

    string _job_class;
    string _group;
    string _account;
    int _flags;
    long _image_size;
    string _comment;
    string _iwd;
    string _input;
    string _output;
    string _error;
    string _shell;
    string _notify_user;
    int _notification = 4;
    int _checkpoint = 2;
    int _large_page = 0;
    string _ckpt_dir;
    string _ckpt_file;
    string _ckpt_execute_dir;
    int _ckpt_interval = 0;
    int _smt_required = 2;
    int _blocking_kind = BOUND_UNSPECIFIED;
    int _blocking_value = 0;
    string _dstg_dependency;
    Vector<string> _env;
    string _parallel_path;
    int _hold = 0;
    long _start_date = 0;
    string _cluster_option;
    long _limits[LIMIT_COUNT][2] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1},
                                    {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};
};

#endif

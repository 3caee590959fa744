// StepVars: the variables a step was submitted with (class, group, account,
// flags, image size). Routed as its attributes; the fast path is the same
// attribute body without the type id.
#ifndef QV_STEPVARS_H
#define QV_STEPVARS_H

#include "Context.h"
#include "JobRoute.h"
#include "QvString.h"

// Bits of the step variables' flag word.
enum {
    STEPVARS_FLAG_MPICHJOB = 0x40,
    STEPVARS_FLAG_DSTGIN = 0x100,   // the step stages data in for its job
    STEPVARS_FLAG_DSTGOUT = 0x200,  // the step stages data out
    STEPVARS_FLAG_RESTART = 0x400   // the step may be restarted
};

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
};

#endif

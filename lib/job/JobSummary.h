// JobSummary: the job queue summary of one user, class or group (or of the
// whole queue, under the empty name): how many steps are running, pending,
// waiting, held and preempted. A new summary has the empty name and all
// counters 0. The fast path is the name followed by the five counters.
#ifndef QV_JOBSUMMARY_H
#define QV_JOBSUMMARY_H

#include "Context.h"
#include "JobRoute.h"
#include "QvString.h"

class JobSummary : public Context {
public:
    JobSummary();
    explicit JobSummary(const string& name);
    ~JobSummary() override;

    QV_Type sub_type() override { return QV_JobSummaryType; }
    const char* type_name() const override { return "JobSummary"; }

    const string& name() const { return _name; }
    void name(const string& v) { _name = v; }
    int runningCount() const { return _running; }
    int pendingCount() const { return _pending; }
    int waitingCount() const { return _waiting; }
    int heldCount() const { return _held; }
    int preemptedCount() const { return _preempted; }
    void addRunning(int n = 1) { _running += n; }
    void addPending(int n = 1) { _pending += n; }
    void addWaiting(int n = 1) { _waiting += n; }
    void addHeld(int n = 1) { _held += n; }
    void addPreempted(int n = 1) { _preempted += n; }

    virtual Element* key() { return Element::allocate_string(_name); }
    virtual int matches(Element* k);
    virtual int enableRoute() { return 1; }

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    using Context::fetch;
    Element* fetch(QV_Specification id) override;

    static Context* createNew() { return new JobSummary; }

private:
    static const qv_job::Attr<JobSummary>* attrs(int& n);

    string _name;
    int _running;
    int _pending;
    int _waiting;
    int _held;
    int _preempted;
};

#endif

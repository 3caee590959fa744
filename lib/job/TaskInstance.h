// TaskInstance: one instance of a task: its id, its state on its machine (a
// Status state, named by stateName), the name of the machine it runs on
// (empty before it is placed) and the processors it uses there.
#ifndef QV_TASKINSTANCE_H
#define QV_TASKINSTANCE_H

#include "Context.h"
#include "JobRoute.h"
#include "QvString.h"
#include "UiList.h"
#include "Vector.h"


class TaskInstance : public Context {
public:
    TaskInstance();
    ~TaskInstance() override;

    QV_Type sub_type() override { return QV_TaskInstanceType; }
    const char* type_name() const override { return "TaskInstance"; }

    int id() const { return _id; }
    void id(int v) { _id = v; }
    int state() const { return _state; }
    void state(int v) { _state = v; }
    const string& machineName() const { return _machine_name; }
    void machineName(const string& v) { _machine_name = v; }
    const Vector<int>& cpus() const { return _cpus; }
    void cpus(const Vector<int>& v) { _cpus = v; }
    // The text of the instance's state ("RUNNING", ...).
    const char* stateName() const;
    // The text of its processor usage: the processors as ranges ("0-3 8").
    string cpuUsageText() const;

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    using Context::fetch;
    Element* fetch(QV_Specification id) override;

    static Context* createNew() { return new TaskInstance; }
    static TaskInstance* make() { return new TaskInstance; }

private:
    TaskInstance(const TaskInstance&) = delete;
    TaskInstance& operator=(const TaskInstance&) = delete;
    static const qv_job::Attr<TaskInstance>* attrs(int& n);

    int _id = 0;
    int _state = 0;
    string _machine_name;
    Vector<int> _cpus;
};

#endif

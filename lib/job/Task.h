// Task: one task of a node: its name, its kind (0 unspecified, 1 master,
// 2 parallel), the variables it runs with (executable, its arguments, base name
// and path, and the executable's size), the resources each instance asks for
// and the instances.
#ifndef QV_TASK_H
#define QV_TASK_H

#include "Context.h"
#include "JobRoute.h"
#include "QvString.h"
#include "UiList.h"
#include "Vector.h"

class ResourceReq;
class TaskInstance;

class Task : public Context {
public:
    typedef UiList<ResourceReq>::cursor_t ResourceReqCursor;
    typedef UiList<TaskInstance>::cursor_t TaskInstanceCursor;
    Task();
    ~Task() override;

    QV_Type sub_type() override { return QV_TaskType; }
    const char* type_name() const override { return "Task"; }

    const string& name() const { return _name; }
    void name(const string& v) { _name = v; }
    int parallelType() const { return _parallel_type; }
    void parallelType(int v) { _parallel_type = v; }
    const string& executable() const { return _executable; }
    void executable(const string& v) { _executable = v; }
    const string& execArgs() const { return _exec_args; }
    void execArgs(const string& v) { _exec_args = v; }
    const string& execBase() const { return _exec_base; }
    void execBase(const string& v) { _exec_base = v; }
    const string& execPath() const { return _exec_path; }
    void execPath(const string& v) { _exec_path = v; }
    long execSize() const { return _exec_size; }
    void execSize(long v) { _exec_size = v; }
    // ResourceReqs: the object holds a reference on each.
    void addResourceReq(ResourceReq* o);
    int resourceReqCount() const { return _resource_reqs.size(); }
    ResourceReq* getFirstResourceReq(ResourceReqCursor& cur) { return _resource_reqs.first(cur); }
    ResourceReq* getNextResourceReq(ResourceReqCursor& cur) { return _resource_reqs.next(cur); }
    // TaskInstances: the object holds a reference on each.
    void addTaskInstance(TaskInstance* o);
    int taskInstanceCount() const { return _instances.size(); }
    TaskInstance* getFirstTaskInstance(TaskInstanceCursor& cur) { return _instances.first(cur); }
    TaskInstance* getNextTaskInstance(TaskInstanceCursor& cur) { return _instances.next(cur); }

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    using Context::fetch;
    Element* fetch(QV_Specification id) override;

    static Context* createNew() { return new Task; }
    static Task* make() { return new Task; }

private:
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    static const qv_job::Attr<Task>* attrs(int& n);

    string _name;
    int _parallel_type = 0;
    string _executable;
    string _exec_args;
    string _exec_base;
    string _exec_path;
    long _exec_size = 0;
    UiList<ResourceReq> _resource_reqs;
    UiList<TaskInstance> _instances;
};

#endif

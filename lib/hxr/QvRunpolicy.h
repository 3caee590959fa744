// QvRunpolicy: the run policy a startd runs its machine under: the START,
// SUSPEND, CONTINUE, VACATE and KILL expressions (as text), the machine
// mode, the starter limits and the run classes.
// QvRunclass: one class the machine runs: its name, the most jobs of it the
// machine runs at once and the steps of it running there.
// A policy is routed whole; its classes go as an array of class objects.
#ifndef QV_QVRUNPOLICY_H
#define QV_QVRUNPOLICY_H

#include <vector>

#include "Context.h"
#include "QvString.h"
#include "Vector.h"

class QvRunclass : public Context {
public:
    QvRunclass() : _max_jobs(0) {}
    QvRunclass(const string& name, int max_jobs) : _name(name), _max_jobs(max_jobs) {}
    ~QvRunclass() override {}

    QV_Type sub_type() override { return QV_RunclassType; }
    const char* type_name() override { return "QvRunclass"; }
    const char* type_name() const override { return "QvRunclass"; }

    const string& get_name() const { return _name; }
    int get_max_jobs_per_class() const { return _max_jobs; }
    const Vector<string>& get_running_steps() const { return _running_steps; }
    void add_running_step(const string& step) { _running_steps.insert(step); }

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;

private:
    string _name;
    int _max_jobs;
    Vector<string> _running_steps;
};

class QvRunpolicy : public Context {
public:
    typedef size_t cursor_t;

    QvRunpolicy();
    ~QvRunpolicy() override;
    QvRunpolicy(const QvRunpolicy&) = delete;
    QvRunpolicy& operator=(const QvRunpolicy&) = delete;

    QV_Type sub_type() override { return QV_RunpolicyType; }
    const char* type_name() override { return "QvRunpolicy"; }
    const char* type_name() const override { return "QvRunpolicy"; }

    // The expressions; an empty text is an expression the policy does not have.
    const string& start() const { return _start; }
    const string& suspend() const { return _suspend; }
    const string& cont() const { return _continue; }
    const string& vacate() const { return _vacate; }
    const string& kill() const { return _kill; }
    void setExpressions(const string& start, const string& suspend, const string& cont, const string& vacate,
                        const string& kill);
    const string& get_machine_mode() const { return _machine_mode; }
    void set_machine_mode(const string& v) { _machine_mode = v; }
    int get_max_tasks_per_machine() const { return _max_tasks; }
    int get_dstg_max_tasks_per_machine() const { return _dstg_max_tasks; }
    int get_prestarted_starters() const { return _prestarted; }
    void set_limits(int max_tasks, int dstg_max_tasks, int prestarted) {
        _max_tasks = max_tasks;
        _dstg_max_tasks = dstg_max_tasks;
        _prestarted = prestarted;
    }

    QvRunclass* getFirstQvRunclass(cursor_t& cur) {
        cur = 0;
        return getNextQvRunclass(cur);
    }
    QvRunclass* getNextQvRunclass(cursor_t& cur) { return cur < _classes.size() ? _classes[cur++] : nullptr; }
    int classCount() const { return (int)_classes.size(); }
    // Adds a class (taking a reference).
    void addRunclass(QvRunclass* c);
    void clearRunclasses();

    // A text of every value, to tell whether a decoded policy differs.
    string summary();

    int encode(QvStream& s) override;
    // The classes are replaced by those received.
    int decode(QV_Specification id, QvStream& s) override;

private:
    string _start, _suspend, _continue, _vacate, _kill;
    string _machine_mode;
    int _max_tasks;
    int _dstg_max_tasks;
    int _prestarted;
    std::vector<QvRunclass*> _classes;
};

#endif

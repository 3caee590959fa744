/*
 * Holds a machine's run policy, made of its control expressions, its task limits and its job
 * classes, and moves it over a stream. The policy owns one reference on each class it lists.
 * Encoding writes the plain values first and then the classes as a counted array; decoding takes
 * one attribute per call, with the class array arriving as a single attribute that replaces the
 * whole list.
 */
#include "QvRunpolicy.h"

#include <cstdio>

#include "Dprintf.h"
#include "QvAttrRoute.h"
#include "RefHold.h"

// ---------------------------------------------------------------- QvRunclass

int QvRunclass::encode(QvStream& s) {
    using namespace qv_attr;
    return putString(s, QV_VarRunclassName, _name) && putInt(s, QV_VarRunclassMaxJobs, _max_jobs) &&
           putStrings(s, QV_VarRunclassRunningSteps, _running_steps);
}

int QvRunclass::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    switch ((int)id) {
    case QV_VarRunclassName: return getString(s, id, _name);
    case QV_VarRunclassMaxJobs: return getInt(s, id, _max_jobs);
    case QV_VarRunclassRunningSteps: return getStrings(s, id, _running_steps);
    default: return Context::decode(id, s);
    }
}

// ---------------------------------------------------------------- QvRunpolicy

QvRunpolicy::QvRunpolicy() : _max_tasks(-1), _dstg_max_tasks(-1), _prestarted(0) {}

QvRunpolicy::~QvRunpolicy() { clearRunclasses(); }

// Sets the five expressions together; the machine mode is not among them and keeps its value.
void QvRunpolicy::setExpressions(const string& start, const string& suspend, const string& cont,
                                 const string& vacate, const string& kill) {
    _start = start;
    _suspend = suspend;
    _continue = cont;
    _vacate = vacate;
    _kill = kill;
}

// Null must stay out of the list, since clearRunclasses, summary and encode use each entry without
// testing it.
void QvRunpolicy::addRunclass(QvRunclass* c) {
    if (!c) return;
    c->get_ref("void QvRunpolicy::addRunclass(QvRunclass*)");
    _classes.push_back(c);
}

void QvRunpolicy::clearRunclasses() {
    for (QvRunclass* c : _classes) c->rel_ref("void QvRunpolicy::clearRunclasses()");
    _classes.clear();
}

// Builds one text from the whole policy. The three numbers form the first line, such as "4 -1 0",
// and the six texts follow, an empty one still taking its line. Each class then adds a line with
// its job limit directly before its name: limit 2, name "short" and steps "a" and "b" give "2short
// a b".
string QvRunpolicy::summary() {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%d %d %d", _max_tasks, _dstg_max_tasks, _prestarted);
    string t = buf;
    const string* texts[] = {&_start, &_suspend, &_continue, &_vacate, &_kill, &_machine_mode};
    for (const string* x : texts) {
        t += "\n";
        t += *x;
    }
    for (QvRunclass* c : _classes) {
        // Only numbers go through the fixed buffer; names and expressions of any length are
        // appended to the string directly.
        std::snprintf(buf, sizeof buf, "\n%d", c->get_max_jobs_per_class());
        t += buf;
        t += c->get_name();
        const Vector<string>& steps = c->get_running_steps();
        for (int i = 0; i < steps.size(); ++i) {
            t += " ";
            t += steps[i];
        }
    }
    return t;
}

int QvRunpolicy::encode(QvStream& s) {
    using namespace qv_attr;
    if (!(putString(s, QV_VarRunpolicyStart, _start) && putString(s, QV_VarRunpolicySuspend, _suspend) &&
          putString(s, QV_VarRunpolicyContinue, _continue) && putString(s, QV_VarRunpolicyVacate, _vacate) &&
          putString(s, QV_VarRunpolicyKill, _kill) && putString(s, QV_VarRunpolicyMachineMode, _machine_mode) &&
          putInt(s, QV_VarRunpolicyMaxTasks, _max_tasks) && putInt(s, QV_VarRunpolicyDstgMaxTasks, _dstg_max_tasks) &&
          putInt(s, QV_VarRunpolicyPrestartedStarters, _prestarted)))
        return 0;
    // The header announces how many objects follow, and the decoding side reads exactly that many,
    // so every class in the list has to be routed after it.
    if (!putObjectArrayHeader(s, QV_VarRunpolicyClasses, (int)_classes.size())) return 0;
    for (QvRunclass* c : _classes)
        if (!c->route(s)) return 0;
    return 1;
}

int QvRunpolicy::decode(QV_Specification id, QvStream& s) {
    using namespace qv_attr;
    static const char* const who = "int QvRunpolicy::decode(QV_Specification, QvStream&)";
    switch ((int)id) {
    case QV_VarRunpolicyStart: return getString(s, id, _start);
    case QV_VarRunpolicySuspend: return getString(s, id, _suspend);
    case QV_VarRunpolicyContinue: return getString(s, id, _continue);
    case QV_VarRunpolicyVacate: return getString(s, id, _vacate);
    case QV_VarRunpolicyKill: return getString(s, id, _kill);
    case QV_VarRunpolicyMachineMode: return getString(s, id, _machine_mode);
    case QV_VarRunpolicyMaxTasks: return getInt(s, id, _max_tasks);
    case QV_VarRunpolicyDstgMaxTasks: return getInt(s, id, _dstg_max_tasks);
    case QV_VarRunpolicyPrestartedStarters: return getInt(s, id, _prestarted);
    case QV_VarRunpolicyClasses: {
        int n = 0;
        if (!getObjectArrayHeader(s, id, n)) return 0;
        // The received classes, each with a reference until the policy takes them.
        std::vector<RefHold<QvRunclass>> got;
        for (int i = 0; i < n; ++i) {
            int type = 0;
            if (!s.route(type)) return 0;
            if (type == QV_NullType) continue;
            if (type != QV_RunclassType) {
                dprintfx(D_ALWAYS, "%s: A run policy received an object of type %d (%s) as a class.\n",
                         dprintf_command(), type, type_to_string(type));
                return 0;
            }
            // The hold is created before the class is read, so a failed route gives the new class
            // back on return.
            got.emplace_back(new QvRunclass, who);
            if (!got.back()->route(s)) return 0;
        }
        // The old classes go only once the whole array has been read; an error before this point
        // leaves them in place. The received ones are always new objects, even under a known name,
        // so a class pointer kept from earlier needs its own reference to outlast this. Pushing
        // directly instead of calling addRunclass hands over the reference already held.
        clearRunclasses();
        for (RefHold<QvRunclass>& c : got) _classes.push_back(c.release());
        return 1;
    }
    default: return Context::decode(id, s);
    }
}

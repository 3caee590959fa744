// Step: a step of a job as the job managers report it: its state (with the
// state before it and the time of the change), its times, completion date
// and code, flag word, resource usage, its nodes and the machines they use,
// and its lock.
//
// The state setter keeps the state it replaces as the previous state and
// stamps the time of the change. The machine list is the distinct machines
// of the nodes in node order (refreshMachineList rebuilds it; a decoded step
// builds it itself). Changes are made under the step's lock held for writing;
// a step routed inside its job's step list is read under its lock held for
// reading (contextReadLock), so nobody may route its job while holding that
// step's lock for writing.
#ifndef QV_STEP_H
#define QV_STEP_H

#include <time.h>

#include "JobStep.h"
#include "JobTypes.h"
#include "Node.h"
#include "Semaphore.h"
#include "UiList.h"

class QvMachine;

// Bits of a step's flag word.
enum {
    STEP_FLAG_USER_HOLD = 0x10,
    STEP_FLAG_SYSTEM_HOLD = 0x800A
};

class Step : public JobStep {
public:
    typedef UiList<Node>::cursor_t NodeCursor;
    typedef UiList<QvMachine>::cursor_t MachineCursor;

    Step();
    ~Step() override;

    QV_Type sub_type() override { return QV_StepType; }
    const char* type_name() const override { return "Step"; }

    // ---- state ----
    int state() const { return _state; }
    // Sets the state: the current one becomes the previous, the change time is now.
    void state(int s);
    int prevState() const { return _prev_state; }
    time_t stateChangeTime() const { return (time_t)_state_change_time; }
    const char* stateName() const { return step_state_name(_state); }
    // True while the step holds or is about to hold machines: starting,
    // running, a pending completion, rejection, removal, vacate, preemption
    // or resumption.
    bool isRunningLike() const;

    // ---- times and completion ----
    time_t eligible() const { return (time_t)_eligible_time; }
    void eligible(time_t t) { _eligible_time = (long)t; }
    time_t dispatchTime() const { return (time_t)_dispatch_time; }
    void dispatchTime(time_t t) { _dispatch_time = (long)t; }
    time_t startTime() const { return (time_t)_start_time; }
    void startTime(time_t t) { _start_time = (long)t; }
    time_t completed() const { return (time_t)_completion_date; }
    void completed(time_t t) { _completion_date = (long)t; }
    int rc() const { return _completion_code; }
    void rc(int v) { _completion_code = v; }
    int flags() const { return _flags; }
    void flags(int v) { _flags = v; }
    // The step's parallel mode (parallel_mode: serial 0, parallel 1, PVM 2, ...).
    int stepMode() const { return _mode; }
    void stepMode(int v) { _mode = v; }
    int userHold() const { return (_flags & STEP_FLAG_USER_HOLD) != 0; }
    int systemHold() const { return (_flags & STEP_FLAG_SYSTEM_HOLD) != 0; }
    rusage64& stepUsage() { return _usage; }
    // The completion code a data-staging step leaves for its job; -1 until set.
    int dstgExitCode() const { return _dstg_exit_code; }
    // A data-staging step (in or out) that has a completion date keeps its
    // completion code as its data-staging exit code; other steps are unchanged.
    void setExitCodeForDstgSteps();

    // ---- nodes (the step holds a reference on each) ----
    void addNode(Node* n);
    void clearNodes();
    int nodeCount() const { return _nodes.size(); }
    Node* getFirstNode(NodeCursor& cur) { return _nodes.first(cur); }
    Node* getNextNode(NodeCursor& cur) { return _nodes.next(cur); }

    // ---- machines (the step holds a reference on each) ----
    // Rebuilds the machine list from the nodes (placeholders are first
    // replaced by the registered machines of their names).
    void refreshMachineList();
    int machineCount() const { return _machines.size(); }
    QvMachine* getFirstMachine(MachineCursor& cur) { return _machines.first(cur); }
    QvMachine* getNextMachine(MachineCursor& cur) { return _machines.next(cur); }

    // ---- lock ("Lock for Step <id>") ----
    void lock(int exclusive, const char* who = __builtin_FUNCTION(), int line = __builtin_LINE());
    void unlock(const char* who = __builtin_FUNCTION(), int line = __builtin_LINE());
    // The step's lock is its context lock (a context's own lock, unused otherwise).
    Semaphore& stepLock() { return context_lock; }
    string lockName() const;
    void contextLock(QvStream*) override;
    void contextReadLock(QvStream*) override;
    void contextUnLock(QvStream*) override;

    // ---- routing ----
    // Decoding ends with verify_content(), which rebuilds the machine list.
    int route(QvStream& s) override;
    int verify_content() override;
    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;
    using JobStep::fetch;
    Element* fetch(QV_Specification id) override;

    static Context* createNew() { return new Step; }
    static Step* make() { return new Step; }

private:
    static const qv_job::Attr<Step>* attrs(int& n);
    void clearMachineList();
    int lockValue() const;

    int _state;
    int _prev_state;
    long _state_change_time;
    long _eligible_time;
    long _dispatch_time;
    long _start_time;
    long _completion_date;
    int _completion_code;
    int _flags;
    int _dstg_exit_code;
    int _mode = 0;
    rusage64 _usage;
    UiList<Node> _nodes;
    UiList<QvMachine> _machines;
};

#endif

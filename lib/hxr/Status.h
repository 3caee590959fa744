// Status: the state of a job step on one machine, as the step's cluster
// attribute carries it: the state and the one before it, flags, the dispatch,
// start and completion times, the exit code, messages, and the resource usage
// of the starter and of the step. It and its Rusage members sit in hxr, not
// with the steps in job: they belong to the cluster's data model, whose
// cluster attribute (QvClusterAttribute) holds one Status per machine.
#ifndef QV_STATUS_H
#define QV_STATUS_H

#include <cstdint>

#include "Context.h"
#include "QvString.h"
#include "Rusage.h"
#include "UiList.h"

class Status : public Context {
public:
    Status();
    ~Status() override;

    QV_Type sub_type() override { return QV_StatusType; }
    const char* type_name() override { return "Status"; }
    const char* type_name() const override { return "Status"; }

    // The state's text: "IDLE", "PENDING", "STARTING", "RUNNING", ...;
    // "UNKNOWN" outside the table.
    static const char* stateName(int state);
    const char* stateName() const { return stateName(_state); }

    int state() const { return _state; }
    // Keeps the current state as the previous one.
    void setState(int s);
    int prevState() const { return _prev_state; }
    int flags() const { return _flags; }
    void setFlags(int f) { _flags = f; }
    int64_t dispatchTime() const { return _dispatch_time; }
    void setDispatchTime(int64_t t) { _dispatch_time = t; }
    int64_t startTime() const { return _start_time; }
    void setStartTime(int64_t t) { _start_time = t; }
    int64_t completionTime() const { return _completion_time; }
    void setCompletionTime(int64_t t) { _completion_time = t; }
    int exitCode() const { return _exit_code; }
    void setExitCode(int c) { _exit_code = c; }
    // The messages, in order (the list owns its texts).
    UiList<string>& messages() { return _messages; }
    void addMessage(const string& m) { _messages.insert_last(new string(m)); }
    void clearMessages();
    Rusage& starterUsage() { return _starter_usage; }
    Rusage& stepUsage() { return _step_usage; }

    int encode(QvStream& s) override;
    int decode(QV_Specification id, QvStream& s) override;
    int routeFastPath(QvStream& s) override;

private:
    Status(const Status&) = delete;
    Status& operator=(const Status&) = delete;

    int _state;
    int _prev_state;
    int _flags;
    int64_t _dispatch_time;
    int64_t _start_time;
    int64_t _completion_time;
    int _exit_code;
    UiList<string> _messages;
    Rusage _starter_usage;
    Rusage _step_usage;
};

#endif

// Power-state control through the power command: the transition table and
// the reasons for refusals, whether a node may be suspended at all, the
// power command's lines, the child that runs it and the parsing of what it
// prints, recording power states on machines, waiting for woken nodes, and
// the suspend and wake pass that the change power mode request (258) runs.
//
// Everything here reaches the daemon through PowerHost; machines are looked
// up by name and changed under their own lock, which is never held while
// the power command runs or while waiting. Times and waits are of the power
// clock (Clock::power()).
#ifndef QV_RESMGR_POWERCONTROL_H
#define QV_RESMGR_POWERCONTROL_H

#include <map>
#include <string>

#include "PowerStates.h"
#include "QvString.h"
#include "SimpleVector.h"
#include "Vector.h"

class PowerHost;
class QvMachine;

// A power command's results: host name (fully qualified) -> its text, in
// host order. kTrundixFailed holds the whole output of a command that
// failed as a whole.
typedef std::map<std::string, std::string> PowerResults;
extern const char* const kTrundixFailed;

// The power command's time limit in seconds, above its own "-w 120": a
// command still running after it is killed and has failed as a whole.
const int kPowerCommandLimit = 300;

// 0 when `op` may start from `state`, else the reason code (getReason).
int checkNodeState(int op, int state);
void getReason(int code, string& text);
// The host list argument: each name cut before its first ".", joined by ",".
void stripNodeName(const SimpleVector<string>& hosts, string& out);
// A power command line as its arguments; its text form joins them by blanks.
string cmdText(const SimpleVector<string>& line);
// Parses "host: text" lines into `results` (hosts fully qualified); 0.
int parseCmdResult(const string& output, PowerResults& results);
// 0 when the output of a failed command is host lines: the word before its
// first colon is a short name of the command's host list (its second
// argument); the lines are then parsed into `results`. -1 otherwise.
int parseFailedCmdResult(const SimpleVector<string>& line, const string& output, PowerResults& results);
// The wait of chk_wakeup_timeout: 5-second polls of the power clock.
const int kWakePollSeconds = 5;
const int kWakePolls = 25;
// The SUSPEND_WAIT delay of AddPowerChkList, in seconds: 1 to 10 minutes,
// else 60 seconds.
int suspendWaitSeconds(const char* text);

// The operations on the power state of machines and the power command.
class PowerControl {
public:
    // `program`: the power command (the daemon's fixed QV_TRUNDIX_PATH);
    // `limit_s`: its time limit.
    PowerControl(PowerHost& host, const string& program, int limit_s = kPowerCommandLimit);

    // Whether a node may ever be suspended.
    bool S3Capable(const string& name, QvMachine* machine);
    // Whether the power command is there and recent enough (the -v check).
    int check_trundix();
    // Whether the toolkit's daemon runs: a root process named pravikd.
    static int check_pravikd(const char* proc_dir = "/proc");

    // The suspend (op 0) or wake (op 1) line for a host list argument, with
    // the cluster's suspend action; the state query line.
    void composeCmdStr(int op, const string& hostlist, SimpleVector<string>& line);
    void stateCmdStr(const string& hostlist, SimpleVector<string>& line);
    // Runs a line; the wait status (-1: no child, or killed at the limit).
    int ForkProcRunCmd(const SimpleVector<string>& line, string& output);
    int GetPowerState(const SimpleVector<string>& line, PowerResults& results);
    int ChangePowerState(const SimpleVector<string>& line, int op, PowerResults& results);
    // Records the states of a state query and reports them (259).
    void SetPowerStates(const PowerResults& results);
    // Writes `state` on every named machine (pending flag set for the two
    // pending states, else cleared).
    void chg_power_state(const Vector<string>& nodes, int state);
    // Waits until the nodes are PowerWorking; returns (and removes from
    // `nodes`) those that did not get there.
    Vector<string> chk_wakeup_timeout(Vector<string>& nodes);

    // Whether a suspend or wake this daemon started is under way for a node.
    static bool pending(const string& node);
    static void setPending(const string& node, bool on);

    const string& program() const { return program_; }

private:
    PowerHost& host_;
    string program_;
    int limit_s_;
};

// The pass over a list of nodes for one operation, with its user's filters,
// messages and ending.
struct PowerPass {
    // Per node, under the machine's write lock, before the state checks: 0
    // goes on, a reason code refuses the node, -1 skips it silently.
    virtual int filter(QvMachine* machine, const string& name, int op) {
        (void)machine;
        (void)name;
        (void)op;
        return 0;
    }
    // A refusal with the reason text.
    virtual void refused(const string& name, int reason, const string& text);
    virtual const char* pendingMessage() { return "%s: Update CM with the nodes' latest power state pending(%d).\n"; }
    virtual void failed(const string& text);
    // After the selection: false abandons the pass (every accepted node
    // goes back to its state before, nothing is reported or run).
    virtual bool proceed() { return true; }
    // A host reported with "Error" after the command ran.
    virtual void hostError(const string& name, const string& text) {
        (void)name;
        (void)text;
    }
    virtual ~PowerPass() {}

    // Filled by run(): the accepted nodes, their states before and the
    // states reported, the nodes that the command ran for without an error.
    Vector<string> accepted{0, 5};
    Vector<int> previous{0, 5};
    Vector<int> states{0, 5};
    Vector<string> success{0, 5};
    Vector<string> errors{0, 5};
    bool command_failed = false;
    bool abandoned = false;
    string failure_text;
    PowerResults results;

    // Steps 1 to 7: selection and marks, the pending report, the command
    // and its outcome; for a suspend the success list becomes `suspended`
    // and the outcome is reported. A wake stops after the outcome of the
    // command (the caller's ending follows). Returns the number of nodes
    // accepted.
    int run(PowerControl& pc, const Vector<string>& nodes, int op, int suspended = PowerAutoS3);
};

// Thread body: waits SUSPEND_WAIT, then adds the hosts (a heap
// Vector<string>, taken over) to the policy check list.
void AddPowerChkList(void* hosts);

// Reports host states to the central manager (259).
void reportPowerStates(const Vector<string>& nodes, const Vector<int>& states);
void reportPowerState(const Vector<string>& nodes, int state);

#endif

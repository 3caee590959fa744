// ScheddSim: a stand-in schedd for the resource manager. It connects from
// its own address (127.0.0.x) and reports its jobs as a schedd does:
//   203 RmApiEvent   the int type id of a job event object, then the event
//                    in its fast-path encoding; the resource manager answers
//                    with the int 0 (docs/wire.md)
//   235 JobEligible  a step id and the step's new eligibility time; no reply
// The job objects and events are built and encoded with the core library's
// job model, as a schedd linking that library would.
#ifndef QVSIM_SCHEDDSIM_H
#define QVSIM_SCHEDDSIM_H

#include <time.h>

#include <functional>
#include <string>
#include <vector>

class Job;
class Step;
class RmEvent;

namespace qvsim {

// A step as the stand-in describes it.
struct SimStep {
    std::string name = "0";
    int number = 0;
    int state = 0;       // a StepState
    int flags = 0;       // the step's flag word (holds: 0x10 user, 0x8 system)
    int mode = 0;        // 0 serial, 1 parallel, 2 PVM
    std::string job_class = "small";
    std::string group = "No_Group";
    std::string account;
    long image_size = 1;  // kilobytes
    time_t dispatch_time = 0;
    time_t completion_date = 0;
    int completion_code = 0;
    std::string iwd, input, output, error, comment, shell;
    // The nodes: each a list of machine names.
    std::vector<std::vector<std::string>> nodes;
    // Sets whatever else the step should carry (its variables, tasks,
    // requirements, ...) on the step object once the fields above are in.
    std::function<void(Step&)> fill;
};

// A job as the stand-in describes it; its id is "<submit host>.<number>".
struct SimJob {
    std::string submit_host = "h";
    int number = 1;
    std::string name;      // "" means the id
    std::string owner = "alice";
    int uid = 1000;
    std::string unix_group = "users";
    int gid = 100;
    std::string schedd;    // the job's schedd host
    time_t queue_date = 0;
    std::vector<SimStep> steps;

    std::string id() const { return submit_host + "." + std::to_string(number); }
    std::string stepId(size_t i) const { return id() + "." + std::to_string(steps[i].number); }
};

// The queue figures a stand-in schedd reports with its state (19).
struct SimScheddFigures {
    int total = 0, idle = 0, pending = 0, starting = 0, running = 0, unexpanded = 0, held = 0, removed = 0,
        remove_pending = 0, completed = 0;
    int submit_only = 0;
};

class ScheddSim {
public:
    // The resource manager's stream port on `host`; reports leave from `source`.
    ScheddSim(const std::string& host, int port, const std::string& source);

    // Each sends one event on a connection of its own: the acknowledgement
    // (0), or -1 when the event could not be sent or no acknowledgement came.
    int addJob(const SimJob& j);
    int deleteJob(const std::string& job_id);
    int changeState(const std::string& step_id, int state, time_t completion_date = 0, int completion_code = 0);
    int updateJobs(const std::vector<SimJob>& jobs);  // all jobs (replace)
    int updateStep(const SimJob& j, size_t step);
    int changeJobMgr(const std::string& old_id, const std::string& new_id, const std::string& new_mgr);
    // Command 235: true when it was written whole.
    bool jobEligible(const std::string& step_id, int when);
    // Command 258 as a schedd asks it (kind 2, from a reserved port): the
    // hosts the job cannot have; false when no answer came.
    bool changePowerMode(int mode, const std::vector<std::string>& hosts, std::vector<std::string>& failed,
                         int from = 2, int timeout_ms = 60000);

    // Any event object (the caller keeps it); and a body with a type id that
    // is no event: true when the connection was closed without an answer.
    int sendEvent(RmEvent* e);
    bool sendForeignType(int type_id);

    // A new job object (one reference for the caller).
    static Job* makeJob(const SimJob& j);

    // ---- schedd tracking (ScheddTrackSim.cpp) ----
    // 22: the start of the job key range, -1 when no answer came in time
    // (a fenced schedd, a key set that could not be given).
    int reset(int timeout_ms = 15000);
    // 19: a report of the schedd's machine (named `name`, else the source
    // address) in schedd state `schedd_state` (0 running, 2 draining, ...)
    // with its queue figures.
    bool report(int schedd_state, const std::string& name = "", const SimScheddFigures& figures = {});
    // 24: the schedd shuts down.
    bool shutdown();
    // 14: the running public schedds; false when no whole answer came.
    bool activeSchedds(std::vector<std::string>& names);

    const std::string& lastError() const { return error_; }

private:
    int connect();

    std::string host_;
    int port_;
    std::string source_;
    std::string error_;
};

// ProxySchedd: a schedd's side of the user proxy (docs/wire.md, "User
// proxy"): starts the proxy on two pipes, plays a script (credential, job
// command file, lists, file bodies) and records everything it gets, one
// line per item, decoding the job object with the job model.
struct ProxyScript {
    std::vector<std::string> argv;  // the proxy's command line, argv[0] its path
    std::vector<std::string> env;   // its whole environment (NAME=VALUE)
    bool init = false;              // the run starts with the root instance (-i)
    bool credential = false;        // -i: send this credential ...
    bool foreign = false;           // ... or an object of another type
    std::string user, group;
    int uid = -1, gid = -1;
    bool inspect = false;  // after the ready int: the proxy's ids, groups, session, environment, argv
    bool parse = false;    // -p: send `jcf` as the job command file
    std::string jcf;
    std::string mode;  // "-r", "-w", "-rw", "-d" or "" (no lists)
    std::vector<std::string> sources, dests, deletes;
    bool bad_lists = false;           // an undecodable list in place of the first
    std::vector<std::string> bodies;  // -w: the file sent for each destination
    long cut_at = -1;                 // -w: the first body stops after this many bytes ...
    bool term = false;                // ... then SIGTERM to the proxy (else the pipe is closed)
    std::string receive_dir;          // -r: each body received is stored as <dir>/<index>
    std::string errors_to;            // the proxy's standard error goes to this file (else the caller's)
};

struct ProxyRecord {
    std::vector<std::string> got;  // "ready 1", "message <text>", "flag 1", "job ...", "final 0", ...
    int status = -1;               // the proxy's exit status (128 + n for signal n)
    int pid = -1;
    std::string text() const;  // the lines joined, each ending in a newline
};

class ProxySchedd {
public:
    static ProxyRecord run(const ProxyScript& script);
    // The script of a file of directives, one a line ("arg -f", "env A=B",
    // "credential USER UID GROUP GID", "foreign", "inspect", "parse FILE",
    // "mode -rw", "source F", "dest F", "delete F", "badlists", "body F",
    // "cut N", "term", "receive DIR", "errors FILE", "init"); false with `why` on a bad line.
    static bool readScript(const std::string& path, ProxyScript& out, std::string& why);
};

}  // namespace qvsim

#endif

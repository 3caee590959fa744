// Process: one child process, started by the process manager (ProcessMgr)
// from an argument vector, never through a shell. A child started with
// spawnl or open is reaped by the manager: its wait status is kept here,
// terminated() runs and the exit event is posted (post_ready) when it ends. A
// child started with the two-argument spawnv is the caller's to wait for
// (waitpid on getProcessId()).
//
// In the child, before the program: signal dispositions back to default and
// no signal blocked, the requested descriptors as 0, 1 and 2, every other
// descriptor closed on exec, a clean environment when the parent is
// privileged (see ProcessMgr), then initialize(), then execIt(). When the
// program cannot be started exec_failure() runs in the child (errno tells
// why), the child ends with status 127 and the start reports failure: -1
// with errno set, the child already reaped, the exit event not posted.
#ifndef QV_PROCESS_H
#define QV_PROCESS_H

#include <sys/types.h>

#include "Condition.h"
#include "Mutex.h"
#include "QvString.h"

class FileDesc;
class SynchronizationEvent;

enum spawn_type_bit { SPAWNV = 1, SPAWNVE = 2, SPAWNVP = 4, SPAWNPENV = 8 };

// A recorded start request. The texts are the request's own copies; the
// event and the descriptors are borrowed.
class ProcessArgs {
public:
    ProcessArgs(int type, SynchronizationEvent* event, int descriptor_count, FileDesc** descriptors,
                const char* path, char* const argv[], char* const envp[]);
    ~ProcessArgs();

    int _spawn_type;
    int _spawn_rc;
    SynchronizationEvent* _sync_event;
    int _descriptor_count;          // -1: the child keeps the parent's 0, 1 and 2
    FileDesc** _descriptor_array;   // entry i becomes the child's descriptor i (null: /dev/null)
    char* _command;
    char** _arg_array;              // null-ended
    char** _env_array;              // null-ended, or null for the inherited (or clean) one
    int _reaped_by_manager;         // the manager waits for the child and posts the event
    FileDesc** _pipes;              // open(): receives the parent's ends of three pipes

private:
    ProcessArgs(const ProcessArgs&) = delete;
    ProcessArgs& operator=(const ProcessArgs&) = delete;
};

class Process {
public:
    Process();
    virtual ~Process();

    // Replaces the process image with the recorded program (execv, or execve
    // with a recorded environment); returns only on failure, with its result.
    virtual int execIt();
    // Runs in the parent when no child could be made (pipes or fork failed).
    virtual void init_failure();
    // Runs in the child before the program; may change ids, groups, the
    // environment. It may end the child with _exit.
    virtual void initialize();
    // Runs in the child when the program cannot be started; errno is the
    // cause. The default writes "<program>: cannot execute: <reason>" to 2.
    virtual void exec_failure();
    // Runs in the parent (on the manager's reaper thread) once the child has
    // been reaped, before the exit event is posted.
    virtual void terminated();

    // Starts `path` with the arguments that follow (argv[0] first, ended by a
    // null pointer). `descriptor_count` entries of `descriptors` become the
    // child's descriptors 0..n-1; -1 (or no array) keeps the parent's 0, 1, 2.
    // Returns the child's pid, or -1 with errno set.
    int spawnl(SynchronizationEvent* exit_event, int descriptor_count, FileDesc** descriptors, const char* path,
               ...) __attribute__((sentinel));
    int spawnv(SynchronizationEvent* exit_event, int descriptor_count, FileDesc** descriptors, const char* path,
               char* const argv[]);
    // As spawnv above without an event, and not reaped by the manager: the
    // caller waits with waitpid. Returns the pid or -1.
    int spawnv(const char* path, char* const argv[]);

    // Starts `path` (arguments as for spawnl) with its standard input, output
    // and error on pipes: pipes[0] writes to the child's input, pipes[1] and
    // pipes[2] read its output and error; the caller owns the three FileDesc.
    // Returns 0, or -1 with errno set (pipes[] then all null).
    int open(SynchronizationEvent* exit_event, FileDesc** pipes, const char* path, ...) __attribute__((sentinel));
    int openv(SynchronizationEvent* exit_event, FileDesc** pipes, const char* path, char* const argv[]);

    // Sends `sig` to the child while it has not been reaped: 0, or -1 with
    // errno (ESRCH when there is no child).
    int kill(int sig);

    // Waits until a manager-reaped child has ended; returns its wait status,
    // or -1 when there is no such child.
    int waitForExit();

    // Reads what is left on a child's standard-error pipe into `text`
    // (appended), until end of file when `to_eof` is nonzero, else only what
    // is there now. Returns the count of bytes read, -1 on a read error.
    static int reportStdErr(FileDesc* pipe, const char* program, int to_eof, string& text);

    // The SIGCHLD handler the framework's signal thread runs: wakes the
    // process manager's reaper.
    static void handle(int sig);

    int getProcessId();
    int getStatus();        // the wait status, valid once hasEnded()
    int hasEnded();
    int exitCode();         // WEXITSTATUS, -1 when ended by a signal or running
    int termSignal();       // the ending signal, 0 when none
    int coreDumped();
    const char* command();  // the recorded program, "" when none

    // Data as the process manager keeps it; guarded by _mtx.
    int _pid;               // -1 when there is no child
    int _status;            // wait status of the ended child
    ProcessArgs* _args;
    Mutex _mtx;
    Condition _cnd;         // broadcast when the child has ended and been posted
    int _initial_code;
    int _ended;             // the child has been reaped
    int _registered;        // the manager's table holds this object
    int _posting;           // the manager is running terminated() and the post

private:
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    int start(ProcessArgs* request);
};

#endif

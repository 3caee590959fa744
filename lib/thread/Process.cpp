/*
 * Starts a child process and keeps the record of how it ended. The spawn and open variants copy
 * their arguments into a ProcessArgs, which start() stores in _args before handing the object to
 * ProcessMgr::spawn(). The manager later fills in _status, _ended and _posting under _mtx, and the
 * getters, kill() and waitForExit() read them under the same mutex. The request stays in _args
 * until the next start or the destructor, since the manager reads the exit event from it when the
 * child ends.
 */
#include "Process.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FileDesc.h"
#include "ProcessMgr.h"
#include "Semaphore.h"

namespace {

char* copyText(const char* s) { return s ? strdup(s) : 0; }

char** copyVector(char* const v[]) {
    if (!v) return 0;
    size_t n = 0;
    while (v[n]) ++n;
    // The extra zeroed slot is the ending null: for {"ls", "-l", 0} n is 2 and three slots are
    // allocated. freeVector() relies on it to stop.
    char** out = (char**)std::calloc(n + 1, sizeof(char*));
    if (!out) return 0;
    for (size_t i = 0; i < n; ++i) out[i] = strdup(v[i]);
    return out;
}

void freeVector(char** v) {
    if (!v) return;
    for (char** p = v; *p; ++p) std::free(*p);
    std::free(v);
}

// The null-ended argument list that follows `path` in a variadic call.
std::vector<char*> collectArgs(va_list ap) {
    std::vector<char*> args;
    for (;;) {
        char* a = va_arg(ap, char*);
        // The ending null is stored too, so args.data() can serve directly as an argv. The texts
        // still belong to the caller; ProcessArgs makes the copies.
        args.push_back(a);
        if (!a) break;
    }
    return args;
}

}  // namespace

ProcessArgs::ProcessArgs(int type, SynchronizationEvent* event, int descriptor_count, FileDesc** descriptors,
                         const char* path, char* const argv[], char* const envp[])
    : _spawn_type(type),
      _spawn_rc(0),
      _sync_event(event),
      _descriptor_count(descriptor_count),
      _descriptor_array(descriptors),
      _command(copyText(path)),
      _arg_array(copyVector(argv)),
      _env_array(copyVector(envp)),
      _reaped_by_manager(1),
      _pipes(0) {}

ProcessArgs::~ProcessArgs() {
    std::free(_command);
    freeVector(_arg_array);
    freeVector(_env_array);
}

Process::Process()
    : _pid(-1),
      _status(0),
      _args(0),
      _initial_code(ProcessMgr::manager()->initial_code()),
      _ended(0),
      _registered(0),
      _posting(0) {}

// The order matters: forget() first takes the object out of the table, so no later reap() can pick
// it up, then the wait lets a post() that has already begun finish with it. Only then may _args
// go, as post() reads the event from it. Deleting the object from its own terminated() would wait
// forever.
Process::~Process() {
    ProcessMgr::manager()->forget(this);
    _mtx.lock();
    while (_posting) _cnd.wait(_mtx);
    _mtx.unlock();
    delete _args;
    _args = 0;
}

// Without an argument list the path alone becomes argv. Without a recorded environment execv
// passes on environ, which the child may have replaced with the clean one.
int Process::execIt() {
    if (!_args || !_args->_command) {
        errno = EINVAL;
        return -1;
    }
    char* empty[] = {_args->_command, 0};
    char** argv = _args->_arg_array ? _args->_arg_array : empty;
    if (_args->_env_array) return execve(_args->_command, argv, _args->_env_array);
    return execv(_args->_command, argv);
}

void Process::init_failure() {}

void Process::initialize() {}

// Only async-signal-safe calls: this runs in the child of a threaded process.
void Process::exec_failure() {
    int err = errno;
    const char* prog = (_args && _args->_command) ? _args->_command : "(none)";
    char num[16];
    int n = 0;
    unsigned v = (unsigned)(err < 0 ? -err : err);
    char rev[16];
    do {
        // Digits come out lowest first and are turned round below: 13 gives "31" in rev and "13"
        // in num. Formatting by hand avoids the stdio calls that are not allowed here.
        rev[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v && n < 15);
    for (int i = 0; i < n; ++i) num[i] = rev[n - 1 - i];
    num[n] = 0;
    const char* parts[] = {prog, ": cannot execute, errno = ", num, "\n"};
    for (const char* s : parts) {
        ssize_t ignored = write(2, s, std::strlen(s));
        (void)ignored;
    }
    errno = err;
}

void Process::terminated() {}

// Takes ownership of the request: it is deleted on each early failure, else kept in _args even
// when the spawn fails. errno is set after the delete, which could otherwise change it. Because of
// the wait on _posting, terminated() must not start a new child on its own object.
int Process::start(ProcessArgs* request) {
    if (!request || !request->_command) {
        delete request;
        errno = EINVAL;
        return -1;
    }
    _mtx.lock();
    // The manager may still be posting the previous child's end.
    while (_posting) _cnd.wait(_mtx);
    // Only a child reaped by the manager blocks a new start; for one the caller waits for, _ended
    // is not updated by the manager.
    bool running = _args && _args->_reaped_by_manager && _pid > 0 && !_ended;
    if (running) {
        // One child per object at a time: a second start would lose the first.
        _mtx.unlock();
        delete request;
        errno = EBUSY;
        return -1;
    }
    ProcessArgs* old = _args;
    _args = request;
    _mtx.unlock();
    delete old;
    int rc = ProcessMgr::manager()->spawn(this);
    int err = errno;
    _args->_spawn_rc = rc;
    errno = err;
    return rc;
}

int Process::spawnl(SynchronizationEvent* exit_event, int descriptor_count, FileDesc** descriptors, const char* path,
                    ...) {
    va_list ap;
    va_start(ap, path);
    std::vector<char*> args = collectArgs(ap);
    va_end(ap);
    return spawnv(exit_event, descriptor_count, descriptors, path, args.data());
}

int Process::spawnv(SynchronizationEvent* exit_event, int descriptor_count, FileDesc** descriptors, const char* path,
                    char* const argv[]) {
    return start(new ProcessArgs(SPAWNV, exit_event, descriptors ? descriptor_count : -1, descriptors, path, argv, 0));
}

int Process::spawnv(const char* path, char* const argv[]) {
    ProcessArgs* a = new ProcessArgs(SPAWNV, 0, -1, 0, path, argv, 0);
    // Must be cleared before start(), because registerChild() reads it to decide whether the pid
    // enters the table.
    a->_reaped_by_manager = 0;
    return start(a);
}

int Process::open(SynchronizationEvent* exit_event, FileDesc** pipes, const char* path, ...) {
    va_list ap;
    va_start(ap, path);
    std::vector<char*> args = collectArgs(ap);
    va_end(ap);
    return openv(exit_event, pipes, path, args.data());
}

int Process::openv(SynchronizationEvent* exit_event, FileDesc** pipes, const char* path, char* const argv[]) {
    if (!pipes) {
        errno = EINVAL;
        return -1;
    }
    // Cleared before the start, so that a failure at any later step leaves the caller with three
    // nulls.
    pipes[0] = pipes[1] = pipes[2] = 0;
    ProcessArgs* a = new ProcessArgs(SPAWNV, exit_event, 3, 0, path, argv, 0);
    a->_pipes = pipes;
    int rc = start(a);
    return rc < 0 ? -1 : 0;
}

int Process::kill(int sig) {
    _mtx.lock();
    int rc;
    if (_pid <= 0 || _ended) {
        errno = ESRCH;
        rc = -1;
    } else {
        // The manager reaps only under this mutex, so the pid cannot have
        // been given to another process yet.
        rc = ::kill(_pid, sig);
    }
    int err = errno;
    _mtx.unlock();
    errno = err;
    return rc;
}

int Process::waitForExit() {
    _mtx.lock();
    // Covers an object that was never started and a child the caller must wait for itself. After a
    // failed program start _ended is set, so the stored status is returned at once. The loop also
    // waits for _posting, so terminated() and the event post are over on return; calling this from
    // the object's own terminated() would never return.
    if (!_registered && !_ended) {
        _mtx.unlock();
        return -1;
    }
    while (!_ended || _posting) _cnd.wait(_mtx);
    int st = _status;
    _mtx.unlock();
    return st;
}

int Process::reportStdErr(FileDesc* pipe, const char* /*program*/, int to_eof, string& text) {
    if (!pipe || !pipe->isOpen()) return 0;
    int total = 0;
    char buf[4096];
    for (;;) {
        if (!to_eof && pipe->wait(false, 0) <= 0) break;
        ssize_t n = pipe->read(buf, sizeof buf);
        // Bytes already appended to the text take precedence over the error: a failure after 4096
        // bytes returns 4096, and -1 means that nothing was read.
        if (n < 0) return total > 0 ? total : -1;
        if (n == 0) break;
        text += string(buf, (int)n);
        total += (int)n;
    }
    return total;
}

void Process::handle(int) { ProcessMgr::childExited(); }

int Process::getProcessId() {
    _mtx.lock();
    int p = _pid;
    _mtx.unlock();
    return p;
}

int Process::getStatus() {
    _mtx.lock();
    int s = _status;
    _mtx.unlock();
    return s;
}

int Process::hasEnded() {
    _mtx.lock();
    int e = _ended;
    _mtx.unlock();
    return e;
}

int Process::exitCode() {
    _mtx.lock();
    // The two macros split one status word. On Linux 0x0300 is exit code 3, so this gives 3 and
    // termSignal() 0; 139 is signal 11 with the core flag, so this gives -1, termSignal() 11 and
    // coreDumped() 1.
    int rc = (_ended && WIFEXITED(_status)) ? WEXITSTATUS(_status) : -1;
    _mtx.unlock();
    return rc;
}

int Process::termSignal() {
    _mtx.lock();
    int rc = (_ended && WIFSIGNALED(_status)) ? WTERMSIG(_status) : 0;
    _mtx.unlock();
    return rc;
}

int Process::coreDumped() {
    _mtx.lock();
    int rc = (_ended && WIFSIGNALED(_status) && WCOREDUMP(_status)) ? 1 : 0;
    _mtx.unlock();
    return rc;
}

const char* Process::command() { return (_args && _args->_command) ? _args->_command : ""; }

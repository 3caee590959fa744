// The client side of starting a job step's tasks and sshds through the
// startd of another machine (qvspawn), and the relay of a task's output.
#ifndef QV_TASKSPAWN_H
#define QV_TASKSPAWN_H

// Asks the startd of `host` to start `command` as a task of step `step`
// (`stdio` is the stdio flag, docs/wire.md). A descriptor above 0 carrying
// the task's output until its end; -9 the step has already terminated on the
// host, -8 the step was not found there, -7 all its tasks have started there,
// -2 no answer from the startd (or `host` is no machine of the cluster); any
// other negative code is the startd's own.
int qv_spawn_mpich_task(const char* host, const char* step, const char* command, int stdio);

// Hands an error text to the launcher that started this program as its
// remote shell: the launcher reads it on standard error.
void qv_spawn_mpich_error(const char* text);

// Asks the startd of `host` to start an sshd for step `step`: its port, -1
// when the step id is missing or empty, -3 when the host is missing, -2 when
// no answer came (or `host` is no machine of the cluster), else the startd's
// negative code.
int spawn_sshd(const char* host, const char* step);

// Passes what `in` delivers to descriptor `out` until the end of file, a
// read or write error, or `timeout_ms` without data (none when 0 or less);
// the number of bytes passed on, -1 when the wait itself failed. Every byte
// read is written: short writes continue, an interrupted call is made again
// and a full non-blocking `out` is waited for.
long long relayDescriptor(int in, int out, int timeout_ms);
long long transferToStdout(int fd, int timeout_ms);

#endif

/*
 * Starts tasks and sshds on other machines of the cluster and copies data between descriptors.
 * Both start functions go the same way: check the arguments, find the machine object, queue a
 * transaction on its startd queue and drain that queue, so the call is synchronous. The answer
 * arrives in local variables preset to a failure code, which is what the caller gets when nothing
 * fills them in. The relay functions stand apart and work on any descriptor, including the one a
 * started task delivers.
 */
#include "TaskSpawn.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include "Dprintf.h"
#include "Machine.h"
#include "MachineQueue.h"
#include "ResourceManagerApiProcess.h"
#include "SpawnSSHDOutboundTransaction.h"
#include "SpawnTaskOutboundTransaction.h"

namespace {

// The client process object (made once, kept until exit) with the startd's
// port known to the queues.
ResourceManagerApiProcess* clientProcess() {
    ResourceManagerApiProcess* process = ResourceManagerApiProcess::theApiProcess;
    if (!process) {
        process = new ResourceManagerApiProcess;
        process->loadConfiguration();
        // The port comes from the configuration, so loadConfiguration has to run first, and both
        // have to be done before a transaction is queued.
        process->setDaemonPort(QUEUE_STARTD, SockStream, process->startdPort());
    }
    return process;
}

// The machine object of `host` when it is a machine of the cluster's
// configuration, else null: nothing is sent to a host the cluster does not
// name.
Machine* clusterMachine(const char* host) {
    ResourceManagerApiProcess* process = clientProcess();
    const Vector<string>& machines = process->configuredMachines();
    string name(host);
    bool configured = false;
    // Stops at the first match; nameCompare gives 0 for equal names.
    for (int i = 0; i < machines.size() && !configured; ++i) configured = Machine::nameCompare(machines[i], name) == 0;
    if (!configured) {
        dprintfx(D_ALWAYS, "%s: %s is not a machine of the cluster.\n", dprintf_command(), host);
        return nullptr;
    }
    // Looks for an existing entry first, so find_or_add is called just for a configured machine
    // that the lookup does not return.
    Machine* m = Machine::get_machine(name);
    // The registry's entry lives until exit, as the process object does.
    return m ? m : Machine::find_or_add(name, 1);
}

// Hands `t` to the startd queue of `m` and returns once it has run with its
// retries.
void runOnStartdQueue(Machine* m, OutboundTransAction* t) {
    // Draining before the return matters because the transactions report into the callers' local
    // variables. If queueing fails, nothing is drained and those variables keep their preset
    // codes.
    if (m->queueStartd(t)) m->getQueue(QUEUE_STARTD)->drain();
}

// Writes all `n` bytes or returns false; zero bytes succeed without a write. After a failure some
// of the data may already be out.
bool writeAll(int out, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(out, p, n);
        // A short write moves on by what was taken: 3000 of 8192 bytes leaves 5192 for the next
        // round.
        if (w > 0) {
            p += w;
            n -= (size_t)w;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        // A full non-blocking descriptor is waited for without a time limit. An interrupted poll
        // just leads to another write attempt.
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd pf = {out, POLLOUT, 0};
            if (::poll(&pf, 1, -1) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

int qv_spawn_mpich_task(const char* host, const char* step, const char* command, int stdio) {
    if (!host || !*host) return -2;
    Machine* m = clusterMachine(host);
    if (!m) return -2;
    // Preset to the "no answer" code, so a transaction that never gets through is reported as -2.
    int result = -2;
    int descriptor = -1;
    runOnStartdQueue(
        m, new SpawnTaskOutboundTransaction(step ? step : "", command ? command : "", stdio, result, descriptor));
    if (result == 0) return descriptor;
    // A descriptor that came with a failed result would otherwise leak. Positive results become -2
    // because the caller takes any value above 0 for a descriptor.
    if (descriptor >= 0) ::close(descriptor);
    return result > 0 ? -2 : result;
}

void qv_spawn_mpich_error(const char* text) {
    if (text) writeAll(2, text, strlen(text));
}

int spawn_sshd(const char* host, const char* step) {
    // The step is checked before the host, so -1 wins when both are missing.
    if (!step || !*step) return -1;
    if (!host || !*host) return -3;
    Machine* m = clusterMachine(host);
    if (!m) return -2;
    int port = -2;
    runOnStartdQueue(m, new SpawnSSHDOutboundTransaction(5, step, &port));
    return port;
}

long long relayDescriptor(int in, int out, int timeout_ms) {
    const char* name = dprintf_command();
    char buf[8192];
    long long passed = 0;
    for (;;) {
        // Milliseconds are split into seconds and microseconds for the message: 1500 gives 1 and
        // 500000, printed as 1.500000.
        if (timeout_ms > 0)
            dprintfx(D_FULLDEBUG, "%s - DEBUG - entering select for file descriptor %d, timeout = %d.%06d seconds.\n",
                     name, in, timeout_ms / 1000, (timeout_ms % 1000) * 1000);
        else
            dprintfx(D_FULLDEBUG, "%s - DEBUG - entering select for file descriptor %d, No timeout.\n", name, in);
        struct pollfd pf = {in, POLLIN, 0};
        // The full timeout starts again in each round, so it limits the silence between two pieces
        // of data and not the length of the relay.
        int ready = ::poll(&pf, 1, timeout_ms > 0 ? timeout_ms : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (ready == 0) {
            dprintfx(D_FULLDEBUG, "%s - DEBUG - select timed out for file descriptor %d.\n", name, in);
            return passed;
        }
        dprintfx(D_FULLDEBUG, "%s - DEBUG - entering read for file descriptor %d attempting to read %d bytes.\n", name,
                 in, (int)sizeof buf);
        ssize_t n;
        do {
            n = ::read(in, buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            dprintfx(D_FULLDEBUG, "%s - DEBUG - encountered EOF from file descriptor %d.\n", name, in);
            return passed;
        }
        if (n < 0) {
            // Readiness was reported but nothing could be read; go back to waiting instead of
            // ending the relay.
            if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
            dprintfx(D_FULLDEBUG, "%s - DEBUG - encountered rc = %d, errno = %d, from file descriptor %d.\n", name,
                     (int)n, errno, in);
            return passed;
        }
        dprintfx(D_FULLDEBUG, "%s - DEBUG - read %d bytes from file descriptor %d.\n", name, (int)n, in);
        if (!writeAll(out, buf, (size_t)n)) {
            dprintfx(D_FULLDEBUG, "%s - DEBUG - encountered rc = %d, errno = %d, from file descriptor %d.\n", name, -1,
                     errno, out);
            return passed;
        }
        // Counted after the whole block is out, so a block that fails halfway adds nothing to the
        // total.
        passed += n;
    }
}

long long transferToStdout(int fd, int timeout_ms) { return relayDescriptor(fd, 1, timeout_ms); }

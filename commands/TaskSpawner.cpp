#include "TaskSpawner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CommandDebugLog.h"
#include "Dprintf.h"
#include "Printer.h"
#include "PrinterToFile.h"
#include "QvString.h"
#include "TaskSpawn.h"
#include "VersionLine.h"

namespace {

const DebugFlags kSevere = 0x80000003ULL;

// The longest command text a task is started with.
const size_t kMaxCommandText = 8192;

enum Mode { MODE_TASK, MODE_SSHD, MODE_NONE };

// Uses _exit because exit would run handlers and flush stdio, which is not allowed inside a signal
// handler.
void endOnLimitSignal(int) { _exit(1); }

// The task-start codes that have a message (catalogue set 21).
void reportStartFailure(int rc, const char* name, const char* host) {
    string text;
    switch (rc) {
    case -9:
        dprintfToBuf(text, D_ALWAYS, 21, 61, "%1$s: 2512-945 The step running on %2$s has already terminated.\n", name,
                     host);
        break;
    case -8:
        dprintfToBuf(text, D_ALWAYS, 21, 60, "%1$s: 2512-944 The step to start was not found on %2$s.\n", name, host);
        break;
    case -7:
        dprintfToBuf(text, D_ALWAYS, 21, 59, "%1$s: 2512-943 All tasks have already started on %2$s.\n", name, host);
        break;
    case -2:
        dprintfToBuf(text, D_ALWAYS, 21, 58,
                     "%1$s: 2512-942 A communication error occurred while trying to connect to Quov_startd on %2$s.\n",
                     name, host);
        break;
    // Other codes, 0 among them, produce no text on either stream.
    default: return;
    }
    // The same text goes out twice, on standard output and, through qv_spawn_mpich_error, on
    // standard error.
    fputs(text.c_str(), stdout);
    fflush(stdout);
    qv_spawn_mpich_error(text.c_str());
}

}  // namespace

int spawnMain(int argc, char** argv) {
    // Reduces a path to its last part, so "/opt/bin/qvspawn.stdio" is matched as "qvspawn.stdio".
    const char* slash = strrchr(argv[0], '/');
    const char* name = slash ? slash + 1 : argv[0];
    Mode mode = MODE_NONE;
    int stdio = 0;
    if (strcmp(name, "qvspawn") == 0) {
        mode = MODE_TASK;
    } else if (strcmp(name, "qvspawn.stdio") == 0) {
        mode = MODE_TASK;
        stdio = 1;
    } else if (strcmp(name, "qvspawn.sshd") == 0) {
        mode = MODE_SSHD;
    }
    if (mode == MODE_NONE) {
        // Written with fprintf because the command printer is not installed until the name has
        // been accepted.
        fprintf(stderr, "%s: Binary is named incorrectly. It must be qvspawn or qvspawn.stdio.  Cannot continue!\n",
                name);
        return 255;
    }
    installCommandPrinter(name);
    signal(SIGXCPU, endOnLimitSignal);
    signal(SIGXFSZ, endOnLimitSignal);
    // A reader that goes away ends the relay as a write error does.
    signal(SIGPIPE, SIG_IGN);

    // The test is for "kill" anywhere inside a word and covers the program path and the words of
    // the command as well. A match ends with success before any host is contacted.
    for (int i = 0; i < argc; ++i) {
        if (strstr(argv[i], "kill")) {
            dprintfx(D_FULLDEBUG, "%s - DEBUG - argument \"%s\" names kill: nothing is done.\n", name, argv[i]);
            return 0;
        }
    }
    if (argc > 1 && strcmp(argv[1], "-v") == 0) {
        // Makes standard output the default printer so that the version line appears there.
        Printer::setDefPrinter(new QvPrinter(new PrinterToStdout(stdout, "stdout", 1), D_ALWAYS));
        printVersionLine(name);
        return 0;
    }
    if (mode == MODE_TASK && argc < 3) {
        dprintfx(kSevere, "%s: Not enough arguments specified.  Cannot continue!\n", name);
        return 1;
    }

    // The target host: the first word among those looked at that is no
    // option; "-l" takes the word after it (unless its value is attached).
    std::vector<char*> args(argv, argv + argc);
    // In task mode four positions are enough for "-l user -n hostA": "-l" skips over its value,
    // "-n" is passed by, and the host is found in the fourth. In sshd mode just the first argument
    // is considered.
    const int lookAt = mode == MODE_SSHD ? 1 : 4;
    std::string host;
    for (int i = 1; i < (int)args.size() && i <= lookAt; ++i) {
        const char* a = args[i];
        if (strncmp(a, "-q", 2) == 0 || strncmp(a, "-n", 2) == 0 || strncmp(a, "-x", 2) == 0) {
            dprintfx(D_FULLDEBUG, "Skipping option \"%s\" while looking for target host.\n", a);
        } else if (strcmp(a, "-l") == 0 && i + 1 < (int)args.size()) {
            dprintfx(D_FULLDEBUG, "Skipping option \"%s %s\" while looking for target host.\n", a, args[i + 1]);
            // Steps over the login name, which would otherwise be taken for the host.
            ++i;
        } else if (strncmp(a, "-l", 2) == 0) {
            dprintfx(D_FULLDEBUG, "Skipping option \"%s\" while looking for target host.\n", a);
        } else {
            host = a;
            // With the host removed, options before and after it form one run for getopt: "hostA
            // -l user ls" becomes "-l user ls".
            args.erase(args.begin() + i);
            break;
        }
    }

    const char* step = getenv("QUOV_STEP_ID");
    // Just an unset variable is caught here. An empty one goes on, and spawn_sshd answers it with
    // -1.
    if (!step) {
        dprintfx(kSevere, "%s: QUOV_STEP_ID is not set! Cannot continue!\n", name);
        return 255;
    }

    std::string command;
    if (mode == MODE_TASK) {
        bool error = host.empty();
        // getopt expects an argument vector that ends in a null pointer. The entry is not an
        // argument, hence the "size() - 1" below.
        args.push_back(nullptr);
        // Silences getopt's own messages; a bad option is reported once, further down.
        opterr = 0;
        optind = 1;
        // The leading "+" stops getopt at the first word that is no option, so the command keeps
        // its own options: in "-n ls -l" the "-l" belongs to ls.
        int c;
        while (!error && (c = getopt((int)args.size() - 1, args.data(), "+l:nqx")) != -1)
            if (c != 'l' && c != 'n' && c != 'q' && c != 'x') error = true;
        // Each word is followed by a blank, the last one too, and that blank counts towards the
        // length limit: "ls" and "-l" give the six characters "ls -l ".
        for (int i = optind; !error && i < (int)args.size() - 1; ++i) command += std::string(args[i]) + " ";
        // A command is never started shortened.
        if (!error && command.size() > kMaxCommandText) error = true;
        if (error) {
            dprintfx(kSevere, "%s: Error processing arguments.  Cannot continue!\n", name);
            return 255;
        }
    }
    dprintfx(D_FULLDEBUG, "%s - DEBUG - host: %s, step_id: %s COMMAND: %s\n", name, host.c_str(), step,
             command.c_str());

    // Standard input: a closed one becomes /dev/null.
    int null = ::open("/dev/null", O_RDONLY);
    // open returns the lowest free descriptor, so 0 means standard input was closed, and it is
    // kept open to fill the gap. Otherwise a later descriptor could become 0, which the check
    // after the task start treats as failure.
    if (null == 0) {
        dprintfx(D_FULLDEBUG, "DEBUG: Consumed fd = %d.\n", null);
    } else if (null > 0) {
        ::close(null);
    } else {
        dprintfx(D_FULLDEBUG | D_CATALOG, 30, 118,
                 "%1$s: 2539-489 Unable to open /dev/null (errno = %2$d) to re-direct stdin. Continuing.\n", name,
                 errno);
    }

    if (mode == MODE_SSHD) {
        // An empty host is passed as null and comes back as -3.
        int port = spawn_sshd(host.empty() ? nullptr : host.c_str(), step);
        if (port > 0)
            dprintfx(D_FULLDEBUG, "%s - DEBUG - The sshd process is started on host %s, listening on port %d.\n", name,
                     host.c_str(), port);
        // Negative codes are printed in the same way as a port and without a newline, so the
        // reader has to check the sign.
        printf("%d", port);
        fflush(stdout);
        return 0;
    }

    int fd = qv_spawn_mpich_task(host.c_str(), step, command.c_str(), stdio);
    if (fd > 0) {
        dprintfx(D_FULLDEBUG, "%s - DEBUG - The remote process is started on host %s. The file descriptor is = %d.\n",
                 name, host.c_str(), fd);
        // 0 means no time limit, so a task may stay silent for as long as it likes.
        long long bytes = transferToStdout(fd, 0);
        dprintfx(D_FULLDEBUG,
                 "%s - DEBUG - %lld bytes of std i/o received from host %s. The file descriptor is = %d.\n", name,
                 bytes, host.c_str(), fd);
        ::close(fd);
    } else {
        reportStartFailure(fd, name, host.c_str());
    }
    dprintfx(D_FULLDEBUG, "%s - DEBUG - exiting for host %s!\n", name, host.c_str());
    return 0;
}

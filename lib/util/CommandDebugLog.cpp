/*
 * Gives a command its default printer, writing either to standard error or to a log under /tmp
 * named after the command and its process id. installCommandPrinter has openCommandDebugLog open
 * and check that file, then wraps the descriptor in a stream. If either step fails it goes on with
 * standard error, keeping the wider flag mask.
 */
#include "CommandDebugLog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Dprintf.h"
#include "Printer.h"
#include "PrinterToFile.h"

int openCommandDebugLog(const std::string& path, std::string& why) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader. O_TRUNC is left out so
    // that a file refused below keeps its contents.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) {
        why = strerror(errno);
        return -1;
    }
    struct stat st;
    // The checks look at the open descriptor, not the path, so replacing the file meanwhile cannot
    // change what they judge.
    if (::fstat(fd, &st) != 0) {
        why = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        why = "owned by another user";
    } else if (st.st_nlink != 1) {
        why = "it has more than one link";
    } else if (st.st_mode & 077) {
        why = "it is open to others";
    } else {
        // Non-blocking mode served only the open and is taken off before the log is written.
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        return fd;
    }
    ::close(fd);
    return -1;
}

void installCommandPrinter(const char* name) {
    if (!getenv("QV_COMMAND_DEBUG")) {
        Printer* p = new QvPrinter(new PrinterToStderr(stderr, "stderr", 1), D_SEVERE);
        p->catalog("quov.cat", name);
        Printer::setDefPrinter(p);
        return;
    }
    std::string path = std::string("/tmp/") + name + "." + std::to_string((long)::getpid());
    std::string why;
    int fd = openCommandDebugLog(path, why);
    FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!f) {
        // A failed fdopen does not close the descriptor.
        if (fd >= 0) ::close(fd);
        fprintf(stderr, "%s: The debug log %s cannot be used (%s); logging to standard error.\n", name, path.c_str(),
                why.c_str());
    }
    // The messages, the routine traces (0x400000: the argument vector) and
    // the reference and record traces; not the lock traces.
    const DebugFlags mask = D_ALWAYS | D_SEVERE | D_FULLDEBUG | 0x400000ULL | D_REFCOUNT | D_XDR;
    Printer* p = f ? new QvPrinter(new PrinterToFile(f, path.c_str(), 1), mask)
                   : new QvPrinter(new PrinterToStderr(stderr, "stderr", 1), mask);
    p->catalog("quov.cat", name);
    Printer::setDefPrinter(p);
}

/*
 * Finds out whether a job step's three standard files can be opened by opening and closing each in
 * turn. checkPrivMain runs open_file on standard input, output and error in that order, and the
 * first failure sets the exit status. For the two output files open_file asks checkParentDirectory
 * before each attempt, and passingError decides whether a failure is worth another one.
 */
#include "CheckPriv.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "Dprintf.h"
#include "Printer.h"
#include "PrinterToFile.h"
#include "VersionLine.h"

namespace {

constexpr size_t kFullNameSize = 4096;

bool passingError(int err) { return err == EINTR || err == EIO || err == ETIMEDOUT; }

}  // namespace

int checkParentDirectory(const char* path, mode_t /*mode*/) {
    struct stat st;
    if (::stat(path, &st) == 0) return 0;
    if (errno != ENOENT) return errno;
    std::string dir(path);
    size_t slash = dir.rfind('/');
    // "out" gives ".", "/out" gives "/", and "/a/out" gives "/a".
    if (slash == std::string::npos)
        dir = ".";
    else if (slash == 0)
        dir = "/";
    else
        dir.erase(slash);
    if (::stat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // access judges by the real user id, not the effective one.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return errno;
    return 0;
}

int open_file(const char* cwd, const char* file, int flags, mode_t mode, int tries) {
    char full[kFullNameSize];
    int n = file[0] == '/' ? snprintf(full, sizeof full, "%s", file) : snprintf(full, sizeof full, "%s/%s", cwd, file);
    int err = 0;
    // snprintf returns the length it needed, so 4096 or more means that the name was cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof full) {
        // Never a shortened name: that would try another file.
        err = ENAMETOOLONG;
    } else {
        bool writing = (flags & (O_WRONLY | O_RDWR)) != 0;
        for (int attempt = 0; attempt < tries; ++attempt) {
            err = writing ? checkParentDirectory(full, mode) : 0;
            if (err == 0) {
                int fd = ::open(full, flags, mode);
                if (fd >= 0) {
                    ::close(fd);
                    return 1;
                }
                err = errno;
            }
            if (!passingError(err)) break;
            // No wait after the last attempt: 30 tries sleep at most 29 times.
            if (attempt + 1 < tries) ::sleep(1);
        }
    }
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s (%d)\n", n >= 0 && static_cast<size_t>(n) < sizeof full ? full : file,
             strerror(err), err);
    return 0;
}

int checkPrivMain(int argc, char** argv) {
    Printer* out = new QvPrinter(new PrinterToStdout(stdout, "stdout", 1), D_ALWAYS);
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "-v", 2) == 0) {
            Printer::setDefPrinter(out);
            const char* name = strrchr(argv[0], '/');
            printVersionLine(name ? name + 1 : argv[0]);
            return CHECKPRIV_OK;
        }
    }
    delete out;
    if (argc < 5) {
        fprintf(stderr, "Usage: %s <working directory> <standard input> <standard output> <standard error>\n", argv[0]);
        return 1;
    }
    if (!open_file(argv[1], argv[2], O_RDONLY, 0, kCheckPrivTries)) return CHECKPRIV_STDIN;
    // O_CREAT makes a missing file, which stays after the check; without O_TRUNC an existing one
    // keeps its content.
    if (!open_file(argv[1], argv[3], O_WRONLY | O_CREAT, 0666, kCheckPrivTries)) return CHECKPRIV_STDOUT;
    if (!open_file(argv[1], argv[4], O_WRONLY | O_CREAT, 0666, kCheckPrivTries)) return CHECKPRIV_STDERR;
    return CHECKPRIV_OK;
}
